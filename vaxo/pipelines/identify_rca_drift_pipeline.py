"""The root-cause feature and target drift scans: segment trees that find where a column drifts.

For every scanned column (each feature, or the target), every drift measure and every threshold
side that is searched, the step grows one drift segment tree over the base dataset (x) and the
comparison dataset (y), scored by the measure of the column's base values against its comparison
values in each segment; the column itself is never split on. Only the base dataset's features that the
comparison dataset has too are scanned and split on. Every node becomes a segment, and the
nodes past the side's bound (strictly below the lower bound, strictly above the upper one, with at
least the minimum segment size of base rows) become issues named "feature_drift_RCA_below_threshold"
or "..._above_threshold" ("target_drift_RCA_..." for the target), counted on one aggregate issue per
measure and side. A measure registered as a p-value (`kolmogorov_smirnov`) that `threshold_lookup` does
not name is searched on its lower side alone, for segments whose p-value is below 0.05. Segments are labelled 0, 1, 2, ... in the order in which their business rules
first appear in the run; a rule found again keeps its label, so every tree reports all its nodes.

A continuous column is binned at breakpoints spread evenly over its range in both datasets, in bins
of width 3.49 * sd / n ** (1/3) (see `calculate_breakpoints`); a categorical column (or a text
column) is counted by category. The trees are limited in depth by `max_tree_depth` (5), unless a
further keyword `max_depth` says otherwise. The frames and breakpoints of a column are made once per
run and shared by all its trees, and so is the engine's coding of the split columns.
"""
import logging
from typing import Callable, Dict, List, Tuple, TypeVar

import numpy as np
import pandas as pd

from vaxo._validation import (BOUND, COLUMN_NAMES_KEPT, DRIFT_MEASURE_FUNCTIONS, ENCODERS, THRESHOLDS, TREE_DEPTH,
                              TRUTH_VALUE, checks_arguments, missing_argument, named_parameters, segment_size_check,
                              unchecked, warn_unknown_names)
from vaxo.algorithms import VaxoDriftDecisionTreeDataset, VaxoDriftDecisionTreePandas
from vaxo.algorithms._core_growth import grow_side_by_side
from vaxo.algorithms._scheduling import TREES_PLANNED
from vaxo.algorithms._shared_work import scored_column_work, shared_tree_work
from vaxo.algorithms.abstract_decision_tree import frame_arrays
from vaxo.algorithms.segment_types import SegmentSummary
from vaxo.datasets import AbstractDataset, DataBackend
from vaxo.datasets.abstract_dataset import check_dataset, encoders_fit
from vaxo.drift_measures import DRIFT_MEASURES, DriftMeasure, measured_keywords
from vaxo.pipeline import PARENT_PIPELINE, PIPELINE_KEYWORDS, STORE, Pipeline, Step
from vaxo.pipeline_output import IssueAggregate
from vaxo.pipelines.identify_drift_pipeline import (
    _column_breakpoints,
    _is_categorical,
    _is_text,
    compared_features,
    left_out_without_values,
    log_one_side_without_values,
    measure_test,
)
from vaxo.pipelines.identify_metric_issues_rca_pipeline import (
    BOTH_SIDES_IGNORED,
    LaterLog,
    choose_store,
    default_min_segment_size,
    grown_beside,
    grown_segments,
    threshold_sides,
)
from vaxo.pipelines.pipeline_steps.utils import update_segments
from vaxo.store import Store

__all__ = [
    "calculate_breakpoints",
    "RCAFeatureDriftSegmentsStep",
    "RCATargetDriftSegmentsStep",
    "IdentifyFeatureDriftIssuesRCA",
    "IdentifyTargetDriftIssuesRCA",
    "PIPELINE_KEYWORDS",
    "split_keywords",
]

S = TypeVar("S")

log = logging.getLogger(__name__)



def split_keywords(kwargs: dict) -> Tuple[dict, dict]:
    """The further keywords of a pipeline divided into (the pipeline's own, the step's)."""
    own = {key: value for key, value in kwargs.items() if key in PIPELINE_KEYWORDS}
    rest = {key: value for key, value in kwargs.items() if key not in PIPELINE_KEYWORDS}
    return own, rest


def calculate_breakpoints(base_dataset: AbstractDataset, comparison_dataset: AbstractDataset, name: str) -> np.ndarray:
    """The bin edges of the numeric column ``name`` over both datasets, all their rows.

    Bins of width 3.49 * sd / n ** (1/3), sd and n over both datasets together, spread evenly from the
    smaller minimum to the larger maximum. A column that is constant over both datasets gets the one
    bin [min, max]; a column without a finite range and spread is refused with a ValueError naming it.
    """
    return _column_breakpoints(log, base_dataset, comparison_dataset, name)


# The settings of a drift tree that a root-cause step makes itself: a further keyword may not repeat them.
TREE_SETTINGS = frozenset(("x", "y", "base_dataset", "comparison_dataset", "continuous", "categorical", "score_feature",
                           "threshold", "min_samples", "measure", "maximize", "find_most_granular", "breakpoints",
                           "is_categorical", "max_tree_depth", "encoders"))
# The further keywords that a drift root-cause step passes on to its trees, beside those of the measures; a
# tree's depth (``max_depth``) among them.
DRIFT_TREE_KEYWORDS = (frozenset(named_parameters(VaxoDriftDecisionTreePandas, VaxoDriftDecisionTreeDataset))
                       - TREE_SETTINGS)
# The checks of what the root-cause drift steps share.
RCA_STEP_CHECKS = dict(
    base_dataset=check_dataset, comparison_dataset=check_dataset, min_segment_size=segment_size_check("step"),
    max_tree_depth=TREE_DEPTH, threshold_lower=BOUND, threshold_upper=BOUND, threshold_lookup=THRESHOLDS,
    ignore_upper=TRUTH_VALUE, ignore_lower=TRUTH_VALUE, encoders=ENCODERS, find_most_granular=TRUTH_VALUE,
    kwargs=unchecked("the keywords of the trees and of the measures"),
)
# The checks of what the root-cause drift pipelines share.
RCA_PIPELINE_CHECKS = dict(
    pipeline=PARENT_PIPELINE, store=STORE, base_dataset=check_dataset, comparison_dataset=check_dataset,
    threshold_lower=BOUND, threshold_upper=BOUND, ignore_lower_threshold=TRUTH_VALUE,
    ignore_upper_threshold=TRUTH_VALUE, threshold_lookup=THRESHOLDS, min_segment_size=segment_size_check("pipeline"),
    encoders=ENCODERS, find_most_granular=TRUTH_VALUE,
    kwargs=unchecked("the pipeline's own keywords (its name, say), and those of its step, trees and measures"),
)


class _RCADriftSegmentsStep(Step):
    """What the feature and target drift root-cause steps share.

    A subclass names its tag, issue prefix, the columns it scans, how it builds its frames and
    whether a column is categorical.
    """

    _TAG: str
    _PREFIX: str
    _REGISTRY = DRIFT_MEASURES  # the measures a scan of this kind can name

    def _keep(self, base_dataset, comparison_dataset, min_segment_size, max_tree_depth, threshold_lower,
              threshold_upper, threshold_lookup, ignore_upper, ignore_lower, encoders, drift_measures_list,
              find_most_granular, kwargs) -> None:
        if base_dataset is None or comparison_dataset is None:
            raise missing_argument(
                f"A {type(self).__name__} object needs base and comparison dataset object to read data from.",
                "base_dataset", "comparison_dataset")
        if ignore_upper and ignore_lower:
            raise ValueError(BOTH_SIDES_IGNORED)
        self.base_dataset = base_dataset
        self.comparison_dataset = comparison_dataset
        self.threshold_interval = (threshold_lower, threshold_upper)
        self.group_threshold = min_segment_size
        self.max_tree_depth = max_tree_depth
        self.threshold_lookup = threshold_lookup
        self.ignore_lower = ignore_lower
        self.ignore_upper = ignore_upper
        self.encoders = encoders
        self.measures_list = drift_measures_list
        self.find_most_granular = find_most_granular
        self.kwargs = kwargs

    def _measures(self) -> List[Callable]:
        """The measure list; without one, every registered drift measure (read now)."""
        return DRIFT_MEASURES if self.measures_list is None else self.measures_list

    def _min_samples(self):
        """The minimum segment size; without one, 2 % of the base dataset's rows, rounded up."""
        if self.group_threshold is None:
            return default_min_segment_size(self.base_dataset.number_of_samples)
        return self.group_threshold

    # --- what a kind supplies
    def _columns(self) -> List[str]:
        raise NotImplementedError

    def _frames(self) -> Tuple[pd.DataFrame, pd.DataFrame]:
        raise NotImplementedError

    def _column_is_categorical(self, name: str) -> bool:
        raise NotImplementedError

    def _samples(self, name: str):
        """The base and comparison values of the scanned column ``name``."""
        return self.base_dataset.feature(name), self.comparison_dataset.feature(name)

    def _base_frame(self) -> pd.DataFrame:
        """The base dataset's features as a frame, without those the comparison dataset lacks: a tree splits
        both datasets' rows on the same columns."""
        base = self.base_dataset
        return _feature_frame(base, compared_features(base, self.comparison_dataset))

    def _start(self, log) -> None:
        """Log what the run starts with."""

    def _column_started(self, log, name: str) -> None:
        """Log the start of a column's trees."""

    def _counted(self, aggregate: IssueAggregate, name: str) -> None:
        """Mark a tree of the column ``name`` on its aggregate."""

    # --- the run
    def execute(self, log, pipeline, **kwargs):
        pipeline.add_tag(self._TAG)
        seg_index = 0
        existing_segments: Dict[str, int] = {}
        issue_aggregates: Dict[Tuple[str, bool], IssueAggregate] = {}
        self._start(log)
        columns = [name for name in self._columns() if not left_out_without_values(log, name, *self._samples(name))]
        for name in columns:
            log_one_side_without_values(log, name, *self._samples(name))
        measures = self._measures() if columns else []  # nothing to measure needs no measure
        known = [measure.__name__ for measure in (*self._REGISTRY, *measures)]
        warn_unknown_names("thresholds", self.threshold_lookup, known, "measure")
        min_samples = self._min_samples()
        with shared_tree_work():
            make_tree = None
            planned = []  # the columns made ready, their trees yet to grow and report
            for position, name in enumerate(columns):
                said = LaterLog(log)
                with scored_column_work():
                    make_tree, trees = self._column_trees(said, name, measures, min_samples, make_tree)
                    growths = grown_beside(tree for tree, _ in trees)
                planned.append((name, said, trees, growths))
                if sum(len(column[2]) for column in planned) < TREES_PLANNED and position + 1 < len(columns):
                    continue
                # The trees of the columns made ready grow side by side; then each column reports its
                # trees in order, saying what it said meanwhile.
                grow_side_by_side([growth for column in planned for growth in column[3]])
                for column in planned:
                    column[3].clear()  # a growth holds its tree, which goes once reported
                for name, said, trees, _ in planned:
                    with scored_column_work():
                        while trees:  # a tree goes once reported: the segments keep their masks
                            tree, (told, plan) = trees.pop(0)
                            said.say(told)
                            seg_index = self._reported(pipeline, name, tree, plan, seg_index, existing_segments,
                                                       issue_aggregates)
                            del tree
                        said.say()
                planned.clear()

    def _column_trees(self, log, name, measures, min_samples, make_tree):
        """The trees of the scanned column ``name`` (not grown), each with (the number of log records
        said before it, what the step reports of it), and the tree maker of the run (made by the first
        tree)."""
        self._column_started(log, name)
        column = None
        trees = []
        for measure in measures:
            log.info("Measure = " + measure.__name__)
            interval, ignore_lower, ignore_upper = measure_test(
                measure, self.threshold_lookup, self.threshold_interval, self.ignore_lower, self.ignore_upper
            )
            for maximize, bound, suffix, word in threshold_sides(ignore_lower, ignore_upper):
                if make_tree is None:  # the frames of the run, made once
                    make_tree = self._tree_maker()
                if column is None:  # the column's kind and breakpoints, made once
                    column = self._column_settings(log, name)
                config = {
                    "score_feature": name,
                    "threshold": interval[bound],
                    "min_samples": min_samples,
                    "measure": measure,
                    "maximize": maximize,
                    "find_most_granular": self.find_most_granular,
                    **column,
                    "max_tree_depth": self.max_tree_depth,
                }
                if self.encoders is not None:
                    config["encoders"] = self.encoders
                log.info("Searching for segments " + word + " the threshold " + format(interval[bound]))
                trees.append((make_tree(config), (len(log), (measure, maximize, interval, suffix))))
        return make_tree, trees

    def _reported(self, pipeline, name, tree, plan, seg_index, existing_segments, issue_aggregates):
        """Grow ``tree`` (unless grown) and report its segments and issues; returns the next free
        segment label."""
        measure, maximize, interval, suffix = plan
        critical_segments, all_segments, segment_masks, segment_business_rules, seg_index = (
            grown_segments(tree, existing_segments, seg_index))
        issue_name = self._PREFIX + "_" + suffix
        key = (measure.__name__, maximize)
        issue_aggregate = issue_aggregates.get(key)
        if issue_aggregate is None:
            issue_aggregate = issue_aggregates[key] = IssueAggregate(name=issue_name, measure=measure)
            issue_aggregate.threshold = interval
            pipeline.add_aggregate_issue(issue_aggregate)
        self._counted(issue_aggregate, name)
        update_segments(
            segment_masks=segment_masks,
            segment_business_rules=segment_business_rules,
            all_segments=all_segments,
            critical_segments=critical_segments,
            pipeline=pipeline,
            issue_name=issue_name,
            feature=name,
            athreshold_interval=interval,
            measure=measure,
            issue_aggregate=issue_aggregate,
        )
        return seg_index

    def _column_settings(self, log, name: str) -> dict:
        """The tree settings of a scanned column: whether it is categorical, and its breakpoints."""
        is_categorical = self._column_is_categorical(name)
        breakpoints = None
        if not is_categorical:
            breakpoints = calculate_breakpoints(
                base_dataset=self.base_dataset, comparison_dataset=self.comparison_dataset, name=name
            )
            log.info("Calculated breakpoints for " + str(name))
        return {"breakpoints": breakpoints, "is_categorical": is_categorical}

    def _tree_maker(self) -> Callable[[dict], object]:
        """A function of a tree's settings that makes the tree over the step's datasets."""
        tree_kwargs = dict(self.kwargs)
        max_depth = tree_kwargs.pop("max_depth", self.max_tree_depth)
        base, comparison = self.base_dataset, self.comparison_dataset
        if base.data_backend != DataBackend.PANDAS:
            def dataset_tree(config):
                return VaxoDriftDecisionTreeDataset(base_dataset=base, comparison_dataset=comparison,
                                                    max_depth=max_depth, **config, **tree_kwargs)

            return dataset_tree
        x, y = step_frames(self._frames())
        continuous = list(base.continuous_features)
        categorical = [f for f in base.feature_names if f in base.categorical_features]

        def frame_tree(config):
            return VaxoDriftDecisionTreePandas(x=x, y=y, continuous=continuous, categorical=categorical,
                                               max_depth=max_depth, **config, **tree_kwargs)

        return frame_tree


def _feature_frame(dataset: AbstractDataset, names=None) -> pd.DataFrame:
    """The dataset's features (those ``names``, all when None) as a frame of their own (pandas copies a
    column of it only when one of the two frames is written to, so the step's frames take no memory of
    their own)."""
    names = dataset.feature_names if names is None else names
    return pd.DataFrame(data=dataset.features, columns=list(names), copy=False)


def step_frames(frames: Tuple[pd.DataFrame, pd.DataFrame]) -> Tuple[pd.DataFrame, pd.DataFrame]:
    """The frames that a step made for its trees, their arrays made for the scope of shared work
    without copies of their columns: the step owns the frames and never changes them."""
    for frame in frames:
        frame_arrays(frame, copy=False)
    return frames


class RCAFeatureDriftSegmentsStep(_RCADriftSegmentsStep):
    _TAG = "RCADriftSegmentsStep - find measures below or below a threshold"
    _PREFIX = "feature_drift_RCA"

    @checks_arguments(encoders_fit("encoders", "base_dataset"),
                      measured_keywords("drift_measures_list", DRIFT_MEASURES, also=DRIFT_TREE_KEYWORDS),
                      drift_measures_list=DRIFT_MEASURE_FUNCTIONS, features=COLUMN_NAMES_KEPT, **RCA_STEP_CHECKS)
    def __init__(
        self,
        base_dataset: AbstractDataset,
        comparison_dataset: AbstractDataset,
        min_segment_size: int = None,
        max_tree_depth: int = 5,
        threshold_lower: float = 0.5,
        threshold_upper: float = 1.0,
        threshold_lookup: Dict[str, Tuple[float, float]] = None,
        ignore_upper=False,
        ignore_lower=False,
        encoders: Dict = None,
        drift_measures_list: List[Callable[[S, S], DriftMeasure]] = None,
        features: List[str] = None,
        find_most_granular: bool = False,
        **kwargs,
    ):
        self._keep(base_dataset, comparison_dataset, min_segment_size, max_tree_depth, threshold_lower,
                   threshold_upper, threshold_lookup, ignore_upper, ignore_lower, encoders, drift_measures_list,
                   find_most_granular, kwargs)
        self.features = list(base_dataset.feature_names) if features is None else features

    def _columns(self):
        return compared_features(self.base_dataset, self.comparison_dataset, self.features)

    def _frames(self):
        return self._base_frame(), _feature_frame(self.comparison_dataset)

    def _column_is_categorical(self, name):
        base = self.base_dataset
        if base.data_backend != DataBackend.PANDAS:
            return base.is_categorical_feature(name)
        return _is_categorical(base, name, base.features[name])

    def _column_started(self, log, name):
        log.info("RCA drift scan for feature " + str(name))


class RCATargetDriftSegmentsStep(_RCADriftSegmentsStep):
    _TAG = "RCATargetDriftSegmentsStep - segments with target drift above/below a threshold."
    _PREFIX = "target_drift_RCA"

    @checks_arguments(encoders_fit("encoders", "base_dataset"),
                      measured_keywords("drift_measures_list", DRIFT_MEASURES, also=DRIFT_TREE_KEYWORDS),
                      drift_measures_list=DRIFT_MEASURE_FUNCTIONS, **RCA_STEP_CHECKS)
    def __init__(
        self,
        base_dataset: AbstractDataset,
        comparison_dataset: AbstractDataset,
        min_segment_size: int = None,
        max_tree_depth: int = 5,
        threshold_lower: float = 0.5,
        threshold_upper: float = 1.0,
        threshold_lookup: Dict[str, Tuple[float, float]] = None,
        ignore_upper=False,
        ignore_lower=False,
        encoders: Dict = None,
        drift_measures_list: List[Callable[[S, S], DriftMeasure]] = None,
        find_most_granular: bool = False,
        **kwargs,
    ):
        self._keep(base_dataset, comparison_dataset, min_segment_size, max_tree_depth, threshold_lower,
                   threshold_upper, threshold_lookup, ignore_upper, ignore_lower, encoders, drift_measures_list,
                   find_most_granular, kwargs)

    def _columns(self):
        return [self.base_dataset.target_name]

    def _samples(self, name):
        return self.base_dataset.target, self.comparison_dataset.target

    def _frames(self):
        frames = []
        for dataset, frame in ((self.base_dataset, self._base_frame()),
                               (self.comparison_dataset, _feature_frame(self.comparison_dataset))):
            frame[dataset.target_name] = np.asarray(dataset.target)
            frames.append(frame)
        return tuple(frames)

    def _column_is_categorical(self, name):
        base = self.base_dataset
        if base.data_backend != DataBackend.PANDAS:
            return bool(base.target_categorical)
        return bool(base.target_categorical) or _is_text(base.target)

    def _start(self, log):
        log.info("RCA target drift scan.")

    def _counted(self, aggregate, name):
        aggregate.features.add(name)


class _DriftIssuesRCA(Pipeline):
    """What the two drift root-cause pipelines share; a subclass makes its step."""

    def _build(self, pipeline, store, base_dataset, min_segment_size, make_step, kwargs) -> None:
        if min_segment_size is None and base_dataset is not None:  # without a dataset, the step refuses to be made
            self.min_segment_size = default_min_segment_size(base_dataset.number_of_samples)
        else:
            self.min_segment_size = min_segment_size
        own, step_kwargs = split_keywords(kwargs)
        step = make_step(self.min_segment_size, step_kwargs)
        super().__init__(steps=[step], store=choose_store(store, pipeline), parent_pipeline=pipeline, **own)


class IdentifyFeatureDriftIssuesRCA(_DriftIssuesRCA):
    """Pipeline automatically finds segments in the data where there is feature drift
    """

    TYPE = "identify-feature-drift"

    @checks_arguments(encoders_fit("encoders", "base_dataset"),
                      measured_keywords("drift_measures", DRIFT_MEASURES,
                                        also=(*PIPELINE_KEYWORDS, "max_tree_depth", *DRIFT_TREE_KEYWORDS)),
                      drift_measures=DRIFT_MEASURE_FUNCTIONS, features=COLUMN_NAMES_KEPT, **RCA_PIPELINE_CHECKS)
    def __init__(
        self,
        pipeline: Pipeline = None,
        store=None,
        base_dataset: AbstractDataset = None,
        comparison_dataset: AbstractDataset = None,
        threshold_lower: float = 0.5,
        threshold_upper: float = 1.0,
        ignore_lower_threshold: bool = False,
        ignore_upper_threshold: bool = True,
        threshold_lookup: Dict[str, Tuple[float, float]] = None,
        min_segment_size: int = None,
        drift_measures: List[Callable[[S, S], DriftMeasure]] = None,
        features: List[str] = None,
        encoders: Dict = None,
        find_most_granular: bool = False,
        **kwargs,
    ):
        def make_step(size, step_kwargs):
            return RCAFeatureDriftSegmentsStep(
                base_dataset=base_dataset, comparison_dataset=comparison_dataset, min_segment_size=size,
                threshold_lower=threshold_lower, threshold_upper=threshold_upper, threshold_lookup=threshold_lookup,
                ignore_upper=ignore_upper_threshold, ignore_lower=ignore_lower_threshold, encoders=encoders,
                drift_measures_list=drift_measures, features=features, find_most_granular=find_most_granular,
                **step_kwargs,
            )

        self._build(pipeline, store, base_dataset, min_segment_size, make_step, kwargs)


class IdentifyTargetDriftIssuesRCA(_DriftIssuesRCA):
    """Pipeline automatically finds segments in the data where there is feature drift
    """

    TYPE = "identify-target-drift"

    @checks_arguments(encoders_fit("encoders", "base_dataset"),
                      measured_keywords("drift_measures", DRIFT_MEASURES,
                                        also=(*PIPELINE_KEYWORDS, "max_tree_depth", *DRIFT_TREE_KEYWORDS)),
                      drift_measures=DRIFT_MEASURE_FUNCTIONS, **RCA_PIPELINE_CHECKS)
    def __init__(
        self,
        pipeline: Pipeline = None,
        store=None,
        base_dataset: AbstractDataset = None,
        comparison_dataset: AbstractDataset = None,
        threshold_lower: float = 0.5,
        threshold_upper: float = 1.0,
        ignore_lower_threshold: bool = False,
        ignore_upper_threshold: bool = True,
        threshold_lookup: Dict[str, Tuple[float, float]] = None,
        min_segment_size: int = None,
        drift_measures: List[Callable[[S, S], DriftMeasure]] = None,
        encoders: Dict = None,
        find_most_granular: bool = False,
        **kwargs,
    ):
        def make_step(size, step_kwargs):
            return RCATargetDriftSegmentsStep(
                base_dataset=base_dataset, comparison_dataset=comparison_dataset, min_segment_size=size,
                threshold_lower=threshold_lower, threshold_upper=threshold_upper, threshold_lookup=threshold_lookup,
                ignore_upper=ignore_upper_threshold, ignore_lower=ignore_lower_threshold, encoders=encoders,
                drift_measures_list=drift_measures, find_most_granular=find_most_granular, **step_kwargs,
            )

        self._build(pipeline, store, base_dataset, min_segment_size, make_step, kwargs)
