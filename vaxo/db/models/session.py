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
read (``?timeout=abc``); a PostgreSQL URL that names no driver (``postgresql://``) takes psycopg 3, the
driver that the extra "postgresql" installs, and the message of a missing driver names that extra. A
SQLite database that fails later on (its disk full, its file damaged or
gone) raises `DatabaseUnavailableError` from the call that met the fault. Messages show a URL with
its passwords hidden, in the user part and in the query alike, and never a statement's parameters
(they hold the user's data).

A database server (PostgreSQL through psycopg 3, which a plain ``postgresql://`` URL takes) is given
`CONNECT_TIMEOUT` seconds to connect unless the URL says ``connect_timeout``, and a pooled connection
is checked before each use, so a restart between two calls goes unseen. A connection that cannot be
made or that the server drops raises `DatabaseUnavailableError`, naming the server; a write that lost
its server before it sent its commit runs again (see `in_write_transaction`).

Any number of threads and processes may share one database. A SQLite file's pool holds at most
`POOL_SIZE` + `POOL_OVERFLOW` connections (a file has one writer at a time: further threads wait for a
connection as for the lock); they wait up to `BUSY_TIMEOUT` seconds (or the URL's ``timeout``) for
another connection's write, and read without taking a lock. The library's writes run through
`in_write_transaction`: on a SQLite file their transaction takes the write lock when it begins
(``BEGIN IMMEDIATE``, waited for in slices of `LOCK_WAIT_SLICE` seconds so that Ctrl-C ends the
wait), so it never fails halfway on a lock that another writer took meanwhile, and a write that
still met a locked database before committing anything runs again, up to `WRITE_ATTEMPTS` times,
then raises `DatabaseUnavailableError` naming the file and the wait; so does one that lost its server,
waiting `RECONNECT_WAIT` seconds, then twice as long before each later run. Its reads go through
`in_read_transaction`, which ends the transaction the read began, so a thread that has only read
holds no connection. A file deleted or replaced while the process holds it is refused at the next
transaction, before it is reported done; a file that cannot be opened because the process used up
its file descriptors is reported as such. An in-memory database is one connection: the library's
reads and writes of it take turns, one thread at a time.
"""
import contextlib
import contextvars
import errno
import functools
import logging
import os
import threading
import time
from typing import Callable, Iterator, Optional, TypeVar
from urllib.parse import quote_plus

try:
    import resource
except ImportError:  # not on Windows
    resource = None

import platformdirs
from sqlalchemy import create_engine, event, update
from sqlalchemy.engine import URL, Engine, make_url
from sqlalchemy.exc import ArgumentError, DBAPIError, OperationalError
from sqlalchemy.orm import Session, scoped_session, sessionmaker
from sqlalchemy.pool import QueuePool, StaticPool

from vaxo.db.migrate import _is_memory_sqlite, _is_sqlite, _sqlite_file, migrate
from vaxo.db.serializer import json_serializer

from .base import new_id
from .config import Config as ConfigRecord

log = logging.getLogger(__name__)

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

# Seconds a statement on a SQLite file waits for another connection's write before it fails
# (SQLite's own default is 5); a ``timeout`` in ``VAXO_DSN`` takes precedence.
BUSY_TIMEOUT = 60.0
# Runs of a write transaction that found the database locked before it committed anything.
WRITE_ATTEMPTS = 5
# Seconds a connection to a database server may take to be made (a server that accepts and never
# answers would hang the caller); a ``connect_timeout`` in ``VAXO_DSN`` takes precedence.
CONNECT_TIMEOUT = 10
# Seconds before the second run of a write that lost its server; each later run waits twice as long.
RECONNECT_WAIT = 0.25
# Seconds of one driver wait for the write lock: SQLite waits inside the driver, where an interrupt
# (Ctrl-C) is only seen once the wait ends, so a long wait for the lock is made of short ones.
LOCK_WAIT_SLICE = 0.25
# Connections that a SQLite file's pool keeps, and how many more it opens at most while needed: a file
# has one writer at a time, so further threads wait for a connection as they would for the lock.
POOL_SIZE = 5
POOL_OVERFLOW = 5

# Set while a write transaction of this thread (context) runs, and whether its first
# transaction is still to begin.
_writing: contextvars.ContextVar[bool] = contextvars.ContextVar("vaxo_writing", default=False)
_write_begins: contextvars.ContextVar[bool] = contextvars.ContextVar("vaxo_write_begins", default=False)
# Set once this thread's write transaction has sent a COMMIT: a connection lost after that may have
# committed, so the write is not run again.
_commit_sent: contextvars.ContextVar[bool] = contextvars.ContextVar("vaxo_commit_sent", default=False)


# The driver that the extra "postgresql" installs, which a PostgreSQL URL naming no driver gets.
POSTGRESQL_DRIVER = "postgresql+psycopg"
POSTGRESQL_EXTRA = 'pip install "vaxo[postgresql]"'


def _with_default_driver(url: URL) -> URL:
    """``url`` with the driver of the extra "postgresql" when it names PostgreSQL without a driver."""
    return url.set(drivername=POSTGRESQL_DRIVER) if url.drivername == "postgresql" else url


def _driver_way_out(url: URL) -> str:
    """What to do when the driver of ``url`` is not installed."""
    if url.get_backend_name() == "postgresql":
        return f"Install PostgreSQL's driver with {POSTGRESQL_EXTRA} (a URL postgresql:// or postgresql+psycopg:// uses it)"
    return _DRIVER_WAY_OUT


def get_dsn() -> str:
    """The connection string fixed when this module loaded."""
    return _dsn


def _generate_shortuuid() -> str:
    return new_id()


def _engine_options(url: URL) -> dict:
    # Statement parameters hold the user's data: errors and logs leave them out.
    options = {"hide_parameters": True}
    if not _is_sqlite(url):
        return {**options, **_server_options(url)}
    options["connect_args"] = {"check_same_thread": False}
    if _is_memory_sqlite(url):
        # Each connection to ":memory:" is a database of its own: every thread's
        # session must share one connection to see one database.
        options["poolclass"] = StaticPool
    else:
        # A thread waits for a connection as long as a write transaction may wait for the lock.
        options.update(poolclass=QueuePool, pool_size=POOL_SIZE, max_overflow=POOL_OVERFLOW,
                       pool_timeout=_lock_wait(url) * WRITE_ATTEMPTS)
        if "timeout" not in url.query:
            options["connect_args"]["timeout"] = BUSY_TIMEOUT
    return options


def _server_options(url: URL) -> dict:
    """A database server's engine options: a pooled connection is checked before each use (the server
    may have restarted meanwhile), and a connection is made within `CONNECT_TIMEOUT` seconds."""
    options = {"pool_pre_ping": True}
    if url.get_backend_name() == "postgresql" and "connect_timeout" not in url.query:
        options["connect_args"] = {"connect_timeout": CONNECT_TIMEOUT}
    return options


def _lock_wait(url: URL) -> float:
    """Seconds a statement on the SQLite file ``url`` waits for another connection's write."""
    try:
        return float(url.query.get("timeout", BUSY_TIMEOUT))
    except (TypeError, ValueError):  # refused by the driver when the engine is made
        return BUSY_TIMEOUT


def _begins_a_write() -> bool:
    """Whether the transaction that begins now is the first of a write transaction; only the first is."""
    if not _write_begins.get():
        return False
    _write_begins.set(False)
    return True


def get_engine() -> Engine:
    """The engine of the process, made on the first call."""
    global _engine
    if _engine:
        return _engine
    try:
        url = _with_default_driver(make_url(_dsn))
    except (ArgumentError, ValueError):  # ValueError: a port that is no number
        raise _unusable_dsn(None, None) from None  # the error could repeat the text, which may hold a password
    try:
        engine = create_engine(url, json_serializer=json_serializer, **_engine_options(url))
    except ArgumentError as error:  # a kind of database or a driver that vaxo's SQL toolkit does not know
        raise _unusable_dsn(url, error) from error
    except ImportError as error:  # a driver that is not installed
        raise _unusable_dsn(url, error, _driver_way_out(url)) from error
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

    if sqlite_file:
        _watch_file_identity(engine, _sqlite_file(engine))

        @event.listens_for(engine, "begin")
        def on_begin(connection):
            # The driver leaves other transactions as they are: a read takes no lock, and a write
            # outside `in_write_transaction` takes it at its first change, before it reads anything.
            if _begins_a_write():
                _begin_immediate(connection)

    if sqlite:
        event.listen(engine, "handle_error", _unavailable_sqlite_database)
    else:
        _watch_server(engine)
    _engine = engine
    return _engine


def _file_identity(path: str) -> Optional[tuple]:
    """The device and inode of the file at ``path``, None when there is none."""
    try:
        status = os.stat(path)
    except FileNotFoundError:
        return None
    return status.st_dev, status.st_ino


def _watch_file_identity(engine: Engine, path: str) -> None:
    """Refuse to go on with a database file that was deleted or replaced while the engine holds it.

    SQLite keeps writing to the file it opened, deleted or not, and a new connection would open a
    new file at the path: the file of the first connection is the engine's, and every connection and
    every transaction (at its start and before its commit) checks that the path still leads to it.
    """
    held = []

    def check(*_):
        if _file_identity(path) != held[0]:
            raise _unavailable(_REPLACED_FILE, _REPLACED_FILE_WAY_OUT)

    @event.listens_for(engine, "connect")
    def on_connect(_dbapi_connection, _connection_record):
        if not held:
            held.append(_file_identity(path))
        check()

    event.listen(engine, "begin", check)
    event.listen(engine, "commit", check)


_REPLACED_FILE = "its file was deleted or replaced while this process had it open"
_REPLACED_FILE_WAY_OUT = "Move the file back if it was moved, or restart the process to use the file now at that path"


def _begin_immediate(connection) -> None:
    """Begin a transaction of the SQLite file that holds the write lock from its start.

    The wait for another writer is made of driver waits of `LOCK_WAIT_SLICE` seconds, up to the
    connection's own wait (`BUSY_TIMEOUT` or the URL's ``timeout``), so that an interrupt between two
    ends it; the last one raises the driver's error of a locked database.
    """
    raw = connection.connection.dbapi_connection
    wait = _lock_wait(connection.engine.url)
    deadline = time.monotonic() + wait
    try:
        while deadline - time.monotonic() > LOCK_WAIT_SLICE:
            raw.execute(f"PRAGMA busy_timeout = {int(LOCK_WAIT_SLICE * 1000)}")
            try:
                connection.exec_driver_sql("BEGIN IMMEDIATE")
                return
            except OperationalError as error:
                if not _is_busy(error):
                    raise
        raw.execute(f"PRAGMA busy_timeout = {max(int((deadline - time.monotonic()) * 1000), 0)}")
        connection.exec_driver_sql("BEGIN IMMEDIATE")
    finally:
        if not connection.invalidated:
            raw.execute(f"PRAGMA busy_timeout = {int(wait * 1000)}")


# Taken by a thread for each of its reads and writes of an in-memory database (see `_memory_turn`).
_memory_lock = threading.RLock()


@contextlib.contextmanager
def _memory_turn() -> Iterator[None]:
    """Run the calling thread's read or write of an in-memory database while no other thread runs one.

    Every session shares its one connection (it is the database), and the transactions of two threads
    would interleave on it; a thread waits for its turn up to `BUSY_TIMEOUT` seconds, then fails
    saying so. Another database needs no turn.
    """
    if not _is_memory_sqlite(get_engine().url):
        yield
        return
    if not _memory_lock.acquire(timeout=BUSY_TIMEOUT):
        raise _unavailable(_MEMORY_BUSY.format(wait=BUSY_TIMEOUT), _MEMORY_BUSY_WAY_OUT)
    try:
        yield
    finally:
        _memory_lock.release()


_MEMORY_BUSY = ("an in-memory database is one connection that serves one thread at a time, and another thread "
                "has used it for {wait:g} seconds")
_MEMORY_BUSY_WAY_OUT = "Let that thread end its work first, or give threads that share the records a database file"


def get_session_factory() -> Session:
    """The process-wide scoped session (one session per thread), made on the first call."""
    global _Session
    if _Session is None:
        factory = sessionmaker(bind=get_engine())
        event.listen(factory, "after_commit", _count_commit)
        _Session = scoped_session(factory)
    return _Session


def _count_commit(session: Session) -> None:
    session.info["commits"] = session.info.get("commits", 0) + 1


class DatabaseUnavailableError(RuntimeError):
    """The database (a local file or a server) cannot be opened, reached or brought to the current schema."""


# URL query options whose values messages show: settings of the connection that hold no secret. Any
# other option's value is hidden, whatever its name (a driver's connection text can hold a password).
_SHOWN_OPTIONS = frozenset({
    "timeout", "mode", "cache", "uri", "immutable", "nolock", "vfs", "check_same_thread", "cached_statements",
    "detect_types", "isolation_level", "sslmode", "connect_timeout", "target_session_attrs", "application_name",
    "gssencmode", "charset",
})


def shown_url(url: URL) -> str:
    """``url`` as messages show it: its user part hidden whole, and the values of its query options
    but those of `_SHOWN_OPTIONS`.

    A password holding an unescaped "@" ends at its first one, and the parser takes its tail for
    the host's: the host is shown from its last "@" on.
    """
    host = url.host.rsplit("@", 1)[-1] if url.host else url.host
    shown = url.set(query={})._replace(username=None, password=None, host=host).render_as_string()
    if url.username or url.password or (url.host and "@" in url.host):
        scheme, rest = shown.split("://", 1)
        shown = f"{scheme}://***@{rest}"
    options = [
        f"{quote_plus(key)}={quote_plus(value) if key.lower() in _SHOWN_OPTIONS else '***'}"
        for key, values in url.query.items()
        for value in ((values,) if isinstance(values, str) else values)
    ]
    return f"{shown}?{'&'.join(options)}" if options else shown


def _database_name(engine: Engine) -> str:
    """The database file of a SQLite engine, any other database's URL without its passwords."""
    return _sqlite_file(engine) or shown_url(engine.url)


def _example_dsn() -> str:
    return "sqlite:///" + os.path.join(USER_DATA_DIR, "other.db")


_DAMAGED_WAY_OUT = "Free space on its disk, repair it or make it writable"


def _unavailable(reason, way_out: str = _DAMAGED_WAY_OUT) -> DatabaseUnavailableError:
    """The error of a database that cannot be used; ``reason`` is the driver's error (no statement in it)
    or a text saying what is wrong, ``way_out`` what the user can do about it."""
    if not _is_sqlite(get_engine().url):
        return _unavailable_server(reason)
    where = _database_name(get_engine())
    return DatabaseUnavailableError(
        f"The local database {where} cannot be used: {reason}. {way_out}, or set the environment variable "
        f"VAXO_DSN to another database before importing vaxo (for example VAXO_DSN={_example_dsn()})."
    )


def _unavailable_server(reason: Exception, lost: bool = False) -> DatabaseUnavailableError:
    """The error of a database server that cannot be used; ``lost``: no connection to it could be kept
    or made, so a write may run again once it is back."""
    reason_text = " ".join(str(reason).split())  # the driver's messages run over several indented lines
    end = "" if reason_text.endswith((".", "?", "!")) else "."
    error = DatabaseUnavailableError(
        f"The database server of {shown_url(get_engine().url)} cannot be used: {reason_text}{end} Check that the "
        f"server is running and reachable from this machine, that the user, password and database of the URL "
        f"exist and that the user may read and write that database, or set the environment variable VAXO_DSN "
        f"to another database before importing vaxo (for example VAXO_DSN={_example_dsn()})."
    )
    error.server_lost = lost
    return error


# SQLSTATE classes and codes of a server connection that was lost or could not be made: connection
# exceptions, an administrator's or a crash's shutdown, a server still starting.
_SERVER_GONE_STATES = ("08", "57P01", "57P02", "57P03")


def _server_gone(context) -> bool:
    """Whether the error of ``context`` (an engine's error hook) means that the server went away or could
    not be reached, as opposed to a refusal (a password, a missing database) or a fault of a statement."""
    if context.is_disconnect:
        return True
    state = getattr(context.original_exception, "sqlstate", None)
    if state is None:
        # Without a server's code, the driver itself failed to reach or keep the connection.
        return isinstance(context.sqlalchemy_exception, OperationalError)
    return state.startswith(_SERVER_GONE_STATES)


def _unavailable_server_error(context) -> Optional[DatabaseUnavailableError]:
    """The engine's error hook on a server: a connection that could not be made, or one that the server
    dropped, becomes `DatabaseUnavailableError` (a dropped connection leaves the pool all the same)."""
    if getattr(context, "is_pre_ping", False):  # (SQLAlchemy 2.0.5 and later hook the pool's check too)
        return None  # the pool opens a new connection in place of the one that failed its check
    made = context.connection is not None
    if made and not _server_gone(context):
        return None
    return _unavailable_server(context.original_exception, lost=_server_gone(context))


def _note_commit(_connection) -> None:
    _commit_sent.set(True)


def _watch_server(engine: Engine) -> None:
    """Hook a server's engine: its lost and refused connections raise `DatabaseUnavailableError`, and a
    sent COMMIT is noted (see `in_write_transaction`)."""
    event.listen(engine, "handle_error", _unavailable_server_error)
    event.listen(engine, "commit", _note_commit)


def _may_write_again(error: Exception) -> bool:
    """Whether a write that failed with ``error`` before committing may run again: it lost to another
    writer, or the connection to the server was lost or could not be made."""
    if isinstance(error, DatabaseUnavailableError):
        return getattr(error, "server_lost", False)
    return _lost_to_another_writer(error)


def _before_writing_again(error: Exception, attempt: int) -> None:
    """Log the next run of a write (the ``attempt``-th failed); after a lost server, wait for it first."""
    where = _database_name(get_engine())
    if isinstance(error, DatabaseUnavailableError):
        log.info("The database server %s could not be reached: writing again (run %d of %d)",
                 where, attempt + 1, WRITE_ATTEMPTS)
        time.sleep(RECONNECT_WAIT * 2 ** (attempt - 1))
        return
    log.info("The database %s stayed locked by another writer: writing again (run %d of %d)",
             where, attempt + 1, WRITE_ATTEMPTS)


# SQLite's primary result codes of a database that cannot be used as it is: SQLITE_PERM,
# SQLITE_READONLY, SQLITE_IOERR, SQLITE_CORRUPT, SQLITE_FULL, SQLITE_CANTOPEN, SQLITE_NOTADB.
_SQLITE_UNAVAILABLE_CODES = {3, 8, 10, 11, 13, 14, 26}


def _unavailable_sqlite_database(context) -> Optional[DatabaseUnavailableError]:
    """The engine's error hook: a SQLite fault of the database itself (a full disk, a damaged file)
    becomes `DatabaseUnavailableError`; other errors (constraints, a busy database) stay as they are."""
    code = getattr(context.original_exception, "sqlite_errorcode", None)
    if code is None or code & 0xFF not in _SQLITE_UNAVAILABLE_CODES:
        return None
    if code & 0xFF == _SQLITE_CANTOPEN and _out_of_descriptors():
        return _unavailable(_NO_DESCRIPTOR.format(limit=_descriptor_limit(), error=context.original_exception),
                            _NO_DESCRIPTOR_WAY_OUT)
    return _unavailable(context.original_exception)


_SQLITE_CANTOPEN = 14
_NO_DESCRIPTOR = ("the process has as many files open as its limit allows ({limit}), so it cannot open one more "
                  "({error})")
_NO_DESCRIPTOR_WAY_OUT = "Close files that the process keeps open, or raise its limit of open files (ulimit -n)"


def _out_of_descriptors() -> bool:
    """Whether the process has used up its file descriptors: SQLite says only that it cannot open a file."""
    try:
        os.close(os.open(os.devnull, os.O_RDONLY))
    except OSError as error:
        return error.errno == errno.EMFILE
    return False


def _descriptor_limit() -> str:
    if resource is None:
        return "unknown"
    return str(resource.getrlimit(resource.RLIMIT_NOFILE)[0])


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


def _is_busy(error: DBAPIError) -> bool:
    """Whether SQLite refused the statement because another connection holds the database."""
    code = getattr(error.orig, "sqlite_errorcode", None)
    return code is not None and code & 0xFF in _SQLITE_BUSY_CODES


# PostgreSQL's states of a transaction that lost to another one: serialization_failure, deadlock_detected.
_SERVER_CONFLICT_STATES = {"40001", "40P01"}


def _lost_to_another_writer(error: DBAPIError) -> bool:
    """Whether the transaction failed only because another writer held the database or the rows it
    needed (a locked SQLite file, a serialization failure or deadlock on a server): run again, it passes."""
    return _is_busy(error) or getattr(error.orig, "sqlstate", None) in _SERVER_CONFLICT_STATES


def _check_writable(engine: Engine) -> None:
    """Raise the driver's error when the database takes no writes: the installation id's row is
    rewritten with its own key and the write rolled back. A database that another connection is
    writing at that moment is writable, and passes."""
    table = ConfigRecord.__table__
    with engine.connect() as connection:
        try:
            connection.execute(update(table).where(table.c.key == ConfigRecord.UUID).values(key=table.c.key))
        except DBAPIError as error:
            if not _is_busy(error):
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


Result = TypeVar("Result")


def _end_transaction(session: Session) -> None:
    if session.in_transaction():
        session.commit()


def _take_write_lock(session: Session) -> None:
    """Take the write lock of a SQLite file for the session's open transaction, unless it holds it."""
    if _sqlite_file(get_engine()) is None:
        return
    _write_begins.set(False)
    connection = session.connection()
    # The driver starts a transaction of the database at the first change only: until then, the
    # session's transaction has none.
    if not connection.connection.dbapi_connection.in_transaction:
        _begin_immediate(connection)


def _stayed_locked(error: DBAPIError) -> DatabaseUnavailableError:
    """The error of a write that found the SQLite file locked by another connection through every run."""
    wait = _lock_wait(get_engine().url)
    return _unavailable(
        f"another connection held its write lock through {WRITE_ATTEMPTS} waits of {wait:g} seconds each "
        f"({error.orig})",
        "Let the program that holds it finish or close it, or give VAXO_DSN a longer wait (its 'timeout' "
        "option, in seconds)",
    )


def in_write_transaction(work: Callable[..., Result]) -> Callable[..., Result]:
    """Run ``work`` (which writes in the thread's session and commits) as a write transaction.

    On a SQLite file the transaction takes the write lock at once: when it begins or, when the
    session has one open already that has not written yet, at the start of ``work``. ``work`` that
    fails because the database stayed locked (`BUSY_TIMEOUT`), or on a server because another
    transaction won a serialization conflict or a deadlock, or because the server's connection was lost
    or could not be made, before it committed anything (a lost connection after a COMMIT was sent may
    have committed: that one raises), is rolled back and run again, up to `WRITE_ATTEMPTS` runs, then
    raises `DatabaseUnavailableError` (naming the file and the wait, or the server); what it left open
    after its commit is committed. Inside another write transaction ``work`` is part of that one.
    """

    @functools.wraps(work)
    def run(*args, **kwargs):
        if _writing.get():
            return work(*args, **kwargs)
        session = get_session()()  # this thread's own session
        writing = _writing.set(True)
        try:
            with _memory_turn():
                return _run_write(session, work, *args, **kwargs)
        finally:
            _writing.reset(writing)

    return run


def _run_write(session: Session, work: Callable[..., Result], *args, **kwargs) -> Result:
    """Run ``work`` as `in_write_transaction` says: again while the database stays locked."""
    for attempt in range(1, WRITE_ATTEMPTS + 1):
        commits = session.info.get("commits", 0)
        _write_begins.set(True)
        _commit_sent.set(False)
        try:
            if session.in_transaction():
                _take_write_lock(session)
            result = work(*args, **kwargs)
        except (DBAPIError, DatabaseUnavailableError) as error:
            committed = session.info.get("commits", 0) != commits or _commit_sent.get()
            if committed or not _may_write_again(error):
                raise
            session.rollback()
            if attempt == WRITE_ATTEMPTS:
                if isinstance(error, DBAPIError) and _is_busy(error):
                    raise _stayed_locked(error) from error
                raise
            _before_writing_again(error, attempt)
            continue
        finally:
            _write_begins.set(False)
        _end_transaction(session)
        return result
    raise AssertionError("unreachable: the last run returns or raises")


def in_read_transaction(read: Callable[..., Result]) -> Callable[..., Result]:
    """Run ``read`` (which reads in the thread's session) and end the transaction it began, so that
    the thread holds no connection afterwards; a transaction open before it stays open."""

    @functools.wraps(read)
    def run(*args, **kwargs):
        session = get_session()()  # this thread's own session
        with _memory_turn():
            began = not session.in_transaction()
            try:
                result = read(*args, **kwargs)
            except BaseException:
                if began:
                    session.rollback()
                raise
            if began:
                _end_transaction(session)
            return result

    return run
