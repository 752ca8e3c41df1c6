"""The exploratory scan's two-sample test for a categorical target: the Hellinger distance.

Users reach these functions through ``vaxo.pipelines.eda_pipeline``; they live
here, beside the trees' other helpers, so that the exploratory tree can tell
the built-in test apart without importing the pipelines.

``hellinger_distance(dist1, dist2)`` has the result shape of
``scipy.stats.ks_2samp``: a pair (distance, p-value). The distance is the
Hellinger distance of the two samples' value frequencies, from 0 (the same
frequencies) to 1 (no value in common); larger is further apart. The p-value
is the share of 1,000 distances between the longer sample and random subsets
of it of the shorter sample's size that reach the distance, a whole number of
thousandths; smaller is more significant.

The subsets are drawn from NumPy's process-wide generator with
``numpy.random.shuffle``, so ``numpy.random.seed`` makes the p-values repeat.
For the built-in distance the shuffles run in the compiled core, which draws
the very numbers NumPy would and leaves the generator where NumPy would,
holding the generator's lock meanwhile. ``hellinger_tests`` runs many tests
of one sample's parts at once, on the cores free, with the results and the
generator of those tests run one after the other.
Values are told apart by equality; a missing value counts as one more value.
"""
import contextlib
import math

import numpy as np
import pandas as pd

from vaxo import _native
from vaxo._validation import checks_arguments, function_check, number_check, sample_check

__all__ = ["calculate_hellinger_distance", "calculate_subset_distance_dist", "hellinger_distance",
           "hellinger_tests"]

_SQRT2 = np.sqrt(2)
# Draws of a test's null distribution.
_NULL_DRAWS = 1000
_SAMPLE = sample_check()


def _value_codes(values):
    """Codes of the values in order of first appearance (a missing value one of them), and
    the number of distinct values."""
    codes, uniques = pd.factorize(np.asarray(values), use_na_sentinel=False)
    return codes, len(uniques)


@checks_arguments(dist1=_SAMPLE, dist2=_SAMPLE)
def calculate_hellinger_distance(dist1, dist2):
    """The Hellinger distance of the value frequencies of two samples.

    sqrt(sum over the values of (sqrt(p) - sqrt(q))^2) / sqrt(2), with p and q
    a value's frequency in ``dist1`` and in ``dist2``. Two empty samples are at
    distance 0.0; an empty sample beside a non-empty one raises
    ZeroDivisionError.
    """
    n1, n2 = len(dist1), len(dist2)
    if (n1 == 0) != (n2 == 0):
        raise ZeroDivisionError("division by zero")
    codes, n_values = _value_codes(np.concatenate([np.asarray(dist1), np.asarray(dist2)]))
    counts1 = np.bincount(codes[:n1], minlength=n_values).astype(np.int64)
    counts2 = np.bincount(codes[n1:], minlength=n_values).astype(np.int64)
    return _native.hellinger_distance(counts1, n1, counts2, n2)


@contextlib.contextmanager
def _global_mt19937():
    """The bit generator of NumPy's process-wide generator, its lock held, when it is an MT19937;
    else None (the caller shuffles with ``numpy.random.shuffle`` instead).

    Holding the lock keeps the draws of other threads before or after the compiled shuffles, not
    in between. The state is read and written through the bit generator's ``state`` property,
    which takes no lock (NumPy's lock is a plain Lock before 2.4 and re-entrant since, and only
    ``RandomState.get_state``/``set_state`` take it since 2.4), so the same code holds on any
    NumPy.
    """
    bit_generator = np.random.get_bit_generator()
    if not isinstance(bit_generator, np.random.MT19937):
        yield None
        return
    with bit_generator.lock:
        yield bit_generator


def _draw_compiled(bit_generator, draw):
    """``draw(key, pos)`` from the generator's MT19937 state: a tuple of results that ends in the
    state (key, pos) the draws leave, where the generator is put. Returns the other results."""
    state = bit_generator.state
    *results, key, pos = draw(np.ascontiguousarray(state["state"]["key"], dtype=np.uint32),
                              int(state["state"]["pos"]))
    bit_generator.state = {"bit_generator": state["bit_generator"], "state": {"key": key, "pos": pos}}
    return results


@checks_arguments(parent_dist=_SAMPLE, dist2=_SAMPLE,
                  distance_statistic=function_check("a distance function of two samples",
                                                    "calculate_hellinger_distance"),
                  num_samples=number_check("a whole number of at least 0, the draws of the null distribution",
                                           minimum=0, whole=True))
def calculate_subset_distance_dist(parent_dist, dist2, distance_statistic, num_samples=1000):
    """The null distribution: ``num_samples`` distances between the longer sample and random
    subsets of it of the shorter sample's size.

    A mask whose first entries (as many as the shorter sample has values) are
    set is shuffled in place with ``numpy.random.shuffle`` before every draw,
    never reset; a draw's subset keeps the longer sample's values under the set
    flags, in order, and its entry is ``distance_statistic(longer, subset)``.
    On equal lengths ``dist2`` is the longer sample.
    """
    if len(parent_dist) > len(dist2):
        parent, child = parent_dist, dist2
    else:
        parent, child = dist2, parent_dist
    n_parent, n_child = len(parent), len(child)
    if distance_statistic is calculate_hellinger_distance:
        codes, n_values = _value_codes(parent)
        draws = num_samples
        if n_child == 0 < n_parent:
            draws = min(num_samples, 1)  # the first draw's distance fails
        codes = np.ascontiguousarray(codes, dtype=np.int32)
        with _global_mt19937() as bit_generator:
            if bit_generator is not None:
                null, = _draw_compiled(bit_generator, lambda key, pos: _native.hellinger_subset_null(
                    codes, n_values, n_child, draws, key, pos))
                if n_child == 0 < n_parent and num_samples > 0:
                    raise ZeroDivisionError("division by zero")
                return null
    null = np.empty(num_samples, dtype=np.float64)
    mask = [True] * n_child + [False] * (n_parent - n_child)
    for i in range(num_samples):
        np.random.shuffle(mask)
        null[i] = distance_statistic(parent, parent[mask])
    return null


def hellinger_tests(values, pairs, exact_up_to=None):
    """``hellinger_distance(values[first], values[second])`` for each pair (first, second) of
    boolean masks over ``values``, as those calls one after the other give them and leave the
    generator.

    A test's draws start where the test before it ends, and that place depends
    on the tests' sizes alone: the compiled core finds each start in one pass
    over the generator's numbers and runs the tests in parallel from there. A
    pair with exactly one empty sample raises ZeroDivisionError at its turn.

    With ``exact_up_to`` (a p-value), only p-values up to it are exact: a test
    whose p-value is above it stops shuffling once that is certain and reports
    the smallest share of the draws above ``exact_up_to``. Either way the
    generator ends where all the draws leave it, and a p-value compares with
    ``exact_up_to`` as the exact one does.
    """
    values = np.asarray(values)
    pairs = [(np.ascontiguousarray(first, dtype=bool), np.ascontiguousarray(second, dtype=bool))
             for first, second in pairs]
    for k, (first, second) in enumerate(pairs):
        if len(first) != len(values) or len(second) != len(values):
            msg = (f"The masks of pair {k} must hold one flag per value ({len(values)}). "
                   f"Got {len(first)} and {len(second)} flags instead.")
            raise ValueError(msg)
        if first.any() != second.any():
            done = _tests_in_turn(values, pairs[:k], exact_up_to)
            hellinger_distance(values[first], values[second])  # raises ZeroDivisionError
            return done
    return _tests_in_turn(values, pairs, exact_up_to)


def _reach_limit(exact_up_to):
    """The largest reach whose p-value is at most ``exact_up_to`` (-1: every reach counts);
    a p-value below every share gets 0, so that no p-value at or under it is ever bounded.

    Any real number counts as its nearest float: no share lies strictly between the two,
    so the limit is the same or one higher, and every p-value still compares with the
    number as the exact one does."""
    if exact_up_to is None:
        return -1
    exact_up_to = float(exact_up_to)
    if math.isnan(exact_up_to):
        return -1
    shares = np.arange(_NULL_DRAWS + 1) / _NULL_DRAWS
    within = int(np.count_nonzero(shares <= exact_up_to))
    return max(within - 1, 0) if within <= _NULL_DRAWS else -1


class PartTests:
    """Hellinger tests of a sample (``values``) against parts of it given by boolean masks:
    each part's distance at once, the p-values drawn together later (``run``), as the tests
    one after the other in the order asked would draw them."""

    def __init__(self, values):
        self.values = values
        self._codes, self._n_values = _value_codes(values)
        self._counts = self._counted(self._codes)
        self._everything = np.ones(len(self._codes), dtype=bool)
        self._parts = []

    def _counted(self, codes):
        return np.bincount(codes, minlength=self._n_values).astype(np.int64)

    def distance(self, mask):
        """``calculate_hellinger_distance(values, values[mask])``: the classes of both are
        those of the whole sample, in the order they first appear in it."""
        part = self._codes[mask]
        return _native.hellinger_distance(self._counts, len(self._codes), self._counted(part),
                                          len(part))

    def defer(self, mask):
        """Asks for the p-value of the part's test, drawn by the next ``run``."""
        self._parts.append(np.ascontiguousarray(mask, dtype=bool))

    def run(self):
        """The p-values of the deferred tests, in the order asked, and forgets them."""
        parts, self._parts = self._parts, []
        return [pvalue for _, pvalue in
                hellinger_tests(self.values, [(self._everything, part) for part in parts])]


def _tests_in_turn(values, pairs, exact_up_to=None):
    if not pairs:
        return []
    codes, n_values = _value_codes(values)
    limit = _reach_limit(exact_up_to)
    bounded = {} if limit == -1 else {"reach_limit": limit}
    codes = np.ascontiguousarray(codes, dtype=np.int32)
    firsts, seconds = [first for first, _ in pairs], [second for _, second in pairs]
    with _global_mt19937() as bit_generator:
        if bit_generator is not None:
            distances, reached = _draw_compiled(bit_generator, lambda key, pos: _native.hellinger_tests(
                codes, n_values, firsts, seconds, _NULL_DRAWS, key, pos, **bounded))
            return [(float(distance), int(count) / _NULL_DRAWS)
                    for distance, count in zip(distances, reached)]
    return [hellinger_distance(values[first], values[second]) for first, second in pairs]


@checks_arguments(dist1=_SAMPLE, dist2=_SAMPLE)
def hellinger_distance(dist1, dist2):
    """The pair (distance, p-value) of the Hellinger test of two samples.

    The p-value is the share of the null distribution's 1,000 entries that
    are at least the distance; identical samples give (0.0, 1.0).
    """
    distance = calculate_hellinger_distance(dist1, dist2)
    null = calculate_subset_distance_dist(dist1, dist2, calculate_hellinger_distance, _NULL_DRAWS)
    return distance, int(np.count_nonzero(null >= distance)) / len(null)
