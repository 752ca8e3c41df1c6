"""Faults of a SQLite record store met while a process runs: its file deleted, its write lock held by
another program, an interrupt during the wait, the process out of file descriptors, threads on an
in-memory database. Each is reported as `DatabaseUnavailableError` naming the database, or waited out."""
import fcntl
import sqlite3
import threading

import numpy as np
import pandas as pd
import pytest

import vaxo
from vaxo.datasets import SimpleDatasetBuilder
from vaxo.db.models import Config
from vaxo.db.stores import sqlite as sqlite_store

from .db_support import LONG_WAIT, in_a_thread, session_module_loader  # noqa: F401
from .subprocess_support import HUNG_AFTER, start_python


def _child_output(code: str, path, *args: str, query: str = "") -> list:
    """The lines ``code`` prints after "| " (not the log's), run on the database file ``path`` (its first
    argument, ``args`` after it) with the connection options ``query``; fails on the child's errors."""
    child = start_python(code, str(path), *args, dsn=f"sqlite:///{path}{query}")
    stdout, stderr = child.communicate(timeout=HUNG_AFTER)
    assert child.returncode == 0, stderr
    return [line[2:] for line in stdout.splitlines() if line.startswith("| ")]


def _unusable(path, reason):
    return f"The local database {path} cannot be used: {reason}"


# ------------------------------------------------------------------ a file deleted meanwhile

DELETED_FILE_CHILD = """
import os, sys, threading
import pandas as pd
import vaxo
from vaxo import SimpleDatasetBuilder

frame = pd.DataFrame({"age": [1.0, 2.0, 3.0, 4.0], "income": [0, 1, 0, 1]})
snapshot = vaxo.projects.open("kept").snapshots.create(
    name="s", dataset=SimpleDatasetBuilder.dataset(frame, label="income"), model=None)
for suffix in sys.argv[3].split(","):
    if os.path.exists(sys.argv[1] + suffix):
        os.remove(sys.argv[1] + suffix)

def scan():
    try:
        snapshot.scan_data_issues()
        print("|", "stored")
    except Exception as error:
        print("|", type(error).__name__)
        print("|", error)

if sys.argv[2] == "main thread":
    scan()
else:
    thread = threading.Thread(target=scan)
    thread.start()
    thread.join()
"""


# The files deleted -> what the refusal says of them.
DELETED_FILES = {
    ",-wal,-shm": "its file was deleted or replaced while this process had it open",
    "-wal,-shm": "its write-ahead log ({path}-wal) was deleted or replaced while this process had it open",
}


@pytest.mark.parametrize("deleted", list(DELETED_FILES), ids=["the file", "its write-ahead log"])
@pytest.mark.parametrize("where", ["main thread", "other thread"])
def test_a_database_file_deleted_meanwhile_is_refused_naming_it(tmp_path, where, deleted):
    path = tmp_path / "gone.db"
    kind, message = _child_output(DELETED_FILE_CHILD, path, where, deleted)[:2]
    assert kind == "DatabaseUnavailableError"
    assert message.startswith(_unusable(path, DELETED_FILES[deleted].format(path=path)))


# ------------------------------------------------------------------ file descriptors

# Threads that all write at once under a limit of open files that one connection per thread would pass.
THREADS_UNDER_A_FILE_LIMIT_CHILD = """
import os, resource, sys, threading
import vaxo

vaxo.projects.open("first")
threads = 40
_, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (len(os.listdir("/proc/self/fd")) + threads, hard))
start = threading.Barrier(threads)
failures = []

def work(number):
    start.wait()
    try:
        vaxo.projects.open(f"project {number}")
    except Exception as error:
        failures.append(f"{type(error).__name__}: {error}")

workers = [threading.Thread(target=work, args=(number,)) for number in range(threads)]
for worker in workers:
    worker.start()
for worker in workers:
    worker.join()
print("|", len(vaxo.projects.get_all_projects()))
print("|", failures[:1])
"""


def test_threads_writing_at_once_stay_within_the_open_file_limit(tmp_path):
    count, failures = _child_output(THREADS_UNDER_A_FILE_LIMIT_CHILD, tmp_path / "many.db")[:2]
    assert (count, failures) == ("41", "[]")


# A process that has used up its open files: the database file itself is sound.
NO_FILE_LEFT_CHILD = """
import os, resource
import vaxo
from vaxo.db.models import get_engine, get_session

vaxo.projects.open("first")
get_session().remove()
get_engine().dispose()
_, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
limit = max(int(name) for name in os.listdir("/proc/self/fd")) + 2
resource.setrlimit(resource.RLIMIT_NOFILE, (limit, hard))
kept = []
try:
    while True:
        kept.append(os.open(os.devnull, os.O_RDONLY))
except OSError:
    pass
try:
    vaxo.projects.open("second")
except Exception as error:
    print("|", type(error).__name__)
    print("|", error)
for descriptor in kept:
    os.close(descriptor)
print("|", limit)
"""


def test_a_process_out_of_open_files_is_told_so(tmp_path):
    path = tmp_path / "sound.db"
    kind, message, limit = _child_output(NO_FILE_LEFT_CHILD, path)[:3]
    assert kind == "DatabaseUnavailableError"
    assert message.startswith(_unusable(path, f"the process has as many files open as its limit allows ({limit})"))
    assert "raise its limit of open files (ulimit -n)" in message
    assert "repair it" not in message


# ------------------------------------------------------------------ the write lock held elsewhere

# Another program takes the write lock once the scan's start is stored, and keeps it past the wait.
LOCKED_DURING_SCAN_CHILD = """
import sqlite3, sys
import pandas as pd
import vaxo
from vaxo import SimpleDatasetBuilder
from vaxo.db.events import Events, add_global_handler

frame = pd.DataFrame({"age": [1.0, 2.0, 3.0, 4.0], "income": [0, 1, 0, 1]})
snapshot = vaxo.projects.open("locked").snapshots.create(
    name="s", dataset=SimpleDatasetBuilder.dataset(frame, label="income"), model=None)
other = sqlite3.connect(sys.argv[1], isolation_level=None)

def lock(event, *args):
    if event is Events.SCAN_STARTED:
        other.execute("BEGIN IMMEDIATE")

add_global_handler(lock)
try:
    snapshot.scan_data_issues()
except Exception as error:
    print("|", type(error).__name__)
    print("|", error)
other.execute("ROLLBACK")
vaxo.projects.open("the next write")
(scan,) = snapshot.get_all_scans()
print("|", scan.status.name)
print("|", scan.log)
"""


def test_a_lock_held_past_the_wait_is_reported_and_the_scan_closed_failed(tmp_path):
    path = tmp_path / "locked.db"
    kind, message, status, log = _child_output(LOCKED_DURING_SCAN_CHILD, path, query="?timeout=0.05")[:4]
    assert kind == "DatabaseUnavailableError"
    assert message.startswith(_unusable(
        path, "another connection held its write lock through 5 waits of 0.05 seconds each (database is locked)"))
    assert "longer wait (its 'timeout' option, in seconds)" in message
    assert (status, log) == ("FAILED", f"DatabaseUnavailableError: {message}")


# An interrupt (Ctrl-C) that comes while a write waits for the lock another connection holds: the
# child interrupts itself once the write has asked for the lock a second time within one run. Another
# thread sends it, after taking the trace callback away: an interrupt met in the callback is lost.
INTERRUPTED_WAIT_CHILD = """
import _thread, signal, sqlite3, sys, threading
import vaxo
from sqlalchemy import event
from vaxo.db.models import get_engine, get_session, session as session_module

signal.signal(signal.SIGINT, signal.default_int_handler)
vaxo.projects.open("first")
get_session().remove()
get_engine().dispose()
session_module.WRITE_ATTEMPTS = 1
asked, traced = threading.Semaphore(0), []

def trace(statement):
    if statement == "BEGIN IMMEDIATE":
        asked.release()

@event.listens_for(get_engine(), "connect")
def on_connect(dbapi_connection, _record):
    dbapi_connection.set_trace_callback(trace)
    traced.append(dbapi_connection)

def interrupt_at_the_second_ask():
    asked.acquire()
    asked.acquire()
    for connection in traced:
        connection.set_trace_callback(None)
    _thread.interrupt_main()

threading.Thread(target=interrupt_at_the_second_ask, daemon=True).start()
other = sqlite3.connect(sys.argv[1], isolation_level=None)
other.execute("BEGIN IMMEDIATE")
try:
    vaxo.projects.open("second")
except BaseException as error:
    print("|", type(error).__name__)
other.execute("ROLLBACK")
"""


def test_an_interrupt_during_the_wait_for_the_lock_ends_it(tmp_path):
    (kind,) = _child_output(INTERRUPTED_WAIT_CHILD, tmp_path / "waiting.db",
                             query=f"?timeout={LONG_WAIT}")[:1]
    assert kind == "KeyboardInterrupt"


# A file held by another program as the library first uses it: with the write lock (a log kept), or
# whole (no log, which the library cannot turn on then).
HELD_FILES = {"with its write-ahead log": "WAL", "without a log": "DELETE"}


@pytest.mark.parametrize("journal", list(HELD_FILES))
def test_a_file_held_by_another_program_at_first_use_is_reported_so(session_module_loader, tmp_path, journal):
    path = tmp_path / "held.db"
    theirs = sqlite3.connect(path, isolation_level=None)
    theirs.execute(f"PRAGMA journal_mode={HELD_FILES[journal]}")
    theirs.execute("CREATE TABLE theirs (a)")
    theirs.execute("BEGIN EXCLUSIVE")
    try:
        module = session_module_loader(f"sqlite:///{path}?timeout=0.2")
        with pytest.raises(module.DatabaseUnavailableError) as raised:
            module.get_session()
    finally:
        theirs.execute("ROLLBACK")
        theirs.close()
    message = str(raised.value)
    assert message.startswith(_unusable(
        path, "another connection held its write lock through one wait of 0.2 seconds (database is locked)"))
    assert "Let the program that holds it finish or close it" in message and "repair it" not in message


def test_a_migration_lock_held_past_its_wait_is_reported(session_module_loader, tmp_path, monkeypatch):
    path = tmp_path / "new.db"
    monkeypatch.setattr(sqlite_store, "MIGRATION_WAIT", 0.5)
    module = session_module_loader(f"sqlite:///{path}")
    with open(f"{path}.lock", "a+b") as lock:
        fcntl.flock(lock.fileno(), fcntl.LOCK_EX)
        outcome = in_a_thread(module.get_session)
    assert type(outcome.get("error")).__name__ == "DatabaseUnavailableError", outcome
    assert str(outcome["error"]).startswith(_unusable(path, "another process held its migration lock for 0.5 seconds"))
    assert Config.get(module.get_session(), Config.UUID)  # once it is free


# ------------------------------------------------------------------ a fork while another thread writes

# A thread of the parent holds the file's write lock as the main thread forks; the child then writes.
FORK_DURING_A_WRITE_CHILD = """
import os, sys, threading, time
import vaxo
from vaxo.db.models import Config, get_session
from vaxo.db.models.session import in_write_transaction

vaxo.projects.open("first")
holding = threading.Event()

def library_write():
    @in_write_transaction
    def write():
        get_session().add(Config(key="written as the parent forks", value=1))
        get_session().flush()
        holding.set()
        time.sleep(0.5)
    write()

def own_session():
    session = get_session()()
    session.add(Config(key="written as the parent forks", value=1))
    session.flush()
    holding.set()
    time.sleep(0.5)
    session.commit()
    session.close()

writer = threading.Thread(target={"the library's write": library_write, "a session's own": own_session}[sys.argv[2]])
writer.start()
holding.wait()
child = os.fork()
if child == 0:
    try:
        vaxo.projects.open("the child's")
        os._exit(0)
    except BaseException as error:
        print("|", type(error).__name__, error, flush=True)
        os._exit(1)
writer.join()
print("|", os.waitstatus_to_exitcode(os.waitpid(child, 0)[1]))
print("|", sorted(project.name for project in vaxo.projects.get_all_projects()))
"""


@pytest.mark.parametrize("write", ["the library's write", "a session's own"])
def test_a_child_forked_while_another_thread_writes_can_write(tmp_path, write):
    outcome = _child_output(FORK_DURING_A_WRITE_CHILD, tmp_path / "forked.db", write,
                            query=f"?timeout={LONG_WAIT}")
    assert outcome == ["0", "['first', \"the child's\"]"]


# ------------------------------------------------------------------ an in-memory database under threads


def test_threads_share_the_in_memory_database_one_at_a_time():
    frame = pd.DataFrame({"a": np.arange(20) % 3, "b": np.arange(20) % 2})
    tag = np.random.default_rng().integers(1 << 60)
    failures = []
    start = threading.Barrier(8)

    def work(number):
        start.wait()
        try:
            project = vaxo.projects.open(f"memory {tag} {number}")
            dataset = SimpleDatasetBuilder().dataset(frame, label="b", register_creation=False)
            project.snapshots.create(name="s", dataset=dataset, model=None).scan_data_issues()
        except Exception as error:
            failures.append(f"{type(error).__name__}: {error}")

    workers = [threading.Thread(target=work, args=(number,)) for number in range(8)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join(timeout=HUNG_AFTER)
    assert failures == []
    names = {project.name for project in vaxo.projects.get_all_projects()}
    assert {f"memory {tag} {number}" for number in range(8)} <= names
