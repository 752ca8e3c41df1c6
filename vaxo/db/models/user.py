"""The users of the local database and the library's default user "demo".

The library acts as the one user "demo", made on first need by
``get_current_user``. User names are unique, so concurrent sessions that both
find no "demo" cannot make two of them.
"""
from typing import List

from sqlalchemy import TIMESTAMP, Boolean, Column, Integer, select, true
from sqlalchemy.exc import NoResultFound
from sqlalchemy.orm import Session

from .base import Base, add_or_find, commit_unless_held, utcnow
from .columns import StoredText

DEFAULT_USERNAME = "demo"


class User(Base):
    """A user of the local database"""

    __tablename__ = "users"

    id = Column(Integer, primary_key=True, index=True)
    username = Column(StoredText, unique=True)
    # The library never writes or reads this column; it may only ever hold a
    # salted hash of a password, never the password itself.
    password = Column(StoredText, nullable=True)
    full_name = Column(StoredText)
    is_active = Column(Boolean, default=True, server_default=true())
    roles = Column(StoredText)
    created = Column(TIMESTAMP, default=utcnow)
    modified = Column(TIMESTAMP, onupdate=utcnow)

    @classmethod
    def get_current_user(cls, session: Session) -> "User":
        """Default user is 'demo'"""
        query = select(cls).filter_by(username=DEFAULT_USERNAME)
        try:
            return session.execute(query).scalar_one()
        except NoResultFound:
            pass
        user = add_or_find(session, lambda: cls(username=DEFAULT_USERNAME),
                           lambda: session.execute(query).scalar_one_or_none())
        commit_unless_held(session)
        return user

    @property
    def rolenames(self) -> List[str]:
        if isinstance(self.roles, str):
            return self.roles.split(",")
        return []

    @property
    def identity(self):
        return self.id

    def __repr__(self) -> str:
        return f'<User [{self.id}] {self.username} "{self.full_name}">'

    def __json__(self):
        return "id", "username", "full_name", "is_active", "roles"
