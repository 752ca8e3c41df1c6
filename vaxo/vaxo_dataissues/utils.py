"""The single data-issue checks over two data frames, a base and a comparison.

Every check reads the frames and changes nothing; ``afeature`` is a column
label. Category values are the distinct present values of a column (missing
entries are no category); columns are compared row by row, by position, with
a missing entry equal to a missing entry.
"""
from typing import Any, List

import numpy as np
import pandas as pd

from vaxo._column_reading import paired_text_codes
from vaxo.datasets.pandas._quality import all_blocks, same_numbers
from vaxo.utils import guess_cont_cat_col, sorted_labels

__all__ = [
    "categorical_feature_missing",
    "categorical_feature_unrecognized",
    "continuous_feature_below_base_min",
    "continuous_feature_above_base_max",
    "identical_values",
    "missing_features",
    "unknown_features",
    "guess_cont_cat_col",
]


def _categories(column: pd.Series) -> set:
    # Duplicates go first, so the set is built from a few values rather than every row.
    return set(column.dropna().drop_duplicates())


def categorical_feature_missing(base_dataset: pd.DataFrame, comparison_dataset: pd.DataFrame, afeature: str) -> List[Any]:
    """The category values of the base column that the comparison column lacks, sorted."""
    return sorted_labels(_categories(base_dataset[afeature]) - _categories(comparison_dataset[afeature]))


def categorical_feature_unrecognized(
    base_dataset: pd.DataFrame, comparison_dataset: pd.DataFrame, afeature: str
) -> List[Any]:
    """The category values of the comparison column that the base column lacks, sorted."""
    return sorted_labels(_categories(comparison_dataset[afeature]) - _categories(base_dataset[afeature]))


def continuous_feature_below_base_min(
    base_dataset: pd.DataFrame, comparison_dataset: pd.DataFrame, afeature: str
) -> float:
    """The comparison minimum when it is strictly below the base minimum, else None."""
    base_min = np.min(base_dataset[afeature])
    comparison_min = np.min(comparison_dataset[afeature])
    return comparison_min if comparison_min < base_min else None


def continuous_feature_above_base_max(
    base_dataset: pd.DataFrame, comparison_dataset: pd.DataFrame, afeature: str
) -> float:
    """The comparison maximum when it is strictly above the base maximum, else None."""
    base_max = np.max(base_dataset[afeature])
    comparison_max = np.max(comparison_dataset[afeature])
    return comparison_max if comparison_max > base_max else None


def identical_values(base_dataset: pd.DataFrame, comparison_dataset: pd.DataFrame, afeature: str) -> bool:
    """True when both frames have the column, the same row count and equal values row by row."""
    if afeature not in base_dataset.columns or afeature not in comparison_dataset.columns:
        return False
    if base_dataset.shape[0] != comparison_dataset.shape[0]:
        return False
    return values_identical(base_dataset[afeature], comparison_dataset[afeature])


def values_identical(base_values, comparison_values) -> bool:
    """Equal sequences of one length, position by position; missing equals missing."""
    same = same_numbers(base_values, comparison_values, missing_equal=True)
    if same is not None:
        return same
    coded = paired_text_codes(base_values, comparison_values)
    if coded is not None:
        return bool(np.array_equal(*coded))
    base_dtype, comparison_dtype = getattr(base_values, "dtype", None), getattr(comparison_values, "dtype", None)
    if isinstance(base_dtype, np.dtype) and base_dtype == comparison_dtype and base_dtype.kind in "biuf":
        # Numbers or truth values of one type compare in place, without a Python object per value.
        base, comparison = np.asarray(base_values), np.asarray(comparison_values)
        return bool(np.array_equal(base, comparison, equal_nan=base_dtype.kind == "f"))
    base = np.asarray(base_values, dtype=object)
    comparison = np.asarray(comparison_values, dtype=object)
    if len(base) != len(comparison):
        return False
    return all_blocks(base, comparison, _identical_block)


def _identical_block(base: np.ndarray, comparison: np.ndarray) -> bool:
    base_missing = pd.isna(base)
    if not np.array_equal(base_missing, pd.isna(comparison)):
        return False
    present = ~base_missing
    return bool(np.all(np.equal(base[present], comparison[present])))


def missing_features(base_dataset: pd.DataFrame, comparison_dataset: pd.DataFrame) -> List[str]:
    """The column labels of the base frame that the comparison frame lacks, sorted."""
    return sorted_labels(set(base_dataset.columns) - set(comparison_dataset.columns))


def unknown_features(base_dataset: pd.DataFrame, comparison_dataset: pd.DataFrame) -> List[str]:
    """The column labels of the comparison frame that the base frame lacks, sorted."""
    return sorted_labels(set(comparison_dataset.columns) - set(base_dataset.columns))
