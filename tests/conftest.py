"""Pytest configuration

See the db test to see how the fixtures are used.

The library's database is pointed at a private in-memory SQLite database before
anything imports vaxo, so the suite never touches the user's database file. Process-wide
state that checks change (the configuration stacks and the global event handlers) is
put back after every check, so checks do not depend on the order they run in.
"""
import os
from typing import Dict, Optional, Tuple

# Thread pools are sized when their libraries load, so these come before NumPy is imported.
# One OpenMP thread per test process (OpenMP and OpenBLAS read OMP_NUM_THREADS): XGBoost's default of
# every core, times the workers of a parallel run, oversubscribes the machine (its fits then take
# minutes instead of a fraction of a second). Results do not depend on the thread count.
os.environ.setdefault("OMP_NUM_THREADS", "1")
# The compiled kernels' threads: a parallel run's workers share the cores, keeping two each so that
# the threaded paths of the kernels still run.
if "PYTEST_XDIST_WORKER_COUNT" in os.environ:
    _share = len(os.sched_getaffinity(0)) // int(os.environ["PYTEST_XDIST_WORKER_COUNT"])
    os.environ.setdefault("VAXO_NUM_THREADS", str(max(2, _share)))

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402
from pytest import fixture  # noqa: E402

os.environ["VAXO_DSN"] = "sqlite:///:memory:"

# pandas 2 has no "str" dtype of its own (dtype="str" makes an object column that keeps None) and
# its frame evaluation reads fewer backquoted names.
PANDAS_2 = int(pd.__version__.split(".")[0]) < 3

from vaxo import config as _config  # noqa: E402  (after VAXO_DSN on purpose)
from vaxo.db import events as _events  # noqa: E402
from vaxo.db.models import get_session  # noqa: E402

# The record-store fixtures, on a SQLite file and on a PostgreSQL server (see db_support).
from .db_support import fresh_session, library_store, session_module_loader, store  # noqa: E402,F401


def pytest_configure(config):
    # vaxo's warnings about likely mistakes point at the caller's line, outside vaxo, so the
    # configuration's "error:::vaxo" does not catch them: they are errors too, and checks that
    # cause them expect them. (Added here, once vaxo is imported with the suite's database.)
    config.addinivalue_line("filterwarnings", "error::vaxo._validation.InputWarning")


@pytest.fixture(autouse=True)
def _restore_process_state():
    """Put the configuration stacks and the global event handlers back after each check."""
    stacks = (_config._current_config,)
    saved_stacks = [list(stack) for stack in stacks]
    saved_calls = _config._running_calls.get()
    saved_runs = _config._pipeline_runs.get()
    saved_handlers = list(_events.GLOBAL_HANDLERS)
    yield
    for stack, saved in zip(stacks, saved_stacks):
        stack[:] = saved
    _config._running_calls.set(saved_calls)
    _config._pipeline_runs.set(saved_runs)
    _events.GLOBAL_HANDLERS.clear()
    _events.GLOBAL_HANDLERS.update(saved_handlers)


def mock_dataset(dimensions: Tuple[int, int], column_choices: Optional[Dict] = None) -> np.ndarray:
    """Create a mock dataset

    Arguments:
        dimensions: Tuple, size of the dataset to generate
        column_choices: Dict, specific choices by columns

    Returns:
        np.ndarray - Array of random data
    """
    rows, cols = dimensions
    columns = []
    for col in range(cols):
        if column_choices and col in column_choices:
            columns.append(np.random.choice(column_choices[col], rows))
        else:
            columns.append(np.random.randint(0, 20, rows))
    return np.rot90(columns)


@fixture()
def create_mock_dataset():
    """Present the `mock dataset` function as a fixture that supplies a function"""
    return mock_dataset


@fixture()
def session():
    """The library's process-wide scoped session on the suite's in-memory database."""
    return get_session()


@pytest.fixture(autouse=True)
def _restore_measure_registries():
    """Undo what a check registers in the metric, measure and handler registries."""
    from vaxo import calculation_handlers, drift_measures, measures, metrics

    registries = [
        metrics.ACCURACY_METRICS,
        metrics.BIAS_METRICS,
        measures.CORRELATION_MEASURES,
        drift_measures.DRIFT_MEASURES,
        drift_measures.CONCEPT_DRIFT_MEASURES,
    ]
    saved = [list(registry) for registry in registries]
    generic = calculation_handlers.GENERIC_CALCULATION_HANDLERS
    saved_generic = {name: dict(handlers) for name, handlers in generic.items()}
    histogram = calculation_handlers.HISTOGRAM_CALCULATION_HANDLERS
    saved_histogram = dict(histogram)
    yield
    for registry, entries in zip(registries, saved):
        registry[:] = entries
    generic.clear()
    generic.update(saved_generic)
    histogram.clear()
    histogram.update(saved_histogram)
