"""What a write reports once its COMMIT met a fault equals what the store holds: every write path (a
project, a dataset, a model, a snapshot, a scan's kind, a scan's start, a scan's end) x every way the
COMMIT or its reply can go, on a SQLite file and on a PostgreSQL server reached through a relay the
test controls. A call that returned stored its records once; one that raised stored nothing, or says
that what became of the write could not be learned; no scan is left STARTED; and the next call works.

The faults: the COMMIT's reply lost after the server committed; a statement error just before the COMMIT
(the transaction is over, and the COMMIT that follows is answered with a rollback); the connection cut
before the COMMIT; another server answering when the call asks what became of the write (a failover);
an interrupt (Ctrl-C) before the COMMIT, once the COMMIT was answered, and while the driver takes in its
answer (the call must ask the server then). A SQLite COMMIT has no reply to lose and no other server to
ask: it completes, or raises having stored nothing, so the first, the fourth and the last are the
server's alone. An interrupt reaches the caller, noting whether the write was stored.
"""
import sqlite3
import threading
import uuid
from dataclasses import dataclass
from typing import Any, Callable, Optional

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression
from sqlalchemy import create_engine, event, text
from sqlalchemy.pool import NullPool

import vaxo
from vaxo.datasets import SimpleDatasetBuilder
from vaxo.db.models import session as library_session
from vaxo.db.models.session import write_stored
from vaxo.db.stores import sqlite as sqlite_store

from .db_support import PrivateServer, Store, library_on, new_store, private_server, take_the_same_id  # noqa: F401
from .relay_support import ANSWER_LOST, CUT_BEFORE, Relay

LOST_AFTER = "reply lost after COMMIT"
STATEMENT_ERROR = "statement error before COMMIT"
CUT_BEFORE_COMMIT = "connection cut before COMMIT"
ELSEWHERE = "another server answers"
INTERRUPT = "interrupt before COMMIT"
INTERRUPT_AFTER = "interrupt once COMMIT answered"
INTERRUPT_AWAITING = "interrupt awaiting COMMIT's answer"
INTERRUPTS = (INTERRUPT, INTERRUPT_AFTER, INTERRUPT_AWAITING)

FAULTS = {"sqlite": [STATEMENT_ERROR, CUT_BEFORE_COMMIT, INTERRUPT, INTERRUPT_AFTER],
          "postgresql": [LOST_AFTER, STATEMENT_ERROR, CUT_BEFORE_COMMIT, ELSEWHERE, *INTERRUPTS]}

# What the call reports after each fault: it stored its records ("stored"), it raised having stored nothing
# ("refused"), it raised saying that whether it stored them could not be learned ("unknown"), or the
# interrupt reached the caller having stored nothing ("interrupted") or saying that it stored them
# ("interrupted, stored"). A server's write cut before its COMMIT runs again; a SQLite file whose COMMIT
# failed reports the file's fault.
REPORTED = {
    LOST_AFTER: {"postgresql": "stored"},
    STATEMENT_ERROR: {"postgresql": "refused", "sqlite": "refused"},
    CUT_BEFORE_COMMIT: {"postgresql": "stored", "sqlite": "refused"},
    ELSEWHERE: {"postgresql": "unknown"},
    INTERRUPT: {"postgresql": "interrupted", "sqlite": "interrupted"},
    INTERRUPT_AFTER: {"postgresql": "interrupted, stored", "sqlite": "interrupted, stored"},
    INTERRUPT_AWAITING: {"postgresql": "interrupted, stored"},
}
STORED = ("stored", "interrupted, stored")


def _frame() -> pd.DataFrame:
    return pd.DataFrame({"a": np.arange(40) % 5, "c": np.arange(40) % 7, "b": (np.arange(40) // 3) % 2})


def _dataset(name: str = ""):
    return SimpleDatasetBuilder().dataset(_frame(), label="b", name=name, register_creation=False)


def _snapshot(scanned: bool):
    """A stored snapshot, scanned once already when ``scanned`` (so that the scan's kind is stored)."""
    project = vaxo.projects.open(f"fates {uuid.uuid4()}")
    snapshot = project.snapshots.create(name="fated", dataset=_dataset(), model=None)
    if scanned:
        snapshot.scan_data_issues()
    return snapshot


def _scans(store: Store, snapshot) -> list:
    """(status, findings) of each of the snapshot's scans, oldest first."""
    return store.rows(
        "SELECT status, (SELECT count(*) FROM segment WHERE segment.scan_id = scan.id) "
        "+ (SELECT count(*) FROM issue WHERE issue.scan_id = scan.id) FROM scan WHERE snapshot_id = :id "
        "ORDER BY created, name", id=snapshot.id)


@dataclass
class WritePath:
    """One write of the library: ``marker`` is a statement of its transaction (the fault is armed once it
    went by), ``prepare`` makes what the write needs, ``write`` runs it, and ``check`` asserts that the
    store holds what the call reported (see `REPORTED`)."""

    marker: str
    prepare: Callable[[], Any]
    write: Callable[[Any], Any]
    check: Callable[[Store, Any, str], None]


def _one_record_if_stored(table: str, column: str):
    def check(store: Store, key: Any, reported: str) -> None:
        (count,), = store.rows(f"SELECT count(*) FROM {table} WHERE {column} = :key", key=key)
        assert count == (1 if reported in STORED else count if reported == "unknown" else 0), (count, reported)
        assert count <= 1

    return check


def _project_check(store, name, reported):
    _one_record_if_stored("project", "name")(store, name, reported)
    assert [project.name for project in vaxo.projects.get_all_projects()].count(name) == int(
        bool(store.rows("SELECT 1 FROM project WHERE name = :name", name=name)))


def _scan_started_check(store, snapshot, reported):
    scans = _scans(store, snapshot)
    prior = int(snapshot.scanned_before)
    assert [status for status, _ in scans[:prior]] == ["COMPLETED"] * prior
    new = scans[prior:]
    if reported == "stored":
        assert len(new) == 1 and new[0][0] == "COMPLETED" and new[0][1] > 0, new
    elif reported == "interrupted, stored":
        assert new == [("FAILED", 0)], new  # the interrupted scan's start, closed FAILED
    else:
        # A start that reported failure left no scan, or one closed FAILED (its start may have been stored).
        assert new in ([], [("FAILED", 0)]), new


def _scan_ended_check(store, snapshot, reported):
    (first, *later) = _scans(store, snapshot)
    assert first[0] == "COMPLETED"
    (status, findings), = later
    if reported in STORED:
        assert status == "COMPLETED" and findings == first[1]
    elif reported == "unknown":
        assert (status, findings) in (("COMPLETED", first[1]), ("FAILED", 0))
    else:
        assert (status, findings) == ("FAILED", 0)


def _scan(scanned: bool):
    def prepare():
        snapshot = _snapshot(scanned)
        snapshot.scanned_before = scanned
        return snapshot

    return prepare


def _named(prefix: str) -> Callable[[], str]:
    return lambda: f"{prefix} {uuid.uuid4()}"


def _with_model(label_prefix: str):
    def prepare():
        project = vaxo.projects.open(f"models {uuid.uuid4()}")
        return project, f"{label_prefix} {uuid.uuid4()}"

    return prepare


def _snapshot_with_model(prepared):
    project, label = prepared
    return project.snapshots.create(name="modelled", dataset=_dataset(), model=vaxo.Model(
        model_architecture=LogisticRegression(), model_label=label))


def _model_check(store, prepared, reported):
    _one_record_if_stored("model", "label")(store, prepared[1], reported)


def _snapshot_prepare():
    return vaxo.projects.open(f"snapshots {uuid.uuid4()}"), f"snapshot {uuid.uuid4()}"


def _snapshot_write(prepared):
    project, name = prepared
    return project.snapshots.create(name=name, dataset=_dataset(), model=None)


def _snapshot_check(store, prepared, reported):
    _one_record_if_stored("snapshot", "name")(store, prepared[1], reported)


def _scan_kind_check(store, snapshot, reported):
    kinds = store.rows("SELECT count(*) FROM scantype")[0][0]
    assert kinds == (1 if reported in STORED else kinds if reported == "unknown" else 0)
    _scan_started_check(store, snapshot, reported)


WRITE_PATHS = {
    "project": WritePath("INSERT INTO project", _named("project"), vaxo.projects.open, _project_check),
    "dataset": WritePath("INSERT INTO data ", _named("dataset"),
                         lambda name: SimpleDatasetBuilder().dataset(_frame(), label="b", name=name),
                         _one_record_if_stored("data", "name")),
    "model": WritePath("INSERT INTO model", _with_model("model"), _snapshot_with_model, _model_check),
    "snapshot": WritePath("INSERT INTO snapshot", _snapshot_prepare, _snapshot_write, _snapshot_check),
    "scan kind": WritePath("INSERT INTO scantype", _scan(scanned=False), lambda snapshot: snapshot.scan_data_issues(),
                           _scan_kind_check),
    "scan start": WritePath("INSERT INTO scan ", _scan(scanned=True), lambda snapshot: snapshot.scan_data_issues(),
                            _scan_started_check),
    "scan end": WritePath("INSERT INTO scanconfig", _scan(scanned=True), lambda snapshot: snapshot.scan_data_issues(),
                          _scan_ended_check),
}


# ------------------------------------------------------------------ the faults, on each store


class Faults:
    """Arms one fault for the next COMMIT of the library's engine after a statement holding ``marker``."""

    kind = ""

    def __init__(self, monkeypatch):
        self.monkeypatch = monkeypatch
        self.marker: Optional[str] = None
        self.fault: Optional[str] = None
        self.interrupt_armed: Optional[str] = None  # the interrupt's fault, once its marker went by

    def watch(self) -> None:
        """Watch the statements of the library's engine (made by now)."""
        event.listen(library_session.get_engine(), "before_cursor_execute", self._seen)

    def _seen(self, _connection, _cursor, statement, *_):
        if self.marker is not None and self.marker in statement:
            self.marker = None
            self.on_marker(_cursor)

    def on_marker(self, cursor) -> None:
        if self.fault in INTERRUPTS:
            self.interrupt_armed = self.fault

    def arm(self, fault: str, marker: str) -> None:
        self.fault, self.marker = fault, marker

    def committing(self) -> None:
        """Called as the driver is about to send a COMMIT."""
        self._interrupt_at(INTERRUPT)

    def committed(self) -> None:
        """Called once the driver's COMMIT returned."""
        self._interrupt_at(INTERRUPT_AFTER)

    def answer_taken_in(self) -> None:
        """Called as the driver has taken in the answer to its COMMIT, before it returns."""
        self._interrupt_at(INTERRUPT_AWAITING)

    def _interrupt_at(self, fault: str) -> None:
        if self.interrupt_armed == fault:
            self.interrupt_armed = None
            raise KeyboardInterrupt

    def met(self) -> bool:
        return self.marker is None and self.interrupt_armed is None

    def restore(self) -> None:
        """Lead the library back to its own database after the fault."""


class SqliteFaults(Faults):
    kind = "sqlite"

    def __init__(self, monkeypatch):
        super().__init__(monkeypatch)
        self.cut_armed = False
        faults = self
        commit = sqlite_store.ProcessConnection.commit

        def faulted_commit(connection):
            faults.committing()
            if faults.cut_armed:
                faults.cut_armed = False
                error = sqlite3.OperationalError("disk I/O error")
                error.sqlite_errorcode = 10  # SQLITE_IOERR
                raise error
            commit(connection)
            faults.committed()

        monkeypatch.setattr(sqlite_store.ProcessConnection, "commit", faulted_commit)

    def on_marker(self, cursor) -> None:
        super().on_marker(cursor)
        if self.fault == CUT_BEFORE_COMMIT:
            self.cut_armed = True
        elif self.fault == STATEMENT_ERROR:
            # The statement is interrupted, and SQLite ends the transaction with it.
            raw = cursor.connection
            raw.set_progress_handler(lambda: raw.set_progress_handler(None, 1) or 1, 1)

    def met(self) -> bool:
        return super().met() and not self.cut_armed


class ServerFaults(Faults):
    kind = "postgresql"

    def __init__(self, monkeypatch, relay: Relay, other: PrivateServer, database: str):
        super().__init__(monkeypatch)
        self.relay, self.other, self.database = relay, other, database
        self.port = relay.target[1]
        self.relay_met = None
        from vaxo.db.stores import postgresql as server_store  # (it needs psycopg)

        faults = self
        commit, wait = server_store.ServerConnection.commit, server_store.ServerConnection.wait
        committing = threading.local()

        def faulted_commit(connection):
            faults.committing()
            committing.now = True
            try:
                commit(connection)
            finally:
                committing.now = False
            faults.committed()

        def faulted_wait(connection, *args, **kwargs):
            result = wait(connection, *args, **kwargs)
            if getattr(committing, "now", False):
                faults.answer_taken_in()  # as the driver does on Ctrl-C: the answer taken in, the interrupt raised
            return result

        monkeypatch.setattr(server_store.ServerConnection, "commit", faulted_commit)
        monkeypatch.setattr(server_store.ServerConnection, "wait", faulted_wait)
        self.commit_facts = server_store.COMMIT_FACTS

    def arm(self, fault: str, marker: str) -> None:
        if fault == LOST_AFTER:
            self.relay_met = self.relay.at("COMMIT", ANSWER_LOST, after=marker)
        elif fault == CUT_BEFORE_COMMIT:
            self.relay_met = self.relay.at("COMMIT", CUT_BEFORE, after=marker)
        elif fault == ELSEWHERE:
            self.relay_met = self.relay.at("COMMIT", ANSWER_LOST, after=marker,
                                           then=lambda: self.relay.redirect(self.other.port))
        elif fault == STATEMENT_ERROR:
            # What a statement_timeout or a cancel does to the statement sent just before the COMMIT.
            failing = "DO $$BEGIN RAISE query_canceled; END$$"
            self.relay_met = self.relay.replace(self.commit_facts, failing.ljust(len(self.commit_facts)), after=marker)
        super().arm(fault, marker if fault in INTERRUPTS else None)

    def met(self) -> bool:
        return super().met() and (self.relay_met is None or self.relay_met.is_set())

    def restore(self) -> None:
        # Connections made to the other server are cut: the pool makes new ones to this one.
        self.relay.redirect(self.port)
        self.relay.down()
        self.relay.up()


@pytest.fixture(scope="module")
def other_server(private_server):
    """A second server of the module's own, which answers in place of the first after a failover."""
    server = PrivateServer(private_server.programs)
    yield server
    server.remove()


@pytest.fixture()
def faults(request, tmp_path, monkeypatch):
    monkeypatch.setattr(library_session, "RECONNECT_WAIT", 0.0)
    if request.param == "sqlite":
        with new_store("sqlite", tmp_path) as store, library_on(store.dsn, monkeypatch):
            made = SqliteFaults(monkeypatch)
            yield store, made
        return
    server = request.getfixturevalue("private_server")
    other = request.getfixturevalue("other_server")
    relay = Relay(server.port)
    try:
        with server.new_database() as dsn:
            database = dsn.rsplit("/", 1)[1]
            _same_database_on(other, database)
            engine_store = Store("postgresql", dsn, _engine(dsn))
            try:
                with library_on(relay.url_of(dsn) + "?timeout=5&connect_timeout=5", monkeypatch):
                    yield engine_store, ServerFaults(monkeypatch, relay, other, database)
            finally:
                engine_store.engine.dispose()
                _drop_database_on(other, database)
    finally:
        relay.close()


def _engine(dsn: str):
    return create_engine(dsn, poolclass=NullPool)


def _admin_of(server: PrivateServer):
    return create_engine(server.url(), poolclass=NullPool, isolation_level="AUTOCOMMIT")


def _same_database_on(server: PrivateServer, database: str) -> None:
    admin = _admin_of(server)
    with admin.connect() as connection:
        connection.execute(text(f'CREATE DATABASE "{database}"'))
    admin.dispose()


def _drop_database_on(server: PrivateServer, database: str) -> None:
    admin = _admin_of(server)
    with admin.connect() as connection:
        connection.execute(text(f'DROP DATABASE IF EXISTS "{database}" WITH (FORCE)'))
    admin.dispose()


def _report_of(call) -> tuple:
    """What ``call`` reported: ("stored", its result), or the kind of its failure and the failure."""
    try:
        return "stored", call()
    except KeyboardInterrupt as error:
        notes = " ".join(getattr(error, "__notes__", []))
        stored = write_stored(error)
        if "the write was stored in" in notes and stored is True:
            return "interrupted, stored", error
        if "could not be learned" in notes and stored is None:
            return "interrupted, unknown", error
        return "interrupted", error
    except vaxo.DatabaseUnavailableError as error:
        return ("unknown" if "could not be learned" in str(error) else "refused"), error


CASES = [(kind, path, fault) for kind, kind_faults in FAULTS.items() for path in WRITE_PATHS for fault in kind_faults]


@pytest.mark.parametrize("faults, path, fault", CASES, ids=[f"{k}, {p}, {f}" for k, p, f in CASES], indirect=["faults"])
def test_what_a_write_reports_after_a_fault_is_what_the_store_holds(faults, path, fault):
    store, armed = faults
    kind = store.kind
    write_path = WRITE_PATHS[path]
    prepared = write_path.prepare()
    armed.watch()
    armed.arm(fault, write_path.marker)
    reported, outcome = _report_of(lambda: write_path.write(prepared))
    assert armed.met(), "the fault met no COMMIT"
    if isinstance(outcome, BaseException):
        assert "[SQL:" not in str(outcome)
    assert reported == REPORTED[fault][kind], outcome
    armed.restore()
    assert not library_session.get_session()().in_transaction()  # the call left no transaction open
    vaxo.projects.get_all_projects()  # the next use of the store: a scan whose start may be stored is closed
    write_path.check(store, prepared, reported)
    assert store.rows("SELECT count(*) FROM scan WHERE status = 'STARTED'") == [(0,)]
    # The thread's session goes on working.
    again = _snapshot(scanned=True)
    assert [status for status, _ in _scans(store, again)] == ["COMPLETED"]


def _lost_row_id(server: PrivateServer, database: str, name: str) -> Optional[int]:
    """The transaction id that wrote the project ``name`` on ``server``, or None where it holds none."""
    engine = create_engine(server.url(database), poolclass=NullPool)
    try:
        with engine.connect() as connection:
            return connection.execute(text("SELECT CAST(CAST(xmin AS text) AS bigint) FROM project WHERE name = :name"),
                                      {"name": name}).scalar()
    finally:
        engine.dispose()


@pytest.mark.parametrize("restart", ["stop and start", "crash of a process"])
def test_a_write_whose_server_restarted_before_its_fate_was_asked_is_reported_stored_only_if_kept(
        private_server, monkeypatch, restart):
    server = PrivateServer(private_server.programs)
    relay = Relay(server.port)
    try:
        with server.new_database() as dsn:
            database = dsn.rsplit("/", 1)[1]
            with _admin_of(server).connect() as connection:  # WAL written to disk seldom: a crash undoes commits
                connection.execute(text("ALTER SYSTEM SET wal_writer_delay = '10s'"))
                connection.execute(text("SELECT pg_reload_conf()"))
            asynchronous = "?timeout=5&connect_timeout=5&options=-csynchronous_commit%3Doff"
            with library_on(relay.url_of(dsn) + asynchronous, monkeypatch):
                vaxo.projects.get_all_projects()  # the store's tables made
                with _admin_of(server).connect() as connection:  # a commit of its own writes what came before
                    connection.execute(text("CHECKPOINT"))
                name = f"restarted {uuid.uuid4()}"

                faults = []

                def crash_and_restart():
                    try:
                        lost_id = _lost_row_id(server, database, name)
                        if restart == "stop and start":
                            server.kill()
                            server.start()
                        else:
                            server.crash_a_process()
                        if _lost_row_id(server, database, name) is None:  # its id is handed out again
                            take_the_same_id(server.url(database), lost_id)
                    except BaseException as error:  # noqa: BLE001 (handed to the test)
                        faults.append(error)

                met = relay.at("COMMIT", ANSWER_LOST, after="INSERT INTO project", then=crash_and_restart)
                reported, outcome = _report_of(lambda: vaxo.projects.open(name))
                assert met.is_set() and faults == []
                kept = _lost_row_id(server, database, name) is not None
                assert reported in (("stored",) if kept else ()) + ("unknown",), (reported, outcome, kept)
                if reported == "unknown":
                    assert "a restart of the server" in str(outcome)
    finally:
        relay.close()
        server.remove()
