"""Time the exploratory bias pipeline on one core and on several, in one run.

`BiasEDAPipeline` over the packaged sample ("adultdata", 32,000 rows) with its 8 text features as
the sensitive features and the pipeline's defaults: the target is categorical, so every node and
every consolidation of two segments is a Hellinger test whose p-value replays 1,000 of NumPy's
shuffles. Each thread count runs in a child process of its own (`VAXO_NUM_THREADS` is read once a
process); the children's summaries and NumPy generator states must be identical, and the table
prints the time of each and the speed-up over one thread.

    python benchmarks/bench_eda.py [--threads 1 8] [--rows N] [--min-samples 500]

With --scaling it times the pipeline with all its defaults (min_samples 1: a tree grown to single
rows) on continuous features of distinct values instead: one feature at each --sizes, then three
features at --wide-rows rows, and prints each growth exponent log(t2 / t1) / log(n2 / n1).

    python benchmarks/bench_eda.py --scaling [--sizes 2000 4000 8000 16000] [--wide-rows 30000]
"""
import argparse
import hashlib
import json
import math
import os
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]


def timed_run(dataset, features, **settings):
    """Runs the pipeline once: its time, and its number of segments and a digest of its results
    and of NumPy's generator afterwards."""
    import numpy as np

    from vaxo.pipelines.eda_pipeline import BiasEDAPipeline

    start = time.perf_counter()
    pipeline = BiasEDAPipeline(dataset, sensitive_features=features, **settings)
    pipeline.run()
    seconds = time.perf_counter() - start
    summary = pipeline.get_EDA_summary()
    digest = hashlib.sha256()
    for name, size, distance, pvalue, mask in summary.itertuples(index=False):
        digest.update(f"{name}|{size}|{float(distance).hex()}|{float(pvalue).hex()}|".encode())
        digest.update(np.asarray(mask, dtype=bool).tobytes())
    state = np.random.get_state()
    digest.update(state[1].tobytes() + str(state[2]).encode())
    return {"seconds": seconds, "segments": len(summary), "digest": digest.hexdigest()}


def child(rows, min_samples):
    """Runs the pipeline once; prints a JSON line with the time and a digest of the results."""
    sys.path.insert(0, str(ROOT))
    import logging

    from vaxo import SimpleDatasetBuilder, load_sample

    logging.disable(logging.INFO)
    adult = load_sample("adultdata")
    if rows:
        adult = adult.iloc[:rows]
    features = [c for c in adult.columns if adult[c].dtype == object and c != "income"]
    dataset = SimpleDatasetBuilder.from_dataframe(adult).build()
    result = timed_run(dataset, features, min_samples=min_samples)
    print(json.dumps(dict(result, features=len(features))))


def continuous_child(rows, features):
    """Runs the default pipeline on `features` continuous features of distinct values; prints a
    JSON line with the time, the number of segments and a digest of the results."""
    sys.path.insert(0, str(ROOT))
    import logging

    import numpy as np
    import pandas as pd

    from vaxo import SimpleDatasetBuilder

    logging.disable(logging.INFO)
    rng = np.random.default_rng(0)
    spans = {"age": (18, 90), "hours": (1, 99), "score": (-3, 3)}
    names = list(spans)[:features]
    frame = pd.DataFrame({name: rng.uniform(*spans[name], rows) for name in names})
    frame["label"] = np.where(rng.random(rows) < np.where(frame["age"] > 40, 0.6, 0.2), "yes", "no")
    dataset = SimpleDatasetBuilder.dataset(frame, label="label", cat_col=[], cont_col=names, id_col=[])
    print(json.dumps(timed_run(dataset, names)))


def scaling(sizes, wide_rows):
    runs = [(rows, 1) for rows in sizes] + ([(wide_rows, 3)] if wide_rows else [])
    print(f"{'rows':>8} {'features':>8} {'seconds':>10} {'exponent':>9} {'segments':>8}  results (digest)")
    previous = {}  # by the number of features: the last run's rows and seconds
    for rows, features in runs:
        command = [sys.executable, __file__, "--continuous-child", str(rows), str(features)]
        done = subprocess.run(command, check=True, capture_output=True, text=True)
        result = json.loads(done.stdout.strip().splitlines()[-1])
        exponent = ""
        if features in previous and rows != previous[features][0]:
            before_rows, before_seconds = previous[features]
            exponent = f"{math.log(result['seconds'] / before_seconds) / math.log(rows / before_rows):.2f}"
        print(f"{rows:>8} {features:>8} {result['seconds']:>10.1f} {exponent:>9} {result['segments']:>8}  "
              f"{result['digest'][:16]}", flush=True)
        previous[features] = (rows, result["seconds"])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 8])
    parser.add_argument("--rows", type=int, default=0, help="first N rows of the sample (0: all)")
    parser.add_argument("--min-samples", type=int, default=500)
    parser.add_argument("--scaling", action="store_true",
                        help="time the default pipeline on continuous features at several sizes")
    parser.add_argument("--sizes", type=int, nargs="+", default=[2000, 4000, 8000, 16000])
    parser.add_argument("--wide-rows", type=int, default=30000,
                        help="rows of the three-feature run of --scaling (0: none)")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--continuous-child", type=int, nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.rows, args.min_samples)
        return
    if args.continuous_child:
        continuous_child(*args.continuous_child)
        return
    if args.scaling:
        scaling(args.sizes, args.wide_rows)
        return
    results = {}
    for threads in args.threads:
        # One hash seed: the simplified segment names list sets of categories.
        env = dict(os.environ, VAXO_NUM_THREADS=str(threads), PYTHONHASHSEED="0")
        command = [sys.executable, __file__, "--child", "--rows", str(args.rows),
                   "--min-samples", str(args.min_samples)]
        done = subprocess.run(command, env=env, check=True, capture_output=True, text=True)
        results[threads] = json.loads(done.stdout.strip().splitlines()[-1])
    first = results[args.threads[0]]
    identical = all(r["digest"] == first["digest"] for r in results.values())
    print(f"BiasEDAPipeline, {first['features']} text features, "
          f"{args.rows or 'all'} rows, min_samples {args.min_samples}: "
          f"{first['segments']} segments, results identical across thread counts: {identical}")
    print(f"{'threads':>8} {'seconds':>10} {'speed-up':>9}  results (digest)")
    for threads, result in results.items():
        print(f"{threads:>8} {result['seconds']:>10.1f} {first['seconds'] / result['seconds']:>8.2f}x  "
              f"{result['digest'][:16]}")


if __name__ == "__main__":
    main()
