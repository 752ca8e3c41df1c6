"""Recorded datasets and the configuration in force when each was recorded.

A data row is one dataset name, overall checksum (``hash``, lowercase
hexadecimal text) and ``fields``: the JSON text of the list of the names of the
columns the checksum reads, since a checksum ignores column names. The database
keeps one row per name, checksum and fields; rows stored before the fields were
kept have none, and stay one per name and checksum. Derived rows (feature
profiles) are keyed by the checksum, so two data rows of one checksum share them. ``dataconfig.data_id`` is text
although ``data.id`` is an integer: the row number is stored as decimal text.
"""
from sqlalchemy import JSON, Column, ForeignKey, Index, Integer, String, text
from sqlalchemy.orm import relationship

from .base import Base, short_id_column

# Rows stored before the field names were kept.
WITHOUT_FIELDS = "fields IS NULL"


class Data(Base):
    """A recorded dataset"""

    __tablename__ = "data"
    # One row per name, checksum and field names; of the rows without field names, one per name and checksum.
    __table_args__ = (
        Index("ix_data_name_hash_fields", "name", "hash", "fields", unique=True),
        Index("ix_data_name_hash", "name", "hash", unique=True,
              sqlite_where=text(WITHOUT_FIELDS), postgresql_where=text(WITHOUT_FIELDS)),
    )

    id = Column(Integer, primary_key=True, autoincrement=True)
    name = Column(String)
    hash = Column(String)
    fields = Column(String)

    feature_profiles = relationship("DataFeatureProfile", backref="data")
    config = relationship("DataConfig", back_populates="data", uselist=False)


class DataConfig(Base):
    """The configuration in force when a dataset was recorded"""

    __tablename__ = "dataconfig"

    id = short_id_column()
    data_id = Column(String, ForeignKey("data.id"))
    config_details = Column(JSON)

    data = relationship("Data", back_populates="config")
