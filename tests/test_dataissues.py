import numpy as np
import pytest

from vaxo.utils import load_sample
from vaxo.vaxo_dataissues import DataIssue, get_data_issues

from .adult_support import encode_adult


@pytest.fixture
def adult_data():
    data = load_sample("adultdata")
    data = data.replace("?", np.nan).dropna()
    return data.reset_index()


@pytest.fixture
def adult_data_encoded(adult_data):
    # The column of former row labels is encoded too, and the labels move into a column again.
    data_encoded, _ = encode_adult(adult_data)
    return data_encoded.reset_index()


def test_all_identical_issues_non_encoded(adult_data):
    data_issues = get_data_issues(adult_data, adult_data)
    assert len(data_issues) == len(adult_data.columns)


def test_all_identical_issues_encoded(adult_data_encoded):
    data_issues = get_data_issues(adult_data_encoded, adult_data_encoded)
    assert len(data_issues) == len(adult_data_encoded.columns)


def _shuffled(frame):
    return frame.copy().sample(frac=1).reset_index(drop=True)


def _set_cell(column, row, value):
    def change(base, comparison):
        comparison.loc[row, column] = value

    return change


def _set_base_cell(column, row, value):
    def change(base, comparison):
        base.loc[row, column] = value

    return change


def _drop_column(column, from_base):
    def change(base, comparison):
        del (base if from_base else comparison)[column]

    return change


@pytest.mark.parametrize(
    "change, expected",
    [
        (_set_cell("occupation", 1, "test_occupation"),
         DataIssue("Unrecognized Value", "occupation", "test_occupation", "all")),
        (_set_base_cell("occupation", 1000, "test_occupation"),
         DataIssue("Missing Value", "occupation", "test_occupation", "all")),
        (_drop_column("age", from_base=False), DataIssue("Missing feature", None, "age", "all")),
        (_drop_column("age", from_base=True), DataIssue("Unrecognized feature", None, "age", "all")),
        (_set_cell("age", 100, 13), DataIssue("Min value below base", "age", 13, "all")),
        (_set_cell("age", 10, 100), DataIssue("Max value above base", "age", 100, "all")),
    ],
    ids=[
        "test_category_new",
        "test_category_missing",
        "test_feature_missing",
        "test_feature_unrecognized",
        "test_feature_lower_min",
        "test_feature_higher_max",
    ],
)
def test_single_change_gives_one_issue(adult_data, change, expected):
    comparison_data = _shuffled(adult_data)
    change(adult_data, comparison_data)
    data_issues = get_data_issues(adult_data, comparison_data)
    assert len(data_issues) == 1
    assert data_issues[0] == expected
