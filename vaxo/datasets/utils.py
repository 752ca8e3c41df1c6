"""Dataset utilities: conditional probability tables, content checksums, labels, best-fitting dtypes and a
bounded cache.

Column labels leave the process as texts or JSON values: `label_text` keys stored mappings,
`names_text` and `names_from_text` store a list of labels as one text and read it back exactly.

Checksums are 128-bit integers: the MD5 digest of a row's text (the Python
``str`` of each value, joined by "|") read as a big-endian number, summed
over the rows modulo 2**128. Conditional probability tables hold
P(target key | feature key) with one row per target key and one column per
feature key, keys in ascending order (labels that cannot be compared with each
other as ``sorted_labels`` orders them) and a missing value as one key of its own,
placed last; a continuous feature of truth values is binned as 0 and 1.
"""
import json
import sys
from collections import OrderedDict
from collections.abc import MutableMapping
from hashlib import md5
from typing import Any, Dict, List, Tuple

import numpy as np
import pandas as pd

# The rule pandas uses for the one type a row of a mixed frame is handed over in.
from pandas.core.dtypes.cast import find_common_type

from vaxo import _native
from vaxo._column_reading import (exact_numbers, joint_text_codes, missing_as_null, nullable_whole_numbers,
                                  text_categories, text_codes)
from vaxo._validation import check_frame, shown
from vaxo.datasets.abstract_dataset import AbstractDataset
from vaxo.utils import label_order

# ---------------------------------------------------------------- conditional probability tables


def calculate_conditionals_from_counter(
    target_counter: Dict[Any, int],
    feature_counter: Dict[Any, int],
    target_values: List[Any],
    feature_values: List[Any],
) -> np.ndarray:
    if len(target_values) != len(feature_values):
        msg = (
            "The 'target_values' and 'feature_values' arguments must describe the same rows. "
            f"Got {len(target_values)} target values and {len(feature_values)} feature values instead."
        )
        raise ValueError(msg)
    target_keys = _CounterKeys(target_counter)
    feature_keys = _CounterKeys(feature_counter)
    return _conditional_table(
        target_keys.positions(target_values),
        len(target_keys),
        feature_keys.positions(feature_values),
        feature_keys.counts(),
    )


def calculate_conditional_probs(
    base_dataset: AbstractDataset, comparison_dataset: AbstractDataset, number_of_bins: int = 10, *, features=None
) -> Dict[str, Tuple[np.ndarray, np.ndarray]]:
    """The pair of tables (base, comparison) of each of the ``features`` (the base dataset's when None)."""
    if isinstance(number_of_bins, bool) or not isinstance(number_of_bins, (int, np.integer)) or number_of_bins < 1:
        msg = f"The 'number_of_bins' argument must be a whole number of at least 1. Got {shown(number_of_bins)} instead."
        raise ValueError(msg)
    conditional_dict = {}
    base_target = base_dataset.target
    comparison_target = comparison_dataset.target
    n_base = len(base_target)
    base_rows, n_base_rows = _pair_key_codes(base_target, comparison_target, base_dataset.is_target_categorical(),
                                             number_of_bins)
    comparison_rows, n_comparison_rows = _pair_key_codes(
        base_target, comparison_target, comparison_dataset.is_target_categorical(), number_of_bins
    )
    base_rows, comparison_rows = base_rows[:n_base], comparison_rows[n_base:]

    for feature_name in base_dataset.feature_names if features is None else features:
        base_values = base_dataset.feature(feature_name)
        comparison_values = comparison_dataset.feature(feature_name)
        feature_is_categorical = feature_name in base_dataset.categorical_features
        codes, n_keys = _pair_key_codes(base_values, comparison_values, feature_is_categorical, number_of_bins)
        n_base_values = len(base_values)
        conditional_dict[feature_name] = (
            _table_from_codes(base_rows, n_base_rows, codes[:n_base_values], n_keys),
            _table_from_codes(comparison_rows, n_comparison_rows, codes[n_base_values:], n_keys),
        )
    return conditional_dict


def _pair_key_codes(base_values, comparison_values, is_categorical: bool, number_of_bins: int):
    """``_key_codes`` of the base values followed by the comparison values; categories of texts held
    outside Python objects by their codes."""
    readings = [text_codes(base_values), text_codes(comparison_values)] if is_categorical else [None]
    if any(reading is None for reading in readings):
        joined = np.concatenate([np.asarray(base_values), np.asarray(comparison_values)])
        return _key_codes(joined, is_categorical, number_of_bins)
    codes, keys = joint_text_codes(readings)
    codes = np.concatenate(codes)
    rank = np.empty(len(keys) + 1, dtype=np.int64)
    rank[label_order(keys)] = np.arange(len(keys))
    rank[-1] = len(keys)  # a missing value: the last key
    return rank[codes], len(keys) + int(np.any(codes < 0))


def _is_missing(value) -> bool:
    answer = pd.isna(value)
    return isinstance(answer, (bool, np.bool_)) and bool(answer)


def _key_codes(values: np.ndarray, is_categorical: bool, number_of_bins: int) -> Tuple[np.ndarray, int]:
    """Positions of the values' keys in ascending key order, and the number of keys.

    Categorical keys are the distinct values; continuous keys are the bin
    numbers (1 to number_of_bins) over the quantile edges of the non-missing
    values. Only keys that occur are listed; a missing value is the last key.
    """
    missing = pd.isna(values)
    present = values[~missing]
    if not is_categorical and present.dtype.kind in "bO":  # truth values are binned as 0 and 1
        present = present.astype(np.float64)
    if is_categorical:
        present_codes, uniques = pd.factorize(present)
        rank = np.empty(len(uniques), dtype=np.intp)
        rank[label_order(uniques)] = np.arange(len(uniques))
        present_codes = rank[present_codes]
        n_present_keys = len(uniques)
    else:
        breakpoints = np.arange(number_of_bins) / number_of_bins
        if present.size:
            bins = np.digitize(present, np.quantile(present, breakpoints))
        else:
            bins = np.empty(0, dtype=np.intp)
        bin_keys = np.unique(bins)
        present_codes = np.searchsorted(bin_keys, bins)
        n_present_keys = len(bin_keys)
    codes = np.full(len(values), n_present_keys, dtype=np.int64)
    codes[~missing] = present_codes
    return codes, n_present_keys + int(missing.any())


class _CounterKeys:
    """The keys of a value counter in ascending order, its missing keys merged into one last key."""

    def __init__(self, counter: Dict[Any, int]):
        self._counter = counter
        self._present = sorted(key for key in counter if not _is_missing(key))
        self._has_missing = len(self._present) < len(counter)

    def __len__(self) -> int:
        return len(self._present) + int(self._has_missing)

    def counts(self) -> np.ndarray:
        counts = [self._counter[key] for key in self._present]
        if self._has_missing:
            counts.append(sum(count for key, count in self._counter.items() if _is_missing(key)))
        return np.asarray(counts, dtype=np.float64)

    def positions(self, values) -> np.ndarray:
        values = np.fromiter(values, dtype=object, count=len(values))
        missing = pd.isna(values)
        positions = np.full(len(values), len(self._present), dtype=np.int64)
        positions[~missing] = pd.Index(self._present, dtype=object).get_indexer(values[~missing])
        unknown = (positions < 0) | (missing & (not self._has_missing))
        if unknown.any():
            value = values[np.flatnonzero(unknown)[0]]
            raise ValueError(f"The value {shown(value)} is not a key of its counter.")
        return positions


def _table_from_codes(rows: np.ndarray, n_row_keys: int, columns: np.ndarray, n_column_keys: int) -> np.ndarray:
    return _conditional_table(rows, n_row_keys, columns, _native.code_counts(columns, n_column_keys))


def _conditional_table(
    rows: np.ndarray, n_row_keys: int, columns: np.ndarray, column_counts: np.ndarray
) -> np.ndarray:
    """P(row key | column key) from the int64 keys of the same rows; a column of count 0 is NaN."""
    n_column_keys = len(column_counts)
    table = _native.contingency_table(rows, columns, n_row_keys, n_column_keys).astype(np.float64)
    # Empty columns and empty datasets give NaN (0 / 0) rather than an error.
    with np.errstate(divide="ignore", invalid="ignore"):
        table /= len(rows)
        table /= np.asarray(column_counts, dtype=np.float64) / len(columns)
    return table


# ---------------------------------------------------------------- checksums


def _row_text(row: pd.Series) -> str:
    return "|".join(str(value) for value in row.to_list())


def hash_columns(row: pd.Series) -> int:
    return int.from_bytes(md5(_row_text(row).encode("utf-8")).digest(), "big")


def hash_pandas_df(df: pd.DataFrame) -> int:
    check_frame(df, "df")
    if len(df.index) == 0:
        return 0
    columns, missing = _checksum_cells(df)
    return int(_native.frame_checksum(columns, len(df.index), missing=missing), 16)


def hash_and_read_floats(df: pd.DataFrame) -> Tuple[int, Dict[object, tuple]]:
    """`hash_pandas_df` of the frame, and what the hashing read of each of its float64 columns, by
    label: (count, low, high, zeros) of its numbers (not NaN), their least and greatest (NaN without
    any) and the signs of their zeros (bit 1: -0.0, bit 2: 0.0; complete wherever the least or the
    greatest is a zero), read as the column holds them."""
    check_frame(df, "df")
    if len(df.index) == 0:
        return 0, {}
    columns, missing = _checksum_cells(df)
    checksum, read = _native.frame_checksum(columns, len(df.index), missing=missing, floats_seen=True)
    # A column written in a common type other than its own (or within the rows' texts) was not read
    # as it holds its values; a label of several columns names no one column.
    if len(columns) != df.shape[1] or _row_type(df) not in (None, np.dtype(np.float64)):
        return int(checksum, 16), {}
    repeated = set(df.columns[df.columns.duplicated()])
    return int(checksum, 16), {label: found for label, dtype, found in zip(df.columns, df.dtypes, read)
                               if found is not None and dtype == np.float64 and label not in repeated}


def _checksum_cells(df: pd.DataFrame) -> tuple:
    """The frame's columns as the kernel takes them and their missing cells; where the kernel
    cannot write a column exactly, one column of the row texts pandas builds instead."""
    common = _row_type(df)
    cells = [_column_cells(df.iloc[:, j], common) for j in range(df.shape[1])]
    if any(cell is None for cell in cells):
        cells = [(_row_texts(df), None)]
    return [values for values, _ in cells], [mask for _, mask in cells]


def _row_texts(df: pd.DataFrame) -> np.ndarray:
    """The text of each row as pandas hands the row over; where pandas cannot hand a row over in the
    frame's common type (arrow refuses to cast a whole number that no float holds to its doubles), the
    text of the row with each cell in its column's own type, as an object frame hands it."""
    try:
        return df.apply(_row_text, axis=1).to_numpy(dtype=object)
    except ValueError as error:
        if not _refused_by_arrow(error):
            raise
        return df.astype(object).apply(_row_text, axis=1).to_numpy(dtype=object)


def _refused_by_arrow(error: ValueError) -> bool:
    """Whether the error is pyarrow's refusal of a value (its ArrowInvalid is a ValueError)."""
    arrow = sys.modules.get("pyarrow")  # loaded wherever an arrow-backed column is
    return arrow is not None and isinstance(error, arrow.ArrowInvalid)


def _row_type(df: pd.DataFrame):
    """The type the row-wise ``apply`` of pandas hands every cell to ``str`` in.

    pandas passes each row in the frame's common type: numbers of a numeric
    frame are first cast to it, while in an object frame every value keeps
    its column's own type (None here).
    """
    dtypes = list(df.dtypes)
    if not dtypes:
        return None
    common = find_common_type(dtypes)
    return None if _is_object(common) else common


def _column_cells(column: pd.Series, common):
    """The cells of one column as the kernel takes them, with their missing cells, or None
    when the kernel cannot write this column exactly.

    Numbers and truth values go to the kernel as arrays, nullable ones with a
    mask of their missing values, time stamps and categories as ready-made
    text, texts and other objects as the objects themselves, which the kernel
    writes with str(). `common` is the type the row hands the cell over in
    (None: the column's own).
    """
    dtype = column.dtype if common is None else common
    if _is_native(dtype) and (common is None or _is_native(column.dtype)):
        return _native_cells(column.to_numpy(dtype=dtype)), None
    if _is_masked(dtype) and (common is None or _is_native(column.dtype) or _is_masked(column.dtype)):
        return _masked_cells(column.array.astype(dtype))
    if _is_naive_datetime(dtype) and (common is None or _is_naive_datetime(column.dtype)):
        return _datetime_texts(column.to_numpy().astype(dtype)), None
    if isinstance(dtype, pd.StringDtype):
        # A missing text is handed over as the type's missing value, which is
        # what texts kept as Python objects hold for it (read without a copy).
        if column.dtype == dtype and dtype.storage == "python":
            return column.to_numpy(dtype=object), None
        reading = text_codes(column, keep=False)  # arrow-backed texts: one object per distinct text
        if reading is not None:
            return _coded_texts(reading.codes, reading.keys, dtype.na_value), None
        return column.to_numpy(dtype=object, na_value=dtype.na_value), None
    if isinstance(common, pd.CategoricalDtype) and column.dtype == common:
        return _category_texts(column.array, alone=True), None
    if common is not None:
        # Any other common type (zoned times, durations) of a frame without objects.
        return None
    if _is_object(dtype):
        return column.to_numpy(), None
    if isinstance(dtype, pd.CategoricalDtype):
        return _category_texts(column.array), None
    reading = text_codes(column, keep=False)
    if reading is not None:
        return _coded_texts(reading.codes, reading.keys, dtype.na_value), None
    return _as_objects(column.array), None


def _coded_texts(codes: np.ndarray, texts, missing) -> tuple:
    """A column of texts as the kernel takes it by code: its codes (-1 for a missing value), the texts
    they stand for, and the text of ``missing``, each written as its str()."""
    return codes, texts, str(missing)


def _is_native(dtype) -> bool:
    return isinstance(dtype, np.dtype) and (dtype.kind in "iub" or (dtype.kind == "f" and dtype.itemsize <= 8))


def _native_cells(values: np.ndarray) -> np.ndarray:
    """Widens integers, truth values and floats losslessly to the kernel's int64, uint64, bool or
    float64, in the machine's byte order (a big-endian column keeps its values and signedness)."""
    kind = values.dtype.kind
    if kind == "b":
        return values
    if kind == "f":
        return values.astype(np.float64, copy=False)
    if kind == "u" and values.dtype.itemsize == 8:
        return values.astype(np.uint64, copy=False)
    return values.astype(np.int64, copy=False)


# pandas' nullable numbers and truth values: a NumPy array of values and a mask of missing ones.
_MASKED_TYPES = frozenset(
    ["Int8", "Int16", "Int32", "Int64", "UInt8", "UInt16", "UInt32", "UInt64", "Float32", "Float64", "boolean"]
)


def _is_masked(dtype) -> bool:
    return isinstance(dtype, pd.api.extensions.ExtensionDtype) and dtype.name in _MASKED_TYPES


def _masked_cells(values) -> tuple:
    """A nullable column's values (any value where missing) and its missing cells, written as
    its missing value is (``<NA>``)."""
    dtype = values.dtype
    filler = False if dtype.kind == "b" else 0
    present = _native_cells(values.to_numpy(dtype=dtype.numpy_dtype, na_value=filler))
    return present, (np.ascontiguousarray(values.isna(), dtype=bool), str(dtype.na_value))


def _is_object(dtype) -> bool:
    return isinstance(dtype, np.dtype) and dtype.kind == "O"


def _is_naive_datetime(dtype) -> bool:
    return isinstance(dtype, np.dtype) and dtype.kind == "M"


def _as_objects(values) -> np.ndarray:
    """Values of any other type as the objects a row of a frame of objects holds.

    Other types (nullable and zoned values, durations, periods) become objects
    through pandas' own conversion of a mixed frame, whose details differ
    between pandas versions.
    """
    frame = pd.DataFrame({0: values, 1: np.empty(len(values), dtype=object)}, copy=False)
    return frame.to_numpy()[:, 0]


def _category_texts(values: pd.Categorical, alone: bool = False) -> tuple:
    """The str() of each value of a categorical column, made once per category, by code (`_coded_texts`).

    Each category (and the missing value, code -1, taken last) is written as
    in the whole column: in a frame of objects (`alone` false) by pandas'
    conversion to objects, in a frame of this one categorical type by rows
    of a one-column frame of the categories.
    """
    codes = np.arange(-1, len(values.categories))
    every = pd.Categorical.from_codes(codes, dtype=values.dtype)
    if alone and text_categories(values.dtype):
        texts = [str(value) for value in every.tolist()]  # a row of one text is written as the text
    elif alone:
        texts = pd.DataFrame({0: every}).apply(_row_text, axis=1).tolist()
    else:
        texts = [str(value) for value in _as_objects(every)]
    return _coded_texts(values.codes, texts[1:], texts[0])


_TICKS_PER_SECOND = {"s": 1, "ms": 10**3, "us": 10**6, "ns": 10**9}
# 0001-01-01 and 9999-12-31 in days from 1970-01-01.
_FIRST_DAY, _LAST_DAY = -719162, 2932896


def _datetime_texts(values: np.ndarray) -> np.ndarray:
    """The str() of each value as a pandas Timestamp, written without making Timestamps.

    pandas writes "YYYY-MM-DD HH:MM:SS", then six digits of fraction when
    there is any below the second, nine when there is any below the
    microsecond; a missing time is "NaT". Returns fixed-width ASCII bytes.
    """
    unit, _ = np.datetime_data(values.dtype)
    if unit not in _TICKS_PER_SECOND:
        return np.asarray(pd.array(values).astype(object))
    present = ~np.isnat(values)
    per_second = _TICKS_PER_SECOND[unit]
    ticks = np.where(present, values.view(np.int64), 0)  # missing times are written over below
    seconds, below_second = np.divmod(ticks, per_second)
    days, second_of_day = np.divmod(seconds, 86400)
    if np.any((days < _FIRST_DAY) | (days > _LAST_DAY)):
        # Years outside 1 to 9999 are rare enough to ask pandas for each text.
        return np.asarray(pd.array(values).astype(object))
    # Within years 1 to 9999 every field fits 32 bits, which divides faster.
    year, month, day = _civil_dates(days.astype(np.int32))
    second_of_day = second_of_day.astype(np.int32)
    nanos = below_second * (10**9 // per_second)
    with_nanos = present & (nanos % 1000 != 0)
    with_micros = present & (nanos != 0) & ~with_nanos

    chars = np.zeros((len(values), 29), dtype=np.uint8)
    chars[:, 0:2] = _DIGIT_PAIRS[year // 100]
    chars[:, 2:4] = _DIGIT_PAIRS[year % 100]
    chars[:, 5:7] = _DIGIT_PAIRS[month]
    chars[:, 8:10] = _DIGIT_PAIRS[day]
    chars[:, 11:13] = _DIGIT_PAIRS[second_of_day // 3600]
    chars[:, 14:16] = _DIGIT_PAIRS[second_of_day // 60 % 60]
    chars[:, 17:19] = _DIGIT_PAIRS[second_of_day % 60]
    chars[:, [4, 7]] = ord("-")
    chars[:, 10] = ord(" ")
    chars[:, [13, 16]] = ord(":")
    if with_micros.any() or with_nanos.any():
        chars[with_micros | with_nanos, 19] = ord(".")
        _write_fraction(chars, nanos[with_micros] // 1000, 6, with_micros)
        _write_fraction(chars, nanos[with_nanos], 9, with_nanos)
    chars[~present] = 0
    chars[~present, :3] = [ord("N"), ord("a"), ord("T")]
    # Trailing NUL bytes end a fixed-width numpy text.
    return chars.view("S29").ravel()


_DIGIT_PAIRS = np.array([[ord(tens), ord(ones)] for tens in "0123456789" for ones in "0123456789"], dtype=np.uint8)


def _civil_dates(days: np.ndarray):
    """Proleptic Gregorian year, month and day of days counted from 1970-01-01 (H. Hinnant's algorithm)."""
    z = days + 719468
    era = z // 146097
    day_of_era = z - era * 146097
    year_of_era = (day_of_era - day_of_era // 1460 + day_of_era // 36524 - day_of_era // 146096) // 365
    day_of_year = day_of_era - (365 * year_of_era + year_of_era // 4 - year_of_era // 100)
    shifted_month = (5 * day_of_year + 2) // 153
    day = day_of_year - (153 * shifted_month + 2) // 5 + 1
    month = np.where(shifted_month < 10, shifted_month + 3, shifted_month - 9)
    year = year_of_era + era * 400 + (month <= 2)
    return year, month, day


def _write_fraction(chars: np.ndarray, number: np.ndarray, width: int, rows: np.ndarray) -> None:
    """Writes each number as `width` zero-padded digits after the decimal point of the selected rows."""
    digits = np.empty((len(number), width), dtype=np.uint8)
    for k in range(width):
        digits[:, width - 1 - k] = number // 10**k % 10 + ord("0")
    chars[rows, 20 : 20 + width] = digits


# ---------------------------------------------------------------- labels and JSON


class PdEncoder(json.JSONEncoder):
    def default(self, obj):
        if isinstance(obj, pd.Timestamp):
            return str(obj)
        if isinstance(obj, type(pd.NaT)):
            return "NaT"
        return json.JSONEncoder.default(self, obj)


# ---------------------------------------------------------------- column labels as stored values

# The labels JSON holds as they are; a tuple (a label of several-level columns) becomes a list.
_JSON_LABELS = (str, bool, int, float, type(None))
# Earlier releases stored a list of names joined by this separator.
_NAME_SEPARATOR = ","


def json_label(label) -> Any:
    """A column label as the JSON value that stands for it: a text, number, truth value or None as
    itself (NumPy scalars as Python ones), a tuple as the list of its parts. Other labels raise TypeError."""
    if isinstance(label, np.generic):
        label = label.item()
    if isinstance(label, tuple):
        return [json_label(part) for part in label]
    if isinstance(label, _JSON_LABELS):
        return label
    msg = (
        f"The column label {label!r} (of type {type(label).__name__}) cannot be stored: labels must be "
        "texts, numbers, truth values or tuples of them. Rename the column."
    )
    raise TypeError(msg)


def label_from_json(value) -> Any:
    """The column label that a JSON value made by `json_label` stands for."""
    if isinstance(value, list):
        return tuple(label_from_json(part) for part in value)
    return value


def label_text(label) -> str:
    """The text that keys a column label in a stored mapping: a text as itself, any other label as
    the JSON text of its `json_label` form (as JSON writes a number used as a key), else its str()."""
    if isinstance(label, str):
        return label
    try:
        return json.dumps(json_label(label))
    except TypeError:
        return str(label)


def stored_label(label) -> Any:
    """A column label as a record's text field holds it: a tuple (a label of a MultiIndex, or one
    beside plain labels), which no database field holds, as its `label_text`; any other label as it is."""
    return label_text(label) if isinstance(label, tuple) else label


def names_text(names) -> str:
    """A list of column labels as one stored text, read back exactly by `names_from_text`.

    Texts without a comma that do not begin with "[" are joined by commas, as earlier releases
    stored every list; any other list is stored as the JSON text of its labels' `json_label` forms.
    """
    names = list(names)
    if all(isinstance(name, str) and _NAME_SEPARATOR not in name and not name.startswith("[") for name in names):
        return _NAME_SEPARATOR.join(names)
    return json.dumps([json_label(name) for name in names])


def names_from_text(text) -> list:
    """The column labels of a text made by `names_text` (or joined by commas by earlier releases);
    an empty or missing text gives []."""
    if not text:
        return []
    if text.startswith("["):
        try:
            values = json.loads(text)
        except ValueError:
            values = None
        if isinstance(values, list):
            return [label_from_json(value) for value in values]
    return text.split(_NAME_SEPARATOR)


# NumPy rounds to two decimals by scaling by 100, which overflows above this.
_UNSCALABLE = np.finfo(np.float64).max / 100


def str_index(index, use_int_bins: bool) -> str:
    """Convert index value to a string

    If an index is a Pandas Interval, use the left hand side for the boundary.
    """
    if isinstance(index, pd.Interval):
        return interval_label(index.left, index.right, use_int_bins)
    return str(index)


def interval_label(left, right, use_int_bins: bool) -> str:
    """The label of the interval from ``left`` to ``right``: its midpoint rounded to a whole number
    with ``use_int_bins``, else its left edge rounded to 2 decimals (by the rounding of the edges'
    own type: NumPy's for NumPy numbers)."""
    if use_int_bins:
        return str(round(left + (right - left) / 2))
    if abs(left) > _UNSCALABLE:
        return str(float(left))  # no decimals to round, and NumPy's rounding would overflow
    return str(round(left, 2))


# ---------------------------------------------------------------- best-fitting dtypes


def best_fitting_dtypes(data):
    """``data.convert_dtypes()`` of a frame or column, also where pandas cannot convert an arrow-backed
    column: arrow-backed date-times and durations become pandas' own date-time (in their time zone)
    and duration dtypes of the same unit, which ``convert_dtypes`` keeps, and other arrow-backed kinds
    without a nullable pandas dtype (dates, times, decimals ...) stay as they are. The rows that the
    engine reads as missing (NaN held as a value by arrow floats, rows of an arrow dictionary whose entry
    is missing) are missing values, as ``convert_dtypes`` makes float64's NaN.

    Whole numbers keep their values (see `exact_numbers`): pandas converts arrow integers beside a missing
    value, and Python integers beside one, through float64; integers that it cannot hold exactly (beside
    fractions, beyond 64 bits) keep their column as it is.

    pandas converts a frame column by column, so converting each column gives the same frame.
    """
    if isinstance(data, pd.Series):
        return _best_fitting_column(data)
    if not any(isinstance(dtype, pd.ArrowDtype) or dtype == object for dtype in data.dtypes):
        return data.convert_dtypes()
    converted = data.copy(deep=False)
    for position in range(data.shape[1]):
        converted.isetitem(position, _best_fitting_column(data.iloc[:, position]))
    return converted


def _best_fitting_column(column: pd.Series) -> pd.Series:
    dtype = column.dtype
    if not isinstance(dtype, pd.ArrowDtype):
        try:
            converted = column.convert_dtypes()
        except OverflowError:  # pandas 2 casts integers beyond 64 bits beside a missing value to Int64
            return column
        if dtype != object:
            return converted
        exact = exact_numbers(column, converted)
        return column if exact is None else exact
    column = missing_as_null(column)
    import pyarrow  # present wherever an arrow-backed dtype is

    kind = dtype.pyarrow_dtype
    if pyarrow.types.is_integer(kind) and column.hasnans:
        return nullable_whole_numbers(column)
    if pyarrow.types.is_timestamp(kind):
        return column.astype(f"datetime64[{kind.unit}]" if kind.tz is None else pd.DatetimeTZDtype(kind.unit, kind.tz))
    if pyarrow.types.is_duration(kind):
        return column.astype(f"timedelta64[{kind.unit}]")
    try:
        return column.convert_dtypes()
    except KeyError:  # pandas has no nullable dtype for this arrow type, and fails looking one up
        return column


# ---------------------------------------------------------------- shared rows


def copy_on_write() -> bool:
    """Whether pandas copies the data that two frames or columns share before either is changed:
    always from pandas 3 on, and before that when its ``mode.copy_on_write`` option is on. Only
    then may a frame that must be a separate object share its rows with another."""
    if int(pd.__version__.split(".")[0]) >= 3:
        return True
    return pd.get_option("mode.copy_on_write") is True


def rows_at(values, positions):
    """The rows of a frame or column at ``positions``: a slice sharing the rows when the positions
    run on one by one and pandas copies shared data on write, else a copy of them."""
    positions = np.asarray(positions, dtype=np.intp)
    if len(positions) and copy_on_write() and _runs_on(positions):
        return values.iloc[positions[0]: positions[-1] + 1]
    return values.iloc[positions]


def _runs_on(positions: np.ndarray) -> bool:
    """Whether the positions are consecutive and ascending, each one more than the one before."""
    return bool(positions[-1] - positions[0] == len(positions) - 1 and np.all(np.diff(positions) == 1))


# The arrays that ``Series.values`` hands out as they are, and that a write into it changes in place
# (``frame["c"].values[0] = "x"``), whatever other frames share them: categories (their codes), texts
# held in Python objects by ``string[python]``, pandas' nullable numbers and truth values.
_WRITABLE_IN_PLACE = (pd.Categorical, pd.arrays.StringArray, pd.arrays.IntegerArray, pd.arrays.FloatingArray,
                      pd.arrays.BooleanArray)


def owned_columns(values):
    """A frame or column whose columns of arrays that can be written in place (`_WRITABLE_IN_PLACE`) are
    copies of their own, sharing nothing with ``values``; other columns stay shared (pandas copies them
    before any write), and so do the values themselves where none is such a column. Without copy on
    write, frames share no data in the first place."""
    if not copy_on_write():
        return values
    if isinstance(values, pd.Series):
        return values.copy() if isinstance(values.array, _WRITABLE_IN_PLACE) else values
    positions = [j for j, dtype in enumerate(values.dtypes) if isinstance(dtype, pd.api.extensions.ExtensionDtype)
                 and isinstance(values.iloc[:, j].array, _WRITABLE_IN_PLACE)]
    if not positions:
        return values
    owned = values.copy(deep=False)
    for j in positions:
        owned.isetitem(j, values.iloc[:, j].array.copy())  # a categorical's copy copies its codes alone
    return owned


# ---------------------------------------------------------------- bounded cache


class Cache(MutableMapping):
    """A mapping of fixed capacity that drops its least recently used entry when full.

    Reading, assigning and testing membership of a key make it the most
    recently used one; iteration goes from the least to the most recently used.
    Threads may share a cache: read with ``get``, which treats a key another
    thread drops meanwhile as missing.
    """

    def __init__(self, maxlen=32, items=None):
        self._maxlen = maxlen
        self.d = OrderedDict()
        if items:
            for key, value in items:
                self[key] = value

    @property
    def maxlen(self):
        return self._maxlen

    # Each step is one operation of the ordered dict, so threads sharing a cache
    # never see it half-changed: a key dropped by another thread meanwhile is
    # simply missing (KeyError).
    def __getitem__(self, key):
        self.d.move_to_end(key)
        return self.d[key]

    def __setitem__(self, key, value):
        try:
            self.d.move_to_end(key)
        except KeyError:
            if len(self.d) == self.maxlen:
                try:
                    self.d.popitem(last=False)
                except KeyError:
                    if self.maxlen == 0:
                        raise  # a cache without room holds nothing
        self.d[key] = value

    def __delitem__(self, key):
        del self.d[key]

    def __iter__(self):
        # A snapshot of the keys: reading values while iterating (items(),
        # values(), equality) refreshes each key, which must not break the walk.
        return iter(list(self.d))

    def __len__(self):
        return len(self.d)
