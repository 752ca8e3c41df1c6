"""A plain pandas transcription of the segment trees over dataset objects, for checking them.

The reference works on pandas frames and boolean row masks instead of
condition texts: a node is the list of its clauses (feature, operator,
value), and every side or child is selected by applying those clauses to the
frame with pandas comparisons (a missing value compares false, except for
"!=" and the negated sides). It grows as written out for the trees over
dataset objects:

- the root is scored; children take the side scores of the chosen split;
- nodes come off a last-in-first-out list, the left child first;
- categories are the node's distinct non-missing values, ascending (a feature
  with fewer than two of them has none); a continuous feature with fewer than
  two distinct values, a missing one counted, has no threshold;
  thresholds are pandas quantiles at the ``min_samples`` ladder, else the
  median, or the mean when the median is the maximum;
- a side of fewer than 2 rows gets no score; both sides are scored when both
  or neither have ``min_samples`` rows, else only the one that has; the sides
  are the rows the children hold: the right side of a threshold is the rows
  above it (a missing value on neither side), of a category the node's other
  rows;
- the ranking keeps the first best, prefers the more balanced of two equal
  scores, and takes a NaN split score as no score.

Scores are the library's measure or metric called on the side's values. Names write
texts as JSON strings, which the condition language reads back as the same text.
"""
import json
import math

import numpy as np
import pandas as pd

from tests.reference.trees import ks_test
from vaxo.drift_measures import kolmogorov_smirnov, psi
from vaxo.metrics import accuracy, metric_diff


def _select(frame, clauses):
    mask = np.ones(len(frame), dtype=bool)
    for feature, operator, value in clauses:
        column = frame[feature]
        if operator == "==":
            hit = column == value
        elif operator == "!=":
            hit = column != value
        elif operator == "<=":
            hit = column <= value
        elif operator == ">":
            hit = column > value
        else:  # "not =="
            hit = ~(column == value)
        mask &= hit.to_numpy(dtype=bool)
    return mask


def _is_nan(value):
    return isinstance(value, (float, np.floating)) and math.isnan(value)


def _text(value):
    return str(value.item() if isinstance(value, np.generic) else value)


class Node:
    def __init__(self, clauses, name, depth, size):
        self.clauses, self.name, self.depth, self.size = clauses, name, depth, size
        self.score = None
        self.children = []


class ObjectTreeReference:
    """The tree over ``frame`` (the rows of the tree's part); ``side_score(clauses)`` scores rows."""

    def __init__(self, frame, categorical, continuous, split_on, numeric, side_score, threshold=0.5,
                 maximize=True, min_samples=2, max_depth=-1, find_most_granular=False):
        self.frame, self.categorical, self.continuous = frame, categorical, continuous
        self.split_on, self.numeric, self.side_score = split_on, numeric, side_score
        self.threshold, self.maximize = threshold, maximize
        self.min_samples, self.max_depth, self.granular = min_samples, max_depth, find_most_granular

    def size(self, clauses):
        return int(_select(self.frame, clauses).sum())

    def stop(self, node):
        score = node.score
        if score is None or (self.min_samples > 0 and node.size < self.min_samples):
            return True
        if (self.max_depth > 0 and node.depth >= self.max_depth) or score == np.inf or _is_nan(score):
            return True
        passed = score > self.threshold if self.maximize else score < self.threshold
        return passed and not self.granular

    def better(self, score, sizes, best_score, best_sizes):
        if score is None or _is_nan(score):
            return False
        if best_score is None or _is_nan(best_score):
            return True
        if score == best_score:
            return abs(sizes[0] - sizes[1]) < abs(best_sizes[0] - best_sizes[1])
        return score > best_score if self.maximize else score < best_score

    def candidates(self, node, feature):
        values = self.frame[feature][_select(self.frame, node.clauses)]
        present = values.dropna()
        distinct = present.unique()
        if feature in self.categorical:
            return (sorted(distinct), "==") if len(distinct) >= 2 else ([], None)
        if len(distinct) + (len(present) < len(values)) < 2:
            return [], None
        step = max(self.min_samples / node.size, 0.01)
        points = [i * step for i in range(1, int(math.floor(1 / step)))]
        found = sorted(set(present.quantile(points).tolist())) if points else []
        if not found:
            value = present.median()
            found = [present.mean() if value == present.max() else value]
        return found, "<="

    def score_split(self, node, feature, operator, value):
        left = node.clauses + [(feature, operator, value)]
        right = node.clauses + [(feature, ">" if operator == "<=" else "not " + operator, value)]
        n_left = self.size(left)
        n_right = self.size(right)
        if n_left < 2 or n_right < 2:
            return (n_left, n_right), None, None
        m = self.min_samples
        both = (n_left >= m) == (n_right >= m)
        left_score = self.side_score(left) if both or n_left >= m else None
        right_score = self.side_score(right) if both or n_right >= m else None
        if not both:
            return (n_left, n_right), (left_score, right_score), left_score if n_left >= m else right_score
        if left_score is None:
            return (n_left, n_right), (left_score, right_score), right_score
        if right_score is None:
            return (n_left, n_right), (left_score, right_score), left_score
        better = right_score > left_score if self.maximize else right_score < left_score
        return (n_left, n_right), (left_score, right_score), right_score if better else left_score

    def best_split(self, node):
        best = None
        for feature in self.split_on:
            values, operator = self.candidates(node, feature)
            for value in values:
                sizes, side_scores, score = self.score_split(node, feature, operator, value)
                if best is None or self.better(score, sizes, best[3], best[0]):
                    if score is not None and not _is_nan(score):
                        best = (sizes, feature, value, score, side_scores, operator)
        return best

    def name(self, feature, value):
        text = _text(value)
        return text if feature in self.numeric else json.dumps(text, ensure_ascii=False)

    def grow(self):
        root = Node([], "", 0, len(self.frame))
        root.score = self.side_score([])
        nodes, work = [root], [root]
        while work:
            node = work.pop()
            if self.stop(node):
                continue
            best = self.best_split(node)
            if best is None:
                continue
            _, feature, value, _, side_scores, operator = best
            symbols = ("==", "!=") if operator == "==" else ("<=", ">")
            children = []
            for symbol, score in zip(symbols, side_scores):
                clause = f"`{feature}` {symbol} {self.name(feature, value)}"
                clauses = node.clauses + [(feature, symbol, value)]
                child = Node(clauses, f"{node.name} and {clause}" if node.name else clause,
                             node.depth + 1, self.size(clauses))
                child.score = score
                children.append(child)
            node.children = [len(nodes), len(nodes) + 1]
            nodes.extend(children)
            work.extend(reversed(children))
        return nodes


def drift_reference(base_frame, comparison_frame, score_feature, categorical, continuous, split_on,
                    numeric, measure=psi, **settings):
    """The drift tree: the measure (psi unless given) of the score feature between the same clauses'
    rows of both frames; the Kolmogorov-Smirnov test is SciPy's on the values present."""

    def side_score(clauses):
        base = base_frame[score_feature][_select(base_frame, clauses)]
        comparison = comparison_frame[score_feature][_select(comparison_frame, clauses)]
        if measure is kolmogorov_smirnov:
            return ks_test(base.to_numpy(), comparison.to_numpy())
        return measure(base, comparison).value

    split_on = [f for f in split_on if f != score_feature]
    return ObjectTreeReference(base_frame, categorical, continuous, split_on, numeric, side_score,
                               **settings)


def metric_reference(frame, predictions, target, categorical, continuous, split_on, numeric,
                     metric=accuracy, protected=None, groups=None, **settings):
    """The metric tree over validation rows ``frame``: ``metric`` of the clauses' rows, or with
    ``groups`` (privileged, unprivileged, positive and negative label) its ``metric_diff``."""
    frame = frame.reset_index(drop=True)
    predictions, target = pd.Series(predictions), pd.Series(target)
    protected = None if protected is None else pd.Series(protected)

    def side_score(clauses):
        rows = _select(frame, clauses)
        if groups is None:
            return metric(pred=predictions[rows], label=target[rows])[metric.__name__]
        privileged, unprivileged, positive, negative = groups
        return metric_diff(metric=metric, pred=predictions[rows], label=target[rows],
                           protected=protected[rows], privileged=privileged, unprivileged=unprivileged,
                           positive_outcome_label=positive,
                           negative_outcome_label=negative)[metric.__name__]

    return ObjectTreeReference(frame, categorical, continuous, split_on, numeric, side_score, **settings)
