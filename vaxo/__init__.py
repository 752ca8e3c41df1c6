"""vaxo: testing machine-learning models and the data they are trained and run on.

Wrap your data and model into datasets and snapshots, run scans for metrics, bias,
drift, leakage and data issues, and keep every finding in a local database.
"""
import sys

from vaxo.config import (
    vaxo_config,
    vaxo_pipeline_details,
    get_config,
    get_pipeline_details,
    load_config,
)
from vaxo.model import Model
from vaxo.snapshot_stage import SnapshotStage, SnapshotStatus
from vaxo.utils import load_sample

IS_INTERACTIVE = hasattr(sys, "ps1")

__version__ = "1.6.2a2"

__all__ = [
    "load_config",
    "get_config",
    "vaxo_config",
    "Model",
    "load_sample",
    "SnapshotStage",
    "SnapshotStatus",
    "vaxo_pipeline_details",
    "get_pipeline_details",
]
