"""The feature and target drift scans: pipelines that measure how far a comparison dataset has moved from a
base dataset, per shared feature or for the target, and test every value against a threshold interval.

The base dataset comes first in every pair. A column is categorical when the base dataset says so, or when
its base values are texts; categories are counted, continuous values are binned at breakpoints spread evenly
over the range of both datasets, in bins of width 3.49 * sd / n ** (1/3) (sd and n over both datasets), at
most `MAX_DRIFT_BINS` of them, or, given `number_of_bins`, in that many bins of equal width over that range; a
target is binned at the caller's `breakpoints` where they are given. Larger psi and Jensen-Shannon values mean
more drift; `kolmogorov_smirnov` is a p-value, so smaller means more drift.

A value within its interval (lower, upper), both bounds inside, is no issue. One side can be switched off;
it is then not tested and gets no aggregate issue. A measure registered as a p-value (`kolmogorov_smirnov`)
that `threshold_lookup` does not name, or names with `PVALUE_THRESHOLDS` itself while the flags test the upper
side alone, is tested against `PVALUE_THRESHOLDS`, (0.05, 1.0), on its lower side alone, whatever the
pipeline's interval and flags. A tested side that the measure cannot cross (a p-value above 1, a built-in
distance below 0) gives an ``InputWarning``. Every issue lies on the whole-data segment "all" and
bears the name of its aggregate: "feature_drift_below_threshold" or "feature_drift_above_threshold"
("target_drift_..." for the target), one pair of aggregates per measure.

With the built-in measures over pandas datasets, every feature's statistics (range, spread, bin counts,
the Kolmogorov-Smirnov distance and p-value) are computed once for all measures, by worker threads of the
compiled core, while the interpreter works out the values of each feature done; the values are those the
measures give one by one.
"""
import math
from typing import Callable, Dict, List, Optional, Sequence, Tuple

import numpy as np
import pandas as pd
from pandas.core import nanops

from vaxo import _native
from vaxo._column_reading import joint_keys, missing_rows, text_codes
from vaxo._validation import (BIN_COUNT, BOUND, COLUMN_NAMES_KEPT, DRIFT_MEASURE_FUNCTIONS, INTERVAL, THRESHOLDS,
                              TRUTH_VALUE, checks_arguments, float_values, missing_argument, or_none, shown, unchecked,
                              warn_input, warn_unknown_names)
from vaxo.calculation_handlers import (
    bin_shares,
    count_shares,
    default_histogram_handler,
    get_calculation_handler,
    get_histogram_calculator,
)
from vaxo.datasets import AbstractDataset, DataBackend
from vaxo.datasets.abstract_dataset import check_dataset_pair
from vaxo.drift_measures import (
    DRIFT_MEASURES,
    PVALUE_THRESHOLDS,
    DriftMeasure,
    _KS_SWITCHED,
    _ks_pvalue_of,
    _numpy_sum_block,
    is_pvalue,
    jensen_shannon,
    kolmogorov_smirnov,
    ks_numbers,
    ks_pvalue,
    ks_samples,
    measured_keywords,
    measured_value,
    of_fractions,
    present_sample,
    psi,
    value_range,
)
from vaxo.pipeline import PARENT_PIPELINE, PIPELINE_FURTHER_KEYWORDS, STORE, Pipeline, Step
from vaxo.pipeline_output import IssueAggregate, IssueBuilder, SegmentBuilder
from vaxo.pipelines.identify_metric_issues_pipeline import WHOLE_DATA, _add_whole_data_segment, _classify, NO_ISSUE
from vaxo.store import Store
from vaxo.utils import numpy_dtype_of

__all__ = [
    "REGISTERED_DRIFT_MEASURES",
    "MAX_DRIFT_BINS",
    "IdentifyFeatureDriftPipeline",
    "IdentifyTargetDriftPipeline",
    "CalculateDriftMetricsStep",
    "CalculateTargetDriftMetricsStep",
    "TestDriftMeasureIssue",
    "TestTargetDriftMeasureIssue",
    "compared_features",
    "drift_breakpoints",
    "measure_test",
    "shared_feature_names",
]

# The registry itself, so that measures registered later belong to every pipeline that takes the default.
REGISTERED_DRIFT_MEASURES = DRIFT_MEASURES

# No continuous column gets more bins than this, however far an outlier lies.
MAX_DRIFT_BINS = 1000
_LARGEST_FLOAT = float(np.finfo(np.float64).max)

_BOTH_SIDES_IGNORED = "Both thresholds cannot be ignored."
_NO_SHARED_FEATURES = "Cannot run feature drift as the datasets  have no features in common."
_NO_SHARED_LISTED_FEATURES = (
    "Cannot run feature drift as the datasets  have no features in common present in  specified feature list."
)

# Keywords that the built-in measures and the default histogram handler ignore once breakpoints are given.
_IGNORED_KEYWORDS = {"number_of_bins", "bucket_type"}


# ------------------------------------------------------------------ breakpoints and column kinds


def drift_breakpoints(log, name: str, combined_std, amin, amax, num_samples: int) -> np.ndarray:
    """The bin edges of the continuous column ``name`` from its spread and range over both datasets.

    A column that is constant over both datasets gets the one bin [amin, amax]; a column whose bin count
    would pass `MAX_DRIFT_BINS` gets that many, and is named in a warning.
    """
    try:
        edges, capped = _native.drift_breakpoints(
            float(combined_std), float(amin), float(amax), int(num_samples), MAX_DRIFT_BINS
        )
    except ValueError as error:
        raise ValueError(_unbinnable(name, combined_std, amin, amax)) from error
    if capped:
        _log_capped(log, name)
    return edges


def _unbinnable(name: str, combined_std, amin, amax) -> str:
    return (
        f"The drift of the column {name!r} cannot be binned: its values in both datasets need a finite "
        "range and spread. "
        f"Got a standard deviation of {combined_std}, a minimum of {amin} and a maximum of {amax}. Replace "
        "infinite values, and numbers that stand for none such as the largest float, by missing values "
        "before building the datasets."
    )


def refuse_infinite_values(name: str, base_values, comparison_values, spread: bool = False) -> None:
    """Refuse, with the ValueError of ``drift_breakpoints`` naming it, the column ``name`` whose values
    in either dataset hold +inf or -inf: no bin holds them. With ``spread``, also one whose present values
    spread further than float64 holds (a number that stands for none, such as the largest float), since
    the drift bins are as wide as the spread says. Values that are not numbers are left to the caller."""
    try:
        values = np.concatenate([float_values(v, name) for v in (base_values, comparison_values)])
    except ValueError:
        return
    present = values[~np.isnan(values)]
    with np.errstate(invalid="ignore", over="ignore"):
        std = np.std(present) if present.size else np.nan
        if np.isinf(present).any() or (spread and present.size and not np.isfinite(std)):
            raise ValueError(_unbinnable(name, std, np.min(present), np.max(present)))


def refuse_unbinnable_columns(base: AbstractDataset, comparison: AbstractDataset, features, target: bool,
                              spread: bool) -> None:
    """Refuse, naming it, a continuous column among ``features`` that both datasets hold, and with
    ``target`` a continuous target, whose values the drift bins cannot hold (see `refuse_infinite_values`,
    and ``spread`` there).

    Each dataset's range of the column's numbers (`float_range`, which the compiled drift summaries take
    over) settles most columns in one pass: finite numbers too small for their spread to overflow pass.
    Only a column with an infinite value or a number that large is read again, to be refused as
    `refuse_infinite_values` refuses it.
    """
    names = [name for name in features if name not in base.categorical_features and name in comparison.feature_names]
    if target and not base.is_target_categorical():
        names.append(base.target_name)
    for name in names:
        values = [dataset.get_segment_data(name=name) for dataset in (base, comparison)]
        if all(_holds_finite_numbers(column) for column in values):
            continue  # integers and truth values: no infinity, and no spread beyond float64
        ranges = [dataset.float_range(name) for dataset in (base, comparison)]
        if None in ranges or _binnable_ranges(ranges, spread):
            continue
        refuse_infinite_values(name, *values, spread)


def _holds_finite_numbers(values) -> bool:
    """Whether the column's dtype holds integers or truth values alone (nullable ones too)."""
    dtype = numpy_dtype_of(getattr(values, "dtype", None))
    return isinstance(dtype, np.dtype) and dtype.kind in "biu"


def _binnable_ranges(ranges, spread: bool) -> bool:
    """Whether the values of both datasets, of these `float_range`s, are finite and, with ``spread``, so
    small that their spread is finite however they lie: below sqrt(largest float / (64 n)) for n values,
    the sums and squares of NumPy's and pandas' standard deviations stay within float64."""
    present = [held for held in ranges if held[0]]
    if not all(np.isfinite(held[1]) and np.isfinite(held[2]) for held in present):
        return False
    if not spread or not present:
        return True
    largest = max(max(abs(held[1]), abs(held[2])) for held in present)
    return largest <= math.sqrt(_LARGEST_FLOAT / (64 * sum(held[0] for held in present)))


def _log_capped(log, name: str) -> None:
    log.warning(
        "The drift bins of %s are capped at %d: its range holds more bins of the rule's width.", name, MAX_DRIFT_BINS
    )


def _column_breakpoints(log, base: AbstractDataset, comparison: AbstractDataset, name: str,
                        number_of_bins: Optional[int] = None) -> np.ndarray:
    """The drift bin edges of the continuous column ``name``: the rule's (see `drift_breakpoints`), or, with
    ``number_of_bins``, that many bins of equal width from the smaller minimum to the larger maximum."""
    amax = _present_extreme(max, base.feature_max(name), comparison.feature_max(name))
    amin = _present_extreme(min, base.feature_min(name), comparison.feature_min(name))
    if number_of_bins is not None:
        return _native.even_edges(float(amin), float(amax), int(number_of_bins))
    num_samples = base.number_of_samples + comparison.number_of_samples
    combined_std = base.feature_combined_std(comparison, name)
    return drift_breakpoints(log, name, combined_std, amin, amax, num_samples)


def _present_extreme(pick: Callable, base_extreme, comparison_extreme):
    """``pick`` (min or max) of the two datasets' extremes that are present: a dataset without a value
    gives NaN or pandas NA, which neither compares nor may decide the answer by its place. NaN when
    neither has one."""
    present = [extreme for extreme in (base_extreme, comparison_extreme) if not pd.isna(extreme)]
    return pick(present) if present else np.nan


def _is_text(values) -> bool:
    """Texts and pandas categories are counted, never sent to the numeric statistics."""
    dtype = getattr(values, "dtype", None)
    return (
        pd.api.types.is_object_dtype(dtype)
        or pd.api.types.is_string_dtype(dtype)
        or isinstance(dtype, pd.CategoricalDtype)
    )


def left_out_without_values(log, name, base_values, comparison_values) -> bool:
    """Whether the column ``name`` holds no value in either dataset (every value missing), which
    leaves nothing to measure or to search: such a column is left out, and a log line says so."""
    if not all(_holds_no_value(values) for values in (base_values, comparison_values)):
        return False
    log.warning("The column %s holds no value in either dataset: it is left out of the drift measures.", name)
    return True


def log_one_side_without_values(log, name, base_values, comparison_values) -> None:
    """Say in a log line that the column ``name`` holds no value in one of the datasets alone: it is
    measured, and a measure that needs values in both datasets (Jensen-Shannon, Kolmogorov-Smirnov) is
    NaN for it."""
    empty = [side for side, values in (("base", base_values), ("comparison", comparison_values))
             if _holds_no_value(values)]
    if len(empty) == 1:
        log.warning("The column %s holds no value in the %s dataset: a drift measure that needs values in both "
                    "datasets is NaN for it.", name, empty[0])


def _holds_no_value(values) -> bool:
    """Whether every value is missing; a present first value answers without reading the column."""
    first = values.iloc[:1] if isinstance(values, pd.Series) else values[:1]
    if len(first) and not missing_rows(first)[0]:
        return False
    return bool(missing_rows(values).all())


def _is_categorical(base: AbstractDataset, name: str, base_values) -> bool:
    return name in base.categorical_features or _is_text(base_values)


def _measure(measure: Callable, expected, new, is_categorical: bool, breakpoints, kwargs: dict) -> DriftMeasure:
    """The measure of the two samples with the step's options, those of ``kwargs`` (the caller's) in their place."""
    options = {"is_categorical": is_categorical, "breakpoints": breakpoints, **kwargs}
    return measured_value(measure, measure(expected, new, **options))


# ------------------------------------------------------------------ column summaries of the compiled core


def _summaries_apply(measures, datasets, kwargs: dict) -> bool:
    """Whether the compiled column summaries give exactly what these measures give one by one."""
    return (
        all(measure in (psi, jensen_shannon, kolmogorov_smirnov) for measure in measures)
        and set(kwargs) <= _IGNORED_KEYWORDS
        and kwargs.get("number_of_bins") is None  # the summaries bin by the rule
        and all(dataset.data_backend == DataBackend.PANDAS for dataset in datasets)
        and get_histogram_calculator(pd.Series) is default_histogram_handler
        and get_calculation_handler("ks_2samp", pd.Series) is None
        # pandas sums as NumPy does unless bottleneck takes over its standard deviation.
        and not getattr(nanops, "_USE_BOTTLENECK", False)
    )


def _summary_input(expected, new, is_categorical: bool):
    """The column for the compiled summary and a function giving the two samples as the summary reads
    them (float64 arrays), or None where the measures must see them.

    Continuous columns qualify with float64 or integer values (whose spread pandas takes in float64);
    categorical ones with any numbers of a NumPy dtype, or with texts alone, which are handed over as
    their codes in the order in which texts compare: the same categories, met in the same order, and the
    same order for the Kolmogorov-Smirnov test. Texts held outside Python objects go as the codes of
    their readings (without a missing value, as texts of objects), with no array of a value per row.
    """
    if not all(isinstance(values, pd.Series) for values in (expected, new)):
        return None
    if is_categorical:
        coded = _coded_summary_input(expected, new)
        if coded is not None:
            return coded, lambda: ks_samples(expected, new)
    if not is_categorical and not all(_float64_spread(values) for values in (expected, new)):
        return None
    arrays = ks_samples(expected, new) if is_categorical else (ks_numbers(expected), ks_numbers(new))
    if arrays[0] is None or arrays[1] is None:
        return None
    return (arrays[0], arrays[1], is_categorical), lambda: arrays


def _coded_summary_input(expected, new):
    """(base codes, base table, comparison codes, comparison table, ranks) of two samples of texts held
    outside Python objects, none missing; None for other samples."""
    readings = [text_codes(expected), text_codes(new)]
    if any(reading is None or (reading.codes < 0).any() for reading in readings):
        return None
    tables, keys = joint_keys(readings)
    ranks = np.empty(len(keys), dtype=np.int64)
    ranks[np.argsort(keys, kind="stable")] = np.arange(len(keys))
    return readings[0].codes, tables[0], readings[1].codes, tables[1], ranks


def _float64_spread(values: pd.Series) -> bool:
    return values.dtype == np.float64 or values.dtype.kind in "iu"


def _summary_values(measures, summary, sizes, read, is_categorical: bool) -> Dict[str, object]:
    """Each measure's value from the column's summary, the sizes of the two samples and a function
    giving the samples as the summary read them (made only where SciPy's test is to run on them);
    the same values the measures give one by one."""
    present_expected, present_new = summary[:2]
    counts_expected, counts_new, distance, computed = summary[6:]
    # Shares of each sample's whole length: a missing value counts there, in no bin.
    if is_categorical:
        shares = count_shares(counts_expected, sizes[0]), count_shares(counts_new, sizes[1])
    else:
        shares = bin_shares(counts_expected, sizes[0]), bin_shares(counts_new, sizes[1])
    values = {}
    for measure in measures:
        if measure is not kolmogorov_smirnov:
            values[measure.__name__] = of_fractions(measure)(*shares)
            continue

        def samples():
            # The test compares the values present: its sizes and samples leave the missing ones out.
            expected, new = read()
            if present_expected < len(expected) or present_new < len(new):
                return present_sample(expected), present_sample(new)
            return expected, new

        if min(present_expected, present_new) == 0:
            value = np.float64(np.nan)  # no value to compare, as the measure answers
        elif computed is not None:
            # SciPy's own test runs on the samples only where it switches methods.
            given = samples() if computed[1] == _KS_SWITCHED else (None, None)
            value = _ks_pvalue_of(computed, distance, present_expected, present_new, *given)
        else:
            value = ks_pvalue(distance, present_expected, present_new, *samples())
        values[measure.__name__] = value
    return values


# ------------------------------------------------------------------ calculation steps


def _dataset_pair(datasets, step_name: str):
    if datasets is None or any(dataset is None for dataset in datasets):
        raise missing_argument(f"A {step_name} needs a pair of datasets (base, comparison) to compare. Got "
                               f"{datasets!r} instead.", "datasets")
    return datasets


def shared_feature_names(base: AbstractDataset, comparison: AbstractDataset, names=None) -> list:
    """The ``names`` (the base dataset's features when None), in their order, without the features of the base
    dataset that the comparison dataset lacks: a feature is compared only where both datasets hold it. A name
    that is no feature of the base dataset stays, for the dataset to refuse."""
    lacking = set(base.feature_names).difference(comparison.feature_names)
    return [name for name in (base.feature_names if names is None else names) if name not in lacking]


def _shared_features(base: AbstractDataset, comparison: AbstractDataset, features) -> List[str]:
    """The features of both datasets (and of ``features`` when given), in the base dataset's order."""
    chosen = shared_feature_names(base, comparison, list(dict.fromkeys(base.feature_names)))
    if features is not None:
        listed = set(features)
        chosen = [name for name in chosen if name in listed]
    if not chosen:
        raise ValueError(_NO_SHARED_FEATURES if features is None else _NO_SHARED_LISTED_FEATURES)
    return chosen


def compared_features(base: AbstractDataset, comparison: AbstractDataset, names=None) -> list:
    """The ``names`` (the base dataset's features when None) that a drift search compares: those the
    comparison dataset lacks are left out (see `shared_feature_names`). Refuses names none of which is left."""
    names = list(base.feature_names if names is None else names)
    kept = shared_feature_names(base, comparison, names)
    if names and not kept:
        listed = ", ".join(shown(name) for name in names)
        raise ValueError(f"The comparison dataset has none of the features {listed} of the dataset it is compared "
                         "with, so there is no feature to compare.")
    return kept


def _add_global_segment(store: Store, base: AbstractDataset) -> None:
    if _add_whole_data_segment(store):
        store.global_segment_size = base.number_of_samples


class CalculateDriftMetricsStep(Step):
    """Step for calculating drift metrics"""

    @checks_arguments(measured_keywords("drift_measures", DRIFT_MEASURES), datasets=check_dataset_pair,
                      drift_measures=DRIFT_MEASURE_FUNCTIONS, features=COLUMN_NAMES_KEPT,
                      kwargs=unchecked("the keywords of the drift measures"))
    def __init__(self, datasets=None, drift_measures=None, features: Optional[List[str]] = None, **kwargs):
        self.kwargs = kwargs
        self.datasets = _dataset_pair(datasets, type(self).__name__)
        self.drift_measures = drift_measures
        base, comparison = self.datasets
        self.features = _shared_features(base, comparison, features)

    def execute(self, log, pipeline, **kwargs):
        base, comparison = self.datasets
        _add_global_segment(pipeline.store, base)
        measures = self.drift_measures
        samples = {name: (base.feature(name), comparison.feature(name)) for name in self.features}
        samples = {name: pair for name, pair in samples.items() if not left_out_without_values(log, name, *pair)}
        for name, pair in samples.items():
            log_one_side_without_values(log, name, *pair)
        kinds = {name: _is_categorical(base, name, pair[0]) for name, pair in samples.items()}
        summarized = self._summarized(samples, kinds)
        result = {}
        for name, (expected, new) in samples.items():
            if name in summarized:
                capped, result[name] = summarized[name]
                if not kinds[name]:
                    if capped:
                        _log_capped(log, name)
                    log.info("Calculated breakpoints for " + str(name))
                continue
            breakpoints = None
            if not kinds[name]:
                breakpoints = _column_breakpoints(log, base, comparison, name, self.kwargs.get("number_of_bins"))
                log.info("Calculated breakpoints for " + str(name))
            result[name] = {}
            for measure in measures:
                measure_name, value = _measure(measure, expected, new, kinds[name], breakpoints, self.kwargs)
                result[name][measure_name] = value
        pipeline.store.drift_measures = result
        log.info("Calculated drift measures.")

    def _summarized(self, samples, kinds) -> dict:
        """Whether each column's bins were capped, and its measures' values, for the columns that the
        compiled summaries answer exactly, by feature name.

        The summaries (with the Kolmogorov-Smirnov p-values) are made by worker threads; each column's
        values are worked out here as soon as its summary is done, while the workers go on with the others.
        """
        if not _summaries_apply(self.drift_measures, self.datasets, self.kwargs):
            return {}
        base, comparison = self.datasets
        names, columns, read = [], [], {}
        for name, (expected, new) in samples.items():
            found = _summary_input(expected, new, kinds[name])
            if found is not None:
                names.append(name)
                columns.append(found[0])
                read[name] = found[1]
                if not kinds[name] and expected.dtype == np.float64 and new.dtype == np.float64:
                    # The ranges that the refusal of unbinnable columns read: the summary takes them over.
                    columns[-1] = (*found[0], (base.float_range(name), comparison.float_range(name)))
        if not columns:
            return {}
        num_samples = base.number_of_samples + comparison.number_of_samples
        ks_pvalues = kolmogorov_smirnov in self.drift_measures
        job = _native.DriftJob(columns, num_samples, _numpy_sum_block(), MAX_DRIFT_BINS, ks_pvalues)
        summarized = {}
        for position, summary in iter(job.next, None):
            name = names[position]
            # A continuous column without a value in one dataset, or without a finite spread, goes to
            # the measures, which report it.
            if kinds[name] or summary[2]:
                expected, new = samples[name]
                values = _summary_values(self.drift_measures, summary, (len(expected), len(new)), read[name],
                                         kinds[name])
                summarized[name] = summary[3], values
        return summarized


class CalculateTargetDriftMetricsStep(Step):
    """Step for calculating target drift metrics"""

    @checks_arguments(measured_keywords("drift_measures", DRIFT_MEASURES), datasets=check_dataset_pair,
                      drift_measures=DRIFT_MEASURE_FUNCTIONS, kwargs=unchecked("the keywords of the drift measures"))
    def __init__(self, datasets=None, drift_measures=None, **kwargs):
        self.datasets = _dataset_pair(datasets, type(self).__name__)
        self.drift_measures = drift_measures
        self.kwargs = kwargs

    def execute(self, log, pipeline, **kwargs):
        base, comparison = self.datasets
        _add_global_segment(pipeline.store, base)
        name = base.target_name
        log_one_side_without_values(log, name, base.target, comparison.target)
        # Bin edges that the caller gives replace the computed ones.
        options = dict(self.kwargs)
        given = options.pop("breakpoints", None)
        result = {}
        for measure in self.drift_measures:
            expected, new = base.target, comparison.target
            is_categorical = bool(base.target_categorical) or _is_text(expected)
            breakpoints = given
            if not is_categorical and given is None:
                breakpoints = _column_breakpoints(log, base, comparison, name, options.get("number_of_bins"))
                log.info("Calculated breakpoints for " + str(name))
            measure_name, value = _measure(measure, expected, new, is_categorical, breakpoints, options)
            result[measure_name] = value
        pipeline.store.target_drift_measure_values = result
        log.info("Calculated target drift measures.")


# ------------------------------------------------------------------ threshold tests


def measure_test(measure, threshold_lookup, threshold_interval, ignore_lower, ignore_upper) -> Tuple[tuple, bool, bool]:
    """(interval, ignore_lower, ignore_upper) that a drift measure is tested with.

    The entry of ``threshold_lookup`` under the measure's name, with the given flags; else, for a
    measure registered as a p-value, `PVALUE_THRESHOLDS` with only its lower side tested (smaller is
    more drift); else ``threshold_interval`` with the given flags. A p-value named with
    `PVALUE_THRESHOLDS` itself, whose flags would test only the upper bound 1.0 that no p-value
    exceeds, is tested as the default tests it. A side left alone that the measure cannot cross
    gets an ``InputWarning``.
    """
    name = measure.__name__
    if threshold_lookup is not None and name in threshold_lookup:
        interval = threshold_lookup[name]
        if is_pvalue(measure) and tuple(interval) == PVALUE_THRESHOLDS and ignore_lower and not ignore_upper:
            return PVALUE_THRESHOLDS, False, True
        warn_uncrossable_side(measure, interval, ignore_lower, ignore_upper)
        return interval, ignore_lower, ignore_upper
    if is_pvalue(measure):
        return PVALUE_THRESHOLDS, False, True
    warn_uncrossable_side(measure, threshold_interval, ignore_lower, ignore_upper)
    return threshold_interval, ignore_lower, ignore_upper


def warn_uncrossable_side(measure, interval, ignore_lower, ignore_upper) -> None:
    """Warn, once per run, when the one side of ``interval`` that the flags test is a bound that
    the measure's values (`value_range`) never cross: the test could never report an issue."""
    bounds = value_range(measure)
    if bounds is None or ignore_lower == ignore_upper:
        return
    lower, upper = interval
    if ignore_lower and upper >= bounds[1]:
        side, limit, never, flag, other = "upper", bounds[1], "exceeds", "ignore_lower_threshold", ("lower", lower)
    elif ignore_upper and lower <= bounds[0]:
        side, limit, never, flag, other = "lower", bounds[0], "falls below", "ignore_upper_threshold", ("upper", upper)
    else:
        return
    name = measure.__name__
    kind = "p-value" if is_pvalue(measure) else "distance"
    msg = (
        f"The interval {shown(tuple(interval))} of {name} is tested on its {side} side alone ({flag}=True), "
        f"but a {kind} never {never} {shown(limit)}, so {name} is never reported. Pass {flag}=False to test "
        f"its {other[0]} bound {shown(other[1])}."
    )
    warn_input(msg, in_scans=True, once_per_run=True)


class _DriftIssueTest(Step):
    """Tests every drift value of the store against its measure's interval and reports the findings.

    A subclass names its issue prefix and first log line, reads its values from the store, and says
    what it logs per value.
    """

    _PREFIX: str
    _START: str
    _SETS_FEATURE = True
    _REGISTRY = DRIFT_MEASURES  # the measures a scan of this kind can name

    def _keep(self, threshold_interval, threshold_lookup, ignore_upper_threshold, ignore_lower_threshold):
        self.threshold_interval = threshold_interval
        self.threshold_lookup = threshold_lookup if threshold_lookup else {}
        self.ignore_upper_threshold = ignore_upper_threshold
        self.ignore_lower_threshold = ignore_lower_threshold

    def _measures(self):
        raise NotImplementedError

    def _values(self, log, store, tests):
        """(feature, measure name, value) of every value to test, in the store's order; ``tests``
        gives a measure name's (interval, ignore_lower, ignore_upper)."""
        raise NotImplementedError

    def _keys(self, name: str) -> Tuple[str, str]:
        return f"{self._PREFIX}_({name})_below_threshold", f"{self._PREFIX}_({name})_above_threshold"

    def execute(self, log, pipeline, **kwargs):
        issue_builder = IssueBuilder()
        log.info(self._START)
        measures_lookup = {measure.__name__: measure for measure in self._measures()}
        known = [measure.__name__ for measure in self._REGISTRY] + list(measures_lookup)
        warn_unknown_names("thresholds", self.threshold_lookup, known, "measure")
        settings = {
            name: measure_test(measure, self.threshold_lookup, self.threshold_interval,
                               self.ignore_lower_threshold, self.ignore_upper_threshold)
            for name, measure in measures_lookup.items()
        }

        def tests(name):
            if name not in settings:  # a value of a measure the step was not given
                interval = self.threshold_lookup.get(name, self.threshold_interval)
                return interval, self.ignore_lower_threshold, self.ignore_upper_threshold
            return settings[name]

        aggregates = {}
        for name, measure in measures_lookup.items():
            interval, ignore_lower, ignore_upper = settings[name]
            below_key, above_key = self._keys(name)
            if not ignore_lower:
                aggregates[below_key] = IssueAggregate(
                    name=f"{self._PREFIX}_below_threshold", threshold=interval, measure=measure
                )
            if not ignore_upper:
                aggregates[above_key] = IssueAggregate(
                    name=f"{self._PREFIX}_above_threshold", threshold=interval, measure=measure
                )
        _report_segments(pipeline, set(measures_lookup))
        for feature, name, value in self._values(log, pipeline.store, tests):
            interval, ignore_lower, ignore_upper = tests(name)
            found = self._side(log, feature, name, value, (interval, ignore_lower, ignore_upper),
                               measures_lookup, aggregates)
            if found is None:
                continue
            aggregate = aggregates[found]
            issue_builder.reset().add_issue_name(aggregate.name)
            if self._SETS_FEATURE:
                issue_builder.add_feature_name(feature)
            issue = (
                issue_builder.add_measure(measures_lookup.get(name), value)
                .add_segment(WHOLE_DATA)
                .add_threshold(interval)
                .build()
            )
            aggregate.add_issue_found(issue)
            pipeline.add_issue(issue)
        for aggregate in aggregates.values():
            pipeline.add_aggregate_issue(aggregate)

    def _side(self, log, feature, name, value, test, measures_lookup, aggregates) -> Optional[str]:
        """Count the test of one value on its measure's aggregates; the key of the aggregate of its
        issue, or None within the interval. ``test`` is (interval, ignore_lower, ignore_upper)."""
        (lower, upper), ignore_lower, ignore_upper = test
        min_threshold, max_threshold = lower, upper
        if ignore_lower:
            min_threshold, max_threshold = min(value, lower), upper
        if ignore_upper:
            min_threshold, max_threshold = lower, max(value, upper)
        below_key, above_key = self._keys(name)
        found = _classify(value, min_threshold, max_threshold, below_key, above_key)
        if found == NO_ISSUE:
            for key in (below_key, above_key):
                if key in aggregates:
                    aggregates[key].add_issue_tested()
            return None
        other = above_key if found == below_key else below_key
        if found not in aggregates and name in measures_lookup:
            if other not in aggregates:
                return None  # both sides ignored: nothing is tested
            # Only a value that compares false with both bounds (NaN) lands on an untested side; it is
            # reported on the tested one rather than dropped.
            log.warning("The drift measure %s of %s has no comparable value (%s); it is reported as %s",
                        name, feature, value, aggregates[other].name)
            found, other = other, found
        if other in aggregates:
            aggregates[other].add_issue_tested()
        if found not in aggregates:
            raise KeyError(found)  # a value of a measure the step was not given
        return found


def _report_segments(pipeline: Pipeline, tags: set) -> None:
    """Report every segment of the store's masks; "all" is global and counts the whole base dataset."""
    store = pipeline.store
    segment_builder = SegmentBuilder()
    for label, mask in store.segment_masks.items():
        is_global = label == WHOLE_DATA
        segment = (
            segment_builder.reset()
            .add_name(label)
            .add_tag(set(tags))
            .add_business_rule(store.segment_business_rules[label])
            .add_mask(mask)
            .add_global_tag(is_global)
            .add_number_of_samples(store.global_segment_size if is_global else 0)
            .build()
        )
        pipeline.add_segment(segment)


# The checks of the tests of drift values.
DRIFT_TEST_CHECKS = dict(threshold_interval=INTERVAL, threshold_lookup=THRESHOLDS, ignore_upper_threshold=TRUTH_VALUE,
                         ignore_lower_threshold=TRUTH_VALUE)


class _DriftMeasureTest(_DriftIssueTest):
    @checks_arguments(drift_measures=DRIFT_MEASURE_FUNCTIONS, **DRIFT_TEST_CHECKS)
    def __init__(
        self,
        threshold_interval: Tuple[float, float] = (0.5, 1.0),
        threshold_lookup: dict = None,
        ignore_upper_threshold: bool = False,
        ignore_lower_threshold: bool = False,
        drift_measures: List[Callable[[List[float], List[float]], Dict[str, float]]] = None,
    ):
        self._keep(threshold_interval, threshold_lookup, ignore_upper_threshold, ignore_lower_threshold)
        self.drift_measures = drift_measures

    def _measures(self):
        return self.drift_measures


class TestDriftMeasureIssue(_DriftMeasureTest):
    _PREFIX = "feature_drift"
    _START = "Identifying drift measure issues."

    def _values(self, log, store, tests):
        for feature in store.drift_measures:
            for name in store.drift_measures[feature]:
                value = store.drift_measures[feature][name]
                log.info(str(name) + " for " + str(feature) + " = " + str(value))
                log.info("Threshold = " + str(tests(name)[0]))
                yield feature, name, value


class TestTargetDriftMeasureIssue(_DriftMeasureTest):
    _PREFIX = "target_drift"
    _START = "Identifying target drift measure issues."
    _SETS_FEATURE = False

    def _values(self, log, store, tests):
        for name in store.target_drift_measure_values:
            yield None, name, store.target_drift_measure_values[name]


# ------------------------------------------------------------------ pipelines


class _DriftPipeline(Pipeline):
    """What the drift pipelines share: their checks, their fields and the store item they prepare."""

    def _keep(self, datasets, missing_datasets: str, measures_field: str, measures, registry, threshold_lower,
              threshold_upper, threshold_lookup, ignore_lower, ignore_upper, store, item: str) -> Store:
        """Check and keep the arguments; the run's store, holding ``item`` (an empty dict unless it has one)."""
        if not datasets:
            raise missing_argument(missing_datasets, "datasets")
        if ignore_upper and ignore_lower:
            raise ValueError(_BOTH_SIDES_IGNORED)
        self.ignore_lower = ignore_lower
        self.ignore_upper = ignore_upper
        setattr(self, measures_field, measures if measures else registry)
        store = store if store else Store()
        self.datasets = datasets
        self.dataset1, self.dataset2 = datasets
        self.threshold_lookup = threshold_lookup
        self.threshold_interval = (threshold_lower, threshold_upper)
        store.set_default(item, {})
        return store


# The checks of what the drift pipelines share.
DRIFT_PIPELINE_CHECKS = dict(pipeline=PARENT_PIPELINE, datasets=check_dataset_pair, threshold_lower=BOUND,
                             threshold_upper=BOUND, threshold_lookup=THRESHOLDS, ignore_upper=TRUTH_VALUE,
                             ignore_lower=TRUTH_VALUE, store=STORE)


class IdentifyFeatureDriftPipeline(_DriftPipeline):
    """The Feature Drift Pipeline"""

    TYPE = "identify-feature-drift"

    @checks_arguments(drift_measures=DRIFT_MEASURE_FUNCTIONS, features=COLUMN_NAMES_KEPT,
                      number_of_bins=or_none(BIN_COUNT), kwargs=PIPELINE_FURTHER_KEYWORDS, **DRIFT_PIPELINE_CHECKS)
    def __init__(
        self,
        pipeline: Pipeline = None,
        datasets: Sequence[AbstractDataset] = None,
        drift_measures: List[Callable] = None,
        threshold_lower: float = 0.5,
        threshold_upper: float = 1.0,
        threshold_lookup: Optional[dict] = None,
        ignore_upper: bool = False,
        ignore_lower: bool = False,
        features: Optional[List[str]] = None,
        store: Store = None,
        number_of_bins: Optional[int] = None,
        **kwargs,
    ):
        store = self._keep(
            datasets, "An IdentifyFeatureDriftPipeline object needs a pair of Dataset objects from which to read data.",
            "drift_measures", drift_measures, REGISTERED_DRIFT_MEASURES, threshold_lower, threshold_upper,
            threshold_lookup, ignore_lower, ignore_upper, store, "drift_measures",
        )
        self.kwargs = kwargs
        self.number_of_bins = number_of_bins
        # Without a base dataset the features stay None; the calculation step then refuses the pair.
        self.features = self.dataset1.feature_names if features is None and self.dataset1 is not None else features
        super().__init__(steps=[], store=store, parent_pipeline=pipeline, **kwargs)

    def init_steps(self):
        """Build the two steps once; later runs reuse them."""
        if self.steps:
            return
        self.steps = [
            CalculateDriftMetricsStep(
                datasets=self.datasets,
                drift_measures=self.drift_measures,
                features=self.features,
                number_of_bins=self.number_of_bins,
            ),
            TestDriftMeasureIssue(
                threshold_interval=self.threshold_interval,
                ignore_lower_threshold=self.ignore_lower,
                ignore_upper_threshold=self.ignore_upper,
                threshold_lookup=self.threshold_lookup,
                drift_measures=self.drift_measures,
            ),
        ]


class IdentifyTargetDriftPipeline(_DriftPipeline):
    """The Target Drift Pipeline"""

    TYPE = "identify-target-drift"

    @checks_arguments(measured_keywords("drift_measures", DRIFT_MEASURES, also=("issue_storage_limit",)),
                      drift_measures=DRIFT_MEASURE_FUNCTIONS,
                      kwargs=unchecked("the keywords of the drift measures, and the pipeline's issue_storage_limit"),
                      **DRIFT_PIPELINE_CHECKS)
    def __init__(
        self,
        pipeline: Pipeline = None,
        datasets: Sequence[AbstractDataset] = None,
        drift_measures: List[Callable] = None,
        threshold_lower: float = 0.5,
        threshold_upper: float = 1.0,
        threshold_lookup: Optional[dict] = None,
        ignore_upper: bool = False,
        ignore_lower: bool = False,
        store: Store = None,
        **kwargs,
    ):
        store = self._keep(
            datasets, "An IdentifyTargetDriftPipeline object needs a pair of Dataset objects  from which to read data.",
            "drift_measures", drift_measures, REGISTERED_DRIFT_MEASURES, threshold_lower, threshold_upper,
            threshold_lookup, ignore_lower, ignore_upper, store, "target_drift_measure_values",
        )
        base_arguments = {}
        if "issue_storage_limit" in kwargs:
            base_arguments["issue_storage_limit"] = kwargs.pop("issue_storage_limit")
        self.kwargs = kwargs
        super().__init__(steps=[], store=store, parent_pipeline=pipeline, **base_arguments)

    def init_steps(self):
        """Build the two steps once; later runs reuse them."""
        if self.steps:
            return
        self.steps = [
            CalculateTargetDriftMetricsStep(
                datasets=self.datasets, drift_measures=self.drift_measures, **self.kwargs
            ),
            TestTargetDriftMeasureIssue(
                threshold_interval=self.threshold_interval,
                threshold_lookup=self.threshold_lookup,
                ignore_lower_threshold=self.ignore_lower,
                ignore_upper_threshold=self.ignore_upper,
                drift_measures=self.drift_measures,
            ),
        ]
