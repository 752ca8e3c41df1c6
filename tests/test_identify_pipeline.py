"""
Testing the Identify pipeline

How the bias-source pipelines relate to the pipelines around them: they read their parent's store,
take over their parent's model when they run, build their default steps from their arguments, and
one made from a finished debias run works on that run's repaired dataset.
"""
import logging

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression

from vaxo.biasparams import BiasParams
from vaxo.datasets import BiasDatasetBuilder
from vaxo.measures import cramersv, epsilonSquare, pearsons, pointbiserial, rankbiserial, spearmans
from vaxo.metrics import accuracy, demographic_parity, equal_opportunity, true_pos_rate
from vaxo.model import DefaultRandomForestClassifier, DefaultXGBoostClassifier, Model
from vaxo.pipeline import Pipeline, PipelineState
from vaxo.pipelines import (
    DataPipeline,
    DebiasPipeline,
    IdentifyBiasSources,
    IdentifyBiasSourcesAuto,
    RepairResamplePipeline,
)
from vaxo.pipelines.steps import (
    FitSegmentStep,
    GetGroupLabelStep,
    GetTreeSegmentLabelStep,
    NearestNeighborsStep,
    ProfilerStep,
    ProtectedStatsStep,
    RankBiasedSegmentsStep,
    ResampleUnbiasedSegmentsStep,
)
from vaxo.store import Store
from vaxo.utils import load_sample

from .adult_support import encode_adult
from .test_pipeline import _bias_dataset

ADULT_FULL = load_sample("adultdataset.csv")


def adult_data():
    return encode_adult(load_sample("adultdataset.csv").replace("?", np.nan))


@pytest.fixture
def bias_adult_dataset_full():
    return _bias_dataset(*adult_data())


def _mock_pipeline(create_mock_dataset):
    data = pd.DataFrame(create_mock_dataset((100, 7), column_choices={0: (1, 2), 6: (0, 1)}),
                        columns=["gender", "age2", "age3", "age4", "age5", "age6", "income"])
    bias_params = BiasParams(protected="gender", privileged=2, unprivileged=1, positive_outcome_label=1,
                             negative_outcome_label=0)
    mock_dataset = BiasDatasetBuilder.dataset(features=data, label="income", bias_params=bias_params,
                                              train_valid_test_splits=(0.8, 0.1, 0.1), random_seed=4)
    return DataPipeline(dataset=mock_dataset, bias_params=bias_params, model=DefaultXGBoostClassifier(),
                        metrics=[accuracy], steps=[])


def test_pipelines_stores2(create_mock_dataset):
    """ Test that the Identify pipeline inherits the store
    from the DataPipeline
    """
    initial_pipeline = _mock_pipeline(create_mock_dataset)
    identify_pipeline = IdentifyBiasSources(pipeline=initial_pipeline, bias_metric=true_pos_rate, nr_groups=15,
                                            cluster_labels=None)
    assert initial_pipeline.store.bias_params.privileged == identify_pipeline.store.bias_params.privileged == 2
    assert identify_pipeline.get_dataset() is initial_pipeline.store.dataset
    assert identify_pipeline.parent_id == initial_pipeline.id


@pytest.mark.slow
def test_nearest_neighbors_step(bias_adult_dataset_full):
    """Nearest neighbors step"""
    adult_bias_dataset, debias_params, encoders = bias_adult_dataset_full
    initial_pipeline = DataPipeline(dataset=adult_bias_dataset, bias_params=debias_params, encoder=encoders,
                                    steps=[NearestNeighborsStep()])
    initial_pipeline.run()
    rows = len(initial_pipeline.store.dataset.features_training)
    assert len(initial_pipeline.store.nearest_neighbors["indxs"]) == rows
    identify_pipeline = IdentifyBiasSources(
        pipeline=initial_pipeline, identify_model=DefaultRandomForestClassifier(), nr_groups=20,
        train_model_segment=False, group_def=["unsupervised"], fit_metrics=[accuracy, true_pos_rate],
        bias_metric=true_pos_rate, steps=[NearestNeighborsStep()],
    )
    assert len(identify_pipeline.store.nearest_neighbors["distances"]) == rows
    assert initial_pipeline.get_model().model_fitted is None


@pytest.mark.slow
def test_create_identify_from_debias(bias_adult_dataset_full):
    """We can create an identify pipeline from a debias pipeline"""
    adult_bias_dataset, debias_params, encoders = bias_adult_dataset_full
    pipeline_initial = DataPipeline(dataset=adult_bias_dataset, bias_params=debias_params, encoder=encoders,
                                    model=DefaultXGBoostClassifier(),
                                    metrics=[accuracy, true_pos_rate, demographic_parity])
    pipeline_initial.run()
    data_leakage_pipeline = IdentifyBiasSources()
    repair_pipeline = RepairResamplePipeline(random_seed=4, steps=[ResampleUnbiasedSegmentsStep(ratio_resample=1)])
    debias_pipeline = DebiasPipeline(data_pipeline=pipeline_initial, metrics=[accuracy, true_pos_rate,
                                                                              equal_opportunity],
                                     identify_pipeline=data_leakage_pipeline, repair_pipeline=repair_pipeline)
    debias_pipeline.run()
    assert debias_pipeline.state == PipelineState.COMPLETE
    identify_2 = IdentifyBiasSources.from_debias_pipeline(debias_pipeline)
    assert isinstance(identify_2, IdentifyBiasSources)
    (repaired,) = debias_pipeline.store.repaired_datasets
    assert identify_2.get_dataset() is debias_pipeline.get_repaired_dataset() is repaired
    assert identify_2.get_debias_params_all() is debias_params
    # Each pipeline made so gets a default model of its own.
    assert identify_2.model is not IdentifyBiasSources.from_debias_pipeline(debias_pipeline).model
    assert not identify_2.model.isfitted


# ------------------------------------------------------------------ construction


def test_default_steps_of_both_pipelines():
    manual = IdentifyBiasSources(min_cluster_size=500, nr_groups=3, cutoff=0.3, continuous_continuous_measure=spearmans)
    auto = IdentifyBiasSourcesAuto(min_cluster_size=500, categorical_continuous_measure=epsilonSquare)
    assert [type(step) for step in manual.steps] == [GetGroupLabelStep, FitSegmentStep, RankBiasedSegmentsStep,
                                                     ProfilerStep, ProtectedStatsStep]
    assert [type(step) for step in auto.steps] == [GetTreeSegmentLabelStep, *[type(s) for s in manual.steps[1:]]]
    group, fit, rank, profiler, stats = manual.steps
    assert (group.group_def, group.nr_groups, rank.cutoff) == (["unsupervised", "feature_level"], 3, 0.3)
    assert fit.model is manual.model and fit.fit_metrics is manual.fit_metrics == [accuracy]
    assert isinstance(manual.model, DefaultRandomForestClassifier) and fit.bias_metric is true_pos_rate
    # The profile keeps 1,000 rows as its size; the segment tests take the pipeline's minimum size.
    assert (profiler.group_threshold, stats.group_threshold, auto.steps[3].group_threshold) == (1000, 500, 500)
    assert profiler.descriptive_metric is np.mean and stats.proxy_threshold == 0.5
    # The pipeline's measures reach the segment tests (and the trees of the automatic twin).
    assert stats.continuous_continuous_measure is spearmans and stats.categorical_categorical_measure is cramersv
    tree = auto.steps[0]
    assert (tree.group_threshold, tree.max_tree_depth, tree.proxy_threshold) == (500, 5, 0.5)
    assert tree.categorical_continuous_measure is epsilonSquare is auto.steps[4].categorical_continuous_measure
    assert (tree.continuous_continuous_measure, tree.binary_continuous_measure) == (pearsons, pointbiserial)
    assert manual.thresholds == auto.thresholds and manual.thresholds is not auto.thresholds
    assert manual.thresholds["sampling_threshold"] == (0.8, 1.0) and manual.TYPE == auto.TYPE == "identify"
    assert auto.model is not IdentifyBiasSourcesAuto().model
    assert IdentifyBiasSources(group_def=None).steps[0].group_def == ["unsupervised", "feature_level"]
    assert IdentifyBiasSources().categorical_continuous_measure is rankbiserial


def test_given_steps_stores_and_the_metric_dictionaries():
    step = RankBiasedSegmentsStep()
    store = Store()
    store.computed_metrics = {"kept": 1}
    identify = IdentifyBiasSourcesAuto(steps=[step], store=store, fit_metrics=[], bias_metric=None)
    assert identify.steps == [step] and identify.store is store
    assert store.computed_metrics == {"kept": 1} and store.protected_metrics == {} == store.diff_metrics
    assert identify.fit_metrics == [accuracy] and identify.bias_metric is true_pos_rate
    alone = IdentifyBiasSources()
    assert alone.get_algorithm_class_name() is None and alone.auto_debias() is None
    with pytest.raises(AttributeError, match=r"has not run yet, so get_issues\(\) has nothing to return"):
        alone.get_issues()


def test_a_fitted_identify_model_logs_the_data_leak_warning(caplog):
    fitted = LogisticRegression().fit([[0.0], [1.0]], [0, 1])
    with caplog.at_level(logging.WARNING):
        IdentifyBiasSources(identify_model=Model(model_fitted=fitted))
    assert "potential data leak" in caplog.text
    caplog.clear()
    with caplog.at_level(logging.WARNING):
        IdentifyBiasSourcesAuto()
    assert "potential data leak" not in caplog.text


@pytest.mark.parametrize("pipeline_class", [IdentifyBiasSources, IdentifyBiasSourcesAuto])
def test_both_pipelines_take_over_the_parent_model_for_their_steps(pipeline_class, create_mock_dataset, caplog):
    baseline = _mock_pipeline(create_mock_dataset)
    fit = FitSegmentStep(model=DefaultRandomForestClassifier())
    identify = pipeline_class(steps=[fit])
    parent = Pipeline(steps=[identify], store=Store(parent_store=baseline.store))
    parent.model = baseline.get_model()
    parent.store.segment_masks = {}
    with caplog.at_level(logging.INFO):
        parent.run()
    assert "Using parent model" in caplog.text
    assert identify.model is fit.model is baseline.get_model()
    # Without a parent the pipeline keeps its model and reports none of its parent's.
    alone = pipeline_class(steps=[FitSegmentStep(model=None)])
    own = alone.model
    alone.store.dataset = baseline.store.dataset
    alone.store.segment_masks = {}
    alone.store.bias_params = baseline.store.bias_params
    alone.steps[0].model = own
    alone.run()
    assert alone.model is own


def test_the_manual_pipeline_reports_its_parents_algorithm(create_mock_dataset):
    baseline = _mock_pipeline(create_mock_dataset)
    identify = IdentifyBiasSources(pipeline=baseline)
    assert identify.get_algorithm_class_name() == "XGBoost"
    assert IdentifyBiasSourcesAuto(pipeline=baseline).get_algorithm_class_name() == "RandomForest"
