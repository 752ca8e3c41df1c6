"""Checks of the feature, target and concept drift pipelines and their steps.

Drift values are compared with NumPy and SciPy computed on the same columns; the threshold tests are
driven with hand-made values in the store.
"""
import logging
import math
import re

import numpy as np
import pandas as pd
import pytest
from scipy.spatial.distance import jensenshannon
from scipy.stats import wasserstein_distance

from vaxo._validation import InputWarning
from vaxo.datasets import SimpleDatasetBuilder
from vaxo.drift_measures import (
    CONCEPT_DRIFT_MEASURES,
    DRIFT_MEASURES,
    DriftMeasure,
    jensen_shannon,
    jensen_shannon_distance,
    kolmogorov_smirnov,
    psi,
    psi_of_fractions,
)
from vaxo.pipeline import Pipeline
from vaxo.pipelines import IdentifyConceptDriftPipeline, IdentifyFeatureDriftPipeline, IdentifyTargetDriftPipeline
from vaxo.pipelines import identify_concept_drift_pipeline as concept
from vaxo.pipelines import identify_drift_pipeline as drift
from vaxo.store import Store

from .test_drift_kernels import _breakpoints_reference

ALL_SIDES = (0.5, 1.0)


def _frames(rows=600, seed=4, shift=0.8):
    rng = np.random.default_rng(seed)
    base = pd.DataFrame({"a": rng.normal(size=rows), "b": rng.integers(0, 4, rows), "c": rng.normal(size=rows)})
    base["target"] = (base["a"] + rng.normal(size=rows) > 0).astype(int)
    comparison = base.copy()
    comparison["c"] = comparison["c"] + shift
    return base, comparison


def _dataset(frame, **kwargs):
    kwargs.setdefault("cat_col", [name for name in ("b",) if name in frame])
    return SimpleDatasetBuilder.dataset(frame, label="target", register_creation=False, **kwargs)


def _pair(**kwargs):
    base, comparison = _frames(**kwargs)
    return [_dataset(base), _dataset(comparison)]


class _Recorder:
    """A drift measure that records its calls and answers a fixed value."""

    def __init__(self, value=0.3, name="recorded"):
        self.calls = []
        self.value = value
        self.__name__ = name

    def __call__(self, expected, new, **kwargs):
        self.calls.append((expected, new, kwargs))
        return DriftMeasure(self.__name__, self.value)


# ------------------------------------------------------------------ pipelines


@pytest.mark.parametrize(
    "pipeline_class, message",
    [
        (IdentifyFeatureDriftPipeline,
         "An IdentifyFeatureDriftPipeline object needs a pair of Dataset objects from which to read data."
         " Give it as the 'datasets' argument."),
        (IdentifyTargetDriftPipeline,
         "An IdentifyTargetDriftPipeline object needs a pair of Dataset objects  from which to read data."
         " Give it as the 'datasets' argument."),
        (IdentifyConceptDriftPipeline,
         "An IdentifyConceptDriftPipeline object needs a pair of Dataset objects  from which to read data."
         " Give it as the 'datasets' argument."),
    ],
)
def test_pipeline_refusals(pipeline_class, message):
    for datasets in (None, []):
        with pytest.raises(ValueError) as refused:
            pipeline_class(datasets=datasets, ignore_lower=True, ignore_upper=True)
        assert str(refused.value) == message
    datasets = _pair()
    with pytest.raises(ValueError, match="^Both thresholds cannot be ignored.$"):
        pipeline_class(datasets=datasets, ignore_lower=True, ignore_upper=True)
    wrongs = ((datasets * 2, "list of 4"), (datasets[:1], "list of 1"), (datasets[0], "the SimplePandasDataset itself"))
    for wrong, held in wrongs:
        with pytest.raises(TypeError) as refused:
            pipeline_class(datasets=wrong)
        assert str(refused.value) == ("The 'datasets' argument must be a pair of vaxo datasets (base, comparison), "
                                      f"such as [base, comparison]. Got {held} instead.")


@pytest.mark.parametrize(
    "pipeline_class, registry, item, interval, flags",
    [
        (IdentifyFeatureDriftPipeline, DRIFT_MEASURES, "drift_measures", ALL_SIDES, (False, False)),
        (IdentifyTargetDriftPipeline, DRIFT_MEASURES, "target_drift_measure_values", ALL_SIDES, (False, False)),
        (IdentifyConceptDriftPipeline, CONCEPT_DRIFT_MEASURES, "concept_drift_measures", (0.05, 1.0), (True, False)),
    ],
)
def test_pipeline_defaults(pipeline_class, registry, item, interval, flags):
    datasets = _pair()
    measures_field = "concept_drift_measures" if pipeline_class is IdentifyConceptDriftPipeline else "drift_measures"
    for measures in (None, []):
        pipeline = pipeline_class(datasets=tuple(datasets), **{measures_field: measures})
        assert getattr(pipeline, measures_field) is registry
        assert pipeline.threshold_interval == interval and (pipeline.ignore_lower, pipeline.ignore_upper) == flags
        assert getattr(pipeline.store, item) == {} and pipeline.steps == [] and pipeline.parent_id is None
        assert pipeline.dataset1 is datasets[0] and pipeline.dataset2 is datasets[1]
        assert pipeline.name.startswith(pipeline_class.__name__)
    held = Store()
    setattr(held, item, {"kept": 1})
    assert getattr(pipeline_class(datasets=datasets, store=Store(held)).store, item) == {"kept": 1}
    parent = Pipeline(steps=[])
    assert pipeline_class(pipeline=parent, datasets=datasets).parent_id == parent.id


def test_feature_pipeline_features_and_keywords():
    datasets = _pair()
    assert IdentifyFeatureDriftPipeline(datasets=datasets).features == datasets[0].feature_names
    assert IdentifyFeatureDriftPipeline(datasets=datasets, name="mine").name == "mine"
    with pytest.raises(TypeError):
        IdentifyFeatureDriftPipeline(datasets=datasets, no_such_argument=1)
    empty = IdentifyFeatureDriftPipeline(datasets=datasets, features=[])
    with pytest.raises(ValueError, match="present in  specified feature list"):
        empty.run()
    assert empty.steps == []


def test_target_pipeline_hands_its_keywords_to_every_measure_call():
    recorder = _Recorder()
    pipeline = IdentifyTargetDriftPipeline(datasets=_pair(), drift_measures=[recorder], name="ignored", extra=7,
                                           issue_storage_limit=3)
    assert pipeline.issue_storage_limit == 3 and pipeline.kwargs == {"name": "ignored", "extra": 7}
    assert pipeline.name.startswith("IdentifyTargetDriftPipeline")
    pipeline.run()
    keywords = recorder.calls[0][2]
    assert list(keywords) == ["is_categorical", "breakpoints", "name", "extra"]
    assert (keywords["name"], keywords["extra"]) == ("ignored", 7)


def test_pipelines_run_twice_with_the_same_steps():
    for pipeline in (IdentifyFeatureDriftPipeline(datasets=_pair()), IdentifyTargetDriftPipeline(datasets=_pair()),
                     IdentifyConceptDriftPipeline(datasets=_pair())):
        pipeline.run()
        steps = list(pipeline.steps)
        first = [issue.name for issue in pipeline.get_issues_output()]
        pipeline.run()
        assert pipeline.steps == steps and [issue.name for issue in pipeline.get_issues_output()] == first


def test_feature_pipeline_finds_the_shifted_column():
    pipeline = IdentifyFeatureDriftPipeline(datasets=_pair(), drift_measures=[psi], threshold_lower=0.0,
                                            threshold_upper=0.2, ignore_lower=True)
    pipeline.run()
    (issue,) = pipeline.get_issues_output()
    assert (issue.name, issue.feature, issue.measure, issue.segment) == ("feature_drift_above_threshold", "c", psi,
                                                                         "all")
    (aggregate,) = pipeline.get_aggregate_issues()
    assert (aggregate.total_issues_tested, aggregate.issues_found, aggregate.features) == (3, 1, {"c"})
    (segment,) = pipeline.get_segments()
    assert segment.is_global and segment.number_of_samples == 600 and segment.tags == {"psi"}


def test_issue_storage_limit_drops_issues_but_not_their_counts():
    pipeline = IdentifyFeatureDriftPipeline(datasets=_pair(), drift_measures=[_Recorder(2.0)],
                                            issue_storage_limit=1)
    pipeline.run()
    assert len(pipeline.get_issues_output()) == 1
    assert [(a.name, a.issues_found) for a in pipeline.get_aggregate_issues()] == [
        ("feature_drift_below_threshold", 0), ("feature_drift_above_threshold", 3)]


# ------------------------------------------------------------------ calculation steps


def test_calculation_step_features():
    base = _dataset(pd.DataFrame({"a": [1.0, 2.0], "b": [0, 1], "c": [3.0, 4.0], "target": [0, 1]}))
    comparison = _dataset(pd.DataFrame({"b": [1, 1], "c": [3.0, 5.0], "d": [1.0, 1.0], "target": [1, 1]}))
    assert drift.CalculateDriftMetricsStep(datasets=[base, comparison]).features == ["b", "c"]
    with pytest.raises(ValueError) as refused:
        drift.CalculateDriftMetricsStep(datasets=[base, comparison], features=["a", "d"])
    assert str(refused.value) == (
        "Cannot run feature drift as the datasets  have no features in common present in  specified feature list.")
    other = _dataset(pd.DataFrame({"e": [1.0, 2.0], "target": [0, 1]}), cat_col=[])
    with pytest.raises(ValueError) as refused:
        drift.CalculateDriftMetricsStep(datasets=[base, other])
    assert str(refused.value) == "Cannot run feature drift as the datasets  have no features in common."
    with pytest.raises(ValueError, match="needs a pair of datasets"):
        drift.CalculateDriftMetricsStep(datasets=[base, None])


def _run_step(step, store=None):
    pipeline = Pipeline(steps=[step], store=store)
    pipeline.run()
    return pipeline


@pytest.mark.parametrize("number_of_bins", [None, 10, 3])
def test_calculation_step_calls_each_measure_with_the_column_kind_and_breakpoints(caplog, number_of_bins):
    base, comparison = _frames()
    comparison_kinds = _dataset(comparison, cat_col=["a"])  # the base dataset alone decides the kind
    recorder = _Recorder()
    step = drift.CalculateDriftMetricsStep(datasets=[_dataset(base), comparison_kinds], drift_measures=[recorder],
                                           number_of_bins=number_of_bins)
    with caplog.at_level(logging.INFO, logger="vaxo.pipeline"):
        pipeline = _run_step(step)
    assert pipeline.store.drift_measures == {name: {"recorded": 0.3} for name in ("a", "b", "c")}
    calls = {expected.name: kwargs for expected, _, kwargs in recorder.calls}
    assert calls["b"] == {"is_categorical": True, "breakpoints": None, "number_of_bins": number_of_bins}
    assert calls["a"]["is_categorical"] is False and calls["a"]["number_of_bins"] == number_of_bins
    joined = pd.concat([base["a"], comparison["a"]])
    if number_of_bins is None:  # the bins of Scott's width
        expected = _breakpoints_reference(joined.std(ddof=0), joined.min(), joined.max(), 1200)
        assert np.array_equal(calls["a"]["breakpoints"], expected)
    else:  # that many bins of equal width over both datasets' range
        np.testing.assert_allclose(calls["a"]["breakpoints"], np.histogram_bin_edges(joined, number_of_bins),
                                   rtol=1e-12)
    assert "Calculated breakpoints for a" in caplog.text and "Calculated breakpoints for b" not in caplog.text
    assert caplog.text.count("Calculated drift measures.") == 1


def test_calculation_steps_make_the_whole_data_segment_once():
    datasets = _pair()
    pipeline = _run_step(drift.CalculateDriftMetricsStep(datasets=datasets, drift_measures=[]))
    store = pipeline.store
    assert list(store.segment_masks) == ["all"] and store.segment_masks["all"].shape == (0,)
    assert store.segment_business_rules == {"all": "all"} and store.global_segment_size == 600
    assert store.drift_measures == {"a": {}, "b": {}, "c": {}}
    held = Store()
    held.segment_masks, held.segment_business_rules = {"all": np.array([])}, {"all": "all"}
    held.global_segment_size = 5
    for step in (drift.CalculateTargetDriftMetricsStep(datasets=datasets, drift_measures=[psi]),
                 concept.CalculateConceptDriftMetricsStep(datasets=datasets,
                                                          concept_drift_measures=[jensen_shannon_distance])):
        assert _run_step(step, Store(held)).store.global_segment_size == 5


def test_target_step_values_and_breakpoints(caplog):
    base, comparison = _frames()
    base["target"], comparison["target"] = base["a"] * 2, comparison["a"] * 2 + 1
    datasets = [_dataset(frame, cont_col=["a", "c"]) for frame in (base, comparison)]
    assert not datasets[0].target_categorical
    with caplog.at_level(logging.INFO, logger="vaxo.pipeline"):
        pipeline = _run_step(drift.CalculateTargetDriftMetricsStep(datasets=datasets, drift_measures=DRIFT_MEASURES[:3]))
    values = pipeline.store.target_drift_measure_values
    assert list(values) == ["psi", "jensen_shannon", "kolmogorov_smirnov"]
    assert values["kolmogorov_smirnov"] == kolmogorov_smirnov(base["target"], comparison["target"]).value
    assert caplog.text.count("Calculated breakpoints for target") == 3
    assert "Calculated target drift measures." in caplog.text


def test_text_columns_are_counted_even_when_not_marked_categorical():
    base = pd.DataFrame({"colour": ["red", "blue", "red", "red"], "target": [0, 1, 0, 1]})
    comparison = pd.DataFrame({"colour": ["blue", "blue", "red", "green"], "target": [0, 1, 1, 1]})
    with pytest.warns(InputWarning, match="The feature 'colour' is taken as continuous") as warned:
        datasets = [_dataset(frame, cat_col=[], cont_col=["colour"]) for frame in (base, comparison)]
    assert len(warned) == 2  # once for each dataset
    assert "colour" not in datasets[0].categorical_features
    values = _run_step(drift.CalculateDriftMetricsStep(datasets=datasets, drift_measures=[psi])).store.drift_measures
    expected = np.array([3 / 4, 1 / 4, 0.0]), np.array([1 / 4, 2 / 4, 1 / 4])  # red, blue, green
    assert values["colour"]["psi"] == psi_of_fractions(*expected)


def _one_side_empty(empty_side, dtype):
    """The drift pair with a column "e" (whole numbers, as ``dtype``) that holds no value in the dataset
    ``empty_side`` (0 base, 1 comparison)."""
    frames = list(_frames())
    for position, frame in enumerate(frames):
        numbers = (frame["a"] * 100).round()
        frame["e"] = pd.Series(np.nan if position == empty_side else numbers, index=frame.index).astype(dtype)
    return [_dataset(frame, cont_col=["a", "c", "e"]) for frame in frames]


@pytest.mark.parametrize("dtype", ["float64", "Int64", "Float64"])
@pytest.mark.parametrize("empty_side", [0, 1])
def test_a_column_without_a_value_in_one_dataset_is_binned_over_the_values_present(empty_side, dtype, caplog):
    datasets = _one_side_empty(empty_side, dtype)
    recorder = _Recorder()
    with caplog.at_level(logging.WARNING, logger="vaxo.pipeline"):
        _run_step(drift.CalculateDriftMetricsStep(datasets=datasets, drift_measures=[recorder]))
    breakpoints = {expected.name: kwargs["breakpoints"] for expected, _, kwargs in recorder.calls}
    joined = pd.concat([dataset.feature("e") for dataset in _one_side_empty(empty_side, "float64")])
    expected = _breakpoints_reference(joined.std(ddof=0), joined.min(), joined.max(), 1200)
    assert np.array_equal(breakpoints["e"], expected)
    side = "base" if empty_side == 0 else "comparison"
    assert [record.getMessage() for record in caplog.records] == [
        f"The column e holds no value in the {side} dataset: a drift measure that needs values in both datasets "
        "is NaN for it."]


@pytest.mark.parametrize("dtype", ["Int64", "Float64"])
def test_a_column_without_a_value_in_one_dataset_gets_nan_where_its_measure_needs_both(dtype):
    measured = {}
    for empty_side in (0, 1):
        for kind in ("float64", dtype):
            datasets = _one_side_empty(empty_side, kind)
            measured[empty_side, kind] = _run_step(
                drift.CalculateDriftMetricsStep(datasets=datasets, drift_measures=DRIFT_MEASURES[:3])).store.drift_measures
    without = _run_step(drift.CalculateDriftMetricsStep(datasets=_pair(), drift_measures=DRIFT_MEASURES[:3]))
    for (empty_side, kind), values in measured.items():
        # The other columns are measured as without the empty one, and a nullable column as float64.
        assert {name: values[name] for name in ("a", "b", "c")} == without.store.drift_measures
        assert list(values["e"]) == ["psi", "jensen_shannon", "kolmogorov_smirnov"]
        assert math.isnan(values["e"]["jensen_shannon"]) and math.isnan(values["e"]["kolmogorov_smirnov"])
        # psi is symmetric: the same bins give the same index whichever dataset holds no value.
        assert values["e"]["psi"] > 0 and values["e"]["psi"] == measured[0, "float64"]["e"]["psi"]


# ------------------------------------------------------------------ threshold tests


def _test_run(step, item, values, segment_masks=None, issue_storage_limit=10000):
    pipeline = Pipeline(steps=[step], issue_storage_limit=issue_storage_limit)
    store = pipeline.store
    setattr(store, item, values)
    store.segment_masks = {"all": np.array([])} if segment_masks is None else dict(segment_masks)
    store.segment_business_rules = {label: f"rule {label}" for label in store.segment_masks}
    store.global_segment_size = 42
    pipeline.run()
    return pipeline


def _feature_test(values, **arguments):
    arguments.setdefault("threshold_interval", ALL_SIDES)
    arguments.setdefault("drift_measures", [psi])
    return _test_run(drift.TestDriftMeasureIssue(**arguments), "drift_measures", values)


def _counts(pipeline):
    return [(a.name, a.measure.__name__, a.total_issues_tested, a.issues_found) for a in pipeline.get_aggregate_issues()]


BELOW, ABOVE = "feature_drift_below_threshold", "feature_drift_above_threshold"
LOWER_ONLY = {"ignore_upper_threshold": True}
UPPER_ONLY = {"ignore_lower_threshold": True}


@pytest.mark.parametrize(
    "value, flags, issue, counts",
    [
        (0.5, {}, None, [(BELOW, 1, 0), (ABOVE, 1, 0)]),
        (1.0, {}, None, [(BELOW, 1, 0), (ABOVE, 1, 0)]),
        (0.49, {}, BELOW, [(BELOW, 1, 1), (ABOVE, 1, 0)]),
        (1.01, {}, ABOVE, [(BELOW, 1, 0), (ABOVE, 1, 1)]),
        (0.1, UPPER_ONLY, None, [(ABOVE, 1, 0)]),
        (1.2, UPPER_ONLY, ABOVE, [(ABOVE, 1, 1)]),
        (1.2, LOWER_ONLY, None, [(BELOW, 1, 0)]),
        (0.1, LOWER_ONLY, BELOW, [(BELOW, 1, 1)]),
        (math.nan, {}, ABOVE, [(BELOW, 1, 0), (ABOVE, 1, 1)]),
        (math.nan, UPPER_ONLY, ABOVE, [(ABOVE, 1, 1)]),
        # Only the lower side is tested: a NaN is reported there rather than crashing the step.
        (math.nan, LOWER_ONLY, BELOW, [(BELOW, 1, 1)]),
        # A step built with both sides off tests nothing.
        (0.1, {**LOWER_ONLY, **UPPER_ONLY}, None, []),
    ],
)
def test_threshold_cases(value, flags, issue, counts, caplog):
    with caplog.at_level(logging.INFO, logger="vaxo.pipeline"):
        pipeline = _feature_test({"age": {"psi": value}}, **flags)
    issues = pipeline.get_issues_output()
    assert [found.name for found in issues] == ([] if issue is None else [issue])
    assert [(name, tested, found) for name, _, tested, found in _counts(pipeline)] == counts
    assert f"psi for age = {value}" in caplog.text and "Threshold = (0.5, 1.0)" in caplog.text
    if issue is not None:
        (found,) = issues
        assert (found.feature, found.measure, found.segment, found.threshold) == ("age", psi, "all", ALL_SIDES)
        assert found.measure_value == value or math.isnan(value)


def test_threshold_lookup_and_order_of_findings():
    measures = [psi, jensen_shannon]
    values = {"age": {"psi": 0.15, "jensen_shannon": 0.15}, "hours": {"psi": 0.05, "jensen_shannon": 0.9}}
    with pytest.warns(InputWarning, match="names 'other', which is no measure that this scan knows"):
        pipeline = _feature_test(values, drift_measures=measures,
                                 threshold_lookup={"psi": [0.0, 0.1], "other": (0, 1)})
    assert [(i.feature, i.measure.__name__, i.name) for i in pipeline.get_issues_output()] == [
        ("age", "psi", ABOVE), ("age", "jensen_shannon", BELOW)]
    assert _counts(pipeline) == [(BELOW, "psi", 2, 0), (ABOVE, "psi", 2, 1), (BELOW, "jensen_shannon", 2, 1),
                                 (ABOVE, "jensen_shannon", 2, 0)]
    assert [a.threshold for a in pipeline.get_aggregate_issues()] == [[0.0, 0.1]] * 2 + [ALL_SIDES] * 2
    assert pipeline.get_issues_output()[0].threshold == [0.0, 0.1]


@pytest.mark.parametrize(
    "arguments, findings, counts, threshold",
    [
        # Not named: (0.05, 1.0), lower side alone, whatever the step's interval and flags.
        ({}, [("age", BELOW)], [(BELOW, 2, 1)], (0.05, 1.0)),
        (UPPER_ONLY, [("age", BELOW)], [(BELOW, 2, 1)], (0.05, 1.0)),
        ({"threshold_interval": (0.0, 0.2), **UPPER_ONLY}, [("age", BELOW)], [(BELOW, 2, 1)], (0.05, 1.0)),
        # Named: the caller's interval and flags.
        ({"threshold_lookup": {"kolmogorov_smirnov": (0.0, 0.5)}, **UPPER_ONLY}, [("hours", ABOVE)],
         [(ABOVE, 2, 1)], (0.0, 0.5)),
        ({"threshold_lookup": {"kolmogorov_smirnov": (0.01, 0.5)}}, [("age", BELOW), ("hours", ABOVE)],
         [(BELOW, 2, 1), (ABOVE, 2, 1)], (0.01, 0.5)),
    ],
)
def test_a_pvalue_measure_is_tested_on_its_lower_side_unless_named(arguments, findings, counts, threshold):
    values = {"age": {"kolmogorov_smirnov": 0.001}, "hours": {"kolmogorov_smirnov": 0.9}}
    pipeline = _feature_test(values, drift_measures=[kolmogorov_smirnov], **arguments)
    assert [(i.feature, i.name) for i in pipeline.get_issues_output()] == findings
    assert [(name, tested, found) for name, _, tested, found in _counts(pipeline)] == counts
    assert {tuple(a.threshold) for a in pipeline.get_aggregate_issues()} == {threshold}


def test_threshold_test_segments_and_empty_values():
    masks = {"all": np.array([]), "young": np.array([True, False, True])}
    pipeline = _test_run(drift.TestDriftMeasureIssue(drift_measures=[psi, kolmogorov_smirnov]), "drift_measures",
                         {}, segment_masks=masks)
    segments = pipeline.get_segments()
    assert [(s.name, s.business_rule, s.is_global, s.number_of_samples) for s in segments] == [
        ("all", "rule all", True, 42), ("young", "rule young", False, 0)]
    assert all(s.tags == {"psi", "kolmogorov_smirnov"} for s in segments)
    # psi's two sides, the p-value's lower side.
    assert pipeline.get_issues_output() == [] and [c[:3] for c in _counts(pipeline)] == [
        (BELOW, "psi", 0), (ABOVE, "psi", 0), (BELOW, "kolmogorov_smirnov", 0)]


def test_threshold_test_refusals():
    with pytest.raises(TypeError):
        _feature_test({}, drift_measures=None)
    with pytest.raises(ValueError, match=re.escape("The 'threshold_lookup' entry 'psi' must be a (lower, upper) "
                                                   "interval whose lower bound is not above its upper bound")):
        _feature_test({"age": {"psi": 0.7}}, threshold_lookup={"psi": (0.9, 0.2)})
    with pytest.raises(ValueError, match=re.escape("The 'threshold_interval' argument must be a (lower, upper) "
                                                   "interval of two numbers, such as (0.8, 1.0). Got (0, 1, 2)")):
        _feature_test({"age": {"psi": 0.7}}, threshold_interval=(0, 1, 2))
    assert _feature_test({"age": {"unknown": 0.7}}).get_issues_output() == []  # within: no effect
    with pytest.raises(KeyError):
        _feature_test({"age": {"unknown": 2.0}})
    with pytest.raises(TypeError):
        _feature_test({"age": {"psi": None}})


def test_target_threshold_test_sets_no_feature(caplog):
    step = drift.TestTargetDriftMeasureIssue(threshold_interval=(0.0, 0.2), drift_measures=[psi],
                                             ignore_lower_threshold=True)
    with caplog.at_level(logging.INFO, logger="vaxo.pipeline"):
        pipeline = _test_run(step, "target_drift_measure_values", {"psi": 0.9})
    (issue,) = pipeline.get_issues_output()
    assert (issue.name, issue.feature) == ("target_drift_above_threshold", None)
    (aggregate,) = pipeline.get_aggregate_issues()
    assert aggregate.features == set() and aggregate.issues_found == 1
    assert "Identifying target drift measure issues." in caplog.text and "psi for" not in caplog.text


# ------------------------------------------------------------------ concept drift


class _ColumnValues:
    """A concept-drift measure answering one given value per table column, in column order."""

    __name__ = "scripted"

    def __init__(self, values):
        self.values = iter(values)

    def __call__(self, expected, new):
        return DriftMeasure("scripted", next(self.values))


@pytest.mark.parametrize(
    "values, largest",
    [([0.3, math.nan, 0.1], 0.3), ([0.3, 0.1, math.nan], 0.3), ([math.nan, 0.2, 0.4], 0.4),
     ([0.2, 0.5, 0.1], 0.5), ([0.7], 0.7), ([math.nan, math.nan], math.nan)],
)
def test_largest_class_drift_leaves_out_nan(values, largest):
    tables = np.zeros((2, len(values))), np.zeros((2, len(values)))
    name, value = concept._largest_class_drift(_ColumnValues(values), *tables)
    assert name == "scripted" and (value == largest or (math.isnan(value) and math.isnan(largest)))


def _conditional(feature, target, classes, targets):
    """P(target | class) by pandas, one column per class, NaN for a class without rows."""
    table = pd.crosstab(pd.Series(target, name="t"), pd.Series(feature, name="f"), normalize="columns")
    return table.reindex(index=targets, columns=classes).to_numpy()


def test_concept_step_values_against_pandas_and_scipy():
    rng = np.random.default_rng(6)
    base = pd.DataFrame({"b": rng.choice([1, 2, 3], 800), "target": rng.integers(0, 2, 800)})
    comparison = pd.DataFrame({"b": rng.choice([1, 2, 3, 4], 500), "target": rng.integers(0, 2, 500)})
    comparison.loc[comparison["b"] == 2, "target"] = 1  # class 2 now always earns
    datasets = [_dataset(frame, cat_col=["b"]) for frame in (base, comparison)]
    measures = [CONCEPT_DRIFT_MEASURES[0], jensen_shannon_distance]
    step = concept.CalculateConceptDriftMetricsStep(datasets=datasets, concept_drift_measures=measures,
                                                    threshold_on_significance=True)
    values = _run_step(step).store.concept_drift_measure_values
    tables = [_conditional(frame["b"], frame["target"], [1, 2, 3, 4], [0, 1]) for frame in (base, comparison)]
    # Class 4 has no base rows: its NaN comparison is left out of the largest value.
    assert list(values) == ["b"] and list(values["b"]) == ["earth_mover_distance", "jensen_shannon_distance"]
    assert values["b"]["earth_mover_distance"] == pytest.approx(
        max(wasserstein_distance(tables[0][:, k], tables[1][:, k]) for k in range(3)), rel=1e-12)
    assert values["b"]["jensen_shannon_distance"] == pytest.approx(
        max(jensenshannon(tables[0][:, k], tables[1][:, k]) for k in range(3)), rel=1e-12)


def test_concept_test_cases(caplog):
    step = concept.TestConceptDriftMeasureIssue(threshold_interval=ALL_SIDES,
                                                concept_drift_measures=[jensen_shannon_distance])
    values = {"low": {"jensen_shannon_distance": 0.3}, "high": {"jensen_shannon_distance": 1.2},
              "fine": {"jensen_shannon_distance": 0.7}}
    with caplog.at_level(logging.INFO, logger="vaxo.pipeline"):
        pipeline = _test_run(step, "concept_drift_measure_values", values)
    assert [(i.name, i.feature) for i in pipeline.get_issues_output()] == [
        ("concept_drift_below_threshold", "low"), ("concept_drift_above_threshold", "high")]
    assert [c[2:] for c in _counts(pipeline)] == [(3, 1), (3, 1)]
    assert "Identifying concept drift issues." in caplog.text and "Testing concept drift for fine" in caplog.text


def test_concept_pipeline_hands_its_keywords_on():
    pipeline = IdentifyConceptDriftPipeline(datasets=_pair(), issue_storage_limit=5, number_of_bins=4)
    pipeline.init_steps()
    calculation, test = pipeline.steps
    assert pipeline.issue_storage_limit == 5 and calculation.kwargs == {"issue_storage_limit": 5}
    assert calculation.number_of_bins == 4 and calculation.threshold_on_siginificance is False
    assert (test.ignore_lower_threshold, test.ignore_upper_threshold) == (True, False)
    assert test.threshold_interval == (0.05, 1.0) and test.threshold_lookup == {}
    pipeline.init_steps()
    assert pipeline.steps == [calculation, test]
