"""Checks of the pipeline framework (steps, stores, deletion, nested pipelines), of the baseline pipeline's
refit, of the protected-attribute inference over the suite's transactions, of the metric scan pipelines and
of the baseline's binning and the bias-source scan's segments, ranking and profile, and of the repair by
resampling inside debias runs, their evaluation, thresholds and KPIs.

The metric scan checks pin which metrics of an XGBoost classifier (seed 4) fall outside their bounds on
the sample's validation rows; `tests/test_metric_scans.py` recomputes those metrics with scikit-learn.
"""
import warnings
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
from xgboost import XGBClassifier

import vaxo
from vaxo import InputWarning
from vaxo.biasparams import BiasParams
from vaxo.datasets import BiasDatasetBuilder, SimpleDatasetBuilder
from vaxo.measures import cramersv, pointbiserial
from vaxo.metrics import (
    accuracy,
    demographic_parity,
    equal_opportunity,
    individual_fairness,
    individual_fairness_cf,
    true_pos_rate,
)
from vaxo.model import DefaultRandomForestClassifier, DefaultXGBoostClassifier, Model
from vaxo.pipeline import Pipeline, PipelineState, Step
from vaxo.pipelines import (
    BiasEDAPipeline,
    CalculateRepairedMetricsStep,
    DataPipeline,
    DebiasPipeline,
    EvaluateDebiasPipeline,
    IdentifyBiasSources,
    IdentifyDemographicLeakagePipeline,
    IdentifyFeatureLeakPipelineAuto,
    IdentifyTargetLeakagePipeline,
    InferProtectedDataPipeline,
    RepairResamplePipeline,
)
from vaxo.pipelines.identify_metric_issues_pipeline import AccuracyMetricsScanPipeline, BiasMetricsScanPipeline
from vaxo.pipelines.steps import (
    FitRepairedModelStep,
    ResampleBiasedSegmentsStep,
    ResampleUnbiasedSegmentsStep,
    resample_group,
)
from vaxo.utils import load_sample

from .adult_support import CONTINUOUS_COLUMNS, encode_adult
from .test_eda_pipeline import assert_rows_are_the_rules


def adult_data():
    """The adult sample with "?" as missing, cleaned and label-encoded."""
    return encode_adult(load_sample("adultdataset.csv").replace("?", np.nan))


def adult_data_sampled():
    """The smaller adult sample, label-encoded; "?" stays a category of its own."""
    return encode_adult(load_sample("adult_data_sampled.csv"))


@pytest.fixture
def adult_data_encoded():
    return load_sample("encoded_adult.csv")


def _bias_dataset(data, encoders):
    bias_params = BiasParams(
        protected="gender",
        privileged=encoders["gender"].transform(["Male"])[0],
        unprivileged=encoders["gender"].transform(["Female"])[0],
        positive_outcome_label=encoders["income"].transform([">50K"])[0],
        negative_outcome_label=encoders["income"].transform(["<=50K"])[0],
    )
    dataset = BiasDatasetBuilder.dataset(features=data, label="income", bias_params=bias_params,
                                         train_valid_test_splits=(0.8, 0.1, 0.1), random_seed=2)
    return dataset, bias_params, encoders


@pytest.fixture
def bias_adult_dataset_full():
    return _bias_dataset(*adult_data())


@pytest.fixture
def bias_adult_dataset_sampled():
    return _bias_dataset(*adult_data_sampled())


def test_encoded_adult_data_drops_unknown_rows_and_keeps_labels():
    raw = load_sample("adultdataset.csv")
    data, encoders = adult_data()
    unknown = raw.index[(raw == "?").any(axis=1)]
    assert len(unknown) and not data.index.isin(unknown).any()
    assert data.index.equals(raw.index.drop(unknown))
    categorical = sorted(set(raw.columns) - set(CONTINUOUS_COLUMNS))
    assert list(data.columns) == CONTINUOUS_COLUMNS + categorical
    assert list(encoders) == categorical
    assert data["gender"].tolist() == encoders["gender"].transform(raw.loc[data.index, "gender"]).tolist()


def test_sampled_adult_data_codes_unknown_values():
    raw = load_sample("adult_data_sampled.csv")
    data, encoders = adult_data_sampled()
    assert "?" in encoders["workclass"].classes_
    assert len(data) == len(raw.dropna())


def test_bias_fixture_holds_codes_and_protects_gender(bias_adult_dataset_sampled):
    dataset, bias_params, _ = bias_adult_dataset_sampled
    assert (bias_params.privileged, bias_params.unprivileged) == (1, 0)
    assert (bias_params.positive_outcome_label, bias_params.negative_outcome_label) == (1, 0)
    assert dataset.protected_name == "gender"
    assert "gender" not in dataset.feature_names and "income" not in dataset.feature_names
    assert dataset.target_name == "income"


def test_bias_fixtures_are_built_per_check(request):
    first = request.getfixturevalue("bias_adult_dataset_sampled")
    second = _bias_dataset(*adult_data_sampled())
    assert first[0] is not second[0] and first[2] is not second[2]
    assert first[0].checksum == second[0].checksum


def test_pipeline_instantiate():
    """Pipelines can be created"""
    pipeline = Pipeline("process name", [])
    assert pipeline
    assert pipeline.name == "process name"
    assert pipeline.steps == []
    assert pipeline.state == PipelineState.IDLE


def test_pipeline_steps_run():
    """Steps are executed in a pipeline"""

    class MyStep(Step):
        def __init__(self):
            self.executed = False

        def execute(self, log, pipeline):
            assert log
            assert pipeline
            self.executed = True

    step1 = MyStep()
    step2 = MyStep()
    pipe = Pipeline("name", [step1, step2])
    pipe.run()
    assert step1.executed
    assert step2.executed


def test_pipeline_steps_run_in_order():
    """Steps execute in order"""
    order = []

    class TestStep(Step):
        def __init__(self, name):
            self.name = name

        def execute(self, _log, _pipeline):
            order.append(self.name)

    steps = [TestStep("a"), TestStep("b"), TestStep("c")]
    Pipeline("process name", steps).run()
    assert order == ["a", "b", "c"]


def test_pipeline_uses_store():
    """Steps in a pipeline share a store"""

    class SetStep(Step):
        def execute(self, _log, pipeline):
            pipeline.store.result = "success"

    class GetStep(Step):
        def execute(self, _log, pipeline):
            assert pipeline.store.result == "success"

    pipeline = Pipeline("test-store", [SetStep(), GetStep()])
    pipeline.run()
    assert pipeline.state == PipelineState.COMPLETE


def test_delete_pipeline():
    """Can mark a pipeline as deleted"""
    pipe = Pipeline("test-delete", [])
    assert not pipe.deleted
    pipe.delete()
    assert pipe.deleted


def test_delete_child_pipelines():
    """Deleting a pipeline will delete child pipelines also"""
    pipe = Pipeline("test-delete-children", [])
    children = [Pipeline("child-1", []), Pipeline("child-2", [])]
    pipe.child_pipelines = children
    pipe.delete()
    for child in children:
        assert child.deleted


def test_pipeline_stores():
    """Test a chain of stores"""
    pipeline = Pipeline("test-first-step", [])
    original_model = object()
    pipeline.store.model = original_model

    next_pipeline_1 = Pipeline("second-step-1", [], inherit_store=pipeline.store)
    next_pipeline_2 = Pipeline("second-step-2", [], inherit_store=pipeline.store)
    assert next_pipeline_1.store.model is original_model
    assert next_pipeline_2.store.model is original_model

    model_1 = object()
    next_pipeline_1.store.new_model = model_1
    model_2 = object()
    next_pipeline_2.store.new_model = model_2
    assert next_pipeline_1.store.new_model is model_1
    assert next_pipeline_2.store.new_model is model_2
    assert next_pipeline_1.store.new_model is not model_2
    assert next_pipeline_2.store.new_model is not model_1

    assert not hasattr(pipeline.store, "new_model")


def test_explicit_store():
    """Creating a pipeline with an explicit store"""
    origin_pipeline = Pipeline("first", [])
    origin_pipeline.store.model = object()
    sub_pipeline = Pipeline("first-sub", [], store=origin_pipeline.store)
    assert sub_pipeline.store.model is origin_pipeline.store.model


def test_new_store():
    """Creating a pipeline without a given store, it will create a new one"""
    pipeline_a = Pipeline("pipe-a", [])
    pipeline_b = Pipeline("pipe-b", [])
    assert pipeline_a.store is not pipeline_b.store


def _store_writers():
    """Four steps, each writing its number to one store item (a, b, c, d)."""

    def writer(item):
        class Writer(Step):
            def __init__(self, nr):
                self.nr = nr

            def execute(self, log, pipeline):
                setattr(pipeline.store, item, self.nr)

        return Writer

    return tuple(writer(item) for item in "abcd")


def _written_items(store):
    return store.a, store.b, store.c, store.d


def test_pipeline_with_steps1():
    """A pipeline can be a series of pipelines and steps; reads fall back along inherited stores"""
    Step1, Step2, Step3, Step4 = _store_writers()

    data_pipeline = Pipeline("data_pipeline", [Step1(1)])
    data_pipeline.run()
    identify_pipeline = Pipeline(
        "identify_pipeline", [Step2(3), Step2(4)], inherit_store=data_pipeline.store
    )
    identify_pipeline.run()
    repair_pipeline = Pipeline("repair_pipeline", [Step3(5)], inherit_store=identify_pipeline.store)
    repair_pipeline.run()
    debias_pipeline = Pipeline(
        "debias_pipeline",
        [Step4(7), identify_pipeline, repair_pipeline, Step4(8)],
        inherit_store=repair_pipeline.store,
    )
    debias_pipeline.run()

    assert _written_items(debias_pipeline.store) == (1, 4, 5, 8)


def test_pipeline_with_steps2():
    Step1, Step2, Step3, Step4 = _store_writers()

    data_pipeline = Pipeline("data_pipeline", [Step1(1)])
    data_pipeline.run()
    debias_pipeline = Pipeline(
        "debias_pipeline",
        [
            Step4(7),
            Pipeline("identify_pipeline", [Step2(3), Step2(4)]),
            Pipeline("repair_pipeline", [Step3(5)]),
            Step4(8),
        ],
        inherit_store=data_pipeline.store,
    )
    debias_pipeline.run()

    assert _written_items(debias_pipeline.store) == (1, 4, 5, 8)


def test_resampling():
    data = np.asarray([[2.0, 3.0, 4.0, 5.0, 6.0], [2.0, 5.0, 4.0, 5.0, 6.0], [8.0, 10.0, 10.0, 11.0, 12.0],
                       [2.0, 9.0, 4.0, 5.0, 6.0], [8.0, 9.0, 10.0, 11.0, 12.0], [2.0, 11.0, 4.0, 5.0, 6.0],
                       [8.0, 9.0, 10.0, 11.0, 12.0], [15.0, 16.0, 17.0, 18.0, 12.0]])
    protected = np.array([1, 0, 1, 0, 1, 1, 1, 0])
    label = np.array([6, 6, 12, 6, 12, 6, 12, 12])
    xr, yr, protectr, cells = resample_group(data, label, protected, 6, 12, 1, 0, ratio=1, random_seed=4)
    # Two positive rows per group, then three negative rows per group; row 7 is the only
    # unprivileged negative row and fills all three of its places.
    assert np.array_equal(yr, np.array([6, 6, 6, 6, 12, 12, 12, 12, 12, 12]))
    assert np.array_equal(protectr, np.array([0, 0, 1, 1, 0, 0, 0, 1, 1, 1]))
    assert cells[2].tolist() == [7, 7, 7]
    assert np.array_equal(xr, data[np.concatenate(cells)])


@pytest.mark.slow
def test_repair_pipeline1(adult_data_encoded):
    adult_encoded_df = adult_data_encoded
    debias_params = BiasParams(protected="gender", privileged=1, unprivileged=0, positive_outcome_label=1,
                               negative_outcome_label=0)
    adult_bias_dataset = BiasDatasetBuilder.dataset(features=adult_encoded_df, label="income",
                                                    bias_params=debias_params, train_valid_test_splits=(0.8, 0.1, 0.1),
                                                    random_seed=2, name="adult_dataset")
    initial_pipeline = DataPipeline(dataset=adult_bias_dataset, bias_params=debias_params,
                                    model=DefaultXGBoostClassifier(), metrics=[accuracy, true_pos_rate])
    initial_pipeline.run()
    identify_cluster = IdentifyBiasSources(identify_model=DefaultRandomForestClassifier(), nr_groups=20,
                                           train_model_segment=True, group_def=["unsupervised"],
                                           fit_metrics=[accuracy], bias_metric=true_pos_rate)
    repair_method = RepairResamplePipeline(random_seed=4, steps=[ResampleUnbiasedSegmentsStep(ratio_resample=1)])
    debias_pipeline = DebiasPipeline(data_pipeline=initial_pipeline, metrics=[true_pos_rate, accuracy],
                                     steps=[identify_cluster, repair_method, FitRepairedModelStep(),
                                            CalculateRepairedMetricsStep()], random_seed=2)
    debias_pipeline.run()
    res_met = debias_pipeline.get_protected_metrics()[debias_pipeline.name]
    # The true positive rates of the model refitted on the repaired rows, on the validation rows.
    (repaired,) = debias_pipeline.store.repaired_datasets
    pred = debias_pipeline.model.predict(repaired.features_validation)
    target = repaired.target_validation.to_numpy()
    gender = repaired.protected_validation.to_numpy()
    rates = [np.mean(pred[(gender == group) & (target == 1)] == 1) for group in (1, 0)]
    assert res_met[0]["true_pos_rate"] == ("privileged", pytest.approx(rates[0]), "unprivileged",
                                           pytest.approx(rates[1]))
    assert debias_pipeline.model is not initial_pipeline.model


def test_parent_pipeline_relationship():
    """A pipeline run as part of another gains it as its parent_id attribute"""

    class DummyStep(Step):
        """Step which does nothing but satisfies pipeline requirements"""

        def execute(self, *args):
            pass

    c = Pipeline("child-pipeline", [DummyStep()])
    p = Pipeline("parent-pipeline", [c])
    assert c.parent_id is None and c.id != p.id
    p.run()
    assert p.state == PipelineState.COMPLETE
    assert c.parent_id == p.id, "Child pipeline run from parent should have parent id"
    assert c.parent is p


def _prefitted_model(dataset):
    """An XGBoost classifier fitted outside the library, wrapped with its fit."""
    standard_model = XGBClassifier(eval_metric="logloss", random_state=4)
    model_fit = standard_model.fit(dataset.features_training, dataset.target_training)
    return Model(model_architecture=standard_model, model_fitted=model_fit)


def _baseline_run_with_prefitted_model(bias_fixture, metrics):
    """A data pipeline run over the fixture's dataset with a model fitted beforehand."""
    adult_bias_dataset, debias_params, encoders = bias_fixture
    model = _prefitted_model(adult_bias_dataset)
    pipeline = DataPipeline(dataset=adult_bias_dataset, bias_params=debias_params, encoder=encoders, model=model,
                            metrics=metrics)
    pipeline.run()
    return pipeline


@pytest.mark.slow
def test_initial_pipeline_trained_model(bias_adult_dataset_full):
    pipeline = _baseline_run_with_prefitted_model(bias_adult_dataset_full, [accuracy])
    # accuracy has no group difference; its value is computed, and the model is used as it was given.
    assert pipeline.get_diff_metrics() == {pipeline.name: []}
    assert list(pipeline.get_metrics_for_pipeline()[pipeline.name][0]) == ["accuracy"]
    assert pipeline.get_model().has_model_fit_run is False


def test_pipeline_fitted_model_warning(caplog, bias_adult_dataset_sampled):
    _baseline_run_with_prefitted_model(bias_adult_dataset_sampled, [accuracy, true_pos_rate])
    assert "potential data leak" in caplog.text


@pytest.mark.slow
def test_infer_pipeline_metrics(caplog):
    test_data_dir = Path(__file__).parent / "data"
    mcc = pd.read_csv(test_data_dir / "synthetic-mcc.csv")
    transactions = pd.read_csv(test_data_dir / "transactions40K.csv")
    cat_vars = ["ID", "customerID", "MCC", "Flag"]
    cont_vars = ["Amount"]
    mcc_protected_probs = {}
    for _, row in mcc.iterrows():
        mcc_protected_probs[row["ID"]] = (row["Female"], row["Male"])
    # Complete rows, "Amount" first, then each categorical column as the codes of its own LabelEncoder.
    transactions_encoded, label_encoders = encode_adult(transactions, kept=cont_vars, categorical=cat_vars)
    debias_params = BiasParams(protected=None, privileged=1, unprivileged=2, positive_outcome_label=0,
                               negative_outcome_label=1)
    # The protected column is made up (0 and 1) until the pipeline infers it, so the group 2 is absent.
    with pytest.warns(vaxo.InputWarning, match="is made up at random"), \
            pytest.warns(vaxo.InputWarning, match="unprivileged value 2 of the bias parameters never occurs"):
        synthetic_dataset = BiasDatasetBuilder.dataset(features=transactions_encoded, label="Flag",
                                                       bias_params=debias_params,
                                                       train_valid_test_splits=(0.8, 0.1, 0.1), cat_col=cat_vars,
                                                       cont_col=cont_vars)
    xgb = DefaultXGBoostClassifier()
    metrics_initial = [accuracy, equal_opportunity, demographic_parity]
    pipeline_infered_initial = InferProtectedDataPipeline(
        dataset=synthetic_dataset, bias_params=debias_params, encoder=label_encoders, model=xgb,
        metrics=metrics_initial, infer_feature="gender", linked_feature="MCC", data_key_column="customerID",
        feature_prob_lookup=mcc_protected_probs, privileged_class=1,
    )
    pipeline_infered_initial.run()

    # The metrics were measured on the inferred classes, with the inferred parameters: both groups have rows.
    assert pipeline_infered_initial.get_debias_params_all() == BiasParams(
        protected="gender", privileged=1, unprivileged=0, positive_outcome_label=0, negative_outcome_label=1)
    by_group = pipeline_infered_initial.get_protected_metrics()[pipeline_infered_initial.name]
    assert [next(iter(entry)) for entry in by_group] == ["accuracy", "equal_opportunity", "demographic_parity"]
    assert not any(np.isnan(value) for entry in by_group for value in list(entry.values())[0][1::2])


@pytest.mark.slow
def test_datapipeline_norefit_by_default(bias_adult_dataset_full):
    pipeline = _baseline_run_with_prefitted_model(bias_adult_dataset_full, [accuracy])
    assert pipeline.get_model().has_model_fit_run is False


@pytest.mark.slow
def test_datapipeline_refit_True(bias_adult_dataset_full):
    adult_bias_dataset, debias_params, encoders = bias_adult_dataset_full
    model = _prefitted_model(adult_bias_dataset)
    initial_pipeline = DataPipeline(dataset=adult_bias_dataset, bias_params=debias_params, encoder=encoders,
                                    model=model, metrics=[accuracy], refit=True)
    initial_pipeline.run()
    assert initial_pipeline.get_model().has_model_fit_run is True


def _metric_thresholds(demographic_parity, bias):
    """The bounds of the metric scan pipeline checks, of the accuracy and the bias metrics."""
    return {
        "accuracy": (0.9, 1.0),
        "true_pos_rate": (0.75, 1.0),
        "true_neg_rate": (0.5, 1.0),
        "demographic_parity": (0.0, demographic_parity),
        "equal_odds_tpr": (0.0, bias),
        "equal_odds_tnr": (0.0, bias),
        "equal_opportunity": (0.0, bias),
        "individual_fairness": (0.0, bias),
    }


def _scan_pipeline_summary(pipeline_class, bias_adult_dataset_full, metric_thresholds, **flags):
    """The issues summary of a metric scan pipeline run with a fitted XGBoost model (seed 4)."""
    adult_bias_dataset, debias_params, encoders = bias_adult_dataset_full
    model = _prefitted_model(adult_bias_dataset)
    # Each pipeline gets its own metrics' bounds: a name it does not know would be warned about.
    own = {metric.__name__ for metric in pipeline_class._REGISTRY}
    metric_thresholds = {name: bounds for name, bounds in metric_thresholds.items() if name in own}
    scan_pipeline = pipeline_class(dataset=adult_bias_dataset, bias_params=debias_params, model=model,
                                   threshold_lookup=metric_thresholds, **flags)
    scan_pipeline.run()
    return scan_pipeline.get_issues_summary()


@pytest.mark.slow
def test_scan_accuracy_metrics_pipeline(bias_adult_dataset_full):
    issues_summary = _scan_pipeline_summary(AccuracyMetricsScanPipeline, bias_adult_dataset_full,
                                            _metric_thresholds(0.2, 0.2), ignore_lower_threshold=False)
    assert len(issues_summary) == 2
    assert issues_summary.loc[0, "issue"] == "accuracy_below_threshold"
    assert issues_summary.loc[0, "metric"] == "accuracy"
    assert issues_summary.loc[1, "issue"] == "true_pos_rate_below_threshold"
    assert issues_summary.loc[1, "metric"] == "true_pos_rate"


@pytest.mark.slow
def test_scan_bias_metrics_pipeline(bias_adult_dataset_full):
    issues_summary = _scan_pipeline_summary(BiasMetricsScanPipeline, bias_adult_dataset_full,
                                            _metric_thresholds(0.15, 0.1))
    assert len(issues_summary) == 3
    assert issues_summary.loc[0, "issue"] == "demographic_parity_above_threshold"
    assert issues_summary.loc[0, "metric"] == "demographic_parity"
    assert issues_summary.loc[1, "issue"] == "equal_odds_tpr_above_threshold"
    assert issues_summary.loc[1, "metric"] == "equal_odds_tpr"
    assert issues_summary.loc[2, "issue"] == "equal_opportunity_above_threshold"
    assert issues_summary.loc[2, "metric"] == "equal_opportunity"


@pytest.mark.slow
def test_scan_accuracy():
    adult_dataframe = load_sample("adultdata").replace("?", np.nan).dropna()
    # The categorical columns in the order a set gives them, as a user would write it.
    cat_vars = list(set(adult_dataframe.columns) - set(CONTINUOUS_COLUMNS))
    data_encoded, label_encoders = encode_adult(adult_dataframe, categorical=cat_vars)
    dataset_builder = SimpleDatasetBuilder.from_dataframe(data_encoded, target_feature="income")
    dataset = dataset_builder.build()
    model = DefaultXGBoostClassifier()
    model.fit(dataset.features_training, dataset.target_training)
    # On these validation rows scikit-learn's accuracy_score and recall_score of the same model give an
    # accuracy of 0.835, a true positive rate of 0.553 and a true negative rate of 0.929: two issues below
    # their bounds, none above, and one aggregate per metric and side.
    metric_thresholds = {"accuracy": (0.9, 1.0), "true_pos_rate": (0.75, 1.0), "true_neg_rate": (0.5, 1.0)}
    project = vaxo.projects.open(name="Test Project")
    snapshot = project.snapshots.create(name="Test Snapshot", dataset=dataset, model=model)
    segments, issues, issues_summary = snapshot.scan_accuracy_metrics(
        thresholds=metric_thresholds, ignore_upper_threshold=False
    )
    assert len(segments) == 1
    assert len(issues) == 2
    assert len(issues_summary) == 6


# ------------------------------------------------------------------ segments of the bias-source scan


def _baseline(bias_fixture, metrics):
    adult_bias_dataset, debias_params, encoders = bias_fixture
    initial_pipeline = DataPipeline(dataset=adult_bias_dataset, bias_params=debias_params, encoder=encoders,
                                    model=DefaultXGBoostClassifier(), metrics=metrics)
    initial_pipeline.run()
    return initial_pipeline


@pytest.mark.slow
def test_identify_nr_groups(bias_adult_dataset_sampled):
    """Check that generated cluster labels have the correct number of clusters"""
    initial_pipeline = _baseline(bias_adult_dataset_sampled, [accuracy, true_pos_rate])
    identify_cluster = IdentifyBiasSources(identify_model=DefaultRandomForestClassifier(), nr_groups=6,
                                           group_def=["unsupervised"])
    de2 = DebiasPipeline(initial_pipeline, metrics=[accuracy, true_pos_rate, demographic_parity],
                         identify_pipeline=identify_cluster)
    de2.run()
    assert np.array_equal(np.asarray(range(6)), np.unique(de2.store.all_segment_labels))


@pytest.mark.slow
def test_identify_feature_levels(bias_adult_dataset_full):
    """Check the masks generated for each level of a feature are correct"""
    initial_pipeline = _baseline(bias_adult_dataset_full, [accuracy, true_pos_rate, demographic_parity,
                                                           equal_opportunity])
    identify_cluster = IdentifyBiasSources(identify_model=DefaultRandomForestClassifier(), group_def=["feature_level"])
    de2 = DebiasPipeline(initial_pipeline, metrics=[accuracy, true_pos_rate, demographic_parity],
                         identify_pipeline=identify_cluster)
    de2.run()
    # One segment per distinct level of each categorical feature among the training rows.
    dataset = bias_adult_dataset_full[0]
    levels = sum(dataset.features_training[name].nunique() for name in dataset.categorical_features)
    assert len(de2.store.all_segment_labels) == levels
    masks = de2.store.segment_masks
    occupation = dataset.features_training["occupation"].to_numpy()
    code = bias_adult_dataset_full[2]["occupation"].transform(["Exec-managerial"])[0]
    (label,) = [label for label, rule in de2.store.segment_business_rules.items()
                if rule == '`occupation` == "Exec-managerial"']
    np.testing.assert_array_equal(masks[label], occupation == code)


@pytest.mark.slow
def test_binning_dataset_step(bias_adult_dataset_full):
    adult_bias_dataset, debias_params, encoders = bias_adult_dataset_full
    pipeline = DataPipeline(dataset=adult_bias_dataset, bias_params=debias_params, encoder=encoders,
                            model=DefaultXGBoostClassifier(), metrics=[accuracy])
    pipeline.run()
    dataset, binned = pipeline.store.dataset, pipeline.store.binned_dataset
    for name in dataset.categorical_features:
        assert np.array_equal(dataset.feature_training(name), binned.feature_training(name))
        assert np.array_equal(dataset.feature_validation(name), binned.feature_validation(name))
    for name in dataset.continuous_features:
        assert not np.array_equal(dataset.feature_training(name), binned.feature_training(name))
        assert not np.array_equal(dataset.feature_validation(name), binned.feature_validation(name))
    first, first_binned = dataset.features_training.iloc[0], binned.features_training.iloc[0]
    assert first.iloc[0] != first_binned.iloc[0] and first.iloc[2] != first_binned.iloc[2]
    assert first.iloc[1] == first_binned.iloc[1]


@pytest.mark.slow
def test_profiler_step(bias_adult_dataset_full):
    initial_pipeline = _baseline(bias_adult_dataset_full, [accuracy])
    identify = IdentifyBiasSources(identify_model=DefaultRandomForestClassifier(), nr_groups=20,
                                   train_model_segment=False, group_def=["unsupervised"],
                                   fit_metrics=[accuracy, true_pos_rate], bias_metric=true_pos_rate)
    debias = DebiasPipeline(data_pipeline=initial_pipeline, metrics=[true_pos_rate, accuracy], steps=[identify])
    debias.run()
    profile = debias.store.profiler_dataframe_clean
    assert profile.shape[1] == 11
    segments = np.sort(profile["segment"].unique())
    assert len(segments) >= 1
    volumes = {label: mask.sum() for label, mask in debias.store.segment_masks.items()}
    assert list(segments) == sorted(label for label, volume in volumes.items() if volume >= 1000)


def test_pipeline_metrics_diff(caplog, bias_adult_dataset_sampled):
    adult_bias_dataset = bias_adult_dataset_sampled[0]
    initial_pipeline = _baseline_run_with_prefitted_model(bias_adult_dataset_sampled,
                                                          [accuracy, true_pos_rate, equal_opportunity])
    model = initial_pipeline.model
    (difference,) = initial_pipeline.store.diff_metrics[initial_pipeline.name]
    # Privileged minus unprivileged true positive rate, worked out from the predictions.
    pred = model.predict(adult_bias_dataset.features_validation)
    target = adult_bias_dataset.target_validation.to_numpy()
    gender = adult_bias_dataset.protected_validation.to_numpy()
    rates = [np.mean(pred[(gender == group) & (target == 1)] == 1) for group in (1, 0)]
    assert difference["equal_opportunity"] == pytest.approx(rates[0] - rates[1])
    # The sample's planted bias favours the men: their true positive rate is the higher by far.
    assert difference["equal_opportunity"] > 0.2


@pytest.mark.slow
def test_biased_segments(bias_adult_dataset_full):
    initial_pipeline = _baseline(bias_adult_dataset_full, [accuracy, true_pos_rate, demographic_parity,
                                                           equal_opportunity])
    repair_methods = ResampleUnbiasedSegmentsStep(ratio_resample=1)
    identify = IdentifyBiasSources(nr_groups=20, group_def=["unsupervised"])
    debias = DebiasPipeline(initial_pipeline, metrics=[accuracy, true_pos_rate, demographic_parity],
                            identify_pipeline=identify, repair_pipeline=repair_methods)
    debias.run()
    biased = debias.store.biased_segment_labels
    assert biased
    differences = debias.store.segment_bias_metrics
    assert all(differences[label] > 0 for label in biased)
    # The repair step ran as a plain step and resampled every segment left unflagged.
    assert repair_methods.feature_list == [label for label in dict.fromkeys(debias.store.all_segment_labels)
                                           if label not in biased]
    assert debias.get_repaired_dataset().name == "ResampleUnbiasedSegmentsStep"


def _debias_run(bias_fixture, metrics_initial, metrics_debias, repair_methods, identify_methods=None):
    pipeline_initial = _baseline(bias_fixture, metrics_initial)
    identify_methods = identify_methods or IdentifyBiasSources(nr_groups=20, group_def=["unsupervised"])
    de1 = DebiasPipeline(pipeline_initial, metrics=metrics_debias, identify_pipeline=identify_methods,
                         repair_pipeline=repair_methods)
    de1.run()
    return pipeline_initial, identify_methods, de1


@pytest.mark.slow
def test_thresholds(bias_adult_dataset_sampled):
    _, _, de2 = _debias_run(bias_adult_dataset_sampled, [accuracy, true_pos_rate, demographic_parity,
                                                         equal_opportunity],
                            [accuracy, true_pos_rate, demographic_parity], ResampleUnbiasedSegmentsStep(ratio_resample=1))
    thresholds = de2.get_thresholds()
    assert thresholds.shape[0] == 9
    assert dict(zip(thresholds["threshold"], thresholds["value"])) == {
        "index_threshold": 20, "limited_features_threshold": 0.2, "group_threshold": 1000,
        "low_priv_sample_threshold": 0.8, "low_unpriv_sample_threshold": 0.8, "priv_skew_threshold": 0.2,
        "unpriv_skew_threshold": 0.2, "correlation_threshold": 0.2, "proxy_threshold": 0.5}


METRICS_INITIAL = [accuracy, true_pos_rate, demographic_parity]
METRICS_DEBIAS = [accuracy, true_pos_rate, equal_opportunity]


@pytest.mark.slow
def test_data_pipeline_from_repaired_dataset(bias_adult_dataset_full):
    adult_bias_dataset, debias_params, encoders = bias_adult_dataset_full
    pipeline_initial, _, de1 = _debias_run(bias_adult_dataset_full, METRICS_INITIAL, METRICS_DEBIAS,
                                           ResampleUnbiasedSegmentsStep(ratio_resample=1))
    repaired_dataset = de1.store.repaired_datasets[0]
    new_data_pipeline = DataPipeline(dataset=repaired_dataset, bias_params=debias_params, encoder=encoders,
                                     model=pipeline_initial.model, metrics=METRICS_INITIAL)
    new_data_pipeline.run()
    assert new_data_pipeline.store.dataset is repaired_dataset
    assert new_data_pipeline.store.dataset.features_training.shape[0] == (
        de1.store.repaired_datasets[0].features_training.shape[0])
    # The repaired training rows are resampled rows of the baseline's training rows, its other parts
    # are the baseline's; the new run scored them.
    assert len(new_data_pipeline.store.computed_metrics[new_data_pipeline.name]) == len(METRICS_INITIAL)
    pd.testing.assert_frame_equal(repaired_dataset.features_validation, adult_bias_dataset.features_validation)


@pytest.mark.slow
def test_evaluate_debias_pipeline(bias_adult_dataset_full):
    adult_bias_dataset, debias_params, encoders = bias_adult_dataset_full
    _, identify_methods, de1 = _debias_run(bias_adult_dataset_full, METRICS_INITIAL, METRICS_DEBIAS,
                                           ResampleUnbiasedSegmentsStep(ratio_resample=1))
    evaluate_debias = EvaluateDebiasPipeline(debias_pipeline=de1, identify_pipeline=identify_methods)
    evaluate_debias.run()
    after = evaluate_debias.get_issues_list_after_repair()
    # 57 rows on the sample with the model refitted on the repaired data (63 with the baseline's model,
    # which the evaluation once measured); the frame is compared below with an identification run
    # directly on the repaired data with that model.
    assert after.shape == (57, 3)
    assert evaluate_debias.get_profiler_top5_after_repair().shape[1] == 6
    # The same identification run directly on the repaired dataset, with the refitted model, finds the
    # same issues.
    direct_baseline = DataPipeline(dataset=de1.get_repaired_dataset(), bias_params=debias_params,
                                   model=de1.get_model(), metrics=METRICS_INITIAL, encoder=encoders)
    direct_baseline.run()
    direct = DebiasPipeline(direct_baseline, metrics=METRICS_DEBIAS,
                            identify_pipeline=IdentifyBiasSources(nr_groups=20, group_def=["unsupervised"]))
    direct.run()
    pd.testing.assert_frame_equal(after, direct.get_issues_list())


@pytest.mark.slow
def test_get_kpis_pipeline(bias_adult_dataset_full):
    _, _, de1 = _debias_run(bias_adult_dataset_full, METRICS_INITIAL, METRICS_DEBIAS,
                            ResampleUnbiasedSegmentsStep(ratio_resample=1))
    kpis = de1.get_kpis()
    # Every segment entry of every issue row counts: 24 on the sample, recounted here from the summary.
    assert kpis["nr_issues_found"] == 24
    assert kpis["nr_issues_found"] == sum(len(segments) for segments in de1.get_issues_summary()["segments"])


@pytest.mark.slow
def test_individual_fairness_metric_pipeline(bias_adult_dataset_full):
    metrics = [individual_fairness, individual_fairness_cf]
    initial_pipeline = _baseline_run_with_prefitted_model(bias_adult_dataset_full, metrics)
    assert len(initial_pipeline.store.computed_metrics[initial_pipeline.name]) == 2
    assert len(initial_pipeline.store.protected_metrics[initial_pipeline.name]) == 1
    repair_methods = RepairResamplePipeline(steps=[ResampleBiasedSegmentsStep(ratio_resample=1)], random_seed=4)
    identify_methods = IdentifyBiasSources(nr_groups=20, group_def=["unsupervised"])
    de1 = DebiasPipeline(data_pipeline=initial_pipeline, metrics=metrics, identify_pipeline=identify_methods,
                         repair_pipeline=repair_methods)
    de1.run()
    assert len(de1.store.computed_metrics[de1.name]) == 2
    assert len(de1.store.protected_metrics[de1.name]) == 1
    assert de1.get_repaired_dataset().name == "ResampleBiasedSegmentsStep"


# ------------------------------------------------------------------ leakage
#
# The leakage pipelines built without arguments run as the only step of a debias pipeline on the
# baseline and cut the training rows into feature levels. The planted leak (capital-gain of 7,298
# and more only in ">50K" rows) never reaches 0.9 in a level of 1,000 rows or more; the planted
# proxy does: among married rows ("Married-civ-spouse") relationship is "Husband" exactly for the
# men, a Cramer's V of 1 with gender.


def _leakage_phase(bias_fixture, leakage):
    adult_bias_dataset, debias_params, encoders = bias_fixture
    model_xgb = DefaultXGBoostClassifier()
    metrics_initial = [accuracy, true_pos_rate, demographic_parity]
    pipeline_initial = DataPipeline(dataset=adult_bias_dataset, bias_params=debias_params, encoder=encoders,
                                    model=model_xgb, metrics=metrics_initial)
    pipeline_initial.run()
    metrics_debias = [accuracy, true_pos_rate, equal_opportunity]
    de1 = DebiasPipeline(pipeline_initial, metrics=metrics_debias, steps=[leakage])
    de1.run()
    return adult_bias_dataset


def _level_masks(leakage, minimum=0):
    store = leakage.store
    return {label: mask for label, mask in store.segment_masks.items() if mask.sum() >= minimum}


@pytest.mark.slow
def test_target_leakage(bias_adult_dataset_full):
    leakage = IdentifyTargetLeakagePipeline()
    dataset = _leakage_phase(bias_adult_dataset_full, leakage)
    assert len(leakage.issues) == 0
    assert [(a.measure, a.issues_found) for a in leakage.aggregate_issues] == [(pointbiserial, 0), (cramersv, 0)]
    assert sum(a.total_issues_tested for a in leakage.aggregate_issues) == len(leakage.get_issues_all()) == (
        len(leakage.store.segment_masks) * len(dataset.feature_names))
    gain = dataset.features_training["capital-gain"].to_numpy()
    target = dataset.target_training.to_numpy()
    strongest = max(abs(np.corrcoef(gain[mask], target[mask])[0, 1]) for mask in _level_masks(leakage, 1000).values())
    assert 0.2 < strongest < 0.9


@pytest.mark.slow
def test_demographic_leakage(bias_adult_dataset_full):
    leakage = IdentifyDemographicLeakagePipeline()
    dataset = _leakage_phase(bias_adult_dataset_full, leakage)
    (issue,) = leakage.issues
    assert leakage.store.segment_business_rules[issue.segment] == '`marital-status` == "Married-civ-spouse"'
    assert (issue.name, issue.feature, issue.measure, issue.measure_value) == (
        "demographic_leakage_issue", "relationship", cramersv, 1.0)
    married = leakage.store.segment_masks[issue.segment]
    relationship = dataset.features_training["relationship"].to_numpy()[married]
    assert pd.crosstab(relationship, dataset.protected_training.to_numpy()[married]).min(axis=1).eq(0).all()
    assert [a.measure for a in leakage.aggregate_issues] == [pointbiserial, cramersv]


@pytest.mark.slow
def test_data_leakage_auto(bias_adult_dataset_full):
    leakage = IdentifyFeatureLeakPipelineAuto()
    dataset = _leakage_phase(bias_adult_dataset_full, leakage)
    columns = ["segment", "feature", "value", "issue", "volume", "volume_issue"]
    target_rows, demographic_rows = (pd.DataFrame(rows, columns=columns) for rows in leakage.get_issues_all())
    features = dataset.features_training
    masks = leakage.store.segment_masks
    for rows, compared in ((target_rows, dataset.target_training), (demographic_rows, dataset.protected_training)):
        assert rows[["segment", "feature"]].values.tolist() == [[label, name] for label in masks
                                                                for name in dataset.feature_names]
        for row in rows.itertuples():
            mask = np.asarray(masks[row.segment], dtype=bool)
            with np.errstate(all="ignore"):
                expected = np.corrcoef(features[row.feature].to_numpy()[mask], compared.to_numpy()[mask])[0, 1]
            assert row.value == pytest.approx(expected, rel=1e-12, nan_ok=True)
            assert (row.issue != "no_issue") == (abs(expected) > 0.9) and row.volume == mask.sum()
    summary = pd.DataFrame(leakage.get_issues(), columns=columns)
    leaks = pd.concat([target_rows, demographic_rows])
    assert summary.values.tolist() == leaks[leaks["issue"] != "no_issue"].values.tolist()
    assert leakage.get_segments() == []


@pytest.mark.slow
def test_no_biased_segments_gives_empty_list():
    """This function is testing that the debias pipeline will create a list of biased
       segment labels even if there are no biased segment labels found by the identify
       pipeline i.e. in this case it should at least create an empty list.
    """
    # The outcome of the file follows each record exactly, whatever the race, so every model of the
    # scan is right on every row and no segment's true positive rates differ (a cluster without a row
    # of the positive outcome has no rate).
    compas = pd.read_csv(Path(__file__).parent / "data" / "recidivism.csv").dropna()
    metrics = [accuracy, equal_opportunity, demographic_parity]
    bias_params = BiasParams(protected="African_American", privileged=0, unprivileged=1, positive_outcome_label=0,
                             negative_outcome_label=1)
    dataset = BiasDatasetBuilder.dataset(features=compas, label="Two_yr_Recidivism", bias_params=bias_params,
                                         train_valid_test_splits=(0.8, 0.1, 0.1))
    initial_pipeline = DataPipeline(dataset=dataset, bias_params=bias_params, model=DefaultXGBoostClassifier(),
                                    metrics=metrics)
    initial_pipeline.run()
    identify = IdentifyBiasSources(nr_groups=3, train_model_segment=True, group_def=["unsupervised"],
                                   fit_metrics=[accuracy, equal_opportunity])
    repair = RepairResamplePipeline(steps=[ResampleUnbiasedSegmentsStep(ratio_resample=2)], random_seed=4)
    debias = DebiasPipeline(data_pipeline=initial_pipeline, metrics=metrics, identify_pipeline=identify,
                            repair_pipeline=repair)
    with warnings.catch_warnings():
        # XGBoost 3.0 (the floor) cannot fit a cluster whose rows all have one outcome: warned of, and measured with
        # the model fitted on all training rows.
        warnings.filterwarnings("ignore", r"The model could not be fitted on 1 of the 3 segments", InputWarning)
        debias.run()
    assert debias.store.biased_segment_labels == []
    assert len(debias.store.segment_bias_metrics) == 3
    assert all(value == 0 or np.isnan(value) for value in debias.store.segment_bias_metrics.values())
    # With no segment flagged the repair resampled all three, and the debias run went on to its KPIs.
    assert sorted(debias.store.resampling_indx) == sorted(set(debias.store.all_segment_labels))
    assert debias.get_repaired_dataset().name == "ResampleUnbiasedSegmentsStep"
    assert "decrease_in_diff_priv_unpriv_due_mislabel" in debias.get_kpis()


@pytest.mark.slow
def test_eda_pipeline():
    """This function is testing that the EDA pipeline runs successfully and
    correctly identifies segments of the data where the distribution of the
    target differs"""
    adult_dataframe = load_sample("adultdata")
    adult_dataframe = adult_dataframe.replace("?", np.nan).dropna()
    dataset = SimpleDatasetBuilder.from_dataframe(adult_dataframe).build()
    eda_pipeline_race_gender = BiasEDAPipeline(dataset, min_samples=500, significance_threshold=0.01,
                                               sensitive_features=["gender", "race"])
    eda_pipeline_race_gender.run()
    eda_summary = eda_pipeline_race_gender.get_EDA_summary()
    # Income depends on gender directly and on race: both genders differ from the whole, and so do
    # the women of race "Black", whom both effects lower. Five segments in all: the count this sample
    # gives, each segment checked against pandas' reading of its name and a plain-Python distance.
    assert_rows_are_the_rules(eda_summary, dataset, ["gender", "race"])
    assert {'gender == "Female"', 'gender == "Male"', 'gender == "Female" and race == "Black"'} <= set(
        eda_summary["segment"])
    assert len(eda_summary) == 5
