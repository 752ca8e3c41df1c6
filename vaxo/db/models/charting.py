"""Derived records of a dataset checksum: feature profiles and chart summaries.

Profiles are made once per overall checksum, chart summaries once per checksum
and summarised field names; their ``created`` takes the local wall-clock time,
not UTC. A chart summary holds the checksum as a plain value with no reference,
so reading it never touches the data rows, and its ``fields``: the JSON text of
the list of its summary's keys. The database keeps one summary per checksum and
fields; summaries stored before the fields were kept have none, and their keys
stand for them.
"""
from sqlalchemy import JSON, TIMESTAMP, Column, Float, ForeignKey, Index, Integer, String

from .base import Base, localnow


class DataFeatureProfile(Base):
    """Record data profile for a feature in a dataset"""

    __tablename__ = "datafeatureprofile"

    id = Column(Integer, primary_key=True)
    hash = Column(String, ForeignKey("data.hash"))
    created = Column(TIMESTAMP, default=localnow)
    feature = Column(String)
    condition = Column(String)
    type = Column(Integer)
    distinct_values = Column(Integer)
    maximum_value = Column(Float)
    minimum_value = Column(Float)
    num_missing_values = Column(Integer, default=0)
    percentage_missing_values = Column(Float, default=0.0)


class ChartSubmission(Base):
    """Record whether chart summary data has been submitted for a given dataset"""

    __tablename__ = "chartsubmission"
    # A checksum ignores column names: one summary per checksum and summarised names.
    __table_args__ = (Index("ix_chartsubmission_hash_fields", "hash", "fields", unique=True),)

    id = Column(Integer, primary_key=True)
    hash = Column(String, index=True)
    created = Column(TIMESTAMP, default=localnow)
    summary = Column(JSON)
    fields = Column(String)
