"""An interrupt (Ctrl-C) at any line of a write leaves the store and the thread's session right: every write
path (a new project, a snapshot, a scan's start and end, the failed-scan handler) is run again and again with
a KeyboardInterrupt raised at one line event after another of the store's code (its drivers' connections
included) and of SQLAlchemy's session and connection transaction code (begin to commit), on a SQLite file
and on a PostgreSQL database. Each time the caller gets the KeyboardInterrupt and no other error, its note
says truly whether the interrupted write was stored (an interrupt before the COMMIT was sent says nothing
was), another connection can write at once (no lock is left held), the next call of the thread works, and
no scan is left STARTED; and no connection is lost to the pool.

Every line of the store's code is walked where each write first meets it; SQLAlchemy's line events are
sampled, one in every few, so that the walk stays cheap.
"""
import gc
import itertools
import os
import sys
import uuid
from collections import Counter
from dataclasses import dataclass
from typing import Any, Callable, List, Optional, Tuple

import numpy as np
import pandas as pd
import pytest
import sqlalchemy
from sqlalchemy.pool import NullPool

import vaxo
import vaxo.snapshots
from vaxo.datasets import SimpleDatasetBuilder
from vaxo.db.models import session as library_session
from vaxo.db.models.base import Base
from vaxo.db.models.session import write_stored

from .db_support import STORES, library_on, new_store
from .subprocess_support import HUNG_AFTER

# Where line events are counted: all of the store's code (its sessions, records, transactions, stores and
# their drivers' connections), and the transaction code of SQLAlchemy's sessions and connections (their
# begin, flush, savepoints, commit and close).
_DB_FOLDER = os.path.dirname(os.path.dirname(library_session.__file__))
_STORE_CODE = (os.path.join(_DB_FOLDER, "models") + os.sep, os.path.join(_DB_FOLDER, "stores") + os.sep)
_SQLALCHEMY = os.path.dirname(sqlalchemy.__file__)
# By file, the classes (ending ".") and methods whose code is SQLAlchemy's transaction code.
_SQLALCHEMY_TRANSACTION_CODE = {
    os.path.join(_SQLALCHEMY, "orm", "session.py"): (
        "SessionTransaction.", "Session.begin", "Session.begin_nested", "Session._autobegin_t", "Session.connection",
        "Session._connection_for_bind", "Session.commit", "Session.flush", "Session._flush", "Session.close",
        "Session._close_impl"),
    os.path.join(_SQLALCHEMY, "engine", "base.py"): (
        "Transaction.", "RootTransaction.", "NestedTransaction.", "Connection.begin", "Connection.begin_nested",
        "Connection._autobegin", "Connection._begin_impl", "Connection._savepoint_impl",
        "Connection._release_savepoint_impl", "Connection.commit", "Connection._commit_impl"),
    os.path.join(_SQLALCHEMY, "engine", "util.py"): ("TransactionalContext.",),
}
# One line event in this many of SQLAlchemy's transaction code is walked.
SAMPLED_EVERY = 7
# The library's transaction code, which every walk reaches.
_TRANSACTION_CODE = library_session.__file__

# The handlers whose write a line event belongs to, once they were entered.
_PHASES = {"store_created_project": "project", "store_created_snapshot": "snapshot",
           "_store_started_scan": "start", "scan_finished": "end", "_write_failed_scan": "failed"}
# The code of a running write transaction.
_WRITE_CODE = library_session._write_call.__code__
# The code of a write transaction's entry, which runs its transaction (or joins the running one).
_WRITE_ENTRY_CODE = library_session.in_write_transaction(lambda: None).__wrapped__.__code__

Spot = Tuple[str, int, int]  # a file, a line, and which time the walk meets it


def _traced(code) -> bool:
    return code.co_filename.startswith(_STORE_CODE) or _in_sqlalchemy_transaction_code(code)


def _in_sqlalchemy_transaction_code(code) -> bool:
    return any(code.co_qualname == name or name.endswith(".") and code.co_qualname.startswith(name)
               for name in _SQLALCHEMY_TRANSACTION_CODE.get(code.co_filename, ()))


def _in_a_write(frame) -> bool:
    while frame is not None:
        if frame.f_code is _WRITE_CODE:
            return True
        frame = frame.f_back
    return False


class Interrupter:
    """A trace function that counts the line events of the traced code, notes which handler's write each
    belongs to, and raises KeyboardInterrupt at the line event ``at`` (never, when None)."""

    def __init__(self, at: Optional[Spot] = None):
        self.at = at
        self.met: List[Tuple[Spot, Optional[str]]] = []  # each line event, and its write
        self.phase: Optional[str] = None
        self.phase_at_interrupt: Optional[str] = None
        self.in_a_write = False  # whether the interrupt came inside a write transaction
        self._seen: Counter = Counter()

    def __call__(self, frame, event, _arg):
        if event != "call":
            return None
        if frame.f_code is _WRITE_ENTRY_CODE and not _in_a_write(frame):
            self.phase = None  # a write that has not reached its handler yet
        self.phase = _PHASES.get(frame.f_code.co_name, self.phase)
        return self._line if _traced(frame.f_code) else None

    def _line(self, frame, event, _arg):
        if event == "line":
            place = (frame.f_code.co_filename, frame.f_lineno)
            self._seen[place] += 1
            spot = (*place, self._seen[place])
            if spot == self.at:
                self.at = None
                self.phase_at_interrupt = self.phase
                self.in_a_write = _in_a_write(frame)
                raise KeyboardInterrupt
            self.met.append((spot, self.phase))
        return self._line

    def run(self, call: Callable[[], Any]) -> Optional[KeyboardInterrupt]:
        """Run ``call`` traced: the KeyboardInterrupt it raised, or None when it completed. The collector waits
        meanwhile, so that no finalizer of what an earlier run left (a connection) runs traced: an interrupt
        there never reaches the caller (Python prints it as one that nothing could catch), and on SQLAlchemy 2.0
        keeps the connection out of the pool for good."""
        collecting = gc.isenabled()
        gc.disable()
        sys.settrace(self)
        try:
            call()
        except KeyboardInterrupt as interrupt:
            return interrupt
        finally:
            sys.settrace(None)
            if collecting:
                gc.enable()
        return None


def _walked(met: List[Tuple[Spot, Optional[str]]], phases: Optional[Tuple[str, ...]]) -> List[Spot]:
    """The spots to interrupt at: each line of the store's code where each write (and what runs before its
    handler) first meets it, and one spot in `SAMPLED_EVERY` of SQLAlchemy's; only those of the writes
    ``phases`` (before any write too, when None)."""
    chosen, first = [], set()
    sampled = itertools.count()
    for spot, phase in met:
        if phases is not None and phase not in phases:
            continue
        if not spot[0].startswith(_STORE_CODE):
            if next(sampled) % SAMPLED_EVERY == 0:
                chosen.append(spot)
            continue
        place = (spot[0], spot[1], phase)
        if place not in first:
            chosen.append(spot)
            first.add(place)
    return chosen


# ------------------------------------------------------------------ the write paths


def _frame() -> pd.DataFrame:
    rows = np.arange(60)
    return pd.DataFrame({"a": rows % 5, "c": rows % 7, "b": (rows // 3) % 2, "p": (rows // 4) % 2})


def _dataset():
    return SimpleDatasetBuilder().dataset(_frame(), label="b", prediction="p", register_creation=False)


def _snapshot():
    project = vaxo.projects.open(f"walk {uuid.uuid4()}")
    return project.snapshots.create(name="walked", dataset=_dataset(), model=None)


def _accuracy_scan(snapshot) -> None:
    snapshot.scan_accuracy_metrics({"accuracy": (0.9, 1.0)})


def _scans(store, snapshot) -> list:
    """(status, findings) of the snapshot's scans."""
    return store.rows(
        "SELECT status, (SELECT count(*) FROM segment WHERE segment.scan_id = scan.id) "
        "+ (SELECT count(*) FROM metric WHERE metric.scan_id = scan.id) FROM scan WHERE snapshot_id = :id",
        id=snapshot.id)


def _project_stored(store, name, _phase) -> bool:
    return store.rows("SELECT count(*) FROM project WHERE name = :name", name=name) == [(1,)]


def _snapshot_stored(store, prepared, _phase) -> bool:
    return store.rows("SELECT count(*) FROM snapshot WHERE name = :name", name=prepared[1]) == [(1,)]


def _scan_stored(store, snapshot, phase) -> bool:
    """Whether the interrupted write of the scan was stored: its start's record, its end's findings, the
    failed scan's closing."""
    scans = _scans(store, snapshot)
    if phase == "start":
        return scans != []
    if phase == "end":
        return scans[0][0] == "COMPLETED"
    return scans[0][0] == "FAILED"


def _new_project_name() -> str:
    return f"walked {uuid.uuid4()}"


def _snapshot_to_make():
    return vaxo.projects.open(f"walk {uuid.uuid4()}"), f"snapshot {uuid.uuid4()}"


def _make_snapshot(prepared) -> None:
    project, name = prepared
    project.snapshots.create(name=name, dataset=_dataset(), model=None)


def _failing_run():
    raise RuntimeError("the scan's pipelines failed")


@dataclass
class WritePath:
    """One write path: ``prepare`` makes what it needs (untraced), ``write`` runs it, ``stored`` tells from the
    database whether the write of the phase that was interrupted was stored, and ``phases`` names the writes
    walked (None: all)."""

    prepare: Callable[[], Any]
    write: Callable[[Any], Any]
    stored: Callable[[Any, Any, str], bool]
    phases: Optional[Tuple[str, ...]] = None
    fails: bool = False  # the scan's pipelines fail, so that the failed-scan handler runs


WRITE_PATHS = {
    "new project": WritePath(_new_project_name, vaxo.projects.open, _project_stored),
    "snapshot": WritePath(_snapshot_to_make, _make_snapshot, _snapshot_stored, phases=(None, "snapshot")),
    "scan start and end": WritePath(_snapshot, _accuracy_scan, _scan_stored),
    "failed-scan handler": WritePath(_snapshot, _accuracy_scan, _scan_stored, phases=("failed",), fails=True),
}


@pytest.fixture(params=STORES)
def walked_store(request, tmp_path, monkeypatch):
    monkeypatch.setattr(library_session, "RECONNECT_WAIT", 0.0)
    with new_store(request.param, tmp_path) as store, library_on(_short_lock_wait(store), monkeypatch):
        vaxo.projects.get_all_projects()  # the database made and migrated before the walk
        yield store


def _short_lock_wait(store) -> str:
    """The store's URL, whose write lock (a SQLite file's) is waited for briefly: a fault that left it held
    fails its write soon."""
    return f"{store.dsn}?timeout=0.5" if store.kind == "sqlite" else store.dsn


@pytest.fixture()
def other_writer(walked_store):
    """A second engine on the walked database, whose write waits for no SQLite write lock, and for a server's
    locks only as long as the transaction of a connection that was dropped may take to end (a hang guard)."""
    if walked_store.kind == "sqlite":
        engine = sqlalchemy.create_engine(walked_store.dsn, poolclass=NullPool, connect_args={"timeout": 0})
    else:
        engine = sqlalchemy.create_engine(walked_store.dsn, poolclass=NullPool,
                                          connect_args={"options": f"-c lock_timeout={HUNG_AFTER * 1000}"})
    yield engine
    engine.dispose()


def _writes_at_once(engine) -> bool:
    """Whether ``engine`` takes what a write needs at once: a SQLite file's write lock, or on a server every
    table of the store, as no other transaction that wrote one holds it (a write left open by the interrupt)."""
    with engine.connect() as connection:
        try:
            if engine.dialect.name == "sqlite":
                connection.exec_driver_sql("BEGIN IMMEDIATE")
            else:
                connection.exec_driver_sql(f"LOCK TABLE {', '.join(Base.metadata.tables)} IN EXCLUSIVE MODE")
        except sqlalchemy.exc.OperationalError:
            return False
        finally:
            connection.rollback()
    return True


def _noted_stored(interrupt: KeyboardInterrupt) -> Optional[bool]:
    """What the interrupt's notes say of the write: stored (True), not stored (False), or unknown (None)."""
    notes = " ".join(getattr(interrupt, "__notes__", []))
    if "the write was stored in" in notes:
        return True
    if "nothing of the write was stored" in notes:
        return False
    return None


@pytest.fixture()
def pool_log_dropped(walked_store, monkeypatch):
    """The walked pool's log dropped: it logs an interrupted return of a connection with the interrupt's
    traceback, which on SQLAlchemy 2.0 holds the connection out of the pool for as long as the record lives,
    and the suite keeps the records it captures to the end of the test."""
    pool_log = library_session.get_engine().pool.logger
    monkeypatch.setattr(getattr(pool_log, "logger", pool_log), "disabled", True)  # an echoing pool's wraps it


@pytest.mark.parametrize("path", list(WRITE_PATHS))
def test_an_interrupt_at_any_line_of_a_write_leaves_the_store_and_the_session_right(walked_store, other_writer,
                                                                                     pool_log_dropped, path,
                                                                                     monkeypatch):
    write_path = WRITE_PATHS[path]
    with monkeypatch.context() as failing:
        if write_path.fails:
            failing.setattr(vaxo.snapshots, "one_run", _failing_run)
        _walk(walked_store, other_writer, write_path)
    _accuracy_scan(_snapshot())  # the thread's session goes on working
    gc.collect()  # the connections that the interrupts' tracebacks held go back to the pool
    assert library_session.get_engine().pool.checkedout() == 0, "a connection was lost to the pool"


def _walk(store, other_writer, write_path: WritePath) -> None:
    prepared = write_path.prepare()
    recording = Interrupter()
    assert recording.run(lambda: _completed(write_path, prepared)) is None
    spots = _walked(recording.met, write_path.phases)
    assert any(spot[0] == _TRANSACTION_CODE for spot in spots)
    for spot in spots:
        prepared = write_path.prepare()
        interrupter = Interrupter(spot)
        where = f"{_shown(spot[0])}:{spot[1]} (#{spot[2]})"
        try:
            interrupt = interrupter.run(lambda: _completed(write_path, prepared))
        except Exception as error:  # the caller gets the interrupt, never another error
            pytest.fail(f"at {where}: {type(error).__name__}: {error}")
        if interrupt is None:
            continue  # this run took another way and never met the spot
        phase = interrupter.phase_at_interrupt
        stored = phase is not None and write_path.stored(store, prepared, phase)
        # An interrupt inside a write says truly whether it was stored; one between writes claims nothing,
        # or what is true.
        noted = _noted_stored(interrupt)
        if interrupter.in_a_write:
            assert write_stored(interrupt) is stored and noted is stored, where
        else:
            assert noted in (stored, None), where
        assert not library_session.get_session()().in_transaction(), where
        assert _writes_at_once(other_writer), where
        vaxo.projects.get_all_projects()  # the next call of the thread works, and closes what was left
        assert store.rows("SELECT count(*) FROM scan WHERE status = 'STARTED'") == [(0,)], where


def _shown(path: str) -> str:
    """A file of the walk, by its folder and name ("orm/session.py", "models/session.py")."""
    return os.path.join(*path.split(os.sep)[-2:])


def _completed(write_path: WritePath, prepared) -> None:
    """Run the write; a scan whose pipelines fail raises their error once its record is closed."""
    if not write_path.fails:
        write_path.write(prepared)
        return
    with pytest.raises(RuntimeError, match="the scan's pipelines failed"):
        write_path.write(prepared)
