"""Time the root-cause drift and bias scans on 1,000,000 rows, and against the plain transcription.

Run from the source tree after building the core:
    taskset -c 0,1 python benchmarks/bench_rca.py [--rows 1000000] [--sample-rows 100000]

The data (seeded): 50 features, 40 continuous (normal values rounded to 2 decimals, so with ties)
named c0 to c39 and 10 categorical k0 to k9 of 2 to 20 levels. The comparison frame of the drift scan
is drawn alike, and its c0 is shifted by 1.5 in the rows where k0 is 1 and c1 above 0.5. The bias
frame adds a protected group and a binary target; the predictions equal the target but in the
unprivileged rows where k1 is 0, whose positive predictions are mostly turned negative.

1. `scan_drift_metrics_rca` with psi and Jensen-Shannon over all 50 features of two datasets of
   `rows` rows: one tree per feature and measure. The whole scan is timed once.
2. `scan_bias_metrics_rca` (demographic parity and equal opportunity, each as the difference between
   the groups) over a bias dataset whose `rows` rows are all validation rows, the predictions being
   a column of the dataset. The whole scan is timed once.
3. The same two scans on a `sample-rows` sample of 6 features (c0, c1, c2, k0, k1, k2) against the
   written-out search of tests/reference/rca.py: every tree grown anew, a measure call per candidate.
   The results (segments, issues, aggregates) must be equal; the ratio of the times is printed
   (target 20 or more).

Times are wall-clock seconds of one run (the scans record themselves into an in-memory database).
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
from tests import rca_support  # noqa: E402
from tests.reference import rca  # noqa: E402
from vaxo.biasparams import BiasParams  # noqa: E402
from vaxo.datasets import BiasDatasetBuilder, SimpleDatasetBuilder  # noqa: E402
from vaxo.drift_measures import jensen_shannon, psi  # noqa: E402
from vaxo.metrics import demographic_parity, equal_opportunity  # noqa: E402

TARGET_SECONDS = 60.0
TARGET_RATIO = 20.0
CONTINUOUS = [f"c{j}" for j in range(40)]
CATEGORICAL = [f"k{j}" for j in range(10)]
SAMPLE_FEATURES = ["c0", "c1", "c2", "k0", "k1", "k2"]
DRIFT_MEASURES = ["psi", "jensen_shannon"]
BIAS_METRICS = ["demographic_parity", "equal_opportunity"]
BIAS = BiasParams(protected="group", privileged=[1], unprivileged=[0], positive_outcome_label=1,
                  negative_outcome_label=0)


def features_frame(rows: int, seed: int, drift: bool = False) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({name: np.round(rng.normal(size=rows), 2) for name in CONTINUOUS})
    for j, name in enumerate(CATEGORICAL):
        frame[name] = rng.integers(0, 2 + 2 * j, rows)
    if drift:
        shifted = ((frame["k0"] == 1) & (frame["c1"] > 0.5)).to_numpy()
        frame.loc[shifted, "c0"] += 1.5
    return frame


def bias_frame(rows: int, seed: int) -> pd.DataFrame:
    frame = features_frame(rows, seed)
    rng = np.random.default_rng(seed + 1)
    frame["group"] = rng.integers(0, 2, rows)
    frame["y"] = (frame["c2"].to_numpy() + rng.normal(0, 0.5, rows) > 0).astype(int)
    prediction = frame["y"].to_numpy().copy()
    biased = ((frame["group"] == 0) & (frame["k1"] == 0)).to_numpy() & (rng.random(rows) < 0.7)
    prediction[biased] = 0
    frame["prediction"] = prediction
    return frame


def drift_snapshot(base: pd.DataFrame, comparison: pd.DataFrame):
    continuous = [c for c in CONTINUOUS if c in base.columns]
    categorical = [c for c in CATEGORICAL if c in base.columns]
    datasets = [SimpleDatasetBuilder.dataset(frame, cat_col=categorical, cont_col=continuous,
                                             train_valid_test_splits=(1.0, 0.0, 0.0), register_creation=False)
                for frame in (base, comparison)]
    project = vaxo.projects.open(name="Root-cause benchmark")
    return project.snapshots.create(name="drift", dataset=datasets[0], comparison_dataset=datasets[1], model=None)


def bias_snapshot(frame: pd.DataFrame):
    features = [c for c in frame.columns if c not in ("y", "prediction", "group")]
    dataset = BiasDatasetBuilder.datasets(
        validation_features=frame, label="y", prediction="prediction",
        cat_col=[c for c in features if c in CATEGORICAL], cont_col=[c for c in features if c in CONTINUOUS],
        bias_params=BIAS, register_creation=False)
    project = vaxo.projects.open(name="Root-cause benchmark")
    return project.snapshots.create(name="bias", dataset=dataset, model=None, bias_params=BIAS)


def timed(function, *args, **kwargs):
    start = time.perf_counter()
    result = function(*args, **kwargs)
    return time.perf_counter() - start, result


def drift_scan(snapshot):
    return snapshot.scan_drift_metrics_rca(drift_measures=DRIFT_MEASURES)


def bias_scan(snapshot):
    return snapshot.scan_bias_metrics_rca(metric_filter=BIAS_METRICS, thresholds={
        "demographic_parity": [0.0, 0.1], "equal_opportunity": [0.0, 0.1]})


class DatasetPredictions:
    """The dataset's own predictions, in the shape of a model for the reference search."""

    def __init__(self, dataset):
        self.predictions = np.asarray(dataset.prediction_validation)

    def predict(self, _):
        return self.predictions


def reference_drift(snapshot, base, comparison):
    return rca_support.reference_drift(base, comparison, snapshot.dataset, list(snapshot.dataset.feature_names),
                                       [psi, jensen_shannon], interval=(0.0, 0.2), ignore_lower=True,
                                       ignore_upper=False)


def reference_bias(snapshot):
    dataset = snapshot.dataset
    return rca_support.reference_metric(dataset, DatasetPredictions(dataset), [demographic_parity, equal_opportunity],
                                        use_metric_diff=True, interval=(0.0, 0.1), ignore_lower=True,
                                        ignore_upper=False)


def show(name: str, seconds: float, note: str = "") -> None:
    print(f"{name:<58}{seconds:>10.3f} s  {note}")


def against_reference(name: str, scan, snapshot, reference, *frames) -> bool:
    """Print the times of the scan and of the written-out search and their ratio; whether both agree
    and the ratio reaches its target."""
    library_seconds, found = timed(scan, snapshot)
    reference_seconds, expected = timed(reference, snapshot, *frames)
    equal = rca.library_result(*found) == expected
    ratio = reference_seconds / library_seconds
    show(f"{name}, written-out search", reference_seconds)
    show(f"{name}, vaxo", library_seconds,
         f"ratio {ratio:.1f} x (target {TARGET_RATIO:.0f}); results equal: {'yes' if equal else 'NO'}")
    return equal and ratio >= TARGET_RATIO


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--sample-rows", type=int, default=100_000)
    args = parser.parse_args()
    logging.disable(logging.WARNING)
    ok = True

    print(f"root-cause scans, {args.rows:,} rows x {len(CONTINUOUS) + len(CATEGORICAL)} features")
    drift = drift_snapshot(features_frame(args.rows, 0), features_frame(args.rows, 1, drift=True))
    seconds, (segments, issues, _) = timed(drift_scan, drift)
    found = sorted(set(issues["feature"]))
    show("scan_drift_metrics_rca, psi + Jensen-Shannon", seconds,
         f"(target {TARGET_SECONDS:.0f} s; {len(segments)} segments, issues on {len(found)} features, "
         f"c0 among them: {'yes' if 'c0' in found else 'NO'})")
    ok &= seconds < TARGET_SECONDS and "c0" in found
    del drift
    bias = bias_snapshot(bias_frame(args.rows, 2))
    seconds, (segments, issues, _) = timed(bias_scan, bias)
    rules = set(segments.loc[issues["segment"], "business_rule"])
    show("scan_bias_metrics_rca, parity + opportunity", seconds,
         f"(target {TARGET_SECONDS:.0f} s; {len(segments)} segments, {len(issues)} issues)")
    ok &= seconds < TARGET_SECONDS and any("`k1`" in rule for rule in rules)
    del bias

    print(f"against the written-out search, {args.sample_rows:,} rows x {len(SAMPLE_FEATURES)} features")
    base = features_frame(args.sample_rows, 3)[SAMPLE_FEATURES]
    comparison = features_frame(args.sample_rows, 4, drift=True)[SAMPLE_FEATURES]
    drift = drift_snapshot(base, comparison)
    ok &= against_reference("scan_drift_metrics_rca", drift_scan, drift, reference_drift, base, comparison)
    frame = bias_frame(args.sample_rows, 5)[SAMPLE_FEATURES + ["group", "y", "prediction"]]
    ok &= against_reference("scan_bias_metrics_rca", bias_scan, bias_snapshot(frame), reference_bias)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
