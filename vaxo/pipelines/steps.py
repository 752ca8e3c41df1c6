"""The catalogue of pipeline steps: each step keeps its constructor's arguments and does its work in `execute`.

Steps are run by `Pipeline.run` as `execute(log, pipeline)`; they read and write the pipeline's store and
fit or ask the pipeline's model wrapper. Defaults are evaluated once, when the module loads, so a mutable
default is shared by every step built without that argument; no step changes one.

Predictions a step makes from the pipeline's model belong to the run that made them: a later run asks
the model again, so a refit between runs is seen. Predictions given to a step are used on every run.

A pipeline that shares its model wrapper with another one (a debias pipeline and its baseline) offers
`model_to_fit()`: the fitting steps fit the wrapper it returns, the pipeline's own copy, so that the
other pipeline's model is never refitted behind its back.

The KPI figures are percentages from 0 to 100 of the actual positives among the validation rows that
the model predicts negative, per protected group; a group without actual positives gives NaN figures.
"""
import math
from logging import Logger
from typing import List

import numpy as np
import pandas as pd

from vaxo import _native
from vaxo.calculation_handlers import _float_values
from vaxo.datasets.pandas.bias_pandas_dataset import BiasPandasDataset
from vaxo.metrics import false_negative_counts, metric_diff, metric_protected, predictions_changed, true_pos_rate
from vaxo.model import copy_model, holds_fitted_model
from vaxo.pipeline import Step

# Metrics that the metric steps leave out of each of their three result lists, by name.
_NOT_COMPUTED = ("equal_opportunity", "equal_odds_tpr", "equal_odds_tnr")
_NOT_PROTECTED = ("individual_fairness_cf",)
_NOT_DIFFERENCED = ("accuracy", "true_pos_rate", "true_neg_rate", "individual_fairness_cf")

_DEFAULT_BINNING_QUANTILES = (0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9)

# The false-negative figures of the KPI steps, in the order they are written, and the decreases that
# the debias KPI step computes against the baseline's figure of the same kind.
_FIGURES = (
    "percentage_fn_privileged",
    "percentage_fn_unprivileged",
    "diff_priv_unpriv_due_mislabel",
    "nr_customers_mislabeled_due_bias",
    "additional_good_customers_potential_gain",
)
_DECREASES = (
    ("decrease_in_diff_priv_unpriv_due_mislabel", "diff_priv_unpriv_due_mislabel"),
    ("decrease_in_nr_customers_mislabeled_due_bias", "nr_customers_mislabeled_due_bias"),
    ("percentage_capture_additional_good_customers", "additional_good_customers_potential_gain"),
)

_LENGTH_MISMATCH = (
    "The length of the array with model predictions for the baseline pipeline validation dataset is different "
    "than the length of the array with model predictions for the pipeline validation dataset. The two arrays "
    "with predictions cannot be compared"
)


# ------------------------------------------------------------------ shared helpers


def _model_to_fit(pipeline):
    """The wrapper that a fitting step of ``pipeline`` fits (its own copy when it shares its model)."""
    own_copy = getattr(pipeline, "model_to_fit", None)
    return own_copy() if own_copy is not None else pipeline.get_model()


def _fit_when_due(log, pipeline, refit: bool, training, fitting="Fitting model", refitting="Refitting model"):
    """Fit the pipeline's model on ``training()`` (features, target) unless it holds a fitted model and
    ``refit`` is false; return the wrapper to predict with afterwards."""
    model = pipeline.get_model()
    if holds_fitted_model(model):
        if not refit:
            return model
        log.info(refitting)
    else:
        log.info(fitting)
    model = _model_to_fit(pipeline)
    model.fit(*training())
    return model


def _fitted_model(log, pipeline, dataset, fitting: str, no_model: str):
    """The pipeline's model, fitted on the training rows of ``dataset`` when it holds no fitted model;
    None, logged as ``no_model``, when the pipeline has no usable model."""
    try:
        return _fit_when_due(log, pipeline, False, lambda: _training_arrays(dataset), fitting=fitting)
    except AttributeError:
        log.exception(no_model)
        return None


def _training_arrays(dataset):
    """The training features and target of ``dataset`` as NumPy arrays."""
    return dataset.features_training.to_numpy(), dataset.target_training.to_numpy()


def _select_dataset(datasets: list, index, dataset_id):
    """The repaired dataset of the list with the id ``dataset_id``, else at position ``index``, else the
    newest; `IndexError` when there is none."""
    if dataset_id is not None:
        for dataset in datasets:
            if dataset.id == dataset_id:
                return dataset
        raise IndexError(f"There is no repaired dataset with the id {dataset_id!r}")
    return datasets[-1 if index is None else index]


def _metric_results(metrics, arguments: dict):
    """The computed, per-group and difference results of ``metrics``, each list in metric order."""
    computed, protected, differences = [], [], []
    for metric in metrics:
        name = metric.__name__
        if name not in _NOT_COMPUTED:
            computed.append(metric(**arguments))
        if name not in _NOT_PROTECTED:
            protected.append(metric_protected(metric=metric, **arguments))
        if name not in _NOT_DIFFERENCED:
            differences.append(metric_diff(metric=metric, **arguments))
    return computed, protected, differences


def _metric_arguments(pred, label, protected, data, bias_params) -> dict:
    return {
        "pred": pred,
        "label": label,
        "protected": protected,
        "data": data,
        "positive_outcome_label": bias_params.positive_outcome_label,
        "negative_outcome_label": bias_params.negative_outcome_label,
        "privileged": bias_params.privileged,
        "unprivileged": bias_params.unprivileged,
    }


def _store_metric_results(pipeline, computed, protected, differences) -> None:
    store = pipeline.store
    name = pipeline.name
    store.computed_metrics[name] = computed
    store.protected_metrics[name] = protected
    store.diff_metrics[name] = differences


# ------------------------------------------------------------------ fitting and metric steps


class FitModelStep(Step):
    """Step for training the model"""

    def __init__(self, x, y, refit=True):
        self.x = x
        self.y = y
        self.refit = refit

    def execute(self, log, pipeline, **kwargs):
        _fit_when_due(log, pipeline, self.refit, lambda: (self.x, self.y))


class CalculateMetricsStep(Step):
    def __init__(self, x=None, pred=None, label=None, protected=None, bias_params=None,
                 metrics: List = [true_pos_rate]):  # noqa: B006 - one shared default, never changed
        self.metrics = metrics
        self.x = x
        self.pred = pred
        self.label = label
        self.protected = protected
        self.bias_params = bias_params

    def execute(self, log, pipeline, **kwargs):
        pred = self.pred if self.pred is not None else pipeline.model.predict(self.x)
        arguments = _metric_arguments(pred, self.label, self.protected, self.x, self.bias_params)
        _store_metric_results(pipeline, *_metric_results(self.metrics, arguments))
        log.info("Computed metrics for the initial dataset")


class FitRepairedModelStep(Step):
    """Fit the model to a repaired dataset in the pipeline store.

    Without a selection the newest repaired dataset is used; ``repaired_dataset_id`` selects the one with
    that dataset id, ``repaired_dataset_index`` the one at that position of the store's list.
    """

    def __init__(self, repaired_dataset_index=None, repaired_dataset_id=None, refit=True):
        self.refit = refit
        self.repaired_dataset_index = repaired_dataset_index
        self.repaired_dataset_id = repaired_dataset_id

    def execute(self, log, pipeline, **kwargs):
        try:
            datasets = pipeline.store.repaired_datasets
        except AttributeError:
            log.exception(
                "No repaired datasets are available in the                pipeline store for the FitRepairedModelStep"
            )
            return
        try:
            dataset = _select_dataset(datasets, self.repaired_dataset_index, self.repaired_dataset_id)
        except IndexError:
            log.exception("There were no repaired datasets available")
            return
        _fit_when_due(log, pipeline, self.refit, lambda: _training_arrays(dataset))


class CalculateRepairedMetricsStep(Step):
    def __init__(self, repaired_dataset_index=None, repaired_dataset_id=None, pred=None,
                 step_metrics: List = None):
        self.step_metrics = step_metrics
        self.pred = pred
        self.repaired_dataset_index = repaired_dataset_index
        self.repaired_dataset_id = repaired_dataset_id

    def execute(self, log: Logger, pipeline, **kwargs):
        try:
            dataset = _select_dataset(
                pipeline.store.repaired_datasets, self.repaired_dataset_index, self.repaired_dataset_id
            )
        except (AttributeError, IndexError):
            log.exception(" There is no repaired dataset available for CalculateRepairedMetricsStep")
            return
        features = dataset.features_validation
        given = self.pred is not None and len(self.pred) > 0
        pred = self.pred if given else pipeline.model.predict(features)
        metrics = pipeline.metrics
        if self.step_metrics:
            metrics = list(dict.fromkeys([*metrics, *self.step_metrics]))
        bias_params = pipeline.store.bias_params
        arguments = _metric_arguments(pred, dataset.target_validation, dataset.protected_validation, features,
                                      bias_params)
        _store_metric_results(pipeline, *_metric_results(metrics, arguments))
        log.info("Computed metrics for the repaired dataset")


class CalculatePipelineChangeStatsStep(Step):
    """ Summarize changes in predictions for the validation dataset between a baseline_pipeline and a pipeline with a repaired dataset.
    """  # noqa: E501

    def __init__(self, baseline_pipeline=None, metrics: List = None):
        self.metrics = metrics if metrics else [predictions_changed]
        self.baseline_pipeline = baseline_pipeline

    def execute(self, log, pipeline, **kwargs):
        try:
            repaired = pipeline.store.repaired_datasets[-1]
        except IndexError:
            log.exception("There are no repaired datasets to compare to the initial dataset")
            return
        model = _fitted_model(log, pipeline, repaired, "Fitting model on the repaired dataset",
                              "The pipeline does not have an available model")
        if model is None:
            return
        predf = model.predict(repaired.features_validation)
        try:
            baseline_dataset = self.baseline_pipeline.store.dataset
        except AttributeError:
            log.exception("There is no dataset available for the baseline pipeline")
            return
        try:
            baseline_model = _baseline_model(log, self.baseline_pipeline, baseline_dataset)
        except AttributeError:
            log.exception("There is no model available for the baseline pipeline")
            return
        predi = baseline_model.predict(baseline_dataset.features_validation)
        if len(predf) != len(predi):
            raise IndexError(_LENGTH_MISMATCH)
        for metric in self.metrics:
            bias_params = pipeline.store.bias_params
            result = metric(
                predi=predi,
                predf=predf,
                positive_outcome_label=bias_params.positive_outcome_label,
                negative_outcome_label=bias_params.negative_outcome_label,
            )
            pipeline.store.compared_pred_metrics = result
            # The result travels on the record, whatever its type, and never breaks the message's formatting.
            log.info("Compare pipeline predictions", extra={"compared_pred_metrics": result})


def _baseline_model(log, baseline_pipeline, dataset):
    """The baseline's model, fitted on its dataset when it is not; the baseline's own wrapper is never
    fitted here, a copy is."""
    model = baseline_pipeline.get_model()
    if not holds_fitted_model(model):
        log.info("Fitting model on the baseline pipeline dataset")
        model = copy_model(model)
        model.fit(*_training_arrays(dataset))
    return model


# ------------------------------------------------------------------ binning


class BinningStep(Step):
    """ Bin the dataset
    :param binning_quantiles: a parameter to specify how to bin the features
    :type binning_quantiles: float, default set
    :default binning_quantiles: 10 """

    def __init__(self, binning_quantiles=None):
        self.binning_quantiles = binning_quantiles if binning_quantiles else list(_DEFAULT_BINNING_QUANTILES)

    def execute(self, log, pipeline):
        dataset = pipeline.store.dataset
        names = list(dataset.feature_names)
        continuous = dataset.continuous_features
        if continuous is None:
            log.info("Nothing to bin, all columns have categorical data")
            return
        continuous = list(continuous)
        levels = _checked_levels(self.binning_quantiles)
        parts = [dataset.features_training, dataset.features_validation, dataset.features_testing]
        columns = [{} for _ in parts]
        thresholds = {}
        for name in names:
            if name not in continuous:
                for kept, part in zip(columns, parts):
                    kept[name] = part[name].reset_index(drop=True)
                continue
            values = [_float_values(part[name], name) for part in parts]
            thresholds[name] = _bin_edges(name, values, levels)
            for binned, part_values in zip(columns, values):
                binned[name] = _native.edges_below(part_values, thresholds[name])
        col = {
            "features_col": list(dataset.feature_names),
            "cat_col": list(dataset.categorical_features),
            "cont_col": list(dataset.continuous_features),
        }
        frames = [pd.DataFrame(part_columns, columns=names, index=pd.RangeIndex(len(part)))
                  for part_columns, part in zip(columns, parts)]
        binned_dataset = make_binned_dataset(
            dataset,
            frames[0], dataset.target_training, dataset.protected_training,
            frames[1], dataset.target_validation, dataset.protected_validation,
            frames[2], dataset.target_testing, dataset.protected_testing,
            col,
            None,
        )
        pipeline.store.binned_dataset = binned_dataset
        pipeline.store.feature_thresholds = thresholds


def _checked_levels(levels) -> np.ndarray:
    try:
        checked = np.asarray(levels, dtype=np.float64).reshape(-1)
    except (TypeError, ValueError):
        checked = None
    if checked is None or not np.all((checked >= 0) & (checked <= 1)):
        msg = f"The 'binning_quantiles' levels must be numbers from 0 to 1. Got {levels!r} instead."
        raise ValueError(msg)
    return np.ascontiguousarray(checked)


def _bin_edges(name: str, values: list, levels: np.ndarray) -> np.ndarray:
    """The edges of a continuous feature: quantiles of its training values, of its validation values when
    there are no training rows; missing values take no part."""
    source = values[0] if len(values[0]) else values[1]
    if not np.any(~np.isnan(source)):
        msg = f"The continuous feature {name!r} has no value in the rows its bin edges come from."
        raise ValueError(msg)
    return _native.quantiles(source, levels)


def make_binned_dataset(parent_dataset, x_train_b, y_train_b, protected_train_b, x_valid_b, y_valid_b,
                        protected_valid_b, x_test_b, y_test_b, protected_test_b, col, name):
    """ create a binned dataset"""
    return BiasPandasDataset(
        x_train=x_train_b,
        y_train=y_train_b,
        protected_train=protected_train_b,
        x_valid=x_valid_b,
        y_valid=y_valid_b,
        protected_valid=protected_valid_b,
        x_test=x_test_b,
        y_test=y_test_b,
        protected_test=protected_test_b,
        col=col,
        history=parent_dataset.history,
        name=name,
        protected_name=getattr(parent_dataset, "protected_name", None),
    )


# ------------------------------------------------------------------ business KPIs


class DataPipelineKPIsStep(Step):
    def __init__(self):
        self.type = "data pipeline"

    def execute(self, log, pipeline):
        store = pipeline.store
        tags = store.tags
        kpis = store.kpis
        kpis["nr_pipelines_run"] = 1
        kpis["types_pipeline_run"] = list(dict.fromkeys(tags))
        try:
            dataset = store.dataset
        except AttributeError:
            log.exception("There is no dataset available for the baseline pipeline")
            return
        model = _fitted_model(log, pipeline, dataset, "Fitting model on the baseline pipeline dataset",
                              "There is no model available for the baseline pipeline")
        if model is None:
            return
        predi = model.predict(dataset.features_validation)
        figures = _false_negative_figures(log, predi, dataset, store.bias_params)
        kpis.update(figures)
        for decrease, _ in _DECREASES:
            kpis[decrease] = 0


class DebiasPipelineKPIsStep(Step):
    def __init__(self):
        self.type = "debias pipeline"

    def execute(self, log, pipeline):
        store = pipeline.store
        try:
            store.issues_summary
        except AttributeError:
            return
        nr_issues_found = sum(len(segments) for segments in store.issues_summary["segments"])
        nr_issues_tested = store.nr_issues_tested * len(pipeline.get_identify_segment_all_labels())
        kpis = store.kpis
        kpis["nr_issues_found"] = nr_issues_found
        kpis["nr_issues_tested"] = nr_issues_tested
        tags = store.tags
        kpis["nr_pipelines_run"] = 0
        kpis["types_pipeline_run"] = list(dict.fromkeys(tags))
        try:
            dataset = store.repaired_datasets[-1]
        except IndexError:
            dataset = store.dataset
        model = _fitted_model(log, pipeline, dataset, "Fitting model on the repaired dataset",
                              "The pipeline does not have an available model")
        if model is None:
            return
        predf = model.predict(dataset.features_validation)
        # The baseline's figures are only read: this step writes into the debias pipeline's own KPIs.
        baseline = pipeline.data_pipeline.store.kpis
        baseline_figures = {figure: baseline[figure] for _, figure in _DECREASES}
        figures = _false_negative_figures(log, predf, dataset, store.bias_params)
        kpis.update(figures)
        for decrease, figure in _DECREASES:
            kpis[decrease] = _decrease(baseline_figures[figure], figures[figure])


def _false_negative_figures(log, pred, dataset, bias_params) -> dict:
    """The five false-negative figures of the validation rows of ``dataset`` under ``pred``."""
    (missed_privileged, positive_privileged), (missed_unprivileged, positive_unprivileged) = false_negative_counts(
        pred,
        dataset.target_validation,
        dataset.protected_validation,
        bias_params.privileged,
        bias_params.unprivileged,
        bias_params.positive_outcome_label,
        bias_params.negative_outcome_label,
    )
    privileged = _percentage(log, missed_privileged, positive_privileged, "privileged")
    unprivileged = _percentage(log, missed_unprivileged, positive_unprivileged, "unprivileged")
    gap = unprivileged - privileged
    customers = missed_unprivileged * gap / 100
    gain = 100 * customers / positive_unprivileged if positive_unprivileged else math.nan
    # Each figure comes from the previous one before its floor; a NaN figure stays NaN.
    values = (privileged, unprivileged, _floored(gap), _floored(customers), _floored(gain))
    return dict(zip(_FIGURES, values))


def _percentage(log, part: int, whole: int, group: str) -> float:
    if whole == 0:
        log.warning("The %s group has no actual positives among the validation rows: its false-negative "
                    "figures are NaN", group)
        return math.nan
    return 100 * part / whole


def _floored(figure: float) -> float:
    return 0 if figure < 0 else figure


def _decrease(baseline: float, figure: float) -> float:
    """The share of the baseline figure that is gone, in percent; 0 against a baseline of 0."""
    if baseline == 0:
        return 0
    return 100 * (baseline - figure) / baseline
