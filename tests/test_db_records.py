"""The record classes: schema, defaults, relations and their own operations."""
import ast
import contextlib
import importlib
import threading
from datetime import datetime, timedelta
from pathlib import Path
from types import SimpleNamespace

import pytest
from sqlalchemy import event, exc, text
from sqlalchemy.orm import sessionmaker

import vaxo
import vaxo.db.models as models
from vaxo.db.models import (
    Base, ChartSubmission, Config, Contributor, Data, DataConfig, DataFeatureProfile, Issue,
    IssueAggregate, Metric, Model, Project, Scan, ScanConfig, ScanStatus, ScanType,
    SchemaVersion, Segment, Snapshot, User, get_session,
)
from vaxo.db.models.base import utcnow
from vaxo.db.models.scan import SCAN_TYPE_MAP, ScanType_
from vaxo.snapshot_stage import SnapshotStage, SnapshotStatus

from .db_support import new_store
from .subprocess_support import run_python

TABLES = {
    "users", "project", "contributor", "config", "data", "dataconfig", "datafeatureprofile",
    "chartsubmission", "model", "snapshot", "migration", "schema_version", "scan", "scantype",
    "scanconfig", "segment", "issue", "issueaggregate", "metric", "projectkpis",
}


def _stored(session, sql, **params):
    """A value as the database holds it, bypassing the records."""
    return session.execute(text(sql), params).scalar_one()


def test_schema_holds_exactly_the_record_tables():
    assert set(Base.metadata.tables) == TABLES
    namespace = {}
    exec("from vaxo.db.models import *", namespace)
    assert sorted(set(namespace) - {"__builtins__"}) == sorted(models.__all__)
    assert len(models.__all__) == 25
    assert "ScanType_" not in namespace and "SCAN_TYPE_MAP" not in namespace


# record module -> the classes it declares, under the names relations use
RECORD_MODULES = {
    "user": ["User"], "project": ["Project", "ProjectKpis"], "contributor": ["Contributor"], "config": ["Config"],
    "data": ["Data", "DataConfig"], "charting": ["DataFeatureProfile", "ChartSubmission"],
    "model": ["Model"], "snapshot": ["Snapshot"], "migration": ["Migration"],
    "schemaversion": ["SchemaVersion"],
    "scan": ["Scan", "ScanType", "ScanConfig", "Segment", "Issue", "IssueAggregate", "Metric"],
}


def test_record_classes_carry_their_plain_names():
    from vaxo.db.models.data import Data as DataFromModule

    assert DataFromModule is Data and Scan.__name__ == "Scan"
    for module_name, class_names in RECORD_MODULES.items():
        module = importlib.import_module(f"vaxo.db.models.{module_name}")
        for name in class_names:
            record = getattr(module, name)
            assert record.__name__ == name and record.__module__ == module.__name__
            assert getattr(models, name) is record
    assert not [name for name in vars(models) if name.endswith("Record")]


def test_relations_name_their_targets_by_the_plain_class_name():
    for mapper in Base.registry.mappers:
        for relation in mapper.relationships:
            if isinstance(relation.argument, str):
                assert relation.argument == relation.mapper.class_.__name__
            assert not relation.mapper.class_.__name__.endswith("Record")


def _module_level_imports(path):
    """The modules a source file imports at module level, and whether it imports inside a function."""
    tree = ast.parse(path.read_text())
    root = Path(vaxo.__file__).parent.parent
    package = ".".join(path.parent.relative_to(root).parts)
    imported = set()
    for node in tree.body:
        if isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:
                base = ".".join(package.split(".")[: len(package.split(".")) - node.level + 1] + [base])
            imported.add(base.rstrip("."))
            imported.update(f"{base}.{alias.name}" for alias in node.names)
        elif isinstance(node, ast.Import):
            imported.update(alias.name for alias in node.names)
    nested = any(
        isinstance(inner, (ast.Import, ast.ImportFrom))
        for node in ast.walk(tree) if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef))
        for inner in ast.walk(node)
    )
    return imported, nested


def test_database_opening_sits_above_the_records():
    # session -> migrate -> record modules; session -> engine -> stores; no record module reaches back up,
    # and the engine and the stores import no record.
    folder = Path(models.__file__).parent
    stores = folder.parent / "stores"
    files = {
        "vaxo.db.models.session": folder / "session.py",
        "vaxo.db.migrate": folder.parent / "migrate.py",
        "vaxo.db.models.user": folder / "user.py",
        "vaxo.db.engine": folder.parent / "engine.py",
        **{f"vaxo.db.stores.{path.stem}": path for path in stores.glob("*.py") if path.stem != "__init__"},
        "vaxo.db.stores": stores / "__init__.py",
    }
    graph, imports = {}, {}
    for name, path in files.items():
        imports[name], nested = _module_level_imports(path)
        assert not nested or name.startswith("vaxo.db.stores"), f"{name} imports inside a function"
        graph[name] = {other for other in files if other in imports[name] and not other.startswith("vaxo.db.stores.")}
    assert graph == {
        "vaxo.db.models.session": {"vaxo.db.migrate", "vaxo.db.engine", "vaxo.db.stores"},
        "vaxo.db.migrate": {"vaxo.db.stores"},
        "vaxo.db.models.user": set(),
        "vaxo.db.engine": {"vaxo.db.stores"},
        "vaxo.db.stores.base": set(),
        "vaxo.db.stores.sqlite": set(),
        "vaxo.db.stores.postgresql": set(),
        "vaxo.db.stores": set(),
    }
    assert "vaxo.db.models" not in imports["vaxo.db.migrate"]
    for name in files:
        if name.startswith(("vaxo.db.engine", "vaxo.db.stores")):
            assert not any(module.startswith("vaxo.db.models") for module in imports[name]), name


def test_template_registers_its_table_only_when_imported():
    # In a process of its own: the table it registers would join the schema of every later test.
    code = (
        "import vaxo.db.models as m; before = 'template' in m.Base.metadata.tables; "
        "import vaxo.db.models.__template__ as t; print(before, 'template' in m.Base.metadata.tables, "
        "t.Template.__name__, hasattr(t, 'TemplateRecord'))"
    )
    assert run_python(code).stdout.strip() == "False True Template False"


@pytest.fixture(params=["memory", "file", "postgresql"])
def library_session(request, tmp_path):
    """The library's own session, on the suite's in-memory database, a default file or a server."""
    if request.param == "memory":
        return get_session()
    if request.param == "postgresql":
        stack = contextlib.ExitStack()
        request.addfinalizer(stack.close)
        made = stack.enter_context(new_store("postgresql", tmp_path))
        module = request.getfixturevalue("session_module_loader")(made.dsn)
        session = module.get_session()
        # The sessions end and the connections close before the database is dropped.
        stack.callback(module.get_engine().dispose)
        stack.callback(session.remove)
        return session
    module = request.getfixturevalue("session_module_loader")(None, tmp_path / "user-data")
    assert module.get_dsn().endswith("vaxocore.db")
    return module.get_session()


def test_records_of_every_table_round_trip(library_session):
    session = library_session
    owner = User(username=f"owner-{id(session)}", roles="admin,analyst")
    project = Project(name="round trip", owner=owner, selection_criteria="age > 30")
    contributor = Contributor(user=owner, project=project, read_only=True)
    data = Data(name="adult", hash="abc123", config=DataConfig(config_details={"label": "y"}))
    profile = DataFeatureProfile(hash="abc123", feature="age", type=2, maximum_value=90.0)
    chart = ChartSubmission(hash="abc123", summary={"age": [[1, 2], [0.5, 0.5]]})
    snapshot = Snapshot(
        name="snap", project=project, data=data, comparison_data=data,
        model=Model(architecture="XGBoost", label="m1"), stage=SnapshotStage.PRODUCTION,
        status=SnapshotStatus.FINAL, significant_features="a,b,c",
    )
    root = Segment(name="all", business_rule="", volume=10.0, metric_tag="::")
    child = Segment(name="old", business_rule="age > 30", parent=root, metric_tag=":tag:")
    # The suite's in-memory database may hold the scan type already, from a scan run before.
    scan_type = (session.query(ScanType).filter_by(name=ScanType_.BIAS_METRICS.value).one_or_none()
                 or ScanType(name=ScanType_.BIAS_METRICS.value))
    scan = Scan(
        name="Scan 1", snapshot=snapshot, type=scan_type,
        status=ScanStatus.COMPLETED, config=ScanConfig(config={"scan_bias_metrics": {}}),
        segments=[root, child], metrics=[Metric(name="accuracy", value=0.9)],
        issues=[Issue(issue="bias", segment=child, value="12")],
        issuesaggregate=[IssueAggregate(issue_name="bias", feature_count=3, params=["age"])],
    )
    session.add_all([contributor, profile, chart, scan])
    session.commit()
    keys = project.id, scan.id, chart.id, data.id
    session.expunge_all()

    project, scan = session.get(Project, keys[0]), session.get(Scan, keys[1])
    assert project.owner.rolenames == ["admin", "analyst"]
    assert project.contributors[0].read_only is True
    assert project.owner.projects == [project] and project.owner.users == project.contributors
    snapshot = project.snapshots[0]
    assert snapshot.scans == [scan] and scan.snapshot is snapshot
    assert snapshot.data is snapshot.comparison_data and snapshot.data.id == keys[3]
    assert snapshot.data.config.config_details == {"label": "y"}
    assert snapshot.data.feature_profiles[0].maximum_value == 90.0
    assert snapshot.model.architecture == "XGBoost"
    assert (snapshot.stage, snapshot.status) == (SnapshotStage.PRODUCTION, SnapshotStatus.FINAL)
    assert scan.type.name == "BIAS METRICS" and scan.status is ScanStatus.COMPLETED
    assert scan.config.config == {"scan_bias_metrics": {}}
    child = scan.issues[0].segment
    assert child.parent.children == [child] and child.parent in scan.segments
    assert scan.metrics[0].value == 0.9 and scan.issuesaggregate[0].feature_count == 3.0
    assert session.get(ChartSubmission, keys[2]).summary == {"age": [[1, 2], [0.5, 0.5]]}


def test_text_keys_are_drawn_at_flush(fresh_session):
    scans = [Scan(name="a"), Scan(name="b")]
    fresh_session.add_all(scans)
    assert [scan.id for scan in scans] == [None, None]
    assert scans[0].created is None
    fresh_session.flush()
    assert all(isinstance(scan.id, str) and len(scan.id) == 22 for scan in scans)
    assert scans[0].id != scans[1].id
    assert isinstance(scans[0].created, datetime) and scans[0].modified is None
    given = Snapshot(id="my-snapshot", name="keeps its id")
    fresh_session.add(given)
    fresh_session.commit()
    assert given.id == "my-snapshot"


def test_modified_is_set_by_updates_only(fresh_session):
    project = Project(name="before")
    fresh_session.add(project)
    fresh_session.commit()
    created = project.created
    assert project.modified is None and project.deleted is False
    assert abs(created - utcnow()) < timedelta(minutes=1)
    project.name = "after"
    fresh_session.commit()
    assert project.modified >= created and project.created == created


@pytest.mark.parametrize(
    "make, column, stored",
    [
        (lambda: User(username="flags"), "is_active", True),
        (Contributor, "read_only", False),
        (lambda: DataFeatureProfile(feature="x"), "num_missing_values", 0),
        (lambda: DataFeatureProfile(feature="x"), "percentage_missing_values", 0.0),
    ],
    ids=["is_active", "read_only", "num_missing_values", "percentage_missing_values"],
)
def test_column_defaults(fresh_session, make, column, stored):
    record = make()  # a record of the test's own: one record cannot belong to the sessions of two stores
    fresh_session.add(record)
    fresh_session.commit()
    value = getattr(record, column)
    assert value == stored and type(value) is type(stored)


def test_user_rows_inserted_in_sql_are_active(fresh_session):
    fresh_session.execute(text("INSERT INTO users (username) VALUES ('from-sql')"))
    assert _stored(fresh_session, "SELECT is_active FROM users WHERE username = 'from-sql'") == 1
    assert fresh_session.query(User).filter_by(username="from-sql").one().is_active is True


# Configuration records


def test_config_values_keep_their_json_types(fresh_session):
    Config.set(fresh_session, Config.TELEMETRY_ENABLED, False)
    Config.set(fresh_session, "nothing", None)
    fresh_session.expire_all()
    assert Config.get(fresh_session, Config.TELEMETRY_ENABLED) is False
    assert Config.get(fresh_session, "nothing") is None
    # As text: a server's driver hands a JSON column over as its Python value.
    assert _stored(fresh_session, "SELECT CAST(value AS TEXT) FROM config WHERE key = 'nothing'") == "null"
    text_form = str(Config(key="telemetry-enabled", value=True))
    assert text_form == "<VAXO:Config telemetry-enabled=True>"


def test_config_set_replaces_and_commits_pending_work(fresh_session):
    Config.set(fresh_session, "repeat", 1)
    fresh_session.add(Project(name="pending"))
    Config.set(fresh_session, "repeat", 2)
    fresh_session.rollback()
    assert _stored(fresh_session, "SELECT count(*) FROM config WHERE key = 'repeat'") == 1
    assert Config.get(fresh_session, "repeat") == 2
    assert fresh_session.query(Project).filter_by(name="pending").count() == 1


@pytest.mark.parametrize("stored, expected", [(None, None), ("p-17", "p-17"), (17, 17)])
def test_current_project_id(fresh_session, stored, expected):
    assert Config.get_current_project_id(fresh_session) is None
    Config.set(fresh_session, Config.CURRENT_PROJECT, stored)
    assert Config.get_current_project_id(fresh_session) == expected


# Users and projects


def _commits(scoped):
    """The commits the database receives from now on."""
    count = []
    event.listen(scoped().get_bind(), "commit", lambda _: count.append(1))
    return count


def test_default_user_is_made_once(fresh_session):
    commits = _commits(fresh_session)
    user = User.get_current_user(fresh_session)
    assert commits == [1]
    assert (user.id, user.username, user.is_active) == (1, "demo", True)
    assert user.password is user.full_name is user.roles is user.modified is None
    assert repr(user) == '<User [1] demo "None">'
    assert User.get_current_user(fresh_session) is user and commits == [1]
    fresh_session.remove()
    assert User.get_current_user(fresh_session).id == 1 and commits == [1]
    assert _stored(fresh_session, "SELECT count(*) FROM users") == 1


def test_user_names_are_unique(fresh_session):
    User.get_current_user(fresh_session)
    fresh_session.add(User(username="demo"))
    with pytest.raises(exc.IntegrityError):
        fresh_session.commit()


def test_racing_sessions_make_one_default_user(store, session_module_loader):
    module = session_module_loader(store.dsn)
    module.get_session()
    Session = sessionmaker(bind=module.get_engine())
    with Session() as ours, Session() as theirs:

        raced = []

        def theirs_first(*_):
            # The other session stores "demo" between our look-up and our insert.
            raced.append(User.get_current_user(theirs).id)

        event.listen(ours, "before_flush", theirs_first, once=True)
        user = User.get_current_user(ours)
        assert user.username == "demo" and raced == [user.id]
        ours.commit()
    assert _stored(module.get_session(), "SELECT count(*) FROM users") == 1


def test_user_helpers(fresh_session):
    ana = User(username="ana", roles="a, b")
    fresh_session.add(ana)
    fresh_session.commit()
    assert ana.identity == ana.id
    assert ana.rolenames == ["a", " b"]
    assert [User(roles=r).rolenames for r in (None, "", "x,y")] == [[], [""], ["x", "y"]]
    assert "password" not in ana.__json__() and ana.__json__() == User().__json__()


def test_project_from_user_project(fresh_session):
    commits = _commits(fresh_session)
    user_project = SimpleNamespace(name="census", _selection_criteria=None)
    record = Project.to_db(fresh_session, user_project)
    assert commits == [1] and record.id is None and record not in fresh_session.new
    fresh_session.add(record)
    assert record.owner.username == "demo" and record.selection_criteria is None
    fresh_session.commit()
    assert record.owner_id == record.owner.id and record.deleted is False
    again = Project.to_db(fresh_session, SimpleNamespace(name="b", _selection_criteria="x"))
    assert commits == [1, 1] and again.owner is record.owner


def test_project_lists_snapshots_oldest_first(fresh_session):
    start = datetime(2024, 5, 1)
    created = [start + timedelta(days=d) for d in (2, 0, 1)]
    project = Project(name="ordered", snapshots=[Snapshot(name=str(d), created=d) for d in created])
    fresh_session.add(project)
    fresh_session.commit()
    fresh_session.expire_all()
    assert [s.created for s in project.snapshots] == sorted(created)


# Data, profiles and chart summaries


def test_profiles_are_shared_by_checksum(fresh_session):
    first, second = Data(name="one", hash="h1"), Data(name="two", hash="h1")
    profiles = [DataFeatureProfile(hash="h1", feature=f) for f in ("a", "b")]
    orphan = DataFeatureProfile(hash="nowhere", feature="c", maximum_value=float("nan"))
    chart = ChartSubmission(hash="h1", summary={"a": [1]})
    fresh_session.add_all([first, second, orphan, chart, *profiles])
    fresh_session.commit()
    fresh_session.expire_all()
    assert {p.feature for p in first.feature_profiles} == {"a", "b"}
    assert {p.feature for p in second.feature_profiles} == {"a", "b"}
    assert orphan.data is None and orphan.maximum_value is None
    assert abs(chart.created - datetime.now()) < timedelta(minutes=1)
    with pytest.warns(exc.SAWarning, match="Multiple rows"):
        assert profiles[0].data in (first, second)


def test_data_configuration(fresh_session):
    data = Data(name="cfg", hash="h", config=DataConfig(config_details=None))
    never_set = DataConfig()
    fresh_session.add_all([data, never_set])
    fresh_session.commit()
    old = data.config
    stored_details = "SELECT CAST(config_details AS TEXT) FROM dataconfig WHERE id = :i"
    assert _stored(fresh_session, stored_details, i=old.id) == "null"
    assert _stored(fresh_session, stored_details, i=never_set.id) is None
    data.config = DataConfig(config_details={"dataset": {"label": "y"}})
    fresh_session.commit()
    fresh_session.expire_all()
    assert old.data_id is None and old.data is None
    assert data.config.data_id == str(data.id) and data.config.data is data


# Snapshots


def test_snapshot_columns(fresh_session):
    snapshot = Snapshot(
        name="plain", significant_features="", stage=SnapshotStage.PRE_PRODUCTION,
        status=SnapshotStatus.INITIAL,
    )
    fresh_session.add(snapshot)
    fresh_session.commit()
    row = fresh_session.execute(
        text("SELECT stage, status, significant_features, meta, comparison_data_id FROM snapshot")
    ).one()
    assert tuple(row) == ("PRE_PRODUCTION", "INITIAL", "", None, None)
    fresh_session.expire_all()
    assert snapshot.stage is SnapshotStage.PRE_PRODUCTION
    assert snapshot.status is SnapshotStatus.INITIAL
    assert snapshot.comparison_data is None and snapshot.project is None and snapshot.meta is None
    assert snapshot.__json__() == Snapshot().__json__()
    assert snapshot.__json__() == tuple(c.name for c in Snapshot.__table__.columns)


# Scans and their results


@pytest.mark.parametrize(
    "start, end, expected",
    [
        (datetime(2024, 1, 1, 10), datetime(2024, 1, 1, 10, 1, 30, 500000), 90.5),
        (datetime(2024, 1, 1, 10), datetime(2024, 1, 1, 9, 59), -60.0),
        (datetime(2024, 1, 1, 10), None, 0),
        (None, datetime(2024, 1, 1, 10), 0),
    ],
)
def test_scan_duration(start, end, expected):
    duration = Scan(start_time=start, end_time=end).duration
    assert duration == expected and type(duration) is type(expected)


def test_scan_rows(fresh_session):
    snapshot = Snapshot(name="scanned")
    start = datetime(2024, 1, 1)
    scans = [Scan(name=str(n), snapshot=snapshot, created=start - timedelta(n)) for n in (1, 2)]
    finished = Scan(name="done", status=ScanStatus.COMPLETED)
    fresh_session.add_all([snapshot, finished])
    fresh_session.commit()
    status = _stored(fresh_session, "SELECT status FROM scan WHERE id = :i", i=finished.id)
    assert status == "COMPLETED"
    fresh_session.expire_all()
    assert finished.status is ScanStatus.COMPLETED
    assert snapshot.scans == scans[::-1]
    assert finished.config is None
    results = finished.segments, finished.issues, finished.issuesaggregate, finished.metrics
    assert results == ([], [], [], [])


def test_segment_text_form():
    segment = Segment(id="s1", scan_id="c1", business_rule="age > 30", volume_percent_total=0.25)
    assert repr(segment) == "<Segment s1: c1 age > 30 0.25>"
    assert repr(Segment(id="s2")) == "<Segment s2: None None None>"


def test_scan_kinds():
    assert list(SCAN_TYPE_MAP) == [kind.value for kind in ScanType_]
    assert set(SCAN_TYPE_MAP.values()) == {"Accuracy", "Bias", "Drift", "Data", "Leakage"}
    assert SCAN_TYPE_MAP["LEAKAGE SOURCES"] == "Leakage"
    assert SCAN_TYPE_MAP["CONCEPT DRIFT METRICS RCA"] == "Drift"
    assert ScanType_("DATA ISSUES") is ScanType_.DATA_ISSUES
    with pytest.raises(ValueError):
        ScanType_("MISSING SCAN")
    assert [s.value for s in ScanStatus] == ["started", "completed", "failed"]


def test_schema_version_text_form():
    assert repr(SchemaVersion(version=15)) == "<VAXO:Schema version 15>"
    assert repr(SchemaVersion()) == "<VAXO:Schema version None>"
