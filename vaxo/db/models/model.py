"""Model record representing a users model.

A row is one model a snapshot used, told apart by the wrapper kind
(``architecture``) and the model's label; the database keeps one row per pair.
"""
from sqlalchemy import TIMESTAMP, Column, Index, String

from .base import Base, short_id_column, utcnow


class Model(Base):
    """Model record representing a users model"""

    __tablename__ = "model"
    __table_args__ = (Index("ix_model_architecture_label", "architecture", "label", unique=True),)

    id = short_id_column()
    architecture = Column(String)
    label = Column(String)
    created = Column(TIMESTAMP, default=utcnow)
