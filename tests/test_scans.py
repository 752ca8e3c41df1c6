"""End-to-end checks of the snapshot scans on the adult census sample.

Each check puts a configuration of the data folder in force, builds a dataset of the
label-encoded sample, opens a project, creates a snapshot and scans it, then counts the rows of
the three result frames (segments, issues, aggregate issues).

The counts follow from the configurations and the generated sample: an XGBoost classifier (seed 4)
fitted on the training rows scores, on the validation rows, an accuracy of about 0.83, a true
positive rate of about 0.54 and a true negative rate of about 0.93; between men and women its
positive rates differ by about 0.17 and its true positive rates by about 0.18 (the planted bias).
`test_snapshot_scans.test_configured_bounds_hold_on_the_sample` recomputes these figures with
scikit-learn and pandas and holds them against the bounds of the two configurations.

The drift checks scan the sample against a copy with one change: "hours-per-week" scaled by 1.25
(population stability index about 1.9 against the bound 0.2), the income of every row inverted (about 1.1),
or the income shuffled among the rows (the Jensen-Shannon distance of P(income | class) exceeds the bound
0.15 in 8 of the 14 features). `test_drift_scans.test_drift_configuration_holds_on_the_sample` recomputes
these figures with NumPy, pandas and SciPy.
"""
import re
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
from xgboost import XGBClassifier

import vaxo
from vaxo import BiasDatasetBuilder, SimpleDatasetBuilder, load_config, load_sample
from vaxo.datasets import AbstractDataset
from vaxo.db.events import Events, register_handler
from vaxo.drift_measures import jensen_shannon_distance
from vaxo.model import Model, PrecalculatedModel

from . import rca_support
from .adult_support import CONTINUOUS_COLUMNS, encode_adult
from .reference import rca
from .test_data_issue_steps import DATE_ROWS, DUPLICATE_ROWS, id_dataset, table_dataset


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


def _accuracy_scan_sizes(adult_data, test_data_dir, name, **snapshot_arguments):
    return _scan_sizes(adult_data, test_data_dir / "accuracy_config.json", "Accuracy Metrics", name, False,
                       **snapshot_arguments)


def _bias_scan_sizes(adult_data, test_data_dir, name, **snapshot_arguments):
    return _scan_sizes(adult_data, test_data_dir / "metrics_config.json", "Bias Metrics", name, True,
                       **snapshot_arguments)


def _refusal(adult_data, config, project, name, bias):
    """The text of the scan's refusal of a snapshot without model and without predictions."""
    data_encoded, _ = adult_data
    with vaxo.vaxo_config(config):
        snapshot = _snapshot(data_encoded, project, name, bias=bias)
        scan = snapshot.scan_bias_metrics if bias else snapshot.scan_accuracy_metrics
        with pytest.raises(ValueError) as e_info:
            scan()
        return str(e_info.value)


@pytest.mark.slow
def test_scan_accuracy_metrics(adult_data, test_data_dir):
    assert _accuracy_scan_sizes(adult_data, test_data_dir, "Test Accuracy Snapshot",
                                model_of=get_fitted_model) == (1, 1, 3)


def test_scan_accuracy_metrics_with_dataset_pred(adult_data, test_data_dir):
    assert _accuracy_scan_sizes(adult_data, test_data_dir, "Accuracy Snapshot (With Dataset Predictions)",
                                model_of=get_fitted_model, dataset_predictions=True) == (1, 1, 3)


@pytest.mark.slow
def test_scan_accuracy_metrics_precalc(adult_data, test_data_dir):
    assert _accuracy_scan_sizes(adult_data, test_data_dir, "Test Accuracy Snapshot (Precalc)",
                                model_of=get_precalculated_model) == (1, 1, 3)


@pytest.mark.slow
def test_scan_accuracy_metrics_no_model(adult_data, test_data_dir):
    message = _refusal(adult_data, test_data_dir / "accuracy_config.json", "Accuracy Metrics",
                       "Test Accuracy Snapshot", bias=False)
    assert message == (
        "Unable to scan for accuracy issues on this snapshot as it has no model and the dataset does not "
        "provide predictions."
    )


# ------------------------------------------------------------------ accuracy and bias root-cause scans
#
# The accuracy configuration ("accuracy_config_rca.json") searches accuracy below 0.8 and the bias one
# ("metrics_config.json") the difference of the positive rates of men and women above 0.3. The counts were
# checked against the written-out search of tests/reference/rca.py over the same rows and predictions
# (tests/test_rca_pipelines.py does so on every run for a smaller sample). The accuracy search finds the rows
# whose planted income is hardest to tell, where about half earn ">50K": husbands (relationship 0) and
# holders of a master's degree (educational-num 14); the bias search finds the planted gap between men and
# women in "Exec-managerial" (occupation 3).

# Splits a rule into clauses at each "and", and a clause into tokens at each blank, outside double-quoted
# and backquoted text.
_QUOTES = r'(?=(?:[^"]*"[^"]*")*[^"]*$)(?=(?:[^`]*`[^`]*`)*[^`]*$)'
AND_SPLITTER = re.compile(r"\s*and\s*" + _QUOTES)
WHITESPACE_SPLITTER = re.compile(r"\s+" + _QUOTES)


def _rca_scan(adult_data, config, name, bias, model_of=None, dataset_predictions=False, **scan_arguments):
    """The base dataset and the three frames of the snapshot's accuracy or bias root-cause scan."""
    data_encoded, _ = adult_data
    with vaxo.vaxo_config(config):
        base_dataset = BiasDatasetBuilder.dataset(data_encoded)
        bias_params = BiasDatasetBuilder.bias_params()
        dataset, model = base_dataset, None if model_of is None else model_of(base_dataset)
        if dataset_predictions:
            dataset = BiasDatasetBuilder.datasets(validation_features=get_dataframe_with_predictions(base_dataset),
                                                  prediction="prediction",
                                                  cat_col=list(base_dataset.categorical_features))
        project = vaxo.projects.open(name="Accuracy Metrics")
        snapshot = project.snapshots.create(name=name, dataset=dataset, model=model, bias_params=bias_params)
        scan = snapshot.scan_bias_metrics_rca if bias else snapshot.scan_accuracy_metrics_rca
        segments, issues, issue_summary = scan(**scan_arguments)
    return base_dataset, segments, issues, issue_summary


def _accuracy_rca(adult_data, test_data_dir, name, **arguments):
    return _rca_scan(adult_data, test_data_dir / "accuracy_config_rca.json", name, False, **arguments)


def _bias_rca(adult_data, test_data_dir, name, **arguments):
    return _rca_scan(adult_data, test_data_dir / "metrics_config.json", name, True, **arguments)


def assert_split_features(segments, chosen):
    """Every clause of every segment's raw rule but the first segment's names one of the chosen features."""
    allowed = [f"`{name}`" for name in chosen]
    for asegment in segments.iloc[1:].itertuples():
        statements = [WHITESPACE_SPLITTER.split(clause.strip())
                      for clause in AND_SPLITTER.split(asegment.raw_business_rule)]
        for acat in sorted({statement[0] for statement in statements}):
            assert acat.lower() in allowed, acat.lower() + " not specified in RCA feature search"


@pytest.mark.slow
@pytest.mark.parametrize("name, model_of, dataset_predictions", [
    ("Test Accuracy Snapshot", get_fitted_model, False),
    ("Test Accuracy Snapshot (Precalc)", get_precalculated_model, False),
    ("Test Accuracy Snapshot (Predictions)", get_fitted_model, True),
])
def test_scan_accuracy_metrics_rca(adult_data, test_data_dir, name, model_of, dataset_predictions):
    _, segments, issues, issue_summary = _accuracy_rca(adult_data, test_data_dir, name, model_of=model_of,
                                                       dataset_predictions=dataset_predictions,
                                                       find_most_granular=True)
    assert (len(issues), len(segments), len(issue_summary)) == (15, 35, 1)
    found = set(segments.loc[issues["segment"], "business_rule"])
    assert {"`educational-num`  == 14", "`educational-num` != 14 and `relationship`  == 0"} <= found


@pytest.mark.slow
def test_scan_accuracy_metrics_rca_no_model(adult_data, test_data_dir):
    with pytest.raises(ValueError) as e_info:
        _accuracy_rca(adult_data, test_data_dir, "Test Accuracy Snapshot", find_most_granular=True)
    assert str(e_info.value) == (
        "Unable to scan for accuracy issues on this snapshot as it has no model and the dataset has no predictions."
    )


@pytest.mark.slow
def test_scan_accuracy_metrics_rca_with_specific_features(adult_data, test_data_dir):
    _, segments, _, _ = _accuracy_rca(adult_data, test_data_dir, "Test Accuracy Snapshot (Precalc)",
                                      model_of=get_precalculated_model, find_most_granular=True,
                                      rca_search_features=["race", "hours-per-week"])
    assert len(segments) > 1
    assert_split_features(segments, ["race", "hours-per-week"])


@pytest.mark.slow
def test_scan_accuracy_metrics_rca_multiple_metric(adult_data, test_data_dir):
    _, segments, issues, _ = _accuracy_rca(
        adult_data, test_data_dir, "Test Accuracy Snapshot", model_of=get_fitted_model,
        metric_filter=["accuracy", "true_pos_rate"],
        thresholds={"accuracy": [0.8, 1.0], "true_pos_rate": [0.8, 1.0]})
    assert len(issues) == 5
    all_segment_names = {label for label, _ in segments.iterrows()}
    for i in range(len(issues)):
        assert issues.iloc[i]["segment"] in all_segment_names


@pytest.mark.slow
def test_scan_bias_metrics(adult_data, test_data_dir):
    assert _bias_scan_sizes(adult_data, test_data_dir, "Test Bias Metrics Snapshot",
                            model_of=get_fitted_model) == (0, 1, 2)


@pytest.mark.slow
def test_scan_bias_metrics_with_dataset_pred(adult_data, test_data_dir):
    assert _bias_scan_sizes(adult_data, test_data_dir, "Bias Metrics Snapshot (With predictions)",
                            model_of=get_fitted_model, dataset_predictions=True) == (0, 1, 2)


@pytest.mark.slow
def test_scan_bias_metrics_no_model(adult_data, test_data_dir):
    message = _refusal(adult_data, test_data_dir / "metrics_config.json", "Bias Metrics",
                       "Test Bias Metrics Snapshot", bias=True)
    assert message == (
        "Unable to scan for bias issues on this snapshot as it has no model and the dataset does not "
        "provide predictions."
    )


@pytest.mark.slow
def test_scan_bias_metrics_precalc(adult_data, test_data_dir):
    assert _bias_scan_sizes(adult_data, test_data_dir, "Test Bias Metrics Snapshot",
                            model_of=get_precalculated_model) == (0, 1, 2)


@pytest.mark.slow
@pytest.mark.parametrize("name, model_of, dataset_predictions", [
    ("Test Bias Metrics RCA Snapshot", get_fitted_model, False),
    ("Test Bias Metrics RCA Snapshot", get_precalculated_model, False),
    ("Test Bias Metrics RCA Snapshot (Predictions)", get_fitted_model, True),
])
def test_scan_bias_metrics_rca(adult_data, test_data_dir, name, model_of, dataset_predictions):
    base_dataset, segments, issues, issue_summary = _bias_rca(
        adult_data, test_data_dir, name, model_of=model_of, dataset_predictions=dataset_predictions,
        find_most_granular=True)
    assert (len(issues), len(segments), len(issue_summary)) == (14, 35, 1)
    assert_segment_rules(segments, base_dataset.features_validation)
    found = set(segments.loc[issues["segment"], "business_rule"])
    assert any("`occupation`  == 3" in rule for rule in found)


@pytest.mark.slow
def test_scan_bias_metrics_rca_individual_fairness(adult_data, test_data_dir):
    base_dataset, segments, issues, issue_summary = _bias_rca(
        adult_data, test_data_dir, "Test Bias Metrics RCA Snapshot", model_of=get_fitted_model,
        metric_filter=["individual_fairness"])
    # The consistency of the men's predictions exceeds the women's by more than 0.05 in two segments.
    assert len(issues) == 2
    assert len(issue_summary) == 1
    assert_segment_rules(segments, base_dataset.features_validation)


@pytest.mark.slow
def test_scan_bias_metrics_rca_with_specific_features(adult_data, test_data_dir):
    rca_search_features = ["race", "occupation", "age"]
    base_dataset, segments, _, _ = _bias_rca(adult_data, test_data_dir, "Test Bias Metrics RCA Snapshot",
                                             model_of=get_fitted_model, find_most_granular=True,
                                             rca_search_features=rca_search_features)
    assert len(segments) > 1
    assert_split_features(segments, rca_search_features)
    assert_segment_rules(segments, base_dataset.features_validation)


@pytest.mark.slow
def test_scan_bias_metrics_rca_no_model(adult_data, test_data_dir):
    with pytest.raises(ValueError) as e_info:
        _bias_rca(adult_data, test_data_dir, "Test Bias Metrics RCA Snapshot", find_most_granular=True)
    assert str(e_info.value) == (
        "Unable to scan for bias issues on this snapshot as it has no model and the dataset has no predictions."
    )


def assert_segment_rules(segments, rule_frame):
    """Every segment rule but "all" selects, by a pandas query on ``rule_frame``, exactly its number of rows."""
    for aseg in segments.itertuples():
        if aseg.business_rule == "all":
            continue
        assert len(rule_frame.query(aseg.business_rule)) == aseg.number_of_samples, \
            f'Malformed business rule "{aseg.business_rule}"'


def _hours_scaled(data_encoded):
    data_encoded_comparison = data_encoded.copy()
    data_encoded_comparison["hours-per-week"] = 1.25 * data_encoded["hours-per-week"]
    return data_encoded_comparison


def _drift_snapshot(data_encoded, data_encoded_comparison, name, model_of=None):
    base_dataset = SimpleDatasetBuilder.dataset(data_encoded)
    comparison_dataset = SimpleDatasetBuilder.dataset(data_encoded_comparison)
    model = None if model_of is None else model_of(base_dataset)
    project = vaxo.projects.open(name="Drift")
    return project.snapshots.create(name=name, dataset=base_dataset, comparison_dataset=comparison_dataset,
                                    model=model)


@pytest.mark.slow
def test_scan_drift_metrics(adult_data, test_data_dir):
    data_encoded, _ = adult_data
    data_encoded_comparison = _hours_scaled(data_encoded)
    with vaxo.vaxo_config(test_data_dir / "drift-config-rca.json"):
        snapshot = _drift_snapshot(data_encoded, data_encoded_comparison, "Test Drift Snapshot")
        _, issues, issue_summary = snapshot.scan_drift_metrics(features=["hours-per-week"])
    assert len(issues) == 1
    assert len(issue_summary) == 1
    assert len(issue_summary.iloc[0]["features"]) == 1
    assert issues.iloc[0]["name"] == issue_summary.iloc[0]["name"]
    assert issues.iloc[0]["name"] == "feature_drift_above_threshold"


@pytest.mark.slow
def test_scan_drift_metrics_sig(adult_data, test_data_dir):
    data_encoded, _ = adult_data
    data_encoded_comparison = _hours_scaled(data_encoded)
    with vaxo.vaxo_config(test_data_dir / "drift-config-rca.json"):
        snapshot = _drift_snapshot(data_encoded, data_encoded_comparison,
                                   "Test Drift Snapshot (Signigicant Features)", model_of=get_fitted_model)
        snapshot.significant_features = snapshot.significant_features[:5]
        if "hours-per-week" not in snapshot.significant_features:
            snapshot.significant_features.append("hours-per-week")
        _, issues, issue_summary = snapshot.scan_drift_metrics()
    assert len(issues) == 1
    assert len(issue_summary) == 1
    assert len(issue_summary.iloc[0]["features"]) == 1
    assert issue_summary.iloc[0]["total_issues_tested"] == len(snapshot.significant_features)


# ------------------------------------------------------------------ drift root-cause scans
#
# The comparison copies scale "hours-per-week" in the rows of some work classes, or invert the income of one
# race. The root-cause scans find those rows: the segment rules name the work classes and the race whose rows
# were changed, and nothing else is an issue. Counts and rules were checked against the written-out search of
# tests/reference/rca.py on the same frames (tests/test_rca_pipelines.py does so on every run for a smaller
# sample). The encoder codes the work classes "Federal-gov" 0, "Local-gov" 1, "Private" 2, "Self-emp-inc" 3,
# "Self-emp-not-inc" 4, "State-gov" 5 and "Without-pay" 6, and the race "Asian-Pac-Islander" 1.


def _codes(label_encoders, column, label):
    """The printed list of the encoder's codes of ``label`` (plain integers)."""
    return str([int(code) for code in label_encoders[column].transform([label])])


def _hours_scaled_where(data, condition, factor):
    comparison = data.copy()
    comparison["hours-per-week"] = comparison["hours-per-week"].astype(float)
    mask = data.eval(condition)
    comparison.loc[mask, "hours-per-week"] = factor * data[mask]["hours-per-week"]
    return comparison


def _drift_rca_snapshot(base, comparison, name):
    base_dataset = SimpleDatasetBuilder.dataset(base)
    comparison_dataset = SimpleDatasetBuilder.dataset(comparison)
    project = vaxo.projects.open(name="DriftRCA")
    return project.snapshots.create(name=name, dataset=base_dataset, comparison_dataset=comparison_dataset,
                                    model=None)


@pytest.mark.slow
def test_scan_drift_metrics_rca(adult_data, test_data_dir):
    data_encoded, label_encoders = adult_data
    self_emp_mask = "workclass in " + _codes(label_encoders, "workclass", "Self-emp-inc")
    data_encoded_comparison = _hours_scaled_where(data_encoded, self_emp_mask, 1.25)
    with vaxo.vaxo_config(test_data_dir / "drift-config-rca.json"):
        snapshot = _drift_rca_snapshot(data_encoded, data_encoded_comparison, "Test Drift RCA Snapshot")
        segments, issues, issue_summary = snapshot.scan_drift_metrics_rca(features=["hours-per-week"])
    assert len(issues) == 2
    assert len(segments) == 19
    assert len(issue_summary) == 2
    assert len(issue_summary.iloc[0]["features"]) == 1
    # psi and Jensen-Shannon both find the one changed work class.
    assert set(segments.loc[issues["segment"], "business_rule"]) == {"`workclass`  == 3"}
    assert_segment_rules(segments, data_encoded)


def _granular_scans(snapshot):
    first = snapshot.scan_drift_metrics_rca(features=["hours-per-week"], find_most_granular=False,
                                            drift_measures=["psi"])
    second = snapshot.scan_drift_metrics_rca(features=["hours-per-week"], find_most_granular=True,
                                             drift_measures=["psi"])
    return first, second


@pytest.mark.slow
def test_scan_feature_metrics_rca_granular(adult_data, test_data_dir):
    data_encoded, label_encoders = adult_data
    non_private_mask = "workclass != " + _codes(label_encoders, "workclass", "Private")[1:-1]
    data_encoded_comparison = _hours_scaled_where(data_encoded, non_private_mask, 1.5)
    with vaxo.vaxo_config(test_data_dir / "drift-config-rca.json"):
        snapshot = _drift_rca_snapshot(data_encoded, data_encoded_comparison, "Test Drift RCA Snapshot")
        (segments, issues, issue_summary), (segments2, issues2, issue_summary2) = _granular_scans(snapshot)
        assert (len(issues), len(segments), len(issue_summary)) == (1, 1, 1)
        assert (len(issues2), len(segments2), len(issue_summary2)) == (14, 27, 1)
        assert segments2.iloc[0]["tags"] == {"psi"}
        # The segments of the changed work classes drift by far the most (psi above 1); "Private" rows do not.
        for rule, value in zip(segments2.loc[issues2["segment"], "business_rule"], issues2["measure_value"]):
            changed = (data_encoded if rule == "all" else data_encoded.query(rule))["workclass"] != 2
            assert changed.all() if value > 1 else changed.any()
        assert_segment_rules(segments2, data_encoded)


@pytest.mark.slow
def test_scan_feature_drift_metrics_unencoded(adult_data_decoded, test_data_dir):
    data_decoded = adult_data_decoded
    data_decoded_comparison = _hours_scaled_where(data_decoded, 'workclass != "Private"', 1.5)
    with vaxo.vaxo_config(test_data_dir / "drift-config-rca.json"):
        snapshot = _drift_rca_snapshot(data_decoded, data_decoded_comparison, "Test Drift (Decoded) RCA Snapshot")
        (segments, issues, issue_summary), (segments2, issues2, issue_summary2) = _granular_scans(snapshot)
        assert (len(issues), len(segments), len(issue_summary)) == (1, 1, 1)
        assert (len(issues2), len(segments2), len(issue_summary2)) == (14, 27, 1)
        # The tree peels the changed work classes off the rows one by one.
        expected_seg_business_rule1 = '`workclass` != "Federal gov"'
        expected_seg_business_rule10 = '`workclass`  == "Self emp inc"'
        assert segments2.iloc[1]["business_rule"] == expected_seg_business_rule1
        assert segments2.iloc[10]["business_rule"] == expected_seg_business_rule10
        assert segments2.iloc[0]["tags"] == {"psi"}
        assert_segment_rules(segments2, data_decoded)


@pytest.mark.slow
def test_scan_target_drift_metrics_rca_no_issues(adult_data, test_data_dir):
    load_config(test_data_dir / "drift-config-rca.json")
    data_encoded, label_encoders = adult_data
    self_emp_mask = "workclass in " + _codes(label_encoders, "workclass", "Self-emp-inc")
    data_encoded_comparison = _hours_scaled_where(data_encoded, self_emp_mask, 1.25)
    snapshot = _target_rca_snapshot(data_encoded, data_encoded_comparison)
    _, issues, issue_summary = snapshot.scan_target_drift_metrics_rca()
    assert len(issues) == 0
    assert len(issue_summary) == 1


def _income_inverted_for_asian_pac_islanders(data_encoded, label_encoders):
    comparison = data_encoded.copy()
    pacific_islander_mask = data_encoded.eval("race in " + _codes(label_encoders, "race", "Asian-Pac-Islander"))
    comparison.loc[pacific_islander_mask, "income"] = np.logical_not(
        data_encoded[pacific_islander_mask]["income"]).astype(int)
    return comparison


def _target_rca_snapshot(base, comparison):
    base_dataset = SimpleDatasetBuilder.from_dataframe(base, target_feature="income").build()
    comparison_dataset = SimpleDatasetBuilder.from_dataframe(comparison, target_feature="income").build()
    project = vaxo.projects.open(name="DriftRCA")
    return project.snapshots.create(name="Test Target RCA Snapshot", dataset=base_dataset,
                                    comparison_dataset=comparison_dataset, model=None)


@pytest.mark.slow
def test_scan_target_drift_metrics_rca_issue(adult_data, test_data_dir):
    load_config(test_data_dir / "drift-config-rca.json")
    data_encoded, label_encoders = adult_data
    data_encoded_comparison = _income_inverted_for_asian_pac_islanders(data_encoded, label_encoders)
    snapshot = _target_rca_snapshot(data_encoded, data_encoded_comparison)
    segments, issues, issue_summary = snapshot.scan_target_drift_metrics_rca()
    assert len(issues) == 1
    assert len(segments) == 19
    assert len(issue_summary) == 1
    assert segments.iloc[issues.iloc[0]["segment"]]["business_rule"] == "`race`  == 1"
    assert_segment_rules(segments, data_encoded)


def test_scan_concept_drift_metrics_rca(adult_data, test_data_dir):
    data_encoded, label_encoders = adult_data
    data_encoded_comparison = _income_inverted_for_asian_pac_islanders(data_encoded, label_encoders)
    features = ["education", "hours-per-week"]
    with vaxo.vaxo_config(test_data_dir / "drift-config-rca.json"):
        snapshot = _drift_rca_snapshot(data_encoded, data_encoded_comparison, "Test Concept Drift RCA Snapshot")
        segments, issues, issue_summary = snapshot.scan_concept_drift_metrics_rca(
            features=features, concept_drift_measures=["jensen_shannon_distance"])
    # The income given the education or the hours moved in the inverted race's rows: the search finds them.
    assert "`race`  == 1" in set(segments.loc[issues["segment"], "business_rule"])
    assert set(issues["feature"]) == set(features) and len(issue_summary) == 1
    assert_segment_rules(segments, data_encoded)
    reference = rca_support.reference_concept(
        data_encoded, data_encoded_comparison, snapshot.dataset, features, [jensen_shannon_distance],
        interval=(0.0, 0.2), ignore_lower=True, ignore_upper=False)
    assert rca.library_result(segments, issues, issue_summary) == reference


@pytest.mark.slow
def test_scan_target_drift_metrics(adult_data, test_data_dir: Path):
    data_encoded, _ = adult_data
    data_encoded_comparison = data_encoded.copy()
    data_encoded_comparison["income"] = np.logical_not(data_encoded["income"]) + np.zeros(len(data_encoded),
                                                                                          dtype=int)
    with vaxo.vaxo_config(test_data_dir / "drift-config-rca.json"):
        snapshot = _drift_snapshot(data_encoded, data_encoded_comparison, "Test Drift Snapshot")
        segments, issues, issue_summary = snapshot.scan_target_drift_metrics()
    assert len(issues) == 1
    assert len(issue_summary) == 1
    assert issues.iloc[0]["name"] == issue_summary.iloc[0]["name"]
    assert issues.iloc[0]["name"] == "target_drift_above_threshold"
    assert_segment_rules(segments, data_encoded)


def test_scan_concept_drift_metrics(adult_data, test_data_dir):
    data_encoded, _ = adult_data
    data_target_permutated = data_encoded.copy()
    data_target_permutated["income"] = np.random.RandomState(seed=19).permutation(data_encoded["income"])
    with vaxo.vaxo_config(test_data_dir / "drift-config-rca.json"):
        snapshot = _drift_snapshot(data_encoded, data_target_permutated, "Test Drift Snapshot")
        segments, issues, issue_summary = snapshot.scan_concept_drift_metrics()
    assert len(issues) == 8
    assert len(issue_summary) == 1
    assert issues.iloc[0]["name"] == issue_summary.iloc[0]["name"]
    assert issues.iloc[0]["name"] == "concept_drift_above_threshold"
    assert_segment_rules(segments, data_encoded)


def _significant_features_of(adult_data, test_data_dir, **switch):
    data_encoded, _ = adult_data
    with vaxo.vaxo_config(test_data_dir / "accuracy_config.json"):
        base_dataset = SimpleDatasetBuilder.dataset(data_encoded)
        model = get_fitted_model(base_dataset)
        project = vaxo.projects.open(name="Accuracy Metrics")
        snapshot = project.snapshots.create(name="Test Accuracy Snapshot", dataset=base_dataset, model=model,
                                            **switch)
        return snapshot.significant_features


def test_significant_features_disabled(adult_data, test_data_dir):
    assert len(_significant_features_of(adult_data, test_data_dir)) == 0


@pytest.mark.slow
def test_significant_features_enabled(adult_data, test_data_dir):
    assert len(_significant_features_of(adult_data, test_data_dir, enable_significance_calculation=True)) == 14


def test_scan_config(adult_data, test_data_dir):
    def test_scan_finished(_, scan_record, pipelines, scan_function):
        scan_config = vaxo.config.get_function_config()
        assert len(scan_config) == 1
        assert "scan_drift_metrics" in scan_config
        record = scan_config["scan_drift_metrics"]
        assert record["features"] == ["hours-per-week", "education"]
        assert "issue_storage_limit" in record
        assert "number_of_bins" not in record
        assert "number_of_bins" in record["extras"]

    register_handler(Events.SCAN_FINISHED, test_scan_finished)
    data_encoded, _ = adult_data
    data_encoded_comparison = _hours_scaled(data_encoded)
    with vaxo.vaxo_config(test_data_dir / "drift-config-rca.json"):
        snapshot = _drift_snapshot(data_encoded, data_encoded_comparison, "Test Drift Snapshot")
        _ = snapshot.scan_drift_metrics(features=["hours-per-week", "education"], number_of_bins=20)


def test_scan_config_rca(adult_data, test_data_dir):
    def test_scan_finished(_, scan_record, pipelines, scan_function):
        scan_config = vaxo.config.get_function_config()
        assert len(scan_config) == 1
        assert "scan_drift_metrics_rca" in scan_config
        record = scan_config["scan_drift_metrics_rca"]
        assert record["features"] == ["hours-per-week"]
        assert "issue_storage_limit" in record
        assert "number_of_bins" not in record
        assert "number_of_bins" in record["extras"]

    register_handler(Events.SCAN_FINISHED, test_scan_finished)
    data_encoded, label_encoders = adult_data
    data_encoded_comparison = _hours_scaled(data_encoded)
    with vaxo.vaxo_config(test_data_dir / "drift-config-rca.json"):
        snapshot = _drift_snapshot(data_encoded, data_encoded_comparison, "Test Drift Snapshot")
        _ = snapshot.scan_drift_metrics_rca(features=["hours-per-week"], number_of_bins=20, encoders=label_encoders)


# ------------------------------------------------------------------ leakage scans
#
# "leakage-config.json" holds the dataset section of the bias checks and the leakage thresholds
# 0.35 (target) and 0.5 (gender). Every scan measures each feature against the income (or gender)
# over one segment of all training rows, with point-biserial for the continuous features and
# Cramer's V for the categorical ones, hence two aggregate issues. Above 0.35 against the income
# stand the planted leak "capital-gain" (0.365: gains of 7,298 and more only in ">50K" rows) and
# "relationship" (0.381) and "marital-status" (0.364), which carry the income through marriage;
# above 0.5 against gender only "relationship" (0.691: "Husband" and "Wife"). Nothing reaches the
# default threshold 0.9. `test_leakage_scans` recomputes these values with SciPy and pandas.


@pytest.fixture
def empty_configuration_stack():
    """The check starts from an empty configuration stack; the former stack is put back after it."""
    saved = list(vaxo.config._current_config)
    vaxo.config.clear_config()
    yield
    vaxo.config._current_config[:] = saved


def _leakage_scan(adult_data, test_data_dir, bias, inside):
    """Issues and aggregate issues of a leakage scan of the sample, run inside or right after the
    configuration block."""
    data_encoded, _ = adult_data
    builder = BiasDatasetBuilder if bias else SimpleDatasetBuilder
    with vaxo.vaxo_config(test_data_dir / "leakage-config.json"):
        base_dataset = builder.dataset(data_encoded)
        project = vaxo.projects.open(name="Demographic Leakage" if bias else "Target Leakage")
        snapshot = project.snapshots.create(name="Adult", dataset=base_dataset, model=None)
        scan = snapshot.scan_demographic_leakage if bias else snapshot.scan_target_leakage
        if inside:
            _, issues, issue_summary = scan()
    if not inside:
        _, issues, issue_summary = scan()
    return issues, issue_summary


@pytest.mark.slow
def test_scan_target_leakage(adult_data, test_data_dir, empty_configuration_stack):
    issues, issue_summary = _leakage_scan(adult_data, test_data_dir, bias=False, inside=True)
    assert issues["feature"].tolist() == ["capital-gain", "marital-status", "relationship"]
    assert len(issue_summary) == 2


@pytest.mark.slow
def test_scan_demographic_leakage(adult_data, test_data_dir, empty_configuration_stack):
    issues, issue_summary = _leakage_scan(adult_data, test_data_dir, bias=True, inside=True)
    assert issues["feature"].tolist() == ["relationship"]
    assert len(issue_summary) == 2


def test_scan_target_leakage_nodefault_threshold(adult_data, test_data_dir, empty_configuration_stack):
    issues, issue_summary = _leakage_scan(adult_data, test_data_dir, bias=False, inside=False)
    assert len(issues) == 0
    assert len(issue_summary) == 2


def test_scan_demographic_leakage_no_threshold(adult_data, test_data_dir, empty_configuration_stack):
    issues, issue_summary = _leakage_scan(adult_data, test_data_dir, bias=True, inside=False)
    assert len(issues) == 0
    assert len(issue_summary) == 2


# ------------------------------------------------------------------ data-issue scans
#
# The comparison is a copy of the base frame with one change, its rows shuffled: a shuffle keeps
# every column's values (so no range, category or feature moves) and breaks every identical
# column, since no column of the sample holds one value on every row. "hours-per-week" is positive
# everywhere, so scaling it by 1.5 raises its maximum and no minimum falls.


def _shuffled(frame):
    return frame.sample(frac=1).reset_index(drop=True)


def _with_longer_hours(data):
    comparison = data.copy()
    comparison["hours-per-week"] = 1.5 * data["hours-per-week"]
    return comparison


def _data_issue_snapshot(base, comparison, comparison_columns=None):
    """A snapshot of the two frames, built as the configuration in force says (the comparison frame with its
    own ``comparison_columns``, builder arguments such as ``cont_col``, when given)."""
    base_dataset = SimpleDatasetBuilder.dataset(base)
    comparison_dataset = SimpleDatasetBuilder.dataset(comparison, **(comparison_columns or {}))
    project = vaxo.projects.open(name="Data Issues")
    return project.snapshots.create(name="Test Data Issues Snapshot", dataset=base_dataset,
                                    comparison_dataset=comparison_dataset, model=None)


def _data_issue_scan(test_data_dir, base, comparison, comparison_columns=None, **scan_arguments):
    with vaxo.vaxo_config(test_data_dir / "drift-config-rca.json"):
        return _data_issue_snapshot(base, comparison, comparison_columns).scan_data_issues(**scan_arguments)


def _summary_row(issue_summary, name):
    return issue_summary.loc[issue_summary["name"] == name].iloc[0]


def _sizes(*frames):
    return tuple(len(frame) for frame in frames)


@pytest.mark.slow
def test_scan_data_issues(adult_data, test_data_dir):
    data_encoded, _ = adult_data
    comparison = _shuffled(_with_longer_hours(data_encoded))
    segments, issues, issue_summary = _data_issue_scan(test_data_dir, data_encoded, comparison)
    assert _sizes(segments, issues, issue_summary) == (1, 1, 7)
    assert _summary_row(issue_summary, "feature_value_above_maximum").issues_found == 1


@pytest.mark.slow
def test_scan_data_issues_filter_identical(adult_data, test_data_dir):
    data_encoded, _ = adult_data
    segments, issues, issue_summary = _data_issue_scan(
        test_data_dir, data_encoded, _with_longer_hours(data_encoded), identical_feature_filter=["age"])
    assert _sizes(segments, issues, issue_summary) == (1, 2, 7)
    assert _summary_row(issue_summary, "feature_value_above_maximum").issues_found == 1
    identical = _summary_row(issue_summary, "identical_feature_values")
    assert identical.issues_found == 1
    assert identical.features == {"age"}


@pytest.mark.slow
def test_scan_data_issues_skip_missing_features(adult_data, test_data_dir):
    data_encoded, _ = adult_data
    comparison = _shuffled(data_encoded.copy()).drop(["age"], axis=1)
    # The configuration's continuous columns name "age", which a frame without it refuses.
    continuous = ["educational-num", "fnlwgt", "capital-gain", "capital-loss", "hours-per-week"]
    result = _data_issue_scan(test_data_dir, data_encoded, comparison, {"cont_col": continuous},
                              search_for_missing_features=False)
    assert _sizes(*result) == (1, 0, 7)


@pytest.mark.slow
def test_scan_data_issues_skip_unknown_features(adult_data, test_data_dir):
    data_encoded, _ = adult_data
    comparison = _shuffled(data_encoded.copy())
    comparison["age_new"] = comparison["age"]
    result = _data_issue_scan(test_data_dir, data_encoded, comparison, search_for_unknown_features=False)
    assert _sizes(*result) == (1, 0, 7)


@pytest.mark.slow
def test_scan_data_issues_filter_range(adult_data, test_data_dir):
    data_encoded, _ = adult_data
    comparison = _shuffled(_with_longer_hours(data_encoded))
    result = _data_issue_scan(test_data_dir, data_encoded, comparison, range_feature_filter=["age"])
    assert _sizes(*result) == (1, 0, 7)


@pytest.mark.slow
def test_scan_data_issues_filter_missing_category(adult_data_unencoded, test_data_dir):
    data = adult_data_unencoded
    comparison = _shuffled(data.copy())
    comparison = comparison.drop(comparison[comparison.workclass == "Private"].index)
    result = _data_issue_scan(test_data_dir, data, comparison, missing_category_feature_filter=["education"])
    assert _sizes(*result) == (1, 0, 7)


@pytest.mark.slow
def test_scan_data_issues_filter_unknown_category(adult_data_unencoded, test_data_dir):
    data = adult_data_unencoded
    comparison = _shuffled(data.copy())
    private = comparison["workclass"] == "Private"
    comparison.loc[private, "workclass"] = np.random.choice(["Private", "Private1"], size=int(private.sum()))
    result = _data_issue_scan(test_data_dir, data, comparison, unknown_category_feature_filter=["education"])
    assert _sizes(*result) == (1, 0, 7)


def test_scan_data_issues_unequal_size_datasets(adult_data, test_data_dir):
    data_encoded, _ = adult_data
    comparison = _shuffled(_with_longer_hours(data_encoded))
    condition = (comparison["age"] > 35) & (comparison["age"] < 40)
    comparison = comparison.drop(comparison[condition].index)
    with vaxo.vaxo_config(test_data_dir / "drift-config-rca.json"):
        snapshot = _data_issue_snapshot(data_encoded, comparison)
        assert snapshot.dataset.number_of_samples != snapshot.comparison_dataset.number_of_samples
        segments, issues, issue_summary = snapshot.scan_data_issues()
    assert _sizes(segments, issues, issue_summary) == (1, 1, 7)
    assert _summary_row(issue_summary, "feature_value_above_maximum").issues_found == 1


def _single_data_issue_scans(dataset, *scans_arguments):
    """The results of scans of one snapshot of ``dataset`` alone, one scan per mapping of arguments."""
    project = vaxo.projects.open(name="Data Issues")
    snapshot = project.snapshots.create(name="Test Data Issues Snapshot", dataset=dataset, model=None)
    return [snapshot.scan_data_issues(**arguments) for arguments in scans_arguments]


# Row 9 ends before it starts; row 4 has no end date, which is no violation.
@pytest.mark.slow
def test_scan_single_data_issues():
    ((segments, issues, issue_summary),) = _single_data_issue_scans(
        table_dataset(DATE_ROWS), {"orderings": [("start_date", "end_date")]})
    assert _sizes(segments, issues, issue_summary) == (1, 1, 3)
    assert _summary_row(issue_summary, "order_violation").issues_found == 1


# Every row ends a week after it starts; row 9 has no id; one id column of ten rows is ten tests.
@pytest.mark.slow
def test_scan_single_data_issues_missing_ids():
    ids = [str(number) for number in range(1, 10)] + [""]
    ((segments, issues, issue_summary),) = _single_data_issue_scans(
        id_dataset(ids), {"orderings": [("start_date", "end_date")]})
    assert _sizes(segments, issues, issue_summary) == (1, 1, 3)
    assert _summary_row(issue_summary, "order_violation").issues_found == 0
    assert _summary_row(issue_summary, "missing_id").issues_found == 1
    assert _summary_row(issue_summary, "missing_id").total_issues_tested == 10


# Rows 3 and 4 are equal; rows 0 to 2 and rows 3 and 4 share their start date.
@pytest.mark.slow
def test_scan_single_data_issues_duplicate_records():
    first, second = _single_data_issue_scans(
        table_dataset(DUPLICATE_ROWS), {}, {"duplicate_features_subset": ["start_date"]})
    assert _sizes(*first) == (1, 2, 3)
    assert _summary_row(first[2], "duplicate_record").issues_found == 2
    assert _sizes(*second) == (1, 5, 3)
    assert _summary_row(second[2], "duplicate_record").issues_found == 5


def test_scan_with_issues_limit():
    ((segments, issues, issue_summary),) = _single_data_issue_scans(
        table_dataset(DUPLICATE_ROWS), {"duplicate_features_subset": ["start_date"], "issue_storage_limit": 3})
    assert _sizes(segments, issues, issue_summary) == (1, 3, 3)
    assert _summary_row(issue_summary, "duplicate_record").issues_found == 5
