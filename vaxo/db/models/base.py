"""The one declarative base of every record class, and the record time stamps.

Every record class derives from ``Base`` directly, so ``Base.metadata`` is the
whole schema of the local database and relations can name their targets by
class-name text resolved in its registry. Time stamps are date-times without
zone: ``utcnow`` gives UTC (``created`` at insert, ``modified`` on update),
``localnow`` the local wall-clock time of the two charting tables. Text keys are
short unique identifiers from shortuuid, drawn when a row is first flushed.
"""
from datetime import datetime, timezone

import shortuuid
from sqlalchemy import Column, String
from sqlalchemy.orm import declarative_base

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
    return Column(String, primary_key=True, default=new_id, **kwargs)
