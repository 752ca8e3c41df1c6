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


NO_BASE_COLUMN = ("The '{}' argument names {}, which is no column of the 'base_dataset' frame. The columns of the "
                  "'base_dataset' frame are: 'kind', 'size', 'gone', 'same'.")


@pytest.mark.parametrize("kinds, message", [
    ({"categorical_features": ["kind", "knid"]}, NO_BASE_COLUMN.format("categorical_features", "'knid'")),
    ({"categorical_features": ["kind"], "continuous_features": ("sise", 1)},
     NO_BASE_COLUMN.format("continuous_features", "'sise', 1")),
    # A column of the comparison alone: the checks go over the base frame's columns only.
    ({"categorical_features": pd.Series(["new"])}, NO_BASE_COLUMN.format("categorical_features", "'new'")),
])
def test_kind_lists_naming_no_column_of_the_base_are_refused(base, kinds, message):
    with pytest.raises(ValueError) as refused:
        get_data_issues(base, base.assign(kind=["z"] * 4, new=1), **kinds)
    assert str(refused.value) == message


@pytest.mark.parametrize("form", [tuple, np.array, pd.Index, pd.Series, iter])
def test_lists_of_names_of_any_form_select_what_a_list_selects(base, form):
    comparison = base.assign(kind=["b", "b", "c", "z"], size=[0.5, 2.0, 3.0, 4.0])
    expected = [
        _issue("Missing Value", "kind", "a"),
        _issue("Unrecognized Value", "kind", "z"),
        _issue("Min value below base", "size", 0.5),
        _issue("Identical values", "same", ""),
    ]
    assert get_data_issues(base, comparison, ["kind"], ["size"], identical_feature_filter=["same"]) == expected
    names = {"categorical_features": ["kind"], "continuous_features": ["size"], "identical_feature_filter": ["same"],
             "range_feature_filter": ["size"], "missing_category_feature_filter": ["kind"],
             "unknown_category_feature_filter": ["kind"]}
    assert get_data_issues(base, comparison, **{key: form(value) for key, value in names.items()}) == expected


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
        ([2**62 + 1, 5], [2**62 + 1, 5], True),
        ([2**62 + 1, 5], [2**62, 5], False),
        ([True, False], [True, True], False),
        ([-0.0, np.nan], [0.0, np.nan], True),
        (np.float32([0.5, np.nan]), np.float32([0.5, 0.25]), False),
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


# Checks over dataset objects ---------------------------------------------------------

from vaxo.datasets import SimpleDatasetBuilder  # noqa: E402
from vaxo.vaxo_dataissues import get_abstractdataset_issues  # noqa: E402

CODES = {"job": [0, 1, 2, 3] * 10, "level": [5, 6] * 20, "age": list(range(20, 60)), "income": [0, 1, 1, 0] * 10}


def _dataset(frame, label="income", cat_col=("job", "level", "income"), cont_col=("age",)):
    return SimpleDatasetBuilder.datasets(
        validation_features=frame, label=label, cat_col=list(cat_col), cont_col=list(cont_col), register_creation=False
    )


@pytest.fixture()
def coded():
    return pd.DataFrame(CODES)


def _shuffled(frame):
    return frame.sample(frac=1, random_state=3).reset_index(drop=True)


def test_dataset_against_itself_gives_one_identical_issue_per_name(coded):
    dataset = _dataset(coded)
    issues = get_abstractdataset_issues(dataset, dataset)
    assert issues == [_issue("Identical values", name, "") for name in ["job", "level", "age", "income"]]
    assert len(issues) == dataset.number_of_features + 1


@pytest.mark.parametrize(
    "change, expected",
    [
        (lambda f: f.assign(job=[100, 101] + f["job"].tolist()[2:]),
         [_issue("Unrecognized Value", "job", 100), _issue("Unrecognized Value", "job", 101)]),
        (lambda f: f.drop(columns=["age"]), [_issue("Missing feature", None, "age")]),
        (lambda f: f.assign(age=[0] + f["age"].tolist()[1:]), [_issue("Min value below base", "age", 0)]),
        (lambda f: f.assign(age=[1000] + f["age"].tolist()[1:]), [_issue("Max value above base", "age", 1000)]),
        (lambda f: f.assign(age=[np.nan] + f["age"].tolist()[1:]), []),
        (lambda f: f.assign(income=[2] + f["income"].tolist()[1:]), [_issue("Unrecognized Value", "income", 2)]),
    ],
)
def test_one_change_to_a_shuffled_comparison_gives_its_issues(coded, change, expected):
    comparison = change(_shuffled(coded))
    cont_col = ("age",) if "age" in comparison.columns else ()
    issues = get_abstractdataset_issues(_dataset(coded), _dataset(comparison, cont_col=cont_col))
    assert issues == expected


def test_base_changes_show_as_missing_values_and_new_features(coded):
    comparison = _dataset(_shuffled(coded))
    changed = coded.assign(job=[4] + coded["job"].tolist()[1:])
    assert get_abstractdataset_issues(_dataset(changed), comparison) == [_issue("Missing Value", "job", 4)]
    without_level = _dataset(coded.drop(columns=["level"]), cat_col=("job", "income"))
    assert get_abstractdataset_issues(without_level, comparison) == [_issue("Unrecognized feature", None, "level")]


def test_targets_of_other_names_are_missing_and_new_names(coded):
    renamed = _dataset(_shuffled(coded).rename(columns={"income": "earns"}), label="earns", cat_col=("job", "level"))
    assert get_abstractdataset_issues(_dataset(coded), renamed) == [
        _issue("Missing feature", None, "income"),
        _issue("Unrecognized feature", None, "earns"),
    ]
    assert get_abstractdataset_issues(_dataset(coded), renamed, False, False) == []


def test_kinds_must_agree_for_category_and_range_checks(coded):
    comparison = _shuffled(coded).assign(job=[9] * 40, age=[0] * 40)
    mixed = _dataset(comparison, cat_col=("level", "age"), cont_col=("job",))
    assert get_abstractdataset_issues(_dataset(coded), mixed) == []


@pytest.mark.parametrize(
    "filters, names",
    [
        ({}, ["Missing Value", "Unrecognized Value", "Min value below base"]),
        ({"missing_category_feature_filter": []}, ["Unrecognized Value", "Min value below base"]),
        ({"unknown_category_feature_filter": ["age"]}, ["Missing Value", "Min value below base"]),
        ({"range_feature_filter": []}, ["Missing Value", "Unrecognized Value"]),
    ],
)
def test_dataset_filters_act_on_their_own_check(coded, filters, names):
    comparison = _shuffled(coded).assign(job=[7] * 40, age=[1] * 40)
    issues = get_abstractdataset_issues(_dataset(coded), _dataset(comparison), **filters)
    assert sorted({issue.name for issue in issues}) == sorted(names)


def test_datasets_with_missing_entries_in_the_same_rows_are_identical(coded):
    with_gaps = coded.assign(age=[np.nan] + list(range(21, 60)))
    issues = get_abstractdataset_issues(_dataset(with_gaps), _dataset(with_gaps.copy()))
    assert _issue("Identical values", "age", "") in issues
    moved = with_gaps.assign(age=[20.0, np.nan] + list(range(22, 60)))
    assert _issue("Identical values", "age", "") not in get_abstractdataset_issues(_dataset(with_gaps), _dataset(moved))
    fewer = _dataset(with_gaps.head(39))
    assert _issue("Identical values", "age", "") not in get_abstractdataset_issues(_dataset(with_gaps), fewer)


def test_a_base_feature_that_is_the_comparison_target_fails_the_identical_check(coded):
    comparison = _dataset(coded, label="age", cont_col=())
    with pytest.raises(ValueError, match="Unknown feature age"):
        get_abstractdataset_issues(_dataset(coded), comparison)
    assert get_abstractdataset_issues(_dataset(coded), comparison, identical_feature_filter=["job"]) != []


def test_utils_offer_the_column_kind_guess():
    import vaxo.utils
    import vaxo.vaxo_dataissues.utils

    assert vaxo.vaxo_dataissues.utils.guess_cont_cat_col is vaxo.utils.guess_cont_cat_col
