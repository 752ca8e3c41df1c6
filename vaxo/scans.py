"""Objects to represent scan results to the end user

Stored scans read back from the local database as immutable values: a `Scan` with its `Segment`s,
`Issue`s and per-kind `Aggregate`s. They only read: the record keeping writes the records when a scan
announces its end. A scan's `type` is the display text of its kind ("DATA ISSUES"); the counts of an
aggregate are floats, as stored. These `Segment` and `Issue` are views of stored findings, not the
live records a pipeline reports (`vaxo.pipeline_output`).
"""
import dataclasses
import datetime
from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Type, TypeVar

from vaxo.db.models import Scan as ScanRecord, ScanStatus

__all__ = ["Segment", "Issue", "Aggregate", "Scan", "populate_record"]

RecordView = TypeVar("RecordView")


def populate_record(record_type: Type[RecordView], record: Any, **extra_properties: Any) -> RecordView:
    """A ``record_type`` value of the record's same-named attributes; ``extra_properties`` take their place."""
    values = {
        item.name: getattr(record, item.name)
        for item in dataclasses.fields(record_type)
        if item.name not in extra_properties
    }
    values.update(extra_properties)
    return record_type(**values)


@dataclass(frozen=True)
class Segment:
    """A stored segment of a scan; `metric_tag` holds its tags as ":a:b:"."""

    name: str
    business_rule: str
    volume: float
    volume_percent_total: float
    metric_tag: str


@dataclass(frozen=True)
class Issue:
    """A stored issue of a scan."""

    issue: str
    feature: str
    metric: str
    metric_value: float
    measure: str
    measure_value: float
    lower_threshold: float
    upper_threshold: float
    value: str
    record: str


@dataclass(frozen=True)
class Aggregate:
    """The stored totals of one issue kind in a scan."""

    issue_name: str
    feature_count: float
    segment_count: float
    issues_tested_count: float
    issues_found_count: float
    metric: str
    measure: str
    lower_threshold: float
    upper_threshold: float


@dataclass(frozen=True)
class Scan:
    """A stored scan with its findings; `end_time` and `modified` are None until it has finished."""

    id: str
    name: str
    created: datetime.datetime
    modified: Optional[datetime.datetime]
    start_time: datetime.datetime
    end_time: Optional[datetime.datetime]
    status: ScanStatus
    log: Optional[str]
    meta: Optional[Dict[Any, Any]]
    type: str
    segments: List[Segment]
    issues: List[Issue]
    aggregates: List[Aggregate]

    @classmethod
    def from_record(cls, scan_record: ScanRecord) -> "Scan":
        """The scan of a stored record, with its kind's display text and its related findings."""
        return populate_record(
            cls,
            scan_record,
            type=scan_record.type.name,
            segments=[populate_record(Segment, record) for record in scan_record.segments],
            issues=[populate_record(Issue, record) for record in scan_record.issues],
            aggregates=[populate_record(Aggregate, record) for record in scan_record.issuesaggregate],
        )
