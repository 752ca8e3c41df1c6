"""Plain NumPy transcriptions of the segment trees, for checking the library's trees.

Each reference tree grows the tree exactly as written out for the frame
trees: nodes taken from a last-in-first-out list, every node scored, the
stop rule, and a split search that, for every candidate of every feature,
selects the two sides of the node's rows with the split comparison and calls
the score on each side. The corrections the library makes hold here too:

- a continuous split puts v <= t on the left and v > t on the right (a
  missing value on neither side), as the children hold them, comparing
  numbers as NumPy compares a column of them with a float (integers that a
  frame of texts and numbers holds as Python objects by their nearest
  doubles, as the frame's own column compares);
- thresholds and categories come from the node's non-missing values, the
  quantile step keeping the node's full row count;
- a NaN split score ranks as no score;
- the drift tree with ``kolmogorov_smirnov`` tests the values present in each
  sample (SciPy's ``ks_2samp``) and gives a sample without any no score;
- the concept-drift tree keys both conditional matrices by the keys of
  either side, gives a side without rows no score and offers no split that
  leaves a side without base rows; missing values have no key.

The recursive trees (the issue trees and the exploratory tree) are written
out below the frame trees, node by node as their constructors would build
them, with the corrections the library makes: a missing value is never a
category of a split; a split that leaves a side empty is no candidate; NaN
thresholds are left out. The Hellinger test is written out with Python's
own arithmetic and NumPy's ``shuffle`` on a list.

Names write a split value as the condition language reads it back: a text
(a period or date-time by its text) as a JSON string, a number or truth value
by its ``repr``.

Scores are the library's measures and metrics (or SciPy's tests) called on
the side's values, so a tree of the library must equal its reference node
for node, bit for bit. The benchmark times these trees as the
straightforward implementation.
"""
import json
import math
import warnings

import numpy as np
import pandas as pd
import scipy.stats

from vaxo._validation import InputWarning
from vaxo.drift_measures import kolmogorov_smirnov
from vaxo.metrics import metric_diff


def literal(value):
    """A split value as a segment name writes it (periods and date-times by their texts)."""
    value = value.item() if isinstance(value, np.generic) else value
    if isinstance(value, (pd.Period, pd.Timestamp)):
        value = str(value)
    if isinstance(value, str):
        return json.dumps(value, ensure_ascii=False)
    return repr(value)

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


def compared(values):
    """Values as a continuous split compares them: Python integers (beside float NaN) by their nearest
    doubles."""
    if values.dtype == object and all(isinstance(v, int) or (isinstance(v, float) and math.isnan(v))
                                      for v in values):
        return np.array([float(v) for v in values])
    return values


def thresholds(values, n_node, min_samples):
    """The candidate thresholds of a continuous feature (values: non-missing node values;
    truth values read as 0 and 1)."""
    if values.dtype.kind == "b":
        values = values.astype(float)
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
    floor = SIDE_FLOOR  # rows of x a side needs for the split to be scored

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
            return literal(self.encoders[feature].inverse_transform([int(value)])[0])
        return literal(value)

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
        values_x = values_x if symbol == "==" else compared(values_x)
        left_x = values_x == value if symbol == "==" else values_x <= value
        right_x = ~left_x if symbol == "==" else values_x > value
        if np.count_nonzero(left_x) < self.floor or np.count_nonzero(right_x) < self.floor:
            return None
        left_y = right_y = None
        if self.disjoint:
            values_y = self.y_column(column)[node.rows_y]
            values_y = values_y if symbol == "==" else compared(values_y)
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
        operand = compared if symbol in ("<=", ">") else (lambda values: values)
        with np.errstate(invalid="ignore"):
            keep_x = cut(operand(self.x_column(column)), value)[node.rows_x]
            rows_y = node.rows_y
            if self.disjoint:
                rows_y = rows_y[cut(operand(self.y_column(column)), value)[rows_y]]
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
        if self.measure is kolmogorov_smirnov:
            return ks_test(base, comparison)
        return self.measure(base, comparison, **self.kwargs).value


def ks_test(base, comparison):
    """SciPy's two-sample Kolmogorov-Smirnov p-value of the values present in each sample, None
    when a sample has none."""
    base, comparison = present(base), present(comparison)
    if len(base) == 0 or len(comparison) == 0:
        return None
    return scipy.stats.ks_2samp(base, comparison).pvalue



def missing(value):
    return value is None or (isinstance(value, (float, np.floating)) and math.isnan(value))


def ascending(keys):
    """The keys in ascending order; keys that Python cannot compare (texts beside numbers) by
    their text, then by their type's name."""
    try:
        return sorted(keys)
    except TypeError:
        return sorted(keys, key=lambda key: (str(key), type(key).__name__))


def positions(keys, values):
    """The position of each value among the keys (ascending, as ``ascending`` orders them)."""
    if len({type(key) for key in keys}) > 1:  # NumPy would make texts of numbers beside texts
        index = {key: i for i, key in enumerate(keys)}
        return np.array([index[value] for value in values], dtype=np.int64)
    return np.searchsorted(np.asarray(keys), values)


class ConceptReference(ReferenceTree):
    """The concept-drift tree: the largest measure between the columns of P(target | feature)
    of the base rows and of the comparison rows."""

    disjoint = True
    floor = 1

    def __init__(self, x, y, measure, score_feature, target_feature, number_of_bins=10, **kw):
        super().__init__(x, y, **kw)
        self.measure, self.bins = measure, number_of_bins
        self.score_feature, self.target_feature = score_feature, target_feature
        self.feature_all = np.concatenate([self.x_column(score_feature),
                                           self.y_column(score_feature)])
        self.target_all = np.concatenate([self.x_column(target_feature),
                                          self.y_column(target_feature)])
        # Texts have no quantiles: a target that holds any is keyed by its values.
        self.target_of_texts = any(isinstance(v, (str, bytes)) for v in self.target_all)

    def allowed(self, column):
        return super().allowed(column) and column not in (self.score_feature, self.target_feature)

    def stop(self, node):
        return super().stop(node) or node.score == 0.0

    def keys(self, values, all_values, categorical):
        """A key per value: the value itself, or its quantile bin (the number of the edges at
        or below it); and whether the value is missing (no key)."""
        missing_values = np.asarray(pd.isna(values), dtype=bool)
        if categorical:
            return values, missing_values
        edges = self.edges(all_values)
        keys = np.zeros(len(values), dtype=np.int64)
        keys[~missing_values] = np.digitize(values[~missing_values].astype(float), edges)
        return keys, missing_values

    def edges(self, all_values):
        """The quantiles at k / bins of the present values of both frames (once per column)."""
        cache = self.__dict__.setdefault("_edges", {})
        if id(all_values) not in cache:
            present_all = all_values[~np.asarray(pd.isna(all_values), dtype=bool)].astype(float)
            cache[id(all_values)] = np.quantile(present_all,
                                                [k / self.bins for k in range(self.bins)])
        return cache[id(all_values)]

    def every_key(self, all_values):
        cache = self.__dict__.setdefault("_every_key", {})
        if id(all_values) not in cache:
            cache[id(all_values)] = ascending({v for v in all_values if not missing(v)})
        return cache[id(all_values)]

    @staticmethod
    def matrix(target, feature, target_keys, feature_keys):
        """P(target key | feature key): (joint count / n) / (feature key count / n)."""
        n = len(target)
        rows = positions(target_keys, target)
        columns = positions(feature_keys, feature)
        joint = np.bincount(rows * len(feature_keys) + columns,
                            minlength=len(target_keys) * len(feature_keys))
        joint = joint.reshape(len(target_keys), len(feature_keys)).astype(float)
        share = joint.sum(axis=0) / n
        with np.errstate(invalid="ignore", divide="ignore"):
            return (joint / n) / share

    def value(self, rows_x, rows_y):
        categorical = self.score_feature in self.categorical
        sides = []
        for array, columns, rows in ((self.xa, self.x_columns, rows_x),
                                     (self.ya, self.y_columns, rows_y)):
            feature, feature_missing = self.keys(
                array[rows, columns.index(self.score_feature)], self.feature_all, categorical)
            target, target_missing = self.keys(
                array[rows, columns.index(self.target_feature)], self.target_all,
                categorical or self.target_of_texts)
            kept = ~(feature_missing | target_missing)
            if not kept.any():
                return None
            sides.append((target[kept], feature[kept]))
        if categorical:
            target_keys = self.every_key(self.target_all)
            feature_keys = self.every_key(self.feature_all)
        else:
            if self.target_of_texts:
                target_keys = self.every_key(self.target_all)
            else:
                target_keys = sorted({t for target, _ in sides for t in np.unique(target)})
            feature_keys = sorted({f for _, feature in sides for f in np.unique(feature)})
        base, comparison = (self.matrix(t, f, target_keys, feature_keys) for t, f in sides)
        max_distance = 0.0
        for i in range(len(feature_keys)):
            column_b, column_c = base[:, i].tolist(), comparison[:, i].tolist()
            if any(math.isnan(v) for v in column_b + column_c):
                continue
            distance = self.measure(column_b, column_c).value
            if i == 0 or not max_distance > distance:
                max_distance = distance
        return max_distance


# --- the recursive trees ------------------------------------------------------------------------


def recursive_thresholds(values, n_node, min_samples, every_value=False):
    """Thresholds of a continuous column of a recursive tree (values: the node's present
    values; truth values read as 0 and 1): the quantile ladder without NaN, or the median;
    with every_value a single threshold becomes every distinct value."""
    if values.dtype.kind == "b":
        values = values.astype(float)
    step = max(min_samples / n_node, 0.01)
    points = [i * step for i in range(1, int(np.floor(1 / step)))]
    found = list(np.unique(np.quantile(values, points))) if points else [np.median(values)]
    found = [t for t in found if not math.isnan(t)]
    if every_value and len(found) == 1:
        found = list(np.unique(values))
    return found


def compare(values, symbol, value):
    series = pd.Series(values)
    with np.errstate(invalid="ignore"):
        result = {"==": series == value, "!=": series != value, "<=": series <= value,
                  ">": series > value}[symbol]
    return result.to_numpy(dtype=bool)


def present_values(values):
    return np.array([v for v in values if not missing(v)], dtype=values.dtype)


def distinct(values):
    """The distinct present values in order of first appearance."""
    seen = []
    for v in values:
        if not missing(v) and not any(v == s for s in seen):
            seen.append(v)
    return seen


class RecursiveNode:
    def __init__(self, mask, depth, name):
        self.mask, self.depth, self.name = mask, depth, name
        self.rows = np.flatnonzero(mask)
        self.score = self.significance = None
        self.split_column, self.split_items = None, []
        self.children = []


class IssueReference:
    """A recursive issue tree; a kind supplies the node score and the part rule."""

    size_floor = 2      # a threshold with fewer rows on a side scores 0.0
    part_min = None     # rows a part needs to count (a function of min_samples)

    def __init__(self, x, y, categorical, continuous, protected, threshold=0.5, min_samples=2,
                 max_depth=-1, score_feature=None, encoders=None):
        self.x, self.columns = x, list(x.columns)
        self.y = np.asarray(y)
        self.categorical, self.continuous = list(categorical), list(continuous)
        self.protected, self.threshold = protected, threshold
        self.min_samples, self.max_depth = min_samples, max_depth
        self.score_feature, self.encoders = score_feature, encoders or {}

    def column(self, position):
        return self.x.iloc[:, position].to_numpy()

    # --- what a kind supplies
    def score(self, rows):
        raise NotImplementedError

    def part_score(self, rows):
        """A part's score, or None when it does not count."""
        raise NotImplementedError

    # --- growth, as the constructors run
    def grow(self):
        return self.node(np.ones(len(self.x), dtype=bool), 0, "", True)

    def node(self, mask, depth, name, build):
        node = RecursiveNode(mask, depth, name)
        node.score = self.score(node.rows)
        if build:
            self.expand(node)
        return node

    def leaf(self, node):
        return len(node.rows) < self.min_samples or node.score > self.threshold

    def stop(self, node):
        if self.min_samples > 0 and len(node.rows) < self.min_samples:
            return True
        if self.max_depth > 0 and node.depth >= self.max_depth:
            return True
        return node.score == np.inf

    def expand(self, node):
        if self.leaf(node):
            return
        score, column, items = self.best_split(node)
        node.split_column, node.split_items = column, items
        if self.stop(node) or score == 0.0 or not items:
            return
        label = self.columns[column]
        if len(items) == 1:
            branches = [("<=", items[0], False), (">", items[0], False)]
        else:
            branches = [("==", item, True) for item in items]
        for symbol, value, quoting in branches:
            shown = value
            if label in self.encoders:
                shown = self.encoders[label].inverse_transform([int(value)])[0]
            clause = "`" + str(label) + "` " + symbol + " " + literal(shown)
            name = node.name + " and " + clause if node.name else clause
            mask = node.mask & compare(self.column(column), symbol, value)
            node.children.append(self.node(mask, node.depth + 1, name,
                                           np.count_nonzero(mask) >= self.min_samples))

    def best_split(self, node):
        best_score, best_column, best_items = -np.inf, None, []
        for position, name in enumerate(self.columns):
            if name in (self.protected, self.score_feature):
                continue
            values = self.column(position)[node.rows]
            if name in self.categorical:
                items = distinct(values)
                if len(items) < 2:
                    continue
                parts = [node.rows[compare(values, "==", item)] for item in items]
                score = self.largest(parts)
                if score > best_score:
                    best_score, best_column, best_items = score, position, items
            elif name in self.continuous:
                present = present_values(values)
                if len(distinct(present)) < 2:
                    continue
                for t in recursive_thresholds(present, len(node.rows), self.min_samples):
                    lhs = node.rows[compare(values, "<=", t)]
                    rhs = node.rows[compare(values, ">", t)]
                    if len(lhs) == 0 or len(rhs) == 0:
                        continue
                    if len(lhs) < self.size_floor or len(rhs) < self.size_floor:
                        score = 0.0
                    else:
                        score = self.largest([lhs, rhs])
                    if score > best_score:
                        best_score, best_column, best_items = score, position, [t]
        return best_score, best_column, best_items

    def largest(self, parts):
        best = 0.0
        for rows in parts:
            score = self.part_score(rows)
            if score is not None and not math.isnan(score):
                best = max(score, best)
        return best

    # --- read-outs
    def segments(self, root):
        found = {}

        def walk(node):
            if self.valid(node):
                found[node.name or "all"] = node.mask
                return
            for child in node.children:
                walk(child)

        walk(root)
        return found

    def valid(self, node):
        return node.score > self.threshold and len(node.rows) >= self.min_samples


class ProxyIssueReference(IssueReference):
    def __init__(self, x, y, measure, **kw):
        super().__init__(x, y, **kw)
        self.measure = measure
        self.feature = x[self.score_feature].to_numpy()

    def operands(self, rows):
        if self.score_feature in self.categorical:
            return self.feature[rows], self.y[rows]
        return self.y[rows], self.feature[rows]

    def score(self, rows):
        return abs(self.measure(*self.operands(rows)).value)

    def part_score(self, rows):
        return self.score(rows) if len(rows) > self.min_samples else None


class CorrelationIssueReference(ProxyIssueReference):
    def __init__(self, x, y, measure, privileged, unprivileged, **kw):
        super().__init__(x, y, measure, **kw)
        protected = x[self.protected].to_numpy()
        self.priv, self.unpriv = np.isin(protected, privileged), np.isin(protected, unprivileged)

    def score(self, rows):
        first = self.measure(*self.operands(rows[self.priv[rows]])).value
        second = self.measure(*self.operands(rows[self.unpriv[rows]])).value
        return abs(first - second)

    def part_score(self, rows):
        return self.score(rows) if len(rows) >= self.min_samples else None


class SkewIssueReference(IssueReference):
    size_floor = 0

    def __init__(self, x, y, privileged, unprivileged, positive, **kw):
        super().__init__(x, y, **kw)
        protected = x[self.protected].to_numpy()
        self.priv, self.unpriv = np.isin(protected, privileged), np.isin(protected, unprivileged)
        self.positive = self.y == positive

    def score(self, rows):
        priv, unpriv, positive = self.priv[rows], self.unpriv[rows], self.positive[rows]
        n_priv, n_unpriv = int(np.sum(priv)), int(np.sum(unpriv))
        unpriv_share = int(np.sum(unpriv & positive)) / n_unpriv if n_unpriv else 0.0
        priv_share = int(np.sum(priv & positive)) / n_priv if n_priv else 0.0
        return abs(unpriv_share - priv_share)

    def part_score(self, rows):
        return self.score(rows)

    def valid(self, node):
        # A segment needs rows of both groups.
        both = self.priv[node.rows].any() and self.unpriv[node.rows].any()
        return super().valid(node) and both


# --- the exploratory tree and the Hellinger test ---------------------------------------------


def hellinger(dist1, dist2):
    """The Hellinger distance of the value frequencies, in Python's arithmetic, the values in
    order of first appearance over both samples."""
    members = list(dict.fromkeys(list(dist1) + list(dist2)))
    total = 0.0
    for member in members:
        p = sum(1 for v in dist1 if v == member) / len(dist1)
        q = sum(1 for v in dist2 if v == member) / len(dist2)
        d = math.sqrt(p) - math.sqrt(q)
        total += d * d
    return math.sqrt(total) / np.sqrt(2)


def hellinger_test(dist1, dist2, draws=1000):
    """(distance, p-value): the p-value the share of distances between the longer sample and
    its subsets drawn by numpy.random.shuffle of a list mask that reach the distance."""
    distance = hellinger(dist1, dist2)
    parent, child = (dist1, dist2) if len(dist1) > len(dist2) else (dist2, dist1)
    parent = list(parent)
    mask = [True] * len(child) + [False] * (len(parent) - len(child))
    reached = 0
    for _ in range(draws):
        np.random.shuffle(mask)
        subset = [v for v, keep in zip(parent, mask) if keep]
        reached += hellinger(parent, subset) >= distance
    return distance, reached / draws


class ExploratoryReference:
    """The exploratory tree; ``metric`` is the two-sample test (``hellinger_test`` for the
    Hellinger test, whose candidates take the distance alone)."""

    def __init__(self, x, y, categorical, continuous, metric, threshold=0.05, min_samples=2,
                 max_depth=-1):
        self.x, self.columns, self.y = x, list(x.columns), y
        self.categorical, self.continuous = list(categorical), list(continuous)
        self.metric, self.threshold = metric, threshold
        self.min_samples, self.max_depth = min_samples, max_depth

    def column(self, position):
        return self.x.iloc[:, position].to_numpy()

    def distance(self, sample):
        if self.metric is hellinger_test:
            return hellinger(list(self.y), list(sample))
        return self.metric(self.y, sample)[0]

    def grow(self):
        return self.node(np.ones(len(self.x), dtype=bool), 0, "", True)

    def node(self, mask, depth, name, build):
        node = RecursiveNode(mask, depth, name)
        node.split_items = None
        result = self.metric(self.y, self.y[mask])
        node.score, node.significance = result[0], result[1]
        if build:
            self.expand(node)
        return node

    def expand(self, node):
        if len(node.rows) < self.min_samples:
            return
        score, column, value = self.best_split(node)
        node.split_column, node.split_items = column, value
        stop = ((self.min_samples > 0 and len(node.rows) < self.min_samples)
                or (self.max_depth > 0 and node.depth >= self.max_depth) or node.score == np.inf)
        if stop or score == -np.inf:
            return
        label = self.columns[column]
        categorical = label in self.categorical
        for symbol in (("==", "!=") if categorical else ("<=", ">")):
            condition = str(label) + " " + symbol + " " + literal(value)
            name = node.name + " and " + condition if node.name else condition
            mask = node.mask & compare(self.column(column), symbol, value)
            node.children.append(self.node(mask, node.depth + 1, name,
                                           np.count_nonzero(mask) >= self.min_samples))

    def split_score(self, node, lhs, rhs):
        if not lhs.any() or not rhs.any():
            return None
        if np.count_nonzero(rhs) < 2 or np.count_nonzero(lhs) < 2:
            return 0.0
        running = 0.0
        y_node = self.y[node.mask]
        for side in (lhs, rhs):
            d = self.distance(y_node[side])
            if not running > d:
                running = d
        return running

    def best_split(self, node):
        best = (-np.inf, None, None)
        for position, name in enumerate(self.columns):
            values = self.column(position)[node.rows]
            if name in self.categorical:
                if len(pd.unique(values)) < 2:
                    continue
                for v in distinct(values):
                    lhs = compare(values, "==", v)
                    score = self.split_score(node, lhs, ~lhs)
                    if score is not None and score > best[0]:
                        best = (score, position, v)
            elif name in self.continuous:
                present = present_values(values)
                if len(distinct(present)) < 2:
                    continue
                for t in recursive_thresholds(present, len(node.rows), self.min_samples, True):
                    score = self.split_score(node, compare(values, "<=", t),
                                             compare(values, ">", t))
                    if score is not None and score > best[0]:
                        best = (score, position, t)
        return best
