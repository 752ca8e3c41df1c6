import datetime
import uuid

import pytest
from sqlalchemy.orm import Session

import vaxo.projects
from vaxo.db.events import Events
from vaxo.db.models import ChartSubmission, Project as ProjectRecord, Snapshot as SnapshotRecord
from vaxo.projects import Project, get_all_projects

from .dashboard_support import dashboard  # noqa: F401
from .event_support import announcements  # noqa: F401


def test_create_project(session: Session):
    """Can create a new project instance"""
    project = Project(name="Credit Risk Model")
    assert project.name == "Credit Risk Model"
    assert isinstance(project.id, str)
    assert session.get(ProjectRecord, project.id).name == project.name


def test_get_all_projects():
    """Can fetch a list of projects"""
    projects = get_all_projects()
    assert isinstance(projects, list)
    for project in projects:
        assert isinstance(project, Project)


def test_can_rename_project(session: Session):
    """Can rename a project and is changed"""
    project = Project("Rename a Project")
    project.name = "Updated name"
    assert session.get(ProjectRecord, project.id).name == project.name


def test_snapshot_order(session: Session):
    """Snapshots on the project are retrieved in order created"""
    record = ProjectRecord(
        name="Snapshot Order",
        snapshots=[
            SnapshotRecord(name="2023", created=datetime.datetime(2023, 1, 1)),
            SnapshotRecord(name="2020", created=datetime.datetime(2020, 1, 1)),
            SnapshotRecord(name="2022", created=datetime.datetime(2022, 1, 1)),
        ],
    )
    session.add(record)
    session.commit()
    stored = session.query(ProjectRecord).filter_by(name="Snapshot Order").one()
    assert [snapshot.name for snapshot in stored.snapshots] == ["2020", "2022", "2023"]


# ------------------------------------------------------------------ projects, further


def _unique(prefix: str) -> str:
    return f"{prefix} {uuid.uuid4()}"


@pytest.fixture
def raised(announcements):
    """The projects announced with PROJECT_CREATED and with PROJECT_UPDATED while the check runs."""
    return announcements(Events.PROJECT_CREATED), announcements(Events.PROJECT_UPDATED)


def test_open_finds_the_stored_project_or_creates_one(session, raised):
    name = _unique("opened")
    created = vaxo.projects.open(name)
    found = vaxo.projects.open(name)
    assert found.id == created.id and found is not created
    assert raised == ([created], [])
    assert session.query(ProjectRecord).filter_by(name=name).count() == 1
    with pytest.raises(FileNotFoundError, match=r"^No existing project 'Credit Risk Model \(none\)'$"):
        vaxo.projects.open("Credit Risk Model (none)", create_if_missing=False)


def test_projects_read_back_keep_their_selection_criteria(session):
    name = _unique("criteria")
    Project(name, selection_criteria="age > 30")
    found = vaxo.projects.open(name, create_if_missing=False)
    assert found.selection_criteria == "age > 30" and found.kpis["nr_issues_found"] == 0


def test_deleted_projects_are_not_listed(session):
    name = _unique("deleted")
    project = Project(name)
    session.get(ProjectRecord, project.id).deleted = True
    session.commit()
    assert project not in get_all_projects()
    with pytest.raises(FileNotFoundError):
        vaxo.projects.open(name, create_if_missing=False)


def test_writing_the_same_value_raises_nothing(raised):
    project = Project(_unique("quiet"), selection_criteria="a > 1")
    project.name = project.name
    project.selection_criteria = "a > 1"
    assert raised == ([project], [])
    project.selection_criteria = None
    assert raised == ([project], [project])


def test_identity_and_text_forms():
    first = Project.from_json({"name": "twin", "id": "1"})
    second = Project.from_json({"name": "twin", "id": "2"})
    assert first == second and hash(first) == hash(second) and len({first, second}) == 1
    assert first != "twin"
    assert repr(first) == '<VAXO:Project [1] "twin">'
    assert first._repr_html_() == "\n<h3>twin</h3>\n<p>Project ID: 1</p>\n"
    first.id = None
    assert repr(first) == '<VAXO:Project [None] "twin">'


def test_kpis_are_completed_in_the_given_mapping():
    given = {"nr_issues_found": 5}
    project = Project.from_json({"name": "kpis", "id": "k"})
    assert list(project.kpis)[0] == "nr_issues_found" and len(project.kpis) == 13
    assert project.kpis["types_pipeline_run"] == [] and project.kpis["nr_issues_tested"] == 0
    other = Project("kpis", _id="k2", _kpis=given)
    assert other.kpis is given and given["nr_issues_found"] == 5 and len(given) == 13
    assert Project("kpis", _id="k3", _kpis={}).kpis is not project.kpis
    assert other.kpis["data_pipeline_kpis"] is not project.kpis["data_pipeline_kpis"]


def test_project_record_lookup_and_pipelines(session):
    project = Project(_unique("record"))
    assert project._get_project_record(session) is session.get(ProjectRecord, project.id)
    assert Project.from_json({"name": "remote", "id": "nowhere"})._get_project_record(session) is None
    assert project.get_initial_pipeline() is None and project.get_final_pipeline() is None
    assert project.run_validated is False


def test_submit_data_summary_stores_a_chart_summary(session):
    import numpy as np
    import pandas as pd

    frame = pd.DataFrame({"x": np.arange(30) * 1.5 + 1000, "y": np.arange(30) % 2})
    before = session.query(ChartSubmission).count()
    Project(_unique("summary")).submit_data_summary(frame)
    assert session.query(ChartSubmission).count() == before + 1


def test_dashboard_project_lists_merge(dashboard, session):
    from vaxo import login

    local = Project(_unique("local"))
    dashboard.projects = [{"id": "r-1", "name": local.name}, {"id": "r-2", "name": "remote only"},
                          {"id": "r-3", "name": "remote only"}]
    login(dashboard.url, dashboard.token)
    opened = vaxo.projects.open(local.name)
    assert opened.id == local.id
    remote = vaxo.projects.open("remote only")
    assert remote.id == "r-2"
    assert session.get(ProjectRecord, "r-2") is None
    dashboard.projects = [{"id": 7, "name": "number id"}]
    fresh = vaxo.projects.open("number id")
    assert fresh.id != 7 and session.get(ProjectRecord, fresh.id).name == "number id"
