"""The compiled core is built from the C++ sources, loads, and keeps to its thread limit."""
import importlib.machinery
import os

import pytest

import vaxo
from vaxo import _native

from .subprocess_support import run_python


def test_native_is_a_compiled_module():
    assert _native.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
    assert _native.hardware_threads() >= 1


def test_version():
    assert vaxo.__version__ == "1.6.2a2"


@pytest.mark.parametrize(
    ("setting", "expected"),
    [("1", 1), ("0", None), ("two", None)],
)
def test_vaxo_num_threads_caps_the_kernel_threads(setting, expected):
    code = "from vaxo import _native; print(_native.hardware_threads())"
    threads = int(run_python(code, env={"VAXO_NUM_THREADS": setting}).stdout)
    # Anything but a whole number of at least 1 leaves the cores of the affinity mask.
    assert threads == (len(os.sched_getaffinity(0)) if expected is None else expected)


def test_each_process_of_the_suite_limits_its_threads():
    from threadpoolctl import threadpool_info

    import xgboost  # noqa: F401  (loads its OpenMP runtime)

    omp = int(os.environ["OMP_NUM_THREADS"])
    pools = [pool for pool in threadpool_info() if pool["user_api"] in ("openmp", "blas")]
    assert pools and all(pool["num_threads"] == omp for pool in pools)
    workers = int(os.environ.get("PYTEST_XDIST_WORKER_COUNT", 0))
    if workers:
        assert _native.hardware_threads() <= max(2, len(os.sched_getaffinity(0)) // workers)
