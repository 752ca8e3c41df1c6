"""
Testing the data issues pipeline
"""
import pytest
import pandas as pd
import numpy as np

from vaxo.pipelines import IdentifyDataIssuesPipeline
from vaxo import DataIssue, load_sample
from vaxo.transforms import LabelEncoder
from vaxo.datasets import SimpleDatasetBuilder


@pytest.fixture
def adult_data():
    data = load_sample("adultdata")
    data = data.replace("?", np.nan)
    # In place in older pandas; pandas 3.1 deprecates `inplace`, so the results are reassigned.
    data = data.dropna()
    data = data.reset_index(drop=True)
    cont_vars = ["age", "educational-num", "fnlwgt", "capital-gain", "capital-loss", "hours-per-week"]
    cat_vars = list(set(data.columns) - set(cont_vars))
    cat_vars.sort()
    cont_vars.sort()
    data_encoded = pd.DataFrame()
    for i in cat_vars:
        label_encoder = LabelEncoder()
        data_encoded[i] = label_encoder.fit_transform(data[i])
    data_encoded = data_encoded.set_index(data.index)
    data_encoded = pd.concat([data.loc[:, cont_vars], data_encoded], axis=1).copy()
    data_encoded = data_encoded.reset_index(drop=True)
    return data_encoded


@pytest.fixture
def adult_dataset(adult_data):
    return SimpleDatasetBuilder.dataset(adult_data, label="income", train_valid_test_splits=(0.8, 0.1, 0.1))


def _run_on_changed_copy(adult_data, change, base_first=True):
    """The data issues of a pipeline over the frame and a shuffled, changed copy of it."""
    adult_data_comparison = adult_data.copy()
    adult_data_comparison = adult_data_comparison.sample(frac=1).reset_index(drop=True)
    change(adult_data_comparison)
    base_adult_dataset = SimpleDatasetBuilder.dataset(
        adult_data, label="income", train_valid_test_splits=(0.8, 0.1, 0.1)
    )
    comparison_adult_dataset = SimpleDatasetBuilder.dataset(
        adult_data_comparison, label="income", train_valid_test_splits=(0.8, 0.1, 0.1)
    )
    pair = (base_adult_dataset, comparison_adult_dataset)
    data_issues_pipeline = IdentifyDataIssuesPipeline(datasets=pair if base_first else pair[::-1])
    data_issues_pipeline.run()
    return data_issues_pipeline


def _set(column, *cells):
    def change(frame):
        for label, value in cells:
            frame.loc[label, column] = value

    return change


def _drop(column):
    def change(frame):
        del frame[column]

    return change


def test_identical_columns(adult_dataset):
    data_issues_pipeline = IdentifyDataIssuesPipeline(datasets=(adult_dataset, adult_dataset))
    data_issues_pipeline.run()
    data_issues_list = data_issues_pipeline.get_dataissues_output()
    assert len(data_issues_list) == adult_dataset.number_of_features + 1


def test_feature_unrecognized_category(adult_data):
    data_issues_pipeline = _run_on_changed_copy(adult_data, _set("occupation", (1, 100)))
    data_issues_list = data_issues_pipeline.get_dataissues_output()
    assert len(data_issues_list) == 1
    assert data_issues_list[0] == DataIssue("Unrecognized Value", "occupation", 100, "all")


def test_feature_unrecognized_category_multiple(adult_data):
    data_issues_pipeline = _run_on_changed_copy(adult_data, _set("occupation", (1, 100), (2, 101)))
    data_issues_list = data_issues_pipeline.get_dataissues_output()
    data_issues_aggregate = data_issues_pipeline.get_aggregate_issues()
    for aggregate_issue in data_issues_aggregate:
        if aggregate_issue.name == "unrecognized_category":
            assert aggregate_issue.issues_found == 1
    assert len(data_issues_list) == 2


def test_feature_missing_category(adult_data):
    offset = max(adult_data["education"])
    data_issues_pipeline = _run_on_changed_copy(adult_data, _set("education", (1, offset + 1)), base_first=False)
    data_issues_list = data_issues_pipeline.get_dataissues_output()
    assert len(data_issues_list) == 1
    assert data_issues_list[0] == DataIssue("Missing Value", "education", max(adult_data["education"]) + 1, "all")


def test_feature_missing_category_multiple(adult_data):
    offset = max(adult_data["education"])
    change = _set("education", (1, offset + 1), (2, offset + 2))
    data_issues_pipeline = _run_on_changed_copy(adult_data, change, base_first=False)
    data_issues_list = data_issues_pipeline.get_dataissues_output()
    data_issues_aggregate = data_issues_pipeline.get_aggregate_issues()
    for aggregate_issue in data_issues_aggregate:
        if aggregate_issue.name == "missing_category":
            assert aggregate_issue.issues_found == 1
    assert len(data_issues_list) == 2


def test_missing_feature(adult_data):
    data_issues_list = _run_on_changed_copy(adult_data, _drop("age")).get_dataissues_output()
    assert len(data_issues_list) == 1
    assert data_issues_list[0] == DataIssue("Missing feature", None, "age", "all")


def test_unrecognized_feature(adult_data):
    data_issues_pipeline = _run_on_changed_copy(adult_data, _drop("education"), base_first=False)
    data_issues_list = data_issues_pipeline.get_dataissues_output()
    assert len(data_issues_list) == 1
    assert data_issues_list[0] == DataIssue("Unrecognized feature", None, "education", "all")


def test_continuous_feature_outside_range1(adult_data):
    data_issues_list = _run_on_changed_copy(adult_data, _set("age", (100, 0))).get_dataissues_output()
    assert len(data_issues_list) == 1
    assert data_issues_list[0] == DataIssue("Min value below base", "age", 0, "all")


def test_continuous_feature_outside_range2(adult_data):
    data_issues_list = _run_on_changed_copy(adult_data, _set("age", (1000, 1000))).get_dataissues_output()
    assert len(data_issues_list) == 1
    assert data_issues_list[0] == DataIssue("Max value above base", "age", 1000, "all")
