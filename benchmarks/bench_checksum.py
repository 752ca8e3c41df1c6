"""Time the frame checksum: pandas' row-wise apply with hashlib against the compiled kernel.

Run from the source tree after building the core:
    python benchmarks/bench_checksum.py [--rows 1000000]
The frame has 20 columns: integers, floats with missing values, booleans,
texts (object and str dtypes, non-ASCII included) and time stamps, so every
row is handed over as objects and every cell kind is exercised.
"""
import argparse
import sys
import time

import numpy as np
import pandas as pd

from vaxo import _native
from vaxo.datasets.utils import hash_columns, hash_pandas_df

MASK_128 = (1 << 128) - 1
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


def apply_checksum(df: pd.DataFrame) -> int:
    """The straightforward path: one Python call per row through DataFrame.apply."""
    return sum(df.apply(hash_columns, axis=1).tolist()) & MASK_128


def timed(fn, *args):
    start = time.perf_counter()
    result = fn(*args)
    return result, time.perf_counter() - start


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    args = parser.parse_args()

    df = mixed_frame(args.rows)
    kernel_value, kernel_time = timed(hash_pandas_df, df)
    reference_value, reference_time = timed(apply_checksum, df)
    if kernel_value != reference_value:
        print("MISMATCH: the kernel and the reference disagree", file=sys.stderr)
        return 1
    print(f"frame: {df.shape[0]:,} rows x {df.shape[1]} columns, {_native.hardware_threads()} threads")
    print(f"{'path':<28}{'seconds':>10}")
    print(f"{'pandas apply + hashlib':<28}{reference_time:>10.3f}")
    print(f"{'kernel (hash_pandas_df)':<28}{kernel_time:>10.3f}")
    print(f"speed-up: {reference_time / kernel_time:.1f}x (target 20x)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
