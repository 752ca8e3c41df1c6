"""Time `scan_drift_metrics` with psi, Jensen-Shannon and Kolmogorov-Smirnov against a NumPy/SciPy loop.

Run from the source tree after building the core:
    python benchmarks/bench_drift.py [--rows 1000000] [--repeat 3] [--cores 2 8]

Two frames of `rows` rows and 50 features: 40 continuous (float64) and 10 categorical (integer codes
with 5 to 50 levels), with drift planted in 5 of them (3 continuous, 2 categorical). Each frame becomes
a simple dataset; the snapshot's feature drift scan measures every feature with the three built-in
drift measures.

The reference is the straightforward loop over the columns a NumPy/SciPy user writes: per continuous
column the spread and range of both samples joined, the breakpoints, two `np.histogram` calls, the
population stability index, `scipy.spatial.distance.jensenshannon` and `scipy.stats.ks_2samp`; per
categorical column the category shares in order of first appearance and the same three measures. Its
values are checked equal to the scan's, bit for bit.

Each count k of `--cores` runs the scan in a process of its own, pinned to the first k cores of the
CPU set (as `taskset -c 0,...,k-1` would) with VAXO_NUM_THREADS=k; the reference runs in this process
on the largest count. Printed: the ratio of the reference to the scan on the largest count (target 12
or more on 8 cores), the scan's speed-up from the first count to the others (target 2.5 or more from 2
to 8 cores), and the memory the scan adds at its peak (resident set size, the kernel's high-water mark
reset before the scan) against the two frames' size (target: below 3 times).

The Kolmogorov-Smirnov p-values are worked out by the scan's worker threads, column by column; one
column of moderate drift (2.2 <= n D^2 < 370) costs SciPy's series of about n terms there, which the
core splits over the cores. The machine may be shared: the load average at the start and the end is
printed with the figures.
"""
import argparse
import ctypes
import json
import os
import subprocess
import sys
import time

# The database must be chosen before vaxo loads.
if not os.environ.get("VAXO_DSN"):
    os.environ["VAXO_DSN"] = "sqlite:///:memory:"

import logging  # noqa: E402

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from scipy.spatial.distance import jensenshannon  # noqa: E402
from scipy.stats import ks_2samp  # noqa: E402

import vaxo  # noqa: E402
from vaxo import SimpleDatasetBuilder  # noqa: E402

TARGET_RATIO = 12.0
TARGET_SPEEDUP = 2.5
TARGET_MEMORY_FACTOR = 3.0
N_CONTINUOUS = 40
N_CATEGORICAL = 10
MEASURES = ["psi", "jensen_shannon", "kolmogorov_smirnov"]


def make_frames(rows: int, seed: int = 0):
    """The base and the comparison frame; the comparison drifts in c0, c1, c2, k0 and k1."""
    rng = np.random.default_rng(seed)
    frames = []
    for drifted in (False, True):
        columns = {}
        for j in range(N_CONTINUOUS):
            values = rng.normal(loc=j % 7, scale=1 + j % 3, size=rows)
            if drifted and j == 0:
                values += 0.3
            if drifted and j == 1:
                values *= 1.4
            if drifted and j == 2:
                values = np.where(rng.random(rows) < 0.1, values + 5, values)
            columns[f"c{j}"] = values
        for j in range(N_CATEGORICAL):
            levels = 5 + j * 5
            weights = np.linspace(1, 3, levels)
            if drifted and j < 2:
                weights = weights[::-1]
            columns[f"k{j}"] = rng.choice(levels, size=rows, p=weights / weights.sum())
        columns["target"] = rng.integers(0, 2, size=rows)
        frames.append(pd.DataFrame(columns))
    return frames


# ------------------------------------------------------------------ the NumPy/SciPy reference


def _psi(expected, new):
    expected = np.where(expected == 0, 0.0001, expected)
    new = np.where(new == 0, 0.0001, new)
    return np.sum((expected - new) * np.log(expected / new))


def _breakpoints(joined: np.ndarray) -> np.ndarray:
    """Bins of width 3.49 * sd / n ** (1/3) over the joined range, at most 1,000 of them."""
    amin, amax = joined.min(), joined.max()
    number_of_bins = min((amax - amin) / (3.49 * joined.std() / len(joined) ** 0.3333333333333333), 1000)
    positions = np.arange(0, number_of_bins + 1) / number_of_bins * 100
    positions += -positions.min()
    positions *= (amax - amin) / positions.max()
    positions += amin
    positions[-1] = amax
    return positions


def reference_values(base: pd.DataFrame, comparison: pd.DataFrame, categorical) -> dict:
    values = {}
    for name in base.columns.drop("target"):
        a, b = base[name].to_numpy(), comparison[name].to_numpy()
        if name in categorical:
            categories = pd.unique(np.concatenate([a, b]))
            shares = [np.array([(x == c).sum() for c in categories]) / len(x) for x in (a, b)]
        else:
            edges = _breakpoints(np.concatenate([a, b]))
            shares = [np.histogram(x, edges)[0] / len(x) for x in (a, b)]
        values[name] = {"psi": _psi(*shares), "jensen_shannon": jensenshannon(*shares),
                        "kolmogorov_smirnov": ks_2samp(a, b).pvalue}
    return values


# ------------------------------------------------------------------ the scan


def make_snapshot(base: pd.DataFrame, comparison: pd.DataFrame):
    categorical = [f"k{j}" for j in range(N_CATEGORICAL)]
    continuous = [f"c{j}" for j in range(N_CONTINUOUS)]
    datasets = [SimpleDatasetBuilder.dataset(frame, label="target", cat_col=categorical, cont_col=continuous,
                                             train_valid_test_splits=(1.0, 0.0, 0.0), register_creation=False)
                for frame in (base, comparison)]
    return vaxo.projects.open("Drift benchmark").snapshots.create(
        name="drift", dataset=datasets[0], comparison_dataset=datasets[1], model=None)


def scan_values(snapshot) -> tuple:
    """The scan's time and its drift values (read from the pipeline handed to SCAN_FINISHED)."""
    finished = []

    def keep(_snapshot, _record, pipelines, *_):
        finished.extend(pipelines)

    vaxo.db.events.register_handler(vaxo.db.events.Events.SCAN_FINISHED, keep)
    start = time.perf_counter()
    snapshot.scan_drift_metrics(drift_measures=MEASURES)
    elapsed = time.perf_counter() - start
    return elapsed, finished[-1].store.drift_measures


def resident_kb(field: str) -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"{field} not in /proc/self/status")


def reset_peak() -> bool:
    """Hand freed heap memory back to the system, so that what the scan allocates shows in the
    resident set, and start the kernel's high-water mark anew; False where that is not possible."""
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")
        return True
    except (OSError, AttributeError):
        return False


def run_scans(rows: int, repeat: int) -> dict:
    """The scan's best time over `repeat` runs in this process, its values (as hexadecimal floats)
    and the memory its first run added at its peak (None where it cannot be measured)."""
    base, comparison = make_frames(rows)
    snapshot = make_snapshot(base, comparison)
    peak = reset_peak()
    rss_before = resident_kb("VmRSS")
    best, values = float("inf"), None
    for _ in range(repeat):
        elapsed, values = scan_values(snapshot)
        if peak is True:
            peak = (resident_kb("VmHWM") - rss_before) / 1024
        best = min(best, elapsed)
    hexed = {name: {measure: float(value).hex() for measure, value in measures.items()}
             for name, measures in values.items()}
    return {"seconds": best, "values": hexed, "peak_mb": peak if isinstance(peak, float) else None}


def scan_in_child(cores, rows: int, repeat: int) -> dict:
    """run_scans in a new process pinned to `cores`, whose kernels use as many threads."""
    environment = dict(os.environ, VAXO_NUM_THREADS=str(len(cores)))
    command = [sys.executable, __file__, "--rows", str(rows), "--repeat", str(repeat), "--child",
               ",".join(map(str, cores))]
    out = subprocess.run(command, env=environment, check=True, capture_output=True, text=True).stdout
    return json.loads(out.splitlines()[-1])


def same(left: dict, right: dict) -> bool:
    return all(float.fromhex(right[name][measure]) == left[name][measure] or
               (np.isnan(left[name][measure]) and np.isnan(float.fromhex(right[name][measure])))
               for name in right for measure in MEASURES)


def load() -> str:
    return ", ".join(f"{value:.1f}" for value in os.getloadavg())


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--cores", type=int, nargs="+", default=[2, 8])
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    logging.disable(logging.INFO)  # the pipeline's progress lines would flood the output

    if args.child:
        os.sched_setaffinity(0, [int(core) for core in args.child.split(",")])
        print(json.dumps(run_scans(args.rows, args.repeat)))
        return 0

    allowed = sorted(os.sched_getaffinity(0))
    counts = [count for count in args.cores if count <= len(allowed)]
    print(f"{args.rows:,} rows x {N_CONTINUOUS + N_CATEGORICAL} features per dataset; "
          f"cores {counts} of {len(allowed)}; load average at the start {load()}")
    results = {count: scan_in_child(allowed[:count], args.rows, args.repeat) for count in counts}

    base, comparison = make_frames(args.rows)
    frames_mb = (base.memory_usage(deep=True).sum() + comparison.memory_usage(deep=True).sum()) / 2**20
    last = counts[-1]
    os.sched_setaffinity(0, allowed[:last])
    start = time.perf_counter()
    reference = reference_values(base, comparison, [f"k{j}" for j in range(N_CATEGORICAL)])
    reference_time = time.perf_counter() - start
    if not all(same(reference, result["values"]) for result in results.values()):
        print("the scan's values differ from the reference", file=sys.stderr)
        return 1

    first = counts[0]
    print(f"{'':28}{'time (s)':>10}")
    print(f"{'NumPy/SciPy loop, ' + str(last) + ' cores':28}{reference_time:10.3f}")
    for count in counts:
        print(f"{'scan_drift_metrics, ' + str(count) + ' cores':28}{results[count]['seconds']:10.3f}")
    print(f"ratio on {last} cores: {reference_time / results[last]['seconds']:.1f} "
          f"(target {TARGET_RATIO:.0f} or more)")
    for count in counts[1:]:
        print(f"speed-up from {first} to {count} cores: {results[first]['seconds'] / results[count]['seconds']:.2f} "
              f"(target {TARGET_SPEEDUP} or more)")
    print("values equal to the reference: yes")
    peak = results[first]["peak_mb"]
    if peak is not None:
        print(f"peak memory added by the scan: {peak:,.0f} MB; the two frames: {frames_mb:,.0f} MB "
              f"({peak / frames_mb:.2f} times, target below {TARGET_MEMORY_FACTOR:.0f})")
    else:
        print("peak memory: the kernel's high-water mark could not be reset here")
    print(f"load average at the end: {load()} (a shared machine slows the larger counts most)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
