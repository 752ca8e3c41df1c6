"""A PostgreSQL server through its ordinary life, on a server of the module's own: a network that cuts a
COMMIT or its answer, or stalls (through a relay the test controls); a server that freezes, is busy
longer than the wait for an answer, turns read-only, fills its disk or times a statement out; a limit of
connections. Every call either succeeds or raises `DatabaseUnavailableError` with advice that fits,
within a bounded time; a call that stored its records reports success, one that reports failure stored
nothing, and no scan stays STARTED."""
import contextlib
import os
import shutil
import signal
import socket
import subprocess
import threading
import types
import uuid
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
from sqlalchemy import create_engine, text
from sqlalchemy.pool import NullPool

import vaxo
from vaxo.datasets import SimpleDatasetBuilder
from vaxo.db.models import session as library_session
from vaxo.db.models import get_session
from vaxo.db.models.session import in_read_transaction, in_write_transaction

from .db_support import LONG_WAIT, admin, in_a_thread, library_on, private_server  # noqa: F401
from .relay_support import ANSWER_LOST, CUT_AFTER, CUT_BEFORE, GONE_AFTER, STALL_AFTER, Relay
from .subprocess_support import HUNG_AFTER, start_python, wait_for, with_suite_importable

pytest.importorskip("psycopg")

from vaxo.db.stores import postgresql as server_store  # noqa: E402  (it needs psycopg)


def _frame() -> pd.DataFrame:
    return pd.DataFrame({"a": np.arange(40) % 5, "c": np.arange(40) % 7, "b": (np.arange(40) // 3) % 2})


def _dataset():
    return SimpleDatasetBuilder().dataset(_frame(), label="b", register_creation=False)


def _unavailable(call) -> str:
    """The message of the `DatabaseUnavailableError` that ``call`` must raise."""
    outcome = in_a_thread(call)
    assert isinstance(outcome.get("error"), vaxo.DatabaseUnavailableError), outcome
    message = str(outcome["error"])
    assert "[SQL:" not in message
    return message


@pytest.fixture()
def relay(private_server):
    made = Relay(private_server.port)
    yield made
    made.close()


@contextlib.contextmanager
def _library_through(relay, private_server, monkeypatch, query: str):
    """The library on a new database of the module's server, through the relay, with the URL's options
    ``query``; the relay's ``dsn`` leads to the database without it."""
    monkeypatch.setattr(library_session, "RECONNECT_WAIT", 0.0)
    with private_server.new_database() as dsn, library_on(relay.url_of(dsn) + query, monkeypatch):
        relay.dsn = dsn
        yield relay


@pytest.fixture()
def through_relay(private_server, relay, monkeypatch):
    """The library on a new database of the module's server, through the relay, with short waits."""
    with _library_through(relay, private_server, monkeypatch, "?timeout=3&connect_timeout=3") as made:
        yield made


@pytest.fixture()
def patient_relay(private_server, relay, monkeypatch):
    """The library on a new database of the module's server, through the relay, waiting for the server
    longer than any load makes its reconnections take."""
    waits = f"?timeout={LONG_WAIT}&connect_timeout={LONG_WAIT}"
    with _library_through(relay, private_server, monkeypatch, waits) as made:
        yield made


def _stored(query: str, dsn: str, **parameters) -> list:
    engine = create_engine(dsn, poolclass=NullPool)
    try:
        with engine.connect() as connection:
            return [tuple(row) for row in connection.execute(text(query), parameters)]
    finally:
        engine.dispose()


# ------------------------------------------------------------------ a COMMIT cut, or its answer lost


def _snapshots_made(relay, action):
    project = vaxo.projects.open(f"faulted {uuid.uuid4()}")
    met = relay.at("COMMIT", action, after="INSERT INTO snapshot")
    snapshot = project.snapshots.create(name="faulted", dataset=_dataset(), model=None)
    assert met.is_set()
    assert [made.id for made in project.snapshots.get_all()] == [snapshot.id]
    return snapshot


def _first_scan_of_its_kind(relay, action):
    snapshot = vaxo.projects.open(f"faulted {uuid.uuid4()}").snapshots.create(name="s", dataset=_dataset(), model=None)
    # The scan's kind is new: its row is inserted under a savepoint, whose release is no COMMIT.
    met = relay.at("COMMIT", action, after="INSERT INTO scantype")
    snapshot.scan_data_issues()
    assert met.is_set()
    assert [(scan.name, scan.status.value) for scan in snapshot.get_all_scans()] == [("Scan 1", "completed")]
    return snapshot


@pytest.mark.parametrize("operation, action", [
    (_snapshots_made, CUT_BEFORE),  # the write runs again
    (_snapshots_made, ANSWER_LOST),  # the server committed: its record of the transaction says so
    (_snapshots_made, CUT_AFTER),  # committed and answered: nothing is read back afterwards
    (_first_scan_of_its_kind, CUT_BEFORE),
], ids=["snapshot, cut before its COMMIT", "snapshot, its COMMIT's answer lost", "snapshot, cut after its COMMIT",
        "first scan of a kind, cut before its COMMIT"])
def test_a_write_whose_commit_meets_a_fault_is_stored_once_and_succeeds(patient_relay, operation, action):
    snapshot = operation(patient_relay, action)
    snapshot.scan_data_issues()  # the thread's session goes on working
    assert [scan.status.value for scan in snapshot.get_all_scans()][-1] == "completed"


def test_a_read_whose_commit_is_cut_returns_and_leaves_the_session_working(patient_relay):
    name = f"read {uuid.uuid4()}"
    vaxo.projects.open(name)
    met = patient_relay.at("COMMIT", CUT_BEFORE, after="FROM project")
    assert name in [project.name for project in vaxo.projects.get_all_projects()]
    assert met.is_set()
    assert name in [project.name for project in vaxo.projects.get_all_projects()]
    assert vaxo.projects.open(f"written {uuid.uuid4()}").id


def test_a_read_whose_connection_is_dropped_as_it_is_sent_runs_again_on_a_new_one(patient_relay):
    # The pooled connection passed its check, and the server drops it as the read's statement goes out.
    project = vaxo.projects.open(f"dropped {uuid.uuid4()}")
    met = patient_relay.at("FROM snapshot", CUT_BEFORE)
    assert project.snapshots.get_all() == []
    assert met.is_set()
    # Dropped on the new connections too, a few times: the read rides it out.
    drops = [patient_relay.at("FROM snapshot", CUT_BEFORE) for _ in range(3)]
    assert project.snapshots.get_all() == []
    assert all(drop.is_set() for drop in drops)


def test_a_scan_whose_start_may_be_stored_is_closed_failed_by_the_next_read(through_relay):
    snapshot = vaxo.projects.open(f"started {uuid.uuid4()}").snapshots.create(name="s", dataset=_dataset(), model=None)
    # The server commits the scan's start, and is gone before its answer, and while the call asks after it.
    through_relay.at("COMMIT", GONE_AFTER, after="INSERT INTO scan ")
    message = _unavailable(snapshot.scan_data_issues)
    assert "whether the database committed the write before that could not be learned" in message
    through_relay.up()
    assert [(scan.name, scan.status.value) for scan in snapshot.get_all_scans()] == [("Scan 1", "failed")]


# A scan whose server goes away once it has started; the process then only exits.
SCAN_CUT_OFF_CHILD = """
import os, sys
from tests.relay_support import Relay
relay = Relay(int(sys.argv[1]))
os.environ["VAXO_DSN"] = relay.url_of(sys.argv[2])
import pandas as pd
import vaxo
from vaxo import SimpleDatasetBuilder
from vaxo.db.events import Events, add_global_handler
from vaxo.db.models import session
session.RECONNECT_WAIT = 0

frame = pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0], "b": [0, 1, 0, 1]})
snapshot = vaxo.projects.open("cut off").snapshots.create(
    name="s", dataset=SimpleDatasetBuilder.dataset(frame, label="b"), model=None)

def away(event, *args):
    if event is Events.SCAN_STARTED:
        relay.down()

add_global_handler(away)
try:
    snapshot.scan_data_issues()
except Exception as error:
    print("|", type(error).__name__)
relay.up()
"""


def test_a_scan_cut_off_by_the_server_is_closed_failed_as_the_process_exits(private_server):
    with private_server.new_database() as dsn:
        child = start_python(with_suite_importable(SCAN_CUT_OFF_CHILD), str(private_server.port),
                             dsn + "?timeout=3&connect_timeout=3", dsn="sqlite://")
        stdout, stderr = child.communicate(timeout=HUNG_AFTER)
        assert child.returncode == 0, stderr
        assert [line for line in stdout.splitlines() if line.startswith("| ")] == ["| DatabaseUnavailableError"]
        assert _stored("SELECT name, status, log IS NOT NULL FROM scan", dsn) == [("Scan 1", "FAILED", True)]


# ------------------------------------------------------------------ a network that stalls, a server that freezes


def _server_processes(server) -> list:
    """The server's main process and its children (read from /proc)."""
    postmaster = int((server.folder / "data" / "postmaster.pid").read_text().split()[0])
    children = []
    for stat in Path("/proc").glob("[0-9]*/stat"):
        with contextlib.suppress(OSError):
            fields = stat.read_text().rsplit(")", 1)[1].split()  # after the command's name, which may hold spaces
            if int(fields[1]) == postmaster:
                children.append(int(stat.parent.name))
    return [postmaster, *children]


@contextlib.contextmanager
def _frozen(server):
    processes = _server_processes(server)
    for pid in processes:
        os.kill(pid, signal.SIGSTOP)
    try:
        yield
    finally:
        for pid in processes:
            os.kill(pid, signal.SIGCONT)


@pytest.mark.parametrize("fault", ["the network stalls", "the server freezes"])
def test_a_server_that_stops_answering_fails_the_call_within_its_wait(through_relay, private_server, fault):
    name = f"stalled {uuid.uuid4()}"
    vaxo.projects.open(name)
    if fault == "the network stalls":
        through_relay.at("FROM project", STALL_AFTER)
        message = _unavailable(vaxo.projects.get_all_projects)
        assert "the server did not answer within 3 seconds, nor said on another connection" in message
        assert "through this call's wait of 3 seconds for it (the 'timeout' option of VAXO_DSN)" in message
        through_relay.flow()
    else:
        with _frozen(private_server):
            message = _unavailable(vaxo.projects.get_all_projects)
        assert message.startswith("The database server of ")
    assert name in [project.name for project in vaxo.projects.get_all_projects()]


@pytest.mark.parametrize("stalled", ["a statement of its end", "the COMMIT of its end"])
def test_a_scan_whose_server_stops_answering_midway_waits_through_one_wait(through_relay, stalled):
    snapshot = vaxo.projects.open(f"stalled {uuid.uuid4()}").snapshots.create(name="s", dataset=_dataset(), model=None)
    if stalled == "a statement of its end":
        through_relay.at("INSERT INTO scanconfig", STALL_AFTER)
    else:  # the server commits it, and its answer is held
        through_relay.at("COMMIT", STALL_AFTER, after="INSERT INTO scanconfig")
    message = _unavailable(snapshot.scan_data_issues)
    assert "the server did not answer within 3 seconds, nor said on another connection" in message
    assert "this call's wait of 3 seconds" in message
    # The call gave up once: its scan's FAILED record is left for the next use, not waited for again.
    stored = "SELECT status FROM scan WHERE snapshot_id = :id"
    end = {"a statement of its end": "STARTED", "the COMMIT of its end": "COMPLETED"}[stalled]
    assert _stored(stored, through_relay.dsn, id=snapshot.id) == [(end,)]
    through_relay.flow()
    vaxo.projects.get_all_projects()
    assert _stored(stored, through_relay.dsn, id=snapshot.id) == [({"STARTED": "FAILED"}.get(end, end),)]


# ------------------------------------------------------------------ a server that is busy


# Seconds a statement below keeps the server busy: three waits for its answer.
_BUSY = 4.5


@in_read_transaction
def _busy_read() -> str:
    return get_session().execute(text(f"SELECT pg_sleep({_BUSY}), 'read'")).one()[1]


@in_write_transaction
def _busy_definition() -> str:
    # As a migration's definition on a large store keeps the server busy.
    get_session().execute(text(f"CREATE TABLE busy AS SELECT CAST(pg_sleep({_BUSY}) AS text) AS slept"))
    return "defined"


@pytest.fixture()
def busy_server(private_server, relay, monkeypatch):
    """The library through the relay, waiting a third of `_BUSY` for an answer."""
    with _library_through(relay, private_server, monkeypatch, f"?timeout={_BUSY / 3:g}&connect_timeout=5") as made:
        vaxo.projects.open("first")  # the tables
        yield made


@pytest.mark.parametrize("statement, done", [(_busy_read, "read"), (_busy_definition, "defined")],
                         ids=["a read", "a definition"])
@pytest.mark.parametrize("path", ["answering", "stalled"])
def test_a_server_busy_longer_than_the_wait_is_waited_for_where_a_stalled_one_is_not(
        busy_server, statement, done, path):
    if path == "answering":
        assert in_a_thread(statement) == {"result": done}
        return
    busy_server.at("pg_sleep", STALL_AFTER)  # the server runs it, and cannot say so: its answers are held
    message = _unavailable(statement)
    assert f"the server did not answer within {_BUSY / 3:g} seconds, nor said on another connection" in message
    busy_server.flow()
    assert vaxo.projects.get_all_projects()[0].name == "first"



class _LateConnection:
    """What the watch of answers reads and writes of a connection that waits for the server."""

    def __init__(self, server_process: int):
        self.server_process = server_process
        self.answer_wait = 0.01
        self.looked_after = True
        self.deadline, self.capped, self.exchange, self.asking, self.cut = None, False, 0, False, None
        self.turn = threading.Lock()
        # The socket it reads the server's answer from, and the server's end of it.
        self.socket, self.server_end = socket.socketpair()
        self.pgconn = types.SimpleNamespace(socket=self.socket.fileno())

    def close(self):
        self.socket.close()
        self.server_end.close()


def test_connections_late_for_their_answer_together_are_asked_about_in_one_question():
    questions, first_asked, release = [], threading.Event(), threading.Event()
    first, second, third = (_LateConnection(pid) for pid in (101, 102, 103))

    def ask(processes):
        questions.append(processes)
        if len(questions) > 1:
            return set()
        first.answer_wait = HUNG_AFTER  # (its next wait outlasts the test)
        first_asked.set()
        release.wait(HUNG_AFTER)
        return {101}

    watch = server_store.AnswerWatch(0.01, ask)
    watch.add(first)
    watch.arm(first)
    assert first_asked.wait(HUNG_AFTER)
    for connection in (second, third):
        watch.add(connection)
        watch.arm(connection)
    # Both late while the question about the first is out: they wait for the next question, together.
    assert wait_for(lambda: second.asking and third.asking)
    release.set()
    assert wait_for(lambda: second.cut and third.cut)
    assert questions == [[101], [102, 103]]
    assert "nor said on another connection that it was still running the statement" in second.cut
    assert first.cut is None and first.deadline is not None  # it still runs its statement: given more time
    for connection in (first, second, third):
        watch.disarm(connection)
        connection.close()


def test_a_connection_whose_answer_came_unread_is_not_cut():
    # On a busy machine the thread that waits for the answer may get no core for a while after it came: the
    # server says its process is idle, and the answer is in the socket. Beside it, a connection whose
    # statement runs long is asked about at each of the watch's turns.
    questions = []
    late, running = _LateConnection(101), _LateConnection(102)
    late.server_end.sendall(b"Z")
    watch = server_store.AnswerWatch(0.01, lambda processes: questions.append(processes) or {102} & set(processes))
    for connection in (late, running):
        watch.add(connection)
        watch.arm(connection)
    assert wait_for(lambda: len(questions) >= 3)
    with late.turn:
        assert late.cut is None
    late.socket.recv(1)  # read: the connection waits for a next answer, which does not come
    assert wait_for(lambda: late.cut)
    assert "nor said on another connection" in late.cut and running.cut is None
    for connection in (late, running):
        watch.disarm(connection)
        connection.close()


# ------------------------------------------------------------------ faults the server reports


@contextlib.contextmanager
def _read_only(admin):
    with admin.connect() as connection:
        connection.execute(text("ALTER SYSTEM SET default_transaction_read_only = on"))
        connection.execute(text("SELECT pg_reload_conf()"))
    try:
        yield
    finally:
        with admin.connect() as connection:
            connection.execute(text("ALTER SYSTEM RESET default_transaction_read_only"))
            connection.execute(text("SELECT pg_reload_conf()"))


@contextlib.contextmanager
def _table_locked(private_server, database: str):
    engine = create_engine(private_server.url(database), poolclass=NullPool)
    with engine.connect() as connection:
        connection.execute(text("LOCK TABLE snapshot IN ACCESS EXCLUSIVE MODE"))
        try:
            yield
        finally:
            connection.rollback()
    engine.dispose()


@contextlib.contextmanager
def _disk_full(private_server, admin, database: str):
    """The (empty) table of snapshots on a disk that is full: the next snapshot finds no room."""
    folder = Path(private_server.folder) / f"small-{uuid.uuid4().hex[:8]}"
    folder.mkdir()
    if shutil.which("mount") is None or subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1M", "tmpfs", str(folder)],
                                                        capture_output=True).returncode:
        pytest.skip("a small file system for the server's full disk cannot be mounted here")
    engine = create_engine(private_server.url(database), poolclass=NullPool)
    filler = folder / "filler"
    try:
        if os.getuid() == 0:
            shutil.chown(folder, "postgres")
        with admin.connect() as connection:
            connection.execute(text(f"CREATE TABLESPACE small LOCATION '{folder}'"))
        with engine.begin() as connection:
            connection.execute(text("ALTER TABLE snapshot SET TABLESPACE small"))
        with contextlib.suppress(OSError), open(filler, "wb") as handle:
            while True:
                handle.write(b"\0" * 4096)
                handle.flush()
        yield
    finally:
        filler.unlink(missing_ok=True)
        with engine.begin() as connection:
            connection.execute(text("ALTER TABLE snapshot SET TABLESPACE pg_default"))
        engine.dispose()
        with admin.connect() as connection:
            connection.execute(text("DROP TABLESPACE IF EXISTS small"))
        subprocess.run(["umount", str(folder)], capture_output=True)


SERVER_FAULTS = {
    "read-only": ("", "its setting default_transaction_read_only is on, and it is a primary"),
    "lock_timeout": ("&options=-c%20lock_timeout%3D100", "raise the server's lock_timeout"),
    "statement_timeout": ("&options=-c%20statement_timeout%3D500", "Raise the server's statement_timeout"),
    "disk full": ("", "Free space on the server's disk"),
}


@pytest.mark.parametrize("fault", list(SERVER_FAULTS))
def test_a_fault_the_server_reports_is_named_with_advice_that_fits(private_server, admin, monkeypatch, fault):
    options, advice = SERVER_FAULTS[fault]
    monkeypatch.setattr(library_session, "RECONNECT_WAIT", 0.0)
    with private_server.new_database() as dsn:
        with library_on(dsn + "?timeout=5", monkeypatch):
            vaxo.projects.open("faulted")  # the tables, made without the fault's settings
        with library_on(dsn + "?timeout=5" + options, monkeypatch):
            database = dsn.rsplit("/", 1)[1]
            project = vaxo.projects.open("faulted")
            situation = {
                "read-only": lambda: _read_only(admin),
                "lock_timeout": lambda: _table_locked(private_server, database),
                "statement_timeout": lambda: _table_locked(private_server, database),
                "disk full": lambda: _disk_full(private_server, admin, database),
            }[fault]
            with situation():
                message = _unavailable(lambda: project.snapshots.create(name="during", dataset=_dataset(), model=None))
            assert message.startswith("The database server of ") and advice in message
            assert "password" not in message
            project.snapshots.create(name="after", dataset=_dataset(), model=None)
            assert [snapshot.name for snapshot in project.snapshots.get_all()] == ["after"]


# ------------------------------------------------------------------ the server's limit of connections


@pytest.fixture()
def limited_role(admin):
    """A role of its own (with its password, and a database named apart from it), its connections limited to
    a process's bound."""
    name = f"limited_{uuid.uuid4().hex[:8]}"
    with admin.connect() as connection:
        connection.execute(text(f"CREATE ROLE {name} LOGIN PASSWORD 'its-secret' "
                                f"CONNECTION LIMIT {server_store.POOL_MAX}"))
        connection.execute(text(f"CREATE DATABASE records_of_{name[::-1]} OWNER {name}"))
    yield name
    with admin.connect() as connection:
        connection.execute(text(f"DROP DATABASE IF EXISTS records_of_{name[::-1]} WITH (FORCE)"))
        connection.execute(text(f"DROP ROLE IF EXISTS {name}"))


def _role_dsn(private_server, role: str, query: str = "") -> str:
    dsn = private_server.dsn(f"records_of_{role[::-1]}")
    return dsn.replace(f"vaxo:{private_server.password}@", f"{role}:its-secret@") + query


def _connections_of(admin, role: str) -> int:
    with admin.connect() as connection:
        return connection.execute(text("SELECT count(*) FROM pg_stat_activity WHERE usename = :role"),
                                  {"role": role}).scalar()


def test_a_process_stays_within_its_bound_of_connections_and_returns_the_idle_ones(
        private_server, admin, limited_role, monkeypatch):
    threads = server_store.POOL_MAX + 2
    holding, release, errors = threading.Semaphore(0), threading.Event(), []

    @in_read_transaction
    def hold_a_connection():
        vaxo.projects.get_all_projects()
        holding.release()
        release.wait(timeout=HUNG_AFTER)

    def work():
        try:
            hold_a_connection()
            vaxo.projects.open(f"project {uuid.uuid4()}")
        except Exception as error:  # reported by the assertion below
            errors.append(error)
            holding.release()

    with library_on(_role_dsn(private_server, limited_role), monkeypatch):
        vaxo.projects.open("first")
        workers = [threading.Thread(target=work) for _ in range(threads)]
        for worker in workers:
            worker.start()
        for _ in range(server_store.POOL_MAX):
            holding.acquire(timeout=HUNG_AFTER)
        release.set()
        for worker in workers:
            worker.join(timeout=HUNG_AFTER)
        assert errors == []
        assert len(vaxo.projects.get_all_projects()) == threads + 1
        assert _connections_of(admin, limited_role) <= server_store.POOL_SIZE



def test_an_idle_process_gives_every_connection_back_and_its_next_call_makes_a_new_one(
        private_server, admin, limited_role, monkeypatch):
    monkeypatch.setattr(server_store, "IDLE_KEEP", 1.0)
    with library_on(_role_dsn(private_server, limited_role), monkeypatch):
        vaxo.projects.open("first")  # the tables, on a connection without idle timeouts meanwhile
        assert in_a_thread(lambda: vaxo.projects.open("second").name) == {"result": "second"}
        assert wait_for(lambda: _connections_of(admin, limited_role) == 0)
        assert sorted(project.name for project in vaxo.projects.get_all_projects()) == ["first", "second"]


@contextlib.contextmanager
def _all_connections_taken(private_server, role: str, leaving: int = 0):
    """Every connection the role may have but ``leaving`` of them, held by another client."""
    engines = [create_engine(_role_dsn(private_server, role), poolclass=NullPool)
               for _ in range(server_store.POOL_MAX - leaving)]
    connections = [engine.connect() for engine in engines]
    try:
        yield connections
    finally:
        for connection, engine in zip(connections, engines):
            connection.close()
            engine.dispose()


def test_a_server_out_of_connections_is_waited_for(private_server, limited_role, monkeypatch):
    with library_on(_role_dsn(private_server, limited_role), monkeypatch):
        vaxo.projects.open("first")
        library_session.get_engine().dispose()  # no connection kept: the next call must make one
        with _all_connections_taken(private_server, limited_role) as taken:
            outcome = {}

            def open_project():
                try:
                    outcome["project"] = vaxo.projects.open("while full")
                except Exception as error:  # reported by the assertion below
                    outcome["error"] = error

            thread = threading.Thread(target=open_project)
            thread.start()
            thread.join(timeout=0.3)  # meanwhile the server refuses the call's connection
            taken[0].close()
            thread.join(timeout=HUNG_AFTER)
        assert "error" not in outcome and outcome["project"].id



def test_a_call_refused_at_the_limit_takes_the_connection_that_another_thread_returns(
        private_server, limited_role, monkeypatch):
    holding, refused, release = threading.Event(), threading.Event(), threading.Event()
    pause_after = server_store.LimitWait.pause_after

    def noted_pause_after(limit, error):
        refused.set()
        return pause_after(limit, error)

    @in_read_transaction
    def hold_a_connection():
        get_session().execute(text("SELECT 1"))
        holding.set()
        release.wait(timeout=HUNG_AFTER)

    monkeypatch.setattr(server_store.LimitWait, "pause_after", noted_pause_after)
    with library_on(_role_dsn(private_server, limited_role), monkeypatch):
        vaxo.projects.open("first")
        with _all_connections_taken(private_server, limited_role, leaving=1):
            holder = threading.Thread(target=hold_a_connection)
            holder.start()
            assert holding.wait(HUNG_AFTER)  # the role's last connection
            opened = {}
            opener = threading.Thread(target=lambda: opened.update(in_a_thread(lambda: vaxo.projects.open("next"))))
            opener.start()
            assert refused.wait(HUNG_AFTER)  # the server refused the second connection: the role has none left
            release.set()
            holder.join(timeout=HUNG_AFTER)
            opener.join(timeout=HUNG_AFTER)
        assert opened["result"].name == "next"


def test_a_server_out_of_connections_through_the_wait_is_named_with_its_limit(
        private_server, limited_role, monkeypatch):
    with library_on(_role_dsn(private_server, limited_role), monkeypatch):
        vaxo.projects.open("first")  # the tables, made with the default wait for an answer
    with library_on(_role_dsn(private_server, limited_role, "?timeout=0.3"), monkeypatch):
        with _all_connections_taken(private_server, limited_role):
            message = _unavailable(lambda: vaxo.projects.open("while full"))
    assert 'too many connections for role "***"' in message
    assert f"the connection limit of the user, each process of vaxo opens up to {server_store.POOL_MAX}" in message
    assert "through a wait of 0.3 seconds" in message and "raise the user's connection limit" in message
    assert limited_role not in message and "its-secret" not in message
