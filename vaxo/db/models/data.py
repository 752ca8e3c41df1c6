"""Recorded datasets and the configuration in force when each was recorded.

A data row is one dataset name, overall checksum (``hash``, lowercase
hexadecimal text) and ``fields``: the JSON text of the list of the names of the
columns the checksum reads, since a checksum ignores column names. The database
keeps one row per name, checksum and fields; rows stored before the fields were
kept have none, and stay one per name and checksum. Derived rows (feature
profiles) are keyed by the checksum, so two data rows of one checksum share them.
``dataconfig.data_id`` reads back as text although ``data.id`` is an integer: SQLite files
store the row number as decimal text, other databases as the integer it refers to.
"""
from sqlalchemy import JSON, Column, ForeignKey, Integer
from sqlalchemy.orm import backref, relationship

from .base import Base, short_id_column
from .columns import RowNumberText, StoredText, unique_key

# Rows stored before the field names were kept.
WITHOUT_FIELDS = "fields IS NULL"


class Data(Base):
    """A recorded dataset"""

    __tablename__ = "data"

    id = Column(Integer, primary_key=True, autoincrement=True)
    name = Column(StoredText)
    hash = Column(StoredText)
    fields = Column(StoredText)

    # Profiles belong to a checksum, not to one row: read through it, written on their own.
    feature_profiles = relationship(
        "DataFeatureProfile", primaryjoin="Data.hash == foreign(DataFeatureProfile.hash)", viewonly=True,
        backref=backref("data", viewonly=True),
    )
    config = relationship("DataConfig", back_populates="data", uselist=False)


# One row per name, checksum and field names; of the rows without field names, one per name and checksum.
unique_key(Data.__table__, "ix_data_name_hash_fields", ["name", "hash", "fields"], long_texts=["name", "fields"])
unique_key(Data.__table__, "ix_data_name_hash", ["name", "hash"], long_texts=["name"], where=WITHOUT_FIELDS)


class DataConfig(Base):
    """The configuration in force when a dataset was recorded"""

    __tablename__ = "dataconfig"

    id = short_id_column()
    data_id = Column(RowNumberText, ForeignKey("data.id"))
    config_details = Column(JSON)

    data = relationship("Data", back_populates="config")
