"""The accuracy and bias metric scans: pipelines that compute metrics over the validation rows and test them.

A metric scan fits the model when it must (a model is given and the dataset carries no predictions),
computes each selected metric of its registry once over the validation split, and tests every value
against a threshold interval (lower, upper), both bounds inside. The bias metrics are stored as the
absolute difference between the privileged and the unprivileged group, so 0 is fair and larger is
worse. One side of the interval can be switched off: it is not tested and gets no aggregate issue.

Every issue lies on the whole-data segment "all" (business rule "all", an empty mask). Issue and
aggregate names are the metric's name followed by "_below_threshold" or "_above_threshold".
Predictions not one of which equals a value of a classification target or an outcome label are
warned of (`vaxo.metrics.warn_unmatched_predictions`), and measured as they are.
"""
import math
import uuid
from typing import Callable, List, Optional, Tuple

import numpy as np
import pandas as pd

from vaxo._validation import (BOUND, INTERVAL, METRIC_FUNCTIONS, METRIC_NAMES_KEPT, THRESHOLDS, TRUTH_VALUE,
                              checks_arguments, further_keywords, metric_filter_check, missing_argument, shown,
                              unchecked, warn_unknown_names)
from vaxo.biasparams import BiasParams, check_bias_params_type
from vaxo.calculation_handlers import get_calculation_handler
from vaxo.datasets import AbstractDataset, BiasDataset
from vaxo.datasets.abstract_dataset import check_dataset
from vaxo.metrics import (ACCURACY_METRICS, BIAS_METRICS, metric_diff, metric_value, warn_missing_predictions,
                          warn_undefined_metric, warn_unmatched_predictions)
from vaxo.model import Model, check_model_wrapper, is_given
from vaxo.pipeline import FITTED_MODEL_WARNING, PROTECTED_COLUMN_WARNING, Pipeline, Step
from vaxo.pipeline_output import IssueAggregate, IssueBuilder, SegmentBuilder
from vaxo.pipelines.steps import FitModelStep
from vaxo.store import Store

__all__ = [
    "TestMetricIssue",
    "CalculateAccuracyMetrics",
    "CalculateBiasMetrics",
    "AccuracyMetricsScanPipeline",
    "BiasMetricsScanPipeline",
]

NO_ISSUE = "no issue"
WHOLE_DATA = "all"
ISSUES_SUMMARY_COLUMNS = ["issue", "feature", "metric", "segment"]

_BOTH_SIDES_IGNORED = "Both the upper and lower threshold cannot be ignored."

_BIAS_PROTECTED_WARNING = (
    "Vaxo removed the column encoding the protected attribute values from the dataset. The models are "
    "fitted  and metrics are computed on a dataset without the protected attribute column. The protected "
    "attribute values can be found in the  protected_train or protected_valid fields of each dataset"
)


# The checks of what the metric steps take: the rows they measure come as the dataset gives them.
_MEASURED_ROWS = dict(
    metric_filter=METRIC_NAMES_KEPT, bias_params=check_bias_params_type,
    x=unchecked("the rows to measure: a frame, or data that a calculation handler registered for its type reads"),
    pred=unchecked("the predictions of the rows, which the metrics check, or None for the model's"),
    label=unchecked("the target of the rows, which the metrics check"),
    exclude_features=unchecked("the columns that a calculation handler leaves out of the predictions' input"),
)


class TestMetricIssue(Step):
    @checks_arguments(threshold_interval=INTERVAL, threshold_lookup=THRESHOLDS, metrics_list=METRIC_FUNCTIONS,
                      ignore_lower_threshold=TRUTH_VALUE, ignore_upper_threshold=TRUTH_VALUE)
    def __init__(
        self,
        threshold_interval: Tuple[float, float],
        threshold_lookup: dict = None,
        metrics_list: List[Callable] = None,
        ignore_lower_threshold: bool = False,
        ignore_upper_threshold: bool = False,
    ):
        self.threshold_interval = threshold_interval
        self.metrics_list = metrics_list
        self.threshold_lookup = threshold_lookup if threshold_lookup else {}
        self.ignore_lower_threshold = ignore_lower_threshold
        self.ignore_upper_threshold = ignore_upper_threshold
        # With both sides off nothing could be tested or counted; refuse it here, not halfway through a run.
        if ignore_lower_threshold and ignore_upper_threshold:
            raise ValueError(_BOTH_SIDES_IGNORED)

    def execute(self, log, pipeline, **kwargs):
        metrics_lookup = {metric.__name__: metric for metric in self.metrics_list}
        warn_unknown_names("thresholds", self.threshold_lookup, list(metrics_lookup), "metric")
        _report_segments(pipeline, set(metrics_lookup))
        issue_builder = IssueBuilder()
        issue_aggregate = {}
        issues = []
        for name, value in pipeline.store.metrics.items():
            issue_name = self._test(log, name, value, metrics_lookup[name], issue_aggregate)
            if issue_name == NO_ISSUE:
                continue
            issues.append({"issue": issue_name, "feature": None, "metric": name, "segment": [WHOLE_DATA]})
            aggregate = issue_aggregate[issue_name]
            issue = (
                issue_builder.reset()
                .add_issue_name(issue_name)
                .add_metric(metrics_lookup[name], value)
                .add_segment(WHOLE_DATA)
                .add_threshold(aggregate.threshold)
                .build()
            )
            pipeline.add_issue(issue)
            aggregate.add_issue_found(issue)

        for aggregate in issue_aggregate.values():
            pipeline.add_aggregate_issue(aggregate)
        if issues:
            pipeline.store.issues_summary = pd.DataFrame(issues)
        else:
            pipeline.store.issues_summary = pd.DataFrame(columns=ISSUES_SUMMARY_COLUMNS)

    def _test(self, log, name: str, value, metric: Callable, issue_aggregate: dict) -> str:
        """Test one metric's value: make the aggregates of its tested sides, count the sides it does
        not violate, and return its issue name (NO_ISSUE inside the bounds)."""
        interval = self.threshold_lookup[name] if name in self.threshold_lookup else self.threshold_interval
        lower, upper = interval
        below_name, above_name = f"{name}_below_threshold", f"{name}_above_threshold"
        threshold_list = []
        if not self.ignore_lower_threshold:
            threshold_list.append(below_name)
        if not self.ignore_upper_threshold:
            threshold_list.append(above_name)
        log.info("Threshold issues " + str(threshold_list))
        for issue_name in threshold_list:
            issue_aggregate[issue_name] = IssueAggregate(name=issue_name, metric=metric, threshold=interval)
        log.info(f"Min threshold = {lower}, Max threshold = {upper}")
        min_threshold, max_threshold = self._effective_bounds(value, lower, upper)

        issue_name = _classify(value, min_threshold, max_threshold, below_name, above_name)
        if issue_name != NO_ISSUE and issue_name not in issue_aggregate:
            # Only a value that compares false with both bounds (NaN) lands on a side that is not
            # tested; it is reported on the tested side rather than dropped.
            issue_name = threshold_list[0]
            log.warning("The metric %s has no comparable value (%s); it is reported as %s", name, shown(value), issue_name)
        for side in (below_name, above_name):
            if side != issue_name and side in issue_aggregate:
                issue_aggregate[side].add_issue_tested()
        return issue_name

    def _effective_bounds(self, value, lower, upper):
        """The bounds a value is held against: an ignored side follows the value (value first, so NaN stays)."""
        if self.ignore_lower_threshold:
            return min(value, lower), upper
        if self.ignore_upper_threshold:
            return lower, max(value, upper)
        return lower, upper


def _report_segments(pipeline: Pipeline, tags: set) -> None:
    """Report every segment the store describes, the whole-data segment "all" included, with ``tags``."""
    store = pipeline.store
    _add_whole_data_segment(store)
    segment_builder = SegmentBuilder()
    for label, mask in store.segment_masks.items():
        segment = (
            segment_builder.reset()
            .add_name(label)
            .add_tag(set(tags))
            .add_business_rule(store.segment_business_rules[label])
            .add_mask(mask)
            .build()
        )
        pipeline.add_segment(segment)


def _add_whole_data_segment(store: Store) -> bool:
    """Make sure the store's segment masks and rules hold the whole-data segment "all".

    Returns whether "all" was added (False when the store, or a parent store, held it already).
    """
    try:
        segment_masks = store.segment_masks
    except AttributeError:
        store.segment_masks = {}
        store.segment_business_rules = {}
        segment_masks = store.segment_masks
    if WHOLE_DATA in segment_masks:
        return False
    segment_masks[WHOLE_DATA] = np.array([])
    store.segment_business_rules[WHOLE_DATA] = WHOLE_DATA
    return True


def _classify(value, min_threshold, max_threshold, below_name, above_name) -> str:
    """The issue name of ``value``: inside both bounds, below the lower one, or else above."""
    if min_threshold <= value and value <= max_threshold:
        return NO_ISSUE
    if min_threshold > value:
        return below_name
    return above_name


# ------------------------------------------------------------------ metric calculation


def _prediction_name() -> str:
    return f"predictions_{uuid.uuid4()}"


def _run_inputs(step, pipeline):
    """The rows and predictions of one run: given predictions, a handler's answer, or the model's."""
    if step.pred is not None:
        return step.x, step.pred
    handler = get_calculation_handler("predictions", type(step.x))
    if handler is None:
        return step.x, pipeline.model.predict(step.x)
    x, pred = handler(
        pipeline.model,
        step.x,
        prediction_label=_prediction_name(),
        target_label=step.label,
        exclude_labels=step.exclude_features,
    )
    return x, pred


def _selected_metrics(registry: List[Callable], metric_filter) -> List[Callable]:
    """The registry's metrics (read now) whose names the filter holds, in registry order; all without one."""
    if metric_filter is None:
        return registry
    warn_unknown_names("metric_filter", metric_filter, [metric.__name__ for metric in registry], "metric")
    return [metric for metric in registry if metric.__name__ in metric_filter]


class _MetricCalculation(Step):
    """The inputs of a metric calculation step, the predictions of one run and the store item `metrics`."""

    _REGISTRY: List[Callable]
    _KIND: str
    _MISSING_LABEL: str
    _COMPUTED: str

    def _keep(self, metric_filter, x, pred, label, exclude_features, bias_params) -> None:
        self.x = x
        self.pred = pred
        self.label = label
        self.bias_params = bias_params
        self.metric_filter = metric_filter
        self.exclude_features = [] if exclude_features is None else exclude_features
        if x is None:
            raise ValueError(f"Input feature(s) need to be specified in order to calculate {self._KIND} metrics.")
        if label is None:
            raise ValueError(self._MISSING_LABEL)

    def execute(self, log, pipeline, **kwargs):
        x, pred = _run_inputs(self, pipeline)
        warn_unmatched_predictions(pred, self.label, pipeline.store.get("dataset", None), self.bias_params)
        warn_missing_predictions(pred)
        values = {}
        for metric in _selected_metrics(self._REGISTRY, self.metric_filter):
            value = values[metric.__name__] = self._value(metric, x, pred)
            if isinstance(value, float) and math.isnan(value):
                dataset = pipeline.store.get("dataset", None)
                self._warn_undefined(metric, x, pred, None if dataset is None else dataset.target)
        pipeline.store.metrics = values
        log.info(self._COMPUTED + shown(pipeline.store.metrics))

    def _value(self, metric, x, pred):
        raise NotImplementedError

    def _warn_undefined(self, metric, x, pred, target) -> None:
        """Warn of the cause of the metric's NaN on the rows measured (see `warn_undefined_metric`)."""
        warn_undefined_metric(metric, x, pred, self.label, self.bias_params, target=target)


class CalculateAccuracyMetrics(_MetricCalculation):
    _REGISTRY = ACCURACY_METRICS
    _KIND = "accuracy"
    _MISSING_LABEL = "Output labels/values need to be specified in order to  calculate accuracy metrics."
    _COMPUTED = "Computed acurracy metrics for the dataset "

    @checks_arguments(**_MEASURED_ROWS)
    def __init__(
        self,
        metric_filter: List[str] = None,
        x=None,
        pred=None,
        label=None,
        exclude_features: Optional[List[str]] = None,
        bias_params: BiasParams = None,
    ):
        self._keep(metric_filter, x, pred, label, exclude_features, bias_params)

    def _value(self, metric, x, pred):
        return metric_value(metric, metric(
            data=x,
            pred=pred,
            label=self.label,
            positive_outcome_label=self.bias_params.positive_outcome_label,
            negative_outcome_label=self.bias_params.negative_outcome_label,
            protected=None,
            privileged=None,
            unprivileged=None,
        ))


class CalculateBiasMetrics(_MetricCalculation):
    _REGISTRY = BIAS_METRICS
    _KIND = "bias"
    _MISSING_LABEL = "Output labels/values need to be specified in order to calculate bias metrics."
    _COMPUTED = "Computed bias metrics for the dataset "

    @checks_arguments(protected=unchecked("the protected attribute's values of the rows, which the metrics check"),
                      **_MEASURED_ROWS)
    def __init__(
        self,
        metric_filter: List[str] = None,
        x=None,
        pred=None,
        label=None,
        protected=None,
        exclude_features: Optional[List[str]] = None,
        bias_params: BiasParams = None,
    ):
        self.protected = protected
        self._keep(metric_filter, x, pred, label, exclude_features, bias_params)

    def _warn_undefined(self, metric, x, pred, target) -> None:
        warn_undefined_metric(metric, x, pred, self.label, self.bias_params, self.protected,
                              self.bias_params.protected, target)

    def _value(self, metric, x, pred):
        """The size of the group difference: privileged above or below the unprivileged group alike."""
        difference = metric_diff(
            metric=metric,
            data=x,
            pred=pred,
            label=self.label,
            positive_outcome_label=self.bias_params.positive_outcome_label,
            negative_outcome_label=self.bias_params.negative_outcome_label,
            protected=self.protected,
            privileged=self.bias_params.privileged,
            unprivileged=self.bias_params.unprivileged,
        )[metric.__name__]
        return abs(difference)


# ------------------------------------------------------------------ pipelines


class _MetricsScanPipeline(Pipeline):
    """What the two metric scan pipelines share: constructor, step building and the model getters.

    A subclass names its tag, its protected-column warning, whether its dataset check comes first,
    its metric registry and how it makes its calculation step.
    """

    _TAG: str
    _PROTECTED_WARNING: str
    _DATASET_CHECKED_FIRST: bool
    _REGISTRY: List[Callable]

    @checks_arguments(dataset=check_dataset, model=check_model_wrapper, refit=TRUTH_VALUE,
                      bias_params=check_bias_params_type, threshold_lower=BOUND, threshold_upper=BOUND,
                      ignore_lower_threshold=TRUTH_VALUE, ignore_upper_threshold=TRUTH_VALUE,
                      metric_filter=METRIC_NAMES_KEPT, threshold_lookup=THRESHOLDS,
                      kwargs=further_keywords(Pipeline, made=("store",)))
    def __init__(
        self,
        dataset: AbstractDataset = None,
        model: Model = None,
        refit: bool = False,
        bias_params: BiasParams = None,
        threshold_lower: float = 0.5,
        threshold_upper: float = 1.0,
        ignore_lower_threshold: bool = True,
        ignore_upper_threshold: bool = False,
        metric_filter: List[str] = None,
        threshold_lookup: dict = None,
        **kwargs,
    ):
        self._refuse(dataset, bias_params, ignore_lower_threshold and ignore_upper_threshold)
        self.model = model
        self.metric_filter = metric_filter
        store = Store()
        self.threshold_lookup = threshold_lookup
        store.dataset = dataset
        store.bias_params = bias_params
        self.refit = refit
        self.threshold_interval = (threshold_lower, threshold_upper)
        self.ignore_lower_threshold = ignore_lower_threshold
        self.ignore_upper_threshold = ignore_upper_threshold
        store.model = model
        super().__init__(store=store, **kwargs)
        self.add_tag(self._TAG)
        if model is not None and is_given(model.model_fitted):
            self.log.warning(FITTED_MODEL_WARNING)
        if bias_params.protected not in dataset.feature_names:
            self.log.warning(self._PROTECTED_WARNING)

    def _refuse(self, dataset, bias_params, both_ignored: bool) -> None:
        """The constructor's checks, made before anything is set or registered."""
        checks = [
            (both_ignored, _BOTH_SIDES_IGNORED),
            (not dataset, str(missing_argument(
                f"A {type(self).__name__} object needs a Dataset object to read data from.", "dataset"))),
        ]
        if self._DATASET_CHECKED_FIRST:
            checks.reverse()
        checks.append((
            bias_params is None,
            f"A {type(self).__name__} object needs bias parameters to read the outcome labels from: "
            "'bias_params' must be a BiasParams, not None.",
        ))
        for refused, message in checks:
            if refused:
                raise ValueError(message)

    def init_steps(self):
        """Build the steps once, from the dataset's validation rows; later runs reuse them."""
        if self.steps:
            return
        dataset = self.store.dataset
        x, pred, label, exclude_features = dataset.get_metric_calculation_params()
        calculation = self._calculation(
            dataset,
            x=x,
            metric_filter=self.metric_filter,
            pred=pred,
            label=label,
            exclude_features=exclude_features,
            bias_params=self.store.bias_params,
        )
        steps = []
        if self.model is not None and pred is None:
            steps.append(FitModelStep(dataset.features_training, dataset.target_training, refit=self.refit))
        steps.append(calculation)
        steps.append(
            TestMetricIssue(
                threshold_interval=self.threshold_interval,
                threshold_lookup=self.threshold_lookup,
                ignore_lower_threshold=self.ignore_lower_threshold,
                ignore_upper_threshold=self.ignore_upper_threshold,
                metrics_list=self._REGISTRY,
            )
        )
        self.steps = steps

    def _calculation(self, dataset, **inputs) -> Step:
        raise NotImplementedError

    def get_model_architecture(self):
        """Return the model's architecture"""
        return self.model.model_architecture

    def get_model_fit(self):
        """Return the model's fit"""
        return self.model.model_fitted

    def get_model(self) -> Model:
        """Get the model from the pipeline"""
        return self.model

    def get_issues_summary(self) -> pd.DataFrame:
        return self.run_result("issues_summary", "get_issues_summary")


class AccuracyMetricsScanPipeline(_MetricsScanPipeline):
    """The Data Pipeline"""

    TYPE = "accuracy-metrics-issue"
    _TAG = "scan accuracy metrics pipeline"
    _PROTECTED_WARNING = PROTECTED_COLUMN_WARNING
    _DATASET_CHECKED_FIRST = False
    _REGISTRY = ACCURACY_METRICS
    # A filter that names none of the pipeline's metrics is refused here, before the pipeline is made.
    __init__ = checks_arguments(metric_filter=metric_filter_check(ACCURACY_METRICS, kept=True))(
        _MetricsScanPipeline.__init__)

    def _calculation(self, dataset, **inputs) -> CalculateAccuracyMetrics:
        return CalculateAccuracyMetrics(**inputs)


class BiasMetricsScanPipeline(_MetricsScanPipeline):
    """The Data Pipeline"""

    TYPE = "bias-metrics-issue"
    _TAG = "scan bias metrics pipeline"
    _PROTECTED_WARNING = _BIAS_PROTECTED_WARNING
    _DATASET_CHECKED_FIRST = True
    _REGISTRY = BIAS_METRICS
    __init__ = checks_arguments(metric_filter=metric_filter_check(BIAS_METRICS, kept=True))(
        _MetricsScanPipeline.__init__)

    def _calculation(self, dataset: BiasDataset, **inputs) -> CalculateBiasMetrics:
        protected = dataset.get_protected_metric_calculation_params()
        return CalculateBiasMetrics(protected=protected, **inputs)
