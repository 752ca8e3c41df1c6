"""What every kind of record store does, and the error of one that cannot be used.

A store is one object per kind of database (a SQLite file, an in-memory SQLite database, a PostgreSQL
server), chosen once from the URL, as a SQL toolkit keeps a database's behaviour on its dialect: it
makes the engine (its options and listeners), says how a write begins, which of its errors are waited
out and run again, how the errors of a database that cannot be used are named, whether a COMMIT whose
reply was lost went through, how processes take turns migrating it, which clock stamps ordered
records and what a forked child does with the connections it inherited. The session and transaction
code above asks the store and holds no check of the kind of database.

A store's errors of a database that cannot be used are `DatabaseUnavailableError`; ``retry`` on one
says whether a write may run again (`RECONNECT`: the connection was lost or could not be made, before a
COMMIT; `CONTENTION`: other writers or clients held what it needed; `CONFLICT`: it lost a conflict with
another transaction, see `Store.lost_conflict`). The COMMITs that the engine sends
are noted per thread (`sent_commit`), and whether the database answered one that it kept
(`commit_answered`), so that a failed or interrupted one can be judged (`Store.outcome_of`).

A call rides out a database that it cannot use for a while (a server restarting, a failover) within one
wait (`CallWait`), which the call's reads and writes share and which every wait of a store during the
call (a connection being made, an answer) keeps to (`call_deadline`); inside `attempting_once` nothing
is ridden out.
"""
import contextlib
import contextvars
import difflib
import enum
import math
import os
import random
import time
import weakref
from dataclasses import dataclass, replace
from typing import ContextManager, Iterable, Iterator, List, Optional, Tuple

from sqlalchemy import create_engine, text
from sqlalchemy.engine import URL, Connection, Engine
from sqlalchemy.exc import DBAPIError
from sqlalchemy.sql import ColumnElement

from vaxo.db.serializer import json_serializer
from vaxo.db.urls import gives_secret_options, hidden_user_information, hide_user_information_in, shown_url

# Runs of a write transaction that met a database held by others, or lost its server, before it
# committed anything.
WRITE_ATTEMPTS = 5
# Seconds a process waits for another process's migration lock.
MIGRATION_WAIT = 600.0
# The longest wait that a URL option may ask for: the drivers take their waits in milliseconds of a C
# int. Longer waits are cut to it.
LONGEST_WAIT = (2**31 - 1) / 1000

# Set on the store errors of a database that takes no writes (see `read_only`).
_READ_ONLY = "_vaxo_read_only"

# Retry kinds of a DatabaseUnavailableError.
RECONNECT = "reconnect"
CONTENTION = "contention"
CONFLICT = "conflict"


class DatabaseUnavailableError(RuntimeError):
    """The database (a local file or a server) cannot be opened, reached or brought to the current schema."""

    def __init__(self, message: str, retry: Optional[str] = None, reason: Optional[str] = None):
        super().__init__(message)
        # RECONNECT, CONTENTION or CONFLICT when a write that met this before committing may run again.
        self.retry = retry
        # Whether the write that met this may have been stored all the same (its COMMIT's fate unknown).
        self.maybe_stored = False
        # What the message says of the cause, where the store kept it apart.
        self.reason = reason


class Outcome(enum.Enum):
    """What became of a transaction whose COMMIT failed."""

    KEPT = "kept"  # it committed, or it had written nothing: nothing is lost
    LOST = "lost"  # nothing it wrote is stored
    UNKNOWN = "unknown"  # the database could not be asked
    # another server answered than the one that ran it (a failover, or the same server restarted since): it
    # cannot tell
    ELSEWHERE = "elsewhere"
    # committed on the server that ran it, whose synchronous standby has not confirmed it: a failover may lose it
    UNCONFIRMED = "unconfirmed"


@dataclass(frozen=True)
class SentCommit:
    """A COMMIT the engine sent: whether its transaction had written anything, and on a server the
    transaction's id, by which the server tells what became of it, the server process that ran it, the
    server's identity (only the server that ran a transaction can tell what became of it), and whether the
    server said that it stopped waiting for a synchronous standby to confirm the COMMIT."""

    wrote: bool
    transaction_id: Optional[str] = None
    server_process: Optional[int] = None
    server: Optional[Tuple[str, ...]] = None
    standby_unconfirmed: bool = False


# The pools that a child process made by fork inherited: kept, so that their connections are never
# closed there (they hold the parent's sockets, locks and logs).
_inherited_pools: List[object] = []

# The store of each engine a store made.
_made: "weakref.WeakKeyDictionary[Engine, Store]" = weakref.WeakKeyDictionary()

_sent_commit: contextvars.ContextVar[Optional[SentCommit]] = contextvars.ContextVar("vaxo_sent_commit", default=None)
# Whether the database answered the COMMIT noted by `note_commit` with its success.
_commit_answered: contextvars.ContextVar[bool] = contextvars.ContextVar("vaxo_commit_answered", default=False)
# Set while the writes left for later run: a store waits for other writers' locks only briefly then.
_briefly: contextvars.ContextVar[bool] = contextvars.ContextVar("vaxo_waiting_briefly", default=False)


# Set while this thread's reads and writes ride out nothing (see `attempting_once`).
_once: contextvars.ContextVar[bool] = contextvars.ContextVar("vaxo_attempting_once", default=False)


@contextlib.contextmanager
def _set_in_block(flag: contextvars.ContextVar) -> Iterator[None]:
    """``flag`` set (True) while the block runs."""
    token = flag.set(True)
    try:
        yield
    finally:
        flag.reset(token)


def waiting_briefly() -> ContextManager[None]:
    """While the block runs, a write of this thread waits for another writer's lock only briefly (see
    `Store.begin_write`)."""
    return _set_in_block(_briefly)


def waits_briefly() -> bool:
    return _briefly.get()


def note_commit(sent: SentCommit) -> None:
    _sent_commit.set(sent)
    _commit_answered.set(False)


def forget_commit() -> None:
    _sent_commit.set(None)
    _commit_answered.set(False)


def note_commit_unconfirmed() -> None:
    """Called by a driver's connection whose server stopped waiting for a synchronous standby to confirm
    the COMMIT of `sent_commit`: committed on the server alone, whatever it answers."""
    sent = _sent_commit.get()
    if sent is not None:
        _sent_commit.set(replace(sent, standby_unconfirmed=True))


def note_commit_answered() -> None:
    """Called by a driver's connection once the database answered its COMMIT with its success."""
    _commit_answered.set(True)


def commit_answered() -> bool:
    """Whether the database answered the last COMMIT of `sent_commit` with its success (an interrupt
    may have come after that answer)."""
    return _commit_answered.get()


def sent_commit() -> Optional[SentCommit]:
    """The last COMMIT this thread's engine sent since `forget_commit`, or None."""
    return _sent_commit.get()


class CallWait:
    """How long one call may still wait for a database that it cannot use (a connection refused, lost
    or unanswered, a server that takes no writes yet): the store's `Store.outage_wait` from the moment
    the call first found it so (`unusable`), until one of its reads or writes goes through again
    (`usable`). Once the wait is over the call gives up (`give_up`): its later reads and writes fail at
    once with that error (`check`), so that a call waits through one wait however many it has left."""

    def __init__(self):
        self.bound = 0.0
        self.deadline: Optional[float] = None
        self.first: Optional[BaseException] = None  # the error that found the database unusable first
        self.given_up: Optional[BaseException] = None

    def unusable(self, bound: float, error: Optional[BaseException] = None) -> None:
        """The database was found unusable now (by ``error``); the call waits for it up to ``bound``
        seconds from the first time."""
        if self.deadline is None:
            self.bound = bound
            self.deadline = time.monotonic() + bound
            self.first = error

    def usable(self) -> None:
        self.deadline = None
        self.first = None

    def left(self) -> float:
        """The seconds left of the wait, once the database was found unusable."""
        assert self.deadline is not None
        return max(self.deadline - time.monotonic(), 0.0)

    def give_up(self, error: BaseException) -> BaseException:
        self.given_up = error
        return error

    def check(self) -> None:
        """Raise the error the call gave up with, if it did."""
        if self.given_up is not None:
            raise self.given_up


_call_wait: contextvars.ContextVar[Optional[CallWait]] = contextvars.ContextVar("vaxo_call_wait", default=None)


@contextlib.contextmanager
def one_call() -> Iterator[CallWait]:
    """The wait that this thread's reads and writes inside the block share, as those of one call (see
    `CallWait`): the one of the call that runs already, else a new one."""
    running = _call_wait.get()
    if running is not None:
        yield running
        return
    wait = CallWait()
    token = _call_wait.set(wait)
    try:
        yield wait
    finally:
        _call_wait.reset(token)


@contextlib.contextmanager
def waiting_at_most(seconds: float) -> Iterator[CallWait]:
    """While the block runs, the waits of this thread's store end within ``seconds`` (and within the wait
    of its running call): for a question that must be answered soon."""
    wait = CallWait()
    wait.unusable(seconds)
    running = _call_wait.get()
    if running is not None and running.deadline is not None:
        wait.deadline = min(wait.deadline, running.deadline)
    token = _call_wait.set(wait)
    try:
        yield wait
    finally:
        _call_wait.reset(token)


def running_call_wait() -> Optional[CallWait]:
    """The wait of this thread's running call (see `one_call`), or None outside one."""
    return _call_wait.get()


def call_deadline() -> Optional[float]:
    """The moment (of `time.monotonic`) by which this thread's call stops waiting for the database, or
    None while it has not found it unusable."""
    wait = _call_wait.get()
    return None if wait is None else wait.deadline


def attempting_once() -> ContextManager[None]:
    """While the block runs, this thread's reads and writes ride out nothing (see `attempts_once`): for a
    look at the database that must not hold its caller up, such as one made while the library is imported."""
    return _set_in_block(_once)


def attempts_once() -> bool:
    """Whether this thread's reads and writes make a single attempt (see `attempting_once`): a database that
    cannot be used raises at its first failure, a connection is given the driver's shortest wait to be made,
    and a server at its limit of connections is not asked again."""
    return _once.get()


class GrowingPauses:
    """The pauses between the runs of something that others hold up, for up to ``wait`` seconds from the
    first (never past the end of the call's wait, see `call_deadline`): each drawn between half and one and a
    half of a pause that doubles from ``first`` up to ``most``, so that those that met do not meet again."""

    def __init__(self, wait: float, first: float, most: float):
        self.wait = wait
        self.pause = first
        self.most = most
        self.deadline: Optional[float] = None

    def next(self) -> Optional[float]:
        """The seconds to pause before the next run; None once the wait is over."""
        now = time.monotonic()
        if self.deadline is None:
            call = call_deadline()
            self.deadline = now + self.wait if call is None else min(now + self.wait, call)
        if now >= self.deadline:
            return None
        pause = min(self.pause * random.uniform(0.5, 1.5), self.deadline - now)
        self.pause = min(self.pause * 2, self.most)
        return pause


def store_that_made(engine: Engine) -> Optional["Store"]:
    return _made.get(engine)


def leave_inherited_connections(engine: Engine) -> None:
    """In a child process made by fork: give ``engine`` a new pool, keeping the inherited one unused."""
    _inherited_pools.append(engine.pool)
    engine.dispose(close=False)


class OwnedByProcess:
    """Mixed into a driver's connection class: only the process that made the connection ends or closes
    it. In a child made by fork, where what it holds (locks, a log, a socket) is the parent's too, a
    rollback, commit or close does nothing."""

    def __init__(self, *args, **kwargs):
        self.owner = os.getpid()
        super().__init__(*args, **kwargs)

    def foreign(self) -> bool:
        """Whether the connection belongs to another process (the parent of this one)."""
        return self.owner != os.getpid()

    def rollback(self) -> None:
        if not self.foreign():
            super().rollback()

    def commit(self) -> None:
        if not self.foreign():
            super().commit()

    def close(self) -> None:
        if not self.foreign():
            super().close()


def read_only(error: DatabaseUnavailableError, why: Optional[Tuple[str, str]] = None) -> DatabaseUnavailableError:
    """``error``, marked as that of a database that takes no writes (see `takes_no_writes`); ``why`` is why
    it takes none and what lets it take them, where the store knows."""
    setattr(error, _READ_ONLY, why or (None, None))
    return error


def takes_no_writes(error: BaseException) -> bool:
    """Whether ``error`` is a store's error of a database that takes no writes, whose reads work."""
    return getattr(error, _READ_ONLY, None) is not None


def seconds_option(url: URL, option: str, default: float) -> float:
    """The number of seconds that the query option ``option`` of ``url`` gives (``default`` without it), at
    most `LONGEST_WAIT`; `ValueError` unless it is a positive finite number."""
    value = url.query.get(option)
    if value is None:
        return default
    try:
        seconds = float(value)
    except (TypeError, ValueError):
        seconds = math.nan
    if not (seconds > 0 and math.isfinite(seconds)):
        raise ValueError(f"The '{option}' option must be a positive number of seconds. Got {value!r} instead.")
    return min(seconds, LONGEST_WAIT)


def option_values(url: URL, option: str) -> Tuple[str, ...]:
    """The values that the query of ``url`` gives the option (a URL may give one option several times)."""
    values = url.query.get(option, ())
    return (values,) if isinstance(values, str) else tuple(values)


class UnknownOptionError(ValueError):
    """A query option of the URL that the store does not take; ``hidden_names`` are the names of the
    options that messages must not show (see `refuse_unknown_options`)."""

    def __init__(self, message: str, hidden_names: Tuple[str, ...] = ()):
        super().__init__(message)
        self.hidden_names = hidden_names


def refuse_unknown_options(url: URL, known: Iterable[str], database: str) -> None:
    """Raise `UnknownOptionError` naming the first query option of ``url`` that is none of the ``known`` ones of
    the ``database`` (such as "a SQLite database"), with the ones it takes: the driver would ignore it, or refuse
    the connection as if the database were away. Only the option's name is shown: its value may be a secret.
    Where the URL gives a user name or password as an option, no unknown option is named: it may be the tail
    of a password holding an unescaped "&"."""
    known = sorted(set(known))
    unknown = tuple(option for option in url.query if option not in known)
    if unknown and gives_secret_options(url):
        raise UnknownOptionError(
            f"VAXO_DSN gives an option that {database} does not take, beside a user name or password given as an "
            f"option: its name is not shown, as it may be the tail of a password that holds \"&\" (write \"&\" in "
            f"a value as %26, \"=\" as %3D); the options it takes, written as here, are: {', '.join(known)}",
            unknown)
    if unknown:
        meant = difflib.get_close_matches(unknown[0].lower(), known, n=1)
        guess = f" (did you mean {meant[0]!r}?)" if meant else ""
        raise UnknownOptionError(f"VAXO_DSN gives the option {unknown[0]!r}, which {database} does not take{guess}; "
                                 f"the options it takes, written as here, are: {', '.join(known)}")


def driver_reason(error: BaseException) -> str:
    """The driver's text of ``error`` on one line, without a statement or its parameters (the cause alone
    of a store's error that keeps it apart)."""
    if getattr(error, "reason", None):
        return error.reason
    original = getattr(error, "orig", None) or error
    diagnostic = getattr(original, "diag", None)
    primary = getattr(diagnostic, "message_primary", None)
    return " ".join(str(primary or original).split())  # the driver's messages run over several indented lines


class Store:
    """The behaviour of one kind of database; see the module's description. The defaults are a database
    that needs no turns, no locks and no write lock, and whose failed COMMITs stored nothing."""

    def __init__(self, url: URL, example_dsn: str):
        self.url = url
        self.example_dsn = example_dsn

    # ------------------------------------------------------------------ the engine

    def engine_options(self) -> dict:
        return {}

    def engine_url(self) -> URL:
        """The URL the engine is made from (the store may keep options of its own out of it)."""
        return self.url

    def make_engine(self) -> Engine:
        """The engine of the store's database, with the store's listeners. Statement parameters hold the
        user's data: errors and logs leave them out."""
        engine = create_engine(self.engine_url(), json_serializer=json_serializer, hide_parameters=True,
                               **self.engine_options())
        self.watch(engine)
        _made[engine] = self
        return engine

    def watch(self, engine: Engine) -> None:
        """Register the store's listeners on its new engine."""

    def after_fork(self, engine: Engine) -> None:
        """In a child process made by fork: leave the connections inherited from the parent unused."""

    # ------------------------------------------------------------------ names and errors

    def name(self) -> str:
        """The database as messages and logs name it: its URL, as messages show one."""
        return shown_url(self.url)

    def unavailable(self, reason, way_out: Optional[str] = None,
                    retry: Optional[str] = None) -> DatabaseUnavailableError:
        """The error of the database that cannot be used; ``reason`` is a driver's error (shown without
        a statement) or a text, ``way_out`` what the user can do about it."""
        raise NotImplementedError

    def reason_text(self, reason) -> str:
        """``reason`` (a driver's error, shown without a statement, or a text) as messages and logs show it:
        without any part of the URL's user information."""
        text_ = reason if isinstance(reason, str) else driver_reason(reason)
        return hidden_user_information(text_, self.url)

    def hide_secrets(self, error: BaseException) -> None:
        """Remove every part of the URL's user information from ``error`` and its chain (see
        `hide_user_information_in`)."""
        hide_user_information_in(error, self.url, made_hidden=(DatabaseUnavailableError,))

    def set_elsewhere(self) -> str:
        return (f"set the environment variable VAXO_DSN to another database before importing vaxo "
                f"(for example VAXO_DSN={self.example_dsn})")

    # ------------------------------------------------------------------ transactions

    def turn(self) -> ContextManager[None]:
        """Held by a thread for each of its reads and writes."""
        return contextlib.nullcontext()

    def begin_write(self, session) -> None:
        """Prepare the session's transaction (open or about to begin) for a write."""

    def may_write_again(self, error: BaseException) -> bool:
        """Whether a write that failed with ``error`` before committing anything may run again: another
        connection held what it needed, or the store's error says so."""
        return self.is_contention(error) or (isinstance(error, DatabaseUnavailableError) and error.retry is not None)

    def outage_wait(self) -> float:
        """Seconds a call waits out a database that it cannot reach or that takes no writes for a while
        (a restart, a failover), from the moment it first finds it so: none where that cannot pass."""
        return 0.0

    def stayed_unavailable(self, error: BaseException, attempts: int) -> BaseException:
        """The error to raise when the last of ``attempts`` runs of a write failed with ``error``."""
        return error

    def outlasted(self, first: Optional[BaseException], last: DatabaseUnavailableError,
                  wait: float) -> DatabaseUnavailableError:
        """The error to raise when the database stayed unusable through the call's wait of ``wait``
        seconds: ``first`` found it so, and the last run failed with ``last``."""
        return last

    def outcome_of(self, sent: Optional[SentCommit]) -> Outcome:
        """What became of a transaction whose COMMIT (``sent``, None when none was sent) failed, as far
        as the database can tell now."""
        if sent is None:
            return Outcome.LOST
        return Outcome.LOST if sent.wrote else Outcome.KEPT

    def check_server(self, engine: Engine) -> None:
        """Raise `DatabaseUnavailableError` when the database is of a version that vaxo cannot use; called
        at the first use, before the database is migrated."""

    def check_usable(self, engine: Engine, tables: Iterable[str]) -> None:
        """Raise when the migrated database, whose tables are ``tables``, cannot be used as it is: the
        installation id's row is rewritten with its own key and the write rolled back, which fails on a
        damaged database. A database that takes no writes at all (`takes_no_writes`: opened read-only, on
        read-only media, a standby) passes: its reads work, and each write raises with the store's advice."""
        with engine.connect() as connection:
            try:
                connection.execute(text("UPDATE config SET key = key WHERE key = :key"), {"key": "uuid"})
            except DBAPIError as error:
                if not self.held_by_another(error):
                    raise
            except DatabaseUnavailableError as error:
                if not takes_no_writes(error):
                    raise
            finally:
                connection.rollback()

    def not_migrated(self, error: DatabaseUnavailableError) -> DatabaseUnavailableError:
        """The error of a database that takes no writes (``error``, see `read_only`) and so cannot be
        migrated, which its use needs first."""
        reason, way_out = getattr(error, _READ_ONLY)
        if reason is None:
            return error
        return self.unavailable(f"{reason}, and its tables must first be made or brought up to date, which takes "
                                "writes", f"To use it, {way_out}")

    def pool_exhausted(self) -> DatabaseUnavailableError:
        """The error of a thread that found every connection of the process's pool in use through its wait."""
        return self.unavailable("every connection of this process stayed in use", "Let fewer threads use it at once")

    def pool_stayed_in_use(self, connections: int, wait: float) -> DatabaseUnavailableError:
        """`pool_exhausted` of a pool of at most ``connections`` that a thread waited ``wait`` seconds for."""
        return self.unavailable(f"all {connections} connections of this process stayed in use for {wait:g} seconds",
                                "Let fewer threads use the database at once")

    def held_by_another(self, error: DBAPIError) -> bool:
        """Whether the statement failed only because another connection held what it needed."""
        return False

    def lost_conflict(self, error: BaseException) -> bool:
        """Whether ``error`` is that of a read or write that lost a conflict with another transaction (a
        serialization failure, a deadlock), which runs again, in a new transaction, through the call's wait
        (`outage_wait`): none where transactions take turns."""
        return False

    def refused_by_unseen_record(self, session, error: DBAPIError) -> BaseException:
        """The error to raise where a unique key refused a new record of ``session`` and no record of that
        key can be read there: ``error``, where the session's transaction sees what others committed."""
        return error

    def is_contention(self, error: BaseException) -> bool:
        """Whether ``error`` is the driver's of a statement that another connection held up (`held_by_another`)."""
        return isinstance(error, DBAPIError) and self.held_by_another(error)

    # ------------------------------------------------------------------ schema and records

    @contextlib.contextmanager
    def migration_lock(self, engine: Engine) -> Iterator[Connection]:
        """Held while the database is migrated, so that processes migrating it take turns; the connection
        that the migration makes every definition on (where the store's lock lives on a connection, the
        one holding it)."""
        with engine.connect() as connection:
            yield connection

    def migration_lock_held(self, wait: float) -> DatabaseUnavailableError:
        """The error of a process that waited ``wait`` seconds for another's migration lock."""
        return self.unavailable(f"another process held its migration lock for {wait:g} seconds",
                                "Let that process finish migrating it, or end it if it hangs")

    def clock(self) -> Optional[ColumnElement]:
        """The SQL expression of the current UTC time that ordered records take, or None for this
        process's clock."""
        return None
