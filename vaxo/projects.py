"""User projects: named containers of snapshots, found locally and on the dashboard, or created.

A project never writes a record itself: a new one raises PROJECT_CREATED, and the record keeping
stores it and gives it its `id` before the constructor returns; changing its name or selection
criteria raises PROJECT_UPDATED. Projects are equal when their names are equal. Listing reads the
local project records (those marked deleted left out) and, while a dashboard login is in force, the
dashboard's project list: a local project wins over a dashboard one of the same name, and a
dashboard entry without a text id and name is skipped with a warning.
"""
from typing import Any, List, Optional

import pandas as pd

from vaxo.charting import generate_summary_histograms
from vaxo.datasets import SimpleDatasetBuilder
from vaxo.db.events import Events, handle_event
from vaxo.db.models import Project as ProjectRecord, get_session
from vaxo.saas import valid_dashboard_entries
from vaxo.saas.fetch import fetch_item
from vaxo.snapshots import SnapshotManager

__all__ = ["open", "get_all_projects"]

# KPI keys every project holds, with their defaults (a list default is a new list per project)
_KPI_DEFAULTS = (
    ("nr_issues_found", 0),
    ("nr_issues_tested", 0),
    ("nr_pipelines_run", 0),
    ("types_pipeline_run", list),
    ("data_pipeline_kpis", list),
    ("debias_pipeline_kpis", list),
    ("percentage_fn_privileged", 0),
    ("percentage_fn_unprivileged", 0),
    ("diff_priv_unpriv_due_mislabel", 0),
    ("additional_good_customers_potential_gain", 0),
    ("decrease_in_diff_priv_unpriv_due_mislabel", 0),
    ("decrease_in_nr_customers_mislabeled_due_bias", 0),
    ("percentage_capture_additional_good_customers", 0),
)


def _with_kpi_defaults(kpis: Optional[dict]) -> dict:
    """The given non-empty mapping itself, completed in place, or a new one; missing keys get defaults."""
    kpis = kpis if kpis else {}
    for key, default in _KPI_DEFAULTS:
        if key not in kpis:
            kpis[key] = default() if callable(default) else default
    return kpis


class Project:
    """A named project of snapshots."""

    def __init__(self, name: str, _id: Optional[str] = None, _kpis: Optional[dict] = None,
                 selection_criteria: Optional[str] = None):
        self._name = name
        self.id = _id
        self.snapshots = SnapshotManager(self)
        self.run_validated = False
        self.kpis = _with_kpi_defaults(_kpis)
        self._selection_criteria = selection_criteria
        if _id is None:
            handle_event(Events.PROJECT_CREATED, self)

    @property
    def name(self) -> str:
        return self._name

    @name.setter
    def name(self, new_value: str) -> None:
        if new_value != self._name:
            self._name = new_value
            handle_event(Events.PROJECT_UPDATED, self)

    @property
    def selection_criteria(self) -> Optional[str]:
        return self._selection_criteria

    @selection_criteria.setter
    def selection_criteria(self, new_value: Optional[str]) -> None:
        if new_value != self._selection_criteria:
            self._selection_criteria = new_value
            handle_event(Events.PROJECT_UPDATED, self)

    @classmethod
    def from_record(cls, record: ProjectRecord) -> "Project":
        return cls(record.name, _id=record.id, selection_criteria=record.selection_criteria)

    @classmethod
    def from_json(cls, record: dict) -> "Project":
        return cls(record["name"], _id=record["id"])

    def _get_project_record(self, session) -> Optional[ProjectRecord]:
        return session.get(ProjectRecord, self.id) if self.id else None

    def get_initial_pipeline(self) -> None:
        return None

    def get_final_pipeline(self) -> None:
        return None

    def submit_data_summary(self, data: pd.DataFrame) -> None:
        """Store the histogram summary of a frame (its last column taken as the target)."""
        dataset = SimpleDatasetBuilder.from_dataframe(data).build()
        generate_summary_histograms(dataset)

    def __eq__(self, o: Any) -> bool:
        if not isinstance(o, Project):
            return False
        return self.name == o.name

    def __hash__(self) -> int:
        return hash(self._name)

    def __repr__(self) -> str:
        return f'<VAXO:Project [{self.id}] "{self.name}">'

    def _repr_html_(self) -> str:
        return f"\n<h3>{self.name}</h3>\n<p>Project ID: {self.id}</p>\n"


def get_all_projects() -> List[Project]:
    """The local projects (deleted ones left out) and, while logged in, the dashboard's others."""
    session = get_session()
    projects = {}
    for record in session.query(ProjectRecord).filter(ProjectRecord.deleted.isnot(True)):
        projects.setdefault(Project.from_record(record), None)
    remote = fetch_item("/api/sync/project", "projects", [])
    for entry in valid_dashboard_entries(remote, "project"):
        projects.setdefault(Project.from_json(entry), None)
    return list(projects)


def open(name: str, create_if_missing: bool = True) -> Project:
    """The project named ``name``, local or on the dashboard; a new one when none exists."""
    for project in get_all_projects():
        if project.name == name:
            return project
    if create_if_missing:
        return Project(name)
    raise FileNotFoundError(f"No existing project '{name}'")
