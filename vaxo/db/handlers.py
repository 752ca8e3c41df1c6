"""The record keeping: event handlers that store projects, datasets, snapshots, scans and their results.

Projects, dataset builders, snapshots and scans never write records themselves; they raise events
and these handlers, subscribed by `register_db_handlers`, store the records in the thread's session,
write the new identities back (a project's and a snapshot's `id`, the scan record under "scan" of
the scan reference mapping) and announce every record they wrote with DB_RECORD_CREATED, whose
handler pushes it to the dashboard while a login is in force. Records written together with a main
record (a scan's results, a dataset's configuration) travel inside its announcement.

A handler that fails rolls the thread's session back and raises the error again: nothing
half-written waits in the session for a later commit, and the session stays usable. Each handler that
writes is one write transaction (`in_write_transaction`: retried while another process holds the
database, committed by it), which writes identities back and announces its records once they are
committed (`after_commit`); each one that only reads ends its transaction, so threads and processes may
share one database. A scan whose record may have been stored although its start failed (the answer
to its COMMIT lost with the server), and a failed scan whose record cannot be closed when it fails (the
database stays locked, the server away), is closed FAILED by the process's next use of the database
or as the process exits (`write_later`), so that no scan stays STARTED. A scan's name ("Scan 3") counts the snapshot's scans inside the transaction that stores it,
after it has locked them from other writers, so scans started at once in several threads, processes
or machines get names of their own. Times are UTC
date-times without zone. A dataset's record is keyed by its name (its `id` when the name is ""),
its overall checksum and its field names (a checksum ignores column names, so a renamed frame is
another dataset; records stored before the names were kept have none, and stay as they are); a
model wrapper's by its kind (`NAME`) and its label; a scan kind's by its
display text. Such keyed records are looked up or stored with `get_or_store`, which is safe when
processes sharing one database store the same key together.
"""
import copy
import functools
import json
import logging
import numbers
from typing import Any, Dict, List, Optional

import numpy as np
from sqlalchemy import inspect as sa_inspect
from sqlalchemy.exc import IntegrityError

from vaxo import charting, saas
from vaxo._validation import shown
from vaxo.config import get_config, get_function_config
from vaxo.datasets.utils import label_text, names_text, stored_label
from vaxo.db.events import Events, handle_event, register_handler
from vaxo.db.models import (
    Base,
    Contributor as ContributorRecord,
    Data as DataRecord,
    DataConfig as DataConfigRecord,
    Issue as IssueRecord,
    IssueAggregate as IssueAggregateRecord,
    Metric as MetricRecord,
    Model as ModelRecord,
    Project as ProjectRecord,
    ProjectKpis as ProjectKpisRecord,
    Scan as ScanRecord,
    ScanConfig as ScanConfigRecord,
    ScanStatus,
    ScanType as ScanTypeRecord,
    Segment as SegmentRecord,
    Snapshot as SnapshotRecord,
    User as UserRecord,
    get_session,
)
from vaxo.db.engine import get_store
from vaxo.db.models.base import add_or_find, new_id, raise_unless_seen, utcnow
from vaxo.db.stores import DatabaseUnavailableError
from vaxo.db.models.session import (
    after_commit, database_clock, in_read_transaction, in_write_transaction, write_later, write_stored,
)
from vaxo.db.serializer import json_serializer
from vaxo.pipeline import Pipeline, PipelineState
from vaxo.pipeline_output import Issue, IssueAggregate, Segment
from vaxo.utils import sorted_labels

__all__ = ["register_db_handlers"]

log = logging.getLogger(__name__)

METRIC_TYPES = ("computed", "diff", "protected")


def _rolls_back_on_error(handler):
    """Roll the thread's session back when ``handler`` fails, then raise the error again."""

    @functools.wraps(handler)
    def wrapped(*args, **kwargs):
        try:
            return handler(*args, **kwargs)
        except BaseException:
            get_session().rollback()
            raise

    return wrapped


def _writes_records(handler):
    """A handler that writes: one write transaction, rolled back when the handler fails."""
    return in_write_transaction(_rolls_back_on_error(handler))


def _reads_records(handler):
    """A handler that only reads: its transaction ends with it, rolled back when the handler fails."""
    return in_read_transaction(_rolls_back_on_error(handler))


# ------------------------------------------------------------------ look-ups


def get_record(session, record_type, **kwargs) -> Optional[Base]:
    """The one stored record whose columns equal ``kwargs``, or None; several matches are an error."""
    return session.query(record_type).filter_by(**kwargs).one_or_none()


def get_or_create(session, record_type, **kwargs) -> Base:
    """The one stored record whose columns equal ``kwargs``, or a new one not yet in the session."""
    found = get_record(session, record_type, **kwargs)
    return record_type(**kwargs) if found is None else found


def get_or_store(session, record_type, **kwargs) -> Base:
    """The one stored record whose columns equal ``kwargs``, or a new one added and flushed.

    The columns are a unique key of ``record_type``: when another process stores the same key
    first, the database refuses the new record and the stored one is returned, so processes
    sharing one database never make two records of one key.
    """
    found = get_record(session, record_type, **kwargs)
    if found is not None:
        return found
    return add_or_find(session, lambda: record_type(**kwargs), lambda: get_record(session, record_type, **kwargs))


def _data_key(dataset) -> Dict[str, Any]:
    name = dataset.name
    return {"name": dataset.id if name == "" else name, "hash": dataset.overall_checksum,
            "fields": json.dumps([label_text(field) for field in _field_names(dataset)])}


def _field_names(dataset) -> list:
    """The names of the columns the dataset's checksum reads: features, target, prediction, protected attribute."""
    fields = [*dataset.all_feature_names, dataset.target_name]
    if dataset.has_predictions:
        fields.append(dataset.prediction_name)
    protected = getattr(dataset, "protected_name", None)
    if protected is not None:
        fields.append(protected)
    return fields


def _project_record(session, project) -> Optional[ProjectRecord]:
    return session.get(ProjectRecord, project.id) if project.id else None


def _store(session, record: Base, identified: Any = None) -> None:
    """Add ``record`` to the write transaction; once it is committed, write its new `id` into
    ``identified`` (if given) and announce it."""
    session.add(record)
    session.flush()
    record_id = record.id

    def stored() -> None:
        if identified is not None:
            identified.id = record_id
        handle_event(Events.DB_RECORD_CREATED, record)

    after_commit(stored)


# ------------------------------------------------------------------ projects


@_reads_records
def validate_permissions_to_run_pipeline(project) -> None:
    """Set the project's `run_validated`: whether the current user may run its pipelines.

    This only sets the flag; it checks nothing on its own, and nothing in the library reads the
    flag. The local user is always the demo user "demo", who owns every project the library
    creates. A project without a local record (known only from the dashboard) is not validated.
    """
    session = get_session()
    user = UserRecord.get_current_user(session)
    if not project.id:
        return
    project.run_validated = False
    record = session.query(ProjectRecord).filter_by(id=project.id).first()
    if record is None:
        return
    if record.owner_id == user.id:
        project.run_validated = True
        return
    project.run_validated = (
        session.query(ContributorRecord)
        .filter_by(project_id=record.id, user_id=user.id, read_only=False)
        .count()
    )


def _live_project_named(session, name) -> Optional[ProjectRecord]:
    return session.query(ProjectRecord).filter(ProjectRecord.name == name, ProjectRecord.deleted.isnot(True)).first()


@_writes_records
def store_created_project(project) -> None:
    """Save newly created project to database

    A name belongs to one project: a new project named like a stored one (made meanwhile by
    another process, say) takes that project's record, and its selection criteria when it has none.
    A name held by a project that the database hides from this user is refused with `ValueError`.
    """
    session = get_session()
    # Read before the savepoint (the owner's key too, which a commit may have expired): a read
    # inside it would keep the insert from waiting for another process's write.
    owner = UserRecord.get_current_user(session)
    owner.id
    made = []

    def make() -> ProjectRecord:
        made.append(ProjectRecord.to_db(session, project, owner))
        return made[-1]

    try:
        record = add_or_find(session, make, lambda: _live_project_named(session, project.name))
    except IntegrityError:
        # The name's unique key refused the new project, yet no project of that name can be read: the
        # database hides it from this user (a row-level security policy of the server, say).
        raise _name_hidden(project) from None
    if record is not made[-1]:
        if project._selection_criteria is None:
            project._selection_criteria = record.selection_criteria
        else:
            record.selection_criteria = project._selection_criteria
    _store(session, record, identified=project)


def _name_hidden(project) -> ValueError:
    return ValueError(f"A project named {project.name!r} exists already in the database, but this user of it cannot "
                      "see it (a row-level security policy of the server may hide it): choose another name, or let "
                      "the database's administrator show it to this user.")


def _name_taken(project) -> ValueError:
    return ValueError(f"A project named {project.name!r} exists already: choose another name.")


@_writes_records
def store_updated_project(project) -> None:
    """Update a project record; a name that another project holds is refused with `ValueError`."""
    session = get_session()
    record = _project_record(session, project)
    if record is None:
        # A project known only from the dashboard: keep its change in a local record of its id.
        record = ProjectRecord.to_db(session, project)
        record.id = project.id
    else:
        record.name = project.name
        record.selection_criteria = project._selection_criteria
    try:
        session.add(record)
        session.flush()
    except IntegrityError:
        session.rollback()
        raise _name_taken(project) from None
    _store(session, record, identified=project)


@_writes_records
def store_updated_kpis(project, kpis) -> None:
    """Update the KPIs on the project record"""
    # The KPIs live in a row of their own; the project record is announced again, unchanged.
    session = get_session()
    record = _project_record(session, project)
    if record is None:
        return
    # The mapping as the column stores it, made first: a value JSON cannot hold fails before any write,
    # and later changes of the caller's mapping are not written.
    stored_kpis = json.loads(json_serializer(kpis))
    stored = session.get(ProjectKpisRecord, record.id)
    if stored is None:
        project_id = record.id
        stored = add_or_find(session, lambda: ProjectKpisRecord(project_id=project_id),
                             lambda: session.get(ProjectKpisRecord, project_id))
    stored.kpis = stored_kpis
    after_commit(lambda: handle_event(Events.DB_RECORD_CREATED, record))


# ------------------------------------------------------------------ datasets and snapshots


def _with_label(details: Any, target_name: str) -> Any:
    """A copy of the configuration details whose "dataset" section names the label."""
    details = copy.deepcopy(details)
    if details is not None:
        section = details.get("dataset")
        if isinstance(section, dict) and section.get("label") is None:
            section["label"] = target_name
    return details


@_writes_records
def store_created_dataset(adataset) -> None:
    """Save newly created dataset to database"""
    session = get_session()
    record = get_or_store(session, DataRecord, **_data_key(adataset))
    details = get_function_config()
    if details is None:
        details = get_config()
    record.config = DataConfigRecord(config_details=_with_label(details, adataset.target_name))
    _store(session, record)


def _snapshot_data_records(session, snapshot):
    """The data records of the snapshot's dataset and comparison dataset (None without one)."""
    if snapshot.dataset is None:
        raise ValueError("A new snapshot needs a dataset: its 'dataset' is None.")
    key = _data_key(snapshot.dataset)
    data = get_or_store(session, DataRecord, **key)
    if snapshot.comparison_dataset is None:
        return data, None
    return data, get_or_store(session, DataRecord, **_data_key(snapshot.comparison_dataset))


@_writes_records
def store_created_snapshot(snapshot) -> None:
    """Store a created snapshot"""
    session = get_session()
    if snapshot.project is None:
        raise ValueError("A new snapshot needs a project: its 'project' is None.")
    data, comparison_data = _snapshot_data_records(session, snapshot)
    model = None
    if snapshot.model is not None:
        model = get_or_store(
            session, ModelRecord, architecture=snapshot.model.NAME, label=snapshot.model.model_label
        )
    record = SnapshotRecord(
        name=snapshot.name,
        pipeline_id=snapshot.pipeline_id,
        run_id=snapshot.run_id,
        data=data,
        comparison_data=comparison_data,
        model=model,
        project_id=snapshot.project.id,
        stage=snapshot.stage,
        status=snapshot.status,
        significant_features=names_text(snapshot.significant_features),
    )
    _store(session, record, identified=snapshot)


@_rolls_back_on_error
def record_dataprofile(snapshot) -> None:
    """Record and submit data profiles for datasets belonging to a snapshot"""
    if not snapshot.generate_data_profiles:
        return
    if snapshot.dataset is None:
        log.warning("Snapshot has no base dataset")
        return
    charting.generate_data_profile(snapshot.dataset)
    if snapshot.comparison_dataset is not None:
        log.info("Generating profile for comparison dataset")
        charting.generate_data_profile(snapshot.comparison_dataset)


@_rolls_back_on_error
def record_distributions(snapshot) -> None:
    """Record and submit data distributions for data belonging to a scan"""
    if snapshot.dataset is None:
        log.warning("Dataset has no snapshot")
        return
    charting.generate_summary_histograms(snapshot.dataset)
    if snapshot.comparison_dataset is not None:
        charting.generate_summary_histograms(snapshot.comparison_dataset)


# ------------------------------------------------------------------ result records


def _plain(value: Any) -> Any:
    """A NumPy scalar as the Python value the database driver binds; anything else unchanged."""
    return value.item() if isinstance(value, np.generic) else value


def _stored_bound(value: Any) -> Any:
    """A bound of an issue's threshold as its number column takes it; a bound that is no number (the
    range of a column of dates or texts, which the data-issue scan reports) is stored as missing."""
    value = _plain(value)
    try:
        float(value)
    except (TypeError, ValueError):
        return None
    return value


def _is_real_number(value: Any) -> bool:
    return isinstance(value, numbers.Real) and not isinstance(value, (bool, np.bool_))


def _function_name(function) -> str:
    return function.__name__ if function else ""


def get_metric_from_pipeline(pipeline: Optional[Pipeline], metric_type: str) -> List[dict]:
    """The pipeline's own list of metric results of one type ("computed", "diff", "protected")."""
    if pipeline is None:
        return []
    by_pipeline = pipeline.store.get(f"{metric_type}_metrics", {})
    if pipeline.name in by_pipeline:
        return by_pipeline[pipeline.name]
    return []


def create_segment_record(asegment: Segment) -> SegmentRecord:
    """A new segment record; its tags are written each between colons in sorted order (":a:b:", "::" for
    none), so that the record does not depend on the order a set of texts iterates in."""
    return SegmentRecord(
        name=str(asegment.name),
        business_rule=str(asegment.business_rule),
        volume=_plain(asegment.volume),
        volume_percent_total=_plain(asegment.volume_percent_total),
        metric_tag=":" + ":".join(sorted(map(str, asegment.tags))) + ":",
    )


def create_metric_record(metric_dict: dict) -> MetricRecord:
    """A new metric record from the first entry of a one-entry metric result.

    A real number (bool excepted) is the metric's value; a 4-tuple ("privileged", value,
    "unprivileged", value) gives the two group values.
    """
    if not metric_dict:
        raise ValueError(f"Empty Metric: {metric_dict}")
    name, value = next(iter(metric_dict.items()))
    record = MetricRecord(name=name)
    if _is_real_number(value):
        record.value = float(value)
    elif isinstance(value, tuple) and len(value) == 4:
        record.privileged = _plain(value[1])
        record.unprivileged = _plain(value[3])
    else:
        raise ValueError(f"Metric {name} has unknown value: {shown(value)} (expected float or tuple)")
    return record


def _segment_records_by_name(segments: List[SegmentRecord]) -> Dict[str, SegmentRecord]:
    """Segment records by the text of their name; the first of a name wins."""
    by_name = {}
    for record in segments:
        by_name.setdefault(str(record.name), record)
    return by_name


def _issue_record(segment_by_name: Dict[str, SegmentRecord], aissue: Issue) -> IssueRecord:
    return IssueRecord(
        issue=str(aissue.name),
        feature=stored_label(aissue.feature) if aissue.feature else "",
        metric=_function_name(aissue.metric),
        metric_value=_plain(aissue.metric_value),
        measure=_function_name(aissue.measure),
        measure_value=_plain(aissue.measure_value),
        segment=segment_by_name.get(str(aissue.segment)),
        lower_threshold=_stored_bound(aissue.threshold[0]),
        upper_threshold=_stored_bound(aissue.threshold[1]),
        value="" if aissue.value is None else str(aissue.value),
        record="" if aissue.record is None else str(aissue.record),
    )


def create_issue_record(segments: List[SegmentRecord], aissue: Issue) -> IssueRecord:
    """A new issue record, linked to the first segment record named like the issue's segment."""
    return _issue_record(_segment_records_by_name(segments), aissue)


def create_issueaggregate_record(aissue_aggregate: IssueAggregate) -> IssueAggregateRecord:
    """A new aggregate-issue record; its `params` list the aggregate's features in ascending order (a set's
    order would follow the process's hash seed)."""
    return IssueAggregateRecord(
        issue_name=str(aissue_aggregate.name),
        feature_count=len(aissue_aggregate.features),
        segment_count=len(aissue_aggregate.segments),
        issues_tested_count=_plain(aissue_aggregate.total_issues_tested),
        issues_found_count=_plain(aissue_aggregate.issues_found),
        metric=_function_name(aissue_aggregate.metric),
        measure=_function_name(aissue_aggregate.measure),
        lower_threshold=_plain(aissue_aggregate.threshold[0]),
        upper_threshold=_plain(aissue_aggregate.threshold[1]),
        params=sorted_labels(aissue_aggregate.features),
    )


# ------------------------------------------------------------------ scans


def _next_scan_name(session, snapshot_id) -> str:
    """The name of the snapshot's next scan ("Scan 3": one more than its scans, or the first number
    above that no scan of it holds), counted once no other writer can add one.

    A SQLite file's write transaction holds the whole database already; on a server the snapshot's row
    is locked until the transaction ends (a lock that leaves the references to the row free).
    """
    session.query(SnapshotRecord.id).filter_by(id=snapshot_id).with_for_update(key_share=True).first()
    names = [name for (name,) in session.query(ScanRecord.name).filter_by(snapshot_id=snapshot_id)]
    number = len(names) + 1
    while f"Scan {number}" in names:  # a scan removed by hand left its number to a later one
        number += 1
    return f"Scan {number}"


def scan_started(snapshot, scan_ref: dict, scan_type) -> None:
    """A scan has started: store its record in state STARTED and hand it back under "scan".

    A start that failed may still have been stored (the answer to its COMMIT lost, and what became of it
    unknown), and one that an interrupt came through as it committed may have been stored: its record is
    closed FAILED later, if it exists. One that stored nothing leaves nothing.
    """
    scan_id = new_id()
    try:
        _store_started_scan(snapshot, scan_ref, scan_type, scan_id)
    except DatabaseUnavailableError as error:
        if error.maybe_stored:
            _close_later(scan_id, _error_text(error))
        raise
    except BaseException as interrupt:
        if not isinstance(interrupt, Exception) and write_stored(interrupt) is not False:
            _close_later(scan_id, _error_text(interrupt))
        raise


@_writes_records
def _store_started_scan(snapshot, scan_ref: dict, scan_type, scan_id: str) -> None:
    session = get_session()
    kind = get_or_store(session, ScanTypeRecord, name=scan_type.value)
    record = ScanRecord(
        id=scan_id,
        name=_next_scan_name(session, snapshot.id),
        snapshot_id=snapshot.id,
        start_time=utcnow(),
        status=ScanStatus.STARTED,
        type=kind,
    )
    clock = database_clock()
    if clock is not None:  # the database's clock orders the scans of every machine alike
        record.created = clock
    try:
        with session.begin_nested():
            session.add(record)
    except IntegrityError as error:  # the name counted is held by a scan this transaction cannot see
        raise_unless_seen(session, error)

    def stored() -> None:
        scan_ref["scan"] = record
        handle_event(Events.DB_RECORD_CREATED, record)

    after_commit(stored)


def _pipeline_segment_records(segments: List[Segment]) -> List[SegmentRecord]:
    """The segment records of one pipeline, each linked to the record of its parent segment.

    A parent is the first segment of the same pipeline whose raw business rule is the segment's
    parent rule; records are found by business rule, the later of two equal rules winning.
    """
    records = [create_segment_record(segment) for segment in segments]
    by_rule = {segment.business_rule: record for segment, record in zip(segments, records)}
    first_by_raw_rule = {}
    for segment in segments:
        first_by_raw_rule.setdefault(segment.raw_business_rule, segment)
    for segment in segments:
        rule = segment.parent_segment_business_rule
        parent = None if rule is None else first_by_raw_rule.get(rule)
        by_rule[segment.business_rule].parent = None if parent is None else by_rule[parent.business_rule]
    return records


def _metric_records(pipeline: Pipeline) -> List[MetricRecord]:
    records = [
        MetricRecord(name=name, value=_plain(value))
        for name, value in pipeline.store.get("metrics", {}).items()
    ]
    for metric_type in METRIC_TYPES:
        records.extend(create_metric_record(entry) for entry in get_metric_from_pipeline(pipeline, metric_type))
    return records


def _scan_configuration(scan_function: Optional[str]) -> Any:
    details = get_function_config() if scan_function is not None else None
    return get_config() if details is None else details


@_writes_records
def scan_finished(_, scan_record: ScanRecord, pipelines: List[Pipeline], scan_function: Optional[str] = None) -> None:
    """A scan has finished. Record the results

    A scan whose record is no longer in the database (its start lost with a server that failed over to a
    standby that had not received it) raises `DatabaseUnavailableError`, storing nothing.
    """
    session = get_session()
    _refuse_lost_start(session, scan_record)
    scan_record.end_time = utcnow()
    failed = [pipeline for pipeline in pipelines if pipeline.state != PipelineState.COMPLETE]
    scan_record.status = ScanStatus.FAILED if failed else ScanStatus.COMPLETED
    # The findings lists themselves, whatever each pipeline's state: a failed scan keeps what it found, and the
    # getters refuse a pipeline that has not run.
    with session.no_autoflush:
        segments = []
        for pipeline in pipelines:
            segments.extend(_pipeline_segment_records(pipeline.segments))
        segment_by_name = _segment_records_by_name(segments)
        findings = list(segments)
        for pipeline in pipelines:
            findings.extend(_metric_records(pipeline))
            findings.extend(_issue_record(segment_by_name, issue) for issue in pipeline.issues)
            findings.extend(create_issueaggregate_record(aggregate) for aggregate in pipeline.aggregate_issues)
        # Linked from their side: a new scan has no findings yet, so its collections are not read first.
        for finding in findings:
            finding.scan = scan_record
        session.add_all(findings)
        session.add(ScanConfigRecord(scan_id=scan_record.id, config=_scan_configuration(scan_function)))
    _store(session, scan_record)


def _refuse_lost_start(session, scan_record: ScanRecord) -> None:
    """Raise `DatabaseUnavailableError` where the scan's record, stored as the scan started, is no longer in
    the database; otherwise it is locked, and read again, for its end."""
    scan_id = sa_inspect(scan_record).identity[0]
    if session.get(ScanRecord, scan_id, populate_existing=True, with_for_update=True) is not None:
        return
    raise get_store().unavailable(
        f"the record of the scan {scan_id}, stored as the scan started, is no longer in the database (a failover "
        "to a standby that had not received it loses it with the old primary), so what became of the scan "
        "cannot be recorded, and nothing it found is stored",
        "Run the scan again")


def _error_text(error: BaseException) -> str:
    """The error as a scan's log shows it: its type, then its message when it has one."""
    message = str(error)
    return f"{type(error).__name__}: {message}" if message else type(error).__name__


def scan_failed(_, scan_record: ScanRecord, error: BaseException) -> None:
    """A scan has failed: close its record as FAILED with its end time and the error in its log.

    Nothing the scan found is stored: its pipelines may have stopped halfway. A record that cannot be
    closed now (the database stays locked, say, or an interrupt came before its closing was stored) is
    closed by the process's next use of the database.
    """
    # The key as the session holds it: the record's columns may be expired, and the database gone.
    scan_id, log_text = sa_inspect(scan_record).identity[0], _error_text(error)
    try:
        _write_failed_scan(scan_id, log_text)
    except BaseException as failure:
        if isinstance(failure, Exception) or write_stored(failure) is not True:  # an interrupt may have come first
            _close_later(scan_id, log_text)
        raise


def _close_later(scan_id: str, log_text: str) -> None:
    """Close the scan ``scan_id`` FAILED with ``log_text`` by the process's next use of the database."""
    write_later(("failed scan", scan_id), lambda: _write_failed_scan(scan_id, log_text))


@in_write_transaction
@_rolls_back_on_error
def _write_failed_scan(scan_id: str, log_text: str) -> None:
    session = get_session()
    record = session.get(ScanRecord, scan_id)
    if record is None or record.status != ScanStatus.STARTED:
        return
    record.end_time = utcnow()
    record.status = ScanStatus.FAILED
    record.log = log_text
    _store(session, record)


# ------------------------------------------------------------------ dashboard push and subscription


@_reads_records
def push_content_to_dashboard(record) -> None:
    saas.submit_record_to_dashboard(record)


def register_db_handlers() -> None:
    """Subscribe the record-keeping handlers to their events; subscribing again adds nothing."""
    subscriptions = [
        (Events.PROJECT_CREATED, store_created_project),
        (Events.PROJECT_UPDATED, store_updated_project),
        (Events.PROJECT_KPIS_UPDATED, store_updated_kpis),
        (Events.DB_RECORD_CREATED, push_content_to_dashboard),
        (Events.VALIDATE_PERMISSIONS_TO_RUN_PIPELINE, validate_permissions_to_run_pipeline),
        # The snapshot's own record last: a snapshot whose chart summary or data profile fails is refused
        # to its caller, and so is never stored (the derived records kept meanwhile are the datasets').
        (Events.SNAPSHOT_CREATED, record_distributions),
        (Events.SNAPSHOT_CREATED, record_dataprofile),
        (Events.SNAPSHOT_CREATED, store_created_snapshot),
        (Events.SCAN_STARTED, scan_started),
        (Events.SCAN_FINISHED, scan_finished),
        (Events.SCAN_FAILED, scan_failed),
        (Events.SUMMARY_CREATED, push_content_to_dashboard),
        (Events.DATA_PROFILE_CREATED, push_content_to_dashboard),
        (Events.DATASET_CREATED, store_created_dataset),
    ]
    for event, handler in subscriptions:
        register_handler(event, handler)
