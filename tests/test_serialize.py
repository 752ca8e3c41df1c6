"""
Tests concerning serialisation of objects for submitting to the dashboard.
"""
import json
import math
import uuid
from datetime import datetime

import pytest
from sqlalchemy.orm import Session

from vaxo.db.models import (
    ChartSubmission as ChartSubmissionRecord,
    Data as DataRecord,
    Project as ProjectRecord,
    Scan as ScanRecord,
    Segment as SegmentRecord,
    Snapshot as SnapshotRecord,
    User as UserRecord,
)
from vaxo.db.models.scan import ScanStatus
from vaxo.projects import Project
from vaxo.saas.serialize import _column_value, _record_ref, create_object_tree


def test_serialise_project(session: Session):
    """We can serialise a project"""
    project = Project(name=str(uuid.uuid4()))
    record = session.get(ProjectRecord, project.id)
    tree = create_object_tree(record)
    assert "project" in tree
    assert project.id is not None
    assert project.id in tree["project"]
    assert isinstance(tree["project"][project.id], dict)


@pytest.mark.parametrize("exclude, users_included", [(None, True), ({UserRecord}, False)],
                         ids=["related records included", "excluded records left out"])
def test_serialise_related_and_excluded_records(session: Session, exclude, users_included):
    """Serialisation includes related records, except those of the excluded classes."""
    user = UserRecord(username=str(uuid.uuid4()))
    session.add(user)
    project = ProjectRecord(name=str(uuid.uuid4()), owner=user)
    session.add(project)
    session.commit()
    tree = create_object_tree(project, **({} if exclude is None else {"exclude": exclude}))
    assert "project" in tree
    assert ("users" in tree) is users_included


def test_serialize_single_snapshot(session: Session):
    """When we submit a snapshot, only that snapshot should be sent"""
    project = ProjectRecord(name="Sharing Project")
    session.add(project)
    first = SnapshotRecord(name="First Snapshot", project=project)
    session.add(first)
    second = SnapshotRecord(name="Second Snapshot", project=project)
    session.add(second)
    session.commit()
    tree = create_object_tree(second, exclude={UserRecord, SnapshotRecord})
    snapshots = tree["snapshot"]
    assert second.id in snapshots, "Requested snapshot is not in the JSON"
    assert first.id not in snapshots, "Only the requested snapshot should be in the json"


def test_no_serialise_old_snapshots(session: Session):
    """We shouldn't send other snapshots when we send one"""
    project = ProjectRecord(name="Old Snapshots")
    first = SnapshotRecord(name="First Snapshot", project=project)
    second = SnapshotRecord(name="Second Snapshot", project=project)
    session.add_all([project, first, second])
    session.commit()
    tree = create_object_tree(second)
    assert len(tree["snapshot"]) == 1, "Should only have sent single snapshot"


@pytest.mark.filterwarnings("error:Multiple rows returned")
def test_no_chart_sqlalchemy_warning(session: Session):
    """We do not get a warning trying to serialise a chartsubmission record"""
    chart = ChartSubmissionRecord(hash="dupe", summary={})
    session.add_all([DataRecord(name="Data 1", hash="dupe"), DataRecord(name="Data 2", hash="dupe"), chart])
    session.commit()
    create_object_tree(chart)


# ------------------------------------------------------------------ the walk's rules


@pytest.fixture
def scanned(session):
    """A project with an owner, a snapshot, and a scan of two segments (one the other's parent).

    SQLite keeps infinite floats but reads NaN back as null, so NaN is checked on its own below.
    """
    owner = UserRecord(username=str(uuid.uuid4()))
    project = ProjectRecord(name=str(uuid.uuid4()), owner=owner)
    snapshot = SnapshotRecord(name="walked", project=project, created=datetime(2023, 1, 2, 3, 4, 5))
    scan = ScanRecord(name="Scan 1", snapshot=snapshot, status=ScanStatus.COMPLETED)
    parent = SegmentRecord(name="all", scan=scan, volume=math.inf, volume_percent_total=1.0)
    child = SegmentRecord(name="young", scan=scan, parent=parent, volume=-math.inf, volume_percent_total=0.5)
    session.add_all([owner, project, snapshot, scan, parent, child])
    session.commit()
    return dict(owner=owner, project=project, snapshot=snapshot, scan=scan, parent=parent, child=child)


def test_walking_a_snapshot_reaches_its_project_and_results(scanned):
    snapshot, project, scan = scanned["snapshot"], scanned["project"], scanned["scan"]
    tree = create_object_tree(snapshot, exclude={UserRecord})
    assert list(tree) == ["snapshot", "project", "scan", "segment"]
    entry = tree["snapshot"][snapshot.id]
    assert entry["created"] == "2023-01-02T03:04:05" and entry["stage"] is None
    assert entry["project"] == {"__tablename__": "project", "id": project.id}
    assert list(entry["project"]) == ["__tablename__", "id"]
    assert entry["scans"] == [_record_ref(scan)]
    assert "snapshots" not in tree["project"][project.id] and "owner" not in tree["project"][project.id]
    assert tree["scan"][scan.id]["status"] == "COMPLETED"
    assert tree["scan"][scan.id]["snapshot"] == _record_ref(snapshot)
    json.dumps(tree)


def test_records_reached_twice_have_one_entry(scanned):
    parent, child = scanned["parent"], scanned["child"]
    tree = create_object_tree(scanned["scan"])
    assert set(tree["segment"]) == {parent.id, child.id}
    assert tree["segment"][child.id]["parent"] == _record_ref(parent)
    assert tree["segment"][parent.id]["children"] == [_record_ref(child)]
    assert tree["segment"][parent.id]["volume"] == "inf"
    assert tree["segment"][child.id]["volume"] == "-inf"
    assert tree["segment"][child.id]["volume_percent_total"] == 0.5
    assert "parent" not in tree["segment"][parent.id]


def test_an_excluded_class_is_left_out_with_its_relations(scanned):
    scan, snapshot = scanned["scan"], scanned["snapshot"]
    tree = create_object_tree(scan, exclude={SegmentRecord, SnapshotRecord})
    assert "segment" not in tree and "snapshot" not in tree
    entry = tree["scan"][scan.id]
    assert "segments" not in entry and "snapshot" not in entry
    # the root is written even when its class is excluded; a relation back to it is left out
    tree = create_object_tree(snapshot, exclude={SnapshotRecord})
    assert snapshot.id in tree["snapshot"] and "snapshot" not in tree["scan"][scan.id]


@pytest.mark.parametrize("value, written", [
    (datetime(2023, 1, 2, 3, 4, 5), "2023-01-02T03:04:05"),
    (datetime(2023, 1, 2, 3, 4, 5, 60), "2023-01-02T03:04:05.000060"),
    (ScanStatus.FAILED, "FAILED"),
    (math.inf, "inf"), (-math.inf, "-inf"), (math.nan, "nan"),
    (1.5, 1.5), (0, 0), (None, None), (True, True), ("text", "text"), ({"a": [1]}, {"a": [1]}),
])
def test_column_values(value, written):
    assert _column_value(value) == written


def test_byte_columns_are_left_out():
    from vaxo.saas.serialize import _SKIP

    assert _column_value(b"raw") is _SKIP
