"""The catalogue of pipeline steps: each step keeps its constructor's arguments and does its work in `execute`.

Steps are run by `Pipeline.run` as `execute(log, pipeline)`; they read and write the pipeline's store and
fit or ask the pipeline's model wrapper. Defaults are evaluated once, when the module loads, so a mutable
default is shared by every step built without that argument; no step changes one.

Predictions a step makes from the pipeline's model belong to the run that made them: a later run asks
the model again, so a refit between runs is seen. Predictions given to a step are used on every run.
The metric steps warn, once per run, when not one prediction equals a value of a classification target
or an outcome label (`vaxo.metrics.warn_unmatched_predictions`).

A pipeline that shares its model wrapper with another one (a debias pipeline and its baseline) offers
`model_to_fit()`: the fitting steps fit the wrapper it returns, the pipeline's own copy, so that the
other pipeline's model is never refitted behind its back.

The KPI figures are percentages from 0 to 100 of the actual positives among the validation rows that
the model predicts negative, per protected group; a group without actual positives gives NaN figures.

Segments pass between the bias-source steps through three store items: "segment_masks" (label ->
boolean mask over the segmented rows, the training rows or, without them, the validation rows),
"segment_business_rules" (label -> rule text) and "all_segment_labels" (labels in creation order).
Labels are whole numbers that each segmentation step continues from the last one of the run. Rule
texts of feature levels quote their names and values for the condition evaluator; readers use the
stored masks, never the texts.

The fitting steps record in the pipeline's own store item "model_not_refitted" whether the fit they
asked for could not be made: a wrapper that holds only a fitted model is refitted as an unfitted clone
of it, and one that cannot be cloned (predictions given with the data among them) is left as it is,
with an `InputWarning`. The debias steps then
report what they would have measured on the refitted model (the repaired metrics, the changed
predictions, the KPI figures and decreases) as not made: the same keys and shapes, with NaN numbers.

The resampling steps rebalance the training rows of chosen segments between the privileged and the
unprivileged group and append the result, a repaired dataset, to the store's "repaired_datasets" (oldest
first); every step that uses a repaired dataset takes the newest unless told which one.
"""
import math
from collections.abc import Mapping
from logging import Logger
from typing import Callable, List

import numpy as np
import pandas as pd
from sklearn.base import clone
from sklearn.cluster import KMeans
from sklearn.neighbors import NearestNeighbors
from sklearn.preprocessing import StandardScaler

from vaxo import _native
from vaxo._declarations import kind_of, of_kind
from vaxo._validation import (CLUSTER_COUNT, CORRELATION_MEASURE, LEAKAGE_THRESHOLD, METRIC_FUNCTION, METRIC_FUNCTIONS,
                              SEGMENT_ROWS, TREE_DEPTH, TRUTH_VALUE, check_quantile_levels, checks_arguments,
                              float_values, frame_objects, function_check, instance_check, name_list_check,
                              number_check, options_check, or_none, unchecked, warn_input)
from vaxo.algorithms.abstract_decision_tree import split_condition, value_literal
from vaxo.biasparams import check_bias_params_type
from vaxo.datasets.pandas.bias_pandas_dataset import BiasPandasDataset
from vaxo.decisiontree import CorrelationIssueDecisionTree, ProxyIssueDecisionTree, SkewIssueDecisionTree
from vaxo.measures import cramersv, pearsons, pointbiserial, rankbiserial
from vaxo.metrics import (
    accuracy,
    false_negative_counts,
    metric_diff,
    metric_protected,
    predictions_changed,
    true_pos_rate,
    warn_missing_predictions,
    warn_unmatched_predictions,
)
from vaxo.model import (BaseModel, Model, PrecalculatedModel, _on_free_cores, check_model_wrapper, copy_model,
                        holds_fitted_model)
from vaxo.pipeline import Pipeline, Step
from vaxo.pipelines.leakage_tables import correlation_leakage
from vaxo.pipelines.segment_tables import (
    ProtectedStatsRun,
    profile_segments,
    record_thresholds,
    segment_features,
    segment_positions,
    segmented_rows,
)
from vaxo.utils import distinct_labels, flag_biased_groups, split_dataset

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

# The store item that tells the debias steps that the run's model is not refitted as asked.
NOT_REFITTED = "model_not_refitted"
_CANNOT_REFIT = (
    "The model wrapper {label!r} holds only a fitted model ({kind}), and vaxo cannot make an unfitted "
    "copy of it to refit: {reason}. {outcome} Give the estimator to fit as 'model_architecture' "
    "(vaxo.model.Model(model_architecture=...)) to have it refitted."
)
_CANNOT_REFIT_PREDICTIONS = (
    "The model wrapper {label!r} holds predictions given with the data ({kind}), which cannot be "
    "refitted. {outcome}"
)
# What a fit that cannot be made leaves, by the step that asked for it.
_FIGURES_NOT_MADE = (
    "The model is not refitted, so the figures after the refit (the repaired metrics, the changed predictions "
    "and the KPIs) are not made and are NaN."
)
_SEGMENTS_NOT_TRAINED = (
    "The model is not trained per segment, so every segment is measured with the model as given."
)

_SEGMENTS_NOT_REFITTED = (
    "The model could not be fitted on {count} of the {total} segments, which are measured with the model fitted "
    "on the whole training data instead: on segment {label!r} first, with {kind}: {error}"
)
_SEGMENTS_NOT_MEASURED = (
    "The model's predictions or their metrics failed on {count} of the {total} segments, which are left out of "
    "the ranking of biased segments: on segment {label!r} first, with {kind}: {error}"
)
_NO_SEGMENT_MEASURED = (
    "The model's predictions or their metrics failed on {every}, on segment {label!r} first: there is no segment "
    "to rank."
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
    ``refit`` is false; return the wrapper to predict with afterwards.

    Whether the fit is made is recorded in the pipeline's store (`NOT_REFITTED`)."""
    model = pipeline.get_model()
    if holds_fitted_model(model):
        if not refit:
            return model
        log.info(refitting)
    else:
        log.info(fitting)
    model = _model_to_fit(pipeline)
    made = _refit(log, model, *training(), outcome=_FIGURES_NOT_MADE)
    setattr(pipeline.store, NOT_REFITTED, not made)
    return model


def _refit(log, model, features, target, outcome: str) -> bool:
    """Fit ``model`` on (features, target), a wrapper that holds only a fitted model as an unfitted clone
    of it (`_fit_a_clone`); false, with a warning that ends in ``outcome``, when the fit cannot be made."""
    if _holds_only_a_fitted_model(model):
        return _fit_a_clone(log, model, features, target, outcome)
    model.fit(features, target)
    return True


def _holds_only_a_fitted_model(model) -> bool:
    """Whether ``model`` is a vaxo wrapper around a fitted model without an architecture to fit, whose
    own fit would leave it as it is."""
    return isinstance(model, BaseModel) and model.model_architecture is None and holds_fitted_model(model)


def _fit_a_clone(log, model, features, target, outcome: str) -> bool:
    """Refit ``model`` (a wrapper that holds only a fitted model) by fitting an unfitted clone of its fitted
    model: the estimator object that the wrapper held is never fitted again. Warn, ending in ``outcome``,
    and return false when no such clone can be made."""
    estimator = model.model_fitted
    kind = type(estimator).__name__
    if isinstance(model, PrecalculatedModel):
        # The wrapper is its own estimator: a table of predictions, with nothing to learn from rows.
        message = _CANNOT_REFIT_PREDICTIONS.format(label=model.model_label, kind=kind, outcome=outcome)
    else:
        try:
            unfitted = clone(estimator)
        except Exception as error:
            reason = f"it cannot be cloned ({type(error).__name__}: {error})"
        else:
            if callable(getattr(unfitted, "fit", None)):
                # The wrapper fits its architecture: the clone stands in for one during this fit only, so
                # the wrapper still holds only a fitted model afterwards.
                model.model_architecture = unfitted
                try:
                    model.fit(features, target)
                finally:
                    model.model_architecture = None
                return True
            reason = "its clone has no fit method"
        message = _CANNOT_REFIT.format(label=model.model_label, kind=kind, reason=reason, outcome=outcome)
    log.warning(message)
    warn_input(message, in_scans=True)
    return False


def _is_refitted(pipeline) -> bool:
    """Whether the model of ``pipeline`` is fitted as its run asked (see `_fit_when_due`)."""
    return not pipeline.store.get(NOT_REFITTED, False)


def _not_made(result):
    """``result`` with each of its numbers NaN: a figure that was not made, in the shape it has when made
    (mapping keys, tuple and list positions and texts stay)."""
    if isinstance(result, Mapping):
        return {key: _not_made(value) for key, value in result.items()}
    if isinstance(result, (list, tuple)):
        return type(result)(_not_made(value) for value in result)
    if isinstance(result, (int, float, np.number, np.bool_)):
        return math.nan
    return result


def _fitted_model(log, pipeline, dataset, fitting: str, no_model: str):
    """The pipeline's model, fitted on the training rows of ``dataset`` when it holds no fitted model;
    None, logged as ``no_model``, when the pipeline has no usable model."""
    try:
        return _fit_when_due(log, pipeline, False, lambda: _training_rows(dataset), fitting=fitting)
    except AttributeError:
        log.exception(no_model)
        return None


def _training_rows(dataset):
    """The training features (a frame, the form the steps predict on) and target of ``dataset``."""
    return dataset.features_training, dataset.target_training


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


# The checks of what the steps share.
SHARE = number_check("a number from 0 to 1 (a share of rows, or an absolute correlation), such as 0.2", minimum=0,
                     maximum=1)
# The four measures of the pairs of column kinds, by their parameters' names.
MEASURE_CHECKS = dict.fromkeys(("continuous_continuous_measure", "categorical_categorical_measure",
                                "binary_continuous_measure", "categorical_continuous_measure"), CORRELATION_MEASURE)
# How the segments of the bias-source and leakage searches are formed.
GROUPINGS = options_check(("unsupervised", "feature_level", "cluster_level"), "grouping")
_ROWS_MEASURED = unchecked("the rows (or their values) that the step measures, which the model and the metrics read")
_LEAKAGE_FUNCTION = function_check("a correlation function whose result's element [0][1] is the measure",
                                   "numpy.corrcoef")
_REPAIRED_DATASET = unchecked("which of the store's repaired datasets to use, by position or id (the newest without)")


@of_kind("mapping", of="boolean masks")
def _check_segment_masks(value, name) -> None:
    if not isinstance(value, Mapping):
        msg = ("The 'segment_masks' argument must be a mapping from segment names to boolean masks. "
               f"Got {value!r} instead.")
        raise TypeError(msg)


class FitModelStep(Step):
    """Step for training the model"""

    @checks_arguments(x=_ROWS_MEASURED, y=_ROWS_MEASURED, refit=TRUTH_VALUE)
    def __init__(self, x, y, refit=True):
        self.x = x
        self.y = y
        self.refit = refit

    def execute(self, log, pipeline, **kwargs):
        _fit_when_due(log, pipeline, self.refit, lambda: (self.x, self.y))


class CalculateMetricsStep(Step):
    @checks_arguments(x=_ROWS_MEASURED, pred=_ROWS_MEASURED, label=_ROWS_MEASURED, protected=_ROWS_MEASURED,
                      bias_params=check_bias_params_type, metrics=METRIC_FUNCTIONS)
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
        warn_unmatched_predictions(pred, self.label, pipeline.store.get("dataset", None), self.bias_params)
        warn_missing_predictions(pred)
        arguments = _metric_arguments(pred, self.label, self.protected, self.x, self.bias_params)
        _store_metric_results(pipeline, *_metric_results(self.metrics, arguments))
        log.info("Computed metrics for the initial dataset")


# ------------------------------------------------------------------ segments: forming, fitting and ranking

# k-means initialisations: scikit-learn's former default, given explicitly so that clusters repeat
# whatever the library's default is.
_KMEANS_INITIALISATIONS = 10
_DEFAULT_CLUSTERS = 10


def _next_segment_label(store) -> int:
    """The label of the next new segment: one more than the last label made in the run, else 0."""
    labels = store.get("all_segment_labels", None)
    return int(labels[-1]) + 1 if labels else 0


def _store_segments(store, masks: dict, rules: dict) -> None:
    """Add new segments (label -> mask, label -> rule) after the run's segments, labels included."""
    if not masks:
        return
    new_labels = list(masks)
    held = store.get("segment_masks", None)
    if held is not None:
        masks, rules = {**held, **masks}, {**store.segment_business_rules, **rules}
    store.segment_masks = masks
    store.segment_business_rules = rules
    labels = store.get("all_segment_labels", None)
    if labels is None:
        store.all_segment_labels = new_labels
    else:
        labels.extend(new_labels)
        store.all_segment_labels = labels


def _levels(column: np.ndarray) -> list:
    """The distinct values of a column, ascending (``distinct_labels``); a missing value is no level
    (no row equals it)."""
    return distinct_labels(column[~pd.isna(column)])


def _level_rule(feature, level, encoder) -> str:
    """The condition of a feature level, decoded through the feature's encoder when there is one."""
    value = level
    if encoder is not None and feature in encoder:
        code = int(level) if isinstance(level, (float, np.floating)) and float(level).is_integer() else level
        value = encoder[feature].inverse_transform([code])[0]
    return split_condition(feature, "==", value_literal(value))


def _cluster_labels(step, store, data: np.ndarray, seed) -> np.ndarray:
    """The cluster label of every segmented row: the user's labels of ``step``, or k-means clusters."""
    if step.cluster_labels is not None:
        clusters = np.asarray(step.cluster_labels)
        if clusters.shape != (len(data),):
            msg = (f"The 'cluster_labels' must hold one label per segmented row ({len(data)}). "
                   f"Got {clusters.size} labels of shape {clusters.shape} instead.")
            raise ValueError(msg)
        store.segmentation_function = "user_provided"
        return clusters
    if step.nr_groups is None:
        clusters = generate_cluster_labels(data=data, seed=seed)
    elif not step.nr_groups:
        msg = f"The 'nr_groups' argument must be a whole number of at least 1. Got {step.nr_groups!r} instead."
        raise ValueError(msg)
    else:
        clusters = generate_cluster_labels(data=data, nr_groups=step.nr_groups, seed=seed)
    store.segmentation_function = "kmeans"
    return clusters


def check_cluster_count(nr_groups, name="nr_groups"):
    """The number of clusters as `CLUSTER_COUNT` takes it: a whole number of at least 1, or None for 10."""
    return CLUSTER_COUNT(nr_groups, name)


check_cluster_count.kind = kind_of(CLUSTER_COUNT)


class GetGroupLabelStep(Step):
    """Step for generating cluster labels"""

    @checks_arguments(nr_groups=check_cluster_count, group_def=GROUPINGS,
                      cluster_labels=unchecked("a label per training row, the user's own groups"))
    def __init__(self, nr_groups=None, cluster_labels=None, group_def=None):
        self.nr_groups = nr_groups
        self.cluster_labels = cluster_labels
        self.group_def = group_def

    def execute(self, log, pipeline):
        unsupervised = "unsupervised" in self.group_def
        feature_level = "feature_level" in self.group_def
        if unsupervised:
            pipeline.add_tag("IdentifyBiasSources - groups by unsupervised labels")
        if feature_level:
            pipeline.add_tag("IdentifyBiasSources - groups by feature levels")
        store = pipeline.store
        dataset = store.dataset
        label = _next_segment_label(store)
        encoder = store.get("encoder", None)
        data = frame_objects(segment_features(dataset))
        masks, rules = {}, {}
        if unsupervised:
            clusters = _cluster_labels(self, store, data, pipeline.random_seed)
            for value in np.unique(clusters):
                masks[label] = clusters == value
                rules[label] = f"{store.segmentation_function} segment {value}"
                label += 1
        if feature_level:
            names = list(dataset.feature_names)
            for feature in dataset.categorical_features:
                column = data[:, names.index(feature)]
                for level in _levels(column):
                    masks[label] = np.asarray(column == level, dtype=bool)
                    rules[label] = _level_rule(feature, level, encoder)
                    label += 1
        _store_segments(store, masks, rules)


def cluster_count(nr_groups) -> int:
    """The number of k-means clusters that ``nr_groups`` asks for (None: the default of 10)."""
    return _DEFAULT_CLUSTERS if nr_groups is None else nr_groups


def generate_cluster_labels(data, seed=2, **kwargs) -> np.ndarray:
    """The k-means cluster (0 to ``nr_groups`` - 1, 10 clusters by default) of every row of ``data``."""
    nr_groups = kwargs.get("nr_groups")
    if nr_groups == 1:
        # One cluster holds every row: there is nothing for k-means to choose (the leakage scans ask for it).
        return np.zeros(len(data), dtype=np.int32)
    clustering = KMeans(
        n_clusters=cluster_count(nr_groups),
        random_state=seed,
        n_init=_KMEANS_INITIALISATIONS,
    )
    # k-means runs an OpenMP pool over every core unless told otherwise, and stalls on a busy machine;
    # BLAS (its initial centres' distances) on one thread, as scikit-learn runs it in its iterations.
    with _on_free_cores(blas_threads=1):
        clustering.fit(data)
    return np.asarray(clustering.labels_)


class FitSegmentStep(Step):
    """Fit a model to every segment of the training data and measure it there.

    The fit metrics are computed per segment to tell how well the model fits it; the bias metric
    encodes the fairness definition by which the segments are ranked. With ``train_model_segment``
    the model is trained on each segment (a copy of it, so the model given keeps its own fit; a model
    given only fitted as an unfitted clone, as the fitting steps refit it; when no clone can be made,
    every segment is measured with the model as given, with an `InputWarning`); otherwise it is trained
    once on the whole training data and not again per segment.
    """

    @checks_arguments(model=check_model_wrapper, fit_metrics=METRIC_FUNCTIONS, bias_metric=METRIC_FUNCTION,
                      train_model_segment=TRUTH_VALUE)
    def __init__(self, model: Model, fit_metrics: List[Callable] = None, bias_metric=true_pos_rate,
                 train_model_segment=False):
        self.model = model
        if not fit_metrics:
            fit_metrics = [accuracy]
        self.fit_metrics = fit_metrics
        self.bias_metric = bias_metric
        self.train_model_segment = train_model_segment

    def execute(self, log, pipeline):
        results = {key: {} for key in ("segment_data", "segment_fit_metrics", "segment_bias_metrics",
                                       "segment_bias_metrics_segment", "segment_bias_metrics_protected")}
        failed = []
        not_refitted, not_measured = [], []  # (label, error) of the segments whose refit or measures raised
        store = pipeline.store
        dataset = store.dataset
        if not holds_fitted_model(self.model):
            self.model.fit(dataset.features_training, dataset.target_training)
        part = segmented_rows(dataset)
        features = getattr(dataset, f"features_{part}")
        data = features.to_numpy()
        target = getattr(dataset, f"target_{part}").to_numpy()
        protected = getattr(dataset, f"protected_{part}").to_numpy()
        per_segment = self.train_model_segment
        for label, mask in store.segment_masks.items():
            positions = segment_positions(mask, len(data), label)
            try:
                train, valid, _ = split_dataset(positions, [0.7, 0.3, 0.0], 4)
            except ValueError:
                failed.append(label)
                continue
            train_rows, valid_rows = positions[list(train)], positions[list(valid)]
            model = self.model
            if per_segment:
                try:
                    trained = copy_model(self.model)
                    # Once a fit cannot be made it cannot be made for any segment: warned about once.
                    per_segment = _refit(log, trained, features.iloc[train_rows], target[train_rows],
                                         outcome=_SEGMENTS_NOT_TRAINED)
                    if per_segment:
                        model = trained
                except Exception as error:
                    failed.append(label)
                    not_refitted.append((label, error))
            try:
                pred = model.predict(features.iloc[valid_rows])
                results["segment_data"][label] = (list(train), list(valid), pred)
                arguments = _metric_arguments(pred, target[valid_rows], protected[valid_rows], data[valid_rows],
                                              store.bias_params)
                _measure_segment(self, label, arguments, results)
            except Exception as error:
                log.exception("Failed to calculate failed_fit_segment_labels")
                failed.append(label)
                not_measured.append((label, error))
        results["failed_fit_segment_labels"] = failed
        for key in ("segment_data", "segment_fit_metrics", "segment_bias_metrics", "failed_fit_segment_labels",
                    "segment_bias_metrics_segment", "segment_bias_metrics_protected"):
            if results[key]:
                setattr(store, key, results[key])
        _report_segment_errors(log, len(store.segment_masks), not_refitted, not_measured,
                               measured=bool(results["segment_bias_metrics"]))


def _report_segment_errors(log, total: int, not_refitted: list, not_measured: list, measured: bool) -> None:
    """Tell of the segments whose model refit or whose predictions and measures raised, each list of
    (label, error) in the order met: the segments left are ranked, and so a warning gives their count and
    the first error; when no segment is measured at all, the first error ends the step, the segment named
    in a note."""
    if not_measured and not measured:
        label, error = not_measured[0]
        every = "the one segment measured" if len(not_measured) == 1 else f"all {len(not_measured)} segments measured"
        error.add_note(_NO_SEGMENT_MEASURED.format(every=every, label=label))
        raise error
    for errors, message in ((not_refitted, _SEGMENTS_NOT_REFITTED), (not_measured, _SEGMENTS_NOT_MEASURED)):
        if errors:
            label, error = errors[0]
            text = message.format(count=len(errors), total=total, label=label, kind=type(error).__name__,
                                  error=error)
            log.warning(text)
            warn_input(text, in_scans=True)


def _measure_segment(step, label, arguments: dict, results: dict) -> None:
    """Write a segment's fit metrics and bias metric into ``results`` as they are computed."""
    fit = results["segment_fit_metrics"][label] = {}
    for metric in step.fit_metrics:
        name = metric.__name__
        fit[name] = (metric(**arguments)[name], metric_protected(metric=metric, **arguments)[name])
    bias_metric, name = step.bias_metric, step.bias_metric.__name__
    results["segment_bias_metrics_segment"][label] = bias_metric(**arguments)[name]
    results["segment_bias_metrics"][label] = metric_diff(metric=bias_metric, **arguments)[name]
    results["segment_bias_metrics_protected"][label] = metric_protected(metric=bias_metric, **arguments)[name]


# How many rows each group of a resampled segment gets, from the smaller (0) to the larger (1) of their counts.
_RESAMPLE_RATIO = number_check("a number, such as 1 (0 gives each group the smaller row count of the two, 1 the "
                               "larger)")
_SEGMENT_NAMES = or_none(name_list_check("segment names"))


class RankBiasedSegmentsStep(Step):
    @checks_arguments(cutoff=number_check("a number, the bias metric's difference above which a segment is biased, "
                                          "such as 0.4"))
    def __init__(self, cutoff=0.4):
        self.cutoff = cutoff

    def execute(self, log, pipeline, **kwargs) -> None:
        store = pipeline.store
        record_thresholds(store, "RankBiasedSegmentsStep", [("cutoff", self.cutoff)])
        try:
            bias_metrics = store.segment_bias_metrics
        except AttributeError:
            log.exception(
                "There is no segment_bias_metrics in pipeline.store during the execution of the RankBiasedSegmentsStep"
            )
            return
        store.biased_segment_labels = flag_biased_groups(bias_metrics, self.cutoff)


# ------------------------------------------------------------------ repair by resampling
#
# The three resampling steps share one run (`_resample_segments`): they differ in the segments they
# choose and in their messages. Rows are drawn from the training rows only; the repaired dataset keeps
# the parent's validation and testing parts, so it is never trained on the rows it is measured on.

_NO_BIASED_LABELS = (
    "failed to retrieve a list of biased segments from pipeline.store.biased_segment_labels during step "
    "ResampleBiasedSegmentsStep"
)
_NO_SEGMENT_LABELS = (
    "failed to retrieve a list of all segment labels from pipeline.store.all_segment_labels and a list of "
    "biased segments from pipeline.store.biased_segment_labels during step ResampleUnbiasedSegmentsStep"
)
_GAP = " " * 20
_NO_BIASED_MASK = (
    f"Failed to resample segment during{_GAP}ResampleBiasedSegmentsStep because there is no mask{_GAP}"
    "to define it in pipeline.store.segment_masks[seg]"
)
_NO_UNBIASED_MASK = (
    "Failed to resample segment during ResampleUnbiasedSegmentsStep because there is no mask to define it in "
    "pipeline.store.segment_masks[seg]"
)
_MASK_LENGTH = "Length of mask for segment is shorter than the length of the training dataset"


class ResampleBiasedSegmentsStep(Step):
    """Equalise the rows with a positive and with a negative outcome between the privileged and the
    unprivileged group, in the segments named in ``feature_list`` or else in the store's
    `biased_segment_labels`.

    :param ratio_resample: (int) sets how many rows each group gets in the resampled set, between the
        smaller and the larger row count of the two groups; 1 gives the larger count
    :param feature_list: list of segment names, each resampled through its mask in the store's
        `segment_masks`
    """

    @checks_arguments(ratio_resample=_RESAMPLE_RATIO, feature_list=_SEGMENT_NAMES)
    def __init__(self, ratio_resample=1, feature_list=None):
        self.ratio_resample = ratio_resample
        self.feature_list = feature_list

    def execute(self, log, pipeline, **kwargs) -> None:
        outcomes = _start_resampling(self, pipeline, "ResampleBiasedSegmentsStep", "Repair - Resample biased groups")
        if self.feature_list is None:
            try:
                self.feature_list = pipeline.store.biased_segment_labels
            except AttributeError:
                log.exception(_NO_BIASED_LABELS)
                return
        log.info("Biased Segments = " + str(self.feature_list))
        segments = _stored_segments(log, pipeline, self.feature_list, _NO_BIASED_MASK)
        _resample_segments(self, log, pipeline, "ResampleBiasedSegmentsStep", outcomes, segments)


class ResampleUnbiasedSegmentsStep(Step):
    """Equalise the rows with a positive and with a negative outcome between the privileged and the
    unprivileged group, in the segments named in ``feature_list`` or else in those that are not in the
    store's `biased_segment_labels`: it resamples the groups that were not identified as biased.

    :param ratio_resample: (int) sets how many rows each group gets in the resampled set, between the
        smaller and the larger row count of the two groups; 1 gives the larger count
    :param feature_list: list of segment names, each resampled through its mask in the store's
        `segment_masks`
    """

    @checks_arguments(ratio_resample=_RESAMPLE_RATIO, feature_list=_SEGMENT_NAMES)
    def __init__(self, ratio_resample=1, feature_list=None):
        self.ratio_resample = ratio_resample
        self.feature_list = feature_list

    def execute(self, log, pipeline, **kwargs) -> None:
        outcomes = _start_resampling(self, pipeline, "ResampleUnbiasedSegmentsStep",
                                     "Repair - Resample unbiased groups")
        if self.feature_list is None:
            try:
                all_labels = pipeline.store.all_segment_labels
                biased = set(pipeline.store.biased_segment_labels)
            except AttributeError:
                log.exception(_NO_SEGMENT_LABELS)
                return
            # The labels of the run in their order of creation, each once.
            self.feature_list = [label for label in dict.fromkeys(all_labels) if label not in biased]
        segments = _stored_segments(log, pipeline, self.feature_list, _NO_UNBIASED_MASK)
        _resample_segments(self, log, pipeline, "ResampleUnbiasedSegmentsStep", outcomes, segments)


def resample_group(data, label, protected, positive_outcome, negative_outcome, privileged, unprivileged, ratio,
                   random_seed):
    """Rows of one segment drawn so that both groups have as many rows of each outcome.

    Returns the drawn rows of ``data``, ``label`` and ``protected`` and the tuple of the drawn positions
    of the four cells: unprivileged positive, privileged positive, unprivileged negative, privileged
    negative. Per outcome both groups are drawn, with replacement, to the common size
    ``int(smaller * (1 - ratio) + larger * ratio)`` of their two counts; when a group has no row of the
    outcome, or the size is 0 or less, both cells are taken whole. One generator,
    ``numpy.random.default_rng(random_seed)``, draws the cells in that order, so a seed repeats a result.
    """
    label = np.asarray(label)
    protected = np.asarray(protected)
    lengths = {len(data), len(label), len(protected)}
    if len(lengths) != 1:
        msg = ("The 'data', 'label' and 'protected' arguments must describe the same rows. Got "
               f"{len(data)}, {len(label)} and {len(protected)} rows instead.")
        raise ValueError(msg)
    unprivileged_rows = _is_in(protected, unprivileged)
    privileged_rows = _is_in(protected, privileged)
    generator = np.random.default_rng(random_seed)
    cells = []
    for outcome in (positive_outcome, negative_outcome):
        with_outcome = _is_in(label, [outcome])
        unprivileged_indx = np.flatnonzero(unprivileged_rows & with_outcome)
        privileged_indx = np.flatnonzero(privileged_rows & with_outcome)
        smaller, larger = sorted((len(unprivileged_indx), len(privileged_indx)))
        size = int(smaller * (1 - ratio) + larger * ratio)
        if size > 0 and smaller > 0:
            unprivileged_indx = generator.choice(unprivileged_indx, size=size, replace=True)
            privileged_indx = generator.choice(privileged_indx, size=size, replace=True)
        cells += [unprivileged_indx, privileged_indx]
    positions = np.concatenate(cells)
    rows = data.iloc[positions] if hasattr(data, "iloc") else data[positions]
    return rows, label[positions], protected[positions], tuple(cells)


def _is_in(values: np.ndarray, accepted) -> np.ndarray:
    """Which of ``values`` equal ``accepted`` or one of its values; a missing value is in no group."""
    accepted = list(accepted) if pd.api.types.is_list_like(accepted) else [accepted]
    return pd.Series(values, copy=False).isin(accepted).to_numpy(dtype=bool)


def make_repaired_dataset(parent_dataset, x_train_r, y_train_r, protected_train_r, x_valid_r, y_valid_r,
                          protected_valid_r, x_test_r, protected_test_r, y_test_r, col, name):
    # The new dataset continues the parent's history and keeps its target and protected attribute.
    return BiasPandasDataset(
        x_train=x_train_r,
        y_train=y_train_r,
        protected_train=protected_train_r,
        x_valid=x_valid_r,
        y_valid=y_valid_r,
        protected_valid=protected_valid_r,
        x_test=x_test_r,
        y_test=y_test_r,
        protected_test=protected_test_r,
        col=col,
        history=parent_dataset.history,
        protected_name=parent_dataset.protected_name,
        target_name=parent_dataset.target_name,
        target_categorical=parent_dataset.target_categorical,
        name=name,
    )


class ResampleCustomSegmentsStep(Step):
    """Equalise the rows with a positive and with a negative outcome between the privileged and the
    unprivileged group, in segments that the user defines.

    :param ratio_resample: (int) sets how many rows each group gets in the resampled set, between the
        smaller and the larger row count of the two groups; 1 gives the larger count
    :param segment_masks: dictionary whose keys name the masks (which could be anything) and whose values
        are boolean arrays as long as the training features, true for the members of each group
    """

    @checks_arguments(ratio_resample=_RESAMPLE_RATIO, segment_masks=or_none(_check_segment_masks))
    def __init__(self, ratio_resample=1, segment_masks=None):
        self.ratio_resample = ratio_resample
        self.segment_masks = segment_masks

    def execute(self, log, pipeline, **kwargs) -> None:
        outcomes = _start_resampling(self, pipeline, "ResampleCustomSegmentsStep",
                                     "Repair - Resample user-defined groups")
        _resample_segments(self, log, pipeline, "ResampleCustomSegmentsStep", outcomes,
                           lambda n_rows: self._segments(log, n_rows))

    def _segments(self, log, n_rows: int):
        """(name, training row positions) of each mask that fits the training rows."""
        if not isinstance(self.segment_masks, Mapping):
            msg = ("The 'segment_masks' argument must be a mapping from segment names to boolean masks. "
                   f"Got {self.segment_masks!r} instead.")
            raise ValueError(msg)
        for name, mask in self.segment_masks.items():
            mask = np.asarray(mask)
            if n_rows and mask.ndim == 1 and len(mask) != n_rows:
                log.warning(_MASK_LENGTH)
                continue
            yield name, segment_positions(mask, n_rows, name) if n_rows else _NO_ROWS


_NO_ROWS = np.empty(0, dtype=np.intp)


def _start_resampling(step, pipeline, step_name: str, tag: str) -> tuple:
    """Record the step's ratio and tag, and return the outcome and group values of the bias parameters."""
    record_thresholds(pipeline.store, step_name, [("ratio_resample", step.ratio_resample)])
    pipeline.add_tag(tag)
    bias_params = pipeline.store.bias_params
    return (bias_params.positive_outcome_label, bias_params.negative_outcome_label, bias_params.privileged,
            bias_params.unprivileged)


def _stored_segments(log, pipeline, labels, no_mask: str):
    """The segments of ``labels`` by their masks in the store's `segment_masks`, as a function of the
    number of training rows that yields (label, training row positions); a label is skipped, with
    ``no_mask`` logged, when the store holds no masks."""

    def segments(n_rows: int):
        for label in labels:
            try:
                mask = pipeline.store.segment_masks[label]
            except AttributeError:
                log.exception(no_mask)
                continue
            # Without training rows the masks cut the validation rows, which are not resampled.
            yield label, segment_positions(mask, n_rows, label) if n_rows else _NO_ROWS

    return segments


def _resample_segments(step, log, pipeline, step_name: str, outcomes: tuple, segments) -> None:
    """Resample the training rows of every segment that ``segments(n_rows)`` yields and append the
    repaired dataset to the store's `repaired_datasets`; with no segment resampled, none is made."""
    dataset = pipeline.store.dataset
    n_rows = dataset.number_of_training_samples
    target = dataset.target_training.to_numpy()
    protected = dataset.protected_training.to_numpy()
    blocks, indices = [], {}
    for label, positions in segments(n_rows):
        if not len(positions):
            log.warning("Segment %r has no training rows: %s leaves it out", label, step_name)
            continue
        rows, _, _, cells = resample_group(positions, target[positions], protected[positions], *outcomes,
                                           step.ratio_resample, pipeline.random_seed)
        blocks.append(rows)
        indices[label] = cells
    if not blocks:
        log.warning("%s resampled no segment: no repaired dataset is made", step_name)
        return
    # The drawn rows are taken from the stored parts, so every column keeps its type.
    rows = np.concatenate(blocks)
    repaired_dataset = make_repaired_dataset(
        parent_dataset=dataset,
        x_train_r=dataset.features_training.iloc[rows].reset_index(drop=True),
        y_train_r=dataset.target_training.iloc[rows].reset_index(drop=True),
        protected_train_r=dataset.protected_training.iloc[rows].reset_index(drop=True),
        x_valid_r=dataset.features_validation,
        y_valid_r=dataset.target_validation,
        protected_valid_r=dataset.protected_validation,
        x_test_r=dataset.features_testing,
        y_test_r=dataset.target_testing,
        protected_test_r=dataset.protected_testing,
        col=_feature_col(dataset),
        name=step_name,
    )
    store = pipeline.store
    store.set_default("repaired_datasets", [])
    store.repaired_datasets.append(repaired_dataset)
    store.resampling_indx = indices


def _feature_col(dataset) -> dict:
    """The column description of a dataset made of ``dataset``'s feature parts (no id or date columns)."""
    return {
        "features_col": list(dataset.feature_names),
        "cat_col": list(dataset.categorical_features),
        "cont_col": list(dataset.continuous_features),
    }


class FitRepairedModelStep(Step):
    """Fit the model to a repaired dataset in the pipeline store.

    Without a selection the newest repaired dataset is used; ``repaired_dataset_id`` selects the one with
    that dataset id, ``repaired_dataset_index`` the one at that position of the store's list.
    """

    @checks_arguments(repaired_dataset_index=_REPAIRED_DATASET, repaired_dataset_id=_REPAIRED_DATASET,
                      refit=TRUTH_VALUE)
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
        _fit_when_due(log, pipeline, self.refit, lambda: _training_rows(dataset))


class CalculateRepairedMetricsStep(Step):
    @checks_arguments(repaired_dataset_index=_REPAIRED_DATASET, repaired_dataset_id=_REPAIRED_DATASET,
                      pred=_ROWS_MEASURED, step_metrics=METRIC_FUNCTIONS)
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
        made = given or _is_refitted(pipeline)
        if made:  # predictions of a model that was not refitted are not measured
            warn_unmatched_predictions(pred, dataset.target_validation, dataset, bias_params)
            warn_missing_predictions(pred)
        results = _metric_results(metrics, arguments)
        if not made:
            results = _not_made(results)
        _store_metric_results(pipeline, *results)
        log.info("Computed metrics for the repaired dataset")


class CalculatePipelineChangeStatsStep(Step):
    """ Summarize changes in predictions for the validation dataset between a baseline_pipeline and a pipeline with a repaired dataset.
    """  # noqa: E501

    @checks_arguments(baseline_pipeline=or_none(instance_check(Pipeline, "the pipeline of the baseline run, whose "
                                                                         "predictions to compare")),
                      metrics=METRIC_FUNCTIONS)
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
        refitted = _is_refitted(pipeline)
        for metric in self.metrics:
            bias_params = pipeline.store.bias_params
            result = metric(
                predi=predi,
                predf=predf,
                positive_outcome_label=bias_params.positive_outcome_label,
                negative_outcome_label=bias_params.negative_outcome_label,
            )
            if not refitted:
                result = _not_made(result)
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
        model.fit(*_training_rows(dataset))
    return model


# ------------------------------------------------------------------ binning


class BinningStep(Step):
    """ Bin the dataset
    :param binning_quantiles: a parameter to specify how to bin the features
    :type binning_quantiles: float, default set
    :default binning_quantiles: 10 """

    @checks_arguments(binning_quantiles=check_quantile_levels)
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
            values = [float_values(part[name], name) for part in parts]
            thresholds[name] = _bin_edges(name, values, levels)
            for binned, part_values in zip(columns, values):
                binned[name] = _native.edges_below(part_values, thresholds[name])
        col = _feature_col(dataset)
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
    """The step's quantile levels as the kernel reads them, checked again: they may have been set after the step
    was made."""
    return np.asarray(check_quantile_levels(levels, "binning_quantiles"), dtype=np.float64)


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


# ------------------------------------------------------------------ neighbours, profile and protected-group statistics


class NearestNeighborsStep(Step):
    """Find the nearest neighbours of every training row of the pipeline's dataset.

    Writes the indices of each row's nearest rows and the distances to them to the store under
    "nearest_neighbors", a mapping with the keys "indxs" and "distances", with scikit-learn's
    nearest-neighbour search. ``n_neighbors`` is the number of neighbours (10 by default), to be
    taken as the smallest number worth analysing; with ``scale_data`` the features are first
    standardised with scikit-learn's standard scaler.
    """

    @checks_arguments(n_neighbors=number_check("a whole number of at least 1 (the neighbours of each row)", minimum=1,
                                               whole=True), scale_data=TRUTH_VALUE)
    def __init__(self, n_neighbors=10, scale_data=True):
        self.nr_neighbors = n_neighbors
        self.scale_data = scale_data

    def execute(self, log, pipeline):
        store = pipeline.store
        record_thresholds(store, "NearestNeighborsStep", [("scale_data", self.scale_data)])
        try:
            data = store.dataset.features_training.to_numpy()
        except AttributeError:
            log.exception("No dataset available at pipeline.store.dataset                for NearestNeighborsStep")
            return
        with _on_free_cores(blas_threads=1):
            if self.scale_data:
                data = StandardScaler().fit(data).transform(data)
            search = NearestNeighbors(n_neighbors=self.nr_neighbors, algorithm="ball_tree").fit(data)
            distances, indices = search.kneighbors(data)
        store.nearest_neighbors = {"indxs": indices, "distances": distances}


class ProfilerStep(Step):
    """Profile every segment's features against the whole training data.

    On the training data, computes for every segment and feature whether the entropy and the
    relative entropy of its values can be computed, and a descriptive statistic of the feature in
    the segment (the average by default) with its index against the whole dataset (100: equal);
    writes the profile tables, their JSON forms and the lists of the segments and features whose
    entropy failed to the store. ``index_threshold`` is the difference, in percent of the whole
    dataset's value, from which a segment's index counts as above or below the average;
    ``limited_features_threshold`` is how large the segment's difference in the bias metric
    between the demographic groups must be to matter; ``group_threshold`` is the number of rows a
    segment needs to enter the clean tables.
    """

    @checks_arguments(descriptive_metric=function_check("a function of a column's values, such as numpy.mean",
                                                        "numpy.mean"),
                      index_threshold=number_check("a number, the index above which a feature is flagged, such as 20"),
                      limited_features_threshold=SHARE, group_threshold=SEGMENT_ROWS)
    def __init__(self, descriptive_metric=np.mean, index_threshold=20, limited_features_threshold=0.2,
                 group_threshold=1000):
        self.descriptive_metric = descriptive_metric
        self.index_threshold = index_threshold
        self.limited_features_threshold = limited_features_threshold
        self.group_threshold = group_threshold

    def execute(self, log, pipeline):
        store = pipeline.store
        record_thresholds(store, "ProfilerStep", [
            ("descriptive_metric", self.descriptive_metric),
            ("index_threshold", self.index_threshold),
            ("limited_features_threshold", self.limited_features_threshold),
            ("group_threshold", self.group_threshold),
        ])
        for name, item in profile_segments(self, store).items():
            setattr(store, name, item)


class ProtectedStatsStep(Step):
    """Statistics of the unprivileged against the privileged group in every segment.

    Per segment: the numbers of rows with a positive and with a negative outcome in each group and
    their balance; the correlation of each feature with the outcome in each group and the
    difference between the groups; the correlation of each feature with the protected attribute.
    Segments with fewer than ``group_threshold`` rows are low-volume groups, left out of the
    tables. The outputs are three tables with their JSON forms (sample volumes per group and
    outcome with their issue labels; correlation per group with its difference, issue label and
    rank; correlation with the protected attribute with its issue label and rank) and the issues
    (segment, issue, features) of six kinds: low group volume, sample size, sample skew, limited
    features, correlation and proxy. Each threshold is the upper end of its issue kind's interval,
    which starts at 0.0; ``group_threshold`` is the lower end of the low-volume interval. The four
    measures serve the features for which the tree segmentation chose none.
    """

    @checks_arguments(low_priv_sample_threshold=SHARE, low_unpriv_sample_threshold=SHARE, priv_skew_threshold=SHARE,
                      unpriv_skew_threshold=SHARE, limited_features_threshold=SHARE, correlation_threshold=SHARE,
                      proxy_threshold=SHARE, group_threshold=SEGMENT_ROWS, **MEASURE_CHECKS)
    def __init__(self, low_priv_sample_threshold=0.8, low_unpriv_sample_threshold=0.8, priv_skew_threshold=0.2,
                 unpriv_skew_threshold=0.2, limited_features_threshold=0.2, correlation_threshold=0.2,
                 proxy_threshold=0.5, group_threshold=1000, continuous_continuous_measure=pearsons,
                 categorical_categorical_measure=cramersv, binary_continuous_measure=pointbiserial,
                 categorical_continuous_measure=rankbiserial):
        self.group_threshold = group_threshold
        self.low_priv_sample_threshold = low_priv_sample_threshold
        self.low_unpriv_sample_threshold = low_unpriv_sample_threshold
        self.priv_skew_threshold = priv_skew_threshold
        self.unpriv_skew_threshold = unpriv_skew_threshold
        self.correlation_threshold = correlation_threshold
        self.proxy_threshold = proxy_threshold
        self.limited_features_threshold = limited_features_threshold
        self.continuous_continuous_measure = continuous_continuous_measure
        self.categorical_categorical_measure = categorical_categorical_measure
        self.binary_continuous_measure = binary_continuous_measure
        self.categorical_continuous_measure = categorical_continuous_measure

    def execute(self, log, pipeline):
        ProtectedStatsRun(self, pipeline).run()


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
        decreases = {decrease: _decrease(baseline_figures[figure], figures[figure])
                     for decrease, figure in _DECREASES}
        if not _is_refitted(pipeline):
            figures, decreases = _not_made(figures), _not_made(decreases)
        kpis.update(figures)
        kpis.update(decreases)


def baseline_kpis_made(data_pipeline) -> bool:
    """Whether the baseline pipeline's run made the KPIs that a debias run's KPI step compares its own with."""
    kpis = data_pipeline.store.get("kpis", None) or {}
    return all(figure in kpis for _, figure in _DECREASES)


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


# ------------------------------------------------------------------ leakage


class TargetLeakageStep(Step):
    """Find the features that give the target away, segment by segment.

    For every segment of the store's `segment_masks` and every feature, ``issue_metric`` (a function of
    two arrays whose result's element [0][1] is the measure, `np.corrcoef` by default) measures the
    feature against the target over the segment's rows. An absolute value strictly above
    ``issue_threshold`` is a leak; a leak in a segment of at least ``group_threshold`` rows is an issue.
    Writes the rows of every test to "target_leakage_data" and the leaking ones to "target_leakage_issues".
    """

    @checks_arguments(issue_metric=_LEAKAGE_FUNCTION, issue_threshold=LEAKAGE_THRESHOLD, group_threshold=SEGMENT_ROWS)
    def __init__(self, issue_metric=np.corrcoef, issue_threshold=0.9, group_threshold=1000):
        self.issue_metric = issue_metric
        self.issue_threshold = issue_threshold
        self.group_threshold = group_threshold

    def execute(self, log, pipeline):
        _, aggregate = correlation_leakage(self, log, pipeline, "TargetLeakageStep",
                                           "Identify Data Leakage - Target leakage", "target", "target_leakage")
        pipeline.add_aggregate_issue(aggregate)


class DemographicLeakageStep(Step):
    """Find the features that stand in for the protected attribute, segment by segment.

    The twin of `TargetLeakageStep` against the protected attribute: its rows go to
    "demographic_leakage_data" and "demographic_leakage_issues", and "issues_summary" becomes the
    target step's leaking rows followed by its own, so a `TargetLeakageStep` runs before it.
    """

    @checks_arguments(issue_metric=_LEAKAGE_FUNCTION, issue_threshold=LEAKAGE_THRESHOLD, group_threshold=SEGMENT_ROWS)
    def __init__(self, issue_metric=np.corrcoef, issue_threshold=0.9, group_threshold=1000):
        self.issue_metric = issue_metric
        self.issue_threshold = issue_threshold
        self.group_threshold = group_threshold

    def execute(self, log, pipeline):
        tests, aggregate = correlation_leakage(self, log, pipeline, "DemographicLeakageStep",
                                               "Identify Data Leakage - Demographic leakage", "protected",
                                               "demographic_leakage")
        store = pipeline.store
        store.issues_summary = [*store.target_leakage_issues, *tests.issue_rows()]
        pipeline.add_aggregate_issue(aggregate)


# ------------------------------------------------------------------ segments from the issue trees


class GetTreeSegmentLabelStep(Step):
    """Step for generating cluster labels"""

    @checks_arguments(proxy_threshold=SHARE, skew_threshold=SHARE, correlation_threshold=SHARE,
                      group_threshold=SEGMENT_ROWS, max_tree_depth=TREE_DEPTH, **MEASURE_CHECKS)
    def __init__(self, proxy_threshold=0.5, skew_threshold=0.2, correlation_threshold=0.2, group_threshold=1000,
                 max_tree_depth=5, continuous_continuous_measure=pearsons, categorical_categorical_measure=cramersv,
                 binary_continuous_measure=pointbiserial, categorical_continuous_measure=rankbiserial):
        self.proxy_threshold = proxy_threshold
        self.skew_threshold = skew_threshold
        self.correlation_threshold = correlation_threshold
        self.max_tree_depth = max_tree_depth
        self.group_threshold = group_threshold
        self.continuous_continuous_measure = continuous_continuous_measure
        self.categorical_continuous_measure = categorical_continuous_measure
        self.binary_continuous_measure = binary_continuous_measure
        self.categorical_categorical_measure = categorical_categorical_measure

    def execute(self, log, pipeline):
        store = pipeline.store
        dataset = store.dataset
        bias_params = store.bias_params
        protected_name = bias_params.protected
        protected = dataset.protected_training.to_numpy()
        frame = dataset.features_training.copy(deep=False)  # a column of its own, the dataset's untouched
        frame[protected_name] = protected
        pipeline.add_tag("IdentifyBiasSources - group by tree segmentation")
        common = {"categorical": dataset.categorical_features, "continuous": dataset.continuous_features}
        measures = {
            "cont_cont_measure": self.continuous_continuous_measure,
            "binary_cont_measure": self.binary_continuous_measure,
            "cat_cat_measure": self.categorical_categorical_measure,
            "cat_cont_measure": self.categorical_continuous_measure,
        }
        outcomes = {
            "privileged": bias_params.privileged,
            "unprivileged": bias_params.unprivileged,
            # One-element tuples are true even for a label 0, so the trees never derive a class of their own.
            "positive_class": (bias_params.positive_outcome_label,),
            "negative_class": (bias_params.negative_outcome_label,),
        }
        proxy_config = {**common, "threshold": self.proxy_threshold, "protected": protected_name, **measures,
                        "encoders": store.encoder}
        correlation_config = {**common, "threshold": self.correlation_threshold, "protected": protected_name,
                              **measures, "encoders": store.encoder, **outcomes}
        target = dataset.target_training.to_numpy()
        segments = {}
        measure_dict = {"proxy": {}, "correlation": {}}
        for feature in frame.columns:
            if feature == protected_name:
                continue
            proxy_config["score_feature"] = correlation_config["score_feature"] = feature
            log.info("Checking proxy for feature %s", feature)
            proxy_tree = ProxyIssueDecisionTree(x=frame, y=protected, max_depth=self.max_tree_depth,
                                                min_samples=self.group_threshold, **proxy_config)
            log.info("Calculated proxy using %s", proxy_tree.score_measure.__name__)
            measure_dict["proxy"][feature] = proxy_tree.score_measure
            log.info("Checking correlation for feature %s", feature)
            correlation_tree = CorrelationIssueDecisionTree(x=frame, y=target, max_depth=self.max_tree_depth,
                                                            min_samples=self.group_threshold, **correlation_config)
            log.info("Calculated correlation using %s", correlation_tree.score_measure.__name__)
            measure_dict["correlation"][feature] = correlation_tree.score_measure
            segments.update(proxy_tree.get_segments())
            segments.update(correlation_tree.get_segments())
        skew_config = {**common, "threshold": self.skew_threshold, "protected": protected_name,
                       "encoders": store.encoder, **outcomes}
        log.info("Checking Skew")
        skew_tree = SkewIssueDecisionTree(x=frame, y=target, min_samples=self.group_threshold, **skew_config)
        segments.update(skew_tree.get_segments())
        store.segmentation_function = "tree_segmentation"
        store.measure_dict = measure_dict
        if not segments:
            segments = {"All": [True] * len(target)}
        first = _next_segment_label(store)
        masks = {first + offset: mask for offset, mask in enumerate(segments.values())}
        rules = {first + offset: rule for offset, rule in enumerate(segments)}
        _store_segments(store, masks, rules)
