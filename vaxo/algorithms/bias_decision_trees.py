"""The bias segment trees over a frame: proxy, correlation and skew.

- ``VaxoProxyDecisionTree``: a node's score is |measure(score feature, protected attribute)|
  (the protected attribute is the first column of ``y``); high means the
  feature stands in for the protected attribute there.
- ``VaxoCorrelationDecisionTree``: |measure on the privileged rows - measure on
  the unprivileged rows| of the score feature against the target (the first
  column of ``y``); high means the feature relates to the target differently
  for the two groups.
- ``VaxoSkewDecisionTree``: |unprivileged positive share - privileged positive
  share| of the outcome (the first column of ``y``), an empty group's share
  being 0.0.

The correlation measure is chosen at construction from the kinds of the
columns involved; the categorical operand is passed first. A split's score is
always its larger side score.
"""
import logging
from collections import Counter

import numpy as np
import pandas as pd

from vaxo.algorithms import _split_engine
from vaxo.algorithms.abstract_decision_tree import (
    TreeNode,
    VaxoBaseDecisionTree,
    frame_column,
    _present,
    choose_side_score,
    node_split,
)
from vaxo.biasparams import BiasParams
from vaxo.measures import MeasureCallback, cramersv, pearsons, pointbiserial, rankbiserial

__all__ = ["VaxoCorrelationDecisionTree", "VaxoProxyDecisionTree", "VaxoSkewDecisionTree"]

# The gap in the first debug record of a bias tree's split.
_MEMBERS_GAP = " members ," + " " * 26 + "not "


def group_masks(protected_values, bias_params):
    """The privileged and unprivileged selectors of the protected values (np.isin)."""
    return (
        np.isin(protected_values, bias_params.privileged),
        np.isin(protected_values, bias_params.unprivileged),
    )


def positive_mask(outcomes, positive_outcome_label):
    """Whether each outcome equals the positive label."""
    equal = np.asarray(outcomes == positive_outcome_label, dtype=bool)
    return equal if equal.shape == np.shape(outcomes) else np.full(len(outcomes), bool(equal))


def _split_records(logger, split_feature, split_symbol, split_value, counts, score_feature,
                   scores):
    split = f"{split_feature} {split_symbol} {split_value}"
    logger.debug(f"{split} = {counts[0]}{_MEMBERS_GAP}{split} = {counts[1]} members")
    logger.debug(f"Score for feature {score_feature} where {split} is {scores[0]}")
    logger.debug(f"Score for feature {score_feature} where not ({split} is {scores[1]}")


def _set_measures(tree, cont_cont_measure, cat_cat_measure, cat_cont_measure,
                  binary_cont_measure, score_feature, bias_params):
    tree.cont_cont_measure = cont_cont_measure
    tree.cat_cat_measure = cat_cat_measure
    tree.cat_cont_measure = cat_cont_measure
    tree.binary_cont_measure = binary_cont_measure
    tree.score_feature = score_feature
    tree.bias_params = bias_params


def _by_categories(tree, column):
    """cat_cont_measure for more than 2 categories of the column, else binary_cont_measure."""
    if len(tree.cat_sets[column]) > 2:
        return tree.cat_cont_measure
    return tree.binary_cont_measure


def _ordered(tree, score_values, other_values):
    """The operands in the measure's order: the score values first when categorical."""
    if tree.score_feature in tree.categorical:
        return score_values, other_values
    return other_values, score_values


def _measure_scorer(tree, other_values, groups):
    """The engine's scorer of the tree's measure of the score feature and other values."""
    if tree.score_feature not in tree.x_columns or tree.disjoint_mask:
        return None
    if tree._y_arrays.shape[0] != tree.number_of_samples:
        return None
    score_values = frame_column(tree._x_arrays, tree.x_columns.index(tree.score_feature))
    scorer = _split_engine.measure_operands(
        tree.measure, *_ordered(tree, score_values, other_values), groups
    )
    return None if scorer is None else (scorer, True)


class VaxoProxyDecisionTree(VaxoBaseDecisionTree):
    def __init__(
        self,
        x: pd.DataFrame,
        y: pd.DataFrame,
        score_feature: str,
        bias_params: BiasParams,
        cont_cont_measure: MeasureCallback = pearsons,
        cat_cat_measure: MeasureCallback = cramersv,
        cat_cont_measure: MeasureCallback = rankbiserial,
        binary_cont_measure: MeasureCallback = pointbiserial,
        continuous=None,
        categorical=None,
        threshold: float = 0.5,
        min_samples: int = 2,
        max_depth: int = -1,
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
            split_on_features=split_on_features,
            **kwargs,
        )
        _set_measures(self, cont_cont_measure, cat_cat_measure, cat_cont_measure,
                           binary_cont_measure, score_feature, bias_params)
        self.measure = self.cont_cont_measure
        protected = bias_params.protected
        score_categorical = score_feature in self.categorical
        protected_categorical = protected in self.categorical
        if score_categorical and protected_categorical:
            self.measure = self.cat_cat_measure
        elif score_categorical:
            self.measure = _by_categories(self, score_feature)
        elif protected_categorical:
            self.measure = _by_categories(self, protected)

    def is_split_feature(self, acolumn):
        allowed = super().is_split_feature(acolumn)
        if not allowed:
            return allowed
        return acolumn not in [self.bias_params.protected, self.score_feature]

    def calculate_score(self, anode: TreeNode):
        """The score of the node: |measure(score feature, protected attribute)|, None for NaN."""
        score_values = self.get_x_masked_feature(anode, self.score_feature)
        reference = self.get_y_masked_feature(anode)
        value = abs(self.measure(*_ordered(self, score_values, reference)).value)
        return None if np.isnan(value) else value

    def score_split(self, anode, split_feature, split_function, split_value, split_symbol):
        score_values = self.get_x_masked_feature(anode, self.score_feature)
        reference = self.get_y_masked_feature(anode)
        split = node_split(self, anode, split_feature, split_function, split_value, split_symbol)
        if split is None:
            return None
        left, right, counts = split
        scores = [
            abs(self.measure(*_ordered(self, score_values[side], reference[side])).value)
            for side in (left, right)
        ]
        if self.logger.isEnabledFor(logging.DEBUG):
            _split_records(self.logger, split_feature, split_symbol, split_value, counts,
                           self.score_feature, scores)
        return choose_side_score(scores[0], scores[1], *counts, self.min_samples)

    def get_title(self):
        return f"Proxy RCA Decision Tree {self.bias_params.protected}/{self.score_feature}"

    def _engine_scorer(self):
        return _measure_scorer(self, frame_column(self._y_arrays, 0), None)


class VaxoCorrelationDecisionTree(VaxoBaseDecisionTree):
    ENGINE_OPERATIONS = ("corr_diff_abs",)

    def __init__(
        self,
        x: pd.DataFrame,
        y: pd.DataFrame,
        score_feature: str,
        bias_params: BiasParams,
        cont_cont_measure: MeasureCallback = pearsons,
        cat_cat_measure: MeasureCallback = cramersv,
        cat_cont_measure: MeasureCallback = rankbiserial,
        binary_cont_measure: MeasureCallback = pointbiserial,
        continuous=None,
        categorical=None,
        target_continuous=False,
        threshold: float = 0.5,
        min_samples: int = 2,
        max_depth: int = -1,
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
            **kwargs,
        )
        _set_measures(self, cont_cont_measure, cat_cat_measure, cat_cont_measure,
                           binary_cont_measure, score_feature, bias_params)
        self.measure = self.cont_cont_measure
        score_categorical = score_feature in self.categorical
        if score_categorical and not target_continuous:
            self.measure = self.cat_cat_measure
        elif score_categorical:
            self.measure = _by_categories(self, score_feature)
        elif not target_continuous:
            # Distinct target values; missing values are not counted.
            distinct = len(Counter(_present(frame_column(self._y_arrays, 0)).tolist()))
            self.measure = self.cat_cont_measure if distinct > 2 else self.binary_cont_measure

    def is_split_feature(self, acolumn):
        allowed = super().is_split_feature(acolumn)
        if not allowed:
            return allowed
        return acolumn not in [self.score_feature]

    def corr_diff_abs(self, x_mask, y_mask, mask_priv, mask_unpriv):
        privileged = self.measure(*_ordered(self, x_mask[mask_priv], y_mask[mask_priv])).value
        unprivileged = self.measure(
            *_ordered(self, x_mask[mask_unpriv], y_mask[mask_unpriv])
        ).value
        return abs(privileged - unprivileged)

    def calculate_score(self, anode: TreeNode):
        """The score of the node: the difference of the measure between the groups."""
        score_values = self.get_x_masked_feature(anode, self.score_feature)
        target = self.get_y_masked_feature(anode)
        protected = self.get_x_masked_feature(anode, self.bias_params.protected)
        mask_priv, mask_unpriv = group_masks(protected, self.bias_params)
        return self.corr_diff_abs(score_values, target, mask_priv, mask_unpriv)

    def score_split(self, anode, split_feature, split_function, split_value, split_symbol):
        x_mask = self.get_x_masked_feature(anode, self.score_feature)
        y_mask = self.get_y_masked_feature(anode)
        split = node_split(self, anode, split_feature, split_function, split_value, split_symbol)
        if split is None:
            return None
        ids_lhs, ids_rhs, counts = split
        protected = self.get_x_masked_feature(anode, self.bias_params.protected)
        mask_priv, mask_unpriv = group_masks(protected, self.bias_params)
        scores = [
            self.corr_diff_abs(
                x_mask=x_mask[side], y_mask=y_mask[side], mask_priv=mask_priv[side],
                mask_unpriv=mask_unpriv[side],
            )
            for side in (ids_lhs, ids_rhs)
        ]
        if self.logger.isEnabledFor(logging.DEBUG):
            _split_records(self.logger, split_feature, split_symbol, split_value, counts,
                           self.score_feature, scores)
        return choose_side_score(scores[0], scores[1], *counts, self.min_samples)

    def get_title(self):
        return f"Correlation RCA Decision Tree {self.score_feature}"

    def _engine_scorer(self):
        protected = self.bias_params.protected
        if protected not in self.x_columns:
            return None
        masks = group_masks(frame_column(self._x_arrays, self.x_columns.index(protected)),
                            self.bias_params)
        return _measure_scorer(self, frame_column(self._y_arrays, 0), _split_engine.group_flags(*masks))


class VaxoSkewDecisionTree(VaxoBaseDecisionTree):
    ENGINE_OPERATIONS = ("skew_calculation",)

    def __init__(
        self,
        x: pd.DataFrame,
        y: pd.DataFrame,
        score_feature: str,
        bias_params: BiasParams,
        continuous=None,
        categorical=None,
        threshold: float = 0.5,
        min_samples: int = 2,
        max_depth: int = -1,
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
            **kwargs,
        )
        self.bias_params = bias_params
        self.score_feature = score_feature

    def is_split_feature(self, acolumn):
        allowed = super().is_split_feature(acolumn)
        if not allowed:
            return allowed
        return acolumn != self.score_feature

    def calculate_score(self, anode: TreeNode):
        """The score of the node: the skew of its positive outcomes between the groups."""
        protected = self.get_x_masked_feature(anode, self.bias_params.protected)
        outcomes = self.get_y_masked_feature(anode)
        mask_priv, mask_unpriv = group_masks(protected, self.bias_params)
        return self.skew_calculation(y_mask=outcomes, mask_priv=mask_priv, mask_unpriv=mask_unpriv)

    def skew_calculation(self, y_mask, mask_priv, mask_unpriv):
        mask_positive = positive_mask(y_mask, self.bias_params.positive_outcome_label)
        mask_priv_positive = mask_priv & mask_positive
        mask_unpriv_positive = mask_unpriv & mask_positive
        volume_unpriv_pos = int(np.count_nonzero(mask_unpriv_positive))
        volume_unpriv = int(np.count_nonzero(mask_unpriv))
        volume_priv_pos = int(np.count_nonzero(mask_priv_positive))
        volume_priv = int(np.count_nonzero(mask_priv))
        unpriv_pos_frac = volume_unpriv_pos / volume_unpriv if volume_unpriv > 0 else 0.0
        priv_pos_frac = volume_priv_pos / volume_priv if volume_priv > 0 else 0.0
        return abs(unpriv_pos_frac - priv_pos_frac)

    def score_split(self, anode, split_feature, split_function, split_value, split_symbol):
        protected = self.get_x_masked_feature(anode, self.bias_params.protected)
        outcomes = self.get_y_masked_feature(anode)
        split = node_split(self, anode, split_feature, split_function, split_value, split_symbol)
        if split is None:
            return None
        left, right, counts = split
        mask_priv, mask_unpriv = group_masks(protected, self.bias_params)
        scores = [
            self.skew_calculation(y_mask=outcomes[side], mask_priv=mask_priv[side],
                                  mask_unpriv=mask_unpriv[side])
            for side in (left, right)
        ]
        if self.logger.isEnabledFor(logging.DEBUG):
            _split_records(self.logger, split_feature, split_symbol, split_value, counts,
                           self.score_feature, scores)
        return choose_side_score(scores[0], scores[1], *counts, self.min_samples)

    def get_title(self):
        return f"Skew RCA Decision Tree {self.score_feature}"

    def _engine_scorer(self):
        protected = self.bias_params.protected
        if protected not in self.x_columns or self.disjoint_mask:
            return None
        if self._y_arrays.shape[0] != self.number_of_samples:
            return None
        mask_priv, mask_unpriv = group_masks(frame_column(self._x_arrays, self.x_columns.index(protected)),
                                             self.bias_params)
        positive = positive_mask(frame_column(self._y_arrays, 0), self.bias_params.positive_outcome_label)
        codes = (positive.astype(np.uint8) | (mask_priv.astype(np.uint8) << 1)
                 | (mask_unpriv.astype(np.uint8) << 2)).astype(np.uint8)
        return ("skew", codes), True
