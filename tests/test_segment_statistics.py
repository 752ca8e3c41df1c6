"""Checks of the segment profiler and of the protected-group statistics against the plain transcription
of `bias_sources_reference` and against small hand-made cases."""
import json
import math

import numpy as np
import pandas as pd
import pytest

from vaxo.biasparams import BiasParams
from vaxo.measures import Measure, cramersv, pearsons, pointbiserial, rankbiserial
from vaxo.metrics import equal_opportunity
from vaxo.pipeline import Pipeline
from vaxo.pipelines.segment_tables import MeasureChoice
from vaxo.pipelines.steps import ProfilerStep, ProtectedStatsStep
from vaxo.store import Store

from . import bias_sources_reference as reference
from .test_segment_steps import PARAMS, make_dataset, make_frame, run_steps, store_of

THRESHOLD_NAMES = ["group_threshold", "low_priv_sample_threshold", "low_unpriv_sample_threshold",
                   "priv_skew_threshold", "unpriv_skew_threshold", "correlation_threshold",
                   "limited_features_threshold", "proxy_threshold"]


def scenario(rows=900, seed=5):
    """A dataset with segments of every kind: large, small, empty, one without unprivileged rows, and two
    where the positive outcomes lean to the unprivileged and to the privileged group."""
    frame, target, protected = make_frame(rows=rows, seed=seed)
    x2 = frame["x2"].to_numpy()
    lone = (protected == 1).to_numpy() & (x2 > 7)
    crossed = (protected != target).to_numpy()
    some = np.arange(rows) % 10 == 0
    masks = {
        0: x2 < 5,
        1: x2 >= 5,
        2: x2 > 8.5,
        3: np.zeros(rows, dtype=bool),
        4: lone,
        5: (frame["c1"] == 2).to_numpy(),
        6: crossed | some,
        7: ~crossed | some,
    }
    rng = np.random.default_rng(seed)
    bias_metrics = {label: value for label, value in zip(masks, rng.uniform(-0.5, 0.6, len(masks)))}
    bias_metrics[2] = math.nan
    rules = {label: f"segment {label}" for label in masks}
    dataset = make_dataset(frame, target, protected)
    store = store_of(dataset, segment_masks=masks, segment_business_rules=rules, segment_bias_metrics=bias_metrics)
    return store, frame, target.to_numpy(), protected.to_numpy()


# ------------------------------------------------------------------ profiler


def test_profile_equals_the_plain_computation():
    store, frame, _, _ = scenario()
    step = ProfilerStep(group_threshold=100)
    run_steps(store, step)
    expected = reference.profile_reference(frame.to_numpy(), list(frame.columns), store.segment_masks, np.mean, 20)
    table = store.profiler_dataframe_clean
    assert list(table.columns) == ["segment", "feature_name", "feature_all_statistic", "feature_segment_statistic",
                                   "feature_segment_index", "feature_index_ranking", "comparison_with_average",
                                   "group_volume", "rank_index", "equal_opp_diff", "limited_features_issue"]
    volumes = {label: int(mask.sum()) for label, mask in store.segment_masks.items()}
    assert sorted(table["segment"].unique()) == [label for label, volume in volumes.items() if volume >= 100]
    for row in table.itertuples():
        whole, part, index, comparison = expected[row.segment, row.feature_name]
        assert (row.feature_all_statistic, row.feature_segment_statistic) == (whole, part)
        assert (row.feature_segment_index, row.comparison_with_average) == (index, comparison)
        assert row.feature_index_ranking == abs(index - 100)
        bias = store.segment_bias_metrics[row.segment]
        assert row.limited_features_issue == ("limited_features_issue" if bias > 0.2 else "no_issue")
    # Segments descending, then ranks descending; the top five ascending, at most five a segment.
    assert table["segment"].tolist() == sorted(table["segment"], reverse=True)
    for _, rows in table.groupby("segment"):
        assert rows["rank_index"].tolist() == sorted(rows["rank_index"], reverse=True)
    top5 = store.profiler_dataframe_top5
    assert list(top5.columns) == ["segment", "feature_name", "feature_segment_statistic", "feature_segment_index",
                                  "comparison_with_average", "group_volume"]
    assert top5.groupby("segment").size().max() <= 4 and len(top5) == len(table)
    assert json.loads(store.profiler_json)["columns"] == list(table.columns)
    assert len(json.loads(store.profiler_json_top5)) == len(top5)
    assert store.thresholds == [("ProfilerStep", "descriptive_metric", np.mean),
                                ("ProfilerStep", "index_threshold", 20),
                                ("ProfilerStep", "limited_features_threshold", 0.2),
                                ("ProfilerStep", "group_threshold", 100)]
    assert store.get("entropy_segment_failed", None) is None


def test_profile_bands_ties_and_empty_segments():
    # Whole-set mean 10 in each column; the segment rows give means 12, 8, 12.1, 7.9, 10 and 0 / 0.
    values = {"a": [12, 8], "b": [8, 12], "c": [12.1, 7.9], "d": [7.9, 12.1], "e": [10, 10]}
    frame = pd.DataFrame(values)
    frame["f"] = [0.0, 0.0]
    dataset = make_dataset(frame, pd.Series([1, 0]), pd.Series([1, 0]), categorical=())
    masks = {"first": np.array([True, False]), "none": np.array([False, False])}
    store = store_of(dataset, segment_masks=masks, segment_bias_metrics={"first": 0.2, "none": 0.3, "gone": 0.9})
    run_steps(store, ProfilerStep(group_threshold=0))
    table = store.profiler_dataframe_clean.set_index(["segment", "feature_name"])
    first = table.loc["first"].loc[list("abcdef")]
    assert first["feature_segment_index"].tolist() == [120, 80, 121, 79, 100, 100]
    assert first["comparison_with_average"].tolist() == ["within_avg_interval", "within_avg_interval",
                                                         "above_average", "below_average",
                                                         "within_avg_interval", "within_avg_interval"]
    assert first["rank_index"].tolist() == [3.5, 3.5, 1.5, 1.5, 5.5, 5.5]
    assert set(first["limited_features_issue"]) == {"no_issue"}  # 0.2 is the threshold itself
    # An empty segment has no statistic and no index, and does not stop the step.
    none = table.loc["none"]
    assert table.index.get_level_values(0).tolist() == ["none"] * 6 + ["first"] * 6
    assert none["feature_segment_statistic"].isna().all() and none["feature_segment_index"].isna().all()
    assert none["comparison_with_average"].isna().all() and set(none["limited_features_issue"]) == {
        "limited_features_issue"}
    assert "gone" not in store.profiler_dataframe_clean["segment"].tolist()
    top = store.profiler_dataframe_top5
    assert top[top["segment"] == "first"]["feature_name"].tolist() == ["c", "d", "a", "b", "e"]


def test_profile_of_text_features_lists_every_entropy_failure():
    frame = pd.DataFrame({"t": ["a", "b", "c"], "n": [1.0, 2.0, 3.0]})
    dataset = make_dataset(frame, pd.Series([1, 0, 1]), pd.Series([1, 0, 1]), categorical=("t",))
    store = store_of(dataset, segment_masks={0: np.array([True, True, False])}, segment_bias_metrics={0: 0.0})
    run_steps(store, ProfilerStep(descriptive_metric=len, group_threshold=0))
    assert store.entropy_segment_failed == [(0, "t"), (0, "n")]
    assert store.relative_entropy_segment_failed == [(0, "t"), (0, "n")]
    with pytest.raises(TypeError):
        run_steps(store, ProfilerStep())


# ------------------------------------------------------------------ protected-group statistics


def _choice(dataset):
    """The measure the kind rules give each feature, for the proxy and the correlation test."""
    return MeasureChoice(ProtectedStatsStep(), store_of(dataset))


def test_protected_statistics_equal_the_plain_computation():
    store, frame, target, protected = scenario()
    step = ProtectedStatsStep(group_threshold=100)
    pipeline = run_steps(store, step)
    names, categorical = list(frame.columns), {"c1", "c2"}
    choice = _choice(store.dataset)
    data = frame.to_numpy()
    sampling = reference.sampling_reference(target, protected, store.segment_masks, PARAMS, step)
    proxy = reference.proxy_reference(data, names, categorical, protected, store.segment_masks, choice.proxy)
    correlation = reference.correlation_reference(data, names, categorical, target, protected, store.segment_masks,
                                                  PARAMS, choice.correlation)
    volumes = {label: int(mask.sum()) for label, mask in store.segment_masks.items()}

    all_sampling = store.sampling_dataframe_clean
    for row in all_sampling.itertuples(index=False):
        assert tuple(row)[1:8] == sampling[row.segment] and row.group_volume == volumes[row.segment]
    assert all_sampling["segment"].tolist() == [label for label, volume in volumes.items() if volume >= 100]
    assert sampling[3][4:] == ("missing_sample",) * 3 and sampling[4][4] == "missing_sample"

    proxy_table = store.proxy_dataframe_clean
    for row in proxy_table.itertuples():
        assert row.correlation == pytest.approx(proxy[row.segment, row.feature_name], rel=1e-12, nan_ok=True)
        assert row.proxy_issue == ("proxy_issue" if abs(row.correlation) > 0.5 else "no_issue")
    corr_table = store.corr_dataframe_clean
    for row in corr_table.itertuples():
        privileged, unprivileged = correlation[row.segment, row.feature_name]
        assert row.corr_privileged == pytest.approx(privileged, rel=1e-12, nan_ok=True)
        assert row.corr_unprivileged == pytest.approx(unprivileged, rel=1e-12, nan_ok=True)
    assert len(proxy_table) == len(corr_table) == len(all_sampling) * len(names)

    counts = reference.issue_counts(sampling, proxy, correlation, store.segment_bias_metrics, volumes, step)
    found = pd.Series([issue.name for issue in pipeline.get_issues_output()]).value_counts().to_dict()
    assert {name: found.get(name, 0) for name in counts} == counts
    aggregates = pipeline.get_aggregate_issues()
    assert [a.name for a in aggregates[:7]] == ["missing_sample", "low_unpriv_sample", "low_priv_sample",
                                                "skewed_priv_sample", "skewed_unpriv_sample", "low_volume_group",
                                                "limited_features_issue"]
    by_name = {}
    for aggregate in aggregates:
        by_name.setdefault(aggregate.name, []).append(aggregate)
    assert [a.measure for a in by_name["proxy_issue"]] == [pointbiserial, cramersv]
    assert [a.measure for a in by_name["correlation_issue"]] == [pointbiserial, cramersv]
    segments = len(volumes)
    assert sum(a.total_issues_tested for a in by_name["proxy_issue"]) == segments * len(names)
    assert sum(a.issues_found for a in by_name["correlation_issue"]) == counts["correlation_issue"]
    for name in ("low_volume_group", "missing_sample"):
        assert by_name[name][0].total_issues_tested == segments and by_name[name][0].issues_found == counts[name]
    assert by_name["low_volume_group"][0].threshold == (100, np.inf)
    assert by_name["limited_features_issue"][0].metric is equal_opportunity
    assert [s.name for s in pipeline.get_segments()] == list(volumes)
    assert [s.number_of_samples for s in pipeline.get_segments()] == list(volumes.values())
    assert store.nr_issues_tested == 6
    assert [(step_name, name) for step_name, name, _ in store.thresholds] == [
        ("ProtectedStatsStep", name) for name in THRESHOLD_NAMES]


def test_final_issue_table_keeps_both_skews_and_only_low_volume_rows():
    store, _, target, protected = scenario()
    step = ProtectedStatsStep(group_threshold=100)
    run_steps(store, step)
    final = store.issues_dataframe_final
    assert list(final.columns) == ["segment", "issue", "features"]
    skews = final[final["issue"].str.startswith("skewed", na=False)]
    sampling = reference.sampling_reference(target, protected, store.segment_masks, PARAMS, step)
    expected = [[label, row[6]] for label, row in sampling.items() if row[6].startswith("skewed")]
    assert skews[["segment", "issue"]].values.tolist() == expected
    assert [6, "skewed_priv_sample"] in expected and [7, "skewed_unpriv_sample"] in expected
    assert "no_volume_issue" not in final["issue"].tolist()
    small = {label for label, mask in store.segment_masks.items() if mask.sum() < 100}
    assert set(final.loc[final["issue"] == "low_volume_group", "segment"]) == small
    summary = store.issues_summary
    assert list(summary.columns) == ["issue", "features", "segments"]
    low = summary[summary["issue"] == "low_volume_group"]
    assert sorted(low["segments"].iloc[0]) == sorted(small) and low["features"].isna().all()
    assert json.loads(store.issues__summary_json)[0].keys() == {"issue", "features", "segments"}


def test_issue_summary_lists_each_issue_and_feature_with_its_segments():
    # Segments 3 and 5, balanced and large: a proxy issue on f1 and f2 in segment 3 and a correlation
    # issue on f1 in both, set by two measures the store names for the features.
    rows = 400
    segment = np.repeat([3, 5], rows // 2)
    group = np.tile([1, 0], rows // 2)
    target = np.tile([1, 1, 0, 0], rows // 4)
    f1 = np.select([(segment == 3) & (group == 1), segment == 3, group == 1], [1.0, 0.7, 0.3], 0.0)
    f2 = np.where(segment == 3, 0.8, 0.2)
    frame = pd.DataFrame({"f1": f1, "f2": f2})

    def mean_of_feature(x, y):
        return Measure("mean_of_feature", float(np.mean(y)))

    measures = {"proxy": {"f1": mean_of_feature, "f2": mean_of_feature},
                "correlation": {"f1": mean_of_feature, "f2": mean_of_feature}}
    dataset = make_dataset(frame, pd.Series(target), pd.Series(group), categorical=())
    masks = {3: segment == 3, 5: segment == 5}
    store = store_of(dataset, segment_masks=masks, segment_business_rules={3: "three", 5: "five"},
                     segment_bias_metrics={3: 0.0, 5: 0.1}, measure_dict=measures)
    run_steps(store, ProtectedStatsStep(group_threshold=10))
    summary = store.issues_summary
    assert summary[["issue", "features"]].values.tolist() == [
        ["correlation_issue", "f1"], ["proxy_issue", "f1"], ["proxy_issue", "f2"]]
    assert summary["segments"].tolist() == [[3, 5], [3], [3]]
    final = store.issues_dataframe_final
    assert final[final["segment"] == 3]["issue"].tolist()[:2] == ["correlation_issue", "proxy_issue"]
    assert final[final["issue"] == "proxy_issue"]["features"].tolist() == [["f1", "f2"]]


def test_a_nan_correlation_difference_is_no_issue_and_an_equal_one_is():
    frame = pd.DataFrame({"x": np.arange(8.0)})
    group = pd.Series([1, 1, 1, 1, 0, 0, 0, 0])
    target = pd.Series([1, 0, 1, 0, 1, 0, 1, 0])

    def fixed(value):
        def measure(x, y):
            return Measure("fixed", value(x, y))
        measure.__name__ = "fixed"
        return measure

    dataset = make_dataset(frame, target, group, categorical=())
    for measure, expected in [(fixed(lambda x, y: math.nan), "no_issue"),
                              (fixed(lambda x, y: 0.2 if y[0] < 4 else 0.0), "correlation_issue")]:
        store = store_of(dataset, segment_masks={0: np.ones(8, dtype=bool)}, segment_business_rules={0: "all"},
                         segment_bias_metrics={0: 0.0}, measure_dict={"proxy": {}, "correlation": {"x": measure}})
        run_steps(store, ProtectedStatsStep(group_threshold=1))
        assert store.corr_dataframe_clean["correlation_issue"].tolist() == [expected]


def test_protected_statistics_without_segments():
    store, _, _, _ = scenario()
    store.segment_masks = {}
    pipeline = run_steps(store, ProtectedStatsStep())
    assert store.sampling_dataframe_clean.empty and list(store.proxy_dataframe_clean.columns) == [
        "segment", "feature_name", "correlation", "proxy_issue", "group_volume", "rank_proxy"]
    assert len(pipeline.get_aggregate_issues()) == 7 and pipeline.get_segments() == []
    assert [issue.name for issue in pipeline.get_issues_output()].count("limited_features_issue") == sum(
        value > 0.2 for value in store.segment_bias_metrics.values())


def test_a_negative_threshold_is_refused_where_it_enters():
    store, _, _, _ = scenario()
    with pytest.raises(ValueError, match="'proxy_threshold' argument must be a number from 0 to 1"):
        run_steps(store, ProtectedStatsStep(proxy_threshold=-0.1))
    assert store.get("issues_summary", None) is None


def test_step_defaults():
    step = ProtectedStatsStep(0.7)
    assert (step.low_priv_sample_threshold, step.low_unpriv_sample_threshold, step.group_threshold) == (0.7, 0.8, 1000)
    assert (step.continuous_continuous_measure, step.categorical_categorical_measure, step.binary_continuous_measure,
            step.categorical_continuous_measure) == (pearsons, cramersv, pointbiserial, rankbiserial)
    assert list(vars(step))[:3] == ["group_threshold", "low_priv_sample_threshold", "low_unpriv_sample_threshold"]
    assert ProfilerStep().descriptive_metric is np.mean and repr(ProfilerStep()) == "<Step: ProfilerStep>"


# ------------------------------------------------------------------ measure choice


def _choice_store(target_values, protected_values, target_categorical=True, measure_dict=None):
    n = len(target_values)
    frame = pd.DataFrame({"cont": np.arange(n, dtype=float), "cat": np.zeros(n), "other": np.ones(n)})
    names = list(frame.columns)
    dataset = make_dataset(frame, pd.Series(target_values), pd.Series(protected_values), categorical=("cat",))
    dataset.continuous_features = ["cont"]
    assert set(dataset.feature_names) == set(names)
    dataset._target_categorical = target_categorical
    store = Store()
    store.dataset = dataset
    if measure_dict is not None:
        store.measure_dict = measure_dict
    return store


def _measure(name):
    """A stand-in measure that only says which one it is."""
    def measure(*_):
        return name
    measure.__name__ = name
    return measure


MEASURES = {name: _measure(name) for name in ("cc", "kk", "bc", "kc")}
STEP = ProtectedStatsStep(continuous_continuous_measure=MEASURES["cc"], categorical_categorical_measure=MEASURES["kk"],
                          binary_continuous_measure=MEASURES["bc"], categorical_continuous_measure=MEASURES["kc"])


@pytest.mark.parametrize("protected, feature, expected", [
    ([0, 1, 0, 1], "cont", "bc"), ([1, 1, 1, 1], "cont", "bc"), ([0, 1, 2, 1], "cont", "kc"),
    ([0, 1, 2, 1], "cat", "kk"),
])
def test_proxy_measure_by_kind(protected, feature, expected):
    assert MeasureChoice(STEP, _choice_store([0, 1, 0, 1], protected)).proxy(feature) is MEASURES[expected]


@pytest.mark.parametrize("target, categorical, feature, expected", [
    ([0, 1, 0, 1], False, "cont", "cc"), ([0, 1, 0, 1], True, "cont", "bc"), ([1, 1, 1, 1], True, "cont", "kc"),
    ([0, 1, 2, 1], True, "cat", "kk"), ([0.5, 1, 2, 1], False, "cat", "kc"),
])
def test_correlation_measure_by_kind(target, categorical, feature, expected):
    store = _choice_store(target, [0, 1, 0, 1], target_categorical=categorical)
    assert MeasureChoice(STEP, store).correlation(feature) is MEASURES[expected]


def test_a_stored_measure_wins_and_a_missing_entry_is_an_error():
    store = _choice_store([0, 1, 0, 1], [0, 1, 0, 1], measure_dict={"proxy": {"cat": "stored"}})
    choice = MeasureChoice(STEP, store)
    assert choice.proxy("cat") == "stored" and choice.proxy("cont") is MEASURES["bc"]
    with pytest.raises(KeyError):
        choice.correlation("cat")
