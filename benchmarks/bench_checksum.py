"""Time the dataset checksums: the compiled core against the written algorithm in Python and another build.

Run from the source tree after building the core:
    python benchmarks/bench_checksum.py [--rows 1000000] [--only datasets,mixed,scaling]
        [--baseline /work/baseline-venv/bin/python] [--python-rows N] [--repeat 3]

datasets: the two frames of the drift benchmarks (bench_text_codes.py: 32 float columns rounded to
three decimals, 8 integer columns, 10 text columns drawn from unicode vocabularies of 200 to 3,000
texts, and a target), `rows` rows each. A dataset built from a frame with every row for training
checksums its 50 features and its target as a one-column frame; both datasets' checksums are timed
(all cores, as a dataset computes them; the shortest of `--repeat` runs, as the machine may be busy):
  - the core of this tree (hash_pandas_df);
  - with --baseline, the same calls in a child process run by the interpreter of an environment where
    another vaxo is installed (e.g. /work/baseline-venv/bin/python, the build the core replaces);
  - the written algorithm in Python: pandas' row-wise apply, str() of each value, "|", hashlib's MD5
    and the sum, on the first `--python-rows` rows of each part (all of them by default), against
    the core on the same rows.
Printed: each path's checksums and whether they are equal, the times (and the processor time of the
core and of the other build, all threads) and the ratios of the times (target: the core at least 10
times faster than the paths it replaces).

mixed: a frame of 20 columns of every cell kind (integers, floats with missing values, truth values,
object and str texts with non-ASCII letters, time stamps): the core against the Python path.

scaling: the first dataset's features hashed by the core with 1, 2, 4 and 8 threads (the cells made
ready once): the time and the processor time of each (the shortest of `--repeat` runs), the speed-up
against one thread, and whether the checksums are equal.

The machine may be shared: the load average at the start and the end is printed with the figures,
which are measured in one run.
"""
import argparse
import json
import os
import resource
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pandas as pd

MASK_128 = (1 << 128) - 1
TARGET = 10.0
WORDS = np.array(["Private", "Self-emp", "Husband", "Wife", "Asian-Pac-Islander", "Ägypten", "日本", "?"], dtype=object)


def mixed_frame(n_rows: int, seed: int = 0) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    data = {}
    for j in range(7):
        data[f"int{j}"] = rng.integers(-(10**9), 10**9, n_rows)
    for j in range(7):
        values = rng.normal(size=n_rows) * 10.0 ** rng.integers(-6, 18, n_rows)
        values[rng.random(n_rows) < 0.05] = np.nan
        data[f"float{j}"] = values
    for j in range(2):
        data[f"bool{j}"] = rng.random(n_rows) < 0.5
    for j in range(2):
        data[f"text{j}"] = rng.choice(WORDS, n_rows)
    data["label"] = pd.array(rng.choice(WORDS, n_rows), dtype="str")
    data["when"] = pd.Timestamp("2020-01-01") + pd.to_timedelta(rng.integers(0, 10**8, n_rows), unit="s")
    return pd.DataFrame(data)


def dataset_parts(rows: int) -> list:
    """The parts the two datasets checksum: each frame's features, then its target as a one-column frame."""
    from bench_text_codes import frames

    base, comparison, _, _ = frames(rows, "text")
    parts = []
    for frame in (base, comparison):
        parts.append(frame.drop(columns="target"))
        parts.append(frame[["target"]])
    return parts


def python_checksum(df: pd.DataFrame) -> int:
    """The written algorithm: one Python call per row through DataFrame.apply, str, '|', MD5, the sum."""
    from hashlib import md5

    if len(df.index) == 0:
        return 0
    hashes = df.apply(lambda row: int(md5("|".join(str(v) for v in row.to_list()).encode()).hexdigest(), 16), axis=1)
    return sum(hashes.tolist()) & MASK_128


def timed(fn, *args):
    start = time.perf_counter()
    result = fn(*args)
    return result, time.perf_counter() - start


def cpu_seconds() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def core_checksums(parts, repeat: int = 1) -> tuple:
    """The checksums of the parts, the shortest time of `repeat` runs and the processor time of that run
    (all threads)."""
    from vaxo.datasets.utils import hash_pandas_df

    best, best_cpu = float("inf"), 0.0
    for _ in range(repeat):
        start, start_cpu = time.perf_counter(), cpu_seconds()
        values = [hash_pandas_df(part) for part in parts]
        if time.perf_counter() - start < best:
            best, best_cpu = time.perf_counter() - start, cpu_seconds() - start_cpu
    return values, best, best_cpu


def child(rows: int, repeat: int) -> None:
    """The core of the interpreter's own vaxo on the datasets' parts: prints its checksums and time as JSON."""
    import vaxo

    values, seconds, cpu = core_checksums(dataset_parts(rows), repeat)
    print(json.dumps({"values": [format(v, "x") for v in values], "seconds": seconds, "cpu": cpu,
                      "vaxo": vaxo.__file__}))


def baseline_checksums(python: str, rows: int, repeat: int) -> dict:
    """`child` run by another interpreter, outside the source tree, so that its installed vaxo is imported."""
    env = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
    env["VAXO_DSN"] = "sqlite:///:memory:"
    done = subprocess.run([python, str(Path(__file__).resolve()), "--child", str(rows), str(repeat)], env=env,
                          cwd="/tmp", capture_output=True, text=True, check=False)
    if done.returncode != 0:
        raise RuntimeError(done.stderr[-3000:])
    return json.loads(done.stdout.strip().splitlines()[-1])


def load() -> str:
    return ", ".join(f"{value:.1f}" for value in os.getloadavg())


def verdict(ratio: float) -> str:
    return f"{ratio:.1f}x (target {TARGET:.0f}x): {'met' if ratio >= TARGET else 'NOT MET'}"


def run_datasets(args) -> bool:
    from vaxo import _native

    parts = dataset_parts(args.rows)
    print(f"datasets: 2 frames of {args.rows:,} rows; parts {[part.shape for part in parts]}; "
          f"{_native.hardware_threads()} hardware threads; load {load()}", flush=True)
    core, core_time, core_cpu = core_checksums(parts, args.repeat)
    print(f"  core (this tree)           {core_time:>9.2f} s  {[format(v, 'x') for v in core]}")
    print(f"                             (processor time {core_cpu:.2f} s)", flush=True)
    ok = True
    if args.baseline:
        other = baseline_checksums(args.baseline, args.rows, args.repeat)
        same = other["values"] == [format(v, "x") for v in core]
        ok &= same
        print(f"  other build ({other['vaxo']})")
        print(f"                             {other['seconds']:>9.2f} s  {other['values']}")
        print(f"                             (processor time {other['cpu']:.2f} s)")
        print(f"  checksums equal: {same}; other build / core: {verdict(other['seconds'] / core_time)}", flush=True)
    python_rows = min(args.python_rows or args.rows, args.rows)
    cut = [part.iloc[:python_rows] for part in parts]
    reference, python_time = timed(lambda: [python_checksum(part) for part in cut])
    if python_rows < args.rows:
        check, check_time, _ = core_checksums(cut)
        share = python_time / check_time
        same = check == reference
        print(f"  Python path on the first {python_rows:,} rows {python_time:.2f} s, core on them {check_time:.3f} s")
    else:
        share = python_time / core_time
        same = reference == core
    ok &= same
    print(f"  Python path (apply, str, hashlib) {python_time:>9.2f} s  {[format(v, 'x') for v in reference]}")
    print(f"  checksums equal: {same}; Python path / core: {verdict(share)}", flush=True)
    return ok


def run_mixed(args) -> bool:
    from vaxo import _native
    from vaxo.datasets.utils import hash_pandas_df

    df = mixed_frame(args.rows)
    kernel_value, kernel_time = timed(hash_pandas_df, df)
    reference_value, reference_time = timed(python_checksum, df)
    same = kernel_value == reference_value
    print(f"mixed: {df.shape[0]:,} rows x {df.shape[1]} columns, {_native.hardware_threads()} hardware threads")
    print(f"  core                        {kernel_time:>9.3f} s  {kernel_value:x}")
    print(f"  Python path (apply, str, hashlib) {reference_time:>9.3f} s  {reference_value:x}")
    print(f"  checksums equal: {same}; Python path / core: {verdict(reference_time / kernel_time)}", flush=True)
    return same


def run_scaling(args) -> bool:
    from vaxo import _native
    from vaxo.datasets.utils import _checksum_cells

    frame = dataset_parts(args.rows)[0]
    columns, missing = _checksum_cells(frame)
    print(f"scaling: {frame.shape[0]:,} rows x {frame.shape[1]} columns; load {load()}")
    found, single = set(), None
    for threads in (1, 2, 4, 8):
        best, best_cpu = float("inf"), 0.0
        for _ in range(args.repeat):
            start, start_cpu = time.perf_counter(), cpu_seconds()
            found.add(_native.frame_checksum(columns, len(frame), threads, missing))
            if time.perf_counter() - start < best:
                best, best_cpu = time.perf_counter() - start, cpu_seconds() - start_cpu
        single = single or best
        print(f"  {threads} threads {best:>7.3f} s  (processor time {best_cpu:.3f} s)  speed-up {single / best:.1f}x",
              flush=True)
    print(f"  checksums equal: {len(found) == 1}")
    return len(found) == 1


def main() -> int:
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(int(sys.argv[2]), int(sys.argv[3]))
        return 0
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--only", default="datasets,mixed,scaling")
    parser.add_argument("--baseline", help="the interpreter of an environment with another vaxo installed")
    parser.add_argument("--python-rows", type=int, help="rows of each part the Python path is timed on")
    parser.add_argument("--repeat", type=int, default=3,
                        help="runs of the core and of the other build; the shortest counts")
    args = parser.parse_args()
    chosen = set(args.only.split(","))
    ok = True
    if "datasets" in chosen:
        ok &= run_datasets(args)
    if "mixed" in chosen:
        ok &= run_mixed(args)
    if "scaling" in chosen:
        ok &= run_scaling(args)
    print(f"load at the end {load()}")
    if not ok:
        print("MISMATCH: the paths disagree", file=sys.stderr)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
