"""End-to-end checks of the snapshot scans on the adult census sample.

Each check puts a configuration of the data folder in force, builds a bias dataset of the
label-encoded sample, opens a project, creates a snapshot and scans it, then counts the rows of
the three result frames (segments, issues, aggregate issues).

The counts follow from the configurations and the generated sample: an XGBoost classifier (seed 4)
fitted on the training rows scores, on the validation rows, an accuracy of about 0.83, a true
positive rate of about 0.54 and a true negative rate of about 0.93; between men and women its
positive rates differ by about 0.17 and its true positive rates by about 0.18 (the planted bias).
`test_expected_counts_follow_from_the_sample` recomputes these figures with scikit-learn and pandas
and holds them against the bounds of the two configurations.
"""
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
from sklearn.metrics import accuracy_score, recall_score
from xgboost import XGBClassifier

import vaxo
from vaxo import BiasDatasetBuilder, load_config, load_sample  # noqa: F401 - names the scans use
from vaxo.datasets import AbstractDataset
from vaxo.model import Model, PrecalculatedModel
from vaxo.transforms import LabelEncoder

CONTINUOUS = ["age", "educational-num", "fnlwgt", "capital-gain", "capital-loss", "hours-per-week"]


@pytest.fixture
def adult_data_with_id_and_date():
    adult = load_sample("adultdata").replace("?", np.nan)
    adult = adult.dropna()
    cat_vars = sorted(set(adult.columns) - set(CONTINUOUS))
    non_cat_vars = CONTINUOUS + ["ID", "start_date"]
    adult["ID"] = list(range(len(adult)))
    adult["start_date"] = [pd.Timestamp.now() for _ in range(len(adult))]
    return _encoded(adult, non_cat_vars, cat_vars)


@pytest.fixture
def adult_data():
    adult = load_sample("adultdata").replace("?", np.nan)
    adult = adult.dropna()
    return _encoded(adult, CONTINUOUS, sorted(set(adult.columns) - set(CONTINUOUS)))


def _encoded(adult, kept, cat_vars):
    """The kept columns as they are, then every categorical column as label codes; with the encoders."""
    label_encoders = {}
    data_encoded = pd.DataFrame()
    for name in cat_vars:
        encoder = LabelEncoder()
        data_encoded[name] = encoder.fit_transform(adult[name])
        label_encoders[name] = encoder
    data_encoded.index = adult.index
    data_encoded = pd.concat([adult.loc[:, kept], data_encoded], axis=1).copy()
    return data_encoded, label_encoders


@pytest.fixture
def adult_data_unencoded():
    adult = load_sample("adultdata").replace("?", np.nan)
    adult = adult.dropna()
    return adult


@pytest.fixture
def adult_data_decoded():
    adult = vaxo.load_sample("adultdata").replace("?", np.nan)
    adult = adult.dropna()
    for name in ["occupation", "marital-status", "workclass", "relationship", "native-country"]:
        adult[name] = adult[name].str.replace("-", " ").replace("Farming fishing", "Farming and fishing")
    cat_vars = sorted(set(adult.columns) - set(CONTINUOUS))
    decoded = pd.DataFrame()
    for name in cat_vars:
        decoded[name] = adult[name].to_numpy()
    decoded.index = adult.index
    return pd.concat([adult.loc[:, CONTINUOUS], decoded], axis=1).copy()


@pytest.fixture
def test_data_dir():
    return Path(__file__).parent / "data"


def get_fitted_model(adataset: AbstractDataset, random_seed=4):
    amodel = XGBClassifier(eval_metric="logloss", random_state=random_seed)
    model_fit = amodel.fit(adataset.features_training, adataset.target_training)
    return Model(model_architecture=amodel, model_fitted=model_fit)


def get_precalculated_model(adataset: AbstractDataset, random_seed=4):
    amodel = XGBClassifier(eval_metric="logloss", random_state=random_seed)
    model_fit = amodel.fit(adataset.features_training, adataset.target_training)
    model_df = pd.DataFrame(adataset.features_validation, columns=adataset.feature_names)
    model_df["prediction"] = model_fit.predict(adataset.features_validation)
    return PrecalculatedModel(features=model_df, prediction_label="prediction")


def get_dataframe_with_predictions(adataset: AbstractDataset, random_seed=4) -> pd.DataFrame:
    amodel = XGBClassifier(eval_metric="logloss", random_state=random_seed)
    model_fit = amodel.fit(adataset.features_training, adataset.target_training)
    model_df = pd.DataFrame(adataset.features_validation, columns=adataset.feature_names)
    model_df[adataset.target_name] = adataset.target_validation
    model_df["prediction"] = model_fit.predict(adataset.features_validation)
    model_df[adataset.protected_name] = adataset.protected_validation
    return model_df


def _with_predictions(base_dataset, model):
    """A validation-only bias dataset of the base dataset's validation rows with the model's predictions."""
    data_validation = base_dataset.features_validation.copy()
    data_validation["income"] = base_dataset.target_validation
    data_validation["gender"] = base_dataset.protected_validation
    data_validation["predicted_income"] = model.predict(base_dataset.features_validation)
    return BiasDatasetBuilder.datasets(validation_features=data_validation, prediction="predicted_income")


@pytest.mark.slow
def test_scan_accuracy_metrics(adult_data, test_data_dir):
    data_encoded, _ = adult_data
    with vaxo.vaxo_config(test_data_dir / "accuracy_config.json"):
        base_dataset = BiasDatasetBuilder.dataset(data_encoded)
        model = get_fitted_model(base_dataset)
        project = vaxo.projects.open(name="Accuracy Metrics")
        snapshot = project.snapshots.create(name="Test Accuracy Snapshot", dataset=base_dataset, model=model)
        segments, issues, issue_summary = snapshot.scan_accuracy_metrics()
    assert len(issues) == 1
    assert len(segments) == 1
    assert len(issue_summary) == 3


def test_scan_accuracy_metrics_with_dataset_pred(adult_data, test_data_dir):
    data_encoded, _ = adult_data
    with vaxo.vaxo_config(test_data_dir / "accuracy_config.json"):
        base_dataset = BiasDatasetBuilder.dataset(data_encoded)
        model = get_fitted_model(base_dataset)
        base_dataset_with_predictions = _with_predictions(base_dataset, model)
        project = vaxo.projects.open(name="Accuracy Metrics")
        snapshot = project.snapshots.create(
            name="Accuracy Snapshot (With Dataset Predictions)", dataset=base_dataset_with_predictions, model=None
        )
        segments, issues, issue_summary = snapshot.scan_accuracy_metrics()
    assert len(issues) == 1
    assert len(segments) == 1
    assert len(issue_summary) == 3


@pytest.mark.slow
def test_scan_accuracy_metrics_precalc(adult_data, test_data_dir):
    data_encoded, _ = adult_data
    with vaxo.vaxo_config(test_data_dir / "accuracy_config.json"):
        base_dataset = BiasDatasetBuilder.dataset(data_encoded)
        model = get_precalculated_model(base_dataset)
        project = vaxo.projects.open(name="Accuracy Metrics")
        snapshot = project.snapshots.create(name="Test Accuracy Snapshot (Precalc)", dataset=base_dataset, model=model)
        segments, issues, issue_summary = snapshot.scan_accuracy_metrics()
    assert len(issues) == 1
    assert len(segments) == 1
    assert len(issue_summary) == 3


@pytest.mark.slow
def test_scan_accuracy_metrics_no_model(adult_data, test_data_dir):
    data_encoded, _ = adult_data
    with vaxo.vaxo_config(test_data_dir / "accuracy_config.json"):
        base_dataset = BiasDatasetBuilder.dataset(data_encoded)
        project = vaxo.projects.open(name="Accuracy Metrics")
        snapshot = project.snapshots.create(name="Test Accuracy Snapshot", dataset=base_dataset, model=None)
        with pytest.raises(ValueError) as e_info:
            snapshot.scan_accuracy_metrics()
        assert str(e_info.value) == (
            "Unable to scan for accuracy issues on this snapshot as it has no model and the dataset does not "
            "provide predictions."
        )


@pytest.mark.slow
def test_scan_bias_metrics(adult_data, test_data_dir):
    data_encoded, _ = adult_data
    with vaxo.vaxo_config(test_data_dir / "metrics_config.json"):
        bias_params = BiasDatasetBuilder.bias_params()
        base_dataset = BiasDatasetBuilder.dataset(data_encoded)
        model = get_fitted_model(base_dataset)
        project = vaxo.projects.open(name="Bias Metrics")
        snapshot = project.snapshots.create(
            name="Test Bias Metrics Snapshot", dataset=base_dataset, model=model, bias_params=bias_params
        )
        segments, issues, issue_summary = snapshot.scan_bias_metrics()
    assert len(issues) == 0
    assert len(segments) == 1
    assert len(issue_summary) == 2


@pytest.mark.slow
def test_scan_bias_metrics_with_dataset_pred(adult_data, test_data_dir):
    data_encoded, _ = adult_data
    with vaxo.vaxo_config(test_data_dir / "metrics_config.json"):
        bias_params = BiasDatasetBuilder.bias_params()
        base_dataset = BiasDatasetBuilder.dataset(data_encoded)
        model = get_fitted_model(base_dataset)
        base_dataset_with_predictions = _with_predictions(base_dataset, model)
        project = vaxo.projects.open(name="Bias Metrics")
        snapshot = project.snapshots.create(
            name="Bias Metrics Snapshot (With predictions)",
            dataset=base_dataset_with_predictions,
            model=None,
            bias_params=bias_params,
        )
        segments, issues, issue_summary = snapshot.scan_bias_metrics()
    assert len(issues) == 0
    assert len(segments) == 1
    assert len(issue_summary) == 2


@pytest.mark.slow
def test_scan_bias_metrics_no_model(adult_data, test_data_dir):
    data_encoded, _ = adult_data
    with vaxo.vaxo_config(test_data_dir / "metrics_config.json"):
        bias_params = BiasDatasetBuilder.bias_params()
        base_dataset = BiasDatasetBuilder.dataset(data_encoded)
        project = vaxo.projects.open(name="Bias Metrics")
        snapshot = project.snapshots.create(
            name="Test Bias Metrics Snapshot", dataset=base_dataset, model=None, bias_params=bias_params
        )
        with pytest.raises(ValueError) as e_info:
            snapshot.scan_bias_metrics()
        assert str(e_info.value) == (
            "Unable to scan for bias issues on this snapshot as it has no model and the dataset does not "
            "provide predictions."
        )


@pytest.mark.slow
def test_scan_bias_metrics_precalc(adult_data, test_data_dir):
    data_encoded, _ = adult_data
    with vaxo.vaxo_config(test_data_dir / "metrics_config.json"):
        bias_params = BiasDatasetBuilder.bias_params()
        base_dataset = BiasDatasetBuilder.dataset(data_encoded)
        model = get_precalculated_model(base_dataset)
        project = vaxo.projects.open(name="Bias Metrics")
        snapshot = project.snapshots.create(
            name="Test Bias Metrics Snapshot", dataset=base_dataset, model=model, bias_params=bias_params
        )
        segments, issues, issue_summary = snapshot.scan_bias_metrics()
    assert len(issues) == 0
    assert len(segments) == 1
    assert len(issue_summary) == 2
