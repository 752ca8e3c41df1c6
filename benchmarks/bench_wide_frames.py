"""Time `snapshots.create` of wide frames: the chart summary and profile work per column should grow
with the columns, not with their square.

Run from the source tree after building the core:
    python benchmarks/bench_wide_frames.py [--rows 1000] [--columns 1000,4000] [--rounds 2]

Each width gets a bias dataset of `rows` rows of normal numbers (plus a protected attribute and a target)
and a snapshot without a model; the building of the dataset and the snapshot are timed apart, the best of
`--rounds` counts. Printed: one line per width, then the ratio of the snapshot's time at the widest frame
to that at the narrowest against the ratio of their widths. Target: 4 times the columns within 5 times
the time. The machine may be shared: compare the ratios, which are measured in one run.
"""
import argparse
import os
import sys
import time

os.environ.setdefault("VAXO_DSN", "sqlite:///:memory:")
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# Times per column: the widest frame may take at most this many times the narrowest per column.
TARGET_SLOWDOWN_PER_COLUMN = 5.0 / 4.0


def wide_frame(rows: int, columns: int):
    import numpy as np
    import pandas as pd

    rng = np.random.default_rng(columns)
    frame = pd.DataFrame(rng.normal(size=(rows, columns)), columns=[f"c{j}" for j in range(columns)])
    frame["group"] = rng.integers(0, 2, rows)
    frame["target"] = rng.integers(0, 2, rows)
    return frame


def timed(rows: int, columns: int, round_number: int):
    """(seconds to build the dataset, seconds to create its snapshot)."""
    import vaxo
    from vaxo import BiasDatasetBuilder
    from vaxo.biasparams import BiasParams

    frame = wide_frame(rows, columns)
    params = BiasParams("group", 1, 0, 1, 0)
    start = time.perf_counter()
    dataset = BiasDatasetBuilder.dataset(frame, label="target", bias_params=params, register_creation=False)
    built = time.perf_counter() - start
    project = vaxo.projects.open(f"wide frames {columns} {round_number} {os.getpid()}")
    start = time.perf_counter()
    project.snapshots.create(name="wide", dataset=dataset, model=None, bias_params=params)
    return built, time.perf_counter() - start


def main() -> int:
    import logging
    import warnings

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1000)
    parser.add_argument("--columns", default="1000,4000", help="widths, comma-separated, narrowest first")
    parser.add_argument("--rounds", type=int, default=2)
    args = parser.parse_args()
    logging.disable(logging.WARNING)
    warnings.simplefilter("ignore")
    widths = [int(width) for width in args.columns.split(",")]
    timed(args.rows, 10, 0)  # loads the libraries before the clock counts
    best = {}
    for columns in widths:
        runs = [timed(args.rows, columns, round_number) for round_number in range(args.rounds)]
        built, snapshot = min(run[0] for run in runs), min(run[1] for run in runs)
        best[columns] = snapshot
        print(f"{args.rows} rows x {columns:5d} columns: dataset {built:7.2f} s   snapshot {snapshot:7.2f} s", flush=True)
    narrow, wide = widths[0], widths[-1]
    ratio = best[wide] / best[narrow]
    target = TARGET_SLOWDOWN_PER_COLUMN * wide / narrow
    print(f"snapshot time x{ratio:.2f} for x{wide / narrow:.1f} the columns (target at most x{target:.2f})")
    return 0 if ratio <= target else 1


if __name__ == "__main__":
    sys.exit(main())
