"""Model record representing a users model.

A row is one model a snapshot used, told apart by the wrapper kind
(``architecture``) and the model's label; the database keeps one row per pair.
"""
from sqlalchemy import TIMESTAMP, Column

from .base import Base, short_id_column, utcnow
from .columns import StoredText, unique_key


class Model(Base):
    """Model record representing a users model"""

    __tablename__ = "model"

    id = short_id_column()
    architecture = Column(StoredText)
    label = Column(StoredText)
    created = Column(TIMESTAMP, default=utcnow)


unique_key(Model.__table__, "ix_model_architecture_label", ["architecture", "label"], long_texts=["label"])
