"""The drift segment tree over two frames: where has one column drifted?

A node holds the base rows (of ``x``) and the comparison rows (of ``y``) that
meet its conditions; its score is the drift measure of the node's base values
of ``score_feature`` against its comparison values (larger is more drift for
``psi`` and ``jensen_shannon``; ``kolmogorov_smirnov`` gives a p-value,
smaller is more drift, and a node or side with an empty sample gets no score).
Further keyword arguments of the tree (``breakpoints``, ``is_categorical``,
...) go to every measure call.
"""
import logging

import numpy as np

from vaxo import _native
from vaxo.algorithms import _split_engine
from vaxo.algorithms._shared_work import shared
from vaxo.algorithms.abstract_decision_tree import (
    TreeNode,
    VaxoBaseDecisionTree,
    choose_side_score,
    node_split,
    split_sides,
)
from vaxo.calculation_handlers import default_histogram_handler, get_histogram_calculator
from vaxo.drift_measures import jensen_shannon, kolmogorov_smirnov, psi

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

    def is_split_feature(self, acolumn):
        allowed = super().is_split_feature(acolumn)
        if not allowed:
            return allowed
        return acolumn != self.score_feature

    def _measure_value(self, base, comparison):
        # The Kolmogorov-Smirnov test has no answer for an empty sample: no score.
        if self.measure is kolmogorov_smirnov and (len(base) == 0 or len(comparison) == 0):
            return None
        return self.measure(base, comparison, **self.kwargs).value

    def calculate_score(self, anode: TreeNode):
        base = self.get_x_masked_feature(anode, self.score_feature)
        comparison = self.get_y_masked_feature(anode, self.score_feature)
        return self._measure_value(base, comparison)

    def score_split(self, anode, split_feature, split_function, split_value, split_symbol):
        base = self.get_x_masked_feature(anode, self.score_feature)
        comparison = self.get_y_masked_feature(anode, self.score_feature)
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
        base = self.x[:, self.x_columns.index(self.score_feature)]
        comparison = self.y[:, self.y_columns.index(self.score_feature)]
        breakpoints = self.kwargs.get("breakpoints")
        if self.kwargs.get("is_categorical", False):
            bins = shared("category bins", (self.x, self.y), (self.score_feature,),
                          lambda: _category_bins(base, comparison))
        elif breakpoints is not None:
            bins = shared("edge bins", (self.x, self.y, breakpoints), (self.score_feature,),
                          lambda: _edge_bins(base, comparison, breakpoints))
        else:
            return None  # the bins would depend on each side's own values
        if bins is None:
            return None
        bins_x, bins_y, n_bins, categorical = bins
        return (kind, bins_x, bins_y, n_bins, categorical, _split_engine._numpy_sum_block()), False


def _category_bins(base, comparison):
    """Per-row category codes of both samples (-2 for a missing value: no category, counted in
    the sample's length), as the categorical binning counts them."""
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
        values = _split_engine.float_values_or_none(values)
        if values is None:
            return None
        bins.append(_native.histogram_bins(values, edges))
    return bins[0], bins[1], len(edges) - 1, False
