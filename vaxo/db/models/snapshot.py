"""Snapshots: a dataset, an optional comparison dataset and a model in a project.

``stage`` and ``status`` are stored by member name ("PRE_PRODUCTION",
"FINAL"); ``significant_features`` is the feature names joined by ",", or, when a name holds a
comma, begins with "[" or is no text, the JSON list of the names (`vaxo.datasets.utils.names_text`).
"""
from sqlalchemy import JSON, TIMESTAMP, Column, Enum, ForeignKey, ForeignKeyConstraint, Integer
from sqlalchemy.orm import relationship

from vaxo.snapshot_stage import SnapshotStage, SnapshotStatus

from .base import Base, short_id_column, utcnow
from .columns import StoredText, not_on_postgresql


class Snapshot(Base):
    """A stored snapshot"""

    __tablename__ = "snapshot"
    # A snapshot of a project known only from the dashboard names a project that has no local record:
    # SQLite files never check the reference, and a server is not asked to either.
    __table_args__ = (ForeignKeyConstraint(["project_id"], ["project.id"]).ddl_if(callable_=not_on_postgresql),)

    id = short_id_column()
    pipeline_id = Column(StoredText)
    run_id = Column(StoredText)
    created = Column(TIMESTAMP, default=utcnow)
    name = Column(StoredText)
    project_id = Column(StoredText)
    model_id = Column(StoredText, ForeignKey("model.id"))
    data_id = Column(Integer, ForeignKey("data.id"))
    comparison_data_id = Column(Integer, ForeignKey("data.id"))
    stage = Column(Enum(SnapshotStage, native_enum=False))
    status = Column(Enum(SnapshotStatus, native_enum=False))
    significant_features = Column(StoredText)
    meta = Column(JSON)

    project = relationship("Project", foreign_keys=[project_id], back_populates="snapshots")
    scans = relationship("Scan", back_populates="snapshot", order_by="Scan.created")
    model = relationship("Model", foreign_keys=[model_id])
    data = relationship("Data", foreign_keys=[data_id])
    comparison_data = relationship("Data", foreign_keys=[comparison_data_id])

    def __json__(self):
        """Fields which are serialised to JSON"""
        return (
            "id", "pipeline_id", "run_id", "created", "name", "project_id", "model_id",
            "data_id", "comparison_data_id", "stage", "status", "significant_features", "meta",
        )
