"""Checks of the repair pipeline, the debias evaluation pipeline and its source-bias evaluation step.

The end-to-end checks run the bias-source identification, a resampling repair and the evaluation over
the smaller adult sample with a logistic regression, so every model fit is quick.
"""
import re

import pytest
from sklearn.linear_model import LogisticRegression

from vaxo.metrics import accuracy, true_pos_rate
from vaxo.model import Model
from vaxo.pipeline import NotRunError, Pipeline, PipelineState, Step
from vaxo.pipelines import (
    DataPipeline,
    DebiasPipeline,
    EvaluateDebiasPipeline,
    EvaluateSourcesBiasStep,
    IdentifyBiasSources,
    RepairResamplePipeline,
)
from vaxo.pipelines.steps import ResampleBiasedSegmentsStep, ResampleUnbiasedSegmentsStep
from vaxo.store import Store

from .test_pipeline import _bias_dataset, adult_data_sampled

pytestmark = [pytest.mark.filterwarnings("ignore:X has feature names:UserWarning"),
              pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")]


def _model():
    return Model(model_architecture=LogisticRegression(max_iter=500))


def _baseline():
    dataset, bias_params, encoders = _bias_dataset(*adult_data_sampled())
    baseline = DataPipeline(dataset=dataset, bias_params=bias_params, encoder=encoders, model=_model(),
                            metrics=[accuracy, true_pos_rate])
    baseline.run()
    return baseline


class _Nothing(Step):
    """A step that finds nothing."""

    def execute(self, log, pipeline, **kwargs):
        pass


def _debias_run(repair=None):
    identify = IdentifyBiasSources(nr_groups=4, group_def=["unsupervised"], min_cluster_size=100)
    repair = repair if repair is not None else RepairResamplePipeline(steps=[ResampleUnbiasedSegmentsStep()])
    debias = DebiasPipeline(_baseline(), metrics=[accuracy, true_pos_rate], identify_pipeline=identify,
                            repair_pipeline=repair)
    debias.run()
    assert debias.state == PipelineState.COMPLETE
    return debias


# ------------------------------------------------------------------ the repair pipeline


def test_repair_pipeline_defaults_and_given_steps():
    repair = RepairResamplePipeline()
    (step,) = repair.steps
    assert type(step) is ResampleUnbiasedSegmentsStep and step.ratio_resample == 1 and step.feature_list is None
    assert (repair.TYPE, repair.random_seed, repair.debias_metrics, repair.parent_id) == ("repair", 4, None, None)
    assert [getattr(repair.store, item) for item in ("computed_metrics", "protected_metrics", "diff_metrics")] == [
        {}, {}, {}]
    assert type(RepairResamplePipeline(steps=[]).steps[0]) is ResampleUnbiasedSegmentsStep
    given = [ResampleBiasedSegmentsStep(ratio_resample=1)]
    assert RepairResamplePipeline(steps=given).steps is given
    assert repair.get_debias_params_all() == [] and repair.get_debias_params_all() is not repair.get_debias_params_all()


def test_repair_pipeline_store_chain():
    parent = Pipeline(steps=[])
    parent.store.dataset = "dataset"
    parent.store.computed_metrics = {"parent": []}
    repair = RepairResamplePipeline(pipeline=parent)
    assert repair.get_dataset() == "dataset" and repair.parent_id == parent.id
    assert repair.store.computed_metrics is parent.store.computed_metrics
    assert repair.store.protected_metrics == {} and parent.store.get("protected_metrics", None) is None
    store = Store()
    given = RepairResamplePipeline(pipeline=parent, store=store)
    assert given.store is store and store.get("dataset", None) is None and given.parent_id == parent.id


def test_repair_pipeline_runs_on_the_debias_store_with_its_own_seed():
    repair = RepairResamplePipeline(steps=[ResampleUnbiasedSegmentsStep()], random_seed=7)
    debias = _debias_run(repair)
    assert repair.store is debias.store and repair.parent_id == debias.id
    store = debias.store
    (repaired,) = store.repaired_datasets
    selected = [label for label in dict.fromkeys(store.all_segment_labels)
                if label not in store.biased_segment_labels]
    assert selected and list(store.resampling_indx) == selected
    # The refit and the KPIs used the repaired dataset.
    assert debias.get_repaired_dataset() is repaired and debias.get_kpis()["nr_issues_found"] >= 0
    assert ("ResampleUnbiasedSegmentsStep", "ratio_resample", 1) in store.thresholds
    # Drawn with the repair pipeline's seed: the same run with seed 4 draws other rows.
    other = _debias_run(RepairResamplePipeline(steps=[ResampleUnbiasedSegmentsStep()], random_seed=4))
    assert other.store.all_segment_labels == store.all_segment_labels
    assert not repaired.features_training.equals(other.get_repaired_dataset().features_training)


def test_debias_run_whose_repair_resamples_nothing_completes(caplog):
    # Every segment flagged: the unbiased resampling has nothing to do and the refit finds no dataset.
    class _FlagAll(Step):
        def execute(self, log, pipeline, **kwargs):
            pipeline.store.biased_segment_labels = list(pipeline.store.all_segment_labels)

    debias = _debias_run(RepairResamplePipeline(steps=[_FlagAll(), ResampleUnbiasedSegmentsStep()]))
    assert debias.store.repaired_datasets == []
    assert any("no repaired dataset is made" in record.getMessage() for record in caplog.records)
    with pytest.raises(IndexError, match="There is no repaired dataset"):
        debias.get_repaired_dataset()


# ------------------------------------------------------------------ the evaluation pipeline


def test_evaluation_pipeline_refusal_and_construction():
    for arguments in ({}, {"debias_pipeline": None}):
        with pytest.raises(ValueError) as refused:
            EvaluateDebiasPipeline(**arguments)
        assert str(refused.value) == ("The debias_pipeline parameter cannot be None. Give it as the 'debias_pipeline' "
                                      "argument.")
    baseline = _baseline()
    identify = Pipeline(steps=[])
    debias = DebiasPipeline(baseline, identify_pipeline=identify)
    evaluation = EvaluateDebiasPipeline(debias_pipeline=debias)
    assert evaluation.data_pipeline is baseline and evaluation.identify_pipeline is identify
    other_baseline, other_identify = Pipeline(steps=[]), Pipeline(steps=[])
    explicit = EvaluateDebiasPipeline(other_baseline, debias, other_identify, steps=[], random_seed=9)
    assert explicit.data_pipeline is other_baseline and explicit.identify_pipeline is other_identify
    assert explicit.random_seed == 9 and type(explicit.steps[0]) is EvaluateSourcesBiasStep
    given = [EvaluateSourcesBiasStep()]
    assert EvaluateDebiasPipeline(debias_pipeline=debias, steps=given).steps is given
    assert evaluation.parent_id == debias.id and re.fullmatch(r"EvaluateDebiasPipeline\d{4}", evaluation.name)
    assert evaluation.store.issues_summary == [] and evaluation.store.issues_summary is not explicit.store.issues_summary
    # Its results are placeholders until it runs, and are not handed out as a run that found nothing.
    for read in (evaluation.get_issues_list_after_repair, evaluation.get_metrics_for_pipeline,
                 evaluation.get_identify_segment_all_labels, evaluation.get_identify_segment_labels,
                 lambda: evaluation.get_identify_segment_by_label(1)):
        with pytest.raises(NotRunError, match=r"^The EvaluateDebiasPipeline '.*' has not run yet"):
            read()
    # A caller's store keeps what it holds; what it finds in a parent is not copied into it.
    parent = Store()
    parent.profiler_dataframe_clean = "parent's"
    store = Store(parent_store=parent)
    store.issues_summary = "mine"
    EvaluateDebiasPipeline(debias_pipeline=debias, store=store)
    assert store.issues_summary == "mine" and store.profiler_dataframe_clean == "parent's"
    with pytest.raises(TypeError):
        EvaluateDebiasPipeline(debias_pipeline=debias, parent_pipeline=baseline)


def test_evaluation_repeats_the_identification_on_the_repaired_dataset():
    debias = _debias_run()
    identify = debias.identify_pipeline
    before = debias.get_issues_list()
    evaluation = EvaluateDebiasPipeline(debias_pipeline=debias)
    assert evaluation.get_issues_list_before_repair() is before
    evaluation.run()
    assert evaluation.state == PipelineState.COMPLETE
    store = evaluation.store
    # The identification ran again, as a phase of the evaluation's own debias run.
    assert identify.store is not debias.store and identify.store.dataset is debias.get_repaired_dataset()
    for item in ("all_segment_labels", "segment_masks", "issues_dataframe_final", "profiler_dataframe_top5"):
        assert getattr(store, item) is getattr(identify.store, item)
    assert evaluation.get_issues_list_before_repair() is debias.get_issues_list() is before
    assert evaluation.get_profiler_top5_after_repair().shape[1] == 6
    assert store.repaired_datasets == []
    for item in ("computed_metrics", "diff_metrics", "protected_metrics"):
        metrics = getattr(store, item)
        assert evaluation.name in metrics
        assert all(name == evaluation.name or name.startswith("DataPipeline") for name in metrics)
    # The figures before repair stay those of the debias run.
    assert evaluation.get_profiler_before_repair() is debias.get_profiler()
    assert evaluation.get_issues_summary_before_repair() is debias.get_issues_summary()


def test_evaluation_measures_the_model_refitted_on_the_repaired_data():
    debias = _debias_run()
    refitted, baseline_model = debias.get_model(), debias.data_pipeline.get_model()
    assert refitted is not baseline_model
    repaired = debias.get_repaired_dataset()
    rows, labels = repaired.features_validation, repaired.target_validation
    refitted_predictions = refitted.predict(rows)
    # The data makes the two models differ on the repaired rows, so the figures tell them apart.
    assert (refitted_predictions != baseline_model.predict(rows)).any()
    evaluation = EvaluateDebiasPipeline(debias_pipeline=debias)
    evaluation.run()
    assert evaluation.state == PipelineState.COMPLETE
    computed = evaluation.store.computed_metrics[evaluation.name]
    expected = [metric(pred=refitted_predictions, label=labels, positive_outcome_label=1)
                for metric in (accuracy, true_pos_rate)]
    assert computed == expected
    # The evaluated run's model is measured, not changed.
    assert debias.get_model() is refitted and debias.data_pipeline.get_model() is baseline_model


def test_evaluation_reads_the_newest_repaired_dataset_and_the_debias_store():
    debias = _debias_run()
    first = debias.get_repaired_dataset()
    newest = _bias_dataset(*adult_data_sampled())[0]
    debias.store.repaired_datasets.append(newest)
    evaluation = EvaluateDebiasPipeline(debias_pipeline=debias)
    evaluation.run()
    assert evaluation.identify_pipeline.store.dataset is newest is not first
    label = evaluation.get_identify_segment_all_labels()[0]
    mask = evaluation.store.segment_masks[label]
    features, target, protected = evaluation.get_identify_segment_by_label(label)
    assert len(mask) == len(newest.features_training)
    assert features.equals(newest.features_training[mask]) and target.equals(newest.target_training[mask])
    assert protected.equals(newest.protected_training[mask])
    # Without items of their own, the dataset and the bias parameters are the debias run's.
    assert evaluation.get_dataset() is debias.get_dataset()
    assert evaluation.get_debias_params_all() is debias.get_debias_params_all()


def test_evaluation_without_a_repaired_dataset_fails_and_changes_nothing():
    baseline = _baseline()
    debias = DebiasPipeline(baseline, identify_pipeline=IdentifyBiasSources(nr_groups=2, group_def=["unsupervised"]))
    evaluation = EvaluateDebiasPipeline(debias_pipeline=debias)
    with pytest.raises(NotRunError, match=r"The DebiasPipeline '.*' has not run yet, so get_repaired_dataset\(\)"):
        evaluation.run()
    assert evaluation.state == PipelineState.FAILED
    assert evaluation.store.segment_masks == [] and evaluation.store.computed_metrics == {}
    unrepaired = DebiasPipeline(baseline, steps=[_Nothing()])
    unrepaired.run()
    evaluation = EvaluateDebiasPipeline(debias_pipeline=unrepaired, identify_pipeline=debias.identify_pipeline)
    with pytest.raises(IndexError, match="There is no repaired dataset"):
        evaluation.run()
    assert evaluation.state == PipelineState.FAILED
    assert evaluation.store.segment_masks == [] and evaluation.store.computed_metrics == {}
    no_identify = EvaluateDebiasPipeline(debias_pipeline=DebiasPipeline(baseline, repair_pipeline=Pipeline(steps=[])))
    with pytest.raises(ValueError, match="needs an identify pipeline"):
        no_identify.run()
