"""The debias pipeline: identification and repair phases on top of a baseline run, and what the repair changed.

A `DebiasPipeline` wraps a baseline `DataPipeline`. Its store is a child of the baseline's store, so the
phases and steps read the baseline's dataset and bias parameters and file their metric lists beside the
baseline's, under the debias pipeline's name. Its step list is fixed at construction from the
identification and repair pipelines it is given: the identification phase first, then the repair phase,
then the steps that refit the model on the newest repaired dataset, measure it, compare its predictions
with the baseline's and compute the KPIs.

The debias pipeline starts every run from the baseline's model wrapper and refits only a copy of it,
so the baseline's model, and the predictions the comparison takes from it, are never changed by a debias
run. Its KPIs are its own store item "kpis"; the baseline's figures are read from the baseline's store
as the reference of the decreases.

"The repaired dataset" of a debias run is the newest of its store's "repaired_datasets", wherever it is
read: by the refit, metric, change and KPI steps, by `get_repaired_dataset`, by `EvaluateSourcesBiasStep`
and by the identification pipelines made from a debias run.

`EvaluateSourcesBiasStep` repeats a finished debias run's baseline and identification on its repaired
dataset, with the model that the run refitted on it and the same settings, and copies the findings into
the store of the pipeline that runs it (an `EvaluateDebiasPipeline`), filing the metrics under that
pipeline's name.
"""
from typing import List

import pandas as pd

from vaxo._validation import (METRIC_FUNCTIONS, PIPELINE_SEED, check_truth_value, checks_arguments, instance_check,
                              missing_argument, or_none, unchecked)
from vaxo.metrics import true_pos_rate
from vaxo.model import copy_model, holds_fitted_model
from vaxo.pipeline import FITTED_MODEL_WARNING, PHASE, PIPELINE_FURTHER_KEYWORDS, STEPS, STORE, Pipeline, Step
from vaxo.pipelines.data_pipeline import BiasPipelineAccessors, DataPipeline
from vaxo.pipelines.steps import (
    NOT_REFITTED,
    CalculateMetricsStep,
    CalculatePipelineChangeStatsStep,
    CalculateRepairedMetricsStep,
    DebiasPipelineKPIsStep,
    FitModelStep,
    FitRepairedModelStep,
    baseline_kpis_made,
)
from vaxo.store import Store

__all__ = ["DebiasPipeline", "EvaluateSourcesBiasStep"]

# The thresholds that the reports explain, in order, with their definitions.
THRESHOLD_DEFINITIONS = {
    "index_threshold": "%, used in profiler method: if a group indexes for a feature above this threshold "
                       "relative to the average, then it is highlighted as such",
    "limited_features_threshold": "ratio, used in IdentifyBiasSources pipeline: if the true positive rate for "
                                  "unprivileged class is lower than that for the privileged class by more than "
                                  "this threshold, then issue detected",
    "group_threshold": "integer, used in IdentifyBiasSources pipeline: if the group volume is lower than this "
                       "threshold, then any findings for this group are inconclusive",
    "low_priv_sample_threshold": "ratio, used in IdentifyBiasSources pipeline: if the % volume of privileged "
                                 "class in this group is outside this threshold then issue found",
    "low_unpriv_sample_threshold": "ratio, used in IdentifyBiasSources pipeline: if the % volume of unprivileged "
                                   "class in this group is outside this threshold then issue found",
    "priv_skew_threshold": "ratio, Used in IdentifyBiasSources pipeline: if the % volume positive unprivileged "
                           "out of total unprivileged vs. its privileged equivalent is outside this threshold of "
                           "difference then issue found",
    "unpriv_skew_threshold": "ratio, Used in IdentifyBiasSources pipeline: if the % volume positive privileged "
                             "out of total privileged vs. its unprivileged equivalent is outside this threshold of "
                             "difference then issue found",
    "correlation_threshold": "ratio, Used in IdentifyBiasSources pipeline: if correlation between feature and "
                             "target for unprivileged group vs. privileged group outside this threshold then issue "
                             "identified, see docs",
    "proxy_threshold": "ratio, Used in IdentifyBiasSources pipeline: if correlation between feature and "
                       "demographic outside this threshold then feature possible proxy for demographic, see docs",
}
# The steps whose recorded thresholds the reports explain.
THRESHOLD_STEPS = ("ProfilerStep", "ProtectedStatsStep")

_NO_MASKS = "there is no mask available for the segment"
_NO_SEGMENT_MASK = "There is no mask available for the segment"


def segment_all_labels(store: Store) -> list:
    """The store's list of identification segment labels itself."""
    try:
        return store.all_segment_labels
    except AttributeError:
        raise AttributeError(_NO_MASKS)


def segment_rows(store: Store, name, segmented_dataset=None):
    """The training features, target and protected values of the identification segment ``name``.

    The rows come from ``segmented_dataset()``, the dataset whose training rows the store's masks cut
    (by default the store's "dataset").
    """
    if name not in store.all_segment_labels:
        raise ValueError(f"{name} not in the segments definedby the identify method")
    if segmented_dataset is None:
        def segmented_dataset():
            return store.dataset
    try:
        mask = store.segment_masks[name]
        return (
            segmented_dataset().features_training[mask],
            segmented_dataset().target_training[mask],
            segmented_dataset().protected_training[mask],
        )
    except AttributeError:
        raise AttributeError(_NO_SEGMENT_MASK)


# The check of the baseline that a debias pipeline builds on.
DATA_PIPELINE = or_none(instance_check(
    DataPipeline, "a DataPipeline, such as DataPipeline(dataset=..., bias_params=...), whose run the debias pipeline "
                  "builds on"))


class DebiasPipeline(BiasPipelineAccessors, Pipeline):
    """Identification and repair phases on a baseline run, and the change that the repair makes."""

    TYPE = "debias"

    @checks_arguments(data_pipeline=DATA_PIPELINE, metrics=METRIC_FUNCTIONS, identify_pipeline=PHASE,
                      repair_pipeline=PHASE, random_seed=PIPELINE_SEED, refit=check_truth_value, store=STORE,
                      steps=STEPS, kwargs=PIPELINE_FURTHER_KEYWORDS)
    def __init__(
        self,
        data_pipeline: DataPipeline = None,
        metrics: List = None,
        store: Store = None,
        steps: list = None,
        identify_pipeline: Pipeline = None,
        repair_pipeline: Pipeline = None,
        random_seed: int = 4,
        refit: bool = False,
        **kwargs,
    ):
        self.metrics = metrics if metrics else [true_pos_rate]
        if data_pipeline is None:
            raise missing_argument("The DebiasPipeline needs a DataPipeline object that stores the dataset to be "
                                   "evaluated", "data_pipeline")
        if store is not None and store is data_pipeline.store:
            raise ValueError(
                "The DebiasPipeline needs a store of its own: the 'store' given is the store of its DataPipeline, "
                "whose model results and KPIs the debias run must not overwrite."
            )
        self.model = data_pipeline.get_model()
        self.random_seed = random_seed
        self.data_pipeline = data_pipeline
        self.identify_pipeline = identify_pipeline
        self.repair_pipeline = repair_pipeline
        store = store if store else Store(parent_store=data_pipeline.store)
        steps = self._step_list(store, steps, refit)
        store.set_default("repaired_datasets", [])
        store.set_default("thresholds", [])
        for item in ("computed_metrics", "protected_metrics", "diff_metrics", "compared_pred_metrics"):
            store.set_default(item, {})
        # The debias figures go to a dictionary of the debias store; the baseline's stay as they are.
        kpis = store.get("kpis", None)
        if kpis is None or kpis is data_pipeline.store.get("kpis", None):
            store.kpis = {}
        super().__init__(steps=steps, store=store, parent_pipeline=data_pipeline, **kwargs)
        for phase in (identify_pipeline, repair_pipeline):
            if isinstance(phase, Pipeline) and not phase.parent_id:
                phase.parent_id = self.id
        self.add_tag("debias pipeline")
        if holds_fitted_model(self.model):
            self.log.warning(FITTED_MODEL_WARNING)

    def _step_list(self, store: Store, steps, refit: bool):
        """The step list that the given identification and repair pipelines call for."""
        identify, repair = self.identify_pipeline, self.repair_pipeline
        if repair is not None:
            repaired_steps = [
                FitRepairedModelStep(),
                CalculateRepairedMetricsStep(),
                CalculatePipelineChangeStatsStep(baseline_pipeline=self.data_pipeline),
            ]
            if identify is None:
                return [repair, *repaired_steps]
            return [identify, repair, *repaired_steps, DebiasPipelineKPIsStep()]
        if identify is None:
            return steps
        dataset = store.dataset
        return [
            identify,
            FitModelStep(dataset.features_training, dataset.target_training, refit=refit),
            CalculateMetricsStep(
                x=dataset.features_validation,
                pred=None,
                label=dataset.target_validation,
                protected=dataset.protected_validation,
                bias_params=store.bias_params,
                metrics=self.metrics,
            ),
            DebiasPipelineKPIsStep(),
        ]

    def init_steps(self):
        """Start the run from the baseline's model as it is now; the step list is fixed at construction. A run
        without steps, or whose KPIs would be compared with a baseline run that made none, is refused first."""
        if not self.steps:
            raise ValueError("The DebiasPipeline has nothing to run: give it an identify_pipeline, a repair_pipeline "
                             "or steps=[...].")
        if any(isinstance(step, DebiasPipelineKPIsStep) for step in self.steps) and not baseline_kpis_made(
                self.data_pipeline):
            msg = (f"The DebiasPipeline compares its KPIs with those of the run of its DataPipeline "
                   f"{self.data_pipeline.name}, which has made none: run the DataPipeline first "
                   "(data_pipeline.run()), then the DebiasPipeline.")
            raise ValueError(msg)
        self.model = self.data_pipeline.get_model()
        # Until a fitting step of this run says otherwise, the model is as the run asks, whatever the
        # baseline's own fit recorded.
        setattr(self.store, NOT_REFITTED, False)

    def model_to_fit(self):
        """The wrapper that this pipeline's steps fit: a copy of the baseline's model, made when first needed,
        so that a refit never reaches the baseline."""
        if self.model is self.data_pipeline.get_model():
            self.model = copy_model(self.model)
        return self.model

    def get_repaired_dataset(self):
        """The repaired dataset of the run: the newest of the store's "repaired_datasets", the one that the
        refit, the repaired metrics and the KPIs use. `IndexError` when there is none."""
        self.require_run("get_repaired_dataset")
        datasets = self.store.repaired_datasets
        if not datasets:
            raise IndexError(
                "There is no repaired dataset: run the debias pipeline with a repair pipeline that resamples "
                "at least one segment."
            )
        return datasets[-1]

    def get_profiler(self):
        return self.run_result("profiler_dataframe_clean", "get_profiler")

    def get_profiler_top5(self):
        return self.run_result("profiler_dataframe_top5", "get_profiler_top5")

    def get_issues_summary(self):
        return self.run_result("issues_summary", "get_issues_summary")

    def get_issues_list(self):
        return self.run_result("issues_dataframe_final", "get_issues_list")

    def get_sampling_summary(self):
        return self.run_result("sampling_dataframe_clean", "get_sampling_summary")

    def get_proxy_summary(self):
        return self.run_result("proxy_dataframe_clean", "get_proxy_summary")

    def get_corr_summary(self):
        return self.run_result("corr_dataframe_clean", "get_corr_summary")

    def get_kpis(self):
        return self.run_result("kpis", "get_kpis")

    def get_thresholds(self) -> pd.DataFrame:
        """Returns a user friendly dataframe"""
        self.require_run("get_thresholds")
        used = {}
        for step_name, threshold, value in self.store.thresholds:
            if step_name in THRESHOLD_STEPS and threshold in THRESHOLD_DEFINITIONS:
                used[(threshold, value)] = None
        values = pd.DataFrame(list(used), columns=["threshold", "value"])
        definitions = pd.DataFrame(list(THRESHOLD_DEFINITIONS.items()), columns=["threshold", "definition"])
        return values.merge(definitions, how="left", on="threshold")

    def get_thresholds_json(self) -> str:
        self.require_run("get_thresholds_json")
        return self.get_thresholds().to_json(orient="split")

    def get_identify_segment_all_labels(self):
        self.require_run("get_identify_segment_all_labels")
        return segment_all_labels(self.store)

    @checks_arguments(name=unchecked("the label of a segment of the identification"))
    def get_identify_segment_by_label(self, name):
        """Returns the rows in the dataset that were flagged by an identify
        method from the training dataset based on the segment label"""
        self.require_run("get_identify_segment_by_label")
        return segment_rows(self.store, name)


# The items that the source-bias evaluation copies from the repeated run, in copying order.
EVALUATED_ITEMS = (
    "segment_masks",
    "all_segment_labels",
    "repaired_datasets",
    "profiler_dataframe_clean",
    "profiler_dataframe_top5",
    "sampling_dataframe_clean",
    "proxy_dataframe_clean",
    "corr_dataframe_clean",
    "issues_dataframe_final",
    "issues_summary",
    "computed_metrics",
    "diff_metrics",
    "protected_metrics",
)
_EVALUATED_METRICS = ("computed_metrics", "diff_metrics", "protected_metrics")


class EvaluateSourcesBiasStep(Step):
    """Apply an identify method on a repaired dataset"""

    def execute(self, log, pipeline):
        evaluated = pipeline.debias_pipeline
        identify = pipeline.identify_pipeline
        if identify is None:
            raise ValueError(
                "The evaluation needs an identify pipeline to repeat on the repaired dataset: give one as "
                "'identify_pipeline' or evaluate a debias pipeline that has one."
            )
        repaired_dataset = evaluated.get_repaired_dataset()
        baseline = pipeline.data_pipeline
        # The figures after repair are those of the model that the evaluated run refitted on the
        # repaired data (its own copy), not of the baseline's model, fitted before the repair.
        data_pipeline = DataPipeline(
            dataset=repaired_dataset,
            bias_params=baseline.store.bias_params,
            model=evaluated.get_model(),
            metrics=baseline.metrics,
            encoder=baseline.encoder,
            record_to_db=False,
        )
        data_pipeline.run()
        debias = DebiasPipeline(data_pipeline=data_pipeline, metrics=evaluated.metrics, identify_pipeline=identify,
                                record_to_db=False)
        # The identification runs as a phase of the new debias pipeline and takes over its model.
        identify.parent_id = debias.id
        try:
            encoder = evaluated.store.encoder
        except AttributeError:
            pass
        else:
            debias.store.encoder = encoder
        debias.run()
        for item in EVALUATED_ITEMS:
            setattr(pipeline.store, item, getattr(debias.store, item))
        for item in _EVALUATED_METRICS:
            metrics = getattr(pipeline.store, item)
            metrics[pipeline.name] = metrics[debias.name]
            del metrics[debias.name]
