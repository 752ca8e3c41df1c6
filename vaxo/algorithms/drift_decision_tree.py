"""The drift segment tree over two frames: where has one column drifted?

A node holds the base rows (of ``x``) and the comparison rows (of ``y``) that
meet its conditions; its score is the drift measure of the node's base values
of ``score_feature`` against its comparison values (larger is more drift for
``psi`` and ``jensen_shannon``; ``kolmogorov_smirnov`` gives a p-value,
smaller is more drift, compares the values present, and a node or side whose
sample holds no value gets no score).
Further keyword arguments of the tree (``breakpoints``, ``is_categorical``,
...) go to every measure call.
"""
import logging

import numpy as np

from vaxo import _native
from vaxo.algorithms import _core_growth, _split_engine
from vaxo.algorithms._shared_work import shared_for_column
from vaxo.algorithms.abstract_decision_tree import (
    SIDE_FLOOR,
    TreeNode,
    VaxoBaseDecisionTree,
    choose_side_score,
    node_split,
    split_sides,
)
from vaxo._column_reading import TextCodes, joint_text_codes
from vaxo._validation import ordered_text_codes
from vaxo.calculation_handlers import (
    bin_shares,
    count_shares,
    default_histogram_handler,
    get_calculation_handler,
    get_histogram_calculator,
)
from vaxo.drift_measures import (
    jensen_shannon,
    kolmogorov_smirnov,
    ks_samples,
    ks_untestable,
    of_fractions,
    psi,
    score_type,
)

__all__ = ["VaxoDriftDecisionTree"]


class VaxoDriftDecisionTree(VaxoBaseDecisionTree):
    def __init__(
        self,
        x,
        y,
        score_feature,
        measure=psi,
        continuous=None,
        categorical=None,
        maximize=True,
        threshold=0.5,
        min_samples=2,
        max_depth=-1,
        find_most_granular=False,
        split_on_features=None,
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
            find_most_granular=find_most_granular,
            split_on_features=split_on_features,
            **kwargs,
        )
        self.score_feature = score_feature
        self.measure = measure
        self.disjoint_mask = True
        self.kwargs = dict(kwargs)

    def core_growth(self):
        self.nodes.clear()
        self._reset_search()
        if not _core_growth.grows_in_core(self, VaxoDriftDecisionTree, _GROWTH_OPERATIONS):
            return None
        kind = _split_engine.search_of(self).kind
        if kind == "drift_ks":  # p-values: the costliest to grow
            return _core_growth.CoreGrowth(self, "kolmogorov_smirnov", 8.0)
        if kind == "jensen_shannon":
            return _core_growth.CoreGrowth(self, "jensen_shannon", 1.0)
        return _core_growth.CoreGrowth(self, "psi", 1.0)

    @property
    def score_type(self) -> type:
        return score_type(self.measure)

    def is_split_feature(self, acolumn):
        allowed = super().is_split_feature(acolumn)
        if not allowed:
            return allowed
        return acolumn != self.score_feature

    def _measure_value(self, base, comparison):
        # The Kolmogorov-Smirnov test compares the values present; a sample without any has no
        # answer: no score.
        if self.measure is kolmogorov_smirnov and ks_untestable(base, comparison):
            return None
        return self.measure(base, comparison, **self.kwargs).value

    def calculate_score(self, anode: TreeNode):
        if anode._side_bins is None:
            anode._side_bins = self._node_bins(anode)
        if anode._side_bins is not None:  # counted by the split search (of the node's parent)
            return self._score_of_bins(anode._side_bins)
        return self._measure_value(*self._score_values(anode))

    def _node_bins(self, anode):
        """The counts of the node's scores by the compiled search over binned drift, or None (the
        measure then scores the node's values). A root's values are not read: in a frame of texts
        and numbers they would be made into Python objects."""
        search = self._split_search()
        if search is None or not search.binned:
            return None
        rows_x = np.ascontiguousarray(anode._x_rows, dtype=np.int64)
        rows_y = np.ascontiguousarray(anode._y_rows, dtype=np.int64)
        return search.workspace.node_bins(rows_x, rows_y)

    def _score_values(self, anode):
        """The node's base and comparison values of the score feature, as the measure is given
        them. The built-in Kolmogorov-Smirnov test is given float64 values that order and tie
        as the column's own do (made once for the frames): texts as their codes in the order in
        which texts compare, numbers that a frame of texts and numbers holds as Python objects
        as the numbers of the column's own type; it gives on them what it gives on the values."""
        values = self._ks_values()
        if values is None:
            return (self.get_x_masked_feature(anode, self.score_feature),
                    self.get_y_masked_feature(anode, self.score_feature))
        return values[0][anode._x_rows], values[1][anode._y_rows]

    def _ks_values(self):
        if self.measure is not kolmogorov_smirnov or get_calculation_handler("ks_2samp", np.ndarray):
            return None
        if self.score_feature not in self.x_columns or self.score_feature not in self.y_columns:
            return None
        base = self._x_arrays.typed(self.x_columns.index(self.score_feature))
        comparison = self._y_arrays.typed(self.y_columns.index(self.score_feature))
        return shared_for_column("ks values", (self._x_arrays, self._y_arrays), (self.score_feature,),
                      lambda: _ks_float_values(base, comparison))

    def _score_of_bins(self, bins):
        """The measure of a side from its counts per bin (or category, in the order of the share
        lists) and its sample sizes: the value the measure gives on the side's values, when the
        tree's search is the compiled one over binned drift."""
        counts_x, counts_y, size_x, size_y = bins
        if self.kwargs.get("is_categorical", False):
            shares = count_shares(counts_x, size_x), count_shares(counts_y, size_y)
        else:
            shares = bin_shares(counts_x, size_x), bin_shares(counts_y, size_y)
        return of_fractions(self.measure)(*shares)

    def _split_score_of_sides(self, left, right):
        """``score_split`` of a candidate from the counts of its two sides (see ``_score_of_bins``)."""
        left_count, right_count = left[2], right[2]
        if left_count < SIDE_FLOOR or right_count < SIDE_FLOOR:
            return None
        return choose_side_score(self._score_of_bins(left), self._score_of_bins(right), left_count,
                                 right_count, self.min_samples, self.maximize)

    def _split_scorer_of_rows(self):
        """A function of the rows of a candidate's sides (left x, left y, right x, right y) that
        gives its ``score_split``, for a tree that measures values made once for the frames (the
        built-in Kolmogorov-Smirnov test, see ``_score_values``); None for one that measures the
        node's values themselves."""
        values = self._ks_values()
        if values is None:
            return None
        base, comparison = values

        def score(left_x, left_y, right_x, right_y):
            left_count, right_count = len(left_x), len(right_x)
            if left_count < SIDE_FLOOR or right_count < SIDE_FLOOR:
                return None
            left_score = self._measure_value(base[left_x], comparison[left_y])
            right_score = self._measure_value(base[right_x], comparison[right_y])
            return choose_side_score(left_score, right_score, left_count, right_count,
                                     self.min_samples, self.maximize)

        return score

    def score_split(self, anode, split_feature, split_function, split_value, split_symbol):
        base, comparison = self._score_values(anode)
        split = node_split(self, anode, split_feature, split_function, split_value, split_symbol)
        if split is None:
            return None
        base_left, base_right, (left_count, right_count) = split
        comparison_left, comparison_right = split_sides(
            split_function, self.get_y_masked_feature(anode, split_feature), split_value,
            split_symbol,
        )
        left_score = self._measure_value(base[base_left], comparison[comparison_left])
        right_score = self._measure_value(base[base_right], comparison[comparison_right])
        if self.logger.isEnabledFor(logging.DEBUG):
            split = f"{split_feature} {split_symbol} {split_value}"
            self.logger.debug(f"{split} = {left_count} members not {split} = {right_count} members")
            self.logger.debug(f"Score for feature {self.score_feature} where {split} is {left_score}")
            self.logger.debug(
                f"Score for feature {self.score_feature} where not ({split} is {right_score}"
            )
        return choose_side_score(
            left_score, right_score, left_count, right_count, self.min_samples, self.maximize
        )

    def get_title(self):
        return f"Feature [{self.score_feature}] Drift RCA Decision Tree"

    def _engine_scorer(self):
        if self.measure is kolmogorov_smirnov:
            return self._ks_scorer()
        if self.measure is psi:
            kind = "psi"
        elif self.measure is jensen_shannon:
            kind = "jensen_shannon"
        else:
            return None
        if get_histogram_calculator(np.ndarray) is not default_histogram_handler:
            return None
        if "expected_dist" in self.kwargs or "new_dist" in self.kwargs:
            return None
        if self.score_feature not in self.x_columns or self.score_feature not in self.y_columns:
            return None
        base = self._x_arrays.typed(self.x_columns.index(self.score_feature))
        comparison = self._y_arrays.typed(self.y_columns.index(self.score_feature))
        breakpoints = self.kwargs.get("breakpoints")
        frames = (self._x_arrays, self._y_arrays)
        if self.kwargs.get("is_categorical", False):
            bins = shared_for_column("category bins", frames, (self.score_feature,),
                          lambda: _category_bins(base, comparison))
        elif breakpoints is not None:
            bins = shared_for_column("edge bins", (*frames, breakpoints), (self.score_feature,),
                          lambda: _edge_bins(base, comparison, breakpoints))
        else:
            return None  # the bins would depend on each side's own values
        if bins is None:
            return None
        bins_x, bins_y, n_bins, categorical = bins
        return (kind, bins_x, bins_y, n_bins, categorical, _split_engine._numpy_sum_block()), False


    def _ks_scorer(self):
        """The engine's Kolmogorov-Smirnov scorer: the ranks of the score feature's values over
        both frames, as the test orders them (texts by their codes, labels that mix numbers and
        texts as ``ks_samples`` ranks them); None where the test does not take the values as
        float64 numbers."""
        if get_calculation_handler("ks_2samp", np.ndarray):
            return None
        if self.score_feature not in self.x_columns or self.score_feature not in self.y_columns:
            return None
        frames = (self._x_arrays, self._y_arrays)
        ranks = shared_for_column("ks ranks", frames, (self.score_feature,), lambda: self._ks_ranks())
        if ranks is None:
            return None
        return ("drift_ks", *ranks), False

    def _ks_ranks(self):
        """(ranks of the base values, of the comparison values, their number), -1 for a missing
        value, which the test leaves out of its samples."""
        base = self._x_arrays.typed(self.x_columns.index(self.score_feature))
        comparison = self._y_arrays.typed(self.y_columns.index(self.score_feature))
        texts = ordered_text_codes(base, comparison, missing=True)
        if texts is not None:
            (base, comparison), distinct = texts
            return base, comparison, len(distinct)
        # numbers, or labels that mix numbers and texts
        values = _float_values(_split_engine._as_objects(base), _split_engine._as_objects(comparison))
        if values is None:
            return None
        ranks, n_ranks = _split_engine.rank_operand(np.concatenate(values))
        return ranks[: len(base)].copy(), ranks[len(base):].copy(), n_ranks


# The drift tree's own operations that its growth in the core does as they do.
_GROWTH_OPERATIONS = ("_measure_value", "_score_of_bins", "_node_bins", "_score_values", "_ks_values",
                      "_split_score_of_sides", "_split_scorer_of_rows", "score_split", "exceeds_threshold")


def _float_values(base, comparison):
    """Both samples as float64 values that order and tie as they do, NaN for a missing value
    (see ``ks_samples``), or None."""
    values = ks_samples(base, comparison, missing=True)
    return None if values[0] is None else values


def _ks_float_values(base, comparison):
    """``_float_values`` of the score feature's columns as the frames keep them: texts held as codes
    by their codes in the order of the texts."""
    texts = ordered_text_codes(base, comparison, missing=True)
    if texts is not None:
        return tuple(np.where(codes >= 0, codes, np.nan) for codes in texts[0])
    return _float_values(_split_engine._as_objects(base), _split_engine._as_objects(comparison))


def _category_bins(base, comparison):
    """Per-row category codes of both samples (-2 for a missing value: no category, counted in
    the sample's length), as the categorical binning counts them: in order of first appearance
    over the base rows, then the comparison rows."""
    if isinstance(base, TextCodes) and isinstance(comparison, TextCodes):
        (base, comparison), keys = joint_text_codes([base, comparison])
        bins = [np.where(codes >= 0, codes, -2).astype(np.int32) for codes in (base, comparison)]
        return bins[0], bins[1], len(keys), True
    base, comparison = _split_engine._as_objects(base), _split_engine._as_objects(comparison)
    codes, n_categories = _split_engine.category_operand(np.concatenate([base, comparison]))
    codes[codes < 0] = -2
    return codes[: len(base)].copy(), codes[len(base):].copy(), n_categories, True


def _edge_bins(base, comparison, breakpoints):
    """Per-row bins over the given edges as np.histogram counts them: -1 outside the
    edges, -2 for NaN (both in no bin, counted in the sample's length); None for edges the
    binning refuses."""
    edges = np.asarray(breakpoints, dtype=np.float64)
    if edges.ndim != 1 or len(edges) == 0 or np.isnan(edges).any() or np.any(np.diff(edges) < 0):
        return None
    bins = []
    for values in (base, comparison):
        values = _split_engine.float_values_or_none(_split_engine._as_objects(values))
        if values is None:
            return None
        bins.append(_native.histogram_bins(values, edges))
    return bins[0], bins[1], len(edges) - 1, False
