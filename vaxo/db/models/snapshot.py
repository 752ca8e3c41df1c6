"""Snapshots: a dataset, an optional comparison dataset and a model in a project.

``stage`` and ``status`` are stored by member name ("PRE_PRODUCTION",
"FINAL"); ``significant_features`` is the feature names joined by ",", or, when a name holds a
comma, begins with "[" or is no text, the JSON list of the names (`vaxo.datasets.utils.names_text`).
"""
from sqlalchemy import JSON, TIMESTAMP, Column, Enum, ForeignKey, Integer
from sqlalchemy.orm import relationship

from vaxo.snapshot_stage import SnapshotStage, SnapshotStatus

from .base import Base, short_id_column, utcnow
from .columns import Text


class Snapshot(Base):
    """A stored snapshot"""

    __tablename__ = "snapshot"

    id = short_id_column()
    pipeline_id = Column(Text)
    run_id = Column(Text)
    created = Column(TIMESTAMP, default=utcnow)
    name = Column(Text)
    project_id = Column(Text, ForeignKey("project.id"))
    model_id = Column(Text, ForeignKey("model.id"))
    data_id = Column(Integer, ForeignKey("data.id"))
    comparison_data_id = Column(Integer, ForeignKey("data.id"))
    stage = Column(Enum(SnapshotStage, native_enum=False))
    status = Column(Enum(SnapshotStatus, native_enum=False))
    significant_features = Column(Text)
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
