"""Define database records within the library.

Each record module declares its class under the plain singular name of the
thing it stores (``Project``, ``Scan``, ``User``), the name by which relations
name their targets; table names are plain lower-case words ("project").
Modules that also handle the user-facing class of the same name import the
record under an alias with the suffix ``Record``
(``from vaxo.db.models import Project as ProjectRecord``). The session module
is loaded last: opening the database builds on every record class.
"""
from .base import Base
from .charting import ChartSubmission, DataFeatureProfile
from .config import Config
from .contributor import Contributor
from .data import Data, DataConfig
from .model import Model
from .migration import Migration
from .project import Project, ProjectKpis
from .scan import Scan, ScanType, Metric, ScanStatus, Issue, IssueAggregate, Segment, ScanConfig
from .schemaversion import SchemaVersion
from .snapshot import Snapshot
from .user import User
from .session import get_session, get_engine, get_session_factory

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
    "ProjectKpis",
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
