"""Projects of the local database, owned by a user and holding snapshots, and the projects' KPIs.

A name belongs to one project that is not marked deleted (the partial unique index
"ix_project_name").

A project's KPI mapping (running totals and business figures of the pipeline runs reported to it)
is kept in a row of its own, keyed by the project's id, written whenever the project announces it.
"""
from typing import TYPE_CHECKING, Optional

from sqlalchemy import JSON, TIMESTAMP, Boolean, Column, ForeignKey, Integer
from sqlalchemy.orm import Session, relationship

from .base import Base, short_id_column, utcnow
from .columns import StoredText, unique_key
from .user import User

if TYPE_CHECKING:
    import vaxo.projects


# The projects whose names are unique: those not marked deleted.
LIVE_PROJECT = "deleted IS NOT TRUE"


class Project(Base):
    """A user project"""

    __tablename__ = "project"
    id = short_id_column(index=True)
    name = Column(StoredText)
    deleted = Column(Boolean, default=False)
    owner_id = Column(Integer, ForeignKey("users.id"))
    created = Column(TIMESTAMP, default=utcnow)
    modified = Column(TIMESTAMP, onupdate=utcnow)
    selection_criteria = Column(StoredText)

    owner = relationship("User", foreign_keys=[owner_id], backref="projects")
    snapshots = relationship("Snapshot", back_populates="project", order_by="Snapshot.created")

    @classmethod
    def to_db(cls, session: Session, project: "vaxo.projects.Project", owner: Optional[User] = None) -> "Project":
        """Create a db record from a user project, owned by ``owner`` (by default the current user)"""
        name = project.name
        if owner is None:
            owner = User.get_current_user(session)
        selection_criteria = project._selection_criteria
        return cls(name=name, owner=owner, selection_criteria=selection_criteria)

    def __json__(self):
        return (
            "id", "name", "owner_id", "created", "modified", "owner",
            "selection_criteria", "deleted",
        )


unique_key(Project.__table__, "ix_project_name", ["name"], long_texts=["name"], where=LIVE_PROJECT)


class ProjectKpis(Base):
    """The KPI mapping a project announced last"""

    __tablename__ = "projectkpis"

    project_id = Column(StoredText, ForeignKey("project.id"), primary_key=True)
    kpis = Column(JSON)
    modified = Column(TIMESTAMP, default=utcnow, onupdate=utcnow)
