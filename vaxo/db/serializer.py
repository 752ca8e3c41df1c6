"""The writer of every JSON column of the local database.

Stored JSON never holds the NaN or Infinity tokens, which some databases
refuse: not-a-number and infinite floats become the texts "nan", "inf" and
"-inf" wherever they sit, and read back as those texts. NumPy scalars,
booleans and arrays and dataclass instances (nested too) are written as plain
JSON values; anything else JSON cannot hold fails with ``TypeError``.
"""
import dataclasses
import json
import math
from typing import Any

import numpy as np


def _is_dataclass_instance(obj: Any) -> bool:
    return dataclasses.is_dataclass(obj) and not isinstance(obj, type)


def _dataclass_fields(obj: Any) -> dict:
    return {field.name: getattr(obj, field.name) for field in dataclasses.fields(obj)}


def _plain_key(key: Any) -> Any:
    return key.item() if isinstance(key, np.generic) else key


# Values JSON writes as they are; looked up by their exact type first, since summaries hold
# tens of thousands of them.
_PLAIN_TYPES = frozenset({str, int, bool, type(None)})


def _walk_object_for_floats(obj: Any) -> Any:
    """Rebuild ``obj`` as plain JSON values with named texts for non-finite floats. Every list and
    dict is a new one, so ``obj`` is never changed."""
    kind = type(obj)
    if kind in _PLAIN_TYPES:
        return obj
    if kind is float:
        return obj if math.isfinite(obj) else str(obj)
    if isinstance(obj, (list, tuple)):
        return [_walk_object_for_floats(item) for item in obj]
    if isinstance(obj, dict):
        return {_plain_key(key): _walk_object_for_floats(value) for key, value in obj.items()}
    if isinstance(obj, np.ndarray):
        return _walk_object_for_floats(obj.tolist())
    if isinstance(obj, (np.bool_, np.integer, np.floating)):
        return _walk_object_for_floats(obj.item())
    if _is_dataclass_instance(obj):
        return _walk_object_for_floats(_dataclass_fields(obj))
    if isinstance(obj, float) and (math.isnan(obj) or math.isinf(obj)):
        return str(obj)
    return obj


def substitute_named_floats(obj: Any) -> Any:
    """A copy of ``obj`` with non-finite floats replaced; ``obj`` is never changed."""
    return _walk_object_for_floats(obj)


class NumpyJsonEncoder(json.JSONEncoder):
    """JSON encoder that also writes NumPy values and dataclass instances."""

    def default(self, o):
        if isinstance(o, (np.bool_, np.integer, np.floating)):
            return o.item()
        if isinstance(o, np.ndarray):
            return o.tolist()
        if _is_dataclass_instance(o):
            return _dataclass_fields(o)
        return super().default(o)


def json_serializer(obj: Any) -> str:
    """The stored JSON text of ``obj``."""
    return json.dumps(substitute_named_floats(obj), cls=NumpyJsonEncoder, allow_nan=False)
