"""Time the protected-attribute inference step against a plain transcription of its algorithm.

Run from the source tree after building the core:
    python benchmarks/bench_inference.py [--repeat 3]

Data: a bias dataset (80 % training, 10 % validation, 10 % testing rows) with a key feature, a linked
feature of 500 merchant codes and a lookup of random likelihood pairs. Two cases:

- keyed: 1,000,000 rows and 10,000 keys (100 rows per key), grouped by the key feature;
- per row: 100,000 rows without a key feature, every row its own group.

The transcription (tests/infer_support.py) scans every row for each key, so it is quadratic without a
key feature; it runs on 10,000 rows of the same kind (100 keys, or 10,000 single rows), where the step's
result must equal it. Printed: the transcription's time on 10,000 rows, the step's time on 10,000 rows and
on the large data (best of `repeat` runs; the step's time includes deriving the new dataset and its
checksums), the speed-up per row, the transcription's time on the large data estimated from its cost of rows times
keys, and the step's growth: its time at a quarter, half and all of the
large data, and the ratio of each doubling (2 is linear, 4 quadratic).
"""
import argparse
import logging
import os
import sys
import time
from pathlib import Path

if not os.environ.get("VAXO_DSN"):
    os.environ["VAXO_DSN"] = "sqlite:///:memory:"
sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from tests.infer_support import reference_protected_parts  # noqa: E402
from vaxo.biasparams import BiasParams  # noqa: E402
from vaxo.datasets.pandas import BiasPandasDataset  # noqa: E402
from vaxo.pipeline import Pipeline  # noqa: E402
from vaxo.pipelines.infer_protected_pipeline import ProtectedInferenceStep  # noqa: E402
from vaxo.store import Store  # noqa: E402

N_CODES = 500
ROWS_PER_KEY = 100
PARAMS = BiasParams(protected="gender", privileged=1, unprivileged=0, positive_outcome_label=1,
                    negative_outcome_label=0)


def make_dataset(rows: int, keys: int, seed: int = 0) -> BiasPandasDataset:
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({"key": rng.integers(0, keys, rows), "code": rng.integers(0, N_CODES, rows),
                          "amount": rng.normal(size=rows)})
    target = pd.Series(rng.integers(0, 2, rows), name="y")
    protected = pd.Series(rng.integers(0, 2, rows), name="gender")
    bounds = [0, rows * 8 // 10, rows * 9 // 10, rows]
    parts = {}
    for suffix, start, end in zip(("train", "valid", "test"), bounds[:-1], bounds[1:]):
        parts[f"x_{suffix}"] = frame.iloc[start:end]
        parts[f"y_{suffix}"] = target.iloc[start:end]
        parts[f"protected_{suffix}"] = protected.iloc[start:end]
    col = {"features_col": ["key", "code", "amount"], "cat_col": ["key", "code"], "cont_col": ["amount"]}
    return BiasPandasDataset(**parts, col=col, target_name="y", protected_name="gender")


def make_lookup(seed: int = 1) -> dict:
    rng = np.random.default_rng(seed)
    pairs = rng.dirichlet(np.ones(N_CODES), size=2).T
    return {code: (pairs[code, 0], pairs[code, 1]) for code in range(N_CODES)}


def run_step(dataset, lookup, key):
    store = Store()
    store.dataset, store.encoder, store.bias_params = dataset, None, PARAMS
    Pipeline(steps=[ProtectedInferenceStep("gender", "code", lookup, key)], store=store).run()
    return store.dataset


def best_time(function, repeat: int):
    best, result = float("inf"), None
    for _ in range(repeat):
        start = time.perf_counter()
        result = function()
        best = min(best, time.perf_counter() - start)
    return best, result


def protected_values(dataset):
    return [part.tolist() for part in
            (dataset.protected_training, dataset.protected_validation, dataset.protected_testing)]


def bench_case(name, key, large_rows, repeat, lookup):
    keys_of = (lambda rows: rows // ROWS_PER_KEY) if key else (lambda rows: rows)
    small = make_dataset(10_000, keys_of(10_000))
    reference_time, expected = best_time(lambda: reference_protected_parts(small, "code", lookup, key), 1)
    small_time, derived = best_time(lambda: run_step(small, lookup, key), repeat)
    if protected_values(derived) != [part.tolist() for part in expected]:
        raise SystemExit(f"{name}: the step's classes differ from the transcription's")
    growth = []
    for rows in (large_rows // 4, large_rows // 2, large_rows):
        dataset = make_dataset(rows, keys_of(rows))
        growth.append((rows, keys_of(rows), best_time(lambda: run_step(dataset, lookup, key), repeat)[0]))
    large_time = growth[-1][2]
    per_row_speedup = (reference_time / 10_000) / (large_time / large_rows)
    # The transcription scans all rows once per key: its time grows with rows times keys.
    estimated = reference_time * (large_rows * keys_of(large_rows)) / (10_000 * keys_of(10_000))
    print(f"\n{name}: {large_rows:,} rows, {keys_of(large_rows):,} keys (results equal on 10,000 rows)")
    print(f"  transcription, 10,000 rows: {reference_time:9.3f} s")
    print(f"  step,          10,000 rows: {small_time:9.3f} s   speed-up {reference_time / small_time:9.0f}x")
    print(f"  step, {large_rows:>12,} rows: {large_time:9.3f} s   speed-up per row {per_row_speedup:9.0f}x")
    print(f"  transcription, {large_rows:,} rows, estimated from rows x keys: {estimated:,.0f} s "
          f"({estimated / large_time:,.0f}x the step)")
    print("  growth:   rows       keys    time (s)   ratio to the half")
    previous = None
    for rows, keys, seconds in growth:
        ratio = "" if previous is None else f"{seconds / previous:8.2f}"
        print(f"  {rows:>12,} {keys:>10,} {seconds:10.3f}   {ratio}")
        previous = seconds


def main(argv=None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args(argv)
    logging.disable(logging.INFO)
    lookup = make_lookup()
    bench_case("keyed", "key", 1_000_000, args.repeat, lookup)
    bench_case("per row", None, 100_000, args.repeat, lookup)


if __name__ == "__main__":
    main()
