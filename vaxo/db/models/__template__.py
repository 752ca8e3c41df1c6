"""Blank Template for new models.

Copy this module to declare a new record. A record class takes the plain
singular name of the thing it stores (``Model``, not ``ModelRecord``), which
is also the text by which relations name it; the table name is the plain
lower-case word. Code that also handles a user-facing class of the same name
imports the record under an alias with the suffix ``Record``. A record joins
the schema only through its import in ``vaxo.db.models``; nothing imports
this template, so its table is not part of the schema.
"""
from sqlalchemy import TIMESTAMP, Column, Integer, String

from .base import Base, utcnow


class Template(Base):
    """A blank record."""

    __tablename__ = "template"

    id = Column(Integer, primary_key=True)
    name = Column(String)
    created = Column(TIMESTAMP, default=utcnow)
    modified = Column(TIMESTAMP, onupdate=utcnow)
