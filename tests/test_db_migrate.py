"""The migration runner on private databases and private migration folders."""
import logging
import sys
import types
import uuid

import pytest
from sqlalchemy import select, text
from sqlalchemy.exc import DBAPIError, IntegrityError

import vaxo.db.migrate as runner
from vaxo.db.models import Base, Config, Migration, SchemaVersion
from vaxo.utils import _get_sample_data_path

PACKAGE_FOLDER = _get_sample_data_path("db/migrations")


@pytest.fixture()
def database(store, session_module_loader):
    """Engine and scoped session of a private database of each store, not yet migrated."""
    module = session_module_loader(store.dsn)
    return module.get_engine(), module.get_session_factory()


@pytest.fixture()
def sqlite_database(session_module_loader):
    """Engine and scoped session of a private in-memory SQLite database, not yet migrated: for the files
    and tables of earlier releases, which only ever kept their records in SQLite."""
    module = session_module_loader("sqlite:///:memory:")
    return module.get_engine(), module.get_session_factory()


@pytest.fixture()
def executed(monkeypatch):
    """The names of the migration files executed, in order."""
    names = []
    real = runner.execute_sql_file

    def spy(session, filename, folder=None):
        names.append(filename)
        real(session, filename, folder)

    monkeypatch.setattr(runner, "execute_sql_file", spy)
    return names


@pytest.fixture()
def folder(tmp_path, monkeypatch):
    """A private migration folder in place of the package's."""
    path = tmp_path / "migrations"
    path.mkdir()
    monkeypatch.setattr(runner, "_migrations_folder", lambda: path)
    return path


def _write(folder, **files):
    for name, sql in files.items():
        (folder / name.replace("__", ".")).write_text(sql, encoding="utf-8")


def _make_old_database(engine, factory, schema_version=None):
    """A database made by an earlier release: tables present, nothing recorded."""
    Base.metadata.create_all(bind=engine)
    if schema_version is not None:
        with factory() as session:
            session.add(SchemaVersion(version=schema_version))
            session.commit()


def _recorded(factory):
    with factory() as session:
        return set(session.execute(select(Migration.name)).scalars())


def _package_files(webapi=False):
    return [m.name for m in runner.get_available_migrations(PACKAGE_FOLDER) if m.webapi == webapi]


def test_new_database_records_package_files_without_running_them(database, executed):
    engine, factory = database
    runner.migrate(engine, factory)
    assert executed == []
    assert _recorded(factory) == set(_package_files())
    with factory() as session:
        installation = Config.get(session, Config.UUID)
        all_files = runner.get_available_migrations(PACKAGE_FOLDER)
        applied = runner.get_applied_migrations(session, all_files, is_web=False)
    assert len(installation) == 36 and uuid.UUID(installation).version == 4
    assert applied == set(_package_files())


def test_listing_is_ordered_by_number_then_plain_before_web(tmp_path, caplog):
    names = [
        "version15.sql", "version8.sql", "0016_move.sql", "3_fix.webapi.sql", "version2.sql",
        "3_fix.sql", "notes.sql", "readme.txt",
    ]
    for name in names:
        (tmp_path / name).write_text("SELECT 1", encoding="utf-8")
    (tmp_path / "nested").mkdir()
    (tmp_path / "nested" / "version1.sql").write_text("SELECT 1", encoding="utf-8")
    with caplog.at_level(logging.WARNING, logger=runner.log.name):
        listed = runner.get_available_migrations(tmp_path)
    assert [(m.name, m.version, m.webapi) for m in listed] == [
        ("version2.sql", 2, False),
        ("3_fix.sql", 3, False),
        ("3_fix.webapi.sql", 3, True),
        ("version8.sql", 8, False),
        ("version15.sql", 15, False),
        ("0016_move.sql", 16, False),
    ]
    assert "notes.sql" in caplog.text
    assert runner.get_available_migrations(tmp_path / "missing") == []


def test_runs_only_what_is_pending(database, executed, folder):
    engine, factory = database
    _write(folder, version1__sql="CREATE TABLE probe (n INTEGER)")
    runner.migrate(engine, factory)
    with factory() as session:
        installation = Config.get(session, Config.UUID)
    runner.migrate(engine, factory)
    assert executed == []
    assert _recorded(factory) == {"version1.sql"}

    _write(folder, version20__sql="INSERT INTO config (key, value) VALUES ('added', '\"yes\"')")
    runner.migrate(engine, factory)
    assert executed == ["version20.sql"]
    assert _recorded(factory) == {"version1.sql", "version20.sql"}
    with factory() as session:
        assert Config.get(session, "added") == "yes"
        assert Config.get(session, Config.UUID) == installation


def test_legacy_schema_version_counts_numbered_files_as_applied(database, executed, folder):
    engine, factory = database
    _write(
        folder,
        version2__sql="SELECT 2", version8__sql="SELECT 8", version15__sql="SELECT 15",
        fix3__sql="SELECT 3", version5__webapi__sql="SELECT 5",
    )
    _make_old_database(engine, factory, schema_version=8)
    listed = runner.get_available_migrations(folder)
    with factory() as session:
        assert runner.get_applied_migrations(session, listed, is_web=False) == {
            "version2.sql", "version8.sql",
        }
        assert runner.get_applied_migrations(session, listed, is_web=True) == {
            "version2.sql", "version5.webapi.sql", "version8.sql",
        }
    runner.migrate(engine, factory)
    assert executed == ["fix3.sql", "version15.sql"]
    assert _recorded(factory) == {"fix3.sql", "version15.sql"}


@pytest.mark.parametrize("schema_version", [None, 1])
def test_old_database_without_bookkeeping_is_migrated(database, executed, folder, schema_version):
    engine, factory = database
    _write(folder, version2__sql="SELECT 2", version8__sql="SELECT 8")
    _make_old_database(engine, factory, schema_version)
    runner.migrate(engine, factory)
    assert executed == ["version2.sql", "version8.sql"]
    assert _recorded(factory) == {"version2.sql", "version8.sql"}


@pytest.mark.parametrize("old_database", [True, False])
def test_web_server_files_only_in_web_server_mode(
    database, executed, folder, monkeypatch, caplog, old_database
):
    engine, factory = database
    _write(folder, version2__webapi__sql="SELECT 22", version2__sql="SELECT 2")
    if old_database:
        _make_old_database(engine, factory)
    runner.migrate(engine, factory)
    assert executed == (["version2.sql"] if old_database else [])
    assert _recorded(factory) == {"version2.sql"}

    monkeypatch.setitem(sys.modules, "vaxo_web_api", types.ModuleType("vaxo_web_api"))
    with caplog.at_level(logging.INFO, logger=runner.log.name):
        runner.migrate(engine, factory)
    expected = ["version2.webapi.sql"]
    assert executed == (["version2.sql"] + expected if old_database else expected)
    assert [r.getMessage() for r in caplog.records] == ["Applying version2.webapi.sql"]
    assert _recorded(factory) == {"version2.sql", "version2.webapi.sql"}


def test_web_server_mode_on_new_database_logs_nothing(
    database, executed, folder, monkeypatch, caplog
):
    engine, factory = database
    _write(folder, version2__webapi__sql="SELECT 22", version2__sql="SELECT 2")
    monkeypatch.setitem(sys.modules, "vaxo_web_api", types.ModuleType("vaxo_web_api"))
    with caplog.at_level(logging.INFO, logger=runner.log.name):
        runner.migrate(engine, factory)
    assert executed == [] and caplog.records == []
    assert _recorded(factory) == {"version2.sql", "version2.webapi.sql"}


def test_statements_are_split_at_semicolons_and_sent_unchanged(tmp_path):
    sent = []
    session = types.SimpleNamespace(execute=lambda statement: sent.append(statement.text))
    (tmp_path / "version3.sql").write_text(
        "  -- first\nSELECT 1;;\n\nSELECT 'naïve' ; \n;", encoding="utf-8"
    )
    runner.execute_sql_file(session, "version3.sql", tmp_path)
    assert sent == ["  -- first\nSELECT 1", "\n\nSELECT 'naïve' "]


def test_failing_statement_stops_the_run_and_is_tried_again(database, folder):
    engine, factory = database
    _make_old_database(engine, factory)
    _write(
        folder,
        version1__sql="CREATE TABLE probe (n INTEGER)",
        version2__sql="INSERT INTO probe VALUES (1); INSERT INTO nowhere VALUES (1)",
        version3__sql="INSERT INTO probe VALUES (3)",
    )
    with pytest.raises(DBAPIError, match="nowhere"):  # OperationalError on SQLite, ProgrammingError on a server
        runner.migrate(engine, factory)
    assert _recorded(factory) == {"version1.sql"}
    with factory() as session:
        assert session.execute(text("SELECT n FROM probe")).all() == []

    _write(folder, version2__sql="INSERT INTO probe VALUES (2)")
    runner.migrate(engine, factory)
    assert _recorded(factory) == {"version1.sql", "version2.sql", "version3.sql"}
    with factory() as session:
        assert session.execute(text("SELECT n FROM probe ORDER BY n")).scalars().all() == [2, 3]


@pytest.mark.parametrize("stored", ["", "installation-7"])
def test_existing_installation_id_is_kept(database, folder, stored):
    engine, factory = database
    _make_old_database(engine, factory)
    with factory() as session:
        Config.set(session, Config.UUID, stored)
    runner.migrate(engine, factory)
    with factory() as session:
        assert Config.get(session, Config.UUID) == stored


@pytest.mark.parametrize("name", _package_files() + _package_files(webapi=True))
def test_package_files_are_harmless_on_the_current_schema(sqlite_database, name):
    engine, factory = sqlite_database
    _make_old_database(engine, factory)
    with factory() as session:
        runner.execute_sql_file(session, name)
        session.commit()


LEGACY_TABLES = [
    "CREATE TABLE users (id INTEGER PRIMARY KEY, username VARCHAR, is_active BOOLEAN)",
    "CREATE TABLE scan (id VARCHAR PRIMARY KEY, name VARCHAR, scantype_id INTEGER)",
    "CREATE TABLE schema_version (version INTEGER PRIMARY KEY)",
    "INSERT INTO schema_version VALUES (8)",
    "INSERT INTO users (username) VALUES ('analyst')",
    "INSERT INTO scan (name) VALUES ('Scan 1')",
    "INSERT INTO scan (name) VALUES ('Scan 2')",
]


def test_database_at_version_8_gets_version15(session_module_loader, tmp_path):
    path = tmp_path / "old.db"
    legacy = session_module_loader(f"sqlite:///{path}")
    with legacy.get_engine().begin() as connection:
        for statement in LEGACY_TABLES:
            connection.execute(text(statement))
    legacy.get_engine().dispose()

    session = session_module_loader(f"sqlite:///{path}").get_session()
    # The legacy row covers version2.sql and version8.sql, never files outside the "version" names.
    unnumbered = {name for name in _package_files() if not name.startswith("version")}
    assert _recorded(session) == {"version15.sql"} | unnumbered
    scan_ids = session.execute(text("SELECT id FROM scan")).scalars().all()
    assert len(scan_ids) == 2 and all(scan_ids) and scan_ids[0] != scan_ids[1]
    # version2.sql counts as applied, so the legacy user keeps its empty flag.
    assert session.execute(text("SELECT is_active FROM users")).scalar_one() is None


def test_duplicate_chart_summaries_of_earlier_releases_are_removed(database):
    engine, factory = database
    _make_old_database(engine, factory)
    with engine.begin() as connection:
        connection.execute(text("DROP INDEX ix_chartsubmission_hash"))  # as earlier releases made the table
        for key, summary in [("a", "1"), ("b", "2"), ("a", "3"), (None, "4"), (None, "5"), ("a", "6")]:
            connection.execute(text("INSERT INTO chartsubmission (hash, summary) VALUES (:h, :s)"),
                               {"h": key, "s": summary})
    runner.migrate(engine, factory)
    with engine.connect() as connection:
        rows = connection.execute(text("SELECT hash, summary FROM chartsubmission ORDER BY id")).all()
        assert [tuple(row) for row in rows] == [("a", 1), ("b", 2), (None, 4), (None, 5)]
        insert = "INSERT INTO chartsubmission (hash, fields, summary) VALUES ('b', '[\"x\"]', '7')"
        connection.execute(text(insert))
        with pytest.raises(IntegrityError):
            connection.execute(text(insert))
        connection.rollback()  # the refused insert ended the transaction


NAMED_RECORD_INDEXES = ["ix_scantype_name", "ix_data_name_hash", "ix_model_architecture_label", "ix_project_name"]

# Copies of named records that processes of earlier releases stored together, and rows referring to them.
DUPLICATED_RECORDS = [
    "INSERT INTO users (id, username) VALUES (1, 'demo')",
    "INSERT INTO scantype (id, name) VALUES (1, 'DATA ISSUES'), (2, 'DRIFT METRICS'), (3, 'DATA ISSUES')",
    "INSERT INTO scan (id, scantype_id) VALUES ('s1', 1), ('s2', 3), ('s3', 2)",
    "INSERT INTO data (id, name, hash) VALUES (1, 'loans', 'h'), (2, 'loans', 'h'), (3, 'loans', 'other'), (4, 'loans', 'h')",
    "INSERT INTO dataconfig (id, data_id, config_details) VALUES ('c1', '2', '{}'), ('c2', '4', '{}'), ('c3', '3', '{}')",
    "INSERT INTO model (id, architecture, label, created) VALUES ('m1', 'UserModel', 'm', '2024-01-02 00:00:00'),"
    " ('m2', 'UserModel', 'm', '2024-01-01 00:00:00'), ('m3', 'UserModel', NULL, NULL), ('m4', 'UserModel', NULL, NULL)",
    "INSERT INTO project (id, name, deleted, owner_id, created) VALUES ('p1', 'credit', 0, 1, '2024-01-01 00:00:00'),"
    " ('p2', 'credit', 0, 1, '2024-01-02 00:00:00'), ('p3', 'credit', 1, 1, '2023-01-01 00:00:00'),"
    " ('p4', 'other', NULL, 1, '2024-01-03 00:00:00')",
    "INSERT INTO snapshot (id, project_id, data_id, comparison_data_id, model_id) VALUES"
    " ('sn1', 'p2', 2, 4, NULL), ('sn2', 'p1', 3, NULL, 'm1'), ('sn3', 'p3', 1, NULL, 'm3')",
    "INSERT INTO contributor (id, user_id, project_id) VALUES (1, 1, 'p2')",
    "INSERT INTO projectkpis (project_id, kpis) VALUES ('p2', '{\"nr_pipelines_run\": 2}')",
    "INSERT INTO config (key, value) VALUES ('current-project', '\"p2\"')",
]


def _column(connection, sql):
    return [tuple(row) if len(row) > 1 else row[0] for row in connection.execute(text(sql)).all()]


def test_named_records_stored_twice_are_merged(sqlite_database):
    engine, factory = sqlite_database
    _make_old_database(engine, factory)
    with engine.begin() as connection:
        for index in NAMED_RECORD_INDEXES:  # as earlier releases made the tables
            connection.execute(text(f"DROP INDEX {index}"))
        for statement in DUPLICATED_RECORDS:
            connection.execute(text(statement))
    runner.migrate(engine, factory)
    with engine.begin() as connection:
        assert _column(connection, "SELECT id FROM scantype ORDER BY id") == [1, 2]
        assert _column(connection, "SELECT id, scantype_id FROM scan ORDER BY id") == [("s1", 1), ("s2", 1), ("s3", 2)]
        assert _column(connection, "SELECT id FROM data ORDER BY id") == [1, 3]
        # The kept dataset had no configuration: it takes that of its latest copy.
        assert _column(connection, "SELECT id, data_id FROM dataconfig ORDER BY id") == [
            ("c1", None), ("c2", "1"), ("c3", "3")]
        assert _column(connection, "SELECT id FROM model ORDER BY id") == ["m2", "m3", "m4"]
        assert _column(connection, "SELECT id FROM project ORDER BY id") == ["p1", "p3", "p4"]
        assert _column(connection, "SELECT id, project_id, data_id, comparison_data_id, model_id FROM snapshot ORDER BY id") == [
            ("sn1", "p1", 1, 1, None), ("sn2", "p1", 3, None, "m2"), ("sn3", "p3", 1, None, "m3")]
        assert _column(connection, "SELECT project_id FROM contributor") == ["p1"]
        assert _column(connection, "SELECT project_id, kpis FROM projectkpis") == [("p1", '{"nr_pipelines_run": 2}')]
        assert _column(connection, "SELECT value FROM config WHERE key = 'current-project'") == ['"p1"']
    for statement in [
        "INSERT INTO scantype (name) VALUES ('DRIFT METRICS')",
        "INSERT INTO data (name, hash) VALUES ('loans', 'other')",
        "INSERT INTO model (id, architecture, label) VALUES ('m5', 'UserModel', 'm')",
        "INSERT INTO project (id, name, deleted) VALUES ('p5', 'other', 0)",
    ]:
        with pytest.raises(IntegrityError), engine.begin() as connection:
            connection.execute(text(statement))
    with engine.begin() as connection:  # a deleted project does not hold its name
        connection.execute(text("INSERT INTO project (id, name, deleted) VALUES ('p6', 'credit', 1)"))


def test_datasets_recorded_before_field_names_keep_their_rows(sqlite_database):
    # The table as earlier releases made it: no field names, one row per name and checksum.
    engine, factory = sqlite_database
    _make_old_database(engine, factory)
    with engine.begin() as connection:
        connection.execute(text("DROP TABLE data"))
        connection.execute(text("CREATE TABLE data (id INTEGER NOT NULL, name VARCHAR, hash VARCHAR, PRIMARY KEY (id))"))
        connection.execute(text("CREATE UNIQUE INDEX ix_data_name_hash ON data (name, hash)"))
        connection.execute(text("INSERT INTO data (id, name, hash) VALUES (4, 'loans', 'h'), (9, 'loans', 'other')"))
        connection.execute(text("INSERT INTO dataconfig (id, data_id, config_details) VALUES ('c4', '4', '{}')"))
        connection.execute(text("INSERT INTO snapshot (id, data_id, comparison_data_id) VALUES ('s', 4, 9)"))
    runner.migrate(engine, factory)
    with engine.begin() as connection:
        assert _column(connection, "SELECT id, name, hash, fields FROM data ORDER BY id") == [
            (4, "loans", "h", None), (9, "loans", "other", None)]
        assert _column(connection, "SELECT d.id, c.hash FROM snapshot s JOIN data d ON d.id = s.data_id "
                                   "JOIN data c ON c.id = s.comparison_data_id") == [(4, "other")]
        assert _column(connection, "SELECT d.name FROM dataconfig c JOIN data d ON CAST(d.id AS VARCHAR) = c.data_id") == [
            "loans"]
        # A dataset of that name and checksum under its field names is another row, and once only.
        connection.execute(text("INSERT INTO data (name, hash, fields) VALUES ('loans', 'h', '[\"x\"]')"))
    for statement in ["INSERT INTO data (name, hash, fields) VALUES ('loans', 'h', '[\"x\"]')",
                      "INSERT INTO data (name, hash) VALUES ('loans', 'h')"]:
        with pytest.raises(IntegrityError), engine.begin() as connection:
            connection.execute(text(statement))
