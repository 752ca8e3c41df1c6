"""The repair pipeline: steps that rebalance the training rows of segments into repaired datasets.

A `RepairResamplePipeline` runs resampling steps, by default one `ResampleUnbiasedSegmentsStep` (every
segment that the identification did not flag as biased, ratio 1). It is meant to run as the repair phase
of a `DebiasPipeline`, on that pipeline's store, after the identification phase has left its segments
there; the repaired datasets it makes are appended to the store's "repaired_datasets". The resampling
steps draw with this pipeline's `random_seed`, so equal inputs give equal repaired rows.
"""
from vaxo._validation import METRIC_FUNCTIONS, PIPELINE_SEED, checks_arguments
from vaxo.pipeline import PARENT_PIPELINE, PIPELINE_FURTHER_KEYWORDS, STEPS, STORE, Pipeline
from vaxo.pipelines.data_pipeline import StoreAccessors
from vaxo.pipelines.steps import ResampleUnbiasedSegmentsStep
from vaxo.store import Store

__all__ = ["RepairResamplePipeline"]


class RepairResamplePipeline(StoreAccessors, Pipeline):
    TYPE = "repair"

    @checks_arguments(pipeline=PARENT_PIPELINE, random_seed=PIPELINE_SEED, steps=STEPS, store=STORE,
                      debias_metrics=METRIC_FUNCTIONS, kwargs=PIPELINE_FURTHER_KEYWORDS)
    def __init__(self, pipeline: Pipeline = None, steps: list = None, store: Store = None, debias_metrics=None,
                 random_seed: int = 4, **kwargs):
        self.debias_metrics = debias_metrics
        self.random_seed = random_seed
        if not store:
            store = Store(parent_store=pipeline.store) if pipeline else Store()
        for item in ("computed_metrics", "protected_metrics", "diff_metrics"):
            store.set_default(item, {})
        if not steps:
            steps = [ResampleUnbiasedSegmentsStep(ratio_resample=1)]
        super().__init__(steps=steps, store=store, parent_pipeline=pipeline, **kwargs)

    def get_debias_params_all(self):
        """used to return all bias params artefacts in project"""
        return []

    def auto_debias(self):
        """The default place to generate a default debias pipeline; it does nothing."""
        return None
