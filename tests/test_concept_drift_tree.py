"""The concept-drift segment tree: conditional distributions, its node and split scores, and
the whole tree against the plain transcription of tests/reference/trees.py."""
import logging
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pandas as pd
import pytest

from tests.reference import trees as reference
from tests.test_frame_tree_kinds import assert_same_tree
from vaxo import _native
from vaxo.algorithms import VaxoConceptDriftDecisionTree, _split_engine
from vaxo.algorithms.abstract_decision_tree import TreeNode
from vaxo.drift_measures import (
    DriftMeasure,
    earth_mover_distance,
    jensen_shannon_distance,
    kl_divergence,
)


def tree(x, y, score_feature="f", target_feature="t", **kwargs):
    kwargs.setdefault("categorical", ["k"])
    kwargs.setdefault("continuous", ["f"])
    return VaxoConceptDriftDecisionTree(x, y, score_feature, target_feature, **kwargs)


def root_of(t):
    return TreeNode._from_rows(np.arange(len(t.x)), len(t.x), np.arange(len(t.y)), len(t.y))


SMALL = pd.DataFrame({"f": [1.0, 2.0, 3.0], "t": [0, 1, 0], "k": ["a", "b", "a"]})


def test_construction_defaults_and_pooled_values():
    y = pd.DataFrame({"k": ["b", "a"], "t": [1, 1], "f": [4.0, 5.0]})  # columns in another order
    t = VaxoConceptDriftDecisionTree(SMALL, y, "f", "t")
    assert t.measure is kl_divergence and t.number_of_bins == 10
    assert (t.maximize, t.threshold, t.min_samples, t.max_depth, t.find_most_granular) == (
        True, 0.5, 2, -1, False)
    assert t.disjoint_mask is True
    assert t._feature_values_all.tolist() == [1.0, 2.0, 3.0, 4.0, 5.0]
    assert t._target_values_all.tolist() == [0, 1, 0, 1, 1]
    assert t.get_title() == "Concept Drift for feature f RCA Decision Tree"


def _mixed_frames():
    # A text column makes the frames' arrays hold their columns in their own types.
    rng = np.random.default_rng(8)
    frames = []
    for rows in (300, 240):
        r = np.round(rng.normal(size=rows), 1)
        r[rng.random(rows) < 0.4] = -0.0
        r[rng.random(rows) < 0.1] = np.nan
        frames.append(pd.DataFrame({"r": r, "k": rng.integers(-2, 5, rows),
                                    "w": rng.choice(["x", "y"], rows).astype(object), "t": rng.integers(0, 2, rows)}))
    return frames


@pytest.mark.parametrize("feature, categorical", [("r", False), ("r", True), ("k", True)])
def test_keys_of_numbers_kept_in_their_type_are_those_of_their_objects(feature, categorical):
    x, y = _mixed_frames()
    tree = VaxoConceptDriftDecisionTree(x, y, feature, "t", categorical=["k", "w"], number_of_bins=4)
    objects = tree._pooled(feature)
    assert objects.dtype == object and tree._pooled_numbers(feature, categorical) is not None
    edges = None if categorical else tree._quantile_edges(objects)
    codes, n_keys = tree._keys_of_column(feature, categorical)
    expected_codes, expected_keys = tree._engine_keys(objects, categorical, edges)
    assert codes.dtype == expected_codes.dtype and codes.tolist() == expected_codes.tolist()
    assert n_keys == expected_keys


def test_a_score_feature_missing_from_the_comparison_frame_fails():
    with pytest.raises(ValueError):
        VaxoConceptDriftDecisionTree(SMALL, SMALL[["t", "k"]], "f", "t")


def test_score_and_target_features_are_never_split_on():
    t = tree(SMALL, SMALL, split_on_features=["f", "t", "k"])
    assert [t.is_split_feature(c) for c in ("f", "t", "k", "z")] == [False, False, True, False]


def test_bins_of_a_continuous_column():
    t = tree(SMALL, SMALL)
    all_values = np.arange(100)
    assert t._bin_edges(all_values).tolist() == pytest.approx(
        [0, 9.9, 19.8, 29.7, 39.6, 49.5, 59.4, 69.3, 79.2, 89.1])
    counter, bins = t.get_counter_values(np.array([0, 9, 10, 89, 90, 99]), all_values, False)
    assert bins.tolist() == [1, 1, 2, 9, 10, 10]
    assert counter == {1: 2, 2: 1, 9: 1, 10: 2}
    constant = np.full(20, 4.0)
    assert t.get_counter_values(constant[:3], constant, False)[1].tolist() == [10, 10, 10]
    one_bin = tree(SMALL, SMALL, number_of_bins=1)
    assert one_bin.get_counter_values(np.array([1.0, 7.0]), all_values, False)[1].tolist() == [1, 1]


def test_categorical_counters_hold_every_key_of_the_column():
    t = tree(SMALL, SMALL)
    counter, keys = t.get_counter_values(np.array(["a", "a"]), np.array(["a", "b", None, "c"]))
    assert counter == {"a": 2, "b": 0, "c": 0} and keys.tolist() == ["a", "a"]


def test_conditionals_worked_example():
    matrix = VaxoConceptDriftDecisionTree.calculate_conditionals(
        {0: 2, 1: 2}, {"a": 3, "b": 1, "c": 0}, [0, 0, 1, 1], ["a", "a", "a", "b"])
    assert matrix[:, :2].tolist() == [[2 / 3, 0.0], [1 / 3, 1.0]]
    assert np.isnan(matrix[:, 2]).all()
    with pytest.raises(ZeroDivisionError):
        VaxoConceptDriftDecisionTree.calculate_conditionals({0: 0}, {"a": 0}, [], [])


def by_column(values):
    """A measure that gives each column (known by its base cells) a set distance."""
    def measure(p, q):
        return DriftMeasure("by_column", values[tuple(np.round(p, 6))])
    return measure


# Base rows per category: a -> targets 0, 0, 1; b -> 0, 1; c -> 1 (columns a, b, c).
BASE = pd.DataFrame({"f": list("aaabbc"), "t": [0, 0, 1, 0, 1, 1], "k": [0] * 6})
P = {"a": (0.666667, 0.333333), "b": (0.5, 0.5), "c": (0.0, 1.0)}


@pytest.mark.parametrize(
    "comparison_categories, distances, expected",
    [
        ("bbcc", {"b": 0.2, "c": 0.1}, 0.2),  # column a has no comparison rows: not compared
        ("aabc", {"a": 0.05, "b": 0.2, "c": -1.0}, 0.2),
        ("aabc", {"a": 0.3, "b": 0.2, "c": 0.1}, 0.3),
        ("aabc", {"a": -0.3, "b": -0.5, "c": -0.4}, -0.3),  # the first column replaces 0.0
        ("cccc", {"c": 0.1}, 0.1),
    ],
)
def test_node_score_is_the_largest_column_distance(comparison_categories, distances, expected):
    comparison = pd.DataFrame({"f": list(comparison_categories), "t": [0, 1] * 2, "k": [0] * 4})
    t = tree(BASE, comparison, categorical=["f", "k"], continuous=[],
             measure=by_column({P[c]: d for c, d in distances.items()}))
    assert t.calculate_score(root_of(t)) == expected


def test_a_node_without_comparable_columns_scores_zero_and_stops():
    comparison = pd.DataFrame({"f": ["d", "d"], "t": [0, 1], "k": [0, 0]})
    t = tree(BASE, comparison, categorical=["f", "k"], continuous=[])
    root = root_of(t)
    root.score = t.calculate_score(root)
    assert root.score == 0.0 and t.stop_split(root)


@pytest.mark.parametrize("score, stop", [(0.0, True), (-0.0, True), (1e-6, False),
                                         (np.nan, True), (None, True)])
def test_stop_rule(score, stop):
    t = tree(SMALL, SMALL, threshold=5.0)
    node = root_of(t)
    node.score = score
    assert t.stop_split(node) is stop


def test_kullback_leibler_of_a_target_missing_from_the_comparison_is_infinite():
    comparison = pd.DataFrame({"f": list("aaabbc"), "t": [1, 1, 1, 0, 1, 1], "k": [0] * 6})
    t = tree(BASE, comparison, categorical=["f", "k"], continuous=[])
    assert t.calculate_score(root_of(t)) == np.inf


def test_masks_of_every_row_give_the_node_score():
    x, y, _ = scenario("mixed", 0)
    t = tree(x, y, categorical=["k", "s"], continuous=["f", "u", "v"])
    root = root_of(t)
    everything = (np.ones(len(x), bool), np.ones(len(y), bool))
    assert t._score_masked_segment(root, everything) == t.calculate_score(root)


def test_a_bin_on_one_side_only_pairs_the_matrices_by_key():
    # The comparison holds a feature bin the base lacks: columns are keyed, not paired by
    # position, and the missing column is not compared.
    x = pd.DataFrame({"f": [0.0, 1.0, 2.0, 3.0], "t": [0, 1, 0, 1], "k": [0] * 4})
    y = pd.DataFrame({"f": [9.0, 9.0, 0.0, 1.0], "t": [1, 0, 1, 1], "k": [0] * 4})
    t = tree(x, y, measure=jensen_shannon_distance)
    ref = reference.ConceptReference(x, y, jensen_shannon_distance, "f", "t",
                                     categorical=["k"], continuous=["f"])
    expected = ref.value(np.arange(4), np.arange(4))
    assert t.calculate_score(root_of(t)) == expected and expected > 0


def test_a_category_absent_from_the_comparison_side_scores_none():
    x = pd.DataFrame({"f": [1.0, 2.0, 3.0, 4.0], "t": [0, 1, 0, 1], "k": ["a", "a", "b", "b"]})
    y = pd.DataFrame({"f": [1.0, 2.0, 3.0], "t": [0, 1, 1], "k": ["b", "b", "b"]})
    t = tree(x, y, min_samples=1)
    root = root_of(t)
    right = t._score_masked_segment(root, (np.array([False, False, True, True]),
                                           np.ones(3, bool)))
    # The "a" side has no comparison rows: no score, and the split takes the other side.
    assert t.score_split_categorical(root, "a", "k") == right
    assert t._score_masked_segment(root, (np.array([True, True, False, False]),
                                          np.zeros(3, bool))) is None


def test_a_split_that_leaves_a_side_without_base_rows_is_no_candidate():
    x = pd.DataFrame({"f": [1.0, 2.0, 3.0], "t": [0, 1, 0], "u": [5.0, 5.0, 5.0]})
    y = pd.DataFrame({"f": [1.0, 2.0, 3.0], "t": [0, 1, 1], "u": [4.0, 6.0, 7.0]})
    t = tree(x, y, categorical=[], continuous=["f", "u"], min_samples=1)
    assert t.score_split_continuous(root_of(t), 5.0, "u") is None


def test_missing_split_values_fall_in_no_continuous_side():
    x = pd.DataFrame({"f": [1.0, 2.0, 3.0, 4.0], "t": [0, 1, 0, 1],
                      "u": [1.0, np.nan, 2.0, 3.0]})
    y = x.assign(t=[1, 1, 0, 0])
    t = tree(x, y, categorical=[], continuous=["f", "u"], min_samples=1, number_of_bins=2,
             threshold=50.0, measure=jensen_shannon_distance)
    t.build_decision_tree()
    sides = [n for n in t.nodes if "`u`" in n.segment_name]
    assert sides and all(1 not in n.x_int_mask for n in sides)


def test_split_counts_come_from_the_base_rows():
    # The left side has many comparison rows but one base row: below min_samples, so the
    # right side's score is the split's whatever its value.
    x = pd.DataFrame({"f": list("aabbbb"), "t": [0, 1, 0, 1, 0, 0], "k": [0, 1, 1, 1, 1, 1]})
    y = pd.DataFrame({"f": list("aabbbbaa"), "t": [1, 1, 0, 1, 1, 1, 0, 0],
                      "k": [0, 0, 0, 0, 0, 0, 0, 1]})
    t = tree(x, y, categorical=["f", "k"], continuous=[], min_samples=2, maximize=False)
    root = root_of(t)
    right = t._score_masked_segment(root, (x["k"].to_numpy() != 0, y["k"].to_numpy() != 0))
    assert t.score_split_categorical(root, 0, "k") == right


def test_split_debug_records(caplog):
    t = tree(BASE, BASE, categorical=["f", "k"], continuous=[], min_samples=1)
    caplog.set_level(logging.DEBUG, logger="VaxoConceptDriftDecisionTree")
    t.score_split_categorical(root_of(t), "a", "f")
    texts = [r.getMessage() for r in caplog.records
             if r.name == "VaxoConceptDriftDecisionTree" and "members" in r.getMessage()
             or r.getMessage().startswith("Score for feature")]
    assert texts == ["f == a = 3  members, not f == a = 3 members",
                     "Score for feature f where f == a is 0.0",
                     "Score for feature f where not (f == a is 0.0"]


# --- the tree against its transcription ------------------------------------------------------

SCENARIOS = ("continuous", "categorical", "mixed", "missing", "constant", "tiny")


def scenario(name, seed):
    """A base and a comparison frame whose concept drifts in one segment, and the kinds."""
    rng = np.random.default_rng(seed)
    frames = []
    for n, drift in ((220, 0.0), (180, 0.35)):
        if name == "tiny":
            n = 9
        columns = {
            "f": np.round(rng.normal(size=n), 1),
            "u": np.round(rng.exponential(size=n), 1),
            "v": rng.integers(0, 5, n).astype(float),
            "k": rng.integers(0, 4, n),
        }
        if name in ("mixed", "missing", "categorical"):
            columns["s"] = rng.choice(["red", "green", "blue"], n).astype(object)
        if name == "constant":
            columns["c"] = np.full(n, 2.0)
        target = rng.random(n) < 0.3 + drift * (columns["k"] == 1) + 0.2 * (columns["f"] > 0)
        columns["t"] = target.astype(int) + (name == "categorical") * (columns["k"] == 3)
        frame = pd.DataFrame(columns)
        if name == "missing":
            frame.loc[rng.random(n) < 0.1, "u"] = np.nan
            frame.loc[rng.random(n) < 0.1, "f"] = np.nan
            frame.loc[rng.random(n) < 0.1, "s"] = np.nan
        frames.append(frame)
    categorical = [c for c in ("k", "s") if c in frames[0]]
    if name == "categorical":
        categorical.append("f")
        frames = [f.assign(f=np.round(f["f"]).clip(-2, 2)) for f in frames]
    continuous = [c for c in ("f", "u", "v", "c") if c in frames[0] and c not in categorical]
    return frames[0], frames[1], (categorical, continuous)


# SciPy's Jensen-Shannon distance of equal columns may take the root of a tiny negative number.
@pytest.mark.filterwarnings("ignore:invalid value encountered in sqrt:RuntimeWarning")
@pytest.mark.parametrize("name", SCENARIOS)
@pytest.mark.parametrize("measure", [kl_divergence, jensen_shannon_distance,
                                     earth_mover_distance])
@pytest.mark.parametrize("maximize", [True, False])
def test_tree_equals_reference(name, measure, maximize):
    for seed in (0, 1):
        x, y, (categorical, continuous) = scenario(name, seed)
        for score_feature in ("f", "k"):
            settings = dict(categorical=categorical, continuous=continuous,
                            min_samples=3 if name == "tiny" else 15, max_depth=4,
                            maximize=maximize, threshold=50.0 if maximize else -1.0)
            t = tree(x, y, score_feature, measure=measure, **settings)
            assert_same_tree(t, reference.ConceptReference(x, y, measure, score_feature, "t",
                                                           **settings))


def test_a_measure_of_the_users_takes_the_search_by_candidates():
    def total_variation(p, q):
        return DriftMeasure("total_variation", float(np.abs(np.subtract(p, q)).sum()))

    x, y, (categorical, continuous) = scenario("mixed", 2)
    settings = dict(categorical=categorical, continuous=continuous, min_samples=20, max_depth=3)
    t = tree(x, y, measure=total_variation, **settings)
    assert _split_engine.search_of(t) is None
    t.build_decision_tree()
    nodes = reference.ConceptReference(x, y, total_variation, "f", "t", **settings).grow()
    assert [n.segment_name for n in t.nodes] == [n.name for n in nodes]
    assert [n.score for n in t.nodes] == [n.score for n in nodes]


def test_a_split_column_missing_from_the_comparison_frame_fails_when_tried():
    x, y, (categorical, continuous) = scenario("mixed", 5)
    t = tree(x, y.drop(columns=["s"]), categorical=categorical, continuous=continuous,
             min_samples=20, max_depth=2)
    assert _split_engine.search_of(t) is None
    with pytest.raises(ValueError):
        t.build_decision_tree()


def test_a_subclass_scoring_its_own_way_takes_the_search_by_candidates():
    class Halved(VaxoConceptDriftDecisionTree):
        def _score_masked_segment(self, anode, masked_segments=None):
            score = super()._score_masked_segment(anode, masked_segments)
            return None if score is None else score / 2

    x, y, (categorical, continuous) = scenario("mixed", 6)
    t = Halved(x, y, "f", "t", categorical=categorical, continuous=continuous)
    assert _split_engine.search_of(t) is None


def test_keys_beyond_the_engines_matrices_take_the_search_by_candidates():
    rng = np.random.default_rng(4)
    x = pd.DataFrame({"f": np.arange(1000) % 400, "t": np.arange(1000) % 100,
                      "k": rng.integers(0, 3, 1000)})
    t = tree(x, x, categorical=["f", "k", "t"], continuous=[])
    assert _split_engine.search_of(t) is None


def test_threaded_concept_searches_equal_serial_ones():
    x, y, (categorical, continuous) = scenario("mixed", 3)
    t = tree(x, y, categorical=categorical, continuous=continuous, min_samples=5)
    search = _split_engine.search_of(t)
    rows_x, rows_y = np.arange(len(x)), np.arange(len(y))
    serial = search.workspace.best_split(rows_x, rows_y, 1)
    assert all(search.workspace.best_split(rows_x, rows_y, k) == serial for k in (2, 4))


# --- the compiled scoring of nodes and sides -------------------------------------------------


def random_rows(rng, n, share):
    """Ascending positions of about ``share`` of n rows (none, some or all)."""
    return np.flatnonzero(rng.random(n) < share)


def ties_frames(seed, target_kinds=2):
    """Frames with many ties (few distinct values), missing values in the score feature, the
    target and a text column, and a target of several kinds."""
    rng = np.random.default_rng(seed)
    frames = []
    for n, drift in ((300, 0.0), (260, 0.3)):
        f = rng.integers(0, 6, n).astype(float)
        f[rng.random(n) < 0.08] = np.nan
        t = (rng.random(n) < 0.3 + drift * (f > 2)).astype(float) + (rng.random(n) < 0.2)
        t = np.minimum(t, target_kinds - 1)
        t[rng.random(n) < 0.05] = np.nan
        s = rng.choice(["a", "b", "c"], n).astype(object)
        s[rng.random(n) < 0.1] = None
        frames.append(pd.DataFrame({"f": f, "t": t, "s": s, "k": rng.integers(0, 3, n)}))
    return frames


@pytest.mark.filterwarnings("ignore:invalid value encountered in sqrt:RuntimeWarning")
@pytest.mark.parametrize("measure", [kl_divergence, jensen_shannon_distance,
                                     earth_mover_distance])
@pytest.mark.parametrize("kind, score_feature", [("continuous", "f"), ("categorical", "f"),
                                                 ("categorical", "s"), ("categorical", "k")])
def test_compiled_sides_equal_the_reference(measure, kind, score_feature):
    # Node scores and split sides of random row sets (empty ones included), by the compiled
    # counts, against the transcription: the same bits and the same type (a float 0.0 where no
    # column is compared, NumPy's float where a measure gave the score).
    for seed in range(3):
        x, y = ties_frames(seed, target_kinds=2 + seed)
        categorical = ["s", "k"] + (["f"] if kind == "categorical" else [])
        continuous = [] if kind == "categorical" else ["f"]
        t = tree(x, y, score_feature, measure=measure, categorical=categorical,
                 continuous=continuous)
        assert t._compiled_sides() is not None
        ref = reference.ConceptReference(x, y, measure, score_feature, "t",
                                         categorical=categorical, continuous=continuous)
        rng = np.random.default_rng(seed)
        root = root_of(t)
        for share_x, share_y in ((1.0, 1.0), (0.5, 0.4), (0.05, 0.9), (0.01, 0.01), (0.0, 0.5)):
            base_mask = rng.random(len(x)) < share_x
            comparison_mask = rng.random(len(y)) < share_y
            got = t._score_masked_segment(root, (base_mask, comparison_mask))
            expected = ref.value(np.flatnonzero(base_mask), np.flatnonzero(comparison_mask))
            assert type(got) is type(expected)
            assert score_bits(got) == score_bits(expected)
        assert score_bits(t.calculate_score(root)) == score_bits(
            ref.value(np.arange(len(x)), np.arange(len(y))))


def score_bits(value):
    return None if value is None else float(value).hex()


@pytest.mark.parametrize("every_target_key, every_feature_key",
                         [(True, True), (True, False), (False, False)])
def test_compiled_counts_are_the_joint_counts_of_the_rows(every_target_key, every_feature_key):
    rng = np.random.default_rng(7)
    n_targets, n_features = 3, 5
    codes = [rng.integers(-1, k, n).astype(np.int32)
             for k, n in ((n_targets, 400), (n_features, 400), (n_targets, 350),
                          (n_features, 350))]
    sides = _native.ConceptSides(("concept", *codes, n_targets, n_features, every_target_key,
                                  every_feature_key, "jensen_shannon_distance", 128))
    rows_x, rows_y = random_rows(rng, 400, 0.6), random_rows(rng, 350, 0.3)
    _, exact, _, counts_x, counts_y = sides.side(rows_x, rows_y)
    assert exact
    for counts, target, feature, rows in ((counts_x, codes[0], codes[1], rows_x),
                                          (counts_y, codes[2], codes[3], rows_y)):
        t, f = target[rows], feature[rows]
        kept = (t >= 0) & (f >= 0)
        expected = np.bincount(t[kept] * n_features + f[kept], minlength=n_targets * n_features)
        assert counts.dtype == np.int64 and counts.shape == (n_targets, n_features)
        assert counts.ravel().tolist() == expected.tolist()


@pytest.mark.parametrize("n_targets, n_features", [(2, 3), (7, 4), (40, 2)])
def test_compiled_wasserstein_sides_are_the_librarys_value_bit_for_bit(n_targets, n_features):
    # Many target keys make many terms of widely different sizes: the sum must be math.fsum's, not
    # a running sum's, for the side to be the library's value without scoring it again.
    rng = np.random.default_rng(n_targets)
    n = 3000
    weights = rng.random(n_targets) ** 8
    codes = [rng.choice(n_targets, n, p=weights / weights.sum()).astype(np.int32),
             rng.integers(0, n_features, n).astype(np.int32),
             rng.choice(n_targets, n, p=np.roll(weights, 1) / weights.sum()).astype(np.int32),
             rng.integers(0, n_features, n).astype(np.int32)]
    sides = _native.ConceptSides(("concept", *codes, n_targets, n_features, True, True,
                                  "earth_mover_distance", 0))
    for share in (1.0, 0.3, 0.02):
        rows_x, rows_y = random_rows(rng, n, share), random_rows(rng, n, share)
        score, exact, replaced, counts_x, counts_y = sides.side(rows_x, rows_y)
        # P(target | feature) per column, divided as the tree divides: (count / n) / (column / n).
        columns = []
        for k in range(n_features):
            p, q = [(c[:, k] / c.sum()) / (c[:, k].sum() / c.sum()) for c in (counts_x, counts_y)]
            if counts_x[:, k].sum() and counts_y[:, k].sum():
                columns.append(earth_mover_distance(p.tolist(), q.tolist()).value)
        assert exact and replaced
        assert score_bits(score) == score_bits(max(columns))


def concept_codes(n=6):
    return [np.zeros(n, dtype=np.int32) for _ in range(4)]


@pytest.mark.parametrize(
    "scorer, message",
    [
        (("psi", *concept_codes()[:2], 2, False, 0), "must be a 'concept' scorer"),
        (("concept", *concept_codes(), 1, 1, True, True, "psi", 0),
         "unknown concept-drift measure"),
        (("concept", np.zeros(6, np.int64), *concept_codes()[1:], 1, 1, True, True,
          "kl_divergence", 0), "'target_x' must have the dtype int32"),
        (("concept", concept_codes()[0], np.zeros(5, np.int32), *concept_codes()[2:], 1, 1,
          True, True, "kl_divergence", 0), "'feature_x' must hold 6 values, got 5"),
        (("concept", *concept_codes(), 0, 1, True, True, "kl_divergence", 0),
         "'target_x' holds the code 0 at position 0"),
        (("concept", *concept_codes(), 200, 200, True, True, "kl_divergence", 0), "too large"),
        (("concept", *concept_codes(), 1, 1, True, "kl_divergence", 0),
         "the 'concept' scorer takes 10 operands, got 9"),
    ],
)
def test_compiled_sides_refuse_bad_operands(scorer, message):
    with pytest.raises(ValueError, match=message):
        _native.ConceptSides(scorer)


@pytest.mark.parametrize(
    "rows_x, rows_y, message",
    [
        (np.array([0, 6]), np.array([0]), "'rows_x' must hold ascending row positions below 6"),
        (np.array([1, 1]), np.array([0]), "'rows_x' must hold ascending"),
        (np.array([0]), np.array([-1]), "'rows_y' must hold ascending"),
        (np.array([0], dtype=np.int32), np.array([0]), "'rows_x' must have the dtype int64"),
        (np.array([0]), None, "'rows_y' must be a NumPy array"),
    ],
)
def test_compiled_sides_refuse_bad_rows(rows_x, rows_y, message):
    sides = _native.ConceptSides(("concept", *concept_codes(), 1, 1, True, True, "kl_divergence",
                                  0))
    with pytest.raises(ValueError, match=message):
        sides.side(rows_x, rows_y)


def test_compiled_sides_from_several_threads_equal_serial_ones():
    x, y, (categorical, continuous) = scenario("missing", 4)
    t = tree(x.sample(frac=40, replace=True, random_state=1).reset_index(drop=True),
             y.sample(frac=40, replace=True, random_state=2).reset_index(drop=True),
             categorical=categorical, continuous=continuous)
    sides = t._compiled_sides()
    rng = np.random.default_rng(0)
    row_sets = [(random_rows(rng, len(t.x), 0.7), random_rows(rng, len(t.y), 0.6))
                for _ in range(8)]

    def side(rows):
        score, exact, replaced, counts_x, counts_y = sides.side(*rows)
        return score, exact, replaced, counts_x.tolist(), counts_y.tolist()

    serial = [side(rows) for rows in row_sets]
    with ThreadPoolExecutor(4) as pool:
        assert list(pool.map(side, row_sets)) == serial


def test_a_subclass_making_its_own_matrices_is_scored_by_its_operations():
    class Smoothed(VaxoConceptDriftDecisionTree):
        @staticmethod
        def calculate_conditionals(target_counter, feature_counter, target_values,
                                   feature_values):
            matrix = VaxoConceptDriftDecisionTree.calculate_conditionals(
                target_counter, feature_counter, target_values, feature_values)
            return (matrix + 0.01) / 1.02

    x, y, (categorical, continuous) = scenario("mixed", 8)
    plain = tree(x, y, categorical=categorical, continuous=continuous)
    smoothed = Smoothed(x, y, "f", "t", categorical=categorical, continuous=continuous)
    assert smoothed._compiled_sides() is None
    root = root_of(plain)
    assert smoothed.calculate_score(root) != plain.calculate_score(root)


# --- targets of texts ------------------------------------------------------------------------


def text_target(kind, positive, rng, comparison):
    """A target of the given kind whose "positive" rows hold its second value."""
    n = len(positive)
    if kind == "texts in one frame, numbers in the other" and comparison:
        return positive.astype(int)
    if kind == "twelve texts, some rare":
        # Enough keys that NumPy sums a column's terms in blocks, where a key more moves them.
        grades = np.array([f"grade {letter}" for letter in "ABCDEFGHIJKL"], dtype=object)
        shares = np.array([8, 8, 6, 6, 5, 5, 4, 4, 1, 1, 1, 1]) / 50
        drawn = rng.choice(12, size=n, p=shares)
        return grades[np.where(positive, drawn, (drawn + 3) % 12)]
    values = np.where(positive, "yes", "no").astype(object)
    if kind == "three texts, one in the comparison only" and comparison:
        values[rng.random(n) < 0.15] = "referred"
    elif kind == "texts with missing values":
        values[rng.random(n) < 0.05] = None
        values[rng.random(n) < 0.05] = np.nan
    elif kind == "category of texts":
        values[rng.random(n) < 0.05] = None
        # An unused category and categories out of order: keys are the values the rows hold.
        return pd.Categorical(values, categories=["yes", "maybe", "no"])
    elif kind == "texts beside numbers":
        values[rng.random(n) < 0.1] = 2
    elif kind == "texts beside two number types":
        values[rng.random(n) < 0.1] = 1
        values[rng.random(n) < 0.1] = True
    elif kind == "texts held as objects":  # not pandas' own dtype of texts
        return pd.Series(values, dtype=object)
    return values


# Targets as users give them, and whether the compiled search keys them. The engine declines values
# of two number types that compare equal (1 and True): the tree's own scoring counts them as one key,
# shown by whichever a node meets first, so their order among the keys is not fixed.
TEXT_TARGETS = {
    "texts": True,
    "texts held as objects": True,
    "three texts, one in the comparison only": True,
    "twelve texts, some rare": True,
    "texts with missing values": True,
    "category of texts": True,
    "texts beside numbers": True,
    "texts in one frame, numbers in the other": True,
    "texts beside two number types": False,
}


def text_target_frames(kind, seed):
    """A base and a comparison frame whose target of ``kind`` drifts where k is 1."""
    rng = np.random.default_rng(seed)
    frames = []
    for n, drift in ((240, 0.0), (200, 0.35)):
        f = np.round(rng.normal(size=n), 1)
        f[rng.random(n) < 0.06] = np.nan
        k = rng.integers(0, 4, n)
        positive = rng.random(n) < 0.3 + drift * (k == 1) + 0.2 * (np.nan_to_num(f) > 0)
        frames.append(pd.DataFrame({
            "f": f, "u": np.round(rng.exponential(size=n), 1), "k": k,
            "s": rng.choice(["red", "green", "blue"], n).astype(object),
            "t": text_target(kind, positive, rng, comparison=drift > 0),
        }))
    return frames


def grown_nodes(make):
    """What a grown tree shows of each node: its rule, score (bits and type), rows and place."""
    t = make()
    t.build_decision_tree()
    return [(n.segment_name, score_bits(n.score), type(n.score), n.x_int_mask, n.y_int_mask,
             n.parent_index, n.child_indices) for n in t.nodes]


def python_scoring(monkeypatch):
    """Makes the trees search and score through their own operations alone."""
    monkeypatch.setattr(_split_engine, "_make_search", lambda tree: None)
    monkeypatch.setattr(VaxoConceptDriftDecisionTree, "_compiled_sides", lambda tree: None)


# SciPy's Jensen-Shannon distance of equal columns may take the root of a tiny negative number.
@pytest.mark.filterwarnings("ignore:invalid value encountered in sqrt:RuntimeWarning")
@pytest.mark.parametrize("kind", list(TEXT_TARGETS))
@pytest.mark.parametrize("measure", [kl_divergence, jensen_shannon_distance,
                                     earth_mover_distance])
@pytest.mark.parametrize("score_feature, maximize", [("f", True), ("f", False), ("k", True)])
def test_text_targets_grow_the_trees_of_their_own_scoring(kind, measure, score_feature, maximize,
                                                          monkeypatch):
    x, y = text_target_frames(kind, seed=len(kind))
    settings = dict(categorical=["k", "s"], continuous=["f", "u"], min_samples=15, max_depth=4,
                    maximize=maximize, threshold=50.0 if maximize else -1.0, measure=measure)

    def make():
        return tree(x, y, score_feature, **settings)

    t = make()
    compiled = TEXT_TARGETS[kind]
    assert (_split_engine.search_of(t) is not None) == compiled
    assert (t._compiled_sides() is not None) == compiled
    found = grown_nodes(make)
    python_scoring(monkeypatch)
    assert found == grown_nodes(make)
    # Kullback-Leibler is infinite at a root whose target keys one side lacks: it is not split.
    assert len(found) > 1 or found[0][1] == "inf"


@pytest.mark.filterwarnings("ignore:invalid value encountered in sqrt:RuntimeWarning")
@pytest.mark.parametrize("kind", [kind for kind, compiled in TEXT_TARGETS.items() if compiled])
@pytest.mark.parametrize("measure", [kl_divergence, jensen_shannon_distance,
                                     earth_mover_distance])
def test_compiled_sides_of_text_targets_equal_the_reference(kind, measure, monkeypatch):
    # Every key of the target is a row of both matrices, one without rows in the node included;
    # the score feature's bins are columns only where either side holds rows.
    x, y = text_target_frames(kind, seed=3)
    t = tree(x, y, measure=measure, categorical=["k", "s"], continuous=["f", "u"])
    ref = reference.ConceptReference(x, y, measure, "f", "t", categorical=["k", "s"],
                                     continuous=["f", "u"])
    root = root_of(t)
    rng = np.random.default_rng(5)
    masks = [(rng.random(len(x)) < share_x, rng.random(len(y)) < share_y)
             for share_x, share_y in ((1.0, 1.0), (0.5, 0.4), (0.05, 0.9), (0.02, 0.02), (0.0, 0.5))]
    # Rows of a single bin of f on both sides: the column of that bin alone is compared.
    masks.append((x["f"].to_numpy() > 1.5, y["f"].to_numpy() > 1.5))
    compiled = [t._score_masked_segment(root, mask) for mask in masks]
    for got, (base_mask, comparison_mask) in zip(compiled, masks):
        expected = ref.value(np.flatnonzero(base_mask), np.flatnonzero(comparison_mask))
        assert type(got) is type(expected)
        assert score_bits(got) == score_bits(expected)
    python_scoring(monkeypatch)
    assert [score_bits(t._score_masked_segment(root, mask)) for mask in masks] == [
        score_bits(score) for score in compiled]
