"""Define which migrations have been applied to this database.

One row per migration file that counts as applied, keyed by the file name.
"""
from sqlalchemy import TIMESTAMP, Column

from .base import Base, utcnow
from .columns import StoredText


class Migration(Base):
    """Define which migrations have been applied to this database"""

    __tablename__ = "migration"

    name = Column(StoredText, primary_key=True)
    date = Column(TIMESTAMP, default=utcnow)
