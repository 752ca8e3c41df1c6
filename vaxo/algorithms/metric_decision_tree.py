"""The metric segment tree over a frame: where does a model's metric pass a threshold?

A node's score is the metric of the model's predictions against the target
(the first column of ``y``) on the node's rows, or, with ``use_metric_diff``,
the metric on its privileged rows minus that on its unprivileged rows
(``metric_diff``). The predictions are made once, at construction, unless
they are given. Metric keywords ``positive_outcome_label``,
``negative_outcome_label``, ``privileged`` and ``unprivileged`` are taken
from the tree's further keyword arguments where given.
"""
import logging

import numpy as np
import pandas as pd

from vaxo import metrics as _metrics
from vaxo._column_reading import numpy_values
from vaxo.algorithms import _core_growth, _split_engine
from vaxo.algorithms._shared_work import shared
from vaxo.algorithms.abstract_decision_tree import (
    TreeNode,
    VaxoBaseDecisionTree,
    choose_side_score,
    memoised_node_view,
    node_split,
)
from vaxo.calculation_handlers import get_calculation_handler
from vaxo.drift_measures import _numpy_sum_block
from vaxo.metrics import accuracy, metric_diff

__all__ = ["VaxoMetricDecisionTree"]

# Keywords of the metric calls that come from the tree's configuration, in call order.
METRIC_CONFIG_KEYS = ("positive_outcome_label", "negative_outcome_label", "privileged",
                      "unprivileged")

# The engine's number of each metric that it computes from comparison counts.
_ENGINE_METRICS = {
    _metrics._accuracy: 0,
    _metrics._true_pos_rate: 1,
    _metrics._true_neg_rate: 2,
    _metrics._demographic_parity: 3,
}


def _take(values, positions):
    """values at the row positions, keeping a series a series."""
    if isinstance(values, pd.Series):
        return values.iloc[positions]
    if isinstance(values, np.ndarray):
        return values[positions]
    return np.asarray(values)[positions]


class VaxoMetricDecisionTree(VaxoBaseDecisionTree):
    ENGINE_OPERATIONS = ("get_predictions", "get_protected", "get_target",
                         "_score_masked_segment")

    def __init__(
        self,
        x,
        y,
        metric=accuracy,
        model=None,
        predictions=None,
        protected=None,
        continuous=None,
        categorical=None,
        maximize=True,
        threshold=0.5,
        min_samples=2,
        max_depth=-1,
        use_metric_diff=False,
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
        self.protected = protected
        self.metric = metric
        self.model = model
        self.predictions = predictions
        self.use_metric_diff = use_metric_diff
        if model is None and predictions is None:
            raise ValueError("No model or model predictions provided in the config.")
        if predictions is None:
            self.predictions = model.predict(self.x)

    @memoised_node_view
    def get_predictions(self, anode: TreeNode):
        if self.predictions is None:
            return None
        return _take(self.predictions, anode._x_rows)

    @memoised_node_view
    def get_protected(self, anode: TreeNode):
        return self._protected_values()[anode._x_rows]

    def _protected_values(self):
        """The protected values as one array, made once per tree."""
        values = self.__dict__.get("_protected_array")
        if values is None or values[0] is not self.protected:
            values = self.__dict__["_protected_array"] = (self.protected, numpy_values(self.protected))
        return values[1]

    @memoised_node_view
    def get_target(self, anode: TreeNode):
        return self.get_y_masked(anode)[:, 0]

    def calculate_score(self, anode: TreeNode):
        return self._score_masked_segment(anode)

    def core_growth(self):
        # A metric of comparison counts is the core's; individual fairness is asked of the tree.
        self.nodes.clear()
        self._reset_search()
        operations = (*self.ENGINE_OPERATIONS, "score_split", "exceeds_threshold", "_engine_scorer")
        if not _core_growth.grows_in_core(self, VaxoMetricDecisionTree, operations):
            return None
        measure = "metric" if _split_engine.search_of(self).kind == "metric" else "asked"
        return _core_growth.CoreGrowth(self, measure, 1.0)

    def score_split(self, anode, split_feature, split_function, split_value, split_symbol):
        split = node_split(self, anode, split_feature, split_function, split_value, split_symbol)
        if split is None:
            return None
        ids_lhs, ids_rhs, (num_lhs, num_rhs) = split
        left_score = self._score_masked_segment(anode, ids_lhs)
        right_score = self._score_masked_segment(anode, ids_rhs)
        if self.logger.isEnabledFor(logging.DEBUG):
            split = f"{split_feature} {split_symbol} {split_value}"
            self.logger.debug(f"{split} = {num_lhs} members not {split} = {num_rhs} members")
            self.logger.debug(f"Score where {split} is {left_score}")
            self.logger.debug(f"Score where not ({split} is {right_score}")
        return choose_side_score(
            left_score, right_score, num_lhs, num_rhs, self.min_samples, self.maximize
        )

    def _score_masked_segment(self, anode: TreeNode, masked_segment=None) -> float:
        pred = self.get_predictions(anode)
        if pred is None:
            msg = "The model gave no predictions, so the tree cannot score its segments."
            raise ValueError(msg)
        data = self.x[anode._x_rows]
        label = self.get_target(anode)
        protected = self.get_protected(anode) if self.protected is not None else None
        if masked_segment is not None:
            mask = np.asarray(masked_segment, dtype=bool)
            data, pred, label = data[mask], pred[mask], label[mask]
            if protected is not None:
                protected = protected[mask]
        arguments = {"data": data, "pred": pred, "label": label}
        if self.protected is not None:
            arguments["protected"] = protected
        for key in METRIC_CONFIG_KEYS:
            if key in self.config:
                arguments[key] = self.config[key]
        with _metrics.feature_names(self.x_columns):
            if self.use_metric_diff:
                result = metric_diff(metric=self.metric, **arguments)
            else:
                result = self.metric(**arguments)
        return _metrics.metric_value(self.metric, result)

    def get_title(self):
        return f"{self.metric.__name__} metric RCA Decision Tree"

    def _engine_scorer(self):
        if self.metric is _metrics.individual_fairness:
            return self._fairness_scorer()
        value = next((v for m, _, v in _metrics._COUNTED_METRICS if m is self.metric), None)
        if value is None or self.predictions is None:
            return None
        if _metrics.missing_predictions(self.predictions) is not None:
            return None  # the metric leaves rows without a prediction out, node by node
        n = self.number_of_samples
        if len(self.predictions) != n or len(self.y) != n or self.disjoint_mask:
            return None
        no_rows = np.arange(0)
        if _metrics._counted_value(self.metric, _take(self.predictions, no_rows),
                                   self.y[:0, 0], self.x[:0]) is None:
            return None
        pred = _take(self.predictions, np.arange(n))
        label = self.y[:, 0]
        config = self.config
        positive = config.get("positive_outcome_label")
        negative = config.get("negative_outcome_label")
        pred, label, positive, negative, _ = _metrics._comparable(pred, label, positive, negative)
        codes = (
            (pred == label).astype(np.uint8)
            | (_equals(label, positive) << 1)
            | (_equals(label, negative) << 2)
            | (_equals(pred, positive) << 3)
        ).astype(np.uint8)
        if self.use_metric_diff:
            flags = self._metric_groups()
            if flags is None:
                return None
            codes |= (flags << 4).astype(np.uint8)
        return ("metric", codes, _ENGINE_METRICS[value], bool(self.use_metric_diff)), False


    def _fairness_scorer(self):
        """The engine's individual-fairness scorer: every row's features and prediction, and with
        ``use_metric_diff`` its group, or None where the engine cannot compute the metric."""
        n = self.number_of_samples
        if self.predictions is None or len(self.predictions) != n or self.disjoint_mask:
            return None
        rows = shared("fairness rows", (self.x, self.predictions), (),
                      lambda: _metrics._fairness_rows(self.x, _take(self.predictions, np.arange(n))))
        if rows is None:
            return None
        features, pred = rows
        groups = None
        if self.use_metric_diff:
            groups = self._metric_groups()
            if groups is None:
                return None
        return ("fairness", features.ravel(), features.shape[1], pred, groups, _numpy_sum_block()), False

    def _metric_groups(self):
        """Per-row group flags of metric_diff (bit 0 privileged, bit 1 unprivileged), or None when the
        engine cannot stand in for it."""
        n = self.number_of_samples
        if self.protected is None or len(self.protected) != n:
            return None
        if get_calculation_handler("metric_diff", np.ndarray) is not None:
            return None
        groups = (self.config.get("privileged"), self.config.get("unprivileged"))
        return _metrics._group_flags(self.protected, groups)


def _equals(values, label):
    """values == label element-wise as the counting kernel compares; all false for no label."""
    if label is None:
        return np.zeros(len(values), dtype=np.uint8)
    return (values == label).astype(np.uint8)
