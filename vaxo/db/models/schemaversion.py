"""Define the database schema version.

The legacy way of tracking a schema: a row marks every numbered migration file
up to its ``version`` as applied. The library only reads this table.
"""
from sqlalchemy import Column, Integer

from .base import Base


class SchemaVersion(Base):
    """The schema number of a database migrated under the older scheme"""

    __tablename__ = "schema_version"

    version = Column(Integer, primary_key=True)

    def __repr__(self) -> str:
        return f"<VAXO:Schema version {self.version}>"
