"""Time the exploratory bias pipeline on one core and on several, in one run.

`BiasEDAPipeline` over the packaged sample ("adultdata", 32,000 rows) with its 8 text features as
the sensitive features and the pipeline's defaults: the target is categorical, so every node and
every consolidation of two segments is a Hellinger test whose p-value replays 1,000 of NumPy's
shuffles. Each thread count runs in a child process of its own (`VAXO_NUM_THREADS` is read once a
process); the children's summaries and NumPy generator states must be identical, and the table
prints the time of each and the speed-up over one thread.

    python benchmarks/bench_eda.py [--threads 1 8] [--rows N] [--min-samples 500]
"""
import argparse
import hashlib
import json
import os
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]


def child(rows, min_samples):
    """Runs the pipeline once; prints a JSON line with the time and a digest of the results."""
    sys.path.insert(0, str(ROOT))
    import logging

    import numpy as np

    from vaxo import SimpleDatasetBuilder, load_sample
    from vaxo.pipelines.eda_pipeline import BiasEDAPipeline

    logging.disable(logging.INFO)
    adult = load_sample("adultdata")
    if rows:
        adult = adult.iloc[:rows]
    features = [c for c in adult.columns if adult[c].dtype == object and c != "income"]
    dataset = SimpleDatasetBuilder.from_dataframe(adult).build()
    start = time.perf_counter()
    pipeline = BiasEDAPipeline(dataset, sensitive_features=features, min_samples=min_samples)
    pipeline.run()
    seconds = time.perf_counter() - start
    summary = pipeline.get_EDA_summary()
    digest = hashlib.sha256()
    for name, size, distance, pvalue, mask in summary.itertuples(index=False):
        digest.update(f"{name}|{size}|{float(distance).hex()}|{float(pvalue).hex()}|".encode())
        digest.update(np.asarray(mask, dtype=bool).tobytes())
    state = np.random.get_state()
    digest.update(state[1].tobytes() + str(state[2]).encode())
    print(json.dumps({"seconds": seconds, "segments": len(summary), "digest": digest.hexdigest(),
                      "features": len(features)}))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 8])
    parser.add_argument("--rows", type=int, default=0, help="first N rows of the sample (0: all)")
    parser.add_argument("--min-samples", type=int, default=500)
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.rows, args.min_samples)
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
