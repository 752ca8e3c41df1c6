"""A PostgreSQL server as teams configure it, on a server of the module's own: short idle timeouts of
the server's sessions, search paths, database encodings, roles granted less than the store needs, and
limits of connections. The store works where it can and otherwise names what stands in its way at first
use, with the fix."""
import contextlib
import json
import threading
import urllib.parse
import uuid
from typing import Iterator

import numpy as np
import pandas as pd
import pytest
from sqlalchemy import create_engine, event, text
from sqlalchemy.pool import NullPool

import vaxo
from vaxo.datasets import SimpleDatasetBuilder
from vaxo.db.models import Base, Config, Project as ProjectRecord

from .db_support import (  # noqa: F401
    LONG_WAIT, admin, in_a_thread, library_on, opened_together, private_server, session_module_loader,
)
from .subprocess_support import HUNG_AFTER, WAIT_FOR_START, run_together, start_python

pytest.importorskip("psycopg")

from vaxo.db.stores import postgresql as server_store  # noqa: E402  (it needs psycopg)


@contextlib.contextmanager
def _database(private_server, admin, *settings: str) -> Iterator[str]:
    """A new database of the server, whose sessions take ``settings`` ("name = value"); its URL."""
    with private_server.new_database() as dsn:
        name = dsn.rsplit("/", 1)[1]
        with admin.connect() as connection:
            for setting in settings:
                connection.execute(text(f'ALTER DATABASE "{name}" SET {setting}'))
        yield dsn


# ------------------------------------------------------------------ idle timeouts

# A process that opens the database ``DSN`` as its first use, once released; its package was imported on
# a database in memory, and its session module loaded afresh for ``DSN`` (as the library loads it).
OPEN_TOGETHER_CHILD = """
import importlib.util, os, sys
import vaxo.db.engine as library_engine
import vaxo.db.models.session as library_session
from vaxo.db.models import Config

def fresh(module, name):
    spec = importlib.util.spec_from_file_location(name, module.__file__)
    loaded = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(loaded)
    return loaded

os.environ["VAXO_DSN"] = {dsn!r}
sys.modules[library_engine.__name__] = fresh(library_engine, "opening_engine")
session_module = fresh(library_session, "opening_session")
""" + WAIT_FOR_START + """
print(Config.get(session_module.get_session(), Config.UUID))
"""


def test_processes_opening_a_new_database_together_under_short_idle_timeouts_all_migrate_it(
        private_server, admin, tmp_path):
    settings = ("idle_session_timeout = 100", "idle_in_transaction_session_timeout = 100")
    with _database(private_server, admin, *settings) as dsn:
        outputs = run_together(OPEN_TOGETHER_CHILD.format(dsn=dsn), 8, "sqlite://", tmp_path)
    # (the last line: a child whose connection the timeout ended logs that it opened the database again)
    assert len({output.strip().splitlines()[-1] for output in outputs}) == 1


# ------------------------------------------------------------------ limits of connections


@contextlib.contextmanager
def _limited(private_server, admin, limit_of: str, connections: int) -> Iterator[str]:
    """The URL of a new database owned by a role of its own (password "its-secret"), whose connections
    are limited to ``connections`` for the role (``limit_of`` "user") or for the database ("database")."""
    role = f"limited_{uuid.uuid4().hex[:8]}"
    database = f"records_of_{role[::-1]}"
    role_limit = f" CONNECTION LIMIT {connections}" if limit_of == "user" else ""
    database_limit = f" CONNECTION LIMIT {connections}" if limit_of == "database" else ""
    with admin.connect() as connection:
        connection.execute(text(f"CREATE ROLE {role} LOGIN PASSWORD 'its-secret'{role_limit}"))
        connection.execute(text(f"CREATE DATABASE {database} OWNER {role}{database_limit}"))
    try:
        yield private_server.dsn(database).replace(f"vaxo:{private_server.password}@", f"{role}:its-secret@")
    finally:
        with admin.connect() as connection:
            connection.execute(text(f"DROP DATABASE IF EXISTS {database} WITH (FORCE)"))
            connection.execute(text(f"DROP ROLE IF EXISTS {role}"))


def test_a_role_of_one_connection_opens_a_new_database_and_scans(private_server, admin, monkeypatch):
    with _limited(private_server, admin, "user", 1) as dsn, library_on(dsn + f"?timeout={LONG_WAIT}", monkeypatch):
        frame = pd.DataFrame({"a": np.arange(40) % 5, "b": (np.arange(40) // 3) % 2})
        dataset = SimpleDatasetBuilder().dataset(frame, label="b", register_creation=False)
        snapshot = vaxo.projects.open("one connection").snapshots.create(name="s", dataset=dataset, model=None)
        snapshot.scan_data_issues()
        assert [scan.status.value for scan in snapshot.get_all_scans()] == ["completed"]


# The server's refusal -> what the message names of the limit, and what raises it.
LIMITS = {
    "user": ('too many connections for role "***"', "the connection limit of the user", "ALTER ROLE"),
    "database": ("too many connections for database", "the connection limit of the database", "ALTER DATABASE"),
}


@pytest.mark.parametrize("limit_of", list(LIMITS))
def test_a_limit_of_connections_met_through_the_wait_is_named_with_its_fix(
        private_server, admin, monkeypatch, limit_of):
    refusal, limit, fix = LIMITS[limit_of]
    with _limited(private_server, admin, limit_of, 2) as dsn:
        with library_on(dsn, monkeypatch):
            vaxo.projects.open("first")  # the tables
        engines = [create_engine(dsn, poolclass=NullPool) for _ in range(2)]
        taken = [engine.connect() for engine in engines]
        try:
            with library_on(dsn + "?timeout=0.3", monkeypatch):
                outcome = in_a_thread(lambda: vaxo.projects.open("while full"))
        finally:
            for connection, engine in zip(taken, engines):
                connection.close()
                engine.dispose()
    message = str(outcome.get("error"))
    assert isinstance(outcome.get("error"), vaxo.DatabaseUnavailableError), outcome
    assert refusal in message and f"{limit}, each process of vaxo opens up to {server_store.POOL_MAX}" in message
    assert "through a wait of 0.3 seconds" in message and fix in message and "max_connections" not in message
    assert "limited_" not in message and "its-secret" not in message


def _writer(module, name: str):
    """A write of the configuration key ``name`` through the session module ``module``."""
    @module.in_write_transaction
    def write():
        module.get_session().add(Config(key=name, value=1))

    return write


def test_processes_at_a_limit_take_turns_with_the_connections_others_left_idle(
        private_server, admin, session_module_loader):
    slots, processes, threads = 3, 4, 2
    with _limited(private_server, admin, "database", slots) as dsn:
        dsn += f"?timeout={LONG_WAIT}"
        # As many processes as the limit allows wrote once, and keep their connection idle.
        for number in range(slots):
            _writer(session_module_loader(dsn), f"idle {number}")()
        modules = [session_module_loader(dsn) for _ in range(processes)]
        start = threading.Barrier(processes * threads)
        failures = []

        def work(module, number):
            start.wait(timeout=HUNG_AFTER)
            for write in range(2):
                try:
                    _writer(module, f"busy {number} {write}")()
                except Exception as error:  # reported by the assertion below
                    failures.append(error)

        workers = [threading.Thread(target=work, args=(module, f"{index}.{thread}"))
                   for index, module in enumerate(modules) for thread in range(threads)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join(timeout=HUNG_AFTER)
        assert failures == []
        session = modules[0].get_session()  # (through a process of the test: the others' idle ones hold the rest)
        assert session.query(Config).filter(Config.key.like("busy %")).count() == processes * threads * 2
        session.remove()


# ------------------------------------------------------------------ search paths


def _run_sql(private_server, database: str, *statements: str) -> None:
    engine = create_engine(private_server.url(database), poolclass=NullPool, isolation_level="AUTOCOMMIT")
    with engine.connect() as connection:
        for statement in statements:
            connection.execute(text(statement))
    engine.dispose()


def _tables_of(private_server, database: str, schema: str) -> set:
    engine = create_engine(private_server.url(database), poolclass=NullPool)
    with engine.connect() as connection:
        found = set(connection.execute(text("SELECT tablename FROM pg_tables WHERE schemaname = :schema"),
                                       {"schema": schema}).scalars())
    engine.dispose()
    return found


# What the database holds before the library's first use -> the search path that VAXO_DSN gives, and the
# schema that must then hold the store's tables.
OTHER_STORE = ["CREATE SCHEMA vx"]  # and the tables of another store in public, made by the test
SEARCH_PATHS = {
    "the URL's first schema, another store in public": (OTHER_STORE, "vx,public", "vx"),
    "the URL's first schema, another application's table project in public": (
        ["CREATE SCHEMA vx", "CREATE TABLE public.project (code int PRIMARY KEY, title text)"], "vx,public", "vx"),
    "the user's own schema, first by default": (["CREATE SCHEMA vaxo AUTHORIZATION vaxo"], None, "vaxo"),
    # (a space in the driver's options is written with a backslash)
    "a quoted name": (['CREATE SCHEMA "Team Records"'], '"Team\\ Records",public', "Team Records"),
}


@pytest.mark.parametrize("case", list(SEARCH_PATHS))
def test_the_tables_are_made_found_and_used_in_the_first_schema_of_the_search_path(
        private_server, admin, session_module_loader, monkeypatch, case):
    statements, search_path, home = SEARCH_PATHS[case]
    with _database(private_server, admin) as dsn:
        database = dsn.rsplit("/", 1)[1]
        if statements is OTHER_STORE:
            with library_on(dsn, monkeypatch):
                vaxo.projects.open("another store's")
        _run_sql(private_server, database, *statements)
        before = _tables_of(private_server, database, "public")
        query = "" if search_path is None else "?options=" + urllib.parse.quote(f"-csearch_path={search_path}")
        with library_on(dsn + query, monkeypatch):
            project = vaxo.projects.open("ours")
            assert [found.name for found in vaxo.projects.get_all_projects()] == ["ours"]
            assert vaxo.projects.open("ours").id == project.id
        assert _tables_of(private_server, database, home) >= set(Base.metadata.tables)
        assert _tables_of(private_server, database, "public") == before
        if statements is OTHER_STORE:
            with library_on(dsn, monkeypatch):
                assert [found.name for found in vaxo.projects.get_all_projects()] == ["another store's"]


@pytest.mark.parametrize("search_path, named", [("vx,public", '"vx"'), ("", "names no schema")])
def test_a_search_path_whose_first_schema_does_not_exist_is_refused_naming_it(
        private_server, admin, session_module_loader, search_path, named):
    with _database(private_server, admin) as dsn:
        module = session_module_loader(dsn + "?options=" + urllib.parse.quote(f"-csearch_path={search_path}"))
        outcome = in_a_thread(module.get_session)
        database = dsn.rsplit("/", 1)[1]
        assert _tables_of(private_server, database, "public") == set()
    message = str(outcome.get("error"))
    assert type(outcome.get("error")).__name__ == "DatabaseUnavailableError", outcome
    assert named in message and "CREATE SCHEMA" in message


@pytest.mark.parametrize("entries, read", [
    ('"$user", public', ["$user", "public"]),
    ("VX , Public", ["vx", "public"]),
    ('"Team ""A"" Records",x', ['Team "A" Records', "x"]),
    ('""', [""]),
    ("", []),
])
def test_a_search_path_is_read_as_the_server_reads_it(entries, read):
    assert server_store.search_path_entries(entries) == read


# ------------------------------------------------------------------ encodings

FIRST_USE_CHILD = """
import vaxo
print("| imported")
try:
    print("|", vaxo.projects.open("名前 😀").name)
except Exception as error:
    print("|", type(error).__name__)
    print("|", error)
"""


@pytest.mark.parametrize("encoding", ["LATIN1", "SQL_ASCII", "UTF8"])
def test_a_database_whose_encoding_cannot_hold_every_text_is_refused_at_first_use(private_server, admin, encoding):
    database = f"encoded_{uuid.uuid4().hex[:8]}"
    with admin.connect() as connection:
        connection.execute(text(f"CREATE DATABASE {database} ENCODING '{encoding}' LC_COLLATE 'C' LC_CTYPE 'C' "
                                "TEMPLATE template0"))
    try:
        # The driver is asked for another encoding too: the store speaks UTF-8 all the same.
        child = start_python(FIRST_USE_CHILD, dsn=private_server.dsn(database) + "?client_encoding=latin1")
        stdout, stderr = child.communicate(timeout=HUNG_AFTER)
    finally:
        with admin.connect() as connection:
            connection.execute(text(f"DROP DATABASE IF EXISTS {database} WITH (FORCE)"))
    assert child.returncode == 0, stderr
    lines = [line[2:] for line in stdout.splitlines() if line.startswith("| ")]
    if encoding == "UTF8":
        assert lines == ["imported", "名前 😀"]
        return
    assert lines[:2] == ["imported", "DatabaseUnavailableError"]
    assert f"its database keeps texts in the encoding {encoding}, which cannot hold every text" in lines[2]
    assert "CREATE DATABASE ... ENCODING 'UTF8'" in lines[2]


# ------------------------------------------------------------------ rights


# The rights a role of its own is granted on a store made by its owner -> what it lacks, as named.
GRANTS = {
    "the tables, not their sequences": (
        "GRANT SELECT, INSERT, UPDATE ON ALL TABLES IN SCHEMA public TO {role}",
        "USAGE on the sequences "),
    "reading only": ("GRANT SELECT ON ALL TABLES IN SCHEMA public TO {role}", "INSERT on the tables "),
}


@pytest.mark.parametrize("case", list(GRANTS))
def test_a_user_granted_less_than_the_store_needs_is_told_what_it_lacks_at_first_use(
        private_server, admin, monkeypatch, case):
    grant, lacking = GRANTS[case]
    role = f"granted_{uuid.uuid4().hex[:8]}"
    with _database(private_server, admin) as dsn:
        with library_on(dsn, monkeypatch):
            vaxo.projects.open("made by the owner")
        with admin.connect() as connection:
            connection.execute(text(f"CREATE ROLE {role} LOGIN PASSWORD 'its-secret'"))
        _run_sql(private_server, dsn.rsplit("/", 1)[1], grant.format(role=role))
        try:
            with library_on(dsn.replace(f"vaxo:{private_server.password}@", f"{role}:its-secret@"), monkeypatch):
                outcome = in_a_thread(lambda: vaxo.projects.open("granted"))
        finally:
            _run_sql(private_server, dsn.rsplit("/", 1)[1], f"DROP OWNED BY {role}")
            with admin.connect() as connection:
                connection.execute(text(f"DROP ROLE {role}"))
    message = str(outcome.get("error"))
    assert isinstance(outcome.get("error"), vaxo.DatabaseUnavailableError), outcome
    assert 'the user lacks rights that the record store needs in the schema "public": ' in message
    assert lacking in message and "GRANT USAGE ON ALL SEQUENCES IN SCHEMA" in message
    assert "[SQL:" not in message and role not in message


# ------------------------------------------------------------------ a primary that takes no writes

# Where a primary's default_transaction_read_only is turned on -> the statement (run on the database once its
# tables are made) or the query of VAXO_DSN that does it.
READ_ONLY_PRIMARY = {
    "for the database": ('ALTER DATABASE "{database}" SET default_transaction_read_only = on', ""),
    "for the user on the database": ('ALTER ROLE vaxo IN DATABASE "{database}" SET default_transaction_read_only = on',
                                     ""),
    "in VAXO_DSN": (None, "&options=" + urllib.parse.quote("-c default_transaction_read_only=on")),
}


@pytest.mark.parametrize("case", list(READ_ONLY_PRIMARY))
def test_a_primary_turned_read_only_reads_and_refuses_writes_at_once_naming_the_setting(
        private_server, admin, monkeypatch, caplog, case):
    statement, query = READ_ONLY_PRIMARY[case]
    with _database(private_server, admin) as dsn:
        database = dsn.rsplit("/", 1)[1]
        with library_on(dsn, monkeypatch):
            vaxo.projects.open("stored before")  # the tables, made while it took writes
        if statement is not None:
            _run_sql(private_server, database, statement.format(database=database))
        # A wait for the server longer than the guard against a hang: a write that waited would hang.
        with library_on(f"{dsn}?timeout={HUNG_AFTER * 2}{query}", monkeypatch), caplog.at_level("INFO"):
            assert [project.name for project in vaxo.projects.get_all_projects()] == ["stored before"]
            outcome = in_a_thread(lambda: vaxo.projects.open("refused"))
    error = outcome.get("error")
    assert isinstance(error, vaxo.DatabaseUnavailableError), outcome
    message = str(error)
    assert "its setting default_transaction_read_only is on, and it is a primary, not a standby" in message
    assert "ALTER DATABASE ... RESET default_transaction_read_only" in message
    assert "point VAXO_DSN at the primary" not in message and "stayed unusable" not in message
    assert "[SQL:" not in message and private_server.password not in message
    assert [record.getMessage() for record in caplog.records if "again (run" in record.getMessage()] == []


# ------------------------------------------------------------------ row-level security


@pytest.mark.parametrize("isolation", ["read committed", "serializable"])
def test_a_project_name_held_by_a_project_hidden_from_the_user_is_refused_naming_the_effect(
        private_server, admin, monkeypatch, isolation):
    teams = [f"team_{uuid.uuid4().hex[:8]}" for _ in range(2)]
    with _database(private_server, admin, f"default_transaction_isolation = '{isolation}'") as dsn:
        database = dsn.rsplit("/", 1)[1]
        with library_on(dsn, monkeypatch):
            vaxo.projects.open("made by the owner")
        with admin.connect() as connection:
            for team in teams:
                connection.execute(text(f"CREATE ROLE {team} LOGIN PASSWORD 'its-secret'"))
        # Each team sees the projects it made only.
        _run_sql(private_server, database,
                 "ALTER TABLE project ADD COLUMN team text DEFAULT current_user",
                 "ALTER TABLE project ENABLE ROW LEVEL SECURITY",
                 "CREATE POLICY own_projects ON project USING (team = current_user)",
                 f"GRANT SELECT, INSERT, UPDATE ON ALL TABLES IN SCHEMA public TO {', '.join(teams)}",
                 f"GRANT USAGE ON ALL SEQUENCES IN SCHEMA public TO {', '.join(teams)}")
        team_dsns = [dsn.replace(f"vaxo:{private_server.password}@", f"{team}:its-secret@") for team in teams]
        try:
            with library_on(team_dsns[0], monkeypatch):
                vaxo.projects.open("shared name")
            with library_on(team_dsns[1], monkeypatch):
                outcome = in_a_thread(lambda: vaxo.projects.open("shared name"))
                other = vaxo.projects.open("a name of its own")
                seen = [project.name for project in vaxo.projects.get_all_projects()]
        finally:
            _run_sql(private_server, database, *(f"DROP OWNED BY {team}" for team in teams))
            with admin.connect() as connection:
                for team in teams:
                    connection.execute(text(f"DROP ROLE {team}"))
    error = outcome.get("error")
    assert isinstance(error, ValueError), outcome
    assert str(error).startswith("A project named 'shared name' exists already in the database, but this user of "
                                 "it cannot see it")
    assert "INSERT" not in str(error) and "SQL" not in str(error)
    assert other.name == "a name of its own" and seen == ["a name of its own"]


# ------------------------------------------------------------------ stricter isolation levels

# A process that makes a snapshot of its own in the project every process opens, then four threads, released
# together with the other processes: each opens a project of its number (which every process opens too),
# makes a snapshot of its own there and scans the snapshot of its process.
STRICT_WRITERS = """
import json, os
from concurrent.futures import ThreadPoolExecutor
import numpy as np, pandas as pd
import vaxo
from vaxo.datasets import SimpleDatasetBuilder

frame = pd.DataFrame({"a": np.arange(40) % 5, "b": (np.arange(40) // 3) % 2})
dataset = SimpleDatasetBuilder().dataset(frame, label="b", register_creation=False)
""" + WAIT_FOR_START + """
scanned = vaxo.projects.open("shared").snapshots.create(name=f"scanned {os.getpid()}", dataset=dataset, model=None)

def work(thread):
    done = []
    try:
        project = vaxo.projects.open(f"team {thread}")
        done.append("open")
        project.snapshots.create(name=f"{os.getpid()} {thread}", dataset=dataset, model=None)
        done.append("create")
        scanned.scan_data_issues()
        done.append("scan")
    except Exception as error:  # reported by the test
        done.append(f"{type(error).__name__}: {error}")
    return done

with ThreadPoolExecutor(4) as pool:
    print(json.dumps(list(pool.map(work, range(4)))))
"""


@pytest.mark.parametrize("isolation", ["repeatable read", "serializable"])
def test_a_name_stored_by_another_after_a_write_began_is_found_by_running_it_again(
        private_server, admin, monkeypatch, caplog, isolation):
    with _database(private_server, admin, f"default_transaction_isolation = '{isolation}'") as dsn:
        with library_on(dsn, monkeypatch), caplog.at_level("INFO"):
            vaxo.projects.open("first")  # the tables and the user

            # Once this write's snapshot is taken, another thread stores the project of the same name.
            others = []

            @event.listens_for(ProjectRecord, "before_insert")
            def another_first(*_):
                if not others:
                    others.append({})
                    others[0].update(in_a_thread(lambda: vaxo.projects.open("raced")))

            try:
                project = vaxo.projects.open("raced")
            finally:
                event.remove(ProjectRecord, "before_insert", another_first)
            assert project.id == others[0]["result"].id
            assert [name for name, in vaxo.db.models.get_session().query(ProjectRecord.name)] == ["first", "raced"]
    assert any("running it again" in record.getMessage() for record in caplog.records)


@pytest.mark.slow
@pytest.mark.parametrize("isolation", ["repeatable read", "serializable"])
def test_writers_under_a_stricter_isolation_level_of_the_server_lose_no_operation(
        private_server, admin, tmp_path, isolation):
    processes = 4
    with _database(private_server, admin, f"default_transaction_isolation = '{isolation}'") as dsn:
        dsn += f"?timeout={LONG_WAIT}"
        outputs = run_together(STRICT_WRITERS, processes, dsn, tmp_path)
        engine = create_engine(dsn.split("?")[0], poolclass=NullPool)
        try:
            with engine.connect() as connection:
                projects = connection.execute(text("SELECT name, count(*) FROM project GROUP BY name")).all()
                snapshots = connection.execute(text("SELECT count(*) FROM snapshot")).scalar()
                datasets = connection.execute(text("SELECT count(*) FROM data")).scalar()
                scans = connection.execute(text("SELECT snapshot.name, scan.name, scan.status FROM scan "
                                                "JOIN snapshot ON snapshot.id = scan.snapshot_id")).all()
        finally:
            engine.dispose()
    done = [steps for output in outputs for steps in json.loads(output.splitlines()[-1])]
    assert done == [["open", "create", "scan"]] * processes * 4
    assert sorted(projects) == sorted([("shared", 1)] + [(f"team {thread}", 1) for thread in range(4)])
    assert snapshots == processes * 5 and datasets == processes  # (a dataset without a name is keyed by its id)
    assert len({snapshot for snapshot, _, _ in scans}) == processes
    assert sorted(name for _, name, _ in scans) == sorted([f"Scan {number}" for number in range(1, 5)] * processes)
    assert {status for _, _, status in scans} == {"COMPLETED"}
