"""Checks of the baseline `DataPipeline`, the `DebiasPipeline` with its reports, and the pipelines package.

Metric values are compared with the metric functions called on predictions that scikit-learn makes
independently; the identification and repair phases are plain pipelines whose steps write the store
items that those phases write.
"""
import copy
import json
import logging
import math
import re
import sys
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression
from sklearn.preprocessing import LabelEncoder

import vaxo.pipelines
from vaxo import InputWarning
from vaxo.biasparams import BiasParams
from vaxo.datasets import BiasDatasetBuilder
from vaxo.metrics import accuracy, demographic_parity, equal_opportunity, predictions_changed, true_pos_rate
from vaxo.model import (
    DefaultLogisticRegression,
    DefaultRandomForestClassifier,
    DefaultXGBoostClassifier,
    Model,
    PrecalculatedModel,
)
from vaxo.pipeline import FITTED_MODEL_WARNING, Pipeline, PipelineState, Step
from vaxo.pipelines import DataPipeline, DebiasPipeline
from vaxo.pipelines.debias_pipeline import THRESHOLD_DEFINITIONS
from vaxo.pipelines.steps import (
    BinningStep,
    CalculateMetricsStep,
    CalculatePipelineChangeStatsStep,
    CalculateRepairedMetricsStep,
    DataPipelineKPIsStep,
    DebiasPipelineKPIsStep,
    FitModelStep,
    FitRepairedModelStep,
)
from vaxo.store import Store

from .subprocess_support import run_python
from .test_pipeline import _bias_dataset, adult_data_sampled

PARAMS = BiasParams(protected="gender", privileged=1, unprivileged=0, positive_outcome_label=1,
                    negative_outcome_label=0)

LEAK = "Warning: potential data leak. You are evaluating a fitted model."
REMOVED = "Vaxo removed the column encoding the protected attribute values"


def _frame(rows=600, seed=3):
    """Two features, a protected "gender" and an "income" that favours gender 1."""
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({"x1": rng.normal(size=rows), "x2": rng.integers(0, 5, rows).astype(float),
                          "gender": rng.integers(0, 2, rows)})
    frame["income"] = ((frame["x1"] + 0.8 * frame["gender"] + rng.normal(scale=0.7, size=rows)) > 0.6).astype(int)
    return frame


def _dataset(seed=3, **kwargs):
    return BiasDatasetBuilder.dataset(_frame(seed=seed), label="income", bias_params=PARAMS, cat_col=["x2"],
                                      cont_col=["x1"], register_creation=False, **kwargs)


class _FittedStandIn:
    """A fitted model for checks that never ask it to predict."""

    def predict(self, x):
        raise AssertionError("The check asked the stand-in to predict.")


def _model():
    return Model(model_architecture=LogisticRegression())


def _pipeline_messages(caplog, pipeline):
    return [record.getMessage() for record in caplog.records if record.name == f"vaxo.pipeline.{pipeline.name}"]


# ------------------------------------------------------------------ the data pipeline


@pytest.mark.parametrize("arguments, message", [
    ({}, "A DataPipeline object needs a Dataset object to read data from. Give it as the 'dataset' argument."),
    ({"bias_params": PARAMS},
     "A DataPipeline object needs a Dataset object to read data from. Give it as the 'dataset' argument."),
    ({"dataset": "dataset"}, "A DataPipeline object needs bias parameters passed in the bias_params variable"),
])
def test_data_pipeline_refusals_touch_nothing(arguments, message):
    store = Store()
    arguments = {**arguments, "dataset": _dataset()} if arguments.get("dataset") == "dataset" else arguments
    before = Pipeline(steps=[]).id
    with pytest.raises(ValueError) as refused:
        DataPipeline(store=store, **arguments)
    assert str(refused.value) == message
    assert store.get("tags", None) is None and Pipeline(steps=[]).id == before + 1


_UNFITTED = LabelEncoder()
_OTHER_LABELS = LabelEncoder().fit(["a", "b", "c"])  # "x2" holds the codes 0 to 4


@pytest.mark.parametrize("encoder, error, message", [
    ("x2 codes", TypeError, r"^The 'encoder' argument must map each encoded column to its fitted LabelEncoder, such as "
                            r"\{'home': encoder\}, the encoders that vaxo\.transforms\.EncodeLabels\.encode returns\. "
                            r"Got the text 'x2 codes' instead\.$"),
    ({"x2": "codes"}, TypeError, r"^The 'encoder' entry 'x2' must be a fitted LabelEncoder \(an object with "
                                 r"inverse_transform, which turns codes back into labels\)"),
    ({"x2": _OTHER_LABELS}, ValueError, r"^The 'encoder' entry 'x2' cannot decode the codes of the feature 'x2': The "
                                        r"column 'x2' must hold codes of its encoder, the whole numbers from 0 to 2\. "
                                        r"Got [34]\.0 instead\. Give the encoder that encoded this column"),
    ({"x2": _UNFITTED}, ValueError, r"^The 'encoder' entry 'x2' cannot decode the codes of the feature 'x2': This "
                                    r"LabelEncoder instance is not fitted yet"),
    ({"x3": _OTHER_LABELS}, ValueError, r"^The 'encoder' argument names 'x3', which is no column of the dataset\."),
], ids=["text", "no encoder", "other labels", "unfitted", "no column"])
def test_data_pipeline_refuses_encoders_that_cannot_decode_its_dataset(encoder, error, message):
    store = Store()
    with pytest.raises(error, match=message):
        DataPipeline(_dataset(), bias_params=PARAMS, encoder=encoder, store=store)
    assert store.get("tags", None) is None and store.get("encoder", "none") == "none"


def test_data_pipeline_keeps_encoders_that_decode_its_dataset_and_of_its_target():
    encoders = {"x2": LabelEncoder().fit(["a", "b", "c", "d", "e"]), "income": LabelEncoder().fit(["no", "yes"])}
    pipeline = DataPipeline(_dataset(), bias_params=PARAMS, encoder=encoders)
    assert pipeline.store.encoder == encoders and pipeline.encoder == encoders


def test_data_pipeline_defaults():
    dataset = _dataset()
    pipeline = DataPipeline(dataset, bias_params=PARAMS, metrics=[])
    assert isinstance(pipeline.get_model(), DefaultRandomForestClassifier) and pipeline.get_model_fit() is None
    assert pipeline.get_model_architecture() is pipeline.model.model_architecture
    assert pipeline.metrics == [true_pos_rate] and pipeline.refit is False and pipeline.encoder is None
    store = pipeline.store
    assert store.model is None and store.dataset is dataset and store.bias_params is PARAMS and store.encoder is None
    assert store.repaired_datasets == [] and store.kpis == {} and store.tags == ["data pipeline"]
    assert (store.computed_metrics, store.protected_metrics, store.diff_metrics) == ({}, {}, {})
    assert re.fullmatch(r"DataPipeline\d{4}", pipeline.name) and pipeline.state == PipelineState.IDLE
    assert pipeline.get_dataset() is dataset and pipeline.get_debias_params_all() is PARAMS
    assert pipeline.get_debias_params_by_key("privileged") == 1
    assert pipeline.get_debias_params_by_key("unknown") is None and pipeline.auto_debias() is None


def test_data_pipeline_given_store_keeps_what_it_and_its_parent_hold():
    parent = Store()
    parent.computed_metrics = {"earlier": ["kept"]}
    parent.tags = ["first"]
    store = Store(parent_store=parent)
    store.dataset = "replaced"
    kpis = store.kpis = {"kept": 1}
    dataset = _dataset()
    pipeline = DataPipeline(dataset, bias_params=PARAMS, store=store, name="base", inherit_store=Store())
    assert pipeline.store is store and store.dataset is dataset
    assert store.computed_metrics is parent.computed_metrics and store.kpis is kpis
    assert parent.tags == ["first", "data pipeline"]
    assert store.get("repaired_datasets", None) == []


def test_data_pipeline_warnings(caplog):
    with caplog.at_level(logging.WARNING, logger="vaxo.pipeline"):
        fitted = DataPipeline(_dataset(), bias_params=PARAMS, model=Model(model_fitted=_FittedStandIn()))
    messages = _pipeline_messages(caplog, fitted)
    assert len(messages) == 2 and messages[0].startswith(LEAK) and messages[1].startswith(REMOVED)
    caplog.clear()
    with caplog.at_level(logging.WARNING, logger="vaxo.pipeline"):
        kept = DataPipeline(_dataset(remove_protected_from_features=False), bias_params=PARAMS, model=_model())
    assert _pipeline_messages(caplog, kept) == []


def test_data_pipeline_steps_are_built_once_from_the_dataset():
    dataset = _dataset()
    model = _model()
    pipeline = DataPipeline(dataset, bias_params=PARAMS, model=model, metrics=[accuracy], steps=[], refit=True)
    pipeline.init_steps()
    fit, metrics, kpis, binning = pipeline.steps
    assert [type(step) for step in pipeline.steps] == [FitModelStep, CalculateMetricsStep, DataPipelineKPIsStep,
                                                      BinningStep]
    assert fit.refit is True and fit.x.equals(dataset.features_training) and fit.y.equals(dataset.target_training)
    assert metrics.pred is None and metrics.metrics is pipeline.metrics and metrics.bias_params is PARAMS
    assert metrics.x.equals(dataset.features_validation) and metrics.protected.equals(dataset.protected_validation)
    steps = list(pipeline.steps)
    pipeline.store.dataset = _dataset(seed=9)
    pipeline.init_steps()
    assert pipeline.steps == steps
    given = [FitModelStep("x", "y")]
    other = DataPipeline(dataset, bias_params=PARAMS, steps=given)
    other.init_steps()
    assert other.steps is given


def _expected_metrics(model, dataset):
    pred = model.predict(dataset.features_validation)
    arguments = {"pred": pred, "label": dataset.target_validation, "protected": dataset.protected_validation,
                 "data": dataset.features_validation, "positive_outcome_label": 1, "negative_outcome_label": 0,
                 "privileged": 1, "unprivileged": 0}
    return arguments


def test_data_pipeline_run_records_metrics_kpis_and_binned_data_and_sees_a_refit():
    dataset = _dataset()
    model = _model()
    pipeline = DataPipeline(dataset, bias_params=PARAMS, model=model, metrics=[accuracy, equal_opportunity],
                            name="baseline")
    pipeline.run()
    assert pipeline.state == PipelineState.COMPLETE and model.has_model_fit_run
    reference = LogisticRegression().fit(dataset.features_training, dataset.target_training)
    arguments = _expected_metrics(reference, dataset)
    assert pipeline.get_metrics_for_pipeline() == {"baseline": [accuracy(**arguments)]}
    rows = pd.DataFrame({"pred": arguments["pred"], "label": dataset.target_validation,
                         "gender": dataset.protected_validation})
    positives = rows[rows["label"] == 1]
    tpr = (positives["pred"] == 1).groupby(positives["gender"]).mean()
    assert pipeline.get_diff_metrics()["baseline"] == [{"equal_opportunity": pytest.approx(tpr[1] - tpr[0])}]
    assert len(pipeline.get_protected_metrics()["baseline"]) == 2
    store = pipeline.store
    assert store.kpis["nr_pipelines_run"] == 1 and "percentage_fn_privileged" in store.kpis
    assert list(store.feature_thresholds) == ["x1"] and store.binned_dataset.features_training["x1"].max() <= 10
    # A refit on other rows: the second run measures the new model.
    flipped = 1 - dataset.target_training
    model.fit(dataset.features_training, flipped)
    pipeline.run()
    arguments = _expected_metrics(LogisticRegression().fit(dataset.features_training, flipped), dataset)
    assert pipeline.get_metrics_for_pipeline() == {"baseline": [accuracy(**arguments)]}


# ------------------------------------------------------------------ the debias pipeline


class _WriteItems(Step):
    """Writes store items, as the identification steps do."""

    def __init__(self, **items):
        self.items = items

    def execute(self, log, pipeline, **kwargs):
        for name, value in self.items.items():
            setattr(pipeline.store, name, value)


class _AddRepairedDataset(Step):
    """Appends a repaired dataset, as the resample steps do."""

    def __init__(self, dataset):
        self.dataset = dataset

    def execute(self, log, pipeline, **kwargs):
        pipeline.store.repaired_datasets.append(self.dataset)


def _identify_pipeline(labels=("a", "b")):
    summary = pd.DataFrame({"issue": ["skew"], "segments": [list(labels)]})
    return Pipeline(steps=[_WriteItems(issues_summary=summary, nr_issues_tested=3, all_segment_labels=list(labels),
                                       issues_dataframe_final="issues", profiler_dataframe_clean="profile")])


def _repaired(seed=11):
    """A repaired dataset: the baseline's rows with the labels of the unprivileged group rewritten."""
    frame = _frame(seed=seed)
    frame.loc[frame["gender"] == 0, "income"] = (frame["x1"] > 0.2).astype(int)
    return BiasDatasetBuilder.dataset(frame, label="income", bias_params=PARAMS, cat_col=["x2"], cont_col=["x1"],
                                      register_creation=False)


def _baseline(model=None, **kwargs):
    pipeline = DataPipeline(_dataset(), bias_params=PARAMS, model=model or _model(),
                            metrics=[accuracy, equal_opportunity], name="baseline", **kwargs)
    pipeline.run()
    return pipeline


def test_debias_pipeline_refusals():
    with pytest.raises(ValueError) as refused:
        DebiasPipeline(metrics=[accuracy], store=Store(), steps=[], identify_pipeline=Pipeline(steps=[]))
    assert str(refused.value) == ("The DebiasPipeline needs a DataPipeline object that stores the dataset to be "
                                  "evaluated. Give it as the 'data_pipeline' argument.")
    baseline = DataPipeline(_dataset(), bias_params=PARAMS)
    with pytest.raises(ValueError, match="needs a store of its own"):
        DebiasPipeline(baseline, store=baseline.store)


def test_debias_pipeline_defaults_and_store_chain(caplog):
    baseline = DataPipeline(_dataset(), bias_params=PARAMS, model=Model(model_fitted=_FittedStandIn()))
    with caplog.at_level(logging.WARNING, logger="vaxo.pipeline"):
        debias = DebiasPipeline(baseline, metrics=[])
    assert _pipeline_messages(caplog, debias) == [FITTED_MODEL_WARNING]
    assert debias.metrics == [true_pos_rate] and debias.random_seed == 4 and debias.steps is None
    assert debias.get_model() is baseline.get_model() and debias.data_pipeline is baseline
    assert re.fullmatch(r"DebiasPipeline\d{4}", debias.name) and debias.parent_id == baseline.id
    store, base = debias.store, baseline.store
    assert store._parent_store is base
    for shared in ("repaired_datasets", "computed_metrics", "protected_metrics", "diff_metrics", "dataset"):
        assert getattr(store, shared) is getattr(base, shared)
    assert store.thresholds == [] and store.compared_pred_metrics == {}
    assert store.kpis == {} and store.kpis is not base.kpis
    assert base.tags == ["data pipeline", "debias pipeline"]
    metrics = [accuracy]
    caplog.clear()
    with caplog.at_level(logging.WARNING, logger="vaxo.pipeline"):
        unfitted = DebiasPipeline(DataPipeline(_dataset(), bias_params=PARAMS, model=_model()), metrics=metrics)
    assert unfitted.metrics is metrics and _pipeline_messages(caplog, unfitted) == []


def test_debias_pipeline_given_store_receives_what_it_lacks():
    baseline = DataPipeline(_dataset(), bias_params=PARAMS)
    store = Store()
    store.thresholds = held = [("ProfilerStep", "index_threshold", 10)]
    store.dataset = baseline.store.dataset
    store.bias_params = PARAMS
    debias = DebiasPipeline(baseline, store=store, identify_pipeline=Pipeline(steps=[]))
    assert debias.store is store and store.thresholds is held
    for item, empty in [("repaired_datasets", []), ("computed_metrics", {}), ("protected_metrics", {}),
                        ("diff_metrics", {}), ("compared_pred_metrics", {}), ("kpis", {})]:
        assert getattr(store, item) == empty


def test_debias_pipeline_step_lists():
    baseline = DataPipeline(_dataset(), bias_params=PARAMS)
    identify, repair, given = Pipeline(steps=[]), Pipeline(steps=[], parent_pipeline=baseline), [FitModelStep(1, 2)]
    both = DebiasPipeline(baseline, steps=given, identify_pipeline=identify, repair_pipeline=repair)
    assert both.steps[:2] == [identify, repair]
    assert [type(step) for step in both.steps[2:]] == [FitRepairedModelStep, CalculateRepairedMetricsStep,
                                                      CalculatePipelineChangeStatsStep, DebiasPipelineKPIsStep]
    assert both.steps[4].baseline_pipeline is baseline
    assert identify.parent_id == both.id and repair.parent_id == baseline.id
    only_repair = DebiasPipeline(baseline, repair_pipeline=repair)
    assert [type(step) for step in only_repair.steps[1:]] == [FitRepairedModelStep, CalculateRepairedMetricsStep,
                                                             CalculatePipelineChangeStatsStep]
    metrics = [accuracy]
    only_identify = DebiasPipeline(baseline, metrics=metrics, identify_pipeline=Pipeline(steps=[]), refit=True)
    fit, calculate, kpis = only_identify.steps[1:]
    dataset = baseline.store.dataset
    assert fit.refit is True and fit.x.equals(dataset.features_training)
    assert calculate.metrics is metrics and calculate.bias_params is PARAMS and calculate.pred is None
    assert calculate.label.equals(dataset.target_validation) and isinstance(kpis, DebiasPipelineKPIsStep)
    assert DebiasPipeline(baseline, steps=given).steps is given


@pytest.mark.parametrize("steps", [None, []], ids=["no steps", "an empty list"])
def test_a_debias_pipeline_without_steps_is_refused_before_it_runs(steps):
    baseline = DataPipeline(_dataset(), bias_params=PARAMS)
    without = DebiasPipeline(baseline) if steps is None else DebiasPipeline(baseline, steps=steps)
    with pytest.raises(ValueError, match=r"^The DebiasPipeline has nothing to run: give it an identify_pipeline, a "
                                         r"repair_pipeline or steps=\[\.\.\.\]\.$"):
        without.run()
    assert without.state == PipelineState.IDLE  # refused before it starts


def test_debias_run_with_identify_only_measures_the_model_and_counts_the_issues():
    baseline = _baseline()
    identify = _identify_pipeline(labels=("a", "b", "c"))
    debias = DebiasPipeline(baseline, metrics=[accuracy, equal_opportunity], identify_pipeline=identify,
                            name="debias")
    debias.run()
    assert debias.state == PipelineState.COMPLETE and identify.store is debias.store
    assert debias.get_issues_list() == "issues" and debias.get_profiler() == "profile"
    computed = debias.get_metrics_for_pipeline()
    assert computed["debias"] == computed["baseline"] and computed is baseline.store.computed_metrics
    kpis = debias.get_kpis()
    assert (kpis["nr_issues_found"], kpis["nr_issues_tested"], kpis["nr_pipelines_run"]) == (3, 9, 0)
    assert kpis["decrease_in_diff_priv_unpriv_due_mislabel"] == 0  # the same model on the same data
    assert baseline.store.kpis["nr_pipelines_run"] == 1
    assert debias.get_model() is baseline.get_model()  # no refit: the model stays shared
    with pytest.raises(AttributeError, match="sampling_dataframe_clean"):
        debias.get_sampling_summary()


def test_debias_run_with_repair_refits_a_copy_and_compares_with_the_baseline():
    baseline = _baseline()
    baseline_model = baseline.get_model()
    baseline_kpis = dict(baseline.store.kpis)
    before = baseline_model.predict(baseline.store.dataset.features_validation)
    repaired = _repaired()
    debias = DebiasPipeline(baseline, metrics=[accuracy], identify_pipeline=_identify_pipeline(),
                            repair_pipeline=Pipeline(steps=[_AddRepairedDataset(repaired)]), name="debias")
    debias.run()
    assert debias.state == PipelineState.COMPLETE
    # The baseline keeps its model, unfitted again, and its KPIs.
    assert baseline.get_model() is baseline_model and debias.get_model() is not baseline_model
    assert np.array_equal(baseline_model.predict(baseline.store.dataset.features_validation), before)
    assert baseline.store.kpis == baseline_kpis
    # The debias model is fitted on the repaired training rows; fitted as a frame, it predicts as a fit on
    # the same rows as arrays does.
    expected = LogisticRegression().fit(repaired.features_training.to_numpy(), repaired.target_training.to_numpy())
    after = expected.predict(repaired.features_validation.to_numpy())
    assert np.array_equal(debias.get_model().predict(repaired.features_validation), after)
    changed = debias.store.compared_pred_metrics
    assert changed["all_outcome_changed"] == int(np.sum(before != after)) > 0
    pred_arguments = {"pred": after, "label": repaired.target_validation, "positive_outcome_label": 1,
                      "negative_outcome_label": 0}
    assert debias.get_metrics_for_pipeline()["debias"] == [accuracy(**pred_arguments)]
    kpis = debias.get_kpis()
    assert kpis["nr_pipelines_run"] == 0 and kpis is not baseline.store.kpis
    assert debias.get_repaired_dataset() is repaired


def test_second_debias_run_starts_again_from_the_baseline_model():
    baseline = _baseline()
    repaired = [_repaired(11), _repaired(12)]
    repair = Pipeline(steps=[_AddRepairedDataset(repaired[0])])
    debias = DebiasPipeline(baseline, repair_pipeline=repair)
    debias.run()
    first_model = debias.get_model()
    repair.steps = [_AddRepairedDataset(repaired[1])]
    debias.run()
    assert debias.get_model() is not first_model and debias.get_model() is not baseline.get_model()
    expected = LogisticRegression().fit(repaired[1].features_training.to_numpy(),
                                        repaired[1].target_training.to_numpy())
    features = repaired[1].features_validation
    assert np.array_equal(debias.get_model().predict(features), expected.predict(features.to_numpy()))
    # The repaired dataset of the run is the newest, the one the refit used.
    assert list(map(id, debias.store.repaired_datasets)) == list(map(id, repaired))
    assert debias.get_repaired_dataset() is repaired[1]


# ------------------------------------------------------------------ refitting a model given fitted


def _repair_run(model, **kwargs):
    """The baseline of ``model`` and a debias run on it (not run yet) whose repair hands over `_repaired()`."""
    baseline = _baseline(model, **kwargs)
    debias = DebiasPipeline(baseline, metrics=[accuracy, equal_opportunity], identify_pipeline=_identify_pipeline(),
                            repair_pipeline=Pipeline(steps=[_AddRepairedDataset(_repaired())]), name="debias")
    return baseline, debias


def _results(debias):
    """The changed predictions, the computed, per-group and difference metrics and the KPIs of a debias run."""
    return (debias.store.compared_pred_metrics, debias.get_metrics_for_pipeline()["debias"],
            debias.get_protected_metrics()["debias"], debias.get_diff_metrics()["debias"], debias.get_kpis())


def _fitted_estimator():
    dataset = _dataset()
    return LogisticRegression().fit(dataset.features_training, dataset.target_training)


class _Predicting:
    """A fitted model that only predicts, through the estimator it holds: no scikit-learn estimator."""

    def __init__(self, estimator):
        self.estimator = estimator

    def predict(self, x):
        return self.estimator.predict(x)


class _WithoutFit(_Predicting):
    """Reports its parameters, so scikit-learn clones it, but has no fit to refit the clone with."""

    def get_params(self, deep=True):
        return {"estimator": self.estimator}


class _CopiesItsParameter(_WithoutFit):
    """Its constructor keeps a copy of its parameter, which scikit-learn's clone refuses."""

    def __init__(self, estimator):
        super().__init__(copy.copy(estimator))

    def fit(self, x, y):
        self.estimator.fit(x, y)
        return self


# The model_architecture path over the small fixture, as it was before a wrapper around a fitted model
# was refitted as a clone: the changed predictions, the accuracy, the equal-opportunity difference and
# the false-negative percentages of the privileged and the unprivileged group.
@pytest.mark.parametrize("make, changes, accuracy_value, difference, false_negatives", [
    (_model, (32, 30, 62, -2, 2), 0.85, -0.33333333333333337, (33.333333333333336, 0.0)),
    (DefaultRandomForestClassifier, (36, 26, 62, -10, 10), 0.83, -0.41025641025641024, (41.02564102564103, 0.0)),
    (DefaultXGBoostClassifier, (37, 25, 62, -12, 12), 0.78, -0.3904428904428905,
     (43.58974358974359, 4.545454545454546)),
], ids=["logistic", "forest", "xgboost"])
def test_debias_refit_of_an_architecture_keeps_its_results_and_fits_on_frames_as_it_predicts(
        make, changes, accuracy_value, difference, false_negatives):
    _, debias = _repair_run(make())
    with warnings.catch_warnings():
        # Among others scikit-learn's "X has feature names, but ... was fitted without feature names".
        warnings.simplefilter("error")
        debias.run()
    changed, computed, _, differences, kpis = _results(debias)
    assert tuple(changed.values()) == changes
    assert computed == [{"accuracy": accuracy_value}]
    assert differences == [{"equal_opportunity": pytest.approx(difference)}]
    assert (kpis["percentage_fn_privileged"], kpis["percentage_fn_unprivileged"]) == pytest.approx(false_negatives)
    assert debias.store.model_not_refitted is False


def test_debias_run_refits_a_clone_of_a_model_given_fitted():
    estimator = _fitted_estimator()
    held = copy.deepcopy(estimator)
    baseline, debias = _repair_run(Model(model_fitted=estimator))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        debias.run()
    refitted = debias.get_model()
    assert refitted.model_fitted is not estimator and refitted.has_model_fit_run
    assert refitted.model_architecture is None and debias.store.model_not_refitted is False
    # The user's estimator is neither refitted nor replaced in the baseline's wrapper.
    assert baseline.get_model().model_fitted is estimator and not baseline.get_model().has_model_fit_run
    assert np.array_equal(estimator.coef_, held.coef_) and np.array_equal(estimator.intercept_, held.intercept_)
    # The refit is the one that the same estimator given to fit makes.
    _, reference = _repair_run(_model())
    reference.run()
    assert _results(debias) == _results(reference)
    assert debias.store.compared_pred_metrics["all_outcome_changed"] > 0


# The false-negative figures and their decreases: the debias KPIs that the refitted model makes.
REFIT_KPIS = ("percentage_fn_privileged", "percentage_fn_unprivileged", "diff_priv_unpriv_due_mislabel",
              "nr_customers_mislabeled_due_bias", "additional_good_customers_potential_gain",
              "decrease_in_diff_priv_unpriv_due_mislabel", "decrease_in_nr_customers_mislabeled_due_bias",
              "percentage_capture_additional_good_customers")


@pytest.mark.parametrize("make, reason", [
    (_Predicting, "it cannot be cloned (TypeError: "),
    (_CopiesItsParameter, "it cannot be cloned (RuntimeError: "),
    (_WithoutFit, "its clone has no fit method"),
], ids=["no estimator", "clone refused", "no fit"])
def test_debias_run_with_a_model_given_fitted_that_cannot_be_refitted_reports_no_comparison(make, reason):
    fitted = make(_fitted_estimator())
    baseline, debias = _repair_run(Model(model_fitted=fitted, model_label="given"))
    with pytest.warns(InputWarning) as warned:
        debias.run()
    (warning,) = [entry for entry in warned if entry.category is InputWarning]
    message = str(warning.message)
    assert message.startswith(f"The model wrapper 'given' holds only a fitted model ({make.__name__})")
    assert reason in message and "'model_architecture'" in message and warning.filename == __file__
    assert debias.state == PipelineState.COMPLETE and debias.store.model_not_refitted is True
    assert baseline.get_model().model_fitted is fitted
    _assert_no_comparison(debias)


def _assert_no_comparison(debias):
    """The figures after the refit of ``debias`` are reported as not made; the issue counts stay."""
    changed, computed, protected, differences, kpis = _results(debias)
    # The keys of the comparison stay, its numbers are NaN instead of counts or figures of an unrefitted model.
    unchanged = predictions_changed(predi=[1, 0], predf=[1, 0], positive_outcome_label=1, negative_outcome_label=0)
    assert list(changed) == list(unchanged) and all(math.isnan(count) for count in changed.values())
    assert [list(entry) for entry in computed] == [["accuracy"]] and math.isnan(computed[0]["accuracy"])
    assert [list(entry) for entry in differences] == [["equal_opportunity"]]
    assert math.isnan(differences[0]["equal_opportunity"])
    assert [list(entry) for entry in protected] == [["accuracy"], ["equal_opportunity"]]
    for (values,) in (entry.values() for entry in protected):
        assert values[0::2] == ("privileged", "unprivileged") and all(math.isnan(value) for value in values[1::2])
    assert all(math.isnan(kpis[name]) for name in REFIT_KPIS)
    assert (kpis["nr_issues_found"], kpis["nr_issues_tested"], kpis["nr_pipelines_run"]) == (2, 6, 0)


def test_debias_run_with_predictions_given_with_the_data_reports_no_comparison():
    dataset, repaired = _dataset(), _repaired()
    rows = pd.concat([dataset.features_training, dataset.features_validation, repaired.features_validation])
    estimator = _fitted_estimator()
    table = rows.assign(pred=estimator.predict(rows))
    baseline, debias = _repair_run(PrecalculatedModel(table, "pred", model_label="given"))
    with pytest.warns(InputWarning) as warned:
        debias.run()
    (warning,) = [entry for entry in warned if entry.category is InputWarning]
    assert str(warning.message) == (
        "The model wrapper 'given' holds predictions given with the data (PrecalculatedModel), which cannot be "
        "refitted. The model is not refitted, so the figures after the refit (the repaired metrics, the changed "
        "predictions and the KPIs) are not made and are NaN.")
    assert debias.state == PipelineState.COMPLETE and debias.store.model_not_refitted is True
    _assert_no_comparison(debias)
    # The figures before the refit are those of the given predictions.
    pred = estimator.predict(dataset.features_validation)
    expected = accuracy(pred=pred, label=dataset.target_validation, positive_outcome_label=1, negative_outcome_label=0)
    assert debias.get_metrics_for_pipeline()["baseline"] == [expected]
    assert baseline.store.kpis["percentage_fn_privileged"] > 0


def test_debias_run_without_a_refit_is_not_marked_by_the_failed_refit_of_its_baseline():
    fitted = _Predicting(_fitted_estimator())
    with pytest.warns(InputWarning, match="'model_architecture'"):
        baseline = _baseline(Model(model_fitted=fitted), refit=True)
    assert baseline.store.model_not_refitted is True
    debias = DebiasPipeline(baseline, metrics=[accuracy], identify_pipeline=_identify_pipeline(), name="debias")
    debias.run()  # identification only, without a refit: the model is measured as it is
    kpis = debias.get_kpis()
    assert debias.store.model_not_refitted is False
    assert kpis["percentage_fn_privileged"] == baseline.store.kpis["percentage_fn_privileged"] > 0


# ------------------------------------------------------------------ reports


def _thresholds(*entries):
    """A debias run that identified nothing, its store holding the threshold entries."""
    baseline = DataPipeline(_dataset(), bias_params=PARAMS)
    debias = DebiasPipeline(baseline, steps=[_WriteItems()])
    debias.run()
    debias.store.thresholds.extend(entries)
    return debias


PROFILER = [("ProfilerStep", "descriptive_metric", np.mean), ("ProfilerStep", "index_threshold", 20),
            ("ProfilerStep", "limited_features_threshold", 0.2), ("ProfilerStep", "group_threshold", 1000)]
PROTECTED_STATS = [("ProtectedStatsStep", name, value) for name, value in [
    ("group_threshold", 1000), ("low_priv_sample_threshold", 0.8), ("low_unpriv_sample_threshold", 0.8),
    ("priv_skew_threshold", 0.2), ("unpriv_skew_threshold", 0.2), ("correlation_threshold", 0.2),
    ("limited_features_threshold", 0.2), ("proxy_threshold", 0.5)]]


def test_thresholds_report_explains_each_threshold_once():
    debias = _thresholds(*PROFILER, *PROTECTED_STATS, ("RankBiasedSegmentsStep", "cutoff", 0.4))
    width = pd.get_option("display.max_colwidth")
    frame = debias.get_thresholds()
    assert pd.get_option("display.max_colwidth") == width
    assert list(frame.columns) == ["threshold", "value", "definition"] and len(frame) == 9
    assert sorted(frame["threshold"]) == sorted(THRESHOLD_DEFINITIONS)
    assert all(frame["definition"] == frame["threshold"].map(THRESHOLD_DEFINITIONS))
    assert frame.set_index("threshold")["value"]["proxy_threshold"] == 0.5
    debias.store.thresholds.extend(PROTECTED_STATS)  # a second run
    assert len(debias.get_thresholds()) == 9
    debias.store.thresholds.append(("ProfilerStep", "group_threshold", 500))
    assert sorted(debias.get_thresholds()["value"][lambda v: v.isin([500, 1000])]) == [500, 1000]
    text = json.loads(debias.get_thresholds_json())
    assert set(text) == {"columns", "index", "data"} and text["columns"] == ["threshold", "value", "definition"]


def test_thresholds_report_without_entries_and_with_bad_entries():
    frame = _thresholds().get_thresholds()
    assert frame.empty and list(frame.columns) == ["threshold", "value", "definition"]
    with pytest.raises(ValueError, match="unpack"):
        _thresholds(("ProfilerStep", "index_threshold")).get_thresholds()
    with pytest.raises(TypeError):
        _thresholds(("ProfilerStep", "index_threshold", [1])).get_thresholds()


def test_segment_label_reports():
    debias = _thresholds()
    with pytest.raises(AttributeError, match="^there is no mask available for the segment$") as missing:
        debias.get_identify_segment_all_labels()
    assert isinstance(missing.value.__context__, AttributeError)
    with pytest.raises(AttributeError, match="all_segment_labels"):
        debias.get_identify_segment_by_label("a")
    dataset = debias.get_dataset()
    mask = np.arange(dataset.number_of_training_samples) % 3 == 0
    store = debias.store
    store.all_segment_labels = labels = ["a", 1, "no mask"]
    store.segment_masks = {"a": mask, 1: ~mask}
    assert debias.get_identify_segment_all_labels() is labels
    features, target, protected = debias.get_identify_segment_by_label("a")
    assert len(features) == len(target) == len(protected) == mask.sum()
    assert target.tolist() == dataset.target_training[mask].tolist()
    assert len(debias.get_identify_segment_by_label(1)[0]) == (~mask).sum()
    with pytest.raises(ValueError) as unknown:
        debias.get_identify_segment_by_label("1")
    assert str(unknown.value) == "1 not in the segments definedby the identify method"
    with pytest.raises(KeyError):
        debias.get_identify_segment_by_label("no mask")
    del store.segment_masks
    with pytest.raises(AttributeError, match="^There is no mask available for the segment$"):
        debias.get_identify_segment_by_label("a")


# ------------------------------------------------------------------ the sample's bias dataset


@pytest.mark.parametrize("model_class", [DefaultRandomForestClassifier, DefaultXGBoostClassifier,
                                         DefaultLogisticRegression])
@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
def test_baseline_and_debias_over_the_sample_with_each_default_model(model_class):
    dataset, bias_params, encoders = _bias_dataset(*adult_data_sampled())
    metrics = [accuracy, equal_opportunity, demographic_parity]
    baseline = DataPipeline(dataset=dataset, bias_params=bias_params, encoder=encoders, model=model_class(),
                            metrics=metrics)
    baseline.run()
    assert baseline.state == PipelineState.COMPLETE and baseline.store.encoder == encoders
    names = [[next(iter(entry)) for entry in store[baseline.name]]
             for store in (baseline.get_metrics_for_pipeline(), baseline.get_protected_metrics(),
                           baseline.get_diff_metrics())]
    assert names == [["accuracy", "demographic_parity"], ["accuracy", "equal_opportunity", "demographic_parity"],
                     ["equal_opportunity", "demographic_parity"]]
    binned = baseline.store.binned_dataset
    assert binned.protected_name == dataset.protected_name and set(baseline.store.feature_thresholds) == set(
        dataset.continuous_features)
    # The repair keeps the training rows of the privileged group only.
    training = dataset.protected_training == bias_params.privileged
    repaired = BiasDatasetBuilder.datasets(
        training_features=dataset.features_training[training].assign(gender=bias_params.privileged),
        training_target=dataset.target_training[training],
        validation_features=dataset.features_validation.assign(gender=dataset.protected_validation.to_numpy()),
        validation_target=dataset.target_validation,
        label="income", bias_params=bias_params, register_creation=False)
    debias = DebiasPipeline(baseline, metrics=metrics, identify_pipeline=_identify_pipeline(),
                            repair_pipeline=Pipeline(steps=[_AddRepairedDataset(repaired)]))
    debias.run()
    assert debias.state == PipelineState.COMPLETE
    assert len(debias.get_metrics_for_pipeline()) == 2 and debias.store.compared_pred_metrics
    kpis = debias.get_kpis()
    assert set(kpis) >= {"nr_issues_found", "decrease_in_diff_priv_unpriv_due_mislabel"}
    assert baseline.store.kpis["nr_pipelines_run"] == 1 and not baseline.get_model() is debias.get_model()


# ------------------------------------------------------------------ the package


def test_package_names():
    names = vaxo.pipelines.__all__
    assert names == sorted(names, key=str.lower)
    # The published list names the inference pipeline twice, as it always has; nothing else repeats.
    assert len(names) == 49 and [name for name in set(names) if names.count(name) > 1] == ["InferProtectedDataPipeline"]
    for name in names:
        published = getattr(vaxo.pipelines, name)
        module = sys.modules[published.__module__]
        assert module.__name__.startswith("vaxo.pipelines.") and getattr(module, name) is published
    assert {"DataPipeline", "DebiasPipeline", "AccuracyMetricsScanPipeline", "BinningStep",
            "make_binned_dataset"} <= set(names)
    for hidden in ("Pipeline", "Step"):
        with pytest.raises(ImportError):
            exec(f"from vaxo.pipelines import {hidden}", {})


def test_step_module_import_loads_the_package_without_great_expectations():
    run_python(
        "import sys\n"
        "sys.modules['great_expectations'] = None\n"
        "import vaxo.pipelines.steps\n"
        "package = sys.modules['vaxo.pipelines']\n"
        "assert package.DataPipeline and package.__all__\n"
    )
