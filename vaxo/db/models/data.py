"""Recorded datasets and the configuration in force when each was recorded.

A data row is one dataset name and overall checksum (``hash``, lowercase
hexadecimal text); the database keeps one row per pair. Derived rows (feature profiles) are keyed by the checksum,
so two data rows of one checksum share them. ``dataconfig.data_id`` is text
although ``data.id`` is an integer: the row number is stored as decimal text.
"""
from sqlalchemy import JSON, Column, ForeignKey, Index, Integer, String
from sqlalchemy.orm import relationship

from .base import Base, short_id_column


class Data(Base):
    """A recorded dataset"""

    __tablename__ = "data"
    # One row per name and checksum.
    __table_args__ = (Index("ix_data_name_hash", "name", "hash", unique=True),)

    id = Column(Integer, primary_key=True, autoincrement=True)
    name = Column(String)
    hash = Column(String)

    feature_profiles = relationship("DataFeatureProfile", backref="data")
    config = relationship("DataConfig", back_populates="data", uselist=False)


class DataConfig(Base):
    """The configuration in force when a dataset was recorded"""

    __tablename__ = "dataconfig"

    id = short_id_column()
    data_id = Column(String, ForeignKey("data.id"))
    config_details = Column(JSON)

    data = relationship("Data", back_populates="config")
