"""vaxo: testing machine-learning models and the data they are trained and run on.

Wrap your data and model into datasets and snapshots, run scans for metrics, bias,
drift, leakage and data issues, and keep every finding in a local database.
"""
import atexit
import importlib
import sys

try:
    importlib.import_module("vaxo._native")
except ModuleNotFoundError as error:
    if error.name != "vaxo._native":
        raise
    _msg = (
        "vaxo's compiled core (vaxo._native) is missing: this vaxo is a source folder "
        f"({__path__[0]}) in which the core was not built. Build it there with "
        "`python tools/build_native.py`, or install vaxo with `pip install .` and run Python "
        "from outside the source folder."
    )
    raise ImportError(_msg) from None

import os
import warnings

from vaxo import projects
from vaxo._validation import InputWarning, thread_limit_warning
from vaxo.db.models.session import DatabaseUnavailableError
from vaxo.calculation_handlers import (
    get_histogram_calculator,
    proxy_calculation_for_type,
    register_histogram_handler,
)
from vaxo.config import (
    vaxo_config,
    vaxo_pipeline_details,
    get_config,
    get_pipeline_details,
    load_config,
)
from vaxo.custom_metrics import (
    actual_values,
    custom_metric,
    data_values,
    negative_outcome,
    positive_outcome,
    prediction_values,
    privileged_class,
    unprivileged_class,
)
from vaxo.datasets import BiasDatasetBuilder, SimpleDatasetBuilder
from vaxo.db.handlers import register_db_handlers
from vaxo.drift_measures import concept_drift_measure, drift_measure
from vaxo.vaxo_dataissues import DataIssue, get_data_issues
from vaxo.measures import correlation_measure
from vaxo.model import Model
from vaxo.saas import login, login_using_token, logout
from vaxo.snapshot_stage import SnapshotStage, SnapshotStatus
from vaxo.telemetry import disable_telemetry, enable_telemetry, is_telemetry_enabled, send_telemetry
from vaxo.utils import load_sample

register_db_handlers()

if thread_limit_warning(os.environ) is not None:
    # The frames of the import machinery are passed over: the warning points at the line that imports vaxo.
    warnings.warn(thread_limit_warning(os.environ), InputWarning, stacklevel=2)

IS_INTERACTIVE = hasattr(sys, "ps1")

if IS_INTERACTIVE and not is_telemetry_enabled():
    print(
        "Help improve our product: Call `vaxo.enable_telemetry()` to provide\n"
        "anonymous library usage statistics.\n"
        "        "
    )
send_telemetry("library-startup")
atexit.register(send_telemetry, "library-exit")

__version__ = "1.6.2a2"

__all__ = [
    "login",
    "logout",
    "login_using_token",
    "projects",
    "SimpleDatasetBuilder",
    "BiasDatasetBuilder",
    "load_config",
    "get_config",
    "vaxo_config",
    "Model",
    "load_sample",
    "SnapshotStage",
    "SnapshotStatus",
    "custom_metric",
    "prediction_values",
    "actual_values",
    "positive_outcome",
    "negative_outcome",
    "data_values",
    "correlation_measure",
    "drift_measure",
    "concept_drift_measure",
    "privileged_class",
    "unprivileged_class",
    "get_data_issues",
    "DataIssue",
    "is_telemetry_enabled",
    "enable_telemetry",
    "disable_telemetry",
    "register_histogram_handler",
    "get_histogram_calculator",
    "vaxo_pipeline_details",
    "get_pipeline_details",
    "proxy_calculation_for_type",
]
