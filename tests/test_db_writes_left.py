"""Writes left for later (a failed scan's FAILED record that could not be stored when it was due): only
what may have been stored is left, a later call runs each left write once and gives up on the rest as
soon as one meets the database still unusable, and a process closes its scans as it ends, a
`multiprocessing` worker (which ends with os._exit, past atexit) included."""
import logging
import sqlite3
import textwrap

import numpy as np
import pandas as pd
import pytest
from sqlalchemy import inspect

import vaxo
from vaxo.datasets import SimpleDatasetBuilder
from vaxo.db import handlers
from vaxo.db.models import session as library_session
from vaxo.db.models.scan import ScanType_

from .db_support import library_on
from .subprocess_support import HUNG_AFTER, start_python

# The lock wait of the tests' database file: a write that meets the held lock fails soon.
LOCK_WAIT = "0.2"


def _snapshot():
    frame = pd.DataFrame({"a": np.arange(40) % 5, "c": np.arange(40) % 7, "b": (np.arange(40) // 3) % 2})
    dataset = SimpleDatasetBuilder().dataset(frame, label="b", register_creation=False)
    return vaxo.projects.open("left").snapshots.create(name="left", dataset=dataset, model=None)


@pytest.fixture()
def locked_file(tmp_path, monkeypatch):
    """The library on a database file of the test's own, and a connection that can hold its write lock."""
    path = tmp_path / "left.db"
    with library_on(f"sqlite:///{path}?timeout={LOCK_WAIT}", monkeypatch):
        holder = sqlite3.connect(path, isolation_level=None)
        yield path, holder
        holder.close()


def _statuses(path) -> list:
    with sqlite3.connect(path) as connection:
        return [status for (status,) in connection.execute("SELECT status FROM scan ORDER BY created")]


@pytest.fixture()
def store_log(caplog):
    caplog.set_level(logging.INFO, logger=library_session.__name__)
    return lambda: [record for record in caplog.records if record.name == library_session.__name__]


def test_a_scan_start_that_stored_nothing_leaves_nothing_for_later(locked_file, store_log):
    path, holder = locked_file
    snapshot = _snapshot()
    holder.execute("BEGIN IMMEDIATE")
    for _ in range(3):
        with pytest.raises(vaxo.DatabaseUnavailableError, match="another connection held its write lock"):
            snapshot.scan_data_issues()
    before = len(store_log())
    with pytest.raises(vaxo.DatabaseUnavailableError):
        vaxo.projects.open("written while locked")  # runs no write left for later first
    assert [record.getMessage() for record in store_log()[before:] if "left for later" in record.getMessage()] == []
    holder.execute("ROLLBACK")
    assert _statuses(path) == []


def test_a_later_call_gives_up_on_the_writes_left_once_one_meets_the_database_still_locked(locked_file, store_log):
    path, holder = locked_file
    snapshot = _snapshot()
    references = [{}, {}, {}]
    for reference in references:  # scans whose start is stored, and whose FAILED record is left for later
        handlers.scan_started(snapshot, reference, ScanType_.ACCURACY_METRICS)
    for reference in references:
        scan_id = inspect(reference["scan"]).identity[0]  # (its columns are not read again)
        handlers._close_later(scan_id, "RuntimeError: the scan failed")
    holder.execute("BEGIN IMMEDIATE")
    before = len(store_log())
    vaxo.projects.get_all_projects()  # a read, which the held lock does not keep from reading
    tried = [record for record in store_log()[before:] if "left for later" in record.getMessage()]
    assert len(tried) == 1 and tried[0].levelno == logging.INFO and tried[0].exc_info is None
    assert "held its write lock through one wait of" in tried[0].getMessage()
    assert _statuses(path) == ["STARTED"] * 3
    holder.execute("ROLLBACK")
    vaxo.projects.get_all_projects()  # the next use of the database closes them
    assert _statuses(path) == ["FAILED"] * 3


# A worker process whose scan cannot be closed when it fails (another connection holds the file's write
# lock), which lets go of the lock and returns; the worker then ends as multiprocessing ends it.
WORKER = """
import multiprocessing, sqlite3, sys

def work(path):
    import pandas as pd
    import vaxo
    from vaxo import SimpleDatasetBuilder
    from vaxo.db.events import Events, add_global_handler

    frame = pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0] * 5, "b": [0, 1, 0, 1] * 5})
    snapshot = vaxo.projects.open("worker").snapshots.create(
        name="s", dataset=SimpleDatasetBuilder.dataset(frame, label="b"), model=None)
    holder = sqlite3.connect(path, isolation_level=None)

    def hold(event, *_):
        if event is Events.SCAN_STARTED:
            holder.execute("BEGIN IMMEDIATE")

    add_global_handler(hold)
    try:
        snapshot.scan_data_issues()
    except Exception as error:
        print("|", type(error).__name__, flush=True)
    holder.execute("ROLLBACK")

if __name__ == "__main__":
    worker = multiprocessing.get_context(sys.argv[1]).Process(target=work, args=(sys.argv[2],))
    worker.start()
    worker.join()
    print("| exit", worker.exitcode)
"""


@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_a_multiprocessing_worker_closes_its_failed_scan_as_it_ends(tmp_path, method):
    script = tmp_path / "worker.py"
    script.write_text(textwrap.dedent(WORKER))
    path = tmp_path / "worker.db"
    child = start_python(f"import runpy, sys; sys.argv = sys.argv[1:]; runpy.run_path({str(script)!r}, "
                         "run_name='__main__')", str(script), method, str(path),
                         dsn=f"sqlite:///{path}?timeout={LOCK_WAIT}")
    stdout, stderr = child.communicate(timeout=HUNG_AFTER)
    assert child.returncode == 0, stderr
    assert [line for line in stdout.splitlines() if line.startswith("| ")] == [
        "| DatabaseUnavailableError", "| exit 0"], stderr
    assert _statuses(path) == ["FAILED"]
