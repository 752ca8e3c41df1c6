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

The leakage pipelines test every feature of every segment of the same rows against the target and
the protected attribute: `IdentifyLeakagePipeline` with one correlation function (the leakage scan),
`IdentifyTargetLeakagePipeline` and `IdentifyDemographicLeakagePipeline` with a measure chosen per pair
of column kinds (the target and demographic leakage scans). They also take over their parent
pipeline's model, and after a run each segment becomes a result segment tagged with the name of the
measure. Their findings stay in the store: the rows of every test ("target_leakage_data",
"demographic_leakage_data") and the leaking rows ("issues_summary").
"""
import numpy as np
import pandas as pd

from vaxo._validation import (CORRELATION_MEASURE, DATE_COLUMN_FIX, LEAKAGE_THRESHOLD, METRIC_FUNCTION,
                              METRIC_FUNCTIONS, PIPELINE_SEED, SEGMENT_ROWS, check_truth_value, checks_arguments,
                              float_values, function_check, held_dates, held_values, number_check, of_kind, or_none,
                              shown, unchecked)
from vaxo.measures import cramersv, pearsons, pointbiserial, rankbiserial
from vaxo.metrics import accuracy, true_pos_rate
from vaxo.model import DefaultRandomForestClassifier, check_model_wrapper, holds_fitted_model, require_fittable_input
from vaxo.pipeline import (FITTED_MODEL_WARNING, PARENT_PIPELINE, PIPELINE_FURTHER_KEYWORDS, STEPS, STORE, Pipeline,
                           _algorithm_walk, _first_visit)
from vaxo.pipeline_output import SegmentBuilder
from vaxo.pipelines.data_pipeline import BiasPipelineAccessors, StoreAccessors
from vaxo.pipelines.pipeline_steps import DemographicCustomMetricLeakageStep, TargetCustomMetricLeakageStep
from vaxo.pipelines.pipeline_steps.leakage_steps import AbstractCustomMetricLeakageStep
from vaxo.pipelines.steps import (
    DemographicLeakageStep,
    FitSegmentStep,
    GetGroupLabelStep,
    ProfilerStep,
    ProtectedStatsStep,
    RankBiasedSegmentsStep,
    TargetLeakageStep,
    GROUPINGS,
    check_cluster_count,
)
from vaxo.store import Store

__all__ = [
    "IdentifyBiasSources",
    "IdentifyDemographicLeakagePipeline",
    "IdentifyLeakagePipeline",
    "IdentifyTargetLeakagePipeline",
]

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
# The leakage pipelines segment by feature levels unless told otherwise ("cluster_level" forms nothing).
DEFAULT_LEAKAGE_GROUP_DEF = ["cluster_level", "feature_level"]

# The checks of the arguments of the bias-source and the leakage pipelines.
_GROUPINGS = GROUPINGS
_CLUSTER_LABELS = unchecked("a label per training row, the user's own groups")
_OWN_PIPELINE = dict(steps=STEPS, store=STORE, kwargs=PIPELINE_FURTHER_KEYWORDS)
_BIAS_SOURCE_CHECKS = dict(
    _OWN_PIPELINE, pipeline=PARENT_PIPELINE, identify_model=check_model_wrapper, train_model_segment=check_truth_value,
    fit_metrics=METRIC_FUNCTIONS, bias_metric=METRIC_FUNCTION, random_seed=PIPELINE_SEED,
    min_cluster_size=SEGMENT_ROWS, continuous_continuous_measure=CORRELATION_MEASURE,
    categorical_categorical_measure=CORRELATION_MEASURE, binary_continuous_measure=CORRELATION_MEASURE,
    categorical_continuous_measure=CORRELATION_MEASURE,
    cutoff=number_check("a share from 0 to 1 of the segments, such as 0.4 (those of the most biased share that favour "
                        "the privileged group are flagged)", minimum=0, maximum=1),
)
_LEAKAGE_CHECKS = dict(_OWN_PIPELINE, pipeline=PARENT_PIPELINE, nr_groups=check_cluster_count, group_def=_GROUPINGS,
                       random_seed=PIPELINE_SEED, group_threshold=SEGMENT_ROWS, cluster_labels=_CLUSTER_LABELS)
_MEASURE_CHECKS = dict(cont_cont_measure=CORRELATION_MEASURE, cat_cat_measure=CORRELATION_MEASURE,
                       cat_cont_measure=CORRELATION_MEASURE, binary_cont_measure=CORRELATION_MEASURE)
_ISSUE_METRIC = or_none(function_check("a correlation function whose result's element [0][1] is the measure",
                                       "numpy.corrcoef"))


def _identify_store(store, pipeline) -> Store:
    """The store of an identification pipeline: ``store``, else a new one whose reads fall back to
    ``pipeline``'s store; it holds the three metric dictionaries."""
    if not store:
        store = Store(parent_store=pipeline.store) if pipeline else Store()
    for item in ("computed_metrics", "protected_metrics", "diff_metrics"):
        store.set_default(item, {})
    return store


def _check_debias_pipeline(value, name) -> None:
    if not callable(getattr(value, "get_repaired_dataset", None)):
        raise TypeError(f"The {name!r} argument must be the DebiasPipeline whose repaired dataset to identify bias "
                        f"sources in. Got {type(value).__name__} instead.")


def _take_over_parent_model(pipeline) -> None:
    """Give ``pipeline``, and each of its steps that holds a model, the model of its parent pipeline."""
    parent = pipeline.parent
    if parent is not None and hasattr(parent, "model"):
        pipeline.log.info("Using parent model")
        pipeline.model = parent.model
        for element in pipeline.steps or []:
            if hasattr(element, "model"):
                element.model = pipeline.model


def require_numeric_features(features: pd.DataFrame, clustered: bool) -> None:
    """Refuse training features that the bias-source scan cannot measure: it describes every segment by
    the mean of each feature, so each must hold numbers; k-means clusters (``clustered``) also need a
    finite value in every row."""
    for name in features.columns:
        dates = held_dates(features[name])
        if dates is not None:
            msg = (
                f"The bias-source scan compares the means of the features of its segments, which needs "
                f"numbers, but the feature {shown(name)} holds {dates}. {DATE_COLUMN_FIX}"
            )
            raise ValueError(msg)
        try:
            values = float_values(features[name], str(name))
        except ValueError as error:
            msg = (
                f"The bias-source scan compares the means of the features of its segments, which needs "
                f"numbers, but the feature {shown(name)} holds {held_values(features[name])}. "
                "Encode it as numbers first, for example with vaxo.transforms.EncodeLabels or pandas.factorize."
            )
            raise ValueError(msg) from error
        missing = int(np.count_nonzero(np.isnan(values)))
        if clustered and missing:
            msg = (
                f"The bias-source scan clusters the training rows with k-means, which needs a value in every "
                f"row, but the feature {shown(name)} has {missing} missing values. Fill them or drop their "
                "rows first, or find the segments with auto=True, whose trees leave missing values out."
            )
            raise ValueError(msg)
        infinite = int(np.count_nonzero(np.isinf(values)))
        if clustered and infinite:
            msg = (
                f"The bias-source scan clusters the training rows with k-means, which needs finite values, but the "
                f"feature {shown(name)} has {infinite} infinite values (inf or -inf). Replace them with finite "
                "numbers or drop their rows first."
            )
            raise ValueError(msg)


class BiasSourcePipeline(BiasPipelineAccessors, Pipeline):
    """What the bias-source pipelines share: their model, metrics, store, accessors and parent model."""

    TYPE = "identify"
    # Whether the pipeline's own steps cluster the training rows with k-means; None for the steps of a caller.
    _clustered = None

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
        store = _identify_store(store, pipeline)
        Pipeline.__init__(self, steps=steps, store=store, parent_pipeline=pipeline, **kwargs)
        if holds_fitted_model(self.model):
            self.log.warning(FITTED_MODEL_WARNING)

    @classmethod
    @checks_arguments(debias_pipeline=of_kind("instance", of=("DebiasPipeline",))(
        lambda value, name: _check_debias_pipeline(value, name)),
                      identify_model=check_model_wrapper,
                      kwargs=unchecked("the keywords of the pipeline's constructor, which checks them"))
    def from_debias_pipeline(cls, debias_pipeline, identify_model=None, **kwargs):
        """A new pipeline of this class over the repaired dataset of a debias run (the newest).

        Its store reads everything but "dataset" from the debias pipeline's store; without
        ``identify_model`` it gets a new default model of its own.
        """
        store = Store(parent_store=debias_pipeline.store)
        store.dataset = debias_pipeline.get_repaired_dataset()
        return cls(pipeline=debias_pipeline.data_pipeline, identify_model=identify_model, store=store, **kwargs)

    def run(self):
        """Take over the parent pipeline's model, for the pipeline and its steps, refuse training rows that its
        own steps cannot measure, then run."""
        _take_over_parent_model(self)
        self._require_measurable_rows()
        super().run()

    def _require_measurable_rows(self) -> None:
        """Refuse, as the bias-source scan does, training features that the pipeline's own steps cannot measure
        and rows that the default model which they fit cannot take."""
        dataset = self.store.get("dataset", None)
        if dataset is None or self._clustered is None:
            return
        require_numeric_features(dataset.features_training, clustered=self._clustered)
        require_fittable_input(type(self).__name__, self.model, dataset, "its", "the pipeline")

    def get_issues(self):
        return self.run_result("issues_summary", "get_issues")

    def get_profile(self):
        return self.run_result("profiler_dataframe_top5", "get_profile")


class IdentifyBiasSources(BiasSourcePipeline):
    """Segments of the training rows by user labels, clusters or feature levels, tested for bias."""

    @checks_arguments(nr_groups=check_cluster_count, group_def=_GROUPINGS, cluster_labels=_CLUSTER_LABELS,
                      **_BIAS_SOURCE_CHECKS)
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
            group_def = group_def if group_def else DEFAULT_GROUP_DEF
            self._clustered = "unsupervised" in group_def
            steps = [
                GetGroupLabelStep(group_def=group_def, nr_groups=nr_groups, cluster_labels=cluster_labels),
                *self._common_steps(train_model_segment, cutoff, 1000, min_cluster_size),
            ]
        self._construct(steps, store, pipeline, kwargs)

    def get_algorithm_class_name(self):
        """The algorithm of the parent pipeline: this pipeline's own model only measures the segments."""
        with _first_visit(_algorithm_walk, self) as first:
            parent = self.parent if first else None
            return parent.get_algorithm_class_name() if parent is not None else None


# ------------------------------------------------------------------ leakage


class LeakagePipeline(StoreAccessors, Pipeline):
    """What the leakage pipelines share: their store, tag, accessors, and the segments of a run."""

    TYPE = "identify-feature-leak"
    TAG = "IdentifyDataLeakage"

    def _construct(self, steps, store, pipeline, kwargs) -> None:
        Pipeline.__init__(self, steps=steps, store=_identify_store(store, pipeline), parent_pipeline=pipeline,
                          **kwargs)
        self.add_tag(self.TAG)

    def run(self):
        """Take over the parent pipeline's model, for the pipeline and its steps, run, then add the segments."""
        _take_over_parent_model(self)
        super().run()
        self.save_segments()

    def save_segments(self) -> None:
        """Add one result segment per entry of the store's `segment_masks`, tagged with the measure's name."""
        store = self.store
        masks = store.segment_masks
        builder = SegmentBuilder()
        tags = self._segment_tags()
        for label, mask in masks.items():
            self.add_segment(builder.reset().add_name(label).add_tag(set(tags))
                             .add_business_rule(store.segment_business_rules[label]).add_mask(mask).build())

    def _segment_tags(self) -> set:
        raise NotImplementedError

    def get_profile(self):
        return self.run_result("profiler_dataframe_top5", "get_profile")

    def get_issues(self):
        """The leaking rows of the run."""
        return self.run_result("issues_summary", "get_issues")

    def get_issues_all(self):
        """The rows of every test: (target leakage rows, demographic leakage rows)."""
        return (self.run_result("target_leakage_data", "get_issues_all"),
                self.run_result("demographic_leakage_data", "get_issues_all"))


def _group_step(group_def, nr_groups, cluster_labels) -> GetGroupLabelStep:
    return GetGroupLabelStep(group_def=group_def if group_def else DEFAULT_LEAKAGE_GROUP_DEF, nr_groups=nr_groups,
                             cluster_labels=cluster_labels)


class IdentifyLeakagePipeline(LeakagePipeline):
    """Target and demographic leakage of every segment of the training rows, with one correlation function.

    ``issue_metric`` (NumPy's `corrcoef` by default) returns a correlation matrix whose element [0][1] is
    the measure; an absolute value above ``issue_threshold`` is a leak, reported as an issue in segments
    of at least ``group_threshold`` rows. The segments come from `GetGroupLabelStep` with ``group_def``,
    ``nr_groups`` and ``cluster_labels``; every result segment is tagged with the function's name.
    """

    @checks_arguments(issue_metric=_ISSUE_METRIC, issue_threshold=LEAKAGE_THRESHOLD, **_LEAKAGE_CHECKS)
    def __init__(
        self,
        pipeline: Pipeline = None,
        nr_groups: int = None,
        cluster_labels=None,
        group_def: list = DEFAULT_LEAKAGE_GROUP_DEF,
        steps: list = None,
        store: Store = None,
        issue_metric=None,
        random_seed: int = 4,
        issue_threshold: float = 0.9,
        group_threshold: int = 1000,
        **kwargs,
    ):
        issue_metric = issue_metric if issue_metric else np.corrcoef
        self.issue_metric = issue_metric
        self.random_seed = random_seed
        self.issue_threshold = issue_threshold
        self.group_threshold = group_threshold
        if not steps:
            tests = dict(issue_metric=issue_metric, issue_threshold=issue_threshold, group_threshold=group_threshold)
            steps = [_group_step(group_def, nr_groups, cluster_labels), TargetLeakageStep(**tests),
                     DemographicLeakageStep(**tests)]
        self._construct(steps, store, pipeline, kwargs)

    def _segment_tags(self) -> set:
        return {self.issue_metric.__name__}


class CustomMetricLeakagePipeline(LeakagePipeline):
    """One kind of leakage with a measure per pair of column kinds; its segments carry the measure's name."""

    STEP_CLASS = AbstractCustomMetricLeakageStep
    DATA_ITEM = ""

    def _build(self, pipeline, nr_groups, cluster_labels, group_def, steps, store, measures: dict, random_seed,
               threshold, group_threshold, kwargs) -> None:
        self.random_seed = random_seed
        self.issue_threshold = threshold
        self.group_threshold = group_threshold
        if not steps:
            self.label_step = _group_step(group_def, nr_groups, cluster_labels)
            self.leakage_step = self.STEP_CLASS(**measures, issue_threshold=threshold, group_threshold=group_threshold)
            steps = [self.label_step, self.leakage_step]
        self._construct(steps, store, pipeline, kwargs)

    def _segment_tags(self) -> set:
        # A pipeline given its own steps takes the measure of the last leakage step among them.
        step = getattr(self, "leakage_step", None)
        if step is None:
            found = [element for element in self.steps or [] if isinstance(element, AbstractCustomMetricLeakageStep)]
            step = found[-1] if found else None
        measure = None if step is None else step.issue_measure_used
        return set() if measure is None else {measure.__name__}

    def get_issues_all(self):
        """The rows of every test of the pipeline's kind of leakage."""
        return self.run_result(self.DATA_ITEM, "get_issues_all")


class IdentifyTargetLeakagePipeline(CustomMetricLeakagePipeline):
    """Target leakage of every segment of the training rows, with a measure per pair of column kinds.

    The four measures serve a continuous feature against a continuous target, a categorical one
    against a categorical target, a categorical against a continuous side, and a binary against a
    continuous side; an absolute value above ``leak_threshold`` is a leak, reported as an issue in
    segments of at least ``group_threshold`` rows. The store's item "dataset" may be any dataset.
    """

    STEP_CLASS = TargetCustomMetricLeakageStep
    DATA_ITEM = "target_leakage_data"

    @checks_arguments(leak_threshold=LEAKAGE_THRESHOLD, **_LEAKAGE_CHECKS, **_MEASURE_CHECKS)
    def __init__(
        self,
        pipeline: Pipeline = None,
        nr_groups: int = None,
        cluster_labels=None,
        group_def: list = DEFAULT_LEAKAGE_GROUP_DEF,
        steps: list = None,
        store: Store = None,
        cont_cont_measure=pearsons,
        cat_cat_measure=cramersv,
        cat_cont_measure=rankbiserial,
        binary_cont_measure=pointbiserial,
        random_seed: int = 4,
        leak_threshold: float = 0.9,
        group_threshold: int = 1000,
        **kwargs,
    ):
        measures = dict(cont_cont_measure=cont_cont_measure, cat_cat_measure=cat_cat_measure,
                        cat_cont_measure=cat_cont_measure, binary_cont_measure=binary_cont_measure)
        self._build(pipeline, nr_groups, cluster_labels, group_def, steps, store, measures, random_seed,
                    leak_threshold, group_threshold, kwargs)


class IdentifyDemographicLeakagePipeline(CustomMetricLeakagePipeline):
    """Demographic leakage of every segment of the training rows of a bias dataset, with a measure per
    pair of column kinds; the twin of `IdentifyTargetLeakagePipeline` against the protected attribute,
    whose threshold is ``issue_threshold``."""

    STEP_CLASS = DemographicCustomMetricLeakageStep
    DATA_ITEM = "demographic_leakage_data"

    @checks_arguments(issue_threshold=LEAKAGE_THRESHOLD, **_LEAKAGE_CHECKS, **_MEASURE_CHECKS)
    def __init__(
        self,
        pipeline: Pipeline = None,
        nr_groups: int = None,
        cluster_labels=None,
        group_def: list = DEFAULT_LEAKAGE_GROUP_DEF,
        steps: list = None,
        store: Store = None,
        cont_cont_measure=pearsons,
        cat_cat_measure=cramersv,
        cat_cont_measure=rankbiserial,
        binary_cont_measure=pointbiserial,
        random_seed: int = 4,
        issue_threshold: float = 0.9,
        group_threshold: int = 1000,
        **kwargs,
    ):
        measures = dict(cont_cont_measure=cont_cont_measure, cat_cat_measure=cat_cat_measure,
                        cat_cont_measure=cat_cont_measure, binary_cont_measure=binary_cont_measure)
        self._build(pipeline, nr_groups, cluster_labels, group_def, steps, store, measures, random_seed,
                    issue_threshold, group_threshold, kwargs)
