"""The compiled core is built from the C++ sources, loads, and keeps to its thread limit."""
import importlib.machinery
import os
import re
import tomllib
from pathlib import Path

import pytest

import vaxo
from vaxo import _native

from .subprocess_support import run_python


def test_native_is_a_compiled_module():
    assert _native.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
    assert _native.hardware_threads() >= 1


def test_the_version_is_written_once_in_the_package():
    root = Path(__file__).resolve().parents[1]
    pyproject = tomllib.loads((root / "pyproject.toml").read_text(encoding="utf-8"))
    assert "version" not in pyproject["project"] and "version" in pyproject["project"]["dynamic"]
    (source,) = [entry for entry in pyproject["tool"]["dynamic-metadata"] if entry["field"] == "version"]
    assert source["input"] == "vaxo/__init__.py"
    # The build reads the first __version__ assignment of that file: the value the package has.
    text = (root / source["input"]).read_text(encoding="utf-8")
    assert re.findall(r'^__version__ = "(.+)"$', text, re.MULTILINE) == [vaxo.__version__]


@pytest.mark.parametrize(
    ("setting", "expected"),
    [("1", 1), ("0", None), ("two", None)],
)
def test_vaxo_num_threads_caps_the_kernel_threads(setting, expected):
    code = "from vaxo import _native; print(_native.hardware_threads(), _native.free_threads())"
    threads, free = map(int, run_python(code, env={"VAXO_NUM_THREADS": setting}).stdout.split())
    # Anything but a whole number of at least 1 leaves the cores of the affinity mask.
    assert threads == (len(os.sched_getaffinity(0)) if expected is None else expected)
    # The default models' bound: the cores that other processes leave free, within the same cap.
    assert 1 <= free <= threads


def test_each_process_of_the_suite_limits_its_threads():
    from threadpoolctl import threadpool_info

    import xgboost  # noqa: F401  (loads its OpenMP runtime)

    omp = int(os.environ["OMP_NUM_THREADS"])
    pools = [pool for pool in threadpool_info() if pool["user_api"] in ("openmp", "blas")]
    assert pools and all(pool["num_threads"] == omp for pool in pools)
    # A parallel run's workers set the kernels' cap (conftest.py) unless it is set already.
    if "PYTEST_XDIST_WORKER_COUNT" in os.environ:
        assert _native.hardware_threads() <= int(os.environ["VAXO_NUM_THREADS"])
