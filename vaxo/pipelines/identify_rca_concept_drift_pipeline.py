"""The root-cause concept-drift scan: segment trees that find where P(target | feature) moved.

For every scanned feature, every concept-drift measure and every threshold side that is searched,
the step grows one concept-drift segment tree over all rows of the base dataset (x) and of the
comparison dataset (y), each frame holding the features and the target under the base dataset's
target name. The tree scores a segment by the largest measure between the conditional target
distributions of its base and its comparison rows (see `VaxoConceptDriftDecisionTree`). Only the base
dataset's features that the comparison dataset has too are scanned and split on. Segments,
issues ("concept_drift_RCA_below_threshold" or "..._above_threshold") and the aggregate issue of each
measure and side are reported as the feature drift root-cause scan reports them, under labels shared
by the whole run. The trees are limited in depth by `max_tree_depth` (5), unless a further keyword
`max_depth` says otherwise; the tree bins a continuous score feature itself, so no drift breakpoints
are made for it.
"""
from typing import Callable, Dict, List, Tuple, TypeVar

import numpy as np

from vaxo._declarations import of_kind
from vaxo._validation import (CONCEPT_DRIFT_MEASURE_FUNCTIONS, COLUMN_NAMES_KEPT, checked_call_name, checks_arguments,
                              named_parameters, refuse_unknown_keywords)
from vaxo.algorithms import VaxoConceptDriftDecisionTree
from vaxo.datasets import AbstractDataset
from vaxo.datasets.abstract_dataset import encoders_fit
from vaxo.drift_measures import CONCEPT_DRIFT_MEASURES, DriftMeasure
from vaxo.pipeline import Pipeline
from vaxo.pipelines.identify_concept_drift_pipeline import refuse_infinite_columns
from vaxo.pipelines.identify_drift_pipeline import compared_features
from vaxo.pipelines.identify_rca_drift_pipeline import (
    PIPELINE_KEYWORDS,
    RCA_PIPELINE_CHECKS,
    RCA_STEP_CHECKS,
    TREE_SETTINGS,
    _DriftIssuesRCA,
    _feature_frame,
    _RCADriftSegmentsStep,
    step_frames,
)

__all__ = ["RCAConceptDriftSegmentsStep", "IdentifyConceptDriftIssuesRCA", "refuse_unknown_further_keywords"]

S = TypeVar("S")


class RCAConceptDriftSegmentsStep(_RCADriftSegmentsStep):
    _TAG = "RCAConceptDriftSegmentsStep - find measures below or below a threshold"
    _REGISTRY = CONCEPT_DRIFT_MEASURES
    _PREFIX = "concept_drift_RCA"

    @checks_arguments(encoders_fit("encoders", "base_dataset"), drift_measures_list=CONCEPT_DRIFT_MEASURE_FUNCTIONS,
                      features=COLUMN_NAMES_KEPT, **RCA_STEP_CHECKS)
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

    def _measures(self):
        if self.measures_list is None:
            raise ValueError(f"A {type(self).__name__} object needs a list of concept drift measures.")
        return self.measures_list

    def _columns(self):
        return compared_features(self.base_dataset, self.comparison_dataset, self.features)

    def _frames(self):
        target_name = self.base_dataset.target_name
        frames = []
        for dataset, frame in ((self.base_dataset, self._base_frame()),
                               (self.comparison_dataset, _feature_frame(self.comparison_dataset))):
            frame[target_name] = np.asarray(dataset.target)
            frames.append(frame)
        return tuple(frames)

    def _start(self, log):
        refuse_infinite_columns(self.base_dataset, self.comparison_dataset, self._columns())

    def _column_started(self, log, name):
        log.info("RCA concept drift scan for feature " + str(name))

    def _column_settings(self, log, name):
        # The tree bins the score feature at its own quantiles: no drift breakpoints are needed.
        return {"is_categorical": name in self.base_dataset.categorical_features}

    def _tree_maker(self):
        tree_kwargs = dict(self.kwargs)
        max_depth = tree_kwargs.pop("max_depth", self.max_tree_depth)
        base = self.base_dataset
        x, y = step_frames(self._frames())
        continuous = list(base.continuous_features)
        categorical = [f for f in base.feature_names if f in base.categorical_features]

        def concept_tree(config):
            return VaxoConceptDriftDecisionTree(x=x, y=y, target_feature=base.target_name, continuous=continuous,
                                                categorical=categorical, max_depth=max_depth, **config,
                                                **tree_kwargs)

        return concept_tree


# The further keywords that the pipeline, its step or its trees take, less the settings that the step gives each
# tree itself (a further keyword of the same name would reach the tree twice).
_FURTHER_KEYWORDS = frozenset((*PIPELINE_KEYWORDS, *named_parameters(RCAConceptDriftSegmentsStep), *(
    frozenset(named_parameters(VaxoConceptDriftDecisionTree)) - TREE_SETTINGS - {"target_feature"})))


def refuse_unknown_further_keywords(function: str, kwargs: dict) -> None:
    """Refuse, as Python refuses an unknown keyword, a further keyword of the concept-drift root-cause
    search that neither the pipeline, its step nor its trees take: it would be dropped without a word."""
    refuse_unknown_keywords(function, kwargs, _FURTHER_KEYWORDS)


@of_kind("keywords")
def _check_further_keywords(value, name) -> None:
    refuse_unknown_further_keywords(checked_call_name(), value)


class IdentifyConceptDriftIssuesRCA(_DriftIssuesRCA):
    """Pipeline automatically finds segments in the data where there is concept drift
    """

    TYPE = "identify-concept-drift"

    @checks_arguments(encoders_fit("encoders", "base_dataset"), drift_measures=CONCEPT_DRIFT_MEASURE_FUNCTIONS,
                      features=COLUMN_NAMES_KEPT, **{**RCA_PIPELINE_CHECKS, "kwargs": _check_further_keywords})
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
            return RCAConceptDriftSegmentsStep(
                base_dataset=base_dataset, comparison_dataset=comparison_dataset, min_segment_size=size,
                threshold_lower=threshold_lower, threshold_upper=threshold_upper, threshold_lookup=threshold_lookup,
                ignore_upper=ignore_upper_threshold, ignore_lower=ignore_lower_threshold, encoders=encoders,
                drift_measures_list=drift_measures, features=features, find_most_granular=find_most_granular,
                **step_kwargs,
            )

        self._build(pipeline, store, base_dataset, min_segment_size, make_step, kwargs)
