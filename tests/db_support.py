"""Private databases for the database tests, on each kind of store the library supports.

``store`` is a new, empty database of each kind in turn: a SQLite file, and a PostgreSQL
database created for the test on the server whose administrator URL ``VAXO_TEST_PG_DSN`` names
(dropped afterwards). Without that variable the PostgreSQL cases are skipped, saying why; with
``CI`` set they fail instead, as does a server that cannot be reached, so CI never skips them.
``session_module_loader`` loads fresh copies of the session module, over a fresh copy of the engine
module (where the database lives, its store and engine), under a connection string and user data
folder of the test's choosing, so load-time behaviour can be checked and every test gets a database
of its own, made the way the library makes its own. ``fresh_session`` is the scoped
session of a new, migrated database of each store. ``library_store`` points the library's own
session at a new database of each store for the test's length. ``private_server`` is a PostgreSQL
server of a test module's own, which its tests may stop, freeze or limit; ``standby_pair`` a primary
server and its standby (made with pg_basebackup -R), of a test's own, for failovers.
"""
import contextlib
import importlib.util
import itertools
import os
import pwd
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import uuid
from dataclasses import dataclass
from pathlib import Path
from typing import Iterator, List, Optional

import platformdirs
import pytest
from sqlalchemy import create_engine, text
from sqlalchemy.engine import URL, Engine, make_url
from sqlalchemy.exc import SQLAlchemyError
from sqlalchemy.pool import NullPool

import vaxo.db.engine as library_engine
import vaxo.db.models.session as library_session

_PROBE_NAME = "vaxo.db.models._session_probe"
_ENGINE_PROBE_NAME = "vaxo.db._engine_probe"

STORES = ["sqlite", "postgresql"]

# Seconds the administrator's connection waits for the test server: a busy machine never makes it wait
# so long, and a server that is not listening refuses at once.
_SERVER_CONNECT_TIMEOUT = 120
# Seconds of the store's wait (the 'timeout' of VAXO_DSN) where a test needs the wait to outlast what it
# waits for: beyond what any load makes a call wait, while the few waits of one call end before HUNG_AFTER.
LONG_WAIT = 100

_database_numbers = itertools.count()
_admin: Optional[Engine] = None
_admin_refused: Optional[str] = None  # why the test server could not be used, once found


@dataclass
class Store:
    """A test's own database: its kind ("sqlite" or "postgresql"), its URL, and an engine of its own
    for the test's checks of what the library stored."""

    kind: str
    dsn: str
    engine: Engine

    def rows(self, sql: str, **parameters) -> list:
        """The rows of ``sql`` as tuples, read outside the library's sessions."""
        with self.engine.connect() as connection:
            return [tuple(row) for row in connection.execute(text(sql), parameters)]


def _not_testable(reason: str) -> None:
    """Skip the PostgreSQL case for ``reason``; in CI (``CI`` set), fail it: CI must run it."""
    if os.environ.get("CI"):
        pytest.fail(f"{reason}; CI must run the PostgreSQL record-store tests.", pytrace=False)
    pytest.skip(reason)


def require_postgresql_driver() -> None:
    """Skip the case (fail it in CI) where psycopg, the driver of the PostgreSQL store, is not installed."""
    if importlib.util.find_spec("psycopg") is None:
        _not_testable('psycopg is not installed (pip install ".[postgresql]")')


def _admin_engine() -> Engine:
    """The worker's one connection pool (autocommit) of the test server's administrator."""
    global _admin, _admin_refused
    if _admin is not None:
        return _admin
    if _admin_refused is not None:
        _not_testable(_admin_refused)
    dsn = os.environ.get("VAXO_TEST_PG_DSN")
    if not dsn:
        _not_testable("VAXO_TEST_PG_DSN names no PostgreSQL server to test the record store on")
    require_postgresql_driver()
    url = make_url(dsn)
    engine = create_engine(url, poolclass=NullPool, isolation_level="AUTOCOMMIT",
                           connect_args={"connect_timeout": _SERVER_CONNECT_TIMEOUT})
    try:
        with engine.connect() as connection:
            connection.execute(text("SELECT 1"))
    except SQLAlchemyError as error:
        engine.dispose()
        _admin_refused = (f"The PostgreSQL server of VAXO_TEST_PG_DSN, {url.render_as_string(hide_password=True)}, "
                          f"cannot be reached: {getattr(error, 'orig', error)}")
        _not_testable(_admin_refused)
    _admin = engine
    return engine


def _database_name() -> str:
    # Unique across the workers of a parallel run and across runs sharing one server.
    worker = os.environ.get("PYTEST_XDIST_WORKER", "main")
    return f"vaxo_test_{worker}_{os.getpid()}_{next(_database_numbers)}_{uuid.uuid4().hex[:8]}"


def new_postgresql_database() -> URL:
    """A new database on the test server; `drop_postgresql_database` removes it."""
    admin = _admin_engine()
    name = _database_name()
    with admin.connect() as connection:
        connection.execute(text(f'CREATE DATABASE "{name}"'))
    return admin.url.set(database=name)


def drop_postgresql_database(url: URL) -> None:
    with _admin_engine().connect() as connection:
        connection.execute(text(f'DROP DATABASE IF EXISTS "{url.database}" WITH (FORCE)'))


@contextlib.contextmanager
def new_store(kind: str, folder: Path) -> Iterator[Store]:
    """A new, empty database of the ``kind`` of store (its SQLite file in ``folder``), removed afterwards."""
    if kind == "sqlite":
        dsn = f"sqlite:///{folder / 'store.db'}"
        engine = create_engine(dsn, poolclass=NullPool)
        try:
            yield Store("sqlite", dsn, engine)
        finally:
            engine.dispose()
        return
    url = new_postgresql_database()
    engine = create_engine(url, poolclass=NullPool)
    try:
        yield Store("postgresql", url.render_as_string(hide_password=False), engine)
    finally:
        engine.dispose()
        drop_postgresql_database(url)


@pytest.fixture(params=STORES)
def store(request, tmp_path):
    """A new, empty database of each kind of store."""
    with new_store(request.param, tmp_path) as made:
        yield made


@pytest.fixture()
def session_module_loader(monkeypatch, tmp_path):
    loaded = []

    def load(dsn=None, data_dir=None):
        """A fresh session module read with ``VAXO_DSN`` = ``dsn`` (None: unset), over a fresh engine
        module (where the database lives and its engine) of its own."""
        if dsn is None:
            monkeypatch.delenv("VAXO_DSN", raising=False)
        else:
            monkeypatch.setenv("VAXO_DSN", dsn)
        folder = str(data_dir if data_dir is not None else tmp_path / "user-data")
        monkeypatch.setattr(platformdirs, "user_data_dir", lambda **_: folder)
        engine_module = _fresh_module(_ENGINE_PROBE_NAME, library_engine.__file__)
        # The session module imports its engine module's names by the library's module name.
        with monkeypatch.context() as imports:
            imports.setitem(sys.modules, library_engine.__name__, engine_module)
            module = _fresh_module(_PROBE_NAME, library_session.__file__)
        module.engine_module = engine_module
        loaded.append(module)
        return module

    yield load
    for module in loaded:
        _close_engine(module, module.engine_module)


def _fresh_module(name: str, path: str):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def _close_engine(session_module, engine_module) -> None:
    """Remove the sessions of a session module and dispose of its engine, where it made them."""
    if session_module._Session is not None:
        session_module._Session.remove()
    if engine_module._engine is not None:
        engine_module._engine.dispose()


@pytest.fixture()
def fresh_session(store, session_module_loader):
    return session_module_loader(store.dsn).get_session()


@contextlib.contextmanager
def library_on(dsn: str, monkeypatch) -> Iterator[None]:
    """The library's own engine and sessions on the database ``dsn`` while the block runs."""
    library_session.get_session().remove()
    monkeypatch.setattr(library_engine, "_dsn", dsn)
    monkeypatch.setattr(library_engine, "_engine", None)
    monkeypatch.setattr(library_engine, "_store", None)
    monkeypatch.setattr(library_session, "_Session", None)
    monkeypatch.setattr(library_session, "__migrated", False)
    try:
        yield
    finally:
        _close_engine(library_session, library_engine)


@pytest.fixture()
def library_store(store, monkeypatch):
    """``store``, with the library's own engine and sessions on it until the test ends."""
    with library_on(store.dsn, monkeypatch):
        yield store


def _server_programs() -> Optional[Path]:
    """The folder of PostgreSQL's server programs: `pg_config --bindir`, else Debian's newest."""
    try:
        folder = Path(subprocess.run(["pg_config", "--bindir"], capture_output=True, text=True,
                                     check=True).stdout.strip())
    except (OSError, subprocess.CalledProcessError):
        folder = None
    if folder is not None and (folder / "postgres").exists():
        return folder
    found = sorted(Path("/usr/lib/postgresql").glob("*/bin/postgres"), key=lambda path: int(path.parent.parent.name))
    return found[-1].parent if found else None


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class PrivateServer:
    """A PostgreSQL server of the test's own, on a free port of 127.0.0.1, that the test may stop and
    start again (the shared test server must stay up for the other tests). It runs as the user
    "postgres" when the tests run as root (the server refuses root), and takes a password.

    Given ``standby_of`` (the port of a server, or of a relay to it, and that server's password), it is
    a standby of that server instead, copied from it with ``pg_basebackup -R``: it streams the server's
    changes from that port until it is promoted (`promote`)."""

    def __init__(self, programs: Path, standby_of: Optional[tuple] = None):
        self.programs = programs
        self.folder = Path(tempfile.mkdtemp(prefix="vaxo-test-pg-"))
        self.port = free_port()
        self.password = secrets.token_hex(8) if standby_of is None else standby_of[1]
        self._as = ["runuser", "-u", "postgres", "--"] if os.getuid() == 0 else []
        (self.folder / "password").write_text(self.password + "\n")
        if self._as:
            shutil.chown(self.folder, "postgres")
            shutil.chown(self.folder / "password", "postgres")
        if standby_of is None:
            self._run("initdb", "-D", str(self.folder / "data"), "-U", "vaxo", "--auth=scram-sha-256",
                      f"--pwfile={self.folder / 'password'}")
        else:
            self._run("pg_basebackup", "-D", str(self.folder / "data"), "-h", "127.0.0.1", "-p", str(standby_of[0]),
                      "-U", "vaxo", "-R", "-X", "stream", "-c", "fast", environment={"PGPASSWORD": self.password})
        self.start()

    def url(self, database: str = "postgres", password: Optional[str] = None, **query: str) -> URL:
        return URL.create("postgresql+psycopg", username="vaxo", password=password or self.password,
                          host="127.0.0.1", port=self.port, database=database, query=query)

    def dsn(self, database: str = "postgres", password: Optional[str] = None, **query: str) -> str:
        return self.url(database, password, **query).render_as_string(hide_password=False)

    def is_up(self) -> bool:
        with socket.socket() as probe:
            return probe.connect_ex(("127.0.0.1", self.port)) == 0

    @contextlib.contextmanager
    def new_database(self) -> Iterator[str]:
        """The URL of a new database on the server, dropped afterwards (the server up by then)."""
        name = f"faults_{uuid.uuid4().hex[:12]}"
        admin = create_engine(self.url(), poolclass=NullPool, isolation_level="AUTOCOMMIT")
        with admin.connect() as connection:
            connection.execute(text(f'CREATE DATABASE "{name}"'))
        try:
            yield self.dsn(name)
        finally:
            if not self.is_up():
                self.start()
            with admin.connect() as connection:
                connection.execute(text(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)'))
            admin.dispose()

    def _run(self, program: str, *args: str, environment: Optional[dict] = None) -> None:
        settings = [f"{name}={value}" for name, value in (environment or {}).items()]
        subprocess.run([*self._as, "env", *settings, str(self.programs / program), *args], check=True,
                       capture_output=True)

    def promote(self) -> None:
        """End the standby's recovery: it takes writes, on a timeline of its own."""
        self._run("pg_ctl", "-D", str(self.folder / "data"), "-w", "promote")

    def kill(self) -> None:
        """Stop the server as a crash does: no shutdown checkpoint, connections gone at once."""
        self._run("pg_ctl", "-D", str(self.folder / "data"), "-m", "immediate", "-w", "stop")

    def crash_a_process(self) -> None:
        """Kill one server process as a crash does: the server ends the others and recovers, keeping its
        start time; back when it takes connections again."""
        from .subprocess_support import wait_for

        engine = create_engine(self.url(), poolclass=NullPool)
        connection = engine.raw_connection()
        try:
            os.kill(connection.driver_connection.info.backend_pid, signal.SIGKILL)
        finally:
            connection.invalidate()
        assert wait_for(lambda: self._takes_connections(engine)), "the server did not recover"
        engine.dispose()

    @staticmethod
    def _takes_connections(engine: Engine) -> bool:
        try:
            with engine.connect() as connection:
                return connection.execute(text("SELECT NOT pg_is_in_recovery()")).scalar()
        except SQLAlchemyError:
            return False

    def start(self) -> None:
        options = f"-p {self.port} -k {self.folder} -c listen_addresses=127.0.0.1"
        self._run("pg_ctl", "-D", str(self.folder / "data"), "-l", str(self.folder / "log"), "-w", "-o", options,
                  "start")

    def stop(self) -> None:
        """Stop the server as an administrator's fast shutdown does: open connections are cut."""
        self._run("pg_ctl", "-D", str(self.folder / "data"), "-m", "fast", "-w", "stop")

    def remove(self) -> None:
        subprocess.run([*self._as, str(self.programs / "pg_ctl"), "-D", str(self.folder / "data"), "-m",
                        "immediate", "-w", "stop"], capture_output=True)
        shutil.rmtree(self.folder, ignore_errors=True)


@dataclass
class StandbyPair:
    """A primary server and its standby, which streams the primary's changes through ``replication``
    (a relay the test controls: `Relay.down` holds the changes back from the standby)."""

    primary: PrivateServer
    standby: PrivateServer
    replication: object

    def caught_up(self) -> None:
        """Wait until the standby has replayed everything the primary has written (a guard against a
        hang, not a measure of time)."""
        primary = create_engine(self.primary.url(), poolclass=NullPool, isolation_level="AUTOCOMMIT")
        standby = create_engine(self.standby.url(), poolclass=NullPool, isolation_level="AUTOCOMMIT")
        try:
            with primary.connect() as connection:
                written = connection.execute(text("SELECT pg_current_wal_lsn()")).scalar()
            with standby.connect() as connection:
                for _ in range(60000):
                    if connection.execute(text("SELECT pg_last_wal_replay_lsn() >= CAST(:lsn AS pg_lsn)"),
                                          {"lsn": written}).scalar():
                        return
                    time.sleep(0.01)
            raise AssertionError("the standby did not catch up")
        finally:
            primary.dispose()
            standby.dispose()

    def remove(self) -> None:
        self.replication.close()
        self.standby.remove()
        self.primary.remove()


# Transactions a server may commit to reach a given id: far more than the few that a test's writes take.
_MOST_TRANSACTIONS = 100_000


def take_the_same_id(url: URL, transaction_id: int) -> None:
    """Commit transactions on the database ``url`` until one of them has ``transaction_id`` (as the server's
    32-bit id), as a server that never kept the transaction of that id (a promoted standby, a server whose
    crash undid it) hands it out again."""
    engine = create_engine(url, poolclass=NullPool, isolation_level="AUTOCOMMIT")
    try:
        with engine.connect() as connection:
            for _ in range(_MOST_TRANSACTIONS):
                taken = connection.execute(text("SELECT CAST(pg_current_xact_id() AS text)")).scalar()
                if int(taken) % 2**32 >= transaction_id:
                    break
            assert int(taken) % 2**32 == transaction_id
            assert connection.execute(text("SELECT pg_xact_status(CAST(:xid AS xid8))"),
                                      {"xid": taken}).scalar() == "committed"
    finally:
        engine.dispose()


@pytest.fixture()
def standby_pair():
    """A primary server and its standby, made with pg_basebackup -R (see `StandbyPair`), of the test's own."""
    from .relay_support import Relay

    programs = _server_programs_or_skip()
    primary = PrivateServer(programs)
    replication = Relay(primary.port)
    try:
        standby = PrivateServer(programs, standby_of=(replication.port, primary.password))
    except BaseException:
        replication.close()
        primary.remove()
        raise
    pair = StandbyPair(primary, standby, replication)
    yield pair
    pair.remove()


def _server_programs_or_skip() -> Path:
    """PostgreSQL's server programs, where the PostgreSQL cases run; skipped (failed in CI) otherwise."""
    _admin_engine()  # skipped, or failed in CI, as the other PostgreSQL cases are
    programs = _server_programs()
    if programs is None:
        _not_testable("PostgreSQL's server programs are not installed (Debian's package postgresql)")
    if os.getuid() == 0:
        try:
            pwd.getpwnam("postgres")
        except KeyError:
            _not_testable('There is no user "postgres" to run a PostgreSQL server as')
    return programs


def new_private_server() -> PrivateServer:
    """A new `PrivateServer`, wanted wherever the shared one is; the caller removes it."""
    return PrivateServer(_server_programs_or_skip())


@pytest.fixture(scope="module")
def private_server():
    """A PostgreSQL server of the module's own (see `PrivateServer`), wanted wherever the shared one is."""
    server = new_private_server()
    yield server
    server.remove()


@pytest.fixture()
def admin(private_server):
    """An engine of the private server's administrator, each statement committed."""
    engine = create_engine(private_server.url(), poolclass=NullPool, isolation_level="AUTOCOMMIT")
    yield engine
    engine.dispose()


def in_a_thread(call) -> dict:
    """``call``'s result (under "result") or its error (under "error"), run in a thread of its own, guarded
    against a hang."""
    from .subprocess_support import HUNG_AFTER

    outcome = {}

    def run():
        try:
            outcome["result"] = call()
        except BaseException as error:  # noqa: BLE001 (handed to the test)
            outcome["error"] = error

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(timeout=HUNG_AFTER)
    assert outcome, "a hang"
    return outcome


def opened_together(load, dsn: str, count: int) -> List[object]:
    """What ``count`` threads that each open the database ``dsn`` at once through a session module of their
    own (``load``, the `session_module_loader`: an engine and connections of its own, as processes have)
    find: the installation id, or the error they met."""
    from vaxo.db.models import Config

    from .subprocess_support import HUNG_AFTER

    modules = [load(dsn) for _ in range(count)]
    start = threading.Barrier(count)
    results = []

    def open_database(module):
        try:
            start.wait(timeout=HUNG_AFTER)
            session = module.get_session()
            results.append(Config.get(session, Config.UUID))
            session.remove()
        except Exception as error:  # reported by the caller's assertion
            results.append(error)

    threads = [threading.Thread(target=open_database, args=(module,)) for module in modules]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=HUNG_AFTER)
    return results
