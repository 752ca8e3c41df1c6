"""Calculation and histogram handlers by data type, and the default binning.

Users register a handler for an exact data type (a subtype does not match),
and the built-in metrics and measures call it instead of computing
themselves whenever their input is of that type. Calculation handlers are
kept by calculation name and type, histogram handlers by type alone; both
maps start empty and keep every registration for the rest of the process.

The default histogram handler bins two samples, the expected (reference) one
and the new (comparison) one, into two matching lists of bin fractions:
entry i of both lists refers to the same bin or category, and each fraction
is a count divided by the length of its own sample. A missing value lies in
no bin and is no category, yet counts in its sample's length, as a value
outside the edges does; the computed edges come from the values that are not
missing, so one missing value does not make every edge NaN. An empty sample
gives an empty list.
"""
from collections import defaultdict

import numpy as np

from vaxo import _native
from vaxo._declarations import Kind
from vaxo._validation import (BIN_COUNT, TRUTH_VALUE, category_codes, checked_where_read, checks_arguments,
                              float_values, function_check, instance_check, merged_positions, or_none, shown,
                              text_check, unchecked)

GENERIC_CALCULATION_HANDLERS = defaultdict(dict)
HISTOGRAM_CALCULATION_HANDLERS = {}

# Sturges' rule never gives fewer bins than this.
MIN_DEFAULT_BINS = 10


# The checks of what the registries and the default histogram handler take.
_TYPE = instance_check(type, "a type, such as pandas.DataFrame")
_HANDLER = function_check("a handler function", "def my_handler(expected_dist, new_dist, **kwargs)")
_CALCULATION = text_check("a text that names a calculation, such as 'predictions'")
_SAMPLE = checked_where_read(Kind("values"), "a sample of values: a list, an array or a pandas Series")
HISTOGRAM_CHECKS = dict(
    expected_dist=_SAMPLE, new_dist=_SAMPLE,
    number_of_bins=or_none(BIN_COUNT),
    bucket_type=checked_where_read(Kind("option", options=("bins", "quantiles")),
                                   "'bins' or 'quantiles', read where the edges are computed"),
    is_categorical=TRUTH_VALUE,
    breakpoints=checked_where_read(Kind("values", of="bin edges", none=True), "bin edges in increasing order, or None"),
    kwargs=unchecked("options meant for a measure, accepted and ignored"),
)


@checks_arguments(atype=_TYPE, handler=_HANDLER)
def register_histogram_handler(atype, handler):
    """Make ``handler`` bin the samples of the exact type ``atype``."""
    HISTOGRAM_CALCULATION_HANDLERS[atype] = handler


@checks_arguments(calculation_name=_CALCULATION, atype=_TYPE)
def proxy_calculation_for_type(calculation_name, atype):
    """Decorator registering a handler for ``calculation_name`` and the exact type ``atype``.

    The decorated function is returned unchanged.
    """

    def wrapped_register(handler):
        GENERIC_CALCULATION_HANDLERS[calculation_name][atype] = handler
        return handler

    return wrapped_register


@checks_arguments(atype=_TYPE)
def get_histogram_calculator(atype):
    """The histogram handler of the exact type ``atype``, else ``default_histogram_handler``."""
    return HISTOGRAM_CALCULATION_HANDLERS.get(atype, default_histogram_handler)


@checks_arguments(calculation_name=_CALCULATION, atype=_TYPE)
def get_calculation_handler(calculation_name, atype):
    """The handler of ``calculation_name`` for the exact type ``atype``, or None."""
    return GENERIC_CALCULATION_HANDLERS[calculation_name].get(atype)


def scale_range(input, min, max):  # noqa: A002 - the published parameter names
    """Map the float array ``input`` linearly onto [min, max], in place, and return it."""
    input += -(np.min(input))
    input *= (max - min) / np.max(input)
    input += min
    return input


# The ways of cutting continuous values into bins: equal widths, or equal shares of the values.
BUCKET_TYPES = ("bins", "quantiles")


@checks_arguments(**HISTOGRAM_CHECKS)
def default_histogram_handler(
    expected_dist,
    new_dist,
    number_of_bins=None,
    bucket_type="bins",
    is_categorical=False,
    breakpoints=None,
    **kwargs,
):
    """Bin two samples into matching lists of bin fractions.

    Parameters
    ----------
    expected_dist, new_dist : sequence
        The expected and the new sample (lists, arrays or series).
    number_of_bins : int, optional
        Number of bins of continuous data; by default Sturges' rule over the
        length of both samples (missing values included), at least 10.
    bucket_type : {"bins", "quantiles"}
        Equal-width bins between the combined minimum and maximum (the outer
        edges are those extremes exactly, so every value lies in a bin), or bins at
        evenly spaced percentiles of both samples together; any other value is
        refused (``ValueError``) where the edges are computed. Categories and
        given ``breakpoints`` do not read it.
    is_categorical : bool
        Count categories instead of binning numbers; categories are ordered
        by first appearance, the expected sample first.
    breakpoints : sequence of float, optional
        Bin edges in non-decreasing order, used as given.
    **kwargs
        Accepted and ignored (options meant for a measure).

    Returns
    -------
    (expected_fractions, new_fractions)
        Plain lists for categories, float64 arrays for bins; an empty list
        for an empty sample, and for both samples when computed edges are
        asked for and neither holds a value that is not missing.
    """
    if is_categorical:
        return _category_fractions(expected_dist, new_dist)
    return _bin_fractions(expected_dist, new_dist, number_of_bins, bucket_type, breakpoints)


def _bin_fractions(expected_dist, new_dist, number_of_bins, bucket_type, breakpoints):
    expected = float_values(expected_dist, "expected_dist")
    new = float_values(new_dist, "new_dist")
    if breakpoints is not None:
        edges = breakpoint_edges(breakpoints)
    else:
        _check_bucket_type(bucket_type)
        ranges = [_native.sample_range(expected), _native.sample_range(new)]
        valid = sum(size for size, _, _ in ranges)
        if valid == 0:
            return [], []  # no value to place an edge at
        bins = _sturges_bins(len(expected) + len(new)) if number_of_bins is None else int(number_of_bins)
        edges = _computed_edges(expected, new, ranges, bins, bucket_type)
    return _fractions(expected, edges), _fractions(new, edges)


def check_binning_options(options: dict) -> dict:
    """The binning options among ``options`` (the further keywords of a call that hands them to the histogram
    handlers: ``number_of_bins``, ``is_categorical``, ``breakpoints``) checked as the default handler checks them,
    so that a caller refuses a wrong one before it starts; the options with the values the handler gets (a truth
    value as a plain ``bool``), the others as they are. ``bucket_type`` is left to the edges that read it."""
    checked = dict(options)
    if checked.get("number_of_bins") is not None:
        checked["number_of_bins"] = BIN_COUNT(checked["number_of_bins"], "number_of_bins")
    if "is_categorical" in checked:
        checked["is_categorical"] = TRUTH_VALUE(checked["is_categorical"], "is_categorical")
    if checked.get("breakpoints") is not None:
        breakpoint_edges(checked["breakpoints"])
    return checked


def breakpoint_edges(breakpoints) -> np.ndarray:
    """The bin edges given as ``breakpoints``, as float64; refused unless they are at least two numbers, none NaN, in
    non-decreasing order, as ``np.histogram`` takes them (an edge repeated makes an empty bin)."""
    edges = float_values(breakpoints, "breakpoints")
    if len(edges) < 2:
        msg = (f"The 'breakpoints' argument must hold at least two bin edges (the edges of one bin), such as [0, 10, "
               f"20]. Got {shown(breakpoints)} instead.")
        raise ValueError(msg)
    missing = np.flatnonzero(np.isnan(edges))
    if missing.size:
        msg = f"The 'breakpoints' argument must hold numbers, not NaN. Got NaN as edge {int(missing[0])} instead."
        raise ValueError(msg)
    falling = np.flatnonzero(edges[:-1] > edges[1:])
    if falling.size:
        at = int(falling[0])
        msg = (f"The 'breakpoints' argument must hold bin edges in increasing order, such as [0, 10, 20]. Got edge "
               f"{at}, {shown(edges[at])}, above edge {at + 1}, {shown(edges[at + 1])}.")
        raise ValueError(msg)
    return edges


def _check_bucket_type(bucket_type):
    if bucket_type not in BUCKET_TYPES:
        msg = f"The 'bucket_type' argument must be one of {BUCKET_TYPES}. Got {shown(bucket_type)} instead."
        raise ValueError(msg)


def _sturges_bins(size):
    return max(MIN_DEFAULT_BINS, round(1 + 3.322 * np.log10(size)))


def _computed_edges(expected, new, ranges, bins, bucket_type):
    if bucket_type == "bins":
        low = min(low for size, low, _ in ranges if size)
        high = max(high for size, _, high in ranges if size)
        edges = _native.even_edges(low, high, bins)
        finite = np.isfinite(edges).all()
    elif bucket_type == "quantiles":
        edges = _native.percentile_edges(expected, new, bins)
        finite = not np.isnan(edges).any()
    else:
        return _native.percent_grid(bins)
    if not finite:
        raise ValueError(_unbinnable(ranges, bucket_type))
    return edges


def _unbinnable(ranges, bucket_type):
    """Why the computed edges of samples with these (size, low, high) ranges are not finite."""
    low = min(low for size, low, _ in ranges if size)
    high = max(high for size, _, high in ranges if size)
    if np.isfinite(low) and np.isfinite(high):
        return (
            f"The samples' values run from {shown(low)} to {shown(high)}: their range is wider than the "
            f"largest float64 number, so the {bucket_type!r} bin edges overflow. Rescale the values or "
            "give the edges as 'breakpoints'."
        )
    return (
        f"The samples hold infinite values, so the {bucket_type!r} bin edges are not finite numbers. "
        "Leave them out or give the edges as 'breakpoints'."
    )


def _fractions(sample, edges):
    if len(sample) == 0:
        return []
    return bin_shares(_native.histogram_counts(sample, edges), len(sample))


def bin_shares(counts, size):
    """Bin counts of a sample of ``size`` values (missing ones included) as fractions; [] for an
    empty sample."""
    if size == 0:
        return []
    return counts / size


def _category_fractions(expected_dist, new_dist):
    """Fractions per category, over the categories of both samples in order of first appearance.

    Each sample's values are compared as they are (not coerced to one common
    type), so the number 1 and the text "1" are different categories.
    """
    expected_codes, expected_categories = category_codes(expected_dist, "expected_dist")
    new_codes, new_categories = category_codes(new_dist, "new_dist")
    position, new_positions = merged_positions(expected_categories, new_categories)

    expected_counts = np.zeros(len(position), dtype=np.int64)
    expected_counts[: len(expected_categories)] = _native.code_counts(
        expected_codes, len(expected_categories)
    )
    new_counts = np.zeros(len(position), dtype=np.int64)
    np.add.at(new_counts, new_positions, _native.code_counts(new_codes, len(new_categories)))
    return count_shares(expected_counts, len(expected_codes)), count_shares(new_counts, len(new_codes))


def count_shares(counts, size):
    """Category counts of a sample of ``size`` values (missing ones included) as a list of
    fractions; [] for an empty sample or one without categories."""
    if size == 0 or len(counts) == 0:
        return []
    return [int(count) / size for count in counts]
