"""Further users taking part in a project; ``read_only`` bars them from runs."""
from sqlalchemy import Boolean, Column, ForeignKey, Integer
from sqlalchemy.orm import relationship

from .base import Base
from .columns import StoredText


class Contributor(Base):
    """A user taking part in a project"""

    __tablename__ = "contributor"

    id = Column(Integer, primary_key=True, index=True)
    user_id = Column(Integer, ForeignKey("users.id"))
    project_id = Column(StoredText, ForeignKey("project.id"))
    read_only = Column(Boolean, default=False)

    user = relationship("User", foreign_keys=[user_id], backref="users")
    project = relationship("Project", foreign_keys=[project_id], backref="contributors")

    def __json__(self):
        return "id", "user_id", "project_id", "read_only"
