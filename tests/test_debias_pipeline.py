"""
Tests against Debias pipeline

The baseline data pipeline, the debias pipeline with its identify and repair phases, the evaluation of a
debias run on its repaired data, and a leakage scan run inside a debias pipeline, over the adult sample.
The check of a debias run that flags no segment is `tests/test_pipeline.py::test_no_biased_segments_gives_empty_list`.
"""
import numpy as np
import pytest
from xgboost import XGBClassifier

from vaxo.metrics import accuracy, demographic_parity, equal_opportunity, true_pos_rate
from vaxo.model import DefaultRandomForestClassifier, DefaultXGBoostClassifier, Model
from vaxo.pipelines import (
    DataPipeline,
    DebiasPipeline,
    EvaluateDebiasPipeline,
    IdentifyBiasSources,
    IdentifyBiasSourcesAuto,
    IdentifyLeakagePipeline,
    RepairResamplePipeline,
)
from vaxo.pipelines.steps import ResampleBiasedSegmentsStep
from vaxo.utils import load_sample

from .adult_support import encode_adult
from .test_pipeline import _bias_dataset


def adult_data():
    return encode_adult(load_sample("adultdataset.csv").replace("?", np.nan))


@pytest.fixture
def bias_adult_dataset_full():
    return _bias_dataset(*adult_data())


def _initial_pipeline(bias_fixture, metrics, model=None):
    adult_bias_dataset, debias_params, encoders = bias_fixture
    initial_pipeline = DataPipeline(dataset=adult_bias_dataset, bias_params=debias_params, encoder=encoders,
                                    model=model or DefaultXGBoostClassifier(), metrics=metrics)
    initial_pipeline.run()
    return initial_pipeline


def _identify_cluster():
    return IdentifyBiasSources(identify_model=DefaultRandomForestClassifier(), nr_groups=20, train_model_segment=False,
                               group_def=["unsupervised"], fit_metrics=[accuracy, true_pos_rate],
                               bias_metric=true_pos_rate)


@pytest.mark.slow
def test_debias_pipeline1(bias_adult_dataset_full):
    """Different options for the DebiasPipeline API"""
    initial_pipeline = _initial_pipeline(bias_adult_dataset_full, [accuracy, true_pos_rate])
    identify_cluster = _identify_cluster()
    debias_pipeline = DebiasPipeline(data_pipeline=initial_pipeline, metrics=[true_pos_rate, accuracy],
                                     steps=[identify_cluster])
    debias_pipeline.run()
    assert np.array_equal(np.array(identify_cluster.store.all_segment_labels),
                          np.array(debias_pipeline.store.all_segment_labels))
    # Only the given steps ran: no model step measured anything under the debias pipeline's name.
    assert identify_cluster.store is debias_pipeline.store
    assert debias_pipeline.name not in debias_pipeline.store.computed_metrics


@pytest.mark.slow
def test_debias_identify(bias_adult_dataset_full):
    """Debias pipeline for which we only specify an idenitfy pipeline"""
    initial_pipeline = _initial_pipeline(bias_adult_dataset_full, [accuracy, true_pos_rate])
    identify_cluster = _identify_cluster()
    debias_pipeline = DebiasPipeline(data_pipeline=initial_pipeline, metrics=[true_pos_rate, accuracy],
                                     identify_pipeline=identify_cluster)
    debias_pipeline.run()
    assert np.array_equal(np.array(identify_cluster.store.all_segment_labels),
                          np.array(debias_pipeline.store.all_segment_labels))
    # Given as the identify pipeline, it is followed by the model, metric and KPI steps.
    assert len(debias_pipeline.store.computed_metrics[debias_pipeline.name]) == 2
    assert debias_pipeline.get_kpis()["nr_issues_found"] == sum(
        len(segments) for segments in debias_pipeline.get_issues_summary()["segments"])


@pytest.mark.slow
def test_data_leakage(bias_adult_dataset_full):
    """Test DataLeakage pipeline returns"""
    pipeline_initial = _initial_pipeline(bias_adult_dataset_full, [accuracy, true_pos_rate, demographic_parity])
    data_leakage_pipeline = IdentifyLeakagePipeline()
    debias_pipeline = DebiasPipeline(pipeline_initial, metrics=[accuracy, true_pos_rate, equal_opportunity],
                                     steps=[data_leakage_pipeline])
    debias_pipeline.run()
    target_rows, demographic_rows = data_leakage_pipeline.get_issues_all()
    issues = data_leakage_pipeline.get_issues()
    # The issues are the rows of both tables over the leakage threshold, in a segment large enough.
    flagged = [row for row in [*target_rows, *demographic_rows] if row[3] != "no_issue"]
    assert len(issues) == len(flagged) and len(issues) >= 1
    assert {row[3] for row in issues} <= {"target_leakage_issue", "demographic_leakage_issue"}


@pytest.mark.slow
def test_evaluate_debias_pipeline_auto(bias_adult_dataset_full):
    """Test whether EvaluateDebiasPipeline stores the results of running an
       Identify pipeline on repaired dataset"""
    pytest.importorskip("vaxo.decisiontree")  # the issue trees that form its segments
    metrics_initial = [accuracy, equal_opportunity, demographic_parity]
    pipeline_initial = _initial_pipeline(bias_adult_dataset_full, metrics_initial)
    repair_methods = RepairResamplePipeline(steps=[ResampleBiasedSegmentsStep(ratio_resample=1)], random_seed=4)
    identify_methods = IdentifyBiasSourcesAuto(train_model_segment=True, fit_metrics=[accuracy, equal_opportunity])
    de1 = DebiasPipeline(data_pipeline=pipeline_initial, metrics=metrics_initial, identify_pipeline=identify_methods,
                         repair_pipeline=repair_methods)
    de1.run()
    issues = de1.get_issues_list()
    assert issues.shape[1] == 3 and issues.shape[0] > 0
    evaluate_debias = EvaluateDebiasPipeline(debias_pipeline=de1, identify_pipeline=identify_methods)
    evaluate_debias.run()
    assert evaluate_debias.get_issues_list_before_repair() is issues
    assert evaluate_debias.get_issues_list_before_repair().shape[0] == issues.shape[0]
    assert evaluate_debias.get_profiler_top5_after_repair().shape[1] == 6


@pytest.mark.slow
def test_debias_pipeline_does_not_refit_fitted_model_by_default(bias_adult_dataset_full):
    """Debias pipeline for which we only specify an idenitfy pipeline"""
    adult_bias_dataset = bias_adult_dataset_full[0]
    standard_model = XGBClassifier(eval_metric="logloss", random_state=4)
    model_fit = standard_model.fit(adult_bias_dataset.features_training, adult_bias_dataset.target_training)
    xgb_model = Model(model_fitted=model_fit)
    initial_pipeline = _initial_pipeline(bias_adult_dataset_full, [accuracy, true_pos_rate], model=xgb_model)
    identify_pipeline = IdentifyBiasSources(nr_groups=20, train_model_segment=False, group_def=["unsupervised"],
                                            fit_metrics=[accuracy, true_pos_rate], bias_metric=true_pos_rate)
    debias_pipeline = DebiasPipeline(data_pipeline=initial_pipeline, identify_pipeline=identify_pipeline,
                                     metrics=[true_pos_rate, accuracy])
    debias_pipeline.run()
    assert debias_pipeline.get_model().has_model_fit_run is False
    assert debias_pipeline.get_model().model_fitted is model_fit


@pytest.mark.slow
def test_debias_pipelines_use_datapipeline_model(bias_adult_dataset_full):
    """Debias pipeline for which we only specify an idenitfy pipeline"""
    initial_pipeline = _initial_pipeline(bias_adult_dataset_full, [accuracy, true_pos_rate])
    identify_cluster = _identify_cluster()
    forest = identify_cluster.model
    debias_pipeline = DebiasPipeline(data_pipeline=initial_pipeline, metrics=[true_pos_rate, accuracy],
                                     steps=[identify_cluster])
    debias_pipeline.run()
    assert debias_pipeline.model == initial_pipeline.model
    assert identify_cluster.model == initial_pipeline.model and identify_cluster.model is not forest
