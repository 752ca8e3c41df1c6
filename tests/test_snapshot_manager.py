import os
import subprocess
import sys
import threading
import uuid
from decimal import Decimal
from fractions import Fraction
from pathlib import Path
from typing import Tuple

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression
from sqlalchemy import func, select

import vaxo
from vaxo import SimpleDatasetBuilder
from vaxo.biasparams import BiasParams
from vaxo.config import vaxo_pipeline_details
from vaxo.db.events import Events
from vaxo.db.models import Base, Snapshot as SnapshotRecord
from vaxo.model import Model
from vaxo.snapshot_stage import SnapshotStage, SnapshotStatus
from vaxo.snapshots import Snapshot

from .conftest import mock_dataset
from .dashboard_support import dashboard  # noqa: F401
from .event_support import announcements  # noqa: F401
from .subprocess_support import HUNG_AFTER


def create_test_project(project_name: str, snapshot_name: str) -> Tuple["vaxo.projects.Project", Snapshot]:
    """Create a test project consisting of a project and snapshot with mock data"""
    project = vaxo.projects.open(project_name)
    frame = pd.DataFrame(mock_dataset((100, 3)), columns=["a", "b", "c"])
    dataset = SimpleDatasetBuilder().dataset(frame, label="a", train_valid_test_splits=(0.8, 0.1, 0.1))
    snapshot = project.snapshots.create(name=snapshot_name, dataset=dataset, model=None)
    return project, snapshot


def snapshot(id: str) -> Snapshot:
    """Create a snapshot from just an id"""
    return Snapshot(id=id, name="", dataset=None, model=None, project=None, comparison_dataset=None)


def test_snapshot_hashing():
    """Snapshots are hashed based on id"""
    ss1 = snapshot("abc")
    ss2 = snapshot("def")
    snapshots = {ss1, ss2}
    assert ss1 != ss2, "Snapshots with different IDs should not match"
    assert len(snapshots) == 2
    snapshots.add(snapshot("abc"))
    assert len(snapshots) == 2, "Shouldn't be able to add a duplicate snapshot to a set"


def test_snapshot_from_db(session):
    """Can restore a snapshot from the database"""
    record = SnapshotRecord(name="Snapshot From DB", significant_features="a,b,c")
    session.add(record)
    session.commit()
    project = vaxo.projects.open("Project Snapshot From DB")
    restored = Snapshot.from_record(record, project)
    assert restored.id is not None
    assert restored.id == record.id
    assert restored.name == record.name
    assert restored.significant_features == ["a", "b", "c"]


def test_list_snapshots():
    """Can retrieve list of existing snapshots on the snapshot manager"""
    project, _ = create_test_project("List Snapshots", "List Snapshots Snapshot")
    assert len(project.snapshots.get_all()) == 1, "Expect just this project's snapshot"


def test_list_snapshot_scans():
    """Can list scans associated with a snapshot"""
    _, snapshot = create_test_project("List Scans", "List Scans")
    assert snapshot.get_all_scans() == []
    segments, issues, aggregates = snapshot.scan_data_issues()
    scans = snapshot.get_all_scans()
    assert len(scans) == 1
    assert scans[0].type == "DATA ISSUES"
    assert len(scans[0].segments) == len(segments)
    assert len(scans[0].issues) == len(issues)
    assert len(scans[0].aggregates) == len(aggregates)


# ------------------------------------------------------------------ snapshots, further


def _unique(prefix: str) -> str:
    return f"{prefix} {uuid.uuid4()}"


def _dataset(seed: int, features: int = 3, rows: int = 120):
    generator = np.random.default_rng(seed)
    frame = pd.DataFrame(generator.normal(size=(rows, features)), columns=[f"f{i}" for i in range(features)])
    # the target follows the first features most, in order
    weights = np.array([2.0 ** -position for position in range(features)])
    frame["label"] = (frame.to_numpy() @ weights > 0).astype(int)
    return SimpleDatasetBuilder.dataset(frame, label="label", train_valid_test_splits=(0.6, 0.4, 0.0),
                                        register_creation=False)


@pytest.fixture
def created(announcements):
    """The snapshots announced with SNAPSHOT_CREATED while the check runs."""
    return announcements(Events.SNAPSHOT_CREATED)


def test_a_snapshot_with_an_id_is_neither_announced_nor_computed(created):
    model = Model(model_architecture=LogisticRegression())
    given = Snapshot(id="given", name="n", dataset=_dataset(1), model=model, project=None,
                     comparison_dataset=None, enable_significance_calculation=True)
    assert created == [] and given.significant_features == [] and not model.isfitted


def test_equality_needs_an_id():
    new, other = snapshot("first"), snapshot("second")
    new.id = other.id = None
    assert new != new and new != other and len({new, other}) == 2
    assert snapshot("abc") != "abc"


def test_create_stores_the_snapshot_with_its_settings(session, created):
    project = vaxo.projects.open(_unique("created"))
    made = project.snapshots.create(name="s", dataset=_dataset(2), model=None, stage=SnapshotStage.PRODUCTION,
                                    status=SnapshotStatus.FINAL, bias_params=None)
    assert created == [made] and made.id is not None and made.project is project
    record = session.get(SnapshotRecord, made.id)
    assert (record.stage, record.status) == (SnapshotStage.PRODUCTION, SnapshotStatus.FINAL)
    with pytest.raises(TypeError):
        project.snapshots.create(name="s", dataset=_dataset(2), model=None, run_id="twice")
    assert len(created) == 1


@pytest.mark.parametrize("given, expected", [
    ({}, ("outer", "run-1")),
    ({"pipeline_id": "mine"}, ("mine", "run-1")),
    ({"pipeline_run_id": "my-run"}, ("outer", "my-run")),
])
def test_create_takes_the_pipeline_run_in_force(given, expected):
    project = vaxo.projects.open(_unique("runs"))
    outside = project.snapshots.create(name="s", dataset=_dataset(3), model=None)
    assert (outside.pipeline_id, outside.run_id) == (None, None)
    with vaxo_pipeline_details("outer", "run-1"):
        inside = project.snapshots.create(name="s", dataset=_dataset(3), model=None, **given)
    assert (inside.pipeline_id, inside.run_id) == expected


def test_create_in_another_thread_takes_that_threads_pipeline_run():
    project = vaxo.projects.open(_unique("thread runs"))
    made = {}

    def create(key, *run):
        if run:
            with vaxo_pipeline_details(*run):
                made[key] = project.snapshots.create(name="s", dataset=_dataset(3), model=None)
        else:
            made[key] = project.snapshots.create(name="s", dataset=_dataset(3), model=None)

    with vaxo_pipeline_details("outer", "run-1"):
        for args in [("none",), ("own", "inner", "run-2")]:
            thread = threading.Thread(target=create, args=args)
            thread.start()
            thread.join(timeout=HUNG_AFTER)
    assert {key: (made[key].pipeline_id, made[key].run_id) for key in made} == {
        "none": (None, None), "own": ("inner", "run-2")}


def test_lookups_stay_in_the_managers_project(session):
    first, snap = create_test_project(_unique("first"), "shared name")
    second, _ = create_test_project(_unique("second"), "shared name")
    found = first.snapshots.get_by_name("shared name")
    assert found == snap and found.dataset is None and found.project is first
    assert first.snapshots.get_by_id(snap.id) == snap
    assert second.snapshots.get_by_id(snap.id) is None
    assert second.snapshots.get_by_name("shared name") != snap
    assert first.snapshots.get_by_name("no such name") is None and first.snapshots.get_by_id("nope") is None


def test_a_name_two_snapshots_of_a_project_share_finds_the_first_created(session):
    project, first = create_test_project(_unique("colleagues"), "arrests logistic")
    second = project.snapshots.create(name="arrests logistic", dataset=first.dataset, model=None)
    assert first.id != second.id
    assert project.snapshots.get_by_name("arrests logistic") == first
    assert project.snapshots.get_all() == [first, second]
    assert project.snapshots.get_by_id(second.id) == second


def _row_counts(session) -> dict:
    """The number of rows of every table of the store."""
    return {table.name: session.execute(select(func.count()).select_from(table)).scalar_one()
            for table in Base.metadata.sorted_tables}


ID_TAKES = "must be the id of a snapshot: a text, or a whole number from -9223372036854775808 to 9223372036854775807"
NAME_TAKES = "must be a text, the name of a snapshot"

LOOKUP_MISTAKES = [
    # the lookup, the value given, the error and what the message says after the argument's name
    ("get_by_id", ["x"], TypeError, f"{ID_TAKES}. Got list ['x'] instead."),
    ("get_by_id", {"id": "x"}, TypeError, f"{ID_TAKES}. Got dict {{'id': 'x'}} instead."),
    ("get_by_id", pd.NA, TypeError, f"{ID_TAKES}. Got NAType <NA> instead."),
    ("get_by_id", pd.Timestamp("2024-01-02"), TypeError, f"{ID_TAKES}. Got Timestamp Timestamp('2024-01-02 00:00:00') "
                                                         "instead."),
    ("get_by_id", True, TypeError, f"{ID_TAKES}. Got bool True instead."),
    ("get_by_id", 10**30, ValueError, f"{ID_TAKES}. Got int {10**30} instead."),
    ("get_by_id", 2**63, ValueError, f"{ID_TAKES}. Got int {2**63} instead."),
    ("get_by_id", 7.5, ValueError, f"{ID_TAKES}. Got float 7.5 instead."),
    ("get_by_id", Decimal("7.5"), ValueError, f"{ID_TAKES}. Got Decimal Decimal('7.5') instead."),
    ("get_by_id", "id\udcff", ValueError, "must be a text that UTF-8 can write"),
    ("get_by_name", ["x"], TypeError, f"{NAME_TAKES}. Got list ['x'] instead."),
    ("get_by_name", pd.NA, TypeError, f"{NAME_TAKES}. Got NAType <NA> instead."),
    ("get_by_name", 10**30, TypeError, f"{NAME_TAKES}. Got int {10**30} instead."),
    ("get_by_name", pd.Timestamp("2024-01-02"), TypeError, f"{NAME_TAKES}. Got Timestamp"),
]


@pytest.mark.parametrize("lookup, value, error, message", LOOKUP_MISTAKES)
def test_lookups_refuse_what_names_no_record_by_argument(session, lookup, value, error, message):
    project, _ = create_test_project(_unique("lookups"), "looked up")
    argument = "snapshot_id" if lookup == "get_by_id" else "name"
    with pytest.raises(error) as refused:
        getattr(project.snapshots, lookup)(value)
    assert str(refused.value).startswith(f"The '{argument}' argument {message}")


@pytest.mark.parametrize("key", [7, np.int64(7), np.uint8(7), Decimal("7.0"), Fraction(14, 2), "7"])
def test_an_id_given_as_a_whole_number_finds_the_record_of_its_decimal_text(session, key):
    project = vaxo.projects.open(_unique("numbered"))
    session.add(SnapshotRecord(id="7", name="numbered", project_id=project.id))
    session.commit()
    try:
        found = project.snapshots.get_by_id(key)
        assert found is not None and found.id == "7" and found.name == "numbered"
        assert project.snapshots.get_by_id(-(2**63)) is None and project.snapshots.get_by_id(2**63 - 1) is None
    finally:
        session.delete(session.get(SnapshotRecord, "7"))
        session.commit()


def _amounts(named: bool, texts: bool = True):
    """A small dataset whose continuous column "amount" (named in cont_col, or left out of cat_col) holds, with
    ``texts``, a text that parses as a number before one that does not."""
    amounts = [1.5, "2.5", "n/a", 4.0] if texts else [1.5, 2.5, 3.0, 4.0]
    frame = pd.DataFrame({"amount": amounts * 10, "group": [0, 1] * 20, "label": [0, 0, 1, 1] * 10})
    return SimpleDatasetBuilder.dataset(frame, label="label", cat_col=["group"], cont_col=["amount"] if named else None,
                                        train_valid_test_splits=(0.5, 0.5, 0.0), register_creation=False)


def _bias_params():
    return BiasParams(protected="group", privileged=[1], unprivileged=[0], positive_outcome_label=1,
                      negative_outcome_label=0)


CREATE_MISTAKES = [
    # the arguments of create beside its name and model, the error and how its message begins
    (lambda: {"dataset": _dataset(7), "pipeline_id": ["x"]}, TypeError,
     "The 'pipeline_id' argument must be a text, the name or the run id of the pipeline run that made the snapshot, "
     "or None for those of the run in force. Got list ['x'] instead."),
    (lambda: {"dataset": _dataset(7), "pipeline_run_id": {"run": 1}}, TypeError,
     "The 'pipeline_run_id' argument must be a text, the name or the run id of the pipeline run that made the "
     "snapshot, or None for those of the run in force. Got dict {'run': 1} instead."),
    (lambda: {"dataset": _dataset(7), "pipeline_id": "run\udcff"}, ValueError,
     "The 'pipeline_id' argument must be a text that UTF-8 can write."),
    (lambda: {"dataset": _dataset(7), "bias_params": _bias_params()}, ValueError,
     "The 'bias_params' argument names groups of a protected attribute, which the snapshot's dataset (a "
     "SimplePandasDataset) does not hold. Build the datasets with vaxo.BiasDatasetBuilder.dataset(frame, label=..., "
     "bias_params=...), or leave bias_params out."),
    (lambda: {"dataset": _amounts(named=True), "generate_data_profiles": True}, ValueError,
     "The column 'amount' is one of the dataset's continuous columns, but it holds texts that do not parse as "
     "numbers, such as 'n/a': its data profile cannot read it as numbers. Name it in cat_col"),
    (lambda: {"dataset": _amounts(named=False, texts=False), "comparison_dataset": _amounts(named=False),
              "generate_data_profiles": True}, ValueError,
     "The column 'amount' is one of the dataset's continuous columns, but it holds texts that do not parse as "
     "numbers, such as 'n/a'"),
]


@pytest.mark.filterwarnings("ignore::vaxo.InputWarning")  # the builder warns of the texts of a continuous column
@pytest.mark.parametrize("arguments, error, message", CREATE_MISTAKES)
def test_create_refuses_by_argument_before_any_record_is_stored(session, created, arguments, error, message):
    project = vaxo.projects.open(_unique("refused"))
    given = arguments()
    before = _row_counts(session)
    with pytest.raises(error) as refused:
        project.snapshots.create(name="refused", model=None, **given)
    assert str(refused.value).startswith(message)
    assert created == [] and _row_counts(session) == before
    assert project.snapshots.create(name="kept", model=None, dataset=given["dataset"]).id is not None


def test_a_new_snapshot_without_a_project_is_refused_before_any_record_is_stored(session, created):
    before = _row_counts(session)
    with pytest.raises(ValueError, match=r"^A new snapshot needs a project: its 'project' is None\."):
        Snapshot(id=None, name="alone", dataset=_dataset(8), model=None, project=None, comparison_dataset=None)
    assert created == [] and _row_counts(session) == before


def test_stored_empty_features_read_back_as_an_empty_list(session):
    record = SnapshotRecord(name="no features", significant_features="")
    session.add(record)
    session.commit()
    assert Snapshot.from_record(record, None).significant_features == []
    record.significant_features = None
    assert Snapshot.from_record(record, None).significant_features == []


def test_dashboard_snapshots_join_the_local_ones(dashboard, session):
    project, local = create_test_project(_unique("synced"), "local")
    entry = {"id": "remote-snap", "name": "remote", "stage": "PRODUCTION", "status": "FINAL",
             "significant_features": "x,y", "pipeline_id": None, "run_id": "r"}
    dashboard.snapshots[project.id] = [
        dict(entry, id=local.id, name="same id", stage="PRODUCTION"),
        entry,
        dict(entry, id="remote-snap", name="repeated"),
        dict(entry, id="bad", significant_features=3),
        {"id": "no-members", "name": "x"},
    ]
    vaxo.login(dashboard.url, dashboard.token)
    listed = {snap.id: snap for snap in project.snapshots.get_all()}
    assert set(listed) == {local.id, "remote-snap"}
    assert listed[local.id].stage == SnapshotStage.PRE_PRODUCTION and listed[local.id].name == "local"
    remote = listed["remote-snap"]
    assert (remote.name, remote.stage, remote.significant_features) == ("remote", "PRODUCTION", ["x", "y"])
    assert session.get(SnapshotRecord, "remote-snap") is None
    with pytest.raises(ValueError, match="^The snapshot 'remote' was read back with get_by_id, get_by_name or get_all"):
        remote.scan_data_issues()
    assert ("/api/sync/snapshot", {"token": dashboard.token, "project": project.id}) in dashboard.requests
    dashboard.status["/api/sync/snapshot"] = 500
    assert [snap.id for snap in project.snapshots.get_all()] == [local.id]


# ------------------------------------------------------------------ significant features


def _snapshot_with_model(seed, features, **kwargs):
    model = Model(model_architecture=LogisticRegression())
    project = vaxo.projects.open(_unique("significance"))
    made = project.snapshots.create(name="s", dataset=_dataset(seed, features), model=model, **kwargs)
    return made, model


def test_significant_features_on_creation(session):
    made, model = _snapshot_with_model(4, 5, enable_significance_calculation=True)
    assert model.isfitted
    assert sorted(made.significant_features) == [f"f{i}" for i in range(5)]
    assert made.significant_features[0] == "f0"
    assert session.get(SnapshotRecord, made.id).significant_features == ",".join(made.significant_features)


@pytest.mark.slow
def test_significant_features_are_a_fresh_list_of_at_most_twenty(session):
    made, model = _snapshot_with_model(5, 21)
    assert made.significant_features == []
    made.calculate_significant_features()
    first = list(made.significant_features)
    assert len(first) == 20 and len(set(first)) == 20
    made.calculate_significant_features()
    assert made.significant_features == first


def test_significant_features_match_a_plain_permutation_importance():
    from sklearn.inspection import permutation_importance

    made, model = _snapshot_with_model(6, 4)
    made.calculate_significant_features()
    dataset = made.dataset
    reference = permutation_importance(model.model_fitted, dataset.features_validation, dataset.target_validation,
                                       n_repeats=30, random_state=0)
    order = np.argsort(-reference.importances_mean, kind="stable")
    assert made.significant_features == [dataset.feature_names[position] for position in order]


def test_a_fitted_model_is_not_fitted_again():
    dataset = _dataset(7)
    fitted = LogisticRegression().fit(dataset.features_training, dataset.target_training)
    model = Model(model_fitted=fitted)
    made = vaxo.projects.open(_unique("fitted")).snapshots.create(name="s", dataset=dataset, model=model)
    made.calculate_significant_features()
    assert model.model_fitted is fitted and not model.has_model_fit_run and len(made.significant_features) == 3


def test_no_model_leaves_the_features_alone():
    made = vaxo.projects.open(_unique("no model")).snapshots.create(
        name="s", dataset=_dataset(8), model=None, significant_features=["kept"])
    made.calculate_significant_features()
    assert made.significant_features == ["kept"]
    with pytest.raises(ValueError, match="has none"):
        snapshot("read back").calculate_significant_features()


# ------------------------------------------------------------------ where the records land


_WRITE = """
import pandas as pd, vaxo
project = vaxo.projects.open("Survives")
frame = pd.DataFrame({"a": [0, 1] * 20, "b": range(40), "c": range(40, 80)})
dataset = vaxo.SimpleDatasetBuilder.dataset(frame, label="a", name="kept data")
print(project.snapshots.create(name="kept snapshot", dataset=dataset, model=None).id)
"""

_READ = """
import vaxo
from vaxo.db.models import Data, get_session
project = vaxo.projects.open("Survives", create_if_missing=False)
print([snapshot.id for snapshot in project.snapshots.get_all()])
print([record.name for record in get_session().query(Data)])
"""


def _run(code: str, data_home: Path, dsn=None) -> str:
    root = Path(vaxo.__file__).resolve().parent.parent
    env = {key: value for key, value in os.environ.items() if key != "VAXO_DSN"}
    env.update(XDG_DATA_HOME=str(data_home), PYTHONPATH=str(root))
    if dsn is not None:
        env["VAXO_DSN"] = dsn
    done = subprocess.run([sys.executable, "-c", code], env=env, cwd=root, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.mark.slow
def test_records_land_in_the_default_file_and_survive_the_process(tmp_path):
    snapshot_id = _run(_WRITE, tmp_path).split()[-1]
    database = tmp_path / "vaxo" / "vaxocore.db"
    assert database.is_file()
    listed, data = _run(_READ, tmp_path).strip().splitlines()[-2:]
    assert listed == str([snapshot_id]) and data == str(["kept data"])


def test_an_in_memory_database_touches_no_disk(tmp_path):
    _run(_WRITE, tmp_path, dsn="sqlite:///:memory:")
    assert list(tmp_path.iterdir()) == []
