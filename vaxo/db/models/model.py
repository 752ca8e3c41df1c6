"""Model record representing a users model.

A row is one model a snapshot used, told apart by the wrapper kind
(``architecture``) and the model's label; nothing makes the pair unique.
"""
from sqlalchemy import TIMESTAMP, Column, String

from .base import Base, short_id_column, utcnow


class Model(Base):
    """Model record representing a users model"""

    __tablename__ = "model"

    id = short_id_column()
    architecture = Column(String)
    label = Column(String)
    created = Column(TIMESTAMP, default=utcnow)
