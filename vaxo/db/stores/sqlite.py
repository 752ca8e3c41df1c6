"""SQLite record stores: a database file, and a database in memory.

Every SQLite connection may serve any thread and offers what the migration files use on every store:
the SQL functions ``shortuuid()`` (a new identifier) and ``to_json(text)`` (the JSON text of a text),
and the collation "C" (texts by code point, as SQLite orders them anyway). A fault of the database
itself (a full disk, a damaged file, one that cannot be opened) is `DatabaseUnavailableError` naming
it; a statement that found the database locked by another connection is run again by the write that
met it. A database that takes no writes (opened with ``mode=ro``, a file the process may not write, or
one on a file system mounted read-only, which is opened as immutable) reads as it is, and each write
raises saying why and what lets it take writes. URL options that only a SQLite URI passes to SQLite
(``mode``, ``immutable``, ``cache``, ...) make the URL a URI; an option that neither SQLite nor its driver
takes is refused, as the driver would ignore it. A file that holds no SQLite database is named so.

A database file (`SqliteFile`) keeps a write-ahead log, so a commit is an append and readers go on
while another process writes; each COMMIT syncs the log to the disk before it is reported done
(`SYNCHRONOUS`). Its pool holds at most `POOL_SIZE` + `POOL_OVERFLOW` connections (a file
has one writer at a time: further threads wait for a connection as for the lock). A statement waits up
to `BUSY_TIMEOUT` seconds (or the URL's ``timeout``, a positive finite number of seconds) for another
connection's write; a write takes the write lock as it begins (``BEGIN IMMEDIATE``), waited for in slices
of `LOCK_WAIT_SLICE` seconds so that Ctrl-C ends the wait. A file, or its write-ahead log, deleted or
replaced while the process holds it is refused at the next transaction, before it is reported done.
Processes migrating one file take turns through a lock on "<file>.lock", waited for up to
`MIGRATION_WAIT` seconds. A fork waits for the statements and transactions of the process's other
threads on a file (see `_LockHolders`); the child leaves the connections it inherited alone (they hold
the parent's locks and log: it neither uses nor closes them) and opens its own.

A database in memory (`SqliteMemory`) is one connection, which is the database: the library's reads and
writes of it take turns, one thread at a time. A child made by fork keeps its copy of the database.
"""
import contextlib
import errno
import json
import logging
import os
import random
import shlex
import sqlite3
import threading
import time
import urllib.parse
from typing import Dict, Iterator, Optional

try:
    import fcntl
except ImportError:  # Windows
    fcntl = None
    import msvcrt

try:
    import resource
except ImportError:  # not on Windows
    resource = None

from sqlalchemy import event
from sqlalchemy.engine import URL, Engine
from sqlalchemy.exc import DBAPIError, OperationalError
from sqlalchemy.pool import QueuePool, StaticPool

import shortuuid

from .base import (
    CONTENTION, MIGRATION_WAIT, WRITE_ATTEMPTS, DatabaseUnavailableError, OwnedByProcess, SentCommit, Store,
    leave_inherited_connections, note_commit, note_commit_answered, read_only, refuse_unknown_options, seconds_option,
    waits_briefly,
)

log = logging.getLogger(__name__)

# Seconds a statement on a SQLite file waits for another connection's write before it fails
# (SQLite's own default is 5); a ``timeout`` in ``VAXO_DSN`` takes precedence.
BUSY_TIMEOUT = 60.0
# Seconds of one driver wait for the write lock: SQLite waits inside the driver, where an interrupt
# (Ctrl-C) is only seen once the wait ends, so a long wait for the lock is made of short ones.
LOCK_WAIT_SLICE = 0.25
# How a database file's commits reach the disk: FULL syncs the write-ahead log at every COMMIT, so a
# commit reported done outlasts a power cut or an operating system crash; NORMAL syncs it only at
# checkpoints, and such a cut could undo the last commits reported done.
SYNCHRONOUS = "FULL"
# Connections that a SQLite file's pool keeps, and how many more it opens at most while needed.
POOL_SIZE = 5
POOL_OVERFLOW = 5
# Beside a SQLite database file, the file whose lock serialises its migrations.
LOCK_SUFFIX = ".lock"
WAL_SUFFIX = "-wal"
# The option of VAXO_DSN that gives the wait for another connection's write.
TIMEOUT_OPTION = "timeout"

# SQLite's primary result codes of a database that cannot be used as it is: SQLITE_PERM,
# SQLITE_READONLY, SQLITE_IOERR, SQLITE_CORRUPT, SQLITE_FULL, SQLITE_CANTOPEN, SQLITE_NOTADB.
_UNAVAILABLE_CODES = {3, 8, 10, 11, 13, 14, 26}
_CANTOPEN = 14
_READONLY = 8
# Options of a SQLite URL that only a SQLite URI (``file:...``) passes to SQLite.
_URI_OPTIONS = frozenset({"mode", "cache", "immutable", "nolock", "vfs", "psow", "modeof"})
# Options of a SQLite URL that the SQL toolkit hands to the driver (``timeout`` the store reads itself).
_DRIVER_OPTIONS = frozenset({"uri", TIMEOUT_OPTION, "isolation_level", "detect_types", "check_same_thread",
                             "cached_statements"})
# SQLite's primary result code of a file that holds no SQLite database (SQLITE_NOTADB).
_NOT_A_DATABASE = 26
_NOT_A_DATABASE_REASON = "the file is no SQLite database, or its first page is damaged ({error})"
_NOT_A_DATABASE_WAY_OUT = ("Restore it from a copy if it held the records, or move it away if it is another file "
                           "(a new database is then made at its path)")
# SQLite's primary result codes of a statement that failed and ended its transaction with it (SQLite rolls
# the whole transaction back), and the advice that fits: SQLITE_NOMEM, SQLITE_INTERRUPT.
_ENDED_TRANSACTION = {7: "Free memory on this machine", 9: "Run the call again"}
_ROLLED_BACK = "a statement of the write failed, and SQLite rolled the whole write back"
# SQLite's primary result codes of a database that another connection is writing right now.
_BUSY_CODES = {5, 6}  # SQLITE_BUSY, SQLITE_LOCKED

_DAMAGED_WAY_OUT = "Free space on its disk, repair it or make it writable"
_NO_DESCRIPTOR = ("the process has as many files open as its limit allows ({limit}), so it cannot open one more "
                  "({error})")
_NO_DESCRIPTOR_WAY_OUT = "Close files that the process keeps open, or raise its limit of open files (ulimit -n)"
_REPLACED = "its file was deleted or replaced while this process had it open"
_REPLACED_LOG = "its write-ahead log ({path}) was deleted or replaced while this process had it open"
_REPLACED_WAY_OUT = "Move the file back if it was moved, or restart the process to use the file now at that path"
_MEMORY_BUSY = ("an in-memory database is one connection that serves one thread at a time, and another thread "
                "has used it for {wait:g} seconds")
_MEMORY_BUSY_WAY_OUT = "Let that thread end its work first, or give threads that share the records a database file"


class _LockHolders:
    """The SQLite connections of this process that may hold a lock of their file (they run a statement,
    or hold a transaction), which a fork waits for.

    SQLite keeps the locks of a process's connections in a table of the process's memory: a child made
    by fork inherits it, with the locks of connections that run in no thread of the child, and its own
    connections then wait for those locks for ever. So a fork waits until no other thread's connection
    may hold a lock (up to `BUSY_TIMEOUT` seconds), and no statement starts while it does.
    """

    def __init__(self):
        self.changed = threading.Condition()
        self.holders: Dict[sqlite3.Connection, int] = {}  # the thread of each
        self.forking: Optional[int] = None  # the thread that forks

    def enter(self, connection: sqlite3.Connection) -> None:
        thread = threading.get_ident()
        with self.changed:
            if connection in self.holders:
                return
            while self.forking not in (None, thread):
                self.changed.wait()
            self.holders[connection] = thread

    def leave(self, connection: sqlite3.Connection) -> None:
        with self.changed:
            if self.holders.pop(connection, None) is not None:
                self.changed.notify_all()

    @contextlib.contextmanager
    def statement(self, connection: sqlite3.Connection) -> Iterator[None]:
        """Held while ``connection`` runs a statement; kept while the transaction it leaves open runs."""
        self.enter(connection)
        try:
            yield
        finally:
            self.leave_unless_in_transaction(connection)

    def leave_unless_in_transaction(self, connection: sqlite3.Connection) -> None:
        try:
            open_ = connection.in_transaction
        except sqlite3.ProgrammingError:  # closed
            open_ = False
        if not open_:
            self.leave(connection)

    def before_fork(self) -> None:
        thread = threading.get_ident()
        with self.changed:
            self.forking = thread
            deadline = time.monotonic() + BUSY_TIMEOUT
            while any(holder != thread for holder in self.holders.values()):
                left = deadline - time.monotonic()
                if left <= 0:
                    log.warning("A process forks while another thread has held a lock of a SQLite file for %g "
                                "seconds: the child cannot write that file", BUSY_TIMEOUT)
                    return
                self.changed.wait(left)

    def after_fork_in_parent(self) -> None:
        with self.changed:
            self.forking = None
            self.changed.notify_all()

    def after_fork_in_child(self) -> None:
        # The parent's threads, and the connections they ran, are not the child's.
        self.__init__()


_lock_holders = _LockHolders()
os.register_at_fork(before=_lock_holders.before_fork, after_in_parent=_lock_holders.after_fork_in_parent,
                    after_in_child=_lock_holders.after_fork_in_child)


class _HeldCursor(sqlite3.Cursor):
    """A cursor whose statements count their connection among `_lock_holders`."""

    def execute(self, *args, **kwargs):
        with _lock_holders.statement(self.connection):
            return super().execute(*args, **kwargs)

    def executemany(self, *args, **kwargs):
        with _lock_holders.statement(self.connection):
            return super().executemany(*args, **kwargs)

    def executescript(self, *args, **kwargs):
        with _lock_holders.statement(self.connection):
            return super().executescript(*args, **kwargs)


class SqliteConnection(sqlite3.Connection):
    """A SQLite connection that notes each COMMIT that went through (`note_commit_answered`), an interrupt
    that came as it returned included: SQLite completes a COMMIT before Python raises the interrupt. Its
    close ends its transaction first: SQLite defers closing a connection whose statement a cursor still
    holds (one that an interrupt's traceback keeps), and with it the end of the transaction and its locks."""

    def commit(self) -> None:
        try:
            super().commit()
            note_commit_answered()
        except BaseException as error:
            if not isinstance(error, Exception) and not _in_transaction(self):
                note_commit_answered()
            raise

    def close(self) -> None:
        try:
            if self.in_transaction:
                self.rollback()
        except sqlite3.Error as error:  # closed already, or the rollback failed
            log.debug("The rollback before closing a SQLite connection failed: %s", error)
        finally:
            super().close()


def _in_transaction(connection: sqlite3.Connection) -> bool:
    try:
        return connection.in_transaction
    except sqlite3.Error:  # closed
        return True


class ProcessConnection(OwnedByProcess, SqliteConnection):
    """A SQLite connection of a database file that only the process that made it ends or closes (see
    `OwnedByProcess`), and whose statements and transactions a fork waits for (see `_LockHolders`)."""

    def cursor(self, factory=_HeldCursor):
        return super().cursor(factory)

    def commit(self) -> None:
        try:
            super().commit()
        finally:
            _lock_holders.leave_unless_in_transaction(self)

    def rollback(self) -> None:
        try:
            super().rollback()
        finally:
            _lock_holders.leave_unless_in_transaction(self)

    def close(self) -> None:
        _lock_holders.enter(self)  # the last connection of a file folds its log back into it
        try:
            super().close()
        finally:
            _lock_holders.leave(self)


def is_busy(error: DBAPIError) -> bool:
    """Whether SQLite refused the statement because another connection holds the database."""
    return _is_busy_driver_error(error.orig)


def _is_busy_driver_error(error: BaseException) -> bool:
    code = getattr(error, "sqlite_errorcode", None)
    return code is not None and code & 0xFF in _BUSY_CODES


class SqliteStore(Store):
    """What a SQLite file and a SQLite database in memory share."""

    def __init__(self, url, example_dsn: str):
        super().__init__(url, example_dsn)
        refuse_unknown_options(url, _DRIVER_OPTIONS | _URI_OPTIONS, "a SQLite database")

    def engine_options(self) -> dict:
        return {"connect_args": {"check_same_thread": False, "factory": SqliteConnection}}

    def watch(self, engine: Engine) -> None:
        event.listen(engine, "connect", _offer_migration_functions)
        event.listen(engine, "handle_error", self._unavailable_database)
        event.listen(engine, "commit", _note_commit)

    def unavailable(self, reason, way_out: Optional[str] = None,
                    retry: Optional[str] = None) -> DatabaseUnavailableError:
        return DatabaseUnavailableError(
            f"The local database {self.name()} cannot be used: {self.reason_text(reason)}. "
            f"{way_out or _DAMAGED_WAY_OUT}, or {self.set_elsewhere()}.", retry)

    def _unavailable_database(self, context) -> Optional[DatabaseUnavailableError]:
        """The engine's error hook: a SQLite fault of the database itself (a full disk, a damaged file)
        becomes `DatabaseUnavailableError`; other errors (constraints, a busy database) stay as they are."""
        code = getattr(context.original_exception, "sqlite_errorcode", None)
        if code is not None and code & 0xFF in _ENDED_TRANSACTION:
            return self.unavailable(context.original_exception, _ENDED_TRANSACTION[code & 0xFF])
        if _savepoint_of_ended_transaction(context):
            return self.unavailable(_ROLLED_BACK, _ENDED_TRANSACTION[9])
        if code is None or code & 0xFF not in _UNAVAILABLE_CODES:
            return None
        if code & 0xFF == _CANTOPEN and _out_of_descriptors():
            return self.unavailable(_NO_DESCRIPTOR.format(limit=_descriptor_limit(), error=context.original_exception),
                                    _NO_DESCRIPTOR_WAY_OUT)
        if code & 0xFF == _CANTOPEN:
            misplaced = self.misplaced()
            if misplaced is not None:
                return self.unavailable(*misplaced)
        if code & 0xFF == _NOT_A_DATABASE:
            return self.unavailable(_NOT_A_DATABASE_REASON.format(error=context.original_exception),
                                    _NOT_A_DATABASE_WAY_OUT)
        if code & 0xFF == _READONLY:
            reason, way_out = self.why_read_only(context.original_exception)
            return read_only(self.unavailable(f"{reason}, so it takes no writes",
                                              f"Its records can be read; to store new ones, {way_out}"),
                             (reason, way_out))
        return self.unavailable(context.original_exception)

    def misplaced(self) -> Optional[tuple]:
        """Why no database file can be at the store's path, with the way out: a folder there, or a
        folder on the way to it that does not exist or is a file; None for a path that can hold one."""
        return None

    def why_read_only(self, error: BaseException) -> tuple:
        """Why the database takes no writes (``error`` the driver's), and what lets it take them."""
        return str(error), "give it to a process that may write it"

    def engine_url(self):
        return _as_uri(self.url)

    def held_by_another(self, error: DBAPIError) -> bool:
        return is_busy(error)


def _as_uri(url: URL) -> URL:
    """``url`` as a SQLite URI (``file:``) when it gives options that only a URI passes to SQLite
    (``mode=ro``, say), which the driver would otherwise leave out."""
    if "uri" in url.query or not set(url.query) & _URI_OPTIONS or not url.database:
        return url
    database = url.database if url.database.startswith("file:") else \
        "file:" + urllib.parse.quote(os.path.abspath(url.database))
    return url.set(database=database).update_query_dict({"uri": "true"})


def _savepoint_of_ended_transaction(context) -> bool:
    """Whether the failed statement went back to a savepoint of a transaction that SQLite had ended
    already, after an earlier statement's failure: that failure is what the caller needs to hear of."""
    statement = context.statement or ""
    connection = context.connection
    if not statement.startswith("ROLLBACK TO SAVEPOINT") or connection is None or connection.invalidated:
        return False
    return not connection.connection.dbapi_connection.in_transaction


def _offer_migration_functions(dbapi_connection, _connection_record) -> None:
    # The same short unique identifiers that the records' text keys get.
    dbapi_connection.create_function("shortuuid", 0, shortuuid.uuid)
    dbapi_connection.create_function("to_json", 1, _to_json, deterministic=True)
    dbapi_connection.create_collation("C", _by_code_point)


def _to_json(value) -> Optional[str]:
    return None if value is None else json.dumps(value)


def _by_code_point(left: str, right: str) -> int:
    return (left > right) - (left < right)


def _note_commit(connection) -> None:
    # The driver starts a transaction at the first change only: without one, the COMMIT keeps nothing.
    note_commit(SentCommit(wrote=connection.invalidated or connection.connection.dbapi_connection.in_transaction))


class SqliteFile(SqliteStore):
    """A SQLite database file; see the module's description."""

    def __init__(self, url, example_dsn: str):
        super().__init__(url, example_dsn)
        self.path = _file_path(url.database)
        self.wait = seconds_option(url, TIMEOUT_OPTION, BUSY_TIMEOUT)

    def name(self) -> str:
        return self.path

    def misplaced(self) -> Optional[tuple]:
        if os.path.isdir(self.path):
            return (f"{self.path} is a folder, not a database file",
                    f"Name a file inside it, such as sqlite:///{os.path.join(self.path, 'vaxocore.db')}")
        folder = missing = os.path.dirname(self.path)
        while not os.path.exists(folder) and os.path.dirname(folder) != folder:
            missing, folder = folder, os.path.dirname(folder)
        if not os.path.isdir(folder):
            return f"{folder} is a file, not a folder", "Name a database file inside a folder"
        if missing != folder:
            return (f"the folder {missing} does not exist",
                    f"Create the folder (mkdir -p {shlex.quote(os.path.dirname(self.path))})")
        return None

    def lock_wait(self) -> float:
        """Seconds a statement waits for another connection's write."""
        return self.wait

    def engine_url(self):
        """The URL without the wait, which the store passes itself. A file on a file system mounted
        read-only is opened as immutable: SQLite could not open its write-ahead log's index there, and
        nothing can change it."""
        url = self.url
        if self._on_read_only_media() and not set(url.query) & {"mode", "immutable"}:
            url = url.update_query_dict({"immutable": "1"})
        return _as_uri(url).difference_update_query([TIMEOUT_OPTION])

    def _on_read_only_media(self) -> bool:
        try:
            return bool(os.statvfs(os.path.dirname(self.path)).f_flag & os.ST_RDONLY)
        except (OSError, AttributeError):  # (no statvfs on Windows)
            return False

    def why_read_only(self, error: BaseException) -> tuple:
        if self.url.query.get("mode") == "ro" or self.url.query.get("immutable") in ("1", "true"):
            option = "mode=ro" if self.url.query.get("mode") == "ro" else "immutable"
            return f"VAXO_DSN opens it read-only ({option})", f"remove {option} from VAXO_DSN"
        if self._on_read_only_media():
            return (f"it lies on a file system mounted read-only ({error})",
                    "copy the file to a writable folder and point VAXO_DSN at the copy")
        return (f"this process may not write it or its folder ({error})",
                "let the user that runs vaxo write the file, the files beside it ending -wal and -shm, and its "
                "folder")

    def engine_options(self) -> dict:
        options = super().engine_options()
        options["connect_args"]["factory"] = ProcessConnection
        options["connect_args"]["timeout"] = self.wait
        # A thread waits for a connection as long as a write transaction may wait for the lock.
        return {**options, "poolclass": QueuePool, "pool_size": POOL_SIZE, "max_overflow": POOL_OVERFLOW,
                "pool_timeout": self.pool_wait()}

    def pool_wait(self) -> float:
        return self.lock_wait() * WRITE_ATTEMPTS

    def pool_exhausted(self) -> DatabaseUnavailableError:
        return self.pool_stayed_in_use(POOL_SIZE + POOL_OVERFLOW, self.pool_wait())

    def watch(self, engine: Engine) -> None:
        super().watch(engine)
        event.listen(engine, "connect", self._keep_a_write_ahead_log)
        self._identity = _FileIdentity(self, engine)

    def begin_write(self, session) -> None:
        """Take the write lock for the session's transaction, unless it holds it. The driver starts a
        transaction of the database at the first change only: until then, the session's has none."""
        connection = session.connection()
        if not connection.connection.dbapi_connection.in_transaction:
            self._begin_immediate(connection)

    def _begin_immediate(self, connection) -> None:
        """Begin a transaction that holds the write lock from its start.

        The wait for another writer is made of driver waits of `LOCK_WAIT_SLICE` seconds, up to the
        connection's own wait (`lock_wait`; one slice for the writes left for later, see
        `waiting_briefly`), so that an interrupt between two ends it; the last one raises the driver's
        error of a locked database.
        """
        raw = connection.connection.dbapi_connection
        wait = self.lock_wait()
        deadline = time.monotonic() + self._lock_wait_now()
        try:
            while deadline - time.monotonic() > LOCK_WAIT_SLICE:
                raw.execute(f"PRAGMA busy_timeout = {int(LOCK_WAIT_SLICE * 1000)}")
                try:
                    connection.exec_driver_sql("BEGIN IMMEDIATE")
                    return
                except OperationalError as error:
                    if not is_busy(error):
                        raise
            raw.execute(f"PRAGMA busy_timeout = {max(int((deadline - time.monotonic()) * 1000), 0)}")
            connection.exec_driver_sql("BEGIN IMMEDIATE")
        finally:
            if not connection.invalidated:
                raw.execute(f"PRAGMA busy_timeout = {int(wait * 1000)}")

    def _keep_a_write_ahead_log(self, dbapi_connection, _connection_record) -> None:
        """A write-ahead log makes a commit an append instead of a journal rewrite (a scan commits a few
        times), and lets readers go on while another process writes. Turning it on takes the file for a
        moment, and SQLite does not wait for another connection that holds it then (one turning it on
        too, or writing the file without a log): it is asked again after short pauses, up to `lock_wait`.
        A file that takes no writes is read as it is."""
        deadline = time.monotonic() + self.lock_wait()
        pause = 0.005
        cursor = dbapi_connection.cursor()
        try:
            while True:
                try:
                    cursor.execute("PRAGMA journal_mode=WAL")
                    break
                except sqlite3.OperationalError as error:
                    if getattr(error, "sqlite_errorcode", 0) & 0xFF == _READONLY:
                        return
                    if not _is_busy_driver_error(error) or time.monotonic() + pause > deadline:
                        raise
                time.sleep(pause)
                pause = min(pause * 2, 0.1)
            cursor.execute(f"PRAGMA synchronous={SYNCHRONOUS}")
        finally:
            cursor.close()

    def stayed_unavailable(self, error: BaseException, attempts: int) -> BaseException:
        if not self.is_contention(error):
            return error
        return self.unavailable(
            f"another connection held its write lock through {_waits(attempts)} of {self._lock_wait_now():g} seconds"
            f"{' each' if attempts > 1 else ''} ({error.orig})",
            "Let the program that holds it finish or close it, or give VAXO_DSN a longer wait (its 'timeout' "
            "option, in seconds)", CONTENTION)

    def _lock_wait_now(self) -> float:
        return min(self.lock_wait(), LOCK_WAIT_SLICE) if waits_briefly() else self.lock_wait()

    @contextlib.contextmanager
    def migration_lock(self, engine: Engine):
        with _file_lock(self, self.path + LOCK_SUFFIX), engine.connect() as connection:
            yield connection

    def after_fork(self, engine: Engine) -> None:
        leave_inherited_connections(engine)
        self._identity.forget_inherited()


def _waits(count: int) -> str:
    return "one wait" if count == 1 else f"{count} waits"


def _file_path(database: str) -> str:
    """The absolute path of a SQLite URL's database; a URI (``file:...``) without its options."""
    if database.startswith("file:"):
        database = database[len("file:"):].split("?", 1)[0]
    return os.path.abspath(database)


def file_identity(path: str) -> Optional[tuple]:
    """The device and inode of the file at ``path``, None when there is none."""
    try:
        status = os.stat(path)
    except FileNotFoundError:
        return None
    return status.st_dev, status.st_ino


class _FileIdentity:
    """Refuse to go on with a database file, or its write-ahead log, deleted or replaced while the
    engine holds it.

    SQLite keeps writing to the files it opened, deleted or not, and a new connection would open new
    files at the path. The file of the first connection is the engine's; the log is the one that a
    transaction of the engine committed with, for as long as the engine holds a connection open
    (SQLite removes the log once its last connection anywhere closes). Every connection and every
    transaction, at its start and before its commit, checks that the paths still lead to them.
    """

    def __init__(self, store: SqliteFile, engine: Engine):
        self.store = store
        self.log_path = store.path + WAL_SUFFIX
        self.file: Optional[tuple] = None
        self.log: Optional[tuple] = None
        self.open = 0
        self.lock = threading.Lock()
        event.listen(engine, "connect", self.on_connect)
        event.listen(engine, "close", self.on_close)
        event.listen(engine, "begin", self.check)
        event.listen(engine, "commit", self.on_commit)

    def on_connect(self, _dbapi_connection, _connection_record) -> None:
        with self.lock:
            if self.file is None:
                self.file = file_identity(self.store.path)
            self.open += 1
        self.check()

    def on_close(self, _dbapi_connection, _connection_record) -> None:
        with self.lock:
            self.open -= 1
            if self.open <= 0:
                self.open, self.log = 0, None

    def on_commit(self, _connection) -> None:
        self.check()
        with self.lock:
            if self.log is None and self.open > 0:
                self.log = file_identity(self.log_path)

    def check(self, *_) -> None:
        if file_identity(self.store.path) != self.file:
            raise self.store.unavailable(_REPLACED, _REPLACED_WAY_OUT)
        if self.log is not None and file_identity(self.log_path) != self.log:
            raise self.store.unavailable(_REPLACED_LOG.format(path=self.log_path), _REPLACED_WAY_OUT)

    def forget_inherited(self) -> None:
        # The inherited connections are left open and unused: the child counts its own.
        self.lock = threading.Lock()
        self.open, self.log = 0, None


@contextlib.contextmanager
def _file_lock(store: SqliteFile, path: str) -> Iterator[None]:
    """Hold an exclusive lock on the file ``path`` (made when missing) while the block runs; a folder
    that cannot be written is not locked (nothing can be migrated there anyway). A lock that another
    process holds is asked for again after short pauses, up to `MIGRATION_WAIT` seconds."""
    try:
        handle = open(path, "a+b")
    except OSError as error:
        log.debug("No migration lock at %s: %s", path, error)
        yield
        return
    with handle:
        deadline = time.monotonic() + MIGRATION_WAIT
        while not _locked(handle):
            if time.monotonic() > deadline:
                raise store.migration_lock_held(MIGRATION_WAIT)
            time.sleep(random.uniform(0.05, 0.2))
        try:
            yield
        finally:
            _unlock(handle)


def _locked(handle) -> bool:
    """Whether the lock of ``handle`` was taken; False when another process holds it."""
    try:
        if fcntl is not None:
            fcntl.flock(handle.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
        else:
            msvcrt.locking(handle.fileno(), msvcrt.LK_NBLCK, 1)
    except BlockingIOError:
        return False
    except OSError as error:
        if error.errno in (errno.EACCES, errno.EAGAIN, errno.EDEADLK):
            return False
        raise
    return True


def _unlock(handle) -> None:
    if fcntl is not None:
        fcntl.flock(handle.fileno(), fcntl.LOCK_UN)
    else:
        handle.seek(0)
        msvcrt.locking(handle.fileno(), msvcrt.LK_UNLCK, 1)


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


class SqliteMemory(SqliteStore):
    """A SQLite database in memory; see the module's description."""

    def __init__(self, url, example_dsn: str):
        super().__init__(url, example_dsn)
        self._turns = threading.RLock()

    def engine_options(self) -> dict:
        # Each connection to ":memory:" is a database of its own: every thread's session must share one
        # connection to see one database.
        return {**super().engine_options(), "poolclass": StaticPool}

    @contextlib.contextmanager
    def turn(self) -> Iterator[None]:
        """Run the calling thread's read or write while no other thread runs one: every session shares
        the one connection, and the transactions of two threads would interleave on it. A thread waits
        for its turn up to `BUSY_TIMEOUT` seconds, then fails saying so."""
        if not self._turns.acquire(timeout=BUSY_TIMEOUT):
            raise self.unavailable(_MEMORY_BUSY.format(wait=BUSY_TIMEOUT), _MEMORY_BUSY_WAY_OUT)
        try:
            yield
        finally:
            self._turns.release()

    def after_fork(self, engine: Engine) -> None:
        # The child's memory holds its own copy of the database and of its connection; a turn that a
        # thread of the parent held is no thread's in the child.
        self._turns = threading.RLock()
