"""Records that a name identifies (scan kinds, datasets, models, projects) stay one record each
when sessions and processes sharing one database make them at the same moment."""
import json
import os
import re
import uuid

import pandas as pd
import pytest
from sqlalchemy import event
from sqlalchemy.exc import IntegrityError
from sqlalchemy.orm import sessionmaker

import vaxo
from vaxo.datasets import SimpleDatasetBuilder
from vaxo.db import handlers
from vaxo.db.models import Config, Data, Model, Project as ProjectRecord, ScanType
from vaxo.projects import Project

from .subprocess_support import WAIT_FOR_START, run_python, run_together


def _unique(prefix: str) -> str:
    return f"{prefix} {uuid.uuid4()}"


# ------------------------------------------------------------------ two sessions, one key


@pytest.fixture()
def racing_sessions(store, session_module_loader):
    """Two sessions of one database of each store, and a way to let the second store a record between
    the first one's look-up and its insert."""
    module = session_module_loader(store.dsn)
    module.get_session()
    factory = sessionmaker(bind=module.get_engine())
    ours, theirs = factory(), factory()

    def before_our_insert(store):
        event.listen(ours, "before_flush", lambda *_: store(theirs), once=True)

    yield ours, theirs, before_our_insert
    ours.close()
    theirs.close()


@pytest.mark.parametrize("record_type, key", [
    (ScanType, {"name": "DATA ISSUES"}),
    (Data, {"name": "loans", "hash": "4f2a"}),
    (Model, {"architecture": "sklearn", "label": "scorer"}),
])
def test_an_insert_that_loses_the_race_reads_the_winner(racing_sessions, record_type, key):
    ours, theirs, before_our_insert = racing_sessions
    stored = []

    def store(session):
        stored.append(handlers.get_or_store(session, record_type, **key))
        session.commit()

    before_our_insert(store)
    record = handlers.get_or_store(ours, record_type, **key)
    ours.commit()
    assert record.id == stored[0].id
    assert ours.query(record_type).filter_by(**key).count() == 1


def test_a_setting_stored_meanwhile_takes_the_later_value(racing_sessions):
    ours, theirs, before_our_insert = racing_sessions
    before_our_insert(lambda session: Config.set(session, "colour", "red"))
    Config.set(ours, "colour", "blue")
    theirs.expire_all()
    assert Config.get(theirs, "colour") == "blue"


@pytest.mark.parametrize("record_type, key", [
    (ScanType, {"name": "BIAS SOURCES"}),
    (Data, {"name": "loans", "hash": "4f2a"}),
    (Model, {"architecture": "sklearn", "label": "scorer"}),
    (ProjectRecord, {"name": "credit"}),
])
def test_the_database_refuses_a_second_record_of_a_key(racing_sessions, record_type, key):
    ours, _, _ = racing_sessions
    ours.add_all([record_type(**key), record_type(**key)])
    with pytest.raises(IntegrityError):
        ours.commit()


def test_a_deleted_project_leaves_its_name_free(library_store, session):
    name = _unique("reused")
    session.add(ProjectRecord(name=name, deleted=True))
    session.commit()
    project = Project(name)
    assert session.get(ProjectRecord, project.id).deleted is not True
    assert session.query(ProjectRecord).filter_by(name=name).count() == 2


def test_a_new_project_of_a_stored_name_takes_its_record(library_store, session):
    name = _unique("joined")
    first = Project(name, selection_criteria="age > 40")
    plain = Project(name)
    assert plain.id == first.id and plain.selection_criteria == "age > 40"
    changed = Project(name, selection_criteria="age > 50")
    assert changed.id == first.id
    assert session.get(ProjectRecord, first.id).selection_criteria == "age > 50"
    assert session.query(ProjectRecord).filter_by(name=name).count() == 1


def test_a_rename_to_a_taken_name_is_refused(library_store, session):
    taken = Project(_unique("taken"))
    project = Project(_unique("renamed"))
    old_name = project.name
    with pytest.raises(ValueError, match="exists already"):
        project.name = taken.name
    assert project.name == old_name
    assert session.get(ProjectRecord, project.id).name == old_name
    project.name = _unique("free")
    assert session.get(ProjectRecord, project.id).name == project.name


# ------------------------------------------------------------------ four processes, one database

# Each child sets up, waits for the others, then does the same thing in two threads at once.
CHILD_SETUP = """
import os, sys
from concurrent.futures import ThreadPoolExecutor
import numpy as np, pandas as pd
import vaxo
from vaxo import SimpleDatasetBuilder
from vaxo.model import Model
from vaxo.db.models import get_session
from sklearn.linear_model import LogisticRegression

frame = pd.DataFrame({"a": np.arange(40) % 3, "b": np.arange(40) % 2})
get_session()
"""

RACES = {
    # Every thread opens the one project and adds a snapshot to it.
    "projects": """
def work(thread):
    project = vaxo.projects.open("shared project")
    dataset = SimpleDatasetBuilder().dataset(frame, label="b", register_creation=False)
    project.snapshots.create(name=f"{os.getpid()}-{thread}", dataset=dataset, model=None)
    return project.id
""",
    # Every thread builds the one named dataset twice.
    "datasets": """
def work(thread):
    for _ in range(2):
        dataset = SimpleDatasetBuilder().dataset(frame, label="b", name="shared data")
    return dataset.overall_checksum
""",
    # Every thread makes a snapshot of the one labelled model.
    "models": """
project = vaxo.projects.open(f"models {os.getpid()}")
def work(thread):
    model = Model(model_architecture=LogisticRegression(), model_label="shared model")
    dataset = SimpleDatasetBuilder().dataset(frame, label="b", register_creation=False)
    return project.snapshots.create(name=str(thread), dataset=dataset, model=model).id
""",
    # Every thread runs the database's first two scans of one kind.
    "scan kinds": """
project = vaxo.projects.open(f"scans {os.getpid()}")
dataset = SimpleDatasetBuilder().dataset(frame, label="b", register_creation=False)
snapshot = project.snapshots.create(name="scanned", dataset=dataset, model=None)
def work(thread):
    snapshot.scan_data_issues()
    snapshot.scan_data_issues()
    return len(snapshot.get_all_scans())
""",
}

CHILD_RUN = """
with ThreadPoolExecutor(2) as pool:
    results = list(pool.map(work, range(2)))
print(json.dumps(results))
"""


@pytest.mark.slow
@pytest.mark.parametrize("race", list(RACES))
def test_processes_sharing_a_database_make_one_record_of_a_name(tmp_path, store, race):
    dsn = store.dsn
    code = "import json\n" + CHILD_SETUP + RACES[race] + WAIT_FOR_START + CHILD_RUN
    outputs = run_together(code, 4, dsn, tmp_path)
    results = [value for output in outputs for value in json.loads(output.splitlines()[-1])]
    assert len(results) == 8
    if race == "projects":
        assert len(set(results)) == 1
        assert store.rows("SELECT count(*) FROM project WHERE name = 'shared project'") == [(1,)]
        listed = run_python(
            "import vaxo\nprint(len(vaxo.projects.open('shared project').snapshots.get_all()))",
            env={"VAXO_DSN": dsn},
        )
        assert listed.stdout.split()[-1] == "8"
    elif race == "datasets":
        assert len(set(results)) == 1
        assert store.rows("SELECT count(*) FROM data WHERE name = 'shared data'") == [(1,)]
    elif race == "models":
        assert store.rows("SELECT count(*) FROM model WHERE label = 'shared model'") == [(1,)]
        assert store.rows("SELECT count(DISTINCT model_id) FROM snapshot WHERE model_id IS NOT NULL") == [(1,)]
    else:
        assert store.rows("SELECT count(*) FROM scantype WHERE name = 'DATA ISSUES'") == [(1,)]
        assert store.rows("SELECT count(*) FROM scan WHERE status = 'COMPLETED'") == [(16,)]


# ------------------------------------------------------------------ names that UTF-8 cannot write

# A name read from a file name that was no UTF-8 keeps a stand-in for the byte.
UNDECODABLE = os.fsdecode(b"caf\xe9")


def _snapshot_named(name):
    frame = pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0], "b": [0, 1, 0, 1]})
    dataset = SimpleDatasetBuilder.dataset(frame, label="b", register_creation=False)
    vaxo.projects.open(_unique("undecodable")).snapshots.create(name=name, dataset=dataset, model=None)


def _rename_project(name):
    vaxo.projects.open(_unique("renamed")).name = name


NAMED_CALLS = {
    "open a project": lambda name: vaxo.projects.open(name),
    "make a project": lambda name: Project(name),
    "rename a project": _rename_project,
    "make a snapshot": _snapshot_named,
    "build a dataset": lambda name: SimpleDatasetBuilder.dataset(
        pd.DataFrame({"a": [1.0, 2.0], "b": [0, 1]}), label="b", name=name),
}


@pytest.mark.parametrize("call", list(NAMED_CALLS))
def test_a_name_that_utf8_cannot_write_is_refused_naming_the_argument(call):
    msg = ("The 'name' argument must be a text that UTF-8 can write. Got 'caf\\udce9', whose '\\udce9' at position 3 "
           "stands for a byte of a file name that was no UTF-8. Decode the file name with its own encoding")
    with pytest.raises(ValueError, match=f"^{re.escape(msg)}"):
        NAMED_CALLS[call](UNDECODABLE)
    assert UNDECODABLE not in {project.name for project in vaxo.projects.get_all_projects()}
