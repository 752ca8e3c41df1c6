"""Information and results about a scan.

A scan row is one run of one scan method on a snapshot; its kind is a shared
"scantype" row named by a ``ScanType_`` display text, one row per kind. Its findings (segments,
issues, aggregate issues, metrics) and its configuration hang below it and are
saved with it. ``status`` is stored by member name ("STARTED", "COMPLETED",
"FAILED"); its ``name`` ("Scan 3") is unique within its snapshot. The four counts of an aggregate are whole numbers held as floats.
"""
import enum

from sqlalchemy import (
    JSON, TIMESTAMP, Column, DateTime, Enum, ForeignKey, Integer,
)
from sqlalchemy.orm import relationship

from .base import Base, short_id_column, utcnow
from .columns import StoredFloat, StoredText, unique_key


class ScanStatus(enum.Enum):
    """An indicator of scan state"""

    STARTED = "started"
    COMPLETED = "completed"
    FAILED = "failed"


class Scan(Base):
    """A scan of a snapshot"""

    __tablename__ = "scan"

    id = short_id_column()
    scantype_id = Column(Integer, ForeignKey("scantype.id"))
    name = Column(StoredText)
    created = Column(TIMESTAMP, default=utcnow)
    modified = Column(TIMESTAMP, onupdate=utcnow)
    snapshot_id = Column(StoredText, ForeignKey("snapshot.id"))
    start_time = Column(DateTime)
    end_time = Column(DateTime)
    status = Column(Enum(ScanStatus, native_enum=False))
    log = Column(StoredText)
    meta = Column(JSON)

    snapshot = relationship("Snapshot", back_populates="scans")
    type = relationship("ScanType")
    config = relationship("ScanConfig", uselist=False)

    @property
    def duration(self) -> float:
        """Seconds from start to end, or the integer 0 while either is unset."""
        if not self.start_time or not self.end_time:
            return 0
        return (self.end_time - self.start_time).total_seconds()


# Scan names are unique within their snapshot. Databases that held repeated names before are left
# without the index (see `vaxo.db.migrate`).
SCAN_NAME_INDEX = "ix_scan_snapshot_name"
unique_key(Scan.__table__, SCAN_NAME_INDEX, ["snapshot_id", "name"])


class ScanConfig(Base):
    """The configuration a scan ran with"""

    __tablename__ = "scanconfig"

    id = short_id_column()
    scan_id = Column(StoredText, ForeignKey("scan.id"))
    config = Column(JSON)


class ScanType(Base):
    """A kind of scan"""

    __tablename__ = "scantype"

    id = Column(Integer, primary_key=True)
    # One row per kind, kept by the unique index "ix_scantype_name".
    name = Column(StoredText, unique=True, index=True)


class ScanType_(enum.Enum):
    """The kinds of scan; a member's value is its display text."""

    ACCURACY_METRICS_RCA = "ACCURACY METRICS RCA"
    ACCURACY_METRICS = "ACCURACY METRICS"
    BIAS_METRICS_RCA = "BIAS METRICS RCA"
    BIAS_METRICS = "BIAS METRICS"
    BIAS_SOURCES = "BIAS SOURCES"
    CONCEPT_DRIFT_METRICS_RCA = "CONCEPT DRIFT METRICS RCA"
    CONCEPT_DRIFT_METRICS = "CONCEPT DRIFT METRICS"
    DATA_ISSUES = "DATA ISSUES"
    DRIFT_METRICS_RCA = "DRIFT METRICS RCA"
    DRIFT_METRICS = "DRIFT METRICS"
    LEAKAGE_SOURCES = "LEAKAGE SOURCES"


_CATEGORIES = {
    ScanType_.ACCURACY_METRICS_RCA: "Accuracy",
    ScanType_.ACCURACY_METRICS: "Accuracy",
    ScanType_.BIAS_METRICS_RCA: "Bias",
    ScanType_.BIAS_METRICS: "Bias",
    ScanType_.BIAS_SOURCES: "Bias",
    ScanType_.CONCEPT_DRIFT_METRICS_RCA: "Drift",
    ScanType_.CONCEPT_DRIFT_METRICS: "Drift",
    ScanType_.DATA_ISSUES: "Data",
    ScanType_.DRIFT_METRICS_RCA: "Drift",
    ScanType_.DRIFT_METRICS: "Drift",
    ScanType_.LEAKAGE_SOURCES: "Leakage",
}

# Display text -> category, in member order.
SCAN_TYPE_MAP = {kind.value: _CATEGORIES[kind] for kind in ScanType_}


class Issue(Base):
    """Issues found during a scan"""

    __tablename__ = "issue"

    id = short_id_column()
    scan_id = Column(StoredText, ForeignKey("scan.id"))
    segment_id = Column(StoredText, ForeignKey("segment.id"))
    issue = Column(StoredText)
    feature = Column(StoredText)
    metric = Column(StoredText)
    metric_value = Column(StoredFloat)
    measure = Column(StoredText)
    measure_value = Column(StoredFloat)
    lower_threshold = Column(StoredFloat)
    upper_threshold = Column(StoredFloat)
    value = Column(StoredText)
    record = Column(StoredText)

    scan = relationship("Scan", backref="issues")
    segment = relationship("Segment")


class IssueAggregate(Base):
    """Aggregate of same type of issues found during a scan"""

    __tablename__ = "issueaggregate"

    id = short_id_column()
    scan_id = Column(StoredText, ForeignKey("scan.id"))
    issue_name = Column(StoredText)
    feature_count = Column(StoredFloat)
    segment_count = Column(StoredFloat)
    issues_tested_count = Column(StoredFloat)
    issues_found_count = Column(StoredFloat)
    metric = Column(StoredText)
    measure = Column(StoredText)
    lower_threshold = Column(StoredFloat)
    upper_threshold = Column(StoredFloat)
    scan = relationship("Scan", backref="issuesaggregate")
    params = Column(JSON)


class Segment(Base):
    """Segments associated with issues"""

    __tablename__ = "segment"

    id = short_id_column()
    scan_id = Column(StoredText, ForeignKey("scan.id"))
    name = Column(StoredText)
    business_rule = Column(StoredText)
    volume = Column(StoredFloat)
    volume_percent_total = Column(StoredFloat)
    parent_id = Column(StoredText, ForeignKey("segment.id"), nullable=True)
    metric_tag = Column(StoredText)

    parent = relationship("Segment", remote_side=[id], backref="children")
    scan = relationship("Scan", backref="segments")

    def __repr__(self) -> str:
        return (
            f"<Segment {self.id}: {self.scan_id} {self.business_rule} "
            f"{self.volume_percent_total}>"
        )


class Metric(Base):
    """Metric Results"""

    __tablename__ = "metric"

    id = short_id_column()
    scan_id = Column(StoredText, ForeignKey("scan.id"))
    name = Column(StoredText)
    value = Column(StoredFloat)
    privileged = Column(StoredFloat)
    unprivileged = Column(StoredFloat)

    scan = relationship("Scan", backref="metrics")
