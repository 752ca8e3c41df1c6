"""The fluent builder of simple pandas datasets, from one frame or array or from split parts.

A builder collects whole data (split at random by `build`) or data already split into
training, validation and testing parts, together with the names and kinds of the features.
The kind lists stay disjoint: categorical and continuous features are the ordinary
features, id and date features are neither. Builders never change the frames they are
given: conversions work on copies.

Features and target must go row for row: a separate target is joined to its features by row
label, so both must hold the same labels in the same order, and whole data is cut by position,
so its target (predictions, protected values) must have one row per row of features. Parts that
do not are refused; a target with missing values gives an ``InputWarning`` with their count.
"""
import datetime
import inspect
import math
import numbers
import warnings
from typing import Callable, List, NamedTuple, Optional, Tuple

import numpy as np
import pandas as pd

from vaxo._column_reading import (arrow_type_is, equivalent_form, exact_numbers, native_order, nested_value,
                                  nullable_whole_numbers, parsed_texts, text_categories, text_codes)
from vaxo._declarations import of_kind
from vaxo._validation import (COLUMN_NAMES, COLUMN_NAMES_KEPT, TRUTH_VALUE, category_codes, check_column_name,
                              check_frame, check_seed, check_series, check_storable_text, check_text,
                              checks_arguments, first_text, frame_check, is_missing, list_like_numbers,
                              name_list_check, or_none, same_value, shown, text_check, warn_input)
from vaxo.config import use_config_for_missing_args, use_config_section_for_missing_args
from vaxo.datasets import SimpleDataset
from vaxo.datasets.pandas import SimplePandasDataset
from vaxo.datasets.pandas.base_pandas_dataset import new_with_stacks
from vaxo.datasets.utils import copy_on_write, rows_at
from vaxo.db.events import Events, handle_event
from vaxo.utils import (ensure_mutual_exclusion, guess_cont_cat_col, is_datetime_dtype, numpy_dtype_of, sorted_labels,
                        split_positions, split_sizes)


class DatasetError(Exception):
    """Base class for dataset errors"""


_PART_NAMES = ("training", "validation", "testing")


def _to_numeric_or_keep(column: pd.Series) -> pd.Series:
    """The column as numbers when every value parses as one, each whole number as it is (see
    `exact_numbers`), else the column unchanged.

    Periods stay periods: pandas 3 would turn them into their ordinals (and a missing one into
    -2**63), pandas 2 keeps them. Arrow decimals become floats, as Decimal objects do. Durations
    become their seconds (see `_duration_seconds`)."""
    if arrow_type_is(column.dtype, "decimal"):
        return _decimal_floats(column)
    if isinstance(column.dtype, np.dtype) and column.dtype.kind == "m":  # arrow's durations are read as these
        return _duration_seconds(column)
    if _holds_numbers(column) or isinstance(column.dtype, pd.PeriodDtype):
        return column  # pandas.to_numeric would return a copy of the same values in the same dtype
    try:
        if _holds_texts(column) and len(column):
            # pandas parses the values in order and stops at the first it cannot read: a first
            # value that does not parse alone fails the column without copying all its texts.
            pd.to_numeric(column.iloc[:1])
            reading = text_codes(column)
            if reading is not None:
                # Texts held outside Python objects are all made into objects before they are parsed:
                # the column parses when each of its distinct texts does.
                pd.to_numeric(pd.Series(reading.keys, dtype=object))
        numbers = _to_numeric(column)
    except (ValueError, TypeError):
        return column
    if not _holds_numbers(numbers):  # numbers that pandas holds in no dtype of numbers, such as 2**63 beside None
        exact = nullable_whole_numbers(column)
    else:
        exact = exact_numbers(column, numbers)
    return column if exact is None else exact


def _to_numeric(column: pd.Series) -> pd.Series:
    """``pd.to_numeric`` of the column; an arrow dictionary that pandas cannot parse as it is (one whose
    dictionary repeats a text or holds a missing entry) is parsed as its texts."""
    try:
        return pd.to_numeric(column)
    except (ValueError, TypeError):
        if not arrow_type_is(column.dtype, "dictionary"):
            raise
        return pd.to_numeric(column.astype(pd.ArrowDtype(column.dtype.pyarrow_dtype.value_type)))


class ReadAsReference(NamedTuple):
    """A column read as the reference dataset reads the same feature: its ``values`` (an object array, one
    per row, None when it cannot be read so), the reference's side (``reference_numbers``: whether the
    reference holds the values of the ``kind``, the column texts), the texts that do not parse as such
    values, and the ``kind`` of the values the texts stand for: "numbers", "truth values" or "date-times"."""

    values: Optional[np.ndarray]
    reference_numbers: bool
    unparsed: list
    kind: str = "numbers"


class _TextKind(NamedTuple):
    """Values that a CSV file writes as texts: which columns hold them (``holds``), and the texts among
    distinct values that stand for them (``parse``: the texts that parse, their values, the others)."""

    name: str
    holds: Callable[[pd.Series], bool]
    parse: Callable[[np.ndarray, pd.Series], tuple]


# The texts pandas' CSV reader takes as truth values.
_TRUTH_TEXTS = {"True": True, "TRUE": True, "true": True, "False": False, "FALSE": False, "false": False}


def _holds_truth_values(column: pd.Series) -> bool:
    return _holds_numbers(column) and numpy_dtype_of(column.dtype).kind == "b"


def _parsed_truth_texts(keys: np.ndarray, reference: pd.Series):
    texts = [key for key in keys.tolist() if isinstance(key, str)]
    parseable = [text for text in texts if text in _TRUTH_TEXTS]
    return (parseable, np.asarray([_TRUTH_TEXTS[text] for text in parseable], dtype=object),
            [text for text in texts if text not in _TRUTH_TEXTS])


def _parsed_date_texts(keys: np.ndarray, reference: pd.Series):
    """The texts that are ISO 8601 date-times (as a CSV file writes them, with no day and month to tell
    apart), in the reference's time zone: a text of a zoned instant beside naive date-times, or the other
    way round, does not stand for one of them."""
    zone = getattr(reference.dtype, "tz", None)
    texts = [key for key in keys.tolist() if isinstance(key, str)]
    parseable, values, unparsed = [], [], []
    for text in texts:
        try:
            value = pd.to_datetime(text, format="ISO8601")
        except (ValueError, TypeError, OverflowError):
            value = pd.NaT
        if value is pd.NaT or (value.tzinfo is None) != (zone is None):
            unparsed.append(text)
            continue
        parseable.append(text)
        values.append(value if zone is None else value.tz_convert(zone))
    return parseable, np.asarray(values, dtype=object), unparsed


_TEXT_KINDS = (
    _TextKind("numbers", lambda column: _holds_real_numbers(column), lambda keys, reference: parsed_texts(keys)),
    _TextKind("truth values", _holds_truth_values, _parsed_truth_texts),
    _TextKind("date-times", lambda column: is_datetime_dtype(column.dtype), _parsed_date_texts),
)


def read_as_reference(reference: pd.Series, column: pd.Series) -> Optional[ReadAsReference]:
    """The column of one feature of a dataset read as the reference dataset (the snapshot's dataset) reads
    the feature, where one holds numbers, truth values or date-times and the other texts, as a CSV file gives
    them (None otherwise: both read alike). A text meets the value it parses as ("1" as 1, "True" as True,
    "2024-01-31" as that day): the column's texts that parse become the reference's values (or the column's
    values the reference's texts that parse as them, the first of them; another value its text); the others
    stay as they are. ``values`` is None where no text parses: then the two hold different values."""
    for kind in _TEXT_KINDS:
        if kind.holds(reference) and _reads_texts(column):
            texts, held, reference_numbers = column, reference, True
            break
        if _reads_texts(reference) and kind.holds(column):
            texts, held, reference_numbers = reference, column, False
            break
    else:
        return None
    codes, keys = category_codes(column)
    if kind.name == "date-times" and not reference_numbers:
        keys = np.asarray([pd.Timestamp(key) for key in keys.tolist()], dtype=object)  # datetime64 hash apart
    text_side = keys if reference_numbers else category_codes(texts)[1]
    text_keys, parsed, unparsed = kind.parse(text_side, held)
    if not len(parsed):
        # Values that are no texts (numbers held as objects) meet the other side's values as they are.
        if 0 < len(unparsed) == len(text_side):
            return ReadAsReference(None, reference_numbers, unparsed, kind.name)
        if not (unparsed and reference_numbers):
            return None
    table = np.empty(len(keys) + 1, dtype=object)
    table[-1] = np.nan
    if reference_numbers:
        dtype = numpy_dtype_of(held.dtype)
        if kind.name == "numbers" and dtype.kind == "f" and len(parsed):  # the reference's floats: "1" meets 1.0
            parsed = parsed.astype(np.result_type(parsed.dtype, dtype))
        value_of = dict(zip(text_keys, parsed.tolist()))
        table[:-1] = [value_of.get(key, key) if isinstance(key, str) else key for key in keys.tolist()]
    else:
        text_of = {}
        for text, value in zip(text_keys, parsed.tolist()):
            text_of.setdefault(value, text)
        plain = keys.tolist() if isinstance(keys, np.ndarray) else list(keys)
        table[:-1] = [text_of.get(value, str(value)) for value in plain]
    return ReadAsReference(table[codes], reference_numbers, unparsed, kind.name)


def _holds_real_numbers(column: pd.Series) -> bool:
    """Whether the column is of a dtype of real numbers, not of truth values (see `_holds_numbers`)."""
    return _holds_numbers(column) and numpy_dtype_of(column.dtype).kind in "iuf"


def _reads_texts(column: pd.Series) -> bool:
    """Whether the column holds texts in any of pandas' representations (``pd.ArrowDtype`` ones too)."""
    return _holds_texts(column) or text_codes(column) is not None


def _decimal_floats(column: pd.Series) -> pd.Series:
    """An arrow-backed column of decimals as float64 (NaN for a missing value): each value the float
    nearest to it, as ``pd.to_numeric`` gives for Decimal objects. Arrow writes a decimal as its exact
    text and parses a text to the nearest float; its cast of decimals to floats can be a bit off."""
    import pyarrow  # present wherever an arrow-backed dtype is

    floats = column.array.__arrow_array__().cast(pyarrow.string()).cast(pyarrow.float64())
    return pd.Series(floats.to_numpy(), index=column.index, name=column.name, dtype=np.float64)


def _duration_seconds(column: pd.Series) -> pd.Series:
    """A column of durations (timedelta64 of any unit) as float64 seconds, NaN for a missing one, so that
    durations compare, bin and count as durations whatever their unit: pandas' numbers of them are the
    counts of their unit, and a missing one is the smallest int64."""
    seconds = column.to_numpy() / np.timedelta64(1, "s")
    return pd.Series(seconds, index=column.index, name=column.name, dtype=np.float64)


def _holds_texts(column: pd.Series) -> bool:
    """Whether the column is of Python objects, of pandas' text dtype or of categories of texts."""
    dtype = column.dtype
    return (isinstance(dtype, np.dtype) and dtype.kind == "O") or isinstance(dtype, pd.StringDtype) or \
        text_categories(dtype)


def _holds_numbers(column: pd.Series) -> bool:
    """Whether the column is of a dtype of numbers or truth values (NumPy's, pandas' nullable or
    arrow-backed ones)."""
    if not isinstance(column, pd.Series):
        return False
    dtype = numpy_dtype_of(column.dtype)
    return isinstance(dtype, np.dtype) and dtype.kind in "iufcb"


def _to_datetime_or_keep(column: pd.Series, datetime_format: str) -> pd.Series:
    """The column as date-times when it parses as a whole, else the column unchanged.

    Without a format, pandas infers one from the first value and holds every value to it
    (day-first texts such as 25/12/2020 are read as such); texts that do not fit keep the
    column as it was.
    """
    try:
        with warnings.catch_warnings():
            # Inferring the format is what is asked for here; pandas' advice to name one is noise.
            warnings.simplefilter("ignore", UserWarning)
            if datetime_format == "":
                return pd.to_datetime(column)
            return pd.to_datetime(column, format=datetime_format)
    except (ValueError, TypeError, OverflowError):
        return column


def _guess_categorical(frame: pd.DataFrame) -> List:
    """The column labels of `frame` that the kind guess takes as categorical, in frame order."""
    categorical, _ = guess_cont_cat_col(frame, list(frame.columns))
    # The guess answers with the text form of each label; map it back to the label itself.
    texts = set(np.asarray(categorical).tolist())
    return [label for label in frame.columns if str(label) in texts]


def _target_kind(cat_features: Optional[List], target_label, target_column: pd.Series) -> Tuple[List, bool]:
    """The working categorical list and whether the target is categorical.

    A target named among the categorical features is categorical and leaves that list;
    otherwise its kind is guessed from its values.
    """
    working = [] if cat_features is None else list(cat_features)
    if target_label in working:
        working.remove(target_label)
        return working, True
    return working, len(_guess_categorical(target_column.to_frame())) > 0


def _resolve_categorical(feature_frame, working, cat_features, cont_features, id_features, date_features) -> List:
    """The categorical features: given, guessed, or all features but the continuous ones."""
    if cat_features is not None:
        resolved = working
    elif cont_features is None:
        resolved = _guess_categorical(feature_frame)
    else:
        excluded = set(cont_features)
        resolved = [label for label in feature_frame.columns if label not in excluded]
    if id_features is not None:
        resolved = sorted_labels(set(resolved) - set(id_features))
    if date_features is not None:
        resolved = sorted_labels(set(resolved) - set(date_features))
    return list(resolved)


def _features_and_kinds(df, target_label, target_name, prediction_feature, kinds, allow_excluded_names: bool):
    """The feature frame of a converted frame, its categorical features and whether the target is categorical.

    `kinds` holds the given categorical, continuous, id and date features. Categorical names
    must be feature columns, or any column of `df` when `allow_excluded_names` is true; continuous
    names any column of `df`.
    """
    excluded = [target_label]
    if prediction_feature is not None:
        if prediction_feature not in df.columns:
            raise DatasetError(f"Prediction feature {prediction_feature} not present in dataframe.")
        excluded.append(prediction_feature)
    feature_frame = df.drop(columns=excluded)
    cat_features, cont_features, id_features, date_features = kinds
    working, target_categorical = _target_kind(cat_features, target_name, df[target_label])
    categorical = _resolve_categorical(
        feature_frame, working, cat_features, cont_features, id_features, date_features
    )
    _refuse_absent_features("Categorical", categorical, df.columns if allow_excluded_names else feature_frame.columns)
    # A misspelt continuous name would otherwise leave the column it meant among the categorical features.
    _refuse_absent_features("Continuous", cont_features or (), df.columns)
    return feature_frame, categorical, target_categorical


def _warn_continuous_texts(feature_frame: pd.DataFrame, categorical, kinds) -> None:
    """Warn, once for all of them, of the continuous features (named in cont_col, or left out of cat_col)
    that hold texts the builder does not read as numbers: the scans read such a feature apart, the drift
    scans counting its texts as categories where the others refuse it."""
    _, cont_features, id_features, date_features = kinds
    others = set(categorical) | set(id_features or ()) | set(date_features or ())
    held = {}
    for name in feature_frame.columns:
        column = feature_frame[name]
        if name not in others and _reads_texts(column) and first_text(column) is not None:
            # Named by a text that does not parse as a number, where one does not ("?" beside "39").
            keys = np.asarray(category_codes(column)[1], dtype=object)
            held[name] = (parsed_texts(keys)[2] or [first_text(column)])[0]
    if not held:
        return
    one, named = len(held) == 1, [name in (cont_features or ()) for name in held]
    subject = "it is" if one else "they are"
    how = (f"{subject} named in cont_col" if all(named) else f"{subject} named neither in cat_col nor in date_col"
           if not any(named) else "named in cont_col, or in neither cat_col nor date_col")
    first, text = next(iter(held.items()))
    example = f"such as {shown(text)}" + ("" if one else f" in {shown(first)}")
    msg = (
        f"The feature{'' if one else 's'} {', '.join(shown(name) for name in held)} {'is' if one else 'are'} taken "
        f"as continuous ({how}) but hold{'s' if one else ''} texts, {example}, which vaxo cannot measure as numbers: "
        "the drift scans count the texts as categories, while the root-cause, concept-drift and leakage scans and "
        f"the data profiles refuse the feature{'' if one else 's'}. Name {'it' if one else 'them'} in cat_col (the "
        f"values are then counted as categories), or convert {'it' if one else 'them'} to numbers."
    )
    warn_input(msg, in_scans=True)


def _refuse_calendar_intervals(label, column: pd.Series) -> None:
    """Refuse a column of arrow's calendar intervals (months, days and nanoseconds), which pandas cannot
    compare or count and no number of seconds stands for: a month has no fixed length."""
    if arrow_type_is(column.dtype, "interval"):
        msg = (
            f"The column {shown(label)} holds calendar intervals (arrow's {column.dtype.pyarrow_dtype}), which "
            "vaxo cannot compare, count or bin: a month has no fixed length. Give the months, days and "
            "nanoseconds they hold as columns of numbers, or durations (pandas.to_timedelta) where they hold no "
            "months."
        )
        raise ValueError(msg)


def _refuse_unreadable_columns(df: pd.DataFrame, date_features, convert_date_cols: bool, datetime_format: str) -> None:
    """Refuse a column of nested values (lists, mappings, arrow structs), which cannot be counted, compared or
    binned, and a column named in date_col that holds texts which are not read as date-times."""
    for label in df.columns:
        nested = nested_value(df[label])
        if nested is not None:
            msg = (
                f"The column {shown(label)} holds nested values (such as {nested!r}), which vaxo cannot count, "
                "compare or bin. Give one value per cell: a text of each (column.astype(str)), or a column per "
                "item (pandas.json_normalize, column.explode())."
            )
            raise ValueError(msg)
    for label in date_features or ():
        column = df[label] if label in df.columns else None
        mixed = None if column is None else _zoned_beside_naive(column)
        if mixed is not None:
            msg = (
                f"The column {shown(label)} named in date_col holds date-times with a time zone beside date-times "
                f"without one, such as {mixed[0]} and {mixed[1]}, which cannot be compared. Give them one time "
                "zone: pandas.to_datetime(column, utc=True) where the ones without a zone are in UTC, or give "
                "those their zone (tz_localize) before joining the data."
            )
            raise ValueError(msg)
        text = None if column is None or is_datetime_dtype(column.dtype) else first_text(column)
        if text is None:
            continue
        if convert_date_cols:
            unparsed = _first_unparsed_date(column, datetime_format)
            msg = (
                f"The column {shown(label)} named in date_col holds texts that do not parse as date-times, such as "
                f"{shown(unparsed)}. Blank or fix them (a missing date is read as NaT), or give their format in "
                "'datetime_format'."
            )
        else:
            msg = (
                f"The column {shown(label)} named in date_col holds texts, such as {shown(text)}, not date-times. "
                "Pass convert_date_cols=True to read them as date-times (and 'datetime_format' for their format), "
                "or convert the column (pandas.to_datetime) first."
            )
        raise ValueError(msg)


def _zoned_beside_naive(column: pd.Series):
    """A date-time with a time zone and one without of a column of objects that holds both (as pandas.concat
    of a zoned and a zone-less column makes), or None."""
    if column.dtype != object or pd.api.types.infer_dtype(column, skipna=True) not in ("datetime", "mixed"):
        return None
    zoned = naive = None
    for value in column:
        if isinstance(value, datetime.datetime):
            if value.tzinfo is None:
                naive = value if naive is None else naive
            else:
                zoned = value if zoned is None else zoned
            if zoned is not None and naive is not None:
                return zoned, naive
    return None


def _first_unparsed_date(column: pd.Series, datetime_format: str):
    """The first present value of a column of texts that pandas does not read as a date-time alone."""
    for value in pd.unique(column.dropna()):
        try:
            pd.to_datetime(value, format=datetime_format or None)
        except (ValueError, TypeError, OverflowError):
            return value
    return column.dropna().iloc[0]


def _refuse_absent_features(kind: str, names, allowed) -> None:
    """Refuse features of the ``kind`` ("Categorical", "Continuous") that are not among the ``allowed``
    columns, naming them."""
    absent = [name for name in names if name not in allowed]
    if absent:
        raise DatasetError(f"{kind} features specified that are not present in dataframe: {shown(absent)}.")


def _plain_label(label) -> bool:
    """Whether the label is a number that names a column: a real number (or truth value), not NaN."""
    return isinstance(label, numbers.Real) and not is_missing(label)


def _check_column_labels(frame: pd.DataFrame, part: str = "") -> None:
    """Refuse a frame whose column labels do not each name one column by a text or a number, as cat_col,
    cont_col, the findings and the stored records name it: a missing label, another kind of value (a
    date-time), or a label that two columns share. A tuple of texts and numbers (of two-level labels) names
    its column by its text."""
    where = f"{part} dataframe" if part else "dataframe"
    for position, label in enumerate(frame.columns):
        parts = label if isinstance(label, tuple) and label else (label,)
        if all(isinstance(part, str) or _plain_label(part) for part in parts):
            continue
        if is_missing(label):
            msg = (
                f"Column {position} of the {where} has no label ({shown(label)}): each column needs a label, a "
                "text or a number, that names it. Name it (frame.rename(columns=...) or frame.columns = [...])."
            )
        else:
            msg = (
                f"The label {shown(label)} of column {position} of the {where} is a {type(label).__name__}: "
                "column labels must be texts or numbers, which the findings and stored records can name. "
                "Rename it (frame.rename(columns=str) gives every label its text)."
            )
        raise DatasetError(msg)
    if len(set(frame.columns)) < len(frame.columns):
        counts = pd.Series(frame.columns).value_counts(sort=False)
        repeated = ", ".join(f"{shown(label)} ({count} columns)" for label, count in counts[counts > 1].items())
        raise DatasetError(f"Duplicate columns in {where}: {repeated}. Give each column its own label.")


def _name_list(names) -> list:
    """A new list of the names, as plain Python values."""
    return names.tolist() if isinstance(names, np.ndarray) else list(names)


def _given_features(frame):
    """A part's feature frame as the dataset takes it; a part never given (no rows, no columns) is absent."""
    if isinstance(frame, pd.DataFrame) and frame.shape == (0, 0):
        return None
    return frame


def _positions(values) -> np.ndarray:
    return np.asarray(values, dtype=np.intp)


@of_kind("text", storable=True, none=True)
def _check_dataset_name(value, name) -> None:
    """Refuse a dataset name that is no text UTF-8 can write (None asks for none)."""
    check_dataset_name(value, name)
    check_storable_text(value, name)


@of_kind("shares", count=3)
def _check_splits(splits, name):
    """The splits, three shares (training, validation, testing) of at least 0 that are not all 0, given as
    any list-like, Decimal and Fraction as floats (see `list_like_numbers`); refuse others before the rows are
    split: ``TypeError`` for a value of another kind, ``ValueError`` for other numbers or another count."""
    shares = list_like_numbers(splits)
    numbers_only = shares is not None and all(
        isinstance(share, numbers.Real) and not isinstance(share, (bool, np.bool_)) for share in shares)
    if numbers_only and len(shares) == 3 and all(math.isfinite(share) and share >= 0 for share in shares) \
            and sum(shares) > 0:
        return shares
    msg = (
        f"The '{name}' argument must be three shares of the rows (training, validation, testing), "
        "each at least 0 and not all 0, such as (0.6, 0.2, 0.2); they are scaled to sum to 1. "
        f"Got {shown(splits)} instead."
    )
    raise (ValueError if numbers_only else TypeError)(msg)


@of_kind("rows")
def _check_table_array(array, name: str) -> None:
    """Refuse what is no two-dimensional NumPy array of one row per row of data."""
    expected = "a two-dimensional NumPy array, one row per row of data"
    if not isinstance(array, np.ndarray):
        fix = {list: " Make one of a list of rows with numpy.asarray(rows).",
               pd.DataFrame: " Build a dataset of a frame with from_dataframe (from_split_dataframes for parts)."}
        msg = f"The '{name}' argument must be {expected}. Got {type(array).__name__} instead."
        raise TypeError(msg + fix.get(type(array), ""))
    if array.ndim != 2:
        fix = " Make one column of a one-dimensional array with array.reshape(-1, 1)." if array.ndim == 1 else ""
        raise ValueError(f"The '{name}' argument must be {expected}. Got an array of shape {array.shape} instead.{fix}")


# The names of the features in the order of the columns, which the datasets find the columns by.
_FEATURE_NAMES = name_list_check(ordered=True, none=False)
# The checks of what the builders take, by parameter name, made before anything is read. A part given as None
# has no rows; a target, a frame of its column or the column itself, is joined to the features.
_FRAME_OR_NONE = or_none(check_frame)
_TARGET_OR_NONE = or_none(frame_check(series_too=True))
BUILDER_CHECKS = dict(
    features=check_frame, target=_TARGET_OR_NONE, x=check_frame, training=_FRAME_OR_NONE,
    validation=_FRAME_OR_NONE, testing=_FRAME_OR_NONE, training_features=_FRAME_OR_NONE,
    training_target=_TARGET_OR_NONE, validation_features=_FRAME_OR_NONE, validation_target=_TARGET_OR_NONE,
    testing_features=_FRAME_OR_NONE, testing_target=_TARGET_OR_NONE,
    feature_names=_FEATURE_NAMES, label=check_column_name, prediction=check_column_name,
    target_feature=check_column_name, prediction_feature=check_column_name, protected_feature=check_column_name,
    cat_col=COLUMN_NAMES, cont_col=COLUMN_NAMES, id_col=COLUMN_NAMES, date_col=COLUMN_NAMES, cat_features=COLUMN_NAMES,
    cont_features=COLUMN_NAMES, id_features=COLUMN_NAMES, date_features=COLUMN_NAMES,
    train_valid_test_splits=_check_splits,
    random_seed=check_seed, convert_date_cols=TRUTH_VALUE, register_creation=TRUTH_VALUE,
    remove_protected_from_features=TRUTH_VALUE, retain_protected_feature=TRUTH_VALUE,
    datetime_format=text_check("a text, the format of the date columns' texts ('' for any that pandas reads)"),
    name=_check_dataset_name, dataset_name=_check_dataset_name,
)
# The arrays of the builders from NumPy arrays, in place of the frames of the same names.
_ARRAY_OR_NONE = or_none(_check_table_array)
_ARRAY_CHECKS = dict(x=_check_table_array, training=_ARRAY_OR_NONE, validation=_ARRAY_OR_NONE, testing=_ARRAY_OR_NONE)
# The staged setters take what the build step reads: frames of features, and a Series of each column that goes
# row for row with them (None for none, where the dataset takes none: a part's target, predictions).
_COLUMN_OR_NONE = or_none(check_series)
# The features of one kind, as the kind setters hold them.
_FEATURE_KIND = name_list_check(none=False)


def builder_checks(function, **own_checks):
    """The declaration of a builder's arguments: those of `BUILDER_CHECKS` (and ``bias_params``) that it names,
    ``own_checks`` in place of those of the same names."""
    from vaxo.biasparams import check_bias_params_type

    checks = {**BUILDER_CHECKS, "bias_params": check_bias_params_type, **own_checks}
    names = inspect.signature(function).parameters
    return checks_arguments(**{name: check for name, check in checks.items() if name in names})(function)


def _array_builder_checks(function):
    """The declaration of a builder's arguments (see `builder_checks`) whose rows come as NumPy arrays."""
    return builder_checks(function, **_ARRAY_CHECKS)


class SimpleDatasetBuilder:
    """A builder for the SimpleDataset class"""

    def __init__(self):
        self.reset()

    def reset(self) -> "SimpleDatasetBuilder":
        self.feature_data = pd.DataFrame()
        self.target_data = pd.Series(dtype=np.int64)
        self.prediction_data = None
        self.name = ""
        self.training_data = pd.DataFrame()
        self.validation_data = pd.DataFrame()
        self.test_data = pd.DataFrame()
        self.training_target = pd.Series(dtype=np.int64)
        self.validation_target = pd.Series(dtype=np.int64)
        self.test_target = pd.Series(dtype=np.int64)
        self.training_prediction = None
        self.validation_prediction = None
        self.test_prediction = None
        self.feature_names = []
        self.categorical_features = []
        self.continuous_features = []
        self.date_features = []
        self.id_features = []
        self.target_name = ""
        self.prediction_name = None
        self.target_categorical = True
        self.prediction_categorical = True
        self.splits = ()
        return self

    @checks_arguments(dataset_name=_check_dataset_name)
    def add_name(self, dataset_name: str) -> "SimpleDatasetBuilder":
        self.name = dataset_name
        return self

    @checks_arguments(target_name=or_none(check_column_name))
    def add_target_name(self, target_name: str) -> "SimpleDatasetBuilder":
        self.target_name = target_name
        return self

    @checks_arguments(prediction_name=or_none(check_column_name))
    def add_prediction_name(self, prediction_name: str) -> "SimpleDatasetBuilder":
        self.prediction_name = prediction_name
        return self

    @checks_arguments(feature_names=_FEATURE_NAMES)
    def add_feature_names(self, feature_names: List[str]) -> "SimpleDatasetBuilder":
        self.feature_names = feature_names
        return self

    @checks_arguments(training_data=check_frame)
    def add_feature_training_data(self, training_data: pd.DataFrame) -> "SimpleDatasetBuilder":
        self.training_data = training_data
        return self

    @checks_arguments(target_training_data=_COLUMN_OR_NONE)
    def add_target_training_data(self, target_training_data: pd.Series) -> "SimpleDatasetBuilder":
        self.training_target = target_training_data
        return self

    @checks_arguments(training_data=_COLUMN_OR_NONE)
    def add_prediction_training_data(self, training_data: pd.Series) -> "SimpleDatasetBuilder":
        self.training_prediction = training_data
        return self

    @checks_arguments(validation_data=check_frame)
    def add_feature_validation_data(self, validation_data: pd.DataFrame) -> "SimpleDatasetBuilder":
        self.validation_data = validation_data
        return self

    @checks_arguments(target_validation_data=_COLUMN_OR_NONE)
    def add_target_validation_data(self, target_validation_data: pd.Series) -> "SimpleDatasetBuilder":
        self.validation_target = target_validation_data
        return self

    @checks_arguments(validation_data=_COLUMN_OR_NONE)
    def add_prediction_validation_data(self, validation_data: pd.Series) -> "SimpleDatasetBuilder":
        self.validation_prediction = validation_data
        return self

    @checks_arguments(test_data=check_frame)
    def add_feature_test_data(self, test_data: pd.DataFrame) -> "SimpleDatasetBuilder":
        self.test_data = test_data
        return self

    @checks_arguments(target_test_data=_COLUMN_OR_NONE)
    def add_target_test_data(self, target_test_data: pd.Series) -> "SimpleDatasetBuilder":
        self.test_target = target_test_data
        return self

    @checks_arguments(test_data=_COLUMN_OR_NONE)
    def add_prediction_test_data(self, test_data: pd.Series) -> "SimpleDatasetBuilder":
        self.test_prediction = test_data
        return self

    @checks_arguments(feature_data=check_frame)
    def add_feature_data(self, feature_data: pd.DataFrame) -> "SimpleDatasetBuilder":
        self.feature_data = native_order(feature_data)
        return self

    @checks_arguments(target_data=check_series)
    def add_target_data(self, target_data: pd.Series) -> "SimpleDatasetBuilder":
        self.target_data = native_order(target_data)
        return self

    @checks_arguments(prediction_data=_COLUMN_OR_NONE)
    def add_prediction_data(self, prediction_data: pd.Series) -> "SimpleDatasetBuilder":
        self.prediction_data = native_order(prediction_data)
        return self

    @checks_arguments(train_valid_test_splits=_check_splits, random_seed=check_seed)
    def add_train_test_valid_splits(
        self, train_valid_test_splits: Tuple[float, float, float] = (0.6, 0.2, 0.2), random_seed: int = 2
    ) -> "SimpleDatasetBuilder":
        total = 0
        for share in train_valid_test_splits:
            total += share
        if total == 1.0:
            splits = train_valid_test_splits
        else:
            quotients = [share / total for share in train_valid_test_splits]
            splits = (quotients[0], quotients[1], quotients[2])
        self.splits = splits
        self.random_seed = random_seed
        return self

    def _set_kind(self, kind: List, names, others: List[List], opposite: Optional[List] = None) -> None:
        """Make `kind` hold `names` and keep the four kind lists disjoint.

        `opposite` (the categorical or the continuous list) is refilled with the ordinary
        features that no other list holds.
        """
        names = _name_list(names)
        stray = set(names) - set(self.feature_names)
        if stray:
            raise DatasetError(f"The features {stray} are not in the set")
        kind[:] = names
        ensure_mutual_exclusion(kind, others)
        if opposite is not None:
            taken = set(kind) | set(self.id_features) | set(self.date_features)
            opposite[:] = [name for name in dict.fromkeys(self.feature_names) if name not in taken]

    @checks_arguments(continuous_features=_FEATURE_KIND)
    def add_continuous_features(self, continuous_features: List[str]) -> "SimpleDatasetBuilder":
        names = list(dict.fromkeys(_name_list(continuous_features)))
        others = [self.categorical_features, self.id_features, self.date_features]
        self._set_kind(self.continuous_features, names, others, opposite=self.categorical_features)
        return self

    @checks_arguments(categorical_features=_FEATURE_KIND)
    def add_categorical_features(self, categorical_features: List[str]) -> "SimpleDatasetBuilder":
        others = [self.continuous_features, self.id_features, self.date_features]
        self._set_kind(self.categorical_features, categorical_features, others, opposite=self.continuous_features)
        return self

    @checks_arguments(id_features=_FEATURE_KIND)
    def add_id_features(self, id_features: List[str]) -> "SimpleDatasetBuilder":
        others = [self.continuous_features, self.categorical_features, self.date_features]
        self._set_kind(self.id_features, id_features, others)
        return self

    @checks_arguments(date_features=_FEATURE_KIND)
    def add_date_features(self, date_features: List[str]) -> "SimpleDatasetBuilder":
        others = [self.continuous_features, self.categorical_features, self.id_features]
        self._set_kind(self.date_features, date_features, others)
        return self

    def set_categorical_target(self) -> "SimpleDatasetBuilder":
        self.target_categorical = True
        return self

    def set_continuous_target(self) -> "SimpleDatasetBuilder":
        self.target_categorical = False
        return self

    def set_categorical_prediction(self) -> "SimpleDatasetBuilder":
        self.prediction_categorical = True
        return self

    def set_continuous_prediction(self) -> "SimpleDatasetBuilder":
        self.prediction_categorical = False
        return self

    def _descriptive_fields(self) -> dict:
        return dict(
            feature_names=self.feature_names,
            categorical_features=self.categorical_features,
            continuous_features=self.continuous_features,
            id_features=self.id_features,
            date_features=self.date_features,
            target_name=self.target_name,
            prediction_name=self.prediction_name,
            name=self.name,
            target_categorical=self.target_categorical,
            prediction_categorical=self.prediction_categorical,
        )

    def _split_positions(self) -> tuple:
        """Training, validation and testing row positions of the whole data; empty without a split. Refuse
        shares that cannot split its rows, which scikit-learn would refuse in terms of its own."""
        rows = len(self.feature_data) if len(self.splits) > 0 else 0
        if rows == 0:
            return (), (), ()
        (training, validation, testing), possible = split_sizes(rows, self.splits)
        if not possible:
            msg = (
                f"The 'train_valid_test_splits' argument {shown(tuple(self.splits))} cannot split {rows} "
                f"row{'' if rows == 1 else 's'}: the testing rows, then the validation rows, are drawn at random "
                "from the rows left, and each draw must leave at least one row for training, but these shares "
                f"would give {training} training, {validation} validation and {testing} testing rows. Give more "
                "rows, or shares that leave the training part rows, such as (0.6, 0.2, 0.2)."
            )
            raise DatasetError(msg)
        return split_positions(rows, self.splits, self.random_seed)

    def _parts(self) -> dict:
        """The dataset's keyword arguments per split, cut from the whole data or taken as given.

        A target holding missing values gives an ``InputWarning`` with their count.
        """
        positions = self._split_positions()
        given_parts = (self.training_data, self.validation_data, self.test_data)
        if not any(len(part) for part in positions) and not any(len(part) for part in given_parts):
            raise DatasetError("No training, test or validation data provided.")
        self._stacks = None
        if not any(len(part) for part in positions):
            parts = self._given_parts()
        else:
            self._check_whole_rows()
            rows = [_positions(part) for part in positions]
            self._stacks = self._whole_stacks(rows)
            parts, start = {}, 0
            for suffix, part_rows in zip(("train", "valid", "test"), rows):
                parts.update(self._whole_data_part(suffix, part_rows, np.arange(start, start + len(part_rows))))
                start += len(part_rows)
        _warn_missing_target(self.target_name, [parts[key] for key in ("y_train", "y_valid", "y_test")])
        return parts

    def _whole_stacks(self, rows) -> Optional[dict]:
        """The new dataset's stacks, which its parts are cut from as consecutive rows (training rows
        first, then validation, then testing), where pandas copies shared data on write: the whole data
        when the parts run through it in its own order, else its rows in the parts' order, taken once.
        Taken once, the rows are copied once (texts held in arrow arrays copy their bytes), not once per
        part and again to stack the parts."""
        if not copy_on_write():
            return None
        whole = {"features": self.feature_data, "target": self.target_data, "prediction": self.prediction_data}
        order = np.concatenate(rows)
        if np.array_equal(order, np.arange(len(self.feature_data))):
            return whole
        return {key: None if column is None else rows_at(column, order) for key, column in whole.items()}

    def _new_dataset(self, dataset_class, **arguments):
        """A dataset of ``dataset_class`` from ``arguments`` (the parts made by `_parts` among them),
        sharing the whole data's rows where its parts run through them in order."""
        stacks = getattr(self, "_stacks", None)
        if stacks is None:
            return dataset_class(**arguments)
        return new_with_stacks(dataset_class, stacks, **arguments)

    def _whole_columns(self) -> dict:
        """The whole data's columns that go row for row with its features, by what they hold."""
        columns = {"target": self.target_data}
        if self.prediction_data is not None:
            columns["predictions"] = self.prediction_data
        return columns

    def _check_whole_rows(self) -> None:
        """Refuse a whole target (or other column) whose length differs from the whole features'."""
        rows = len(self.feature_data)
        for what, column in self._whole_columns().items():
            if len(column) != rows:
                msg = (
                    f"The whole data's {what} must have one row per row of its features: got {rows} rows of "
                    f"features and {len(column)} rows of {what}. Give {what} of the same rows, in the same order."
                )
                raise ValueError(msg)

    def _whole_data_part(self, suffix: str, rows: np.ndarray, stacked_rows: np.ndarray) -> dict:
        """One split's keyword arguments, taken from the whole data at the row positions `rows`, or from
        the stacks at `stacked_rows` where there are stacks."""
        if self._stacks is None:
            source = {"features": self.feature_data, "target": self.target_data, "prediction": self.prediction_data}
        else:
            source, rows = self._stacks, stacked_rows
        prediction = None if source["prediction"] is None else rows_at(source["prediction"], rows)
        return {
            "x_" + suffix: rows_at(source["features"], rows),
            "y_" + suffix: rows_at(source["target"], rows),
            "prediction_" + suffix: prediction,
        }

    def _given_parts(self) -> dict:
        """The keyword arguments of the given training, validation and testing parts."""
        return dict(
            x_train=_given_features(self.training_data),
            y_train=self.training_target,
            prediction_train=self.training_prediction,
            x_valid=_given_features(self.validation_data),
            y_valid=self.validation_target,
            prediction_valid=self.validation_prediction,
            x_test=_given_features(self.test_data),
            y_test=self.test_target,
            prediction_test=self.test_prediction,
        )

    def build(self) -> SimpleDataset:
        """Builds and returns a SimpleDataset object

        Whole data with split proportions is split at random; otherwise the given
        training, validation and testing parts are used as they are.
        """
        return self._new_dataset(SimplePandasDataset, **self._parts(), **self._descriptive_fields())

    @staticmethod
    @checks_arguments(df=check_frame, date_features=COLUMN_NAMES_KEPT, convert_date_cols=TRUTH_VALUE,
                      datetime_format=BUILDER_CHECKS["datetime_format"])
    def smart_convert_dataframe(df: pd.DataFrame, date_features, convert_date_cols=False, datetime_format=""):
        """Convert, in place, columns of numbers to numbers and, when asked, date columns to date-times.

        A column that does not convert as a whole is left as it was.
        """
        date_features = [] if date_features is None else date_features
        for label in df.columns:
            _refuse_calendar_intervals(label, df[label])
            equivalent = equivalent_form(df[label])
            if equivalent is not df[label]:
                df[label] = equivalent
            if not is_datetime_dtype(df[label].dtype):
                column = df[label]
                converted = _to_numeric_or_keep(column)
                if converted is not column:
                    df[label] = converted
            if convert_date_cols and label in date_features:
                df[label] = _to_datetime_or_keep(df[label], datetime_format)

    @classmethod
    @builder_checks
    def from_dataframe(
        cls,
        x: pd.DataFrame,
        train_valid_test_splits: Tuple[float, float, float] = (0.6, 0.2, 0.2),
        target_feature: Optional[str] = None,
        prediction_feature: Optional[str] = None,
        cat_features: Optional[List[str]] = None,
        cont_features: Optional[List[str]] = None,
        id_features: Optional[List[str]] = None,
        date_features: Optional[List[str]] = None,
        dataset_name: Optional[str] = None,
        convert_date_cols: bool = False,
        datetime_format: str = "",
        random_seed: int = 2,
    ):
        """A builder filled from one frame, to be split at random by `build`.

        The target is `target_feature`, or the last column; categorical features not given
        are guessed from the data. `train_valid_test_splits` holds three shares of the rows
        (training, validation, testing), each at least 0 and not all 0, scaled to sum to 1.
        """
        x = native_order(x)  # pandas takes no rows nor columns of values in the other byte order
        _check_column_labels(x)
        if len(x) == 0 or len(x.columns) == 0:
            raise DatasetError("No feature data provided.")
        # The conversions below replace columns of this frame, never the caller's: where pandas copies
        # shared data on write, the frame may share the caller's columns until then.
        df = x.copy(deep=not copy_on_write())
        cls.smart_convert_dataframe(
            df, date_features=date_features, convert_date_cols=convert_date_cols, datetime_format=datetime_format
        )
        _refuse_unreadable_columns(df, date_features, convert_date_cols, datetime_format)
        kinds = (cat_features, cont_features, id_features, date_features)
        if target_feature is None or target_feature == "":
            target_feature = df.columns[-1]
        elif target_feature not in df.columns:
            raise DatasetError(f"Target feature {target_feature} not present in dataframe.")
        feature_frame, categorical, target_categorical = _features_and_kinds(
            df, target_feature, target_feature, prediction_feature, kinds, allow_excluded_names=False
        )
        _warn_continuous_texts(feature_frame, categorical, kinds)
        builder = (
            cls()
            .add_feature_names(list(feature_frame.columns))
            .add_target_name(target_feature)
            .add_feature_data(feature_frame)
            .add_target_data(df[target_feature])
            .add_train_test_valid_splits(train_valid_test_splits, random_seed=random_seed)
            .add_id_features(id_features or [])
            .add_date_features(date_features or [])
            .add_categorical_features(categorical)
        )
        if prediction_feature is not None:
            builder.add_prediction_name(prediction_feature).add_prediction_data(df[prediction_feature])
        return builder._finish(target_categorical, dataset_name)

    def _finish(self, target_categorical: bool, dataset_name: Optional[str]) -> "SimpleDatasetBuilder":
        if not target_categorical:
            self.set_continuous_target()
        if dataset_name is not None:
            self.add_name(dataset_name)
        return self

    @classmethod
    @builder_checks
    def from_split_dataframes(
        cls,
        training: Optional[pd.DataFrame] = None,
        validation: Optional[pd.DataFrame] = None,
        testing: Optional[pd.DataFrame] = None,
        target_feature: Optional[str] = None,
        prediction_feature: Optional[str] = None,
        cat_features: Optional[List[str]] = None,
        cont_features: Optional[List[str]] = None,
        id_features: Optional[List[str]] = None,
        date_features: Optional[List[str]] = None,
        convert_date_cols=False,
        datetime_format: str = "",
        dataset_name: Optional[str] = None,
    ):
        """A builder filled from frames already split into training, validation and testing parts.

        Every given frame must hold the same column labels (in any order). The frames are
        joined, converted together and cut back into their parts, so each part keeps exactly
        its own rows; feature kinds are worked out over the rows of all parts.
        """
        frames = _split_frames(training, validation, testing)
        columns = _split_frame_columns(frames)
        # Parts without rows add no rows; leaving them out keeps their dtypes out of the join.
        with_rows = [frame[columns] for frame in frames if frame is not None and len(frame) > 0]
        if not with_rows:
            raise DatasetError("No feature data provided.")
        df = pd.concat(with_rows)
        cls.smart_convert_dataframe(
            df, date_features=date_features, convert_date_cols=convert_date_cols, datetime_format=datetime_format
        )
        _refuse_unreadable_columns(df, date_features, convert_date_cols, datetime_format)
        kinds = (cat_features, cont_features, id_features, date_features)
        counts = [0 if frame is None else len(frame) for frame in frames]

        if target_feature is None:
            target_label = df.columns[-1]
            target_name = str(target_label)
        elif target_feature not in df.columns:
            raise DatasetError(f"Target feature {target_feature} not present in dataframes.")
        else:
            target_label = target_name = target_feature
        feature_frame, categorical, target_categorical = _features_and_kinds(
            df, target_label, target_name, prediction_feature, kinds, allow_excluded_names=True
        )
        _warn_continuous_texts(feature_frame, categorical, kinds)
        builder = cls().add_feature_names(list(feature_frame.columns)).add_target_name(target_name)
        features, targets = _cut(feature_frame, counts), _cut(df[target_label], counts)
        builder.add_feature_training_data(features[0]).add_target_training_data(targets[0])
        builder.add_feature_validation_data(features[1]).add_target_validation_data(targets[1])
        builder.add_feature_test_data(features[2]).add_target_test_data(targets[2])
        builder.add_id_features(id_features or []).add_date_features(date_features or [])
        builder.add_categorical_features(categorical)
        if prediction_feature is not None:
            predictions = _cut(df[prediction_feature], counts)
            builder.add_prediction_name(prediction_feature)
            builder.add_prediction_training_data(predictions[0])
            builder.add_prediction_validation_data(predictions[1])
            builder.add_prediction_test_data(predictions[2])
        return builder._finish(target_categorical, dataset_name)

    @classmethod
    @_array_builder_checks
    def from_nparray(
        cls,
        x: np.ndarray,
        feature_names: List[str],
        target_feature: Optional[str] = None,
        prediction_feature: Optional[str] = None,
        cat_features: Optional[List[str]] = None,
        cont_features: Optional[List[str]] = None,
        id_features: Optional[List[str]] = None,
        date_features: Optional[List[str]] = None,
        convert_date_cols: bool = False,
        datetime_format: str = "",
        dataset_name: Optional[str] = None,
        train_valid_test_splits: Tuple[float, float, float] = (0.6, 0.2, 0.2),
        random_seed: int = 2,
    ):
        """A builder filled from a two-dimensional array whose columns `feature_names` names."""
        frame = _array_frame(x, feature_names)
        arguments = _builder_arguments(
            target_feature, prediction_feature, cat_features, cont_features, id_features, date_features,
            convert_date_cols, datetime_format, dataset_name,
        )
        return cls.from_dataframe(
            x=frame, train_valid_test_splits=train_valid_test_splits, random_seed=random_seed, **arguments
        )

    @classmethod
    @_array_builder_checks
    def from_split_nparrays(
        cls,
        training: np.ndarray,
        validation: np.ndarray,
        testing: np.ndarray,
        feature_names: List[str],
        target_feature: Optional[str] = None,
        prediction_feature: Optional[str] = None,
        cat_features: Optional[List[str]] = None,
        cont_features: Optional[List[str]] = None,
        id_features: Optional[List[str]] = None,
        date_features: Optional[List[str]] = None,
        convert_date_cols: bool = False,
        datetime_format: str = "",
        dataset_name: Optional[str] = None,
    ):
        """A builder filled from three two-dimensional arrays whose columns `feature_names` names."""
        frames = _split_array_frames((training, validation, testing), feature_names)
        arguments = _builder_arguments(
            target_feature, prediction_feature, cat_features, cont_features, id_features, date_features,
            convert_date_cols, datetime_format, dataset_name,
        )
        return cls.from_split_dataframes(training=frames[0], validation=frames[1], testing=frames[2], **arguments)

    @classmethod
    @use_config_for_missing_args
    @builder_checks
    def dataset(
        cls,
        features: pd.DataFrame,
        target: Optional[pd.DataFrame] = None,
        label: Optional[str] = None,
        prediction: Optional[str] = None,
        cat_col: Optional[List[str]] = None,
        cont_col: Optional[List[str]] = None,
        id_col: Optional[List[str]] = None,
        date_col: Optional[List[str]] = None,
        train_valid_test_splits: Tuple[float, float, float] = (0.8, 0.2, 0.0),
        random_seed: int = 2,
        convert_date_cols: bool = False,
        datetime_format: str = "",
        name: Optional[str] = None,
        register_creation: bool = True,
    ) -> SimpleDataset:
        """Build a simple dataset from one frame of features (and a separate target, if given).

        Arguments left out are taken from the configuration section "dataset"; the new
        dataset is announced with DATASET_CREATED unless `register_creation` is false.
        """
        frame = _with_target(features, target)
        arguments = _builder_arguments(
            label, prediction, cat_col, cont_col, id_col, date_col, convert_date_cols, datetime_format, name
        )
        dataset = SimpleDatasetBuilder.from_dataframe(
            x=frame, train_valid_test_splits=train_valid_test_splits, random_seed=random_seed, **arguments
        ).build()
        return _announced(dataset, register_creation)

    @classmethod
    @use_config_section_for_missing_args(section_name="dataset")
    @builder_checks
    def datasets(
        cls,
        training_features: Optional[pd.DataFrame] = None,
        training_target: Optional[pd.DataFrame] = None,
        validation_features: Optional[pd.DataFrame] = None,
        validation_target: Optional[pd.DataFrame] = None,
        testing_features: Optional[pd.DataFrame] = None,
        testing_target: Optional[pd.DataFrame] = None,
        label: Optional[str] = None,
        prediction: Optional[str] = None,
        cat_col: Optional[List[str]] = None,
        cont_col: Optional[List[str]] = None,
        id_col: Optional[List[str]] = None,
        date_col: Optional[List[str]] = None,
        convert_date_cols=False,
        datetime_format="",
        name: Optional[str] = None,
        register_creation: bool = True,
    ) -> SimpleDataset:
        """Build a simple dataset from frames already split into training, validation and testing.

        Each part's target, when given, is joined to the right of its features. Arguments
        left out are taken from the configuration section "dataset"; the new dataset is
        announced with DATASET_CREATED unless `register_creation` is false.
        """
        parts = _joined_parts(
            (training_features, validation_features, testing_features),
            (training_target, validation_target, testing_target),
        )
        arguments = _builder_arguments(
            label, prediction, cat_col, cont_col, id_col, date_col, convert_date_cols, datetime_format, name
        )
        dataset = SimpleDatasetBuilder.from_split_dataframes(
            training=parts[0], validation=parts[1], testing=parts[2], **arguments
        ).build()
        return _announced(dataset, register_creation)


def _builder_arguments(
    label, prediction, cat_col, cont_col, id_col, date_col, convert_date_cols, datetime_format, name
) -> dict:
    """The keywords every builder entry point shares, from their values in this order."""
    return dict(
        target_feature=label,
        prediction_feature=prediction,
        cat_features=cat_col,
        cont_features=cont_col,
        id_features=id_col,
        date_features=date_col,
        convert_date_cols=convert_date_cols,
        datetime_format=datetime_format,
        dataset_name=check_storable_text(name, "name"),
    )


def check_dataset_name(name, argument: str) -> None:
    """Refuse a dataset name that is no text (None asks for none): the record store keeps it as a text."""
    if name is not None:
        check_text(name, argument, "a text that names the dataset, or None")


def _announced(dataset, register_creation: bool):
    if register_creation:
        handle_event(Events.DATASET_CREATED, dataset)
    return dataset


def _array_frame(x: np.ndarray, feature_names) -> pd.DataFrame:
    """The two-dimensional array `x` as a frame whose columns `feature_names` names."""
    if len(feature_names) != x.shape[1]:
        raise DatasetError("The number of feature names does not match the number of columns in the provided array.")
    return pd.DataFrame(x, columns=feature_names)


def _split_array_frames(arrays, feature_names) -> list:
    """The training, validation and testing arrays as frames whose columns `feature_names` names; a part given
    as None has no rows."""
    for part, array in zip(_PART_NAMES, arrays):
        if array is not None and len(feature_names) != array.shape[1]:
            raise DatasetError(
                f"The number of feature names does not match the number of columns in the {part} array."
            )
    return [None if array is None else pd.DataFrame(array, columns=feature_names) for array in arrays]


def _with_target(features, target, part: str = "") -> pd.DataFrame:
    """The features frame with the target (a frame or a column), when given, joined to the right.

    The two are joined by their row labels, so they must hold the same labels in the same order:
    otherwise the join would pair rows with the targets of other rows, or with none.
    """
    prefix = f"{part}_" if part else ""
    if target is None:
        return features
    _check_aligned(features, target, f"{prefix}features", f"{prefix}target")
    return pd.concat([features, target], axis=1)


def _check_aligned(features, target, features_name: str, target_name: str) -> None:
    """Refuse a target whose rows differ from the features' in number or in row labels."""
    if len(features) != len(target):
        msg = (
            f"The '{features_name}' and '{target_name}' arguments must hold the same rows. Got {len(features)} "
            f"rows of features and {len(target)} rows of target instead."
        )
        raise ValueError(msg)
    if features.index.equals(target.index):
        return
    position = _first_difference(features.index, target.index)
    msg = (
        f"The '{features_name}' and '{target_name}' arguments must have the same row labels, in the same order, "
        f"since their rows are paired by label. The first that differs is at row {position}: "
        f"{shown(features.index[position])} in the features and {shown(target.index[position])} in the target. "
        "Give the target the features' labels (target.index = features.index) or reset both "
        "(reset_index(drop=True)) when their rows are already in the same order."
    )
    raise ValueError(msg)


def _first_difference(left: pd.Index, right: pd.Index) -> int:
    """The first position at which two equally long indexes differ (two missing labels are equal)."""
    for position, (a, b) in enumerate(zip(left, right)):
        if not (same_value(a, b) or (is_missing(a) and is_missing(b))):
            return position
    return 0


def _warn_missing_target(target_name, targets) -> None:
    """Warn of missing values in the target parts: metrics such as accuracy count their rows as wrong."""
    missing = sum(int(part.isna().sum()) for part in targets if isinstance(part, pd.Series))
    if missing:
        rows = sum(len(part) for part in targets if isinstance(part, pd.Series))
        warn_input(
            f"The target {shown(target_name)} holds {missing} missing values (in {rows} rows): metrics such as "
            "accuracy count their rows as wrong predictions. Drop or fill those rows before building the "
            "dataset if they are to be scored."
        )


def _joined_parts(features, targets) -> list:
    """Each split's features with its target, when given, joined to the right."""
    parts = []
    for part, part_features, target in zip(_PART_NAMES, features, targets):
        if target is not None and part_features is None:
            raise ValueError(f"No {part} features provided for {part} target.")
        parts.append(None if part_features is None else _with_target(part_features, target, part))
    return parts


def _split_frames(training, validation, testing) -> tuple:
    """The split frames in the machine's byte order (see `native_order`)."""
    return tuple(native_order(frame) for frame in (training, validation, testing))


def _cut(values, lengths: List[int]) -> list:
    """`values` (a frame or a column) cut by position into consecutive runs of `lengths` rows."""
    bounds = np.cumsum([0] + lengths)
    return [values.iloc[bounds[i]: bounds[i + 1]] for i in range(len(lengths))]


def _split_frame_columns(frames) -> list:
    """The column labels shared by the given split frames, in the order of the first given one.

    Every given frame must have unique labels, and each must hold the same labels as the
    frame given before it.
    """
    columns = None
    for part, frame in zip(_PART_NAMES, frames):
        if frame is None:
            continue
        _check_column_labels(frame, part)
        if columns and part != "training" and set(frame.columns) != set(columns):
            raise DatasetError(f"{part.capitalize()} dataframe contains columns not in training dataframe")
        if columns is None or not columns:
            columns = list(frame.columns)
    if columns is None:
        raise DatasetError("No feature data provided.")
    return columns
