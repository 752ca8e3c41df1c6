"""The engine's reading of a column of texts: the codes of its values and their keys, taken the
cheapest way pandas' representation of the column allows.

A reading (``TextCodes``) holds int64 codes in order of first appearance (-1 for a missing value)
and the keys, the distinct texts as Python ``str`` in that order, one object per distinct text:
what :func:`vaxo._validation.category_codes` gives for the same texts held as Python objects, so
every result made from a reading is the one the texts as objects give.

Readings are made from the representations that hold texts outside Python objects: arrow-backed
texts (pandas' ``str`` and ``string[pyarrow]``, ``pd.ArrowDtype`` of a string type) by arrow's own
dictionary encoding, arrow dictionaries of texts by their indices, and categoricals whose categories
are texts by their codes; no Python text is made per row. Other columns (texts held as Python
objects, ``string[python]``, numbers) have no reading and keep the paths of objects and numbers.

Readings are kept for as long as their column's array lives (weakly keyed by the array, not in a
process-wide table that keeps data alive), so every scan of a dataset shares one reading per column.
Arrow arrays never change; a categorical's codes can be written in place, so its reading is kept
beside a copy of its codes (one byte a row for up to 127 categories) and made anew when they differ.
"""
import threading
import weakref
from typing import NamedTuple, Optional, Sequence

import numpy as np
import pandas as pd

from vaxo import _native

__all__ = ["TextCodes", "joint_text_codes", "numpy_values", "paired_text_codes", "sorted_text_codes",
           "text_categories", "text_codes"]


class TextCodes(NamedTuple):
    """Codes of a column's texts (int64, order of first appearance, -1 missing) and their keys."""

    codes: np.ndarray
    keys: np.ndarray

    def objects(self, missing=np.nan, rows=None) -> np.ndarray:
        """The texts as the object array ``to_numpy`` gives (the keys themselves, ``missing`` for a
        missing value), of every row or of ``rows``: one reference per row, no new text."""
        table = np.empty(len(self.keys) + 1, dtype=object)
        table[:-1] = self.keys
        table[-1] = missing
        return table[self.codes if rows is None else self.codes[rows]]


def text_codes(values) -> Optional[TextCodes]:
    """The reading of a pandas column, index or array of texts held outside Python objects (see the
    module), or None for any other values; a reading is its own."""
    if isinstance(values, TextCodes):
        return values
    array = getattr(values, "array", values) if isinstance(values, (pd.Series, pd.Index)) else values
    if isinstance(array, pd.Categorical):
        if not _text_categories(array.categories):
            return None
        return _memoised_categorical(array)
    if not isinstance(array, pd.api.extensions.ExtensionArray) or not _arrow_texts(array.dtype):
        return None
    chunked = array.__arrow_array__()
    return _memoised(chunked, lambda: _arrow_codes(chunked))


def numpy_values(values) -> np.ndarray:
    """``np.asarray(values)``; a column of texts held outside Python objects as the same objects
    (its missing value for a missing one), without a Python text per row."""
    reading = text_codes(values) if not isinstance(values, np.ndarray) else None
    if reading is None:
        return np.asarray(values)
    return reading.objects(values.dtype.na_value)


def joint_text_codes(readings: Sequence[TextCodes]):
    """The readings' codes in one key space: the keys of all in order of first appearance over the
    samples one after the other. Returns the codes of each sample and the joint keys."""
    position = {}
    tables = []
    for reading in readings:
        table = np.empty(len(reading.keys) + 1, dtype=np.int64)
        for j, key in enumerate(reading.keys):
            table[j] = position.setdefault(key, len(position))
        table[-1] = -1  # code -1: a missing value
        tables.append(table)
    keys = np.empty(len(position), dtype=object)
    for key, code in position.items():
        keys[code] = key
    if len(readings) == 1:
        return [readings[0].codes], keys
    return [table[reading.codes] for table, reading in zip(tables, readings)], keys


def paired_text_codes(left, right):
    """The codes of two columns of texts held outside Python objects in one key space (equal codes
    for equal texts, -1 for a missing value), or None unless both have a reading."""
    readings = [text_codes(left), text_codes(right)]
    if readings[0] is None or readings[1] is None:
        return None
    return joint_text_codes(readings)[0]


def sorted_text_codes(codes, keys):
    """Codes (int32, -1 missing) that stand for the keys in the order in which texts compare, code
    point by code point as Python compares them, and the keys in that order."""
    order = np.argsort(keys, kind="stable")
    rank = np.empty(len(order) + 1, dtype=np.int32)
    rank[order] = np.arange(len(order), dtype=np.int32)
    rank[-1] = -1
    return [rank[sample] for sample in codes], keys[order]


# --- the representations ---------------------------------------------------------------------


def text_categories(dtype) -> bool:
    """Whether the dtype is pandas' categorical dtype of texts (Python or arrow-backed ones)."""
    return isinstance(dtype, pd.CategoricalDtype) and _text_categories(dtype.categories)


def _text_categories(categories: pd.Index) -> bool:
    """Whether a categorical's categories are texts (Python or arrow-backed ones)."""
    if isinstance(categories.dtype, pd.StringDtype):
        return True
    return categories.dtype == object and pd.api.types.infer_dtype(categories, skipna=False) == "string"


def _arrow_texts(dtype) -> bool:
    """Whether an extension dtype keeps texts, or a dictionary of texts, in arrow arrays."""
    if isinstance(dtype, pd.StringDtype):
        return dtype.storage == "pyarrow"
    if not isinstance(dtype, pd.ArrowDtype):
        return False
    import pyarrow as pa  # present wherever an arrow-backed dtype is

    kind = dtype.pyarrow_dtype
    if pa.types.is_dictionary(kind):
        kind = kind.value_type
    return _is_arrow_string(kind)


def _is_arrow_string(kind) -> bool:
    import pyarrow as pa

    return pa.types.is_string(kind) or pa.types.is_large_string(kind)


def _category_codes(categorical: pd.Categorical) -> TextCodes:
    """A categorical's reading: its codes renumbered in order of first appearance, without the
    categories that no row holds."""
    raw = np.ascontiguousarray(categorical.codes)
    n = len(categorical.categories)
    codes, first = _native.recode_in_order(raw, np.arange(n, dtype=np.int64), n)
    keys = _key_objects(categorical.categories)[raw[first]]
    return TextCodes(codes, keys)


def _arrow_codes(chunked) -> TextCodes:
    """The reading of an arrow chunked array of texts or of a dictionary of texts."""
    import pyarrow as pa

    if pa.types.is_dictionary(chunked.type):
        return _dictionary_codes(chunked)
    # Arrow's dictionary encoding numbers the texts in order of first appearance over the chunks,
    # and every chunk of the result holds the whole dictionary.
    encoded = chunked.dictionary_encode()
    indices = pa.chunked_array([chunk.indices for chunk in encoded.chunks], type=pa.int32())
    if indices.null_count:
        indices = indices.fill_null(-1)
    codes = np.ascontiguousarray(indices.to_numpy(), dtype=np.int64)
    dictionary = encoded.chunk(0).dictionary if encoded.num_chunks else pa.array([], pa.string())
    return TextCodes(codes, _key_objects(dictionary))


def _dictionary_codes(chunked) -> TextCodes:
    """The reading of a chunked arrow dictionary array: the rows' indices into the chunks'
    dictionaries laid end to end (a chunk with its predecessor's dictionary shares its entries),
    renumbered by the distinct texts they stand for (a dictionary may repeat a text or hold a
    missing one)."""
    import pyarrow as pa

    dictionaries, raw = [], []
    offset = 0
    for chunk in chunked.chunks:
        if not dictionaries or not chunk.dictionary.equals(dictionaries[-1]):
            offset = sum(len(d) for d in dictionaries)
            dictionaries.append(chunk.dictionary)
        indices = chunk.indices.cast(pa.int64())
        if indices.null_count:
            indices = indices.fill_null(-1).to_numpy()
            raw.append(np.where(indices >= 0, indices + offset, -1))
        else:
            raw.append(indices.to_numpy() + offset)
    raw = np.ascontiguousarray(np.concatenate(raw) if raw else np.empty(0, dtype=np.int64))
    entries = pa.concat_arrays(dictionaries) if dictionaries else pa.array([], chunked.type.value_type)
    unique = entries.dictionary_encode()
    key_of = np.asarray(unique.indices.fill_null(-1).to_numpy(zero_copy_only=False), dtype=np.int64)
    codes, first = _native.recode_in_order(raw, key_of, len(unique.dictionary))
    return TextCodes(codes, _key_objects(unique.dictionary)[key_of[raw[first]]])


def _key_objects(keys) -> np.ndarray:
    """A few keys (an index or arrow array of distinct texts) as an object array of Python str."""
    texts = keys.to_numpy(zero_copy_only=False) if not isinstance(keys, pd.Index) else keys.to_numpy()
    objects = np.empty(len(texts), dtype=object)
    objects[:] = texts
    return objects


# --- the memo of arrow readings --------------------------------------------------------------

_READINGS = {}
_READINGS_LOCK = threading.Lock()


def _memoised(owner, make):
    """``make()``, kept for as long as ``owner`` (an immutable arrow array) lives."""
    key = id(owner)
    found = _READINGS.get(key)
    if found is not None and found[0]() is owner:
        return found[1]
    reading = make()
    with _READINGS_LOCK:
        _READINGS[key] = (weakref.ref(owner, lambda _, key=key: _forget(key)), reading)
    return reading


def _memoised_categorical(categorical):
    """The reading of a categorical, kept for as long as it lives and its codes and categories stay
    as they were (its codes can be written in place: a copy of them tells)."""
    codes, categories = categorical.codes, categorical.categories
    found = _READINGS.get(id(categorical))
    if found is not None and found[0]() is categorical:
        held_codes, held_categories, reading = found[1]
        if held_categories is categories and np.array_equal(held_codes, codes):
            return reading
    reading = _category_codes(categorical)
    key = id(categorical)
    with _READINGS_LOCK:
        _READINGS[key] = (weakref.ref(categorical, lambda _, key=key: _forget(key)),
                          (codes.copy(), categories, reading))
    return reading


def _forget(key):
    with _READINGS_LOCK:
        _READINGS.pop(key, None)
