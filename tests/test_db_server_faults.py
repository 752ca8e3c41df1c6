"""A PostgreSQL server's faults: one that cannot be used is named with advice that fits a server, one
that never answers fails within the connect timeout, a restart between calls goes unseen, a write
that lost its server runs again once it is back, and a scan whose server stayed away is closed FAILED
by the process's next write once the server can be reached again."""
import contextlib
import logging
import os
import shutil
import socket
import subprocess
import threading
import uuid
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
from sqlalchemy import create_engine, text
from sqlalchemy.engine import make_url

import vaxo
from vaxo.datasets import SimpleDatasetBuilder
from vaxo.db.events import Events, add_global_handler
from vaxo.db.models import session as library_session

from .db_support import LONG_WAIT, free_port, library_on, new_private_server, private_server  # noqa: F401
from .subprocess_support import HUNG_AFTER, run_python

psycopg = pytest.importorskip("psycopg")

from vaxo.db.stores import postgresql as server_store  # noqa: E402  (it needs psycopg)


def _unavailable(call):
    """The error of ``call``, which must be `DatabaseUnavailableError`, raised in a thread of its own
    (guarded against a hang)."""
    errors = []

    def run():
        try:
            call()
        except BaseException as error:  # noqa: BLE001 (handed to the test)
            errors.append(error)

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(timeout=HUNG_AFTER)
    assert len(errors) == 1, "no error, or a hang"
    # By name: a session module loaded afresh has a class of its own.
    assert type(errors[0]).__name__ == "DatabaseUnavailableError", repr(errors[0])
    return str(errors[0])


@pytest.fixture(scope="module")
def reader_database(private_server):
    """A database that the role "reader" may connect to but not change (it owns nothing there)."""
    engine = create_engine(private_server.url(), isolation_level="AUTOCOMMIT")
    with engine.connect() as connection:
        connection.execute(text("CREATE ROLE reader LOGIN PASSWORD 'reader-secret'"))
        connection.execute(text("CREATE DATABASE closed"))
    engine.dispose()
    return private_server.dsn("closed").replace(f"vaxo:{private_server.password}@", "reader:reader-secret@")


CANNOT_BE_USED = {
    # (A server that refuses connections is waited for, as through a restart: briefly here.)
    "no server listening": lambda server: server.dsn(timeout="1").replace(f":{server.port}/", f":{free_port()}/"),
    "wrong password": lambda server: server.dsn(password="wrong-secret"),
    "no such database": lambda server: server.dsn("nowhere"),
}
REASONS = {
    "no server listening": "Connection refused",
    "wrong password": 'password authentication failed for user "***"',  # the user's name hidden too
    "no such database": 'database "nowhere" does not exist',
    "no right to change it": "permission denied for schema public",
}
CHECK_THE_SERVER = "Check that the server is running and reachable"
ADVICE = {**{fault: CHECK_THE_SERVER for fault in CANNOT_BE_USED},
          "no right to change it": "Let the database's owner grant the user what it lacks"}


@pytest.mark.parametrize("fault", list(REASONS))
def test_a_server_that_cannot_be_used_is_named_with_advice_for_a_server(
        private_server, session_module_loader, request, fault):
    if fault in CANNOT_BE_USED:
        dsn = CANNOT_BE_USED[fault](private_server)
    else:
        dsn = request.getfixturevalue("reader_database")
    module = session_module_loader(dsn)
    message = _unavailable(module.get_session)
    shown = module.shown_url(make_url(dsn))
    assert message.startswith(f"The database server of {shown} cannot be used: ")
    assert REASONS[fault] in message
    assert ADVICE[fault] in message
    assert "Free space" not in message and "local database" not in message
    assert private_server.password not in message and "secret" not in message


# The user information of a URL whose password holds an unescaped "@" or "/", and its parts.
SPLIT_PASSWORDS = {
    "an @ in the password": ("analyst:x@Tiger9Q@127.0.0.1", ["analyst", "Tiger9Q"]),
    "an @ and a / in the password": ("analyst:x@Tiger/Lily99@127.0.0.1", ["analyst", "Tiger", "Lily99"]),
}


@pytest.mark.parametrize("case", list(SPLIT_PASSWORDS))
def test_no_part_of_the_user_information_is_shown_by_the_url_or_the_driver(private_server, session_module_loader,
                                                                              case):
    user_information, parts = SPLIT_PASSWORDS[case]
    module = session_module_loader(f"postgresql+psycopg://{user_information}:{private_server.port}/db")
    message = _unavailable(module.get_session)
    assert message.startswith(f"The database server of postgresql+psycopg://***@127.0.0.1:{private_server.port}/db ")
    assert not [part for part in parts if part in message]


class Listener:
    """A port on 127.0.0.1 that takes connections and never answers them, or closes each at once (a server
    that went away); `taken` counts them once `stop` has taken those still waiting."""

    def __init__(self, close_at_once: bool):
        self.socket = socket.create_server(("127.0.0.1", 0))
        self.port = self.socket.getsockname()[1]
        self.close_at_once = close_at_once
        self.held: list = []
        self.taken = 0
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _take(self) -> None:
        connection = self.socket.accept()[0]
        self.taken += 1
        if self.close_at_once:
            connection.close()
        else:
            self.held.append(connection)

    def _accept(self) -> None:
        self.socket.settimeout(0.1)
        while not self.stopped.is_set():
            try:
                self._take()
            except socket.timeout:
                pass

    def stop(self) -> None:
        if self.stopped.is_set():
            return
        self.stopped.set()
        self.thread.join()
        self.socket.setblocking(False)
        try:
            while True:
                self._take()
        except BlockingIOError:
            pass
        for connection in self.held:
            connection.close()
        self.socket.close()


@pytest.fixture()
def silent_server():
    """A port on 127.0.0.1 that takes connections and never answers."""
    listener = Listener(close_at_once=False)
    yield listener.port
    listener.stop()


@pytest.fixture()
def closing_server():
    """A port on 127.0.0.1 that closes every connection at once, as a server going away does."""
    listener = Listener(close_at_once=True)
    yield listener
    listener.stop()


# (the URL's options, the module's default): the URL's connect_timeout wins over the default. A server
# that does not answer is waited for (up to the URL's timeout), as through a restart: briefly here.
@pytest.mark.parametrize("query, default", [("?timeout=1", 1), ("?connect_timeout=1&timeout=1", HUNG_AFTER * 2)],
                         ids=["default", "the URL's"])
def test_a_server_that_never_answers_fails_within_the_connect_timeout(
        silent_server, session_module_loader, monkeypatch, query, default):
    monkeypatch.setattr(server_store, "CONNECT_TIMEOUT", default)
    dsn = f"postgresql+psycopg://vaxo:secret@127.0.0.1:{silent_server}/db{query}"
    module = session_module_loader(dsn)
    message = _unavailable(module.get_session)
    assert message.startswith(f"The database server of {module.shown_url(make_url(dsn))} cannot be used: ")
    assert "secret" not in message


def test_import_makes_one_attempt_at_a_server_that_cannot_be_reached(closing_server):
    # The default wait of 30 s: an import that rode the outage out would make dozens of attempts.
    dsn = f"postgresql+psycopg://vaxo:secret@127.0.0.1:{closing_server.port}/db?sslmode=disable&gssencmode=disable"
    done = run_python("import vaxo; print(vaxo.is_telemetry_enabled())", {"VAXO_DSN": dsn})
    closing_server.stop()
    assert done.stdout == "False\n"
    assert closing_server.taken == 1


def _counted_connections(monkeypatch) -> list:
    """The connections that the server store tries to make from now on, one entry each."""
    attempts = []
    connect = server_store.ServerConnection.connect

    def counted(*args, **kwargs):
        attempts.append(args)
        return connect(*args, **kwargs)

    monkeypatch.setattr(server_store.ServerConnection, "connect", counted)
    return attempts


# Faults that no wait mends, under the default wait for a server that cannot be reached (the private server
# has no TLS).
REFUSED_AT_ONCE = {
    "wrong password": (lambda server: server.dsn(password="wrong-secret"), "password authentication failed"),
    "no such database": (lambda server: server.dsn("nowhere"), 'database "nowhere" does not exist'),
    "TLS required of a server without it": (lambda server: server.dsn(sslmode="require"),
                                            "server does not support SSL"),
}


@pytest.mark.parametrize("fault", list(REFUSED_AT_ONCE))
def test_a_refusal_that_no_wait_mends_is_raised_at_the_first_attempt(
        private_server, session_module_loader, monkeypatch, fault):
    dsn, reason = REFUSED_AT_ONCE[fault]
    attempts = _counted_connections(monkeypatch)
    module = session_module_loader(dsn(private_server))
    message = _unavailable(module.get_session)
    assert len(attempts) == 1
    assert reason in message and "stayed unusable" not in message
    assert private_server.password not in message and "secret" not in message


# Real failures to connect, and whether a wait may mend them.
CONNECTION_FAILURES = {
    "no server listening": (lambda server: server.dsn().replace(f":{server.port}/", f":{free_port()}/"), True),
    "a server that closes the connection": (None, True),
    **{fault: (dsn, False) for fault, (dsn, _reason) in REFUSED_AT_ONCE.items()},
}


@pytest.mark.parametrize("fault", list(CONNECTION_FAILURES))
def test_only_a_failure_to_connect_that_looks_like_an_outage_is_waited_out(private_server, closing_server, fault):
    dsn, waited_out = CONNECTION_FAILURES[fault]
    url = make_url(dsn(private_server) if dsn else f"postgresql://vaxo:x@127.0.0.1:{closing_server.port}/db")
    with pytest.raises(psycopg.OperationalError) as failure:
        psycopg.connect(**url.translate_connect_args(username="user", database="dbname"),
                        **{"sslmode": "disable", **url.query})
    assert server_store._looks_like_an_outage(failure.value) is waited_out


# ------------------------------------------------------------------ a server that takes TLS connections


def _certificates(folder: Path) -> None:
    """A throwaway certificate authority ("authority"), another one ("other_authority") and a server
    certificate for 127.0.0.1 that the first signed, made with openssl in ``folder``."""

    def openssl(*args: str) -> None:
        subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True)

    new_key = ("-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes")
    for authority in ("authority", "other_authority"):
        openssl("req", "-x509", *new_key, "-keyout", f"{authority}.key", "-out", f"{authority}.crt", "-days", "2",
                "-subj", f"/CN=vaxo test {authority}")
    openssl("req", *new_key, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    (folder / "names.ext").write_text("subjectAltName = IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "authority.crt", "-CAkey", "authority.key", "-CAcreateserial",
            "-out", "server.crt", "-days", "2", "-extfile", "names.ext")


@pytest.fixture(scope="module")
def tls_server():
    """A PostgreSQL server of the module's own with ssl=on, whose certificate (for 127.0.0.1) a throwaway
    authority signed; it logs each connection it receives."""
    server = new_private_server()
    try:
        _certificates(server.folder)
        key = server.folder / "server.key"
        key.chmod(0o600)
        if os.getuid() == 0:
            shutil.chown(key, "postgres")
        with open(server.folder / "data" / "postgresql.conf", "a") as settings:
            settings.write(f"ssl = on\nssl_cert_file = '{server.folder / 'server.crt'}'\n"
                           f"ssl_key_file = '{key}'\nlog_connections = on\n")
        server.stop()
        server.start()
        yield server
    finally:
        server.remove()


def _connections_received(server) -> int:
    """The connections that the server has received so far, as its log counts them."""
    return (server.folder / "log").read_text().count("connection received")


def _verified_dsn(server, authority: str, host: str = "127.0.0.1") -> str:
    """The URL of ``server`` that verifies its certificate against ``authority``'s and its host name against
    ``host``, while connecting to 127.0.0.1; waiting long for a server that cannot be reached."""
    url = server.url(sslmode="verify-full", sslrootcert=str(server.folder / f"{authority}.crt"), hostaddr="127.0.0.1",
                     timeout=str(LONG_WAIT))
    return url.set(host=host).render_as_string(hide_password=False)


TLS_REFUSALS = {
    "another authority's root certificate": (dict(authority="other_authority"), "certificate verify failed"),
    "a host name that the certificate is not for": (dict(authority="authority", host="db.example.invalid"),
                                                    'does not match host name "db.example.invalid"'),
}


@pytest.mark.parametrize("fault", list(TLS_REFUSALS))
def test_a_certificate_that_fails_verification_is_refused_at_the_first_attempt(tls_server, session_module_loader,
                                                                               fault):
    dsn, reason = TLS_REFUSALS[fault]
    received = _connections_received(tls_server)
    message = _unavailable(session_module_loader(_verified_dsn(tls_server, **dsn)).get_session)
    assert _connections_received(tls_server) == received + 1
    assert reason in message and "stayed unusable" not in message
    assert tls_server.password not in message


def test_the_right_root_certificate_and_host_name_connect_over_tls(tls_server, session_module_loader):
    with tls_server.new_database() as dsn:
        url = make_url(_verified_dsn(tls_server, "authority")).set(database=make_url(dsn).database)
        module = session_module_loader(url.render_as_string(hide_password=False))
        session = module.get_session()()
        try:
            assert session.execute(text("SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()")).scalar() is True
        finally:
            session.close()
            module.get_engine().dispose()


# ------------------------------------------------------------------ a server stopped and started again


def _frame() -> pd.DataFrame:
    return pd.DataFrame({"a": np.arange(40) % 5, "c": np.arange(40) % 7, "b": (np.arange(40) // 3) % 2})


@contextlib.contextmanager
def _library_on_a_new_database(server, monkeypatch, wait: float):
    """The library's sessions on a new database of ``server``, waiting ``wait`` seconds for a server that
    cannot be reached; the server is up afterwards."""
    monkeypatch.setattr(library_session, "RECONNECT_WAIT", 0.0)
    with server.new_database() as dsn, library_on(f"{dsn}?timeout={wait:g}", monkeypatch):
        yield server


@pytest.fixture()
def library_on_private_server(private_server, monkeypatch):
    """The library on a new database of the private server, with a short wait for a server that cannot be
    reached."""
    with _library_on_a_new_database(private_server, monkeypatch, 5) as server:
        yield server


@pytest.fixture()
def library_through_restarts(private_server, monkeypatch):
    """The library on a new database of the private server, waiting for a server that cannot be reached
    longer than any restart takes."""
    with _library_on_a_new_database(private_server, monkeypatch, LONG_WAIT) as server:
        yield server


def test_a_server_restarted_between_calls_goes_unseen(library_on_private_server):
    server = library_on_private_server
    name = f"restarted {uuid.uuid4()}"
    project = vaxo.projects.open(name)
    server.stop()
    server.start()
    assert vaxo.projects.open(name).id == project.id
    assert [found.id for found in vaxo.projects.get_all_projects() if found.name == name] == [project.id]


class _OnWritingAgain(logging.Handler):
    """Calls ``action`` each time the library logs that it writes again after a lost server."""

    def __init__(self, action):
        super().__init__()
        self.action, self.times = action, 0

    def emit(self, record):
        if "could not be reached: writing again" in record.getMessage():
            self.times += 1
            self.action()


@pytest.fixture()
def writing_again(monkeypatch):
    logger = logging.getLogger(library_session.__name__)
    monkeypatch.setattr(logger, "level", logging.INFO)
    handlers = []

    def watch(action):
        handler = _OnWritingAgain(action)
        logger.addHandler(handler)
        handlers.append(handler)
        return handler

    yield watch
    for handler in handlers:
        logger.removeHandler(handler)


def _stop_when_a_scan_starts(server):
    def stop(event, *_):
        if event == Events.SCAN_STARTED and server.is_up():
            server.stop()

    add_global_handler(stop)  # global handlers run after the record keeping's: the scan is recorded


def test_a_scan_whose_server_stops_and_comes_back_stores_its_results(library_through_restarts, writing_again):
    server = library_through_restarts
    project = vaxo.projects.open(f"scanned {uuid.uuid4()}")
    dataset = SimpleDatasetBuilder().dataset(_frame(), label="b", register_creation=False)
    snapshot = project.snapshots.create(name="scanned", dataset=dataset, model=None)
    expected = snapshot.scan_data_issues()
    _stop_when_a_scan_starts(server)
    watcher = writing_again(server.start)
    result = snapshot.scan_data_issues()
    assert watcher.times == 1
    for got, wanted in zip(result, expected, strict=True):
        pd.testing.assert_frame_equal(got, wanted)
    scans = snapshot.get_all_scans()
    assert [(scan.name, scan.status.value) for scan in scans] == [("Scan 1", "completed"), ("Scan 2", "completed")]
    assert len(scans[1].issues) == len(scans[0].issues) and len(scans[1].segments) == len(scans[0].segments)


def test_a_scan_whose_server_stays_away_is_closed_failed_once_it_is_back(library_on_private_server):
    server = library_on_private_server
    project = vaxo.projects.open(f"interrupted {uuid.uuid4()}")
    dataset = SimpleDatasetBuilder().dataset(_frame(), label="b", register_creation=False)
    snapshot = project.snapshots.create(name="interrupted", dataset=dataset, model=None)
    _stop_when_a_scan_starts(server)
    with pytest.raises(vaxo.DatabaseUnavailableError, match="The database server of .* cannot be used: it stayed "
                       r"unusable through this call's wait of 5 seconds for it \(the 'timeout' option of VAXO_DSN\)"):
        snapshot.scan_data_issues()
    server.start()
    vaxo.projects.open(f"after {uuid.uuid4()}")  # the process's next write closes it
    (scan,) = snapshot.get_all_scans()
    assert scan.status.value == "failed" and scan.end_time is not None
    assert scan.log.startswith("DatabaseUnavailableError: The database server of ")


# (the server's version number, as it shows it; None: the server is used). 13 has the store's functions;
# 14 and later are the versions supported, and the message says both.
@pytest.mark.parametrize("version, shown", [(120005, "12.5"), (90624, "9.6"), (130000, None), (140002, None)])
def test_a_server_too_old_for_the_store_is_refused_at_first_use_naming_the_versions_supported(
        private_server, session_module_loader, monkeypatch, version, shown):
    import psycopg

    monkeypatch.setattr(psycopg.ConnectionInfo, "server_version", property(lambda _: version))
    with private_server.new_database() as dsn:
        module = session_module_loader(dsn)
        if shown is None:
            module.get_session()
            assert _stored_tables(dsn) != []
            return
        message = _unavailable(module.get_session)
        assert (f"it runs PostgreSQL {shown}, which lacks functions that the record store uses (they came with "
                "PostgreSQL 13)") in message
        assert "Use a server of PostgreSQL 14 or later, the versions supported (tested on 15)" in message
        assert _stored_tables(dsn) == []  # refused before anything was made


def _stored_tables(dsn: str) -> list:
    engine = create_engine(dsn)
    try:
        with engine.connect() as connection:
            return connection.execute(text("SELECT tablename FROM pg_tables WHERE schemaname = 'public'")).all()
    finally:
        engine.dispose()
