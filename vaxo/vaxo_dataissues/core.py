"""Data-issue checks: a comparison dataset against a base dataset.

Both checks give ``DataIssue`` records in one fixed order: missing names,
then new names (each sorted), then per base column, in its order, its missing
category values, its new category values, its minimum below and its maximum
above the base range, and whether its values are identical in both. Every
record has the segment "all". A filter of None lets every column through; a
given filter runs its own check only for the columns it holds.
"""
import math
import numbers
from typing import Dict, Iterable, List, Optional

import pandas as pd

from vaxo._validation import (COLUMN_NAMES, TRUTH_VALUE, check_frame, checks_arguments, naming_known,
                              refuse_unknown_names)
from vaxo.datasets import AbstractDataset
from vaxo.datasets.abstract_dataset import check_given_dataset
from vaxo.utils import label_precedes, sorted_labels
from vaxo.vaxo_dataissues.data_issues import DataIssue, DataIssueBuilder
from vaxo.vaxo_dataissues.utils import (
    categorical_feature_missing,
    categorical_feature_unrecognized,
    continuous_feature_above_base_max,
    continuous_feature_below_base_min,
    guess_cont_cat_col,
    identical_values,
    missing_features,
    unknown_features,
    values_identical,
)

SEGMENT = "all"
MISSING_FEATURE = "Missing feature"
UNRECOGNIZED_FEATURE = "Unrecognized feature"
MISSING_VALUE = "Missing Value"
UNRECOGNIZED_VALUE = "Unrecognized Value"
MIN_BELOW_BASE = "Min value below base"
MAX_ABOVE_BASE = "Max value above base"
IDENTICAL_VALUES = "Identical values"


class _IssueList:
    """The result list of one check call, filled through one builder."""

    def __init__(self):
        self.builder = DataIssueBuilder()
        self.issues = []

    def add(self, name: str, feature, value) -> None:
        self.issues.append(
            self.builder.reset().add_issue_name(name).add_feature_name(feature).add_value(value).add_segment(SEGMENT).build()
        )

    def add_each(self, name: str, feature, values: Iterable) -> None:
        for value in values:
            self.add(name, feature, value)


def _passes(feature_filter, name) -> bool:
    return feature_filter is None or name in feature_filter


# The checks of what the comparisons of two datasets take. The lists of names are read as new lists: the checks
# test membership with ``in``, which a Series answers by its index and an iterator only once.
_SEARCHES = dict(search_for_missing_features=TRUTH_VALUE, search_for_unknown_features=TRUTH_VALUE,
                 identical_feature_filter=COLUMN_NAMES, range_feature_filter=COLUMN_NAMES,
                 missing_category_feature_filter=COLUMN_NAMES, unknown_category_feature_filter=COLUMN_NAMES)
_DATASETS = dict(base_dataset=check_given_dataset, comparison_dataset=check_given_dataset)
_KIND_LISTS = ("categorical_features", "continuous_features")


def _kinds_name_base_columns(arguments) -> None:
    """Refuse a name of a kind list that is no column of the base frame: the checks go over the base frame's
    columns, so the checks of that kind would skip the column meant in silence."""
    columns = list(arguments["base_dataset"].columns)
    for argument in _KIND_LISTS:
        if arguments[argument] is not None:
            refuse_unknown_names(argument, arguments[argument], columns, "column", "the 'base_dataset' frame")


@checks_arguments(_kinds_name_base_columns, base_dataset=check_frame, comparison_dataset=check_frame,
                  **dict.fromkeys(_KIND_LISTS, naming_known(COLUMN_NAMES)), **_SEARCHES)
def get_data_issues(
    base_dataset: pd.DataFrame,
    comparison_dataset: pd.DataFrame,
    categorical_features: List[str] = None,
    continuous_features: List[str] = None,
    search_for_missing_features: bool = True,
    search_for_unknown_features: bool = True,
    identical_feature_filter: List[str] = None,
    range_feature_filter: List[str] = None,
    missing_category_feature_filter: List[str] = None,
    unknown_category_feature_filter: List[str] = None,
) -> List[DataIssue]:
    """The data issues of the frame ``comparison_dataset`` measured against the frame ``base_dataset``.

    Columns are categorical or continuous as the two lists say; without either list
    they are guessed from the base frame, and one list given alone leaves the other
    kind without columns. The issues come in the module's fixed order: columns missing
    from the comparison frame and columns it adds (each check switched by its
    ``search_for_...`` flag), then per base column its missing and new category
    values, its minimum below and maximum above the base range, and identical values.
    A filter (a list of column names) limits its check to those columns; None checks
    every column. A name in a kind list that is no column of the base frame is refused.
    """
    features = base_dataset.columns
    if categorical_features is None and continuous_features is None:
        categorical_features, continuous_features = guess_cont_cat_col(base_dataset, features)
    # One kind list given alone: the other kind has no columns.
    categorical_features = () if categorical_features is None else categorical_features
    continuous_features = () if continuous_features is None else continuous_features
    result = _IssueList()
    if search_for_missing_features:
        result.add_each(MISSING_FEATURE, None, missing_features(base_dataset, comparison_dataset))
    if search_for_unknown_features:
        result.add_each(UNRECOGNIZED_FEATURE, None, unknown_features(base_dataset, comparison_dataset))
    for afeature in features:
        if afeature not in comparison_dataset.columns:
            continue
        if _passes(missing_category_feature_filter, afeature) and afeature in categorical_features:
            result.add_each(MISSING_VALUE, afeature, categorical_feature_missing(base_dataset, comparison_dataset, afeature))
        if _passes(unknown_category_feature_filter, afeature) and afeature in categorical_features:
            result.add_each(
                UNRECOGNIZED_VALUE, afeature, categorical_feature_unrecognized(base_dataset, comparison_dataset, afeature)
            )
        if _passes(range_feature_filter, afeature) and afeature in continuous_features:
            below = continuous_feature_below_base_min(base_dataset, comparison_dataset, afeature)
            if below is not None:
                result.add(MIN_BELOW_BASE, afeature, below)
            above = continuous_feature_above_base_max(base_dataset, comparison_dataset, afeature)
            if above is not None:
                result.add(MAX_ABOVE_BASE, afeature, above)
        if _passes(identical_feature_filter, afeature) and identical_values(base_dataset, comparison_dataset, afeature):
            result.add(IDENTICAL_VALUES, afeature, "")
    return result.issues


def _name_list(dataset: AbstractDataset) -> list:
    return list(dataset.all_feature_names) + [dataset.target_name]


def _is_categorical(dataset: AbstractDataset, name) -> bool:
    if name in dataset.categorical_features:
        return True
    return name == dataset.target_name and bool(dataset.target_categorical)


def _categories(dataset: AbstractDataset, name) -> set:
    return {value for value in dataset.get_feature_categories(name) if not pd.isna(value)}


def _column(dataset: AbstractDataset, name):
    return dataset.target if name == dataset.target_name else dataset.feature(name)


def _identical_in_datasets(base_dataset: AbstractDataset, comparison_dataset: AbstractDataset, name) -> bool:
    if base_dataset.compare_feature(comparison_dataset, name):
        return True
    # The datasets' own comparison never matches a missing entry; equal
    # columns that hold missing entries in the same rows count as identical.
    if base_dataset.number_of_samples != comparison_dataset.number_of_samples:
        return False
    return values_identical(_column(base_dataset, name), _column(comparison_dataset, name))


def _range_issues(result: _IssueList, base_dataset, comparison_dataset, name) -> None:
    base_min, comparison_min = base_dataset.feature_min(name), comparison_dataset.feature_min(name)
    base_max, comparison_max = base_dataset.feature_max(name), comparison_dataset.feature_max(name)
    if all(_is_number(bound) for bound in (base_min, base_max)) and not all(
            _is_number(bound) for bound in (comparison_min, comparison_max)):
        # Texts beside the base's numbers (a stray "?") are no values of its range: the range of the
        # comparison's numbers is tested, never a text against numeric bounds.
        comparison_min, comparison_max = _number_extremes(_column(comparison_dataset, name))
    if label_precedes(comparison_min, base_min):
        result.add(MIN_BELOW_BASE, name, comparison_min)
    if label_precedes(base_max, comparison_max):
        result.add(MAX_ABOVE_BASE, name, comparison_max)


def _is_number(value) -> bool:
    return isinstance(value, numbers.Real)


def _number_extremes(column):
    """The smallest and the largest number of a column of objects, NaN for both where it holds none."""
    held = [value for value in pd.unique(column.dropna().astype(object)) if _is_number(value)]
    return (min(held), max(held)) if held else (math.nan, math.nan)


class _ColumnChecks:
    """Which checks run on one base column that the comparison also has."""

    def __init__(self, base_dataset, comparison_dataset, name, filters: dict):
        categorical = _is_categorical(base_dataset, name) and _is_categorical(comparison_dataset, name)
        self.missing_categories = categorical and _passes(filters["missing_category_feature_filter"], name)
        self.unknown_categories = categorical and _passes(filters["unknown_category_feature_filter"], name)
        self.range = (
            _passes(filters["range_feature_filter"], name)
            and name in base_dataset.continuous_features
            and name in comparison_dataset.continuous_features
        )
        self.identical = _passes(filters["identical_feature_filter"], name)


def _filters(identical, value_range, missing_category, unknown_category) -> dict:
    return dict(
        identical_feature_filter=identical,
        range_feature_filter=value_range,
        missing_category_feature_filter=missing_category,
        unknown_category_feature_filter=unknown_category,
    )


def _shared_column_checks(base_dataset, comparison_dataset, filters: dict):
    """(name, checks) for each base column that the comparison also has, in base column order."""
    comparison_names = set(_name_list(comparison_dataset))
    for name in _name_list(base_dataset):
        if name in comparison_names:
            yield name, _ColumnChecks(base_dataset, comparison_dataset, name, filters)


@checks_arguments(**_DATASETS, **_SEARCHES)
def get_abstractdataset_issues(
    base_dataset: AbstractDataset,
    comparison_dataset: AbstractDataset,
    search_for_missing_features: bool = True,
    search_for_unknown_features: bool = True,
    identical_feature_filter: List[str] = None,
    range_feature_filter: List[str] = None,
    missing_category_feature_filter: List[str] = None,
    unknown_category_feature_filter: List[str] = None,
) -> List[DataIssue]:
    filters = _filters(
        identical_feature_filter, range_feature_filter, missing_category_feature_filter, unknown_category_feature_filter
    )
    result = _IssueList()
    base_names = _name_list(base_dataset)
    comparison_names = _name_list(comparison_dataset)
    if search_for_missing_features:
        result.add_each(MISSING_FEATURE, None, sorted_labels(set(base_names) - set(comparison_names)))
    if search_for_unknown_features:
        result.add_each(UNRECOGNIZED_FEATURE, None, sorted_labels(set(comparison_names) - set(base_names)))
    for name, checks in _shared_column_checks(base_dataset, comparison_dataset, filters):
        if checks.missing_categories or checks.unknown_categories:
            # Each dataset's categories are read once for both checks.
            base_categories = _categories(base_dataset, name)
            comparison_categories = _categories(comparison_dataset, name)
            if checks.missing_categories:
                result.add_each(MISSING_VALUE, name, sorted_labels(base_categories - comparison_categories))
            if checks.unknown_categories:
                result.add_each(UNRECOGNIZED_VALUE, name, sorted_labels(comparison_categories - base_categories))
        if checks.range:
            _range_issues(result, base_dataset, comparison_dataset, name)
        if checks.identical and _identical_in_datasets(base_dataset, comparison_dataset, name):
            result.add(IDENTICAL_VALUES, name, "")
    return result.issues


@checks_arguments(**_DATASETS, **_SEARCHES)
def count_abstractdataset_checks(
    base_dataset: AbstractDataset,
    comparison_dataset: AbstractDataset,
    search_for_missing_features: bool = True,
    search_for_unknown_features: bool = True,
    identical_feature_filter: List[str] = None,
    range_feature_filter: List[str] = None,
    missing_category_feature_filter: List[str] = None,
    unknown_category_feature_filter: List[str] = None,
) -> Dict[str, int]:
    """How many columns each kind of `get_abstractdataset_issues` tests with the same settings.

    A switched-off search tests nothing; the presence searches test every column of their
    dataset (features and target); every other kind tests the shared columns that pass its
    filter and have the kind its check needs. Keys are the data-issue kinds.
    """
    filters = _filters(
        identical_feature_filter, range_feature_filter, missing_category_feature_filter, unknown_category_feature_filter
    )
    counts = dict.fromkeys(
        (IDENTICAL_VALUES, MISSING_FEATURE, UNRECOGNIZED_FEATURE, MISSING_VALUE, UNRECOGNIZED_VALUE,
         MIN_BELOW_BASE, MAX_ABOVE_BASE),
        0,
    )
    if search_for_missing_features:
        counts[MISSING_FEATURE] = len(_name_list(base_dataset))
    if search_for_unknown_features:
        counts[UNRECOGNIZED_FEATURE] = len(_name_list(comparison_dataset))
    for _, checks in _shared_column_checks(base_dataset, comparison_dataset, filters):
        counts[MISSING_VALUE] += checks.missing_categories
        counts[UNRECOGNIZED_VALUE] += checks.unknown_categories
        counts[MIN_BELOW_BASE] += checks.range
        counts[MAX_ABOVE_BASE] += checks.range
        counts[IDENTICAL_VALUES] += checks.identical
    return counts
