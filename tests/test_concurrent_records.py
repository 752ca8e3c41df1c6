"""Threads and processes that share one database: no operation fails because another writes, and no
record is lost or mixed (reads end their transactions, writes take the lock first, scans are named
and configured each on its own, a refused snapshot is not stored)."""
import json
import multiprocessing
import sqlite3
import threading

import numpy as np
import pandas as pd
import pytest

import vaxo
from vaxo import charting
from vaxo.datasets import SimpleDatasetBuilder
from vaxo.db.models import Snapshot as SnapshotRecord, get_engine, get_session

from .subprocess_support import HUNG_AFTER, WAIT_FOR_START, run_together, start_python


def _frame(rows: int = 40) -> pd.DataFrame:
    return pd.DataFrame({"a": np.arange(rows) % 5, "c": np.arange(rows) % 7, "b": (np.arange(rows) // 3) % 2})


def _rows(path, sql):
    with sqlite3.connect(path) as connection:
        return connection.execute(sql).fetchall()


def _run_child(code: str, dsn: str, *args: str) -> str:
    """The standard output of ``code`` run on the database ``dsn`` with the arguments ``args``; fails on
    the child's errors."""
    child = start_python(code, *args, dsn=dsn)
    stdout, stderr = child.communicate(timeout=HUNG_AFTER)
    assert child.returncode == 0, stderr
    return stdout


# ------------------------------------------------------------------ reads in this process


@pytest.fixture()
def stored_snapshot(library_store):
    project = vaxo.projects.open(f"read {np.random.default_rng().integers(1 << 60)}")
    dataset = SimpleDatasetBuilder().dataset(_frame(), label="b", register_creation=False)
    return project.snapshots.create(name="read", dataset=dataset, model=None)


READS = {
    "open a stored project": lambda snapshot: vaxo.projects.open(snapshot.project.name),
    "list the projects": lambda snapshot: vaxo.projects.get_all_projects(),
    "list the scans": lambda snapshot: snapshot.get_all_scans(),
    "list the snapshots": lambda snapshot: snapshot.project.snapshots.get_all(),
    "find a snapshot by name": lambda snapshot: snapshot.project.snapshots.get_by_name("read"),
    "find a snapshot by id": lambda snapshot: snapshot.project.snapshots.get_by_id(snapshot.id),
}


@pytest.mark.parametrize("read", list(READS))
def test_a_thread_that_only_read_holds_no_transaction(stored_snapshot, read):
    stored_snapshot.scan_data_issues()
    after = []

    def reader():
        READS[read](stored_snapshot)
        after.append(get_session()().in_transaction())

    thread = threading.Thread(target=reader)
    thread.start()
    thread.join(timeout=HUNG_AFTER)
    assert after == [False]


def test_a_snapshot_whose_chart_summary_fails_is_not_stored(library_store, session, monkeypatch):
    def failing(_dataset, bins=15):
        raise TypeError("no summary of this column")

    monkeypatch.setattr(charting, "generate_summary_histograms", failing)
    project = vaxo.projects.open(f"refused {np.random.default_rng().integers(1 << 60)}")
    dataset = SimpleDatasetBuilder().dataset(_frame(), label="b", register_creation=False)
    with pytest.raises(TypeError, match="no summary"):
        project.snapshots.create(name="refused", dataset=dataset, model=None)
    assert session.query(SnapshotRecord).filter_by(project_id=project.id).count() == 0
    assert project.snapshots.get_all() == []


# ------------------------------------------------------------------ workers forked from this process


def _connection_identity():
    """The connection the library's engine hands over: its server process, or its driver object."""
    with get_engine().connect() as connection:
        if connection.dialect.name == "sqlite":
            return id(connection.connection.dbapi_connection)
        return connection.exec_driver_sql("SELECT pg_backend_pid()").scalar()


def _work_in_a_forked_worker(number):
    try:
        vaxo.projects.open(f"forked {number}")
        return _connection_identity(), None
    except Exception as error:  # handed to the test
        return None, f"{type(error).__name__}: {error}"


def test_forked_workers_use_connections_of_their_own(library_store):
    vaxo.projects.open("parent")
    parent = _connection_identity()  # kept in the pool, where the workers find it when they are forked
    with multiprocessing.get_context("fork").Pool(4) as pool:
        results = pool.map(_work_in_a_forked_worker, range(8))
    assert [error for _, error in results] == [None] * 8
    assert parent not in {identity for identity, _ in results}
    vaxo.projects.open("parent again")
    assert library_store.rows("SELECT count(*) FROM project") == [(10,)]


# ------------------------------------------------------------------ one database, child processes

CHILD_SETUP = """
import json, logging, os, sqlite3, sys, threading
from concurrent.futures import ThreadPoolExecutor
import numpy as np, pandas as pd
import vaxo
from vaxo import SimpleDatasetBuilder
from vaxo.db.events import Events, handle_event
from vaxo.db.models import get_session

frame = pd.DataFrame({"a": np.arange(40) % 5, "c": np.arange(40) % 7, "b": (np.arange(40) // 3) % 2})
project = vaxo.projects.open("shared")
dataset = SimpleDatasetBuilder().dataset(frame, label="b", register_creation=False)
snapshot = project.snapshots.create(name=f"scanned {os.getpid()}", dataset=dataset, comparison_dataset=dataset,
                                    model=None)
"""

# More threads than a pool of 5 + 10 connections: each reads, waits for all the others to have read, then writes.
MANY_READERS = CHILD_SETUP + """
THREADS = 20
have_read = threading.Barrier(THREADS)
def work(thread):
    try:
        vaxo.projects.open("shared").snapshots.get_all()
        snapshot.get_all_scans()
    except BaseException:
        have_read.abort()
        raise
    have_read.wait(timeout=600)
    return project.snapshots.create(name=str(thread), dataset=dataset, model=None).id
with ThreadPoolExecutor(THREADS) as pool:
    print(json.dumps(list(pool.map(work, range(THREADS)))))
"""


@pytest.mark.slow
def test_more_threads_than_a_pool_holds_read_and_write(store):
    ids = json.loads(_run_child(MANY_READERS, store.dsn).splitlines()[-1])
    assert len(set(ids)) == 20
    assert store.rows("SELECT count(*) FROM snapshot WHERE name NOT LIKE 'scanned %'") == [(20,)]


# Another connection holds the write lock; it lets go once the library has found the database locked
# (the DSN's time-out is 0.2 s) and said that it writes again.
WRITE_WHILE_LOCKED = CHILD_SETUP + """
holder = sqlite3.connect(sys.argv[1], isolation_level=None)
class LetGo(logging.Handler):
    def emit(self, record):
        if "writing again" in record.getMessage() and holder.in_transaction:
            holder.execute("ROLLBACK")
logging.getLogger("vaxo.db.models.session").addHandler(LetGo())
logging.getLogger("vaxo.db.models.session").setLevel(logging.INFO)
holder.execute("BEGIN IMMEDIATE")
{operation}
print("written", holder.in_transaction)
"""

LOCKED_OPERATIONS = {
    "new project": 'vaxo.projects.Project("made while locked")',
    "new snapshot": 'project.snapshots.create(name="made while locked", dataset=dataset, model=None)',
    "scan": "snapshot.scan_data_issues()",
}


@pytest.mark.slow
@pytest.mark.parametrize("operation", list(LOCKED_OPERATIONS))
def test_a_write_that_finds_the_database_locked_waits_and_writes_again(tmp_path, operation):
    path = tmp_path / "locked.db"
    code = WRITE_WHILE_LOCKED.replace("{operation}", LOCKED_OPERATIONS[operation])
    output = _run_child(code, f"sqlite:///{path}?timeout=0.2", str(path))
    assert output.splitlines()[-1] == "written False"
    assert _rows(path, "SELECT count(*) FROM scan WHERE status != 'COMPLETED'") == [(0,)]
    made = _rows(path, "SELECT (SELECT count(*) FROM project WHERE name = 'made while locked') + "
                       "(SELECT count(*) FROM snapshot WHERE name = 'made while locked') + "
                       "(SELECT count(*) FROM scan)")
    assert made == [(1,)]


# A second thread starts a scan of the same snapshot while the first is about to store its scan's
# record: it waits for the first (up to a second) before the first goes on.
RACING_SCAN_NAMES = CHILD_SETUP + """
from sqlalchemy import event
from vaxo.db.models import Scan as ScanRecord
from vaxo.db.models.scan import ScanType_

def start_scan():
    reference = {}
    handle_event(Events.SCAN_STARTED, snapshot, reference, ScanType_.DATA_ISSUES)
    return reference["scan"].name

names, racers = [], []
@event.listens_for(ScanRecord, "before_insert")
def let_another_start(*_):
    if not racers:
        racers.append(threading.Thread(target=lambda: names.append(start_scan())))
        racers[0].start()
        racers[0].join(timeout=1)

names.append(start_scan())
racers[0].join(timeout=600)
print(json.dumps(sorted(names)))
"""


@pytest.mark.slow
def test_scans_started_at_once_on_one_snapshot_get_names_of_their_own(store):
    names = json.loads(_run_child(RACING_SCAN_NAMES, store.dsn).splitlines()[-1])
    assert names == ["Scan 1", "Scan 2"]


# Three processes of three threads on one database: every thread reads, makes a snapshot and runs a scan
# (a data-issue or a drift scan) of its process's one snapshot.
SHARED_WORK = CHILD_SETUP + WAIT_FOR_START + """
def work(thread):
    vaxo.projects.open("shared")
    project.snapshots.create(name=f"{os.getpid()} {thread}", dataset=dataset, model=None)
    if thread % 2:
        snapshot.scan_data_issues()
    else:
        snapshot.scan_drift_metrics()
    return thread
with ThreadPoolExecutor(3) as pool:
    print(json.dumps(list(pool.map(work, range(3)))))
"""

SCAN_FUNCTIONS = {"DATA ISSUES": "scan_data_issues", "DRIFT METRICS": "scan_drift_metrics"}


@pytest.mark.slow
def test_processes_of_threads_sharing_one_database_lose_and_mix_nothing(tmp_path, store):
    run_together(SHARED_WORK, 3, store.dsn, tmp_path)
    assert store.rows("SELECT count(*) FROM project") == [(1,)]
    assert store.rows("SELECT count(*) FROM snapshot WHERE name NOT LIKE 'scanned %'") == [(9,)]
    scans = store.rows("SELECT scan.snapshot_id, scan.name, scan.status, scantype.name, "
                       "CAST(scanconfig.config AS TEXT) "
                       "FROM scan JOIN scantype ON scantype.id = scan.scantype_id "
                       "JOIN scanconfig ON scanconfig.scan_id = scan.id")
    assert len(scans) == 9
    assert {status for _, _, status, _, _ in scans} == {"COMPLETED"}
    assert len({(snapshot, name) for snapshot, name, _, _, _ in scans}) == 9
    assert [list(json.loads(config)) for _, _, _, _, config in scans] == [
        [SCAN_FUNCTIONS[kind]] for _, _, _, kind, _ in scans]
