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
name). The files change what the records cannot say (rows to merge, tables to rebuild,
indexes that give way); once they have run, the columns and indexes that the records
declare and the database lacks are made from the records, on every store. A file may have
a step that the runner makes itself after its statements (`STEPS_IN_CODE`): the texts
that earlier releases stored unescaped are escaped so. Scan names
become unique within their snapshot through an index, added where the stored scans allow
it (a database that holds a name twice in one snapshot keeps its scans and goes without).

A database that has everything (its tables, columns, indexes, installation identifier
and applied files) is left as it is, without waiting for any lock. Otherwise processes
migrating one database take turns through the store's migration lock (a lock on
"<file>.lock" beside a SQLite file, an advisory lock of a server's database), so those
starting together on a new database neither race nor fail; the migration makes every
definition on the connection the store hands over with its lock.
"""
import logging
import re
import sys
import uuid
from dataclasses import dataclass
from pathlib import Path
from typing import List, Optional, Set

from sqlalchemy import String, func, inspect, select, text, type_coerce, update
from sqlalchemy.engine import Connection, Engine
from sqlalchemy.exc import IntegrityError
from sqlalchemy.orm import Session
from sqlalchemy.schema import CreateColumn

# The record modules themselves, not the record package: the package opens the database
# through this module, so the runner sits between the records and the session.
from vaxo.db.models.base import Base
from vaxo.db.models.columns import StoredText, escape_nul
from vaxo.db.models.config import Config as ConfigRecord
from vaxo.db.models.migration import Migration as MigrationRecord
from vaxo.db.models.scan import SCAN_NAME_INDEX, Scan as ScanRecord
from vaxo.db.models.schemaversion import SchemaVersion as SchemaVersionRecord
from vaxo.db.stores import store_of
from vaxo.utils import _get_sample_data_path

log = logging.getLogger(__name__)

MIGRATIONS_FOLDER = "db/migrations"
WEBAPI_SUFFIX = ".webapi.sql"
LEGACY_PREFIX = "version"
WEB_API_MODULE = "vaxo_web_api"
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
            if migration.name in STEPS_IN_CODE:
                STEPS_IN_CODE[migration.name](session)
        session.add(MigrationRecord(name=migration.name))
        session.commit()


def escape_texts_of_earlier_releases(session: Session) -> None:
    """Rewrite the texts that releases before the NUL escape stored, so that they read back as stored then:
    each text column's texts that hold an "x00" are escaped as a text column escapes a text (see
    `vaxo.db.models.columns.escape_nul`). A database that holds a text escaped already (an even run of
    backslashes before an "x00", which no earlier release stored) is left as it is."""
    connection = session.connection()
    stored = list(_texts_holding_an_escape(connection))
    if any(_ESCAPED_FORM.search(text_) for *_, text_ in stored):
        return
    for table, column, key, text_ in stored:
        escaped = escape_nul(text_)
        if escaped != text_:
            connection.execute(update(table).where(*(_raw(part) == value for part, value in zip(
                table.primary_key.columns, key))).values({column.name: type_coerce(escaped, String())}))


def _texts_holding_an_escape(connection: Connection):
    """(table, column, primary key, stored text) of every stored text that holds an "x00", as stored."""
    inspector = inspect(connection)
    present_tables = set(inspector.get_table_names())
    for table in Base.metadata.sorted_tables:
        if table.name not in present_tables:
            continue
        present = {column["name"] for column in inspector.get_columns(table.name)}
        key = list(table.primary_key.columns)
        if not key or not all(part.name in present for part in key):
            continue
        for column in table.columns:
            if not isinstance(column.type, StoredText) or column.name not in present:
                continue
            raw = _raw(column)
            rows = connection.execute(select(*(_raw(part) for part in key), raw).where(raw.like("%x00%")))
            for *values, text_ in rows:
                yield table, column, tuple(values), text_


def _raw(column):
    """``column`` read and compared as stored: a text column without its escape undone."""
    return type_coerce(column, String()) if isinstance(column.type, StoredText) else column


# A run of backslashes of even length before an "x00": how a text that holds a backslash and "x00" itself
# is stored escaped.
_ESCAPED_FORM = re.compile(r"(?<!\\)(?:\\\\)+x00")

# Migration files whose step the runner makes itself, after their statements.
STEPS_IN_CODE = {"20-escaped-texts.sql": escape_texts_of_earlier_releases}


def _has_schema_tables(connection: Connection) -> bool:
    existing = set(inspect(connection).get_table_names())
    return any(table in existing for table in Base.metadata.tables)


def _is_current(engine: Engine, SessionClass: Session) -> bool:
    """Whether the database has every table, column and index the records declare, its installation id
    and every package file applied: then there is nothing to migrate."""
    inspector = inspect(engine)
    tables = set(inspector.get_table_names())
    if not set(Base.metadata.tables) <= tables:
        return False
    columns = inspector.get_multi_columns()
    indexes = inspector.get_multi_indexes()
    for name, table in Base.metadata.tables.items():
        if not {column.name for column in table.columns} <= {column["name"] for column in columns[(None, name)]}:
            return False
        if not {index.name for index in table.indexes} <= {index["name"] for index in indexes[(None, name)]}:
            return False
    with SessionClass() as session:
        migrations = get_available_migrations(_migrations_folder())
        is_web_api = _is_web_api()
        due = {migration.name for migration in migrations if is_web_api or not migration.webapi}
        current = (due <= get_applied_migrations(session, migrations, is_web_api)
                   and ConfigRecord.get(session, ConfigRecord.UUID) is not None)
        session.rollback()
    return current


def migrate(engine: Engine, SessionClass: Session) -> None:
    """Connect to the db and ensure the tables are current"""
    if _is_current(engine, SessionClass):
        return
    # Every definition is made on the connection of the migration lock: on a server, the lock is the
    # session's, and a session the server ended meanwhile would have taken it along.
    with store_of(engine).migration_lock(engine) as connection:
        is_new_install = not _has_schema_tables(connection)
        Base.metadata.create_all(bind=connection)
        connection.commit()
        with Session(bind=connection) as session:
            if ConfigRecord.get(session, ConfigRecord.UUID) is None:
                ConfigRecord.set(session, ConfigRecord.UUID, str(uuid.uuid4()))
            apply_migrations_in_folder(session, _migrations_folder(), is_new_install)
            session.commit()
        _add_declared_columns_and_indexes(connection)
        _add_unique_scan_names(connection)


def _add_declared_columns_and_indexes(connection: Connection) -> None:
    """Give the tables the columns and indexes that the records declare and the database lacks (the
    unique index of scan names aside: see `_add_unique_scan_names`). An index declared for some stores
    only is made on those."""
    inspector = inspect(connection)
    dialect = connection.dialect
    for table in Base.metadata.sorted_tables:
        present = {column["name"] for column in inspector.get_columns(table.name)}
        for column in table.columns:
            if column.name not in present:
                spec = CreateColumn(column).compile(dialect=dialect)
                connection.execute(text(f"ALTER TABLE {dialect.identifier_preparer.format_table(table)} "
                                        f"ADD COLUMN {spec}"))
        for index in table.indexes:
            if index.name != SCAN_NAME_INDEX:
                index.create(connection, checkfirst=True)
    connection.commit()


def _add_unique_scan_names(connection: Connection) -> None:
    """Give the table "scan" its unique index of scan names within a snapshot, unless it has it or
    the stored scans repeat a name in one snapshot (they are kept as they are)."""
    inspector = inspect(connection)
    has_index = any(index["name"] == SCAN_NAME_INDEX for index in inspector.get_indexes("scan"))
    columns = {column["name"] for column in inspector.get_columns("scan")}
    if has_index or not {"snapshot_id", "name"} <= columns:  # without those: a table older than scans of snapshots
        connection.rollback()
        return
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
