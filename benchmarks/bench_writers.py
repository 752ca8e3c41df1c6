"""Writers on one database: processes of threads that make snapshots and scan them at once, on a SQLite
file and, given ``--dsn``, on a PostgreSQL server, side by side in one run.

The SQLite file runs each workload twice: with the library's ``synchronous`` setting (FULL: every COMMIT
syncs the write-ahead log, so no commit reported done is undone by a power cut) and with NORMAL (the log
synced at checkpoints only), the cost of FULL printed last.

Run from the source tree after building the core:
    python benchmarks/bench_writers.py [--processes 16] [--threads 8] [--operations 4] [--sequential 60]
        [--dsn postgresql+psycopg://user:password@host:port/postgres]

``--dsn`` names a server whose user may create databases: each workload runs on a new database made
there, dropped afterwards, as each runs on a new SQLite file.

The concurrent workload: each child process opens one project, then, released together with the
others, runs `threads` threads that each do `operations` operations, alternately making a snapshot and
running a data-issue scan of it. Printed per store: the writers (processes x threads), the operations
and the seconds from the release to the last child's end, operations per second, the longest
transaction and its first statement (the longest wait for other writers: a transaction holds the
lock only for a few milliseconds of work, and waits for it, the SQLite file's ``BEGIN IMMEDIATE`` or
a server's locked row, inside; on a busy machine it also waits for a core), the longest operation,
the failed operations (expected: 0, on a server of the stock ``max_connections`` of 100 too) and, on a
server, the most connections the workload held at once (each process opens at most 4).

The sequential workload: one thread makes `sequential` snapshots and scans each once. Printed per
store: the seconds, the statements, commits and pool checkouts of one snapshot and one scan (on a
server, each statement and commit is a round trip, and so is the check of a connection idle for a
second), and the server's time as a ratio to the file's.
"""
import argparse
import contextlib
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
import uuid
from pathlib import Path
from typing import Iterator, Optional

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Counts the statements and commits of this process on the engine of vaxo, and finds its longest
# transaction (from its start to its commit or rollback, waits for other writers included).
WATCH = """
import threading, time
from sqlalchemy import event
from sqlalchemy.orm import Session
from vaxo.db.models import get_engine
counts, longest, started = {"statements": 0, "commits": 0, "checkouts": 0}, [0.0, ""], threading.local()

@event.listens_for(Session, "after_begin")
def began(*_):
    started.transaction, started.first = time.perf_counter(), None

def ended(*_):
    took = time.perf_counter() - getattr(started, "transaction", time.perf_counter())
    if took > longest[0]:
        longest[:] = [took, started.first or ""]

event.listen(Session, "after_commit", ended)
event.listen(Session, "after_rollback", ended)

@event.listens_for(get_engine(), "checkout")
def checkout(*_):
    counts["checkouts"] += 1  # on a server, each is checked with a round trip of its own

@event.listens_for(get_engine(), "after_cursor_execute")
def after(conn, cursor, statement, *_):
    counts["statements"] += 1
    if getattr(started, "first", "") is None:
        started.first = " ".join(statement.split())[:60]

@event.listens_for(get_engine(), "commit")
def commit(*_):
    counts["commits"] += 1
"""

CHILD = """
import json, os, sys, threading, time, traceback
from concurrent.futures import ThreadPoolExecutor
import numpy as np, pandas as pd
import vaxo
from vaxo import SimpleDatasetBuilder
""" + WATCH + """
flag, threads, operations = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
frame = pd.DataFrame({"a": np.arange(200) % 5, "c": np.arange(200) % 7, "b": (np.arange(200) // 3) % 2})
project = vaxo.projects.open("bench")

def work(thread):
    durations, failures = [], []
    snapshot = None
    for number in range(operations):
        begin = time.perf_counter()
        try:
            if snapshot is None:
                dataset = SimpleDatasetBuilder().dataset(frame, label="b", register_creation=False)
                snapshot = project.snapshots.create(name=f"{os.getpid()} {thread} {number}", dataset=dataset,
                                                    model=None)
            else:
                snapshot.scan_data_issues()
                snapshot = None
        except Exception as error:
            failures.append(f"{type(error).__name__}: {error}"[:300])
        durations.append(time.perf_counter() - begin)
    return durations, failures

open(flag + "." + str(os.getpid()), "w").close()
while not os.path.exists(flag):
    time.sleep(0.001)
with ThreadPoolExecutor(threads) as pool:
    results = list(pool.map(work, range(threads)))
durations = [value for values, _ in results for value in values]
failures = [value for _, values in results for value in values]
print(json.dumps({"durations": durations, "failures": failures, "longest_wait": longest}))
"""

SEQUENTIAL = """
import json, sys, time
import numpy as np, pandas as pd
import vaxo
from vaxo import SimpleDatasetBuilder
""" + WATCH + """
count = int(sys.argv[1])
frame = pd.DataFrame({"a": np.arange(200) % 5, "c": np.arange(200) % 7, "b": (np.arange(200) // 3) % 2})
project = vaxo.projects.open("bench")
snapshots, scans = dict.fromkeys(counts, 0), dict.fromkeys(counts, 0)
begin = time.perf_counter()
for number in range(count):
    before = dict(counts)
    dataset = SimpleDatasetBuilder().dataset(frame, label="b", register_creation=False)
    snapshot = project.snapshots.create(name=str(number), dataset=dataset, model=None)
    middle = dict(counts)
    snapshot.scan_data_issues()
    for key in counts:
        snapshots[key] += middle[key] - before[key]
        scans[key] += counts[key] - middle[key]
seconds = time.perf_counter() - begin
print(json.dumps({"seconds": seconds, "snapshot": {key: value / count for key, value in snapshots.items()},
                  "scan": {key: value / count for key, value in scans.items()}}))
"""


# The SQLite file's settings of ``synchronous`` compared: the library's own first, the reference of the costs.
SQLITE_SETTINGS = ("FULL", "NORMAL")


def _with_synchronous(code: str, synchronous: Optional[str]) -> str:
    """``code``, its SQLite files synced as ``synchronous`` says (None: the library's setting)."""
    if synchronous is None:
        return code
    return f"import vaxo.db.stores.sqlite as _sqlite_store\n_sqlite_store.SYNCHRONOUS = {synchronous!r}\n" + code


def _environment(dsn: str) -> dict:
    env = dict(os.environ, VAXO_DSN=dsn)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [ROOT, env.get("PYTHONPATH")]))
    return env


@contextlib.contextmanager
def new_database(server_dsn: Optional[str], folder: Path) -> Iterator[str]:
    """A new SQLite file in ``folder`` (``server_dsn`` None), or a new database on that server."""
    if server_dsn is None:
        yield f"sqlite:///{folder / 'shared.db'}"
        return
    from sqlalchemy import create_engine, text
    from sqlalchemy.engine import make_url

    url = make_url(server_dsn)
    name = f"vaxo_bench_{uuid.uuid4().hex[:12]}"
    admin = create_engine(url, isolation_level="AUTOCOMMIT")
    with admin.connect() as connection:
        connection.execute(text(f'CREATE DATABASE "{name}"'))
    try:
        yield url.set(database=name).render_as_string(hide_password=False)
    finally:
        with admin.connect() as connection:
            connection.execute(text(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)'))
        admin.dispose()


def _last_json(output: str) -> dict:
    return json.loads(output.splitlines()[-1])


@contextlib.contextmanager
def most_connections(dsn: str) -> Iterator[list]:
    """The most connections to the database of the server ``dsn`` seen at once while the block runs
    (looked at every 20 ms), in a one-item list; [0] for a SQLite file."""
    most = [0]
    if dsn.startswith("sqlite"):
        yield most
        return
    from sqlalchemy import create_engine, text
    from sqlalchemy.engine import make_url
    from sqlalchemy.pool import NullPool

    url = make_url(dsn)
    engine = create_engine(url.set(database="postgres"), poolclass=NullPool, isolation_level="AUTOCOMMIT")
    done = threading.Event()

    def look():
        with engine.connect() as connection:
            while not done.wait(0.02):
                count = connection.execute(text("SELECT count(*) FROM pg_stat_activity WHERE datname = :name"),
                                           {"name": url.database}).scalar()
                most[0] = max(most[0], count)

    watcher = threading.Thread(target=look, daemon=True)
    watcher.start()
    try:
        yield most
    finally:
        done.set()
        watcher.join()
        engine.dispose()


def concurrent(dsn: str, folder: Path, processes: int, threads: int, operations: int,
               synchronous: Optional[str] = None) -> dict:
    env = _environment(dsn)
    # The database is made and migrated once before the writers start.
    subprocess.run([sys.executable, "-c", _with_synchronous("import vaxo; vaxo.projects.open('bench')", synchronous)],
                   env=env, check=True, stdout=subprocess.DEVNULL)
    flag = folder / "start"
    children = [
        subprocess.Popen([sys.executable, "-c", _with_synchronous(CHILD, synchronous), str(flag), str(threads),
                          str(operations)], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        for _ in range(processes)
    ]
    while len(list(folder.glob("start.*"))) < processes and all(child.poll() is None for child in children):
        time.sleep(0.01)
    with most_connections(dsn) as most:
        start = time.perf_counter()
        flag.touch()
        outputs = [child.communicate()[0] for child in children]
        seconds = time.perf_counter() - start
    reports = [_last_json(output) for output in outputs]
    durations = [value for report in reports for value in report["durations"]]
    failures = [value for report in reports for value in report["failures"]]
    return {"operations": len(durations), "seconds": seconds,
            "longest_wait": max(report["longest_wait"] for report in reports),  # [seconds, statement]
            "longest_operation": max(durations, default=0.0), "failures": failures, "connections": most[0]}


def sequential(dsn: str, count: int, synchronous: Optional[str] = None) -> dict:
    done = subprocess.run([sys.executable, "-c", _with_synchronous(SEQUENTIAL, synchronous), str(count)],
                          env=_environment(dsn), check=True, capture_output=True, text=True)
    return _last_json(done.stdout)


def _counts(counts: dict) -> str:
    return f"{counts['statements']:.0f}, {counts['commits']:.0f}, {counts['checkouts']:.0f}"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--processes", type=int, default=16)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--operations", type=int, default=4, help="operations of each thread")
    parser.add_argument("--sequential", type=int, default=60, help="snapshots and scans made one after another")
    parser.add_argument("--dsn", help="a PostgreSQL server's URL whose user may create databases")
    args = parser.parse_args()
    stores = [(f"SQLite file, synchronous={setting}", None, setting) for setting in SQLITE_SETTINGS]
    stores += [("PostgreSQL", args.dsn, None)] if args.dsn else []
    failed = False
    rates, timings = {}, {}
    for label, server, synchronous in stores:
        with tempfile.TemporaryDirectory() as folder, new_database(server, Path(folder)) as dsn:
            result = concurrent(dsn, Path(folder), args.processes, args.threads, args.operations, synchronous)
        rates[label] = result["operations"] / result["seconds"]
        print(f"{label}: writers {args.processes} x {args.threads} = {args.processes * args.threads}, "
              f"{result['operations']} operations in {result['seconds']:.1f} s: "
              f"{rates[label]:.1f} operations/s, "
              f"longest transaction {result['longest_wait'][0]:.2f} s (from {result['longest_wait'][1]}), "
              f"longest operation {result['longest_operation']:.2f} s, failures: {len(result['failures'])}"
              + (f", at most {result['connections']} connections at once" if server else ""))
        for failure in result["failures"][:5]:
            print("  failed:", failure)
        failed = failed or bool(result["failures"])
    reference = stores[0][0]
    for label, server, synchronous in stores:
        with tempfile.TemporaryDirectory() as folder, new_database(server, Path(folder)) as dsn:
            timings[label] = result = sequential(dsn, args.sequential, synchronous)
        ratio = result["seconds"] / timings[reference]["seconds"]
        print(f"{label}: {args.sequential} snapshots and scans one after another in {result['seconds']:.2f} s "
              f"({ratio:.2f} x the file synced as the library syncs it); statements, commits and pool checkouts "
              f"of a snapshot: {_counts(result['snapshot'])}, of a scan: {_counts(result['scan'])}")
    full, normal = (f"SQLite file, synchronous={setting}" for setting in SQLITE_SETTINGS)
    print(f"synchronous=FULL against NORMAL: {rates[full] / rates[normal]:.2f} x the operations per second of the "
          f"concurrent writers, {timings[full]['seconds'] / timings[normal]['seconds']:.2f} x the time of the "
          "sequential ones")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
