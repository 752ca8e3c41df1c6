"""Define which migrations have been applied to this database.

One row per migration file that counts as applied, keyed by the file name.
"""
from sqlalchemy import TIMESTAMP, Column, String

from .base import Base, utcnow


class Migration(Base):
    """Define which migrations have been applied to this database"""

    __tablename__ = "migration"

    name = Column(String, primary_key=True)
    date = Column(TIMESTAMP, default=utcnow)
