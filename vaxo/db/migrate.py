"""The migration runner: brings a local database up to the current schema.

Once per process ``migrate`` creates the missing tables, gives the database
its installation identifier and applies the SQL files of the package folder
"db/migrations" that are not yet applied, recording each in the table
"migration". A file's order is the first number in its name; names beginning
with "version" also count as applied up to the legacy "schema_version" row;
names ending ".webapi.sql" are for the dashboard server only. A database whose
tables did not exist before this run is new: its files are recorded, not run.
A file that PostgreSQL cannot run as SQLite does has a form of the same name in the
subfolder "postgresql", which such a database runs instead (and records under that
name). Processes migrating one database take turns: on a SQLite file through a lock
on "<file>.lock", on a server through an advisory lock of the database, so those
starting together on a new database neither race nor fail. Scan names become unique
within their snapshot through an index, added where the stored scans allow it (a
database that holds a name twice in one snapshot keeps its scans and goes without).
"""
import logging
import os
import re
import sys
import uuid
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path
from typing import Iterator, List, Optional, Set

try:
    import fcntl
except ImportError:  # Windows
    fcntl = None
    import msvcrt

from sqlalchemy import func, inspect, select, text
from sqlalchemy.engine import URL, Engine
from sqlalchemy.exc import DBAPIError, IntegrityError
from sqlalchemy.orm import Session

# The record modules themselves, not the record package: the package opens the database
# through this module, so the runner sits between the records and the session.
from vaxo.db.models.base import Base
from vaxo.db.models.config import Config as ConfigRecord
from vaxo.db.models.migration import Migration as MigrationRecord
from vaxo.db.models.scan import SCAN_NAME_INDEX, Scan as ScanRecord
from vaxo.db.models.schemaversion import SchemaVersion as SchemaVersionRecord
from vaxo.utils import _get_sample_data_path

log = logging.getLogger(__name__)

MIGRATIONS_FOLDER = "db/migrations"
WEBAPI_SUFFIX = ".webapi.sql"
LEGACY_PREFIX = "version"
WEB_API_MODULE = "vaxo_web_api"
# Beside a SQLite database file, the file whose lock serialises its migrations.
LOCK_SUFFIX = ".lock"
# The key of the PostgreSQL advisory lock that serialises migrations of one database.
ADVISORY_LOCK_KEY = 0x7661786F6D696772  # "vaxomigr"
# Dialects whose forms of some files live in a subfolder of that name.
DIALECT_FOLDERS = ("postgresql",)


@dataclass(frozen=True)
class Migration:
    """One migration file: its name, its number and whether it is web-server only."""

    name: str
    version: int
    webapi: bool


def _migrations_folder() -> Path:
    return _get_sample_data_path(MIGRATIONS_FOLDER)


def _is_web_api() -> bool:
    return WEB_API_MODULE in sys.modules


def execute_sql_file(session: Session, filename: str, folder: Optional[Path] = None) -> None:
    """Execute a SQL file from the db/migrations folder"""
    path = Path(folder if folder is not None else _migrations_folder()) / filename
    sql = path.read_text(encoding="utf-8")
    for statement in sql.split(";"):
        if statement.strip():
            session.execute(text(statement))


def _dialect_folder(migration_path: Path, name: str, dialect: str) -> Path:
    """The folder holding the form of the file ``name`` that databases of ``dialect`` run."""
    if dialect in DIALECT_FOLDERS and (Path(migration_path) / dialect / name).is_file():
        return Path(migration_path) / dialect
    return Path(migration_path)


def get_available_migrations(migration_path: Path) -> List[Migration]:
    """Find a list of migration files ordered by (version, webapi)"""
    migrations = []
    for entry in Path(migration_path).glob("*.sql"):
        digits = re.search(r"\d+", entry.name)
        if digits is None:
            log.warning("Skipping migration file %s: its name holds no number", entry.name)
            continue
        migrations.append(
            Migration(
                name=entry.name,
                version=int(digits.group()),
                webapi=entry.name.endswith(WEBAPI_SUFFIX),
            )
        )
    migrations.sort(key=lambda migration: (migration.version, migration.webapi))
    return migrations


def get_applied_migrations(
    session: Session, all_migrations: List[Migration], is_web: bool
) -> Set[str]:
    """Which migrations have been applied already?"""
    all_applied = set()
    legacy = session.execute(select(SchemaVersionRecord).limit(1)).scalars().first()
    if legacy is not None:
        max_numbered_schema = legacy.version
        for migration in all_migrations:
            if migration.webapi and not is_web:
                continue
            numbered = migration.name.startswith(LEGACY_PREFIX)
            if numbered and migration.version <= max_numbered_schema:
                all_applied.add(migration.name)
    all_applied.update(session.execute(select(MigrationRecord.name)).scalars())
    return all_applied


def apply_migrations_in_folder(
    session: Session, migration_path: Path, is_new_install: bool = False
) -> None:
    """Apply all migrations missing from folder

    On a new install (tables just made from the current records) the pending
    files are only recorded; otherwise each is executed, then recorded and
    committed with its row.
    """
    migrations = get_available_migrations(migration_path)
    dialect = session.get_bind().dialect.name
    is_web_api = _is_web_api()
    applied_migrations = get_applied_migrations(session, migrations, is_web_api)
    for migration in migrations:
        if migration.webapi and not is_web_api:
            continue
        if migration.name in applied_migrations:
            continue
        if not is_new_install:
            if is_web_api:
                log.info("Applying %s", migration.name)
            execute_sql_file(session, migration.name, _dialect_folder(migration_path, migration.name, dialect))
        session.add(MigrationRecord(name=migration.name))
        session.commit()


def _has_schema_tables(engine: Engine) -> bool:
    existing = set(inspect(engine).get_table_names())
    return any(table in existing for table in Base.metadata.tables)


def _is_sqlite(url: URL) -> bool:
    return url.get_backend_name() == "sqlite"


def _is_memory_sqlite(url: URL) -> bool:
    return url.database in (None, "", ":memory:") or url.query.get("mode") == "memory"


def _sqlite_file(engine: Engine) -> Optional[str]:
    """The file of a SQLite database on disk, or None (another backend, a database in memory)."""
    url = engine.url
    if not _is_sqlite(url) or _is_memory_sqlite(url):
        return None
    database = url.database
    if database.startswith("file:"):  # a URI: its path, without its options
        database = database[len("file:"):].split("?", 1)[0]
    return os.path.abspath(database)


@contextmanager
def _migration_lock(engine: Engine) -> Iterator[None]:
    """Serialise migrations of one SQLite file across processes with a lock on the file
    "<database>.lock" beside it, of one PostgreSQL database with an advisory lock; other
    databases are not locked."""
    if engine.dialect.name == "postgresql":
        with _advisory_lock(engine):
            yield
        return
    path = _sqlite_file(engine)
    if path is None:
        yield
        return
    try:
        handle = open(path + LOCK_SUFFIX, "a+b")
    except OSError as error:  # a folder we cannot write to: nothing can be migrated there anyway
        log.debug("No migration lock beside %s: %s", path, error)
        yield
        return
    with handle:
        _lock(handle)
        try:
            yield
        finally:
            _unlock(handle)


@contextmanager
def _advisory_lock(engine: Engine) -> Iterator[None]:
    """Hold the database's migration lock on a connection of its own; the server lets go of it
    when the connection ends, should this process die meanwhile."""
    with engine.connect() as connection:
        connection.execute(text("SELECT pg_advisory_lock(:key)"), {"key": ADVISORY_LOCK_KEY})
        connection.commit()
        try:
            yield
        finally:
            try:
                connection.execute(text("SELECT pg_advisory_unlock(:key)"), {"key": ADVISORY_LOCK_KEY})
                connection.commit()
            except DBAPIError as error:  # a connection lost meanwhile held the lock no longer
                log.debug("The migration lock was let go with its connection: %s", error)


def _lock(handle) -> None:
    if fcntl is not None:
        fcntl.flock(handle.fileno(), fcntl.LOCK_EX)
        return
    while True:  # msvcrt gives up after about ten seconds: try again
        try:
            msvcrt.locking(handle.fileno(), msvcrt.LK_LOCK, 1)
            return
        except OSError:
            continue


def _unlock(handle) -> None:
    if fcntl is not None:
        fcntl.flock(handle.fileno(), fcntl.LOCK_UN)
    else:
        handle.seek(0)
        msvcrt.locking(handle.fileno(), msvcrt.LK_UNLCK, 1)


def migrate(engine: Engine, SessionClass: Session) -> None:
    """Connect to the db and ensure the tables are current"""
    with _migration_lock(engine):
        is_new_install = not _has_schema_tables(engine)
        Base.metadata.create_all(bind=engine)
        with SessionClass() as session:
            if ConfigRecord.get(session, ConfigRecord.UUID) is None:
                ConfigRecord.set(session, ConfigRecord.UUID, str(uuid.uuid4()))
            apply_migrations_in_folder(session, _migrations_folder(), is_new_install)
        _add_unique_scan_names(engine)


def _add_unique_scan_names(engine: Engine) -> None:
    """Give the table "scan" its unique index of scan names within a snapshot, unless it has it or
    the stored scans repeat a name in one snapshot (they are kept as they are)."""
    inspector = inspect(engine)
    if any(index["name"] == SCAN_NAME_INDEX for index in inspector.get_indexes("scan")):
        return
    if not {"snapshot_id", "name"} <= {column["name"] for column in inspector.get_columns("scan")}:
        return  # a table of a release older than scans of snapshots
    with engine.connect() as connection:
        repeated = connection.execute(
            select(ScanRecord.snapshot_id)
            .where(ScanRecord.snapshot_id.isnot(None), ScanRecord.name.isnot(None))
            .group_by(ScanRecord.snapshot_id, ScanRecord.name)
            .having(func.count() > 1).limit(1)
        ).first()
        # The read ends before the write: a SQLite file then waits for other writers instead of refusing.
        connection.rollback()
        try:
            if repeated is None:
                connection.execute(text(f"CREATE UNIQUE INDEX IF NOT EXISTS {SCAN_NAME_INDEX} ON scan (snapshot_id, name)"))
                connection.commit()
                return
        except IntegrityError:  # a process of an earlier release repeated a name meanwhile
            connection.rollback()
    log.info("The database holds scans of one snapshot under one name: their names stay as they are, "
             "without a unique index")
