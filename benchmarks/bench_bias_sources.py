"""Time the statistics of `scan_bias_sources` over 200,000 rows x 20 features with 20 segments against a
straightforward pandas/NumPy loop of the same statistics.

Run from the source tree after building the core:
    python benchmarks/bench_bias_sources.py [--rows 200000] [--repeat 3]

The bias dataset holds `rows` training rows (and a quarter as many validation rows): 10 continuous
and 10 categorical features (2 to 12 levels), a protected attribute with three values (0 privileged,
1 and 2 unprivileged) and a label. The snapshot's model is a logistic regression fitted beforehand,
so the scan fits nothing. The scan runs once with 20 k-means clusters as its segments; its time is
printed whole.

Then the scan's statistics are timed on the scan's segments: the profile (`ProfilerStep`) and the
protected-group tests (`ProtectedStatsStep`: group volumes, proxy and correlation measures of every
segment and feature, the issue tables), run again on the scan's store. The reference is the plain
transcription of `tests/bias_sources_reference.py`: one pandas/SciPy call per segment, feature and
group (`np.corrcoef`, `pd.crosstab` with `scipy.stats.chi2_contingency`, `scipy.stats.mannwhitneyu`
over every pair of categories, the profile's mean), whose values are checked equal to the library's
(relative 1e-12). Printed: the best time of each over `repeat` runs and their ratio (target 10 or more).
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
from sklearn.linear_model import LogisticRegression  # noqa: E402

import vaxo  # noqa: E402
from tests import bias_sources_reference as reference  # noqa: E402
from vaxo.biasparams import BiasParams  # noqa: E402
from vaxo.datasets import BiasDatasetBuilder  # noqa: E402
from vaxo.db.events import Events, add_global_handler, remove_global_handler  # noqa: E402
from vaxo.model import Model  # noqa: E402
from vaxo.pipeline import Pipeline  # noqa: E402
from vaxo.pipelines.segment_tables import MeasureChoice  # noqa: E402
from vaxo.pipelines.steps import ProfilerStep, ProtectedStatsStep  # noqa: E402
from vaxo.store import Store  # noqa: E402

TARGET_RATIO = 10.0
SEGMENTS = 20
PARAMS = BiasParams(protected="group", privileged=0, unprivileged=[1, 2], positive_outcome_label=1,
                    negative_outcome_label=0)


def make_frame(rows: int, seed: int = 0) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({f"x{i}": rng.normal(i, 1 + i / 5, rows) for i in range(10)})
    for i in range(10):
        frame[f"c{i}"] = rng.integers(0, 2 + i, rows)
    frame["group"] = rng.choice(3, size=rows, p=[0.5, 0.3, 0.2])
    score = frame["x0"] + 0.3 * frame["c3"] - 0.5 * frame["group"] + rng.normal(scale=1.0, size=rows)
    frame["label"] = (score > 0.3).astype(np.int64)
    return frame


def run_scan(rows: int):
    frame = make_frame(rows + rows // 4)
    categorical = [f"c{i}" for i in range(10)]
    dataset = BiasDatasetBuilder.dataset(frame, label="label", bias_params=PARAMS, cat_col=categorical,
                                         cont_col=[f"x{i}" for i in range(10)], train_valid_test_splits=(0.8, 0.2, 0.0),
                                         register_creation=False)
    estimator = LogisticRegression(max_iter=500).fit(dataset.features_training, dataset.target_training)
    model = Model(model_architecture=estimator, model_fitted=estimator)
    snapshot = vaxo.projects.open(name="Bias-source benchmark").snapshots.create(
        name="bench", dataset=dataset, model=model, bias_params=PARAMS)
    finished = []

    def keep_pipelines(event, *args):
        if event is Events.SCAN_FINISHED:
            finished.append(args[2])

    add_global_handler(keep_pipelines)
    try:
        start = time.perf_counter()
        snapshot.scan_bias_sources(nr_groups=SEGMENTS)
        elapsed = time.perf_counter() - start
    finally:
        remove_global_handler(keep_pipelines)
    (_, identify, _), = finished
    return elapsed, identify, dataset


def library_statistics(identify_store):
    """Run the profile and the protected-group tests again on the scan's segments; return their store."""
    store = Store(parent_store=identify_store)
    steps = [ProfilerStep(group_threshold=1000), ProtectedStatsStep(group_threshold=1000)]
    Pipeline("statistics", steps, store=store, issue_storage_limit=10**6).run()
    return store


def reference_statistics(dataset, masks):
    data = dataset.features_training.to_numpy()
    names = list(dataset.feature_names)
    categorical = set(dataset.categorical_features)
    target = dataset.target_training.to_numpy()
    protected = dataset.protected_training.to_numpy()
    choice = MeasureChoice(ProtectedStatsStep(), _dataset_store(dataset))
    return {
        "sampling": reference.sampling_reference(target, protected, masks, PARAMS, ProtectedStatsStep()),
        "proxy": reference.proxy_reference(data, names, categorical, protected, masks, choice.proxy),
        "correlation": reference.correlation_reference(data, names, categorical, target, protected, masks, PARAMS,
                                                       choice.correlation),
        "profile": reference.profile_reference(data, names, masks, np.mean, 20),
    }


def _dataset_store(dataset):
    store = Store()
    store.dataset = dataset
    return store


def _close(a, b) -> bool:
    if np.isnan(a) and np.isnan(b):
        return True
    return abs(a - b) <= 1e-12 * max(abs(a), abs(b), 1e-300)


def check_equal(store, expected) -> None:
    """The library's tables hold the reference's values."""
    sampling = store.sampling_dataframe_clean
    for row in sampling.itertuples(index=False):
        assert tuple(row)[1:8] == expected["sampling"][row.segment], row
    for row in store.proxy_dataframe_clean.itertuples():
        assert _close(row.correlation, expected["proxy"][row.segment, row.feature_name]), row
    for row in store.corr_dataframe_clean.itertuples():
        privileged, unprivileged = expected["correlation"][row.segment, row.feature_name]
        assert _close(row.corr_privileged, privileged) and _close(row.corr_unprivileged, unprivileged), row
    for row in store.profiler_dataframe_clean.itertuples():
        whole, part, index, comparison = expected["profile"][row.segment, row.feature_name]
        assert (row.feature_all_statistic, row.feature_segment_statistic, row.feature_segment_index,
                row.comparison_with_average) == (whole, part, index, comparison), row
    tested = len(sampling) * len(store.dataset.feature_names)
    assert len(store.proxy_dataframe_clean) == len(store.corr_dataframe_clean) == tested > 0


def best_of(repeat: int, function, *args):
    best, result = float("inf"), None
    for _ in range(repeat):
        start = time.perf_counter()
        result = function(*args)
        best = min(best, time.perf_counter() - start)
    return best, result


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=200_000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    logging.disable(logging.WARNING)

    scan_time, identify, dataset = run_scan(args.rows)
    masks = identify.store.segment_masks
    library_time, store = best_of(args.repeat, library_statistics, identify.store)
    reference_time, expected = best_of(max(1, args.repeat - 1), reference_statistics, dataset, masks)
    check_equal(store, expected)

    ratio = reference_time / library_time
    features = len(dataset.feature_names)
    print(f"scan_bias_sources: {dataset.number_of_training_samples:,} training rows x {features} features, "
          f"{len(masks)} segments")
    print(f"{'whole scan (once, k-means and model included)':<48}{scan_time:>10.3f} s")
    print(f"{'statistics, pandas/NumPy reference':<48}{reference_time:>10.3f} s")
    print(f"{'statistics, vaxo (profile and protected groups)':<48}{library_time:>10.3f} s")
    print(f"{'speed-up':<48}{ratio:>10.1f} x   (target {TARGET_RATIO:.0f} x or more)")
    print("results equal: yes")
    return 0 if ratio >= TARGET_RATIO else 1


if __name__ == "__main__":
    sys.exit(main())
