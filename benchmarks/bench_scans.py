"""Time `scan_bias_metrics` on 1,000,000 rows with 5 protected groups against the same metrics in plain pandas.

Run from the source tree after building the core:
    python benchmarks/bench_scans.py [--rows 1000000] [--repeat 5] [--no-file-database]

The snapshot's bias dataset holds every row as validation data, with the precalculated predictions
of a model in its prediction column (no model to call); group 0 of the protected attribute is
privileged, groups 1 to 4 unprivileged. The scan tests the four bias metrics that come from
outcome counts (demographic parity, equal odds TPR and TNR, equal opportunity); the neighbour-based
individual fairness is left out, since both sides would spend their time in the same scikit-learn
neighbour search.

The reference computes each metric the straightforward pandas way, one group-by of the frame per
metric, and its values are checked equal to the scan's. Printed: the best time of each over
`repeat` runs, their ratio (target 5 or more), and the share of the scan's time spent outside the
metric computation: the snapshot's checks, the scan's events and records and the pipeline around
the metrics (target below 30 %).

The records go to an in-memory SQLite database, which measures the library's own work; the targets
are judged there. The same measurement is then repeated in a new process whose records go to a
SQLite file in a temporary folder: each scan commits twice (its start and its findings), and the
disk's commit latency is added to the time outside the metric computation.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

# The database must be chosen before vaxo loads.
if not os.environ.get("VAXO_DSN"):
    os.environ["VAXO_DSN"] = "sqlite:///:memory:"

import logging  # noqa: E402

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

import vaxo  # noqa: E402
from vaxo.biasparams import BiasParams  # noqa: E402
from vaxo.pipelines import identify_metric_issues_pipeline as metric_scans  # noqa: E402

TARGET_RATIO = 5.0
TARGET_OUTSIDE_SHARE = 0.30
METRICS = ["demographic_parity", "equal_odds_tpr", "equal_odds_tnr", "equal_opportunity"]
PRIVILEGED = [0]
UNPRIVILEGED = [1, 2, 3, 4]
THRESHOLDS = {name: (0.0, 0.05) for name in METRICS}


def make_frame(rows: int, seed: int = 0) -> pd.DataFrame:
    """Two features, 5 protected groups of unequal size, a label and predictions that favour group 0."""
    rng = np.random.default_rng(seed)
    group = rng.choice(5, size=rows, p=[0.4, 0.25, 0.15, 0.12, 0.08])
    x1 = rng.normal(size=rows)
    label = (x1 + rng.normal(scale=0.8, size=rows) > 0.5).astype(np.int64)
    predicted = (x1 + 0.3 * (group == 0) + rng.normal(scale=0.6, size=rows) > 0.5).astype(np.int64)
    return pd.DataFrame({"x1": x1, "x2": rng.integers(0, 10, rows).astype(float), "group": group,
                         "label": label, "predicted": predicted})


def pandas_bias_metrics(frame: pd.DataFrame) -> dict:
    """Each metric per group with a group-by, then privileged against unprivileged, as a pandas user writes it."""
    privileged = frame["group"].isin(PRIVILEGED)
    sides = np.where(privileged, "privileged", np.where(frame["group"].isin(UNPRIVILEGED), "unprivileged", "other"))

    def rate(rows: pd.Series, by) -> pd.Series:
        return rows.groupby(by).mean()

    positive_rate = rate(frame["predicted"] == 1, sides)
    label_positive = frame["label"] == 1
    label_negative = frame["label"] == 0
    tpr = rate(frame.loc[label_positive, "predicted"] == 1, sides[label_positive.to_numpy()])
    tnr = rate(frame.loc[label_negative, "predicted"] == 0, sides[label_negative.to_numpy()])
    opportunity = rate(frame.loc[label_positive, "predicted"] == 1, sides[label_positive.to_numpy()])

    def gap(values: pd.Series) -> float:
        return abs(values["privileged"] - values["unprivileged"])

    return {"demographic_parity": gap(positive_rate), "equal_odds_tpr": gap(tpr), "equal_odds_tnr": gap(tnr),
            "equal_opportunity": gap(opportunity)}


class MetricTimer:
    """Adds up the time spent in the bias scan's metric computation."""

    def __init__(self):
        self.seconds = 0.0
        self._execute = metric_scans.CalculateBiasMetrics.execute

    def __enter__(self):
        timer = self

        def timed(step, log, pipeline, **kwargs):
            start = time.perf_counter()
            try:
                return timer._execute(step, log, pipeline, **kwargs)
            finally:
                timer.seconds += time.perf_counter() - start

        metric_scans.CalculateBiasMetrics.execute = timed
        return self

    def __exit__(self, *exc):
        metric_scans.CalculateBiasMetrics.execute = self._execute


def best_of(repeat: int, run):
    times, result = [], None
    for _ in range(repeat):
        start = time.perf_counter()
        result = run()
        times.append(time.perf_counter() - start)
    return min(times), result


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--no-file-database", action="store_true", help="skip the run with records in a file")
    args = parser.parse_args()
    logging.getLogger("vaxo").setLevel(logging.ERROR)

    frame = make_frame(args.rows)
    bias_params = BiasParams(protected="group", privileged=PRIVILEGED, unprivileged=UNPRIVILEGED,
                             positive_outcome_label=1, negative_outcome_label=0)
    start = time.perf_counter()
    dataset = vaxo.BiasDatasetBuilder.datasets(validation_features=frame, label="label", prediction="predicted",
                                               bias_params=bias_params, cat_col=["x2"], cont_col=["x1"])
    snapshot = vaxo.projects.open("Scan benchmark").snapshots.create(
        name=f"{args.rows} rows", dataset=dataset, model=None, bias_params=bias_params)
    setup = time.perf_counter() - start

    def scan():
        return snapshot.scan_bias_metrics(THRESHOLDS, metric_filter=METRICS)

    scan()  # warm-up: tables, first queries
    reference_time, reference = best_of(args.repeat, lambda: pandas_bias_metrics(frame))
    scan_times, metric_times = [], []
    for _ in range(args.repeat):
        with MetricTimer() as timer:
            seconds, (_, issues, aggregates) = best_of(1, scan)
        scan_times.append(seconds)
        metric_times.append(timer.seconds)
    best = int(np.argmin(scan_times))
    scan_time, metric_time = scan_times[best], metric_times[best]

    found = dict(zip(issues["metric"].map(lambda metric: metric.__name__), issues["metric_value"]))
    assert len(aggregates) == len(METRICS) and set(found) <= set(METRICS)
    for name in METRICS:
        assert name in found, f"{name} is within its bounds; the benchmark's data should make it an issue"
        assert abs(found[name] - reference[name]) <= 1e-12 * max(1.0, abs(reference[name])), name

    ratio = reference_time / scan_time
    outside = (scan_time - metric_time) / scan_time
    database = "in memory" if ":memory:" in os.environ["VAXO_DSN"] else "in a SQLite file"
    print(f"{args.rows} rows, 5 protected groups, {len(METRICS)} bias metrics, records {database} "
          f"(dataset and snapshot made once in {setup:.2f} s)")
    print(f"{'':<32}{'seconds':>10}")
    print(f"{'pandas group-by per metric':<32}{reference_time:>10.4f}")
    print(f"{'scan_bias_metrics':<32}{scan_time:>10.4f}")
    print(f"{'  of which metric computation':<32}{metric_time:>10.4f}")
    print(f"speed-up: {ratio:.1f} (target at least {TARGET_RATIO:g})")
    print(f"share of the scan outside the metric computation: {outside:.1%} "
          f"(target below {TARGET_OUTSIDE_SHARE:.0%})")
    met = ratio >= TARGET_RATIO and outside < TARGET_OUTSIDE_SHARE
    if not args.no_file_database:
        print()
        with tempfile.TemporaryDirectory() as folder:
            env = {**os.environ, "VAXO_DSN": "sqlite:///" + os.path.join(folder, "scans.db")}
            command = [sys.executable, __file__, "--rows", str(args.rows), "--repeat", str(args.repeat),
                       "--no-file-database"]
            subprocess.run(command, env=env, check=False)
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
