"""Mistakes that used to give a wrong or empty answer without a word: each is now refused or warned of.

The frames are small and built so that the mistake is plain: a misspelt ordering name, a target coded
otherwise in the comparison dataset, a group that has rows but none in the validation part, a share
given where a number of rows belongs. Each check pins the message, and that the scan's own answer is
what it was.
"""
import re
import uuid
import warnings

import numpy as np
import pandas as pd
import pytest

import vaxo
from vaxo import BiasDatasetBuilder, InputWarning, SimpleDatasetBuilder
from vaxo.biasparams import BiasParams
from vaxo.datasets.pandas.base_pandas_dataset import query_eval
from vaxo.db.models import get_session
from vaxo.db.models.scan import Issue as IssueRecord

from .test_data_quality_scans import needs_great_expectations


def _snapshot(dataset, comparison_dataset=None, bias_params=None):
    project = vaxo.projects.open(f"Mistakes {uuid.uuid4()}")
    return project.snapshots.create(name="checked", dataset=dataset, comparison_dataset=comparison_dataset,
                                    model=None, bias_params=bias_params)


def _input_warnings(call):
    """The texts of the ``InputWarning``s that ``call`` gives, and what it returns."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = call()
    return [str(item.message) for item in caught if issubclass(item.category, InputWarning)], result


# ------------------------------------------------------------------ orderings


def _ordered_dataset():
    # "end" lies below "start" from the eleventh row on: 10 of 20 rows break start <= end.
    frame = pd.DataFrame({"start": np.arange(20.0), "end": 18.0 - np.arange(20.0), "y": np.arange(20) % 2})
    return SimpleDatasetBuilder.dataset(frame, label="y", cat_col=["y"])


def test_an_ordering_name_that_is_no_column_is_refused_before_the_scan():
    snapshot = _snapshot(_ordered_dataset())
    with pytest.raises(ValueError) as refused:
        snapshot.scan_data_issues(orderings=[("start", "end"), ("strat", "end")])
    assert str(refused.value) == ("The 'orderings' argument names 'strat', which is no column of the dataset. "
                                  "The columns of the dataset are: 'start', 'end', 'y'.")
    assert snapshot.get_all_scans() == []


def test_an_ordering_pair_that_names_the_target_is_skipped_with_a_warning():
    snapshot = _snapshot(_ordered_dataset())
    warned, (_, issues, aggregates) = _input_warnings(
        lambda: snapshot.scan_data_issues(orderings=[("start", "y"), ("start", "end")]))
    assert warned == ["The 'orderings' pair ('start', 'y') names the target 'y', which is no feature, so the pair "
                      "is skipped: the ordering check compares feature columns only."]
    # A pair (a, b) asks a <= b row by row: the pair of features alone is checked.
    assert set(issues["feature"]) == {"start"}
    assert aggregates.set_index("name").loc["order_violation", "issues_found"] == 10


# ------------------------------------------------------------------ duplicated rows


@pytest.mark.parametrize("names", [
    [8, 1],  # a set of these iterates 8, then 1, whatever the hash seed
    ["zone", "city", "age", "name", "street", "band", "code", "kind"],  # a set of texts: as the hash seed has it
], ids=["numbers", "texts"])
def test_duplicate_record_values_list_the_row_in_the_sorted_order_of_the_names(names):
    rng = np.random.default_rng(4)
    frame = pd.DataFrame({name: rng.integers(0, 1000, 6) for name in names}).assign(y=[0, 1, 0, 1, 0, 1])
    frame.iloc[4, :-1] = frame.iloc[1, :-1]  # rows 1 and 4 are duplicates over the names
    snapshot = _snapshot(SimpleDatasetBuilder.dataset(frame, label="y", cont_col=names, cat_col=["y"]))
    _, issues, _ = snapshot.scan_data_issues(duplicate_features_subset=names)
    expected = tuple(int(frame.loc[1, name]) for name in sorted(names))
    assert issues["value"].tolist() == [expected, expected]
    (scan,) = snapshot.get_all_scans()
    stored = [issue.value for issue in get_session().query(IssueRecord).filter_by(scan_id=scan.id)]
    assert stored == [str(expected)] * 2


# ------------------------------------------------------------------ two datasets, two targets


def test_datasets_whose_targets_differ_in_name_are_refused_at_creation():
    frame = pd.DataFrame({"age": np.arange(10.0), "income": np.arange(10) % 2})
    dataset = SimpleDatasetBuilder.dataset(frame, label="income", cat_col=["income"])
    # Built without a label, the comparison dataset takes its last column as the target.
    other = SimpleDatasetBuilder.from_dataframe(frame[["income", "age"]]).build()
    assert other.target_name == "age"
    project = vaxo.projects.open(f"Mistakes {uuid.uuid4()}")
    with pytest.raises(ValueError) as refused:
        project.snapshots.create(name="mixed", dataset=dataset, comparison_dataset=other, model=None)
    assert str(refused.value) == (
        "The dataset's target is 'income', but the comparison dataset's target is 'age': the scans of two datasets "
        "compare the one target of both. Build the comparison dataset with the same target, for example with "
        "label='income'.")
    assert project.snapshots.get_all() == []


def _drift_snapshot(comparison_target, categorical):
    rng = np.random.default_rng(3)
    frame = pd.DataFrame({"a": rng.normal(size=60), "k": rng.integers(0, 3, 60), "y": rng.integers(0, 2, 60)})
    cat_col = ["k", "y"] if categorical else ["k"]
    dataset = SimpleDatasetBuilder.dataset(frame, label="y", cat_col=cat_col)
    comparison = SimpleDatasetBuilder.dataset(frame.assign(y=comparison_target(frame["y"])), label="y",
                                              cat_col=cat_col)
    return _snapshot(dataset, comparison)


def _yes_no(target):
    return np.where(target == 1, "yes", "no")


DRIFT_SCANS = [
    ("scan_target_drift_metrics", {"thresholds": None}),
    ("scan_target_drift_metrics_rca", {}),
    ("scan_concept_drift_metrics", {"thresholds": None}),
    ("scan_concept_drift_metrics_rca", {}),
]


@pytest.mark.parametrize("scan, arguments", DRIFT_SCANS)
@pytest.mark.parametrize("comparison_target, categorical, shown", [
    (_yes_no, True, "['no', 'yes']"),
    (lambda target: target + 5, False, "[5, 6]"),
])
def test_targets_that_share_no_value_are_warned_of(scan, arguments, comparison_target, categorical, shown):
    snapshot = _drift_snapshot(comparison_target, categorical)
    warned, _ = _input_warnings(lambda: getattr(snapshot, scan)(**arguments))
    (message,) = [text for text in warned if "share no value" in text]
    held = re.fullmatch(r"The dataset's target 'y' holds (\[.*?\]) and the comparison dataset's target holds "
                        rf"(\[.*?\]): the two targets share no value, so {scan} counts every value as drift\. "
                        r"If they hold the same outcomes coded otherwise, code both targets alike\.", message)
    assert held is not None, message
    assert sorted(eval(held[1])) == [0, 1] and str(sorted(eval(held[2]))) == shown


@pytest.mark.parametrize("scan, arguments", [item for item in DRIFT_SCANS if item[0] != "scan_concept_drift_metrics_rca"])
def test_texts_beside_a_target_read_as_numbers_are_refused_with_the_values_of_each(scan, arguments):
    snapshot = _drift_snapshot(_yes_no, categorical=False)  # 0 and 1 in 60 rows: guessed continuous
    with pytest.raises(ValueError, match=rf"^The dataset's target 'y' holds \[\d, \d\] and the comparison dataset's "
                                         rf"target holds \['\w+', '\w+'\]: the two targets share no value, and {scan} "
                                         "reads a target that is not categorical as numbers, so it cannot compare "
                                         r"them\. Code both targets alike"):
        getattr(snapshot, scan)(**arguments)
    assert snapshot.get_all_scans() == []


def test_targets_that_share_a_value_give_no_warning():
    snapshot = _drift_snapshot(lambda target: target.where(target == 1, 2), categorical=True)  # 1 is shared
    warned, _ = _input_warnings(lambda: snapshot.scan_target_drift_metrics(None))
    assert warned == []


# ------------------------------------------------------------------ grouped data changes


@needs_great_expectations
def test_grouped_data_change_issues_name_their_group_in_the_returned_and_stored_record(session):
    base = pd.DataFrame({"age": [20.0, 25.0, 30.0, 40.0, 45.0, 50.0], "country": ["India"] * 3 + ["Peru"] * 3,
                         "income": [0, 1, 0, 1, 0, 1]})
    # One of Peru's three ages leaves their range, more than the margin of 0.8 allows; one of all six does not.
    moved = base.assign(age=[20.0, 25.0, 30.0, 40.0, 45.0, 60.0])

    def dataset(frame):
        return SimpleDatasetBuilder.dataset(frame, label="income", cat_col=["country", "income"], cont_col=["age"],
                                            train_valid_test_splits=(0.5, 0.5, 0.0))

    other, snapshot = _snapshot(dataset(base)), _snapshot(dataset(moved))
    _, issues, _ = snapshot.scan_data_changes(other, group_by="country")
    assert issues[["feature", "record"]].values.tolist() == [["age", '`country` == "Peru"']]
    (scan,) = snapshot.get_all_scans()
    assert [issue.record for issue in get_session().query(IssueRecord).filter_by(scan_id=scan.id)] == [
        '`country` == "Peru"']
    # The condition selects the group's rows, as the evaluator reads it back.
    assert query_eval(moved, issues["record"][0]).tolist() == [False] * 3 + [True] * 3
    _, ungrouped, _ = snapshot.scan_data_changes(other)
    assert ungrouped.empty  # all rows together keep the range of all rows


# ------------------------------------------------------------------ groups without validation rows


def _bias_snapshot(validation_groups):
    """Twelve rows, three of them validation rows: the protected values of those are ``validation_groups``,
    the other rows alternate between the groups 0 and 1."""
    frame = pd.DataFrame({"x": np.arange(12.0), "y": [0, 1, 1, 0, 1, 0, 0, 1, 1, 1, 0, 0]})
    frame["p"] = frame["y"]
    params = BiasParams("g", 1, 0, 1, 0)

    def dataset(groups):
        return BiasDatasetBuilder.dataset(frame.assign(g=groups), label="y", prediction="p", bias_params=params,
                                          train_valid_test_splits=(0.5, 0.25, 0.25))

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", InputWarning)  # the row numbers are no groups of the parameters
        validation_rows = dataset(np.arange(12)).protected_validation.tolist()
    groups = np.arange(12) % 2
    groups[validation_rows] = validation_groups
    return _snapshot(dataset(groups), bias_params=params)


@pytest.mark.parametrize("scan", ["scan_bias_metrics", "scan_bias_metrics_rca"])
def test_a_group_without_validation_rows_is_warned_of_by_the_bias_scans(scan):
    snapshot = _bias_snapshot([1, 1, 1])
    warned, (_, issues, _) = _input_warnings(lambda: getattr(snapshot, scan)(None))
    assert warned == [
        "The unprivileged value 0 of the bias parameters occurs in the protected attribute 'g', but in none of the 3 "
        f"validation rows that {scan} measures: the metrics that need its group are undefined (NaN). Split the rows "
        "so that the validation part holds both groups, for example with other train_valid_test_splits."]
    if scan == "scan_bias_metrics":
        assert len(issues) and issues["metric_value"].isna().all()


def test_groups_that_both_have_validation_rows_give_no_warning():
    snapshot = _bias_snapshot([1, 0, 1])
    warned, _ = _input_warnings(lambda: snapshot.scan_bias_metrics(None))
    assert not [text for text in warned if "validation rows" in text]


# ------------------------------------------------------------------ a share as the minimum segment size


def _segment_snapshot():
    rng = np.random.default_rng(5)
    frame = pd.DataFrame({"a": rng.normal(size=200), "k": rng.integers(0, 3, 200), "y": rng.integers(0, 2, 200)})
    frame["p"] = frame["y"]
    dataset = SimpleDatasetBuilder.dataset(frame, label="y", cat_col=["k", "y"], prediction="p")
    comparison = SimpleDatasetBuilder.dataset(frame.assign(a=frame["a"] + 1), label="y", cat_col=["k", "y"],
                                              prediction="p")
    return _snapshot(dataset, comparison)


@pytest.mark.parametrize("scan, counted", [
    ("scan_accuracy_metrics_rca", "the 40 validation rows, give the count: 2 (0.05 x 40)"),
    ("scan_drift_metrics_rca", "the 200 rows of the dataset, give the count: 10 (0.05 x 200)"),
    ("scan_target_leakage", "the 160 training rows, give the count: 8 (0.05 x 160)"),
])
def test_a_minimum_segment_size_below_one_is_warned_of_as_a_count_of_rows(scan, counted):
    snapshot = _segment_snapshot()
    warned, _ = _input_warnings(lambda: getattr(snapshot, scan)(minimum_segment_size=0.05))
    assert warned == ["The 'minimum_segment_size' argument counts rows, so 0.05 keeps segments of any size. For a "
                      f"share of {counted}."]
    assert _input_warnings(lambda: getattr(snapshot, scan)(minimum_segment_size=1))[0] == []
