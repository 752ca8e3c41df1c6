"""End-to-end checks of the snapshot scans on the adult census sample.

Each check puts a configuration of the data folder in force, builds a bias dataset of the
label-encoded sample, opens a project, creates a snapshot and scans it, then counts the rows of
the three result frames (segments, issues, aggregate issues).

The counts follow from the configurations and the generated sample: an XGBoost classifier (seed 4)
fitted on the training rows scores, on the validation rows, an accuracy of about 0.83, a true
positive rate of about 0.54 and a true negative rate of about 0.93; between men and women its
positive rates differ by about 0.17 and its true positive rates by about 0.18 (the planted bias).
`test_snapshot_scans.test_configured_bounds_hold_on_the_sample` recomputes these figures with
scikit-learn and pandas and holds them against the bounds of the two configurations.
"""
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
from xgboost import XGBClassifier

import vaxo
from vaxo import BiasDatasetBuilder, load_sample
from vaxo.datasets import AbstractDataset
from vaxo.model import Model, PrecalculatedModel

from .adult_support import CONTINUOUS_COLUMNS, encode_adult


@pytest.fixture
def adult_data_with_id_and_date():
    adult = load_sample("adultdata").replace("?", np.nan).dropna()
    categorical = sorted(set(adult.columns) - set(CONTINUOUS_COLUMNS))
    adult["ID"] = list(range(len(adult)))
    adult["start_date"] = [pd.Timestamp.now() for _ in range(len(adult))]
    return encode_adult(adult, kept=CONTINUOUS_COLUMNS + ["ID", "start_date"], categorical=categorical)


@pytest.fixture
def adult_data():
    return encode_adult(load_sample("adultdata").replace("?", np.nan))


@pytest.fixture
def adult_data_unencoded():
    return load_sample("adultdata").replace("?", np.nan).dropna()


@pytest.fixture
def adult_data_decoded():
    adult = vaxo.load_sample("adultdata").replace("?", np.nan).dropna()
    for name in ["occupation", "marital-status", "workclass", "relationship", "native-country"]:
        adult[name] = adult[name].str.replace("-", " ").replace("Farming fishing", "Farming and fishing")
    categorical = sorted(set(adult.columns) - set(CONTINUOUS_COLUMNS))
    return adult[CONTINUOUS_COLUMNS + categorical].copy()


@pytest.fixture
def test_data_dir():
    return Path(__file__).parent / "data"


def _fitted_classifier(adataset, random_seed):
    return XGBClassifier(eval_metric="logloss", random_state=random_seed).fit(
        adataset.features_training, adataset.target_training
    )


def get_fitted_model(adataset: AbstractDataset, random_seed=4):
    model_fit = _fitted_classifier(adataset, random_seed)
    return Model(model_architecture=model_fit, model_fitted=model_fit)


def _validation_frame(adataset, model_fit):
    """The validation features under the feature names, with the classifier's predictions."""
    model_df = pd.DataFrame(adataset.features_validation, columns=adataset.feature_names)
    model_df["prediction"] = model_fit.predict(adataset.features_validation)
    return model_df


def get_precalculated_model(adataset: AbstractDataset, random_seed=4):
    model_df = _validation_frame(adataset, _fitted_classifier(adataset, random_seed))
    return PrecalculatedModel(features=model_df, prediction_label="prediction")


def get_dataframe_with_predictions(adataset: AbstractDataset, random_seed=4) -> pd.DataFrame:
    model_df = _validation_frame(adataset, _fitted_classifier(adataset, random_seed))
    model_df.insert(len(model_df.columns) - 1, adataset.target_name, adataset.target_validation.to_numpy())
    model_df[adataset.protected_name] = adataset.protected_validation.to_numpy()
    return model_df


def _with_predictions(base_dataset, model):
    """A validation-only bias dataset of the base dataset's validation rows with the model's predictions."""
    data_validation = base_dataset.features_validation.copy()
    data_validation["income"] = base_dataset.target_validation
    data_validation["gender"] = base_dataset.protected_validation
    data_validation["predicted_income"] = model.predict(base_dataset.features_validation)
    return BiasDatasetBuilder.datasets(validation_features=data_validation, prediction="predicted_income")


def _snapshot(data_encoded, project, name, model_of=None, dataset_predictions=False, bias=False):
    """A snapshot of the encoded sample as the configuration in force builds it.

    ``model_of`` makes the model from the dataset; with ``dataset_predictions`` its predictions go into a
    validation-only dataset and the snapshot has no model.
    """
    params = {"bias_params": BiasDatasetBuilder.bias_params()} if bias else {}
    dataset = BiasDatasetBuilder.dataset(data_encoded)
    model = None if model_of is None else model_of(dataset)
    if dataset_predictions:
        dataset, model = _with_predictions(dataset, model), None
    return vaxo.projects.open(name=project).snapshots.create(name=name, dataset=dataset, model=model, **params)


def _scan_sizes(adult_data, config, project, name, bias, **snapshot_arguments):
    """Issues, segments and aggregate issues of the snapshot's accuracy or bias scan under ``config``."""
    data_encoded, _ = adult_data
    with vaxo.vaxo_config(config):
        snapshot = _snapshot(data_encoded, project, name, bias=bias, **snapshot_arguments)
        scan = snapshot.scan_bias_metrics if bias else snapshot.scan_accuracy_metrics
        segments, issues, issue_summary = scan()
    return len(issues), len(segments), len(issue_summary)


def _refusal(adult_data, config, project, name, bias):
    """The text of the scan's refusal of a snapshot without model and without predictions."""
    data_encoded, _ = adult_data
    with vaxo.vaxo_config(config):
        snapshot = _snapshot(data_encoded, project, name, bias=bias)
        scan = snapshot.scan_bias_metrics if bias else snapshot.scan_accuracy_metrics
        with pytest.raises(ValueError) as e_info:
            scan()
        return str(e_info.value)


# The configuration and project of each kind of metric scan.
SCAN_KINDS = {False: ("accuracy_config.json", "Accuracy Metrics"), True: ("metrics_config.json", "Bias Metrics")}


@pytest.mark.parametrize(
    "bias, name, model_of, dataset_predictions, sizes",
    [
        pytest.param(False, "Test Accuracy Snapshot", get_fitted_model, False, (1, 1, 3), marks=pytest.mark.slow,
                     id="accuracy"),
        pytest.param(False, "Accuracy Snapshot (With Dataset Predictions)", get_fitted_model, True, (1, 1, 3),
                     id="accuracy with dataset predictions"),
        pytest.param(False, "Test Accuracy Snapshot (Precalc)", get_precalculated_model, False, (1, 1, 3),
                     marks=pytest.mark.slow, id="accuracy precalculated"),
        pytest.param(True, "Test Bias Metrics Snapshot", get_fitted_model, False, (0, 1, 2), marks=pytest.mark.slow,
                     id="bias"),
        pytest.param(True, "Bias Metrics Snapshot (With predictions)", get_fitted_model, True, (0, 1, 2),
                     marks=pytest.mark.slow, id="bias with dataset predictions"),
        pytest.param(True, "Test Bias Metrics Snapshot", get_precalculated_model, False, (0, 1, 2),
                     marks=pytest.mark.slow, id="bias precalculated"),
    ],
)
def test_metric_scan_sizes(adult_data, test_data_dir, bias, name, model_of, dataset_predictions, sizes):
    """Issues, segments and aggregate issues of a scan of the encoded sample."""
    config, project = SCAN_KINDS[bias]
    assert _scan_sizes(adult_data, test_data_dir / config, project, name, bias, model_of=model_of,
                       dataset_predictions=dataset_predictions) == sizes


@pytest.mark.slow
@pytest.mark.parametrize("bias, name, kind", [(False, "Test Accuracy Snapshot", "accuracy"),
                                              (True, "Test Bias Metrics Snapshot", "bias")])
def test_metric_scan_without_model_or_predictions_is_refused(adult_data, test_data_dir, bias, name, kind):
    config, project = SCAN_KINDS[bias]
    assert _refusal(adult_data, test_data_dir / config, project, name, bias) == (
        f"Unable to scan for {kind} issues on this snapshot as it has no model and the dataset does not "
        "provide predictions."
    )
