"""The automatic bias-source identification pipeline: segments found by the recursive issue trees.

`IdentifyBiasSourcesAuto` is the twin of `IdentifyBiasSources` that is not told how to group the
training rows: proxy, correlation and skew issue trees cut them into segments (the valid nodes of
every tree, or one segment "All" when no tree finds any), and the same steps then measure, rank,
profile and test the segments. Its four correlation measures go to the trees and to the
protected-group tests; `min_cluster_size` is the smallest segment of the trees, the profile and
the tests. Like its twin it takes over its parent pipeline's model, with every step that holds a
model, each time it runs, so it measures and reports the model of the run it is part of.

`IdentifyFeatureLeakPipelineAuto` tests the segments of the issue trees for target and demographic
leakage with one correlation function. It keeps the base pipeline's run: no model of its own, and no
result segments (the segments stay in the store and name the issues).
"""
import numpy as np

from vaxo._validation import PIPELINE_SEED, checks_arguments
from vaxo.measures import cramersv, pearsons, pointbiserial, rankbiserial
from vaxo.pipeline import PARENT_PIPELINE, Pipeline
from vaxo.pipelines.identify_pipeline import (_BIAS_SOURCE_CHECKS, _ISSUE_METRIC, _OWN_PIPELINE, BiasSourcePipeline,
                                             LeakagePipeline)
from vaxo.pipelines.steps import DemographicLeakageStep, GetTreeSegmentLabelStep, TargetLeakageStep
from vaxo.store import Store

__all__ = ["IdentifyBiasSourcesAuto", "IdentifyFeatureLeakPipelineAuto"]


class IdentifyBiasSourcesAuto(BiasSourcePipeline):
    """Segments of the training rows found by issue trees, tested for bias."""

    @checks_arguments(**_BIAS_SOURCE_CHECKS)
    def __init__(
        self,
        pipeline: Pipeline = None,
        identify_model=None,
        train_model_segment: bool = False,
        steps: list = None,
        store: Store = None,
        fit_metrics: list = None,
        bias_metric=None,
        cutoff: float = 0.4,
        random_seed: int = 4,
        min_cluster_size: int = 1000,
        continuous_continuous_measure=pearsons,
        categorical_categorical_measure=cramersv,
        binary_continuous_measure=pointbiserial,
        categorical_continuous_measure=rankbiserial,
        **kwargs,
    ):
        self._set_measures(continuous_continuous_measure, categorical_categorical_measure,
                           binary_continuous_measure, categorical_continuous_measure)
        self._set_fitting(identify_model, fit_metrics, bias_metric, random_seed)
        if not steps:
            self._clustered = False
            steps = [
                GetTreeSegmentLabelStep(proxy_threshold=0.5, skew_threshold=0.2, correlation_threshold=0.2,
                                        group_threshold=min_cluster_size, max_tree_depth=5, **self._measures()),
                *self._common_steps(train_model_segment, cutoff, min_cluster_size, min_cluster_size),
            ]
        self._construct(steps, store, pipeline, kwargs)


class IdentifyFeatureLeakPipelineAuto(LeakagePipeline):
    """Target and demographic leakage of the segments that issue trees find in the training rows.

    Both leakage steps use ``issue_metric`` (NumPy's `corrcoef` by default) with the threshold 0.9 and
    segments of at least 1,000 rows. It runs as a phase of a pipeline that holds the dataset and the
    bias parameters, such as a debias pipeline on a baseline.
    """

    TYPE = "identify-feature-leak-auto"
    TAG = "IdentifyDataLeakageAuto"

    @checks_arguments(pipeline=PARENT_PIPELINE, issue_metric=_ISSUE_METRIC, random_seed=PIPELINE_SEED, **_OWN_PIPELINE)
    def __init__(self, pipeline: Pipeline = None, steps: list = None, store: Store = None, issue_metric=None,
                 random_seed: int = 4, **kwargs):
        issue_metric = issue_metric if issue_metric else np.corrcoef
        self.issue_metric = issue_metric
        self.random_seed = random_seed
        if not steps:
            tests = dict(issue_metric=issue_metric, issue_threshold=0.9, group_threshold=1000)
            steps = [
                GetTreeSegmentLabelStep(proxy_threshold=0.6, skew_threshold=0.2, correlation_threshold=0.2,
                                        group_threshold=1000, max_tree_depth=5),
                TargetLeakageStep(**tests),
                DemographicLeakageStep(**tests),
            ]
        self._construct(steps, store, pipeline, kwargs)

    def run(self):
        """The base run: the steps in order, no model taken over and no result segments."""
        Pipeline.run(self)
