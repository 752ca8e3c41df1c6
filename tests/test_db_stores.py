"""The record store on each kind of database it supports: a SQLite file and a PostgreSQL server keep
the same schema, records and names, migrate alike, and read back the same values.

The PostgreSQL cases run when the environment variable VAXO_TEST_PG_DSN holds the URL of a server
under a user that may create databases (``postgresql+psycopg://user@127.0.0.1:5432/postgres``): each
check makes a database of its own there and drops it afterwards (see db_support).
"""
import contextlib
import datetime
import fcntl
import json
import math
import sqlite3
import sys
import threading
import time
import types
import uuid

import numpy as np
import pandas as pd
import pytest
from sqlalchemy import create_engine, event, inspect, select, text
from sqlalchemy.engine import make_url
from sqlalchemy.exc import IntegrityError, OperationalError
from sqlalchemy.orm import Session
from sqlalchemy.pool import NullPool

import vaxo
import vaxo.db.migrate as runner
import vaxo.db.models.session as library_session
from vaxo.datasets import SimpleDatasetBuilder
from vaxo.db import handlers
from vaxo.db.events import Events, handle_event
from vaxo.db.models import (
    ChartSubmission, Config, Data, DataConfig, DataFeatureProfile, Issue, Metric, Migration, Model,
    Project as ProjectRecord, Scan, ScanType, Segment, Snapshot, User as UserRecord,
)
from vaxo.db.models import base as record_base
from vaxo.db.models.scan import ScanType_
from vaxo.db.stores import base as store_base
from vaxo.db.stores import sqlite as sqlite_store
from vaxo.db.stores.base import WRITE_ATTEMPTS
from vaxo.utils import _get_sample_data_path

from .db_support import STORES, library_on, new_store, opened_together
from .subprocess_support import HUNG_AFTER, start_python

PACKAGE_FOLDER = _get_sample_data_path("db/migrations")
# The key of the server's advisory lock that processes migrating one database take turns on ("vaxomigr").
MIGRATION_LOCK_KEY = 0x7661786F6D696772


@pytest.fixture(params=STORES)
def store_dsn(request, tmp_path):
    """The URL of a new, empty database of each kind: a SQLite file, a database of the PostgreSQL server."""
    with new_store(request.param, tmp_path) as made:
        yield made.dsn


@pytest.fixture()
def store(store_dsn, session_module_loader):
    """A session module of its own on the new database, which its first session migrates."""
    return session_module_loader(store_dsn)


@pytest.fixture()
def library_store(store_dsn, monkeypatch):
    """The library itself, its projects, snapshots and scans, keeping its records in the new database."""
    with library_on(store_dsn, monkeypatch):
        yield library_session


def _package_files():
    return [m.name for m in runner.get_available_migrations(PACKAGE_FOLDER) if not m.webapi]


def _column(connection, sql):
    return [tuple(row) if len(row) > 1 else row[0] for row in connection.execute(text(sql)).all()]


def _index_names(engine, table):
    return {index["name"] for index in inspect(engine).get_indexes(table)}


# ------------------------------------------------------------------ the driver


@pytest.mark.parametrize("dsn", ["postgresql://user:secret@127.0.0.1/db", "postgresql+psycopg://user:secret@127.0.0.1/db"])
def test_a_server_url_without_its_driver_names_the_extra(session_module_loader, monkeypatch, dsn):
    monkeypatch.setitem(sys.modules, "psycopg", None)  # as if it were not installed
    module = session_module_loader(dsn)
    with pytest.raises(module.DatabaseUnavailableError) as raised:
        module.get_session()
    message = str(raised.value)
    assert message.startswith("The database that the environment variable VAXO_DSN names, "
                              "postgresql+psycopg://***@127.0.0.1/db, cannot be opened: ")
    assert 'Install PostgreSQL\'s driver with pip install "vaxo[postgresql]"' in message and "secret" not in message


# ------------------------------------------------------------------ values


NUL_NAME = "a\x00b"

# case -> (record, its attribute, the value stored, the value read back)
STORED_VALUES = {
    "NaN in a float column": (Metric, "value", float("nan"), None),
    "NumPy NaN": (Metric, "value", np.float64("nan"), None),
    "infinity": (Issue, "metric_value", float("inf"), float("inf")),
    "minus infinity": (Issue, "lower_threshold", -np.inf, -math.inf),
    "a whole number": (Segment, "volume", 7, 7.0),
    "a truth value": (Segment, "volume_percent_total", True, 1.0),
    "a NUL in a text": (Issue, "feature", NUL_NAME, NUL_NAME),
    "a NUL in a key text": (DataFeatureProfile, "feature", "\x00", "\x00"),
    "the text of a NUL's escape": (Issue, "feature", "a\\x00b", "a\\x00b"),
    "backslashes before a NUL": (Issue, "feature", "\\\\\x00\\x00", "\\\\\x00\\x00"),
    "a backslash elsewhere": (Issue, "feature", "C:\\x01\\", "C:\\x01\\"),
    "NaN and infinities in JSON": (Scan, "meta", {"a": [float("nan"), float("inf"), -float("inf")]},
                                   {"a": ["nan", "inf", "-inf"]}),
    "JSON null": (Scan, "meta", None, None),
    "a NUL in JSON": (Scan, "meta", {"\x00": "\x00"}, {"\x00": "\x00"}),
}


@pytest.mark.parametrize("case", list(STORED_VALUES))
def test_values_read_back_alike(store, case):
    record_type, attribute, value, expected = STORED_VALUES[case]
    session = store.get_session()
    record = record_type(**{attribute: value})
    session.add(record)
    session.commit()
    key = inspect(record).identity
    session.close()
    read = getattr(session.get(record_type, key), attribute)
    assert read == expected and type(read) is type(expected)


def test_sql_over_stored_numbers_gives_one_answer(store):
    session = store.get_session()
    session.add_all([Metric(name="m", value=value) for value in (float("nan"), 1.0, np.float64(3.0), None)])
    session.commit()
    assert session.execute(text("SELECT avg(value), count(value) FROM metric")).one() == (2.0, 2)


def test_a_text_holding_a_nul_is_found_by_it(store):
    session = store.get_session()
    session.add(Model(architecture="sklearn", label=NUL_NAME))
    session.commit()
    found = handlers.get_or_store(session, Model, architecture="sklearn", label=NUL_NAME)
    assert found.label == NUL_NAME and session.query(Model).count() == 1


# Texts that a NUL's escape must keep apart: each names a project of its own.
NUL_LOOKALIKES = ["team\x00", "team\\x00", "team\\\x00", "team\\\\x00", "team"]


def test_texts_that_differ_by_a_nul_or_its_escape_stay_apart(library_store):
    projects = [vaxo.projects.open(name) for name in NUL_LOOKALIKES]
    assert len({project.id for project in projects}) == len(NUL_LOOKALIKES)
    assert [vaxo.projects.open(name).id for name in NUL_LOOKALIKES] == [project.id for project in projects]
    assert sorted(project.name for project in vaxo.projects.get_all_projects()) == sorted(NUL_LOOKALIKES)
    assert all("\x00" not in name for (name,) in library_store.get_session().execute(text("SELECT name FROM project")))


# Texts as releases before the NUL escape stored them: a text as given, a NUL as the four characters \x00
# (the form taken from the table of such a release, after it stored names holding \x00 and a NUL; it read
# both back as \x00). Each must read back as it was stored.
EARLIER_TEXTS = ["team \\x00", "\\x00 first", "twice \\x00\\x00", "three \\\\\\x00", "plain"]
ESCAPED_TEXTS = "20-escaped-texts.sql"


def _stored_as_earlier_releases_stored(store, names):
    """The projects ``names`` and a model labelled with each, stored in their raw form; the database's
    record of the escape's migration taken away, as a database of those releases lacks it."""
    _make_old(store, [f"DELETE FROM migration WHERE name = '{ESCAPED_TEXTS}'"])
    with store.get_engine().begin() as connection:
        for number, name in enumerate(names):
            connection.execute(text("INSERT INTO project (id, name, deleted) VALUES (:id, :name, FALSE)"),
                               {"id": f"p{number}", "name": name})
            connection.execute(text("INSERT INTO model (id, architecture, label) VALUES (:id, 'UserModel', :label)"),
                               {"id": f"m{number}", "label": name})


def _read_back(store) -> tuple:
    session = store.get_session()
    read = (sorted(project.name for project in session.query(ProjectRecord)),
            sorted(model.label for model in session.query(Model)))
    session.rollback()
    return read


def test_texts_that_earlier_releases_stored_read_back_as_stored(store):
    store.get_session()  # made and migrated
    _stored_as_earlier_releases_stored(store, EARLIER_TEXTS)
    _migrate_again(store)
    assert _read_back(store) == (sorted(EARLIER_TEXTS), sorted(EARLIER_TEXTS))
    session = store.get_session()
    for number, name in enumerate(EARLIER_TEXTS):  # found by the text it holds
        assert handlers.get_or_store(session, ProjectRecord, name=name).id == f"p{number}"
    assert session.query(ProjectRecord).count() == len(EARLIER_TEXTS)
    assert ESCAPED_TEXTS in set(session.execute(text("SELECT name FROM migration")).scalars())


def test_a_database_whose_texts_are_escaped_already_is_left_as_it_is(store):
    session = store.get_session()
    for number, name in enumerate(NUL_LOOKALIKES):
        session.add(ProjectRecord(id=f"e{number}", name=name))
    session.commit()
    _make_old(store, [f"DELETE FROM migration WHERE name = '{ESCAPED_TEXTS}'"])  # as a database of a release
    _migrate_again(store)  # that escaped texts, before the migration came
    assert _read_back(store)[0] == sorted(NUL_LOOKALIKES)


def test_a_dataset_configuration_refers_to_its_row_by_text(store):
    session = store.get_session()
    data = Data(name="cfg", hash="h", config=DataConfig(config_details={"dataset": {"label": "y"}}))
    session.add(data)
    session.commit()
    old = data.config
    data.config = DataConfig(config_details={})
    session.commit()
    session.expire_all()
    assert data.config.data_id == str(data.id) and data.config.data is data
    assert old.data_id is None and old.data is None


# ------------------------------------------------------------------ unique keys over long texts

# 1,000 column names of 20 characters: their JSON text is far beyond what an index entry of a server holds.
LONG_FIELDS = json.dumps([f"column_{n:013d}" for n in range(1000)])
LONG_NAME = "n" * 3000

UNIQUE_KEYS = {
    "dataset of many columns": (Data, {"name": "wide", "hash": "h", "fields": LONG_FIELDS}),
    "dataset of a long name": (Data, {"name": LONG_NAME, "hash": "h"}),
    "chart summary of many columns": (ChartSubmission, {"hash": "h", "fields": LONG_FIELDS}),
    "model of a long label": (Model, {"architecture": "sklearn", "label": LONG_NAME}),
    "project of a long name": (ProjectRecord, {"name": LONG_NAME}),
}


@pytest.mark.parametrize("case", list(UNIQUE_KEYS))
def test_long_texts_are_unique_keys(store, case):
    record_type, key = UNIQUE_KEYS[case]
    session = store.get_session()
    other = {name: value[:-1] + "x" if isinstance(value, str) and len(value) > 100 else value
             for name, value in key.items()}
    session.add_all([record_type(**key), record_type(**other)])
    session.commit()
    session.add(record_type(**key))
    with pytest.raises(IntegrityError):
        session.commit()
    session.rollback()
    assert session.query(record_type).count() == 2


# ------------------------------------------------------------------ records named once


@pytest.mark.parametrize("record_type, key", [
    (ScanType, {"name": "DATA ISSUES"}),
    (Data, {"name": "wide", "hash": "h", "fields": LONG_FIELDS}),
    (Model, {"architecture": "sklearn", "label": LONG_NAME}),
])
def test_an_insert_that_loses_the_race_reads_the_winner(store, record_type, key):
    store.get_session()
    factory = store.get_session_factory().session_factory
    ours, theirs = factory(), factory()
    stored = []

    def store_theirs(*_):
        stored.append(handlers.get_or_store(theirs, record_type, **key))
        theirs.commit()

    # The other session stores the key between our look-up and our insert.
    event.listen(ours, "before_flush", store_theirs, once=True)
    try:
        record = handlers.get_or_store(ours, record_type, **key)
        ours.commit()
        assert record.id == stored[0].id
        assert ours.query(record_type).filter_by(**key).count() == 1
    finally:
        ours.close()
        theirs.close()


# ------------------------------------------------------------------ migrations


def test_a_new_database_is_made_whole_and_its_files_recorded(store, monkeypatch):
    executed = []
    monkeypatch.setattr(runner, "execute_sql_file", lambda *args: executed.append(args))
    session = store.get_session()
    assert executed == []
    assert set(session.execute(text("SELECT name FROM migration")).scalars()) == set(_package_files())
    assert uuid.UUID(Config.get(session, Config.UUID)).version == 4
    engine = store.get_engine()
    assert {"ix_data_name_hash_fields", "ix_data_name_hash"} <= _index_names(engine, "data")
    assert "ix_scan_snapshot_name" in _index_names(engine, "scan")


def test_every_package_file_runs_on_the_current_schema(store):
    session = store.get_session()
    dialect = store.get_engine().dialect.name
    for name in _package_files():
        runner.execute_sql_file(session, name, runner._dialect_folder(PACKAGE_FOLDER, name, dialect))
        session.commit()


# The tables as earlier releases left them: no field names, no unique keys of named records.
OLD_SHAPE = [
    "DROP INDEX ix_chartsubmission_hash_fields",
    "DROP INDEX ix_chartsubmission_hash",
    "ALTER TABLE chartsubmission DROP COLUMN fields",
    "DROP INDEX ix_data_name_hash_fields",
    "DROP INDEX ix_data_name_hash",
    "ALTER TABLE data DROP COLUMN fields",
    "DROP INDEX ix_scantype_name",
    "DROP INDEX ix_model_architecture_label",
    "DROP INDEX ix_project_name",
    "DROP INDEX ix_scan_snapshot_name",
    "DELETE FROM migration",
]

# Copies of named records that processes of earlier releases stored together, and rows referring to them.
OLD_RECORDS = [
    "INSERT INTO users (username) VALUES ('demo')",
    "INSERT INTO scantype (name) VALUES ('DATA ISSUES'), ('DRIFT METRICS'), ('DATA ISSUES')",
    "INSERT INTO data (name, hash) VALUES ('loans', 'h'), ('loans', 'h'), ('loans', 'other'), ('loans', 'h')",
    "INSERT INTO dataconfig (id, data_id, config_details) VALUES ('c1', 2, '{}'), ('c2', 4, '{}'), ('c3', 3, '{}')",
    "INSERT INTO model (id, architecture, label, created) VALUES ('m1', 'UserModel', 'm', '2024-01-02 00:00:00'),"
    " ('m2', 'UserModel', 'm', '2024-01-01 00:00:00'), ('m3', 'UserModel', NULL, NULL), ('m4', 'UserModel', NULL, NULL)",
    "INSERT INTO project (id, name, deleted, owner_id, created) VALUES ('p1', 'credit', FALSE, 1, '2024-01-01 00:00:00'),"
    " ('p2', 'credit', FALSE, 1, '2024-01-02 00:00:00'), ('p3', 'credit', TRUE, 1, '2023-01-01 00:00:00'),"
    " ('p4', 'other', NULL, 1, '2024-01-03 00:00:00')",
    "INSERT INTO snapshot (id, project_id, data_id, comparison_data_id, model_id) VALUES"
    " ('sn1', 'p2', 2, 4, NULL), ('sn2', 'p1', 3, NULL, 'm1'), ('sn3', 'p3', 1, NULL, 'm3')",
    "INSERT INTO scan (id, scantype_id, snapshot_id, name) VALUES ('s1', 1, 'sn1', 'Scan 1'), ('s2', 3, 'sn1', 'Scan 2'),"
    " ('s3', 2, 'sn2', 'Scan 1')",
    "INSERT INTO contributor (user_id, project_id) VALUES (1, 'p2')",
    "INSERT INTO projectkpis (project_id, kpis) VALUES ('p2', '{\"nr_pipelines_run\": 2}')",
    "INSERT INTO config (key, value) VALUES ('current-project', '\"p2\"')",
    "INSERT INTO chartsubmission (hash, summary) VALUES ('a', '1'), ('b', '2'), ('a', '3'), (NULL, '4'), (NULL, '5'),"
    " ('a', '6')",
]


def _make_old(store, statements):
    store.get_session().remove()
    with store.get_engine().begin() as connection:
        for statement in statements:
            connection.execute(text(statement))


def _migrate_again(store):
    runner.migrate(store.get_engine(), store.get_session_factory())


def test_an_older_database_is_upgraded(store):
    _make_old(store, OLD_SHAPE + OLD_RECORDS)
    _migrate_again(store)
    engine = store.get_engine()
    with engine.begin() as connection:
        assert set(_column(connection, "SELECT name FROM migration")) == set(_package_files())
        assert _column(connection, "SELECT id FROM scantype ORDER BY id") == [1, 2]
        assert _column(connection, "SELECT id, scantype_id FROM scan ORDER BY id") == [("s1", 1), ("s2", 1), ("s3", 2)]
        assert _column(connection, "SELECT id, name, hash, fields FROM data ORDER BY id") == [
            (1, "loans", "h", None), (3, "loans", "other", None)]
        # The kept dataset had no configuration: it takes that of its latest copy.
        assert _column(connection, "SELECT id, CAST(data_id AS VARCHAR) FROM dataconfig ORDER BY id") == [
            ("c1", None), ("c2", "1"), ("c3", "3")]
        assert _column(connection, "SELECT id FROM model ORDER BY id") == ["m2", "m3", "m4"]
        assert _column(connection, "SELECT id FROM project ORDER BY id") == ["p1", "p3", "p4"]
        assert _column(connection, "SELECT id, project_id, data_id, comparison_data_id, model_id FROM snapshot ORDER BY id") == [
            ("sn1", "p1", 1, 1, None), ("sn2", "p1", 3, None, "m2"), ("sn3", "p3", 1, None, "m3")]
        assert _column(connection, "SELECT project_id FROM contributor") == ["p1"]
        assert _column(connection, "SELECT project_id FROM projectkpis") == ["p1"]
        assert _column(connection, "SELECT CAST(value AS VARCHAR) FROM config WHERE key = 'current-project'") == ['"p1"']
        assert _column(connection, "SELECT hash, summary FROM chartsubmission ORDER BY id") == [
            ("a", 1), ("b", 2), (None, 4), (None, 5)]
    refused = [
        "INSERT INTO scantype (name) VALUES ('DRIFT METRICS')",
        "INSERT INTO data (name, hash) VALUES ('loans', 'other')",
        "INSERT INTO model (id, architecture, label) VALUES ('m5', 'UserModel', 'm')",
        "INSERT INTO project (id, name, deleted) VALUES ('p5', 'other', FALSE)",
        "INSERT INTO scan (id, snapshot_id, name) VALUES ('s4', 'sn1', 'Scan 2')",
    ]
    # New keys are taken once (their tables still number new rows), and refused the second time.
    taken_once = [
        "INSERT INTO data (name, hash, fields) VALUES ('loans', 'h', '[\"x\"]')",
        "INSERT INTO chartsubmission (hash, fields, summary) VALUES ('b', '[\"x\"]', '7')",
    ]
    for statement in taken_once:
        with engine.begin() as connection:
            connection.execute(text(statement))
    for statement in refused + taken_once:
        with pytest.raises(IntegrityError), engine.begin() as connection:
            connection.execute(text(statement))
    with engine.begin() as connection:  # a deleted project does not hold its name
        connection.execute(text("INSERT INTO project (id, name, deleted) VALUES ('p6', 'credit', TRUE)"))


@pytest.mark.parametrize("names, indexed", [
    (["Scan 1", "Scan 2", "Scan 1"], False),
    (["Scan 1", "Scan 2", "Scan 3"], True),
])
def test_scan_names_become_unique_where_the_stored_scans_allow(store, names, indexed):
    scans = ", ".join(f"('s{n}', 'sn', '{name}')" for n, name in enumerate(names))
    _make_old(store, ["DROP INDEX ix_scan_snapshot_name", "INSERT INTO snapshot (id) VALUES ('sn')",
                      f"INSERT INTO scan (id, snapshot_id, name) VALUES {scans}"])
    _migrate_again(store)
    assert ("ix_scan_snapshot_name" in _index_names(store.get_engine(), "scan")) is indexed
    with store.get_engine().begin() as connection:
        assert _column(connection, "SELECT name FROM scan ORDER BY id") == names


# (what the database lost, the SQL that takes it away, how it is found again)
DECLARED_SCHEMA = {
    "an index": ("DROP INDEX ix_model_architecture_label",
                 lambda engine: "ix_model_architecture_label" in _index_names(engine, "model")),
    "a column": ("ALTER TABLE scan DROP COLUMN meta",
                 lambda engine: "meta" in {column["name"] for column in inspect(engine).get_columns("scan")}),
}


@pytest.mark.parametrize("lost", list(DECLARED_SCHEMA))
def test_what_the_records_declare_is_made_on_a_database_that_lacks_it(store, lost):
    sql, present = DECLARED_SCHEMA[lost]
    _make_old(store, [sql])  # every package file stays recorded as applied
    assert not present(store.get_engine())
    _migrate_again(store)
    assert present(store.get_engine())
    assert set(store.get_session().execute(text("SELECT name FROM migration")).scalars()) == set(_package_files())


@contextlib.contextmanager
def _migration_lock_held_elsewhere(dsn: str):
    """The migration lock of the database ``dsn`` held by another program for the block's length."""
    url = make_url(dsn)
    if url.get_backend_name() == "sqlite":
        with open(url.database + ".lock", "a+b") as handle:
            fcntl.flock(handle.fileno(), fcntl.LOCK_EX)
            yield
        return
    with create_engine(url, poolclass=NullPool).connect() as connection:
        connection.execute(text("SELECT pg_advisory_lock(:key)"), {"key": MIGRATION_LOCK_KEY})
        yield


def test_a_current_database_is_opened_without_its_migration_lock(store_dsn, session_module_loader):
    session_module_loader(store_dsn).get_session()  # made and migrated
    opening = session_module_loader(store_dsn)
    opened = []
    with _migration_lock_held_elsewhere(store_dsn):
        thread = threading.Thread(target=lambda: opened.append(Config.get(opening.get_session(), Config.UUID)))
        thread.start()
        thread.join(timeout=HUNG_AFTER)
    assert len(opened) == 1 and opened[0]


def test_processes_opening_a_new_database_together_all_migrate_it(store_dsn, session_module_loader):
    results = opened_together(session_module_loader, store_dsn, 6)
    assert len(results) == 6 and len(set(results)) == 1 and isinstance(results[0], str), results
    with session_module_loader(store_dsn).get_session_factory()() as session:
        assert sorted(session.query(Migration.name).all()) == sorted((name,) for name in _package_files())


def test_a_file_another_program_writes_without_a_log_is_opened_once_it_lets_go(tmp_path, session_module_loader,
                                                                              monkeypatch):
    # Turning the log on finds the file held, and SQLite does not wait for it: the library does.
    path = tmp_path / "theirs.db"
    theirs = sqlite3.connect(path, isolation_level=None)
    theirs.execute("CREATE TABLE theirs (a)")
    theirs.execute("BEGIN IMMEDIATE")
    pauses = []

    def pause(seconds):
        if not pauses:
            theirs.execute("COMMIT")
        pauses.append(seconds)

    monkeypatch.setattr(sqlite_store, "time", types.SimpleNamespace(monotonic=time.monotonic, sleep=pause))
    session = session_module_loader(f"sqlite:///{path}").get_session()
    assert Config.get(session, Config.UUID) and len(pauses) == 1
    assert session.execute(text("PRAGMA journal_mode")).scalar() == "wal"
    session.remove()
    theirs.close()


def test_each_connection_to_a_file_syncs_its_log_at_every_commit(tmp_path, session_module_loader):
    # Only a log synced as each COMMIT ends keeps a commit reported done through a power cut.
    module = session_module_loader(f"sqlite:///{tmp_path / 'synced.db'}")
    module.get_session()
    with module.get_engine().connect() as first, module.get_engine().connect() as second:
        settings = [(connection.exec_driver_sql("PRAGMA journal_mode").scalar(),
                     connection.exec_driver_sql("PRAGMA synchronous").scalar()) for connection in (first, second)]
    assert settings == [("wal", 2), ("wal", 2)]  # (2: FULL)


# The library's first use, then a pause past the server's limit on a transaction left open.
FIRST_USE_CHILD = """
import time
import vaxo
from vaxo.db.models import get_session
print("|", get_session()().in_transaction())
time.sleep(0.5)
print("|", vaxo.projects.open("after a pause").name)
"""


def test_no_transaction_stays_open_after_the_import(store_dsn):
    dsn = store_dsn
    if dsn.startswith("postgresql"):  # the server ends a transaction left open for 0.2 s, and its connection
        dsn += "?options=-c%20idle_in_transaction_session_timeout%3D200"
    child = start_python(FIRST_USE_CHILD, dsn=dsn)
    stdout, stderr = child.communicate(timeout=HUNG_AFTER)
    assert child.returncode == 0, stderr
    assert [line for line in stdout.splitlines() if line.startswith("| ")] == ["| False", "| after a pause"]


# ------------------------------------------------------------------ the library on each store


def _frame(rows: int = 40) -> pd.DataFrame:
    return pd.DataFrame({"a": np.arange(rows) % 5, "c": np.arange(rows) % 7, "b": (np.arange(rows) // 3) % 2})


def test_scans_started_at_once_get_names_of_their_own(library_store, snapshot):
    threads_count, scans_each = 6, 2
    start = threading.Barrier(threads_count)
    names, errors = [], []

    def start_scans():
        try:
            start.wait(timeout=HUNG_AFTER)
            for _ in range(scans_each):
                reference = {}
                handle_event(Events.SCAN_STARTED, snapshot, reference, ScanType_.DATA_ISSUES)
                names.append(reference["scan"].name)
        except Exception as error:  # reported by the assertion below
            errors.append(error)
        finally:
            library_store.get_session().remove()

    threads = [threading.Thread(target=start_scans) for _ in range(threads_count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=HUNG_AFTER)
    assert errors == []
    assert sorted(names, key=lambda name: int(name.split()[1])) == [
        f"Scan {n}" for n in range(1, threads_count * scans_each + 1)]
    session = library_store.get_session()
    assert session.query(ScanType).count() == 1


@pytest.fixture()
def snapshot(library_store):
    """A stored snapshot of a project of the library's database, without a model."""
    project = vaxo.projects.open("scanned")
    dataset = SimpleDatasetBuilder().dataset(_frame(), label="b", register_creation=False)
    return project.snapshots.create(name="scanned", dataset=dataset, model=None)


def test_a_snapshot_of_a_project_known_only_from_the_dashboard_is_stored(library_store):
    project = vaxo.projects.Project.from_json({"name": "remote", "id": "known-only-on-the-dashboard"})
    dataset = SimpleDatasetBuilder().dataset(_frame(), label="b", register_creation=False)
    snapshot = project.snapshots.create(name="of a remote project", dataset=dataset, model=None)
    session = library_store.get_session()
    assert session.get(Snapshot, snapshot.id).project_id == "known-only-on-the-dashboard"
    assert session.get(ProjectRecord, "known-only-on-the-dashboard") is None


def test_scans_are_listed_in_the_order_they_were_made(library_store, snapshot):
    for _ in range(11):
        handle_event(Events.SCAN_STARTED, snapshot, {}, ScanType_.DATA_ISSUES)
    assert [scan.name for scan in snapshot.get_all_scans()] == [f"Scan {n}" for n in range(1, 12)]


class _ClockAhead(datetime.datetime):
    """A machine whose clock runs an hour ahead."""

    @classmethod
    def now(cls, tz=None):
        return datetime.datetime.now(tz) + datetime.timedelta(hours=1)


def test_scans_made_on_machines_whose_clocks_differ_are_listed_in_the_order_they_were_made(
        library_store, snapshot, monkeypatch):
    if library_store.get_engine().dialect.name == "sqlite":
        pytest.skip("a SQLite file is shared by the processes of one machine, on one clock")
    with monkeypatch.context() as ahead:
        ahead.setattr(record_base, "datetime", _ClockAhead)
        handle_event(Events.SCAN_STARTED, snapshot, {}, ScanType_.DATA_ISSUES)
    handle_event(Events.SCAN_STARTED, snapshot, {}, ScanType_.DATA_ISSUES)
    assert [scan.name for scan in snapshot.get_all_scans()] == ["Scan 1", "Scan 2"]


def test_a_scan_after_one_removed_by_hand_takes_a_free_name(library_store, snapshot):
    for _ in range(3):
        handle_event(Events.SCAN_STARTED, snapshot, {}, ScanType_.DATA_ISSUES)
    session = library_store.get_session()
    session.query(Scan).filter_by(snapshot_id=snapshot.id, name="Scan 2").delete()
    session.commit()
    handle_event(Events.SCAN_STARTED, snapshot, {}, ScanType_.DATA_ISSUES)
    assert [scan.name for scan in snapshot.get_all_scans()] == ["Scan 1", "Scan 3", "Scan 4"]


def test_a_scan_of_data_with_nan_and_a_nul_in_a_name_is_stored(library_store):
    frame = _frame().astype({"a": float})
    frame.loc[::4, "a"] = np.nan
    frame = frame.rename(columns={"c": NUL_NAME})
    project = vaxo.projects.open("faulty data")
    dataset = SimpleDatasetBuilder().dataset(frame, label="b", name="faulty")
    snapshot = project.snapshots.create(name="faulty", dataset=dataset, model=None)
    snapshot.scan_data_issues()
    session = library_store.get_session()
    session.expire_all()
    scan = session.query(Scan).one()
    assert scan.status.name == "COMPLETED"
    stored = session.get(Snapshot, snapshot.id)
    assert json.loads(stored.data.fields) == ["a", NUL_NAME, "b"]
    assert stored.data.config.data_id == str(stored.data.id)
    numbers = [value for issue in scan.issues for value in (issue.metric_value, issue.measure_value)]
    assert not any(isinstance(value, float) and math.isnan(value) for value in numbers)
    assert "\x00" not in "".join(str(issue.feature) for issue in scan.issues)


# ------------------------------------------------------------------ writes that lose to another writer


class _DriverError(Exception):
    """A driver's error carrying the codes of a SQLite or PostgreSQL refusal."""

    def __init__(self, **codes):
        super().__init__(f"codes {codes}")
        self.__dict__.update(codes)


# The codes of a write that lost to another writer, on each store: SQLITE_BUSY and SQLITE_LOCKED on a
# file; serialization_failure and deadlock_detected on a server.
LOST_TO_ANOTHER = {"sqlite": [{"sqlite_errorcode": 5}, {"sqlite_errorcode": 6}],
                   "postgresql": [{"sqlstate": "40001"}, {"sqlstate": "40P01"}]}


@pytest.mark.parametrize("case, runs", [(0, 2), (1, 2), ("unique violation", 1), ("no code", 1)])
def test_a_write_that_lost_a_conflict_runs_again(library_store, case, runs):
    kind = library_store.get_engine().dialect.name
    codes = {"unique violation": {"sqlstate": "23505", "sqlite_errorcode": 2067}, "no code": {}}.get(case)
    if codes is None:
        codes = LOST_TO_ANOTHER[kind][case]
    calls = []

    @library_session.in_write_transaction
    def work():
        calls.append(1)
        if len(calls) == 1:
            raise OperationalError("UPDATE x", {}, _DriverError(**codes))
        return "written"

    if runs == 1:
        with pytest.raises(OperationalError):
            work()
    else:
        assert work() == "written"
    assert len(calls) == runs


def _losing_write(losses: int, codes: dict, lost=lambda: None):
    """A write transaction that loses to another writer (the driver's ``codes``) in its first ``losses`` runs,
    calling ``lost`` as each loses, and the list of its runs."""
    runs = []

    @library_session.in_write_transaction
    def work():
        runs.append(1)
        if len(runs) <= losses:
            lost()
            raise OperationalError("UPDATE x", {}, _DriverError(**codes))
        return "written"

    return work, runs


@pytest.mark.parametrize("case", [0, 1])
def test_a_write_that_keeps_losing_runs_again_through_the_wait_on_a_server_and_five_times_on_a_file(
        library_store, case):
    kind = library_store.get_engine().dialect.name
    work, runs = _losing_write(3 * WRITE_ATTEMPTS, LOST_TO_ANOTHER[kind][case])
    if kind == "sqlite":
        with pytest.raises(vaxo.DatabaseUnavailableError, match="held its write lock through 5 waits"):
            work()
        assert len(runs) == WRITE_ATTEMPTS
    else:
        assert work() == "written"
        assert len(runs) == 3 * WRITE_ATTEMPTS + 1


def test_a_write_that_loses_through_the_wait_of_a_server_says_so(tmp_path, monkeypatch):
    # The store's clock leaps 10 s at each lost run: the wait of 30 s is over at the fourth however long
    # the machine takes to make the connection.
    ahead = [0.0]

    def leap():
        ahead[0] += 10

    monkeypatch.setattr(store_base, "time", types.SimpleNamespace(monotonic=lambda: time.monotonic() + ahead[0]))
    with new_store("postgresql", tmp_path) as made, library_on(made.dsn + "?timeout=30", monkeypatch):
        work, runs = _losing_write(math.inf, LOST_TO_ANOTHER["postgresql"][0], lost=leap)
        with pytest.raises(vaxo.DatabaseUnavailableError) as raised:
            work()
    message = str(raised.value)
    assert len(runs) == 4
    assert f"other transactions won a conflict with this write through {len(runs)} runs in this call's wait " \
           "of 30 seconds" in message
    assert "give VAXO_DSN a longer wait (its 'timeout' option, in seconds)" in message


def test_a_read_whose_commit_lost_a_conflict_runs_again(library_store, monkeypatch):
    # A read keeps what it stored on its way (a dataset's chart summary) at its COMMIT, which a server
    # may refuse as it refuses a write's.
    kind = library_store.get_engine().dialect.name
    if kind == "sqlite":
        pytest.skip("a SQLite file's writers take turns: no COMMIT loses to another")
    real_commit, commits, runs = Session.commit, [], []

    def commit(session):
        if runs and not commits:  # the read's first COMMIT
            commits.append(1)
            raise OperationalError("COMMIT", {}, _DriverError(**LOST_TO_ANOTHER[kind][0]))
        real_commit(session)

    @library_session.in_read_transaction
    def read():
        runs.append(1)
        library_session.get_session()().add(UserRecord(username=f"reader {len(runs)}", full_name="", roles=""))
        return len(runs)

    monkeypatch.setattr(Session, "commit", commit)
    assert read() == 2
    monkeypatch.setattr(Session, "commit", real_commit)
    with library_session.get_session()() as session:
        assert sorted(session.scalars(select(UserRecord.username).where(UserRecord.username.like("reader %")))) \
            == ["reader 2"]


def test_closing_a_connection_whose_statement_a_cursor_still_holds_lets_its_write_lock_go(tmp_path):
    path = str(tmp_path / "held.db")
    holder = sqlite3.connect(path, factory=sqlite_store.SqliteConnection, isolation_level=None)
    holder.execute("CREATE TABLE t (x)")
    holder.execute("BEGIN IMMEDIATE")
    holder.execute("INSERT INTO t VALUES (1), (2)")
    held = holder.execute("SELECT x FROM t")  # a statement left halfway, as an interrupt's traceback keeps it
    held.fetchone()
    holder.close()
    other = sqlite3.connect(path, timeout=0, isolation_level=None)
    try:
        other.execute("BEGIN IMMEDIATE")  # the write lock, taken at once
        assert other.execute("SELECT count(*) FROM t").fetchone() == (0,)  # the write was rolled back
    finally:
        other.close()
    del held  # (held through the check)
