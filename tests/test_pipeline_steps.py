"""Checks of the repaired-model, change, binning and KPI steps of the baseline and debias pipelines.

The KPI figures are checked against the hand-worked cases of their definition; binned values against
`np.quantile` and `np.searchsorted`; metric lists against the metric functions called directly.
"""
import logging
import math
import types
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pandas as pd
import pytest

from vaxo.biasparams import BiasParams
from vaxo.datasets.pandas.bias_pandas_dataset import BiasPandasDataset
from vaxo.metrics import (
    accuracy,
    demographic_parity,
    equal_odds_tpr,
    individual_fairness_cf,
    metric_diff,
    metric_protected,
    predictions_changed,
    true_pos_rate,
)
from vaxo.model import Model
from vaxo.pipeline import Pipeline, PipelineState
from vaxo.pipelines.steps import (
    BinningStep,
    CalculatePipelineChangeStatsStep,
    CalculateRepairedMetricsStep,
    DataPipelineKPIsStep,
    DebiasPipelineKPIsStep,
    FitRepairedModelStep,
    make_binned_dataset,
)

from .test_metric_scan_pipelines import _log, _ModelPipeline, _RecordingModel

PARAMS = BiasParams(protected="gender", privileged="M", unprivileged="F", positive_outcome_label=1,
                    negative_outcome_label=0)
LOG_NAME = "vaxo.pipeline.checks"


def _part(rows, seed=0):
    """Features, target and protected values of rows given as (protected, target) pairs."""
    rng = np.random.default_rng(seed)
    protected = pd.Series([gender for gender, _ in rows], name="gender")
    target = pd.Series([label for _, label in rows], name="income")
    features = pd.DataFrame({"x": rng.normal(size=len(rows)), "level": rng.integers(0, 3, len(rows))})
    return features, target, protected


def _dataset(training, validation, seed=0):
    x_train, y_train, protected_train = _part(training, seed)
    x_valid, y_valid, protected_valid = _part(validation, seed + 1)
    return BiasPandasDataset(x_train=x_train, y_train=y_train, protected_train=protected_train, x_valid=x_valid,
                             y_valid=y_valid, protected_valid=protected_valid,
                             col={"features_col": ["x", "level"], "cat_col": ["level"], "cont_col": ["x"]},
                             target_name="income", protected_name="gender")


def _small_dataset(seed=0, rows=40):
    rng = np.random.default_rng(seed)
    pairs = list(zip(rng.choice(["M", "F"], rows), rng.integers(0, 2, rows)))
    return _dataset(pairs, pairs[: rows // 2], seed)


class _StorePipeline(_ModelPipeline):
    """A pipeline with a model, a metric list and a store prepared like the data pipelines' stores."""

    def __init__(self, model=None, metrics=(true_pos_rate,), name="run", **items):
        super().__init__(model=model, name=name)
        self.metrics = list(metrics)
        store = self.store
        store.bias_params = PARAMS
        store.repaired_datasets = []
        store.tags = ["data pipeline"]
        store.kpis = {}
        for item in ("computed_metrics", "protected_metrics", "diff_metrics"):
            setattr(store, item, {"other": ["kept"]})
        for name, value in items.items():
            setattr(store, name, value)


def _messages(caplog, level=logging.INFO):
    return [record.getMessage() for record in caplog.records if record.levelno >= level and record.name == LOG_NAME]


@pytest.fixture
def step_log(caplog):
    caplog.set_level(logging.INFO, logger=LOG_NAME)
    return caplog


# ------------------------------------------------------------------ declarations


def test_step_declarations():
    fit = FitRepairedModelStep(2, 5, False)
    assert (fit.repaired_dataset_index, fit.repaired_dataset_id, fit.refit) == (2, 5, False)
    assert FitRepairedModelStep().refit is True
    metrics = CalculateRepairedMetricsStep(1, 2, 3, [accuracy])
    assert (metrics.repaired_dataset_index, metrics.repaired_dataset_id, metrics.pred, metrics.step_metrics) == (
        1, 2, 3, [accuracy])
    assert CalculatePipelineChangeStatsStep().metrics == [predictions_changed]
    assert CalculatePipelineChangeStatsStep(metrics=[]).metrics == [predictions_changed]
    given = [accuracy]
    assert CalculatePipelineChangeStatsStep(Pipeline(steps=[]), given).metrics is given
    for wrong in ({"step_metrics": 4}, {"step_metrics": accuracy}):
        with pytest.raises(TypeError, match="'step_metrics' argument must be a list of metric functions"):
            CalculateRepairedMetricsStep(**wrong)
    with pytest.raises(TypeError, match="'baseline_pipeline' argument must be the pipeline of the baseline run"):
        CalculatePipelineChangeStatsStep("baseline")
    first, second = BinningStep(), BinningStep(binning_quantiles=[])
    assert first.binning_quantiles == [0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9]
    assert second.binning_quantiles == first.binning_quantiles and second.binning_quantiles is not first.binning_quantiles
    assert (DataPipelineKPIsStep().type, DebiasPipelineKPIsStep().type) == ("data pipeline", "debias pipeline")
    assert "type" not in vars(DataPipelineKPIsStep)
    with pytest.raises(TypeError):
        DataPipelineKPIsStep(1)
    with pytest.raises(TypeError):
        BinningStep().execute(_log(), _StorePipeline(), extra=1)
    assert repr(BinningStep()) == "<Step: BinningStep>"


# ------------------------------------------------------------------ fitting on a repaired dataset


@pytest.mark.parametrize("fitted, refit, logged", [
    (None, False, "Fitting model"), (object(), True, "Refitting model"), (object(), False, None)])
def test_fit_repaired_model_step_fits_the_newest_dataset_when_due(fitted, refit, logged, step_log):
    datasets = [_small_dataset(seed) for seed in range(3)]
    model = _RecordingModel(fitted=fitted)
    FitRepairedModelStep(refit=refit).execute(_log(), _StorePipeline(model, repaired_datasets=datasets))
    assert _messages(step_log) == ([] if logged is None else [logged])
    if logged is None:
        assert model.fits == []
    else:
        (x, y), = model.fits
        # The training rows are fitted in the form that the steps predict on: a frame with the feature names.
        assert isinstance(x, pd.DataFrame) and x.equals(datasets[-1].features_training)
        assert y.equals(datasets[-1].target_training)


def test_fit_repaired_model_step_selects_by_position_or_id():
    datasets = [_small_dataset(seed) for seed in range(3)]
    for step, chosen in [(FitRepairedModelStep(repaired_dataset_index=0), 0),
                         (FitRepairedModelStep(repaired_dataset_id=datasets[1].id), 1)]:
        model = _RecordingModel()
        step.execute(_log(), _StorePipeline(model, repaired_datasets=datasets))
        assert np.array_equal(model.fits[0][1], datasets[chosen].target_training.to_numpy())


@pytest.mark.parametrize("datasets, message", [
    (None, "No repaired datasets are available in the                pipeline store for the FitRepairedModelStep"),
    ([], "There were no repaired datasets available"),
])
def test_fit_repaired_model_step_without_a_dataset_logs_and_fits_nothing(datasets, message, step_log):
    pipeline = _StorePipeline(_RecordingModel(), repaired_datasets=datasets)
    if datasets is None:
        del pipeline.store.repaired_datasets
    FitRepairedModelStep().execute(_log(), pipeline)
    assert _messages(step_log) == [message] and pipeline.model.fits == []
    assert step_log.records[-1].levelno == logging.ERROR and step_log.records[-1].exc_info is not None


def test_fit_repaired_model_step_with_an_unknown_id_logs_and_fits_nothing(step_log):
    model = _RecordingModel()
    FitRepairedModelStep(repaired_dataset_id="none").execute(
        _log(), _StorePipeline(model, repaired_datasets=[_small_dataset()]))
    assert _messages(step_log, logging.ERROR) == ["There were no repaired datasets available"]
    assert model.fits == []


# ------------------------------------------------------------------ metrics of the repaired dataset


def _metric_arguments(pred, dataset):
    return {"pred": pred, "label": dataset.target_validation, "protected": dataset.protected_validation,
                 "data": dataset.features_validation, "positive_outcome_label": 1, "negative_outcome_label": 0,
                 "privileged": "M", "unprivileged": "F"}


def test_repaired_metrics_step_measures_the_newest_dataset(step_log):
    older, newest = _small_dataset(1), _small_dataset(2)
    pred = np.resize([1, 0, 0], newest.number_of_validation_samples)
    model = _RecordingModel(fitted=object(), answer=pred)
    metrics = [accuracy, equal_odds_tpr, individual_fairness_cf, demographic_parity]
    pipeline = _StorePipeline(model, metrics=metrics, repaired_datasets=[older, newest])
    CalculateRepairedMetricsStep().execute(_log(), pipeline)
    arguments = _metric_arguments(pred, newest)
    store = pipeline.store
    assert store.computed_metrics["run"] == [accuracy(**arguments), individual_fairness_cf(**arguments),
                                             demographic_parity(**arguments)]
    assert store.diff_metrics["run"] == [metric_diff(metric=equal_odds_tpr, **arguments),
                                         metric_diff(metric=demographic_parity, **arguments)]
    assert store.protected_metrics["run"] == [metric_protected(metric=metric, **arguments)
                                              for metric in (accuracy, equal_odds_tpr, demographic_parity)]
    assert store.computed_metrics["other"] == ["kept"]
    assert _messages(step_log) == ["Computed metrics for the repaired dataset"]


def test_repaired_metrics_step_unites_its_metrics_and_keeps_repeats():
    dataset = _small_dataset()
    pred = np.ones(dataset.number_of_validation_samples, dtype=int)
    pipeline = _StorePipeline(metrics=[true_pos_rate, accuracy], repaired_datasets=[dataset])
    CalculateRepairedMetricsStep(pred=pred, step_metrics=[accuracy]).execute(_log(), pipeline)
    assert [next(iter(entry)) for entry in pipeline.store.computed_metrics["run"]] == ["true_pos_rate", "accuracy"]
    pipeline.metrics = [accuracy, accuracy]
    CalculateRepairedMetricsStep(pred=pred).execute(_log(), pipeline)
    assert [next(iter(entry)) for entry in pipeline.store.protected_metrics["run"]] == ["accuracy", "accuracy"]


def test_repaired_metrics_step_predicts_anew_in_each_run():
    dataset = _small_dataset()
    rows = dataset.number_of_validation_samples
    model = _RecordingModel(fitted=object(), answer=np.ones(rows, dtype=int))
    step = CalculateRepairedMetricsStep()
    pipeline = _StorePipeline(model, metrics=[demographic_parity], repaired_datasets=[dataset])
    step.execute(_log(), pipeline)
    assert pipeline.store.computed_metrics["run"] == [{"demographic_parity": 1.0}]
    model.answer = np.zeros(rows, dtype=int)  # a refit between runs
    step.execute(_log(), pipeline)
    assert pipeline.store.computed_metrics["run"] == [{"demographic_parity": 0.0}] and step.pred is None
    CalculateRepairedMetricsStep(pred=[]).execute(_log(), pipeline)  # empty predictions count as none
    assert pipeline.store.computed_metrics["run"] == [{"demographic_parity": 0.0}]


@pytest.mark.parametrize("datasets", [None, []])
def test_repaired_metrics_step_without_a_dataset_logs_and_stores_nothing(datasets, step_log):
    model = _RecordingModel(answer="never asked")
    pipeline = _StorePipeline(model)
    if datasets is None:
        del pipeline.store.repaired_datasets
    CalculateRepairedMetricsStep().execute(_log(), pipeline)
    assert _messages(step_log) == [" There is no repaired dataset available for CalculateRepairedMetricsStep"]
    assert pipeline.store.computed_metrics == {"other": ["kept"]}


# ------------------------------------------------------------------ change statistics


class _BaselinePipeline(_ModelPipeline):
    def __init__(self, model, dataset=None):
        super().__init__(model=model)
        if dataset is not None:
            self.store.dataset = dataset


def _change_setting(baseline_answer, repaired_answer, fitted=True):
    dataset = _dataset([("M", 1)] * 4, [("M", 1)] * len(baseline_answer))
    repaired = _dataset([("F", 0)] * 4, [("F", 1)] * len(repaired_answer), seed=3)
    baseline = _BaselinePipeline(_RecordingModel(fitted=object() if fitted else None,
                                                 answer=np.array(baseline_answer)), dataset)
    pipeline = _StorePipeline(_RecordingModel(fitted=object() if fitted else None, answer=np.array(repaired_answer)),
                              repaired_datasets=[repaired], compared_pred_metrics={})
    return baseline, pipeline


def test_change_step_compares_the_baseline_with_the_repaired_predictions(step_log):
    baseline, pipeline = _change_setting([1, 0, 1], [0, 0, 1])
    CalculatePipelineChangeStatsStep(baseline_pipeline=baseline).execute(_log(), pipeline)
    assert pipeline.store.compared_pred_metrics == {"pos_outcome_changed": 1, "neg_outcome_changed": 0,
                                                    "all_outcome_changed": 1, "count_all_pos_changed": -1,
                                                    "count_all_neg_changed": 1}
    assert _messages(step_log) == ["Compare pipeline predictions"]
    assert step_log.records[0].compared_pred_metrics is pipeline.store.compared_pred_metrics
    assert baseline.model.fits == [] and pipeline.model.fits == []


def test_change_step_keeps_the_last_metric_result():
    baseline, pipeline = _change_setting([1, 0, 1], [0, 0, 1])

    def changed_count(predi, predf, positive_outcome_label, negative_outcome_label):
        return int(np.sum(predi != predf))

    step = CalculatePipelineChangeStatsStep(baseline, [predictions_changed, changed_count])
    step.execute(_log(), pipeline)
    assert pipeline.store.compared_pred_metrics == 1


def test_change_step_fits_an_unfitted_repaired_model_and_only_a_copy_of_the_baseline_model(step_log):
    baseline, pipeline = _change_setting([1, 0, 1], [0, 0, 1], fitted=False)
    CalculatePipelineChangeStatsStep(baseline_pipeline=baseline).execute(_log(), pipeline)
    assert _messages(step_log) == ["Fitting model on the repaired dataset", "Fitting model on the baseline pipeline dataset",
                                   "Compare pipeline predictions"]
    assert len(pipeline.model.fits) == 1
    assert baseline.model.fits == [] and baseline.model.model_fitted is None
    assert pipeline.store.compared_pred_metrics["pos_outcome_changed"] == 1


def test_change_step_without_baseline_dataset_fits_the_repaired_side_then_stops(step_log):
    _, pipeline = _change_setting([1], [0], fitted=False)
    CalculatePipelineChangeStatsStep().execute(_log(), pipeline)
    assert _messages(step_log) == ["Fitting model on the repaired dataset",
                                   "There is no dataset available for the baseline pipeline"]
    assert len(pipeline.model.fits) == 1 and pipeline.store.compared_pred_metrics == {}


def test_change_step_without_repaired_dataset_asks_no_model(step_log):
    pipeline = _StorePipeline(compared_pred_metrics={})
    pipeline.get_model = None  # would fail if asked
    CalculatePipelineChangeStatsStep(baseline_pipeline=None).execute(_log(), pipeline)
    assert _messages(step_log) == ["There are no repaired datasets to compare to the initial dataset"]


def test_change_step_refuses_predictions_of_different_lengths():
    baseline, pipeline = _change_setting([1] * 5, [1] * 4)
    with pytest.raises(IndexError, match="^The length of the array with model predictions for the baseline"):
        CalculatePipelineChangeStatsStep(baseline_pipeline=baseline).execute(_log(), pipeline)
    assert pipeline.store.compared_pred_metrics == {}


# ------------------------------------------------------------------ binning


def _reference_bins(values, source, levels):
    """Bin numbers as written out: the number of quantile edges of ``source`` strictly below each value."""
    edges = np.quantile(source[~np.isnan(source)], levels)
    bins = np.array([np.nan if np.isnan(v) else float(np.sum(edges < v)) for v in values])
    return edges, bins


def _binning_dataset(train_rows=300, valid_rows=120, test_rows=50, seed=4):
    rng = np.random.default_rng(seed)

    def part(rows):
        if rows == 0:
            return None, None, None
        frame = pd.DataFrame({
            "age": rng.integers(18, 80, rows).astype(float),
            "city": rng.choice(["Oslo", "Bergen", "Tromsø"], rows),
            "income": rng.exponential(1000, rows),
            "code": rng.integers(0, 4, rows),
        })
        frame.loc[rng.random(rows) < 0.05, "income"] = np.nan
        return frame, pd.Series(rng.integers(0, 2, rows)), pd.Series(rng.choice(["M", "F"], rows), name="sex")

    (x_train, y_train, p_train), (x_valid, y_valid, p_valid), (x_test, y_test, p_test) = (
        part(train_rows), part(valid_rows), part(test_rows))
    return BiasPandasDataset(x_train=x_train, y_train=y_train, protected_train=p_train, x_valid=x_valid,
                             y_valid=y_valid, protected_valid=p_valid, x_test=x_test, y_test=y_test,
                             protected_test=p_test, protected_name="sex", name="source",
                             col={"features_col": ["age", "city", "income", "code"], "cat_col": ["city", "code"],
                                  "cont_col": ["age", "income"]})


def _binned(dataset, quantiles=None):
    pipeline = Pipeline(steps=[BinningStep(quantiles)])
    pipeline.store.dataset = dataset
    pipeline.run()
    return pipeline.store.binned_dataset, pipeline.store.feature_thresholds


@pytest.mark.parametrize("quantiles", [None, [0.5], [0, 0.25, 0.5, 0.75, 1.0]])
def test_binning_step_bins_continuous_features_by_training_quantiles(quantiles):
    dataset = _binning_dataset()
    binned, thresholds = _binned(dataset, quantiles)
    levels = quantiles or [0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9]
    assert list(thresholds) == ["age", "income"]
    parts = [(dataset.features_training, binned.features_training),
             (dataset.features_validation, binned.features_validation),
             (dataset.features_testing, binned.features_testing)]
    for name in thresholds:
        source = dataset.features_training[name].to_numpy()
        for original, result in parts:
            edges, expected = _reference_bins(original[name].to_numpy(), source, levels)
            assert np.array_equal(thresholds[name], edges)
            assert np.array_equal(result[name].to_numpy(), expected, equal_nan=True)
            assert result[name].dtype == np.float64
    for original, result in parts:
        assert list(result.columns) == ["age", "city", "income", "code"]
        for kept in ("city", "code"):
            pd.testing.assert_series_equal(result[kept], original[kept].reset_index(drop=True))


@pytest.mark.parametrize("dtype", ["int64", "Int64", "float32", "object"])
def test_binning_reads_each_numeric_dtype_exactly(dtype):
    values = pd.Series([5, 1, None, 3, 8, 2, 7, 4], dtype="float64")
    column = values.astype(dtype) if dtype in ("Int64", "float32", "object") else values.fillna(0).astype(dtype)
    frame = pd.DataFrame({"v": column})
    dataset = BiasPandasDataset(x_train=frame, y_train=pd.Series([0, 1] * 4), x_valid=frame,
                                y_valid=pd.Series([0, 1] * 4), col={"features_col": ["v"], "cat_col": [],
                                                                     "cont_col": ["v"]})
    binned, thresholds = _binned(dataset, [0.25, 0.5])
    numbers = pd.to_numeric(frame["v"]).astype("float64").to_numpy()
    edges, expected = _reference_bins(numbers, numbers, [0.25, 0.5])
    assert np.array_equal(thresholds["v"], edges)
    assert np.array_equal(binned.features_validation["v"].to_numpy(), expected, equal_nan=True)


def test_binning_refuses_text_in_a_continuous_feature():
    frame = pd.DataFrame({"v": ["1", "two"]})
    dataset = BiasPandasDataset(x_train=frame, y_train=pd.Series([0, 1]),
                                col={"features_col": ["v"], "cat_col": [], "cont_col": ["v"]})
    with pytest.raises(ValueError, match="The 'v' argument must hold numbers"):
        _binned(dataset)


def test_binning_step_builds_a_dataset_like_its_source():
    dataset = _binning_dataset()
    binned, _ = _binned(dataset)
    assert binned.protected_name == "sex" and binned.name is None
    assert binned.categorical_features == dataset.categorical_features
    assert binned.continuous_features == dataset.continuous_features
    assert binned.target_training.tolist() == dataset.target_training.tolist()
    assert binned.protected_testing.tolist() == dataset.protected_testing.tolist()
    assert binned.history[:-1] == dataset.history
    assert binned.features_training["age"].between(0, 10).all()


def test_binning_a_constant_column_and_a_dataset_without_continuous_list(step_log):
    rows = [(g, 1) for g in "MF" * 10]
    dataset = _dataset(rows, rows)
    constant = BiasPandasDataset(x_train=dataset.features_training.assign(x=2.5), y_train=dataset.target_training,
                                 x_valid=dataset.features_validation, y_valid=dataset.target_validation,
                                 col={"features_col": ["x", "level"], "cat_col": ["level"], "cont_col": ["x"]})
    binned, thresholds = _binned(constant)
    assert thresholds["x"].tolist() == [2.5] * 10
    values = dataset.features_validation["x"]
    assert binned.features_validation["x"].tolist() == [0.0 if v <= 2.5 else 10.0 for v in values]
    pipeline = Pipeline(steps=[])
    pipeline.store.dataset = types.SimpleNamespace(feature_names=("x",), continuous_features=None)
    BinningStep().execute(_log(), pipeline)
    assert _messages(step_log) == ["Nothing to bin, all columns have categorical data"]
    assert pipeline.store.get("binned_dataset", None) is None


def test_binning_without_training_rows_takes_validation_edges():
    dataset = _binning_dataset(train_rows=0, test_rows=0)
    binned, thresholds = _binned(dataset, [0.5])
    median = np.quantile(dataset.features_validation["age"], 0.5)
    assert thresholds["age"].tolist() == [median]
    assert binned.features_training.empty and list(binned.features_testing.columns) == list(binned.features_training.columns)


def test_binning_with_no_continuous_feature_stores_the_features_unchanged(step_log):
    dataset = _binning_dataset()
    dataset.continuous_features = []
    binned, thresholds = _binned(dataset)
    assert thresholds == {}
    pd.testing.assert_frame_equal(binned.features_validation, dataset.features_validation.reset_index(drop=True))


def test_binning_refusals():
    empty = _binning_dataset(train_rows=0, valid_rows=0)
    pipeline = Pipeline(steps=[BinningStep()])
    pipeline.store.dataset = empty
    with pytest.raises(ValueError, match="'age' has no value"):
        pipeline.run()
    assert pipeline.store.get("binned_dataset", None) is None and pipeline.state == PipelineState.FAILED
    step = BinningStep([0.5])
    step.binning_quantiles = [0.5, 1.5]  # levels set after the step was made are checked as it runs
    pipeline = Pipeline(steps=[step])
    pipeline.store.dataset = _binning_dataset()
    with pytest.raises(ValueError, match=QUANTILE_LEVELS.format(r"\[0\.5, 1\.5\]")):
        pipeline.run()


QUANTILE_LEVELS = (r"^The 'binning_quantiles' argument must be a list of quantile levels, numbers from 0 to 1, such as "
                   r"\[0, 0\.25, 0\.5, 0\.75\]\. Got {} instead\.$")


@pytest.mark.parametrize("levels, error, shown", [
    (pd.DataFrame({"level": [0.1, 0.5]}), TypeError, r"DataFrame of shape \(2, 1\)"),  # read as its labels
    (np.array([[0.1, 0.5]]), TypeError, r"ndarray of shape \(1, 2\)"),
    (0.5, TypeError, "float 0.5"),
    ("0.5", TypeError, "the text '0.5'"),
    ({0.1: 1}, TypeError, "dict .*"),
    ([0.1, "0.5"], TypeError, r"\[0\.1, '0\.5'\]"),
    ([0.1, True], TypeError, r"\[0\.1, True\]"),
    ([0.5, 1.5], ValueError, r"\[0\.5, 1\.5\]"),
    ([-0.1], ValueError, r"\[-0\.1\]"),
    ([0.1, math.nan], ValueError, r"\[0\.1, nan\]"),
], ids=["frame", "table", "number", "text", "mapping", "a text level", "a truth level", "above 1", "below 0", "NaN"])
def test_binning_quantiles_that_are_no_levels_are_refused_where_they_enter(levels, error, shown):
    with pytest.raises(error, match=QUANTILE_LEVELS.format(shown)):
        BinningStep(binning_quantiles=levels)


@pytest.mark.parametrize("levels", [np.array([0.0, 0.5, 1.0]), pd.Series([0.0, 0.5, 1.0]), (0, 0.5, 1),
                                    [Fraction(0), Decimal("0.5"), 1]], ids=["array", "series", "tuple", "exact"])
def test_binning_quantiles_of_any_list_like_are_kept_as_floats(levels):
    assert BinningStep(binning_quantiles=levels).binning_quantiles == [0.0, 0.5, 1.0]


def test_make_binned_dataset_keeps_the_parent_history_and_protected_name():
    parent = _binning_dataset()
    made = make_binned_dataset(parent, parent.features_training, parent.target_training, parent.protected_training,
                               parent.features_validation, parent.target_validation, parent.protected_validation,
                               parent.features_testing, parent.target_testing, parent.protected_testing,
                               {"features_col": list(parent.feature_names), "cat_col": ["city", "code"],
                                "cont_col": ["age", "income"]}, "binned")
    assert made.name == "binned" and made.protected_name == "sex" and made.history[0] == parent.history[0]
    with pytest.raises(ValueError, match="col must not be None"):
        make_binned_dataset(parent, *([None] * 9), None, "binned")


# ------------------------------------------------------------------ KPIs


def _kpi_validation(missed_privileged, positive_privileged, missed_unprivileged, positive_unprivileged):
    """Validation rows and predictions with the given false negatives and actual positives per group, plus
    negative rows of both groups and rows of a third group, whatever their predictions."""
    rows, pred = [], []
    for gender, missed, positives in (("M", missed_privileged, positive_privileged),
                                      ("F", missed_unprivileged, positive_unprivileged)):
        rows += [(gender, 1)] * positives
        pred += [0] * missed + [1] * (positives - missed)
    rows += [("M", 0), ("F", 0), ("F", 0), ("X", 1), ("X", 1)]
    pred += [0, 1, 0, 0, 0]
    return rows, np.array(pred)


def _data_kpi_pipeline(missed_privileged, positive_privileged, missed_unprivileged, positive_unprivileged,
                       fitted=True):
    rows, pred = _kpi_validation(missed_privileged, positive_privileged, missed_unprivileged, positive_unprivileged)
    dataset = _dataset([("M", 1), ("F", 0)], rows)
    model = _RecordingModel(fitted=object() if fitted else None, answer=pred)
    return _StorePipeline(model, dataset=dataset)


@pytest.mark.parametrize("counts, figures", [
    ((1, 4, 3, 5), (25.0, 60.0, 35.0, 1.05, 21.0)),
    ((2, 4, 1, 5), (50.0, 20.0, 0, 0, 0)),
])
def test_data_kpi_step_figures(counts, figures, step_log):
    pipeline = _data_kpi_pipeline(*counts)
    DataPipelineKPIsStep().execute(_log(), pipeline)
    kpis = pipeline.store.kpis
    assert kpis == {
        "nr_pipelines_run": 1,
        "types_pipeline_run": ["data pipeline"],
        **dict(zip(["percentage_fn_privileged", "percentage_fn_unprivileged", "diff_priv_unpriv_due_mislabel",
                    "nr_customers_mislabeled_due_bias", "additional_good_customers_potential_gain"], figures)),
        "decrease_in_diff_priv_unpriv_due_mislabel": 0,
        "decrease_in_nr_customers_mislabeled_due_bias": 0,
        "percentage_capture_additional_good_customers": 0,
    }
    assert kpis["nr_customers_mislabeled_due_bias"] == pytest.approx(figures[3], abs=0)
    assert _messages(step_log) == [] and pipeline.model.fits == []


def test_data_kpi_step_groups_by_membership_and_fits_an_unfitted_model(step_log):
    pipeline = _data_kpi_pipeline(1, 4, 3, 5, fitted=False)
    pipeline.store.bias_params = BiasParams("gender", ["M", "X"], "F", 1, 0)
    pipeline.store.tags = ["data pipeline", "data pipeline", "other"]
    DataPipelineKPIsStep().execute(_log(), pipeline)
    kpis = pipeline.store.kpis
    # The two "X" positives are privileged now, both predicted negative: 3 of 6.
    assert kpis["percentage_fn_privileged"] == 50.0 and kpis["types_pipeline_run"] == ["data pipeline", "other"]
    assert _messages(step_log) == ["Fitting model on the baseline pipeline dataset"]
    (x, y), = pipeline.model.fits
    assert isinstance(x, pd.DataFrame) and len(y) == 2


def test_data_kpi_step_without_positives_in_a_group_gives_nan_figures(step_log):
    pipeline = _data_kpi_pipeline(0, 0, 3, 5)
    DataPipelineKPIsStep().execute(_log(), pipeline)
    kpis = pipeline.store.kpis
    assert math.isnan(kpis["percentage_fn_privileged"]) and kpis["percentage_fn_unprivileged"] == 60.0
    assert all(math.isnan(kpis[name]) for name in ("diff_priv_unpriv_due_mislabel",
                                                   "nr_customers_mislabeled_due_bias",
                                                   "additional_good_customers_potential_gain"))
    assert _messages(step_log, logging.WARNING) == [
        "The privileged group has no actual positives among the validation rows: its false-negative figures are NaN"]


def test_data_kpi_step_without_dataset_or_model_writes_the_counters_only(step_log):
    pipeline = _StorePipeline(_RecordingModel())
    DataPipelineKPIsStep().execute(_log(), pipeline)
    assert pipeline.store.kpis == {"nr_pipelines_run": 1, "types_pipeline_run": ["data pipeline"]}
    pipeline = _data_kpi_pipeline(1, 4, 3, 5)
    pipeline.model = None
    DataPipelineKPIsStep().execute(_log(), pipeline)
    assert _messages(step_log, logging.ERROR) == ["There is no dataset available for the baseline pipeline",
                                                  "There is no model available for the baseline pipeline"]
    assert list(pipeline.store.kpis) == ["nr_pipelines_run", "types_pipeline_run"]


class _DebiasStorePipeline(_StorePipeline):
    """What the debias KPI step reads of its pipeline: a baseline with KPIs and segment labels."""

    def __init__(self, model, baseline_kpis, labels=("a", "b", "c", "d"), **items):
        super().__init__(model, **items)
        self.data_pipeline = _StorePipeline()
        self.data_pipeline.store.kpis = baseline_kpis
        self.labels = list(labels)

    def get_identify_segment_all_labels(self):
        return self.labels


BASELINE_KPIS = {"diff_priv_unpriv_due_mislabel": 35.0, "nr_customers_mislabeled_due_bias": 1.05,
                 "additional_good_customers_potential_gain": 21.0}


def _debias_kpi_pipeline(counts, baseline=BASELINE_KPIS, repaired=True, fitted=True):
    rows, pred = _kpi_validation(*counts)
    dataset = _dataset([("M", 1), ("F", 0)], rows)
    model = _RecordingModel(fitted=object() if fitted else None, answer=pred)
    summary = pd.DataFrame({"issue": ["a", "b", "c"], "segments": [["s1", "s2"], ["s1"], ["s1", "s2", "s3"]]})
    items = {"issues_summary": summary, "nr_issues_tested": 6, "tags": ["data pipeline", "debias pipeline"]}
    if repaired:
        items["repaired_datasets"] = [_small_dataset(), dataset]
    else:
        items["dataset"] = dataset
    return _DebiasStorePipeline(model, dict(baseline), **items)


def test_debias_kpi_step_compares_with_the_baseline_figures():
    pipeline = _debias_kpi_pipeline((1, 4, 2, 5))
    baseline = dict(pipeline.data_pipeline.store.kpis)
    DebiasPipelineKPIsStep().execute(_log(), pipeline)
    assert pipeline.store.kpis == {
        "nr_issues_found": 6,
        "nr_issues_tested": 24,
        "nr_pipelines_run": 0,
        "types_pipeline_run": ["data pipeline", "debias pipeline"],
        "percentage_fn_privileged": 25.0,
        "percentage_fn_unprivileged": 40.0,
        "diff_priv_unpriv_due_mislabel": 15.0,
        "nr_customers_mislabeled_due_bias": 0.3,
        "additional_good_customers_potential_gain": 6.0,
        "decrease_in_diff_priv_unpriv_due_mislabel": 57.142857142857146,
        "decrease_in_nr_customers_mislabeled_due_bias": 71.42857142857143,
        "percentage_capture_additional_good_customers": 71.42857142857143,
    }
    assert pipeline.data_pipeline.store.kpis == baseline


@pytest.mark.parametrize("baseline_gap, expected", [(0, 0), (10.0, -50.0), (math.nan, math.nan)])
def test_debias_kpi_step_decrease_against_a_zero_larger_or_missing_baseline(baseline_gap, expected):
    pipeline = _debias_kpi_pipeline((1, 4, 2, 5), baseline={**BASELINE_KPIS, "diff_priv_unpriv_due_mislabel":
                                                             baseline_gap})
    DebiasPipelineKPIsStep().execute(_log(), pipeline)
    assert pipeline.store.kpis["decrease_in_diff_priv_unpriv_due_mislabel"] == pytest.approx(expected, nan_ok=True)


def test_debias_kpi_step_measures_the_store_dataset_without_repaired_data(step_log):
    pipeline = _debias_kpi_pipeline((1, 4, 2, 5), repaired=False, fitted=False)
    DebiasPipelineKPIsStep().execute(_log(), pipeline)
    assert pipeline.store.kpis["percentage_fn_unprivileged"] == 40.0
    assert _messages(step_log) == ["Fitting model on the repaired dataset"] and len(pipeline.model.fits) == 1


def test_debias_kpi_step_without_issue_summary_does_nothing(step_log):
    pipeline = _debias_kpi_pipeline((1, 4, 2, 5))
    del pipeline.store.issues_summary
    DebiasPipelineKPIsStep().execute(_log(), pipeline)
    assert pipeline.store.kpis == {} and step_log.records == []


def test_debias_kpi_step_without_model_keeps_the_counts(step_log):
    pipeline = _debias_kpi_pipeline((1, 4, 2, 5))
    pipeline.model = None
    DebiasPipelineKPIsStep().execute(_log(), pipeline)
    assert _messages(step_log, logging.ERROR) == ["The pipeline does not have an available model"]
    assert list(pipeline.store.kpis) == ["nr_issues_found", "nr_issues_tested", "nr_pipelines_run",
                                         "types_pipeline_run"]
