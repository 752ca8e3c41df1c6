"""The engine's reading of a column of texts: the codes of its values and their keys, taken the
cheapest way pandas' representation of the column allows.

A reading (``TextCodes``) holds codes in order of first appearance (-1 for a missing value), in the
narrowest signed integer type that holds them (int8 for up to 127 texts), and the keys, the distinct
texts as Python ``str`` in that order, one object per distinct text: what
:func:`vaxo._validation.category_codes` gives for the same texts held as Python objects, so every
result made from a reading is the one the texts as objects give.

Readings are made from the representations that hold texts outside Python objects: arrow-backed
texts (pandas' ``str`` and ``string[pyarrow]``, ``pd.ArrowDtype`` of a string type) by arrow's own
dictionary encoding, arrow dictionaries of texts by their indices, and categoricals whose categories
are texts by their codes; no Python text is made per row. Other columns (texts held as Python
objects, ``string[python]``, numbers) have no reading and keep the paths of objects and numbers.

The same reading says which rows of any column are missing (``missing_rows``): pandas' missing values,
and also the rows of an arrow dictionary whose entry is missing and the NaN that arrow floats hold as
values (pyarrow's default for a NumPy array of floats), which pandas takes as present; float64 holds
NaN as its missing value, and so the engine reads those NaN. ``missing_as_null`` holds those rows as
missing values, where pandas reads a column.

Readings are kept for as long as their column's array lives (held weakly, not in a process-wide
table that keeps data alive), so every scan of a dataset shares one reading per column. Arrow data
never changes: arrays over the same buffers (a dataset's frames copied from one another) share a
reading, and a slice of an array read already (a dataset's part of its whole rows) is read from its
codes. A categorical's codes can be written in place, so its reading is kept beside a copy of its
codes (one byte a row for up to 127 categories) and made anew when they differ.

Numbers are read as the values they are: whole numbers that pandas would read through float64 (beside a
missing value, from objects, categories or texts) exactly (`exact_numbers`, `nullable_whole_numbers`),
half floats as float64 and values stored in the other byte order in the machine's (`equivalent_form`), and
arrow's numbers as the NumPy numbers of their type (`numpy_number`).
"""
import threading
import weakref
from typing import NamedTuple, Optional, Sequence

import numpy as np
import pandas as pd

from vaxo import _native

__all__ = ["TextCodes", "arrow_type_is", "distinct_count", "equivalent_form", "exact_numbers", "joint_keys",
           "joint_text_codes", "missing_as_null", "missing_rows", "native_order", "nested_value",
           "nullable_whole_numbers", "numpy_number", "numpy_values", "paired_text_codes", "parsed_texts",
           "sorted_text_codes", "sparse_as_dense", "text_categories", "text_codes"]


class TextCodes(NamedTuple):
    """Codes of a column's texts (order of first appearance, -1 missing) and their keys."""

    codes: np.ndarray
    keys: np.ndarray

    def int64_codes(self) -> np.ndarray:
        """The codes as a contiguous int64 array, as the kernels of codes take them."""
        return np.ascontiguousarray(self.codes, dtype=np.int64)

    def objects(self, missing=np.nan, rows=None) -> np.ndarray:
        """The texts as the object array ``to_numpy`` gives (the keys themselves, ``missing`` for a
        missing value), of every row or of ``rows``: one reference per row, no new text."""
        table = np.empty(len(self.keys) + 1, dtype=object)
        table[:-1] = self.keys
        table[-1] = missing
        return table[self.codes if rows is None else self.codes[rows]]


def text_codes(values, keep: bool = True) -> Optional[TextCodes]:
    """The reading of a pandas column, index or array of texts held outside Python objects (see the
    module), or None for any other values; a reading is its own. Without ``keep`` a reading that is
    not kept already is made for the caller alone (a column read once, such as for a checksum)."""
    if isinstance(values, TextCodes):
        return values
    array = getattr(values, "array", values) if isinstance(values, (pd.Series, pd.Index)) else values
    if isinstance(array, pd.Categorical):
        if not _text_categories(array.categories):
            return None
        return _memoised_categorical(array, keep)
    if not isinstance(array, pd.api.extensions.ExtensionArray) or not _arrow_texts(array.dtype):
        return None
    chunked = array.__arrow_array__()
    return _memoised(chunked, lambda: _arrow_codes(chunked), keep)


def distinct_count(values, count_missing: bool = False) -> int:
    """The number of distinct values of a column, a missing value counting as one more with
    ``count_missing``: of its reading where it has one (an arrow dictionary may repeat a text, which
    pandas then counts twice), else as pandas counts them."""
    reading = text_codes(values) if not isinstance(values, np.ndarray) else None
    if reading is None:
        return int(pd.Series(values).nunique(dropna=not count_missing))
    codes = np.unique(reading.codes)
    present = int(np.count_nonzero(codes >= 0))
    return present + int(count_missing and present < codes.size)


def numpy_values(values) -> np.ndarray:
    """``np.asarray(values)``; a column of texts held outside Python objects as the same objects
    (its missing value for a missing one), without a Python text per row."""
    reading = text_codes(values) if not isinstance(values, np.ndarray) else None
    if reading is None:
        return np.asarray(values)
    return reading.objects(values.dtype.na_value)


def missing_rows(values) -> np.ndarray:
    """Whether each value of a pandas column, index or array is missing as the engine reads it (see the
    module), as a NumPy array of truth values."""
    reading = text_codes(values) if not isinstance(values, np.ndarray) else None
    if reading is not None:
        return reading.codes < 0
    floats = _arrow_floats(values)
    if floats is not None:
        import pyarrow.compute as pc

        return np.asarray(pc.is_nan(floats).fill_null(True).to_numpy(), dtype=bool)
    return np.asarray(pd.isna(values), dtype=bool)


def missing_as_null(column):
    """A pandas column of arrow data with the rows the engine reads as missing (see the module) held as
    missing values (nulls), as pandas finds them; any other column, or one without such rows, as it is."""
    floats = _arrow_floats(column)
    if floats is not None:
        held = _nan_as_null(floats)
    elif arrow_type_is(column.dtype, "dictionary"):
        held = _missing_entries_as_null(column.array.__arrow_array__())
    else:
        return column
    if held is None:
        return column
    return pd.Series(pd.arrays.ArrowExtensionArray(held), index=column.index, name=column.name)


def _nan_as_null(floats):
    """The chunked arrow floats with null for NaN, or None when they hold no NaN."""
    import pyarrow as pa
    import pyarrow.compute as pc

    nan = pc.is_nan(floats)
    if not pc.any(nan).as_py():
        return None
    return pc.if_else(nan, pa.scalar(None, type=floats.type), floats)


def _missing_entries_as_null(chunked):
    """The chunked arrow dictionary with null indices for the rows whose entry is missing, or None when
    no dictionary holds a missing entry."""
    import pyarrow as pa
    import pyarrow.compute as pc

    if not any(chunk.dictionary.null_count for chunk in chunked.chunks):
        return None
    chunks = []
    for chunk in chunked.chunks:
        missing = pc.is_null(chunk.dictionary.take(chunk.indices))
        indices = pc.if_else(missing, pa.scalar(None, type=chunk.indices.type), chunk.indices)
        chunks.append(pa.DictionaryArray.from_arrays(indices, chunk.dictionary))
    return pa.chunked_array(chunks, type=chunked.type)


def _arrow_floats(values):
    """The arrow chunked array of a pandas column, index or array of arrow floats, else None."""
    array = values.array if isinstance(values, (pd.Series, pd.Index)) else values
    if not isinstance(getattr(array, "dtype", None), pd.ArrowDtype) or array.dtype.kind != "f":
        return None
    return array.__arrow_array__()


def joint_text_codes(readings: Sequence[TextCodes]):
    """The readings' codes in one key space: the keys of all in order of first appearance over the
    samples one after the other. Returns the codes of each sample and the joint keys."""
    if len(readings) == 1:
        return [readings[0].codes], readings[0].keys
    tables, keys = joint_keys(readings)
    return [table[reading.codes] for table, reading in zip(tables, readings)], keys


def joint_keys(readings: Sequence[TextCodes]):
    """(per reading the table of its codes' joint codes, the joint keys) of ``joint_text_codes``; a
    table has one entry more, -1, which code -1 (a missing value) takes."""
    position = {}
    tables = []
    for reading in readings:
        table = np.empty(len(reading.keys) + 1, dtype=np.int64)
        for j, key in enumerate(reading.keys):
            table[j] = position.setdefault(key, len(position))
        table[-1] = -1
        tables.append(table)
    keys = np.empty(len(position), dtype=object)
    keys[:] = list(position)
    return tables, keys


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
        return dtype.storage in ("pyarrow", "pyarrow_numpy")  # the latter: pandas 2's name of "str"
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
    return TextCodes(_narrowed(codes, len(keys)), keys)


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
    dictionary = encoded.chunk(0).dictionary if encoded.num_chunks else pa.array([], pa.string())
    return TextCodes(_narrowed(indices.to_numpy(), len(dictionary)), _key_objects(dictionary))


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
    return TextCodes(_narrowed(codes, len(first)), _key_objects(unique.dictionary)[key_of[raw[first]]])


def _narrowed(codes: np.ndarray, n_keys: int) -> np.ndarray:
    """Codes of ``n_keys`` keys (and -1) in the narrowest signed integer type that holds them: a
    reading is kept as long as its column, and most columns of texts hold a few texts."""
    for dtype in (np.int8, np.int16, np.int32):
        if n_keys <= np.iinfo(dtype).max:
            return np.ascontiguousarray(codes, dtype=dtype)
    return np.ascontiguousarray(codes, dtype=np.int64)


def _key_objects(keys) -> np.ndarray:
    """A few keys (an index or arrow array of distinct texts) as an object array of Python str."""
    texts = keys.to_numpy(zero_copy_only=False) if not isinstance(keys, pd.Index) else keys.to_numpy()
    objects = np.empty(len(texts), dtype=object)
    objects[:] = texts
    return objects


# --- the memo of arrow readings --------------------------------------------------------------

_READINGS = {}
_READINGS_LOCK = threading.Lock()


def _memoised(owner, make, keep=True):
    """``make()`` of an arrow chunked array ``owner``, kept (with ``keep``) for as long as it lives,
    and shared by the arrays that hold the same data: pandas' frames of one dataset (a frame and the
    frame it was copied from) hold their columns in other array objects over the same buffers. The
    reading of a slice of a kept array of one chunk (a dataset's part of its whole rows) is made
    from that array's codes."""
    key = ("arrow", _data_key(owner))
    found = _READINGS.get(key)
    if found is not None and found[0]() is not None:  # the owner alive holds the buffers the key names
        return found[1]
    span = _span(owner)
    reading = _sliced(span) if span is not None else None
    if reading is None:
        reading = make()
    if keep:
        _keep(key, owner, reading)
        if span is not None and _span_length(span[0]) < span[2]:  # the widest rows of the buffers
            _keep(("span", span[0]), owner, (span[1], span[2], reading))
    return reading


def _span_length(buffers) -> int:
    found = _READINGS.get(("span", buffers))
    return -1 if found is None or found[0]() is None else found[1][1]


def _data_key(chunked) -> tuple:
    """What names an arrow chunked array's data: per chunk its type, offset, length and the addresses
    of its buffers (and of its dictionary's); arrow data never changes while a buffer lives."""
    parts = [str(chunked.type)]
    for chunk in chunked.chunks:
        arrays = [chunk, chunk.dictionary] if hasattr(chunk, "dictionary") else [chunk]
        for array in arrays:
            parts.append((array.offset, len(array), _addresses(array)))
    return tuple(parts)


def _addresses(array) -> tuple:
    return tuple(0 if buffer is None else buffer.address for buffer in array.buffers())


def _span(chunked):
    """(the buffers, offset and length) of an arrow array of one chunk of texts, else None."""
    if chunked.num_chunks != 1 or _pa_types().is_dictionary(chunked.type):
        return None
    chunk = chunked.chunk(0)
    return (str(chunked.type), _addresses(chunk)), chunk.offset, len(chunk)


def _sliced(span):
    """The reading of the rows ``span`` names, made from a kept reading of rows of the same buffers
    around them, or None when there is none."""
    found = _READINGS.get(("span", span[0]))
    if found is None or found[0]() is None:
        return None
    offset, length, reading = found[1]
    start = span[1] - offset
    if start < 0 or start + span[2] > length:
        return None
    rows = reading.codes[start:start + span[2]]
    n = len(reading.keys)
    codes, first = _native.recode_in_order(np.ascontiguousarray(rows), np.arange(n, dtype=np.int64), n)
    return TextCodes(_narrowed(codes, len(first)), reading.keys[rows[first]])


def _pa_types():
    import pyarrow  # present wherever an arrow-backed dtype is

    return pyarrow.types


def arrow_type_is(dtype, kind: str) -> bool:
    """Whether ``dtype`` is an arrow-backed dtype of the kind that ``pyarrow.types.is_<kind>`` tells
    ("dictionary", "decimal", ...)."""
    return isinstance(dtype, pd.ArrowDtype) and getattr(_pa_types(), f"is_{kind}")(dtype.pyarrow_dtype)


def equivalent_form(column: pd.Series) -> pd.Series:
    """The column in the form of the same values that pandas' operations all take, for the forms they do
    not: NumPy values stored in the other byte order in the machine's order (see `native_order`); half
    floats (NumPy's float16, arrow's) as float64, which holds each exactly (NaN for a missing value):
    pandas sums their squares in float16, which overflows past some 65,000 values, and conditions compare
    no float16; of arrow data, durations as timedelta64 of their unit, unsigned 64-bit integers as uint64
    (UInt64 where one is missing; above 2**63 they fit no int64), string views as arrow strings. Any other
    column as it is."""
    if not isinstance(column.dtype, pd.ArrowDtype):
        column = native_order(column)
        if column.dtype == np.float16:
            return column.astype(np.float64)
        return column
    types = _pa_types()
    kind = column.dtype.pyarrow_dtype
    if types.is_duration(kind):
        values = column.astype(f"timedelta64[{kind.unit}]")
    elif types.is_float16(kind):
        values = column.array.__arrow_array__().to_numpy().astype(np.float64)  # NaN for a missing value
    elif types.is_uint64(kind):
        values = nullable_whole_numbers(column).array if column.hasnans else column.astype(np.uint64)
    elif getattr(types, "is_string_view", lambda _: False)(kind):
        values = pd.arrays.ArrowExtensionArray(_large_strings(column.array.__arrow_array__()))
    else:
        return column
    return pd.Series(values, index=column.index, name=column.name, copy=False)


def native_order(values):
    """A frame or column whose NumPy values are stored in the other byte order (big-endian ones from
    ``np.fromfile(path, ">f8")``, FITS or HDF5 files) with those columns as the same values in the
    machine's order (a copy); pandas' hash tables, which count, join and group, read no other order.
    Anything else as it is."""
    if isinstance(values, pd.Series):
        return values.astype(values.dtype.newbyteorder("=")) if _foreign_order(values.dtype) else values
    if not isinstance(values, pd.DataFrame):
        return values
    foreign = [j for j, dtype in enumerate(values.dtypes) if _foreign_order(dtype)]
    if not foreign:
        return values
    values = values.copy(deep=False)
    for j in foreign:
        column = values.iloc[:, j]
        values.isetitem(j, column.astype(column.dtype.newbyteorder("=")))
    return values


def sparse_as_dense(frame: pd.DataFrame) -> pd.DataFrame:
    """The frame with each sparse column (pandas' ``SparseDtype``) as the dense column of the same values and
    dtype (a shallow copy), for a library that reads no sparse column; the frame itself when it holds none."""
    sparse = [j for j, dtype in enumerate(frame.dtypes) if isinstance(dtype, pd.SparseDtype)]
    if not sparse:
        return frame
    frame = frame.copy(deep=False)
    for j in sparse:
        frame.isetitem(j, frame.iloc[:, j].sparse.to_dense())
    return frame


def _foreign_order(dtype) -> bool:
    """Whether a NumPy dtype stores its values in the other byte order than the machine's."""
    return isinstance(dtype, np.dtype) and not dtype.isnative


def _large_strings(chunked):
    """Arrow string views as large strings: by arrow's cast, or where arrow cannot cast them (the older
    pyarrow releases) by their texts as objects."""
    import pyarrow

    try:
        return chunked.cast(pyarrow.large_string())
    except pyarrow.ArrowNotImplementedError:
        return pyarrow.array(chunked.to_numpy(zero_copy_only=False), type=pyarrow.large_string())


def numpy_number(value, dtype):
    """A value of a column of ``dtype`` as the same values in NumPy's dtype (or pandas' nullable one) give it:
    arrow gives its numbers as Python numbers, which print otherwise (a float32 as the float64 it is) and are
    of another type; a NumPy number of its type for a present number of an arrow dtype, else the value."""
    if isinstance(dtype, pd.ArrowDtype) and dtype.kind in "iuf" and not pd.isna(value):
        return dtype.numpy_dtype.type(value)
    return value


# --- whole numbers ----------------------------------------------------------------------------

# float64 holds every whole number of a smaller magnitude, and from there on only some.
_FLOAT_EXACT_LIMIT = 2.0 ** 53


def exact_numbers(column: pd.Series, numbers: pd.Series) -> Optional[pd.Series]:
    """``numbers``, pandas' reading of the column's values as numbers (``pd.to_numeric``,
    ``convert_dtypes``), where it holds each whole number of the column as it is; else the column's
    whole numbers held exactly (see `nullable_whole_numbers`), or None where no dtype of numbers holds
    them all so (whole numbers beside fractions, or beyond 64 bits): the column is then to be kept as
    it is. pandas reads whole numbers beside a missing value through float64, which holds them only up
    to 2**53: 2**53 + 1 becomes 2**53."""
    if getattr(numbers.dtype, "kind", "O") not in "iuf":
        return numbers
    floats = numbers.to_numpy(dtype=np.float64, na_value=np.nan)
    with np.errstate(invalid="ignore"):
        big = np.abs(floats) >= _FLOAT_EXACT_LIMIT
    if not big.any():
        return numbers
    whole = nullable_whole_numbers(column)
    if whole is None:
        return None if _rounds_whole_numbers(column, big) else numbers
    return whole if _differ(numbers, floats, whole, big) else numbers


def nullable_whole_numbers(column: pd.Series) -> Optional[pd.Series]:
    """The whole numbers of a column (Python or NumPy integers, texts of integers, a categorical of
    either, arrow integers) exactly, in pandas' nullable integer dtype of their width (``Int64`` for
    parsed ones, ``UInt64`` where one is above 2**63 - 1) with the column's missing values; None where
    a present value is no whole number of 64 bits. pandas' own casts of arrow integers with a missing
    value to these dtypes go through float64."""
    if isinstance(column.dtype, pd.CategoricalDtype):
        codes = column.cat.codes.to_numpy()
        present = codes >= 0
        by_code = _whole_values(pd.Series(np.asarray(column.cat.categories, dtype=object)))
        values = None if by_code is None else by_code[codes[present]]
    else:
        present = ~missing_rows(column)
        values = _whole_values(column[present])
    if values is None:
        return None
    data = np.zeros(len(column), dtype=values.dtype)
    data[present] = values
    array = pd.arrays.IntegerArray(data, ~present)
    return pd.Series(array, index=column.index, name=column.name, copy=False)


def _whole_values(present: pd.Series) -> Optional[np.ndarray]:
    """Values without a missing one as a NumPy array of integers, or None where one is no whole number of
    64 bits (a fraction, a text of one, a number beyond 64 bits)."""
    if isinstance(present.dtype, pd.ArrowDtype) and present.dtype.kind in "iu":
        numbers = present
    else:
        try:
            numbers = pd.to_numeric(present)
        except (ValueError, TypeError, OverflowError):
            return None
    dtype = getattr(numbers.dtype, "numpy_dtype", numbers.dtype)
    if not isinstance(dtype, np.dtype) or dtype.kind not in "iu":
        return None
    return numbers.to_numpy(dtype=dtype)


def _differ(numbers: pd.Series, floats: np.ndarray, whole: pd.Series, rows: np.ndarray) -> bool:
    """Whether ``numbers`` (``floats`` as float64) holds another value than ``whole`` (whole numbers held
    exactly) at a row of ``rows``, where both hold present values: compared as whole numbers, never
    through float64."""
    kind = whole.dtype.numpy_dtype
    exact = whole.array.to_numpy(dtype=kind, na_value=0)[rows]
    dtype = getattr(numbers.dtype, "numpy_dtype", numbers.dtype)
    if dtype.kind in "iu":
        return bool(np.any(numbers.array.to_numpy(dtype=dtype, na_value=0)[rows] != exact))
    held = floats[rows]
    low, high = (0.0, 2.0 ** 64) if kind == np.uint64 else (-(2.0 ** 63), 2.0 ** 63)
    inside = (held >= low) & (held < high)
    return not inside.all() or bool(np.any(held.astype(kind) != exact))


def _rounds_whole_numbers(column: pd.Series, rows: np.ndarray) -> bool:
    """Whether a value of the column at ``rows`` is a whole number (a Python or NumPy integer, the text
    of one) that float64 does not hold."""
    if isinstance(column.dtype, pd.CategoricalDtype):
        codes = np.unique(column.cat.codes.to_numpy()[rows])
        values = np.asarray(column.cat.categories, dtype=object)[codes[codes >= 0]]
    else:
        values = pd.unique(np.asarray(column.iloc[np.flatnonzero(rows)], dtype=object))
    for value in values.tolist():
        whole = _whole_number(value)
        if whole is not None:
            try:
                if float(whole) != whole:  # Python compares a float with an integer exactly
                    return True
            except OverflowError:
                return True
    return False


def _whole_number(value) -> Optional[int]:
    """The value as a Python integer where it is an integer or the text of one, else None."""
    if isinstance(value, (int, np.integer)) and not isinstance(value, (bool, np.bool_)):
        return int(value)
    if isinstance(value, str):
        try:
            return int(value)
        except ValueError:
            return None
    return None


_CONTAINERS = (list, tuple, set, frozenset, dict, np.ndarray)


def nested_value(column: pd.Series):
    """A value of the column that holds other values (a list, tuple, set, mapping or array as an object;
    an arrow list, struct, map or union), or None when it holds none."""
    dtype = column.dtype
    if isinstance(dtype, pd.ArrowDtype):
        if not _pa_types().is_nested(dtype.pyarrow_dtype):
            return None
        present = column.dropna()
        return present.iloc[0] if len(present) else dtype.pyarrow_dtype
    if dtype != object:
        return None
    # The type scan first: most object columns hold no container, and it reads only the types.
    values = column.to_numpy()
    first = _native.first_instance(values, _CONTAINERS)
    if first < 0 or pd.api.types.infer_dtype(column, skipna=True) != "mixed":
        return None
    return values[first]


def _keep(key, owner, value):
    """Keep ``value`` under ``key`` until ``owner`` is no more."""
    def forget(reference):
        with _READINGS_LOCK:
            if _READINGS.get(key, (None,))[0] is reference:
                del _READINGS[key]

    with _READINGS_LOCK:
        _READINGS[key] = (weakref.ref(owner, forget), value)


def _memoised_categorical(categorical, keep=True):
    """The reading of a categorical, kept (with ``keep``) for as long as it lives and its codes and
    categories stay as they were (its codes can be written in place: a copy of them tells)."""
    codes, categories = categorical.codes, categorical.categories
    key = ("category", id(categorical))
    found = _READINGS.get(key)
    if found is not None and found[0]() is categorical:
        held_codes, held_categories, reading = found[1]
        if held_categories is categories and np.array_equal(held_codes, codes):
            return reading
    reading = _category_codes(categorical)
    if keep:
        _keep(key, categorical, (codes.copy(), categories, reading))
    return reading


def parsed_texts(keys: np.ndarray):
    """(the distinct texts among a column's distinct values ``keys`` that parse as numbers, their numbers as the
    builders read them, the texts that do not parse), each in the order of the keys."""
    texts = [key for key in keys.tolist() if isinstance(key, str)]
    coerced = pd.to_numeric(pd.Series(texts, dtype=object), errors="coerce").to_numpy(dtype=float, na_value=np.nan)
    if not np.any(coerced == coerced):  # no text stands for a number, whatever reads as NaN
        return [], np.empty(0), texts
    unparsed = set()
    for text, number in zip(texts, coerced):
        if number != number:  # NaN: a text that does not parse, or one that reads as NaN (the empty text)
            try:
                pd.to_numeric(text)
            except (ValueError, TypeError):
                unparsed.add(text)
    parseable = [text for text in texts if text not in unparsed]
    parsed = pd.to_numeric(pd.Series(parseable, dtype=object)).to_numpy() if parseable else np.empty(0)
    return parseable, parsed, [text for text in texts if text in unparsed]
