"""Drift and concept-drift measures, their registries and decorators.

A drift measure compares an expected (base) sample of one column with a new
(comparison) sample of the same column; a concept-drift measure compares two
distributions of the target given a feature. Both return a ``DriftMeasure``
(name, value); larger values mean more drift, except for the measures
registered as p-values (``drift_measure(pvalue=True)``, among them
``kolmogorov_smirnov``), where smaller means more drift: the drift scans test
such a measure, unless their ``thresholds`` name it, against
``PVALUE_THRESHOLDS`` on its lower side, and their segment trees search for
its lowest values (``is_pvalue``).

Measures registered with ``drift_measure(autobin=True)`` receive the two
samples binned by the histogram handler of the expected sample's type (by
default ``created_expected_new_histogram``), that is two lists of bin
fractions in matching order.

The Kolmogorov-Smirnov test compares the values present in each sample (missing
values are left out of both). Its statistic and p-value come from the compiled core
and equal ``scipy.stats.ks_2samp``'s on those values, bit for bit: the p-value is exact for samples
of at most 10,000 values, else that of Smirnov's asymptotic distribution
``kstwo``. SciPy itself gives the p-value where it warns (its exact method
fails and it switches methods) and where its value depends on its BLAS library
(``kstwo``'s matrix and convolution methods, for small effective sizes or
statistics) or on NumPy's exp and power, which are the C library's on some
processors and not on others (``kstwo``'s Pelz-Good approximation). Labels that cannot be compared with each other (integers beside texts) are
tested by their ranks in the order of ``vaxo.utils.sorted_labels``, which SciPy cannot sort; integers beyond
what float64 holds exactly, date-times, durations and periods by the ranks of their integer ticks, in
the order in which SciPy sorts them.
"""
import functools
import inspect
import math
import threading
import warnings
from collections import namedtuple

import numpy as np
import pandas as pd
from scipy.spatial.distance import jensenshannon
from scipy.stats import entropy, ks_2samp, kstwo, wasserstein_distance

from vaxo import _native
from vaxo._column_reading import TextCodes, missing_rows, text_codes
from vaxo._declarations import Kind
from vaxo._validation import (TRUTH_VALUE, check_returned_number, check_same_length, checked_call_name,
                              checked_where_read, checks_arguments, first_text, float_values, function_check,
                              is_int_kind, named_parameters, or_none, ordered_text_codes, refuse_unknown_keywords,
                              returned_text, sample_check, sample_values, shown, warn_input)
from vaxo.calculation_handlers import (
    HISTOGRAM_CHECKS as _HISTOGRAM_CHECKS,
    HISTOGRAM_CALCULATION_HANDLERS,
    default_histogram_handler,
    get_calculation_handler,
    get_histogram_calculator,
    scale_range,
)
from vaxo.utils import label_order

DriftMeasure = namedtuple("DriftMeasure", ["name", "value"])

DRIFT_MEASURES = []
CONCEPT_DRIFT_MEASURES = []

# The interval of a p-value measure that the scans' `thresholds` do not name; only its lower side
# is tested: a p-value below 0.05 says the two samples differ.
PVALUE_THRESHOLDS = (0.05, 1.0)

# Fraction that stands in for an empty bin in the population stability index.
EMPTY_BIN_FRACTION = 0.0001

# ks_2samp's default method is exact while neither sample holds more values than this.
KS_EXACT_MAX_SIZE = 10000

# How a compiled Kolmogorov-Smirnov p-value stands to SciPy's: its value, SciPy warns as it
# switches methods there, or SciPy's value depends on its BLAS library, or on NumPy's exp and
# power, there.
_KS_EXACT, _KS_SWITCHED, _KS_BLAS, _KS_NUMPY_MATH = 0, 1, 2, 3


def numpy_math_is_c_library() -> bool:
    """Whether NumPy's exp and power give the C library's values, as SciPy's Pelz-Good approximation
    calls them (on scalars and on short arrays, over the ranges it takes). On processors with
    AVX-512, NumPy has its own, a unit in the last place apart for a few in a hundred values."""
    exponents = -np.geomspace(0.5, 750.0, 1500)
    bases = np.linspace(0.001, 0.999, 1500)
    powers = np.resize(np.arange(1.0, 65.0), bases.size)
    expected_exp = np.array([math.exp(x) for x in exponents])
    expected_power = np.array([math.pow(q, k) for q, k in zip(bases, powers)])
    if not (np.array_equal(np.exp(exponents), expected_exp)
            and np.array_equal(np.power(bases, powers), expected_power)):
        return False
    return all(np.exp(np.float64(x)) == math.exp(x) for x in exponents[::7]) and all(
        np.power(np.float64(q), k) == math.pow(q, k) for q, k in zip(bases[::7], powers[::7]))


_native.set_numpy_math_is_c_library(numpy_math_is_c_library())

# Integers up to this size convert to float64 without loss.
_EXACT_INTEGER_LIMIT = 2**53

_KS_OF_TEXTS = (
    "The '{name}' values hold texts such as {text}: the Kolmogorov-Smirnov test orders them "
    "alphabetically, which rarely means anything (psi and jensen_shannon compare categories with "
    "is_categorical=True)."
)

# NumPy 2.3 and later hand np.sum of a contiguous array to their pairwise loop whole;
# earlier versions hand it runs of the buffer size, whose sums they add in order.
_NUMPY_SUMS_WHOLE = np.lib.NumpyVersion(np.__version__) >= "2.3.0"

__all__ = [
    "CONCEPT_DRIFT_MEASURES",
    "DRIFT_MEASURES",
    "DriftMeasure",
    "PVALUE_THRESHOLDS",
    "binarguments",
    "concept_drift_measure",
    "created_expected_new_histogram",
    "drift_measure",
    "earth_mover_distance",
    "is_pvalue",
    "jensen_shannon",
    "jensen_shannon_distance",
    "jensen_shannon_of_fractions",
    "kl_divergence",
    "kolmogorov_smirnov",
    "ks_numbers",
    "ks_pvalue",
    "ks_samples",
    "measure_keywords",
    "psi",
    "psi_of_fractions",
    "refuse_untaken_keywords",
    "scale_range",
    "sub_psi",
    "value_range",
]


def _register(registry, measure):
    if measure not in registry:
        registry.append(measure)
    return measure


# The checks of what the measures and their decorators take: a measure reads its samples (and refuses them, naming
# the argument) as it computes, or a handler registered for their type reads them; the concept-drift measures,
# which no handler reads, take two distributions (or samples) of at least one value.
_SAMPLE = checked_where_read(Kind("values"), "a sample of values: a list, an array, a pandas Series or a frame of "
                             "one column, or a type that a handler registered for it reads")
_SAMPLES = dict(expected_dist=_SAMPLE, new_dist=_SAMPLE)
_SAMPLE_NAMES = tuple(_SAMPLES)
_DISTRIBUTION = sample_check(empty=False)
_DISTRIBUTIONS = dict(expected_dist=_DISTRIBUTION, new_dist=_DISTRIBUTION)
# The options of the default binning, which every built-in measure takes or drops, and the settings that the drift
# trees hand every measure call beside them.
_BINNING_KEYWORDS = frozenset(named_parameters(default_histogram_handler)) - set(_SAMPLE_NAMES)
_DROPPED_KEYWORDS = _BINNING_KEYWORDS | {"max_tree_depth", "encoders"}
_MEASURE_FUNCTION = function_check("a drift measure function of two samples", "def my_measure(expected_dist, new_dist)")


@checks_arguments(custom_measure_callable=_MEASURE_FUNCTION)
def binarguments(custom_measure_callable):
    """Wrap a measure so that it receives its two samples binned.

    The samples are the measure's first two parameters, given by position or
    by their parameter names. Both go to the histogram handler of the
    expected sample's exact type together with every other keyword argument;
    the two binned results take the samples' places in the call.
    """
    names = _sample_parameter_names(custom_measure_callable)
    title = getattr(custom_measure_callable, "__name__", repr(custom_measure_callable))

    @functools.wraps(custom_measure_callable)
    def wrapped_metric(*args, **kwargs):
        samples = []
        for position, name in enumerate(names):
            if position < len(args):
                if name is not None and name in kwargs:
                    msg = f"{title}() got multiple values for argument '{name}'"
                    raise TypeError(msg)
                samples.append(args[position])
            elif name is not None and name in kwargs:
                samples.append(kwargs.pop(name))
            else:
                missing = name or f"sample {position + 1}"
                msg = f"{title}() missing the sample '{missing}'"
                raise TypeError(msg)
        histogram_calculator = get_histogram_calculator(type(samples[0]))
        expected, new = histogram_calculator(samples[0], samples[1], **kwargs)
        return custom_measure_callable(expected, new, *args[2:], **kwargs)

    return wrapped_metric


def _sample_parameter_names(measure):
    """Names of the two leading parameters, None where a sample is positional only."""
    names = []
    for parameter in inspect.signature(measure).parameters.values():
        if len(names) == 2 or parameter.kind not in (
            parameter.POSITIONAL_ONLY,
            parameter.POSITIONAL_OR_KEYWORD,
        ):
            break
        names.append(None if parameter.kind is parameter.POSITIONAL_ONLY else parameter.name)
    return names + [None] * (2 - len(names))


def _bind_arguments(f):
    """Wrap f so that it receives only the arguments its parameters name.

    The scans and trees hand every measure the options of all of them (``is_categorical``,
    ``breakpoints``, a user measure's own) and the trees their settings (``max_tree_depth``,
    ``encoders``), so a keyword that f does not name is dropped, but only when it is one of those or
    some drift measure or histogram handler takes it: any other is refused (see
    `refuse_untaken_keywords`), since a misspelt option would be dropped without a word. The
    parameters are read from f's signature on the first call and kept: measures are called once
    per segment and candidate, and their signatures do not change.
    """
    @functools.cache
    def parameter_names():
        parameters = inspect.signature(f).parameters
        variadic = any(p.kind is p.VAR_POSITIONAL for p in parameters.values())
        return variadic, list(parameters)

    @functools.wraps(f)
    def wrapped_metric(*args, **kwargs):
        variadic, arg_names = parameter_names()
        if variadic:
            return DriftMeasure(name=f.__name__, value=f(*args, **kwargs))
        argv = dict(zip(arg_names, args))
        dropped = []
        for name, value in kwargs.items():
            if name in arg_names:
                argv[name] = value
            elif name not in _DROPPED_KEYWORDS:
                dropped.append(name)
        if dropped:
            refuse_untaken_keywords(f.__name__, dropped)
        return DriftMeasure(name=f.__name__, value=f(**argv))

    return wrapped_metric


def refuse_untaken_keywords(function_name: str, keywords) -> None:
    """Raise ``TypeError``, as Python refuses an unexpected keyword, for the first of the ``keywords`` given to
    the drift measure ``function_name`` that no registered drift measure or histogram handler takes, listing
    those taken; none is refused while a measure takes any keyword (``*args`` or ``**kwargs`` of its own)."""
    taken = measure_keywords(DRIFT_MEASURES)
    untaken = [] if taken is None else [name for name in keywords if name not in taken]
    if untaken:
        listed = ", ".join(sorted(taken - set(_SAMPLE_NAMES)))
        raise TypeError(f"{function_name}() got an unexpected keyword argument {untaken[0]!r}: no drift measure or "
                        f"histogram handler takes it. The keywords they take are: {listed}.")


@checks_arguments(custom_measure_callable=or_none(_MEASURE_FUNCTION), autobin=TRUTH_VALUE, pvalue=TRUTH_VALUE)
def drift_measure(custom_measure_callable=None, *, autobin=False, pvalue=False):
    """Register a drift measure; with ``autobin`` it receives binned samples.

    Use bare (``@drift_measure``) or called (``@drift_measure(autobin=True)``).
    The registered wrapper drops the keyword arguments that the measure
    function does not name but another measure or a histogram handler takes,
    refuses any other (``TypeError``), and returns ``DriftMeasure(name, value)``.
    With ``pvalue`` the measure's value is the p-value of a test that the two
    samples come from one distribution: smaller means more drift, and the drift
    scans test it, unless their ``thresholds`` name it, against
    ``PVALUE_THRESHOLDS`` on its lower side (see ``is_pvalue``).
    """
    if custom_measure_callable is None:
        return functools.partial(drift_measure, autobin=autobin, pvalue=pvalue)
    measure = _bind_arguments(custom_measure_callable)
    if autobin:
        measure = binarguments(measure)
    measure.is_pvalue = bool(pvalue)
    return _register(DRIFT_MEASURES, measure)


def is_pvalue(measure) -> bool:
    """Whether ``measure`` was registered as a p-value (``drift_measure(pvalue=True)``): its
    smaller values mean more drift."""
    return getattr(measure, "is_pvalue", False) is True


def measure_keywords(measures):
    """The keywords that the measures take (their own parameters, and those of the histogram handlers
    that bin the samples of binned measures); None when a measure has ``*args`` or ``**kwargs`` of its
    own, and so may take any keyword. The handlers accept and ignore keywords meant for a measure."""
    for measure in measures:
        parameters = inspect.signature(measure).parameters.values()
        if any(parameter.kind in (parameter.VAR_POSITIONAL, parameter.VAR_KEYWORD) for parameter in parameters):
            return None
    return named_parameters(*measures, default_histogram_handler, *HISTOGRAM_CALCULATION_HANDLERS.values())


def measured_keywords(measures: str, registry, also=()):
    """The joint check of the further keywords (``**kwargs``) of a function that passes them on to the drift
    measures of its argument ``measures`` (the ``registry`` when it gives none), but those named ``also``: a
    keyword that none of them takes is refused as Python refuses an unexpected keyword, since the measures drop
    it without a word (unless a measure takes any keyword)."""

    def checked(arguments):
        further = arguments.get("kwargs") or {}
        taken = measure_keywords(arguments.get(measures) or registry)
        if further and taken is not None:
            refuse_unknown_keywords(checked_call_name(), further, taken | set(also))

    return checked


@checks_arguments(f=_MEASURE_FUNCTION)
def concept_drift_measure(f):
    """Register a concept-drift measure, called with its arguments unchanged."""

    @functools.wraps(f)
    def wrapped_metric(*args, **kwargs):
        return DriftMeasure(name=f.__name__, value=f(*args, **kwargs))

    return _register(CONCEPT_DRIFT_MEASURES, wrapped_metric)


def measured_value(measure, result) -> DriftMeasure:
    """The result of a drift measure that a scan called, as ``DriftMeasure(name, value)``; refused with a
    ``TypeError`` naming the measure unless it is a pair of its name and a number, as the measures that
    `drift_measure` registers give it: a bare number, or an array that happens to hold two values, would fail
    or be read wrongly."""
    if isinstance(result, tuple) and len(result) == 2 and isinstance(result[0], str):
        return DriftMeasure(result[0], check_returned_number(result[1], "drift measure", measure))
    name = getattr(measure, "__name__", repr(measure))
    msg = (f"The drift measure {name} must give a pair of its name and its value, such as "
           f"DriftMeasure({name!r}, 0.1), as the measures that vaxo.drift_measure registers give it. It gave "
           f"{returned_text(result)} instead: register the measure with @vaxo.drift_measure, which makes the pair.")
    raise TypeError(msg)


@checks_arguments(**_HISTOGRAM_CHECKS)
def created_expected_new_histogram(
    expected_dist,
    new_dist,
    number_of_bins=None,
    bucket_type="bins",
    is_categorical=False,
    breakpoints=None,
    **kwargs,
):
    """Bin two samples into matching lists of bin fractions (see ``default_histogram_handler``)."""
    return default_histogram_handler(
        expected_dist,
        new_dist,
        number_of_bins=number_of_bins,
        bucket_type=bucket_type,
        is_categorical=is_categorical,
        breakpoints=breakpoints,
        **kwargs,
    )


def _numpy_sum_block() -> int:
    """The run length the kernels' sums follow to equal np.sum here and now (0: the whole array)."""
    return 0 if _NUMPY_SUMS_WHOLE else np.getbufsize()


def _fraction_arrays(expected_dist, new_dist):
    return (
        np.asarray(expected_dist, dtype=np.float64).ravel(),
        np.asarray(new_dist, dtype=np.float64).ravel(),
    )


def sub_psi(e_perc, a_perc):
    """Term of the population stability index for one bin, or element-wise for arrays.

    (e - a) * ln(e / a) of the expected fraction e and the new fraction a, with
    a fraction of exactly 0 replaced by 0.0001 first. The logarithm is
    NumPy's, so that the index is the same bin by bin and array-wise.
    """
    e_perc = np.where(np.asarray(e_perc) == 0, EMPTY_BIN_FRACTION, e_perc)
    a_perc = np.where(np.asarray(a_perc) == 0, EMPTY_BIN_FRACTION, a_perc)
    with np.errstate(divide="ignore", invalid="ignore"):
        term = (e_perc - a_perc) * np.log(e_perc / a_perc)
    return term[()]


# How the binned measures take their samples, for their docstrings.
_BINNED_SAMPLES = """
    Parameters
    ----------
    expected_dist, new_dist : sequence
        The expected (base) and the new sample of one column: lists, arrays or
        series of raw values, not bin fractions. Both are binned by the histogram
        handler of the expected sample's type (``default_histogram_handler`` unless
        one is registered), with the keywords below. A share is a count divided by
        the whole length of its sample: a missing value lies in no bin and is no
        category, but counts in that length.
    number_of_bins : int, optional
        Number of bins of continuous values; by default Sturges' rule over the
        length of both samples, at least 10. Computed edges come from the values
        that are not missing. The drift scans bin otherwise: evenly spaced bins
        from the smallest to the largest value present in both samples, as many
        of Scott's width 3.49 * sd / n ** (1/3) as that range holds (rounded up,
        at most 1,000), sd the standard deviation (ddof 0) of the values present
        and n the length of both samples, missing values included. To compute a
        scan's value, give its edges as ``breakpoints``. Edges are computed in
        floating point: a value on an edge in exact arithmetic can lie just below
        the computed edge and count in the bin below.
    bucket_type : {"bins", "quantiles"}
        "bins" (the default): equal-width bins between the smallest and the largest
        value of both samples; "quantiles": bins at evenly spaced percentiles of
        both samples together.
    is_categorical : bool
        Count each category (in order of first appearance, the expected sample
        first) instead of binning numbers.
    breakpoints : sequence of float, optional
        Bin edges in non-decreasing order, used as given instead of computed ones.

    Returns
    -------
    DriftMeasure(name, value); the value is None when a sample has no values.
"""


def psi_of_fractions(expected_dist, new_dist):
    """Population stability index of two lists of bin fractions; None for an empty one."""
    if len(expected_dist) == 0 or len(new_dist) == 0:
        return None
    expected, new = _fraction_arrays(expected_dist, new_dist)
    if len(new) < len(expected):
        msg = (
            f"psi needs a new fraction for each of the {len(expected)} expected bins, "
            f"got {len(new)}"
        )
        raise IndexError(msg)
    return np.sum(sub_psi(expected, new[: len(expected)]))


def jensen_shannon_of_fractions(expected_dist, new_dist):
    """Jensen-Shannon distance (natural logarithm) of two lists of bin fractions; None for an empty one."""
    if len(expected_dist) == 0 or len(new_dist) == 0:
        return None
    return _native.jensen_shannon(*_fraction_arrays(expected_dist, new_dist), _numpy_sum_block())


@drift_measure(autobin=True)
@checks_arguments(**_SAMPLES)
def psi(expected_dist, new_dist):
    """Population stability index of two samples: larger means more drift.

    The sum over the bins of (e - a) * ln(e / a), e and a being the shares of
    the expected and of the new sample in the bin; a share of 0 counts as 0.0001.
    """
    return psi_of_fractions(expected_dist, new_dist)


@drift_measure(autobin=True)
@checks_arguments(**_SAMPLES)
def jensen_shannon(expected_dist, new_dist):
    """Jensen-Shannon distance (natural logarithm) of two samples, as scipy's jensenshannon of
    their binned shares: 0 for equal shares, larger means more drift.
    """
    return jensen_shannon_of_fractions(expected_dist, new_dist)


for _measure in (psi, jensen_shannon):
    _measure.__doc__ += _BINNED_SAMPLES
del _measure

# The built-in binned measures and the functions of the two share lists behind them.
_OF_FRACTIONS = {psi: psi_of_fractions, jensen_shannon: jensen_shannon_of_fractions}


def of_fractions(measure):
    """The function of two lists of bin fractions behind a built-in binned measure (``psi``,
    ``jensen_shannon``), or None for any other measure."""
    return _OF_FRACTIONS.get(measure)


@drift_measure(pvalue=True)
@checks_arguments(**_SAMPLES)
def kolmogorov_smirnov(expected_dist, new_dist):
    """P-value of the two-sample Kolmogorov-Smirnov test of the raw samples of numbers.

    Missing values (None, NaN, pandas NA, NaT) are left out of both samples: the test
    compares the values present, and is NaN only when a sample has none. Texts are
    ordered alphabetically, as SciPy orders them, and labels that mix numbers and texts by
    their texts (as ``sorted_labels`` orders them); called directly on texts it gives an
    ``InputWarning``.
    """
    handler = get_calculation_handler("ks_2samp", type(expected_dist))
    if handler is not None:
        return handler(expected_dist, new_dist)[1]
    expected_dist, new_dist = sample_values(expected_dist, "expected_dist"), sample_values(new_dist, "new_dist")
    for values, name in ((expected_dist, "expected_dist"), (new_dist, "new_dist")):
        text = first_text(values)
        if text is not None:
            warn_input(_KS_OF_TEXTS.format(name=name, text=shown(text)))
            break
    expected_dist, new_dist = present_sample(expected_dist), present_sample(new_dist)
    if len(expected_dist) == 0 or len(new_dist) == 0:
        return np.float64(np.nan)  # no value to compare
    expected, new = ks_samples(expected_dist, new_dist)
    if expected is None:
        return ks_2samp(expected_dist, new_dist)[1]
    distance = _native.ks_statistic(expected, new)
    return ks_pvalue(distance, len(expected), len(new), expected, new)


def present_sample(values):
    """The sample without its missing values (None, NaN, pandas NA, NaT), in order; the sample
    itself when it holds none.

    A list stays a list and an array an array; a nullable pandas column of numbers or truth
    values becomes an array of its NumPy dtype, which holds the values present exactly.
    """
    if isinstance(values, pd.api.extensions.ExtensionArray):
        values = pd.Series(values)
    if isinstance(values, (pd.Series, pd.Index)):
        missing = missing_rows(values)
        kept = values[~missing] if missing.any() else values
        numpy_dtype = getattr(kept.dtype, "numpy_dtype", None)
        if isinstance(kept.dtype, pd.api.extensions.ExtensionDtype) and isinstance(numpy_dtype, np.dtype) \
                and numpy_dtype.kind in "biuf":
            return kept.to_numpy(dtype=numpy_dtype)
        return kept
    array = np.asarray(values, dtype=object) if isinstance(values, (list, tuple)) else np.asarray(values)
    if array.ndim != 1 or array.dtype.kind in "biuSU":
        return values
    missing = np.isnan(array) if array.dtype.kind == "f" else np.asarray(pd.isna(array), dtype=bool)
    if not missing.any():
        return values
    if isinstance(values, (list, tuple)):
        return [item for item, gone in zip(values, missing) if not gone]
    return array[~missing]


def ks_untestable(expected_dist, new_dist) -> bool:
    """Whether a sample holds no value for the Kolmogorov-Smirnov test (every value missing, or
    none at all): the test has no answer there."""
    return len(present_sample(expected_dist)) == 0 or len(present_sample(new_dist)) == 0


def ks_samples(expected_dist, new_dist, missing=False):
    """The two samples as float64 arrays that order and tie their values as they are: numbers
    as they are, texts as their codes in the order in which texts compare (see
    ``ordered_text_codes``), integers beyond float64's exact ones, date-times, dates, durations
    and periods as the ranks of their ticks, labels that cannot be compared with each other (integers
    beside texts) as their ranks in the order of ``sorted_labels``; (None, None) for values left
    to SciPy. With ``missing``, texts, times and labels may be missing (None, NaN, NaT), which
    become NaN."""
    expected, new = ks_numbers(expected_dist), ks_numbers(new_dist)
    if expected is not None and new is not None:
        return expected, new
    coded = ordered_text_codes(expected_dist, new_dist, missing=missing)
    if coded is None:
        if text_codes(expected_dist) is not None and text_codes(new_dist) is not None:
            return None, None  # texts alone, which SciPy orders: no labels of mixed types
        ranks = _exact_order_ranks(expected_dist, new_dist, missing)
        if ranks is not None:
            return ranks
        return _mixed_label_ranks(expected_dist, new_dist, missing)
    return tuple(np.where(codes >= 0, codes, np.nan) for codes in coded[0])


def _exact_order_ranks(expected_dist, new_dist, missing):
    """The samples as float64 ranks of their values in one order (missing ones NaN), for integers
    beyond what float64 holds exactly and for date-times, dates, durations or periods of one kind
    (one frequency; time zones by their instants), which SciPy orders as their integer ticks; None
    for any other samples."""
    keys = [_order_keys(sample) for sample in (expected_dist, new_dist)]
    if any(key is None for key in keys) or keys[0][0] != keys[1][0]:
        return None
    ticks = np.concatenate([keys[0][1], keys[1][1]])
    gone = np.concatenate([keys[0][2], keys[1][2]])
    if not missing and gone.any():
        return None
    ranks = np.full(len(ticks), np.nan)
    ranks[~gone] = np.unique(ticks[~gone], return_inverse=True)[1]
    return ranks[:len(keys[0][1])], ranks[len(keys[0][1]):]


def _order_keys(sample):
    """(what the values are, their int64 ticks in their order, the missing rows) of a sample of
    integers or of date-times, dates, durations or periods, or None."""
    if isinstance(sample, TextCodes):
        return None
    if isinstance(sample, (pd.Series, pd.Index)):
        values = sample.to_numpy() if isinstance(sample.dtype, np.dtype) else sample.array
    else:
        values = np.asarray(sample)
    if isinstance(values, np.ndarray) and values.ndim == 1 and values.dtype.kind in "iu":
        if not is_int_kind(values):
            return None
        return "integers", values.astype(np.int64), np.zeros(len(values), dtype=bool)
    if getattr(values, "ndim", 1) != 1:
        return None
    gone = np.asarray(pd.isna(values), dtype=bool)
    if isinstance(values, np.ndarray) and values.dtype == object:
        inferred = pd.api.types.infer_dtype(values, skipna=True)
        if inferred == "integer":
            ticks = np.zeros(len(values), dtype=np.int64)
            try:
                ticks[~gone] = values[~gone].astype(np.int64)
            except OverflowError:  # beyond int64
                return None
            return "integers", ticks, gone
        if inferred == "date":  # datetime.date objects, such as arrow's dates hold: by their day numbers
            ticks = np.zeros(len(values), dtype=np.int64)
            ticks[~gone] = [day.toordinal() for day in values[~gone]]
            return ("dates",), ticks, gone
        if inferred not in ("datetime", "datetime64", "timedelta", "timedelta64", "period"):
            return None
        try:
            values = pd.array(list(values[~gone]))
        except (TypeError, ValueError):  # frequencies or time zones that differ
            return None
        present = np.zeros(len(gone), dtype=np.int64)
    else:
        present = None
        if isinstance(values, np.ndarray) and values.dtype.kind in "mM":
            values = pd.array(values)
    return _time_keys(values, gone, present)


def _time_keys(values, gone, ticks=None):
    """``_order_keys`` of a pandas array of date-times, durations or periods: ticks of nanoseconds
    (in UTC for a time zone) or period ordinals, in ``ticks`` at the rows not ``gone`` when given."""
    dtype = values.dtype
    if isinstance(dtype, pd.PeriodDtype):
        what = ("periods", str(dtype))
    elif isinstance(dtype, pd.DatetimeTZDtype) or (isinstance(dtype, np.dtype) and dtype.kind in "mM"):
        what = ("durations",) if dtype.kind == "m" else ("date-times", isinstance(dtype, pd.DatetimeTZDtype))
        try:
            values = values.as_unit("ns")
        except (OverflowError, ValueError):  # beyond the nanoseconds' range
            return None
    else:
        return None
    found = np.asarray(values.asi8, dtype=np.int64)
    if ticks is None:
        return what, np.where(gone, 0, found), gone
    ticks[~gone] = found
    return what, ticks, gone


def _objects(sample) -> np.ndarray:
    """The sample's values as an object array; date-times and durations as pandas' Timestamps and Timedeltas,
    which equal and hash as the texts' parsed values do (NumPy turns nanoseconds into integers)."""
    if isinstance(sample, np.ndarray) and sample.dtype.kind in "mM":
        sample = pd.Index(sample)
    if isinstance(sample, (pd.Series, pd.Index)):
        return sample.to_numpy(dtype=object)
    return np.asarray(sample, dtype=object)


def _mixed_label_ranks(expected_dist, new_dist, missing):
    """The samples' labels as float64 ranks of their distinct labels in the order of
    ``sorted_labels`` (missing ones NaN), or (None, None) unless some labels cannot be compared
    with each other: SciPy orders labels that compare, and ranks tie and order them as it does."""
    arrays = [_objects(sample) for sample in (expected_dist, new_dist)]
    if any(array.ndim != 1 for array in arrays):
        return None, None
    try:
        codes, distinct = pd.factorize(np.concatenate(arrays))
    except TypeError:  # labels without a hash (lists)
        return None, None
    if not missing and codes.size and codes.min() < 0:
        return None, None
    try:
        sorted(distinct)
        return None, None
    except TypeError:
        pass
    rank = np.empty(len(distinct) + 1, dtype=np.float64)
    rank[label_order(distinct)] = np.arange(len(distinct))
    rank[-1] = np.nan  # code -1: a missing value
    ranks = rank[codes]
    return ranks[:len(arrays[0])], ranks[len(arrays[0]):]


def ks_numbers(values):
    """The values as a float64 array that orders and ties them as they are, or None.

    Numbers of a NumPy dtype qualify (integers only up to 2**53, which float64
    holds exactly); other values (texts, objects, nullable types) are left to SciPy.
    """
    if isinstance(values, (pd.Series, pd.Index)):
        if not isinstance(values.dtype, np.dtype):
            return None
        array = values.to_numpy()
    elif isinstance(values, TextCodes):
        return None
    else:
        array = np.asarray(values)
    if array.ndim != 1 or array.dtype.kind not in "biuf":
        return None
    if array.dtype.kind in "iu" and array.size and (
        array.min() < -_EXACT_INTEGER_LIMIT or array.max() > _EXACT_INTEGER_LIMIT
    ):
        return None
    return np.ascontiguousarray(array, dtype=np.float64)


def ks_pvalue(distance, n_expected, n_new, expected_dist, new_dist):
    """The p-value of ``ks_2samp(expected_dist, new_dist)`` from the samples' largest
    distribution distance and sizes.

    The compiled core gives it; an empty sample is handed to ``ks_2samp`` itself.
    """
    if min(n_expected, n_new) == 0:
        return ks_2samp(expected_dist, new_dist)[1]
    computed = _native.ks_pvalue(float(distance), n_expected, n_new)
    return _ks_pvalue_of(computed, distance, n_expected, n_new, expected_dist, new_dist)


# Said once per scan in place of SciPy's own warning, which names neither the test nor the value taken.
KS_SWITCHED_WARNING = (
    "SciPy's exact Kolmogorov-Smirnov p-value fails for samples whose statistic is this small (its exact sum "
    "passes 1): their p-value is that of the asymptotic distribution, as scipy.stats.ks_2samp switches to "
    "method='asymp' for them."
)


# SciPy's switched p-values by (statistic, sample sizes), on which alone they depend: the trees
# measure many sides of the same sizes and statistic. Numbers only; emptied when full.
_SWITCHED_PVALUES = {}
_SWITCHED_PVALUES_KEPT = 4096
_SCIPY_WARNINGS_HUSHED = threading.Lock()


def _switched_ks_pvalue(distance, n_expected, n_new, expected_dist, new_dist):
    """SciPy's p-value where its exact method fails and it switches to the asymptotic one, with the
    switch said in vaxo's words; kept by the samples' statistic and sizes."""
    key = (float(distance), n_expected, n_new)
    value = _SWITCHED_PVALUES.get(key)
    if value is None:
        # The filters are the process's: one thread at a time changes and restores them.
        with _SCIPY_WARNINGS_HUSHED, warnings.catch_warnings():
            warnings.filterwarnings("ignore", "ks_2samp: Exact calculation unsuccessful", RuntimeWarning)
            value = ks_2samp(expected_dist, new_dist)[1]
        if len(_SWITCHED_PVALUES) >= _SWITCHED_PVALUES_KEPT:
            _SWITCHED_PVALUES.clear()
        _SWITCHED_PVALUES[key] = value
    warn_input(KS_SWITCHED_WARNING, in_scans=True, once_per_run=True, category=RuntimeWarning)
    return value


def _ks_pvalue_of(computed, distance, n_expected, n_new, expected_dist, new_dist):
    """SciPy's p-value from the core's (p-value, agreement): the core's value where it is SciPy's,
    else SciPy's own (``ks_2samp`` where it warns, ``kstwo`` where its BLAS or NumPy's exp and
    power decide)."""
    value, agreement = computed
    if agreement == _KS_EXACT:
        return np.float64(value)
    if agreement == _KS_SWITCHED:
        return _switched_ks_pvalue(distance, n_expected, n_new, expected_dist, new_dist)
    m, n = sorted([float(n_expected), float(n_new)], reverse=True)
    en = m * n / (m + n)
    return np.clip(kstwo.sf(distance, np.round(en)), 0, 1)


@concept_drift_measure
@checks_arguments(**_DISTRIBUTIONS)
def earth_mover_distance(expected_dist, new_dist):
    """First Wasserstein distance of the two samples of numbers.

    SciPy's ``wasserstein_distance`` with its terms |U(x) - V(x)| * (next x - x), over the merged
    sorted values, summed exactly (``math.fsum``): SciPy adds them with BLAS's dot product, whose
    order of adding, and so the last bits of the distance, depends on the BLAS build and on the
    processor. Missing or infinite values are left to SciPy's function.
    """
    u = float_values(expected_dist, "expected_dist")
    v = float_values(new_dist, "new_dist")
    if not (np.isfinite(u).all() and np.isfinite(v).all()):
        return wasserstein_distance(u, v)
    u, v = np.sort(u), np.sort(v)
    merged = np.sort(np.concatenate((u, v)), kind="mergesort")
    u_cdf = np.searchsorted(u, merged[:-1], "right") / u.size
    v_cdf = np.searchsorted(v, merged[:-1], "right") / v.size
    return np.float64(math.fsum(np.abs(u_cdf - v_cdf) * np.diff(merged)))


@concept_drift_measure
@checks_arguments(**_DISTRIBUTIONS)
def jensen_shannon_distance(expected_dist, new_dist):
    """Jensen-Shannon distance (natural logarithm) of two distributions over the same outcomes."""
    return jensenshannon(*_distributions(expected_dist, new_dist))


@concept_drift_measure
@checks_arguments(**_DISTRIBUTIONS)
def kl_divergence(expected_dist, new_dist):
    """Kullback-Leibler divergence of the expected from the new distribution over the same outcomes."""
    return entropy(*_distributions(expected_dist, new_dist))


def _distributions(expected_dist, new_dist):
    """The two distributions as float64 arrays; refused unless they are equally long (an entry per outcome)."""
    check_same_length(expected_dist, new_dist, "expected_dist", "new_dist")
    return float_values(expected_dist, "expected_dist"), float_values(new_dist, "new_dist")


# The built-in measures that are distances: none of their values lies below 0.
_DISTANCES = (psi, jensen_shannon, earth_mover_distance, jensen_shannon_distance)
# The built-in concept drift measures, whose values are SciPy's and NumPy's np.float64.
_CONCEPT_DISTANCES = (earth_mover_distance, jensen_shannon_distance, kl_divergence)


def value_range(measure):
    """(lowest, highest) value that ``measure`` can take, NaN aside: (0, 1) for a p-value, (0, inf) for
    a built-in distance; None for a measure of unknown range (one the user registered)."""
    if is_pvalue(measure):
        return 0.0, 1.0
    if any(measure is distance for distance in _DISTANCES):
        return 0.0, math.inf
    return None


def score_type(measure) -> type:
    """The type of the values that ``measure`` gives: np.float64 for ``psi``, ``kolmogorov_smirnov`` and the
    built-in concept drift measures, a Python float for ``jensen_shannon`` and taken as one for a measure the
    user registered. A tree's threshold compares with such values as NumPy compares this type with it."""
    if any(measure is known for known in (psi, kolmogorov_smirnov, *_CONCEPT_DISTANCES)):
        return np.float64
    return float
