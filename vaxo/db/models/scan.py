"""Information and results about a scan.

A scan row is one run of one scan method on a snapshot; its kind is a shared
"scantype" row named by a ``ScanType_`` display text, one row per kind. Its findings (segments,
issues, aggregate issues, metrics) and its configuration hang below it and are
saved with it. ``status`` is stored by member name ("STARTED", "COMPLETED",
"FAILED"). The four counts of an aggregate are whole numbers held as floats.
"""
import enum

from sqlalchemy import (
    JSON, TIMESTAMP, Column, DateTime, Enum, Float, ForeignKey, Integer, String,
)
from sqlalchemy.orm import relationship

from .base import Base, short_id_column, utcnow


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
    name = Column(String)
    created = Column(TIMESTAMP, default=utcnow)
    modified = Column(TIMESTAMP, onupdate=utcnow)
    snapshot_id = Column(String, ForeignKey("snapshot.id"))
    start_time = Column(DateTime)
    end_time = Column(DateTime)
    status = Column(Enum(ScanStatus))
    log = Column(String)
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


class ScanConfig(Base):
    """The configuration a scan ran with"""

    __tablename__ = "scanconfig"

    id = short_id_column()
    scan_id = Column(String, ForeignKey("scan.id"))
    config = Column(JSON)


class ScanType(Base):
    """A kind of scan"""

    __tablename__ = "scantype"

    id = Column(Integer, primary_key=True)
    # One row per kind, kept by the unique index "ix_scantype_name".
    name = Column(String, unique=True, index=True)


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
    scan_id = Column(String, ForeignKey("scan.id"))
    segment_id = Column(String, ForeignKey("segment.id"))
    issue = Column(String)
    feature = Column(String)
    metric = Column(String)
    metric_value = Column(Float)
    measure = Column(String)
    measure_value = Column(Float)
    lower_threshold = Column(Float)
    upper_threshold = Column(Float)
    value = Column(String)
    record = Column(String)

    scan = relationship("Scan", backref="issues")
    segment = relationship("Segment")


class IssueAggregate(Base):
    """Aggregate of same type of issues found during a scan"""

    __tablename__ = "issueaggregate"

    id = short_id_column()
    scan_id = Column(String, ForeignKey("scan.id"))
    issue_name = Column(String)
    feature_count = Column(Float)
    segment_count = Column(Float)
    issues_tested_count = Column(Float)
    issues_found_count = Column(Float)
    metric = Column(String)
    measure = Column(String)
    lower_threshold = Column(Float)
    upper_threshold = Column(Float)
    scan = relationship("Scan", backref="issuesaggregate")
    params = Column(JSON)


class Segment(Base):
    """Segments associated with issues"""

    __tablename__ = "segment"

    id = short_id_column()
    scan_id = Column(String, ForeignKey("scan.id"))
    name = Column(String)
    business_rule = Column(String)
    volume = Column(Float)
    volume_percent_total = Column(Float)
    parent_id = Column(String, ForeignKey("segment.id"), nullable=True)
    metric_tag = Column(String)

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
    scan_id = Column(String, ForeignKey("scan.id"))
    name = Column(String)
    value = Column(Float)
    privileged = Column(Float)
    unprivileged = Column(Float)

    scan = relationship("Scan", backref="metrics")
