"""Pieces shared by the simple and the bias pandas datasets: checksums, segment selection,
condition masks over frames, column comparison and the prediction-cache frame.

Checksums are lowercase hexadecimal texts without prefix or leading zeros ("0" for zero);
the overall checksum is the sum of the part checksums cut to its low 128 bits. Condition
texts are evaluated by the one condition evaluator of the package; a mask is a NumPy
boolean array with one entry per row of the frame it was evaluated on.
"""
from typing import Any, Dict, List, Optional, Tuple

import numpy as np
import pandas as pd

from vaxo import conditions
from vaxo._column_reading import paired_text_codes, text_codes
from vaxo.datasets import DatasetSegment
from vaxo.datasets.pandas._quality import all_blocks, same_numbers
from vaxo.datasets.utils import Cache, hash_and_read_floats, hash_pandas_df

CHECKSUM_MASK = (1 << 128) - 1
# Answers a prediction cache memoises per cache object.
ANSWER_MEMO_SIZE = 128

_SEGMENTS = (DatasetSegment.TRAINING, DatasetSegment.VALIDATION, DatasetSegment.TESTING)


def checksum_text(value: int) -> str:
    """A checksum as lowercase hexadecimal digits, "0" for zero."""
    return format(value, "x")


def read_texts(dataset) -> None:
    """Read the columns of texts held outside Python objects of the dataset's whole rows (features and
    target) once: the readings of their parts, which are slices of them, and of every scan are made
    from these."""
    for position in range(dataset._all_features.shape[1]):
        text_codes(dataset._all_features.iloc[:, position])
    text_codes(dataset._all_target)


def column_checksum(column: pd.Series) -> int:
    """The checksum of one column, hashed as a one-column frame."""
    return hash_pandas_df(column.to_frame())


def dataset_checksums(
    dataset,
    column_parts: List[Tuple[str, pd.Series]],
    is_algorithmic: bool,
    keep_skipped_columns: bool,
) -> Tuple[Dict[str, str], str]:
    """The checksum of every part of the dataset and the overall checksum.

    The parts come in this order: the feature parts ("x_train", "x_valid", "x_test"), the
    given column parts, then the prediction parts when the dataset has predictions. With
    `is_algorithmic` nothing is hashed: feature parts are recorded as "0", and column parts
    too when `keep_skipped_columns` is true (otherwise they get no entry).
    """
    feature_parts = [("x_train", dataset._x_train), ("x_valid", dataset._x_valid), ("x_test", dataset._x_test)]
    column_parts = column_parts + prediction_parts(dataset)
    if not is_algorithmic:
        read_texts(dataset)
    checksums = {}
    total = 0
    floats_read = []
    for key, frame in feature_parts:
        value, read = (0, {}) if is_algorithmic else hash_and_read_floats(frame)
        total += value
        checksums[key] = checksum_text(value)
        floats_read.append((len(frame), read))
    if not is_algorithmic:
        dataset._feature_ranges = _whole_ranges(dataset, floats_read)
    for key, column in column_parts:
        if is_algorithmic:
            if keep_skipped_columns:
                checksums[key] = "0"
            continue
        value = column_checksum(column)
        total += value
        checksums[key] = checksum_text(value)
    return checksums, checksum_text(total & CHECKSUM_MASK)


def _whole_ranges(dataset, parts_read) -> Dict[str, Tuple[int, float, float]]:
    """The `float_range` of each float64 feature over the dataset's rows, from what the hashing of its
    parts (which hold those rows, once each) read of them, where that settles it: where zeros of both
    signs are among the least or the greatest values, which of them the range holds depends on the
    rows' order, and the feature is left to be read again."""
    ranges = {}
    stacked = dataset._all_features
    # The stacked column, which the scans read, is float64 too (an empty part of another type would not
    # leave it so), and a label of several columns names no one column.
    float64 = {label for label, dtype in zip(stacked.columns, stacked.dtypes) if dtype == np.float64}
    float64 -= set(stacked.columns[stacked.columns.duplicated()])
    for name in dataset.feature_names:
        if name not in float64:
            continue
        read = [found.get(name) for rows, found in parts_read if rows > 0]
        if not read or None in read:
            continue
        valid = sum(part[0] for part in read)
        present = [part for part in read if part[0] > 0]
        zeros = np.bitwise_or.reduce([part[3] for part in present]) if present else 0
        low = min((part[1] for part in present), default=np.nan)
        high = max((part[2] for part in present), default=np.nan)
        if zeros == 3 and 0.0 in (low, high):
            continue
        ranges[name] = (valid, low, high)
    return ranges


def _selected_segments(dataset_segment) -> List[Tuple[DatasetSegment, bool]]:
    """Each of training, validation and testing, with whether `dataset_segment` selects it."""
    if not isinstance(dataset_segment, DatasetSegment):
        msg = (
            "The 'dataset_segment' argument must be a member of DatasetSegment. "
            f"Got {dataset_segment!r} instead."
        )
        raise ValueError(msg)
    return [
        (segment, dataset_segment == DatasetSegment.ALL or dataset_segment == segment)
        for segment in _SEGMENTS
    ]


def filtered_segment_parts(
    dataset, condition: str, dataset_segment, extra_parts: tuple = (), keep_unselected: bool = True
) -> List[list]:
    """The features and target of training, validation and testing, each cut to the rows
    meeting `condition` when `dataset_segment` selects the segment.

    The condition is evaluated on each segment's frame of all columns. A segment that is not
    selected is kept whole, or, without `keep_unselected`, given as None parts (an empty
    segment). `extra_parts` holds one more part per segment (training, validation, testing),
    cut alike and kept last.
    """
    stored = [
        (dataset._all_training, dataset._x_train, dataset._y_train),
        (dataset._all_validation, dataset._x_valid, dataset._y_valid),
        (dataset._all_testing, dataset._x_test, dataset._y_test),
    ]
    if extra_parts:
        stored = [segment_parts + (extra,) for segment_parts, extra in zip(stored, extra_parts)]
    kept = []
    for (_, selected), (all_columns, *parts) in zip(_selected_segments(dataset_segment), stored):
        if selected:
            mask = condition_mask(all_columns, condition)
            parts = [part[mask] for part in parts]
        elif not keep_unselected:
            parts = [None] * len(parts)
        kept.append(parts)
    return kept


def prediction_parts(dataset) -> List[Tuple[str, pd.Series]]:
    """The dataset's prediction parts under their checksum keys; none without a prediction name."""
    if not dataset.has_predictions:
        return []
    return [
        ("prediction_train", dataset._prediction_train),
        ("prediction_valid", dataset._prediction_valid),
        ("prediction_test", dataset._prediction_test),
    ]


def condition_mask(frame: pd.DataFrame, condition: str) -> np.ndarray:
    """The rows of `frame` that meet the condition text."""
    return np.asarray(conditions.evaluate(frame, condition), dtype=bool)


def filtered_name(name: Optional[str], condition: str) -> str:
    """The name of a dataset filtered by `condition`."""
    return f"{name}|{condition}"


def _elementwise_equal(left: np.ndarray, right: np.ndarray) -> np.ndarray:
    """Element-wise equality; a missing value is never equal, nor are values that cannot be compared.

    Object columns that hold pd.NA cannot be compared element-wise (its truth value is
    ambiguous): no row of them is equal.
    """
    try:
        result = np.equal(left, right)
    except TypeError:
        return np.zeros(len(left), dtype=bool)
    # None equals None in an object column (where pandas 2 keeps missing text).
    return result & ~(pd.isna(left) | pd.isna(right))


def columns_equal(left: pd.Series, right: pd.Series) -> bool:
    """True when the two columns hold equal values row by row (missing values never equal)."""
    same = same_numbers(left, right, missing_equal=False)
    if same is not None:
        return same
    coded = paired_text_codes(left, right)
    if coded is not None and len(left) == len(right):
        return bool(np.all((coded[0] == coded[1]) & (coded[0] >= 0)))
    left_values, right_values = left.to_numpy(), right.to_numpy()
    if len(left_values) != len(right_values):
        return bool(all(_elementwise_equal(left_values, right_values)))
    return all_blocks(left_values, right_values, lambda a, b: bool(np.all(_elementwise_equal(a, b))))


def same_feature_values(dataset, other_dataset, afeature: str) -> bool:
    """True when both datasets have as many rows and equal values in the feature (or target) `afeature`."""
    if dataset.number_of_samples != other_dataset.number_of_samples:
        return False
    if afeature != dataset.target_name:
        return columns_equal(dataset.feature(afeature), other_dataset.feature(afeature))
    return columns_equal(dataset.target, other_dataset.target)


def _same_values(left: pd.Series, right: pd.Series) -> bool:
    """True when the two columns hold the same values row by row, missing matching missing."""
    left_values, right_values = left.to_numpy(), right.to_numpy()
    both_missing = np.asarray(pd.isna(left_values) & pd.isna(right_values), dtype=bool)
    return bool(np.all(_elementwise_equal(left_values, right_values) | both_missing))


def holds_validation_rows(dataset, frame: pd.DataFrame, prediction_name: str) -> bool:
    """True when `frame` carries the dataset's validation rows, all of them and in order.

    Only then may a cache of `frame` answer conditions with the masks the dataset stored for
    its validation rows. The evidence is the row count and every column `frame` shares with
    the validation rows (features, target, protected attribute), compared value by value;
    the new prediction column is left out. A frame that shares no column cannot show it.
    """
    if len(frame) != dataset.number_of_validation_samples:
        return False
    reference = dataset._all_validation
    shared = [label for label in frame.columns if label != prediction_name and label in reference.columns]
    if not shared:
        return False
    # Values are compared by position, whatever the frame's row labels.
    return all(_same_values(frame[label], reference[label]) for label in shared)


def fill_prediction_cache(dataset, cache_class, frame: pd.DataFrame, labels: tuple):
    """Make the dataset's prediction cache of `frame`, or refill the one it has.

    `labels` are the cache's column labels, the prediction label last. The cache answers
    with the dataset's stored validation masks only while it holds the validation rows.
    """
    cache = dataset._prediction_cache
    if cache is None:
        cache = dataset._prediction_cache = cache_class(frame, *labels)
    else:
        cache.set_cache(frame, *labels)
    aligned = holds_validation_rows(dataset, frame, labels[-1])
    cache.set_eval_cache(dataset._eval_cache[DatasetSegment.VALIDATION] if aligned else None)


class PandasPredictionCacheBase:
    """Validation rows with their target, predictions and, for bias datasets, protected values.

    A condition text is answered from the bound mask cache of the dataset's validation rows
    when it is there (and the mask covers exactly the cached rows), otherwise by evaluating
    it on the cached frame; every answer is memoised on this cache object until the next
    refill. The subclasses say how a condition is evaluated on the frame.
    """

    _cache: pd.DataFrame
    _target_label: Any
    _predicted_label: Any

    def _evaluate(self, condition: str) -> np.ndarray:
        raise NotImplementedError

    def _fill(self, df: pd.DataFrame) -> None:
        self._cache = df.reset_index(drop=True)
        self._answers = Cache(maxlen=ANSWER_MEMO_SIZE)

    def get_cache_query(self, condition):
        answer = self._answers.get(condition)
        if answer is not None:
            return answer
        mask = self._stored_mask(condition)
        if mask is None:
            mask = self._evaluate(condition)
        answer = self._cache[mask]
        self._answers[condition] = answer
        return answer

    def _stored_mask(self, condition: str) -> Optional[np.ndarray]:
        stored = None if self._eval_cache is None else self._eval_cache.get(condition)
        if stored is None:
            return None
        mask = np.asarray(stored, dtype=bool)
        if mask.shape != (len(self._cache),):
            return None
        return mask

    def get_data(self, condition: str = "") -> pd.DataFrame:
        if condition == "":
            return self._cache
        return self.get_cache_query(condition)

    def _column(self, label, condition: str):
        return self.get_data(condition)[label]

    def get_target(self, condition: str = ""):
        return self._column(self._target_label, condition)

    def get_predicted(self, condition: str = ""):
        return self._column(self._predicted_label, condition)

    def set_eval_cache(self, eval_cache: Dict[str, Any]):
        self._eval_cache = eval_cache
