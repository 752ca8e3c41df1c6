"""The concept-drift segment tree over two frames: where did P(target | feature) move?

A node holds base rows (of ``x``) and comparison rows (of ``y``). Its score
compares, column by column, the conditional distributions of the target
given the score feature on the node's base rows and on its comparison rows,
and keeps the largest distance under ``measure`` (``kl_divergence`` by
default; larger is more drift). A categorical score feature conditions on
its categories and groups the target by its values; a continuous one puts
the feature and the target into ``number_of_bins`` quantile bins of the
values of both frames together (a target of texts, which has no quantiles,
is grouped by its values).

Conventions:

- The two matrices are keyed alike: a row per target key and a column per
  feature key of either side (every key of the whole column for a column
  keyed by its values: both beside a categorical score feature, a target of
  texts always), ascending; a key without rows on one side
  gives that side a NaN column, which is not compared. A node whose score
  compares no column scores 0.0 and is not split.
- Rows whose score feature or target is missing have no key and are not
  counted; the bins are the quantiles of the values that are present.
- A side without base rows or without comparison rows scores None, and a
  split that leaves a side without base rows is no candidate.
"""
import logging
from collections import Counter

import numpy as np
import pandas as pd

from vaxo import _native
from vaxo._column_reading import TextCodes, joint_text_codes, sorted_text_codes
from vaxo._validation import first_text
from vaxo.algorithms import _core_growth, _split_engine
from vaxo.algorithms._shared_work import shared, shared_for_column, sharing
from vaxo.algorithms.abstract_decision_tree import (
    TreeNode,
    VaxoBaseDecisionTree,
    choose_side_score,
    replaced_operation,
    split_sides,
)
from vaxo.drift_measures import earth_mover_distance, jensen_shannon_distance, kl_divergence, score_type
from vaxo.utils import sorted_labels

__all__ = ["VaxoConceptDriftDecisionTree"]

# The concept-drift measures whose column distances the compiled search computes.
_ENGINE_MEASURES = {
    kl_divergence: "kl_divergence",
    jensen_shannon_distance: "jensen_shannon_distance",
    earth_mover_distance: "earth_mover_distance",
}

# Cells of the two conditional matrices above which the compiled search is not used.
_ENGINE_CELLS = 2**14

# The operations whose results the compiled scoring of a node or a side reproduces.
_SCORING_OPERATIONS = ("get_x_masked_feature", "get_y_masked_feature", "get_counter_values",
                       "calculate_conditionals", "_largest_column_distance")


def _missing(values):
    """Whether each value is missing (NaN, None)."""
    return np.asarray(pd.isna(values), dtype=bool).reshape(np.shape(values))


def _share_keys(counter, other):
    """Gives each of two counters the keys of the other, at count 0."""
    for akey in list(other):
        counter.setdefault(akey, 0)
    for akey in list(counter):
        other.setdefault(akey, 0)


class VaxoConceptDriftDecisionTree(VaxoBaseDecisionTree):
    ENGINE_OPERATIONS = ("get_counter_values", "calculate_conditionals", "_score_masked_segment")
    # A split's side needs one base row; there is no floor beyond it.
    _engine_side_floor = 1

    def __init__(
        self,
        x,
        y,
        score_feature,
        target_feature,
        measure=kl_divergence,
        continuous=None,
        categorical=None,
        maximize=True,
        threshold=0.5,
        min_samples=2,
        max_depth=-1,
        find_most_granular=False,
        split_on_features=None,
        number_of_bins=10,
        **kwargs,
    ):
        super().__init__(
            x=x,
            y=y,
            continuous=continuous,
            categorical=categorical,
            threshold=threshold,
            min_samples=min_samples,
            max_depth=max_depth,
            maximize=maximize,
            split_on_features=split_on_features,
            find_most_granular=find_most_granular,
            **kwargs,
        )
        self.target_feature = target_feature
        self.score_feature = score_feature
        self.measure = measure
        self.number_of_bins = number_of_bins
        self.disjoint_mask = True
        self._positions = {name: (self.x_columns.index(name), self.y_columns.index(name))
                           for name in (score_feature, target_feature)}  # a missing name raises ValueError
        # Texts cannot be put into quantile bins: a target of texts is grouped by its values.
        x_target, y_target = self._positions[target_feature]
        self._target_of_texts = (first_text(self._x_arrays.typed(x_target)) is not None
                                 or first_text(self._y_arrays.typed(y_target)) is not None)
        self._pooled_values = {}
        self._derived = {}

    # The score feature's and the target's values of both frames are made when first read: inside a
    # scope of shared work the compiled search reads them once per run, not once per tree.
    @property
    def _feature_values_all(self):
        return self._pooled_of(self.score_feature)

    @property
    def _target_values_all(self):
        return self._pooled_of(self.target_feature)

    def _pooled_of(self, feature):
        values = self._pooled_values.get(feature)
        if values is None:
            values = self._pooled_values[feature] = self._pooled(feature)
        return values

    def _pooled(self, feature):
        """The column of both frames, base rows first, as the frames' arrays hold it."""
        x_position, y_position = self._positions[feature]
        return np.concatenate([self._x_arrays.held(x_position), self._y_arrays.held(y_position)])

    def is_split_feature(self, acolumn):
        allowed = super().is_split_feature(acolumn)
        if not allowed:
            return allowed
        return acolumn not in [self.score_feature, self.target_feature]

    # --- conditional distributions -------------------------------------------------------

    def _of_pooled(self, kind, all_values, make):
        """A value derived from a pooled array, made once per array."""
        key = (kind, id(all_values))
        cached = self._derived.get(key)
        if cached is None or cached[0] is not all_values:
            cached = self._derived[key] = (all_values, make(all_values))
        return cached[1]

    def _bin_edges(self, all_values):
        """The quantiles at k / number_of_bins (k < number_of_bins) of the present values."""
        return self._of_pooled("edges", all_values, self._quantile_edges)

    def _quantile_edges(self, values):
        present = np.asarray(np.asarray(values)[~_missing(values)], dtype=np.float64)
        return np.quantile(present, [k / self.number_of_bins for k in range(self.number_of_bins)])

    def _keys_of(self, all_values):
        """The present values of a pooled array, once each, in order of first appearance."""
        return self._of_pooled(
            "keys", all_values, lambda values: pd.unique(np.asarray(values)[~_missing(values)]))

    def get_counter_values(self, values, all_values, is_categorical=True):
        """(count per key, the key of each value): the values themselves, with every other
        present value of ``all_values`` at count 0, or their quantile bins over
        ``all_values`` (1 to ``number_of_bins``) counted where they occur."""
        if is_categorical:
            values_counter = Counter(values)
            for akey in self._keys_of(all_values):
                if akey not in values_counter:
                    values_counter[akey] = 0
            return values_counter, values
        digitized_values_list = np.digitize(np.asarray(values, dtype=np.float64),
                                            self._bin_edges(all_values))
        return Counter(digitized_values_list.tolist()), digitized_values_list

    @staticmethod
    def calculate_conditionals(target_counter, feature_counter, target_values, feature_values):
        """The matrix of P(target key | feature key): a row per target key and a column per
        feature key, both ascending; a key counted 0 gives a NaN column."""
        target_cats = sorted_labels(target_counter.keys())
        feature_cats = sorted_labels(feature_counter.keys())
        num_feature_values = len(feature_values)
        feature_class_prob = [feature_counter[key] / num_feature_values for key in feature_cats]
        target_index = {key: i for i, key in enumerate(target_cats)}
        feature_index = {key: j for j, key in enumerate(feature_cats)}
        rows = [target_index[value] for value in target_values]
        columns = [feature_index[value] for value in feature_values]
        matrix = np.zeros((len(target_cats), len(feature_cats)))
        np.add.at(matrix, (rows, columns), 1)
        matrix = matrix / len(target_values)
        with np.errstate(invalid="ignore", divide="ignore"):
            return matrix / np.asarray(feature_class_prob, dtype=np.float64)

    def _score_masked_segment(self, anode: TreeNode, masked_segments=None):
        sides = None if self.logger.isEnabledFor(logging.DEBUG) else self._compiled_sides()
        if sides is not None:
            return self._compiled_score(sides, anode, masked_segments)
        base_feature = self.get_x_masked_feature(anode, self.score_feature)
        comparison_feature = self.get_y_masked_feature(anode, self.score_feature)
        base_target = self.get_x_masked_feature(anode, self.target_feature)
        comparison_target = self.get_y_masked_feature(anode, self.target_feature)
        base_keep = ~(_missing(base_feature) | _missing(base_target))
        comparison_keep = ~(_missing(comparison_feature) | _missing(comparison_target))
        if masked_segments is not None:
            base_keep &= np.asarray(masked_segments[0], dtype=bool)
            comparison_keep &= np.asarray(masked_segments[1], dtype=bool)
        if not base_keep.any() or not comparison_keep.any():
            return None  # a side without rows has no conditional distribution
        categorical = self.is_categorical(self.score_feature)
        target_by_value = self._target_by_value()
        sides = []
        for feature, target, keep in ((base_feature, base_target, base_keep),
                                      (comparison_feature, comparison_target, comparison_keep)):
            target_counts, target_keys = self.get_counter_values(
                target[keep], self._target_values_all, target_by_value)
            feature_counts, feature_keys = self.get_counter_values(
                feature[keep], self._feature_values_all, categorical)
            sides.append((target_counts, feature_counts, target_keys, feature_keys))
        # Both matrices are keyed by the keys of either side.
        for which in (0, 1):
            _share_keys(sides[0][which], sides[1][which])
        base_matrix = self.calculate_conditionals(*sides[0])
        comparison_matrix = self.calculate_conditionals(*sides[1])
        debug = self.logger.isEnabledFor(logging.DEBUG)
        if debug:
            self.logger.debug(str(base_matrix))
            self.logger.debug(str(comparison_matrix))
        return self._largest_column_distance(base_matrix, comparison_matrix, debug)

    def _target_by_value(self):
        """Whether the target is keyed by its values (every value a row of the matrices) rather
        than by its quantile bins: beside a categorical score feature, and always for texts."""
        return self.is_categorical(self.score_feature) or self._target_of_texts

    def _largest_column_distance(self, base_matrix, comparison_matrix, debug):
        """The largest measure of paired columns; the first column replaces 0.0 whatever its
        value, a NaN column is not compared."""
        max_distance = 0.0
        try:
            base_column, comparison_column = base_matrix[:, 0], comparison_matrix[:, 0]
            if not (np.isnan(base_column).any() or np.isnan(comparison_column).any()):
                max_distance = self.measure(base_column.tolist(), comparison_column.tolist()).value
        except Exception:
            if debug:
                self.logger.debug(f"base cp shape = {base_matrix.shape}")
                self.logger.debug(f"comp cp shape = {comparison_matrix.shape}")
                self.logger.debug(str(base_matrix))
                self.logger.debug(str(comparison_matrix))
            raise
        for i in range(1, base_matrix.shape[1]):
            base_column, comparison_column = base_matrix[:, i], comparison_matrix[:, i]
            if np.isnan(base_column).any() or np.isnan(comparison_column).any():
                continue
            class_dist = self.measure(base_column.tolist(), comparison_column.tolist()).value
            if not max_distance > class_dist:
                max_distance = class_dist
        return max_distance

    # --- the tree ------------------------------------------------------------------------

    def calculate_score(self, anode: TreeNode):
        return self._score_masked_segment(anode)

    def score_split(self, anode, split_feature, split_function, split_value, split_symbol):
        base_left, base_right = split_sides(
            split_function, self.get_x_masked_feature(anode, split_feature), split_value,
            split_symbol)
        comparison_left, comparison_right = split_sides(
            split_function, self.get_y_masked_feature(anode, split_feature), split_value,
            split_symbol)
        left_count = int(np.count_nonzero(base_left))
        right_count = int(np.count_nonzero(base_right))
        if left_count == 0 or right_count == 0:
            return None  # a child without base rows: no split
        left_score = self._score_masked_segment(anode, (base_left, comparison_left))
        right_score = self._score_masked_segment(anode, (base_right, comparison_right))
        if self.logger.isEnabledFor(logging.DEBUG):
            split = f"{split_feature} {split_symbol} {split_value}"
            self.logger.debug(f"{split} = {left_count}  members, not {split} = {right_count} members")
            self.logger.debug(f"Score for feature {self.score_feature} where {split} is {left_score}")
            self.logger.debug(
                f"Score for feature {self.score_feature} where not ({split} is {right_score}"
            )
        return choose_side_score(
            left_score, right_score, left_count, right_count, self.min_samples, self.maximize
        )

    def core_growth(self):
        self.nodes.clear()
        self._reset_search()
        operations = (*_SCORING_OPERATIONS, *self.ENGINE_OPERATIONS, "score_split", "exceeds_threshold",
                      "_compiled_sides", "_compiled_score", "_engine_scorer", "_target_by_value")
        if not _core_growth.grows_in_core(self, VaxoConceptDriftDecisionTree, operations):
            return None
        return _core_growth.CoreGrowth(self, "concept", 1.0, stop_at_zero=True)

    @property
    def score_type(self) -> type:
        return score_type(self.measure)

    def stop_split(self, anode: TreeNode):
        stop = super().stop_split(anode)
        if stop:
            return stop
        return anode.score == 0.0

    def get_title(self):
        return f"Concept Drift for feature {self.score_feature} RCA Decision Tree"

    # --- the compiled search -------------------------------------------------------------

    def _engine_keys(self, pooled, categorical, edges=None):
        """Per pooled value its key's code in ascending key order (-1 missing), and the number
        of keys; None when the keys cannot be ordered as ``sorted`` orders them. ``edges`` makes
        the bins of continuous values (the tree's own bins of ``pooled`` by default)."""
        if categorical:
            coded = _split_engine.sorted_codes(np.asarray(pooled))
            if coded is None:
                return None
            codes, keys = coded
            return codes, len(keys)
        values = _split_engine.float_values_or_none(pooled)
        if values is None:
            return None
        missing = np.isnan(values)
        codes = np.full(len(values), -1, dtype=np.int32)
        if edges is None:
            edges = self._bin_edges(pooled)
        codes[~missing] = np.digitize(values[~missing], edges)
        return codes, self.number_of_bins + 1

    def _shared_keys(self, feature, categorical):
        """``_engine_keys`` of the pooled column of ``feature``, made once per tree and once for the
        trees over the same frames. Inside a scope of shared work a tree whose pooled column is
        not made yet reads the column for the keys alone, and keeps neither."""
        settings = (feature, categorical, self.number_of_bins)
        frames = (self._x_arrays, self._y_arrays)
        # The target's keys serve the trees of every scored column.
        share = shared if feature == self.target_feature else shared_for_column
        x_position, y_position = self._positions[feature]
        coded = self._x_arrays.typed(x_position), self._y_arrays.typed(y_position)
        if categorical and all(isinstance(codes, TextCodes) for codes in coded):
            return share("concept keys", frames, settings, lambda: _pooled_text_keys(*coded))
        if sharing() and feature not in self._pooled_values:
            return share("concept keys", frames, settings, lambda: self._keys_of_column(feature, categorical))
        return self._of_pooled(("engine keys", settings), self._pooled_of(feature), lambda values: share(
            "concept keys", frames, settings, lambda: self._engine_keys(values, categorical)))

    def _keys_of_column(self, feature, categorical):
        values = self._pooled_numbers(feature, categorical)
        if categorical:
            return self._engine_keys(self._pooled(feature) if values is None else values, True)
        if values is None or np.isnan(values).all():
            values = self._pooled(feature) if values is None else values
            return self._engine_keys(values, False, self._quantile_edges(values))
        # np.quantile's edges but for the sign of a zero, which cutting the values does not see
        levels = [k / self.number_of_bins for k in range(self.number_of_bins)]
        return self._engine_keys(values, False, _native.quantiles(values, levels))

    def _pooled_numbers(self, feature, categorical):
        """The column of both frames, base rows first, as the numbers that both frames keep in their
        own type (float64, or int64 for a categorical column), or None: their keys are those of the
        Python numbers that ``_pooled`` gives of them, made without the objects."""
        x_position, y_position = self._positions[feature]
        typed = self._x_arrays.typed(x_position), self._y_arrays.typed(y_position)
        kinds = (np.dtype(np.float64), np.dtype(np.int64)) if categorical else (np.dtype(np.float64),)
        if not all(isinstance(column, np.ndarray) and column.dtype in kinds for column in typed):
            return None
        if typed[0].dtype != typed[1].dtype:
            return None
        return np.concatenate(typed)

    def _engine_scorer(self):
        measure = _ENGINE_MEASURES.get(self.measure)
        if measure is None:
            return None
        categorical = self.is_categorical(self.score_feature)
        target_by_value = self._target_by_value()
        target = self._shared_keys(self.target_feature, target_by_value)
        feature = self._shared_keys(self.score_feature, categorical)
        if target is None or feature is None or target[1] * feature[1] > _ENGINE_CELLS:
            return None
        n_x = self.number_of_samples
        target_codes, feature_codes = target[0], feature[0]
        return ("concept", np.ascontiguousarray(target_codes[:n_x]),
                np.ascontiguousarray(feature_codes[:n_x]),
                np.ascontiguousarray(target_codes[n_x:]),
                np.ascontiguousarray(feature_codes[n_x:]), target[1], feature[1], target_by_value,
                categorical, measure, _split_engine._numpy_sum_block()), False

    def _compiled_sides(self):
        """The compiled scoring of this tree's nodes and sides, or None where its own
        operations score them (a measure or a column the engine does not reproduce)."""
        if any(replaced_operation(self, VaxoConceptDriftDecisionTree, name) for name in _SCORING_OPERATIONS):
            return None
        key = (self.measure, self.is_categorical(self.score_feature), self.number_of_bins,
               id(self._x_arrays), id(self._y_arrays))
        cached = self.__dict__.get("_sides")
        if cached is None or cached[0] != key:
            scorer = self._engine_scorer()
            cached = self.__dict__["_sides"] = (
                key, None if scorer is None else _native.ConceptSides(scorer[0]))
        return cached[1]

    def _compiled_score(self, sides, anode, masked_segments):
        """``_score_masked_segment`` from the compiled counts: the engine's score where it is the
        measure's own, else the measure over the matrices made from the counts."""
        rows_x, rows_y = anode._x_rows, anode._y_rows
        if masked_segments is not None:
            rows_x = rows_x[np.asarray(masked_segments[0], dtype=bool)]
            rows_y = rows_y[np.asarray(masked_segments[1], dtype=bool)]
        score, exact, replaced, counts_x, counts_y = sides.side(
            np.ascontiguousarray(rows_x, dtype=np.int64),
            np.ascontiguousarray(rows_y, dtype=np.int64))
        if score is None:
            return None  # a side without rows has no conditional distribution
        if exact:  # the measure's value, as NumPy types it; 0.0 when no column was compared
            return np.float64(score) if replaced else 0.0
        base_matrix, comparison_matrix = _conditional_matrices(
            counts_x, counts_y, self._target_by_value(), self.is_categorical(self.score_feature))
        return self._largest_column_distance(base_matrix, comparison_matrix, False)


def _pooled_text_keys(x_codes, y_codes):
    """``_engine_keys`` of a categorical column of texts whose frames hold them as codes."""
    codes, keys = joint_text_codes([x_codes, y_codes])
    codes, keys = sorted_text_codes(codes, keys)
    return np.concatenate(codes), len(keys)


def _conditional_matrices(counts_x, counts_y, every_target_key, every_feature_key):
    """The base and comparison matrices of P(target key | feature key) of two tables of joint
    counts (target keys by feature keys), divided as ``calculate_conditionals`` divides: a row
    (a column) for every target (feature) key with ``every_target_key`` (``every_feature_key``),
    else only for the keys that either table counts."""
    both = counts_x + counts_y
    rows = np.arange(both.shape[0]) if every_target_key else np.flatnonzero(both.sum(axis=1))
    columns = np.arange(both.shape[1]) if every_feature_key else np.flatnonzero(both.sum(axis=0))
    matrices = []
    for counts in (counts_x, counts_y):
        n = counts.sum()
        share = counts.sum(axis=0)[columns] / n
        with np.errstate(invalid="ignore", divide="ignore"):
            matrices.append((counts[np.ix_(rows, columns)] / n) / share)
    return matrices
