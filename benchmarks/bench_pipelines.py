"""Profile a baseline `DataPipeline` run over 1,000,000 rows with a precalculated model.

Run from the source tree after building the core:
    python benchmarks/bench_pipelines.py [--rows 1000000] [--repeat 3]

The bias dataset holds 80 % of the rows for training and 20 % for validation: four continuous features,
two categorical ones, a protected attribute with two groups and a label. The model is a
`PrecalculatedModel` that looks its predictions up in a frame of every row's features, so nothing is
trained. The pipeline runs its four default steps (fit, metrics per group, KPIs, binning) with the
metrics accuracy, equal opportunity and demographic parity.

The pipelines are orchestration: their cost should be the model and the metric kernels. The run is
profiled with cProfile and its time is split into the model's predictions (`PrecalculatedModel.predict`),
the compiled metric kernels (outcome counts and group flags) and everything else: the pipeline and its
steps, the binning (its compiled kernels listed apart) and the binned dataset it builds (whose checksums,
computed by the compiled checksum kernel, are listed apart too). Printed: the
best wall time of an unprofiled run over `repeat` runs, and the profile's shares (target: at most a
fifth outside the model and the metric kernels), of the quickest of `repeat` profiled runs.
"""
import argparse
import cProfile
import logging
import os
import pstats
import sys
import time

if not os.environ.get("VAXO_DSN"):
    os.environ["VAXO_DSN"] = "sqlite:///:memory:"

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from vaxo.biasparams import BiasParams  # noqa: E402
from vaxo.datasets import BiasDatasetBuilder  # noqa: E402
from vaxo.metrics import accuracy, demographic_parity, equal_opportunity  # noqa: E402
from vaxo.model import PrecalculatedModel  # noqa: E402
from vaxo.pipelines import DataPipeline  # noqa: E402

TARGET_OUTSIDE_SHARE = 0.20
METRIC_KERNELS = ("outcome_counts_int", "outcome_counts_float", "group_flags_int", "group_flags_float")
BINNING_KERNELS = ("quantiles", "edges_below")
CHECKSUM_KERNELS = ("frame_checksum",)
CONTINUOUS = ["x1", "x2", "x3", "x4"]
CATEGORICAL = ["c1", "c2"]


def make_frame(rows: int, seed: int = 0) -> pd.DataFrame:
    """Features, a protected "group" (1 privileged), a label and the precalculated predictions."""
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({
        "x1": rng.normal(size=rows),
        "x2": rng.exponential(size=rows),
        "x3": rng.integers(18, 90, rows).astype(float),
        "x4": np.round(rng.normal(50, 10, rows), 1),
        "c1": rng.integers(0, 8, rows),
        "c2": rng.integers(0, 3, rows),
        "group": rng.integers(0, 2, rows),
    })
    frame["label"] = (frame["x1"] + 0.5 * frame["group"] + rng.normal(scale=0.8, size=rows) > 0.5).astype(np.int64)
    frame["predicted"] = (frame["x1"] + 0.8 * frame["group"] + rng.normal(scale=0.6, size=rows) > 0.5).astype(
        np.int64)
    return frame


def build(rows: int):
    frame = make_frame(rows)
    bias_params = BiasParams(protected="group", privileged=1, unprivileged=0, positive_outcome_label=1,
                             negative_outcome_label=0)
    dataset = BiasDatasetBuilder.dataset(
        frame.drop(columns="predicted"), label="label", bias_params=bias_params, cat_col=CATEGORICAL,
        cont_col=CONTINUOUS, train_valid_test_splits=(0.8, 0.2, 0.0), register_creation=False)
    model = PrecalculatedModel(frame[CONTINUOUS + CATEGORICAL + ["predicted"]], prediction_label="predicted")
    return dataset, bias_params, model


def baseline_run(dataset, bias_params, model) -> DataPipeline:
    pipeline = DataPipeline(dataset=dataset, bias_params=bias_params, model=model,
                            metrics=[accuracy, equal_opportunity, demographic_parity])
    pipeline.run()
    return pipeline


def profile_shares(dataset, bias_params, model):
    """Seconds of the profiled run: total, in the model, in the metric kernels, in the binning kernels, in
    the checksum kernel (the binned dataset's checksums)."""
    profiler = cProfile.Profile()
    profiler.enable()
    baseline_run(dataset, bias_params, model)
    profiler.disable()
    stats = pstats.Stats(profiler).stats
    total = model_time = metric_time = binning_time = checksum_time = 0.0
    for (filename, _, function), (_, _, own, cumulative, _) in stats.items():
        total += own
        kernel = function.strip("<>{}").split(".")[-1] if "vaxo._native" in function else None
        if function == "predict" and filename.endswith(os.path.join("vaxo", "model.py")):
            model_time += cumulative
        elif kernel in METRIC_KERNELS:
            metric_time += own
        elif kernel in BINNING_KERNELS:
            binning_time += own
        elif kernel in CHECKSUM_KERNELS:
            checksum_time += own
    return total, model_time, metric_time, binning_time, checksum_time


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    logging.getLogger("vaxo").setLevel(logging.ERROR)

    start = time.perf_counter()
    dataset, bias_params, model = build(args.rows)
    setup = time.perf_counter() - start
    baseline_run(dataset, bias_params, model)  # warm-up
    times = []
    for _ in range(args.repeat):
        start = time.perf_counter()
        pipeline = baseline_run(dataset, bias_params, model)
        times.append(time.perf_counter() - start)
    assert pipeline.get_diff_metrics()[pipeline.name] and pipeline.store.get("binned_dataset", None) is not None

    # Other processes on the machine slow the compiled kernels' threads: the quickest profiled run counts.
    total, model_time, metric_time, binning_time, checksum_time = min(
        (profile_shares(dataset, bias_params, model) for _ in range(args.repeat)), key=lambda shares: shares[0])
    outside = total - model_time - metric_time
    share = outside / total
    print(f"{args.rows} rows ({dataset.number_of_training_samples} training, "
          f"{dataset.number_of_validation_samples} validation), dataset and model made in {setup:.2f} s")
    print(f"baseline run, best of {args.repeat} unprofiled: {min(times):.3f} s")
    print(f"{f'quickest of {args.repeat} profiled runs':<50}{'seconds':>10}{'share':>9}")
    for label, seconds in [
        ("total", total),
        ("model predictions", model_time),
        ("metric kernels", metric_time),
        ("outside the model and the metric kernels", outside),
        ("  of which binning kernels", binning_time),
        ("  of which the binned dataset's checksum kernel", checksum_time),
        ("  of which Python", outside - binning_time - checksum_time),
    ]:
        print(f"{label:<50}{seconds:>10.3f}{seconds / total:>9.1%}")
    print(f"share outside the model and the metric kernels: {share:.1%} (target at most {TARGET_OUTSIDE_SHARE:.0%})")
    return 0 if share <= TARGET_OUTSIDE_SHARE else 1


if __name__ == "__main__":
    sys.exit(main())
