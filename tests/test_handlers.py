import json
import math
import uuid

import numpy as np
import pandas as pd
import pytest
from sqlalchemy.exc import IntegrityError, MultipleResultsFound

from vaxo import config as vaxo_config_module
from vaxo.config import get_function_config, use_config_for_missing_args, vaxo_config
from vaxo.datasets import SimpleDatasetBuilder
from vaxo.db import handlers
from vaxo.db.events import EVENT_HANDLERS, Events, add_global_handler, handle_event
from vaxo.db.handlers import (
    create_issue_record,
    create_issueaggregate_record,
    create_metric_record,
    create_segment_record,
    get_metric_from_pipeline,
    get_or_create,
    get_record,
    register_db_handlers,
)
from vaxo.db.models import (
    ChartSubmission,
    Contributor,
    Data as DataRecord,
    DataFeatureProfile,
    Model as ModelRecord,
    Project as ProjectRecord,
    Scan as ScanRecord,
    ScanType,
    Segment as SegmentRecord,
    Snapshot as SnapshotRecord,
    User as UserRecord,
)
from vaxo.db.models.scan import ScanStatus, ScanType_
from vaxo.model import Model
from vaxo.pipeline import Issue, Pipeline, PipelineState
from vaxo.pipeline_output import IssueAggregate, Segment
from vaxo.projects import Project
from vaxo.snapshots import Snapshot

from .event_support import announcements  # noqa: F401


def test_create_issue_record():
    aissue = Issue(name="test", segment="all", feature="feature1", value=12, threshold=(0.0, 1.0))
    record = create_issue_record(segments=[], aissue=aissue)
    assert record.value == "12"


# ------------------------------------------------------------------ helpers


def _unique(prefix: str) -> str:
    return f"{prefix} {uuid.uuid4()}"


@pytest.fixture
def announced(announcements):
    """The records announced with DB_RECORD_CREATED while the check runs."""
    return announcements(Events.DB_RECORD_CREATED)


def _frame(seed: int, rows: int = 40) -> pd.DataFrame:
    """Data of its own for each seed, so that no other check shares its checksum."""
    generator = np.random.default_rng(seed)
    return pd.DataFrame({
        "a": generator.integers(0, 2, rows),
        "b": generator.normal(size=rows),
        "c": generator.integers(0, 5, rows),
    })


def _dataset(seed: int, **kwargs):
    kwargs.setdefault("register_creation", False)
    return SimpleDatasetBuilder.dataset(_frame(seed), label="a", **kwargs)


def _snapshot(project, dataset, **kwargs) -> Snapshot:
    return project.snapshots.create(name=kwargs.pop("name", "snap"), dataset=dataset, model=kwargs.pop("model", None),
                                    **kwargs)


# ------------------------------------------------------------------ subscription and look-ups


SUBSCRIPTIONS = [
    (Events.PROJECT_CREATED, "store_created_project"),
    (Events.PROJECT_UPDATED, "store_updated_project"),
    (Events.PROJECT_KPIS_UPDATED, "store_updated_kpis"),
    (Events.DB_RECORD_CREATED, "push_content_to_dashboard"),
    (Events.VALIDATE_PERMISSIONS_TO_RUN_PIPELINE, "validate_permissions_to_run_pipeline"),
    (Events.SNAPSHOT_CREATED, "record_distributions"),
    (Events.SNAPSHOT_CREATED, "record_dataprofile"),
    (Events.SNAPSHOT_CREATED, "store_created_snapshot"),
    (Events.SCAN_STARTED, "scan_started"),
    (Events.SCAN_FINISHED, "scan_finished"),
    (Events.SCAN_FAILED, "scan_failed"),
    (Events.SUMMARY_CREATED, "push_content_to_dashboard"),
    (Events.DATA_PROFILE_CREATED, "push_content_to_dashboard"),
    (Events.DATASET_CREATED, "store_created_dataset"),
]


def test_loading_the_package_subscribes_the_handlers_once():
    sizes = {event: len(EVENT_HANDLERS[event]) for event, _ in SUBSCRIPTIONS}
    for event, name in SUBSCRIPTIONS:
        assert getattr(handlers, name) in EVENT_HANDLERS[event]
    register_db_handlers()
    assert {event: len(EVENT_HANDLERS[event]) for event, _ in SUBSCRIPTIONS} == sizes
    # in the order of subscription: the snapshot's record after its datasets' derived records
    snapshot_handlers = [getattr(handlers, name) for event, name in SUBSCRIPTIONS if event is Events.SNAPSHOT_CREATED]
    assert list(EVENT_HANDLERS[Events.SNAPSHOT_CREATED]) == snapshot_handlers
    assert handlers.__all__ == ["register_db_handlers"]


def test_get_or_create_and_get_record(session):
    key = {"name": _unique("lookup"), "hash": "h-1"}
    first = get_or_create(session, DataRecord, **key)
    second = get_or_create(session, DataRecord, **key)
    assert first is not second and first not in session and first.id is None
    assert get_record(session, DataRecord, **key) is None
    session.add(first)
    session.commit()
    assert get_or_create(session, DataRecord, **key) is first
    assert get_record(session, DataRecord, name=key["name"], hash="h-1") is first
    session.add(DataRecord(**key))
    with pytest.raises(IntegrityError):  # a name and checksum name one record
        session.commit()
    session.rollback()
    segment = {"name": _unique("segment"), "business_rule": "all"}
    session.add_all([SegmentRecord(**segment), SegmentRecord(**segment)])
    session.commit()
    with pytest.raises(MultipleResultsFound):
        get_or_create(session, SegmentRecord, **segment)
    with pytest.raises(MultipleResultsFound):
        get_record(session, SegmentRecord, **segment)


def test_get_or_create_matches_null_columns(session):
    name = _unique("null hash")
    session.add(DataRecord(name=name, hash=None))
    session.commit()
    assert get_or_create(session, DataRecord, name=name, hash=None).id is not None


@pytest.mark.parametrize("owned, contributions, expected", [
    (True, [], True),
    (False, [False], 1),
    (False, [True], 0),
    (False, [], 0),
])
def test_permission_to_run_pipelines(session, owned, contributions, expected):
    demo = UserRecord.get_current_user(session)
    owner = demo if owned else UserRecord(username=_unique("owner"))
    record = ProjectRecord(name=_unique("permissions"), owner=owner)
    session.add(record)
    session.add_all([Contributor(user_id=demo.id, project=record, read_only=flag) for flag in contributions])
    session.commit()
    project = Project.from_record(record)
    handle_event(Events.VALIDATE_PERMISSIONS_TO_RUN_PIPELINE, project)
    assert project.run_validated == expected and type(project.run_validated) is type(expected)


@pytest.mark.parametrize("project_id, expected", [(None, "kept"), ("known-only-on-the-dashboard", False)])
def test_permission_of_a_project_without_local_record(session, project_id, expected):
    project = Project.from_json({"name": "elsewhere", "id": "placeholder"})
    project.id, project.run_validated = project_id, "kept"
    handle_event(Events.VALIDATE_PERMISSIONS_TO_RUN_PIPELINE, project)
    assert project.run_validated == expected
    assert session.query(UserRecord).filter_by(username="demo").count() == 1


def test_a_handler_error_reaches_the_raiser_and_rolls_back(session, monkeypatch):
    def failing(*_args):
        raise RuntimeError("no user today")

    monkeypatch.setattr(UserRecord, "get_current_user", classmethod(lambda cls, _session: failing()))
    pending = DataRecord(name=_unique("pending"), hash="p")
    session.add(pending)
    with pytest.raises(RuntimeError, match="no user today"):
        Project(_unique("never stored"))
    assert pending not in session and not session.new
    assert session.query(DataRecord).filter_by(name=pending.name).count() == 0


# ------------------------------------------------------------------ projects


def test_new_project_is_stored_and_announced(session, announced):
    project = Project("Credit Risk Model")
    record = session.get(ProjectRecord, project.id)
    assert isinstance(project.id, str) and record.name == "Credit Risk Model"
    assert record.owner.username == "demo" and record.selection_criteria is None
    assert announced == [record]


def test_renaming_writes_through_and_announces(session, announced):
    project = Project(_unique("before"), selection_criteria="age > 30")
    record = session.get(ProjectRecord, project.id)
    new_name = _unique("after")
    project.name = new_name
    project.name = new_name
    project.selection_criteria = "age > 40"
    assert (record.name, record.selection_criteria) == (new_name, "age > 40")
    assert record.modified is not None
    assert announced == [record] * 3


def test_kpi_update_announces_the_unchanged_record(session, announced):
    project = Project(_unique("kpis"))
    record = session.get(ProjectRecord, project.id)
    handle_event(Events.PROJECT_KPIS_UPDATED, project, {"nr_issues_found": 3})
    assert announced == [record, record] and record.modified is None


def test_renaming_a_dashboard_project_keeps_the_change_locally(session):
    remote_id = _unique("remote")
    project = Project.from_json({"name": "remote name", "id": remote_id})
    project.name = "renamed here"
    record = session.get(ProjectRecord, remote_id)
    assert record.name == "renamed here" and project.id == remote_id


# ------------------------------------------------------------------ datasets


def test_datasets_of_one_name_and_content_share_a_record(session, announced):
    name = _unique("shared")
    first = _dataset(1, name=name, register_creation=True)
    second = _dataset(1, name=name, register_creation=True)
    records = session.query(DataRecord).filter_by(name=name).all()
    assert len(records) == 1 and announced == records * 2
    assert records[0].hash == first.overall_checksum == second.overall_checksum
    kept = records[0].config
    assert kept.config_details["dataset"]["name"] == name
    assert session.query(type(kept)).filter_by(data_id=None).count() >= 1


def test_a_renamed_frame_is_a_dataset_of_its_own(session):
    # Same name and values, so the same checksum; other column names. Each snapshot's record
    # describes its own dataset's columns and keeps its own configuration.
    name, project = _unique("renamed"), Project(_unique("renamed frames"))
    snapshots = []
    for columns in (["a", "b", "c"], ["a", "x", "y"]):
        frame = _frame(31).set_axis(columns, axis=1)
        dataset = SimpleDatasetBuilder.dataset(frame, label="a", name=name, cat_col=columns[2:], random_seed=3)
        snapshots.append(_snapshot(project, dataset))
    records = [session.get(SnapshotRecord, snapshot.id).data for snapshot in snapshots]
    assert records[0].hash == records[1].hash and records[0] is not records[1]
    assert [json.loads(record.fields) for record in records] == [["b", "c", "a"], ["x", "y", "a"]]
    assert [record.config.config_details["dataset"]["cat_col"] for record in records] == [["c"], ["y"]]
    # The first dataset, recorded again, finds its own record.
    again = _snapshot(project, SimpleDatasetBuilder.dataset(_frame(31), label="a", name=name, cat_col=["c"],
                                                            random_seed=3, register_creation=False))
    assert session.get(SnapshotRecord, again.id).data is records[0]


def test_a_dataset_without_name_is_stored_under_its_id(session):
    dataset = _dataset(2, name="", register_creation=True)
    assert dataset.name == ""
    assert session.query(DataRecord).filter_by(name=dataset.id).count() == 1


@pytest.mark.parametrize("label", ["income", None])
def test_the_stored_configuration_names_the_label(session, tmp_path, label):
    path = tmp_path / "config.json"
    path.write_text('{"dataset": {"train_valid_test_splits": [0.5, 0.5, 0.0]}}')
    name = _unique("labelled")
    # The builder's own record, as the handlers that follow the record keeping see it.
    records = []
    add_global_handler(lambda event, *_: event is Events.DATASET_CREATED and records.append(get_function_config()))
    with vaxo_config(path):
        frame = _frame(3).rename(columns={"a": "income"})
        frame = frame[["b", "c", "income"]]
        SimpleDatasetBuilder.dataset(frame, name=name, **({"label": label} if label else {}))
        loaded = vaxo_config_module.get_config()
    details = session.query(DataRecord).filter_by(name=name).one().config.config_details
    assert details["dataset"]["label"] == "income"
    assert details["dataset"]["train_valid_test_splits"] == [0.5, 0.5, 0.0]
    # the label is filled in the stored copy, never in the caller's configuration
    assert "label" not in loaded["dataset"]
    assert records[0]["dataset"].get("label") == label


def test_configuration_details_are_null_without_a_call_or_configuration(session):
    dataset = _dataset(4, name=_unique("bare"))
    handle_event(Events.DATASET_CREATED, dataset)
    assert session.query(DataRecord).filter_by(name=dataset.name).one().config.config_details is None


# ------------------------------------------------------------------ snapshots


def test_snapshot_record_fields(session, announced):
    project = Project(_unique("snapshots"))
    dataset = _dataset(5, name=_unique("base"))
    snapshot = _snapshot(project, dataset, name="first", significant_features=["a", "b", "c"],
                         pipeline_id="pipe", pipeline_run_id="run")
    record = session.get(SnapshotRecord, snapshot.id)
    assert (record.name, record.pipeline_id, record.run_id) == ("first", "pipe", "run")
    assert record.project_id == project.id and record.project is session.get(ProjectRecord, project.id)
    assert record.data.name == dataset.name and record.data.hash == dataset.overall_checksum
    assert record.comparison_data is None and record.model is None
    assert record.significant_features == "a,b,c"
    assert announced[-1] is record
    empty = _snapshot(project, dataset, name="second")
    assert session.get(SnapshotRecord, empty.id).significant_features == ""
    assert session.get(SnapshotRecord, empty.id).data is record.data


def test_a_comparison_dataset_of_the_same_key_shares_the_record(session):
    name = _unique("twin")
    snapshot = _snapshot(Project(_unique("twins")), _dataset(6, name=name), comparison_dataset=_dataset(6, name=name))
    record = session.get(SnapshotRecord, snapshot.id)
    assert record.data is record.comparison_data
    assert session.query(DataRecord).filter_by(name=name).count() == 1


def test_model_records_stand_for_wrapper_objects(session):
    from sklearn.linear_model import LogisticRegression

    project, dataset = Project(_unique("models")), _dataset(7, name=_unique("modelled"))
    shared = Model(model_architecture=LogisticRegression())
    first = _snapshot(project, dataset, model=shared)
    second = _snapshot(project, dataset, model=shared)
    other = _snapshot(project, dataset, model=Model(model_architecture=LogisticRegression()))
    records = [session.get(SnapshotRecord, snapshot.id).model for snapshot in (first, second, other)]
    assert records[0] is records[1] and records[0] is not records[2]
    assert (records[0].architecture, records[0].label) == ("UserModel", shared.model_label)


@pytest.mark.parametrize("profiles", [False, True])
def test_snapshots_store_chart_summaries_and_profiles_on_request(session, profiles):
    base, comparison = _dataset(10 + profiles, name=_unique("base")), _dataset(20 + profiles, name=_unique("cmp"))
    _snapshot(Project(_unique("charts")), base, comparison_dataset=comparison, generate_data_profiles=profiles)
    for dataset in (base, comparison):
        checksum = dataset.overall_checksum
        assert session.query(ChartSubmission).filter_by(hash=checksum).count() == 1
        stored_profiles = session.query(DataFeatureProfile).filter_by(hash=checksum).count()
        assert (stored_profiles > 0) is profiles


@pytest.mark.parametrize("missing, message", [("dataset", "needs a dataset"), ("project", "needs a project")])
def test_a_new_snapshot_needs_a_dataset_and_a_project(session, missing, message):
    fields = dict(id=None, name=_unique("incomplete"), dataset=_dataset(8), model=None,
                  project=Project(_unique("incomplete")), comparison_dataset=None)
    fields[missing] = None
    with pytest.raises(ValueError, match=message):
        Snapshot(**fields)
    assert session.query(SnapshotRecord).filter_by(name=fields["name"]).count() == 0


# ------------------------------------------------------------------ result records


def _segment(name, rule, raw=None, parent=None, tags=(), mask=(True, False)):
    return Segment(name=name, business_rule=rule, mask=list(mask), tags=set(tags),
                   raw_business_rule=rule if raw is None else raw, parent_segment_business_rule=parent)


@pytest.mark.parametrize("tags, expected", [((), "::"), (("x",), ":x:")])
def test_segment_record(tags, expected):
    record = create_segment_record(Segment(name=7, business_rule=3.5, mask=np.array([True, True, False]),
                                           tags=set(tags)))
    assert (record.name, record.business_rule, record.metric_tag) == ("7", "3.5", expected)
    assert record.volume == 2 and type(record.volume) is int
    assert record.volume_percent_total == pytest.approx(2 / 3)


@pytest.mark.parametrize("tags", [("a", "b"), ("b", "a"), ("psi", "kolmogorov_smirnov", "jensen_shannon")])
def test_segment_record_encloses_every_tag_in_sorted_order(tags):
    # A set of texts iterates in an order that changes with the hash seed: the record must not.
    tag = create_segment_record(_segment("s", "r", tags=tags)).metric_tag
    assert tag == ":" + ":".join(sorted(tags)) + ":"


@pytest.mark.parametrize("metric, fields", [
    ({"accuracy": math.nan}, {"value": math.nan}),
    ({"accuracy": np.float64(0.25)}, {"value": 0.25}),
    ({"count": 3}, {"value": 3.0}),
    ({"count": np.int64(4)}, {"value": 4.0}),
    ({"parity": ("privileged", 0.5, "unprivileged", np.float64(0.25))},
     {"value": None, "privileged": 0.5, "unprivileged": 0.25}),
    ({"first": 0.1, "second": 0.2}, {"name": "first", "value": 0.1}),
])
def test_metric_record(metric, fields):
    record = create_metric_record(metric)
    assert record.name == fields.get("name", next(iter(metric)))
    for column, expected in fields.items():
        if column == "name":
            continue
        value = getattr(record, column)
        if isinstance(expected, float) and math.isnan(expected):
            assert math.isnan(value)
        else:
            assert value == expected and (value is None or type(value) is float)


@pytest.mark.parametrize("metric, message", [
    ({}, "^Empty Metric: {}$"),
    ({"flag": True}, r"^Metric flag has unknown value: True \(expected float or tuple\)$"),
    ({"flag": np.bool_(False)}, "^Metric flag has unknown value: "),
    ({"three": (1, 2, 3)}, r"^Metric three has unknown value: \(1, 2, 3\) \(expected float or tuple\)$"),
    ({"text": "high"}, r"^Metric text has unknown value: 'high' \(expected float or tuple\)$"),
])
def test_metric_record_refusals(metric, message):
    with pytest.raises(ValueError, match=message):
        create_metric_record(metric)


def _accuracy():
    return None


@pytest.mark.parametrize("fields, expected", [
    (dict(feature="", value=None, record=None), dict(feature="", value="", record="")),
    (dict(feature=None, value=0, record=5), dict(feature="", value="0", record="5")),
    (dict(feature="age", metric=_accuracy, metric_value=0.3, measure=None),
     dict(feature="age", metric="_accuracy", metric_value=0.3, measure="")),
    (dict(metric=None, metric_value=math.nan), dict(metric="")),
])
def test_issue_record_fields(fields, expected):
    fields = {"feature": "f", **fields}
    record = create_issue_record([], Issue(name="issue", segment="all", threshold=(0.1, 0.9), **fields))
    assert (record.issue, record.lower_threshold, record.upper_threshold) == ("issue", 0.1, 0.9)
    assert record.segment is None
    for column, value in expected.items():
        assert getattr(record, column) == value
    if "metric_value" not in fields:
        assert math.isnan(record.metric_value) and math.isnan(record.measure_value)


def test_issue_record_links_the_first_segment_of_its_name():
    first, second, other = (SegmentRecord(name=name) for name in ("all", "all", "young"))
    record = create_issue_record([other, first, second], Issue(name="i", segment="all", feature="f",
                                                                threshold=(0, 1)))
    assert record.segment is first


def test_aggregate_record():
    aggregate = IssueAggregate(name="drift", features={"age", "hours"}, segments={"all"},
                               total_issues_tested=np.int64(5), issues_found=3, threshold=(0.2, 0.8))
    record = create_issueaggregate_record(aggregate)
    assert (record.issue_name, record.feature_count, record.segment_count) == ("drift", 2, 1)
    assert (record.issues_tested_count, record.issues_found_count) == (5, 3)
    assert sorted(record.params) == ["age", "hours"] and (record.metric, record.measure) == ("", "")
    assert (record.lower_threshold, record.upper_threshold) == (0.2, 0.8)


def test_metric_lists_of_a_pipeline():
    pipeline = Pipeline(name="metrics pipeline", steps=[])
    assert get_metric_from_pipeline(None, "computed") == []
    assert get_metric_from_pipeline(pipeline, "computed") == []
    pipeline.store.computed_metrics = {"another pipeline": [{"a": 1.0}]}
    assert get_metric_from_pipeline(pipeline, "computed") == []
    own = [{"a": 1.0}]
    pipeline.store.computed_metrics["metrics pipeline"] = own
    assert get_metric_from_pipeline(pipeline, "computed") is own


# ------------------------------------------------------------------ scans


def _pipeline(name=None, segments=(), issues=(), aggregates=(), state=PipelineState.COMPLETE, **store_items):
    pipeline = Pipeline(name=name, steps=[])
    pipeline.segments, pipeline.issues, pipeline.aggregate_issues = list(segments), list(issues), list(aggregates)
    pipeline.state = state
    for key, value in store_items.items():
        setattr(pipeline.store, key, value)
    return pipeline


@pytest.fixture
def scanned_snapshot(session):
    """A stored snapshot as the scans see it (read back, so it announces nothing)."""
    record = SnapshotRecord(name=_unique("scanned"))
    session.add(record)
    session.commit()
    return Snapshot.from_record(record, None)


def _start(snapshot, kind=ScanType_.DATA_ISSUES) -> ScanRecord:
    scan_ref = {}
    handle_event(Events.SCAN_STARTED, snapshot, scan_ref, kind)
    return scan_ref["scan"]


def test_scan_start(session, scanned_snapshot, announced):
    first = _start(scanned_snapshot, ScanType_.BIAS_METRICS)
    assert first.id and first.status == ScanStatus.STARTED and first.name == "Scan 1"
    assert first.snapshot_id == scanned_snapshot.id and first.start_time is not None and first.end_time is None
    second = _start(scanned_snapshot, ScanType_.BIAS_METRICS)
    assert second.name == "Scan 2" and second.type is first.type
    assert session.query(ScanType).filter_by(name="BIAS METRICS").count() == 1
    assert announced == [first, second]


def test_scan_of_no_pipelines(session, scanned_snapshot, announced):
    scan = _start(scanned_snapshot)
    handle_event(Events.SCAN_FINISHED, scanned_snapshot, scan, [], "scan_data_issues")
    assert scan.status == ScanStatus.COMPLETED and scan.end_time >= scan.start_time
    assert (scan.segments, scan.metrics, scan.issues, scan.issuesaggregate) == ([], [], [], [])
    assert scan.config is not None and scan.config.id is not None
    assert announced == [scan, scan]


@pytest.mark.parametrize("state", [PipelineState.IDLE, PipelineState.RUNNING, PipelineState.FAILED])
def test_an_incomplete_pipeline_fails_the_scan_and_keeps_the_results(scanned_snapshot, state):
    scan = _start(scanned_snapshot)
    pipelines = [_pipeline(state=state, segments=[_segment("all", "all")]), _pipeline(segments=[_segment("b", "b")])]
    handle_event(Events.SCAN_FINISHED, scanned_snapshot, scan, pipelines, "scan_data_issues")
    assert scan.status == ScanStatus.FAILED and len(scan.segments) == 2


def test_scan_results_and_their_links(session, scanned_snapshot):
    first = _pipeline(
        segments=[_segment("all", "all"), _segment("young", "age < 30", parent="all"),
                  _segment("young again", "age < 30", parent="all"), _segment("orphan", "x > 1", parent="elsewhere")],
        issues=[Issue(name="i1", segment="young", feature="age", threshold=(0, 1)),
                Issue(name="i2", segment="nowhere", feature="age", threshold=(0, 1))],
        aggregates=[IssueAggregate(name="i1", features={"age"}, segments={"young"})],
        metrics={"accuracy": 0.5},
    )
    second = _pipeline(
        segments=[_segment("all", "all"), _segment("child", "hours > 2", parent="x > 1")],
        issues=[Issue(name="i3", segment="all", feature="hours", threshold=(0, 1))],
    )
    second.store.diff_metrics = {second.name: [{"parity": 0.1}]}
    second.store.protected_metrics = {second.name: [{"parity": ("privileged", 0.4, "unprivileged", 0.3)}]}
    scan = _start(scanned_snapshot)
    handle_event(Events.SCAN_FINISHED, scanned_snapshot, scan, [first, second], "scan_data_issues")
    session.expire_all()
    stored = session.get(ScanRecord, scan.id)
    assert stored.status == ScanStatus.COMPLETED and len(stored.segments) == 6
    by_name = {segment.name: segment for segment in stored.segments}
    all_of_first = by_name["young again"].parent
    assert all_of_first.name == "all" and all_of_first.scan_id == scan.id
    # equal business rules: both are stored, and the later record takes the parent link
    assert by_name["young"].parent is None
    # parents are found only in the segment's own pipeline
    assert by_name["orphan"].parent is None and by_name["child"].parent is None
    issues = {issue.issue: issue for issue in stored.issues}
    assert issues["i1"].segment.name == "young" and issues["i2"].segment is None
    assert issues["i3"].segment is all_of_first
    assert {(metric.name, metric.value, metric.privileged) for metric in stored.metrics} == {
        ("accuracy", 0.5, None), ("parity", None, 0.4), ("parity", 0.1, None)}
    (aggregate,) = stored.issuesaggregate
    assert aggregate.issue_name == "i1" and aggregate.params == ["age"]


def test_a_refused_metric_leaves_the_scan_started(session, scanned_snapshot):
    scan = _start(scanned_snapshot)
    bad = _pipeline(name=_unique("bad"), segments=[_segment("all", "all")])
    bad.store.computed_metrics = {bad.name: [{"count": "many"}]}
    with pytest.raises(ValueError, match="has unknown value"):
        handle_event(Events.SCAN_FINISHED, scanned_snapshot, scan, [bad], "scan_data_issues")
    assert not session.new and not session.dirty
    session.commit()
    stored = session.get(ScanRecord, scan.id)
    assert stored.status == ScanStatus.STARTED and stored.end_time is None and stored.segments == []
    assert _start(scanned_snapshot).name == "Scan 2"


@pytest.mark.parametrize("error, log", [(ValueError("bad thresholds"), "ValueError: bad thresholds"),
                                        (KeyboardInterrupt(), "KeyboardInterrupt")])
def test_a_failed_scan_is_closed_with_its_error(session, scanned_snapshot, announced, error, log):
    scan = _start(scanned_snapshot)
    bad = _pipeline(name=_unique("bad"), segments=[_segment("all", "all")])
    bad.store.computed_metrics = {bad.name: [{"count": "many"}]}
    with pytest.raises(ValueError):
        handle_event(Events.SCAN_FINISHED, scanned_snapshot, scan, [bad], "scan_data_issues")
    handle_event(Events.SCAN_FAILED, scanned_snapshot, scan, error)
    session.expire_all()
    stored = session.get(ScanRecord, scan.id)
    assert stored.status == ScanStatus.FAILED and stored.end_time >= stored.start_time and stored.log == log
    assert (stored.segments, stored.metrics, stored.issues, stored.config) == ([], [], [], None)
    assert announced[-1] is scan


@use_config_for_missing_args
def scan_example(snapshot, threshold=0.5, ignore=False):
    scan = _start(snapshot)
    handle_event(Events.SCAN_FINISHED, snapshot, scan, [], "scan_example")
    return scan


@pytest.mark.parametrize("loaded", [False, True])
def test_a_named_scan_stores_its_arguments(tmp_path, scanned_snapshot, loaded):
    path = tmp_path / "config.json"
    path.write_text('{"scan_example": {"threshold": 0.7}, "other": 1}')
    if loaded:
        with vaxo_config(path):
            scan = scan_example(scanned_snapshot)
    else:
        scan = scan_example(scanned_snapshot)
    threshold = 0.7 if loaded else 0.5
    assert scan.config.config == {"scan_example": {"threshold": threshold, "ignore": False}}


@pytest.mark.parametrize("loaded", [False, True])
def test_an_unnamed_scan_stores_the_whole_configuration(tmp_path, scanned_snapshot, loaded):
    path = tmp_path / "config.json"
    path.write_text('{"scan_expectations": {"margin": 0.7}}')
    scan = _start(scanned_snapshot)
    if loaded:
        with vaxo_config(path):
            handle_event(Events.SCAN_FINISHED, scanned_snapshot, scan, [])
    else:
        handle_event(Events.SCAN_FINISHED, scanned_snapshot, scan, [])
    assert scan.config.config == ({"scan_expectations": {"margin": 0.7}} if loaded else None)
