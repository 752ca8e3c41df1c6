"""Snapshots (a dataset, an optional comparison dataset and a model inside a project) and their manager.

A new snapshot (one made without an `id`) raises SNAPSHOT_CREATED as the last step of its
construction; the record keeping stores it, gives it its `id` and stores the chart summaries
(and, on request, the data profiles) of its datasets. A snapshot's identity is its `id` alone.
Snapshots read back from the local database or the dashboard's list carry only their stored fields:
no dataset, comparison dataset, model or bias parameters. `significant_features` lists feature
names, most important to the model first.
"""
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, List, Optional

import numpy as np
from sklearn.inspection import permutation_importance

from vaxo.biasparams import BiasParams
from vaxo.config import get_pipeline_details
from vaxo.datasets import AbstractDataset, DataBackend
from vaxo.db.events import Events, handle_event
from vaxo.db.models import Snapshot as SnapshotRecord, get_session
from vaxo.expectations import get_validator
from vaxo.model import BaseModel
from vaxo.saas import valid_dashboard_entries
from vaxo.saas.fetch import fetch_item
from vaxo.snapshot_stage import SnapshotStage, SnapshotStatus
from vaxo.store import Store

if TYPE_CHECKING:
    from vaxo.projects import Project

__all__ = ["Snapshot", "SnapshotManager"]

# Permutation importance: shuffles per feature, seed and the number of names kept.
SIGNIFICANCE_REPEATS = 30
SIGNIFICANCE_RANDOM_STATE = 0
MAX_SIGNIFICANT_FEATURES = 20

# The members of a dashboard snapshot entry besides its text "id" and "name".
_ENTRY_OPTIONAL_TEXTS = ("significant_features", "pipeline_id", "run_id")
_ENTRY_MEMBERS = ("stage", "status")


def _feature_list(text: Optional[str]) -> List[str]:
    """Stored significant features ("a,b,c") as a list; an empty or missing text gives []."""
    return text.split(",") if text else []


def _wrapper_score(model: BaseModel, x, y) -> float:
    return model.score(x, y)


@dataclass(eq=False)
class Snapshot:
    """One dataset, an optional comparison dataset and a model of a project."""

    id: Optional[str]
    name: str
    dataset: AbstractDataset
    model: BaseModel
    project: "Project"
    comparison_dataset: AbstractDataset
    bias_params: Optional[BiasParams] = None
    stage: SnapshotStage = SnapshotStage.PRE_PRODUCTION
    status: SnapshotStatus = SnapshotStatus.INITIAL
    store: Store = field(default_factory=Store)
    significant_features: List[str] = field(default_factory=list)
    generate_data_profiles: bool = False
    enable_significance_calculation: bool = False
    pipeline_id: Optional[str] = None
    run_id: Optional[str] = None

    def __post_init__(self):
        """Update and store *new* snapshots to the database"""
        if self.id is not None:
            return
        if self.enable_significance_calculation:
            self.calculate_significant_features()
        handle_event(Events.SNAPSHOT_CREATED, self)

    def __eq__(self, other: Any) -> bool:
        """Snapshots are the same if they have a non-none matching ID"""
        if not isinstance(other, Snapshot) or self.id is None:
            return False
        return self.id == other.id

    def __hash__(self) -> int:
        return hash(self.id)

    @classmethod
    def from_record(cls, record: SnapshotRecord, project: "Project") -> "Snapshot":
        """Create a snapshot from a db record"""
        return cls(
            id=record.id, name=record.name, dataset=None, model=None, project=project,
            comparison_dataset=None, stage=record.stage, status=record.status,
            significant_features=_feature_list(record.significant_features),
            pipeline_id=record.pipeline_id, run_id=record.run_id,
        )

    @classmethod
    def from_json(cls, record_json: dict, project: "Project") -> "Snapshot":
        """Create a snapshot from json"""
        return cls(
            id=record_json["id"], name=record_json["name"], dataset=None, model=None, project=project,
            comparison_dataset=None, stage=record_json["stage"], status=record_json["status"],
            significant_features=_feature_list(record_json["significant_features"]),
            pipeline_id=record_json["pipeline_id"], run_id=record_json["run_id"],
        )

    def get_validator(self):
        """The Great Expectations validator of the snapshot's dataset."""
        return get_validator(self.dataset)

    def calculate_significant_features(self) -> None:
        """Set `significant_features` to the features that matter most to the model, by permutation importance.

        The model's score on the validation rows is compared with its score after one feature's
        values are shuffled; the most important features come first, at most 20 of them. An
        unfitted model is fitted on the training rows first. Nothing changes for a dataset that
        is not over pandas or a snapshot without a model.
        """
        dataset = self.dataset
        if dataset is None:
            raise ValueError("Significant features need the snapshot's dataset, and this snapshot has none.")
        if dataset.data_backend != DataBackend.PANDAS or self.model is None:
            return
        if not self.model.isfitted:
            self.model.fit(dataset.features_training, dataset.target_training)
        importance = permutation_importance(
            self.model,
            dataset.features_validation,
            dataset.target_validation,
            scoring=_wrapper_score,
            n_repeats=SIGNIFICANCE_REPEATS,
            random_state=SIGNIFICANCE_RANDOM_STATE,
        )
        names = dataset.feature_names
        order = np.argsort(-importance.importances_mean, kind="stable")
        self.significant_features = [names[position] for position in order[:MAX_SIGNIFICANT_FEATURES]]


class SnapshotManager:
    """The snapshots of one project, stored locally and, while logged in, on the dashboard."""

    def __init__(self, _project: "Project"):
        self._project = _project

    def create(
        self,
        *,
        name: str,
        dataset: AbstractDataset,
        model: BaseModel,
        comparison_dataset: Optional[AbstractDataset] = None,
        generate_data_profiles: bool = False,
        enable_significance_calculation: bool = False,
        pipeline_id: Optional[str] = None,
        pipeline_run_id: Optional[str] = None,
        **params,
    ) -> Snapshot:
        """Create a snapshot instance"""
        details = get_pipeline_details()
        if details is not None:
            if pipeline_id is None:
                pipeline_id = details.name
            if pipeline_run_id is None:
                pipeline_run_id = details.run_id
        return Snapshot(
            id=None,
            name=name,
            dataset=dataset,
            comparison_dataset=comparison_dataset,
            model=model,
            generate_data_profiles=generate_data_profiles,
            enable_significance_calculation=enable_significance_calculation,
            pipeline_id=pipeline_id,
            project=self._project,
            run_id=pipeline_run_id,
            **params,
        )

    def _records(self):
        return get_session().query(SnapshotRecord).filter_by(project_id=self._project.id)

    def get_by_id(self, snapshot_id: str) -> Optional[Snapshot]:
        """Get a snapshot by ID"""
        record = self._records().filter_by(id=snapshot_id).first()
        return None if record is None else Snapshot.from_record(record, self._project)

    def get_by_name(self, name: str) -> Optional[Snapshot]:
        """Get a snapshot by name"""
        record = self._records().filter_by(name=name).first()
        return None if record is None else Snapshot.from_record(record, self._project)

    def get_all(self) -> List[Snapshot]:
        """List all snapshots"""
        snapshots = {}
        for record in self._records():
            snapshots.setdefault(Snapshot.from_record(record, self._project), None)
        if self._project.id:
            remote = fetch_item("/api/sync/snapshot", "snapshots", [], {"project": self._project.id})
            entries = valid_dashboard_entries(
                remote, "snapshot", optional_text_keys=_ENTRY_OPTIONAL_TEXTS, present_keys=_ENTRY_MEMBERS
            )
            for entry in entries:
                snapshots.setdefault(Snapshot.from_json(entry, self._project), None)
        return list(snapshots)
