"""Where the local database lives, its one engine and the per-thread sessions.

The connection string is fixed when this module loads: ``VAXO_DSN`` when it
holds a value, else the SQLite file "vaxocore.db" in the user data folder
(created here when the default is used). Nothing connects while the module
loads; the engine, the scoped session and the schema migration are made by
the first call that needs them, once per process. ``get_session`` returns the
scoped session itself, which hands every thread a session of its own.
"""
import os

import platformdirs
from sqlalchemy import create_engine, event
from sqlalchemy.engine import URL, Engine, make_url
from sqlalchemy.orm import Session, scoped_session, sessionmaker
from sqlalchemy.pool import StaticPool

from vaxo.db.migrate import _is_memory_sqlite, _is_sqlite, migrate
from vaxo.db.serializer import json_serializer

from .base import new_id

APP_NAME = "vaxo"
APP_AUTHOR = "vaxo"

USER_DATA_DIR = platformdirs.user_data_dir(appname=APP_NAME, appauthor=APP_AUTHOR)

_env_dsn = os.environ.get("VAXO_DSN")
if not _env_dsn and not os.path.exists(USER_DATA_DIR):
    os.makedirs(USER_DATA_DIR, exist_ok=True)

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
    if not _is_sqlite(url):
        return {}
    options = {"connect_args": {"check_same_thread": False}}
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
    url = make_url(_dsn)
    engine = create_engine(url, json_serializer=json_serializer, **_engine_options(url))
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

    _engine = engine
    return _engine


def get_session_factory() -> Session:
    """The process-wide scoped session (one session per thread), made on the first call."""
    global _Session
    if _Session is None:
        _Session = scoped_session(sessionmaker(bind=get_engine()))
    return _Session


def get_session() -> Session:
    """Get a valid db session"""
    global __migrated
    scoped = get_session_factory()
    if not __migrated:
        migrate(get_engine(), scoped)
        __migrated = True
    return scoped


def close_session() -> None:
    """Close the calling thread's session; it stays usable afterwards."""
    get_session().close()
