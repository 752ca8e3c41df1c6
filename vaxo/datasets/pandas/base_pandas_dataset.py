"""The shared implementation of datasets over pandas frames.

A dataset holds a training, a validation and a testing segment, each with a
feature frame, a target series and a prediction series. Every stored part is
labelled 0 to n-1; the whole-dataset frames stack training, validation and
testing rows in that order and are labelled 0 to N-1. Where pandas copies
shared data on write, the parts are slices of the stacks, so each row is kept
once; a change of a part or a stack still reaches no other. Feature columns
correspond to feature names by position, never by column label.

Condition texts (the ``mask`` and ``condition`` arguments) are read by the
safe evaluator of :mod:`vaxo.conditions`; the empty text stands for all rows.
"""
import copy
import datetime
import uuid
from abc import abstractmethod
from collections import OrderedDict
from functools import wraps
from numbers import Number
from typing import Any, Dict, Iterable, List, Optional, Sequence, Tuple

import numpy as np
import pandas as pd

from vaxo import _native, conditions
from vaxo._column_reading import missing_as_null, native_order, numpy_number, parsed_texts, text_codes
from vaxo._validation import (
    DATE_COLUMN_FIX,
    TEXT_COLUMN_FIX,
    exact_array,
    float_range,
    held_dates,
    held_values,
    shown,
)
from vaxo.dataprofile import DataProfile, FeatureDataProfile, FeatureType
from vaxo.utils import ensure_mutual_exclusion, numpy_dtype_of, sorted_labels
from vaxo.datasets.abstract_dataset import AbstractDataset, DatasetSegment
from vaxo.datasets.backend import DataBackend
from vaxo.datasets.pandas._histogram import column_histogram
from vaxo.datasets.pandas._quality import (
    OffendingRows,
    duplicated_rows,
    first_appearances,
    missing_flags,
    record_texts,
)
from vaxo.datasets.utils import Cache, best_fitting_dtypes, copy_on_write, owned_columns

_CLAUSE_OPERATORS = ("==", "<", "<=", ">", ">=", "!=")
_OPERATOR_CHARACTERS = frozenset("<>=!")
_EPOCH = pd.Timestamp("1970-01-01")
_UTC_EPOCH = pd.Timestamp("1970-01-01", tz="UTC")
_NANOSECONDS_PER_DAY = 86_400 * 10**9
_KEYWORD_MARK = object()


def per_dataset_lru_cache(maxsize: int = 128):
    """Memoise a dataset method in a least-recently-used table kept on the dataset.

    Each dataset holds one table per decorated method, so the memo never keeps
    a dataset alive. Keys are the arguments exactly as passed (positional and
    keyword forms are different keys); a hit returns the stored object itself;
    a call that raises stores nothing; unhashable arguments raise ``TypeError``
    before the method runs.
    """

    def decorate(method):
        slot = method.__qualname__

        @wraps(method)
        def memoised(self, *args, **kwargs):
            key = args
            if kwargs:
                key = args + (_KEYWORD_MARK,) + tuple(kwargs.items())
            tables = self.__dict__.setdefault("_memo_tables", {})
            table = tables.get(slot)
            if table is None:
                table = tables[slot] = OrderedDict()
            # The lookup hashes the key: an unhashable argument fails here. Each
            # step is one dict operation, so threads sharing the table only ever
            # miss an entry that another thread dropped meanwhile.
            try:
                result = table[key]
                table.move_to_end(key)
                return result
            except KeyError:
                pass
            result = method(self, *args, **kwargs)
            table[key] = result
            while len(table) > maxsize:
                try:
                    table.popitem(last=False)
                except KeyError:
                    break
            return result

        return memoised

    return decorate


def _clause_syntax_error(aquery: str) -> Optional[ValueError]:
    """The clause-language error for an operator word outside the six operators."""
    for clause in conditions.split_clauses(aquery):
        for word in clause.split():
            if set(word) <= _OPERATOR_CHARACTERS and word not in _CLAUSE_OPERATORS:
                return ValueError(f'Unknown operator "{word}"')
    return None


def query_eval(df: pd.DataFrame, aquery: str) -> Optional[np.ndarray]:
    clauses = conditions.split_clauses(aquery)
    if not clauses or any(not clause.strip() for clause in clauses):
        raise IndexError(
            f"Every clause of the condition {aquery!r} needs a column, "
            "an operator and a value."
        )
    try:
        mask = conditions.evaluate(df, aquery)
    except pd.errors.UndefinedVariableError as err:
        # A missing column is a key error in the clause language.
        missing = [name for name in conditions.column_names(aquery) if name not in df.columns]
        raise KeyError(missing[0] if missing else str(err)) from err
    except (SyntaxError, ValueError) as err:
        operator_error = _clause_syntax_error(aquery)
        if operator_error is not None:
            raise operator_error from err
        raise
    return np.asarray(mask, dtype=bool)


def _check_kind_membership(
    feature_names, categorical_features, continuous_features, date_features, id_features
):
    known = set(feature_names)
    messages = (
        (categorical_features, 'Categorical feature "{}" not present in features.'),
        (continuous_features, 'Continuous feature "{}" not present in features.'),
        (date_features, 'Date feature "{}" not present in features.'),
        (id_features, 'ID feature" {}" not present in features.'),
    )
    for kind_names, message in messages:
        for afeature in dict.fromkeys(kind_names):
            if afeature not in known:
                raise ValueError(message.format(afeature))


def _refuse_intervals(part) -> None:
    """Refuse a column of intervals (pandas.Interval): no condition text can name one, so the segments
    of the trees and the checks would select no rows of them without a word."""
    columns = part.items() if isinstance(part, pd.DataFrame) else [(part.name, part)]
    for name, column in columns:
        dtype = column.dtype
        if isinstance(dtype, pd.CategoricalDtype):
            dtype = dtype.categories.dtype
        if _holds_intervals(column, dtype):
            msg = (
                f"The column {shown(name)} holds intervals (pandas.Interval), which vaxo cannot compare or "
                "name in a condition. Give their text form (column.astype(str)), a number per interval "
                "(column.cat.codes), or one of their bounds instead."
            )
            raise ValueError(msg)


def _holds_intervals(column, dtype) -> bool:
    """Whether the column's values (of `dtype`, its categories' where it is categorical) are intervals."""
    if isinstance(dtype, pd.IntervalDtype):
        return True
    if dtype != object:
        return False
    # The type scan first: it reads only the entries' types, and a column without one interval is
    # not inferred as intervals.
    if column.dtype == object and _native.first_instance(column.to_numpy(), (pd.Interval,)) < 0:
        return False
    return pd.api.types.infer_dtype(column, skipna=True) == "interval"


def _first_given(parts):
    return next((part for part in parts if part is not None), None)


def _empty_features(feature_names, template) -> pd.DataFrame:
    """An empty frame with one column per feature name, typed like ``template``."""
    if template is None or template.shape[1] != len(feature_names):
        return pd.DataFrame(columns=list(feature_names))
    empty = pd.DataFrame(
        {position: pd.Series([], dtype=dtype) for position, dtype in enumerate(template.dtypes)}
    )
    empty.columns = list(feature_names)
    return empty


def _empty_series(name, template, default_dtype) -> pd.Series:
    dtype = default_dtype if template is None else template.dtype
    return pd.Series([], name=name, dtype=dtype)


def _stack(parts, given, segment_rows) -> pd.Series:
    """Stack the segments' series; a segment without a given part keeps its rows as missing values."""
    if any(given):
        parts = [
            part if was_given or rows == 0 else part.reindex(range(rows))
            for part, was_given, rows in zip(parts, given, segment_rows)
        ]
    return pd.concat(parts).reset_index(drop=True)


def new_with_stacks(dataset_class, stacks: Dict[str, Any], **arguments):
    """A new dataset of ``dataset_class`` made from ``arguments`` that takes ``stacks`` (a "features"
    frame, "target" and "prediction" columns, any of them None) as its stacks, renumbered, instead of
    copying its parts together, where each holds exactly the rows of the parts in order (training,
    validation, testing) and pandas copies shared data on write. Only for parts cut from them."""
    dataset = dataset_class.__new__(dataset_class)
    dataset._given_stacks = stacks
    dataset.__init__(**arguments)
    return dataset


def _stacked(given, parts):
    """``given`` renumbered where it holds the parts' rows in their order, laid out as each part is;
    None otherwise."""
    if given is None or not _holds_parts(given, parts):
        return None
    return given.reset_index(drop=True)


def _slices_of(stack, parts) -> list:
    """The parts as consecutive row slices of their stack, each renumbered from 0, when the stack holds
    exactly their rows (the same columns, labels, dtypes, names and attributes) and pandas copies shared
    data on write; otherwise the parts themselves. The slices share the stack's rows, so each row is
    kept once, and a change of one part or of the stack still reaches no other."""
    if not _holds_parts(stack, parts):
        return list(parts)
    bounds = np.cumsum([0] + [len(part) for part in parts])
    return [stack.iloc[bounds[i]: bounds[i + 1]].reset_index(drop=True) for i in range(len(parts))]


def _holds_parts(stack, parts) -> bool:
    """Whether pandas copies shared data on write and the stack has the parts' rows, laid out as each
    part is, so that its consecutive slices can stand for them."""
    return (
        copy_on_write()
        and len(stack) == sum(len(part) for part in parts)
        and all(_same_layout(part, stack) for part in parts)
    )


def _same_layout(part, stack) -> bool:
    """Whether a slice of the stack would be the part: columns (or name) and dtypes alike."""
    if part.attrs != stack.attrs:
        return False
    if isinstance(part, pd.Series):
        return part.dtype == stack.dtype and _same_label(part.name, stack.name)
    columns, stacked = part.columns, stack.columns
    return (
        type(columns) is type(stacked)
        and columns.equals(stacked)
        and columns.dtype == stacked.dtype
        and list(columns.names) == list(stacked.names)
        and list(part.dtypes) == list(stack.dtypes)
    )


def _same_label(a, b) -> bool:
    return a is b or (type(a) is type(b) and a == b)


def _with_column(frame: pd.DataFrame, name, values) -> pd.DataFrame:
    """A shallow copy of the frame whose column ``name`` holds ``values`` (an array of its rows)."""
    changed = frame.copy(deep=False)
    changed.isetitem(frame.columns.get_loc(name), values)
    return changed


def _require_columns(frame: pd.DataFrame, names) -> None:
    """Raise KeyError naming the first of ``names`` that is no column of ``frame``."""
    for name in names:
        if name not in frame.columns:
            raise KeyError(name)


def _record_ids(frame: pd.DataFrame, ids, among_selected: bool):
    """How the rows a check selects are identified: by the texts of the ``ids`` columns, else by
    their position among all rows (their label) or, ``among_selected``, among the selected rows."""
    ids = list(ids)
    if ids:
        return lambda positions, start: record_texts(frame, ids, positions)
    if among_selected:
        return lambda positions, start: list(range(start, start + len(positions)))
    return lambda positions, start: frame.index.take(positions).tolist()


def _strictly_greater(left: pd.Series, right: pd.Series) -> np.ndarray:
    """Rows where ``left`` exceeds ``right``; a missing value on either side is never greater."""
    both = (left.notna() & right.notna()).to_numpy(dtype=bool)
    greater = np.zeros(len(left), dtype=bool)
    if both.any():
        greater[both] = np.asarray(_comparable(left[both]) > _comparable(right[both]), dtype=bool)
    return greater


def _comparable(column: pd.Series) -> pd.Series:
    """Unordered categories as the values they stand for (texts or numbers), which compare as the same
    values held as objects do: pandas compares unordered categories for equality alone. Any other
    column as it is (ordered categories compare in their order)."""
    dtype = column.dtype
    if isinstance(dtype, pd.CategoricalDtype) and not dtype.ordered:
        return column.astype(object)
    return column


def _sorted_distinct(column: pd.Series) -> List[Any]:
    """The distinct values in ascending order (see ``sorted_labels``), one missing value (if any) last."""
    reading = text_codes(column)
    if reading is not None:
        missing = [column.dtype.na_value] if np.any(reading.codes < 0) else []
        return sorted_labels(list(reading.keys)) + missing
    found = first_appearances(column)
    if found is not None:
        positions, first_nan = found
        values = column.to_numpy()
        return sorted_labels(values[positions]) + ([] if first_nan is None else [values[first_nan]])
    present, missing = [], []
    for value in column.unique():
        (missing if pd.isna(value) else present).append(numpy_number(value, column.dtype))
    return sorted_labels(present) + missing[:1]


def _reducible(column: pd.Series) -> pd.Series:
    """Arrow-backed truth values as pandas' nullable ones, so that they reduce as those do (a standard
    deviation or median of 0 and 1): pyarrow has no such reduction of truth values. Any other column
    as it is."""
    dtype = column.dtype
    if isinstance(dtype, pd.ArrowDtype) and dtype.kind == "b":
        return column.astype("boolean")
    return column


def _widened(column: pd.Series) -> pd.Series:
    """Floats narrower than float64 (float16 and float32, in NumPy's, pandas' nullable or arrow's dtypes)
    as float64 (NaN for a missing value), so that a sum of their squares is that of the same values in
    float64: in float16 it overflows past some 65,000 values, and float32 rounds it. Any other column as
    it is."""
    dtype = numpy_dtype_of(column.dtype)
    if not isinstance(dtype, np.dtype) or dtype.kind != "f" or dtype.itemsize >= 8:
        return column
    return pd.Series(column.to_numpy(dtype=np.float64, na_value=np.nan), index=column.index, name=column.name)


def _extreme(column: pd.Series, smallest: bool) -> Any:
    """The column's minimum (or maximum) as pandas gives it, missing values left out; of arrow numbers
    as the NumPy number of their type, as the same values in NumPy's dtype give it."""
    dtype = column.dtype
    if len(column) and isinstance(dtype, np.dtype) and dtype.kind in "iuf":
        # Without missing values pandas reduces with NumPy: the same call skips its mask pass.
        values = column.to_numpy()
        result = values.min() if smallest else values.max()
        if not (dtype.kind == "f" and np.isnan(result)):
            return result
    try:
        extreme = column.min() if smallest else column.max()
    except TypeError:  # numbers beside texts, or categories without an order: ordered as labels are
        present = sorted_labels(pd.unique(column.dropna().astype(object)))
        if not present:
            return np.nan
        return present[0] if smallest else present[-1]
    return numpy_number(extreme, dtype)


def _nanoseconds_since_epoch(value) -> int:
    """Whole nanoseconds from 1970-01-01 00:00:00 (UTC for a value in a time zone: the instant it
    names), whatever unit pandas keeps; a date (an arrow date's value) is its midnight, as datetime64 holds it."""
    if isinstance(value, datetime.date) and not isinstance(value, datetime.datetime):
        value = pd.Timestamp(value)
    delta = value - (_EPOCH if getattr(value, "tzinfo", None) is None else _UTC_EPOCH)
    if isinstance(delta, np.timedelta64):
        delta = pd.Timedelta(delta)
    return (
        delta.days * _NANOSECONDS_PER_DAY
        + delta.seconds * 10**9
        + delta.microseconds * 1000
        + delta.nanoseconds
    )


def _names_at(names, positions) -> tuple:
    """The names at ``positions``, as NumPy scalars where NumPy holds the names in an array of their
    own type (as earlier releases gave them), else as they are: labels that are tuples (of a
    MultiIndex, or beside plain ones in a flat index) stay tuples."""
    positions = np.asarray(positions, dtype=np.intp)
    if any(isinstance(name, tuple) for name in names):
        return tuple(names[position] for position in positions)
    return tuple(np.asarray(names)[positions])


def _refuse_unprofiled_numbers(name, entries: np.ndarray, present: np.ndarray) -> None:
    """Raise ``ValueError`` when the present ``entries`` of a continuous column (``present``: as `exact_array`
    reads them) hold dates or texts, which the column's data profile cannot read as numbers; the message cites
    a text that does not parse as a number where there is one."""
    dates = held_dates(entries.tolist()) if present.dtype.kind == "O" else None
    if dates is None and present.dtype.kind not in "US":  # texts: NumPy made every value a text
        return
    held, fix = dates, DATE_COLUMN_FIX
    if dates is None:
        unparsed = parsed_texts(np.asarray(pd.unique(entries), dtype=object))[2]
        held = f"texts that do not parse as numbers, such as {shown(unparsed[0])}" if unparsed else \
            held_values(entries)
        fix = TEXT_COLUMN_FIX
    msg = (f"The column {shown(name)} is one of the dataset's continuous columns, but it holds {held}: its data "
           f"profile cannot read it as numbers. {fix}")
    raise ValueError(msg)


def _plain(value):
    return value.item() if isinstance(value, np.generic) else value


class BasePandasDatasetMixin:
    """Implementation of the Simple dataset class using pandas and numpy"""

    @abstractmethod
    def __init__(
        self,
        x_train: Optional[pd.DataFrame] = None,
        y_train: Optional[pd.Series] = None,
        prediction_train: Optional[pd.Series] = None,
        x_valid: Optional[pd.DataFrame] = None,
        y_valid: Optional[pd.Series] = None,
        prediction_valid: Optional[pd.Series] = None,
        x_test: Optional[pd.DataFrame] = None,
        y_test: Optional[pd.Series] = None,
        prediction_test: Optional[pd.Series] = None,
        feature_names: Optional[Sequence[str]] = None,
        categorical_features: Optional[Sequence[str]] = None,
        continuous_features: Optional[Sequence[str]] = None,
        date_features: Optional[Sequence[str]] = None,
        id_features: Optional[Sequence[str]] = None,
        history: Optional[List[Tuple[str, str, dict]]] = None,
        target_name: Optional[str] = None,
        prediction_name: Optional[str] = None,
        name: Optional[str] = None,
        target_categorical: bool = True,
        prediction_categorical: bool = True,
    ):
        if feature_names is None:
            raise ValueError("No feature names specified.")
        self._target_name = "target" if target_name is None else target_name
        self._prediction_name = prediction_name
        categorical_features = [] if categorical_features is None else categorical_features
        continuous_features = [] if continuous_features is None else continuous_features
        # The kind setters edit the id and date lists in place: never the caller's.
        date_features = [] if date_features is None else list(date_features)
        id_features = [] if id_features is None else list(id_features)
        self._history = [] if history is None else history

        x_given = (x_train, x_valid, x_test)
        y_given = (y_train, y_valid, y_test)
        prediction_given = (prediction_train, prediction_valid, prediction_test)
        # Empty parts take the dtypes of a given part of the same kind, so that
        # stacking never turns a typed column into an object column.
        x_template = _first_given(x_given)
        y_template = _first_given(y_given)
        prediction_template = _first_given(prediction_given)
        x_parts = [
            _empty_features(feature_names, x_template) if part is None else part
            for part in x_given
        ]
        y_parts = [
            _empty_series(self._target_name, y_template, np.int64) if part is None else part
            for part in y_given
        ]
        prediction_parts = [
            _empty_series(self._prediction_name, prediction_template, y_part.dtype)
            if part is None
            else part
            for part, y_part in zip(prediction_given, y_parts)
        ]

        _check_kind_membership(
            feature_names, categorical_features, continuous_features, date_features, id_features
        )
        both = set(continuous_features)
        features_cat_and_cont = [name for name in dict.fromkeys(categorical_features) if name in both]
        if features_cat_and_cont:
            raise ValueError(
                f"Features {features_cat_and_cont} are  both categorical and continuous."
            )
        id_or_date = set(id_features) | set(date_features)
        categorical_features = [
            afeature for afeature in dict.fromkeys(categorical_features) if afeature not in id_or_date
        ]
        continuous_features = [
            afeature for afeature in dict.fromkeys(continuous_features) if afeature not in id_or_date
        ]

        # A dataset may share the given frames' rows (pandas copies them before a write), but not the
        # arrays that a write changes in place, such as a categorical's codes: its data stay as made.
        # Numbers stored in the other byte order are read in the machine's, as pandas reads no other.
        self._x_train, self._x_valid, self._x_test = (
            owned_columns(native_order(part.reset_index(drop=True))) for part in x_parts
        )
        # The target column carries the target name in every frame, whatever the given series is called.
        self._y_train, self._y_valid, self._y_test = (
            owned_columns(native_order(part.reset_index(drop=True).rename(self._target_name))) for part in y_parts
        )
        self._prediction_train, self._prediction_valid, self._prediction_test = (
            owned_columns(native_order(part.reset_index(drop=True))) for part in prediction_parts
        )
        self._feature_names = feature_names
        self._categorical_features = categorical_features
        self._continuous_features = continuous_features
        self._date_features = date_features
        self._id_features = id_features
        self._target_categorical = target_categorical
        self._prediction_categorical = prediction_categorical
        self._name = name
        self._id = str(uuid.uuid4())

        self._check_feature_counts()
        segment_rows = self._check_segment_rows(y_given, prediction_given)
        for part in (*x_parts, *y_parts, *prediction_parts):
            _refuse_intervals(part)
        self._compute_feature_positions()

        # Stacks a builder hands over hold the parts' rows already: they are taken, not copied.
        given = {name: None if stack is None else owned_columns(stack)
                 for name, stack in (self.__dict__.pop("_given_stacks", None) or {}).items()}
        x_parts = [self._x_train, self._x_valid, self._x_test]
        y_parts = [self._y_train, self._y_valid, self._y_test]
        prediction_parts = [self._prediction_train, self._prediction_valid, self._prediction_test]
        self._all_features = _stacked(given.get("features"), x_parts)
        if self._all_features is None:
            self._all_features = pd.concat(x_parts).reset_index(drop=True)
        given_target = given.get("target")
        if given_target is not None:
            given_target = given_target.rename(self._target_name)
        self._all_target = _stacked(given_target, y_parts)
        if self._all_target is None:
            self._all_target = _stack(y_parts, [part is not None for part in y_given], segment_rows)
        self._all_prediction = _stacked(given.get("prediction"), prediction_parts)
        if self._all_prediction is None:
            self._all_prediction = _stack(
                prediction_parts, [part is not None for part in prediction_given], segment_rows
            )
        # Each row is kept once: where they can be, the parts are slices of the stacks.
        self._x_train, self._x_valid, self._x_test = _slices_of(self._all_features, x_parts)
        self._y_train, self._y_valid, self._y_test = _slices_of(self._all_target, y_parts)
        self._prediction_train, self._prediction_valid, self._prediction_test = _slices_of(
            self._all_prediction, prediction_parts
        )
        self._all_data = pd.concat([self._all_features, self._all_target], axis=1)
        self._all_training = pd.concat([self._x_train, self._y_train], axis=1)
        self._all_validation = pd.concat([self._x_valid, self._y_valid], axis=1)
        self._all_testing = pd.concat([self._x_test, self._y_test], axis=1)
        if self.has_predictions:
            self._all_data = pd.concat([self._all_data, self._all_prediction], axis=1)
            self._all_training = pd.concat([self._all_training, self._prediction_train], axis=1)
            self._all_validation = pd.concat(
                [self._all_validation, self._prediction_valid], axis=1
            )
            self._all_testing = pd.concat([self._all_testing, self._prediction_test], axis=1)

        self._overall_checksum = ""
        self._checksum = {}
        # The float_range of float64 features, as hashing the parts for their checksums read them.
        self._feature_ranges = {}
        self._eval_cache = {}
        for asegment in DatasetSegment:
            self._eval_cache[asegment] = Cache()
        # Segment frames made ready for the condition evaluator, made on first use.
        self._prepared_frames = {}

    def _check_feature_counts(self):
        num_features = len(self._feature_names)
        num_train_features = self._x_train.shape[1]
        num_valid_features = self._x_valid.shape[1]
        num_test_features = self._x_test.shape[1]
        specified_features = (
            set(self._categorical_features)
            | set(self._continuous_features)
            | set(self._id_features)
            | set(self._date_features)
        )
        unspecified_features = set(self._feature_names) - specified_features
        if unspecified_features:
            raise ValueError(f"Category of features {unspecified_features}  are not specified.")
        if num_features != num_train_features:
            raise ValueError(
                f"Expecting {num_train_features} feature names  but you provided {num_features}."
            )
        if num_valid_features != num_train_features:
            raise ValueError(
                f"Expecting {num_train_features} features in validation data "
                f"but you provided {num_valid_features}."
            )
        if num_test_features != num_train_features:
            raise ValueError(
                f"Expecting {num_train_features} features in test data "
                f"but you provided {num_test_features}."
            )

    def _check_segment_rows(self, y_given, prediction_given) -> List[int]:
        """Refuse a given target or prediction part whose length differs from its segment's features."""
        segment_rows = [
            self._x_train.shape[0],
            self._x_valid.shape[0],
            self._x_test.shape[0],
        ]
        segments = ("training", "validation", "test")
        for kind, given in (("target", y_given), ("prediction", prediction_given)):
            for segment, part, rows in zip(segments, given, segment_rows):
                if part is not None and len(part) != rows:
                    raise ValueError(
                        f"Expecting {rows} rows of {kind} in {segment} data "
                        f"but you provided {len(part)}."
                    )
        return segment_rows

    def _compute_feature_positions(self):
        self._date_indices = [
            j for j, afeature in enumerate(self._feature_names) if afeature in self._date_features
        ]
        self._id_indices = [
            j for j, afeature in enumerate(self._feature_names) if afeature in self._id_features
        ]
        non_date_id_indice_set = set(range(len(self._feature_names))) - set(
            self._date_indices
        ).union(self._id_indices)
        self._non_date_id_indices = sorted(non_date_id_indice_set)

    # Back-end, identity and bookkeeping.

    @property
    def data_backend(self) -> DataBackend:
        return DataBackend.PANDAS

    @property
    def overall_checksum(self) -> str:
        return self._overall_checksum

    @property
    def checksum(self) -> Dict[str, str]:
        return self._checksum

    @property
    def history(self) -> List[Tuple[str, str, dict]]:
        return self._history

    @property
    def id(self) -> str:
        return self._id

    @property
    def name(self) -> str:
        return self._name

    # Counts.

    @property
    def number_of_features(self) -> int:
        return len(self._feature_names)

    @property
    def number_of_id_features(self) -> int:
        return len(self._id_features)

    @property
    def number_of_date_features(self) -> int:
        return len(self._date_features)

    @property
    def number_of_samples(self) -> int:
        return self._x_train.shape[0] + self._x_valid.shape[0] + self._x_test.shape[0]

    @property
    def number_of_training_samples(self) -> int:
        return self._x_train.shape[0]

    @property
    def number_of_validation_samples(self) -> int:
        return self._x_valid.shape[0]

    @property
    def number_of_testing_samples(self) -> int:
        return self._x_test.shape[0]

    # Feature column views.

    @property
    def all_features(self) -> pd.DataFrame:
        return self._all_features

    @property
    def features(self) -> pd.DataFrame:
        return self._all_features.iloc[:, self._non_date_id_indices]

    @property
    def id_features(self) -> pd.DataFrame:
        return self._all_features.iloc[:, self._id_indices]

    @property
    def date_features(self) -> pd.DataFrame:
        return self._all_features.iloc[:, self._date_indices]

    @property
    def features_training(self) -> pd.DataFrame:
        return self._x_train.iloc[:, self._non_date_id_indices]

    @property
    def id_features_training(self) -> pd.DataFrame:
        return self._x_train.iloc[:, self._id_indices]

    @property
    def date_features_training(self) -> pd.DataFrame:
        return self._x_train.iloc[:, self._date_indices]

    @property
    def target_training(self) -> pd.Series:
        return self._y_train

    @property
    def features_validation(self) -> pd.DataFrame:
        return self._x_valid.iloc[:, self._non_date_id_indices]

    @property
    def id_features_validation(self) -> pd.DataFrame:
        return self._x_valid.iloc[:, self._id_indices]

    @property
    def date_features_validation(self) -> pd.DataFrame:
        return self._x_valid.iloc[:, self._date_indices]

    @property
    def target_validation(self) -> pd.Series:
        return self._y_valid

    @property
    def features_testing(self) -> pd.DataFrame:
        return self._x_test.iloc[:, self._non_date_id_indices]

    @property
    def id_features_testing(self) -> pd.DataFrame:
        return self._x_test.iloc[:, self._id_indices]

    @property
    def date_features_testing(self) -> pd.DataFrame:
        return self._x_test.iloc[:, self._date_indices]

    @property
    def target_testing(self) -> pd.Series:
        return self._y_test

    @property
    def target(self) -> pd.Series:
        return self._all_target

    @property
    def prediction(self) -> pd.Series:
        return self._all_prediction

    @property
    def prediction_training(self) -> pd.Series:
        return self._prediction_train

    @property
    def prediction_validation(self) -> pd.Series:
        return self._prediction_valid

    @property
    def prediction_testing(self) -> pd.Series:
        return self._prediction_test

    # Feature kinds and names.

    @property
    def categorical_features(self) -> Tuple[str, ...]:
        """Return the names of the categorical features stored in the dataset

        Returns:
            Tuple[str, ...]: A list containing the names of all categorical features in the dataset
        """
        return tuple(self._categorical_features)

    @categorical_features.setter
    def categorical_features(self, value: Sequence[str]):
        self._assign_kind(value, categorical=True)

    @property
    def continuous_features(self) -> Tuple[str, ...]:
        """Returns the names of the continuous features stored in the dataset

        Returns:
            Tuple[str, ...]: A list containing the names of all continuous features in the dataset
        """
        return tuple(self._continuous_features)

    @continuous_features.setter
    def continuous_features(self, value: Sequence[str]):
        self._assign_kind(value, categorical=False)

    def _assign_kind(self, value, categorical: bool):
        """Make exactly ``value`` one ordinary kind and every other ordinary feature the other."""
        named = set(value)
        accepted = set(self._feature_names) | set(self.get_restricted_features())
        if not named <= accepted:
            missing_features = named - accepted
            raise ValueError(f"Feature(s) {missing_features} not in dataset features.")
        named -= set(self.get_restricted_features())
        id_or_date = set(self._id_features) | set(self._date_features)
        names = list(dict.fromkeys(self._feature_names))
        chosen = [afeature for afeature in names if afeature in named]
        others = [
            afeature for afeature in names if afeature not in named and afeature not in id_or_date
        ]
        if categorical:
            self._categorical_features, self._continuous_features = chosen, others
        else:
            self._continuous_features, self._categorical_features = chosen, others
        ensure_mutual_exclusion(chosen, [self._id_features, self._date_features])
        # Keep the column views and id/date name lists in line with the edited lists.
        self._compute_feature_positions()

    @property
    def all_feature_names(self) -> Tuple[str, ...]:
        """Return the names of the features stored in the dataset

        Returns:
            Tuple[str, ...]: A list containing the names of all features in the dataset
        """
        return tuple(self._feature_names)

    @property
    def feature_names(self) -> Tuple[str, ...]:
        """Return the names of the features stored in the dataset excluding the id
        and date features

        Returns:
            Tuple[str, ...]: A list containing the names of all features in the dataset
            excluding the id and date features
        """
        return tuple(
            afeature
            for afeature in self._feature_names
            if afeature not in self._id_features and afeature not in self._date_features
        )

    @property
    def id_feature_names(self) -> Tuple[str, ...]:
        """Return the names of the features that store ids

        Returns:
            Tuple[str, ...]: A list containing the names of the id features
        """
        return _names_at(self._feature_names, self._id_indices)

    @property
    def date_feature_names(self) -> Tuple[str, ...]:
        """Return the names of the features that store dates

        Returns:
            Tuple[str, ...]: A list containing the names of the date features
        """
        return _names_at(self._feature_names, self._date_indices)

    @property
    def target_categorical(self) -> bool:
        return self.is_target_categorical()

    @property
    def prediction_categorical(self) -> bool:
        if self.has_predictions:
            return self._prediction_categorical
        return self.target_categorical

    @property
    def target_name(self) -> str:
        return self._target_name

    @property
    def prediction_name(self) -> Optional[str]:
        return self._prediction_name

    @property
    def has_predictions(self) -> bool:
        return self._prediction_name is not None

    # Feature columns under a condition.

    def _read_feature(self, frame, segment, name, mask):
        try:
            if mask == "":
                return frame[name]
            selection = self.get_eval(segment, mask)
            return frame[name][selection]
        except KeyError as err:
            raise ValueError(f"Unknown feature {name}") from err

    def feature(self, name: str, mask: str = "") -> pd.Series:
        """Returns all data in the dataset for the specified feature.

        Args:
            name (str): The name of the feature.

        Returns:
            pd.Series: The data for the specified feature
        """
        return self._read_feature(self._all_features, DatasetSegment.ALL, name, mask)

    def feature_training(self, name: str, mask: str = "") -> pd.Series:
        """Returns training data for the specified feature.

        Args:
            name (str): The name of the feature.

        Returns:
            pd.Series: The training data for the specified feature
        """
        return self._read_feature(self._x_train, DatasetSegment.TRAINING, name, mask)

    @per_dataset_lru_cache(maxsize=128)
    def feature_validation(self, name: str, mask: str = "") -> pd.Series:
        """Returns validation data for the specified feature.

        Args:
            name (str): The name of the feature.

        Returns:
            pd.Series: The validation data for the specified feature
        """
        return self._read_feature(self._x_valid, DatasetSegment.VALIDATION, name, mask)

    def feature_testing(self, name: str, mask: str = "") -> pd.Series:
        """Returns testing data for the specified feature.

        Args:
            name (str): The name of the feature.

        Returns:
            pd.Series: The testing data for the specified feature
        """
        return self._read_feature(self._x_test, DatasetSegment.TESTING, name, mask)

    # Kind predicates.

    def is_target_categorical(self) -> bool:
        return self._target_categorical

    def is_numerical(self, afeature: str) -> bool:
        return pd.api.types.is_numeric_dtype(self._all_data[afeature])

    def is_categorical_feature(self, afeature: str) -> bool:
        return afeature in self._categorical_features

    def is_continuous_feature(self, afeature: str) -> bool:
        return afeature in self._continuous_features

    def is_target_continuous(self) -> bool:
        return not self._target_categorical

    def is_id_feature(self, afeature: str) -> bool:
        return afeature in self._id_features

    def is_date_feature(self, afeature: str) -> bool:
        return afeature in self._date_features

    def get_restricted_features(self) -> Tuple[str, ...]:
        return (self._target_name,)

    def get_dataset_history(self):
        return self.history

    def get_dataset_checksum(self):
        return self._checksum

    def with_feature_values(self, name, values) -> "BasePandasDatasetMixin":
        """A copy of the dataset whose feature ``name`` holds ``values`` (one per row, in the order of all
        rows: training, validation, testing), and is otherwise this dataset: its id and its checksums,
        which stand for the data it was made of. Nothing it has worked out is taken over; this dataset is
        left unchanged."""
        copied = copy.copy(self)
        for key in ("_memo_tables", "_unconverted_protected_column"):
            copied.__dict__.pop(key, None)
        copied._eval_cache = {segment: Cache() for segment in DatasetSegment}
        copied._prepared_frames = {}
        copied._prediction_cache = None
        bounds = np.cumsum([0, self.number_of_training_samples, self.number_of_validation_samples,
                            self.number_of_testing_samples])
        for whole in ("_all_features", "_all_data"):
            setattr(copied, whole, _with_column(getattr(self, whole), name, values))
        segments = (("_x_train", "_all_training"), ("_x_valid", "_all_validation"), ("_x_test", "_all_testing"))
        for k, frames in enumerate(segments):
            for frame in frames:
                setattr(copied, frame, _with_column(getattr(self, frame), name, values[bounds[k]:bounds[k + 1]]))
        return copied

    def to_dataframe(self) -> pd.DataFrame:
        """Return this dataset as a Pandas Dataframe instance"""
        return best_fitting_dtypes(self._unconverted_frame())

    def _unconverted_frame(self) -> pd.DataFrame:
        """The columns of ``to_dataframe`` before their dtypes are converted."""
        return self._all_data

    # Data profile.

    def get_feature_profile(
        self,
        afeature: str,
        feature_vals: List[Any],
        atype: FeatureType,
        condition: Optional[str] = None,
    ):
        return self._feature_profile(afeature, feature_vals, atype, condition, self.number_of_samples)

    def _feature_profile(self, afeature, feature_vals, atype, condition, rows: int) -> FeatureDataProfile:
        """The feature's profile over ``feature_vals``, its missing share taken over ``rows`` rows."""
        n = self.number_of_samples
        # Missing entries are found before the values meet a common type, where
        # NaN among texts would turn into the text "nan".
        entries = np.empty(len(feature_vals), dtype=object)
        entries[:] = feature_vals
        missing_mask = np.asarray(pd.isnull(entries), dtype=bool)
        # Integers that float64 would round (a uint64 column on both sides of 2**63) stay exact.
        present = exact_array(entries[~missing_mask].tolist())
        minimum = maximum = np.nan
        distinct = n
        if atype != FeatureType.Continuous:
            # Counted as pandas counts them (the expectation library tests the count so): the values as
            # they are, the number 1 and the text "1" two values, 1 and 1.0 one.
            distinct = len(pd.unique(entries[~missing_mask]))
        # Columns without any present value (an empty dataset) keep NaN extremes.
        if present.size and atype == FeatureType.Continuous:
            _refuse_unprofiled_numbers(afeature, entries[~missing_mask], present)
            minimum, maximum = _plain(np.min(present)), _plain(np.max(present))
        elif present.size and atype == FeatureType.Date:
            minimum = _nanoseconds_since_epoch(min(present))
            maximum = _nanoseconds_since_epoch(max(present))
        missing = int(missing_mask.sum())
        share = missing / rows if rows else 0.0
        return FeatureDataProfile.of_column(
            afeature,
            condition=condition,
            type=atype,
            minimum=minimum,
            maximum=maximum,
            distinct_values=distinct,
            missing_values=missing,
            missing_values_percentage=share,
        )

    def _check_data_profile(self) -> None:
        """Raise ``ValueError`` when `generate_data_profile` would refuse the dataset: a continuous column holds
        texts or dates, which its profile cannot read as numbers. Made before anything of the profile is stored."""
        for position, name in enumerate(self._all_data.columns):
            column = self._all_data.iloc[:, position]
            if self._profile_kind(name) != FeatureType.Continuous or pd.api.types.is_numeric_dtype(column.dtype):
                continue
            entries = column[~column.isna().to_numpy(dtype=bool)].to_numpy(dtype=object)
            if entries.size:
                _refuse_unprofiled_numbers(name, entries, exact_array(entries.tolist()))

    def _profile_kind(self, name) -> FeatureType:
        if name == self._target_name:
            return FeatureType.Categorical if self._target_categorical else FeatureType.Continuous
        if name == self._prediction_name:
            return (
                FeatureType.Categorical if self._prediction_categorical else FeatureType.Continuous
            )
        if self.is_categorical_feature(name):
            return FeatureType.Categorical
        if self.is_continuous_feature(name):
            return FeatureType.Continuous
        if self.is_id_feature(name):
            return FeatureType.ID
        return FeatureType.Date

    def _profile_passes(self, group_by):
        """(condition, rows) per pass: all rows, or one group per distinct value of ``group_by``."""
        if group_by is None:
            yield None, self._all_data
            return
        column = self._all_data[group_by]
        missing = column.isna()
        seen_missing = False
        for value in column.unique():
            if pd.isna(value):
                # Every missing value (None, NaN, NaT, NA) falls into the one group of the first.
                if seen_missing:
                    continue
                seen_missing = True
                rows = missing
            elif isinstance(value, str):
                # pandas compares a text column with "==" through NumPy's fixed-width texts, which drop
                # trailing NUL characters; membership compares the texts whole.
                rows = column.isin([value])
            else:
                # A nullable column compares its missing values as NA: no group holds them.
                rows = (column == value).fillna(False)
            condition = conditions.equality_condition(group_by, value)
            yield condition, self._all_data[rows.to_numpy(dtype=bool)]

    def generate_data_profile(self, group_by: Optional[str] = None) -> DataProfile:
        """Create a data profile for the dataset

        Args:
            group_by (str): Optional field to group the profile by. Each group's profiles
                carry the condition text of its rows (```g` == "x"``, or ```g` != `g``` for
                the group of missing values), and their missing shares are shares of the
                group's rows.
        """
        profile = DataProfile(
            name="" if self.name is None else self.name, hash=self.overall_checksum
        )
        columns = list(self._all_data.columns)
        kinds = [self._profile_kind(name) for name in columns]
        for condition, rows in self._profile_passes(group_by):
            counted = self.number_of_samples if condition is None else len(rows)
            for position, (name, kind) in enumerate(zip(columns, kinds)):
                values = rows.iloc[:, position].tolist()
                profile.add_feature_profile(self._feature_profile(name, values, kind, condition, counted))
        return profile

    # Histogram.

    def histogram(self, feature_name: str, bins: int = 15):
        # Dtypes are converted column by column, so converting only the column
        # asked for gives what the whole of to_dataframe() would hold for it.
        column = self._unconverted_column(feature_name)
        if pd.api.types.is_complex_dtype(column.dtype):
            raise TypeError(_uncountable(feature_name, column, "complex numbers have no order to bin them by."))
        try:
            return column_histogram(column, bins)
        except TypeError as error:
            raise TypeError(_uncountable(feature_name, column, str(error))) from error

    def _unconverted_column(self, name) -> pd.Series:
        """The first column of ``_unconverted_frame`` labelled ``name``, found without walking the labels
        at every call (a summary asks for every column)."""
        columns = self._all_data.columns
        kept = self.__dict__.get("_first_column_positions")
        if kept is None or kept[0] is not columns:
            kept = self.__dict__["_first_column_positions"] = (columns, _first_positions(columns))
        try:
            position = kept[1].get(name)
        except TypeError:  # a name that cannot be a key: compared label by label below
            position = None
        if position is None:
            # Labels equal by "==" but not as keys (or none equal): as the labels compare.
            position = next((j for j, label in enumerate(columns.tolist()) if label == name), None)
        if position is None:
            raise ValueError(f"No feature, protected feature, prediction or target {name} in dataset.")
        return self._all_data.iloc[:, position]

    # Condition texts and masks.

    def _segment_frame(self, segment) -> pd.DataFrame:
        if segment == DatasetSegment.ALL:
            return self._all_data
        if segment == DatasetSegment.TRAINING:
            return self._x_train
        if segment == DatasetSegment.VALIDATION:
            return self._x_valid
        return self._x_test

    def get_eval(self, segment: DatasetSegment, condition: str):
        cache = self._eval_cache[segment]
        stored = cache.get(condition)
        if stored is not None:
            return stored
        prepared = self._prepared_frames.get(segment)
        if prepared is None:
            # Threads starting together may each make one; all use the first stored.
            fresh = conditions.PreparedFrame(self._segment_frame(segment))
            prepared = self._prepared_frames.setdefault(segment, fresh)
        aeval = pd.Series(prepared.evaluate(condition), index=prepared.frame.index)
        cache[condition] = aeval
        return aeval

    @per_dataset_lru_cache(maxsize=128)
    def get_segment_data(
        self,
        name: str,
        dataset_segment: DatasetSegment = DatasetSegment.ALL,
        mask: str = "",
    ):
        if mask != "":
            selection = self.get_eval(dataset_segment, mask)
        if dataset_segment == DatasetSegment.TRAINING:
            reader, target = self.feature_training, self.target_training
        elif dataset_segment == DatasetSegment.VALIDATION:
            reader, target = self.feature_validation, self.target_validation
        elif dataset_segment == DatasetSegment.TESTING:
            reader, target = self.feature_testing, self.target_testing
        else:
            reader, target = self.feature, self.target
        if name != self.target_name:
            return reader(name, mask=mask)
        if mask != "":
            return target[selection]
        return target

    @per_dataset_lru_cache(maxsize=128)
    def filter_count(
        self, condition: str, dataset_segment: DatasetSegment = DatasetSegment.ALL
    ) -> int:
        if condition == "":
            if dataset_segment == DatasetSegment.ALL:
                return self.number_of_samples
            if dataset_segment == DatasetSegment.TRAINING:
                return self.number_of_training_samples
            if dataset_segment == DatasetSegment.VALIDATION:
                return self.number_of_validation_samples
            return self.number_of_testing_samples
        return int(np.sum(self.get_eval(dataset_segment, condition)))

    # Segment statistics and metric inputs.

    def _is_feature_or_target(self, name) -> bool:
        return name in self.all_feature_names or name == self.target_name

    def _column(self, name, dataset_segment, mask) -> pd.Series:
        """The column of the segment's statistics, read as the engine reads it (see ``missing_as_null``)."""
        return missing_as_null(self.get_segment_data(name=name, dataset_segment=dataset_segment, mask=mask))

    def get_feature_categories(
        self,
        name: str,
        dataset_segment: DatasetSegment = DatasetSegment.ALL,
        mask: str = "",
    ) -> Tuple[Any, ...]:
        if not self._is_feature_or_target(name):
            return ()
        return tuple(_sorted_distinct(self._column(name, dataset_segment, mask)))

    def all_identical(
        self,
        name: str,
        dataset_segment: DatasetSegment = DatasetSegment.ALL,
        mask: str = "",
    ) -> bool:
        if not self._is_feature_or_target(name):
            raise ValueError(f"Unknown feature {name}")
        return len(_sorted_distinct(self._column(name, dataset_segment, mask))) == 1

    def median(
        self,
        name: str,
        dataset_segment: DatasetSegment = DatasetSegment.ALL,
        mask: str = "",
    ) -> Number:
        # Missing values are left out either way; without them pandas 2 does not warn
        # about the median of a column that holds only missing values.
        return _reducible(self._column(name, dataset_segment, mask)).dropna().median()

    def mean(
        self,
        name: str,
        dataset_segment: DatasetSegment = DatasetSegment.ALL,
        mask: str = "",
    ) -> Number:
        return self._column(name, dataset_segment, mask).mean()

    def quantiles(
        self,
        name: str,
        quantile_vals: List[float],
        dataset_segment: DatasetSegment = DatasetSegment.ALL,
        mask: str = "",
    ) -> List[Number]:
        """The column's quantiles (linear, missing values left out) at ``quantile_vals``.

        A column of numbers takes NumPy's ``quantile`` of its present values, as pandas 3 does:
        pandas 2 took ``percentile`` at 100 times each level, which differs in the last digit.
        """
        segment_data = _reducible(self._column(name, dataset_segment, mask))
        present = segment_data.dropna()
        dtype = numpy_dtype_of(present.dtype)
        if len(present) and isinstance(dtype, np.dtype) and dtype.kind in "iuf":
            return np.quantile(present.to_numpy(dtype=dtype), quantile_vals).tolist()
        return segment_data.quantile(quantile_vals).tolist()

    def feature_min(
        self,
        name: str,
        dataset_segment: DatasetSegment = DatasetSegment.ALL,
        mask: str = "",
    ) -> Any:
        return _extreme(self._column(name, dataset_segment, mask), smallest=True)

    def feature_max(
        self,
        name: str,
        dataset_segment: DatasetSegment = DatasetSegment.ALL,
        mask: str = "",
    ) -> Any:
        return _extreme(self._column(name, dataset_segment, mask), smallest=False)

    @per_dataset_lru_cache(maxsize=1 << 16)
    def float_range(self, name: str) -> Optional[Tuple[int, float, float]]:
        """(present, low, high) of the feature or target ``name`` over all rows, as `float_range` reads
        them (None for values that are not numbers), read once: the drift scans' refusal of values
        their bins cannot hold and their compiled summaries share it. A float64 feature's is read by the
        hashing of the dataset's checksums, which reads every value anyway."""
        found = self._feature_ranges.get(name)
        if found is not None:
            return found
        return float_range(self.get_segment_data(name=name), name)

    def feature_combined_std(
        self,
        other_dataset: "AbstractDataset[pd.DataFrame, pd.Series]",
        name: str,
        dataset_segment: DatasetSegment = DatasetSegment.ALL,
        mask: str = "",
    ) -> float:
        if other_dataset.data_backend != self.data_backend:
            raise ValueError("Incompatible dataset backends")
        segment_data = _reducible(self._column(name, dataset_segment, mask))
        segment_data_other = _reducible(missing_as_null(other_dataset.get_segment_data(
            name=name, dataset_segment=dataset_segment, mask=mask
        )))
        combined_dist = pd.concat([segment_data, segment_data_other])
        return _widened(combined_dist).std(ddof=0)

    # Data-quality checks.

    def _features_and_target(self) -> pd.DataFrame:
        return pd.concat([self.all_features, self.target], axis=1)

    def _check_id_features(self, ids):
        id_names = self.id_feature_names
        for aid in ids:
            if aid not in id_names:
                raise ValueError(f"{aid} is not a valid id feature.")

    def check_column_ordering_violations(
        self, gt_feature: str, lt_feature: str, ids: Optional[Tuple[str, ...]] = None
    ) -> Iterable:
        for afeature in (gt_feature, lt_feature):
            if not self._is_feature_or_target(afeature):
                raise ValueError(f"Feature or target {afeature} does not exist.")
        return self._ordering_violations(self._features_and_target(), gt_feature, lt_feature, ids)

    def _ordering_violations(self, frame, gt_feature, lt_feature, ids) -> Iterable:
        """The rows of ``frame`` whose ``lt_feature`` exceeds their ``gt_feature``, with record ids."""
        if ids is None:
            ids = self.id_feature_names
        self._check_id_features(ids)
        positions = np.flatnonzero(_strictly_greater(frame[lt_feature], frame[gt_feature]))
        return OffendingRows(
            frame, positions, [lt_feature, gt_feature], "order_violation_id",
            _record_ids(frame, ids, among_selected=False), record_first=True,
        )

    def check_duplicate_row_violations(
        self,
        duplicate_features_subset: Optional[Tuple[str, ...]] = None,
        ids: Optional[Tuple[str, ...]] = None,
    ) -> Iterable:
        if ids is None:
            ids = self.id_feature_names
        self._check_id_features(ids)
        if duplicate_features_subset is None:
            duplicate_features_subset = self.all_feature_names
        subset = sorted_labels(set(duplicate_features_subset))
        if not subset:
            raise ValueError(
                "The 'duplicate_features_subset' argument must name at least one column. "
                f"Got {shown(duplicate_features_subset)} instead."
            )
        frame = self._features_and_target()
        _require_columns(frame, subset)
        positions = np.flatnonzero(duplicated_rows(frame, subset))
        return OffendingRows(
            frame, positions, frame.columns, "duplicate_record_id",
            _record_ids(frame, ids, among_selected=True),
        )

    def check_missing_ids(self, id_feature: str, primary_ids: Optional[List[str]] = None) -> Iterable:
        if primary_ids is None:
            primary_ids = [
                aid for aid in dict.fromkeys(self.id_feature_names) if aid != id_feature
            ]
        frame = self.all_features
        positions = np.flatnonzero(missing_flags(frame[id_feature]))
        _require_columns(frame, primary_ids)
        return OffendingRows(
            frame, positions, frame.columns, "missing_record_id",
            _record_ids(frame, primary_ids, among_selected=False),
        )

    def get_metric_calculation_params(self, mask: str = "") -> Tuple:
        has_predictions = self.has_predictions
        features = self.features_validation
        predictions = self.prediction_validation if has_predictions else None
        target = self.target_validation
        if mask != "":
            selection = self.get_eval(DatasetSegment.VALIDATION, mask)
            features = features[selection]
            predictions = predictions[selection] if has_predictions else None
            target = target[selection]
        features = features.reset_index(drop=True)
        if has_predictions:
            predictions = predictions.reset_index(drop=True)
        target = target.reset_index(drop=True)
        return features, predictions, target, None


def _first_positions(columns: pd.Index) -> dict:
    """Each hashable column label -> the position of its first column."""
    positions = {}
    for position, label in enumerate(columns.tolist()):
        if not label == label:  # NaN names no column: no name equals it
            continue
        try:
            positions.setdefault(label, position)
        except TypeError:  # a label that cannot be a key is looked up label by label
            continue
    return positions


def _uncountable(name, column: pd.Series, cause: str) -> str:
    """The message for a column the chart summary cannot count, and why."""
    return (f"The chart summary cannot count the column {shown(name)}, held as {column.dtype}: {cause} "
            f"Hold its values as numbers or texts, or leave the column out of the dataset.")
