"""The compiled core is built from the C++ sources and loads."""
import importlib.machinery

import vaxo
from vaxo import _native


def test_native_is_a_compiled_module():
    assert _native.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
    assert _native.hardware_threads() >= 1


def test_version():
    assert vaxo.__version__ == "1.6.2a2"
