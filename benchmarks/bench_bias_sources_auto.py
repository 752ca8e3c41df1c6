"""Time `scan_bias_sources(auto=True)` with its default minimum segment size (2 % of the training
rows, a float) against the same scan given that size as a whole number, at several sizes.

Run from the source tree after building the core:
    python benchmarks/bench_bias_sources_auto.py [--rows 10000 100000 1000000]

The frame is `bench_bias_sources.make_frame`'s: 20 features (10 continuous, 10 categorical), a
protected attribute with three values and a label, split 80/20 into training and validation rows;
the snapshot's model is a logistic regression fitted beforehand. For each size the scan runs once
with its defaults and once with ``minimum_segment_size`` given as the integer ceiling of the
default; where the default is whole the two must find the same segments and issues. Printed: both
times, their ratio (target: the default within 1.2 x of the integer size) and the growth exponent of
the default call between sizes (target: rows ** 1.2 or better).
"""
import argparse
import logging
import math
import os
import sys
import time
from pathlib import Path

if not os.environ.get("VAXO_DSN"):
    os.environ["VAXO_DSN"] = "sqlite:///:memory:"
sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
sys.path.insert(0, str(Path(__file__).resolve().parent))

import pandas as pd  # noqa: E402
from sklearn.linear_model import LogisticRegression  # noqa: E402

import vaxo  # noqa: E402
from bench_bias_sources import PARAMS, make_frame  # noqa: E402
from vaxo.datasets import BiasDatasetBuilder  # noqa: E402
from vaxo.model import Model  # noqa: E402

TARGET_RATIO = 1.2
TARGET_GROWTH = 1.2


def snapshot_of(rows: int):
    frame = make_frame(rows)
    dataset = BiasDatasetBuilder.dataset(frame, label="label", bias_params=PARAMS,
                                         cat_col=[f"c{i}" for i in range(10)],
                                         cont_col=[f"x{i}" for i in range(10)],
                                         train_valid_test_splits=(0.8, 0.2, 0.0),
                                         register_creation=False)
    estimator = LogisticRegression(max_iter=500).fit(dataset.features_training, dataset.target_training)
    model = Model(model_architecture=estimator, model_fitted=estimator)
    return vaxo.projects.open(name="Bias-source auto benchmark").snapshots.create(
        name="bench", dataset=dataset, model=model, bias_params=PARAMS)


def timed(snapshot, **arguments):
    start = time.perf_counter()
    result = snapshot.scan_bias_sources(auto=True, **arguments)
    return time.perf_counter() - start, result


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, nargs="+", default=[10_000, 100_000, 1_000_000])
    args = parser.parse_args()
    logging.disable(logging.WARNING)

    ok, previous = True, None
    print(f"{'rows':>10} {'default size':>14} {'default s':>10} {'int size s':>11} {'ratio':>7} "
          f"{'growth':>7}")
    for rows in args.rows:
        snapshot = snapshot_of(rows)
        default = 0.02 * snapshot.dataset.number_of_training_samples
        default_time, found = timed(snapshot)
        int_time, found_int = timed(snapshot, minimum_segment_size=math.ceil(default))
        if float(default).is_integer():
            for a, b in zip(found[:2], found_int[:2]):
                pd.testing.assert_frame_equal(a.reset_index(drop=True), b.reset_index(drop=True))
        ratio = default_time / int_time
        growth = ""
        if previous is not None:
            exponent = math.log(default_time / previous[1]) / math.log(rows / previous[0])
            growth = f"{exponent:.2f}"
            ok &= exponent <= TARGET_GROWTH
        previous = (rows, default_time)
        ok &= ratio <= TARGET_RATIO
        print(f"{rows:>10,} {default:>14g} {default_time:>10.2f} {int_time:>11.2f} {ratio:>7.2f} "
              f"{growth:>7}   ({len(found[0])} segments, {len(found[1])} issues)")
    print(f"targets: ratio <= {TARGET_RATIO}, growth <= rows ** {TARGET_GROWTH}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
