"""The data-issue, expectation and data-change scans of a snapshot, and the stored scans read back.

The scans' findings come from small literal frames whose issues can be read off by hand; the
stored views are held against the frames the scans returned and against the records themselves.
"""
import dataclasses
import datetime
import json
import math
import re
import textwrap
import uuid
from ctypes import ArgumentError
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

import vaxo
from vaxo import SimpleDatasetBuilder
from vaxo.config import vaxo_config
from vaxo.db.events import EVENT_HANDLERS, Events
from vaxo.db.models import Scan as ScanRecord, ScanStatus
from vaxo.db.models.scan import ScanType_
from vaxo.pipelines import IdentifyDataIssuesPipeline, IdentifySoloDatasetIssuesPipeline
from vaxo.pipelines.ge_pipeline import GEPipeline
from vaxo.scans import Aggregate, Issue, Scan, Segment, populate_record
from vaxo.snapshots import Snapshot

from .argument_walk_support import stored_rows
from .subprocess_support import run_python
from .test_dataset_utils import needs_pyarrow
from .test_snapshot_scans import events  # noqa: F401 - the scan events, used by name

try:
    import great_expectations  # noqa: F401

    HAS_GREAT_EXPECTATIONS = True
except ImportError:
    HAS_GREAT_EXPECTATIONS = False
needs_great_expectations = pytest.mark.skipif(not HAS_GREAT_EXPECTATIONS, reason="Great Expectations is not installed")


def _frame(**changes):
    frame = pd.DataFrame({
        "age": [20.0, 35.0, 50.0, 41.0, 62.0, 28.0],
        "kind": ["a", "b", "a", "c", "b", "a"],
        "income": [0, 1, 0, 1, 1, 0],
    })
    return frame.assign(**changes)


def _dataset(frame):
    categorical = [name for name in ("kind", "income") if name in frame.columns]
    return SimpleDatasetBuilder.dataset(frame, label="income", cat_col=categorical, cont_col=["age"],
                                        train_valid_test_splits=(0.5, 0.5, 0.0))


def _snapshot(dataset, comparison_dataset=None, project=None):
    project = vaxo.projects.open(project or f"Data quality {uuid.uuid4()}")
    return project.snapshots.create(name="checked", dataset=dataset, comparison_dataset=comparison_dataset,
                                    model=None)


def _finished(events):
    """The arguments of the one SCAN_FINISHED raised."""
    (finished,) = [args for event, args in events if event is Events.SCAN_FINISHED]
    return finished


def _names(frame):
    return frame["name"].tolist() if len(frame) else []


# ------------------------------------------------------------------ data-issue scans


def test_comparison_scan_runs_the_comparison_pipeline_with_its_settings(events, session):
    # The comparison lacks "kind" and holds an age above the base's maximum.
    snapshot = _snapshot(_dataset(_frame()), _dataset(_frame(age=[20.0, 35.0, 50.0, 41.0, 70.0, 28.0]).drop(
        columns="kind")))
    segments, issues, summary = snapshot.scan_data_issues([("age", "income")], [], True, True, [], None, None,
                                                          None, ["age"], 5)
    _, record, (pipeline,), name = _finished(events)
    assert [(issue.name, issue.feature, issue.value) for issue in pipeline.get_issues_output()] == [
        ("missing_feature", None, "kind"), ("feature_value_above_maximum", "age", 70.0)]
    assert _names(issues) == ["missing_feature", "feature_value_above_maximum"]
    assert _names(segments) == ["all"] and len(summary) == 7
    assert isinstance(pipeline, IdentifyDataIssuesPipeline) and name == "scan_data_issues"
    assert pipeline.exemplar_dataset is snapshot.dataset and pipeline.comparison_dataset is snapshot.comparison_dataset
    assert pipeline.issue_storage_limit == 5 and pipeline.filter_ids is None
    assert events[0][1][2] is ScanType_.DATA_ISSUES
    arguments = session.get(ScanRecord, record.id).config.config["scan_data_issues"]
    assert (arguments["orderings"], arguments["issue_storage_limit"]) == ([["age", "income"]], 5)


def test_single_dataset_scan_ignores_the_comparison_settings(events):
    snapshot = _snapshot(_dataset(_frame()))
    with pytest.warns(vaxo.InputWarning, match=r"^The 'orderings' pair \('income', 'age'\) names the target"):
        _, issues, summary = snapshot.scan_data_issues(search_for_missing_features=False,
                                                       range_feature_filter=["x"], orderings=[("income", "age")],
                                                       issue_storage_limit=3)
    (pipeline,) = _finished(events)[2]
    assert isinstance(pipeline, IdentifySoloDatasetIssuesPipeline)
    assert pipeline.orderings == [("income", "age")] and pipeline.issue_storage_limit == 3
    assert _names(summary) == ["order_violation", "missing_id", "duplicate_record"]


NO_COLUMN = "The '{}' argument names {}, which is no {} of the {}. The {}s of the {} are: {}."


@pytest.mark.parametrize("arguments, message", [
    ({"orderings": [("age", "income"), ("age", "agee")]},
     NO_COLUMN.format("orderings", "'agee'", "column", "dataset", "column", "dataset",
                      "'age', 'kind', 'id', 'income'")),
    ({"orderings": [("kind", "age")]},
     NO_COLUMN.format("orderings", "'kind'", "column", "comparison dataset", "column", "comparison dataset",
                      "'age', 'income'")),
    ({"filter_ids": ["kind"]}, NO_COLUMN.format("filter_ids", "'kind'", "id column", "dataset", "id column", "dataset",
                                                "'id'")),
    ({"filter_ids": ["id"]}, NO_COLUMN.format("filter_ids", "'id'", "id column", "comparison dataset", "id column",
                                              "comparison dataset", "none")),
    ({"duplicate_features_subset": ("age", "knd")},
     NO_COLUMN.format("duplicate_features_subset", "'knd'", "column", "dataset", "column", "dataset",
                      "'age', 'kind', 'id', 'income'")),
    ({"duplicate_features_subset": ["kind"]},
     NO_COLUMN.format("duplicate_features_subset", "'kind'", "column", "comparison dataset", "column",
                      "comparison dataset", "'age', 'income'")),
])
def test_comparison_scan_refuses_names_of_the_single_dataset_checks_of_no_column_of_either(events, arguments,
                                                                                           message):
    # The comparison lacks "kind" and the id column "id", which the dataset has.
    dataset = SimpleDatasetBuilder.dataset(_frame(id=list("abcdef")), label="income", cat_col=["kind", "income"],
                                           cont_col=["age"], id_col=["id"], train_valid_test_splits=(0.5, 0.5, 0.0))
    snapshot = _snapshot(dataset, _dataset(_frame().drop(columns="kind")))
    before = stored_rows()
    with pytest.raises(ValueError) as refused:
        snapshot.scan_data_issues(**arguments)
    assert str(refused.value) == message
    assert events == [] and stored_rows() == before


@pytest.mark.parametrize("filter_ids, found", [
    (None, [("missing_id", "id"), ("missing_id", "other id")]),
    (["other id"], [("missing_id", "other id")]),
    (["other id", "idd"], "The 'filter_ids' argument names 'idd', which is no id column of the dataset. The id "
                          "columns of the dataset are: 'id', 'other id'."),
    (["kind"], "The 'filter_ids' argument names 'kind', which is no id column of the dataset. The id columns of the "
               "dataset are: 'id', 'other id'."),
])
def test_missing_ids_are_searched_in_the_id_columns_that_filter_ids_names(filter_ids, found):
    frame = _frame(id=["a", None, "c", "d", "e", "f"], **{"other id": [1.0, 2.0, 3.0, None, 5.0, 6.0]})
    dataset = SimpleDatasetBuilder.dataset(frame, label="income", cat_col=["kind", "income"], cont_col=["age"],
                                           id_col=["id", "other id"], train_valid_test_splits=(0.5, 0.5, 0.0))
    snapshot = _snapshot(dataset)
    if isinstance(found, str):
        with pytest.raises(ValueError) as refused:
            snapshot.scan_data_issues(filter_ids=filter_ids)
        assert str(refused.value) == found
    else:
        _, issues, _ = snapshot.scan_data_issues(filter_ids=filter_ids)
        assert list(zip(issues["name"], issues["feature"])) == found


def test_configured_search_flag_applies_unless_the_call_gives_it(tmp_path):
    path = tmp_path / "config.json"
    path.write_text(json.dumps({"scan_data_issues": {"search_for_missing_features": False}}))
    snapshot = _snapshot(_dataset(_frame()), _dataset(_frame().drop(columns="kind")))
    with vaxo_config(path):
        _, configured, _ = snapshot.scan_data_issues(identical_feature_filter=[])
        _, called, _ = snapshot.scan_data_issues(search_for_missing_features=True, identical_feature_filter=[])
    assert _names(configured) == []
    assert _names(called) == ["missing_feature"]


@pytest.mark.parametrize("comparison", [False, True])
def test_a_snapshot_without_dataset_is_refused_before_anything_is_stored(events, session, comparison):
    base = _snapshot(_dataset(_frame()))
    snapshot = Snapshot(id=base.id, name="restored", dataset=None, model=None, project=base.project,
                        comparison_dataset=base.dataset if comparison else None)
    with pytest.raises(ValueError, match="^The data scan requires at least a base dataset.$"):
        snapshot.scan_data_issues()
    assert events == []
    assert session.query(ScanRecord).filter_by(snapshot_id=base.id).count() == 0


# ------------------------------------------------------------------ expectation scans


@needs_great_expectations
def test_expectation_scan_takes_a_positional_validator_and_stores_the_whole_configuration(events, session, tmp_path):
    snapshot = _snapshot(_dataset(_frame()))
    validator = snapshot.get_validator()
    validator.expect_column_values_to_be_between(column="age", min_value=0, max_value=40)
    config = {"scan_expectations": {"suite_name": None}, "other": {"a": 1}}
    path = tmp_path / "config.json"
    path.write_text(json.dumps(config))
    with vaxo_config(path):
        _, issues, _ = snapshot.scan_expectations(validator)
    # 50, 41 and 62 lie above 40.
    assert _names(issues) == ["expect_column_values_to_be_between"]
    finished = _finished(events)
    assert len(finished) == 3
    assert session.get(ScanRecord, finished[1].id).config.config == config


@needs_great_expectations
def test_expectation_scan_without_configuration_stores_none(events, session):
    snapshot = _snapshot(_dataset(_frame()))
    snapshot.scan_expectations(json_suite=[{"expect_column_to_exist": "age"}])
    assert session.get(ScanRecord, _finished(events)[1].id).config.config is None


@needs_great_expectations
def test_scans_given_a_suite_test_exactly_their_own_while_the_validator_is_held():
    # The caller holds the dataset's validator (with an expectation of its own) and every result:
    # each scan given a JSON suite or a profile tests its own expectations, as often as it runs.
    snapshot = _snapshot(_dataset(_frame()))
    held = snapshot.get_validator()
    held.expect_column_values_to_be_between(column="age", min_value=0, max_value=40)  # 50, 41 and 62 fail it
    exists = [["expect_column_to_exist", 1, 0]]
    # age is continuous, kind and income categorical: a range, or a distinct count, then a not-null share each.
    not_null = "expect_column_values_to_not_be_null"
    profiled = [[name, 1, 0] for name in ("expect_column_values_to_be_between", not_null,
                                          "expect_column_unique_value_count_to_be_between", not_null,
                                          "expect_column_unique_value_count_to_be_between", not_null)]
    scans = [
        (lambda: snapshot.scan_expectations(json_suite=[{"expect_column_to_exist": "age"}]), exists),
        (lambda: snapshot.scan_data_changes(snapshot), profiled),
    ]
    kept = []
    for _ in range(2):
        for scan, expected in scans:
            kept.append(scan())
            _, issues, aggregates = kept[-1]
            assert len(issues) == 0
            assert aggregates[["name", "total_issues_tested", "issues_found"]].values.tolist() == expected
    assert snapshot.get_validator() is held
    _, issues, aggregates = snapshot.scan_expectations(validator=held)
    assert _names(issues) == _names(aggregates) == ["expect_column_values_to_be_between"]


def test_expectation_scan_without_input_is_refused_before_it_is_announced(events, session):
    snapshot = _snapshot(_dataset(_frame()))
    with pytest.raises(ArgumentError, match="^Scan requires either a validator"):
        snapshot.scan_expectations()
    assert events == []
    assert session.query(ScanRecord).filter_by(snapshot_id=snapshot.id).all() == []


def test_expectation_scan_checks_its_input_before_it_reads_its_record():
    # Without a handler that makes the scan's record, bad input still gets the pipeline's own error.
    snapshot = _snapshot(_dataset(_frame()))
    saved = set(EVENT_HANDLERS[Events.SCAN_STARTED])
    EVENT_HANDLERS[Events.SCAN_STARTED].clear()
    try:
        with pytest.raises(ArgumentError, match="^Scan requires either a validator"):
            snapshot.scan_expectations()
    finally:
        EVENT_HANDLERS[Events.SCAN_STARTED].update(saved)


def test_scans_and_pipelines_load_without_the_expectation_library():
    code = textwrap.dedent("""
        import sys
        sys.modules["great_expectations"] = None
        import pandas as pd
        import vaxo, vaxo.pipelines
        from vaxo import SimpleDatasetBuilder
        from vaxo.pipelines.ge_pipeline import GEPipeline
        frame = pd.DataFrame({"age": [1.0, 2.0, 3.0], "income": [0, 1, 0]})
        dataset = SimpleDatasetBuilder.dataset(frame, label="income")
        snapshot = vaxo.projects.open("no library").snapshots.create(name="s", dataset=dataset, model=None)
        GEPipeline(dataset=dataset, json_suite=[{"expect_column_to_exist": "age"}])
        try:
            snapshot.scan_expectations(json_suite=[{"expect_column_to_exist": "age"}])
        except ImportError as error:
            print(error)
        print(snapshot.get_all_scans()[0].status.name)
    """)
    assert run_python(code).stdout.split("\n")[-3:] == [
        "Great Expectations module must be installed to use this functionality", "FAILED", ""]


# ------------------------------------------------------------------ data-change scans

# Group 'say "yes"' is aged 20 to 30 and group "no" 40 to 50 in the base; the comparison swaps the
# groups' ages, so every column keeps its overall range and distinct counts while both groups'
# age ranges break (every row of a group lies outside its range, more than the 0.8 margin allows).
# Three columns give three ranges and three not-null shares; grouped, each of the two groups adds
# three ranges and three not-null shares, each with the group's row condition.
QUOTED = 'say "yes"'


def _group_frames():
    base = pd.DataFrame({
        "age": [20.0, 25.0, 30.0, 40.0, 45.0, 50.0],
        "status": [QUOTED, QUOTED, QUOTED, "no", "no", "no"],
        "income": [0, 1, 0, 1, 0, 1],
    })
    return base, base.assign(age=[40.0, 45.0, 50.0, 20.0, 25.0, 30.0])


def _group_dataset(frame):
    return SimpleDatasetBuilder.dataset(frame, label="income", cat_col=["status", "income"], cont_col=["age"],
                                        train_valid_test_splits=(0.5, 0.5, 0.0))


@needs_great_expectations
@pytest.mark.parametrize("group_by, failed", [
    (None, []),
    ("status", [("expect_column_values_to_be_between", "age", (20, 30)),
                ("expect_column_values_to_be_between", "age", (40, 50))]),
])
def test_data_changes_break_the_expectations_of_the_groups(events, group_by, failed):
    base, comparison = _group_frames()
    other = _snapshot(_group_dataset(base))
    snapshot = _snapshot(_group_dataset(comparison), project=None)
    segments, issues, aggregates = snapshot.scan_data_changes(other, group_by=group_by)
    assert _names(segments) == ["all"]
    assert [(row.name, row.feature, tuple(row.threshold)) for row in issues.itertuples()] == failed
    assert len(aggregates) == (6 if group_by is None else 18)
    assert events[0][1][2] is ScanType_.DATA_ISSUES and len(_finished(events)) == 3


# Great Expectations hands a group's condition to DataFrame.query, which misreads many names (pandas 2 a
# quote, "#", a backslash, "[", "£" or a byte-order mark; every release a line break, a tab, NUL, "·" or
# a combining mark), and names beside texts holding quotes and backslashes.
_QUOTED = ['say "yes"', "line\nfeed"]
_APOSTROPHE = ["O'Neil", "x"]
_BACKSLASH = ["a\\", "b"]


@needs_great_expectations
@pytest.mark.parametrize("names, values", [
    (("age", 'st"atus', "income"), _QUOTED),
    (("age", "st'atus", "income"), _APOSTROPHE),
    (("age", "a#b", "income"), _QUOTED),
    (("age", "a\\b", "income"), _BACKSLASH),
    (("age", "a\nb", "income"), _APOSTROPHE),
    (("age", "a\tb", "income"), _QUOTED),
    (("age", "a\x00b", "income"), _BACKSLASH),
    (("age", "a[b", "income"), _APOSTROPHE),
    (("age", "a£b", "income"), _QUOTED),
    (("age", "a·b", "income"), _BACKSLASH),
    (("age", "a\ufeffb", "income"), _APOSTROPHE),
    (("age", "a b", "income"), _QUOTED),
    (("age", "from", "income"), _BACKSLASH),
    (("age", "BACKTICK_QUOTED_STRING_g", "income"), _QUOTED),  # pandas' own mark for a backquoted name
    (("age", "hi\u0928\u093f", "income"), _APOSTROPHE),  # a Devanagari letter and its vowel sign
    ((0, 1, 2), ["a", "b"]),  # integer column labels
    (("age", "status", "income"), [-1, 2.5]),
    (("age", 'g" = "x', "income"), ["a", 'b" = "c']),  # a pattern would cut the name at '" = '
    (("age", "when", "income"), list(pd.to_datetime(["2021-06-30", "2022-01-01"]))),
    (("age", "status", "income"), ["a\x00", "a"]),  # a trailing NUL character is part of the text
    (("age", "status", "income"), ["\x00", "b\x00c"]),
    # Names the query reads as values (infinity; bare, as the library writes identifiers, True and None).
    (("age", "Inf", "income"), _QUOTED),
    (("age", "inf", "income"), _APOSTROPHE),
    (("age", "True", "income"), _BACKSLASH),
    (("age", "None", "income"), _QUOTED),
    (("age", "nan", "income"), _APOSTROPHE),
    # Names that Unicode normalisation changes, beside the column the query would read them as.
    (("age", "cafe\u0301", "income"), _QUOTED),
    (("age", "\ufb01le", "file"), _APOSTROPHE),
    (("age", "\u017f", "s"), _BACKSLASH),
    (("age", "a`b", "income"), _QUOTED),
    (("age", "`", "income"), _APOSTROPHE),
])
def test_data_change_groups_select_their_rows(names, values):
    # Only the first group's ages move: its range fails, and that of all rows (half of them leave it),
    # whatever the names and values.
    age, group, label = names
    base = pd.DataFrame({age: [20.0, 25.0, 30.0, 40.0, 45.0, 50.0], group: [values[0]] * 3 + [values[1]] * 3,
                         label: [0, 1, 0, 1, 0, 1]})
    comparison = base.copy()
    comparison[age] = [60.0, 65.0, 70.0, 40.0, 45.0, 50.0]

    def dataset(frame):
        return SimpleDatasetBuilder.dataset(frame, label=label, cat_col=[group, label], cont_col=[age],
                                            train_valid_test_splits=(0.5, 0.5, 0.0))

    other, snapshot = _snapshot(dataset(base)), _snapshot(dataset(comparison))
    _, issues, _ = snapshot.scan_data_changes(other, group_by=group)
    failed = [(row.name, row.feature, tuple(row.threshold), isinstance(row.record, str)) for row in issues.itertuples()]
    assert failed == [("expect_column_values_to_be_between", str(age), (20, 50), False),
                      ("expect_column_values_to_be_between", str(age), (20, 30), True)]


@needs_great_expectations
@pytest.mark.parametrize("groups", [
    ["a", "a", "a", "b", "b", "b"],
    ['say "yes"', 'say "yes"', 'say "yes"', "b", "b", "b"],
    pd.array(["a", "a", None, "b", "b", None], dtype="string"),  # missing keys make a group of their own
    pd.array([1, 1, 1, None, 2, 2], dtype="Int64"),
    pd.to_datetime(["2021-06-30", "2021-06-30", "2021-06-30", "2022-01-01", "2022-01-01", None]),
    pd.to_timedelta([1, 1, 1, 2, 2, 2], unit="D"),
    ["\x00", "\x00", "\x00", "b\x00", "b\x00", "b\x00"],
    pd.Series([pd.Period("2021-06", "M")] * 3 + [pd.Period("2021-07", "M")] * 2 + [None], dtype=object),
    pd.Categorical(pd.to_datetime(["2021-06-30", "2021-06-30", None, "2022-01-01", "2022-01-01", "2022-01-01"])),
], ids=["text", "quoted", "string-na", "Int64-na", "datetime-nat", "timedelta", "nul", "period-objects",
        "datetime-category"])
@pytest.mark.parametrize("group", ["g", 'g" = "x'])
def test_identical_data_grouped_give_no_issue(group, groups):
    # One group misses a third of its ages and the other none: each group's not-null share holds over its
    # own rows (2 of 3 present: exactly, not 1 - 1/3 by a rounding step more).
    frame = pd.DataFrame({"age": [20.0, np.nan, 30.0, 40.0, 45.0, 50.0], group: groups, "income": [0, 1, 0, 1, 0, 1]})

    def dataset():
        return SimpleDatasetBuilder.dataset(frame.copy(), label="income", cat_col=[group, "income"], cont_col=["age"],
                                            train_valid_test_splits=(0.5, 0.5, 0.0))

    _, issues, aggregates = _snapshot(dataset()).scan_data_changes(_snapshot(dataset()), group_by=group)
    assert _names(issues) == []
    assert len(aggregates) == 6 + 6 * pd.Series(groups).nunique(dropna=False)


# Whole numbers no float equals (64-bit ids) and date-times in a time zone, as ordinary frames hold them.
_ZONED = pd.to_datetime(["2021-06-30 23:30", "2021-07-01 00:00", "2021-07-01 00:30", "2022-01-01 00:00", None,
                         "2022-03-27 02:30"], utc=True)


@needs_great_expectations
@pytest.mark.parametrize("values, kinds", [
    # Each range has two values at an end that the nearest float of that end leaves out (a third of the
    # rows: more than the margin of 0.8 lets fail).
    (np.array([2**62 + step for step in (0, 7, 100, 700, 1500, 1500)], dtype=np.int64), {"cont_col": ["x"]}),
    (np.array([2**63 - 1 - step for step in (2099, 2099, 0, 1, 2, 900)], dtype=np.int64), {"cont_col": ["x"]}),
    (np.array([-2**63 + step for step in (0, 1, 2, 300, 1500, 1500)], dtype=np.int64), {"cont_col": ["x"]}),
    (np.array([2**63 + step for step in (1, 2, 3, 300, 3000, 3000)], dtype=np.uint64), {"cont_col": ["x"]}),
    (np.array([2**64 - 1 - step for step in (3000, 3000, 0, 1, 2, 300)], dtype=np.uint64), {"cont_col": ["x"]}),
    # On both sides of 2**63, where NumPy reads the column's whole numbers as floats.
    (np.array([2**63 - 5, 2**63 - 5, 2**63 + 1, 2**63 + 2, 2**63 + 3000, 2**63 + 3000], dtype=np.uint64),
     {"cont_col": ["x"]}),
    (pd.array([2**62 + 1, None, 2**62 + 1500, 2**62 + 3, 2**62 + 1500, 2**62 + 5], dtype="Int64"), {"cont_col": ["x"]}),
    (_ZONED, {"date_col": ["x"]}),
    (_ZONED.tz_convert("Europe/Amsterdam"), {"date_col": ["x"]}),
], ids=["int64-2**62", "int64-max", "int64-min", "uint64-2**63", "uint64-max", "uint64-both-sides", "Int64-na", "utc",
        "amsterdam"])
@pytest.mark.parametrize("group_by", [None, "g"])
def test_identical_data_of_64_bit_numbers_or_zoned_dates_give_no_change(values, kinds, group_by):
    frame = pd.DataFrame({"x": values, "g": ["a", "a", "a", "b", "b", "b"], "income": [0, 1, 0, 1, 0, 1]})
    project = vaxo.projects.open(f"Data quality {uuid.uuid4()}")

    def snapshot():
        dataset = SimpleDatasetBuilder.dataset(frame.copy(), label="income", cat_col=["g", "income"],
                                               train_valid_test_splits=(0.5, 0.5, 0.0), **kinds)
        return project.snapshots.create(name="profiled", dataset=dataset, model=None, generate_data_profiles=True)

    _, issues, aggregates = snapshot().scan_data_changes(snapshot(), group_by=group_by)
    assert _names(issues) == []
    assert len(aggregates) == (6 if group_by is None else 18)


@needs_great_expectations
@pytest.mark.parametrize("values, distinct", [
    ([1, "1", "a", 1, "1", "a"], 3),
    ([1, 1.0, "a", 2, 2.0, "a"], 3),  # 1 == 1.0: one value
    ([b"x", "x", 2.5, 2.5, None, np.nan], 3),
], ids=["number beside its text", "whole number beside its float", "bytes beside text"])
@pytest.mark.parametrize("group_by", [None, "g"])
def test_identical_data_of_mixed_objects_give_no_change(values, distinct, group_by):
    # A strict margin: the profile must count the distinct values as the expectation library counts them.
    frame = pd.DataFrame({"x": pd.Series(values, dtype=object), "g": ["a", "a", "a", "b", "b", "b"],
                          "income": [0, 1, 0, 1, 0, 1]})

    def dataset():
        return SimpleDatasetBuilder.dataset(frame.copy(), label="income", cat_col=["x", "g", "income"],
                                            train_valid_test_splits=(0.5, 0.5, 0.0))

    (profile,) = [item for item in dataset().generate_data_profile().feature_profiles if item.feature == "x"]
    assert profile.distinct_values == distinct
    _, issues, _ = _snapshot(dataset()).scan_data_changes(_snapshot(dataset()), group_by=group_by, margin=1.0)
    assert _names(issues) == []


def _dated_snapshot(project, dates):
    frame = pd.DataFrame({"x": dates, "g": ["a", "a", "a", "b", "b", "b"], "income": [0, 1, 0, 1, 0, 1]})
    dataset = SimpleDatasetBuilder.dataset(frame, label="income", cat_col=["g", "income"], date_col=["x"],
                                           train_valid_test_splits=(0.5, 0.5, 0.0))
    return project.snapshots.create(name="dated", dataset=dataset, model=None, generate_data_profiles=True)


@needs_great_expectations
@needs_pyarrow
@pytest.mark.parametrize("zone", [None, "Europe/Amsterdam"])
def test_arrow_backed_dates_give_what_the_same_datetime64_dates_give(zone):
    # As read_parquet(..., dtype_backend="pyarrow") gives them. The changed dates hold fewer distinct
    # values and more missing ones than the profiled dates: both data-change checks of x fail.
    import pyarrow

    profiled = pd.Series(pd.to_datetime(["2021-06-30 23:30", "2021-07-01 00:00", None, "2022-01-01 00:00", "2022-03-27 02:30",
                                         "2022-05-01 00:00"])).astype("datetime64[ns]")
    changed = pd.Series(pd.to_datetime(["2021-06-30 23:30", None, None, "2021-06-30 23:30", None, "2022-01-01 00:00"]))
    changed = changed.astype("datetime64[ns]")
    if zone is not None:
        profiled, changed = (dates.dt.tz_localize("UTC").dt.tz_convert(zone) for dates in (profiled, changed))
    suite = [{"expect_column_values_to_not_be_null": {"column": "x"}},
             {"expect_column_unique_value_count_to_be_between": {"column": "x", "min_value": 4}},
             {"expect_column_to_exist": "x"}]
    found = []
    for form in (None, pd.ArrowDtype(pyarrow.timestamp("ns", tz=zone))):
        project = vaxo.projects.open(f"Data quality {uuid.uuid4()}")
        other = _dated_snapshot(project, profiled if form is None else profiled.astype(form))
        snapshot = _dated_snapshot(project, changed if form is None else changed.astype(form))
        found.append((snapshot.scan_data_changes(other), snapshot.scan_expectations(json_suite=suite)))
    for (datetimes, arrow) in zip(*found):
        for datetime_frame, arrow_frame in zip(datetimes, arrow):
            pd.testing.assert_frame_equal(arrow_frame, datetime_frame)
    (_, changes, _), (_, failed, _) = found[1]
    checks = ["expect_column_unique_value_count_to_be_between", "expect_column_values_to_not_be_null"]
    assert sorted(zip(changes["name"], changes["feature"])) == [(check, "x") for check in checks]
    assert sorted(zip(failed["name"], failed["feature"])) == [(check, "x") for check in checks]


@needs_great_expectations
@pytest.mark.parametrize("sparse", [pd.SparseDtype("float64", np.nan), pd.SparseDtype("float64", 0.0),
                                    pd.SparseDtype("int64", 0)])
def test_sparse_columns_give_what_their_dense_twins_give(sparse):
    # The changed x leaves the profiled range [0, 6] in two rows of six, the group g == 0 in one of
    # three: the range of all rows and that of the group break, as in the given suite.
    profiled = pd.DataFrame({"x": [0, 0, 3, 0, 5, 6], "g": [0, 0, 0, 1, 1, 1], "income": [0, 1, 0, 1, 0, 1]})
    changed = profiled.assign(x=[0, 9, 0, 0, 0, 7])
    suite = [{"expect_column_values_to_be_between": {"column": "x", "min_value": 0, "max_value": 6}}]
    found = []
    for form in (sparse.subtype, sparse):
        project = vaxo.projects.open(f"Data quality {uuid.uuid4()}")
        other, snapshot = (project.snapshots.create(name="sparse", model=None, dataset=SimpleDatasetBuilder.dataset(
            frame.astype({"x": form, "g": form}), label="income", cat_col=["g", "income"], cont_col=["x"],
            train_valid_test_splits=(0.5, 0.5, 0.0))) for frame in (profiled, changed))
        found.append([snapshot.scan_expectations(json_suite=suite), snapshot.scan_data_changes(other),
                      snapshot.scan_data_changes(other, group_by="g")])
    for dense_scan, sparse_scan in zip(*found):
        for dense_frame, sparse_frame in zip(dense_scan, sparse_scan):
            pd.testing.assert_frame_equal(sparse_frame, dense_frame)
    expected, changes, grouped = ([(row.feature, tuple(row.threshold), row.record) for row in issues.itertuples()]
                                  for _, issues, _ in found[1])
    assert expected == changes == [("x", (0, 6), None)]
    (_, _, all_rows), *groups = grouped
    assert pd.isna(all_rows)
    assert groups == [("x", (0, 3), f"`g` == {sparse.type(0)}"), ("x", (0, 6), f"`g` == {sparse.type(1)}")]


@needs_great_expectations
@pytest.mark.parametrize("dtype", ["float64", "Int64", "Float64"])
@pytest.mark.parametrize("group_by, present, expectations", [
    (None, [False] * 6, 5),  # no age at all: its not-null share alone
    ("status", [True, True, True, False, False, False], 17),  # all rows' 6, then the second group has no age
])
def test_a_profile_without_a_present_value_tests_no_range(dtype, group_by, present, expectations):
    ages = pd.Series([20.0, 25.0, 30.0, 40.0, 45.0, 50.0]).where(present).astype(dtype)
    frame = pd.DataFrame({"age": ages, "status": ["a", "a", "a", "b", "b", "b"], "income": [0, 1, 0, 1, 0, 1]})
    other, snapshot = _snapshot(_group_dataset(frame.copy())), _snapshot(_group_dataset(frame.copy()))
    _, issues, aggregates = snapshot.scan_data_changes(other, group_by=group_by)
    assert _names(issues) == []
    assert len(aggregates) == expectations
    # Values where the profile had none break no range.
    filled = frame.assign(age=pd.Series([60.0] * 6).astype(dtype))
    _, issues, _ = _snapshot(_group_dataset(filled)).scan_data_changes(other, group_by=group_by)
    assert [(row.name, row.feature, tuple(row.threshold)) for row in issues.itertuples()] == (
        [] if group_by is None else [("expect_column_values_to_be_between", "age", (20, 30))] * 2)


@needs_great_expectations
@pytest.mark.parametrize("groups, what, conversion", [
    ([datetime.date(2021, 6, 30)] * 3 + [datetime.date(2022, 1, 1)] * 3, "datetime.date", "pd.to_datetime(frame['g'])"),
    ([datetime.time(8)] * 3 + [datetime.time(9)] * 3, "datetime.time", "frame['g'].astype(str)"),
])
def test_data_changes_refuse_groups_of_objects_no_row_condition_selects(groups, what, conversion):
    frame = pd.DataFrame({"age": [20.0, np.nan, 30.0, 40.0, 45.0, 50.0], "g": groups, "income": [0, 1, 0, 1, 0, 1]})

    def dataset():
        return SimpleDatasetBuilder.dataset(frame.copy(), label="income", cat_col=["g", "income"], cont_col=["age"],
                                            train_valid_test_splits=(0.5, 0.5, 0.0))

    with pytest.raises(ValueError, match=f"^The column 'g' holds {what} objects, .*, with {re.escape(conversion)}.$"):
        _snapshot(dataset()).scan_data_changes(_snapshot(dataset()), group_by="g")


@needs_great_expectations
def _colour_frame(extra_rows=0):
    """Thirty rows of three colours aged 20 to 49, then ``extra_rows`` of a new colour "Other" aged 99."""
    return pd.DataFrame({"age": [20.0 + row for row in range(30)] + [99.0] * extra_rows,
                         "colour": ["red", "green", "blue"] * 10 + ["Other"] * extra_rows,
                         "income": [0, 1] * 15 + [1] * extra_rows})


def _colour_snapshot(frame):
    return _snapshot(SimpleDatasetBuilder.dataset(frame, label="income", cat_col=["colour", "income"], cont_col=["age"],
                                                  train_valid_test_splits=(0.5, 0.5, 0.0)))


@needs_great_expectations
def test_grouped_data_changes_test_what_ungrouped_ones_test():
    # Twenty new rows of a new colour break the range and the colour count of all rows; no colour of the
    # profiled data changes, so its groups add no finding.
    other, snapshot = _colour_snapshot(_colour_frame()), _colour_snapshot(_colour_frame(extra_rows=20))
    found = {}
    for group_by in (None, "colour"):
        _, issues, aggregates = snapshot.scan_data_changes(other, group_by=group_by)
        found[group_by] = [(row.name, row.feature, tuple(row.threshold), row.record) for row in issues.itertuples()]
        assert len(aggregates) == (6 if group_by is None else 6 + 3 * 6)
    assert found[None] == [("expect_column_values_to_be_between", "age", (20, 49), None),
                           ("expect_column_unique_value_count_to_be_between", "colour", (3, 3), None)]
    assert found["colour"] == found[None]


@needs_great_expectations
def test_a_json_suite_tests_each_expectation_of_one_type_and_column():
    # A tight range that fails, then a loose one that holds: both are tested; a repeated entry once.
    tight = {"expect_column_values_to_be_between": {"column": "age", "min_value": 30, "max_value": 40}}
    loose = {"expect_column_values_to_be_between": {"column": "age", "min_value": 0, "max_value": 100}}
    _, issues, aggregates = _colour_snapshot(_colour_frame()).scan_expectations(json_suite=[tight, loose, loose])
    assert [(row.name, row.feature, tuple(row.threshold)) for row in issues.itertuples()] == [
        ("expect_column_values_to_be_between", "age", (30, 40))]
    assert aggregates[["total_issues_tested", "issues_found"]].values.tolist() == [[1, 1], [1, 0]]


@needs_great_expectations
@pytest.mark.parametrize("group_by", [None, " "])
def test_a_blank_column_name_is_profiled_like_any_other(group_by):
    frame = _frame().rename(columns={"kind": " "})

    def snapshot(data):
        dataset = SimpleDatasetBuilder.dataset(data, label="income", cat_col=[" ", "income"], cont_col=["age"],
                                               train_valid_test_splits=(0.5, 0.5, 0.0))
        return vaxo.projects.open(f"Data quality {uuid.uuid4()}").snapshots.create(
            name="blank", dataset=dataset, model=None, generate_data_profiles=True)

    other = snapshot(frame.copy())
    _, issues, aggregates = snapshot(frame.copy()).scan_data_changes(other, group_by=group_by)
    assert _names(issues) == [] and {" "} in aggregates["features"].tolist()
    _, issues, _ = snapshot(frame.assign(**{" ": list("abcdef")})).scan_data_changes(other, group_by=group_by)
    assert ("expect_column_unique_value_count_to_be_between", " ") in list(zip(issues["name"], issues["feature"]))


@pytest.mark.parametrize("group_by, ages, warned", [
    ("age", None, "holds 6 distinct values in the 6 rows"),  # a continuous column: one group per row
    ("age", [20.0, np.nan, np.nan, 41.0, None, 28.0], "holds 4 distinct values in the 6 rows"),  # NaN one group
    ("kind", None, None),  # three groups of two rows
    ("age", [20.0, 20.0, 35.0, 35.0, 50.0, 50.0], None),
])
def test_data_changes_warn_of_more_groups_than_half_the_rows_before_the_scan(monkeypatch, group_by, ages, warned):
    # Each group adds expectations of every column, tested one by one: a column of one value per row makes
    # groups of a single row, and a scan of 400 rows that took minutes.
    said_at_scan = []
    monkeypatch.setattr(Snapshot, "scan_expectations", lambda self, json_suite: said_at_scan.append(len(said)))
    said = []
    frame = _frame() if ages is None else _frame(age=ages)
    other, snapshot = _snapshot(_dataset(frame)), _snapshot(_dataset(_frame()))
    if warned is None:
        snapshot.scan_data_changes(other, group_by=group_by)  # a warning of vaxo's would fail the check
        assert said_at_scan == [0]
        return
    pattern = (f"^The group_by column 'age' {warned} of the other snapshot's dataset, fewer than two rows a group: "
               r".* for each of the 3 columns, .* \(some \d+ in all\)\. Group by a column of few values, such as a "
               "category, or leave group_by out.$")
    with pytest.warns(vaxo.InputWarning, match=pattern) as said:
        snapshot.scan_data_changes(other, group_by=group_by)
    assert said_at_scan == [1]


def test_data_changes_use_a_margin_of_0_8_unless_given(monkeypatch):
    from vaxo import snapshots

    margins = []
    real = snapshots.expectations_from_data_profile

    def spy(record, margin):
        margins.append(margin)
        return real(record, margin=margin)

    monkeypatch.setattr(snapshots, "expectations_from_data_profile", spy)
    base, comparison = _group_frames()
    other, snapshot = _snapshot(_group_dataset(base)), _snapshot(_group_dataset(comparison))
    snapshot.scan_data_changes(other)
    snapshot.scan_data_changes(other, margin=0.5)
    assert margins == [0.8] * 3 + [0.5] * 3


@needs_great_expectations
@pytest.mark.parametrize("distinct, changed", [(8, False), (12, False), (7, True), (13, True)])
def test_distinct_counts_may_move_by_a_fifth_of_ten(distinct, changed):
    def dataset(count):
        frame = pd.DataFrame({"age": np.arange(20.0, 40.0), "kind": [f"k{i % count}" for i in range(20)],
                              "income": [0, 1] * 10})
        return _dataset(frame)

    other, snapshot = _snapshot(dataset(10)), _snapshot(dataset(distinct))
    _, issues, _ = snapshot.scan_data_changes(other)
    found = [(row.name, row.feature, tuple(row.threshold)) for row in issues.itertuples()]
    assert found == ([("expect_column_unique_value_count_to_be_between", "kind", (8, 12))] if changed else [])


def test_data_changes_need_the_other_snapshots_dataset(events):
    snapshot = _snapshot(_dataset(_frame()))
    other = Snapshot(id="elsewhere", name="", dataset=None, model=None, project=None, comparison_dataset=None)
    with pytest.raises(ValueError, match="other snapshot's dataset"):
        snapshot.scan_data_changes(other)
    assert events == []


# ------------------------------------------------------------------ stored scans


def _as_rows(records, fields):
    return [tuple(getattr(record, name) for name in fields) for record in records]


@needs_great_expectations
def test_stored_scans_match_what_the_scans_returned():
    snapshot = _snapshot(_dataset(_frame()), _dataset(_frame(age=[20.0, 35.0, 50.0, 41.0, 70.0, 28.0])))
    returned = [
        snapshot.scan_data_issues(),
        snapshot.scan_expectations(json_suite=[{"expect_column_values_to_be_between": {
            "column": "age", "min_value": 0, "max_value": 40}}, {"expect_table_row_count_to_equal": {"value": 6}}]),
    ]
    scans = sorted(snapshot.get_all_scans(), key=lambda scan: scan.start_time)
    assert [(scan.name, scan.type, scan.status) for scan in scans] == [
        ("Scan 1", "DATA ISSUES", ScanStatus.COMPLETED), ("Scan 2", "DATA ISSUES", ScanStatus.COMPLETED)]
    for scan, (segments, issues, aggregates) in zip(scans, returned):
        assert scan.created <= scan.modified and scan.start_time <= scan.end_time
        assert isinstance(scan.id, str) and scan.log is None
        assert _as_rows(scan.segments, ["name", "business_rule", "volume", "volume_percent_total", "metric_tag"]) == [
            (row.name, row.business_rule, 6.0, 1.0, "::") for row in segments.itertuples()]
        assert [(i.issue, i.feature, i.value) for i in scan.issues] == [
            (row.name, row.feature or "", "" if row.value is None else str(row.value)) for row in issues.itertuples()]
        assert [(a.issue_name, a.issues_tested_count, a.issues_found_count, a.feature_count) for a in scan.aggregates] == [
            (row.name, float(row.total_issues_tested), float(row.issues_found), float(len(row.features)))
            for row in aggregates.itertuples()]
    expectation_issue, = scans[1].issues
    assert (expectation_issue.lower_threshold, expectation_issue.upper_threshold) == (0.0, 40.0)
    assert scans[0].issues[0].lower_threshold == 20.0 and scans[0].issues[0].upper_threshold == 62.0


def test_unstored_snapshot_lists_no_scans_without_the_database(monkeypatch):
    from vaxo import snapshots

    monkeypatch.setattr(snapshots, "get_session", lambda: pytest.fail("the database was read"))
    for no_id in (None, ""):
        snapshot = Snapshot(id="x", name="", dataset=None, model=None, project=None, comparison_dataset=None)
        snapshot.id = no_id
        assert snapshot.get_all_scans() == []


def test_failed_scan_is_listed_closed_with_no_findings(monkeypatch):
    snapshot = _snapshot(_dataset(_frame()))

    def broken_run(self):
        raise RuntimeError("the expectation run broke")

    monkeypatch.setattr(GEPipeline, "run", broken_run)
    with pytest.raises(RuntimeError):
        snapshot.scan_expectations(json_suite=[{"expect_column_to_exist": "age"}])
    (scan,) = snapshot.get_all_scans()
    assert scan.status == ScanStatus.FAILED and scan.end_time is not None
    assert (scan.segments, scan.issues, scan.aggregates) == ([], [], [])


def _scan_view(**changes):
    moment = datetime.datetime(2024, 1, 2, 3, 4, 5)
    values = dict(id="s", name="Scan 1", created=moment, modified=None, start_time=moment, end_time=None,
                  status=ScanStatus.STARTED, log=None, meta={"a": 1}, type="DATA ISSUES",
                  segments=[Segment("all", "all", 6.0, 1.0, "::")], issues=[], aggregates=[])
    values.update(changes)
    return Scan(**values)


def test_views_are_frozen_values_and_only_findings_hash():
    segment = Segment("all", "all", 6.0, 1.0, "::")
    issue = Issue("i", "f", "", math.nan, "", math.nan, 0.0, 1.0, "", "")
    aggregate = Aggregate("i", 1.0, 1.0, 6.0, 2.0, "", "", 0.0, 1.0)
    assert len({segment, Segment("all", "all", 6.0, 1.0, "::"), issue, aggregate}) == 3
    scan = _scan_view()
    with pytest.raises(TypeError):
        hash(scan)
    for value in (segment, issue, aggregate, scan):
        with pytest.raises(dataclasses.FrozenInstanceError):
            value.name = "changed"
    assert scan == _scan_view() and scan != _scan_view(log="")
    assert repr(segment) == "Segment(name='all', business_rule='all', volume=6.0, volume_percent_total=1.0, metric_tag='::')"
    assert [field.name for field in dataclasses.fields(Scan)] == [
        "id", "name", "created", "modified", "start_time", "end_time", "status", "log", "meta", "type", "segments",
        "issues", "aggregates"]


def test_populate_record_reads_fields_and_takes_given_values_first():
    record = SimpleNamespace(name="all", business_rule="r", volume=3.0, volume_percent_total=0.5, metric_tag=":a:",
                             extra="not read")
    assert populate_record(Segment, record, volume=9.0) == Segment("all", "r", 9.0, 0.5, ":a:")
    with pytest.raises(TypeError):
        populate_record(Segment, record, unknown=1)
    del record.metric_tag
    with pytest.raises(AttributeError):
        populate_record(Segment, record)
    assert populate_record(Segment, record, metric_tag="::").metric_tag == "::"


def test_from_record_makes_the_class_it_is_called_on(session):
    class MyScan(Scan):
        pass

    snapshot = _snapshot(_dataset(_frame()))
    snapshot.scan_data_issues()
    (record,) = session.query(ScanRecord).filter_by(snapshot_id=snapshot.id).all()
    view = MyScan.from_record(record)
    assert type(view) is MyScan and view.type == "DATA ISSUES" and view.id == record.id
    assert [segment.name for segment in view.segments] == ["all"]
    record.type = None
    with pytest.raises(AttributeError):
        Scan.from_record(record)
    session.rollback()
