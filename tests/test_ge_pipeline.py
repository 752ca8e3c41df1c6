"""Expectation-suite scans of snapshots, and the expectation pipeline that runs them.

A scan's suite comes from a validator, a stored suite of a data context, checkpoint results or a
JSON suite; the scan always reports the segment "all", one aggregate per expectation result and one
issue per failed expectation. Counts are read off the adult sample ("age" runs from 17 to 90 with no
missing value) or off small literal frames.
"""
import datetime
import json
import logging
import math
import re
import shutil
import tempfile
from collections import namedtuple
from ctypes import ArgumentError
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import vaxo.projects
from vaxo.config import vaxo_config
from vaxo.db.models import Snapshot as SnapshotRecord
from vaxo.model import DefaultXGBoostClassifier
from vaxo.snapshots import Snapshot, output_to_dataframe
from vaxo import SimpleDatasetBuilder, load_sample

TESTS_FOLDER = Path(__file__).parent

try:
    import great_expectations as gx
except ImportError:
    pytest.skip("Great Expectations not installed", allow_module_level=True)

from vaxo import ge_adapter  # noqa: E402
from vaxo.expectations import add_json_suite_to_validator, get_validator  # noqa: E402
from vaxo.pipelines.ge_pipeline import GEPipeline, GEStep  # noqa: E402


def get_dataset() -> vaxo.datasets.SimpleDataset:
    """Get an VAXO dataset"""
    frame = load_sample("adultdataset.csv")
    return SimpleDatasetBuilder.dataset(features=frame, label="income")


@pytest.fixture
def snapshot() -> Snapshot:
    project = vaxo.projects.open("Great Expectations Test")
    return project.snapshots.create(
        name=f"GE Snapshot {datetime.datetime.now()}", dataset=get_dataset(), model=DefaultXGBoostClassifier()
    )


@pytest.fixture
def project_folder(tmp_path) -> Path:
    """A copy of the suite's Great Expectations project: its context writes into its own folder."""
    shutil.copytree(TESTS_FOLDER / "gx", tmp_path / "gx")
    return tmp_path


def test_ge_scan(snapshot: Snapshot):
    """We can create a snapshot and run expectations against it"""
    validator = snapshot.get_validator()
    validator.expect_column_values_to_not_be_null("age")
    validator.expect_column_values_to_be_between("age", min_value=10, max_value=20)
    segments, issues, aggregates = snapshot.scan_expectations(validator=validator)
    assert len(segments) == 1, "Expected a single segment"
    assert len(issues) == 1, "Expected a single issue"
    assert len(aggregates) == 2, "Expected 2 aggregate issue entries"


def test_ge_scan_params(snapshot: Snapshot, session):
    """We can create a snapshot and run expectations against it"""
    validator = snapshot.get_validator()
    validator.expect_column_values_to_not_be_null("education")
    validator.expect_column_values_to_be_between("age", min_value=10, max_value=20)
    validator.expect_compound_columns_to_be_unique(["age", "income"])
    snapshot.scan_expectations(validator=validator)
    record = session.get(SnapshotRecord, snapshot.id)
    params = []
    for scan in record.scans:
        for aggregate in scan.issuesaggregate:
            assert aggregate.issue_name
            assert aggregate.params[0] in ("age", "education", "age, income")
            params.append(aggregate.params)
    assert sorted(params) == [["age"], ["age, income"], ["education"]]


def test_validator_identity(snapshot: Snapshot):
    """The same validator is returned for the same dataset"""
    first = snapshot.get_validator()
    assert snapshot.get_validator() is first


def test_existing_validation_suite(snapshot: Snapshot, project_folder):
    """We can use an existing expectation suite"""
    context = gx.get_context(project_root_dir=str(project_folder))
    assert "Nalder Test" in [suite.name for suite in context.suites.all()]
    segments, issues, aggregates = snapshot.scan_expectations(context=context, suite_name="Nalder Test")
    assert len(segments) == 1
    assert len(issues) == 0
    assert len(aggregates) == 1
    assert context.checkpoints.all() == [] and context.validation_definitions.all() == []


def _checkpoint_results(frame, context=None):
    """The result of the caller's own checkpoint: "age" not null and between 0 and 70."""
    context = context or gx.get_context(mode="ephemeral")
    batch = (context.data_sources.add_pandas(name="users").add_dataframe_asset(name="frame")
             .add_batch_definition_whole_dataframe("whole"))
    suite = context.suites.add(gx.ExpectationSuite(name="users"))
    suite.add_expectation(gx.expectations.ExpectColumnValuesToNotBeNull(column="age"))
    suite.add_expectation(gx.expectations.ExpectColumnValuesToBeBetween(column="age", min_value=0, max_value=70))
    definition = context.validation_definitions.add(gx.ValidationDefinition(name="basic", data=batch, suite=suite))
    checkpoint = context.checkpoints.add(gx.Checkpoint(name="basic checkpoint", validation_definitions=[definition]))
    return checkpoint.run(batch_parameters={"dataframe": frame})


def test_import_existing_results(snapshot: Snapshot):
    """We can import our existing results into VAXO"""
    results = _checkpoint_results(load_sample("adultdataset.csv"))
    snapshot.scan_expectations(results=results)


def test_scan_with_json(snapshot: Snapshot):
    """We can add expectations via json configuration"""
    config = {
        "scan_expectations": {
            "json_suite": [
                {"expect_column_values_to_not_be_null": "age"},
                {"expect_column_values_to_be_between": {"column": "age", "min_value": 0, "max_value": 120}},
            ]
        }
    }
    with tempfile.NamedTemporaryFile() as config_file:
        config_file.write(json.dumps(config).encode("ascii"))
        config_file.flush()
        with vaxo_config(config_file.name):
            _, _, aggregates = snapshot.scan_expectations()
    assert len(aggregates) == 2
    for _, row in aggregates.iterrows():
        assert row["name"] in ("expect_column_values_to_not_be_null", "expect_column_values_to_be_between")
        assert row["features"] == {"age"}


# ------------------------------------------------------------------ one suite, four roads

AGE_SUITE = [
    {"expect_column_values_to_not_be_null": "age"},
    {"expect_column_values_to_be_between": {"column": "age", "min_value": 0, "max_value": 70}},
]


def _frames(scan_result):
    """The scan's issues and aggregates as comparable rows."""
    _, issues, aggregates = scan_result
    return (
        issues[["name", "feature", "segment", "threshold"]].values.tolist(),
        aggregates[["name", "features", "segments", "total_issues_tested", "issues_found"]].values.tolist(),
    )


def test_every_road_gives_the_same_issues_on_the_sample(snapshot: Snapshot, project_folder):
    over_70 = int((load_sample("adultdataset.csv")["age"] > 70).sum())
    assert over_70 > 0
    expected = (
        [["expect_column_values_to_be_between", "age", "all", (0, 70)]],
        [["expect_column_values_to_not_be_null", {"age"}, set(), 1, 0],
         ["expect_column_values_to_be_between", {"age"}, {"all"}, 1, 1]],
    )
    from_json = snapshot.scan_expectations(json_suite=AGE_SUITE)
    assert _frames(from_json) == expected

    validator = get_validator(get_dataset())
    ge_adapter.add_expectation(validator, "expect_column_values_to_not_be_null", {"column": "age"})
    ge_adapter.add_expectation(validator, "expect_column_values_to_be_between",
                               {"column": "age", "min_value": 0, "max_value": 70})
    assert _frames(snapshot.scan_expectations(validator)) == expected

    context = gx.get_context(project_root_dir=str(project_folder))
    suite = context.suites.add(gx.ExpectationSuite(name="ages"))
    suite.add_expectation(gx.expectations.ExpectColumnValuesToNotBeNull(column="age"))
    suite.add_expectation(gx.expectations.ExpectColumnValuesToBeBetween(column="age", min_value=0, max_value=70))
    assert _frames(snapshot.scan_expectations(context=context, suite_name="ages")) == expected

    results = _checkpoint_results(load_sample("adultdataset.csv"))
    assert _frames(snapshot.scan_expectations(results=results)) == expected


# ------------------------------------------------------------------ the pipeline

def _small_dataset(**columns):
    frame = pd.DataFrame(columns or {"age": [12, 15, 30, 45, 18, 60], "job": ["a", "b", "a", "c", "b", "a"],
                                     "income": [0, 1, 0, 1, 1, 0]})
    return SimpleDatasetBuilder.datasets(validation_features=frame, label="income", register_creation=False)


def _run(pipeline):
    pipeline.run()
    return pipeline


def _findings(pipeline):
    return output_to_dataframe((pipeline.get_segments(), pipeline.get_issues_output(),
                                pipeline.get_aggregate_issues()))


NO_INPUT = "^Scan requires either a validator, context and suite name, checkpoint results or json suite$"


@pytest.mark.parametrize("inputs", [
    {},
    {"context": "context"},
    {"suite_name": "suite"},
    {"json_suite": []},
    {"validator": None, "context": None, "suite_name": "", "results": None, "json_suite": None},
])
def test_no_usable_input_is_refused_at_construction(inputs):
    if inputs.get("context") == "context":
        inputs["context"] = ge_adapter.new_context()
    with pytest.raises(ArgumentError, match=NO_INPUT) as refusal:
        GEPipeline(dataset=_small_dataset(), **inputs)
    assert isinstance(refusal.value, ValueError)


FakeContext = namedtuple("FakeContext", "suites checkpoints validation_definitions data_sources")
FakeValidator = namedtuple("FakeValidator", "data_context expectation_suite")


@pytest.mark.parametrize("inputs, message", [
    ({"dataset": None, "json_suite": AGE_SUITE}, "'dataset' argument must be a vaxo dataset"),
    ({"validator": "validator"}, "'validator' argument must be a Great Expectations validator"),
    ({"context": object(), "suite_name": "s"}, "'context' argument must be a Great Expectations data context"),
    ({"context": FakeContext(1, 2, 3, 4), "suite_name": 7}, "'suite_name' argument must be a text"),
    ({"results": [1]}, "'results' argument must be the result of a Great Expectations"),
    ({"json_suite": {"expect_column_to_exist": "age"}}, "'json_suite' argument must be a list"),
    ({"json_suite": ["expect_column_to_exist"]}, "Each entry of the 'json_suite' argument"),
    ({"json_suite": pd.DataFrame({"a": [1]})}, "'json_suite' argument must be a list"),
])
def test_inputs_of_the_wrong_kind_are_refused(inputs, message):
    inputs.setdefault("dataset", _small_dataset())
    with pytest.raises(TypeError, match=message):
        GEPipeline(**inputs)


def test_arguments_are_keywords_and_the_step_needs_all_six():
    dataset = _small_dataset()
    with pytest.raises(TypeError):
        GEPipeline(dataset, json_suite=AGE_SUITE)
    inputs = dict(dataset=dataset, validator=None, context=None, suite_name=None, results=None, json_suite=AGE_SUITE)
    GEStep(**inputs)
    for name in inputs:
        with pytest.raises(TypeError):
            GEStep(**{key: value for key, value in inputs.items() if key != name})


def test_pipeline_has_one_step_a_default_name_and_its_own_store():
    pipeline = GEPipeline(dataset=_small_dataset(), json_suite=AGE_SUITE)
    assert pipeline.TYPE == "data" and pipeline.name.startswith("DataPipeline")
    (step,) = pipeline.steps
    assert isinstance(step, GEStep) and step.json_suite is AGE_SUITE
    assert pipeline.store._parent_store is None and pipeline.issue_storage_limit == 10000


def test_range_and_not_null_give_one_segment_one_issue_two_aggregates():
    dataset = _small_dataset()
    validator = get_validator(dataset)
    validator.expect_column_values_to_not_be_null(column="age")
    validator.expect_column_values_to_be_between(column="age", min_value=10, max_value=20)
    segments, issues, aggregates = _findings(_run(GEPipeline(dataset=dataset, validator=validator)))
    assert segments[["name", "business_rule", "is_global", "number_of_samples"]].values.tolist() == [
        ["all", "all", True, 6]]
    assert issues[["name", "feature", "segment", "threshold"]].values.tolist() == [
        ["expect_column_values_to_be_between", "age", "all", (10, 20)]]
    assert aggregates[["name", "features", "total_issues_tested", "issues_found"]].values.tolist() == [
        ["expect_column_values_to_not_be_null", {"age"}, 1, 0],
        ["expect_column_values_to_be_between", {"age"}, 1, 1],
    ]


def test_empty_suite_gives_only_the_segment():
    dataset = _small_dataset()
    pipeline = _run(GEPipeline(dataset=dataset, validator=get_validator(dataset)))
    assert [segment.name for segment in pipeline.get_segments()] == ["all"]
    assert pipeline.get_issues_output() == [] and pipeline.get_aggregate_issues() == []


def test_columns_lists_and_tables_name_their_features():
    dataset = _small_dataset()
    validator = get_validator(dataset)
    validator.expect_compound_columns_to_be_unique(column_list=["job", "income"])
    validator.expect_table_row_count_to_equal(value=5)
    validator.expect_column_values_to_be_in_set(column="job", value_set=["a", "b"])
    pipeline = _run(GEPipeline(dataset=dataset, validator=validator))
    # ("a", 0) is there twice; one row has the job "c"; there are six rows.
    assert [(a.name, a.features, a.issues_found) for a in pipeline.get_aggregate_issues()] == [
        ("expect_compound_columns_to_be_unique", {"job, income"}, 1),
        ("expect_table_row_count_to_equal", {None}, 1),
        ("expect_column_values_to_be_in_set", {"job"}, 1),
    ]
    assert [issue.feature for issue in pipeline.get_issues_output()] == ["job, income", None, "job"]
    assert all(math.isnan(bound) for issue in pipeline.get_issues_output() for bound in issue.threshold)


def test_one_sided_ranges_have_no_bound_on_the_open_side():
    dataset = _small_dataset()
    validator = get_validator(dataset)
    validator.expect_column_values_to_be_between(column="age", min_value=None, max_value=40)
    validator.expect_column_values_to_be_between(column="income", min_value=2)
    lower, upper = [issue.threshold for issue in _run(GEPipeline(dataset=dataset, validator=validator)).issues]
    assert math.isnan(lower[0]) and lower[1] == 40
    assert upper[0] == 2 and math.isnan(upper[1])


LACKS = ("The expectation {!r} of the suite names {}, which is no column of the dataset, so it is not tested and is "
         "not reported as an issue. The columns of the dataset are: 'age', 'job', 'income'. Correct the name in the "
         "suite.")


@pytest.mark.parametrize("entry, message", [
    ({"expect_column_values_to_not_be_null": "agee"}, LACKS.format("expect_column_values_to_not_be_null", "'agee'")),
    ({"expect_column_values_to_be_in_set": {"column": "jb", "value_set": ["a"]}},
     LACKS.format("expect_column_values_to_be_in_set", "'jb'")),
    ({"expect_column_pair_values_to_be_equal": {"column_A": "age", "column_B": "x"}},
     LACKS.format("expect_column_pair_values_to_be_equal", "'x'")),
    ({"expect_multicolumn_sum_to_equal": {"column_list": ["y", "age", "z"], "sum_total": 3}},
     LACKS.format("expect_multicolumn_sum_to_equal", "'y', 'z'")),
    ({"expect_column_mean_to_be_between": {"column": "job", "min_value": 2}},
     "The expectation 'expect_column_mean_to_be_between' of the suite could not be tested: the expectation library "
     "raised the error .*, so it is not reported as an issue. Check the expectation's arguments."),
])
@pytest.mark.parametrize("road", ["json_suite", "validator"])
def test_an_expectation_the_library_cannot_test_is_warned_of_and_is_no_issue(entry, message, road):
    # Beside it, a column that the data lacks and a range that they break are data changes, reported.
    dataset = _small_dataset()
    suite = [entry, {"expect_column_to_exist": "agee"},
             {"expect_column_values_to_be_between": {"column": "age", "min_value": 10, "max_value": 20}}]
    if road == "json_suite":
        pipeline = GEPipeline(dataset=dataset, json_suite=suite)
    else:
        validator = get_validator(dataset)
        add_json_suite_to_validator(validator, suite)
        pipeline = GEPipeline(dataset=dataset, validator=validator)
    with pytest.warns(vaxo.InputWarning) as warned:
        _, issues, aggregates = _findings(_run(pipeline))
    assert [re.fullmatch(message, str(warning.message)) is not None for warning in warned] == [True]
    assert sorted(zip(issues["name"], issues["feature"])) == [
        ("expect_column_to_exist", "agee"), ("expect_column_values_to_be_between", "age")]
    untested = aggregates[aggregates["name"] == next(iter(entry))]
    assert untested[["total_issues_tested", "issues_found"]].values.tolist() == [[0, 0]]


Result = namedtuple("Result", "success expectation_config result")
Config = namedtuple("Config", "type kwargs")
Validation = namedtuple("Validation", "results")


def _results(*outcomes):
    """Run results holding one validation of (success, type, kwargs) outcomes."""
    return Validation([Result(success, Config(name, kwargs), {}) for success, name, kwargs in outcomes])


class _Trap:
    def __getattr__(self, name):
        pytest.fail(f"used: {name}")


class Untouchable:
    """A validator or context that must not be used: any use of its members fails the check."""

    suites = checkpoints = validation_definitions = data_sources = data_context = expectation_suite = _Trap()


def test_results_are_read_and_nothing_else_is_run(caplog):
    results = _results((True, "expect_a", {"column": "x"}), (False, "expect_b", {"column": "y", "max_value": 3}))
    pipeline = GEPipeline(dataset=_small_dataset(), results=results, validator=Untouchable(), json_suite=AGE_SUITE,
                          context=Untouchable(), suite_name="suite")
    with caplog.at_level(logging.INFO):
        _run(pipeline)
    assert "Running Great Expectation scans" not in caplog.text
    assert [(issue.name, issue.feature) for issue in pipeline.issues] == [("expect_b", "y")]
    assert math.isnan(pipeline.issues[0].threshold[0]) and pipeline.issues[0].threshold[1] == 3


@pytest.mark.parametrize("json_suite, tested", [(AGE_SUITE, 2), ([], 0)])
def test_json_suite_runs_on_a_validator_of_its_own(json_suite, tested):
    # Neither a given validator nor the dataset's cached one is run or receives the suite, however
    # often the suite runs while both are held.
    dataset = _small_dataset()
    own = get_validator(dataset)
    given = get_validator(_small_dataset())
    given.expect_column_values_to_be_between(column="age", min_value=100, max_value=200)
    for _ in range(2):
        pipeline = _run(GEPipeline(dataset=dataset, validator=given, json_suite=json_suite))
        assert pipeline.steps[0].validator is given
        assert len(pipeline.get_aggregate_issues()) == tested
    assert own.expectation_suite.expectations == [] and len(given.expectation_suite.expectations) == 1


def test_a_validator_runs_in_its_own_context_whatever_context_is_given(caplog):
    dataset = _small_dataset()
    validator = get_validator(dataset)
    validator.expect_column_values_to_be_between(column="age", min_value=10, max_value=20)
    pipeline = GEPipeline(dataset=dataset, validator=validator, context=Untouchable(), suite_name="other")
    with caplog.at_level(logging.INFO):
        _run(pipeline)
    assert "Running Great Expectation scans" in caplog.text
    assert len(pipeline.issues) == 1
    context = validator.data_context
    assert context.checkpoints.all() == [] and context.validation_definitions.all() == []
    assert context.data_sources.get("VAXO Dataset").get_asset("VAXO Dataset").batch_definitions == []


def test_a_validators_own_suite_is_run_whatever_its_name():
    context = ge_adapter.new_context()
    request = ge_adapter.dataframe_batch_request(context, "mine", pd.DataFrame({"age": [1, 50]}))
    ge_adapter.reset_suite(context, "my suite")
    validator = ge_adapter.new_validator(context, request, "my suite")
    validator.expect_column_values_to_be_between(column="age", min_value=0, max_value=10)
    pipeline = _run(GEPipeline(dataset=_small_dataset(), validator=validator))
    assert [issue.name for issue in pipeline.issues] == ["expect_column_values_to_be_between"]
    assert context.suites.get("my suite").expectations[0].column == "age"


def test_failed_run_leaves_no_checkpoint_behind(project_folder, monkeypatch):
    context = gx.get_context(project_root_dir=str(project_folder))
    pipeline = GEPipeline(dataset=_small_dataset(), context=context, suite_name="no such suite")
    with pytest.raises(Exception):
        pipeline.run()
    assert pipeline.state.name == "FAILED"

    def broken_run(self, **kwargs):
        assert [checkpoint.name for checkpoint in context.checkpoints.all()] == [f"{pipeline.name} checkpoint"]
        raise RuntimeError("the run broke")

    monkeypatch.setattr(gx.Checkpoint, "run", broken_run)
    pipeline = GEPipeline(dataset=_small_dataset(), context=context, suite_name="Nalder Test")
    with pytest.raises(RuntimeError, match="the run broke"):
        pipeline.run()
    assert context.checkpoints.all() == [] and context.validation_definitions.all() == []
    assert context.data_sources.get("VAXO Dataset").get_asset("VAXO Dataset").batch_definitions == []
    assert not list((project_folder / "gx" / "checkpoints").glob("*"))


def test_context_road_reads_only_pandas_datasets():
    from vaxo.datasets import AbstractDataset

    class Other(AbstractDataset):
        number_of_samples = 0

    Other.__abstractmethods__ = frozenset()
    pipeline = GEPipeline(dataset=Other(), context=ge_adapter.new_context(), suite_name="s")
    with pytest.raises(TypeError, match="^We can only operate on VAXO Pandas datasets: the 'dataset' argument"):
        pipeline.run()


def test_a_held_all_segment_is_kept():
    dataset = _small_dataset()
    pipeline = GEPipeline(dataset=dataset, json_suite=AGE_SUITE)
    mask = np.array([True, False])
    pipeline.store.segment_masks = {"all": mask}
    pipeline.store.segment_business_rules = {"all": "kept rule"}
    (segment,) = _run(pipeline).get_segments()
    assert segment.mask is mask and segment.business_rule == "kept rule" and segment.number_of_samples == 6


def test_issues_past_the_cap_are_dropped_and_every_aggregate_kept():
    results = _results(*[(False, f"expect_{n}", {"column": "x"}) for n in range(5)])
    pipeline = GEPipeline(dataset=_small_dataset(), results=results)
    pipeline.issue_storage_limit = 2
    _run(pipeline)
    assert [issue.name for issue in pipeline.issues] == ["expect_0", "expect_1"]
    assert [(a.name, a.issues_found) for a in pipeline.get_aggregate_issues()] == [
        (f"expect_{n}", 1) for n in range(5)]


def test_inverted_bounds_stop_the_run_after_handing_over_the_aggregate():
    results = _results((False, "expect_inverted", {"min_value": 5, "max_value": 1}), (False, "expect_later", {}))
    pipeline = GEPipeline(dataset=_small_dataset(), results=results)
    with pytest.raises(ValueError, match="lower threshold cannot be greater"):
        pipeline.run()
    (aggregate,) = pipeline.get_aggregate_issues()
    assert (aggregate.name, aggregate.total_issues_tested, aggregate.issues_found) == ("expect_inverted", 0, 0)


@pytest.fixture
def without_great_expectations(monkeypatch):
    monkeypatch.setitem(__import__("sys").modules, "great_expectations", None)
    monkeypatch.setattr(ge_adapter, "_gx_module", ge_adapter._NOT_LOADED)


@pytest.mark.parametrize("inputs", [{"json_suite": AGE_SUITE}, {"results": _results((True, "expect_a", {}))}])
def test_running_without_the_library_reports_it(without_great_expectations, inputs):
    pipeline = GEPipeline(dataset=_small_dataset(), **inputs)
    with pytest.raises(ImportError, match="^Great Expectations module must be installed to use this functionality$"):
        pipeline.run()
