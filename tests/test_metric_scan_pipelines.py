"""Checks of the metric scan pipelines and their steps: fitting, metric calculation and the threshold test.

Metric values are compared with scikit-learn and pandas computed on the same rows; the threshold test
is driven with hand-made metric values.
"""
import logging
import math
import re

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import accuracy_score, recall_score

from vaxo._validation import InputWarning
from vaxo.biasparams import BiasParams
from vaxo.calculation_handlers import proxy_calculation_for_type
from vaxo.datasets import BiasDatasetBuilder
from vaxo.metrics import (
    ACCURACY_METRICS,
    accuracy,
    demographic_parity,
    equal_odds_tpr,
    equal_opportunity,
    individual_fairness_cf,
    true_pos_rate,
)
from vaxo.model import Model
from vaxo.pipeline import Pipeline, PipelineState
from vaxo.pipelines import identify_metric_issues_pipeline as metric_scans
from vaxo.pipelines.steps import CalculateMetricsStep, FitModelStep

PARAMS = BiasParams(protected="gender", privileged=1, unprivileged=0, positive_outcome_label=1,
                    negative_outcome_label=0)
ALL_SIDES = (0.5, 1.0)


def _frame(rows=400, seed=3, with_predictions=False):
    """Two features, a protected "gender" and an "income" that favours gender 1."""
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({"x1": rng.normal(size=rows), "x2": rng.integers(0, 5, rows).astype(float),
                          "gender": rng.integers(0, 2, rows)})
    frame["income"] = ((frame["x1"] + 0.8 * frame["gender"] + rng.normal(scale=0.7, size=rows)) > 0.6).astype(int)
    if with_predictions:
        frame["predicted"] = (frame["x1"] > 0.3).astype(int)
    return frame


def _dataset(with_predictions=False, **kwargs):
    frame = _frame(with_predictions=with_predictions)
    prediction = "predicted" if with_predictions else None
    return BiasDatasetBuilder.dataset(frame, label="income", prediction=prediction, bias_params=PARAMS,
                                      cat_col=["x2"], cont_col=["x1"], register_creation=False, **kwargs)


def _unfitted_model():
    return Model(model_architecture=LogisticRegression())


class _FittedStandIn:
    """A fitted model for checks that never ask it to predict."""

    def predict(self, x):
        raise AssertionError("The check asked the stand-in to predict.")


class _RecordingModel:
    """A model wrapper stand-in that records its fits and predicts a fixed answer."""

    def __init__(self, fitted=None, answer=None):
        self.model_fitted = fitted
        self.fits = []
        self.answer = answer

    def fit(self, x, y):
        self.fits.append((x, y))
        self.model_fitted = object()
        return self

    def predict(self, x):
        return self.answer


class _ModelPipeline(Pipeline):
    """A bare pipeline with a model, as the steps see one."""

    def __init__(self, model=None, name=None, **kwargs):
        self.model = model
        super().__init__(name=name, steps=[], **kwargs)

    def get_model(self):
        return self.model


def _log():
    return logging.getLogger("vaxo.pipeline.checks")


# ------------------------------------------------------------------ fitting


@pytest.mark.parametrize(
    "fitted, refit, logged",
    [(None, False, "Fitting model"), (None, True, "Fitting model"), (object(), True, "Refitting model"),
     (object(), False, None)],
)
def test_fit_model_step_decision(fitted, refit, logged, caplog):
    model = _RecordingModel(fitted=fitted)
    step = FitModelStep("x", "y", refit)
    with caplog.at_level(logging.INFO, logger="vaxo.pipeline.checks"):
        step.execute(_log(), _ModelPipeline(model))
    assert model.fits == ([] if logged is None else [("x", "y")])
    assert [record.getMessage() for record in caplog.records] == ([] if logged is None else [logged])


def test_step_declarations():
    assert FitModelStep("x", "y").refit is True
    first, second = CalculateMetricsStep(), CalculateMetricsStep()
    assert first.metrics == [true_pos_rate] and first.metrics is second.metrics
    assert (first.x, first.pred, first.label, first.protected, first.bias_params) == (None,) * 5
    step = CalculateMetricsStep(1, 2, 3, 4, PARAMS, [])
    assert (step.x, step.pred, step.label, step.protected, step.bias_params, step.metrics) == (1, 2, 3, 4, PARAMS, [])
    with pytest.raises(TypeError, match="^The 'bias_params' argument must be a vaxo.biasparams.BiasParams"):
        CalculateMetricsStep(bias_params=5)


# ------------------------------------------------------------------ the metric step of the data pipelines


def _group_rate(frame, rate):
    """A rate per gender, by plain pandas: {gender: value}."""
    return {gender: rate(rows) for gender, rows in frame.groupby("gender")}


def _tpr(rows):
    positives = rows[rows["label"] == 1]
    return (positives["pred"] == 1).mean() if len(positives) else math.nan


def _metric_rows(seed=5, rows=300):
    rng = np.random.default_rng(seed)
    return pd.DataFrame({"pred": rng.integers(0, 2, rows), "label": rng.integers(0, 2, rows),
                         "gender": rng.integers(0, 2, rows), "x": rng.normal(size=rows)})


def _metrics_pipeline(name="data-pipeline", model=None):
    pipeline = _ModelPipeline(model, name=name)
    for item in ("computed_metrics", "protected_metrics", "diff_metrics"):
        setattr(pipeline.store, item, {"other": ["kept"]})
    return pipeline


def test_calculate_metrics_step_lists_and_values():
    rows = _metric_rows()
    step = CalculateMetricsStep(x=rows[["x"]], pred=rows["pred"], label=rows["label"], protected=rows["gender"],
                                bias_params=PARAMS,
                                metrics=[accuracy, equal_opportunity, individual_fairness_cf, demographic_parity])
    pipeline = _metrics_pipeline()
    step.execute(_log(), pipeline)
    store = pipeline.store
    computed = store.computed_metrics["data-pipeline"]
    protected = store.protected_metrics["data-pipeline"]
    differences = store.diff_metrics["data-pipeline"]
    assert [next(iter(entry)) for entry in computed] == ["accuracy", "individual_fairness_cf", "demographic_parity"]
    assert [next(iter(entry)) for entry in protected] == ["accuracy", "equal_opportunity", "demographic_parity"]
    assert [next(iter(entry)) for entry in differences] == ["equal_opportunity", "demographic_parity"]
    assert computed[0]["accuracy"] == round(accuracy_score(rows["label"], rows["pred"]), 2)
    tpr = _group_rate(rows, _tpr)
    assert protected[1]["equal_opportunity"] == pytest.approx(("privileged", tpr[1], "unprivileged", tpr[0]))
    assert differences[0]["equal_opportunity"] == pytest.approx(tpr[1] - tpr[0])
    positive_rate = _group_rate(rows, lambda group: (group["pred"] == 1).mean())
    assert differences[1]["demographic_parity"] == pytest.approx(positive_rate[1] - positive_rate[0])
    assert store.computed_metrics["other"] == ["kept"]


def test_calculate_metrics_step_predicts_in_each_run():
    rows = _metric_rows()
    model = _RecordingModel(answer=np.ones(len(rows), dtype=int))
    step = CalculateMetricsStep(x=rows[["x"]], label=rows["label"], protected=rows["gender"], bias_params=PARAMS,
                                metrics=[true_pos_rate])
    pipeline = _metrics_pipeline(model=model)
    step.execute(_log(), pipeline)
    assert pipeline.store.computed_metrics["data-pipeline"] == [{"true_pos_rate": 1.0}]
    model.answer = np.zeros(len(rows), dtype=int)  # a refit between runs
    step.execute(_log(), pipeline)
    assert pipeline.store.computed_metrics["data-pipeline"] == [{"true_pos_rate": 0.0}]
    assert step.pred is None


# ------------------------------------------------------------------ the threshold test


def _test_run(metrics, segment_masks=None, issue_storage_limit=10000, **step_arguments):
    step_arguments.setdefault("threshold_interval", ALL_SIDES)
    step_arguments.setdefault("metrics_list", ACCURACY_METRICS)
    pipeline = Pipeline(steps=[metric_scans.TestMetricIssue(**step_arguments)],
                        issue_storage_limit=issue_storage_limit)
    pipeline.store.metrics = metrics
    if segment_masks is not None:
        pipeline.store.segment_masks = dict(segment_masks)
        pipeline.store.segment_business_rules = {label: f"rule {label}" for label in segment_masks}
    pipeline.run()
    return pipeline


def _counts(pipeline):
    return {aggregate.name: (aggregate.total_issues_tested, aggregate.issues_found)
            for aggregate in pipeline.get_aggregate_issues()}


LOWER_ONLY = {"ignore_upper_threshold": True}
UPPER_ONLY = {"ignore_lower_threshold": True}


@pytest.mark.parametrize(
    "value, flags, issue, counts",
    [
        (0.4, LOWER_ONLY, "accuracy_below_threshold", {"accuracy_below_threshold": (1, 1)}),
        (1.4, LOWER_ONLY, None, {"accuracy_below_threshold": (1, 0)}),
        (0.5, {}, None, {"accuracy_below_threshold": (1, 0), "accuracy_above_threshold": (1, 0)}),
        (1.2, {}, "accuracy_above_threshold", {"accuracy_below_threshold": (1, 0), "accuracy_above_threshold": (1, 1)}),
        (0.1, UPPER_ONLY, None, {"accuracy_above_threshold": (1, 0)}),
        (1.2, UPPER_ONLY, "accuracy_above_threshold", {"accuracy_above_threshold": (1, 1)}),
        (math.nan, {}, "accuracy_above_threshold",
         {"accuracy_below_threshold": (1, 0), "accuracy_above_threshold": (1, 1)}),
        (math.nan, UPPER_ONLY, "accuracy_above_threshold", {"accuracy_above_threshold": (1, 1)}),
        # The lower side alone is tested: a NaN cannot lie above it, and is reported below it, not dropped.
        (math.nan, LOWER_ONLY, "accuracy_below_threshold", {"accuracy_below_threshold": (1, 1)}),
    ],
)
def test_threshold_test_cases(value, flags, issue, counts, caplog):
    with caplog.at_level(logging.INFO, logger="vaxo.pipeline"):
        pipeline = _test_run({"accuracy": value}, **flags)
    issues = pipeline.get_issues_output()
    assert [found.name for found in issues] == ([] if issue is None else [issue])
    assert _counts(pipeline) == counts
    # The log gives the interval tested, whatever the value and whichever side is ignored.
    assert "Min threshold = 0.5, Max threshold = 1.0" in caplog.messages
    assert f"Threshold issues {[name for name in counts]}" in caplog.text
    if issue is not None:
        (found,) = issues
        assert found.metric is accuracy and found.segment == "all" and found.threshold == ALL_SIDES
        assert found.metric_value == value or math.isnan(value)
    summary = pipeline.store.issues_summary
    assert list(summary.columns) == ["issue", "feature", "metric", "segment"]
    assert summary["issue"].tolist() == ([] if issue is None else [issue])


def test_threshold_test_reports_every_metric_in_order(caplog):
    # A bias metric's name means nothing to an accuracy test: its entry is ignored, with a warning.
    lookup = {"accuracy": (0.9, 1.0), "demographic_parity": (0.0, 0.1)}
    with pytest.warns(InputWarning, match="'demographic_parity', which is no metric that this scan knows"):
        with caplog.at_level(logging.INFO, logger="vaxo.pipeline"):
            pipeline = _test_run({"accuracy": 0.85, "true_pos_rate": 0.2, "true_neg_rate": 0.7},
                                 threshold_lookup=lookup, **LOWER_ONLY)
    assert [message for message in caplog.messages if message.startswith("Min threshold")] == [
        "Min threshold = 0.9, Max threshold = 1.0", "Min threshold = 0.5, Max threshold = 1.0",
        "Min threshold = 0.5, Max threshold = 1.0"]
    assert [issue.name for issue in pipeline.get_issues_output()] == [
        "accuracy_below_threshold", "true_pos_rate_below_threshold"]
    assert [aggregate.threshold for aggregate in pipeline.get_aggregate_issues()] == [(0.9, 1.0), ALL_SIDES, ALL_SIDES]
    summary = pipeline.store.issues_summary
    assert summary.index.tolist() == [0, 1] and summary["metric"].tolist() == ["accuracy", "true_pos_rate"]
    assert summary["segment"].tolist() == [["all"], ["all"]] and summary["feature"].tolist() == [None, None]
    (segment,) = pipeline.get_segments()
    assert (segment.name, segment.business_rule, len(segment.mask), segment.number_of_samples) == ("all", "all", 0, 0)
    assert segment.tags == {"accuracy", "true_pos_rate", "true_neg_rate"} and not segment.is_global


def test_threshold_test_keeps_the_store_segments_and_reports_issues_on_all():
    masks = {"all": np.array([]), "young": np.array([True, False, True])}
    pipeline = _test_run({"accuracy": 0.1}, segment_masks=masks, **LOWER_ONLY)
    assert [segment.name for segment in pipeline.get_segments()] == ["all", "young"]
    assert pipeline.get_segments()[1].number_of_samples == 2
    assert pipeline.store.segment_masks.keys() == masks.keys()
    assert [issue.segment for issue in pipeline.get_issues_output()] == ["all"]


def test_threshold_test_without_metrics_and_past_the_issue_limit():
    empty = _test_run({})
    assert [segment.name for segment in empty.get_segments()] == ["all"]
    assert empty.get_aggregate_issues() == [] and empty.store.issues_summary.empty
    assert empty.store.segment_business_rules == {"all": "all"}
    limited = _test_run({"accuracy": 0.1, "true_pos_rate": 0.1}, issue_storage_limit=1, **LOWER_ONLY)
    assert len(limited.get_issues_output()) == 1
    assert len(limited.store.issues_summary) == 2
    assert _counts(limited)["true_pos_rate_below_threshold"] == (1, 1)


def test_threshold_test_refusals():
    with pytest.raises(ValueError, match="Both the upper and lower threshold cannot be ignored."):
        metric_scans.TestMetricIssue(ALL_SIDES, ignore_lower_threshold=True, ignore_upper_threshold=True)
    with pytest.raises(KeyError, match="no_such_metric"):
        _test_run({"no_such_metric": 0.7})
    with pytest.raises(ValueError, match=re.escape("The 'threshold_lookup' entry 'accuracy' must be a (lower, upper) "
                                                   "interval whose lower bound is not above its upper bound")):
        _test_run({"accuracy": 0.1}, threshold_lookup={"accuracy": (0.9, 0.2)})


# ------------------------------------------------------------------ metric calculation steps


def _validation_rows():
    rows = _metric_rows(seed=11, rows=500)
    return rows[["x"]], rows["pred"], rows["label"], rows["gender"]


def _calculated(step, model=None):
    pipeline = _ModelPipeline(model)
    step.execute(_log(), pipeline)
    return pipeline.store.metrics


def test_accuracy_step_values_and_filter():
    x, pred, label, _ = _validation_rows()
    values = _calculated(metric_scans.CalculateAccuracyMetrics(x=x, pred=pred, label=label, bias_params=PARAMS))
    assert list(values) == ["accuracy", "true_pos_rate", "true_neg_rate"]
    assert values["accuracy"] == round(accuracy_score(label, pred), 2)
    assert values["true_pos_rate"] == pytest.approx(recall_score(label, pred, pos_label=1))
    assert values["true_neg_rate"] == pytest.approx(recall_score(label, pred, pos_label=0))
    filtered = metric_scans.CalculateAccuracyMetrics(x=x, pred=pred, label=label, bias_params=PARAMS,
                                                     metric_filter=["true_neg_rate", "accuracy"])
    assert list(_calculated(filtered)) == ["accuracy", "true_neg_rate"]
    # Nothing selected: the bias parameters are never read.
    assert _calculated(metric_scans.CalculateAccuracyMetrics(x=x, pred=pred, label=label, metric_filter=[])) == {}


def test_bias_step_stores_the_size_of_each_group_difference():
    x, pred, label, gender = _validation_rows()
    rows = pd.DataFrame({"pred": pred, "label": label, "gender": gender})
    names = ["demographic_parity", "equal_odds_tnr", "equal_opportunity"]
    step = metric_scans.CalculateBiasMetrics(x=x, pred=pred, label=label, protected=gender, bias_params=PARAMS,
                                             metric_filter=names)
    values = _calculated(step)
    positive_rate = _group_rate(rows, lambda group: (group["pred"] == 1).mean())
    negatives = rows[rows["label"] == 0]
    tnr = _group_rate(negatives, lambda group: (group["pred"] == 0).mean())
    tpr = _group_rate(rows, _tpr)
    assert values == pytest.approx({
        "demographic_parity": abs(positive_rate[1] - positive_rate[0]),
        "equal_odds_tnr": abs(tnr[1] - tnr[0]),
        "equal_opportunity": abs(tpr[1] - tpr[0]),
    })


def test_bias_step_keeps_an_undefined_difference():
    x, pred, _, gender = _validation_rows()
    label = pd.Series(np.where(gender == 0, 0, 1))  # no positive label in the unprivileged group
    step = metric_scans.CalculateBiasMetrics(x=x, pred=pred, label=label, protected=gender, bias_params=PARAMS,
                                             metric_filter=["equal_opportunity"])
    with pytest.warns(InputWarning, match=r"equal_opportunity is NaN \(reported as an issue\): the unprivileged "
                                          r"group \('gender' = 0\) holds \d+ of the \d+ validation rows, none of them with the "
                                          "target 1, the positive_outcome_label, so its true positive rate"):
        assert math.isnan(_calculated(step)["equal_opportunity"])


def test_calculation_steps_ask_a_predictions_handler_for_each_run():
    x, _, label, gender = _validation_rows()
    calls = []

    class Rows(pd.DataFrame):
        pass

    @proxy_calculation_for_type("predictions", Rows)
    def predictions(model, rows, prediction_label, target_label, exclude_labels):
        calls.append((model, prediction_label, exclude_labels))
        return rows[["x"]], model.answer

    model = _RecordingModel(answer=np.ones(len(label), dtype=int))
    step = metric_scans.CalculateBiasMetrics(x=Rows(x), label=label, protected=gender, bias_params=PARAMS,
                                             metric_filter=["demographic_parity"])
    assert _calculated(step, model) == {"demographic_parity": 0.0}
    model.answer = (gender == 1).astype(int).to_numpy()
    assert _calculated(step, model) == {"demographic_parity": 1.0}
    assert [call[0] for call in calls] == [model, model] and step.pred is None
    assert all(call[1].startswith("predictions_") and len(call[1]) == 48 for call in calls)
    assert calls[0][1] != calls[1][1] and calls[0][2] == []


def test_accuracy_step_predicts_with_the_model_when_no_handler_serves():
    x, pred, label, _ = _validation_rows()
    model = _RecordingModel(answer=label.to_numpy())
    step = metric_scans.CalculateAccuracyMetrics(x=x, label=label, bias_params=PARAMS)
    assert _calculated(step, model)["accuracy"] == 1.0
    given = metric_scans.CalculateAccuracyMetrics(x=x, pred=pred, label=label, bias_params=PARAMS)
    assert _calculated(given, model)["accuracy"] == round(accuracy_score(label, pred), 2)


@pytest.mark.parametrize(
    "step_class, missing, message",
    [
        (metric_scans.CalculateAccuracyMetrics, "x",
         "Input feature(s) need to be specified in order to calculate accuracy metrics."),
        (metric_scans.CalculateAccuracyMetrics, "label",
         "Output labels/values need to be specified in order to  calculate accuracy metrics."),
        (metric_scans.CalculateBiasMetrics, "x",
         "Input feature(s) need to be specified in order to calculate bias metrics."),
        (metric_scans.CalculateBiasMetrics, "label",
         "Output labels/values need to be specified in order to calculate bias metrics."),
    ],
)
def test_calculation_step_refusals(step_class, missing, message):
    arguments = {"x": pd.DataFrame(), "label": [], "pred": [1], missing: None}
    with pytest.raises(ValueError) as refused:
        step_class(**arguments)
    assert str(refused.value) == message


# ------------------------------------------------------------------ pipelines


PIPELINES = [metric_scans.AccuracyMetricsScanPipeline, metric_scans.BiasMetricsScanPipeline]


@pytest.mark.parametrize("pipeline_class", PIPELINES)
def test_pipeline_defaults_and_store(pipeline_class):
    dataset = _dataset()
    pipeline = pipeline_class(dataset=dataset, bias_params=PARAMS)
    assert pipeline.threshold_interval == (0.5, 1.0) and pipeline.refit is False
    assert (pipeline.ignore_lower_threshold, pipeline.ignore_upper_threshold) == (True, False)
    assert pipeline.metric_filter is None and pipeline.threshold_lookup is None and pipeline.model is None
    store = pipeline.store
    assert store.dataset is dataset and store.bias_params is PARAMS and store.model is None
    kind = "accuracy" if pipeline_class is PIPELINES[0] else "bias"
    assert store.tags == [f"scan {kind} metrics pipeline"]
    assert pipeline.name.startswith(f"{kind.title()}MetricsIssuePipeline")
    with pytest.raises(AttributeError):
        pipeline.get_issues_summary()


@pytest.mark.parametrize(
    "pipeline_class, dataset, both_ignored, message",
    [
        (PIPELINES[0], None, True, "Both the upper and lower threshold cannot be ignored."),
        (PIPELINES[1], None, True, "A BiasMetricsScanPipeline object needs a Dataset object to read data from. "
                                   "Give it as the 'dataset' argument."),
        (PIPELINES[0], None, False, "A AccuracyMetricsScanPipeline object needs a Dataset object to read data from. "
                                    "Give it as the 'dataset' argument."),
        (PIPELINES[1], "dataset", True, "Both the upper and lower threshold cannot be ignored."),
    ],
)
def test_pipeline_refusals(pipeline_class, dataset, both_ignored, message):
    dataset = _dataset() if dataset == "dataset" else dataset
    with pytest.raises(ValueError) as refused:
        pipeline_class(dataset=dataset, bias_params=PARAMS, ignore_lower_threshold=both_ignored,
                       ignore_upper_threshold=both_ignored)
    assert str(refused.value) == message


@pytest.mark.parametrize("pipeline_class", PIPELINES)
def test_pipeline_without_bias_params_is_refused_before_it_registers(pipeline_class):
    before = Pipeline(steps=[]).id
    with pytest.raises(ValueError, match="'bias_params' must be a BiasParams"):
        pipeline_class(dataset=_dataset())
    assert Pipeline(steps=[]).id == before + 1


@pytest.mark.parametrize(
    "with_predictions, model, refit, steps",
    [
        (True, "fitted", False, ["calculation", "test"]),
        (False, "unfitted", True, ["fit", "calculation", "test"]),
        (False, None, False, ["calculation", "test"]),
    ],
)
@pytest.mark.parametrize("pipeline_class", PIPELINES)
def test_pipeline_steps(pipeline_class, with_predictions, model, refit, steps):
    dataset = _dataset(with_predictions=with_predictions)
    wrapper = {"fitted": Model(model_fitted=_FittedStandIn()), "unfitted": _unfitted_model(), None: None}[model]
    chosen = ["accuracy"] if pipeline_class is PIPELINES[0] else ["equal_opportunity"]
    pipeline = pipeline_class(dataset=dataset, bias_params=PARAMS, model=wrapper, refit=refit, metric_filter=chosen)
    pipeline.init_steps()
    kinds = {FitModelStep: "fit", metric_scans.TestMetricIssue: "test"}
    assert [kinds.get(type(step), "calculation") for step in pipeline.steps] == steps
    calculation = pipeline.steps[-2]
    assert calculation.metric_filter == chosen and calculation.bias_params is PARAMS
    assert calculation.x.equals(dataset.features_validation.reset_index(drop=True))
    if with_predictions:
        assert calculation.pred.tolist() == dataset.prediction_validation.tolist()
    if steps[0] == "fit":
        assert pipeline.steps[0].refit is True and pipeline.steps[0].x.equals(dataset.features_training)
    if pipeline_class is PIPELINES[1]:
        assert calculation.protected.tolist() == dataset.protected_validation.tolist()
    first_steps = list(pipeline.steps)
    pipeline.init_steps()
    assert pipeline.steps == first_steps


def test_pipeline_fits_when_due_and_runs_twice_with_the_same_steps():
    dataset = _dataset()
    model = _unfitted_model()
    pipeline = metric_scans.AccuracyMetricsScanPipeline(
        dataset=dataset, bias_params=PARAMS, model=model, ignore_lower_threshold=False, ignore_upper_threshold=True,
        threshold_lookup={"accuracy": (0.99, 1.0)},
    )
    pipeline.run()
    assert pipeline.state == PipelineState.COMPLETE and model.isfitted
    steps = list(pipeline.steps)
    expected = LogisticRegression().fit(dataset.features_training, dataset.target_training)
    predictions = expected.predict(dataset.features_validation)
    accuracy_value = round(accuracy_score(dataset.target_validation, predictions), 2)
    assert pipeline.store.metrics["accuracy"] == accuracy_value
    assert pipeline.get_issues_summary()["issue"].tolist()[0] == "accuracy_below_threshold"
    pipeline.run()
    assert pipeline.steps == steps and len(pipeline.get_issues_output()) == len(pipeline.store.issues_summary)


def test_pipeline_given_steps_are_used_unchanged():
    sentinel = FitModelStep("x", "y")
    pipeline = metric_scans.BiasMetricsScanPipeline(dataset=_dataset(), bias_params=PARAMS, steps=[sentinel])
    pipeline.init_steps()
    assert pipeline.steps == [sentinel]


@pytest.mark.parametrize("pipeline_class", PIPELINES)
def test_pipeline_warnings(pipeline_class, caplog):
    dataset = _dataset()
    without_protected = BiasParams(None, None, None, 1, 0)
    with caplog.at_level(logging.WARNING, logger="vaxo.pipeline"):
        pipeline_class(dataset=dataset, bias_params=without_protected, model=Model(model_fitted=_FittedStandIn()))
    messages = [record.getMessage() for record in caplog.records]
    assert len(messages) == 2
    assert messages[0].startswith("Warning: potential data leak. You are evaluating a fitted model.")
    assert messages[1].startswith("Vaxo removed the column encoding the protected attribute values")
    caplog.clear()
    with caplog.at_level(logging.WARNING, logger="vaxo.pipeline"):
        pipeline_class(dataset=dataset, bias_params=BiasParams("x1", 1, 0, 1, 0), model=_unfitted_model())
    assert caplog.records == []


def test_pipeline_model_getters():
    model = _unfitted_model()
    pipeline = metric_scans.AccuracyMetricsScanPipeline(dataset=_dataset(), bias_params=PARAMS, model=model)
    assert pipeline.get_model() is model
    assert pipeline.get_model_architecture() is model.model_architecture and pipeline.get_model_fit() is None
    bare = metric_scans.AccuracyMetricsScanPipeline(dataset=_dataset(), bias_params=PARAMS)
    with pytest.raises(AttributeError):
        bare.get_model_fit()


def test_bias_pipeline_scans_the_validation_groups():
    dataset = _dataset(with_predictions=True)
    pipeline = metric_scans.BiasMetricsScanPipeline(dataset=dataset, bias_params=PARAMS,
                                                    metric_filter=["demographic_parity", "equal_odds_tpr"],
                                                    threshold_lookup={"equal_odds_tpr": (0.0, 0.01)})
    pipeline.run()
    rows = pd.DataFrame({"pred": dataset.prediction_validation, "label": dataset.target_validation,
                         "gender": dataset.protected_validation})
    positive_rate = _group_rate(rows, lambda group: (group["pred"] == 1).mean())
    tpr = _group_rate(rows, _tpr)
    assert pipeline.store.metrics == pytest.approx({
        "demographic_parity": abs(positive_rate[1] - positive_rate[0]),
        "equal_odds_tpr": abs(tpr[1] - tpr[0]),
    })
    assert abs(tpr[1] - tpr[0]) > 0.01
    assert [issue.name for issue in pipeline.get_issues_output()] == ["equal_odds_tpr_above_threshold"]
    assert [issue.metric for issue in pipeline.get_issues_output()] == [equal_odds_tpr]
    assert {aggregate.metric for aggregate in pipeline.get_aggregate_issues()} == {demographic_parity, equal_odds_tpr}
