"""Checks of the three leakage scans of a snapshot: their refusals, the pipelines and keywords they
build, their records, and what they find in the adult sample, held against an independent
correlation of every feature with the target and with gender (NumPy, SciPy and pandas)."""
import types
import warnings

import numpy as np
import pytest
from sklearn.tree import DecisionTreeClassifier

import vaxo
from vaxo import BiasDatasetBuilder, SimpleDatasetBuilder
from vaxo._validation import InputWarning
from vaxo.datasets import DataBackend
from vaxo.db.models import ScanStatus
from vaxo.measures import correlation_measure, cramersv, pearsons, pointbiserial, rankbiserial
from vaxo.pipelines import (
    DataPipeline,
    DebiasPipeline,
    IdentifyDemographicLeakagePipeline,
    IdentifyLeakagePipeline,
    IdentifyTargetLeakagePipeline,
)

from .bias_sources_reference import cramers_v_reference, pearson_reference
from .test_bias_source_scans import KNOWN_CORRELATION_MEASURES, MEASURE_ARGUMENT, _finished_pipelines
from .test_scans import adult_data, test_data_dir  # noqa: F401
from .test_snapshot_scans import PARAMS, _bias_dataset_of, _frame, _model, _scans_of, _snapshot, events  # noqa: F401

SCANS = ["scan_leakage", "scan_target_leakage", "scan_demographic_leakage"]


def _simple_dataset(frame=None):
    frame = _frame().drop(columns="predicted") if frame is None else frame
    return SimpleDatasetBuilder.dataset(frame, label="income", cat_col=["x2", "income"], cont_col=["x1", "gender"])


# ------------------------------------------------------------------ refusals


@pytest.mark.parametrize("scan", SCANS)
def test_another_backend_is_refused_first(scan, session, events):
    snapshot = _snapshot(_bias_dataset_of(_frame()), _model(), bias_params=PARAMS)
    snapshot.dataset = types.SimpleNamespace(data_backend=DataBackend.SPARK)
    with pytest.raises(NotImplementedError) as refused:
        getattr(snapshot, scan)(continuous_continuous_measure="unknown") if scan != "scan_leakage" else (
            snapshot.scan_leakage())
    assert str(refused.value) == f"{scan} not implemented for DataBackend.SPARK backend."
    assert events == [] and _scans_of(session, snapshot) == []


@pytest.mark.parametrize("scan, arguments, message", [
    ("scan_leakage", {}, "does  not contain an appropriate dataset for this scan."),
    ("scan_demographic_leakage", {}, "does  not contain an appropriate dataset for this scan."),
    ("scan_target_leakage", {"categorical_categorical_measure": "cramer"},
     'Unable to find categorical/categorical correlation measure "cramer"' + MEASURE_ARGUMENT.format(
         "categorical_categorical_measure") + KNOWN_CORRELATION_MEASURES),
    ("scan_target_leakage", {"binary_continuous_measure": "pb", "categorical_continuous_measure": "rb"},
     'Unable to find categorical/continuous correlation measure "rb"' + MEASURE_ARGUMENT.format(
         "categorical_continuous_measure") + KNOWN_CORRELATION_MEASURES),
    ("scan_target_leakage", {"continuous_continuous_measure": "r"},
     'Unable to find continuous/continuous correlation measure "r"' + MEASURE_ARGUMENT.format(
         "continuous_continuous_measure") + KNOWN_CORRELATION_MEASURES),
])
def test_refusals_of_a_simple_dataset_store_nothing(scan, arguments, message, session, events):
    snapshot = _snapshot(_simple_dataset(), _model())
    with pytest.raises(ValueError) as refused:
        getattr(snapshot, scan)(**arguments)
    assert str(refused.value).endswith(message)
    assert events == [] and _scans_of(session, snapshot) == []


@pytest.mark.parametrize("argument, message", [
    ("continuous_continuous_measure", "Unable to find continuous/continuous correlation measure "),
    ("categorical_categorical_measure", "Unable to find categorical/categorical correlation  measure "),
    ("categorical_continuous_measure", "Unable to find categorical/continuous correlation  measure "),
    ("binary_continuous_measure", "Unable to find binary/continuous correlation measure "),
])
def test_demographic_measure_messages(argument, message, events):
    snapshot = _snapshot(_bias_dataset_of(_frame()), _model(), bias_params=PARAMS)
    with pytest.raises(ValueError) as refused:
        snapshot.scan_demographic_leakage(**{argument: "cramer"})
    assert str(refused.value) == f'{message}"cramer"{MEASURE_ARGUMENT.format(argument)}{KNOWN_CORRELATION_MEASURES}'
    assert events == []


# ------------------------------------------------------------------ pipelines and keywords


def test_leakage_scan_runs_its_pipeline_in_a_debias_run(session, events):
    snapshot = _snapshot(_bias_dataset_of(_frame()), _model(), bias_params=PARAMS)
    with pytest.warns(InputWarning, match="^The segment 0 holds 320 rows, fewer than the group threshold of 1,000 "
                                          "rows that a segment needs for its leakage tests: no leakage can be "
                                          "reported for it. scan_target_leakage and scan_demographic_leakage take "
                                          "that size as minimum_segment_size"):
        segments, issues, aggregates = snapshot.scan_leakage(leakage_threshold=0.5, issue_storage_limit=7)
    baseline, leakage, debias = _finished_pipelines(events)
    assert (type(baseline), type(leakage), type(debias)) == (DataPipeline, IdentifyLeakagePipeline, DebiasPipeline)
    assert debias.steps == [leakage] and debias.data_pipeline is baseline
    assert [metric.__name__ for metric in baseline.metrics] == ["accuracy", "equal_opportunity"] == [
        metric.__name__ for metric in debias.metrics]
    assert (leakage.issue_storage_limit, debias.issue_storage_limit, baseline.issue_storage_limit) == (7, 7, 10000)
    group, target, _ = leakage.steps
    assert (group.nr_groups, group.group_def) == (1, ["unsupervised"])
    assert (leakage.issue_threshold, leakage.group_threshold, target.issue_metric) == (0.5, 1000, np.corrcoef)
    # x1 goes with the income: a leak of the one segment of all training rows, too small for an issue.
    assert segments["name"].tolist() == [0] and segments["tags"].tolist() == [{"corrcoef"}]
    rows = leakage.get_issues()
    assert [(row[1], row[3], row[5]) for row in rows] == [("x1", "target_leakage_issue", "low_volume_group")]
    assert len(issues) == 0 and aggregates["total_issues_tested"].tolist() == [2, 2]
    (stored,) = _scans_of(session, snapshot)
    assert stored.status == ScanStatus.COMPLETED and stored.type.name == "LEAKAGE SOURCES"
    assert stored.config.config["scan_leakage"]["leakage_threshold"] == 0.5


def test_leakage_scan_needs_bias_parameters(session, events):
    snapshot = _snapshot(_bias_dataset_of(_frame()), _model())
    with pytest.raises(ValueError, match=r"^scan_leakage compares the privileged and the unprivileged group of the "
                                         r"snapshot's bias parameters, but the snapshot has none\."):
        snapshot.scan_leakage()
    assert _scans_of(session, snapshot) == []  # refused before the scan starts


@pytest.mark.parametrize("scan, pipeline_class, threshold", [
    ("scan_target_leakage", IdentifyTargetLeakagePipeline, "leak_threshold"),
    ("scan_demographic_leakage", IdentifyDemographicLeakagePipeline, "issue_threshold"),
])
def test_measure_scans_build_their_pipeline_alone(scan, pipeline_class, threshold, monkeypatch, session, events):
    made = []

    class Recording(pipeline_class):
        def __init__(self, **kwargs):
            made.append(kwargs)
            super().__init__(**kwargs)

    monkeypatch.setattr(vaxo.snapshots, pipeline_class.__name__, Recording)

    @correlation_measure
    def halved(x, y):
        return pearsons(x, y).value / 2

    dataset = _bias_dataset_of(_frame())
    snapshot = _snapshot(dataset, _model(), bias_params=PARAMS)
    segments, issues, aggregates = getattr(snapshot, scan)(leakage_threshold=0.4, issue_storage_limit=9,
                                                           continuous_continuous_measure="halved")
    (arguments,) = made
    assert arguments == {threshold: 0.4, "nr_groups": 1, "group_def": ["unsupervised"],
                         "group_threshold": 0.02 * dataset.number_of_training_samples, "cat_cat_measure": cramersv,
                         "cont_cont_measure": halved, "binary_cont_measure": pointbiserial,
                         "cat_cont_measure": rankbiserial, "issue_storage_limit": 9}
    (leakage,) = _finished_pipelines(events)
    assert leakage.store.dataset is dataset and leakage.store.get("bias_params", None) is None
    assert leakage.model is None and segments["name"].tolist() == [0]
    assert {tuple(tags) for tags in segments["tags"]} == {(leakage.leakage_step.issue_measure_used.__name__,)}
    (stored,) = _scans_of(session, snapshot)
    assert (len(stored.segments), len(stored.issues), len(stored.issuesaggregate)) == (1, len(issues),
                                                                                       len(aggregates))
    getattr(snapshot, scan)(minimum_segment_size=0)
    assert made[-1]["group_threshold"] == 0


def test_target_scan_takes_any_dataset_and_the_validation_rows_without_training_rows(events):
    frame = _frame().drop(columns="predicted")
    dataset = SimpleDatasetBuilder.datasets(validation_features=frame, label="income", cat_col=["x2", "income"],
                                            cont_col=["x1", "gender"], register_creation=False)
    snapshot = _snapshot(dataset, None)
    segments, issues, aggregates = snapshot.scan_target_leakage()
    (leakage,) = _finished_pipelines(events)
    assert leakage.leakage_step.group_threshold == 0.02 * len(frame)
    assert segments["mask"][0].sum() == len(frame) and len(issues) == 0
    # Continuous features against a binary target, and a categorical one: two measures, two aggregates.
    assert aggregates["measure"].map(lambda measure: measure.__name__).tolist() == ["pointbiserial", "cramersv"]


# ------------------------------------------------------------------ small data


def _copying_snapshot(rows):
    """A snapshot whose feature "copy" is the target itself."""
    frame = _frame(rows).drop(columns="predicted")
    frame["copy"] = frame["income"].astype(float)
    dataset = BiasDatasetBuilder.dataset(frame, label="income", bias_params=PARAMS, cat_col=["x2"],
                                         cont_col=["x1", "copy"])
    return _snapshot(dataset, _model(), bias_params=PARAMS)


@pytest.mark.parametrize("rows, found", [(800, 0), (1300, 1)])
def test_scan_leakage_warns_when_its_segment_is_too_small_to_report_a_leak(rows, found):
    snapshot = _copying_snapshot(rows)
    with warnings.catch_warnings(record=True) as given:
        warnings.simplefilter("always")
        _, issues, aggregates = snapshot.scan_leakage()
    warned = [str(record.message) for record in given if record.category is InputWarning]
    if found:
        assert warned == []
    else:
        assert warned == [
            "The segment 0 holds 640 rows, fewer than the group threshold of 1,000 rows that a segment needs for its "
            "leakage tests: no leakage can be reported for it. scan_target_leakage and scan_demographic_leakage "
            "take that size as minimum_segment_size (2 % of the training rows by default), the leakage pipelines "
            "and steps as group_threshold."]
    # The results stay what they were: the leak is reported from 1,000 training rows on.
    assert issues["feature"].tolist() == ["copy"] * found
    assert aggregates["total_issues_tested"].tolist() == [3, 3] and aggregates["issues_found"].tolist() == [found, 0]
    # The scan the warning points to finds the leak in the small data too, without a word.
    _, issues, _ = snapshot.scan_target_leakage()
    assert "copy" in set(issues["feature"])


# ------------------------------------------------------------------ the sample


def _independent(dataset, compared, by_kind: bool):
    """Each feature's correlation with ``compared`` over the training rows: Pearson's r, or with
    ``by_kind`` Cramer's V for a categorical feature (the compared column has two values)."""
    features = dataset.features_training
    values = {}
    for name in dataset.feature_names:
        x = features[name].to_numpy()
        categorical = by_kind and name in dataset.categorical_features
        values[name] = cramers_v_reference(x, compared) if categorical else pearson_reference(x, compared)
    return values


def _between(values: dict, feature) -> float:
    """A threshold just below ``feature``'s absolute value and above every smaller one."""
    value = abs(values[feature])
    below = max(abs(v) for v in values.values() if abs(v) < value)
    return (value + below) / 2


def _leaks(values: dict, threshold) -> list:
    return [name for name, value in values.items() if abs(value) > threshold]


@pytest.mark.slow
def test_leakage_scans_of_the_sample(adult_data, test_data_dir, session, events):  # noqa: F811
    data_encoded, _ = adult_data
    with vaxo.vaxo_config(test_data_dir / "metrics_config.json"):
        dataset = BiasDatasetBuilder.dataset(data_encoded)
        snapshot = vaxo.projects.open(name="Leakage").snapshots.create(
            name="Adult", dataset=dataset, model=vaxo.Model(model_architecture=DecisionTreeClassifier(max_depth=4)),
            bias_params=BiasDatasetBuilder.bias_params())
    rows = dataset.number_of_training_samples
    target, gender = dataset.target_training.to_numpy(), dataset.protected_training.to_numpy()
    min_size = 0.02 * rows

    # One correlation function: the planted leak (capital-gain, only high in ">50K" rows) is the
    # feature most correlated with the income, and relationship ("Husband", "Wife") with gender.
    by_target, by_gender = _independent(dataset, target, False), _independent(dataset, gender, False)
    threshold = _between(by_target, "capital-gain")
    assert _leaks(by_target, threshold) == ["capital-gain"] and _leaks(by_gender, threshold) == ["relationship"]
    segments, issues, aggregates = snapshot.scan_leakage(leakage_threshold=threshold)
    assert issues[["name", "feature"]].values.tolist() == [["target_leakage_issue", "capital-gain"],
                                                             ["demographic_leakage_issue", "relationship"]]
    assert issues["measure_value"].tolist() == pytest.approx([by_target["capital-gain"], by_gender["relationship"]],
                                                             rel=1e-12)
    assert len(segments) == 1 and aggregates["total_issues_tested"].tolist() == [13, 13]

    # A measure per pair of kinds: relationship carries the income through marriage as well.
    by_kind = _independent(dataset, target, True)
    threshold = _between(by_kind, "capital-gain")
    expected = _leaks(by_kind, threshold)
    assert "capital-gain" in expected and "relationship" in expected
    segments, issues, aggregates = snapshot.scan_target_leakage(leakage_threshold=threshold)
    assert issues["feature"].tolist() == expected
    assert segments["number_of_samples"].tolist() == [rows]
    assert _finished_pipelines(events[-2:])[0].leakage_step.group_threshold == min_size

    by_kind = _independent(dataset, gender, True)
    threshold = _between(by_kind, "relationship")
    assert _leaks(by_kind, threshold) == ["relationship"]
    segments, issues, aggregates = snapshot.scan_demographic_leakage(leakage_threshold=threshold)
    assert issues["feature"].tolist() == ["relationship"] and issues["name"].tolist() == ["demographic_leakage_issue"]
    assert issues["measure_value"].tolist() == pytest.approx([by_kind["relationship"]], rel=1e-12)
    assert aggregates["measure"].map(lambda measure: measure.__name__).tolist() == ["pointbiserial", "cramersv"]

    stored = _scans_of(session, snapshot)
    assert [scan.type.name for scan in stored] == ["LEAKAGE SOURCES"] * 3
    assert [(len(scan.segments), len(scan.issues), len(scan.issuesaggregate)) for scan in stored] == [
        (1, 2, 2), (1, len(expected), 2), (1, 1, 2)]


# ------------------------------------------------------------------ missing values


def _gappy_snapshot(gaps: bool):
    """1,300 rows (1,040 for training) with "copy", the target plus noise (r about 0.995), and "proxy", the
    protected attribute plus noise; with ``gaps`` every 100th value of both is missing."""
    frame = _frame(1300).drop(columns="predicted")
    rng = np.random.default_rng(5)
    frame["copy"] = frame["income"] + rng.normal(scale=0.05, size=len(frame))
    frame["proxy"] = frame["gender"] + rng.normal(scale=0.05, size=len(frame))
    if gaps:
        frame.loc[::100, ["copy", "proxy"]] = np.nan
    dataset = BiasDatasetBuilder.dataset(frame, label="income", bias_params=PARAMS, cat_col=["x2"],
                                         cont_col=["x1", "copy", "proxy"])
    # A tree takes missing values, so the leakage scan's model is fitted as it is.
    return _snapshot(dataset, vaxo.Model(model_architecture=DecisionTreeClassifier(max_depth=2)), bias_params=PARAMS)


@pytest.mark.parametrize("scan, compared", [
    ("scan_leakage", [("target", "income"), ("protected attribute", "gender")]),
    ("scan_target_leakage", [("target", "income")]),
    ("scan_demographic_leakage", [("protected attribute", "gender")]),
])
def test_a_leak_with_missing_values_is_found_on_the_rows_where_both_values_are_present(scan, compared):
    complete = getattr(_gappy_snapshot(False), scan)()[1]
    snapshot = _gappy_snapshot(True)
    features = snapshot.dataset.features_training
    left_out = {name: int(features[name].isna().sum()) for name in ("copy", "proxy")}
    assert 0 < min(left_out.values())
    rows = len(features)
    with warnings.catch_warnings(record=True) as given:
        warnings.simplefilter("always")
        _, issues, _ = getattr(snapshot, scan)()
    warned = [str(record.message) for record in given if record.category is InputWarning]
    counts = ", ".join(f"{count:,} ({count / rows:.1%}) for '{name}'" for name, count in left_out.items())
    assert warned == [f"The leakage tests measure each feature on the rows where it and the {what} '{name}' are both "
                      f"present: of the {rows:,} tested rows they leave out {counts}. Fill or drop the missing values "
                      "to measure every row." for what, name in compared]
    # The same leaks as on the complete columns, each measured on the rows where both values are present.
    assert issues[["name", "feature"]].values.tolist() == complete[["name", "feature"]].values.tolist()
    assert {"copy", "proxy"} & set(issues["feature"])
    if scan == "scan_target_leakage":
        present = features["copy"].notna()
        expected = pearson_reference(features["copy"][present].to_numpy(),
                                     snapshot.dataset.target_training[present].to_numpy())
        assert issues.set_index("feature").loc["copy", "measure_value"] == pytest.approx(expected, rel=1e-12)
