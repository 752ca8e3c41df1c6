"""Blank Template for new models.

Copy this module to declare a new record. Record classes carry the suffix
``Record`` (``ModelRecord``, not ``Model``), which tells them from the
user-facing classes of the same name; the table name stays the plain
lower-case word. ``vaxo.db.models`` exports each record under its plain name
as well, and a record joins the schema only through its import there.
Nothing imports this template, so its table is not part of the schema.
"""
from sqlalchemy import TIMESTAMP, Column, Integer, String

from .base import Base, utcnow


class TemplateRecord(Base):
    """A blank record."""

    __tablename__ = "template"

    id = Column(Integer, primary_key=True)
    name = Column(String)
    created = Column(TIMESTAMP, default=utcnow)
    modified = Column(TIMESTAMP, onupdate=utcnow)
