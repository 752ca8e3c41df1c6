"""The bias-source identification pipeline: where in the training rows does the unfairness come from.

`IdentifyBiasSources` cuts the training rows of a bias dataset into segments (the user's labels,
k-means clusters or the levels of the categorical features), measures its segment model on every
segment, ranks the segments by the bias metric's privileged-minus-unprivileged difference (larger:
more biased against the unprivileged group), profiles them and tests their protected groups. The
segments, issues and aggregate issues of those tests are its result; its tables stay in its store.

It reads "dataset" and "bias_params" from a parent pipeline's store, normally a baseline
`DataPipeline`. Run as a phase of another pipeline (the identification phase of a `DebiasPipeline`)
it works in that pipeline's store and measures that pipeline's model, which it takes over, with
every step that holds a model, each time it runs.
"""
import numpy as np

from vaxo.measures import cramersv, pearsons, pointbiserial, rankbiserial
from vaxo.metrics import accuracy, true_pos_rate
from vaxo.model import DefaultRandomForestClassifier, holds_fitted_model
from vaxo.pipeline import FITTED_MODEL_WARNING, Pipeline, _algorithm_walk, _first_visit
from vaxo.pipelines.data_pipeline import BiasPipelineAccessors
from vaxo.pipelines.steps import (
    FitSegmentStep,
    GetGroupLabelStep,
    ProfilerStep,
    ProtectedStatsStep,
    RankBiasedSegmentsStep,
)
from vaxo.store import Store

__all__ = ["IdentifyBiasSources"]

# Issue kind -> (lower, upper) bounds that a bias-source pipeline documents; its steps hold their own.
BIAS_SOURCE_THRESHOLDS = {
    "proxy_issue": (0.0, 0.5),
    "correlation_issue": (0.0, 0.2),
    "skew_threshold": (0.0, 0.2),
    "limited_features_threshold": (0.0, 0.2),
    "sampling_threshold": (0.8, 1.0),
}
# The thresholds of the protected-group tests of the bias-source pipelines.
PROTECTED_STATS_THRESHOLDS = {
    "low_priv_sample_threshold": 0.8,
    "low_unpriv_sample_threshold": 0.8,
    "priv_skew_threshold": 0.2,
    "unpriv_skew_threshold": 0.2,
    "limited_features_threshold": 0.2,
    "correlation_threshold": 0.2,
    "proxy_threshold": 0.5,
}
PROFILER_SETTINGS = {"descriptive_metric": np.mean, "index_threshold": 20, "limited_features_threshold": 0.2}
DEFAULT_GROUP_DEF = ["unsupervised", "feature_level"]


class BiasSourcePipeline(BiasPipelineAccessors, Pipeline):
    """What the bias-source pipelines share: their model, metrics, store, accessors and parent model."""

    TYPE = "identify"

    def _set_fitting(self, identify_model, fit_metrics, bias_metric, random_seed) -> None:
        self.model = identify_model if identify_model else DefaultRandomForestClassifier()
        self.fit_metrics = fit_metrics if fit_metrics else [accuracy]
        self.bias_metric = bias_metric if bias_metric else true_pos_rate
        self.random_seed = random_seed
        self.thresholds = dict(BIAS_SOURCE_THRESHOLDS)

    def _set_measures(self, continuous_continuous_measure, categorical_categorical_measure,
                      binary_continuous_measure, categorical_continuous_measure) -> None:
        self.continuous_continuous_measure = continuous_continuous_measure
        self.categorical_categorical_measure = categorical_categorical_measure
        self.binary_continuous_measure = binary_continuous_measure
        self.categorical_continuous_measure = categorical_continuous_measure

    def _measures(self) -> dict:
        names = ("continuous_continuous_measure", "categorical_categorical_measure", "binary_continuous_measure",
                 "categorical_continuous_measure")
        return {name: getattr(self, name) for name in names}

    def _common_steps(self, train_model_segment, cutoff, profile_group_threshold, min_cluster_size) -> list:
        """The steps after the segmentation: fit per segment, ranking, profile and protected groups."""
        return [
            FitSegmentStep(model=self.model, fit_metrics=self.fit_metrics, bias_metric=self.bias_metric,
                           train_model_segment=train_model_segment),
            RankBiasedSegmentsStep(cutoff=cutoff),
            ProfilerStep(group_threshold=profile_group_threshold, **PROFILER_SETTINGS),
            ProtectedStatsStep(group_threshold=min_cluster_size, **PROTECTED_STATS_THRESHOLDS, **self._measures()),
        ]

    def _construct(self, steps, store, pipeline, kwargs) -> None:
        if not store:
            store = Store(parent_store=pipeline.store) if pipeline else Store()
        for item in ("computed_metrics", "protected_metrics", "diff_metrics"):
            store.set_default(item, {})
        Pipeline.__init__(self, steps=steps, store=store, parent_pipeline=pipeline, **kwargs)
        if holds_fitted_model(self.model):
            self.log.warning(FITTED_MODEL_WARNING)

    @classmethod
    def from_debias_pipeline(cls, debias_pipeline, identify_model=None, **kwargs):
        """A new pipeline of this class over the newest repaired dataset of a debias run.

        Its store reads everything but "dataset" from the debias pipeline's store; without
        ``identify_model`` it gets a new default model of its own.
        """
        store = Store(parent_store=debias_pipeline.store)
        store.dataset = debias_pipeline.store.repaired_datasets[-1]
        return cls(pipeline=debias_pipeline.data_pipeline, identify_model=identify_model, store=store, **kwargs)

    def run(self):
        """Take over the parent pipeline's model, for the pipeline and its steps, then run."""
        parent = self.parent
        if parent is not None and hasattr(parent, "model"):
            self.log.info("Using parent model")
            self.model = parent.model
            for element in self.steps or []:
                if hasattr(element, "model"):
                    element.model = self.model
        super().run()

    def get_issues(self):
        return self.store.issues_summary

    def get_profile(self):
        return self.store.profiler_dataframe_top5


class IdentifyBiasSources(BiasSourcePipeline):
    """Segments of the training rows by user labels, clusters or feature levels, tested for bias."""

    def __init__(
        self,
        pipeline: Pipeline = None,
        identify_model=None,
        train_model_segment: bool = False,
        nr_groups: int = None,
        cluster_labels=None,
        group_def: list = DEFAULT_GROUP_DEF,
        steps: list = None,
        store: Store = None,
        fit_metrics: list = None,
        bias_metric=None,
        cutoff: float = 0.4,
        random_seed: int = 4,
        continuous_continuous_measure=pearsons,
        categorical_categorical_measure=cramersv,
        binary_continuous_measure=pointbiserial,
        categorical_continuous_measure=rankbiserial,
        min_cluster_size: int = 1000,
        **kwargs,
    ):
        self._set_fitting(identify_model, fit_metrics, bias_metric, random_seed)
        self._set_measures(continuous_continuous_measure, categorical_categorical_measure,
                           binary_continuous_measure, categorical_continuous_measure)
        if not steps:
            steps = [
                GetGroupLabelStep(group_def=group_def if group_def else DEFAULT_GROUP_DEF, nr_groups=nr_groups,
                                  cluster_labels=cluster_labels),
                *self._common_steps(train_model_segment, cutoff, 1000, min_cluster_size),
            ]
        self._construct(steps, store, pipeline, kwargs)

    def get_algorithm_class_name(self):
        """The algorithm of the parent pipeline: this pipeline's own model only measures the segments."""
        with _first_visit(_algorithm_walk, self) as first:
            parent = self.parent if first else None
            return parent.get_algorithm_class_name() if parent is not None else None
