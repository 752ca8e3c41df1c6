"""Time and peak memory of the three root-cause drift scans at scale, on several thread counts and builds.

Run from the source tree after building the core:
    python benchmarks/bench_rca_memory.py [ROWS] [--scans feature,target,concept] [--threads 1,2,4,8,12,14]
        [--shapes rounded,distinct] [--distinct] [--baseline [LABEL=]/path/to/another/source/tree ...]
        [--compare 2,12] [--tracemalloc] [--cores 0-11] [--repeat N]

The data (seeded): a base and a comparison frame of ROWS rows (1,000,000 by default) and 20 columns:
12 continuous features (normal values rounded to 2 decimals, so with ties; c1 with 5 % missing), 4
text categorical features of 3 to 12 levels, 3 integer categorical features and a binary target y
whose rate rises with c0. In the comparison frame c2 shifts where t0 is "a" and the target's rate is
reversed where k0 is 1 and c1 is above 0.5. Each frame becomes a simple dataset of its training rows.

The shape "distinct" (or ``--distinct``) has the features arrive as measurements usually do, every
continuous value distinct: 14 full-precision normal features (c1 with 5 % missing), 4 text features
of 5 to 50 levels held as objects, one nullable integer feature `Int64` of 6 levels with 5 % missing,
and the target y; the comparison frame shifts c2 where t0 is "aa" and reverses the target's rate where
k0 is 1 and c1 is above 0.5, as above. ``--shapes`` runs each shape given, one after the other.

Each scan (`scan_drift_metrics_rca`, `scan_target_drift_metrics_rca`, `scan_concept_drift_metrics_rca`,
with their default measures) runs in a child process of its own under VAXO_NUM_THREADS set to each of
`--threads` (1, 2, 4, 8, 12 and 14 by default), one after the other, the reference first (the first of
``--compare`` that runs, else the first of ``--threads``). Printed per scan: the wall-clock seconds of
the scan call (and of them those spent around the trees), the peak resident memory it adds to the
process (the kernel's high-water mark, reset before the scan) in MB and as a multiple of one frame's
memory (`memory_usage(deep=True)` of the base frame), the part of it beyond the returned segments'
masks, and, for each other thread count, that part's ratio to the reference's (target within 1.5 x)
and the time's; then the
numbers of segments and issues, of the node and side scores that the core asked of the trees it grew
(calls into Python under the GIL), the seconds the core spent growing the scan's batches of trees side by
side, and a digest of the findings (segments with their masks, issues with
their values in hexadecimal), to compare two builds' findings. With ``--tracemalloc`` the children
also trace the Python allocations (NumPy's included): the traced peak the scan adds is printed beside,
and the times are then not comparable.
With ``--baseline`` (another source tree with its compiled core, labelled LABEL or by its folder's
name; given several times for several builds) each scan also runs there, on the same thread counts,
right after this tree's run; printed beside are its time and its memory beyond the masks, the ratio
of its time to this tree's (1 or more: no slower) and whether it found the same. With ``--cores``
every child is pinned to those cores (taskset). With ``--repeat N`` each scan runs N times (the
builds in turn, so that all meet the same load): printed are the fastest time and the most memory
that any of the runs added.
At the end four tables sum the run up: for the thread counts of ``--compare`` (2 and 12 by default,
those of them that ran), per shape and scan, the time of each build (baselines first) on each of
them (baselines in the order given, this tree last) and this tree's ratio of the first to the last
(its gain from the threads) with the same ratio of the core's growth of the trees alone; the times of each
build on every thread count run, in seconds; the part of each build's time on the compared thread counts
spent around the trees (the scan's time beyond that of growing them in the core, all threads at work:
what the calling thread does alone); and this tree's
memory beyond the masks on the most threads run as a multiple of that on the reference. The machine
may be shared: the times are figures, not targets, and the ratios are measured in one run.
"""
import argparse
import hashlib
import json
import os
import subprocess
import sys
import time
from pathlib import Path

from bench_rca_scale import reset_peak, resident_kb  # the kernel's high-water mark, reset

ROOT = Path(__file__).resolve().parent.parent
SCANS = {
    "feature": "scan_drift_metrics_rca",
    "target": "scan_target_drift_metrics_rca",
    "concept": "scan_concept_drift_metrics_rca",
}
CONTINUOUS = [f"c{j}" for j in range(12)]
TEXTS = {f"t{j}": 3 * (j + 1) for j in range(4)}
INTEGERS = {f"k{j}": 2 + 2 * j for j in range(3)}
DISTINCT_CONTINUOUS = [f"c{j}" for j in range(14)]
DISTINCT_TEXTS = {"t0": 5, "t1": 12, "t2": 25, "t3": 50}
DISTINCT_INTEGERS = {"k0": 6}
TARGET_THREAD_RATIO = 1.5


def shapes(distinct: bool):
    """The continuous, text and integer columns (with their levels) of the frames."""
    if distinct:
        return DISTINCT_CONTINUOUS, DISTINCT_TEXTS, DISTINCT_INTEGERS
    return CONTINUOUS, TEXTS, INTEGERS


def make_frame(rows: int, seed: int, drift: bool, distinct: bool = False):
    import numpy as np
    import pandas as pd

    continuous, texts, integers = shapes(distinct)
    rng = np.random.default_rng(seed)
    data = {name: rng.normal(size=rows) if distinct else np.round(rng.normal(size=rows), 2) for name in continuous}
    data["c1"][rng.random(rows) < 0.05] = np.nan
    for name, levels in texts.items():
        words = np.array([f"{chr(ord('a') + k % 26) * 2}{k // 26 or ''}" for k in range(levels)], dtype=object)
        data[name] = words[rng.integers(0, levels, rows)]
    for name, levels in integers.items():
        data[name] = rng.integers(0, levels, rows)
        if distinct:
            data[name] = pd.array(data[name], dtype="Int64")
            data[name][rng.random(rows) < 0.05] = pd.NA
    frame = pd.DataFrame(data)
    rate = 0.3 + 0.4 * (frame["c0"].to_numpy() > 0)
    if drift:
        shifted = (frame["t0"] == "aa").to_numpy()
        frame.loc[shifted, "c2"] += 1.0
        moved = ((frame["k0"] == 1) & (frame["c1"] > 0.5)).to_numpy(dtype=bool, na_value=False)
        rate = np.where(moved, 1 - rate, rate)
    frame["y"] = (rng.random(rows) < rate).astype(int)
    return frame


def digest(result) -> str:
    """A digest of a scan's segments (rules, sizes, masks) and issues (values in hexadecimal)."""
    import numpy as np

    segments, issues, _ = result
    parts = []
    for row in segments.itertuples(index=False):
        mask = hashlib.sha256(np.ascontiguousarray(np.asarray(row.mask)).tobytes()).hexdigest()
        parts.append((row.name, row.business_rule, row.number_of_samples, row.raw_business_rule, mask))
    for row in issues.itertuples(index=False):
        parts.append((row.name, row.feature, row.segment, row.measure.__name__,
                      float(row.measure_value).hex()))
    return hashlib.sha256(repr(parts).encode()).hexdigest()[:16]


def count_asked_scores() -> list:
    """Counts, in its one entry, the node and side scores that the core asks of the trees it grows
    (each a call into Python that holds the GIL); none counted in a build whose trees grow in Python."""
    asked = [0]
    try:
        from vaxo.algorithms import _core_growth
    except ImportError:
        return asked
    score = _core_growth.CoreGrowth._score

    def counted(growth, *arguments):
        asked[0] += 1
        return score(growth, *arguments)

    _core_growth.CoreGrowth._score = counted
    return asked


def time_core_growth() -> list:
    """Times, in its two entries, the seconds the core spends growing the batches of trees side by side (all
    the scan's threads at work; the rest of the scan's time is spent around the trees, on the calling
    thread) and the batches; None and 0 in a build whose trees grow in Python."""
    spent = [None, 0]
    from vaxo import _native
    grow = getattr(_native, "grow_side_by_side", None)
    if grow is None:
        return spent
    spent[0] = 0.0

    def timed(*arguments):
        start = time.perf_counter()
        try:
            return grow(*arguments)
        finally:
            spent[0] += time.perf_counter() - start
            spent[1] += 1

    _native.grow_side_by_side = timed
    return spent


def child(scan: str, rows: int, traced: bool, distinct: bool) -> dict:
    os.environ.setdefault("VAXO_DSN", "sqlite:///:memory:")
    import gc
    import logging
    import numpy as np
    import tracemalloc
    import warnings

    import vaxo
    from vaxo.datasets import SimpleDatasetBuilder

    logging.disable(logging.WARNING)
    warnings.simplefilter("ignore")
    continuous, texts, integers = shapes(distinct)
    frames = [make_frame(rows, seed, drift, distinct) for seed, drift in ((1, False), (2, True))]
    frame_mb = frames[0].memory_usage(deep=True).sum() / 2**20
    datasets = [SimpleDatasetBuilder.dataset(frame, label="y", cat_col=[*texts, *integers], cont_col=continuous,
                                             train_valid_test_splits=(1.0, 0.0, 0.0), register_creation=False)
                for frame in frames]
    project = vaxo.projects.open(f"RCA memory {scan} {os.getpid()}")
    snapshot = project.snapshots.create(name="memory", dataset=datasets[0], comparison_dataset=datasets[1],
                                        model=None)
    asked = count_asked_scores()
    core = time_core_growth()
    gc.collect()
    if traced:
        tracemalloc.start()
        traced_before = tracemalloc.get_traced_memory()[0]
    reset_peak()
    before = resident_kb("VmRSS")
    start = time.perf_counter()
    result = getattr(snapshot, SCANS[scan])()
    seconds = time.perf_counter() - start
    added_mb = (resident_kb("VmHWM") - before) / 1024
    masks_mb = sum(np.asarray(mask).nbytes for mask in result[0]["mask"]) / 2**20
    traced_mb = None
    if traced:
        traced_mb = (tracemalloc.get_traced_memory()[1] - traced_before) / 2**20
        tracemalloc.stop()
    around = None if core[0] is None else seconds - core[0]
    return {"seconds": seconds, "around": around, "added_mb": added_mb, "masks_mb": masks_mb, "traced_mb": traced_mb,
            "frame_mb": float(frame_mb), "segments": len(result[0]), "issues": len(result[1]), "digest": digest(result),
            "asked": asked[0], "core_seconds": core[0] or 0.0, "batches": core[1]}


def run(scan: str, rows: int, traced: bool, distinct: bool, threads: str, tree: Path = ROOT,
        cores: str = "") -> dict:
    """The child's answer, its scan run with the source tree `tree` on the path."""
    env = dict(os.environ, VAXO_NUM_THREADS=threads,
               VAXO_DSN="sqlite:///:memory:", PYTHONPATH=str(tree))
    args = [sys.executable, str(Path(__file__).resolve()), "--child", scan, str(rows)]
    if cores:
        args = ["taskset", "-c", cores, *args]
    if traced:
        args.append("--tracemalloc")
    if distinct:
        args.append("--distinct")
    done = subprocess.run(args, env=env, cwd=str(tree), capture_output=True, text=True, check=False)
    if done.returncode != 0:
        raise RuntimeError(done.stderr[-3000:])
    return json.loads(done.stdout.strip().splitlines()[-1])


def repeated(runs: list) -> dict:
    """The fastest of the runs of one scan, with the most memory that any of them added."""
    most = max(runs, key=lambda r: r["added_mb"] - r["masks_mb"])
    return min(runs, key=lambda r: r["seconds"]) | {"added_mb": most["added_mb"], "masks_mb": most["masks_mb"]}


def builds(baselines: list) -> list:
    """(label, source tree) of this tree and of each baseline, "LABEL=path" or a path labelled by its folder."""
    found = [("this tree", ROOT)]
    for given in baselines or []:
        label, _, path = given.rpartition("=") if "=" in given else ("", "", given)
        tree = Path(path).resolve()
        found.append((label or tree.name, tree))
    return found


def around_trees(result: dict) -> str:
    """The seconds of the scan spent around the trees (see ``time_core_growth``), or "-"."""
    around = result.get("around")
    return "-" if around is None else f"{around:.2f} s"


def beyond_masks(result: dict) -> float:
    return result["added_mb"] - result["masks_mb"]


def shape_runs(args, distinct: bool, counts: list, trees: list) -> tuple:
    """Runs every scan of one shape on every thread count and build; (results by (scan, threads,
    label), whether the targets checked along held)."""
    shape = "distinct values" if distinct else "rounded values"
    print(f"{args.rows:,} + {args.rows:,} rows x 20 columns of {shape}, VAXO_NUM_THREADS {' and '.join(counts)}; "
          f"load average {os.getloadavg()}")
    ok, results = True, {}
    reference = memory_reference(args, counts)
    for scan in args.scans.split(","):
        first = None
        for threads in [reference] + [t for t in counts if t != reference]:
            runs = {label: [] for label, _ in trees}
            for _ in range(max(args.repeat, 1)):
                for label, tree in trees:
                    runs[label].append(run(scan, args.rows, args.tracemalloc, distinct, threads, tree, args.cores))
            for label, _ in trees:
                results[scan, threads, label] = repeated(runs[label])
            result = results[scan, threads, trees[0][0]]
            frame = result["frame_mb"]
            beyond = beyond_masks(result)
            traced = "" if result["traced_mb"] is None else \
                f"  traced {result['traced_mb']:.0f} MB ({result['traced_mb'] / frame:.2f} x)"
            against = ""
            if first is None:
                first = result | {"beyond": beyond}
            else:
                ratio = max(beyond, 0.0) / max(first["beyond"], 1.0)
                same = "same" if result["digest"] == first["digest"] else "DIFFERENT"
                against = (f"  beyond the masks {ratio:.2f} x that on {reference} threads (target within "
                           f"{TARGET_THREAD_RATIO} x), time {result['seconds'] / first['seconds']:.2f} x, "
                           f"findings {same}")
                ok &= ratio <= TARGET_THREAD_RATIO and result["digest"] == first["digest"]
            print(f"{SCANS[scan]:<32}{threads:>3} threads{result['seconds']:>8.1f} s ({around_trees(result)} around "
                  f"the trees)  {result['added_mb']:>7.0f} MB "
                  f"added ({result['added_mb'] / frame:.2f} x one frame of {frame:.0f} MB), beyond the masks "
                  f"{beyond:.0f} MB ({beyond / frame:.2f} x){traced}  {result['segments']} segments, "
                  f"{result['issues']} issues, {result['asked']} scores asked of the trees, core growth "
                  f"{result.get('core_seconds', 0.0):.2f} s over {result.get('batches', 0)} batches, findings "
                  f"{result['digest']}{against}", flush=True)
            for label, _ in trees[1:]:
                there = results[scan, threads, label]
                same = "same" if there["digest"] == result["digest"] else "DIFFERENT"
                ratio = there["seconds"] / result["seconds"]
                print(f"{'  ' + label:<32}{threads:>3} threads{there['seconds']:>8.1f} s, beyond the masks "
                      f"{beyond_masks(there):.0f} MB, {there['asked']} scores asked of the trees; its time / this "
                      f"tree's {ratio:.2f} x (target 1 or more), findings {same}", flush=True)
                ok &= there["digest"] == result["digest"]
    return results, ok


def memory_reference(args, counts: list) -> str:
    """The thread count whose memory the others' is measured against: the first of --compare that
    runs, else the first that runs."""
    return next((t for t in args.compare.split(",") if t in counts), counts[0])


def summary(args, shapes: dict, counts: list, trees: list) -> None:
    """The tables of times on the compared thread counts and of this tree's memory across threads."""
    compared = [t for t in args.compare.split(",") if t in counts]
    this = trees[0][0]
    shown = trees[1:] + trees[:1]  # the baselines in the order given, then this tree
    labels = " / ".join(label for label, _ in shown)
    print()
    header = " | ".join(f"{t} threads: {labels}" for t in compared)
    gain = (f" | {this}, {compared[0]} -> {compared[-1]} threads | {this}'s core growth, {compared[0]} -> "
            f"{compared[-1]} threads" if len(compared) > 1 else "")
    print(f"| scan, values | {header}{gain} |")
    print("|---" * (1 + len(compared) + 2 * (len(compared) > 1)) + "|")
    for shape, results in shapes.items():
        for scan in args.scans.split(","):
            cells = [" / ".join(f"{results[scan, t, label]['seconds']:.2f}" for label, _ in shown) + " s"
                     for t in compared]
            if len(compared) > 1:
                ratio = results[scan, compared[0], this]["seconds"] / results[scan, compared[-1], this]["seconds"]
                cells.append(f"{ratio:.2f} x")
                low, high = (results[scan, t, this].get("core_seconds", 0.0) for t in (compared[0], compared[-1]))
                cells.append(f"{low:.2f} s / {high:.2f} s = {low / high:.2f} x" if high > 0 else "none")
            print(f"| {SCANS[scan]}, {shape} | " + " | ".join(cells) + " |")
    print()
    ordered = sorted(counts, key=int)
    print(f"| scan, values | " + " | ".join(f"{t} threads: {labels}" for t in ordered) + " |")
    print("|---" * (1 + len(ordered)) + "|")
    for shape, results in shapes.items():
        for scan in args.scans.split(","):
            print(f"| {SCANS[scan]}, {shape} | " + " | ".join(
                " / ".join(f"{results[scan, t, label]['seconds']:.2f}" for label, _ in shown)
                for t in ordered) + " |")
    print()
    print(f"| scan, values | " + " | ".join(f"{t} threads: {labels}, around the trees" for t in compared) + " |")
    print("|---" * (1 + len(compared)) + "|")
    for shape, results in shapes.items():
        for scan in args.scans.split(","):
            print(f"| {SCANS[scan]}, {shape} | " + " | ".join(
                " / ".join(around_trees(results[scan, t, label]) for label, _ in shown) for t in compared) + " |")
    print()
    reference, most = memory_reference(args, counts), max(counts, key=int)
    print(f"| scan, values | {this}: beyond the masks on {most} threads / on {reference} (target within "
          f"{TARGET_THREAD_RATIO} x) |")
    print("|---|---|")
    for shape, results in shapes.items():
        for scan in args.scans.split(","):
            low, high = results[scan, reference, this], results[scan, most, this]
            print(f"| {SCANS[scan]}, {shape} | {beyond_masks(high):.0f} MB / {beyond_masks(low):.0f} MB = "
                  f"{max(beyond_masks(high), 0.0) / max(beyond_masks(low), 1.0):.2f} x |")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("rows", nargs="?", type=int, default=1_000_000)
    parser.add_argument("--scans", default=",".join(SCANS), help="among feature, target, concept")
    parser.add_argument("--threads", default="1,2,4,8,12,14",
                        help="the thread counts to compare (the first is the reference)")
    parser.add_argument("--shapes", default="", help="rounded, distinct or both (rounded,distinct)")
    parser.add_argument("--tracemalloc", action="store_true", help="trace the Python allocations too")
    parser.add_argument("--distinct", action="store_true",
                        help="full-precision continuous features (every value distinct) and the mixed columns")
    parser.add_argument("--baseline", action="append",
                        help="another source tree with its compiled core, run beside ([LABEL=]path; repeatable)")
    parser.add_argument("--compare", default="2,12", help="the thread counts of the closing table of times")
    parser.add_argument("--cores", default="", help="the cores the children are pinned to, such as 0-11")
    parser.add_argument("--repeat", type=int, default=1, help="runs of each scan, the fastest printed")
    parser.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(child(args.child[0], int(args.child[1]), args.tracemalloc, args.distinct)))
        return 0
    counts = args.threads.split(",")
    names = [name for name in args.shapes.split(",") if name] or ["distinct" if args.distinct else "rounded"]
    unknown = set(names) - {"rounded", "distinct"}
    if unknown:
        parser.error(f"The shapes are 'rounded' and 'distinct'. Got {sorted(unknown)!r} instead.")
    trees = builds(args.baseline)
    ok, shapes = True, {}
    for name in names:
        shapes[name], held = shape_runs(args, name == "distinct", counts, trees)
        ok &= held
    summary(args, shapes, counts, trees)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
