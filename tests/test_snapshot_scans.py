"""Checks of the scan frame of snapshots and of the accuracy and bias metric scans on the user's road.

A scan takes its missing arguments from the configuration, checks the snapshot before it announces
itself, announces its start and end on the event bus and returns three frames; the record keeping
stores the scan with its findings and arguments, or closes it as failed.

The last checks recompute, with scikit-learn and pandas, the metric figures of the adult sample that
the suite's configurations ("accuracy_config.json", "metrics_config.json") and the metric scan
checks of `test_scans` and `test_pipeline` rely on.
"""
import dataclasses
import json
import os
import subprocess
import sys
import uuid
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import accuracy_score, recall_score
from sklearn.neighbors import NearestNeighbors
from sklearn.preprocessing import StandardScaler

import vaxo
from vaxo import BiasDatasetBuilder, SimpleDatasetBuilder
from vaxo.biasparams import BiasParams
from vaxo.config import vaxo_config
from vaxo.db.events import EVENT_HANDLERS, Events, add_global_handler
from vaxo.db.models import Scan as ScanRecord, ScanStatus
from vaxo.db.models.scan import ScanType_
from vaxo.metrics import accuracy
from vaxo.model import Model
from vaxo.pipeline import PipelineState
from vaxo.pipeline_output import Issue, IssueAggregate, Segment, SegmentBuilder
from vaxo.pipelines.identify_metric_issues_pipeline import BiasMetricsScanPipeline
from vaxo.snapshots import output_to_dataframe

from . import test_pipeline as pipeline_checks
from .test_scans import adult_data, get_fitted_model, test_data_dir  # noqa: F401 - fixtures used by name

PARAMS = BiasParams(protected="gender", privileged=1, unprivileged=0, positive_outcome_label=1,
                    negative_outcome_label=0)
ACCURACY_THRESHOLDS = {"accuracy": (0.95, 1.0), "true_pos_rate": (0.0, 1.0), "true_neg_rate": (0.0, 1.0)}


def _frame(rows=400, seed=7):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({"x1": rng.normal(size=rows), "x2": rng.integers(0, 5, rows).astype(float),
                          "gender": rng.integers(0, 2, rows)})
    frame["income"] = ((frame["x1"] + 0.8 * frame["gender"] + rng.normal(scale=0.7, size=rows)) > 0.6).astype(int)
    frame["predicted"] = (frame["x1"] > 0.3).astype(int)
    return frame


def _bias_dataset_of(frame, prediction=None):
    features = frame if prediction else frame.drop(columns="predicted")
    return BiasDatasetBuilder.dataset(features, label="income", prediction=prediction, bias_params=PARAMS,
                                      cat_col=["x2"], cont_col=["x1"])


def _snapshot(dataset, model=None, **params):
    project = vaxo.projects.open(f"Scan frame {uuid.uuid4()}")
    return project.snapshots.create(name="scanned", dataset=dataset, model=model, **params)


def _model():
    return Model(model_architecture=LogisticRegression())


@pytest.fixture
def events():
    """The scan events raised while the check runs, each as (event, arguments)."""
    seen = []

    def handler(event, *args):
        if event in (Events.SCAN_STARTED, Events.SCAN_FINISHED, Events.SCAN_FAILED):
            seen.append((event, args))

    add_global_handler(handler)
    return seen


def _scans_of(session, snapshot):
    return session.query(ScanRecord).filter_by(snapshot_id=snapshot.id).all()


# ------------------------------------------------------------------ scan results


def test_output_to_dataframe_keeps_fields_in_order_and_values_as_they_are():
    mask = np.array([True, False])
    segment = SegmentBuilder().add_name("all").add_business_rule("all").add_mask(mask).add_tag({"a"}).build()
    issue = Issue(name="accuracy_below_threshold", feature=None, segment="all", metric=accuracy, metric_value=0.4,
                  threshold=(0.5, 1.0))
    aggregate = IssueAggregate(name="accuracy_below_threshold", metric=accuracy)
    segments, issues, aggregates = output_to_dataframe(([segment, segment], [issue], [aggregate]))
    assert list(segments.columns) == ["name", "business_rule", "mask", "tags", "is_global", "number_of_samples",
                                      "total_number_of_samples", "raw_business_rule", "parent_segment_business_rule"]
    assert list(issues.columns) == ["name", "feature", "segment", "measure", "measure_value", "metric",
                                    "metric_value", "threshold", "value", "record"]
    assert list(aggregates.columns) == ["name", "metric", "measure", "features", "segments", "total_issues_tested",
                                        "issues_found", "threshold"]
    assert segments.index.tolist() == [0, 1] and segments.loc[1, "mask"] is mask
    assert segments.loc[0, "tags"] == {"a"} and segments.loc[0, "number_of_samples"] == 1
    assert issues.loc[0, "metric"] is accuracy and issues.loc[0, "threshold"] == (0.5, 1.0)
    assert aggregates.loc[0, "features"] == set()


@pytest.mark.parametrize("position, record_type", [(0, Segment), (1, Issue), (2, IssueAggregate)])
def test_output_to_dataframe_of_empty_lists_keeps_the_columns(position, record_type):
    frame = output_to_dataframe(([], [], []))[position]
    assert frame.shape == (0, len(dataclasses.fields(record_type)))
    assert list(frame.columns) == [item.name for item in dataclasses.fields(record_type)]


def test_a_scan_without_issues_gives_frames_with_their_columns():
    frame = pd.DataFrame({"x1": np.arange(40.0), "x2": ["a", "b"] * 20, "y": [0, 1] * 20})
    dataset = SimpleDatasetBuilder().dataset(frame, label="y", register_creation=False)
    segments, issues, aggregates = _snapshot(dataset).scan_data_issues()
    assert issues.empty and issues["metric_value"].tolist() == []
    assert "business_rule" in segments.columns and "issues_found" in aggregates.columns


# ------------------------------------------------------------------ the road of a scan


def test_accuracy_scan_announces_runs_and_stores(session, events):
    dataset = _bias_dataset_of(_frame())
    model = _model()
    snapshot = _snapshot(dataset, model, bias_params=PARAMS)
    segments, issues, aggregates = snapshot.scan_accuracy_metrics(thresholds=ACCURACY_THRESHOLDS)

    (started, started_args), (finished, finished_args) = events
    assert started is Events.SCAN_STARTED and finished is Events.SCAN_FINISHED
    assert started_args[0] is snapshot and started_args[2] is ScanType_.ACCURACY_METRICS
    scan_record = started_args[1]["scan"]
    assert finished_args[0] is snapshot and finished_args[1] is scan_record
    (pipeline,) = finished_args[2]
    assert finished_args[3] == "scan_accuracy_metrics" and pipeline.state == PipelineState.COMPLETE
    assert pipeline.store.bias_params is PARAMS and pipeline.model is model

    # The model is fitted on the training rows and scored on the validation rows.
    reference = LogisticRegression().fit(dataset.features_training, dataset.target_training)
    expected = round(accuracy_score(dataset.target_validation, reference.predict(dataset.features_validation)), 2)
    assert expected < 0.95
    assert segments["name"].tolist() == ["all"]
    assert issues["name"].tolist() == ["accuracy_below_threshold"] and issues.loc[0, "metric_value"] == expected
    assert aggregates["name"].tolist() == [f"{name}_below_threshold" for name in ACCURACY_THRESHOLDS]

    stored = session.get(ScanRecord, scan_record.id)
    assert stored.status == ScanStatus.COMPLETED and stored.end_time >= stored.start_time
    assert stored.type.name == "ACCURACY METRICS"
    assert [segment.business_rule for segment in stored.segments] == ["all"]
    assert [issue.issue for issue in stored.issues] == ["accuracy_below_threshold"]
    assert stored.issues[0].segment is stored.segments[0]
    assert len(stored.issuesaggregate) == 3
    assert {metric.name: metric.value for metric in stored.metrics}["accuracy"] == expected
    arguments = stored.config.config["scan_accuracy_metrics"]
    assert arguments["thresholds"]["accuracy"] == [0.95, 1.0]
    assert (arguments["ignore_upper_threshold"], arguments["positive_outcome_label"]) == (True, 1)


def test_accuracy_scan_without_bias_params_uses_its_outcome_labels(events):
    dataset = SimpleDatasetBuilder.dataset(_frame().drop(columns="predicted"), label="income", prediction=None)
    snapshot = _snapshot(dataset, _model())
    snapshot.scan_accuracy_metrics(ACCURACY_THRESHOLDS, positive_outcome_label=0, negative_outcome_label=1)
    (pipeline,) = events[-1][1][2]
    assert pipeline.store.bias_params == BiasParams(None, None, None, 0, 1)
    assert snapshot.bias_params is None


def test_scan_of_dataset_predictions_calls_no_model(events):
    frame = _frame()
    snapshot = _snapshot(_bias_dataset_of(frame, prediction="predicted"), bias_params=PARAMS)
    segments, issues, aggregates = snapshot.scan_bias_metrics(
        thresholds={"demographic_parity": (0.0, 0.01)}, metric_filter=["demographic_parity"]
    )
    dataset = snapshot.dataset
    rows = pd.DataFrame({"pred": dataset.prediction_validation, "gender": dataset.protected_validation})
    rates = rows.groupby("gender")["pred"].mean()
    assert issues["name"].tolist() == ["demographic_parity_above_threshold"]
    assert issues.loc[0, "metric_value"] == pytest.approx(abs(rates[1] - rates[0]))
    assert aggregates["name"].tolist() == ["demographic_parity_above_threshold"]
    (pipeline,) = events[-1][1][2]
    assert pipeline.model is None and events[0][1][2] is ScanType_.BIAS_METRICS


def test_metric_filter_limits_the_findings():
    snapshot = _snapshot(_bias_dataset_of(_frame()), _model())
    _, issues, aggregates = snapshot.scan_accuracy_metrics(
        {"accuracy": (0.99, 1.0), "true_pos_rate": (0.99, 1.0)}, metric_filter=["accuracy"]
    )
    assert issues["name"].tolist() == ["accuracy_below_threshold"]
    assert aggregates["name"].tolist() == ["accuracy_below_threshold"]


def test_thresholds_come_from_the_configuration_and_the_call_wins(tmp_path, events):
    path = tmp_path / "config.json"
    path.write_text(json.dumps({"scan_accuracy_metrics": {"thresholds": {"accuracy": [0.99, 1.0]}}}))
    snapshot = _snapshot(_bias_dataset_of(_frame()), _model())
    with pytest.raises(TypeError, match="thresholds"):
        snapshot.scan_accuracy_metrics()
    assert events == []
    with vaxo_config(path):
        _, issues, aggregates = snapshot.scan_accuracy_metrics()
        _, called_issues, _ = snapshot.scan_accuracy_metrics(thresholds={"accuracy": (0.0, 1.0)})
    assert [tuple(threshold) for threshold in aggregates["threshold"]] == [(0.99, 1.0), (0.5, 1.0), (0.5, 1.0)]
    assert "accuracy_below_threshold" in issues["name"].tolist()
    assert called_issues.empty
    assert [args[3] for event, args in events if event is Events.SCAN_FINISHED] == ["scan_accuracy_metrics"] * 2
    first, second = (args[1] for event, args in events if event is Events.SCAN_FINISHED)
    assert first.name != second.name
    assert first.config.config["scan_accuracy_metrics"]["thresholds"] == {"accuracy": [0.99, 1.0]}
    assert second.config.config["scan_accuracy_metrics"]["thresholds"] == {"accuracy": [0.0, 1.0]}


def test_bias_scan_without_configuration_needs_thresholds():
    snapshot = _snapshot(_bias_dataset_of(_frame()), _model(), bias_params=PARAMS)
    with pytest.raises(TypeError, match="thresholds"):
        snapshot.scan_bias_metrics()


# ------------------------------------------------------------------ refusals before the announcement


READ_BACK_MESSAGE = (
    "The snapshot 'scanned' was read back with get_by_id, get_by_name or get_all, and snapshots read back hold no "
    "datasets (datasets live in memory only, not in the database). Scan the snapshot that project.snapshots.create "
    "returned."
)


@pytest.mark.parametrize(
    "scan, dataset_kind, message",
    [
        ("scan_accuracy_metrics", "bias",
         "Unable to scan for accuracy issues on this snapshot as it has no model and the dataset does not provide "
         "predictions."),
        ("scan_bias_metrics", "bias",
         "Unable to scan for bias issues on this snapshot as it has no model and the dataset does not provide "
         "predictions."),
        ("scan_accuracy_metrics", None, READ_BACK_MESSAGE),
        ("scan_bias_metrics", None, READ_BACK_MESSAGE),
    ],
)
def test_refused_scans_store_nothing(session, events, scan, dataset_kind, message):
    if dataset_kind is None:
        stored = _snapshot(_bias_dataset_of(_frame()))
        snapshot = stored.project.snapshots.get_by_id(stored.id)  # read back: no dataset, no model
    else:
        snapshot = _snapshot(_bias_dataset_of(_frame()), bias_params=PARAMS)
    with pytest.raises(ValueError) as refused:
        getattr(snapshot, scan)(thresholds=None)
    assert str(refused.value) == message
    assert events == [] and _scans_of(session, snapshot) == []


# ------------------------------------------------------------------ failures after the announcement


def test_a_pipeline_refusal_closes_the_scan_as_failed(session, events, monkeypatch):
    snapshot = _snapshot(_bias_dataset_of(_frame()), _model())
    # The scan refuses both sides ignored before it starts; past that check, the pipeline refuses them itself.
    monkeypatch.setattr(vaxo.snapshots, "_check_tested_sides", lambda lower, upper: None)
    with pytest.raises(ValueError, match="Both the upper and lower threshold cannot be ignored."):
        snapshot.scan_accuracy_metrics(None, ignore_lower_threshold=True, ignore_upper_threshold=True)
    assert [event for event, _ in events] == [Events.SCAN_STARTED, Events.SCAN_FAILED]
    (scan,) = _scans_of(session, snapshot)
    assert scan.status == ScanStatus.FAILED and scan.end_time >= scan.start_time
    assert scan.log == "ValueError: Both the upper and lower threshold cannot be ignored."
    assert (scan.segments, scan.issues, scan.issuesaggregate, scan.metrics) == ([], [], [], [])


def test_a_failing_run_closes_the_scan_and_raises_its_error(session, events, monkeypatch):
    def broken_run(self):
        raise RuntimeError("metric kernel out of memory")

    monkeypatch.setattr(BiasMetricsScanPipeline, "run", broken_run)
    snapshot = _snapshot(_bias_dataset_of(_frame()), _model(), bias_params=PARAMS)
    with pytest.raises(RuntimeError, match="out of memory"):
        snapshot.scan_bias_metrics({})
    (scan,) = _scans_of(session, snapshot)
    assert scan.status == ScanStatus.FAILED and scan.log == "RuntimeError: metric kernel out of memory"


def test_a_failure_while_storing_the_findings_leaves_nothing_half_written(session, events):
    snapshot = _snapshot(_bias_dataset_of(_frame()), _model())

    def refuse_findings(_snapshot, scan_record, pipelines, *_):
        scan_record.segments  # the findings are in the session, not yet committed
        raise OSError("disk full")

    saved = set(EVENT_HANDLERS[Events.SCAN_FINISHED])
    EVENT_HANDLERS[Events.SCAN_FINISHED].clear()
    EVENT_HANDLERS[Events.SCAN_FINISHED].add(refuse_findings)
    try:
        with pytest.raises(OSError, match="disk full"):
            snapshot.scan_accuracy_metrics(ACCURACY_THRESHOLDS)
    finally:
        EVENT_HANDLERS[Events.SCAN_FINISHED].clear()
        EVENT_HANDLERS[Events.SCAN_FINISHED].update(saved)
    session.expire_all()
    (scan,) = _scans_of(session, snapshot)
    assert scan.status == ScanStatus.FAILED and scan.log == "OSError: disk full"
    assert scan.segments == [] and scan.issues == []


def test_without_a_start_handler_the_scan_fails_on_its_record():
    snapshot = _snapshot(_bias_dataset_of(_frame()), _model())
    saved = set(EVENT_HANDLERS[Events.SCAN_STARTED])
    EVENT_HANDLERS[Events.SCAN_STARTED].clear()
    try:
        with pytest.raises(KeyError, match="scan"):
            snapshot.scan_accuracy_metrics(ACCURACY_THRESHOLDS)
    finally:
        EVENT_HANDLERS[Events.SCAN_STARTED].update(saved)


# ------------------------------------------------------------------ the sample's figures


def _group_rates(target, predictions, protected):
    """Positive rate and true positive rate per protected value, by plain pandas."""
    rows = pd.DataFrame({"label": np.asarray(target), "pred": np.asarray(predictions),
                         "group": np.asarray(protected)})
    positive_rate = rows.groupby("group")["pred"].mean()
    true_positive_rate = rows[rows["label"] == 1].groupby("group")["pred"].mean()
    return positive_rate, true_positive_rate


def _sample_dataset(data_encoded, path):
    with vaxo_config(path):
        return BiasDatasetBuilder.dataset(data_encoded, register_creation=False)


def test_configured_bounds_hold_on_the_sample(adult_data, test_data_dir, events):
    """1 accuracy issue of 3 and no bias issue of 2: the figures lie well clear of every bound."""
    data_encoded, _ = adult_data
    dataset = _sample_dataset(data_encoded, test_data_dir / "accuracy_config.json")
    model = get_fitted_model(dataset)
    predictions = model.predict(dataset.features_validation)
    target = dataset.target_validation
    figures = {
        "accuracy": round(accuracy_score(target, predictions), 2),
        "true_pos_rate": recall_score(target, predictions, pos_label=1),
        "true_neg_rate": recall_score(target, predictions, pos_label=0),
    }
    bounds = json.loads((test_data_dir / "accuracy_config.json").read_text())["scan_accuracy_metrics"]["thresholds"]
    assert figures["accuracy"] >= bounds["accuracy"][0] + 0.02
    assert figures["true_pos_rate"] <= bounds["true_pos_rate"][0] - 0.1
    assert figures["true_neg_rate"] >= bounds["true_neg_rate"][0] + 0.1

    # The scan computes the same figures.
    snapshot = _snapshot(dataset, model)
    with vaxo_config(test_data_dir / "accuracy_config.json"):
        snapshot.scan_accuracy_metrics()
    scan_record = events[-1][1][1]
    stored = {metric.name: metric.value for metric in scan_record.metrics}
    assert stored == pytest.approx(figures)

    metrics_config = json.loads((test_data_dir / "metrics_config.json").read_text())["scan_bias_metrics"]
    dataset = _sample_dataset(data_encoded, test_data_dir / "metrics_config.json")
    predictions = get_fitted_model(dataset).predict(dataset.features_validation)
    positive_rate, true_positive_rate = _group_rates(dataset.target_validation, predictions,
                                                     dataset.protected_validation)
    differences = {"demographic_parity": abs(positive_rate[1] - positive_rate[0]),
                   "equal_opportunity": abs(true_positive_rate[1] - true_positive_rate[0])}
    assert sorted(metrics_config["metric_filter"]) == sorted(differences)
    for name, difference in differences.items():
        assert 0.1 <= difference <= metrics_config["thresholds"][name][1] - 0.05


@pytest.mark.slow
def test_metric_scan_pipeline_checks_follow_from_the_sample():
    """The figures behind the issue rows that `test_pipeline` pins for the two metric scan pipelines."""
    dataset, params, _ = pipeline_checks._bias_dataset(*pipeline_checks.adult_data())
    predictions = get_fitted_model(dataset).predict(dataset.features_validation)
    target = dataset.target_validation
    assert accuracy_score(target, predictions) < 0.9 - 0.03
    assert recall_score(target, predictions, pos_label=1) < 0.75 - 0.1
    assert recall_score(target, predictions, pos_label=0) > 0.5 + 0.3
    positive_rate, true_positive_rate = _group_rates(target, predictions, dataset.protected_validation)
    rows = pd.DataFrame({"label": target.to_numpy(), "pred": predictions,
                         "group": dataset.protected_validation.to_numpy()})
    true_negative_rate = rows[rows["label"] == 0].groupby("group")["pred"].apply(lambda p: (p == 0).mean())
    assert abs(positive_rate[1] - positive_rate[0]) > 0.15 + 0.03
    assert abs(true_positive_rate[1] - true_positive_rate[0]) > 0.1 + 0.1
    assert abs(true_negative_rate[1] - true_negative_rate[0]) < 0.1 - 0.01
    groups = rows["group"].to_numpy()
    features = dataset.features_validation
    consistency = {group: round(_consistency(features[groups == group], predictions[groups == group]), 2)
                   for group in (0, 1)}
    assert abs(consistency[1] - consistency[0]) < 0.1 - 0.01


def _consistency(features, predictions):
    """1 minus the mean gap between each prediction and the mean of its 5 nearest rows' (itself included)."""
    scaled = StandardScaler().fit_transform(features)
    nearest = NearestNeighbors(n_neighbors=5, algorithm="brute").fit(scaled).kneighbors(scaled, return_distance=False)
    predictions = np.asarray(predictions, dtype=float)
    return 1 - np.mean(np.abs(predictions - predictions[nearest].mean(axis=1)))


@pytest.mark.slow
def test_quickstart_prints_the_issues_and_leaves_no_database_behind():
    script = Path(__file__).resolve().parent.parent / "examples" / "quickstart.py"
    root = Path(vaxo.__file__).resolve().parent.parent
    env = {key: value for key, value in os.environ.items() if key != "VAXO_DSN"}
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(root), env.get("PYTHONPATH")]))
    done = subprocess.run([sys.executable, str(script)], env=env, cwd=root, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    database = lines[0].split("records go to sqlite:///")[1]
    assert not Path(database).parent.exists()
    assert "accuracy scan: 3 tests, 2 issues; bias scan: 5 tests, 3 issues" in done.stdout
    for issue in ("accuracy_below_threshold", "true_pos_rate_below_threshold", "demographic_parity_above_threshold",
                  "equal_odds_tpr_above_threshold", "equal_opportunity_above_threshold"):
        assert issue in done.stdout
