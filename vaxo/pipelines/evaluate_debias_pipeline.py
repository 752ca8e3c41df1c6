"""The debias evaluation pipeline: a debias run's bias-source findings before and after its repair.

An `EvaluateDebiasPipeline` wraps a finished `DebiasPipeline` that repaired its training data. Its default
step, `EvaluateSourcesBiasStep`, repeats the baseline and the identification on the debias run's repaired
dataset (the newest, as everywhere), with the model that the debias run refitted on it, and copies the
findings into this pipeline's own store. The
"_after_repair" accessors read that store; the "_before_repair" accessors read the debias pipeline's
store, afresh on every call. The bias parameters and the dataset come from the own store when the
caller's store holds them, else from the debias pipeline's store; the rows of an evaluated segment come
from the dataset that the evaluation segmented.
"""
from vaxo._validation import PIPELINE_SEED, checks_arguments, instance_check, missing_argument, or_none, unchecked
from vaxo.pipeline import PARENT_PIPELINE, PHASE, PIPELINE_FURTHER_KEYWORDS, STEPS, STORE, Pipeline
from vaxo.pipelines.data_pipeline import DataPipeline
from vaxo.pipelines.debias_pipeline import DebiasPipeline, EvaluateSourcesBiasStep, segment_all_labels, segment_rows
from vaxo.store import Store

__all__ = ["EvaluateDebiasPipeline"]

# The own store's initial items: placeholders until a run replaces them.
_INITIAL_LISTS = (
    "segment_masks",
    "segment_business_rules",
    "all_segment_labels",
    "repaired_datasets",
    "profiler_dataframe_clean",
    "profiler_dataframe_top5",
    "sampling_dataframe_clean",
    "proxy_dataframe_clean",
    "corr_dataframe_clean",
    "issues_dataframe_final",
    "issues_summary",
)
_INITIAL_DICTS = ("computed_metrics", "protected_metrics", "diff_metrics", "compared_pred_metrics")


class EvaluateDebiasPipeline(Pipeline):
    """Pipeline evaluates the results of the debias process from the DebiasPipeline.

    :param data_pipeline: source of the initial dataset, used as a baseline
    :type data_pipeline: DataPipeline
    :param debias_pipeline: the finished debias run to evaluate
    :type debias_pipeline: DebiasPipeline
    :param identify_pipeline: the identification to repeat on the repaired dataset
    :type identify_pipeline: Pipeline
    :param steps: identify and repair pipelines used to debias (default: one `EvaluateSourcesBiasStep`)
    :type steps: List[Union[Pipeline, Step]]
    :param store: the pipeline's store (default: a new store of its own, without parent)
    :type store: Store
    :param random_seed: seed offered to steps that read the pipeline's seed
    :type random_seed: int
    """

    TYPE = "evaluate-debias"

    @checks_arguments(data_pipeline=PARENT_PIPELINE, identify_pipeline=PHASE, random_seed=PIPELINE_SEED,
                      debias_pipeline=or_none(instance_check(DebiasPipeline,
                                                             "the DebiasPipeline whose run to evaluate")),
                      steps=STEPS, store=STORE, kwargs=PIPELINE_FURTHER_KEYWORDS)
    def __init__(
        self,
        data_pipeline: DataPipeline = None,
        debias_pipeline: DebiasPipeline = None,
        identify_pipeline: Pipeline = None,
        steps: list = None,
        store: Store = None,
        random_seed: int = 4,
        **kwargs,
    ):
        if not debias_pipeline:
            raise missing_argument("The debias_pipeline parameter cannot be None", "debias_pipeline")
        self.debias_pipeline = debias_pipeline
        self.data_pipeline = data_pipeline if data_pipeline else debias_pipeline.data_pipeline
        self.identify_pipeline = identify_pipeline if identify_pipeline else debias_pipeline.identify_pipeline
        self.random_seed = random_seed
        store = store if store else Store()
        steps = steps if steps else [EvaluateSourcesBiasStep()]
        for item in _INITIAL_LISTS:
            store.set_default(item, [])
        for item in _INITIAL_DICTS:
            store.set_default(item, {})
        super().__init__(steps=steps, store=store, parent_pipeline=debias_pipeline, **kwargs)

    def init_steps(self):
        """The steps are fixed at construction."""
        return None

    def _own_or_debias(self, item: str):
        """The own store's ``item`` when it holds one (a caller's store), else the debias pipeline's."""
        try:
            return getattr(self.store, item)
        except AttributeError:
            return getattr(self.debias_pipeline.store, item)

    def get_debias_params_all(self):
        """used to return all bias params artefacts in project"""
        return self._own_or_debias("bias_params")

    def get_dataset(self):
        return self._own_or_debias("dataset")

    def auto_debias(self):
        """The default place to generate a default debias pipeline; it does nothing."""
        return None

    def get_issues_list_after_repair(self):
        return self.run_result("issues_dataframe_final", "get_issues_list_after_repair")

    def get_issues_list_before_repair(self):
        return self.debias_pipeline.run_result("issues_dataframe_final", "get_issues_list_before_repair")

    def get_corr_summary_after_repair(self):
        return self.run_result("corr_dataframe_clean", "get_corr_summary_after_repair")

    def get_corr_summary_before_repair(self):
        return self.debias_pipeline.run_result("corr_dataframe_clean", "get_corr_summary_before_repair")

    def get_proxy_summary_after_repair(self):
        return self.run_result("proxy_dataframe_clean", "get_proxy_summary_after_repair")

    def get_proxy_summary_before_repair(self):
        return self.debias_pipeline.run_result("proxy_dataframe_clean", "get_proxy_summary_before_repair")

    def get_profiler_after_repair(self):
        return self.run_result("profiler_dataframe_clean", "get_profiler_after_repair")

    def get_profiler_before_repair(self):
        return self.debias_pipeline.run_result("profiler_dataframe_clean", "get_profiler_before_repair")

    def get_profiler_top5_after_repair(self):
        return self.run_result("profiler_dataframe_top5", "get_profiler_top5_after_repair")

    def get_profiler_top5_before_repair(self):
        return self.debias_pipeline.run_result("profiler_dataframe_top5", "get_profiler_top5_before_repair")

    def get_issues_summary_after_repair(self):
        return self.run_result("issues_summary", "get_issues_summary_after_repair")

    def get_issues_summary_before_repair(self):
        return self.debias_pipeline.run_result("issues_summary", "get_issues_summary_before_repair")

    def get_identify_segment_labels(self):
        """ Return segment labels from the Identify method ran on the repaired dataset"""
        return self.run_result("segment_masks", "get_identify_segment_labels")

    def get_identify_segment_all_labels(self):
        """Return all segment labels from the Identify method ran on the repaired dataset"""
        self.require_run("get_identify_segment_all_labels")
        return segment_all_labels(self.store)

    @checks_arguments(name=unchecked("the label of a segment of the identification"))
    def get_identify_segment_by_label(self, name):
        """Returns the rows in the dataset that were flagged by the Identify
        method ran on the repaired dataset based on segment label"""
        self.require_run("get_identify_segment_by_label")
        return segment_rows(self.store, name, self._segmented_dataset)

    def _segmented_dataset(self):
        """The dataset whose training rows the own store's masks cut: the own store's dataset when the
        caller's store holds one, else the debias run's repaired dataset, which the evaluation segmented."""
        try:
            return self.store.dataset
        except AttributeError:
            return self.debias_pipeline.get_repaired_dataset()
