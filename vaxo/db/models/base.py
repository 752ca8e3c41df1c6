"""The one declarative base of every record class, and the record time stamps.

Every record class derives from ``Base`` directly, so ``Base.metadata`` is the
whole schema of the local database and relations can name their targets by
class-name text resolved in its registry. Time stamps are date-times without
zone: ``utcnow`` gives UTC (``created`` at insert, ``modified`` on update),
``localnow`` the local wall-clock time of the two charting tables. Text keys are
short unique identifiers from shortuuid, drawn when a row is first flushed.
Records named by a unique key are added through ``add_or_find``, so sessions of several
processes that add the same key together end up with the one stored row. A record helper that
commits its work does so through ``commit_unless_held``: inside one of the library's read or write
transactions (`HELD` in the session's ``info``), that transaction commits it, whole.
"""
from datetime import datetime, timezone

import shortuuid
from typing import Callable, Optional, TypeVar

from sqlalchemy import Column
from sqlalchemy.exc import IntegrityError
from sqlalchemy.orm import Session, declarative_base

from vaxo.db.stores.base import store_that_made

from .columns import StoredText

Base = declarative_base()


def utcnow() -> datetime:
    """The current UTC time as a date-time without zone."""
    return datetime.now(timezone.utc).replace(tzinfo=None)


def localnow() -> datetime:
    """The current local time as a date-time without zone."""
    return datetime.now()


def new_id() -> str:
    """A new short unique identifier, the default of every text key."""
    return shortuuid.uuid()


def short_id_column(**kwargs) -> Column:
    """The text primary key ``id`` whose default is a new short identifier."""
    return Column(StoredText, primary_key=True, default=new_id, **kwargs)


# The key of a session's ``info`` set while one of the library's read or write transactions runs in it.
HELD = "vaxo_transaction_held"


def commit_unless_held(session: Session) -> None:
    """Commit the session's transaction, unless one of the library's transactions holds it: a commit
    in the middle of that one would store part of it, and leave the rest outside its lock."""
    if not session.info.get(HELD):
        session.commit()


Keyed = TypeVar("Keyed")


def add_or_find(session: Session, make: Callable[[], Keyed], find: Callable[[], Optional[Keyed]]) -> Keyed:
    """Add the record ``make()`` builds and flush it under a savepoint; the stored record ``find()``
    gives instead when a unique key refuses the new one because another session stored that key
    meanwhile (one that the transaction cannot see yet makes the write run again, see `raise_unless_seen`).

    The savepoint keeps the caller's other pending work when the insert is refused. The record is
    built inside the savepoint, so that relations it sets to stored records are flushed with it;
    ``make`` must not read the database: on SQLite a read there would make the insert fail at
    once, instead of waiting, when another process writes meanwhile.
    """
    try:
        with session.begin_nested():
            record = make()
            session.add(record)
    except IntegrityError as error:
        stored = find()
        if stored is None:
            raise_unless_seen(session, error)
        return stored
    return record


def raise_unless_seen(session: Session, error: IntegrityError) -> None:
    """Raise ``error``, a unique key's refusal of a new record of ``session`` whose stored holder cannot be read
    there, unless the store takes it for a conflict lost to a transaction that committed the holder after
    this one began: then the store's error, with which the write runs again (see
    `vaxo.db.stores.base.Store.refused_by_unseen_record`)."""
    refusal = store_that_made(session.get_bind()).refused_by_unseen_record(session, error)
    if refusal is error:
        raise error
    raise refusal from error
