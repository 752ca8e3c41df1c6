"""Checks of the leakage steps: the plain steps (one correlation function) and the custom-metric steps
(a measure per pair of column kinds), held against a plain transcription of their tests that measures
with `np.corrcoef` and the SciPy/pandas computations of `bias_sources_reference`."""
import itertools
import logging
import math
import warnings

import numpy as np
import pandas as pd
import pytest

from vaxo._validation import InputWarning
from vaxo.datasets.pandas.bias_pandas_dataset import BiasPandasDataset
from vaxo.datasets.pandas.simple_pandas_dataset import SimplePandasDataset
from vaxo.measures import Measure, cramersv, pearsons, pointbiserial, rankbiserial
from vaxo.pipeline import Pipeline, PipelineState
from vaxo.pipeline_output import IssueBuilder
from vaxo.pipelines.pipeline_steps import DemographicCustomMetricLeakageStep, TargetCustomMetricLeakageStep
from vaxo.pipelines.pipeline_steps.leakage_steps import AbstractCustomMetricLeakageStep, LeakageIssueParams
from vaxo.pipelines.steps import DemographicLeakageStep, TargetLeakageStep
from vaxo.store import Store

from .bias_sources_reference import REFERENCES

TARGET, DEMOGRAPHIC = "target", "demographic"
CATEGORICAL = ("c1", "c2")
# What the steps warn when no segment of a run reaches their group threshold.
NOTHING_REPORTABLE = "no leakage can be reported"


def leaky_frame(rows=600, seed=11):
    """x1 leaks the target, x2 and c2 stand in for the group, c1 and x3 are noise."""
    rng = np.random.default_rng(seed)
    group = rng.integers(0, 2, rows)
    target = rng.integers(0, 2, rows)
    frame = pd.DataFrame({
        "x1": target + rng.normal(scale=0.15, size=rows),
        "x2": group + rng.normal(scale=0.2, size=rows),
        "x3": rng.normal(size=rows),
        "c1": rng.integers(0, 3, rows),
        "c2": np.where(rng.random(rows) < 0.95, group, 1 - group),
    })
    return frame, pd.Series(target, name="y"), pd.Series(group, name="group")


def bias_dataset(frame, target, protected, part="train", categorical=CATEGORICAL, **options):
    names = list(frame.columns)
    col = {"features_col": names, "cat_col": [n for n in names if n in categorical],
           "cont_col": [n for n in names if n not in categorical]}
    rows = {f"x_{part}": frame, f"y_{part}": target, f"protected_{part}": protected}
    return BiasPandasDataset(col=col, target_name="y", protected_name="group", **rows, **options)


def run_step(step, dataset, masks, issue_storage_limit=10_000, **items):
    store = Store()
    store.dataset = dataset
    store.segment_masks = masks
    for name, item in items.items():
        setattr(store, name, item)
    pipeline = Pipeline("leakage", [step], store=store, issue_storage_limit=issue_storage_limit)
    pipeline.run()
    return pipeline


def run_small_step(step, dataset, masks, **items):
    """`run_step` on segments all below the step's group threshold, which the run warns of."""
    with pytest.warns(InputWarning, match=NOTHING_REPORTABLE):
        return run_step(step, dataset, masks, **items)


def masks_of(frame):
    rows = len(frame)
    return {0: np.ones(rows, bool), 1: frame["x3"].to_numpy() > 0, "c1 is 1": frame["c1"].to_numpy() == 1}


# ------------------------------------------------------------------ the plain transcription


def kind_measure(step, feature_categorical, comparison_categorical, comparison_binary, feature_binary):
    """The measure of a pair and whether the comparison column comes first, by the kinds of its columns."""
    if feature_categorical:
        if comparison_categorical:
            return step.cat_cat_measure, False
        return (step.binary_cont_measure if feature_binary else step.cat_cont_measure), False
    if not comparison_categorical:
        return step.cont_cont_measure, True
    return (step.binary_cont_measure if comparison_binary else step.cat_cont_measure), True


def expected_rows(frame, compared, masks, measure_of, issue_name, threshold, group_threshold):
    """Every (segment, feature) row, each value from ``measure_of(name, x, y)``."""
    rows = []
    for label, mask in masks.items():
        mask = np.asarray(mask, dtype=bool)
        volume = int(mask.sum())
        for name in frame.columns:
            value = measure_of(name, frame[name].to_numpy()[mask], np.asarray(compared)[mask])
            verdict = issue_name if abs(value) > threshold else "no_issue"
            rows.append((label, name, value, verdict, volume, "no_issue" if volume > group_threshold
                         else "low_volume_group"))
    return rows


def corrcoef_value(name, x, y):
    with np.errstate(all="ignore"):
        return float(np.corrcoef(x.astype(float), y.astype(float))[0, 1])


def assert_rows_equal(rows, expected):
    assert len(rows) == len(expected)
    for row, wanted in zip(rows, expected):
        assert (row[0], row[1], row[3], row[4], row[5]) == (wanted[0], wanted[1], wanted[3], wanted[4], wanted[5])
        assert row[2] == pytest.approx(wanted[2], rel=1e-12, abs=1e-15, nan_ok=True)


def reported(expected, group_threshold):
    """The (segment, feature) of the rows that become issues."""
    return [(row[0], row[1]) for row in expected if row[3] != "no_issue" and row[4] >= group_threshold]


# ------------------------------------------------------------------ the plain steps


@pytest.mark.parametrize("kind", [TARGET, DEMOGRAPHIC])
def test_plain_steps_equal_corrcoef_per_segment_and_feature(kind):
    frame, target, group = leaky_frame()
    dataset = bias_dataset(frame, target, group)
    masks = masks_of(frame)
    step_class = TargetLeakageStep if kind == TARGET else DemographicLeakageStep
    threshold, group_threshold = 0.8, 200
    items = {"target_leakage_issues": [("earlier", "row")]} if kind == DEMOGRAPHIC else {}
    pipeline = run_step(step_class(issue_threshold=threshold, group_threshold=group_threshold), dataset, masks, **items)

    compared = target if kind == TARGET else group
    issue_name = f"{kind}_leakage_issue"
    expected = expected_rows(frame, compared, masks, corrcoef_value, issue_name, threshold, group_threshold)
    store = pipeline.store
    rows = getattr(store, f"{kind}_leakage_data")
    assert_rows_equal(rows, expected)
    assert all(type(row) is tuple for row in rows)
    assert getattr(store, f"{kind}_leakage_issues") == [row for row in rows if row[3] == issue_name]
    found = reported(expected, group_threshold)
    assert found  # the planted leak (x1, or x2 and c2) is found
    assert [(issue.segment, issue.feature) for issue in pipeline.issues] == found
    issue = pipeline.issues[0]
    assert issue.name == issue_name and issue.threshold == (0.0, threshold) and issue.measure is np.corrcoef
    (aggregate,) = pipeline.aggregate_issues
    assert (aggregate.name, aggregate.threshold, aggregate.measure) == (issue_name, (0, threshold), np.corrcoef)
    assert (aggregate.total_issues_tested, aggregate.issues_found) == (len(expected), len(found))
    assert aggregate.features == {feature for _, feature in found}
    step_name = "TargetLeakageStep" if kind == TARGET else "DemographicLeakageStep"
    assert store.thresholds == [(step_name, "group_threshold", group_threshold),
                                (step_name, "issue_threshold", threshold), (step_name, "issue_metric", np.corrcoef)]
    assert store.tags == [f"Identify Data Leakage - {'Target' if kind == TARGET else 'Demographic'} leakage"]
    if kind == DEMOGRAPHIC:
        assert store.issues_summary == [("earlier", "row"), *store.demographic_leakage_issues]
    else:
        assert store.get("issues_summary", None) is None


def test_plain_step_reads_features_as_float_and_warns_once_for_text(caplog):
    frame, target, group = leaky_frame(rows=300)
    frame["c1"] = frame["c1"].map({0: "a", 1: "b", 2: "c"})  # the frame's array becomes one of objects
    frame["x3"] = 4.0  # constant: NaN, without NumPy's warnings
    dataset = bias_dataset(frame, target, group)
    masks = {0: np.ones(300, bool)}
    with warnings.catch_warnings(), caplog.at_level(logging.WARNING):
        warnings.simplefilter("error")
        pipeline = run_step(TargetLeakageStep(issue_threshold=0.5, group_threshold=100), dataset, masks)
    rows = {row[1]: row for row in pipeline.store.target_leakage_data}
    assert math.isnan(rows["c1"][2]) and math.isnan(rows["x3"][2]) and rows["x3"][3] == "no_issue"
    assert rows["x1"][2] == pytest.approx(np.corrcoef(frame["x1"], target)[0, 1], rel=1e-12)
    assert rows["c2"][2] == pytest.approx(np.corrcoef(frame["c2"], target)[0, 1], rel=1e-12)
    assert [issue.feature for issue in pipeline.issues] == ["x1"]
    assert caplog.text.count("the features c1 hold other values") == 1


def test_plain_step_hands_a_custom_metric_float_arrays():
    frame, target, group = leaky_frame(rows=50)
    calls = []

    def metric(x, y):
        calls.append((x.dtype, y.dtype, len(x)))
        return [[1.0, -0.99], [-0.99, 1.0]]

    dataset = bias_dataset(frame, target, group, part="valid")  # no training rows: the validation rows
    pipeline = run_step(TargetLeakageStep(issue_metric=metric, group_threshold=10), dataset,
                        {"half": np.arange(50) < 25})
    assert calls == [(np.float64, np.float64, 25)] * 5
    assert {row[2] for row in pipeline.store.target_leakage_data} == {-0.99}
    assert len(pipeline.issues) == 5 and pipeline.issues[0].measure_value == -0.99


def test_demographic_step_needs_the_target_steps_rows_first():
    frame, target, group = leaky_frame(rows=100)
    pipeline = Pipeline("leakage", [DemographicLeakageStep()], store=Store())
    pipeline.store.dataset = bias_dataset(frame, target, group)
    pipeline.store.segment_masks = {0: np.ones(100, bool)}
    pipeline.store.issues_summary = ["kept"]
    with pytest.raises(AttributeError, match="target_leakage_issues"), pytest.warns(InputWarning,
                                                                                    match=NOTHING_REPORTABLE):
        pipeline.run()
    assert pipeline.state == PipelineState.FAILED
    assert len(pipeline.store.demographic_leakage_data) == 5 and pipeline.store.issues_summary == ["kept"]
    assert pipeline.aggregate_issues == []


@pytest.mark.parametrize("step_class", [TargetLeakageStep, TargetCustomMetricLeakageStep])
def test_missing_items_fail_after_recording(step_class):
    pipeline = Pipeline("leakage", [step_class()], store=Store())
    with pytest.raises(AttributeError, match="dataset"):
        pipeline.run()
    assert len(pipeline.store.thresholds) == 3 and pipeline.store.tags == ["Identify Data Leakage - Target leakage"]


LEAK_THRESHOLD = (r"^The 'issue_threshold' argument must be a number from 0 to 1, such as 0\.9 \(a feature whose "
                  r"absolute correlation is above it leaks\)\. Got {} instead\.$")


@pytest.mark.parametrize("step_class", [TargetLeakageStep, DemographicLeakageStep, TargetCustomMetricLeakageStep,
                                        DemographicCustomMetricLeakageStep])
@pytest.mark.parametrize("threshold, error, shown", [
    (90, ValueError, "90"),  # a percentage, under which no correlation would ever leak
    (-0.1, ValueError, r"-0\.1"),
    (math.nan, ValueError, "nan"),
    ("abc", TypeError, "'abc'"),
    (None, TypeError, "None"),
])
def test_a_leak_threshold_that_is_no_share_is_refused_where_it_enters(step_class, threshold, error, shown):
    with pytest.raises(error, match=LEAK_THRESHOLD.format(shown)):
        step_class(issue_threshold=threshold)


# ------------------------------------------------------------------ the custom-metric steps


def reference_measure(step, dataset, comparison_categorical, comparison_binary):
    categorical = set(dataset.categorical_features)

    def measure_of(name, x, y):
        binary = name in categorical and dataset.feature(name).nunique(dropna=False) == 2
        measure, comparison_first = kind_measure(step, name in categorical, comparison_categorical,
                                                 comparison_binary, binary)
        return REFERENCES[measure](*((y, x) if comparison_first else (x, y)))

    return measure_of


@pytest.mark.parametrize("kind", [TARGET, DEMOGRAPHIC])
def test_custom_metric_steps_equal_the_plain_computations(kind):
    frame, target, group = leaky_frame()
    dataset = bias_dataset(frame, target, group)
    masks = masks_of(frame)
    step_class = TargetCustomMetricLeakageStep if kind == TARGET else DemographicCustomMetricLeakageStep
    threshold, group_threshold = 0.7, 200
    step = step_class(issue_threshold=threshold, group_threshold=group_threshold)
    pipeline = run_step(step, dataset, masks, issues_summary=[("earlier",)])

    compared = target if kind == TARGET else group
    issue_name = f"{kind}_leakage_issue"
    expected = expected_rows(frame, compared, masks, reference_measure(step, dataset, True, True), issue_name,
                             threshold, group_threshold)
    store = pipeline.store
    rows = getattr(store, f"{kind}_leakage_data")
    assert_rows_equal(rows, expected)
    assert all(isinstance(row, LeakageIssueParams) for row in rows)
    issues = [row for row in rows if row.issue_name == issue_name]
    assert getattr(store, f"{kind}_leakage_issues") == issues and issues
    assert store.issues_summary == [("earlier",), *issues]
    found = reported(expected, group_threshold)
    assert [(issue.segment, issue.feature) for issue in pipeline.issues] == found
    # Continuous features against a binary column: point-biserial; categorical ones: Cramer's V.
    assert [(a.measure, a.total_issues_tested) for a in pipeline.aggregate_issues] == [
        (pointbiserial, 3 * 3), (cramersv, 3 * 2)]
    assert {a.threshold for a in pipeline.aggregate_issues} == {(0, threshold)}
    assert sum(a.issues_found for a in pipeline.aggregate_issues) == len(found)
    assert step.issue_measure_used is cramersv  # the measure of the last feature tested
    step_name = "TargetLeakageStep" if kind == TARGET else "DemographicLeakageStep"
    assert store.thresholds == [(step_name, "group_threshold", group_threshold),
                                (step_name, "issue_threshold", threshold),
                                (step_name, "issue_metric", [cramersv, rankbiserial, pointbiserial, pearsons])]


def recording_measures(calls):
    def recorder(name):
        def measure(x, y):
            calls.append((name, np.asarray(x).tolist(), np.asarray(y).tolist()))
            return Measure(name, 0.0)

        measure.__name__ = name
        return measure

    return {key: recorder(key) for key in ("cont_cont_measure", "cat_cat_measure", "cat_cont_measure",
                                           "binary_cont_measure")}


# feature, target categorical, target values -> the measure and whether the comparison column comes first
@pytest.mark.parametrize("feature, target_categorical, target, measure, comparison_first", [
    ("c", True, [0, 1, 0, 1], "cat_cat_measure", False),
    ("c", False, [0.5, 1.5, 2.5, 3.5], "cat_cont_measure", False),
    ("b", False, [0.5, 1.5, 2.5, 3.5], "binary_cont_measure", False),
    ("b", True, [0, 2, 2, 0], "cat_cat_measure", False),
    ("x", True, [0, 1, 1, 0], "binary_cont_measure", True),
    ("x", True, [0, 1, 2, 0], "cat_cont_measure", True),
    ("x", False, [0, 1, 1, 0], "cont_cont_measure", True),
])
def test_target_measure_follows_the_kinds_of_both_columns(feature, target_categorical, target, measure,
                                                          comparison_first):
    # "b" holds two values over all rows, though one only in the tested segment.
    frame = pd.DataFrame({"c": [0, 1, 2, 0], "b": [7, 7, 7, 9], "x": [0.1, 0.4, 0.2, 0.9]})[[feature]]
    dataset = bias_dataset(frame, pd.Series(target, name="y"), pd.Series([0, 1, 0, 1]), categorical=("c", "b"),
                           target_categorical=target_categorical)
    calls = []
    step = TargetCustomMetricLeakageStep(**recording_measures(calls))
    run_small_step(step, dataset, {0: np.array([True, True, True, False])})
    values, compared = frame[feature].tolist()[:3], target[:3]
    assert calls == [(measure, *((compared, values) if comparison_first else (values, compared)))]
    assert step.issue_measure_used.__name__ == measure


@pytest.mark.parametrize("target_categorical", [True, False])
def test_demographic_measure_follows_the_protected_attribute_not_the_target(target_categorical):
    frame = pd.DataFrame({"c": [0, 1, 2, 0], "x": [0.1, 0.4, 0.2, 0.9]})
    target = pd.Series([0.5, 1.5, 2.5, 3.5] if not target_categorical else [0, 1, 0, 1], name="y")
    calls = []
    for protected, continuous in (([0, 1, 0, 1], "binary_cont_measure"), ([0, 1, 2, 1], "cat_cont_measure")):
        dataset = bias_dataset(frame, target, pd.Series(protected), categorical=("c",),
                               target_categorical=target_categorical)
        run_small_step(DemographicCustomMetricLeakageStep(**recording_measures(calls)), dataset,
                       {0: np.ones(4, bool)})
        assert [name for name, *_ in calls[-2:]] == ["cat_cat_measure", continuous]
        assert calls[-1][1] == protected  # the protected attribute first against a continuous feature


@pytest.mark.parametrize("step_class, target, target_categorical, protected, part, binary", [
    (TargetCustomMetricLeakageStep, [0, 1, 1, 0], True, None, "train", True),
    (TargetCustomMetricLeakageStep, [0, 1, 1, 0], False, None, "train", False),
    # Training rows with two values and testing rows with a third: counted over all rows.
    (TargetCustomMetricLeakageStep, [0, 1, 1, 2], True, None, "train_test", False),
    (TargetCustomMetricLeakageStep, [0.0, 1.0, 1.0, np.nan], True, None, "train", False),
    (DemographicCustomMetricLeakageStep, None, True, [0, 1, 1, 0], "train", True),
    (DemographicCustomMetricLeakageStep, None, True, [0, 1, 2, 0], "train", False),
    (DemographicCustomMetricLeakageStep, None, True, [0, 1, 1, 1], "valid", True),
    (DemographicCustomMetricLeakageStep, None, True, [1, 1, 1, 1], "valid", False),
])
def test_binary_comparison_columns(step_class, target, target_categorical, protected, part, binary):
    frame = pd.DataFrame({"x": [0.1, 0.4, 0.2, 0.9]})
    target = pd.Series(target if target is not None else [0, 1, 0, 1], name="y")
    protected = pd.Series(protected if protected is not None else [0, 1, 0, 1])
    col = {"features_col": ["x"], "cat_col": [], "cont_col": ["x"]}
    if part == "train_test":
        rows = dict(x_train=frame[:3], y_train=target[:3], protected_train=protected[:3],
                    x_test=frame[3:], y_test=target[3:], protected_test=protected[3:])
    else:
        rows = {f"x_{part}": frame, f"y_{part}": target, f"protected_{part}": protected}
    dataset = BiasPandasDataset(col=col, target_name="y", protected_name="group",
                                target_categorical=target_categorical, **rows)
    assert step_class().is_target_binary(dataset=dataset) is binary


def test_categorical_features_are_counted_once_per_run(monkeypatch):
    frame, target, group = leaky_frame(rows=200)
    dataset = bias_dataset(frame, target.astype(float) + 0.5, group, target_categorical=False)
    read = []
    feature = dataset.feature
    monkeypatch.setattr(dataset, "feature", lambda name, mask="": read.append(name) or feature(name, mask))
    masks = {label: np.arange(200) % 4 == label for label in range(4)}
    with pytest.warns(InputWarning, match="^The leakage tests leave out of rankbiserial the categories of fewer"):
        pipeline = run_small_step(TargetCustomMetricLeakageStep(), dataset, masks)
    assert sorted(read) == ["c1", "c2"]
    # c2 holds two values over all rows: point-biserial; c1 three: rank-biserial.
    measures = [a.measure for a in pipeline.aggregate_issues]
    assert measures == [pearsons, rankbiserial, pointbiserial]


def test_verdicts_at_the_limits():
    frame = pd.DataFrame({"x": np.arange(12.0), "z": np.arange(12.0) ** 2})
    dataset = bias_dataset(frame, pd.Series(np.arange(12) % 2, name="y"), pd.Series(np.arange(12) % 2),
                           categorical=())
    values = itertools.cycle([-0.95, 0.9])  # the features x and z, segment after segment

    def fixed(x, y):
        return Measure("fixed", next(values))

    masks = {"ten": np.arange(12) < 10, "nine": np.arange(12) < 9, "none": np.zeros(12, bool)}
    step = TargetCustomMetricLeakageStep(binary_cont_measure=fixed, issue_threshold=0.9, group_threshold=10)
    pipeline = run_step(step, dataset, masks)
    rows = pipeline.store.target_leakage_data
    assert [tuple(row) for row in rows] == [
        ("ten", "x", -0.95, "target_leakage_issue", 10, "low_volume_group"),
        ("ten", "z", 0.9, "no_issue", 10, "low_volume_group"),
        ("nine", "x", -0.95, "target_leakage_issue", 9, "low_volume_group"),
        ("nine", "z", 0.9, "no_issue", 9, "low_volume_group"),
        ("none", "x", -0.95, "target_leakage_issue", 0, "low_volume_group"),
        ("none", "z", 0.9, "no_issue", 0, "low_volume_group"),
    ]
    # Only the segment of exactly the group threshold reports its leak; every test counts once.
    (issue,) = pipeline.issues
    assert (issue.segment, issue.feature, issue.measure_value, issue.measure) == ("ten", "x", -0.95, fixed)
    (aggregate,) = pipeline.aggregate_issues
    assert (aggregate.total_issues_tested, aggregate.issues_found, aggregate.segments) == (6, 1, {"ten"})
    assert len(pipeline.store.target_leakage_issues) == 3


# The two leakage steps of one run, as the leakage pipelines pair them.
STEP_PAIRS = {"plain": (TargetLeakageStep, DemographicLeakageStep),
              "by kind": (TargetCustomMetricLeakageStep, DemographicCustomMetricLeakageStep)}
SKIPPED_SEGMENT_CASES = [
    # masks over the 600 rows of `leaky_frame`, group threshold, the warning's text (None: no warning)
    ({0: np.ones(600, bool)}, 1000,
     "The segment 0 holds 600 rows, fewer than the group threshold of 1,000 rows that a segment needs for its "
     "leakage tests: no leakage can be reported for it. scan_target_leakage and scan_demographic_leakage take "
     "that size as minimum_segment_size (2 % of the training rows by default), the leakage pipelines and steps "
     "as group_threshold."),
    ({"low": np.arange(600) < 250, "high": np.arange(600) >= 250}, 350.5,
     "All 2 segments hold fewer rows than the group threshold of 350.5 rows that a segment needs for its leakage "
     "tests (the largest holds 350): no leakage can be reported for them. scan_target_leakage"),
    ({0: np.ones(600, bool)}, 600, None),  # a segment of exactly the threshold reports its leaks
    ({0: np.ones(600, bool), "small": np.arange(600) < 10}, 500, None),  # one segment is large enough
    ({}, 1000, None),  # no segment: nothing is left out
]


@pytest.mark.parametrize("steps", list(STEP_PAIRS.values()), ids=list(STEP_PAIRS))
@pytest.mark.parametrize("masks, group_threshold, message", SKIPPED_SEGMENT_CASES)
def test_a_run_whose_segments_are_all_below_the_group_threshold_says_so_once(steps, masks, group_threshold,
                                                                            message):
    frame, target, group = leaky_frame()
    store = Store()
    store.dataset = bias_dataset(frame, target, group)
    store.segment_masks = masks
    pipeline = Pipeline("leakage", [step(group_threshold=group_threshold) for step in steps], store=store)
    with warnings.catch_warnings(record=True) as given:
        warnings.simplefilter("always")
        pipeline.run()
    given = [record for record in given if record.category is InputWarning]
    if message is None:
        assert given == []
        return
    # Both steps find the same: one warning, pointing at the caller's line.
    (record,) = given
    assert str(record.message).startswith(message) and record.filename == __file__
    # The leaks are measured and kept in the rows as before; none becomes an issue.
    assert pipeline.issues == [] and [row for row in store.target_leakage_data if row[3] == "target_leakage_issue"]


def test_an_empty_segment_map_and_a_mask_without_rows():
    frame, target, group = leaky_frame(rows=40)
    dataset = bias_dataset(frame, target, group)
    step = TargetCustomMetricLeakageStep()
    pipeline = run_step(step, dataset, {})
    store = pipeline.store
    assert store.target_leakage_data == [] == store.target_leakage_issues == store.issues_summary
    assert pipeline.aggregate_issues == [] and step.issue_measure_used is None and len(store.thresholds) == 3
    pipeline = run_small_step(step, dataset, {"none": np.zeros(40, bool)})
    rows = pipeline.store.target_leakage_data
    assert all(math.isnan(row.issue_measure_value) and row.issue_name == "no_issue" for row in rows)
    assert [a.total_issues_tested for a in pipeline.aggregate_issues] == [3, 2]


def test_refused_datasets_leave_their_records():
    frame, target, group = leaky_frame(rows=40)
    simple = SimplePandasDataset(x_train=frame, y_train=target, feature_names=list(frame.columns),
                                 categorical_features=list(CATEGORICAL), continuous_features=["x1", "x2", "x3"])
    pipeline = Pipeline("leakage", [DemographicCustomMetricLeakageStep()], store=Store())
    pipeline.store.dataset = simple
    with pytest.raises(ValueError) as refused:
        pipeline.run()
    assert str(refused.value) == 'Unable to run "DemographicLeakageStep" analysis on pipeline dataset.'
    assert pipeline.store.tags == ["Identify Data Leakage - Demographic leakage"]
    assert len(pipeline.store.thresholds) == 3 and pipeline.store.get("demographic_leakage_data", None) is None
    # The target step takes any dataset.
    run_small_step(TargetCustomMetricLeakageStep(), simple, {0: np.ones(40, bool)})

    class NoDataset(AbstractCustomMetricLeakageStep):
        get_step_name = get_step_tag = get_issue_name = get_data = is_target_binary = None

        def verify_dataset(self, pipeline):
            return super().verify_dataset(pipeline)

    with pytest.raises(TypeError):
        AbstractCustomMetricLeakageStep()
    assert NoDataset().verify_dataset(Pipeline("empty", [NoDataset()], store=Store())) is False


def test_a_measure_result_is_a_name_and_a_value():
    frame, target, group = leaky_frame(rows=40)
    dataset = bias_dataset(frame, target.astype(float), group, target_categorical=False)
    step = TargetCustomMetricLeakageStep(cont_cont_measure=lambda x, y: ("renamed", 0.1))
    pipeline = run_small_step(step, dataset, {0: np.ones(40, bool)})
    assert [a.measure.__name__ for a in pipeline.aggregate_issues] == ["<lambda>", "rankbiserial", "pointbiserial"]
    step = TargetCustomMetricLeakageStep(cont_cont_measure=lambda x, y: (1, 2, 3))
    with pytest.raises(ValueError):
        run_step(step, dataset, {0: np.ones(40, bool)})


@pytest.mark.parametrize("step", [TargetLeakageStep(issue_threshold=0.3, group_threshold=10),
                                  TargetCustomMetricLeakageStep(issue_threshold=0.3, group_threshold=10)])
def test_leaks_past_the_issue_cap_are_counted_not_built(step, monkeypatch):
    frame, target, group = leaky_frame(rows=200)
    dataset = bias_dataset(frame, target, group)
    built = []
    build = IssueBuilder.build
    monkeypatch.setattr(IssueBuilder, "build", lambda self: built.append(1) or build(self))
    masks = {label: np.arange(200) % 8 == label for label in range(8)}
    capped = run_step(step, dataset, masks, issue_storage_limit=2)
    whole = run_step(step, dataset, masks)
    found = sum(a.issues_found for a in whole.aggregate_issues)
    assert found > 4 and len(capped.issues) == 2 and capped.dropped_issue_count == found - 2
    assert len(built) == 2 + found  # the capped run builds its two issues only
    for kept, full in zip(capped.aggregate_issues, whole.aggregate_issues):
        assert (kept.total_issues_tested, kept.issues_found, kept.features, kept.segments, kept.measure) == (
            full.total_issues_tested, full.issues_found, full.features, full.segments, full.measure)


# ------------------------------------------------------------------ categories of a few rows


@pytest.mark.parametrize("step_class, side", [(DemographicCustomMetricLeakageStep, "group"),
                                              (TargetCustomMetricLeakageStep, "c1")])
def test_a_category_of_one_row_is_no_evidence_of_a_leak(step_class, side):
    frame, target, group = leaky_frame(rows=400)
    group = group.map({0: "single", 1: "married"})
    if side == "group":
        # One row of its own group, where the noise feature x3 is largest: that pair alone gives -1.
        group[frame["x3"].idxmax()] = "nan"
        measured, compared = "x3", frame["x3"]
    else:
        # A continuous target and one row of a category of its own at the largest target.
        target = pd.Series(np.random.default_rng(2).normal(size=400), name="y")
        frame["c1"] = frame["c1"].astype(object)
        frame.loc[target.idxmax(), "c1"] = "rare"
        measured, compared = "c1", target
    dataset = bias_dataset(frame, target, group, target_categorical=False)
    with pytest.warns(InputWarning) as given:
        pipeline = run_step(step_class(group_threshold=10), dataset, {0: np.ones(400, bool)})
    one_row = "'nan' of 'group'" if side == "group" else "'rare' of 'c1'"
    assert [str(record.message) for record in given] == [
        f"The leakage tests leave out of rankbiserial the categories of fewer than 10 rows, since a correlation over "
        f"so few rows is no evidence: {one_row} (1 row in segment 0). Merge rare categories (or leave out their rows) "
        "to measure them."]
    rows = {row.feature_name: row for row in getattr(pipeline.store, f"{step_class().get_issue_name()}_data")}
    categories = (group if side == "group" else frame["c1"]).to_numpy()
    kept = categories != ("nan" if side == "group" else "rare")
    assert rows[measured].issue_measure_value == pytest.approx(
        rankbiserial(categories[kept], compared.to_numpy()[kept]).value, rel=1e-12)
    assert abs(rows[measured].issue_measure_value) < 0.3 and rows[measured].issue_name == "no_issue"
