"""The record store on a PostgreSQL server, through psycopg 3.

A server has a life of its own (restarts, stalls, failovers, a limit of connections), and every call
meets it within bounds:

- A connection is made within `CONNECT_TIMEOUT` seconds (the URL's ``connect_timeout`` takes
  precedence). A server that refuses it at one of its limits (all its connections in use, or the user's
  or the database's connection limit) is asked again, with growing pauses, for up to `ANSWER_TIMEOUT`
  seconds (the URL's ``timeout``), while a connection that another thread returns meanwhile is taken,
  before the error names that limit.
- Every exchange with the server (a statement, a COMMIT, the check of a pooled connection) waits
  `ANSWER_TIMEOUT` seconds (the URL's ``timeout``, which the store keeps out of the driver's options)
  for the server's answer; then the server is asked on a connection of its own whether it still runs
  the statement, and is given as long again each time it says so (a migration's definition on a large
  store, a large insert). A server that does not say so, or cannot be asked within the connection's
  waits (frozen, or the network stalled), has the connection cut, and the call fails naming the wait.
  TCP keepalives find a peer that went away while a connection is idle.
- A process keeps one idle connection to the server, for `IDLE_KEEP` seconds at most (the server ends
  the session then, by its ``idle_session_timeout``), and opens at most `POOL_OVERFLOW` more while
  needed (further threads wait for one), so N processes need at most N x `POOL_MAX` connections, and
  those that have nothing to do give theirs back. A pooled connection is checked with a round trip
  before it is used again (the pool's pre-ping), so a restart between two calls goes unseen.
- A connection that could not be made or that the server dropped, a server that takes no writes (a
  standby, or a primary whose default_transaction_read_only is on), a full disk, a lock held past the server's
  ``lock_timeout`` and a statement cancelled by its ``statement_timeout`` raise `DatabaseUnavailableError`
  with advice that fits; a write that met a lock timeout before committing runs again, and a read or write
  that lost a conflict with another transaction (a deadlock, a serialization failure, a unique key held by a
  record that a transaction of repeatable read or serializable began too early to see) runs again through
  the URL's ``timeout``, at the server's isolation level. A call waits out a server that it cannot reach,
  or a standby that takes no writes, for up to the URL's ``timeout`` from the moment it first finds it so
  (`outage_wait`: a restart, a failover), and once it has, no wait of the call (a connection being made,
  an answer) goes past the end of that wait. A connection refused for a cause that no wait mends (a
  password, a database that does not exist, a certificate that fails its check) raises at once.
- A COMMIT whose answer was lost is judged by the server that ran it: the transaction's id and the
  server's identity (its system identifier, timeline and start time) are read before the COMMIT is sent,
  and that server tells afterwards whether the transaction committed. Another server (a standby, one
  promoted after a failover, or the same one restarted, which may have given the same id to a
  transaction of its own) cannot tell: the write's fate is then unknown. A COMMIT still waiting for a
  synchronous standby's confirmation is committed on this server alone, and is never judged kept. A transaction that a statement error ended before its COMMIT, and a
  COMMIT that the server answers with a rollback, raise: nothing of them is stored.
- A server older than `OLDEST_VERSION` lacks functions the store uses, and is refused at the first use
  (the versions supported are `OLDEST_SUPPORTED` and later); so are a database whose encoding cannot hold
  every text (the store speaks UTF-8 to every database), and a user that lacks a right the store needs
  on its tables or their sequences, naming them.
- The tables live in one schema, the first of the session's search path (``$user`` standing for the
  user's schema where one exists), learnt on the first connection: every session of the store has that
  schema alone as its search path, so the tables are made, found and used there only. A first schema
  that does not exist is refused at the first use.
- A standby opens for reads; each write waits for it to take writes, as through a failover, and raises
  saying so. A primary that takes no writes (its default_transaction_read_only on) opens for reads too,
  and each write raises at once naming the setting: no failover will change it.
- Processes migrating one database take turns through an advisory lock of the database, held by the
  session that makes the migration's every definition, which takes none of the server's idle timeouts.
- Ordered records (scans) take the server's clock, so that machines whose clocks differ agree on
  their order.
- A child process made by fork leaves the connections it inherited alone: the parent's sockets would
  carry both processes' messages.
"""
import contextlib
import contextvars
import logging
import math
import os
import random
import re
import select
import socket
import threading
import time
import weakref
from typing import Callable, Iterable, Iterator, List, Optional, Set, Tuple

import psycopg
from psycopg import pq
from sqlalchemy import event, func, text
from sqlalchemy.engine import URL, Connection, Engine
from sqlalchemy.exc import DBAPIError, OperationalError
from sqlalchemy.pool import QueuePool

from vaxo.db.urls import SECRET_OPTIONS, hidden_user_information

from .base import (
    CONFLICT, CONTENTION, MIGRATION_WAIT, RECONNECT, WRITE_ATTEMPTS, DatabaseUnavailableError, GrowingPauses, Outcome,
    OwnedByProcess, SentCommit, Store, attempts_once, call_deadline, driver_reason, forget_commit,
    leave_inherited_connections, note_commit, note_commit_answered, note_commit_unconfirmed, option_values, read_only,
    refuse_unknown_options, seconds_option, takes_no_writes,
)

log = logging.getLogger(__name__)

# Seconds a connection to the server may take to be made; a ``connect_timeout`` in ``VAXO_DSN`` takes precedence.
CONNECT_TIMEOUT = 10
# The shortest wait for a connection that the driver keeps to.
SHORTEST_CONNECT_TIMEOUT = 2
# Seconds the server may take to answer, and to have a connection free; a ``timeout`` in ``VAXO_DSN``
# takes precedence.
ANSWER_TIMEOUT = 30.0
# Connections a process keeps open while idle, and how many more it opens at most while needed.
POOL_SIZE = 1
POOL_OVERFLOW = 3
POOL_MAX = POOL_SIZE + POOL_OVERFLOW
# Seconds an idle connection is kept before it goes back to the server, so that the processes that wait
# for a connection of a server at its limit get one (at most a quarter of the store's wait).
IDLE_KEEP = 5.0
# The first server version (as the server numbers them) that ends idle sessions (idle_session_timeout).
ENDS_IDLE_SESSIONS_SINCE = 140000
# TCP keepalives of an idle connection: the first probe after this many seconds, then one every
# interval, the connection given up after that many unanswered.
KEEPALIVES = {"keepalives": 1, "keepalives_idle": 30, "keepalives_interval": 10, "keepalives_count": 3}
# The key of the advisory lock that serialises migrations of one database.
ADVISORY_LOCK_KEY = 0x7661786F6D696772  # "vaxomigr"
# The option of VAXO_DSN that the store reads itself.
TIMEOUT_OPTION = "timeout"
# The options of VAXO_DSN that the driver takes: the connection options of the installed libpq, and the user
# information's (see `PostgresqlServer._user_information`).
DRIVER_OPTIONS = frozenset({option.keyword.decode() for option in pq.Conninfo.get_defaults()} | SECRET_OPTIONS)
# The options that libpq reads as whole numbers (a decimal integer, white space around it), with what each takes.
_WHOLE_NUMBER_OPTIONS = {
    "connect_timeout": "a whole number of seconds, such as 10",
    "keepalives": "1 or 0 (whether TCP keepalives are sent)",
    "keepalives_idle": "a whole number of seconds, such as 30",
    "keepalives_interval": "a whole number of seconds, such as 10",
    "keepalives_count": "a whole number of probes, such as 3",
    "tcp_user_timeout": "a whole number of milliseconds, such as 30000",
}
_WHOLE_NUMBER = re.compile(r"\s*[+-]?[0-9]+\s*")

# The oldest server that has the functions the store uses (as the server numbers its versions: 13), the
# oldest supported, and the one the store is tested on.
OLDEST_VERSION = 130000
OLDEST_SUPPORTED = 14
TESTED_ON = 15

# SQLSTATE classes and codes of a server connection that was lost or could not be made: connection
# exceptions, an administrator's or a crash's shutdown, a server still starting, a session that the
# server ended as idle (idle_session_timeout, idle_in_transaction_session_timeout).
_GONE_STATES = ("08", "57P01", "57P02", "57P03", "57P05", "25P03")
# States of a transaction that lost to another one: serialization_failure, deadlock_detected.
_CONFLICT_STATES = {"40001", "40P01"}
_UNIQUE_VIOLATION = "23505"
# Isolation levels whose transactions read one snapshot, taken as they begin.
_ONE_SNAPSHOT_ISOLATIONS = ("repeatable read", "serializable")
# The unique keys (constraint, values) that refused a record of the running call unseen (see
# `PostgresqlServer.refused_by_unseen_record`).
_unseen_keys: contextvars.ContextVar[Optional[set]] = contextvars.ContextVar("vaxo_unseen_keys", default=None)
# Texts of the server's refusal of a connection because its limit is reached (SQLSTATE 53300, which the
# driver does not hand over for a refused connection).
_TOO_MANY_CLIENTS = ("too many clients", "too many connections", "remaining connection slots are reserved")
# Texts of a connection that could not be made for a while, which the driver hands over without a SQLSTATE:
# the network's or the operating system's failures as libpq words them, and a server starting up, shutting
# down or in recovery ("the database system is ..."). Any other failure to connect (a password refused, a
# database that does not exist, a certificate that fails its check, a server without TLS where TLS is
# required) is one that no wait mends.
_OUTAGE_TEXTS = (
    "Connection refused", "Is the server running", "timeout expired", "timed out", "No route to host",
    "Network is unreachable", "Host is unreachable", "Connection reset", "Broken pipe",
    "server closed the connection unexpectedly", "could not receive data from server", "could not send data to server",
    "could not send startup packet", "could not send SSL negotiation packet", "SSL SYSCALL error",
    "Temporary failure in name resolution", "the database system is", "terminating connection due to",
)

_CHECK_WAY_OUT = ("Check that the server is running and reachable from this machine, that the user, password and "
                  "database of the URL exist and that the user may read and write that database")
_NO_ANSWER_WAY_OUT = ("Check that the server is running and reachable from this machine, or give VAXO_DSN a longer "
                      "wait (its 'timeout' option, in seconds)")
# The limits of connections that the server's refusal names: its text, the limit, and what raises it.
_LIMITS = (
    ("too many connections for role", "the connection limit of the user",
     "raise the user's connection limit (ALTER ROLE ... CONNECTION LIMIT ...)"),
    ("too many connections for database", "the connection limit of the database",
     "raise the database's connection limit (ALTER DATABASE ... CONNECTION LIMIT ...)"),
)
_SERVER_LIMIT_WAY_OUT = "raise its max_connections"
# SQLSTATE -> (the advice, the retry kind of a write that met it)
_FAULTS = {
    "25006": ("The server takes no writes (a standby): point VAXO_DSN at the primary (with several hosts, "
              "target_session_attrs=read-write picks it)", RECONNECT),
    "53100": ("Free space on the server's disk", None),
    "53200": ("Let the server's administrator give it more memory", None),
    "55P03": ("Let the transaction that holds the lock finish, or raise the server's lock_timeout for the user",
              CONTENTION),
    "57014": ("Raise the server's statement_timeout for the user (or in VAXO_DSN: options=-c statement_timeout=...)",
              None),
    "25P02": ("Nothing of the write was stored: run the call again", None),
    "42501": ("Let the database's owner grant the user what it lacks (the record store reads, inserts and "
              "updates the rows of its tables and uses their sequences, and its first use on a database makes "
              "the tables), or point VAXO_DSN at a user that may", None),
}
_READ_ONLY_STATE = "25006"
# Encodings of a database that hold every text.
_UNICODE_ENCODINGS = {"UTF8", "UTF-8"}
_SCHEMA_WAY_OUT = ("Create the schema (CREATE SCHEMA ...), or give VAXO_DSN a search path whose first schema exists "
                   "(options=-csearch_path=...)")
_RIGHTS_WAY_OUT = ("Let the database's owner grant them (GRANT SELECT, INSERT, UPDATE ON ALL TABLES IN SCHEMA {schema} "
                   "TO ...; GRANT USAGE ON ALL SEQUENCES IN SCHEMA {schema} TO ...)")
# States whose connection is taken out of the pool: after a failover, the pooled connections lead to
# the server that is a standby now.
_RECONNECT_STATES = {"25006"}


def _too_many_clients(error: BaseException) -> bool:
    return any(part in str(error) for part in _TOO_MANY_CLIENTS)


def _looks_like_an_outage(error: BaseException) -> bool:
    """Whether a failure to connect, without a SQLSTATE, is one that a wait may mend (see `_OUTAGE_TEXTS`)."""
    return any(part in str(error) for part in _OUTAGE_TEXTS)


class NoAnswer(psycopg.OperationalError):
    """The server did not answer within the wait: the connection was cut."""


class StandbyUnconfirmed(psycopg.OperationalError):
    """The server committed, then stopped waiting for its synchronous standby to confirm it (a cancel)."""


# The code of the WARNING a server process gives as an administrator ends it while its COMMIT waits for a
# synchronous standby (a process ended otherwise gets a FATAL error of that code).
_ADMIN_SHUTDOWN = "57P01"


class ServerConnection(OwnedByProcess, psycopg.Connection):
    """A psycopg connection whose waits for the server are watched (see `AnswerWatch`), and that only the
    process that made it uses: in a child made by fork, where its socket is the parent's too, it sends
    nothing (ending or closing it does nothing there, see `OwnedByProcess`)."""

    # The error of the statement that ended the transaction before its COMMIT was sent (see `_note_commit`).
    ended_by: Optional[psycopg.Error] = None

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        # Whether the server was a standby (or did not say) when the connection was made: one promoted since
        # reports it along with its next answer, which may refuse a transaction begun before as read-only.
        self.made_on_a_standby = self.pgconn.parameter_status(b"in_hot_standby") != b"off"

    def __repr__(self) -> str:
        """The driver's summary without the user name, which the pool's logs would show (and without the
        database where it is named as the user)."""
        cls = f"{type(self).__module__}.{type(self).__qualname__}"
        if self.pgconn.status != pq.ConnStatus.OK:
            return f"<{cls} [{pq.ConnStatus(self.pgconn.status).name}] at 0x{id(self):x}>"
        parts = [f"host={self.pgconn.host.decode()}", f"port={self.pgconn.port.decode()}"]
        if self.pgconn.db != self.pgconn.user:
            parts.append(f"database={self.pgconn.db.decode()}")
        status = pq.TransactionStatus(self.pgconn.transaction_status).name
        return f"<{cls} [{status}] ({' '.join(parts)}) at 0x{id(self):x}>"

    def commit(self) -> None:
        """Commit, raising when the server rolls the transaction back instead (a transaction that an
        error ended is answered with a rollback, which the driver takes for a commit), and when it warns
        that it stopped waiting for a synchronous standby to confirm the COMMIT (an administrator cancelled
        or ended its process): the write is then committed on the server alone."""
        if self.foreign() or self.pgconn.transaction_status == pq.TransactionStatus.IDLE:
            return
        ended_by, self.ended_by = self.ended_by, None
        if self.pgconn.transaction_status == pq.TransactionStatus.INERROR:
            raise ended_by or psycopg.errors.InFailedSqlTransaction(
                "an error ended the transaction before its COMMIT, and the server rolled it back")
        warnings: List[Optional[str]] = []  # the SQLSTATE of each (a notice is read while it is handled)

        def take_notice(notice: psycopg.errors.Diagnostic) -> None:
            if notice.severity_nonlocalized == "WARNING":
                warnings.append(notice.sqlstate)

        self.add_notice_handler(take_notice)
        try:
            with self.cursor() as cursor:
                cursor.execute("COMMIT", prepare=False)
                answer = cursor.statusmessage
        except psycopg.Error:
            if _ADMIN_SHUTDOWN in warnings:
                note_commit_unconfirmed()
            raise
        finally:
            self.remove_notice_handler(take_notice)
        if answer != "COMMIT":
            raise psycopg.errors.InFailedSqlTransaction(f"the server answered the COMMIT with {answer}")
        if warnings and self._has_synchronous_standbys():
            note_commit_unconfirmed()
            raise StandbyUnconfirmed("the server stopped waiting for its synchronous standby to confirm the COMMIT")
        note_commit_answered()

    def _has_synchronous_standbys(self) -> bool:
        """Whether the server names synchronous standbys (or cannot say so now)."""
        try:
            with self.cursor() as cursor:
                named = cursor.execute("SHOW synchronous_standby_names", prepare=False).fetchone()[0]
            self.rollback()
        except psycopg.Error:
            return True
        return bool(named.strip())

    def watched_by(self, watch: "AnswerWatch") -> None:
        """Let ``watch`` cut the connection once it has waited `answer_wait` seconds for an answer (the
        watch's ``timeout``), the server asked first whether it still runs the statement while the
        connection is `looked_after` (see `AnswerWatch`)."""
        self.watch = watch
        self.answer_wait = watch.timeout
        self.looked_after = True
        self.server_process = self.info.backend_pid
        self.deadline: Optional[float] = None
        self.capped = False  # the deadline is the end of the call's wait
        self.exchange = 0  # the number of the exchange the deadline belongs to
        self.asking = False  # the server is being asked whether it still runs the statement
        self.cut: Optional[str] = None  # why the watch cut the connection
        self.turn = threading.Lock()
        watch.add(self)

    def wait(self, gen, *args, **kwargs):
        if self.foreign():
            raise psycopg.OperationalError("the connection belongs to another process")
        watch = getattr(self, "watch", None)
        if watch is None:  # still being made
            return super().wait(gen, *args, **kwargs)
        watch.arm(self)
        try:
            return super().wait(gen, *args, **kwargs)
        except psycopg.Error as error:
            if self.cut:
                raise NoAnswer(self.cut) from error
            raise
        finally:
            watch.disarm(self)


class AnswerWatch:
    """Cuts a connection that has waited for the server's answer too long, unless the server says it is
    still working on it.

    A connection is armed while the driver waits for the server and disarmed when the wait ends. Its
    deadline is ``timeout`` seconds away (its own `answer_wait`), or the end of the call's wait where the
    call found the server unusable already and that comes sooner. One thread per watch looks at the
    armed connections a few times per ``timeout``. Past a deadline of its own, a connection is looked
    after: ``ask`` (given the server processes of the connections late at once) asks the server, on
    another connection and within its own waits, which of those processes still run their statement;
    a server that says so is given another ``timeout`` seconds (a long definition of a migration, a large
    insert), and one that does not, or cannot be asked (a frozen server, a stalled network), has the
    connection's socket shut, so that the driver's wait ends with a lost connection. Past the call's
    deadline it is shut at once. A connection whose answer has come and waits unread in its socket (its
    thread had no core meanwhile) is never shut. The thread runs while the watch has connections.

    The keepalives and ``tcp_user_timeout`` of a connection only find a peer whose TCP stack is gone, and
    the server's ``statement_timeout`` would end a long migration too: the watch tells a server that works
    from one that is frozen behind a live TCP stack.
    """

    def __init__(self, timeout: float, ask: Optional[Callable[[List[int]], Set[int]]] = None):
        self.timeout = timeout
        self.ask = ask
        self.tick = min(max(timeout / 5, 0.01), 0.5)
        self.connections: "weakref.WeakSet[ServerConnection]" = weakref.WeakSet()
        self.lock = threading.Lock()
        self.thread: Optional[threading.Thread] = None
        # The connections late for their answer (each with its exchange) that the next question is about,
        # and the thread that asks: the question runs apart so that the watch can cut its own connection.
        self.late: List[Tuple[ServerConnection, int]] = []
        self.asker: Optional[threading.Thread] = None

    def add(self, connection: ServerConnection) -> None:
        with self.lock:
            self.connections.add(connection)
            if self.thread is None or not self.thread.is_alive():
                self.thread = threading.Thread(target=self._watch, name="vaxo-server-answers", daemon=True)
                self.thread.start()

    def arm(self, connection: ServerConnection) -> None:
        with connection.turn:
            deadline = time.monotonic() + connection.answer_wait
            call = call_deadline()
            connection.capped = call is not None and call < deadline
            connection.deadline = call if connection.capped else deadline
            connection.exchange += 1

    def disarm(self, connection: ServerConnection) -> None:
        with connection.turn:
            connection.deadline = None

    def _watch(self) -> None:
        while True:
            time.sleep(self.tick)
            with self.lock:
                connections = list(self.connections)
                if not connections:
                    self.thread = None
                    return
            now, late = time.monotonic(), []
            for connection in connections:
                with connection.turn:
                    if connection.deadline is None or now <= connection.deadline or connection.cut or connection.asking:
                        continue
                    if _answer_unread(connection):
                        continue
                    if connection.capped:
                        _cut(connection, "the server did not answer within this call's wait for it")
                    elif connection.looked_after and self.ask is not None:
                        connection.asking = True
                        late.append((connection, connection.exchange))
                    else:
                        _cut(connection, f"the server did not answer within {connection.answer_wait:g} seconds")
            del connections
            if late:
                self._ask_about(late)

    def _ask_about(self, late: List[Tuple[ServerConnection, int]]) -> None:
        """Have the server asked about the ``late`` connections, by the one thread that asks."""
        with self.lock:
            self.late.extend(late)
            if self.asker is None:
                self.asker = threading.Thread(target=self._ask, name="vaxo-server-question", daemon=True)
                self.asker.start()

    def _ask(self) -> None:
        """Ask about the late connections, in one question for all those late meanwhile, until none is left."""
        while True:
            with self.lock:
                late, self.late = self.late, []
                if not late:
                    self.asker = None
                    return
            self._look_after(late)

    def _look_after(self, late: List[Tuple[ServerConnection, int]]) -> None:
        """Ask the server which of the ``late`` connections (each with the exchange it is late for) still runs
        its statement; give those more time, and cut the others."""
        processes = sorted({connection.server_process for connection, _ in late})
        try:
            running = self.ask(processes)
        except Exception as error:  # whatever failed the question, the server did not say it works
            log.debug("The server could not say whether processes %s run their statement: %s", processes, error)
            running = set()
        for connection, exchange in late:
            with connection.turn:
                connection.asking = False
                if connection.exchange != exchange or connection.deadline is None or connection.cut:
                    continue  # answered meanwhile
                if connection.server_process in running:
                    log.debug("The server still runs the statement of process %s: waiting on",
                              connection.server_process)
                    connection.deadline = time.monotonic() + connection.answer_wait
                    continue
                if _answer_unread(connection):
                    continue  # (looked at again at the watch's next turn)
                _cut(connection, f"the server did not answer within {connection.answer_wait:g} seconds, nor said "
                                 "on another connection that it was still running the statement")

    def after_fork(self) -> None:
        """In a child made by fork: the threads are the parent's, the connections too."""
        self.lock = threading.Lock()
        self.thread = None
        self.connections = weakref.WeakSet()
        self.late = []
        self.asker = None


def _answer_unread(connection: ServerConnection) -> bool:
    """Whether the server's answer waits in ``connection``'s socket, unread: on a busy machine the thread
    that reads it may have had no core since it came, and the server then reports its process idle."""
    try:
        readable, _, _ = select.select([connection.pgconn.socket], [], [], 0)
    except (OSError, ValueError, psycopg.Error):  # closed meanwhile
        return False
    return bool(readable)


def _cut(connection: ServerConnection, reason: str) -> None:
    """Shut ``connection``'s socket (under its turn), ``reason`` being what its wait raises."""
    connection.cut = reason
    _shut(connection)


def _shut(connection: ServerConnection) -> None:
    """End the driver's wait on ``connection``: its socket is shut, as if the server had closed it."""
    try:
        with socket.socket(fileno=os.dup(connection.pgconn.socket)) as shared:
            shared.shutdown(socket.SHUT_RDWR)
    except (OSError, psycopg.Error) as error:  # closed meanwhile
        log.debug("No socket to cut: %s", error)


class _WithoutUserInformation(logging.Filter):
    """Removes from the driver's and the pool's log records every part of the user information of the
    process's server stores (the text of a failed connection repeats a user name, or a password's tail taken
    for a host)."""

    def __init__(self):
        super().__init__()
        self.urls: List[URL] = []

    def filter(self, record: logging.LogRecord) -> bool:
        if self.urls:
            text_ = record.getMessage()
            hidden = text_
            for url in self.urls:
                hidden = hidden_user_information(hidden, url)
            if hidden != text_:
                record.msg, record.args = hidden, None
        return True


_driver_log = _WithoutUserInformation()
logging.getLogger("psycopg").addFilter(_driver_log)

# Set while the pool asks for a new connection: it waits for a server at its limit itself.
_POOL_WAITS: contextvars.ContextVar[bool] = contextvars.ContextVar("vaxo_pool_waits", default=False)


class ServerFull(psycopg.OperationalError):
    """The server refused new connections at one of its limits through the wait."""


class LimitWait(GrowingPauses):
    """The wait for a server that refuses connections at one of its limits ("too many clients", or the
    user's or the database's connection limit): growing pauses up to ``wait`` seconds from the first
    refusal."""

    def __init__(self, wait: float):
        super().__init__(wait, first=0.05, most=1.0)

    def pause_after(self, error: psycopg.OperationalError) -> float:
        """The seconds to pause before the next attempt after the refusal ``error``; ``error`` raised again
        when it is no refusal at a limit, and `ServerFull` once the wait is over."""
        if not _too_many_clients(error):
            raise error
        pause = None if attempts_once() else self.next()
        if pause is None:
            raise ServerFull(str(error)) from error
        return pause


class ServerPool(QueuePool):
    """The pool of a server's connections. A thread whose new connection the server refuses at one of its
    limits asks again after growing pauses, up to the store's wait (`limit_wait`), and takes meanwhile a
    connection that another thread returns to the pool (the pool hands out a returned one before it
    makes a new one). The server ends the sessions of the connections left idle (see
    `PostgresqlServer.idle_keep`), so that the processes waiting for a server at its limit get them."""

    limit_wait = ANSWER_TIMEOUT
    _sqla_logger_namespace = "sqlalchemy.pool.impl.QueuePool"  # its log, quiet as the SQL toolkit's

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        # It logs the driver's error of a failed connection as it came (an echoing pool's logger is wrapped).
        getattr(self.logger, "logger", self.logger).addFilter(_driver_log)

    def connect(self):
        # SQLAlchemy's pool raises a refused connection at once: a server at one of its limits is asked again here.
        limit = LimitWait(self.limit_wait)
        while True:
            try:
                return contextvars.copy_context().run(self._connect_waiting_itself)
            except psycopg.OperationalError as error:
                pause = limit.pause_after(error)
            time.sleep(pause)

    def _connect_waiting_itself(self):
        # In a context of its own: no line runs between the connection taken and handed on, where an
        # interrupt would lose it to the pool for good.
        _POOL_WAITS.set(True)
        return super().connect()

    def recreate(self) -> "ServerPool":
        pool = super().recreate()
        pool.limit_wait = self.limit_wait
        return pool


def _refuse_unread_whole_numbers(url: URL) -> None:
    """Raise `ValueError` for an option of ``url`` that libpq reads as a whole number and that holds another
    value: libpq would refuse every connection, as if the server were away."""
    for option, takes in _WHOLE_NUMBER_OPTIONS.items():
        for value in option_values(url, option):
            if not _WHOLE_NUMBER.fullmatch(value):
                raise ValueError(f"The {option!r} option must be {takes}. Got {value!r} instead")


class PostgresqlServer(Store):
    """A PostgreSQL server; see the module's description."""

    def __init__(self, url: URL, example_dsn: str):
        super().__init__(url, example_dsn)
        refuse_unknown_options(url, DRIVER_OPTIONS | {TIMEOUT_OPTION}, "a PostgreSQL server")
        _refuse_unread_whole_numbers(url)
        _driver_log.urls.append(url)
        self.wait = seconds_option(url, TIMEOUT_OPTION, ANSWER_TIMEOUT)
        self.answers = AnswerWatch(self.wait, self._running_statements)
        self.engine: Optional[Engine] = None
        self.max_connections: Optional[str] = None
        # The one schema that holds the store's tables (the first of the search path), learnt on the
        # first connection; what is wrong with it, if anything (see `_first_schema`).
        self.schema: Optional[str] = None
        self.schema_missing: Optional[str] = None
        # Whether the server ends idle sessions (see `idle_keep`), learnt on the first connection.
        self.ends_idle_sessions = False
        self._learning = threading.Lock()

    # ------------------------------------------------------------------ the engine

    def engine_url(self) -> URL:
        """The URL without the user information (the driver is given it apart, see `engine_options`), so
        that the engine and its URL show none, and without the wait, which the store keeps itself."""
        secret = [key for key in self.url.query if key.lower() in SECRET_OPTIONS]
        url = self.url.difference_update_query([TIMEOUT_OPTION, *secret])
        host = url.host.rsplit("@", 1)[-1] if url.host else url.host  # (see `_user_information`)
        return URL.create(url.drivername, host=host, port=url.port, database=url.database, query=url.query)

    def _user_information(self) -> dict:
        """The user name and password of the URL (its user information, or its query options), as the
        driver takes them; and the host where it holds a password's tail (an unescaped "@" in the password
        made the URL's parser take what follows for the host)."""
        given = {key: value for key, value in self.url.query.items() if key.lower() in SECRET_OPTIONS}
        if "username" in given:
            given["user"] = given.pop("username")
        if self.url.username is not None:
            given.setdefault("user", self.url.username)
        if self.url.password is not None:
            given.setdefault("password", str(self.url.password))
        if self.url.host and "@" in self.url.host:  # a password's tail taken for the host: the driver gets it all
            given["host"] = self.url.host
        return given

    def engine_options(self) -> dict:
        query = self.url.query
        connect_args = {key: value for key, value in KEEPALIVES.items() if key not in query}
        if "connect_timeout" not in query:
            connect_args["connect_timeout"] = CONNECT_TIMEOUT
        if "tcp_user_timeout" not in query:
            connect_args["tcp_user_timeout"] = int(self.wait * 1000)
        # Texts travel as UTF-8 whatever the database's encoding (`check_server` refuses one that cannot
        # hold every text): in another encoding the driver would fail on the first text it cannot hold.
        connect_args["client_encoding"] = "utf8"
        connect_args.update(self._user_information())
        # Statements name their parameters $1, $2, ... as the server does, and the driver's raw cursors
        # send them as they are: the driver need not parse a statement (the insert of a scan's
        # findings is long) to find its parameters.
        return {"poolclass": ServerPool, "pool_size": POOL_SIZE, "max_overflow": POOL_OVERFLOW,
                "pool_timeout": self.wait * WRITE_ATTEMPTS, "pool_pre_ping": True, "connect_args": connect_args,
                "paramstyle": "numeric_dollar"}

    def make_engine(self) -> Engine:
        self.engine = super().make_engine()
        self.engine.pool.limit_wait = self.wait
        return self.engine

    def idle_keep(self) -> float:
        """Seconds a connection may stay idle before the server ends its session: `IDLE_KEEP`, or a quarter
        of the store's wait where that is shorter."""
        return min(IDLE_KEEP, self.wait / 4)

    def _idle_session_timeout(self) -> Optional[str]:
        """The server's idle_session_timeout that gives idle connections back (`idle_keep`, in milliseconds);
        None where the server has none or the options of ``VAXO_DSN`` set it."""
        if not self.ends_idle_sessions or any("idle_session_timeout" in value
                                              for value in option_values(self.url, "options")):
            return None
        return str(max(int(self.idle_keep() * 1000), 1))

    def watch(self, engine: Engine) -> None:
        event.listen(engine, "do_connect", self._connect)
        event.listen(engine, "handle_error", self._unavailable_server)
        event.listen(engine, "before_cursor_execute", _note_write)
        event.listen(engine, "commit", _note_commit)
        event.listen(engine, "rollback", _forget_writes)

    def _connect(self, _dialect, _connection_record, cargs, cparams) -> ServerConnection:
        """A new connection to the server; a server at one of its limits is asked again after growing
        pauses, up to the store's wait (by the pool, when the pool asks: see `ServerPool`)."""
        limit = None if _POOL_WAITS.get() else LimitWait(self.wait)
        cparams = self._within_the_call(dict(cparams))
        pinned = self._with_schema(cparams)
        self._with_idle_session_timeout(cparams)
        while True:
            try:
                connection = ServerConnection.connect(*cargs, **cparams)
                break
            except psycopg.OperationalError as error:
                if limit is None:
                    raise
                time.sleep(limit.pause_after(error))
        connection.cursor_factory = psycopg.RawCursor
        connection.watched_by(self.answers)
        if pinned is None:
            self._keep_to_one_schema(connection)
        return connection

    def connect_wait(self) -> float:
        """Seconds a connection to the server may take to be made."""
        given = self.url.query.get("connect_timeout", CONNECT_TIMEOUT)
        try:
            return max(float(given), float(SHORTEST_CONNECT_TIMEOUT))
        except (TypeError, ValueError):  # refused by the driver as the connection is made
            return float(CONNECT_TIMEOUT)

    def _within_the_call(self, cparams: dict) -> dict:
        """``cparams`` of a new connection, its wait cut to the end of the call's wait once the call found the
        server unusable, or to the driver's shortest while `attempting_once`."""
        if attempts_once():
            return {**cparams, "connect_timeout": SHORTEST_CONNECT_TIMEOUT}
        deadline = call_deadline()
        if deadline is None:
            return cparams
        left = math.ceil(max(deadline - time.monotonic(), 0.0))
        if left >= self.connect_wait():
            return cparams
        return {**cparams, "connect_timeout": max(left, SHORTEST_CONNECT_TIMEOUT)}

    def _running_statements(self, server_processes: List[int]) -> Set[int]:
        """Those of the server's processes ``server_processes`` that the server says, on a connection of its
        own, run a statement, rather than wait for their client, a lock or a standby; the question is given
        `connect_wait` seconds to be made and as long to be answered."""
        wait = self.connect_wait()
        with contextlib.closing(self._connection_of_its_own(answer_wait=wait, looked_after=False)) as connection:
            return {row[0] for row in connection.execute(_RUNNING_STATEMENTS, (server_processes,))}

    def _with_schema(self, cparams: dict) -> Optional[str]:
        """``cparams`` given the option that makes the store's schema the search path of the connection's
        session, once the schema is known; the schema's quoted name, or None before then."""
        schema = self.schema
        if not schema:
            return None
        pinned = quoted_identifier(schema)
        option = "-c search_path=" + pinned.replace("\\", "\\\\").replace(" ", "\\ ")
        cparams["options"] = f"{cparams['options']} {option}" if cparams.get("options") else option
        return pinned

    def _with_idle_session_timeout(self, cparams: dict) -> None:
        """``cparams`` given the option of the server's idle_session_timeout (see `_idle_session_timeout`),
        once the server is known to have it."""
        timeout = self._idle_session_timeout()
        if timeout is not None:
            option = f"-c idle_session_timeout={timeout}"
            cparams["options"] = f"{option} {cparams['options']}" if cparams.get("options") else option

    def _keep_to_one_schema(self, connection: ServerConnection) -> None:
        """Learn the store's schema and whether the server ends idle sessions on the first connection, and
        set both in this one's session (later connections are made with them, see `_with_schema` and
        `_with_idle_session_timeout`)."""
        with self._learning:
            if self.schema is None:
                self.schema, self.schema_missing = _first_schema(connection)
            self.ends_idle_sessions = connection.info.server_version >= ENDS_IDLE_SESSIONS_SINCE
        if self.schema:
            connection.execute("SELECT set_config('search_path', $1, false)", [quoted_identifier(self.schema)])
        timeout = self._idle_session_timeout()
        if timeout is not None:
            connection.execute("SELECT set_config('idle_session_timeout', $1, false)", [timeout])
        connection.commit()

    def after_fork(self, engine: Engine) -> None:
        self.answers.after_fork()
        leave_inherited_connections(engine)

    # ------------------------------------------------------------------ names and errors

    def unavailable(self, reason, way_out: Optional[str] = None,
                    retry: Optional[str] = None) -> DatabaseUnavailableError:
        reason_text = self.reason_text(reason)
        end = "" if reason_text.endswith((".", "?", "!")) else "."
        made = DatabaseUnavailableError(
            f"The database server of {self.name()} cannot be used: {reason_text}{end} {way_out or _CHECK_WAY_OUT}, "
            f"or {self.set_elsewhere()}.", retry, reason_text)
        made.way_out = way_out
        return made

    def outlasted(self, first: Optional[BaseException], last: DatabaseUnavailableError,
                  wait: float) -> DatabaseUnavailableError:
        reasons = [driver_reason(error) for error in (first, last) if error is not None]
        if len(reasons) == 2 and reasons[0] == reasons[1]:
            del reasons[1]
        made = self.unavailable(
            f"it stayed unusable through this call's wait of {wait:g} seconds for it (the '{TIMEOUT_OPTION}' option "
            f"of VAXO_DSN): " + "; at the end: ".join(reasons), getattr(last, "way_out", None))
        if takes_no_writes(last):
            read_only(made)
        return made

    def _unavailable_server(self, context) -> Optional[DatabaseUnavailableError]:
        """The engine's error hook: a connection that could not be made or that the server dropped, and
        the server's faults of `_FAULTS`, become `DatabaseUnavailableError`; other errors (a statement's,
        a conflict with another transaction) stay as they are."""
        error = context.original_exception
        if not isinstance(error, Exception):  # an interrupt (Ctrl-C) or an exit: the caller's, as it came
            return None
        if getattr(context, "is_pre_ping", False):  # the pool makes a new connection in its place
            return None
        self.hide_secrets(error)
        if context.sqlalchemy_exception is not None:
            self.hide_secrets(context.sqlalchemy_exception)
        state = getattr(error, "sqlstate", None)
        if isinstance(error, NoAnswer):
            return self.unavailable(error, _NO_ANSWER_WAY_OUT, RECONNECT)
        if context.connection is None and _too_many_clients(error):
            return self._limit_reached(error)
        setting = _read_only_primary(context) if state == _READ_ONLY_STATE else None
        if setting is not None:
            return self._refused_by_setting(setting)
        if state in _FAULTS:
            way_out, retry = _FAULTS[state]
            if state in _RECONNECT_STATES:
                context.is_disconnect = True
            made = self.unavailable(error, way_out, retry)
            if state == _READ_ONLY_STATE:
                read_only(made)
        elif context.connection is not None and not _gone(context):
            return None
        else:
            made = self.unavailable(error, retry=RECONNECT if _gone(context) else None)
        return made

    def _refused_by_setting(self, setting: str) -> DatabaseUnavailableError:
        """The error of a write that a primary refused by its ``setting`` (see `_read_only_primary`): raised at
        once, as no failover will make the server take writes; its reads work."""
        reason = (f"the server takes no writes: its setting {setting} is on, and it is a primary, not a standby "
                  "being promoted, so waiting would not help")
        way_out = (f"let the server's administrator turn {setting} off where it is set (ALTER DATABASE ... RESET "
                   f"{setting}, ALTER ROLE ... RESET {setting}, or ALTER SYSTEM RESET {setting} and a reload; or "
                   "the options of VAXO_DSN), or point VAXO_DSN at a server that takes writes")
        return read_only(self.unavailable(reason, f"Its records can be read; to store new ones, {way_out}"),
                         (reason, way_out))

    def _limit_reached(self, error: BaseException) -> DatabaseUnavailableError:
        """The error of a server that refused every new connection, through the wait, at one of its limits."""
        reason = driver_reason(error)
        for text_, limit, way_out in _LIMITS:
            if text_ in reason:
                break
        else:
            limit = (f"the server allows {self.max_connections} connections (max_connections)"
                     if self.max_connections else "the server's connection limit (max_connections) is reached")
            way_out = _SERVER_LIMIT_WAY_OUT
        return self.unavailable(
            f"{reason}: {limit}, each process of vaxo opens up to {POOL_MAX} (and lets one go after it has been "
            f"idle for {self.idle_keep():g} seconds), and none was free through a wait of "
            f"{self.wait:g} seconds",
            f"Let other clients of the server finish, {way_out}, or run fewer processes at once")

    def held_by_another(self, error: DBAPIError) -> bool:
        return getattr(error.orig, "sqlstate", None) in _CONFLICT_STATES

    def lost_conflict(self, error: BaseException) -> bool:
        if isinstance(error, DatabaseUnavailableError):
            return error.retry == CONFLICT
        return self.is_contention(error)

    def refused_by_unseen_record(self, session, error: DBAPIError) -> BaseException:
        """A transaction that reads one snapshot throughout (repeatable read, serializable) cannot see a record
        that another committed after it began: the first refusal of a key so in a call is a conflict lost to
        that transaction, which runs again in a new one; a key refused so again is hidden from the user (a
        row-level security policy): ``error``."""
        diagnostic = getattr(error.orig, "diag", None)
        if getattr(error.orig, "sqlstate", None) != _UNIQUE_VIOLATION or diagnostic is None:
            return error
        isolation = session.execute(text("SHOW transaction_isolation")).scalar()
        if isolation not in _ONE_SNAPSHOT_ISOLATIONS:
            return error
        refused = _unseen_keys.get()
        if refused is None:
            refused = set()
            _unseen_keys.set(refused)
        key = (diagnostic.constraint_name, diagnostic.message_detail)  # (held here only: it holds the user's values)
        if key in refused:
            return error
        refused.add(key)
        return self.unavailable(
            f"another transaction stored a record of the unique key {diagnostic.constraint_name} after this write "
            f"began, which its isolation level, {isolation}, keeps it from seeing",
            "Let fewer processes write at once, or run the call again", CONFLICT)

    def outage_wait(self) -> float:
        return self.wait

    def stayed_unavailable(self, error: BaseException, attempts: int) -> BaseException:
        if not self.lost_conflict(error):
            return error
        return self.unavailable(
            f"other transactions won a conflict with this write through {_runs(attempts)} in this call's wait of "
            f"{self.wait:g} seconds ({driver_reason(error)})",
            f"Let fewer processes write at once, give VAXO_DSN a longer wait (its '{TIMEOUT_OPTION}' option, in "
            "seconds), or run the call again", CONFLICT)

    def pool_exhausted(self) -> DatabaseUnavailableError:
        return self.pool_stayed_in_use(POOL_MAX, self.wait * WRITE_ATTEMPTS)

    # ------------------------------------------------------------------ transactions

    def outcome_of(self, sent: Optional[SentCommit]) -> Outcome:
        """A transaction that the server still holds open (its connection lost on the way, its COMMIT
        perhaps still to come) is ended first, so that the answer stays true."""
        if sent is None or not sent.wrote:
            return super().outcome_of(sent)
        there = (sent.transaction_id, *sent.server, sent.server_process)
        try:
            with contextlib.closing(self._connection_of_its_own()) as connection:
                status = connection.execute(_STATUS_THERE, there).fetchone()[0]
                if status in ("in progress", _UNCONFIRMED):  # (an unconfirmed one stays committed here alone)
                    connection.execute(_END_LOST_TRANSACTION, (sent.server_process, sent.transaction_id, _END_WAIT_MS))
                if status == "in progress":
                    status = connection.execute(_STATUS_THERE, there).fetchone()[0]
                connection.rollback()
        except psycopg.Error as error:
            log.debug("The server could not say what became of transaction %s: %s", sent.transaction_id,
                      self.reason_text(error))
            return Outcome.UNKNOWN
        if status == "committed" and sent.standby_unconfirmed:
            return Outcome.UNCONFIRMED
        return {"committed": Outcome.KEPT, "aborted": Outcome.LOST, _ELSEWHERE: Outcome.ELSEWHERE,
                _UNCONFIRMED: Outcome.UNCONFIRMED}.get(status, Outcome.UNKNOWN)

    def _connection_of_its_own(self, answer_wait: Optional[float] = None, looked_after: bool = True) -> ServerConnection:
        """A new connection to the server, outside the pool: a question that must be answered now does not
        wait for the pool's connections, which the process's other threads may hold. Its answers are
        watched (see `ServerConnection.watched_by`)."""
        cargs, cparams = self.engine.dialect.create_connect_args(self.engine.url)
        connection = self._connect(None, None, cargs, {**cparams, **self.engine_options()["connect_args"]})
        connection.answer_wait = answer_wait or connection.answer_wait
        connection.looked_after = looked_after
        return connection

    def check_server(self, engine: Engine) -> None:
        """Refuse a server older than `OLDEST_VERSION`, a database whose encoding cannot hold every text,
        and a search path whose first schema does not exist."""
        with engine.connect() as connection:
            version = connection.connection.dbapi_connection.info.server_version
            encoding = connection.execute(text("SHOW server_encoding")).scalar()
            connection.rollback()
        if version < OLDEST_VERSION:
            raise self.unavailable(
                f"it runs PostgreSQL {_shown_version(version)}, which lacks functions that the record store uses "
                f"(they came with PostgreSQL {_shown_version(OLDEST_VERSION)})",
                f"Use a server of PostgreSQL {OLDEST_SUPPORTED} or later, the versions supported (tested on "
                f"{TESTED_ON})")
        if encoding.upper() not in _UNICODE_ENCODINGS:
            raise self.unavailable(
                f"its database keeps texts in the encoding {encoding}, which cannot hold every text that the "
                "record store keeps (names in any script, emoji)",
                "Create a database in UTF8 (CREATE DATABASE ... ENCODING 'UTF8' TEMPLATE template0) and point "
                "VAXO_DSN at it")
        if self.schema_missing is not None:
            raise self.unavailable(self.schema_missing, _SCHEMA_WAY_OUT)

    def check_usable(self, engine: Engine, tables: Iterable[str]) -> None:
        """Besides the base store's check: refuse a user that lacks a right the store needs on its tables
        or their sequences (a standby, which takes no writes, passes: see `Store.check_usable`)."""
        with engine.connect() as connection:
            self.max_connections = connection.execute(text("SHOW max_connections")).scalar()
            lacking = connection.execute(_LACKING_RIGHTS, {"tables": sorted(tables)}).all()
            connection.rollback()
        if lacking:
            raise self.unavailable(self._rights_lacking(lacking), _RIGHTS_WAY_OUT.format(
                schema=quoted_identifier(self.schema)))
        super().check_usable(engine, tables)

    def _rights_lacking(self, lacking) -> str:
        """What the user may not do, from the rows of `_LACKING_RIGHTS`."""
        by_right = {}
        for name, right, kind in lacking:
            by_right.setdefault((right, kind), []).append(name)
        parts = [f"{right} on the {kind}{'s' if len(names) > 1 else ''} {', '.join(names)}"
                 for (right, kind), names in sorted(by_right.items())]
        return (f"the user lacks rights that the record store needs in the schema {quoted_identifier(self.schema)}: "
                + "; ".join(parts))

    # ------------------------------------------------------------------ schema and records

    @contextlib.contextmanager
    def migration_lock(self, engine: Engine) -> Iterator[Connection]:
        """Hold the database's advisory migration lock on the connection that the migration runs on; the
        server lets go of it when the connection ends, should this process die meanwhile. The session
        takes no idle timeout of the server's while it holds the lock (it would end the session, and the
        lock with it, while the process makes the lock's wait or runs Python between statements). A lock
        that another process holds is asked for again, up to `MIGRATION_WAIT` seconds."""
        key = {"key": ADVISORY_LOCK_KEY}
        with engine.connect() as connection:
            kept = connection.execute(_IDLE_TIMEOUTS_NOW).all()
            connection.execute(_WITHOUT_IDLE_TIMEOUTS)
            connection.commit()
            deadline = time.monotonic() + MIGRATION_WAIT
            while not connection.execute(text("SELECT pg_try_advisory_lock(:key)"), key).scalar():
                connection.rollback()
                if time.monotonic() > deadline:
                    raise self.migration_lock_held(MIGRATION_WAIT)
                time.sleep(random.uniform(0.05, 0.2))
            connection.commit()
            log.debug("Bringing the record store's tables in the schema %s of %s up to date",
                     quoted_identifier(self.schema or ""), self.name())
            try:
                yield connection
            finally:
                try:
                    connection.rollback()
                    connection.execute(text("SELECT pg_advisory_unlock(:key)"), key)
                    connection.execute(_IDLE_TIMEOUTS_AGAIN, {"names": [name for name, _ in kept],
                                                              "settings": [setting for _, setting in kept]})
                    connection.commit()
                except (DBAPIError, DatabaseUnavailableError) as error:  # lost with its connection meanwhile
                    log.debug("The migration lock was let go with its connection: %s", error)

    def clock(self):
        return func.timezone("UTC", func.clock_timestamp())


def _shown_version(version: int) -> str:
    """A server's version number (as the server numbers them: 120005, 90624) as it names it (12.5, 9.6)."""
    if version >= 100000:
        return f"{version // 10000}" if version % 10000 == 0 else f"{version // 10000}.{version % 10000}"
    return f"{version // 10000}.{version // 100 % 100}"


def _read_only_primary(context) -> Optional[str]:
    """The setting by which a primary (a server not in recovery) refused the write of ``context`` (an
    engine's error hook) as a read-only transaction's, as the server reports its state on the connection
    (PostgreSQL 14 and later: in_hot_standby, default_transaction_read_only); None for a standby, a standby
    promoted while the connection lived (its transaction may have begun in recovery), or a server that does
    not say."""
    if context.connection is None or context.connection.invalidated:
        return None
    connection = context.connection.connection.dbapi_connection
    if connection.made_on_a_standby:  # a primary stays one for as long as its connections live
        return None
    if connection.pgconn.parameter_status(b"default_transaction_read_only") == b"on":
        return "default_transaction_read_only"
    return "transaction_read_only"


def _runs(attempts: int) -> str:
    return f"{attempts} runs" if attempts > 1 else "its run"


def _gone(context) -> bool:
    """Whether the error of ``context`` (an engine's error hook) means that the server went away or could
    not be reached, as opposed to a refusal (a password, a missing database, a certificate) or a fault of
    a statement."""
    if context.is_disconnect:
        return True
    state = getattr(context.original_exception, "sqlstate", None)
    if state is None:
        if context.connection is None:  # a connection being made: the driver's text tells an outage apart
            return _looks_like_an_outage(context.original_exception)
        # Without a server's code, the driver itself failed to keep the connection.
        return isinstance(context.sqlalchemy_exception, OperationalError)
    return state.startswith(_GONE_STATES)


# The session's idle timeouts (those of the server's), turned off, and set again to what they were.
_IDLE_TIMEOUTS = "name IN ('idle_session_timeout', 'idle_in_transaction_session_timeout')"
_IDLE_TIMEOUTS_NOW = text(f"SELECT name, setting FROM pg_settings WHERE {_IDLE_TIMEOUTS}")
_WITHOUT_IDLE_TIMEOUTS = text(f"SELECT set_config(name, '0', false) FROM pg_settings WHERE {_IDLE_TIMEOUTS}")
_IDLE_TIMEOUTS_AGAIN = text("SELECT set_config(name, setting, false) "
                            "FROM unnest(CAST(:names AS text[]), CAST(:settings AS text[])) AS kept(name, setting)")

# Read before a COMMIT is sent: the transaction's id (NULL when it wrote nothing) and the server's
# identity, which a standby shares with its primary until it is promoted to a timeline of its own, and
# which a restart changes (a restart may undo what had not reached the disk, and hand the same transaction
# id out again): by its start time, or after a crash of one server process, which restarts the others and
# keeps that time, by the moment the shared statistics were reset, which such a restart does (as does an
# administrator's pg_stat_reset_shared('archiver'), which then makes a fate unknown).
_STARTED = "CAST(extract(epoch FROM pg_postmaster_start_time()) AS text)"
_STATISTICS_RESET = "(SELECT CAST(extract(epoch FROM stats_reset) AS text) FROM pg_stat_archiver)"
COMMIT_FACTS = ("SELECT CAST(pg_current_xact_id_if_assigned() AS text), CAST(system_identifier AS text), "
                "CASE WHEN NOT pg_is_in_recovery() THEN substr(pg_walfile_name(pg_current_wal_lsn()), 1, 8) END, "
                f"{_STARTED}, {_STATISTICS_RESET} FROM pg_control_system()")
_ELSEWHERE = "another server"
_UNCONFIRMED = "unconfirmed"
# What became of a transaction, asked of the server that ran it and of no other: one that its server
# process ($6) still waits to have confirmed by a synchronous standby is committed on this server alone.
_STATUS_THERE = (
    f"SELECT CASE WHEN pg_is_in_recovery() THEN '{_ELSEWHERE}' "
    "WHEN (SELECT CAST(system_identifier AS text) FROM pg_control_system()) IS DISTINCT FROM $2 "
    "OR substr(pg_walfile_name(pg_current_wal_lsn()), 1, 8) IS DISTINCT FROM $3 "
    f"OR {_STARTED} IS DISTINCT FROM $4 OR {_STATISTICS_RESET} IS DISTINCT FROM $5 THEN '{_ELSEWHERE}' "
    "WHEN EXISTS (SELECT FROM pg_stat_activity WHERE pid = $6 AND wait_event = 'SyncRep' "
    f"AND backend_xid = CAST(CAST($1 AS xid8) AS xid)) THEN '{_UNCONFIRMED}' "
    "ELSE pg_xact_status(CAST($1 AS xid8)) END")
# Ends the server process of a lost connection, if it still runs the transaction (or waits for a
# synchronous standby to confirm its COMMIT), waiting up to $3 milliseconds for it to be gone.
_END_LOST_TRANSACTION = ("SELECT pg_terminate_backend(pid, CAST($3 AS bigint)) FROM pg_stat_activity "
                         "WHERE pid = $1 AND backend_xid = CAST(CAST($2 AS xid8) AS xid)")
_END_WAIT_MS = 1000
# Those of the server processes $1 that run a statement: not waiting for their client (to send or take a
# message), for a lock that another transaction holds, or for a synchronous standby to confirm a COMMIT.
_RUNNING_STATEMENTS = ("SELECT pid FROM pg_stat_activity WHERE pid = ANY(CAST($1 AS integer[])) AND state = 'active' "
                       "AND wait_event_type IS DISTINCT FROM 'Client' AND wait_event_type IS DISTINCT FROM 'Lock' "
                       "AND wait_event IS DISTINCT FROM 'SyncRep'")

# A statement that may change the database; a COMMIT after none of them keeps nothing.
_READ_ONLY_VERBS = ("SELECT", "SHOW")
_WROTE = "vaxo_wrote"


def _note_write(connection, _cursor, statement: str, *_) -> None:
    if not statement.lstrip()[:6].upper().startswith(_READ_ONLY_VERBS):
        connection.info[_WROTE] = True


def _forget_writes(connection) -> None:
    if not connection.invalidated:  # (an invalidated connection's record is gone with its writes)
        connection.info.pop(_WROTE, None)


def _note_commit(connection) -> None:
    """Before a COMMIT is sent: note whether its transaction wrote and, if it did, the transaction's id."""
    if connection.invalidated:
        forget_commit()  # the connection is lost: the COMMIT will not reach the server
        return
    if not connection.info.pop(_WROTE, False):
        note_commit(SentCommit(wrote=False))
        return
    raw = connection.connection.dbapi_connection
    if raw.pgconn.transaction_status == pq.TransactionStatus.INERROR:
        forget_commit()  # an error ended the transaction: the COMMIT raises
        return
    try:
        row = raw.execute(COMMIT_FACTS, prepare=False).fetchone()
    except psycopg.Error as error:
        # The connection is lost, and the COMMIT will not reach the server either; or the statement
        # failed (a statement_timeout, a cancel), which ended the transaction: the COMMIT raises it.
        forget_commit()
        raw.ended_by = error
        return
    note_commit(SentCommit(wrote=row[0] is not None, transaction_id=row[0], server_process=raw.info.backend_pid,
                           server=tuple(row[1:])))


def quoted_identifier(name: str) -> str:
    """``name`` as SQL writes an identifier: in double quotes, a double quote inside doubled."""
    return '"' + name.replace('"', '""') + '"'


def search_path_entries(setting: str) -> List[str]:
    """The schema names of a ``search_path`` setting, as the server reads them: split at commas, an
    unquoted name in lower case, a quoted one as it stands (a doubled quote inside is one)."""
    entries, position = [], 0
    while position < len(setting):
        while position < len(setting) and setting[position].isspace():
            position += 1
        if position == len(setting):
            break
        if setting[position] == '"':
            name, position = "", position + 1
            while position < len(setting):
                if setting[position] == '"':
                    if setting[position + 1:position + 2] != '"':
                        position += 1
                        break
                    position += 1
                name += setting[position]
                position += 1
        else:
            end = position
            while end < len(setting) and setting[end] != "," and not setting[end].isspace():
                end += 1
            name, position = setting[position:end].lower(), end
        entries.append(name)
        while position < len(setting) and setting[position] != ",":
            position += 1
        position += 1
    return entries


def _first_schema(connection: ServerConnection) -> Tuple[str, Optional[str]]:
    """The schema of the store's tables, the first of the session's search path (``$user`` standing for the
    user's schema where one of that name exists, as the server reads it; the server's own schemas
    skipped), and why it cannot hold them: it does not exist (or the search path names none), else None."""
    setting, user = connection.execute("SELECT current_setting('search_path'), current_user").fetchone()
    existing = {row[0] for row in connection.execute(
        "SELECT nspname FROM pg_namespace WHERE nspname = ANY($1)", [search_path_entries(setting) + [user]])}
    connection.rollback()
    for entry in search_path_entries(setting):
        if not entry:  # (an empty path is shown as "")
            continue
        if entry == "$user":
            if user in existing:
                return user, None
            continue
        if entry == "pg_catalog" or entry.startswith("pg_temp"):
            continue
        if entry not in existing:
            return entry, (f"the schema {quoted_identifier(entry)}, the first of its search path, which would hold "
                           "the record store's tables, does not exist")
        return entry, None
    return "", f"its search path ({setting}) names no schema to hold the record store's tables"


# The rights that the user lacks on the store's tables (:tables, in the session's schema) and on their
# sequences: the object's name, the right, the kind of object.
_LACKING_RIGHTS = text(
    "SELECT c.relname, r.right_, 'table' FROM pg_class c "
    "CROSS JOIN unnest(ARRAY['SELECT', 'INSERT', 'UPDATE']) AS r(right_) "
    "WHERE c.relnamespace = (SELECT oid FROM pg_namespace WHERE nspname = current_schema()) "
    "AND c.relname = ANY(CAST(:tables AS text[])) "
    "AND c.relkind IN ('r', 'p') AND NOT has_table_privilege(c.oid, r.right_) "
    "UNION ALL "
    "SELECT s.relname, 'USAGE', 'sequence' FROM pg_class s "
    "JOIN pg_depend d ON d.classid = CAST('pg_class' AS regclass) AND d.objid = s.oid "
    "AND d.refclassid = CAST('pg_class' AS regclass) "
    "JOIN pg_class t ON t.oid = d.refobjid "
    "WHERE s.relkind = 'S' AND t.relnamespace = (SELECT oid FROM pg_namespace WHERE nspname = current_schema()) "
    "AND t.relname = ANY(CAST(:tables AS text[])) "
    "AND CASE WHEN s.relkind = 'S' THEN NOT has_sequence_privilege(s.oid, 'USAGE') ELSE false END "
    "ORDER BY 3, 2, 1")
