"""User projects: named containers of snapshots, found locally and on the dashboard, or created.

A project never writes a record itself: a new one raises PROJECT_CREATED, and the record keeping
stores it and gives it its `id` before the constructor returns; changing its name or selection
criteria raises PROJECT_UPDATED. Projects are equal when their names are equal, and a name belongs
to one stored project: a new project named like a stored one takes that one's record and `id`, and
a rename to a name that another project holds is refused. Listing reads the
local project records (those marked deleted left out) and, while a dashboard login is in force, the
dashboard's project list: a local project wins over a dashboard one of the same name, and a
dashboard entry without a text id and name, or with the id of a local project of another name, is
skipped with a warning (work in it would change that local project). A project's name is a text.

KPIs: a project keeps running totals of the pipeline runs reported to it with `update_kpis`, the
KPI mappings of those runs, and its initial and final business KPIs. The initial KPIs come from the
data (baseline) run whose gap between the groups' false-negative shares is the largest reported, the
final ones from the debias run whose decrease of that gap is the largest (a later equal one wins);
`get_initial_pipeline` and `get_final_pipeline` give the pipelines reported with those runs. Every
update is announced with PROJECT_KPIS_UPDATED and stored by the record keeping; a project rebuilt from
its record starts from the default KPIs.
"""
import json
import logging
from typing import Any, List, Mapping, Optional, Sequence

import numpy as np
import pandas as pd

from vaxo._declarations import of_kind
from vaxo._validation import (TRUTH_VALUE, check_frame, check_storable_text, checks_arguments, name_list_check,
                              number_check, or_none, shown, unchecked)
from vaxo.charting import generate_summary_histograms
from vaxo.datasets import SimpleDatasetBuilder
from vaxo.db.events import Events, handle_event
from vaxo.db.models import Project as ProjectRecord, get_session
from vaxo.db.models.session import in_read_transaction
from vaxo.saas import valid_dashboard_entries
from vaxo.saas.fetch import fetch_item
from vaxo.snapshots import SnapshotManager

__all__ = ["open", "get_all_projects"]

log = logging.getLogger(__name__)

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


# The KPIs copied from a data run's and from a debias run's KPI mapping, in copying order.
_INITIAL_KPIS = (
    "percentage_fn_privileged",
    "percentage_fn_unprivileged",
    "diff_priv_unpriv_due_mislabel",
    "additional_good_customers_potential_gain",
)
_FINAL_KPIS = (
    "decrease_in_diff_priv_unpriv_due_mislabel",
    "decrease_in_nr_customers_mislabeled_due_bias",
    "percentage_capture_additional_good_customers",
)
# The KPI that decides whether a run's KPIs replace the project's (a larger or equal value does).
_INITIAL_DECIDER = "diff_priv_unpriv_due_mislabel"
_FINAL_DECIDER = "decrease_in_diff_priv_unpriv_due_mislabel"
_COUNTS = ("nr_pipelines_run", "nr_issues_found", "nr_issues_tested")


def _check_run_kpis(run_kpis: Optional[Mapping], keys: Sequence[str], argument: str) -> None:
    if not run_kpis:
        return
    if not isinstance(run_kpis, Mapping):
        raise TypeError(f"The '{argument}' argument must be a mapping of KPIs. Got {run_kpis!r} instead.")
    for key in keys:
        if key not in run_kpis:
            raise KeyError(key)


def _json_value(value: Any) -> Any:
    """NumPy scalars as the Python numbers JSON writes; anything else JSON cannot write is refused."""
    if isinstance(value, np.generic):
        return value.item()
    raise TypeError(f"Object of type {type(value).__name__} is not JSON serializable")


def _with_kpi_defaults(kpis: Optional[dict]) -> dict:
    """The given non-empty mapping itself, completed in place, or a new one; missing keys get defaults."""
    kpis = kpis if kpis else {}
    for key, default in _KPI_DEFAULTS:
        if key not in kpis:
            kpis[key] = default() if callable(default) else default
    return kpis


@of_kind("text", storable=True)
def _checked_name(value, argument: str = "name", expected: str = "a text") -> str:
    """The value of a text the project record keeps (its name); refused unless it is a text that UTF-8 can
    write: the record store keeps UTF-8 texts, and would keep another value as its text, as NULL or not at all."""
    if not isinstance(value, str):
        raise TypeError(f"The '{argument}' argument must be {expected}. Got {shown(value)} instead.")
    return check_storable_text(value, argument)


# The checks of a project's record and of its report of pipeline runs.
_COUNT = or_none(number_check("a whole number of at least 0", minimum=0, whole=True))


@of_kind("mapping", of="KPIs")
def _check_initial_kpis(value, name) -> None:
    _check_run_kpis(value, _INITIAL_KPIS, name)


@of_kind("mapping", of="KPIs")
def _check_final_kpis(value, name) -> None:
    _check_run_kpis(value, _FINAL_KPIS, name)


class Project:
    """A named project of snapshots."""

    @checks_arguments(name=_checked_name, _id=unchecked("the id of its record"),
                      _kpis=unchecked("the KPIs of its record"), selection_criteria=unchecked(
                          "the selection criteria of its record, which the property refuses but a text to set"))
    def __init__(self, name: str, _id: Optional[str] = None, _kpis: Optional[dict] = None,
                 selection_criteria: Optional[str] = None):
        self._name = check_storable_text(name, "name")
        self.id = _id
        self.snapshots = SnapshotManager(self)
        self.run_validated = False
        self.kpis = _with_kpi_defaults(_kpis)
        self._selection_criteria = selection_criteria
        # The pipelines reported with the runs whose KPIs are the project's initial and final ones.
        self._initial_pipeline = None
        self._final_pipeline = None
        self._has_initial_kpis = False
        self._has_final_kpis = False
        if _id is None:
            handle_event(Events.PROJECT_CREATED, self)

    @property
    def name(self) -> str:
        return self._name

    @name.setter
    @checks_arguments(name=_checked_name)
    def name(self, name: str) -> None:
        new_value = name
        if new_value != self._name:
            old_value, self._name = self._name, new_value
            try:
                handle_event(Events.PROJECT_UPDATED, self)
            except BaseException:
                # A refused name (another project holds it) leaves the project as it was.
                self._name = old_value
                raise

    @property
    def selection_criteria(self) -> Optional[str]:
        return self._selection_criteria

    @selection_criteria.setter
    @checks_arguments(selection_criteria=or_none(of_kind("text", storable=True)(
        lambda value, name: _checked_name(value, name, "a text, or None"))))
    def selection_criteria(self, selection_criteria: Optional[str]) -> None:
        new_value = selection_criteria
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

    def get_initial_pipeline(self) -> Any:
        """The pipeline reported with the data run whose KPIs are the project's initial ones, or None."""
        return self._initial_pipeline

    def get_final_pipeline(self) -> Any:
        """The pipeline reported with the debias run whose KPIs are the project's final ones, or None."""
        return self._final_pipeline

    @checks_arguments(types_pipeline_run=or_none(name_list_check("pipeline kinds", kept=True)),
                      nr_pipelines_run=_COUNT, nr_issues_found=_COUNT, nr_issues_tested=_COUNT,
                      data_pipeline_kpis=_check_initial_kpis, debias_pipeline_kpis=_check_final_kpis,
                      pipeline_object=unchecked("the pipeline reported with the runs (one with assign_final beside "
                                                "debias KPIs)"))
    def update_kpis(
        self,
        types_pipeline_run: Optional[List[str]] = None,
        nr_pipelines_run: Optional[int] = None,
        nr_issues_found: Optional[int] = None,
        nr_issues_tested: Optional[int] = None,
        data_pipeline_kpis: Optional[Mapping[str, Any]] = None,
        debias_pipeline_kpis: Optional[Mapping[str, Any]] = None,
        pipeline_object: Any = None,
    ) -> None:
        """Report pipeline runs: add their kinds and counts, keep their KPI mappings, update the business KPIs.

        A data run's KPIs (``data_pipeline_kpis``) become the initial KPIs when there are none yet or
        their gap ("diff_priv_unpriv_due_mislabel") is at least the project's; a debias run's KPIs
        (``debias_pipeline_kpis``) become the final KPIs when there are none yet or their decrease of
        the gap is at least the project's, and then ``pipeline_object.assign_final()`` is called.
        ``pipeline_object`` is the pipeline reported with the runs (required with a debias run).
        Arguments that are None, empty or 0 change nothing. The input is checked before anything
        changes.
        """
        if debias_pipeline_kpis and not callable(getattr(pipeline_object, "assign_final", None)):
            raise TypeError(
                "Debias KPIs need the 'pipeline_object' argument: an object with an 'assign_final' operation. "
                f"Got {pipeline_object!r} instead."
            )
        kpis = self.kpis
        kinds = list(kpis["types_pipeline_run"]) + list(types_pipeline_run or [])
        kpis["types_pipeline_run"] = list(dict.fromkeys(kinds))
        for key, count in zip(_COUNTS, (nr_pipelines_run, nr_issues_found, nr_issues_tested)):
            if count:
                kpis[key] += count
        if data_pipeline_kpis:
            kpis["data_pipeline_kpis"].append(data_pipeline_kpis)
        if debias_pipeline_kpis:
            kpis["debias_pipeline_kpis"].append(debias_pipeline_kpis)
        if debias_pipeline_kpis and self._replaces(self._has_final_kpis, debias_pipeline_kpis, _FINAL_DECIDER):
            pipeline_object.assign_final()
            self._copy_kpis(debias_pipeline_kpis, _FINAL_KPIS)
            self._final_pipeline, self._has_final_kpis = pipeline_object, True
        if data_pipeline_kpis and self._replaces(self._has_initial_kpis, data_pipeline_kpis, _INITIAL_DECIDER):
            self._copy_kpis(data_pipeline_kpis, _INITIAL_KPIS)
            self._initial_pipeline, self._has_initial_kpis = pipeline_object, True
        handle_event(Events.PROJECT_KPIS_UPDATED, self, kpis)

    def _replaces(self, has_kpis: bool, run_kpis: Mapping[str, Any], decider: str) -> bool:
        return not has_kpis or self.kpis[decider] <= run_kpis[decider]

    def _copy_kpis(self, run_kpis: Mapping[str, Any], keys: Sequence[str]) -> None:
        for key in keys:
            self.kpis[key] = run_kpis[key]

    def get_kpis(self) -> str:
        """The KPI mapping, run records included, as JSON text indented by two blanks."""
        return json.dumps(self.kpis, indent=2, default=_json_value)

    def get_kpis_dataframe(self) -> pd.DataFrame:
        """One row per reported run, data runs first, one column per KPI; rows numbered from 0."""
        frames = [
            pd.DataFrame(list(self.kpis.get(key) or []))
            for key in ("data_pipeline_kpis", "debias_pipeline_kpis")
        ]
        frames = [frame for frame in frames if not frame.empty]
        if not frames:
            return pd.DataFrame()
        return pd.concat(frames).reset_index(drop=True)

    @checks_arguments(data=check_frame)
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


def _local_names_by_id(session) -> dict:
    """id -> name of every local project record, deleted ones included (their ids stay taken)."""
    return dict(session.query(ProjectRecord.id, ProjectRecord.name))


def _takes_a_local_id(entry: dict, local_names: dict) -> bool:
    """Whether a dashboard entry holds the id of a local project of another name."""
    local_name = local_names.get(entry["id"], entry["name"])
    if local_name == entry["name"]:
        return False
    log.warning("Skipped the dashboard's project %r: its id belongs to the local project %r", entry["name"], local_name)
    return True


@in_read_transaction
def get_all_projects() -> List[Project]:
    """The local projects (deleted ones left out) and, while logged in, the dashboard's others."""
    session = get_session()
    projects = {}
    for record in session.query(ProjectRecord).filter(ProjectRecord.deleted.isnot(True)):
        projects.setdefault(Project.from_record(record), None)
    remote = fetch_item("/api/sync/project", "projects", [])
    entries = valid_dashboard_entries(remote, "project")
    if entries:
        local_names = _local_names_by_id(session)
        for entry in entries:
            if not _takes_a_local_id(entry, local_names):
                projects.setdefault(Project.from_json(entry), None)
    return list(projects)


@checks_arguments(name=_checked_name, create_if_missing=TRUTH_VALUE)
def open(name: str, create_if_missing: bool = True) -> Project:
    """The project named ``name``, local or on the dashboard; a new one when none exists."""
    for project in get_all_projects():
        if project.name == name:
            return project
    if create_if_missing:
        return Project(name)
    raise FileNotFoundError(f"No existing project '{name}'")
