"""A plain NumPy transcription of the frame segment trees, for checking the library's trees.

Each reference tree grows the tree exactly as written out for the frame
trees: nodes taken from a last-in-first-out list, every node scored, the
stop rule, and a split search that, for every candidate of every feature,
selects the two sides of the node's rows with the split comparison and calls
the score on each side. The corrections the library makes hold here too:

- a continuous split puts v <= t on the left and v > t on the right (a
  missing value on neither side), as the children hold them;
- thresholds and categories come from the node's non-missing values, the
  quantile step keeping the node's full row count;
- a NaN split score ranks as no score;
- the drift tree with ``kolmogorov_smirnov`` gives an empty sample no score.

Scores are the library's measures and metrics called on the side's values, so
a tree of the library must equal its reference node for node, bit for bit.
The benchmark times these trees as the straightforward implementation.
"""
import math
import warnings

import numpy as np

from vaxo._validation import InputWarning
from vaxo.drift_measures import kolmogorov_smirnov
from vaxo.metrics import metric_diff

SIDE_FLOOR = 2


def present(values):
    """The values that are not missing (NaN, None), in order."""
    values = np.asarray(values)
    if values.dtype.kind == "f":
        return values[~np.isnan(values)]
    if values.dtype.kind == "O":
        return values[np.array([not (v is None or (isinstance(v, float) and math.isnan(v)))
                                for v in values], dtype=bool)]
    return values


def thresholds(values, n_node, min_samples):
    """The candidate thresholds of a continuous feature (values: non-missing node values)."""
    step = max(min_samples / n_node, 0.01)
    points = [i * step for i in range(1, int(np.floor(1 / step)))]
    found = list(np.unique(np.quantile(values, points))) if points else []
    if not found:
        value = np.median(values)
        if value == np.max(values):
            value = np.mean(values)
        found = [value]
    return found


def is_nan(value):
    return isinstance(value, (float, np.floating)) and math.isnan(value)


class Node:
    def __init__(self, rows_x, rows_y, depth, name):
        self.rows_x, self.rows_y = rows_x, rows_y
        self.depth, self.name = depth, name
        self.score = None
        self.parent = -1
        self.children = []


class ReferenceTree:
    """The frame tree; a kind supplies ``value`` (a set of rows' score) and its columns.

    ``x`` and ``y`` are frames. ``disjoint`` trees have rows of their own in ``y``.
    """

    larger_side = False  # the bias trees always take the larger side score
    disjoint = False

    def __init__(self, x, y, categorical, continuous, threshold=0.5, min_samples=2,
                 max_depth=-1, maximize=True, find_most_granular=False, split_on=None,
                 encoders=None):
        self.xa, self.ya = x.to_numpy(), y.to_numpy()
        self.x_columns, self.y_columns = list(x.columns), list(y.columns)
        self.categorical, self.continuous = list(categorical), list(continuous)
        self.threshold, self.min_samples, self.max_depth = threshold, min_samples, max_depth
        self.maximize, self.find_most_granular = maximize, find_most_granular
        self.split_on = list(x.columns) if split_on is None else list(split_on)
        self.num_dtypes = list(x.select_dtypes(include=[np.number]).columns)
        self.encoders = encoders or {}
        self.nodes = []

    # --- what a kind supplies
    def value(self, rows_x, rows_y):
        raise NotImplementedError

    def node_value(self, rows_x, rows_y):
        return self.value(rows_x, rows_y)

    def allowed(self, column):
        return column in self.split_on

    # --- the tree
    def x_column(self, name):
        return self.xa[:, self.x_columns.index(name)]

    def y_column(self, name):
        return self.ya[:, self.y_columns.index(name)]

    def real_name(self, feature, value):
        if feature in self.encoders:
            return f'"{self.encoders[feature].inverse_transform([int(value)])[0]}"'
        return str(value) if feature in self.num_dtypes else f'"{value}"'

    def better(self, a, b):
        if a is None or is_nan(a):
            return False
        if b is None:
            return True
        return a > b if self.maximize else a < b

    def side_rule(self, left, right, n_left, n_right):
        m = self.min_samples
        if (n_left >= m) != (n_right >= m):
            return left if n_left >= m else right
        if left is None:
            return right
        if right is None:
            return left
        larger = self.larger_side or self.maximize
        return right if (right > left if larger else right < left) else left

    def split_score(self, node, column, value, symbol):
        with np.errstate(invalid="ignore"):
            return self._split_score(node, column, value, symbol)

    def _split_score(self, node, column, value, symbol):
        values_x = self.x_column(column)[node.rows_x]
        left_x = values_x == value if symbol == "==" else values_x <= value
        right_x = ~left_x if symbol == "==" else values_x > value
        if np.count_nonzero(left_x) < SIDE_FLOOR or np.count_nonzero(right_x) < SIDE_FLOOR:
            return None
        left_y = right_y = None
        if self.disjoint:
            values_y = self.y_column(column)[node.rows_y]
            left_y = values_y == value if symbol == "==" else values_y <= value
            right_y = ~left_y if symbol == "==" else values_y > value
        sides = []
        for sx, sy in ((left_x, left_y), (right_x, right_y)):
            sides.append(self.value(node.rows_x[sx], None if sy is None else node.rows_y[sy]))
        return self.side_rule(sides[0], sides[1], int(np.count_nonzero(left_x)),
                              int(np.count_nonzero(right_x)))

    def candidates(self, node, column):
        values = self.x_column(column)[node.rows_x]
        if column in self.categorical:
            found = list(np.unique(present(values)))
            return "==", (found if len(found) >= 2 else [])
        if column in self.continuous:
            values = present(values)
            if len(np.unique(values)) < 2:
                return "<=", []
            return "<=", thresholds(values, len(node.rows_x), self.min_samples)
        return None, []

    def best_split(self, node, columns=None):
        best, best_score = None, None
        for column in self.x_columns if columns is None else columns:
            if not self.allowed(column):
                continue
            symbol, found = self.candidates(node, column)
            for value in found:
                score = self.split_score(node, column, value, symbol)
                if self.better(score, best_score):
                    best, best_score = (column, value, score), score
        return best

    def stop(self, node):
        score = node.score
        if score is None:
            return True
        if self.min_samples > 0 and len(node.rows_x) < self.min_samples:
            return True
        if self.max_depth > 0 and node.depth >= self.max_depth:
            return True
        if score == np.inf or np.isnan(score):
            return True
        passed = score > self.threshold if self.maximize else score < self.threshold
        return bool(passed and not self.find_most_granular)

    def child(self, node, column, value, symbol, cut):
        with np.errstate(invalid="ignore"):
            keep_x = cut(self.x_column(column), value)[node.rows_x]
            rows_y = node.rows_y
            if self.disjoint:
                rows_y = rows_y[cut(self.y_column(column), value)[rows_y]]
        condition = f"`{column}` {symbol} {self.real_name(column, value)}"
        name = f"{node.name} and {condition}" if node.name else condition
        return Node(node.rows_x[keep_x], rows_y, node.depth + 1, name)

    def grow(self):
        n_y = len(self.ya) if self.disjoint else 0
        root = Node(np.arange(len(self.xa)), np.arange(n_y), 0, "")
        self.nodes = [root]
        work = [root]
        while work:
            node = work.pop()
            node.score = self.node_value(node.rows_x, node.rows_y)
            if self.stop(node):
                continue
            split = self.best_split(node)
            if split is None:
                continue
            column, value, _ = split
            if column in self.categorical:
                left = self.child(node, column, value, "==", lambda c, v: c == v)
                right = self.child(node, column, value, "!=", lambda c, v: c != v)
            else:
                left = self.child(node, column, value, "<=", lambda c, v: c <= v)
                right = self.child(node, column, value, ">", lambda c, v: c > v)
            position = self.nodes.index(node)
            for kid in (left, right):
                kid.parent = position
                node.children.append(len(self.nodes))
                self.nodes.append(kid)
            work.append(right)
            work.append(left)
        return self.nodes

    def masks(self, node):
        mask = np.zeros(len(self.xa), dtype=bool)
        mask[node.rows_x] = True
        return mask


class SkewReference(ReferenceTree):
    larger_side = True

    def __init__(self, x, y, protected, privileged, unprivileged, positive, score_feature,
                 **kw):
        super().__init__(x, y, **kw)
        self.protected_values = self.x_column(protected)
        self.privileged, self.unprivileged, self.positive = privileged, unprivileged, positive
        self.score_feature = score_feature

    def allowed(self, column):
        return super().allowed(column) and column != self.score_feature

    def value(self, rows_x, rows_y):
        protected = self.protected_values[rows_x]
        outcome = self.ya[rows_x, 0]
        positive = outcome == self.positive
        priv, unpriv = np.isin(protected, self.privileged), np.isin(protected, self.unprivileged)
        counts = [int(np.sum(m)) for m in (unpriv & positive, unpriv, priv & positive, priv)]
        unpriv_share = counts[0] / counts[1] if counts[1] > 0 else 0.0
        priv_share = counts[2] / counts[3] if counts[3] > 0 else 0.0
        return abs(unpriv_share - priv_share)


class ProxyReference(ReferenceTree):
    """The proxy tree: |measure(score feature, first column of y)|, categorical operand first."""

    larger_side = True

    def __init__(self, x, y, measure, score_feature, protected, **kw):
        super().__init__(x, y, **kw)
        self.measure, self.score_feature, self.protected = measure, score_feature, protected
        self.score_values = self.x_column(score_feature)

    def allowed(self, column):
        return super().allowed(column) and column not in (self.protected, self.score_feature)

    def operands(self, score, other):
        return (score, other) if self.score_feature in self.categorical else (other, score)

    def value(self, rows_x, rows_y):
        return abs(self.measure(*self.operands(self.score_values[rows_x],
                                               self.ya[rows_x, 0])).value)

    def node_value(self, rows_x, rows_y):
        value = self.value(rows_x, rows_y)
        return None if np.isnan(value) else value


class CorrelationReference(ProxyReference):
    """|measure on the privileged rows - measure on the unprivileged rows|."""

    def __init__(self, x, y, measure, score_feature, protected, privileged, unprivileged, **kw):
        super().__init__(x, y, measure, score_feature, protected, **kw)
        protected_values = self.x_column(protected)
        self.priv = np.isin(protected_values, privileged)
        self.unpriv = np.isin(protected_values, unprivileged)

    def allowed(self, column):
        return column in self.split_on and column != self.score_feature

    def value(self, rows_x, rows_y):
        score, target = self.score_values[rows_x], self.ya[rows_x, 0]
        sides = []
        for group in (self.priv[rows_x], self.unpriv[rows_x]):
            sides.append(self.measure(*self.operands(score[group], target[group])).value)
        return abs(sides[0] - sides[1])

    def node_value(self, rows_x, rows_y):
        return self.value(rows_x, rows_y)


class MetricReference(ReferenceTree):
    """The metric (or its privileged minus unprivileged difference) of the rows."""

    def __init__(self, x, y, metric, predictions, protected=None, use_metric_diff=False,
                 config=None, **kw):
        super().__init__(x, y, **kw)
        self.metric, self.predictions = metric, np.asarray(predictions)
        self.protected = None if protected is None else np.asarray(protected)
        self.use_metric_diff, self.config = use_metric_diff, dict(config or {})

    def value(self, rows_x, rows_y):
        arguments = {"data": self.xa[rows_x], "pred": self.predictions[rows_x],
                     "label": self.ya[rows_x, 0]}
        if self.protected is not None:
            arguments["protected"] = self.protected[rows_x]
        for key in ("positive_outcome_label", "negative_outcome_label", "privileged",
                    "unprivileged"):
            if key in self.config:
                arguments[key] = self.config[key]
        # A candidate segment may hold no row of an outcome label: its rate is then simply NaN or 0.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", InputWarning)
            if self.use_metric_diff:
                return metric_diff(metric=self.metric, **arguments)[self.metric.__name__]
            return self.metric(**arguments)[self.metric.__name__]


class DriftReference(ReferenceTree):
    """The drift measure of the base rows (x) against the comparison rows (y)."""

    disjoint = True

    def __init__(self, x, y, measure, score_feature, measure_kwargs=None, **kw):
        super().__init__(x, y, **kw)
        self.measure, self.score_feature = measure, score_feature
        self.kwargs = dict(measure_kwargs or {})
        self.base, self.comparison = self.x_column(score_feature), self.y_column(score_feature)

    def allowed(self, column):
        return super().allowed(column) and column != self.score_feature

    def value(self, rows_x, rows_y):
        base, comparison = self.base[rows_x], self.comparison[rows_y]
        if self.measure is kolmogorov_smirnov and (len(base) == 0 or len(comparison) == 0):
            return None
        return self.measure(base, comparison, **self.kwargs).value

