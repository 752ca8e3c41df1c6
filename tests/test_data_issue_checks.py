"""Tests of the data-issue record, its builder and the checks over frames and dataset objects."""
import dataclasses

import numpy as np
import pandas as pd
import pytest

import vaxo.vaxo_dataissues as dataissues
from vaxo.vaxo_dataissues import DataIssue, DataIssueBuilder, get_data_issues
from vaxo.vaxo_dataissues.utils import identical_values


def _issue(name, feature, value):
    return DataIssue(name, feature, value, "all")


# The record and its builder --------------------------------------------------


def test_record_fields_are_positional_in_order_and_match_the_builder():
    built = (
        DataIssueBuilder().add_issue_name("Min value below base").add_feature_name("age").add_value(13)
        .add_segment("all").build()
    )
    assert built == DataIssue("Min value below base", "age", 13, "all")
    assert (built.name, built.feature, built.value, built.segment) == ("Min value below base", "age", 13, "all")
    assert [f.name for f in dataclasses.fields(DataIssue)] == ["name", "feature", "value", "segment"]


def test_record_equality_and_hash_are_by_the_four_fields():
    issue = DataIssue("Missing Value", "f", np.int64(0), "all")
    assert issue == DataIssue("Missing Value", "f", 0, "all")
    assert issue != DataIssue("Missing Value", "f", 0, "other")
    assert issue != ("Missing Value", "f", 0, "all")
    assert len({issue, DataIssue("Missing Value", "f", 0, "all"), DataIssue("Missing Value", "f", 0.0, "all")}) == 1
    with pytest.raises(dataclasses.FrozenInstanceError):
        issue.value = 1


def test_builder_keeps_its_fields_until_reset():
    builder = DataIssueBuilder()
    assert builder.build() == DataIssue(None, None, None, None)
    assert builder.add_issue_name("Identical values") is builder
    first, second = builder.build(), builder.build()
    assert first == second and first is not second
    assert builder.reset() is builder
    assert builder.build().name is None


def test_builder_feature_setter_takes_the_keyword_issue_name():
    assert DataIssueBuilder().add_feature_name(issue_name="age").build().feature == "age"
    with pytest.raises(TypeError):
        DataIssueBuilder().add_feature_name(feature_name="age")


def test_package_publishes_its_names():
    assert dataissues.__version__ == "0.0.1"
    assert dataissues.__all__ == ["DataIssue", "DataIssueBuilder", "get_data_issues", "get_abstractdataset_issues"]


# Checks over frames ------------------------------------------------------------


@pytest.fixture()
def base():
    return pd.DataFrame({
        "kind": ["a", "b", "c", "a"],
        "size": [1.0, 2.0, 3.0, 4.0],
        "gone": [1, 2, 3, 4],
        "same": ["x", "y", "x", "y"],
    })


def test_every_kind_of_issue_comes_in_the_fixed_order(base):
    comparison = pd.DataFrame({
        "kind": ["b", "d", "e", "b"],
        "size": [0.5, 2.0, 3.0, 9.0],
        "same": ["x", "y", "x", "y"],
        "new2": [0, 0, 0, 0],
        "new1": [0, 0, 0, 0],
    })
    issues = get_data_issues(base, comparison, categorical_features=["kind", "same"], continuous_features=["size"])
    assert issues == [
        _issue("Missing feature", None, "gone"),
        _issue("Unrecognized feature", None, "new1"),
        _issue("Unrecognized feature", None, "new2"),
        _issue("Missing Value", "kind", "a"),
        _issue("Missing Value", "kind", "c"),
        _issue("Unrecognized Value", "kind", "d"),
        _issue("Unrecognized Value", "kind", "e"),
        _issue("Min value below base", "size", 0.5),
        _issue("Max value above base", "size", 9.0),
        _issue("Identical values", "same", ""),
    ]


@pytest.mark.parametrize(
    "switches, filters, expected_names",
    [
        ({"search_for_missing_features": False, "search_for_unknown_features": False}, {},
         ["Missing Value", "Min value below base"]),
        ({}, {"missing_category_feature_filter": []}, ["Missing feature", "Min value below base"]),
        ({}, {"range_feature_filter": ["kind"]}, ["Missing feature", "Missing Value"]),
        ({}, {"identical_feature_filter": []}, ["Missing feature", "Missing Value", "Min value below base"]),
    ],
)
def test_switches_and_filters_act_on_their_own_check(base, switches, filters, expected_names):
    comparison = base.drop(columns=["gone"]).assign(kind=["b", "b", "c", "b"], size=[0.0, 2, 3, 4], same=["y"] * 4)
    issues = get_data_issues(base, comparison, ["kind"], ["size"], **switches, **filters)
    assert [issue.name for issue in issues] == expected_names


def test_minimum_of_zero_is_reported_and_equal_extremes_are_not(base):
    assert get_data_issues(base, base.assign(size=[0, 2, 3, 4]), [], ["size"], identical_feature_filter=[]) == [
        _issue("Min value below base", "size", 0)
    ]
    assert get_data_issues(base, base.assign(size=[4.0, 3, 2, 1]), [], ["size"], identical_feature_filter=[]) == []


def test_one_kind_list_given_leaves_the_other_kind_empty(base):
    comparison = base.assign(kind=["z"] * 4, size=[-1.0] * 4)
    only_categorical = get_data_issues(base, comparison, categorical_features=["kind"], identical_feature_filter=[])
    assert {issue.name for issue in only_categorical} == {"Missing Value", "Unrecognized Value"}
    only_continuous = get_data_issues(base, comparison, continuous_features=["size"], identical_feature_filter=[])
    assert only_continuous == [_issue("Min value below base", "size", -1.0)]


def test_kinds_are_guessed_from_the_base_when_neither_list_is_given():
    rows = 2000
    base = pd.DataFrame({"text": ["a", "b"] * (rows // 2), "number": np.arange(rows, dtype=float)})
    comparison = base.assign(text=["c", "b"] * (rows // 2), number=np.arange(rows) - 1.0)
    assert get_data_issues(base, comparison) == [
        _issue("Missing Value", "text", "a"),
        _issue("Unrecognized Value", "text", "c"),
        _issue("Min value below base", "number", -1.0),
    ]


def test_a_feature_in_both_kind_lists_gets_both_checks(base):
    issues = get_data_issues(base, base.assign(size=[9.0, 2, 3, 4]), ["size"], ["size"], identical_feature_filter=[])
    assert issues == [
        _issue("Missing Value", "size", 1.0),
        _issue("Unrecognized Value", "size", 9.0),
        _issue("Max value above base", "size", 9.0),
    ]


@pytest.mark.parametrize(
    "base_values, comparison_values, identical",
    [
        ([1.0, np.nan, 3.0], [1.0, np.nan, 3.0], True),
        (["a", None, "c"], ["a", None, "c"], True),
        (pd.array(["a", pd.NA, "c"], dtype="string"), pd.array(["a", pd.NA, "c"], dtype="string"), True),
        ([1.0, np.nan, 3.0], [1, None, 3], True),
        ([1.0, np.nan, 3.0], [1.0, 3.0, np.nan], False),
        ([1.0, np.nan, 3.0], [1.0, 2.0, 3.0], False),
        (["a", "b", "c"], ["a", "b", "d"], False),
        ([1, 2, 3], [1.0, 2.0, 3.0], True),
    ],
)
def test_identical_columns_count_missing_as_equal_to_missing(base_values, comparison_values, identical):
    base = pd.DataFrame({"c": base_values})
    comparison = pd.DataFrame({"c": comparison_values})
    assert identical_values(base, comparison, "c") is identical
    expected = [_issue("Identical values", "c", "")] if identical else []
    assert get_data_issues(base, comparison, [], []) == expected


def test_identical_needs_equal_row_counts_and_both_columns(base):
    assert not identical_values(base, base.head(3), "size")
    assert not identical_values(base, base.drop(columns=["size"]), "size")
    empty = base.head(0)
    assert get_data_issues(empty, empty.copy(), [], []) == [_issue("Identical values", c, "") for c in base.columns]


def test_missing_entries_are_no_category():
    base = pd.DataFrame({"c": ["a", None, "b", np.nan]})
    comparison = pd.DataFrame({"c": ["b", "a", "a", None]})
    assert get_data_issues(base, comparison, ["c"], [], identical_feature_filter=[]) == []
    assert get_data_issues(base, comparison.assign(c=["b", "b", "z", None]), ["c"], []) == [
        _issue("Missing Value", "c", "a"),
        _issue("Unrecognized Value", "c", "z"),
    ]


def test_frame_with_columns_and_no_rows_fails_the_guess(base):
    with pytest.raises(ZeroDivisionError):
        get_data_issues(base.head(0), base)


def test_checks_change_neither_frame(base):
    comparison = base.assign(size=[0.0, 1, 2, 30])
    before = base.copy(), comparison.copy()
    get_data_issues(base, comparison)
    pd.testing.assert_frame_equal(base, before[0])
    pd.testing.assert_frame_equal(comparison, before[1])
