"""Where the database lives, the engine, and the per-thread scoped sessions."""
import importlib.util
import os
import sqlite3
import threading
import time

import pytest
from sqlalchemy import text
from sqlalchemy.engine import make_url

import vaxo.db.migrate
import vaxo.db.models.session
from vaxo.db.models import Config
from vaxo.db.stores import base as store_base

from .db_support import fresh_session, require_postgresql_driver, session_module_loader  # noqa: F401
from .subprocess_support import HUNG_AFTER, WAIT_FOR_START, run_python, run_together, start_python


def _shortuuids(session):
    return session.execute(text("SELECT shortuuid(), shortuuid()")).one()


@pytest.mark.parametrize("dsn", [None, ""])
def test_default_database_file_when_dsn_unset_or_empty(session_module_loader, tmp_path, dsn):
    folder = tmp_path / "deep" / "user-data"
    module = session_module_loader(dsn, folder)
    assert folder.is_dir()
    assert module.SQLITE_DB_PATH == os.path.join(str(folder), "vaxocore.db")
    assert module.get_dsn() == "sqlite:///" + module.SQLITE_DB_PATH
    Config.set(module.get_session(), "probe", 1)
    assert os.path.isfile(module.SQLITE_DB_PATH)


def test_named_database_leaves_user_folder_alone(session_module_loader, tmp_path, monkeypatch):
    folder = tmp_path / "user-data"
    module = session_module_loader("sqlite:///:memory:", folder)
    assert not folder.exists()
    monkeypatch.setenv("VAXO_DSN", "sqlite:///" + str(tmp_path / "other.db"))
    assert module.get_dsn() == "sqlite:///:memory:"
    module.get_session()
    assert module.get_engine().url.database == ":memory:"
    assert not (tmp_path / "other.db").exists()


@pytest.mark.parametrize("prefix", ["sqlite", "sqlite+pysqlite"])
@pytest.mark.parametrize("database", [":memory:", "file"])
def test_sqlite_connections_offer_shortuuid(session_module_loader, tmp_path, prefix, database):
    target = ":memory:" if database == ":memory:" else str(tmp_path / "ids.db")
    session = session_module_loader(f"{prefix}:///{target}").get_session()
    first, second = _shortuuids(session)
    assert isinstance(first, str) and len(first) == 22
    assert first != second


def test_a_database_file_keeps_a_write_ahead_log(session_module_loader, tmp_path):
    session = session_module_loader(f"sqlite:///{tmp_path / 'wal.db'}").get_session()
    assert session.execute(text("PRAGMA journal_mode")).scalar() == "wal"
    # Another process reads what was committed while this one still has the file open.
    Config.set(session, "probe", 7)
    reader = sqlite3.connect(tmp_path / "wal.db")
    assert reader.execute("SELECT value FROM config WHERE key = 'probe'").fetchone() == (7,)
    reader.close()


def test_get_session_migrates_once(session_module_loader, monkeypatch):
    module = session_module_loader("sqlite:///:memory:")
    calls = []
    real_migrate = vaxo.db.migrate.migrate

    def counting_migrate(engine, session_class):
        calls.append((engine, session_class))
        real_migrate(engine, session_class)

    monkeypatch.setattr(module, "migrate", counting_migrate)
    first, second = module.get_session(), module.get_session()
    assert first is second is module.get_session_factory()
    assert calls == [(module.get_engine(), first)]


def test_failed_migration_runs_again_on_next_session(session_module_loader, monkeypatch):
    module = session_module_loader("sqlite:///:memory:")
    real_migrate = vaxo.db.migrate.migrate
    attempts = []

    def failing_once(engine, session_class):
        attempts.append(engine)
        if len(attempts) == 1:
            raise RuntimeError("disk on fire")
        real_migrate(engine, session_class)

    monkeypatch.setattr(module, "migrate", failing_once)
    with pytest.raises(RuntimeError, match="disk on fire"):
        module.get_session()
    assert Config.get(module.get_session(), Config.UUID)
    assert len(attempts) == 2


def test_threads_that_open_the_database_at_once_share_one_engine_and_migration(session_module_loader, monkeypatch):
    module = session_module_loader("sqlite://")
    threads = 8
    made, migrated = [], []
    second_arrived = threading.Event()
    real_create_engine, real_migrate = store_base.create_engine, vaxo.db.migrate.migrate

    def slow(real, calls):
        """``real``, whose first call waits for a second one (up to a moment) before it goes on."""
        def call(*args, **kwargs):
            calls.append(threading.get_ident())
            if len(calls) > 1:
                second_arrived.set()
            else:
                second_arrived.wait(timeout=0.5)
            return real(*args, **kwargs)
        return call

    monkeypatch.setattr(store_base, "create_engine", slow(real_create_engine, made))
    monkeypatch.setattr(module, "migrate", slow(real_migrate, migrated))
    start = threading.Barrier(threads)
    opened = []

    def open_database():
        start.wait(timeout=HUNG_AFTER)
        session = module.get_session()
        opened.append((module.get_engine(), session, Config.get(session, Config.UUID)))
        session.remove()

    workers = [threading.Thread(target=open_database) for _ in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join(timeout=HUNG_AFTER)
    assert (len(made), len(migrated), len(opened)) == (1, 1, threads)
    assert len(set(opened)) == 1  # one engine, one scoped session, one database (its installation id)


def test_close_session_first_runs_migration(session_module_loader):
    module = session_module_loader("sqlite:///:memory:")
    module.close_session()
    assert Config.get(module.get_session(), Config.UUID)


def test_threads_share_one_database_with_their_own_sessions(fresh_session):
    seen = {}

    def worker():
        own = fresh_session()
        seen["scoped"] = fresh_session
        seen["session"] = own
        seen["pending"] = list(own.new)
        Config.set(fresh_session, "written-in-thread", [1, 2])
        fresh_session.remove()

    pending = Config(key="pending-in-main", value=True)
    fresh_session.add(pending)
    thread = threading.Thread(target=worker)
    thread.start()
    thread.join()
    assert seen["scoped"] is fresh_session
    assert seen["session"] is not fresh_session()
    assert pending not in seen["pending"]
    assert Config.get(fresh_session, "written-in-thread") == [1, 2]


FIRST_SESSION_CHILD = """
from sqlalchemy import select
from vaxo.db.models import Config, Migration, get_session
""" + WAIT_FOR_START + """
session = get_session()
print(Config.get(session, Config.UUID), len(session.execute(select(Migration.name)).all()))
"""


@pytest.mark.slow
@pytest.mark.parametrize("trial", range(2))
def test_processes_opening_a_new_database_file_together_all_migrate_it(tmp_path, trial):
    outputs = run_together(FIRST_SESSION_CHILD, 4, f"sqlite:///{tmp_path / 'new.db'}", tmp_path)
    package_files = [m for m in vaxo.db.migrate.get_available_migrations(vaxo.db.migrate._migrations_folder())
                     if not m.webapi]
    printed = [output.splitlines()[-1] for output in outputs]  # after any log lines
    assert len({line.split()[0] for line in printed}) == 1  # one installation id
    assert {int(line.split()[1]) for line in printed} == {len(package_files)}


SECOND_ATTEMPT_CHILD = """
import os, sys, time
import vaxo  # loading the package needs no database
from vaxo.db.models import Config, get_session
try:
    get_session()
    print("first attempt passed")
except Exception as error:
    print(type(error).__name__)
open(sys.argv[1] + ".tried", "w").close()
while os.path.exists(sys.argv[1]):
    time.sleep(0.01)
print(len(Config.get(get_session(), Config.UUID)))
"""


def test_a_second_attempt_after_a_failed_migration_succeeds(tmp_path):
    # Another connection holds the new file locked while the child first asks for a session.
    path, held = tmp_path / "new.db", tmp_path / "held"
    holder = sqlite3.connect(path, isolation_level=None)
    holder.execute("BEGIN EXCLUSIVE")
    held.touch()
    child = start_python(SECOND_ATTEMPT_CHILD, str(held), dsn=f"sqlite:///{path}?timeout=0.1")
    while not (tmp_path / "held.tried").exists() and child.poll() is None:
        time.sleep(0.01)
    holder.execute("ROLLBACK")
    holder.close()
    held.unlink()
    stdout, stderr = child.communicate()
    assert stdout.split() == ["DatabaseUnavailableError", "36"], stderr


UNUSABLE_DATABASE_CHILD = """
import vaxo
print("imported")
try:
    vaxo.projects.open("first use")
except Exception as error:
    print(type(error).__name__)
    print(error)
"""


def _damaged(path):
    path.write_bytes(b"not a database, whatever the name says" * 100)
    return f"sqlite:///{path}"


def _read_only(path):
    sqlite3.connect(path).execute("CREATE TABLE unrelated (x)").connection.close()
    return f"sqlite:///file:{path}?mode=ro&uri=true"


def _unreachable(path):
    return f"sqlite:///{path.parent / 'missing folder' / path.name}"


def _a_folder(path):
    path.mkdir()
    return f"sqlite:///{path}"


def _under_a_file(path):
    (path.parent / "plain file").write_text("no folder")
    return f"sqlite:///{path.parent / 'plain file' / 'deeper' / path.name}"


def _made_by_vaxo(path):
    """A database file that vaxo made, migrated and wrote a project to."""
    run_python("import vaxo; vaxo.projects.open('made')", {"VAXO_DSN": f"sqlite:///{path}"})


def _opened_read_only(path):
    _made_by_vaxo(path)
    return f"sqlite:///file:{path}?mode=ro&uri=true"


def _opened_immutable(path):
    _made_by_vaxo(path)
    return f"sqlite:///file:{path}?immutable=1&uri=true"


def _read_only_file(path):
    _made_by_vaxo(path)
    path.chmod(0o444)
    return f"sqlite:///{path}"


@pytest.mark.parametrize("dsn_of, reason", [
    (_damaged, "the file is no SQLite database, or its first page is damaged (file is not a database)"),
    (_read_only, "VAXO_DSN opens it read-only (mode=ro), and its tables must first be made or brought up to "
                 "date, which takes writes"),
    (_unreachable, "the folder {tmp}/missing folder does not exist"),
    # Up to date, so nothing is migrated: the first write is the first to meet the refusal.
    (_opened_read_only, "VAXO_DSN opens it read-only (mode=ro), so it takes no writes"),
    # Immutable: SQLite reads the file without its write-ahead log, where the tables still are.
    (_opened_immutable, "VAXO_DSN opens it read-only (immutable), and its tables must first be made or brought up "
                        "to date, which takes writes"),
    pytest.param(_read_only_file, "this process may not write it or its folder (attempt to write a readonly "
                                  "database), so it takes no writes",
                 marks=pytest.mark.skipif(os.geteuid() == 0, reason="the superuser writes to read-only files")),
])
def test_an_unusable_database_is_reported_at_first_use(tmp_path, dsn_of, reason):
    path = tmp_path / "vaxocore.db"
    dsn = dsn_of(path)
    child = start_python(UNUSABLE_DATABASE_CHILD, dsn=dsn)
    stdout, stderr = child.communicate(timeout=HUNG_AFTER)
    assert child.returncode == 0 and "Traceback" not in stderr, stderr
    imported, kind, message = stdout.splitlines()[:3]
    assert (imported, kind) == ("imported", "DatabaseUnavailableError")
    shown_path = str(path) if dsn_of is not _unreachable else str(tmp_path / "missing folder" / path.name)
    assert message.startswith(f"The local database {shown_path} cannot be used: {reason.format(tmp=tmp_path)}.")
    assert "set the environment variable VAXO_DSN to another database" in message


# How the path of a database file cannot hold one -> the reason and the way out.
MISPLACED_DATABASES = {
    _unreachable: ("{tmp}/missing folder/vaxocore.db", "the folder {tmp}/missing folder does not exist",
                   "Create the folder (mkdir -p '{tmp}/missing folder')"),
    _a_folder: ("{tmp}/vaxocore.db", "{tmp}/vaxocore.db is a folder, not a database file",
                "Name a file inside it, such as sqlite:///{tmp}/vaxocore.db/vaxocore.db"),
    _under_a_file: ("{tmp}/plain file/deeper/vaxocore.db", "{tmp}/plain file is a file, not a folder",
                    "Name a database file inside a folder"),
}


@pytest.mark.parametrize("dsn_of", list(MISPLACED_DATABASES), ids=["missing folder", "a folder", "under a file"])
def test_a_database_path_that_cannot_hold_a_file_names_the_folder(tmp_path, dsn_of):
    child = start_python(UNUSABLE_DATABASE_CHILD, dsn=dsn_of(tmp_path / "vaxocore.db"))
    stdout, stderr = child.communicate(timeout=HUNG_AFTER)
    assert child.returncode == 0 and "Traceback" not in stderr, stderr
    shown_path, reason, way_out = (text.format(tmp=tmp_path) for text in MISPLACED_DATABASES[dsn_of])
    kind, message = stdout.splitlines()[1:3]
    assert kind == "DatabaseUnavailableError"
    assert message.startswith(f"The local database {shown_path} cannot be used: {reason}. {way_out}, or set the "
                              "environment variable VAXO_DSN to another database before importing vaxo")


NO_URL = ("The environment variable VAXO_DSN holds no database URL that vaxo can read. Set it to a database URL before "
          "importing vaxo (for example VAXO_DSN=sqlite:///")


def _cannot_open(url, reason, way_out="Install the database's driver"):
    return (f"The database that the environment variable VAXO_DSN names, {url}, cannot be opened: {reason}. "
            f"{way_out}, or set VAXO_DSN to another database before importing vaxo (for example")


_NO_WAIT = "The 'timeout' option must be a positive number of seconds. Got '{}' instead"
SQLITE_UNKNOWN = ("VAXO_DSN gives the option '{}', which a SQLite database does not take{}; the options it takes, "
                  "written as here, are: cache, cached_statements, check_same_thread, detect_types, immutable, "
                  "isolation_level, mode, modeof, nolock, psow, timeout, uri, vfs")
# (the options a server takes are those of the installed libpq, beside the store's own "timeout")
SERVER_UNKNOWN = ("VAXO_DSN gives the option '{}', which a PostgreSQL server does not take{}; the options it takes, "
                  "written as here, are: application_name, ")


def _cannot_open_because(url, reason):
    return f"The database that the environment variable VAXO_DSN names, {url}, cannot be opened: {reason}"


def _bad_option(url, reason):
    return _cannot_open(url, reason, "Correct the options of the URL")


@pytest.mark.parametrize("dsn, start", [
    ("secret-not-a-dsn", NO_URL),
    ("postgresql://user:secret@host:no-port/db", NO_URL),
    ("nosuchdb://user:secret@host/db",
     _cannot_open("nosuchdb://***@host/db", "Can't load plugin: sqlalchemy.dialects:nosuchdb")),
    pytest.param("mysql+mysqldb://user:secret@host/db",
                 _cannot_open("mysql+mysqldb://***@host/db", "No module named 'MySQLdb'"),
                 marks=pytest.mark.skipif(importlib.util.find_spec("MySQLdb") is not None,
                                          reason="the driver is installed")),
    # The PostgreSQL drivers also take the password as a query option.
    ("postgresql+nosuchdriver://user@host/db?sslmode=require&password=secret",
     _cannot_open("postgresql+nosuchdriver://***@host/db?sslmode=require&password=***",
                  "Can't load plugin: sqlalchemy.dialects:postgresql.nosuchdriver")),
    # A file's wait for another connection's write, which the library reads itself.
    ("sqlite:///never-made.db?timeout=abc",
     _bad_option("sqlite:///never-made.db?timeout=abc", _NO_WAIT.format("abc"))),
    ("sqlite:///never-made.db?timeout=inf", _bad_option("sqlite:///never-made.db?timeout=inf", _NO_WAIT.format("inf"))),
    ("sqlite:///never-made.db?timeout=nan", _bad_option("sqlite:///never-made.db?timeout=nan", _NO_WAIT.format("nan"))),
    ("sqlite:///never-made.db?timeout=0", _bad_option("sqlite:///never-made.db?timeout=0", _NO_WAIT.format("0"))),
    ("sqlite:///never-made.db?check_same_thread=maybe",
     _bad_option("sqlite:///never-made.db?check_same_thread=maybe", "String is not true/false: 'maybe'")),
    ("sqlite:///never-made.db?cached_statements=x",
     _bad_option("sqlite:///never-made.db?cached_statements=x", "invalid literal for int() with base 10: 'x'")),
    # A server's wait for its answers, which the library reads itself.
    ("postgresql+psycopg://user:secret@127.0.0.1/db?timeout=abc",
     _bad_option("postgresql+psycopg://***@127.0.0.1/db?timeout=abc", _NO_WAIT.format("abc"))),
    ("postgresql+psycopg://user:secret@127.0.0.1/db?timeout=inf",
     _bad_option("postgresql+psycopg://***@127.0.0.1/db?timeout=inf", _NO_WAIT.format("inf"))),
    # Options that the driver reads as whole numbers, refused before any connection is tried.
    ("postgresql+psycopg://user:secret@127.0.0.1/db?connect_timeout=abc",
     _bad_option("postgresql+psycopg://***@127.0.0.1/db?connect_timeout=abc",
                 "The 'connect_timeout' option must be a whole number of seconds, such as 10. Got 'abc' instead")),
    ("postgresql+psycopg://user:secret@127.0.0.1/db?connect_timeout=5&keepalives_idle=1.5",
     _bad_option("postgresql+psycopg://***@127.0.0.1/db?connect_timeout=5&keepalives_idle=1.5",
                 "The 'keepalives_idle' option must be a whole number of seconds, such as 30. Got '1.5' instead")),
    # An option that no store takes: a SQLite driver would ignore it, a server's driver refuse every connection.
    ("sqlite:///never-made.db?timout=5",
     _bad_option("sqlite:///never-made.db?timout=***", SQLITE_UNKNOWN.format("timout", " (did you mean 'timeout'?)"))),
    ("sqlite://?Timeout=5", _bad_option("sqlite://?Timeout=5", SQLITE_UNKNOWN.format("Timeout",
                                                                                     " (did you mean 'timeout'?)"))),
    ("sqlite:///never-made.db?journal=wal", _bad_option("sqlite:///never-made.db?journal=***",
                                                        SQLITE_UNKNOWN.format("journal", ""))),
], ids=["no URL", "no port number", "unknown database", "driver not installed", "password in the query",
        "timeout", "endless timeout", "timeout not a number", "no timeout", "check_same_thread", "cached_statements",
        "a server's timeout", "a server's endless timeout", "connect_timeout not a number",
        "keepalives_idle not whole", "a file's misspelt option", "an in-memory database's option in capitals",
        "a file's unknown option"])
def test_a_dsn_naming_no_database_that_can_be_opened_is_reported_at_first_use(dsn, start):
    if dsn.startswith("postgresql+psycopg:"):
        require_postgresql_driver()  # the server's options are read once its driver is found
    child = start_python(UNUSABLE_DATABASE_CHILD, dsn=dsn)
    stdout, stderr = child.communicate(timeout=HUNG_AFTER)
    assert child.returncode == 0 and "Traceback" not in stderr, stderr
    imported, kind, message = stdout.splitlines()[:3]
    assert (imported, kind) == ("imported", "DatabaseUnavailableError")
    assert message.startswith(start) and "secret" not in message


@pytest.mark.parametrize("query, option, meant", [
    ("?conect_timeout=1", "conect_timeout", "connect_timeout"),
    ("?sslmode=require&pasword=hunter2", "pasword", "password"),
    ("?Connect_Timeout=1", "Connect_Timeout", "connect_timeout"),
])
def test_an_option_no_server_takes_is_refused_before_any_connection_naming_those_taken(query, option, meant):
    require_postgresql_driver()
    # (port 9 of the loopback address: nothing answers there, so a connection tried would fail otherwise)
    dsn = f"postgresql+psycopg://vaxo_admin:hunter2@127.0.0.1:9/db{query}"
    child = start_python(UNUSABLE_DATABASE_CHILD, dsn=dsn)
    stdout, stderr = child.communicate(timeout=HUNG_AFTER)
    assert child.returncode == 0 and "Traceback" not in stderr, stderr
    imported, kind, message = stdout.splitlines()[:3]
    assert (imported, kind) == ("imported", "DatabaseUnavailableError")
    assert message.startswith(_cannot_open_because(vaxo.db.models.session.shown_url(make_url(dsn)),
                                                   SERVER_UNKNOWN.format(option, f" (did you mean {meant!r}?)")))
    taken = message.split("written as here, are: ")[1].split(". Correct the options of the URL, or set VAXO_DSN")[0]
    assert {"connect_timeout", "sslmode", "password", "timeout"} <= set(taken.split(", ")) and option not in taken
    assert "hunter2" not in message + stderr and "Check that the server is running" not in message


@pytest.mark.parametrize("url, shown", [
    ("postgresql://user:pw@host/db?password=pw2&sslpassword=pw3&sslmode=require",
     "postgresql://***@host/db?password=***&sslpassword=***&sslmode=require"),
    ("postgresql://host/db?PASSWORD=pw&options=a&options=b", "postgresql://host/db?PASSWORD=***&options=***&options=***"),
    ("sqlite:///data.db?timeout=5", "sqlite:///data.db?timeout=5"),
    # A password holding an unescaped "@": the parser takes its tail for the host's.
    ("postgresql://admin:s3cret@3xample@db.example:5432/db", "postgresql://***@db.example:5432/db"),
    # A password holding an unescaped "@" and "/": the parser takes its tail for the host and database.
    ("postgresql://admin:x@Tiger/Lily99@db.example:5432/db", "postgresql://***@db.example:5432/db"),
    ("postgresql://ad/min:s3cret@db.example/db", "postgresql://***@db.example/db"),
    ("postgresql://admin@db.example/db", "postgresql://***@db.example/db"),
    ("mssql+pyodbc:///?odbc_connect=DRIVER%3D%7Bx%7D%3BUID%3Dadmin%3BPWD%3Ds3cret",
     "mssql+pyodbc:///?odbc_connect=***"),
    ("bigquery://project/dataset?credentials_base64=czNjcmV0", "bigquery://project/dataset?credentials_base64=***"),
])
def test_urls_are_shown_with_every_password_hidden(url, shown):
    assert vaxo.db.models.session.shown_url(make_url(url)) == shown


# A database whose disk fills once the scan has started: the scan's configuration (its identifiers,
# the user's data) no longer fits. SQLite's page limit is the full disk: it is per connection, and
# the session keeps the connection it ran the limit on until the scan's results are committed.
FULL_DISK_CHILD = """
import pandas as pd
import vaxo
from sqlalchemy import text
from sqlalchemy.engine import make_url
from vaxo import SimpleDatasetBuilder
from vaxo.db.events import Events, add_global_handler
from vaxo.db.models import get_session

frame = pd.DataFrame({"private-id": ["a", "b", None, "d"], "age": [1.0, 2.0, 3.0, 4.0], "income": [0, 1, 0, 1]})
snapshot = vaxo.projects.open("full").snapshots.create(
    name="s", dataset=SimpleDatasetBuilder.dataset(frame, label="income", id_col=["private-id"]), model=None)

def fill_the_disk(event, *args):
    if event is Events.SCAN_STARTED:
        get_session().execute(text("PRAGMA max_page_count = 1"))

add_global_handler(fill_the_disk)
try:
    snapshot.scan_data_issues(filter_ids=["private-id"] * 1000)
except Exception as error:
    print(type(error).__name__)
    print(error)
(scan,) = snapshot.get_all_scans()
print(scan.status.name)
print(scan.log)
"""

# A database file damaged while the process runs.
DAMAGED_FILE_CHILD = """
import sys
import vaxo
from vaxo.db.models import get_engine, get_session

vaxo.projects.open("made")
get_session().remove()
get_engine().dispose()
with open(sys.argv[1], "r+b") as database:
    database.write(b"damaged!" * 4)
try:
    vaxo.projects.open("private-name")
except Exception as error:
    print(type(error).__name__)
    print(error)
"""


def _unusable_database(path, reason):
    return (f"The local database {path} cannot be used: {reason}. Free space on its disk, repair it or make it "
            "writable, or set the environment variable VAXO_DSN to another database before importing vaxo")


def test_a_disk_that_fills_mid_session_is_reported_without_the_data(tmp_path):
    path = tmp_path / "full.db"
    child = start_python(FULL_DISK_CHILD, dsn=f"sqlite:///{path}")
    stdout, stderr = child.communicate(timeout=HUNG_AFTER)
    assert child.returncode == 0, stderr
    kind, message, status, log = [line for line in stdout.splitlines() if not line.startswith("INFO:")][:4]
    assert kind == "DatabaseUnavailableError" and status == "FAILED"
    assert message.startswith(_unusable_database(path, "database or disk is full"))
    assert log == f"DatabaseUnavailableError: {message}"
    assert "private-id" not in stdout + stderr


def test_a_file_damaged_mid_session_is_reported_naming_it(tmp_path):
    path = tmp_path / "damaged.db"
    child = start_python(DAMAGED_FILE_CHILD, str(path), dsn=f"sqlite:///{path}")
    stdout, stderr = child.communicate(timeout=HUNG_AFTER)
    assert child.returncode == 0, stderr
    kind, message = stdout.splitlines()[:2]
    assert kind == "DatabaseUnavailableError"
    assert message.startswith(
        f"The local database {path} cannot be used: the file is no SQLite database, or its first page is damaged "
        "(file is not a database). Restore it from a copy if it held the records, or move it away if it is another "
        "file (a new database is then made at its path), or set the environment variable VAXO_DSN to another "
        "database before importing vaxo")
    assert "private-name" not in stdout + stderr


def test_a_database_another_connection_is_writing_is_not_refused(session_module_loader, tmp_path):
    path = tmp_path / "busy.db"
    session_module_loader(f"sqlite:///{path}").get_session()
    writer = sqlite3.connect(path, isolation_level=None)
    writer.execute("BEGIN IMMEDIATE")
    try:
        session = session_module_loader(f"sqlite:///{path}?timeout=0.1").get_session()
        assert len(Config.get(session, Config.UUID)) == 36
    finally:
        writer.execute("ROLLBACK")
        writer.close()
