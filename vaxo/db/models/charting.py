"""Derived records of a dataset checksum: feature profiles and chart summaries.

Profiles are made once per overall checksum, chart summaries once per checksum
and summarised field names; their ``created`` takes the local wall-clock time,
not UTC. A chart summary holds the checksum as a plain value with no reference,
so reading it never touches the data rows, and its ``fields``: the JSON text of
the list of its summary's keys. A profile's ``hash`` names a checksum, which several data rows may
share, so it refers to them without a database reference. The database keeps one summary per checksum and
fields; summaries stored before the fields were kept have none, and their keys
stand for them.
"""
from sqlalchemy import JSON, TIMESTAMP, Column, Integer

from .base import Base, localnow
from .columns import StoredFloat, StoredText, unique_key


class DataFeatureProfile(Base):
    """Record data profile for a feature in a dataset"""

    __tablename__ = "datafeatureprofile"

    id = Column(Integer, primary_key=True)
    hash = Column(StoredText)
    created = Column(TIMESTAMP, default=localnow)
    feature = Column(StoredText)
    condition = Column(StoredText)
    type = Column(Integer)
    distinct_values = Column(Integer)
    maximum_value = Column(StoredFloat)
    minimum_value = Column(StoredFloat)
    num_missing_values = Column(Integer, default=0)
    percentage_missing_values = Column(StoredFloat, default=0.0)


class ChartSubmission(Base):
    """Record whether chart summary data has been submitted for a given dataset"""

    __tablename__ = "chartsubmission"

    id = Column(Integer, primary_key=True)
    hash = Column(StoredText, index=True)
    created = Column(TIMESTAMP, default=localnow)
    summary = Column(JSON)
    fields = Column(StoredText)


# A checksum ignores column names: one summary per checksum and summarised names.
unique_key(ChartSubmission.__table__, "ix_chartsubmission_hash_fields", ["hash", "fields"], long_texts=["fields"])
