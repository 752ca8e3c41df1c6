"""The Hellinger test of the exploratory scan: distance, null distribution and p-value, the
compiled shuffles against NumPy's own on the same seed, and many tests run at once against the
same tests run one after the other."""
import threading
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pandas as pd
import pytest

from tests.reference.trees import hellinger, hellinger_test
from vaxo import _native
from vaxo.algorithms._hellinger import PartTests, hellinger_tests
from vaxo.pipelines.eda_pipeline import (
    _SQRT2,
    calculate_hellinger_distance,
    calculate_subset_distance_dist,
    hellinger_distance,
)

HALF = np.sqrt(1 - 1 / np.sqrt(2))


def test_sqrt2():
    assert _SQRT2 == 1.4142135623730951


@pytest.mark.parametrize(
    "dist1, dist2, distance, pvalue",
    [
        (list("aabb"), list("aa"), HALF, None),
        (list("ab"), list("a"), HALF, 1.0),  # every subset is as far as the sample
        (list("ab"), list("cd"), 1.0, 0.0),
        (list("ab"), list("aa"), HALF, 0.0),  # equal lengths: every subset is the parent
        (list("abc"), list("abc"), 0.0, 1.0),
        ([], [], 0.0, 1.0),
    ],
)
def test_values(dist1, dist2, distance, pvalue):
    found = hellinger_distance(np.array(dist1, dtype=object), np.array(dist2, dtype=object))
    assert found[0] == pytest.approx(distance, abs=1e-15)
    if pvalue is not None:
        assert found[1] == pvalue


def test_a_share_of_one_in_four():
    np.random.seed(0)
    distance, pvalue = hellinger_distance(np.array(list("aaab")), np.array(["b"]))
    assert distance == pytest.approx(np.sqrt(0.5), abs=1e-15)
    assert 0.2 < pvalue < 0.3 and pvalue * 1000 == int(pvalue * 1000)


def test_an_empty_sample_beside_another_raises():
    with pytest.raises(ZeroDivisionError):
        hellinger_distance(np.array(["a", "b"]), np.array([], dtype=object))
    with pytest.raises(ZeroDivisionError):
        calculate_subset_distance_dist(np.array(["a"]), np.array([]), calculate_hellinger_distance)


def test_swapped_samples_give_the_same_test():
    rng = np.random.default_rng(1)
    a, b = rng.choice(list("xyz"), 40), rng.choice(list("xyzw"), 15)
    np.random.seed(4)
    first = hellinger_distance(a, b)
    np.random.seed(4)
    assert hellinger_distance(b, a) == first


@pytest.mark.parametrize("seed", range(6))
def test_distance_equals_the_written_out_sum(seed):
    rng = np.random.default_rng(seed)
    a = rng.choice([1, 2, 3, "x", 4.5], rng.integers(1, 300))
    b = rng.choice([1, 2, "x", 7], rng.integers(1, 300))
    assert calculate_hellinger_distance(pd.Series(a), b) == hellinger(list(a), list(b))
    assert calculate_hellinger_distance(a, b) == calculate_hellinger_distance(b, a)


@pytest.mark.parametrize("n_parent, n_child, classes", [
    (1, 1, 1), (2, 1, 2), (64, 10, 2), (65, 64, 3), (130, 1, 5), (1000, 300, 4),
    (5000, 2500, 40), (20000, 7000, 2), (2 ** 17 + 40, 50000, 3),
])
def test_shuffles_are_numpys_own(n_parent, n_child, classes):
    # The compiled shuffles draw NumPy's numbers: the null distribution equals the one that
    # numpy.random.shuffle of a list gives, and the generator ends where NumPy's ends.
    rng = np.random.default_rng(n_parent)
    parent = rng.integers(0, classes, n_parent)
    child = parent[:n_child]
    draws = 40 if n_parent < 10000 else 3

    def statistic(p, s):
        return calculate_hellinger_distance(p, s)

    np.random.seed(11)
    np.random.random(5)  # a position inside the key
    expected = calculate_subset_distance_dist(parent, child, statistic, draws)
    after = np.random.get_state()
    np.random.seed(11)
    np.random.random(5)
    found = calculate_subset_distance_dist(parent, child, calculate_hellinger_distance, draws)
    state = np.random.get_state()
    assert found.tolist() == expected.tolist()
    assert np.array_equal(state[1], after[1]) and state[2] == after[2]


@pytest.mark.parametrize("threads", [1, 2, 4])
def test_threads_share_the_work_alike(threads):
    parent = np.random.default_rng(2).integers(0, 3, 70000).astype(np.int32)
    state = np.random.RandomState(5).get_state()
    null = _native.hellinger_subset_null(parent, 3, 20000, 4, state[1], state[2], 1)
    assert _native.hellinger_subset_null(parent, 3, 20000, 4, state[1], state[2],
                                         threads)[0].tolist() == null[0].tolist()


def test_tests_of_several_threads_draw_one_after_the_other():
    # Two threads run the same test from one seed: each must take its draws whole, so the
    # generator ends where two tests in a row leave it and the p-values are the serial ones.
    rng = np.random.default_rng(3)
    parent = rng.choice(list("abc"), 200000)
    child = parent[:50000]
    np.random.seed(8)
    serial = [hellinger_distance(parent, child) for _ in range(2)]
    after = np.random.get_state()
    np.random.seed(8)
    start, found = threading.Barrier(2), []

    def run():
        start.wait()
        found.append(hellinger_distance(parent, child))

    workers = [threading.Thread(target=run) for _ in range(2)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join(timeout=600)  # a guard against a deadlock, not a measure of speed
    assert not any(worker.is_alive() for worker in workers), "the draws must not deadlock"
    assert sorted(found) == sorted(serial)
    state = np.random.get_state()
    assert np.array_equal(state[1], after[1]) and state[2] == after[2]


@pytest.mark.parametrize("seed", range(4))
def test_p_values_equal_the_written_out_test(seed):
    rng = np.random.default_rng(seed)
    a = rng.choice(list("pqr"), 150, p=[0.5, 0.3, 0.2])
    b = rng.choice(list("pqr"), rng.integers(5, 60), p=[0.3, 0.4, 0.3])
    np.random.seed(seed)
    expected = hellinger_test(list(a), list(b))
    np.random.seed(seed)
    assert hellinger_distance(a, b) == expected


def test_the_binding_refuses_bad_states():
    classes = np.zeros(4, np.int32)
    key = np.zeros(624, np.uint32)
    with pytest.raises(ValueError, match="624 words"):
        _native.hellinger_subset_null(classes, 1, 2, 1, key[:10], 0)
    with pytest.raises(ValueError, match="from 0 to 624"):
        _native.hellinger_subset_null(classes, 1, 2, 1, key, 625)
    # Large enough for the drawing thread: refused before it starts.
    many = np.zeros(100000, np.int32)
    for pos in (-1, 625):
        with pytest.raises(ValueError, match="from 0 to 624"):
            _native.hellinger_subset_null(many, 1, 500, 3, key, pos, 2)
    with pytest.raises(ValueError, match="cannot hold"):
        _native.hellinger_subset_null(classes, 1, 5, 1, key, 0)
    with pytest.raises(ValueError, match="outside"):
        _native.hellinger_subset_null(classes + 3, 1, 2, 1, key, 0)


# --- many tests at once ---------------------------------------------------------------------


def part_pairs(n, seed, count=9):
    """Pairs of masks over n values: parts of the whole, nested parts either way round, equal
    parts, and two empty ones."""
    rng = np.random.default_rng(seed)
    pairs = []
    for t in range(count):
        first = np.ones(n, bool) if t % 3 == 0 else rng.random(n) < rng.uniform(0.2, 1)
        second = first & (rng.random(n) < rng.uniform(0.05, 1))
        first[t % n] = second[t % n] = True
        if t % 4 == 1:
            first, second = second, first
        if t == 5:
            second = first.copy()
        pairs.append((first, second))
    pairs.append((np.zeros(n, bool), np.zeros(n, bool)))
    return pairs


def values_of(n, seed):
    rng = np.random.default_rng(seed)
    return rng.choice(np.array(["p", "q", 3, 2.5, None, np.nan], dtype=object), n,
                      p=[0.4, 0.3, 0.1, 0.1, 0.05, 0.05])


def state_after(run):
    np.random.seed(17)
    np.random.random(3)  # a position inside the key
    found = run()
    state = np.random.get_state()
    return found, state[1].tolist(), state[2]


# The sizes cross the shuffles' mask boundaries and the compiled walk's block sizes.
@pytest.mark.parametrize("n", [1, 2, 63, 129, 700, 4097])
def test_tests_at_once_are_the_tests_in_turn(n):
    values, pairs = values_of(n, n), part_pairs(n, n)
    in_turn = state_after(lambda: [hellinger_distance(values[a], values[b]) for a, b in pairs])
    at_once = state_after(lambda: hellinger_tests(pd.Series(values), pairs))
    assert at_once == in_turn


@pytest.mark.parametrize("threads", [1, 2, 3, 8])
def test_tests_run_alike_on_any_number_of_threads(threads):
    # Large parents, few draws: the walk over the generator's numbers crosses 2^16 and 2^17.
    rng = np.random.default_rng(4)
    n = 2 ** 17 + 5
    classes = rng.integers(0, 3, n).astype(np.int32)
    pairs = [(np.ones(n, bool), rng.random(n) < share) for share in (0.5, 0.999, 0.1, 0.7, 0.3)]
    pairs[2] = (rng.random(n) < 0.4, pairs[2][1])
    state = np.random.RandomState(5).get_state()

    def run(k):
        return _native.hellinger_tests(classes, 3, [a for a, _ in pairs], [b for _, b in pairs],
                                       3, state[1], state[2], k)

    def listed(found):
        return [x.tolist() if isinstance(x, np.ndarray) else x for x in found]

    expected = listed(run(1))
    assert listed(run(threads)) == expected
    # And the tests are the single tests, one after the other.
    key, pos, distances, reached = state[1], state[2], [], []
    for first, second in pairs:
        distances.append(calculate_hellinger_distance(classes[first], classes[second]))
        parent, child = (first, second) if first.sum() > second.sum() else (second, first)
        codes, uniques = pd.factorize(classes[parent])
        null, key, pos = _native.hellinger_subset_null(codes.astype(np.int32), len(uniques),
                                                       int(child.sum()), 3, key, pos, 1)
        reached.append(int(np.count_nonzero(null >= distances[-1])))
    assert expected == [distances, reached, key.tolist(), pos]


def test_a_test_with_one_empty_sample_raises_at_its_turn():
    values = values_of(300, 2)
    pairs = part_pairs(300, 2, 4)
    pairs.insert(2, (np.ones(300, bool), np.zeros(300, bool)))

    def in_turn():
        found = []
        try:
            for a, b in pairs:
                found.append(hellinger_distance(values[a], values[b]))
        except ZeroDivisionError:
            return found
        raise AssertionError("no ZeroDivisionError")

    def at_once():
        with pytest.raises(ZeroDivisionError):
            hellinger_tests(values, pairs)
        return None

    expected = state_after(in_turn)
    assert state_after(at_once)[1:] == expected[1:]
    assert len(expected[0]) == 2


@pytest.mark.filterwarnings("ignore:get_state and legacy")
def test_tests_at_once_draw_from_another_generator_in_turn():
    values, pairs = values_of(200, 3), part_pairs(200, 3, 4)
    original = np.random.get_bit_generator()
    try:
        found = []
        for run in (lambda: [hellinger_distance(values[a], values[b]) for a, b in pairs],
                    lambda: hellinger_tests(values, pairs)):
            np.random.set_bit_generator(np.random.PCG64(9))
            found.append((run(), np.random.get_bit_generator().state))
    finally:
        np.random.set_bit_generator(original)
    assert found[0] == found[1]


def test_part_tests_wait_for_their_run():
    values = values_of(500, 6)
    parts = [pair[1] for pair in part_pairs(500, 6, 5)[:-1]]
    np.random.seed(2)
    expected = [hellinger_distance(values, values[part]) for part in parts]
    np.random.seed(2)
    tests = PartTests(values)
    distances = []
    for part in parts:
        distances.append(tests.distance(part))
        tests.defer(part)
    assert distances == [distance for distance, _ in expected]
    assert tests.run() == [pvalue for _, pvalue in expected] and tests.run() == []


@pytest.mark.parametrize("first, message, error", [
    ([np.ones(4, np.int8)], "must be a C-contiguous array of booleans", TypeError),
    ([np.ones(8, bool)[::2]], "must be a C-contiguous array of booleans", TypeError),
    ([np.ones(3, bool)], r"one value per row \(4\)", ValueError),
    ([np.ones(4, bool), np.ones(4, bool)], "the same length", ValueError),
])
def test_the_tests_binding_refuses_bad_masks(first, message, error):
    with pytest.raises(error, match=message):
        _native.hellinger_tests(np.zeros(4, np.int32), 1, first, [np.ones(4, bool)], 10,
                                np.zeros(624, np.uint32), 0)


def test_the_tests_binding_refuses_bad_classes_and_states():
    flags = [np.ones(4, bool)]
    key = np.zeros(624, np.uint32)
    with pytest.raises(ValueError, match="outside 0 .. 2 - 1"):
        _native.hellinger_tests(np.array([0, 1, 2, 0], np.int32), 2, flags, flags, 1, key, 0)
    with pytest.raises(ValueError, match="from 0 to 624"):
        _native.hellinger_tests(np.zeros(4, np.int32), 1, flags, flags, 1, key, 625)
    with pytest.raises(ValueError, match="empty sample"):
        _native.hellinger_tests(np.zeros(4, np.int32), 1, flags, [np.zeros(4, bool)], 1, key, 0)
    with pytest.raises(ValueError, match="one flag per value"):
        hellinger_tests(np.zeros(4), [(np.ones(4, bool), np.ones(5, bool))])


# --- p-values exact up to a threshold ------------------------------------------------------


# Thresholds inside the shares, on one, outside them on either side, and NaN (every p-value exact);
# real numbers of other types too, as the exploratory pipeline takes them.
@pytest.mark.parametrize("threshold, limit", [
    (0.05, 50), (0.3, 300), (0.0, 0), (0.0495, 49), (-0.1, 0), (1.0, -1), (2.0, -1), (np.nan, -1),
    (Fraction(1, 20), 50), (Fraction(1, 3), 333), (Decimal("0.05"), 50), (np.float32(0.05), 50), (1, -1),
])
def test_p_values_exact_up_to_a_threshold_compare_alike_and_keep_the_draws(threshold, limit):
    values, pairs = values_of(700, 8), part_pairs(700, 8, 12)
    exact, key, pos = state_after(lambda: hellinger_tests(values, pairs))
    bounded = state_after(lambda: hellinger_tests(values, pairs, exact_up_to=threshold))
    above = (limit + 1) / 1000
    assert bounded[1:] == (key, pos)
    assert [distance for distance, _ in bounded[0]] == [distance for distance, _ in exact]
    for (_, found), (_, pvalue) in zip(bounded[0], exact):
        assert found == (pvalue if limit == -1 or pvalue * 1000 <= limit else above)
        assert (found > threshold) == (pvalue > threshold)
    assert len({pvalue for _, pvalue in exact}) > 3  # p-values on both sides of most thresholds


@pytest.mark.parametrize("threads", [1, 2, 3, 8])
@pytest.mark.parametrize("limit", [0, 7, 400])
def test_a_reach_limit_stops_the_counts_alone(threads, limit):
    # Parents across the shuffles' chunks of partners; several threads walk or pipe the draws.
    rng = np.random.default_rng(limit)
    n = 3000
    classes = rng.integers(0, 3, n).astype(np.int32)
    pairs = [(np.ones(n, bool), rng.random(n) < share) for share in (0.5, 0.02, 0.9, 0.3)]
    pairs[1] = (rng.random(n) < 0.6, pairs[1][1])
    state = np.random.RandomState(3).get_state()

    def run(**bound):
        return _native.hellinger_tests(classes, 3, [a for a, _ in pairs], [b for _, b in pairs],
                                       900, state[1], state[2], threads, **bound)

    distances, reached, key, pos = run()
    found = run(reach_limit=limit)
    np.testing.assert_array_equal(found[0], distances)
    np.testing.assert_array_equal(found[1], np.minimum(reached, limit + 1))
    np.testing.assert_array_equal(found[2], key)
    assert found[3] == pos
    assert (reached > limit).any()  # some test stops early


def test_the_tests_binding_refuses_a_negative_reach_limit():
    flags = [np.ones(4, bool)]
    with pytest.raises(ValueError, match="reach_limit"):
        _native.hellinger_tests(np.zeros(4, np.int32), 1, flags, flags, 1, np.zeros(624, np.uint32), 0,
                                reach_limit=-2)
