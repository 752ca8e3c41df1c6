"""The per-thread sessions of the record store, and the library's read and write transactions.

Where the database lives, its kind of store and its engine are `vaxo.db.engine`'s (their names are
published here too); this module holds what is the same on every store. ``get_session`` returns the
process's scoped session, which hands every thread a session of its own; its first call checks the
database, migrates it and checks it again (a write rolled back), so a database that cannot be opened,
migrated or used raises `DatabaseUnavailableError` then, and the next call tries again (threads that
ask at once wait for the one that does so). A database that takes no writes at all (opened read-only,
on read-only media, a standby) opens for reads, and each write raises with the store's advice (a
server's, once the call's wait for it to take writes is over: a standby may be being promoted).

The library's writes run through `in_write_transaction`: the store prepares the transaction (a SQLite
file takes its write lock as it begins), ``work`` writes, and the transaction commits inside its guard,
so that no failure leaves the session unusable. A write that met a database held by others before its
COMMIT was sent runs again, up to `WRITE_ATTEMPTS` runs, then raises `DatabaseUnavailableError`; a read or
write that lost a conflict with another transaction (`Store.lost_conflict`) runs again after growing,
jittered pauses (from `CONFLICT_PAUSE` up to `CONFLICT_PAUSE_MOST`) through the store's wait. A
COMMIT that failed is judged by what the store can tell of it: a write whose COMMIT went through (or
that had written nothing) succeeds, one whose COMMIT did not runs again, and one whose fate cannot be
learned raises saying so. An interrupt (Ctrl-C) or an exit that comes once the COMMIT was sent is
raised with a note saying whether the write was stored (`write_stored`); one anywhere in a read or a
write ends the transaction the call began and gives the thread a new session. What a write does once its
records are stored (writing identities back, announcing the records) it hands to `after_commit`. Its
reads go through `in_read_transaction`, which ends the transaction the read began, so that a thread
holds no transaction and no connection between calls.

A call rides out a database that it cannot reach, or that takes no writes, for a while (a server that
restarts, a failover): its reads, writes and first use run again, pausing `RECONNECT_WAIT` seconds, then
twice as long each time up to `RECONNECT_WAIT_MOST`, until the store's `outage_wait` (a server's
``timeout``) has passed since it first found the database so; then it raises `DatabaseUnavailableError`
naming that wait. The reads and writes of one call (a library call's outermost read or write, or the
block of `one_call`, such as a scan's start and end) share that wait, and once it is over they fail at
once, so a call waits through one wait however many it has left. Inside `attempting_once` nothing is ridden out.

Writes that could not be stored when they were due (`write_later`: the FAILED record of a scan whose
server went away, or whose start may have been stored) run again before the process's next read or
write that is not part of another one, each once and briefly (see `_write_what_was_left`), and as the
process exits, a `multiprocessing` worker's end included. A child process made by fork starts with no
sessions of its own.
"""
import atexit
import contextlib
import contextvars
import functools
import itertools
import logging
import multiprocessing.util
import os
import threading
import time
from typing import Callable, Dict, Hashable, Iterator, List, Optional, Tuple, TypeVar

from sqlalchemy.exc import DBAPIError, SQLAlchemyError, TimeoutError as PoolTimeout
from sqlalchemy import inspect
from sqlalchemy.orm import Session, make_transient_to_detached, scoped_session, sessionmaker

from vaxo.db.engine import (
    APP_AUTHOR, APP_NAME, SQLITE_DB_PATH, USER_DATA_DIR, get_dsn, get_engine, get_store, store_if_made,
)
from vaxo.db.migrate import migrate
from vaxo.db.models.base import HELD, Base
from vaxo.db.stores import DatabaseUnavailableError, Outcome, Store
from vaxo.db.stores.base import (
    RECONNECT, WRITE_ATTEMPTS, CallWait, GrowingPauses, attempts_once, commit_answered, driver_reason, forget_commit,
    one_call, running_call_wait, sent_commit, takes_no_writes, waiting_at_most, waiting_briefly,
)
from vaxo.db.urls import shown_url

__all__ = [
    "APP_AUTHOR", "APP_NAME", "DatabaseUnavailableError", "SQLITE_DB_PATH", "USER_DATA_DIR", "after_commit",
    "close_session", "database_clock", "get_dsn", "get_engine", "get_session", "get_session_factory",
    "in_read_transaction", "in_write_transaction", "one_call", "shown_url", "write_later", "write_stored",
]

log = logging.getLogger(__name__)

# Seconds before the second run of a call that could not reach its database; each later run waits twice
# as long, up to RECONNECT_WAIT_MOST (and never less than _SHORTEST_PAUSE).
RECONNECT_WAIT = 0.25
RECONNECT_WAIT_MOST = 1.0
_SHORTEST_PAUSE = 0.02
# Seconds before the second run of a read or write that lost a conflict with another transaction; each
# later pause is twice as long, up to CONFLICT_PAUSE_MOST (each drawn between half and one and a half of it).
CONFLICT_PAUSE = 0.01
CONFLICT_PAUSE_MOST = 0.5
# Seconds the store is given to say what became of a write that an interrupt came through as it committed.
INTERRUPTED_QUESTION_WAIT = 5.0

# Set on an interrupt (or an exit) that came through a write: whether the write was stored (None: it could
# not be learned). See `write_stored`.
_STORED = "vaxo_write_stored"
_NOTHING_STORED = "vaxo: nothing of the write was stored"

_Session: Optional[scoped_session] = None
__migrated = False
# Held while the scoped session is made and while the database is migrated.
_opening = threading.RLock()

# Errors of the store that a transaction judges: the driver's, the store's, a pool with no free connection.
_STORE_ERRORS = (DBAPIError, DatabaseUnavailableError, PoolTimeout)

# Set while a write transaction of this thread (context) runs.
_writing: contextvars.ContextVar[bool] = contextvars.ContextVar("vaxo_writing", default=False)
# The actions of the running write transaction that wait for its commit.
_after_commit: contextvars.ContextVar[Optional[List[Callable[[], None]]]] = contextvars.ContextVar(
    "vaxo_after_commit", default=None)
# Set while this thread runs the writes left for later: each gets one run, and none starts them again.
_writing_later: contextvars.ContextVar[bool] = contextvars.ContextVar("vaxo_writing_later", default=False)

# Writes that could not be stored yet, by key (a scan's id): see `write_later`.
_later: Dict[Hashable, Callable[[], None]] = {}
_later_lock = threading.Lock()
# The sessions a child process made by fork inherited: kept unused (their connections are the parent's).
_inherited_sessions: List[Session] = []

Result = TypeVar("Result")


def get_session_factory() -> scoped_session:
    """The process-wide scoped session (one session per thread), made on the first call."""
    global _Session
    if _Session is None:
        with _opening:
            if _Session is None:
                _Session = scoped_session(sessionmaker(bind=get_engine()))
    return _Session


def _without_secrets(call: Callable[..., Result]) -> Callable[..., Result]:
    """``call``, whose store errors leave it without any part of the URL's user information in their
    chains (see `Store.hide_secrets`)."""

    @functools.wraps(call)
    def run(*args, **kwargs):
        try:
            return call(*args, **kwargs)
        except _STORE_ERRORS as error:
            store = store_if_made()
            if store is not None:
                store.hide_secrets(error)
            raise

    return run


@_without_secrets
def get_session() -> scoped_session:
    """Get a valid db session

    A database that cannot be opened, migrated or used (a damaged file, say) raises
    `DatabaseUnavailableError`, naming it and the way out; the next call tries again.
    """
    global __migrated
    scoped = get_session_factory()
    if not __migrated:
        with _opening, one_call():  # one thread migrates; the others wait for it
            if not __migrated:
                _ride_out(lambda: _open_database(scoped), "opening it")
                __migrated = True
    return scoped


def _open_database(scoped: scoped_session) -> None:
    """Check, migrate and check the database again (see `Store.check_server` and `Store.check_usable`); a
    failure removes the thread's session. (An opening that met a connection the server dropped, as the
    server's idle timeout ends a session, runs again: see `_ride_out`.)"""
    store = get_store()
    try:
        _check_and_migrate(store, scoped)
    except DatabaseUnavailableError:
        scoped.remove()
        raise
    except DBAPIError as error:
        scoped.remove()
        if store.is_contention(error):  # held by another program through the wait
            raise store.stayed_unavailable(error, 1) from error
        raise store.unavailable(error.orig if error.orig is not None else error) from error
    except PoolTimeout as error:
        scoped.remove()
        raise store.pool_exhausted() from error


def _check_and_migrate(store: Store, scoped: scoped_session) -> None:
    engine = get_engine()
    store.check_server(engine)
    try:
        migrate(engine, scoped)
    except DatabaseUnavailableError as error:
        if takes_no_writes(error):
            raise store.not_migrated(error) from error
        raise
    store.check_usable(engine, Base.metadata.tables)


def close_session() -> None:
    """Close the calling thread's session; it stays usable afterwards."""
    get_session().close()


def database_clock():
    """The SQL expression of the current UTC time that ordered records take from the database, or None
    where they take this process's clock (see `vaxo.db.stores.base.Store.clock`)."""
    return get_store().clock()


def _raise(store: Store, error: BaseException) -> None:
    """Raise ``error``; a pool that had no free connection as the store names it."""
    if isinstance(error, PoolTimeout):
        raise store.pool_exhausted() from error
    raise error


@contextlib.contextmanager
def _ended_on_failure(session: Session) -> Iterator[None]:
    """Roll the session's transaction back when the block fails, then raise the failure again; an
    interrupt that SQLAlchemy's own checks turned into another error as it went through is raised as
    itself (see `_interrupt_behind`)."""
    try:
        yield
    except BaseException as failure:
        interrupt = _interrupt_behind(failure)
        _roll_back(session, interrupted=interrupt is not None)
        if interrupt is None or interrupt is failure:
            raise
        raise interrupt from None


def _interrupt_behind(failure: BaseException) -> Optional[BaseException]:
    """The interrupt (or exit) that ``failure`` is or came while handling (an assertion of SQLAlchemy's that
    failed in a ``finally`` it left halfway), or None."""
    seen = set()
    while failure is not None and id(failure) not in seen:
        if not isinstance(failure, Exception):
            return failure
        seen.add(id(failure))
        failure = failure.__context__
    return None


def _roll_back(session: Session, interrupted: bool = False) -> None:
    """End the session's transaction, whatever state a failure left it in (a failed COMMIT leaves it
    "prepared"); a rollback that fails too (its connection lost) ends it all the same. An interrupt may
    have left SQLAlchemy's bookkeeping halfway (a transaction committed but not closed, say), where a
    rollback is refused or fails: the session's connections are then discarded (`Session.invalidate`,
    which ends their transactions in the database) and the session starts afresh."""
    try:
        session.rollback()
    except (SQLAlchemyError, DatabaseUnavailableError) as error:
        log.debug("The rollback after a failure failed too: %s", error)
    except Exception:
        if not interrupted:
            raise
    if interrupted and session.in_transaction():
        _close(session)


def _close(session: Session) -> None:
    """Close ``session``, whatever state an interrupt left its bookkeeping in: where SQLAlchemy refuses to
    close it, its connections are discarded (`Session.invalidate`), and the database ends their
    transactions."""
    try:
        session.close()
    except Exception as error:
        log.debug("A session that an interrupt came through could not be closed: %s", error)
        session.invalidate()


def _renew(session: Session) -> None:
    """Close the thread's ``session``, which an interrupt came through, and give the thread a new one: the
    interrupt may have left SQLAlchemy's bookkeeping halfway (a block of its left without its end), so
    that the session would refuse every later use."""
    try:
        _close(session)
    finally:
        if session is _thread_session():
            _Session.registry.clear()


def _call_wait() -> CallWait:
    """The wait of the running call (a wait of its own for a use outside one)."""
    return running_call_wait() or CallWait()


def _pause_after(wait: CallWait, attempt: int) -> Optional[float]:
    """The seconds to pause after the ``attempt``-th failed run of a call that could not use its database,
    never past its wait; None once the wait is over."""
    left = wait.left()
    if left <= 0:
        return None
    return min(max(RECONNECT_WAIT, _SHORTEST_PAUSE) * 2 ** min(attempt - 1, 16), RECONNECT_WAIT_MOST, left)


def _waits_out(store: Store, error: BaseException) -> bool:
    """Whether ``error`` is a database's that a call waits out: it could not be reached, or took no writes
    (and the thread is not `attempting_once`)."""
    return (isinstance(error, DatabaseUnavailableError) and error.retry == RECONNECT and store.outage_wait() > 0
            and not attempts_once())


def _pause_or_give_up(store: Store, error: DatabaseUnavailableError, attempt: int, doing: str) -> None:
    """After the ``attempt``-th run of the call's ``doing`` failed with ``error``, of a database that the
    call waits out: pause before the next run, or raise once the call's wait is over."""
    wait = _call_wait()
    wait.unusable(store.outage_wait(), error)
    pause = _pause_after(wait, attempt)
    if pause is None:
        raise wait.give_up(store.outlasted(wait.first, error, wait.bound)) from error
    log.info("The database server %s %s: %s again (run %d, for up to %.3g s more)", store.name(),
             "takes no writes yet" if takes_no_writes(error) else "could not be reached", doing, attempt + 1,
             wait.left())
    time.sleep(pause)


def _ride_out(run: Callable[[], Result], doing: str) -> Result:
    """``run``, run again while it fails with an error of a database that the call waits out (see
    `_pause_or_give_up`), or after it lost a conflict with another transaction (see `_pause_after_conflict`)."""
    store = get_store()
    conflicts = _conflict_pauses(store)
    for attempt in itertools.count(1):
        _call_wait().check()
        try:
            result = run()
        except _STORE_ERRORS as error:
            if store.lost_conflict(error) and not attempts_once():
                _pause_after_conflict(store, error, attempt, conflicts)
                continue
            if not _waits_out(store, error):
                raise
            _pause_or_give_up(store, error, attempt, doing)
            continue
        _call_wait().usable()
        return result
    raise AssertionError("unreachable: the loop returns or raises")


def _conflict_pauses(store: Store) -> GrowingPauses:
    """The pauses of one read or write between its runs after conflicts lost to other transactions."""
    return GrowingPauses(store.outage_wait(), CONFLICT_PAUSE, CONFLICT_PAUSE_MOST)


def _pause_after_conflict(store: Store, error: BaseException, attempt: int, conflicts: GrowingPauses) -> None:
    """After the ``attempt``-th run of a read or write lost a conflict with another transaction (``error``):
    pause before the next run, or raise once the store's wait is over since the first one lost."""
    pause = conflicts.next()
    if pause is None:
        final = store.stayed_unavailable(error, attempt)
        if final is error:
            raise error
        raise final from error
    log.info("Another transaction of %s won a conflict with this one: running it again (run %d)", store.name(),
             attempt + 1)
    time.sleep(pause)


def _outcome(store: Store, sent) -> Outcome:
    """What became of the failed COMMIT ``sent``: the store is asked again, after pauses, while it cannot
    tell, until the call's wait is over (it is asked once at least)."""
    wait = _call_wait()
    for attempt in itertools.count(1):
        outcome = store.outcome_of(sent)
        if outcome is not Outcome.UNKNOWN:  # (another server stays another)
            return outcome
        wait.unusable(store.outage_wait())
        pause = _pause_after(wait, attempt)
        if pause is None:
            return outcome
        time.sleep(pause)
    raise AssertionError("unreachable: the loop returns")


def _commit(store: Store, session: Session, may_run_again: bool) -> Optional[BaseException]:
    """Commit the session's transaction inside its guard: None when what it wrote is kept, the error
    when nothing of it is and the write may run again (``may_run_again`` and the store allowing it);
    any other failure is raised. The records of a transaction kept although its COMMIT failed are the
    stored ones again (see `_keep`)."""
    forget_commit()
    held: List[object] = []
    try:
        with _ended_on_failure(session):
            session.flush()
            held = list(session.identity_map.values())
            session.commit()
        return None
    except BaseException as error:
        if not isinstance(error, _STORE_ERRORS):
            if not isinstance(error, Exception):  # an interrupt or an exit
                _say_what_was_stored(store, session, held, error)
            raise
        outcome = _outcome(store, sent_commit())
        if outcome is Outcome.KEPT:
            log.debug("The COMMIT to %s failed after the database kept the transaction: %s", store.name(), error)
            _keep(session, held)
            return None
        if outcome in (Outcome.ELSEWHERE, Outcome.UNKNOWN, Outcome.UNCONFIRMED):
            unknown = _fate_unknown(store, error, outcome)
            if outcome is Outcome.UNKNOWN:  # through the call's wait
                _call_wait().give_up(unknown)
            raise unknown from error
        if may_run_again and store.may_write_again(error):
            return error
        _raise(store, error)


def _fate_unknown(store: Store, error: BaseException, outcome: Outcome) -> DatabaseUnavailableError:
    """The error of a write whose COMMIT failed with ``error`` and whose fate the store could not learn, or
    that its server committed while its synchronous standby had not confirmed it."""
    way_out = None
    if outcome is Outcome.UNCONFIRMED:
        reason = (f"{driver_reason(error)}; the write is committed on the server, but not yet on its synchronous "
                  "standby, which had not confirmed it: a failover before the standby receives it would lose it")
        way_out = ("Bring the standby back, or let the server's administrator name in its synchronous_standby_names "
                   "the standbys that run")
    elif outcome is Outcome.ELSEWHERE:
        reason = (f"{driver_reason(error)}; then another server answered than the one that ran the write (a "
                  "failover, or a restart of the server, which may undo what had not reached its disk), so "
                  "whether the write was stored could not be learned")
    else:
        wait = _call_wait()
        through = f" through this call's wait of {wait.bound:g} seconds" if wait.bound else ""
        reason = (f"{driver_reason(error)}; whether the database committed the write before that could not be "
                  f"learned{through}")
    unknown = store.unavailable(reason, way_out)
    unknown.maybe_stored = True
    return unknown


def _say_what_was_stored(store: Store, session: Session, held: List[object], interrupt: BaseException) -> None:
    """Note on ``interrupt`` (an interrupt or an exit that came as a write committed) whether the write was
    stored: a COMMIT the database answered was; one sent but not answered is asked after, briefly (one not
    sent stored nothing, which `in_write_transaction` notes). The records of a write that was stored are the
    stored ones again (see `_keep`)."""
    sent = sent_commit()
    if sent is None or not sent.wrote:
        return
    if commit_answered():
        outcome = Outcome.KEPT
    else:
        with waiting_briefly(), waiting_at_most(INTERRUPTED_QUESTION_WAIT):
            outcome = store.outcome_of(sent)
    if outcome is Outcome.KEPT:
        _keep(session, held)
        _note_stored(interrupt, True, f"vaxo: the write was stored in {store.name()} before the interrupt")
    elif outcome is Outcome.LOST:
        _note_stored(interrupt, False, _NOTHING_STORED)
    elif outcome is Outcome.UNCONFIRMED:
        _note_stored(interrupt, None, f"vaxo: the write was committed in {store.name()} before the interrupt, but "
                                      "not yet on its synchronous standby")
    else:
        _note_stored(interrupt, None, f"vaxo: whether the write was stored in {store.name()} before the "
                                      "interrupt could not be learned")


def _note_stored(interrupt: BaseException, stored: Optional[bool], note: str) -> None:
    setattr(interrupt, _STORED, stored)
    interrupt.add_note(note)


def write_stored(interrupt: BaseException) -> Optional[bool]:
    """Whether the write that ``interrupt`` (an interrupt or an exit) came through was stored before it:
    True, False (also where it came before the write's COMMIT was sent, or through no write), or None
    where that could not be learned."""
    return getattr(interrupt, _STORED, False)


def _keep(session: Session, held: List[object]) -> None:
    """After the rollback that ended a transaction the database kept: the records it added, which the
    rollback made new again, are the stored ones (as after a commit, every record is read back when next
    used), so that no later flush inserts them a second time. The session's transaction that taking them
    back began is ended (it holds no connection, and the records no change), so the thread holds none."""
    added = [record for record in held if inspect(record).transient]
    for record in added:
        make_transient_to_detached(record)
    for record in added:
        session.add(record)
    session.commit()  # sends nothing: it expires every record, to be read back when next used


@contextlib.contextmanager
def _holding(session: Session) -> Iterator[None]:
    """Mark the session's transaction as one of the library's while the block runs (see `HELD`)."""
    held = session.info.get(HELD)
    session.info[HELD] = True
    try:
        yield
    finally:
        if held is None:
            session.info.pop(HELD, None)


def in_read_transaction(read: Callable[..., Result]) -> Callable[..., Result]:
    """Run ``read`` (which reads in the thread's session) and end the transaction it began, so that
    the thread holds no transaction afterwards; a transaction open before it stays open. A read that
    could not reach the database runs again through the call's wait (see the module's description). A
    read, like a write, runs in a copy of the thread's context: an interrupt leaves none of its settings."""

    @functools.wraps(read)
    def run(*args, **kwargs):
        return contextvars.copy_context().run(_read_call, read, args, kwargs)

    return _without_secrets(run)


def _read_call(read, args, kwargs):
    open_before = _transaction_open()
    try:
        with one_call():
            session = get_session()()  # this thread's own session
            if not _writing.get() and not session.in_transaction():
                _write_what_was_left()
            store = get_store()
            with store.turn(), _holding(session):
                if session.in_transaction():
                    return read(*args, **kwargs)
                return _ride_out(lambda: _read_and_commit(store, session, read, args, kwargs), "reading")
    except BaseException as failure:
        _after_interrupt(failure, open_before, noting=False)
        raise


def _read_and_commit(store: Store, session: Session, read, args, kwargs):
    """One run of a read and its COMMIT, which keeps what the read stored on its way (a dataset's chart
    summary): a COMMIT that lost a conflict with another transaction kept nothing, and the read runs again."""
    result = _read_once(store, session, read, args, kwargs)
    error = _commit(store, session, may_run_again=True)
    if error is None:
        return result
    if store.lost_conflict(error):
        raise error
    _raise(store, error)


def _read_once(store: Store, session: Session, read, args, kwargs):
    try:
        with _ended_on_failure(session):
            return read(*args, **kwargs)
    except PoolTimeout as error:
        _raise(store, error)


def in_write_transaction(work: Callable[..., Result]) -> Callable[..., Result]:
    """Run ``work`` (which writes in the thread's session) as a write transaction, committed when it
    returns; see the module's description. Inside another write transaction ``work`` is part of that
    one. The actions ``work`` handed to `after_commit` run once the commit went through."""

    @functools.wraps(work)
    def run(*args, **kwargs):
        if _writing.get():
            return work(*args, **kwargs)
        context = contextvars.copy_context()
        try:
            return context.run(_write_call, work, args, kwargs)
        except BaseException as failure:
            # One that no guard noted came before the COMMIT was sent (at the first lines, before the guard).
            if not isinstance(failure, Exception) and not hasattr(failure, _STORED):
                sent = context.run(sent_commit)
                if sent is None or not sent.wrote:
                    _note_stored(failure, False, _NOTHING_STORED)
            raise

    return _without_secrets(run)


def _write_call(work, args, kwargs):
    open_before = _transaction_open()
    forget_commit()  # (a COMMIT noted before is another write's)
    try:
        with one_call():
            session = get_session()()  # this thread's own session
            if not session.in_transaction():
                _write_what_was_left()
            store = get_store()
            _writing.set(True)
            with store.turn(), _holding(session):
                result, actions = _run_write(store, session, work, args, kwargs)
            _writing.set(False)
            _run_after_commit(store, actions)
            return result
    except BaseException as failure:
        _after_interrupt(failure, open_before, noting=True)
        raise


def _thread_session() -> Optional[Session]:
    """The calling thread's session, where it has one."""
    if _Session is None or not _Session.registry.has():
        return None
    return _Session.registry()


def _transaction_open() -> bool:
    session = _thread_session()
    return session is not None and session.in_transaction()


def _after_interrupt(failure: BaseException, open_before: bool, noting: bool) -> None:
    """After ``failure`` ended a call's outermost read or write: where it is an interrupt (or an exit),
    which may come anywhere, the lines between the guards of the call's parts included, the transaction
    the call began is ended, with ``noting`` the interrupt says whether the write was stored
    (`write_stored`), as one that came through the COMMIT does, and the thread gets a new session (see
    `_renew`). The call ran in a copy of the thread's context, so that no setting of its is left behind."""
    if isinstance(failure, Exception):
        return
    session, store = _thread_session(), store_if_made()
    if session is None or open_before:
        return
    _roll_back(session, interrupted=True)
    if noting and store is not None and not hasattr(failure, _STORED):
        _say_what_was_stored(store, session, [], failure)
    _renew(session)


def _run_write(store: Store, session: Session, work, args, kwargs) -> Tuple[object, List[Callable[[], None]]]:
    """Run ``work`` and commit, again while the store says a failed run may run again (a write left for
    later runs once); the result and the actions that wait for the commit."""
    wait = _call_wait()
    once = _writing_later.get()
    conflicts = _conflict_pauses(store)
    for attempt in itertools.count(1):
        wait.check()
        actions: List[Callable[[], None]] = []
        waiting = _after_commit.set(actions)
        try:
            done, result = _write_once(store, session, work, args, kwargs)
        finally:
            _after_commit.reset(waiting)
        if done:
            wait.usable()
            return result, actions
        _before_writing_again(store, result, attempt, once, conflicts)
    raise AssertionError("unreachable: the loop returns or raises")


def _write_once(store: Store, session: Session, work, args, kwargs) -> Tuple[bool, object]:
    """One run of a write: (True, its result) once committed, or (False, the error) when it may run again."""
    forget_commit()
    try:
        with _ended_on_failure(session):
            store.begin_write(session)
            result = work(*args, **kwargs)
    except _STORE_ERRORS as error:
        # A COMMIT sent meanwhile (a record the work committed on its way) may have kept something.
        if sent_commit() is None and store.may_write_again(error):
            return False, error
        _raise(store, error)
    error = _commit(store, session, may_run_again=sent_commit() is None)
    if error is None:
        return True, result
    return False, error


def _before_writing_again(store: Store, error: BaseException, attempt: int, once: bool,
                          conflicts: GrowingPauses) -> None:
    """Before the next run of a write whose ``attempt``-th run failed with ``error``: wait out a database
    that could not be reached (see `_pause_or_give_up`), pause after a conflict lost to another transaction
    (see `_pause_after_conflict`), or log the run after another writer held the database; raise when the
    write may not run again (its ``once``, or its last run)."""
    if store.lost_conflict(error) and not once and not attempts_once():
        _pause_after_conflict(store, error, attempt, conflicts)
        return
    if _waits_out(store, error):
        if not once:
            _pause_or_give_up(store, error, attempt, "writing")
            return
        _call_wait().unusable(store.outage_wait(), error)  # the call's own reads and writes wait no longer
    if once or attempt >= WRITE_ATTEMPTS:
        final = store.stayed_unavailable(error, attempt)
        if final is error:
            raise error
        raise final from error
    log.info("The database %s stayed locked by another writer: writing again (run %d of %d)",
             store.name(), attempt + 1, WRITE_ATTEMPTS)


def after_commit(action: Callable[[], None]) -> None:
    """Run ``action`` once the write transaction that runs now has committed (at once outside one); it
    is dropped when the write fails, and runs once however often the write ran."""
    actions = _after_commit.get()
    if actions is None:
        action()
    else:
        actions.append(action)


def _run_after_commit(store: Store, actions: List[Callable[[], None]]) -> None:
    """Run the actions of a committed write. The records are stored: a database that fails an action
    (the announcement's push reads the records again) is logged, not raised; an interrupt is raised
    saying that the write was stored."""
    for action in actions:
        try:
            action()
        except DatabaseUnavailableError as error:
            log.warning("Stored in %s, but what follows the commit failed: %s", store.name(), error)
        except BaseException as error:
            if not isinstance(error, Exception) and not hasattr(error, _STORED):
                _note_stored(error, True, f"vaxo: the write was stored in {store.name()} before the interrupt")
            raise


# ------------------------------------------------------------------ writes left for later


def write_later(key: Hashable, write: Callable[[], None]) -> None:
    """Keep ``write`` (a write transaction that failed now) to run before the process's next read or write
    that is not part of another one, and as the process exits; a later write of the same ``key`` replaces it."""
    with _later_lock:
        _later[key] = write


def _write_what_was_left(briefly: bool = True) -> None:
    """Run the writes left for later, each once, waiting for other writers' locks only ``briefly``; while
    the database cannot be used, the first that fails keeps itself and the rest for the next time (each
    further one would wait as long), and a write that fails otherwise (a fault of its data) is dropped."""
    if not _later or _writing_later.get():
        return
    with _later_lock:
        left = dict(_later)
        _later.clear()
    running = _writing_later.set(True)
    try:
        with waiting_briefly() if briefly else contextlib.nullcontext():
            _write_each(left)
    finally:
        _writing_later.reset(running)


def _write_each(left: Dict[Hashable, Callable[[], None]]) -> None:
    for key, write in list(left.items()):
        try:
            write()
        except _STORE_ERRORS as error:
            log.info("A write left for later (%s) could not be stored yet: %s", key, get_store().reason_text(error))
            with _later_lock:
                for waiting, kept in left.items():
                    _later.setdefault(waiting, kept)
            return
        except Exception:
            log.warning("A write left for later (%s) failed, and is dropped", key, exc_info=True)
        del left[key]


def _write_what_was_left_at_exit() -> None:
    _write_what_was_left(briefly=False)
    if _later:
        log.warning("%d writes left for later could not be stored before the process ended", len(_later))


atexit.register(_write_what_was_left_at_exit)


class _WorkerExit:
    """Held by `multiprocessing`'s registry of what runs in each new worker process (it keeps weak references)."""


_worker_exit = _WorkerExit()


def _at_worker_exit(_worker: _WorkerExit) -> None:
    # A multiprocessing worker ends with os._exit, which runs the worker's finalizers but not atexit's.
    multiprocessing.util.Finalize(None, _write_what_was_left_at_exit, exitpriority=10)


multiprocessing.util.register_after_fork(_worker_exit, _at_worker_exit)
if multiprocessing.parent_process() is not None:  # loaded in a worker that runs already
    _at_worker_exit(_worker_exit)


def _leave_inherited_sessions() -> None:
    """In a child process made by fork: the sessions, the writes left for later and the module's locks are
    the parent's."""
    global _later_lock, _opening
    _later_lock = threading.Lock()
    _opening = threading.RLock()
    _later.clear()
    if _Session is not None and _Session.registry.has():
        _inherited_sessions.append(_Session.registry())
        _Session.registry.clear()


os.register_at_fork(after_in_child=_leave_inherited_sessions)
