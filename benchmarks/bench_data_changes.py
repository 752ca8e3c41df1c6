"""Time `scan_data_changes` grouped by a column of 10, 80 and 365 groups, against the plain run.

Run from the source tree (Great Expectations installed), on two cores as the targets are set:
    taskset -c 0,1 python benchmarks/bench_data_changes.py [--rows 2000] [--groups 10 80 365] [--repeat 3]
        [--plain-limit 600]

Each snapshot holds `rows` rows of four features (two continuous, two categorical), a label and the
group column "store"; the scanned snapshot's values move in a few stores, so the scan finds issues.
Each group adds twelve expectations (a range and a not-null share per column over the group's rows).

The library's scan is set against the plain run of tests/reference/expectation_runs.py: every
expectation recorded on a validator one at a time (each compared with every earlier one), the suite
stored through `add_or_update` once for itself, once for its validation definition and once for its
checkpoint, each time compared with the stored copy. Both must find the same issues. Each group count
runs in a process of its own per side, timed after a small warm-up scan has loaded the expectation
library: the library's scan `repeat` times (the best time is kept), the plain run once; a plain
process past `plain-limit` seconds (its imports and warm-up, a few seconds, included) is stopped and
its scan shown as taking more than the limit.

Printed: the seconds of each scan, ungrouped and at each group count, with the plain run's and the
ratio of the two; then the growth from 10 to 80 groups (target: at most 12 times) and the time of
365 groups (target: under a minute on two cores).
"""
import argparse
import json
import os
import subprocess
import sys
import time
import uuid

TARGET_GROWTH = 12.0
TARGET_SECONDS = 60.0


def make_frames(rows: int, groups: int, seed: int = 0):
    """The other snapshot's rows and the scanned snapshot's: the amounts of every seventh store move
    up, a third of the visits of every eleventh store go missing."""
    import numpy as np
    import pandas as pd

    rng = np.random.default_rng(seed)
    store = rng.permutation(np.arange(rows) % max(groups, 1))
    base = pd.DataFrame({
        "store": store,
        "amount": rng.normal(50, 10, rows).round(2),
        "visits": rng.poisson(4, rows).astype(float),
        "product": rng.choice(["food", "drink", "garden", "tools", "toys", "books"], rows),
        "channel": rng.choice(["shop", "web", "phone"], rows),
        "label": rng.integers(0, 2, rows),
    })
    changed = base.copy()
    changed.loc[store % 7 == 0, "amount"] += 40.0
    changed.loc[(store % 11 == 0) & (np.arange(rows) % 3 == 0), "visits"] = np.nan
    return base, changed


def run_child(mode: str, rows: int, groups: int, repeat: int) -> dict:
    """Time the scan in this process, best of ``repeat``: the library's, or the plain run's in place of
    its expectation step."""
    os.environ.setdefault("VAXO_DSN", "sqlite:///:memory:")
    import logging

    import vaxo
    from vaxo import SimpleDatasetBuilder

    logging.getLogger("vaxo").setLevel(logging.ERROR)
    logging.getLogger("great_expectations").setLevel(logging.ERROR)
    if mode == "plain":
        sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        from tests.reference.expectation_runs import expectation_results
        from vaxo.pipelines.ge_pipeline import GEStep

        GEStep._expectation_results = expectation_results

    project = vaxo.projects.open(f"Data change benchmark {uuid.uuid4()}")

    def snapshot(frame):
        dataset = SimpleDatasetBuilder.dataset(frame, label="label", cat_col=["store", "product", "channel", "label"],
                                               cont_col=["amount", "visits"], train_valid_test_splits=(0.5, 0.5, 0.0))
        return project.snapshots.create(name="stores", dataset=dataset, model=None)

    warm_other, warm = (snapshot(frame) for frame in make_frames(50, 2, seed=1))
    warm.scan_data_changes(warm_other, group_by="store")
    other, scanned = (snapshot(frame) for frame in make_frames(rows, groups))
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        _, issues, aggregates = scanned.scan_data_changes(other, group_by="store" if groups else None)
        times.append(time.perf_counter() - start)
    found = [[row.name, row.feature, [float(bound) for bound in row.threshold]] for row in issues.itertuples()]
    return {"seconds": min(times), "expectations": len(aggregates), "issues": found}


def measure(mode: str, rows: int, groups: int, repeat: int, limit: float):
    """One child process's figures, or None when it ran past ``limit`` seconds."""
    command = [sys.executable, __file__, "--child", mode, "--rows", str(rows), "--groups", str(groups),
               "--repeat", str(repeat)]
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=limit, check=True)
    except subprocess.TimeoutExpired:
        return None
    except subprocess.CalledProcessError as error:
        sys.stderr.write(error.stderr)
        raise
    return json.loads(done.stdout.strip().splitlines()[-1])


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=2000)
    parser.add_argument("--groups", type=int, nargs="+", default=[10, 80, 365])
    parser.add_argument("--repeat", type=int, default=3, help="library scans per group count (the best is kept)")
    parser.add_argument("--plain-limit", type=float, default=600.0, help="seconds a plain run's process may take")
    parser.add_argument("--library-limit", type=float, default=3600.0,
                        help="seconds a library process (all its scans) may take")
    parser.add_argument("--child", choices=["library", "plain"], help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(run_child(args.child, args.rows, args.groups[0], args.repeat)))
        return 0

    cores = len(os.sched_getaffinity(0))
    print(f"scan_data_changes on {args.rows} rows a side, 4 features, grouped by 'store'; {cores} cores")
    print(f"{'groups':>8}{'expectations':>14}{'library s':>12}{'plain s':>12}{'plain/library':>15}")
    library, equal = {}, True
    for groups in [0, *args.groups]:
        ours = measure("library", args.rows, groups, args.repeat, args.library_limit)
        plain = measure("plain", args.rows, groups, 1, args.plain_limit)
        library[groups] = ours["seconds"] if ours else None
        if ours and plain:
            equal &= ours["issues"] == plain["issues"] and ours["expectations"] == plain["expectations"]
        expectations = (ours or plain or {}).get("expectations", "?")
        ours_text = f"{ours['seconds']:.2f}" if ours else f"> {args.library_limit:g}"
        plain_text = f"{plain['seconds']:.2f}" if plain else f"> {args.plain_limit:g}"
        ratio = (f"{plain['seconds'] / ours['seconds']:.1f}" if ours and plain
                 else f"> {args.plain_limit / ours['seconds']:.1f}" if ours else "?")
        print(f"{groups or 'none':>8}{expectations:>14}{ours_text:>12}{plain_text:>12}{ratio:>15}")
    print(f"same issues and expectations as the plain run: {'yes' if equal else 'NO'}")
    met = equal
    if library.get(10) and library.get(80):
        growth = library[80] / library[10]
        met &= growth <= TARGET_GROWTH
        print(f"80 groups / 10 groups: {growth:.1f} (target at most {TARGET_GROWTH:g})")
    if 365 in library:
        seconds = library[365]
        met &= seconds is not None and seconds < TARGET_SECONDS
        shown = f"{seconds:.1f} s" if seconds else f"more than {args.library_limit:g} s"
        print(f"365 groups: {shown} (target under {TARGET_SECONDS:g} s on 2 cores)")
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
