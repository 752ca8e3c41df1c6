"""Time the bias scans with their default metrics, individual fairness included, against the same scans without it.

Run from the source tree after building the core:
    python benchmarks/bench_fairness.py [--rca-rows 20000] [--rows 1000000] [--kernel-rows 100000]

1. `scan_bias_metrics_rca` with its defaults (the five bias metrics, individual_fairness among them)
   against the same scan with the four metrics counted from outcomes, over the 6-feature bias frame of
   benchmarks/bench_rca.py (3 continuous columns rounded to 2 decimals, 3 integer columns of 2 to 6
   levels) with `rca-rows` validation rows. Target: the default scan within 20 times the other.
2. `scan_bias_metrics` with its defaults against the same scan without individual_fairness, over the
   frame of benchmarks/bench_scans.py (a continuous and a 10-level feature, 5 protected groups) with
   `rows` validation rows. Target: within 5 times.
3. individual_fairness itself on `kernel-rows` rows of each frame against scikit-learn's
   StandardScaler and ball tree and NumPy's means (the written-out metric, equal distances ordered
   by row number), values equal.

Times are wall-clock seconds of one run of each, measured in one process; the ratios are what the
targets judge (the machine may be shared).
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
sys.path.insert(0, str(Path(__file__).resolve().parent))

import numpy as np  # noqa: E402
from sklearn.neighbors import NearestNeighbors  # noqa: E402
from sklearn.preprocessing import StandardScaler  # noqa: E402

import bench_rca  # noqa: E402
import bench_scans  # noqa: E402
import vaxo  # noqa: E402
from vaxo.biasparams import BiasParams  # noqa: E402
from vaxo.metrics import individual_fairness  # noqa: E402

COUNTED = ["demographic_parity", "equal_odds_tpr", "equal_odds_tnr", "equal_opportunity"]
RCA_TARGET = 20.0
PLAIN_TARGET = 5.0


def timed(function, *args, **kwargs):
    start = time.perf_counter()
    result = function(*args, **kwargs)
    return time.perf_counter() - start, result


def show(name: str, seconds: float, note: str = "") -> None:
    print(f"{name:<62}{seconds:>10.3f} s  {note}")


def written_out(data, pred):
    """individual_fairness as its definition reads, through scikit-learn and NumPy: each row's 15
    nearest rows from scikit-learn's ball tree, ordered by their squared distance and then by row
    number (the library's tie rule), the first 5 averaged. Equal distances beyond the 15th row, which
    this cannot order, do not occur in these frames' searches."""
    data, pred = np.asarray(data), np.asarray(pred)
    scaled = StandardScaler().fit_transform(data)
    rows = NearestNeighbors(n_neighbors=15, algorithm="ball_tree").fit(scaled).kneighbors(
        scaled, return_distance=False)
    gaps = scaled[rows] - scaled[:, None, :]
    squared = np.zeros(rows.shape)
    for j in range(scaled.shape[1]):  # summed in column order, as the rule sums
        squared += gaps[:, :, j] * gaps[:, :, j]
    nearest = np.take_along_axis(rows, np.lexsort((rows, squared)), axis=1)[:, :5]
    return round(float(1 - np.mean(np.abs(pred - pred[nearest].mean(axis=1)))), 2)


def compare_scans(name: str, with_fairness, without, target: float) -> bool:
    plain_seconds, _ = timed(without)
    default_seconds, _ = timed(with_fairness)
    ratio = default_seconds / plain_seconds
    show(f"{name}, without individual_fairness", plain_seconds)
    show(f"{name}, defaults", default_seconds, f"ratio {ratio:.1f} x (target at most {target:.0f})")
    return ratio <= target


def compare_kernel(name: str, data, pred) -> bool:
    reference_seconds, expected = timed(written_out, data, pred)
    kernel_seconds, found = timed(individual_fairness, data=data, pred=pred)
    equal = found["individual_fairness"] == expected
    show(f"individual_fairness, {name}, scikit-learn", reference_seconds)
    show(f"individual_fairness, {name}, vaxo", kernel_seconds,
         f"speed-up {reference_seconds / kernel_seconds:.1f} x; values equal: {'yes' if equal else 'NO'}")
    return equal


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rca-rows", type=int, default=20_000)
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--kernel-rows", type=int, default=100_000)
    args = parser.parse_args()
    logging.disable(logging.WARNING)
    ok = True

    print(f"root-cause bias scan, {args.rca_rows:,} rows x {len(bench_rca.SAMPLE_FEATURES)} features")
    frame = bench_rca.bias_frame(args.rca_rows, 5)[bench_rca.SAMPLE_FEATURES + ["group", "y", "prediction"]]
    snapshot = bench_rca.bias_snapshot(frame)
    ok &= compare_scans("scan_bias_metrics_rca", snapshot.scan_bias_metrics_rca,
                        lambda: snapshot.scan_bias_metrics_rca(metric_filter=COUNTED), RCA_TARGET)

    print(f"bias scan, {args.rows:,} rows x 2 features, 5 protected groups")
    frame = bench_scans.make_frame(args.rows)
    params = BiasParams(protected="group", privileged=bench_scans.PRIVILEGED,
                        unprivileged=bench_scans.UNPRIVILEGED, positive_outcome_label=1, negative_outcome_label=0)
    dataset = vaxo.BiasDatasetBuilder.datasets(validation_features=frame, label="label", prediction="predicted",
                                               bias_params=params, cat_col=["x2"], cont_col=["x1"],
                                               register_creation=False)
    snapshot = vaxo.projects.open("Fairness benchmark").snapshots.create(
        name="plain", dataset=dataset, model=None, bias_params=params)
    ok &= compare_scans("scan_bias_metrics", lambda: snapshot.scan_bias_metrics(None),
                        lambda: snapshot.scan_bias_metrics(None, metric_filter=COUNTED), PLAIN_TARGET)

    print(f"the metric alone, {args.kernel_rows:,} rows")
    rca = bench_rca.bias_frame(args.kernel_rows, 7)
    ok &= compare_kernel("6 features", rca[bench_rca.SAMPLE_FEATURES], rca["prediction"].to_numpy())
    plain = bench_scans.make_frame(args.kernel_rows, 8)
    ok &= compare_kernel("2 features", plain[["x1", "x2"]], plain["predicted"].to_numpy())
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
