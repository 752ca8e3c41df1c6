"""Define database records within the library.

The record classes carry the suffix ``Record`` (``ProjectRecord``), which
tells these models from the matching data objects of the library; the table
names stay plain ("project"). This package also exports every record under its
plain name (``Project``), the names listed in ``__all__``.
"""
from .base import Base
from .charting import ChartSubmissionRecord, DataFeatureProfileRecord
from .config import ConfigRecord
from .contributor import ContributorRecord
from .data import DataConfigRecord, DataRecord
from .model import ModelRecord
from .migration import MigrationRecord
from .project import ProjectRecord
from .scan import (
    IssueAggregateRecord,
    IssueRecord,
    MetricRecord,
    ScanConfigRecord,
    ScanRecord,
    ScanStatus,
    ScanTypeRecord,
    SegmentRecord,
)
from .schemaversion import SchemaVersionRecord
from .snapshot import SnapshotRecord
from .user import UserRecord
from .session import get_engine, get_session, get_session_factory

ChartSubmission = ChartSubmissionRecord
DataFeatureProfile = DataFeatureProfileRecord
Config = ConfigRecord
Contributor = ContributorRecord
Data = DataRecord
DataConfig = DataConfigRecord
Model = ModelRecord
Migration = MigrationRecord
Project = ProjectRecord
Scan = ScanRecord
ScanType = ScanTypeRecord
Metric = MetricRecord
Issue = IssueRecord
IssueAggregate = IssueAggregateRecord
Segment = SegmentRecord
ScanConfig = ScanConfigRecord
SchemaVersion = SchemaVersionRecord
Snapshot = SnapshotRecord
User = UserRecord

__all__ = [
    "Base",
    "ChartSubmission",
    "DataFeatureProfile",
    "Config",
    "Contributor",
    "Data",
    "DataConfig",
    "Issue",
    "IssueAggregate",
    "Metric",
    "Migration",
    "Model",
    "Project",
    "Scan",
    "ScanStatus",
    "ScanConfig",
    "ScanType",
    "SchemaVersion",
    "Segment",
    "Snapshot",
    "User",
    "get_engine",
    "get_session",
    "get_session_factory",
]
