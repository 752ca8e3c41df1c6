"""Derived records of a dataset checksum: feature profiles and chart summaries.

Both are made once per overall checksum; their ``created`` takes the local
wall-clock time, not UTC. A chart summary holds the checksum as a plain value
with no reference, so reading it never touches the data rows; the database
keeps one summary per checksum.
"""
from sqlalchemy import JSON, TIMESTAMP, Column, Float, ForeignKey, Integer, String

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

    id = Column(Integer, primary_key=True)
    # One summary per checksum, kept by the unique index "ix_chartsubmission_hash".
    hash = Column(String, unique=True, index=True)
    created = Column(TIMESTAMP, default=localnow)
    summary = Column(JSON)
