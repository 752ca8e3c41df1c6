"""Writers on one database file: processes of threads that make snapshots and scan them at once.

Run from the source tree after building the core:
    python benchmarks/bench_writers.py [--processes 16] [--threads 8] [--operations 4]

Each child process opens one project of a new SQLite file, then, released together with the others,
runs `threads` threads that each do `operations` operations, alternately making a snapshot and
running a data-issue scan of it (a snapshot stores its records and chart summary, a scan its record at
its start and its findings at its end). Printed: the writers (processes x threads), the operations and
the seconds from the release to the last child's end, operations per second, the longest wait of one
write transaction for the write lock, the longest operation, and the failed operations (expected: 0).
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

CHILD = """
import json, os, sys, threading, time, traceback
from concurrent.futures import ThreadPoolExecutor
import numpy as np, pandas as pd
from sqlalchemy import event
import vaxo
from vaxo import SimpleDatasetBuilder
from vaxo.db.models import get_engine

flag, threads, operations = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
frame = pd.DataFrame({"a": np.arange(200) % 5, "c": np.arange(200) % 7, "b": (np.arange(200) // 3) % 2})
project = vaxo.projects.open("bench")
waits, holds, started = [], [], threading.local()

@event.listens_for(get_engine(), "before_cursor_execute")
def before(conn, cursor, statement, *_):
    if statement == "BEGIN IMMEDIATE":
        started.at = time.perf_counter()

@event.listens_for(get_engine(), "after_cursor_execute")
def after(conn, cursor, statement, *_):
    if statement == "BEGIN IMMEDIATE":
        started.locked = time.perf_counter()
        waits.append(started.locked - started.at)

@event.listens_for(get_engine(), "commit")
def commit(conn):
    if getattr(started, "locked", None) is not None:
        holds.append(time.perf_counter() - started.locked)
        started.locked = None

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
print(json.dumps({"durations": durations, "failures": failures, "waits": waits, "holds": holds}))
"""


def run(processes: int, threads: int, operations: int) -> dict:
    with tempfile.TemporaryDirectory() as folder:
        folder = Path(folder)
        env = dict(os.environ, VAXO_DSN=f"sqlite:///{folder / 'shared.db'}")
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [ROOT, env.get("PYTHONPATH")]))
        # The database is made and migrated once before the writers start.
        subprocess.run([sys.executable, "-c", "import vaxo; vaxo.projects.open('bench')"], env=env, check=True,
                       stdout=subprocess.DEVNULL)
        flag = folder / "start"
        children = [
            subprocess.Popen([sys.executable, "-c", CHILD, str(flag), str(threads), str(operations)], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            for _ in range(processes)
        ]
        while len(list(folder.glob("start.*"))) < processes and all(child.poll() is None for child in children):
            time.sleep(0.01)
        start = time.perf_counter()
        flag.touch()
        outputs = [child.communicate()[0] for child in children]
        seconds = time.perf_counter() - start
    reports = [json.loads(output.splitlines()[-1]) for output in outputs]
    durations = [value for report in reports for value in report["durations"]]
    waits = [value for report in reports for value in report["waits"]]
    holds = [value for report in reports for value in report["holds"]]
    failures = [value for report in reports for value in report["failures"]]
    return {"operations": len(durations), "seconds": seconds, "longest_wait": max(waits, default=0.0),
            "longest_hold": max(holds, default=0.0), "median_hold": statistics.median(holds) if holds else 0.0,
            "longest_operation": max(durations, default=0.0), "failures": failures}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--processes", type=int, default=16)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--operations", type=int, default=4, help="operations of each thread")
    args = parser.parse_args()
    result = run(args.processes, args.threads, args.operations)
    print(f"writers {args.processes} x {args.threads} = {args.processes * args.threads}, "
          f"{result['operations']} operations in {result['seconds']:.1f} s: "
          f"{result['operations'] / result['seconds']:.1f} operations/s, "
          f"longest wait for the write lock {result['longest_wait']:.2f} s, "
          f"lock held {result['median_hold'] * 1000:.1f} ms (median) to {result['longest_hold']:.2f} s, "
          f"longest operation {result['longest_operation']:.2f} s, failures: {len(result['failures'])}")
    for failure in result["failures"][:5]:
        print("  failed:", failure)
    return 0 if not result["failures"] else 1


if __name__ == "__main__":
    sys.exit(main())
