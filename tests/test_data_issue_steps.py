"""The data-issue pipelines and their steps: construction, findings, counts, segment and issue cap.

Expected counts come from the literal tables below, or from plain pandas over the sample data.
"""
import logging
import math
import re

import numpy as np
import pandas as pd
import pytest

from vaxo import load_sample
from vaxo.datasets import AbstractDataset, SimpleDatasetBuilder
from vaxo.pipeline import PipelineState
from vaxo.pipelines import IdentifyDataIssuesPipeline, IdentifySoloDatasetIssuesPipeline
from vaxo.pipelines import data_issues_pipeline as dip
from vaxo.store import Store
from vaxo.vaxo_dataissues import DataIssue

AGGREGATE_ORDER = [
    "identical_feature_values", "missing_feature", "unrecognized_feature", "missing_category",
    "unrecognized_category", "feature_value_below_minimum", "feature_value_above_maximum",
]
SOLO_ORDER = ["order_violation", "missing_id", "duplicate_record"]

DATE_COLUMNS = ["start_date", "end_date", "age2", "age3", "age4", "age5", "age6", "income"]
DATE_ROWS = [
    ["2022-10-10", "2022-10-17", 2, 3, 4, 5, 6, 1],
    ["2022-10-11", "2022-10-18", 8, 9, 10, 11, 12, 0],
    ["2022-10-12", "2022-10-19", 2, 3, 4, 5, 6, 1],
    ["2022-10-13", "2022-10-20", 8, 9, 10, 11, 12, 0],
    ["2022-10-14", "", 2, 3, 4, 5, 6, 1],
    ["2022-10-15", "2022-10-22", 8, 9, 10, 11, 12, 0],
    ["2022-10-16", "2022-10-23", 2, 3, 4, 5, 6, 1],
    ["2022-10-17", "2022-10-24", 8, 9, 10, 11, 12, 0],
    ["2022-10-18", "2022-10-25", 14, 15, 16, 17, 18, 1],
    ["2022-10-19", "2022-09-26", 15, 16, 17, 18, 19, 1],
]
# Rows 0 to 2 share a start date, rows 3 and 4 share every feature.
DUPLICATE_ROWS = [
    ["2022-10-10", "2022-10-17", 2, 3, 4, 5, 6, 1],
    ["2022-10-10", "2022-10-18", 8, 9, 10, 11, 12, 0],
    ["2022-10-10", "2022-10-19", 2, 3, 4, 5, 6, 1],
    ["2022-10-13", "2022-10-20", 8, 9, 10, 11, 12, 0],
    ["2022-10-13", "2022-10-20", 8, 9, 10, 11, 12, 0],
    ["2022-10-15", "2022-10-22", 8, 9, 10, 11, 12, 0],
    ["2022-10-16", "2022-10-23", 2, 3, 4, 5, 6, 1],
    ["2022-10-17", "2022-10-24", 8, 9, 10, 11, 12, 0],
    ["2022-10-18", "2022-10-25", 14, 15, 16, 17, 18, 1],
    ["2022-10-19", "2022-09-26", 15, 16, 17, 18, 19, 1],
]


def table_dataset(rows, columns=DATE_COLUMNS, id_col=None):
    frame = pd.DataFrame(np.asarray(rows), columns=columns)
    return SimpleDatasetBuilder.datasets(
        validation_features=frame, label="income", cat_col=["age2", "age3", "income"], id_col=id_col,
        cont_col=["age4", "age5", "age6"], date_col=["start_date", "end_date"], convert_date_cols=True,
        name="test_dataset", register_creation=False,
    )


def id_dataset(ids, id_names=("id",)):
    """Ten rows ordered in time with the given id columns (a None is a missing id)."""
    rows = [row[:2] + [ids[i] if len(id_names) == 1 else ids[i][k] for k in range(len(id_names))] + row[2:]
            for i, row in enumerate(DATE_ROWS)]
    for i, row in enumerate(rows):
        row[1] = (pd.Timestamp(row[0]) + pd.Timedelta(days=7)).strftime("%Y-%m-%d")
    return table_dataset(rows, DATE_COLUMNS[:2] + list(id_names) + DATE_COLUMNS[2:], id_col=list(id_names))


def frame_dataset(frame, label="y", **kwargs):
    return SimpleDatasetBuilder.dataset(
        frame, label=label, train_valid_test_splits=(0.6, 0.2, 0.2), register_creation=False, **kwargs
    )


@pytest.fixture
def small():
    return pd.DataFrame({
        "age": [20.0, 35.0, 50.0, 41.0, 62.0, 28.0],
        "kind": ["a", "b", "a", "c", "b", "a"],
        "n": [1, 2, 3, 4, 5, 6],
        "y": [0, 1, 0, 1, 1, 0],
    })


def small_dataset(frame):
    return frame_dataset(frame, cat_col=["kind", "y"], cont_col=["age", "n"])


def aggregates(pipeline):
    return {aggregate.name: aggregate for aggregate in pipeline.get_aggregate_issues()}


def counts_tested(found):
    """The aggregates' `total_issues_tested`, in the order of AGGREGATE_ORDER."""
    return [found[name].total_issues_tested for name in AGGREGATE_ORDER]


def run(pipeline):
    pipeline.run()
    return pipeline


def is_nan_pair(pair):
    return len(pair) == 2 and all(math.isnan(value) for value in pair)


# --- the comparison pipeline -------------------------------------------------------------


PAIR = "The 'datasets' argument must be a pair of vaxo datasets (base, comparison), such as [base, comparison]. Got {}"


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((), {}, ValueError, "An IdentifyDataIssuesPipeline object needs a pair of Dataset objects from which to read data."),
        ((), {"datasets": []}, ValueError, "An IdentifyDataIssuesPipeline object needs a pair"),
        (((1, 2),), {}, TypeError, "The 'pipeline' argument must be a vaxo pipeline, such as the DataPipeline whose "
                                   "store holds the dataset and the bias parameters, or None. Got tuple instead."),
        ((), {"datasets": [1]}, TypeError, PAIR.format("list of 1")),
        ((), {"datasets": [1, 2, 3]}, TypeError, PAIR.format("list of 3")),
        ((), {"datasets": 5}, TypeError, PAIR.format("int")),
        ((), {"datasets": (1, 2)}, TypeError, "The 'datasets[0]' argument must be a vaxo dataset: make one from a "
                                              "frame with vaxo.SimpleDatasetBuilder.dataset(frame, label=...)"),
        ((), {"datasets": None, "colour": "red"}, TypeError,
         "IdentifyDataIssuesPipeline.__init__() got an unexpected keyword argument 'colour'"),
        ((), {"datasets": None, "steps": []}, TypeError,
         "IdentifyDataIssuesPipeline.__init__() got the keyword argument 'steps', which it sets itself."),
    ],
)
def test_comparison_pipeline_refuses_bad_construction(args, kwargs, error, message):
    with pytest.raises(error, match=re.escape(message)):
        IdentifyDataIssuesPipeline(*args, **kwargs)


def test_comparison_pipeline_fields_name_store_and_steps(small):
    base = comparison = small_dataset(small)
    store = Store()
    given = IdentifyDataIssuesPipeline(datasets=[base, comparison], store=store, name="Mine", filter_ids=["x"])
    assert given.store is store and given.name == "Mine" and given.filter_ids == ["x"]
    assert store.mine is store
    fresh = IdentifyDataIssuesPipeline(None, (base, comparison))
    assert re.fullmatch(r"DataPipeline\d{4}", fresh.name)
    assert fresh.store is not store and fresh.store._parent_store is None
    assert (fresh.exemplar_dataset, fresh.comparison_dataset) == (base, comparison)
    assert fresh.steps == [] and fresh.state == PipelineState.IDLE
    parent = IdentifyDataIssuesPipeline(datasets=(base, comparison))
    child = IdentifyDataIssuesPipeline(parent, (base, comparison), record_to_db=False, issue_storage_limit=7)
    assert child.parent_id == parent.id and child.record_to_db is False and child.issue_storage_limit == 7

    run(fresh)
    (step,) = fresh.steps
    assert isinstance(step, dip.TestDataIssuesStep) and step.exemplar_dataset is base
    run(fresh)
    assert fresh.steps == [step] and fresh.state == PipelineState.COMPLETE
    assert len(fresh.get_segments()) == 1 and len(fresh.get_aggregate_issues()) == 7


def test_dataset_against_itself_is_identical_in_every_column(small):
    dataset = small_dataset(small)
    pipeline = run(IdentifyDataIssuesPipeline(datasets=(dataset, dataset)))
    names = list(dataset.all_feature_names) + [dataset.target_name]
    assert pipeline.get_dataissues_output() == [DataIssue("Identical values", name, "", "all") for name in names]
    assert [issue.name for issue in pipeline.get_issues_output()] == ["identical_feature_values"] * len(names)
    found = aggregates(pipeline)
    assert list(found) == AGGREGATE_ORDER
    identical = found["identical_feature_values"]
    assert identical.issues_found == identical.total_issues_tested == dataset.number_of_features + 1
    assert identical.features == set(names) and identical.segments == {"all"}
    for aggregate in pipeline.get_aggregate_issues():
        assert is_nan_pair(aggregate.threshold) and aggregate.metric is None and aggregate.measure is None
        if aggregate.name != "identical_feature_values":
            assert aggregate.issues_found == 0 and aggregate.features == set() and aggregate.segments == set()
    (segment,) = pipeline.get_segments()
    assert (segment.name, segment.business_rule, segment.is_global) == ("all", "all", True)
    assert segment.number_of_samples == dataset.number_of_samples == 6
    assert segment.total_number_of_samples == 0 and segment.tags == set()
    assert pipeline.store.segment_business_rules == {"all": "all"}
    assert list(pipeline.store.segment_masks) == ["all"] and pipeline.store.segment_masks["all"].size == 0


def test_changes_become_issues_with_their_thresholds(small):
    changed = small.sample(frac=1, random_state=3).reset_index(drop=True)
    changed.loc[0, "age"] = 5.0
    changed.loc[1, "age"] = 70.0
    # Two of the three "a" rows take new categories; every base category stays.
    changed.loc[changed.index[changed["kind"] == "a"][:2], "kind"] = ["d", "e"]
    del changed["n"]
    changed["extra"] = range(6)
    base, comparison = small_dataset(small), frame_dataset(changed, cat_col=["kind", "y"], cont_col=["age", "extra"])
    pipeline = run(IdentifyDataIssuesPipeline(datasets=(base, comparison)))
    assert pipeline.get_dataissues_output() == [
        DataIssue("Missing feature", None, "n", "all"),
        DataIssue("Unrecognized feature", None, "extra", "all"),
        DataIssue("Min value below base", "age", 5.0, "all"),
        DataIssue("Max value above base", "age", 70.0, "all"),
        DataIssue("Unrecognized Value", "kind", "d", "all"),
        DataIssue("Unrecognized Value", "kind", "e", "all"),
    ]
    issues = pipeline.get_issues_output()
    assert [(issue.name, issue.feature, issue.value) for issue in issues] == [
        ("missing_feature", None, "n"),
        ("unrecognized_feature", None, "extra"),
        ("feature_value_below_minimum", "age", 5.0),
        ("feature_value_above_maximum", "age", 70.0),
        ("unrecognized_category", "kind", "d"),
        ("unrecognized_category", "kind", "e"),
    ]
    assert issues[2].threshold == issues[3].threshold == (20.0, 62.0)
    assert all(is_nan_pair(issue.threshold) for issue in issues[:2] + issues[4:])
    assert all(issue.record is None and issue.segment == "all" for issue in issues)
    found = aggregates(pipeline)
    assert found["missing_feature"].features == set() and found["missing_feature"].segments == {"all"}
    # Two new categories of one column count as one column with findings.
    assert found["unrecognized_category"].issues_found == 1
    assert found["unrecognized_category"].features == {"kind"}
    assert {name: found[name].issues_found for name in AGGREGATE_ORDER} == {
        "identical_feature_values": 0, "missing_feature": 1, "unrecognized_feature": 1, "missing_category": 0,
        "unrecognized_category": 1, "feature_value_below_minimum": 1, "feature_value_above_maximum": 1,
    }


def test_aggregates_of_checks_that_run_in_full_count_every_column_as_tested(small):
    base = small_dataset(small)
    shuffled = frame_dataset(small.sample(frac=1, random_state=1).reset_index(drop=True),
                             cat_col=["kind", "y"], cont_col=["age", "n"])
    everything = aggregates(run(IdentifyDataIssuesPipeline(datasets=(base, shuffled))))
    # Four columns, three features and the target, although only "kind" and "y" are categorical and
    # "age" and "n" continuous: each check that runs in full counts every column of its dataset.
    assert counts_tested(everything) == [base.number_of_features + 1] * 7
    # The checks of the comparison's columns count its five.
    wider = frame_dataset(small.assign(extra=1.0), cat_col=["kind", "y"], cont_col=["age", "n", "extra"])
    assert counts_tested(aggregates(run(IdentifyDataIssuesPipeline(datasets=(base, wider))))) == [4, 4, 5, 4, 5, 4, 4]


def test_aggregates_of_checks_switched_off_or_narrowed_count_only_what_ran(small):
    base = small_dataset(small)
    shuffled = frame_dataset(small.sample(frac=1, random_state=1).reset_index(drop=True),
                             cat_col=["kind", "y"], cont_col=["age", "n"])
    narrowed = aggregates(run(IdentifyDataIssuesPipeline(
        datasets=(base, shuffled), search_for_missing_features=False, search_for_unknown_features=False,
        identical_feature_filter=["age"], missing_category_feature_filter=["age"],
        unknown_category_feature_filter=["kind", "nope"], range_feature_filter=[],
    )))
    assert counts_tested(narrowed) == [1, 0, 0, 0, 1, 0, 0]


def test_identical_filter_reports_only_its_columns(small):
    dataset = small_dataset(small)
    pipeline = run(IdentifyDataIssuesPipeline(datasets=(dataset, dataset), identical_feature_filter=["age"]))
    identical = aggregates(pipeline)["identical_feature_values"]
    assert (identical.issues_found, identical.features, identical.total_issues_tested) == (1, {"age"}, 1)


def test_issue_cap_drops_issues_but_not_data_issues_or_counts(small):
    dataset = small_dataset(small)
    pipeline = run(IdentifyDataIssuesPipeline(datasets=(dataset, dataset), issue_storage_limit=1))
    assert len(pipeline.get_issues_output()) == 1
    assert len(pipeline.get_dataissues_output()) == 4
    assert aggregates(pipeline)["identical_feature_values"].issues_found == 4
    assert pipeline.dropped_issue_count == 3


def test_store_entries_for_all_are_kept_and_shared(small):
    dataset = small_dataset(small)
    mask = np.ones(6, dtype=bool)
    store = Store()
    store.segment_masks = {"all": mask}
    store.segment_business_rules = {"all": "every row"}
    pipeline = run(IdentifyDataIssuesPipeline(datasets=(dataset, dataset), store=store))
    (segment,) = pipeline.get_segments()
    assert segment.mask is mask and segment.business_rule == "every row" and segment.number_of_samples == 6
    assert store.segment_masks == {"all": mask}


def test_store_with_a_mask_but_no_rule_fails_before_anything_is_registered(small):
    dataset = small_dataset(small)
    store = Store()
    store.segment_masks = {"all": np.array([])}
    store.segment_business_rules = {}
    pipeline = IdentifyDataIssuesPipeline(datasets=(dataset, dataset), store=store)
    with pytest.raises(KeyError, match="all"):
        pipeline.run()
    assert pipeline.state == PipelineState.FAILED
    assert pipeline.get_segments() == [] and pipeline.get_issues_output() == []
    assert pipeline.get_aggregate_issues() == []


def test_unknown_kind_stops_the_step_after_what_came_before(small, monkeypatch):
    dataset = small_dataset(small)
    found = [DataIssue("Identical values", "age", "", "all"), DataIssue("Strange", "age", 1, "all")]
    monkeypatch.setattr(dip.TestDataIssuesStep, "get_dataset_issues", staticmethod(lambda *a, **k: found))
    pipeline = IdentifyDataIssuesPipeline(datasets=(dataset, dataset))
    with pytest.raises(KeyError, match="Strange"):
        pipeline.run()
    assert pipeline.get_dataissues_output() == found[:1] and len(pipeline.get_issues_output()) == 1
    assert pipeline.get_aggregate_issues() == []


def test_dataset_errors_leave_the_pipeline_untouched_and_failed(small):
    pipeline = IdentifyDataIssuesPipeline(datasets=(small_dataset(small), None))
    with pytest.raises(TypeError, match="comparison_dataset"):
        pipeline.run()
    assert pipeline.state == PipelineState.FAILED
    assert pipeline.get_segments() == [] and pipeline.get_aggregate_issues() == []
    assert pipeline.store.get("segment_masks", None) is None


def test_step_is_made_with_its_settings_by_position_and_ignores_extras(small):
    dataset = small_dataset(small)
    step = dip.TestDataIssuesStep(dataset, dataset, False, True, ["age"], ["kind"], None, ["n"], colour="red")
    assert (step.search_for_missing_features, step.identical_feature_filter) == (False, ["age"])
    assert (step.missing_category_feature_filter, step.range_feature_filter) == (["kind"], ["n"])
    assert repr(step) == "<Step: TestDataIssuesStep>"
    assert dip.TestDataIssuesStep.get_dataset_issues(dataset, dataset, identical_feature_filter=["n"]) == [
        DataIssue("Identical values", "n", "", "all")
    ]


# --- the single-dataset pipeline and its steps ---------------------------------------------


def test_solo_pipeline_builds_its_three_steps_once():
    dataset = table_dataset(DATE_ROWS)
    pipeline = IdentifySoloDatasetIssuesPipeline(dataset, orderings=[("start_date", "end_date")], name="solo")
    assert pipeline.steps == [] and pipeline.name == "solo" and pipeline.dataset is dataset
    run(pipeline)
    steps = pipeline.steps
    assert [type(step) for step in steps] == [
        dip.TestDataOrderingIssues, dip.TestMissingIDIssues, dip.TestDataDuplicationIssues]
    run(pipeline)
    assert pipeline.steps == steps and all(a is b for a, b in zip(pipeline.steps, steps))
    with pytest.raises(TypeError):
        IdentifySoloDatasetIssuesPipeline()
    with pytest.raises(TypeError):
        IdentifySoloDatasetIssuesPipeline(dataset, parent_pipeline=None)


def test_solo_pipeline_without_dataset_fails_before_it_starts():
    pipeline = IdentifySoloDatasetIssuesPipeline(None)
    for _ in range(2):
        with pytest.raises(AttributeError):
            pipeline.run()
        assert pipeline.state == PipelineState.IDLE and pipeline.steps == []


def test_order_violation_in_dates_and_a_missing_date():
    pipeline = run(IdentifySoloDatasetIssuesPipeline(table_dataset(DATE_ROWS), orderings=[("start_date", "end_date")]))
    assert [segment.name for segment in pipeline.get_segments()] == ["all"]
    (issue,) = pipeline.get_issues_output()
    assert (issue.name, issue.feature, issue.segment, issue.record) == ("order_violation", "start_date", "all", 9)
    assert issue.value == pd.Timestamp("2022-10-19") and is_nan_pair(issue.threshold)
    found = aggregates(pipeline)
    assert list(found) == SOLO_ORDER
    assert [(found[name].issues_found, found[name].total_issues_tested) for name in SOLO_ORDER] == [
        (1, 10), (0, 0), (0, 10)]
    assert found["order_violation"].features == {"start_date"}


def test_missing_id_is_identified_by_its_position_without_other_ids():
    pipeline = run(IdentifySoloDatasetIssuesPipeline(
        id_dataset([str(i) for i in range(1, 10)] + [""]), orderings=[("start_date", "end_date")]))
    (issue,) = pipeline.get_issues_output()
    assert (issue.name, issue.feature, issue.value, issue.record) == ("missing_id", "id", None, 9)
    found = aggregates(pipeline)
    assert (found["missing_id"].issues_found, found["missing_id"].total_issues_tested) == (1, 10)
    assert found["order_violation"].issues_found == 0


def test_missing_id_is_identified_by_the_other_id():
    ids = [(str(i), f"b{i}") for i in range(10)]
    ids[4] = ("", "b4")
    pipeline = run(IdentifySoloDatasetIssuesPipeline(id_dataset(ids, ("a", "b"))))
    (issue,) = pipeline.get_issues_output()
    assert (issue.feature, issue.record) == ("a", "b=b4")
    assert aggregates(pipeline)["missing_id"].total_issues_tested == 20


@pytest.mark.parametrize(
    "filter_ids, primary_ids, checked",
    [
        (None, None, ["a", "b"]),
        (["a", "nope"], None, ["a"]),
        (["b", "a"], None, ["a", "b"]),
        (["a"], ["a"], []),
        ([], None, []),
        (None, ["a"], ["a", "b"]),
    ],
)
def test_missing_id_step_checks_the_filtered_ids(filter_ids, primary_ids, checked):
    dataset = id_dataset([(str(i), f"b{i}") for i in range(10)], ("a", "b"))
    step = dip.TestMissingIDIssues(dataset, filter_ids, primary_ids)
    assert step.filter_ids == checked and step.primary_ids == primary_ids


@pytest.mark.parametrize(
    "orderings, expected",
    [
        (None, set()),
        ([], set()),
        ([("a", "b"), ["a", "b"]], {("a", "b")}),
    ],
)
def test_ordering_step_keeps_distinct_pairs(orderings, expected):
    assert dip.TestDataOrderingIssues(None, orderings).orderings == expected


@pytest.mark.parametrize("orderings", [[("a",)], [("a", "b", "c")]])
def test_ordering_step_refuses_entries_that_are_no_pairs_and_needs_orderings(orderings):
    with pytest.raises(ValueError, match=re.escape(f"Got the entry {orderings[0]!r} instead.")):
        dip.TestDataOrderingIssues(None, orderings)
    with pytest.raises(TypeError):
        dip.TestDataOrderingIssues(None)


@pytest.mark.parametrize("orderings", [[("start_date", "nope")], [("age2", "income")]])
def test_ordering_pairs_outside_the_features_are_skipped(orderings):
    step = dip.TestDataOrderingIssues(table_dataset(DATE_ROWS), orderings)
    pipeline = IdentifySoloDatasetIssuesPipeline(table_dataset(DATE_ROWS))
    pipeline.steps = [step]
    run(pipeline)
    assert len(pipeline.get_segments()) == 1 and pipeline.get_issues_output() == []
    (aggregate,) = pipeline.get_aggregate_issues()
    assert (aggregate.issues_found, aggregate.total_issues_tested) == (0, 0)


def test_duplicates_on_all_features_and_on_a_subset():
    dataset = table_dataset(DUPLICATE_ROWS)
    default = run(IdentifySoloDatasetIssuesPipeline(dataset))
    assert [issue.record for issue in default.get_issues_output()] == [0, 1]
    first = default.get_issues_output()[0]
    step = default.steps[2]
    assert first.feature is None and is_nan_pair(first.threshold)
    expected_values = dataset.all_features.iloc[3].to_dict()
    assert first.value == tuple(expected_values[name] for name in sorted(step.duplicate_features_subset))
    assert aggregates(default)["duplicate_record"].issues_found == 2
    subset = run(IdentifySoloDatasetIssuesPipeline(dataset, duplicate_features_subset=["start_date"]))
    assert [issue.record for issue in subset.get_issues_output()] == [0, 1, 2, 3, 4]
    assert [issue.value for issue in subset.get_issues_output()] == (
        [(pd.Timestamp("2022-10-10"),)] * 3 + [(pd.Timestamp("2022-10-13"),)] * 2)
    found = aggregates(subset)
    assert (found["duplicate_record"].issues_found, found["duplicate_record"].total_issues_tested) == (5, 10)


def test_duplication_step_subset_and_ids():
    dataset = id_dataset([str(i) for i in range(10)])
    step = dip.TestDataDuplicationIssues(dataset)
    assert step.id_features == ["id"] and step.duplicate_features_subset == set(DATE_COLUMNS[:-1])
    given = dip.TestDataDuplicationIssues(dataset, id_features=[], duplicate_features_subset=["age2", "age2"])
    assert given.id_features == [] and given.duplicate_features_subset == {"age2"}
    # Rows are identified by the given id features; the default subset leaves them out.
    pipeline = IdentifySoloDatasetIssuesPipeline(dataset)
    pipeline.steps = [dip.TestDataDuplicationIssues(dataset, ["age2", "age3"])]
    records = [issue.record for issue in run(pipeline).get_issues_output()]
    assert records == [f"id={i}" for i in range(8)]
    pipeline.steps = [dip.TestDataDuplicationIssues(dataset, id_features=["start_date"])]
    with pytest.raises(ValueError, match="^start_date is not a valid id feature.$"):
        pipeline.run()


def test_nothing_to_check_gives_three_empty_aggregates_and_no_segment():
    dataset = id_dataset([str(i) for i in range(10)])
    only_ids = dip.TestDataDuplicationIssues(dataset, id_features=list(dataset.all_feature_names))
    assert only_ids.duplicate_features_subset == set()
    pipeline = IdentifySoloDatasetIssuesPipeline(dataset, filter_ids=[], orderings=[], duplicate_features_subset=[])
    run(pipeline)
    assert pipeline.get_segments() == [] and pipeline.get_issues_output() == []
    assert [(a.name, a.issues_found, a.total_issues_tested) for a in pipeline.get_aggregate_issues()] == [
        (name, 0, 0) for name in SOLO_ORDER]


def test_issue_cap_counts_every_duplicate_and_builds_only_the_kept(monkeypatch, caplog):
    built = []
    issue_class = dip.Issue
    monkeypatch.setattr(dip, "Issue", lambda **fields: built.append(fields) or issue_class(**fields))
    pipeline = run(IdentifySoloDatasetIssuesPipeline(
        table_dataset(DUPLICATE_ROWS), duplicate_features_subset=["start_date"], issue_storage_limit=3))
    assert [issue.record for issue in pipeline.get_issues_output()] == [0, 1, 2]
    assert len(built) == 3 and pipeline.dropped_issue_count == 2
    duplicate = aggregates(pipeline)["duplicate_record"]
    assert (duplicate.issues_found, duplicate.total_issues_tested, duplicate.segments) == (5, 10, {"all"})
    assert sum(r.levelno == logging.WARNING for r in caplog.records) == 1


@AbstractDataset.register
class RowsOnly:
    """A dataset whose checks hand back plain iterators of rows, as any dataset may."""

    def __init__(self, dataset):
        self._dataset = dataset

    def __getattr__(self, name):
        return getattr(self._dataset, name)

    def check_missing_ids(self, **kwargs):
        return iter(list(self._dataset.check_missing_ids(**kwargs)))

    def check_column_ordering_violations(self, **kwargs):
        return iter(list(self._dataset.check_column_ordering_violations(**kwargs)))

    def check_duplicate_row_violations(self, **kwargs):
        return iter(list(self._dataset.check_duplicate_row_violations(**kwargs)))


@pytest.mark.parametrize("limit", [0, 1, 2, 4, 100])
def test_row_iterators_of_any_dataset_give_the_same_findings(limit):
    ids = [str(i) if i % 3 else "" for i in range(10)]
    dataset = id_dataset(ids)
    settings = dict(orderings=[("age2", "age3"), ("end_date", "start_date")],
                    duplicate_features_subset=["age2"], issue_storage_limit=limit)
    fast = run(IdentifySoloDatasetIssuesPipeline(dataset, **settings))
    plain = run(IdentifySoloDatasetIssuesPipeline(RowsOnly(dataset), **settings))
    found = sum(aggregate.issues_found for aggregate in fast.get_aggregate_issues())
    assert found > 10 and len(fast.get_issues_output()) == min(limit, found)
    assert plain.get_issues_output() == fast.get_issues_output()
    assert plain.get_aggregate_issues() == fast.get_aggregate_issues()
    assert plain.dropped_issue_count == fast.dropped_issue_count == found - min(limit, found)


# --- the sample data ---------------------------------------------------------------------


@pytest.fixture(scope="module")
def sample():
    return load_sample("adultdata").replace("?", np.nan)


def sample_dataset(frame, **kwargs):
    categorical = [c for c in frame.columns if frame[c].dtype == object or str(frame[c].dtype) == "str"]
    continuous = ["age", "fnlwgt", "capital-gain", "capital-loss", "hours-per-week"]
    return SimpleDatasetBuilder.dataset(
        frame, label="income", train_valid_test_splits=(0.8, 0.2, 0.0), register_creation=False,
        cat_col=[c for c in categorical if c not in kwargs.get("id_col", [])],
        cont_col=[c for c in continuous if c in frame.columns], **kwargs,
    )


def test_sample_missing_values_are_found_as_missing_ids(sample):
    with_missing = [c for c in sample.columns if sample[c].isna().any()]
    dataset = sample_dataset(sample, id_col=with_missing)
    pipeline = run(IdentifySoloDatasetIssuesPipeline(dataset, issue_storage_limit=100_000))
    by_feature = pd.Series([issue.feature for issue in pipeline.get_issues_output()]).value_counts().to_dict()
    assert by_feature == sample[with_missing].isna().sum().to_dict()
    assert set(by_feature) == {"workclass", "occupation", "native-country"}


def test_shifted_sample_shows_its_ranges_and_new_categories(sample):
    base = sample.dropna()
    shifted = base.sample(frac=1, random_state=0).reset_index(drop=True)
    shifted["hours-per-week"] = shifted["hours-per-week"] + 5
    shifted["age"] = shifted["age"] - 3
    shifted.loc[shifted.index[:40], "workclass"] = "Space-agency"
    pipeline = run(IdentifyDataIssuesPipeline(datasets=(sample_dataset(base), sample_dataset(shifted))))
    expected = [
        DataIssue("Min value below base", "age", shifted["age"].min(), "all"),
        DataIssue("Unrecognized Value", "workclass", "Space-agency", "all"),
        DataIssue("Max value above base", "hours-per-week", shifted["hours-per-week"].max(), "all"),
    ]
    # Workclasses that the 40 rows held only there go missing too.
    lost = sorted(set(base["workclass"]) - set(shifted["workclass"]))
    expected[1:1] = [DataIssue("Missing Value", "workclass", value, "all") for value in lost]
    assert pipeline.get_dataissues_output() == expected


def test_planted_duplicates_missing_ids_and_orderings_in_the_sample(sample):
    rng = np.random.default_rng(12)
    frame = sample.dropna().reset_index(drop=True)
    frame.insert(0, "row_id", np.arange(len(frame), dtype=float))
    copies = frame.iloc[rng.choice(len(frame), 60, replace=False)].copy()
    copies["row_id"] = np.arange(len(frame), len(frame) + 60, dtype=float)
    frame = pd.concat([frame, copies], ignore_index=True)
    frame.loc[rng.choice(len(frame), 25, replace=False), "row_id"] = np.nan
    dataset = sample_dataset(frame, id_col=["row_id"])
    pipeline = run(IdentifySoloDatasetIssuesPipeline(
        dataset, orderings=[("capital-loss", "capital-gain")], issue_storage_limit=100_000))
    features = [c for c in frame.columns if c not in ("row_id", "income")]
    expected = {
        "order_violation": int((frame["capital-loss"] > frame["capital-gain"]).sum()),
        "missing_id": int(frame["row_id"].isna().sum()),
        "duplicate_record": int(frame[features].duplicated(keep=False).sum()),
    }
    assert expected["duplicate_record"] >= 120 and expected["missing_id"] == 25
    found = aggregates(pipeline)
    assert {name: found[name].issues_found for name in SOLO_ORDER} == expected
    issue_names = [issue.name for issue in pipeline.get_issues_output()]
    assert [issue_names.count(name) for name in SOLO_ORDER] == list(expected.values())
