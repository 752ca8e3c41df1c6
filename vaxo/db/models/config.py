"""Installation settings kept as key/value rows of the table "config".

A value is any JSON-ready value written through the engine's JSON writer, so
NaN and the infinities come back as the texts "nan", "inf" and "-inf". The
operations take the caller's session and neither open nor close one; only
``set`` commits.
"""
from typing import Any, Optional

from sqlalchemy import JSON, Column, select
from sqlalchemy.exc import NoResultFound
from sqlalchemy.orm import Session

from .base import Base, add_or_find, commit_unless_held
from .columns import StoredText


class Config(Base):
    """Persistent user configuration lives in this database"""

    __tablename__ = "config"

    CURRENT_PROJECT = "current-project"
    UUID = "uuid"
    TELEMETRY_ENABLED = "telemetry-enabled"

    key = Column(StoredText, primary_key=True)
    value = Column(JSON)

    @classmethod
    def get(cls, session: Session, key: str) -> Optional[Any]:
        """Get configuration value

        :param session: db session
        :param key: Configuration item to fetch
        """
        row = session.get(cls, key)
        return None if row is None else row.value

    @classmethod
    def set(cls, session: Session, key: str, value: Optional[Any]) -> None:
        """Set a configuration value and commit"""
        row = session.get(cls, key)
        if row is None:
            # Another process may store the key meanwhile: then its row takes the value.
            row = add_or_find(session, lambda: cls(key=key, value=value), lambda: session.get(cls, key))
        row.value = value
        commit_unless_held(session)

    @classmethod
    def get_current_project_id(cls, session: Session) -> Optional[Any]:
        """Get the current project id"""
        query = select(cls).filter_by(key=cls.CURRENT_PROJECT)
        try:
            return session.execute(query).scalar_one().value
        except NoResultFound:
            return None

    def __str__(self) -> str:
        return f"<VAXO:Config {self.key}={self.value}>"
