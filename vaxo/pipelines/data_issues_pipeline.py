"""The data-issue pipelines and their steps: a dataset against a base dataset, or one dataset alone.

`IdentifyDataIssuesPipeline` compares a comparison dataset with a base dataset in one step,
`TestDataIssuesStep`. `IdentifySoloDatasetIssuesPipeline` checks one dataset with three
steps, in this order: column orderings (`TestDataOrderingIssues`), missing record
identifiers (`TestMissingIDIssues`) and duplicate rows (`TestDataDuplicationIssues`).

Every step reports through its pipeline: the global segment "all" (one per pipeline, its
mask and business rule kept in the store items `segment_masks` and `segment_business_rules`),
one `Issue` per finding, and `IssueAggregate`s whose `issues_found` counts every finding and
whose `total_issues_tested` counts the tests that ran. Issues and aggregates have the
threshold (NaN, NaN), except the range issues, whose threshold is the base dataset's
(minimum, maximum) of the column. Findings past the pipeline's `issue_storage_limit` are
counted, not built.
"""
from typing import Tuple, Dict, List, Sequence, Optional

import numpy as np
import pandas as pd

from vaxo._validation import (COLUMN_NAMES_KEPT, ORDERINGS, TRUTH_VALUE, checks_arguments, first_text, held_dates,
                              held_values, missing_argument, shown, unchecked, warn_input)
from vaxo.datasets import AbstractDataset, BiasDataset
from vaxo.datasets.abstract_dataset import check_dataset, check_dataset_pair, check_given_dataset
from vaxo.pipeline import PARENT_PIPELINE, PIPELINE_FURTHER_KEYWORDS, STORE, Pipeline, Step
from vaxo.pipeline_output import Issue, IssueAggregate, SegmentBuilder, count_unbuilt_issues
from vaxo.store import Store
from vaxo.utils import sorted_labels
from vaxo.vaxo_dataissues import get_abstractdataset_issues
from vaxo.vaxo_dataissues.core import count_abstractdataset_checks

__all__ = [
    "TestMissingIDIssues",
    "TestDataOrderingIssues",
    "TestDataDuplicationIssues",
    "TestDataIssuesStep",
    "IdentifyDataIssuesPipeline",
    "IdentifySoloDatasetIssuesPipeline",
]

GLOBAL_SEGMENT = "all"

# Data-issue kind to issue name, in the order the comparison step registers its aggregates.
_ISSUE_NAMES = {
    "Identical values": "identical_feature_values",
    "Missing feature": "missing_feature",
    "Unrecognized feature": "unrecognized_feature",
    "Missing Value": "missing_category",
    "Unrecognized Value": "unrecognized_category",
    "Min value below base": "feature_value_below_minimum",
    "Max value above base": "feature_value_above_maximum",
}
_RANGE_KINDS = ("Min value below base", "Max value above base")
# Kinds whose aggregate counts the columns with findings rather than the findings.
_PER_COLUMN_KINDS = ("Missing Value", "Unrecognized Value")
# Per kind, the switch or filter that can narrow its check, and whether a check that runs in full
# counts the comparison dataset's columns (else the base dataset's) as tested.
_KIND_SETTINGS = {
    "Identical values": ("identical_feature_filter", False),
    "Missing feature": ("search_for_missing_features", False),
    "Unrecognized feature": ("search_for_unknown_features", True),
    "Missing Value": ("missing_category_feature_filter", False),
    "Unrecognized Value": ("unknown_category_feature_filter", True),
    "Min value below base": ("range_feature_filter", False),
    "Max value above base": ("range_feature_filter", False),
}

# The switches and filters that the comparison pipeline hands to its step unchanged.
_COMPARISON_SETTINGS = (
    "search_for_missing_features",
    "search_for_unknown_features",
    "identical_feature_filter",
    "missing_category_feature_filter",
    "unknown_category_feature_filter",
    "range_feature_filter",
)

_ABSENT = object()


def _comparison_settings(holder) -> Dict:
    return {name: getattr(holder, name) for name in _COMPARISON_SETTINGS}


def _no_threshold() -> Tuple[float, float]:
    return (np.nan, np.nan)


def _new_aggregate(name: str) -> IssueAggregate:
    return IssueAggregate(name=name, threshold=_no_threshold())


def register_global_segment(pipeline: Pipeline, number_of_samples: int) -> None:
    """Add the segment "all" of every row, its mask and business rule kept in the pipeline's store.

    An "all" entry already in the store is kept as it is; the pipeline merges segments of
    one business rule, so the steps of one pipeline leave a single global segment.
    """
    store = pipeline.store
    if store.get("segment_masks", _ABSENT) is _ABSENT:
        store.segment_masks = {}
        store.segment_business_rules = {}
    masks, rules = store.segment_masks, store.segment_business_rules
    if GLOBAL_SEGMENT not in masks:
        masks[GLOBAL_SEGMENT] = np.array([])
        rules[GLOBAL_SEGMENT] = GLOBAL_SEGMENT
    segment = (
        SegmentBuilder()
        .reset()
        .add_name(GLOBAL_SEGMENT)
        .add_business_rule(rules[GLOBAL_SEGMENT])
        .add_global_tag(True)
        .add_mask(masks[GLOBAL_SEGMENT])
        .add_number_of_samples(number_of_samples)
        .build()
    )
    pipeline.add_segment(segment)


def _count_dropped(pipeline: Pipeline, aggregate: IssueAggregate, feature, count: int) -> None:
    """Count ``count`` findings past the pipeline's cap as `add_issue_found` would, unbuilt."""
    count_unbuilt_issues(aggregate, count, feature=feature, segment=GLOBAL_SEGMENT)
    pipeline.drop_issues(count)


def _report_rows(pipeline: Pipeline, aggregate: IssueAggregate, rows, columns: Sequence, make_issue, feature) -> None:
    """One issue per offending row while the pipeline has room for it; the rest are counted.

    ``make_issue`` takes the row's values of ``columns``. Rows that can say how many they are
    and read columns of their first rows in bulk (`OffendingRows`) are not made one by one.
    """
    room = pipeline.issue_room()
    head_columns = getattr(rows, "head_columns", None)
    if head_columns is not None and hasattr(rows, "__len__"):
        total = len(rows)
        kept = min(room, total)
        for values in zip(*head_columns(columns, kept)):
            _report_issue(pipeline, aggregate, make_issue(*values))
        _count_dropped(pipeline, aggregate, feature, total - kept)
        return
    dropped = 0
    for _, row in rows:
        if room > 0:
            _report_issue(pipeline, aggregate, make_issue(*(row[name] for name in columns)))
            room -= 1
        else:
            dropped += 1
    _count_dropped(pipeline, aggregate, feature, dropped)


def _report_issue(pipeline: Pipeline, aggregate: IssueAggregate, issue: Issue) -> None:
    pipeline.add_issue(issue)
    aggregate.add_issue_found(issue)


# The checks of what the comparison of two datasets is asked to test.
_COMPARISON_CHECKS = dict(
    search_for_missing_features=TRUTH_VALUE, search_for_unknown_features=TRUTH_VALUE,
    identical_feature_filter=COLUMN_NAMES_KEPT, missing_category_feature_filter=COLUMN_NAMES_KEPT,
    unknown_category_feature_filter=COLUMN_NAMES_KEPT, range_feature_filter=COLUMN_NAMES_KEPT,
)


def orderings_comparable(dataset: str, orderings: str):
    """The joint check of the ``orderings`` argument and the ``dataset`` argument whose features it orders: each
    pair of two features must hold values that can be ordered against each other (see `check_ordering_pairs`).
    A pair that names no feature is left to the ordering step, which skips it."""

    def checked(arguments):
        held = arguments.get(dataset)
        if arguments.get(orderings) and isinstance(held, AbstractDataset):
            _check_ordering_kinds(held, arguments[orderings])

    return checked


def check_ordering_pairs(dataset, orderings) -> None:
    """Refuse ``orderings`` pairs (see `vaxo._validation.check_orderings`) of columns of the dataset that its ordering
    check cannot test: two features whose values cannot be ordered against each other. A pair that names another
    column than a feature is warned of: the check skips it. A name that is no column is left to the caller, who
    names the dataset it is no column of."""
    _warn_pairs_of_other_columns(dataset, orderings)
    _check_ordering_kinds(dataset, orderings)


def _warn_pairs_of_other_columns(dataset, orderings) -> None:
    """Warn of an ``orderings`` pair that names a column other than a feature (the target, the protected
    attribute or the predictions): the ordering check compares features only, so it skips that pair."""
    if not orderings:
        return
    protected = [dataset.protected_name] if isinstance(dataset, BiasDataset) else []
    roles = {dataset.target_name: "the target"}
    if dataset.has_predictions:
        roles[dataset.prediction_name] = "the predictions"
    roles.update({name: "the protected attribute" for name in protected})
    features = set(dataset.all_feature_names)
    for pair in dict.fromkeys(orderings):
        named = [f"{roles.get(name, 'a column')} {shown(name)}" for name in dict.fromkeys(pair)
                 if name not in features]
        if named:
            msg = (f"The 'orderings' pair {shown(pair)} names {' and '.join(named)}, which is no feature, so the "
                   "pair is skipped: the ordering check compares feature columns only.")
            warn_input(msg, in_scans=True)


def _check_ordering_kinds(dataset, orderings) -> None:
    """Refuse an ``orderings`` pair of features whose values cannot be ordered against each other, such as texts
    against numbers: the ordering check compares them row by row."""
    features = set(dataset.all_feature_names)
    for pair in dict.fromkeys(orderings or ()):
        if not all(name in features for name in pair):
            continue  # warned of and skipped (see `_warn_pairs_of_other_columns`)
        (first, first_held), (second, second_held) = (_ordered_kind(dataset.all_features[name]) for name in pair)
        if first != second:
            msg = (f"The 'orderings' pair {shown(pair)} compares {shown(pair[0])}, which holds {first_held}, with "
                   f"{shown(pair[1])}, which holds {second_held}: their values cannot be ordered against each "
                   "other. Give pairs of columns of one kind: numbers with numbers, date-times with date-times, texts "
                   "with texts, ordered categories with ordered categories of the same categories in the same order.")
            raise ValueError(msg)


def _ordered_kind(values: pd.Series) -> Tuple[str, str]:
    """The kind of the values that orders them (numbers, date-times with or without a time zone, durations,
    texts, ordered categories of their categories in their order, or a dtype of its own), and what they hold,
    for a message; unordered categories as their categories, which the ordering check compares. pandas orders
    ordered categories only against ordered categories of the same categories in the same order."""
    dtype = values.dtype
    if isinstance(dtype, pd.CategoricalDtype) and dtype.ordered:
        categories = shown(list(dtype.categories))
        return f"ordered categories {categories}", f"ordered categories {categories}"
    if isinstance(dtype, pd.CategoricalDtype):
        values = pd.Series(dtype.categories)
        dtype = values.dtype
    if pd.api.types.is_bool_dtype(dtype) or pd.api.types.is_numeric_dtype(dtype):
        return "numbers", f"numbers (dtype {dtype})"
    dates = held_dates(values)
    if dates is not None:
        zoned = getattr(dtype, "tz", None) is not None
        return ("date-times with a time zone" if zoned else "date-times"), dates
    if pd.api.types.is_timedelta64_dtype(dtype):
        return "durations", f"durations (dtype {dtype})"
    if first_text(values) is not None:
        return "texts", held_values(values)
    return str(dtype), f"values of the dtype {dtype}"



class TestMissingIDIssues(Step):
    """Rows whose value of an id feature is missing: one `missing_id` issue per row and id feature."""

    @checks_arguments(adataset=check_given_dataset, filter_ids=COLUMN_NAMES_KEPT, primary_ids=COLUMN_NAMES_KEPT,
                      kwargs=unchecked("further keywords, which the step ignores"))
    def __init__(
        self,
        adataset: AbstractDataset,
        filter_ids: Optional[List[str]] = None,
        primary_ids: Optional[List[str]] = None,
        **kwargs,
    ):
        self.adataset = adataset
        self.primary_ids = primary_ids
        id_names = list(adataset.id_feature_names)
        if filter_ids is None:
            self.filter_ids = id_names
        else:
            primary = [] if primary_ids is None else primary_ids
            self.filter_ids = [name for name in id_names if name in filter_ids and name not in primary]

    def execute(self, log, pipeline, **kwargs):
        aggregate = _new_aggregate("missing_id")
        pipeline.add_aggregate_issue(aggregate)
        if not self.filter_ids:
            return
        number_of_samples = self.adataset.number_of_samples
        register_global_segment(pipeline, number_of_samples)
        for id_feature in self.filter_ids:
            rows = self.adataset.check_missing_ids(id_feature=id_feature, primary_ids=self.primary_ids)

            def make_issue(record, id_feature=id_feature):
                return Issue(
                    name="missing_id", feature=id_feature, segment=GLOBAL_SEGMENT, value=None,
                    threshold=_no_threshold(), record=record,
                )

            _report_rows(pipeline, aggregate, rows, ["missing_record_id"], make_issue, id_feature)
        aggregate.total_issues_tested = len(self.filter_ids) * number_of_samples


class TestDataOrderingIssues(Step):
    """Rows in which one column exceeds another that must not be smaller: `order_violation` issues."""

    @checks_arguments(orderings_comparable("adataset", "orderings"), adataset=check_given_dataset, orderings=ORDERINGS,
                      kwargs=unchecked("further keywords, which the step ignores"))
    def __init__(self, adataset: AbstractDataset, orderings: List[Tuple[str, str]], **kwargs):
        self.adataset = adataset
        self.orderings = set() if orderings is None else {(item[0], item[1]) for item in orderings}

    def execute(self, log, pipeline, **kwargs):
        aggregate = _new_aggregate("order_violation")
        pipeline.add_aggregate_issue(aggregate)
        if not self.orderings:
            return
        register_global_segment(pipeline, self.adataset.number_of_samples)
        feature_names = self.adataset.all_feature_names
        # In ascending order: a set's order would follow the process's hash seed, and so the issues' order.
        for first, second in sorted_labels(self.orderings):
            if first not in feature_names or second not in feature_names:
                continue
            rows = self.adataset.check_column_ordering_violations(lt_feature=first, gt_feature=second)

            def make_issue(record, value, first=first):
                return Issue(
                    name="order_violation", feature=first, segment=GLOBAL_SEGMENT, value=value,
                    threshold=_no_threshold(), record=record,
                )

            _report_rows(pipeline, aggregate, rows, ["order_violation_id", first], make_issue, first)
            aggregate.total_issues_tested = self.adataset.number_of_samples


class TestDataDuplicationIssues(Step):
    """Rows whose values over a subset of the features occur in other rows too: `duplicate_record` issues."""

    @checks_arguments(dataset=check_given_dataset, duplicate_features_subset=COLUMN_NAMES_KEPT,
                      id_features=COLUMN_NAMES_KEPT,
                      kwargs=unchecked("further keywords, which the step ignores"))
    def __init__(
        self,
        dataset: AbstractDataset,
        duplicate_features_subset: Optional[List[str]] = None,
        id_features: Optional[List[str]] = None,
        **kwargs,
    ):
        self.dataset = dataset
        self.id_features = list(dataset.id_feature_names) if id_features is None else list(id_features)
        if duplicate_features_subset is None:
            self.duplicate_features_subset = set(dataset.all_feature_names) - set(self.id_features)
        else:
            self.duplicate_features_subset = set(duplicate_features_subset)

    def execute(self, log, pipeline, **kwargs):
        aggregate = _new_aggregate("duplicate_record")
        pipeline.add_aggregate_issue(aggregate)
        if not self.duplicate_features_subset:
            return
        register_global_segment(pipeline, self.dataset.number_of_samples)
        # The dataset's duplicate check sorts the names too, so stored values read alike in every run.
        subset = sorted_labels(self.duplicate_features_subset)
        rows = self.dataset.check_duplicate_row_violations(
            duplicate_features_subset=self.duplicate_features_subset, ids=self.id_features
        )

        def make_issue(record, *values):
            return Issue(
                name="duplicate_record", feature=None, segment=GLOBAL_SEGMENT, value=tuple(values),
                threshold=_no_threshold(), record=record,
            )

        _report_rows(pipeline, aggregate, rows, ["duplicate_record_id", *subset], make_issue, None)
        aggregate.total_issues_tested = self.dataset.number_of_samples


class TestDataIssuesStep(Step):
    """A comparison dataset against a base dataset: one issue per data issue, seven aggregates."""

    @checks_arguments(exemplar_dataset=check_dataset, comparison_dataset=check_dataset, **_COMPARISON_CHECKS,
                      kwargs=unchecked("further keywords, which the step ignores"))
    def __init__(
        self,
        exemplar_dataset: AbstractDataset = None,
        comparison_dataset: AbstractDataset = None,
        search_for_missing_features: bool = True,
        search_for_unknown_features: bool = True,
        identical_feature_filter: Optional[Sequence[str]] = None,
        missing_category_feature_filter: Optional[Sequence[str]] = None,
        unknown_category_feature_filter: Optional[Sequence[str]] = None,
        range_feature_filter: Optional[Sequence[str]] = None,
        **kwargs,
    ):
        self.exemplar_dataset = exemplar_dataset
        self.comparison_dataset = comparison_dataset
        self.search_for_missing_features = search_for_missing_features
        self.search_for_unknown_features = search_for_unknown_features
        self.identical_feature_filter = identical_feature_filter
        self.missing_category_feature_filter = missing_category_feature_filter
        self.unknown_category_feature_filter = unknown_category_feature_filter
        self.range_feature_filter = range_feature_filter

    @staticmethod
    @checks_arguments(base_dataset=check_given_dataset, comparison_dataset=check_given_dataset, **_COMPARISON_CHECKS)
    def get_dataset_issues(
        base_dataset: AbstractDataset,
        comparison_dataset: AbstractDataset,
        search_for_missing_features: bool = True,
        search_for_unknown_features: bool = True,
        identical_feature_filter: Optional[Sequence[str]] = None,
        missing_category_feature_filter: Optional[Sequence[str]] = None,
        unknown_category_feature_filter: Optional[Sequence[str]] = None,
        range_feature_filter: Optional[Sequence[str]] = None,
    ):
        return get_abstractdataset_issues(
            base_dataset,
            comparison_dataset,
            search_for_missing_features=search_for_missing_features,
            search_for_unknown_features=search_for_unknown_features,
            identical_feature_filter=identical_feature_filter,
            missing_category_feature_filter=missing_category_feature_filter,
            unknown_category_feature_filter=unknown_category_feature_filter,
            range_feature_filter=range_feature_filter,
        )

    def _settings(self) -> Dict:
        return _comparison_settings(self)

    def _range_columns(self) -> List[str]:
        """The columns that have a (minimum, maximum) threshold in the base dataset."""
        base = self.exemplar_dataset
        continuous = base.continuous_features
        columns = [name for name in base.feature_names if name in continuous]
        if not base.target_categorical:
            columns.append(base.target_name)
        return columns

    def _tested(self) -> Dict[str, int]:
        """Per kind, the columns counted as tested: all columns of its dataset (features and target)
        when its check runs in full, only the columns it tested when a switch or filter narrows it."""
        base, comparison = self.exemplar_dataset, self.comparison_dataset
        settings = self._settings()
        ran = count_abstractdataset_checks(base, comparison, **settings)
        columns = (base.number_of_features + 1, comparison.number_of_features + 1)
        tested = {}
        for kind, (setting, of_comparison) in _KIND_SETTINGS.items():
            value = settings[setting]
            in_full = bool(value) if setting.startswith("search_") else value is None
            tested[kind] = columns[of_comparison] if in_full else ran[kind]
        return tested

    def execute(self, log, pipeline, **kwargs):
        base, comparison = self.exemplar_dataset, self.comparison_dataset
        dataissues = TestDataIssuesStep.get_dataset_issues(base, comparison, **self._settings())
        tested = self._tested()
        register_global_segment(pipeline, base.number_of_samples)
        range_columns = set(self._range_columns())
        thresholds = {}
        aggregates = {name: _new_aggregate(name) for name in _ISSUE_NAMES.values()}
        for dataissue in dataissues:
            issue_name = _ISSUE_NAMES[dataissue.name]
            threshold = _no_threshold()
            if dataissue.name in _RANGE_KINDS:
                threshold = self._threshold(thresholds, range_columns, dataissue.feature)
            issue = Issue(
                name=issue_name, feature=dataissue.feature, segment=dataissue.segment,
                value=dataissue.value, threshold=threshold,
            )
            aggregates[issue_name].add_issue_found(issue)
            pipeline.add_issue(issue)
            pipeline.add_dataissue(dataissue)
        for kind, issue_name in _ISSUE_NAMES.items():
            aggregate = aggregates[issue_name]
            aggregate.total_issues_tested = tested[kind]
            if kind in _PER_COLUMN_KINDS:
                aggregate.issues_found = len(aggregate.features)
            pipeline.add_aggregate_issue(aggregate)

    def _threshold(self, thresholds: Dict, range_columns, feature) -> Tuple:
        """The base dataset's (minimum, maximum) of a range column, read once per execution."""
        if feature not in range_columns:
            raise KeyError(feature)
        if feature not in thresholds:
            base = self.exemplar_dataset
            thresholds[feature] = (base.feature_min(feature), base.feature_max(feature))
        return thresholds[feature]


class IdentifyDataIssuesPipeline(Pipeline):
    """Compares a comparison dataset with a base dataset: ``datasets`` is the pair (base, comparison)."""

    TYPE = "data"

    @checks_arguments(pipeline=PARENT_PIPELINE, datasets=check_dataset_pair, store=STORE, filter_ids=COLUMN_NAMES_KEPT,
                      kwargs=PIPELINE_FURTHER_KEYWORDS, **_COMPARISON_CHECKS)
    def __init__(
        self,
        pipeline: Pipeline = None,
        datasets: Sequence[AbstractDataset] = None,
        store: Store = None,
        filter_ids: Optional[List[str]] = None,
        search_for_missing_features: bool = True,
        search_for_unknown_features: bool = True,
        identical_feature_filter: Optional[Sequence[str]] = None,
        missing_category_feature_filter: Optional[Sequence[str]] = None,
        unknown_category_feature_filter: Optional[Sequence[str]] = None,
        range_feature_filter: Optional[Sequence[str]] = None,
        **kwargs,
    ):
        if not datasets or any(dataset is None for dataset in datasets):
            raise missing_argument(
                "An IdentifyDataIssuesPipeline object needs a pair of Dataset objects from which to read data.",
                "datasets")
        self.exemplar_dataset, self.comparison_dataset = datasets
        self.filter_ids = filter_ids
        self.search_for_missing_features = search_for_missing_features
        self.search_for_unknown_features = search_for_unknown_features
        self.identical_feature_filter = identical_feature_filter
        self.missing_category_feature_filter = missing_category_feature_filter
        self.unknown_category_feature_filter = unknown_category_feature_filter
        self.range_feature_filter = range_feature_filter
        store = store if store else Store()
        super().__init__(steps=[], store=store, parent_pipeline=pipeline, **kwargs)

    def init_steps(self):
        if self.steps:
            return
        self.steps = [
            TestDataIssuesStep(
                exemplar_dataset=self.exemplar_dataset,
                comparison_dataset=self.comparison_dataset,
                **_comparison_settings(self),
            )
        ]


class IdentifySoloDatasetIssuesPipeline(Pipeline):
    """Checks one dataset alone: column orderings, missing record identifiers, duplicate rows."""

    TYPE = "data"

    @checks_arguments(orderings_comparable("adataset", "orderings"), adataset=check_given_dataset,
                      pipeline=PARENT_PIPELINE,
                      store=STORE, filter_ids=COLUMN_NAMES_KEPT, orderings=ORDERINGS,
                      duplicate_features_subset=COLUMN_NAMES_KEPT, primary_ids=COLUMN_NAMES_KEPT,
                      kwargs=PIPELINE_FURTHER_KEYWORDS)
    def __init__(
        self,
        adataset: AbstractDataset,
        pipeline: Pipeline = None,
        store: Store = None,
        filter_ids: Optional[List[str]] = None,
        orderings: Optional[List[Tuple[str, str]]] = None,
        duplicate_features_subset: Optional[List[str]] = None,
        primary_ids: Optional[List[str]] = None,
        **kwargs,
    ):
        self.dataset = adataset
        self.filter_ids = filter_ids
        self.orderings = orderings
        self.duplicate_features_subset = duplicate_features_subset
        self.primary_ids = primary_ids
        store = store if store else Store()
        super().__init__(steps=[], store=store, parent_pipeline=pipeline, **kwargs)

    def init_steps(self):
        if self.steps:
            return
        self.steps = [
            TestDataOrderingIssues(adataset=self.dataset, orderings=self.orderings),
            TestMissingIDIssues(adataset=self.dataset, filter_ids=self.filter_ids, primary_ids=self.primary_ids),
            TestDataDuplicationIssues(dataset=self.dataset, duplicate_features_subset=self.duplicate_features_subset),
        ]
