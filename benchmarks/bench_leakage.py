"""Time the leakage tests of `scan_target_leakage` over 1,000,000 rows x 50 features with 20 segments
against a straightforward loop of `np.corrcoef` per segment and feature.

Run from the source tree after building the core:
    taskset -c 0,1 python benchmarks/bench_leakage.py [--rows 1000000] [--repeat 3]

The dataset holds `rows` training rows of 50 continuous features and a binary target: feature j is
the target scaled by a factor that grows with j plus noise, so the correlations spread from about
0.02 to 0.97 and the last features leak. The scan runs once on the snapshot (its one segment holds
every training row); its time is printed whole.

Then the scan's test step (`TargetCustomMetricLeakageStep`, which measures a continuous feature
against a binary target with the point-biserial coefficient, Pearson's r) runs on 20 segments of
random rows, as many clusters would give. The reference reads the same arrays from the dataset and
calls `np.corrcoef(features[mask, j], target[mask])[0, 1]` for every segment and feature. The values
are checked equal (relative 1e-12) and the strict threshold test must decide alike. Printed: the best
time of each over `repeat` runs and their ratio (target 10 or more on 2 cores).
"""
import argparse
import logging
import os
import sys
import time
from pathlib import Path

if not os.environ.get("VAXO_DSN"):
    os.environ["VAXO_DSN"] = "sqlite:///:memory:"
sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

import vaxo  # noqa: E402
from vaxo.datasets import SimpleDatasetBuilder  # noqa: E402
from vaxo.pipeline import Pipeline  # noqa: E402
from vaxo.pipelines.pipeline_steps import TargetCustomMetricLeakageStep  # noqa: E402
from vaxo.store import Store  # noqa: E402

TARGET_RATIO = 10.0
FEATURES = 50
SEGMENTS = 20
THRESHOLD = 0.9


def make_frame(rows: int, seed: int = 0) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    target = rng.integers(0, 2, rows)
    frame = pd.DataFrame({f"x{j}": (j / 8) ** 2 * target + rng.normal(size=rows) for j in range(FEATURES)})
    frame["y"] = target
    return frame


def run_scan(dataset) -> float:
    snapshot = vaxo.projects.open(name="Leakage benchmark").snapshots.create(name="bench", dataset=dataset,
                                                                             model=None)
    start = time.perf_counter()
    snapshot.scan_target_leakage()
    return time.perf_counter() - start


def library_tests(dataset, masks):
    store = Store()
    store.dataset = dataset
    store.segment_masks = masks
    Pipeline("leakage", [TargetCustomMetricLeakageStep(group_threshold=1000)], store=store,
             issue_storage_limit=10**6).run()
    return store.target_leakage_data


def reference_tests(dataset, masks):
    data = dataset.features_training.to_numpy()
    target = dataset.target_training.to_numpy()
    values = []
    for mask in masks.values():
        segment_target = target[mask]
        for j in range(data.shape[1]):
            values.append(np.corrcoef(data[mask, j], segment_target)[0, 1])
    return values


def check_equal(rows, expected) -> None:
    assert len(rows) == len(expected) == SEGMENTS * FEATURES
    for row, value in zip(rows, expected):
        assert abs(row.issue_measure_value - value) <= 1e-12 * abs(value), (row, value)
        assert (row.issue_name != "no_issue") == (abs(value) > THRESHOLD), (row, value)
    assert any(row.issue_name != "no_issue" for row in rows)


def best_of(repeat: int, function, *args):
    best, result = float("inf"), None
    for _ in range(repeat):
        start = time.perf_counter()
        result = function(*args)
        best = min(best, time.perf_counter() - start)
    return best, result


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    logging.disable(logging.WARNING)

    frame = make_frame(args.rows)
    dataset = SimpleDatasetBuilder.dataset(frame, label="y", cat_col=[], cont_col=list(frame.columns[:-1]),
                                           train_valid_test_splits=(1.0, 0.0, 0.0), register_creation=False)
    scan_time = run_scan(dataset)
    clusters = np.random.default_rng(1).integers(0, SEGMENTS, dataset.number_of_training_samples)
    masks = {label: clusters == label for label in range(SEGMENTS)}
    library_time, rows = best_of(args.repeat, library_tests, dataset, masks)
    reference_time, expected = best_of(max(1, args.repeat - 1), reference_tests, dataset, masks)
    check_equal(rows, expected)

    ratio = reference_time / library_time
    print(f"scan_target_leakage: {dataset.number_of_training_samples:,} training rows x {FEATURES} features, "
          f"{SEGMENTS} segments")
    print(f"{'whole scan (once, one segment of all rows)':<46}{scan_time:>10.3f} s")
    print(f"{'leakage tests, np.corrcoef loop':<46}{reference_time:>10.3f} s")
    print(f"{'leakage tests, vaxo':<46}{library_time:>10.3f} s")
    print(f"{'speed-up':<46}{ratio:>10.1f} x   (target {TARGET_RATIO:.0f} x or more)")
    print("results equal: yes")
    return 0 if ratio >= TARGET_RATIO else 1


if __name__ == "__main__":
    sys.exit(main())
