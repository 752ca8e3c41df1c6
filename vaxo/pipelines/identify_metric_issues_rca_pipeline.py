"""The root-cause accuracy and bias metric scans: segment trees that find where a metric is off.

For every selected metric and every threshold side that is searched, the step grows one metric
segment tree over the validation rows of the dataset and reports the tree's nodes as segments and
the nodes past that side's bound (strictly below the lower bound, strictly above the upper one,
with at least the minimum segment size of rows) as issues named the metric's name + "_RCA_" +
"below_threshold" or "above_threshold", with one aggregate issue per metric and side. Segments are
labelled 0, 1, 2, ... in the order in which their business rules first appear in the run; a rule
found again keeps its label and adds its metric to the segment's tags.

The bias scan scores a segment by the metric of its privileged rows minus that of its unprivileged
rows. The trees are limited in depth by `max_tree_depth` (5). A pipeline given a model that is not
fitted fits it on the training rows first, as the plain metric scans do. The trees of one run share
the frames, the predictions and the engine's coded columns; the predictions are checked once against
the target, as in the plain metric scans.
"""
from typing import Callable, Dict, List, Optional, Sequence, Tuple

import numpy as np
import pandas as pd

from vaxo._validation import (BOUND, COLUMN_NAMES_KEPT, ENCODERS, METRIC_FUNCTIONS, METRIC_NAMES_KEPT,
                              NO_FURTHER_KEYWORDS, THRESHOLDS, TREE_DEPTH, TRUTH_VALUE, checks_arguments,
                              metric_filter_check, missing_argument, segment_size_check, warn_unknown_names)
from vaxo.algorithms import VaxoMetricDecisionTreeDataset, VaxoMetricDecisionTreePandas
from vaxo.algorithms._core_growth import grow_side_by_side
from vaxo.algorithms._scheduling import TREES_PLANNED
from vaxo.algorithms._shared_work import shared_tree_work
from vaxo.algorithms.segment_types import SegmentSummary, SegmentSummaryDict
from vaxo.biasparams import BiasParams, check_bias_params_type
from vaxo.datasets import AbstractDataset, BiasDataset, DataBackend
from vaxo.datasets.abstract_dataset import check_dataset, encoders_fit
from vaxo.metrics import ACCURACY_METRICS, BIAS_METRICS, warn_missing_predictions, warn_unmatched_predictions
from vaxo.model import Model, check_model_wrapper, holds_fitted_model
from vaxo.pipeline import PARENT_PIPELINE, PIPELINE_FURTHER_KEYWORDS, STORE, Pipeline, Step
from vaxo.pipeline_output import IssueAggregate
from vaxo.pipelines.pipeline_steps.utils import update_segments
from vaxo.pipelines.steps import FitModelStep
from vaxo.store import Store
from vaxo.utils import sorted_labels

__all__ = [
    "AbstractMetricsSegmentsStep",
    "AccuracyMetricsSegmentsStep",
    "BiasMetricsSegmentsStep",
    "IdentifyAccuracyMetricIssuesRCA",
    "IdentifyBiasMetricIssuesRCA",
    "threshold_sides",
    "label_segments",
    "grown_segments",
    "grown_beside",
    "LaterLog",
    "default_min_segment_size",
]

BOTH_SIDES_IGNORED = "Both thresholds cannot be ignored."
_STEP_TAG = "MetricsSegmentsStep - find metrics below or below a threshold"

# A searched side: maximize, the bound's index in the interval, the issue suffix and the log word.
Side = Tuple[bool, int, str, str]
LOWER_SIDE: Side = (False, 0, "below_threshold", "below")
UPPER_SIDE: Side = (True, 1, "above_threshold", "above")


def threshold_sides(ignore_lower, ignore_upper) -> List[Side]:
    """The sides to search, the lower one first."""
    sides = []
    if not ignore_lower:
        sides.append(LOWER_SIDE)
    if not ignore_upper:
        sides.append(UPPER_SIDE)
    return sides


def label_segments(all_segments: SegmentSummaryDict, existing_segments: Dict[str, int], next_label: int):
    """Label a tree's segments: a business rule met before keeps its label, a new one takes the next.

    Returns (labels to summaries, labels to business rules, the next free label), both dicts in the
    order of ``all_segments``; ``existing_segments`` gains the new rules.
    """
    segment_masks: Dict[int, SegmentSummary] = {}
    segment_business_rules: Dict[int, str] = {}
    for rule, summary in all_segments.items():
        label = existing_segments.get(rule)
        if label is None:
            label = existing_segments[rule] = next_label
            next_label += 1
        segment_masks[label] = summary
        segment_business_rules[label] = rule
    return segment_masks, segment_business_rules, next_label


def grown_segments(tree, existing_segments: Dict[str, int], next_label: int):
    """Grow ``tree`` and label its segments (see `label_segments`).

    Returns (critical segments, all segments, labels to summaries, labels to business rules, the
    next free label).
    """
    tree.build_decision_tree()
    critical_segments = tree.get_segments()
    all_segments = tree.get_all_segments(include_segments_below_min=True)
    return (critical_segments, all_segments,
            *label_segments(all_segments, existing_segments, next_label))




def grown_beside(trees):
    """The growths in the core of the trees that have one (see ``_core_growth.grow_side_by_side``)."""
    growths = (getattr(tree, "core_growth", lambda: None)() for tree in trees)
    return [growth for growth in growths if growth is not None]


class LaterLog:
    """A logger whose records are said later, in order (``say``), so that a run says what it does in
    the order it would, whatever grows meanwhile; other attributes are the logger's."""

    _RECORDS = ("debug", "info", "warning", "error", "critical", "exception", "log")

    def __init__(self, log):
        self._log, self._records, self._said = log, [], 0

    def __getattr__(self, name):
        method = getattr(self._log, name)
        if name not in self._RECORDS:
            return method
        return lambda *args, **kwargs: self._records.append((method, args, kwargs))

    def __len__(self):
        return len(self._records)

    def say(self, until=None):
        """Says the records not said yet, up to the first ``until`` of all (to the end: None)."""
        end = len(self._records) if until is None else until
        for method, args, kwargs in self._records[self._said:end]:
            method(*args, **kwargs)
        self._said = max(self._said, end)


def default_min_segment_size(rows: int):
    """2 % of the rows, rounded up (a NumPy float)."""
    return np.ceil(rows * 0.02)


def _interval(threshold_lookup, name: str, default: Tuple[float, float]):
    if threshold_lookup is not None and name in threshold_lookup:
        return threshold_lookup[name]
    return default


# The checks of what the metric root-cause steps and pipelines share.
_SEARCH_CHECKS = dict(
    model=check_model_wrapper, dataset=check_dataset, bias_params=check_bias_params_type, threshold_lower=BOUND,
    threshold_upper=BOUND, threshold_lookup=THRESHOLDS, encoders=ENCODERS, metric_filter=METRIC_NAMES_KEPT,
    find_most_granular=TRUTH_VALUE, split_on_features=COLUMN_NAMES_KEPT,
)
_STEP_CHECKS = dict(_SEARCH_CHECKS, min_segment_size=segment_size_check("step"), max_tree_depth=TREE_DEPTH,
                    ignore_upper=TRUTH_VALUE, ignore_lower=TRUTH_VALUE, kwargs=NO_FURTHER_KEYWORDS)


class AbstractMetricsSegmentsStep(Step):
    @checks_arguments(encoders_fit("encoders", "dataset"), metrics_list=METRIC_FUNCTIONS, use_metric_diff=TRUTH_VALUE,
                      **_STEP_CHECKS)
    def __init__(
        self,
        model: Model,
        dataset: AbstractDataset,
        bias_params: Optional[BiasParams] = None,
        min_segment_size: Optional[int] = None,
        max_tree_depth: int = 5,
        threshold_lower: float = 0.5,
        threshold_upper: float = 1.0,
        threshold_lookup: Optional[Dict[str, Tuple[float, float]]] = None,
        ignore_upper=False,
        ignore_lower=False,
        encoders: Optional[dict] = None,
        metric_filter: Optional[List[str]] = None,
        metrics_list: Optional[List[Callable]] = None,
        use_metric_diff: bool = False,
        find_most_granular: bool = False,
        split_on_features: Optional[Sequence[str]] = None,
        **kwargs,
    ):
        if dataset is None:
            raise missing_argument(f"A {type(self).__name__} object needs a Dataset object to read data from.",
                                   "dataset")
        if ignore_upper and ignore_lower:
            raise ValueError(BOTH_SIDES_IGNORED)
        self.dataset = dataset
        self.threshold_interval = (threshold_lower, threshold_upper)
        self.group_threshold = min_segment_size
        self.model = model
        self.bias_params = bias_params
        self.max_tree_depth = max_tree_depth
        self.threshold_lookup = threshold_lookup
        self.ignore_lower = ignore_lower
        self.ignore_upper = ignore_upper
        self.encoders = encoders
        self.metric_filter = metric_filter
        self.metrics_list = metrics_list
        self.use_metric_diff = use_metric_diff
        self.find_most_granular = find_most_granular
        self.split_on_features = split_on_features

    def execute(self, log, pipeline, **kwargs):
        dataset = self.dataset
        pipeline.add_tag(_STEP_TAG)
        continuous = sorted_labels(dataset.continuous_features)
        categorical = sorted_labels(f for f in dataset.feature_names if f in dataset.categorical_features)
        sides = threshold_sides(self.ignore_lower, self.ignore_upper)
        existing_segments: Dict[str, int] = {}
        seg_index = 0
        make_tree = None
        known = [metric.__name__ for metric in self.metrics_list]
        warn_unknown_names("thresholds", self.threshold_lookup, known, "metric")
        if self.metric_filter is not None:
            warn_unknown_names("metric_filter", self.metric_filter, known, "metric")
        with shared_tree_work():
            said = LaterLog(log)
            planned = []  # the trees made ready, yet to grow and report
            for metric in self.metrics_list:
                if self.metric_filter is not None and metric.__name__ not in self.metric_filter:
                    continue
                said.info("Metric = " + metric.__name__)
                interval = _interval(self.threshold_lookup, metric.__name__, self.threshold_interval)
                for maximize, bound, suffix, word in sides:
                    said.info("Searching for segments " + word + " the threshold " + format(interval[bound]))
                    if make_tree is None:  # the frames and predictions of the run, made once
                        make_tree = self._tree_maker(dataset, continuous, categorical)
                    tree = make_tree(metric, maximize, interval[bound])
                    planned.append((tree, len(said), (metric, interval, suffix)))
                    if len(planned) >= TREES_PLANNED:
                        seg_index = self._grown_and_reported(said, pipeline, planned, existing_segments, seg_index)
            seg_index = self._grown_and_reported(said, pipeline, planned, existing_segments, seg_index)
            said.say()

    def _grown_and_reported(self, said, pipeline, planned, existing_segments, seg_index):
        """Grow the planned trees side by side and report each in order, saying what was said before
        it; returns the next free segment label."""
        grow_side_by_side(grown_beside(tree for tree, _, _ in planned))
        while planned:  # a tree goes once reported: the segments keep their masks
            tree, told, (metric, interval, suffix) = planned.pop(0)
            said.say(told)
            critical_segments, all_segments, segment_masks, segment_business_rules, seg_index = (
                grown_segments(tree, existing_segments, seg_index))
            del tree
            issue_name = metric.__name__ + "_RCA_" + suffix
            issue_aggregate = IssueAggregate(name=issue_name, metric=metric)
            issue_aggregate.threshold = interval
            pipeline.add_aggregate_issue(issue_aggregate)
            update_segments(
                segment_masks=segment_masks,
                segment_business_rules=segment_business_rules,
                all_segments=all_segments,
                critical_segments=critical_segments,
                pipeline=pipeline,
                issue_name=issue_name,
                athreshold_interval=interval,
                metric=metric,
                issue_aggregate=issue_aggregate,
            )
        return seg_index

    def _min_samples(self, dataset):
        """The minimum segment size; without one, 2 % of the validation rows, rounded up."""
        if self.group_threshold is None:
            return default_min_segment_size(dataset.number_of_validation_samples)
        return self.group_threshold

    def _bias_entries(self):
        params = self.bias_params
        if params is None:
            return {key: None for key in ("positive_outcome_label", "negative_outcome_label", "privileged",
                                          "unprivileged")}
        return {
            "positive_outcome_label": params.positive_outcome_label,
            "negative_outcome_label": params.negative_outcome_label,
            "privileged": params.privileged,
            "unprivileged": params.unprivileged,
        }

    def _tree_maker(self, dataset, continuous, categorical):
        """A function (metric, maximize, threshold) -> the tree of one metric and side."""
        common = {
            "maximize": None,
            "threshold": None,
            "min_samples": self._min_samples(dataset),
            "model": self.model,
            "max_depth": self.max_tree_depth,
            "use_metric_diff": self.use_metric_diff,
            "find_most_granular": self.find_most_granular,
            "split_on_features": self.split_on_features,
        }
        if self.encoders is not None:
            common["encoders"] = self.encoders
        if dataset.data_backend != DataBackend.PANDAS:
            common["bias_params"] = self.bias_params

            def dataset_tree(metric, maximize, threshold):
                return VaxoMetricDecisionTreeDataset(
                    x=dataset, metric=metric, **{**common, "maximize": maximize, "threshold": threshold}
                )

            return dataset_tree
        x = pd.DataFrame(dataset.features_validation, columns=list(dataset.feature_names))
        y = pd.DataFrame({dataset.target_name: np.asarray(dataset.target_validation)})
        predictions = None
        if self.model is not None:
            predictions = self.model.predict(x)  # made once; the model takes the frame it was fitted on
        elif dataset.has_predictions:
            predictions = dataset.prediction_validation.to_numpy()
        if predictions is not None:
            warn_unmatched_predictions(predictions, y[dataset.target_name], dataset, self.bias_params)
            warn_missing_predictions(predictions)
        frame_tree = {
            "x": x,
            "y": y,
            "categorical": categorical,
            "continuous": continuous,
            "protected": dataset.protected_validation if isinstance(dataset, BiasDataset) else None,
            **self._bias_entries(),
            **common,
        }
        if predictions is not None:
            frame_tree["predictions"] = predictions

        def frame_tree_of(metric, maximize, threshold):
            return VaxoMetricDecisionTreePandas(
                metric=metric, **{**frame_tree, "maximize": maximize, "threshold": threshold}
            )

        return frame_tree_of


class AccuracyMetricsSegmentsStep(AbstractMetricsSegmentsStep):
    """Step for finding segments with low accuracy metric values"""

    @checks_arguments(**_STEP_CHECKS)
    def __init__(
        self,
        model: Model,
        dataset: AbstractDataset,
        bias_params: Optional[BiasParams] = None,
        min_segment_size: Optional[int] = None,
        max_tree_depth: int = 5,
        threshold_lower: float = 0.5,
        threshold_upper: float = 1.0,
        threshold_lookup: Optional[Dict[str, Tuple[float, float]]] = None,
        ignore_upper=False,
        ignore_lower=False,
        encoders: Optional[dict] = None,
        metric_filter: Optional[List[str]] = None,
        find_most_granular: bool = False,
        split_on_features: Optional[Sequence[str]] = None,
        **kwargs,
    ):
        super().__init__(
            model=model, dataset=dataset, bias_params=bias_params, min_segment_size=min_segment_size,
            max_tree_depth=max_tree_depth, threshold_lower=threshold_lower, threshold_upper=threshold_upper,
            threshold_lookup=threshold_lookup, ignore_upper=ignore_upper, ignore_lower=ignore_lower,
            encoders=encoders, metric_filter=metric_filter, metrics_list=ACCURACY_METRICS,
            use_metric_diff=False, find_most_granular=find_most_granular, split_on_features=split_on_features,
        )


class BiasMetricsSegmentsStep(AbstractMetricsSegmentsStep):
    """Step for finding segments with low bias metric values"""

    @checks_arguments(**_STEP_CHECKS)
    def __init__(
        self,
        model: Model,
        dataset: AbstractDataset,
        bias_params: Optional[BiasParams] = None,
        min_segment_size: Optional[int] = None,
        max_tree_depth: int = 5,
        threshold_lower: float = 0.5,
        threshold_upper: float = 1.0,
        threshold_lookup: Optional[Dict[str, Tuple[float, float]]] = None,
        ignore_upper=False,
        ignore_lower=False,
        encoders: Optional[dict] = None,
        metric_filter: Optional[List[str]] = None,
        find_most_granular: bool = False,
        split_on_features: Optional[Sequence[str]] = None,
        **kwargs,
    ):
        super().__init__(
            model=model, dataset=dataset, bias_params=bias_params, min_segment_size=min_segment_size,
            max_tree_depth=max_tree_depth, threshold_lower=threshold_lower, threshold_upper=threshold_upper,
            threshold_lookup=threshold_lookup, ignore_upper=ignore_upper, ignore_lower=ignore_lower,
            encoders=encoders, metric_filter=metric_filter, metrics_list=BIAS_METRICS,
            use_metric_diff=True, find_most_granular=find_most_granular, split_on_features=split_on_features,
        )


def choose_store(store, pipeline) -> Store:
    """A given store itself; else a new store reading through to the parent pipeline's; else a new one."""
    if store is not None:
        return store
    if pipeline is not None:
        return Store(parent_store=pipeline.store)
    return Store()


class _MetricIssuesRCA(Pipeline):
    """What the two metric root-cause pipelines share; a subclass names its step class."""

    _STEP: type

    @checks_arguments(encoders_fit("encoders", "dataset"), pipeline=PARENT_PIPELINE, store=STORE,
                      min_segment_size=segment_size_check("pipeline"), ignore_lower_threshold=TRUTH_VALUE,
                      ignore_upper_threshold=TRUTH_VALUE, kwargs=PIPELINE_FURTHER_KEYWORDS, **_SEARCH_CHECKS)
    def __init__(
        self,
        pipeline: Pipeline = None,
        model: Model = None,
        store=None,
        dataset: BiasDataset = None,
        bias_params: BiasParams = None,
        threshold_lower: float = 0.5,
        threshold_upper: float = 1.0,
        ignore_lower_threshold: bool = False,
        ignore_upper_threshold: bool = True,
        threshold_lookup: Dict[str, Tuple[float, float]] = None,
        min_segment_size: int = None,
        encoders: Dict = None,
        metric_filter: List[str] = None,
        find_most_granular: bool = False,
        split_on_features: List[str] = None,
        **kwargs,
    ):
        self.model = model
        self.dataset = dataset
        self.bias_params = bias_params
        if min_segment_size is None and dataset is not None:  # without a dataset, the step refuses to be made
            self.min_segment_size = default_min_segment_size(self.dataset.number_of_validation_samples)
        else:
            self.min_segment_size = min_segment_size
        step = self._STEP(
            model=self.model,
            dataset=self.dataset,
            bias_params=self.bias_params,
            min_segment_size=self.min_segment_size,
            threshold_lower=threshold_lower,
            threshold_upper=threshold_upper,
            threshold_lookup=threshold_lookup,
            ignore_upper=ignore_upper_threshold,
            ignore_lower=ignore_lower_threshold,
            encoders=encoders,
            metric_filter=metric_filter,
            find_most_granular=find_most_granular,
            split_on_features=split_on_features,
        )
        steps = [step]
        if model is not None and not holds_fitted_model(model):
            steps.insert(0, _fitting_step(dataset))
        chosen = choose_store(store, pipeline)
        if dataset is not None:
            chosen.dataset = dataset
            chosen.bias_params = bias_params
        chosen.model = model
        super().__init__(steps=steps, store=chosen, parent_pipeline=pipeline, **kwargs)

    def get_model(self) -> Model:
        """The model the pipeline fits and predicts with."""
        return self.model


def _fitting_step(dataset) -> FitModelStep:
    """The step that fits an unfitted model on the dataset's training rows, as the plain scans do."""
    if dataset.number_of_training_samples == 0:
        raise ValueError(
            "The model is not fitted and the dataset has no training rows to fit it on: give a fitted "
            "model, or a dataset with training rows or with predictions and no model."
        )
    return FitModelStep(dataset.features_training, dataset.target_training, refit=False)


class IdentifyAccuracyMetricIssuesRCA(_MetricIssuesRCA):
    """Pipeline automatically finds segments in the data with accuracy metric
    values under a given threshold."""

    TYPE = "accuracy-metrics-issue"
    _STEP = AccuracyMetricsSegmentsStep
    # A filter that names none of the pipeline's metrics is refused here, before the pipeline is made.
    __init__ = checks_arguments(metric_filter=metric_filter_check(ACCURACY_METRICS, kept=True))(
        _MetricIssuesRCA.__init__)


class IdentifyBiasMetricIssuesRCA(_MetricIssuesRCA):
    """Pipeline automatically finds segments in the data with bias metric values under
    a given threshold."""

    TYPE = "bias-metrics-issue"
    _STEP = BiasMetricsSegmentsStep
    __init__ = checks_arguments(metric_filter=metric_filter_check(BIAS_METRICS, kept=True))(
        _MetricIssuesRCA.__init__)
