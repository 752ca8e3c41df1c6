"""Where the local database lives, its one engine and the per-thread sessions.

The connection string is fixed when this module loads: ``VAXO_DSN`` when it
holds a value, else the SQLite file "vaxocore.db" in the user data folder
(created here when the default is used). Nothing connects while the module
loads; the engine, the scoped session and the schema migration are made by
the first call that needs them, once per process. ``get_session`` returns the
scoped session itself, which hands every thread a session of its own. A database
that cannot be opened or migrated does not stop the package from loading: the
first call that needs it raises `DatabaseUnavailableError`, as does one that can be read but not
written (a read-only file, a SQLite URI with "mode=ro"): the first use writes a row and rolls the
write back, so the refusal comes then, not at the first record. So does a ``VAXO_DSN`` that is no
database URL, names a database whose driver is not installed or holds options its driver cannot
read (``?timeout=abc``). A SQLite database that fails later on (its disk full, its file damaged or
gone) raises `DatabaseUnavailableError` from the call that met the fault. Messages show a URL with
its passwords hidden, in the user part and in the query alike, and never a statement's parameters
(they hold the user's data).
"""
import os
from typing import Optional
from urllib.parse import quote_plus

import platformdirs
from sqlalchemy import create_engine, event, update
from sqlalchemy.engine import URL, Engine, make_url
from sqlalchemy.exc import ArgumentError, DBAPIError
from sqlalchemy.orm import Session, scoped_session, sessionmaker
from sqlalchemy.pool import StaticPool

from vaxo.db.migrate import _is_memory_sqlite, _is_sqlite, _sqlite_file, migrate
from vaxo.db.serializer import json_serializer

from .base import new_id
from .config import Config as ConfigRecord

APP_NAME = "vaxo"
APP_AUTHOR = "vaxo"

USER_DATA_DIR = platformdirs.user_data_dir(appname=APP_NAME, appauthor=APP_AUTHOR)

_env_dsn = os.environ.get("VAXO_DSN")
if not _env_dsn and not os.path.exists(USER_DATA_DIR):
    try:
        os.makedirs(USER_DATA_DIR, exist_ok=True)
    except OSError:
        pass  # loading goes on: the first use of the database reports the folder it cannot reach

SQLITE_DB_PATH = os.path.join(USER_DATA_DIR, "vaxocore.db")

# An empty VAXO_DSN counts as unset.
_dsn = _env_dsn or "sqlite:///" + SQLITE_DB_PATH
del _env_dsn

_engine = None
_Session = None
__migrated = False


def get_dsn() -> str:
    """The connection string fixed when this module loaded."""
    return _dsn


def _generate_shortuuid() -> str:
    return new_id()


def _engine_options(url: URL) -> dict:
    # Statement parameters hold the user's data: errors and logs leave them out.
    options = {"hide_parameters": True}
    if not _is_sqlite(url):
        return options
    options["connect_args"] = {"check_same_thread": False}
    if _is_memory_sqlite(url):
        # Each connection to ":memory:" is a database of its own: every thread's
        # session must share one connection to see one database.
        options["poolclass"] = StaticPool
    return options


def get_engine() -> Engine:
    """The engine of the process, made on the first call."""
    global _engine
    if _engine:
        return _engine
    try:
        url = make_url(_dsn)
    except (ArgumentError, ValueError):  # ValueError: a port that is no number
        raise _unusable_dsn(None, None) from None  # the error could repeat the text, which may hold a password
    try:
        engine = create_engine(url, json_serializer=json_serializer, **_engine_options(url))
    except (ArgumentError, ImportError) as error:  # a kind of database or a driver that is not installed
        raise _unusable_dsn(url, error) from error
    except (ValueError, TypeError) as error:  # an option of the URL that its driver cannot read
        raise _unusable_dsn(url, error, _BAD_OPTION_WAY_OUT) from error
    sqlite = _is_sqlite(url)
    sqlite_file = sqlite and not _is_memory_sqlite(url)

    @event.listens_for(engine, "connect")
    def on_connect(dbapi_connection, _connection_record):
        # Migration files may make identifiers in SQL through shortuuid().
        if sqlite:
            dbapi_connection.create_function("shortuuid", 0, _generate_shortuuid)
        if sqlite_file:
            # A write-ahead log makes a commit an append instead of a journal rewrite (a scan
            # commits a few times), and lets readers go on while another process writes.
            cursor = dbapi_connection.cursor()
            cursor.execute("PRAGMA journal_mode=WAL")
            cursor.execute("PRAGMA synchronous=NORMAL")
            cursor.close()

    if sqlite:
        event.listen(engine, "handle_error", _unavailable_sqlite_database)
    _engine = engine
    return _engine


def get_session_factory() -> Session:
    """The process-wide scoped session (one session per thread), made on the first call."""
    global _Session
    if _Session is None:
        _Session = scoped_session(sessionmaker(bind=get_engine()))
    return _Session


class DatabaseUnavailableError(RuntimeError):
    """The local database cannot be opened or brought to the current schema."""


# Words in the name of a URL query option that holds a secret (PostgreSQL's "password", "sslpassword").
_SECRET_OPTION_WORDS = ("pass", "pwd", "secret", "token")


def shown_url(url: URL) -> str:
    """``url`` as messages show it: the password of its user part and of its query options hidden."""
    shown = url.set(query={}).render_as_string(hide_password=True)
    options = [
        f"{quote_plus(key)}={'***' if _is_secret_option(key) else quote_plus(value)}"
        for key, values in url.query.items()
        for value in ((values,) if isinstance(values, str) else values)
    ]
    return f"{shown}?{'&'.join(options)}" if options else shown


def _is_secret_option(key: str) -> bool:
    return any(word in key.lower() for word in _SECRET_OPTION_WORDS)


def _database_name(engine: Engine) -> str:
    """The database file of a SQLite engine, any other database's URL without its passwords."""
    return _sqlite_file(engine) or shown_url(engine.url)


def _example_dsn() -> str:
    return "sqlite:///" + os.path.join(USER_DATA_DIR, "other.db")


def _unavailable(reason: Exception) -> DatabaseUnavailableError:
    """The error of a database that cannot be used; ``reason`` is the driver's error (no statement in it)."""
    where = _database_name(get_engine())
    return DatabaseUnavailableError(
        f"The local database {where} cannot be used: {reason}. Free space on its disk, repair it or make it "
        f"writable, or set the environment variable VAXO_DSN to another database before importing vaxo (for "
        f"example VAXO_DSN={_example_dsn()})."
    )


# SQLite's primary result codes of a database that cannot be used as it is: SQLITE_PERM,
# SQLITE_READONLY, SQLITE_IOERR, SQLITE_CORRUPT, SQLITE_FULL, SQLITE_CANTOPEN, SQLITE_NOTADB.
_SQLITE_UNAVAILABLE_CODES = {3, 8, 10, 11, 13, 14, 26}


def _unavailable_sqlite_database(context) -> Optional[DatabaseUnavailableError]:
    """The engine's error hook: a SQLite fault of the database itself (a full disk, a damaged file)
    becomes `DatabaseUnavailableError`; other errors (constraints, a busy database) stay as they are."""
    code = getattr(context.original_exception, "sqlite_errorcode", None)
    if code is None or code & 0xFF not in _SQLITE_UNAVAILABLE_CODES:
        return None
    return _unavailable(context.original_exception)


_DRIVER_WAY_OUT = "Install the database's driver"
_BAD_OPTION_WAY_OUT = "Correct the options of the URL"


def _unusable_dsn(url: Optional[URL], error: Optional[Exception],
                  way_out: str = _DRIVER_WAY_OUT) -> DatabaseUnavailableError:
    """The error of a ``VAXO_DSN`` that names no database vaxo can open: one that is no URL (``url`` None,
    and its text is not shown: it may hold a password), or one whose engine cannot be made (``error``)."""
    example = f"(for example VAXO_DSN={_example_dsn()})"
    if url is None:
        return DatabaseUnavailableError(
            "The environment variable VAXO_DSN holds no database URL that vaxo can read. Set it to a database "
            f"URL before importing vaxo {example}, or leave it unset for the local database file."
        )
    return DatabaseUnavailableError(
        f"The database that the environment variable VAXO_DSN names, {shown_url(url)}, "
        f"cannot be opened: {error}. {way_out}, or set VAXO_DSN to another database before "
        f"importing vaxo {example}."
    )


# SQLite's primary result codes of a database that another connection is writing right now.
_SQLITE_BUSY_CODES = {5, 6}  # SQLITE_BUSY, SQLITE_LOCKED


def _check_writable(engine: Engine) -> None:
    """Raise the driver's error when the database takes no writes: the installation id's row is
    rewritten with its own key and the write rolled back. A database that another connection is
    writing at that moment is writable, and passes."""
    table = ConfigRecord.__table__
    with engine.connect() as connection:
        try:
            connection.execute(update(table).where(table.c.key == ConfigRecord.UUID).values(key=table.c.key))
        except DBAPIError as error:
            code = getattr(error.orig, "sqlite_errorcode", None)
            if code is None or code & 0xFF not in _SQLITE_BUSY_CODES:
                raise
        finally:
            connection.rollback()


def get_session() -> Session:
    """Get a valid db session

    A database that cannot be opened, migrated or written (a damaged or read-only file, say) raises
    `DatabaseUnavailableError`, naming it and the way out; the next call tries again.
    """
    global __migrated
    scoped = get_session_factory()
    if not __migrated:
        try:
            migrate(get_engine(), scoped)
            _check_writable(get_engine())
        except DatabaseUnavailableError:
            scoped.remove()
            raise
        except DBAPIError as error:
            scoped.remove()
            raise _unavailable(error.orig if error.orig is not None else error) from error
        __migrated = True
    return scoped


def close_session() -> None:
    """Close the calling thread's session; it stays usable afterwards."""
    get_session().close()
