"""A plain transcription of the root-cause metric and drift scans over the reference trees.

Each search is run as the scans are written out, tree after tree: for every metric (or every
scanned column and measure) and every searched side, the frames and, for a drift tree, the
column's breakpoints are made anew, a reference tree of tests/reference/trees.py is grown, and
its nodes are reported in the order the trees hand them out (from the root, the right child
first): every node a segment labelled by the first appearance of its business rule in the run,
every node past the side's bound (strictly, with at least the minimum number of rows) an issue,
one aggregate per metric or measure and side. The corrections the library makes hold here too:
trees are limited to the depth ``max_depth``, and a business rule met again keeps its label and
is reported (and counted) again.

A segment's business rule is the simplified rule of its node, which the caller supplies
(``simplify``), so that a rule found by two trees is one segment here as in the library.

Results are plain tuples, for comparison with the library's frames:

- segments: (label, business rule, raw rule, parent raw rule, rows, all rows, sorted tags);
- issues: (name, segment label, feature, value);
- aggregates: (name, tests, issues found, sorted features).
"""
import math

import numpy as np
import pandas as pd

from tests.reference.trees import ConceptReference, DriftReference, MetricReference

PSI_BIN_RULE = 3.49
ONE_THIRD = 0.3333333333333333
MAX_BINS = 1000


def breakpoints(base, comparison, n_rows):
    """The drift bin edges of a numeric column: bins of width 3.49 sd / n^(1/3) over the joint range.

    ``n_rows`` counts every row of both datasets; sd (divisor n, pandas' ``std``), minimum and
    maximum are those of the values present. The grid is written out step by step: the whole numbers below bins + 1
    divided by bins, times 100, shifted to 0, scaled onto the range and moved to its minimum; the
    last edge is the maximum itself. A constant column gets the one bin [min, max].
    """
    values = np.concatenate([np.asarray(base, dtype=float), np.asarray(comparison, dtype=float)])
    sd = float(pd.Series(values).std(ddof=0))  # the datasets' spread, as pandas computes it
    low, high = float(np.nanmin(values)), float(np.nanmax(values))
    if sd == 0:
        return np.array([low, high])
    width = PSI_BIN_RULE * sd / n_rows ** ONE_THIRD
    bins = (high - low) / width
    if math.ceil(bins) > MAX_BINS:
        raise ValueError("the reference does not cap the number of bins")
    grid = np.arange(0, bins + 1) / bins * 100
    grid = grid - grid.min()
    edges = grid * ((high - low) / grid.max()) + low
    edges[-1] = high
    return edges


class Report:
    """The segments, issues and aggregates of one run, labelled as the scans label them."""

    def __init__(self):
        self.labels = {}
        self.segments = {}
        self.order = []
        self.issues = []
        self.aggregates = []

    def aggregate(self, name):
        record = {"name": name, "tested": 0, "found": 0, "features": set()}
        self.aggregates.append(record)
        return record

    def tree(self, tree, nodes, simplify, tag, issue_name, aggregate, feature=None):
        """Report the nodes of one grown reference tree."""
        work = [nodes[0]]
        while work:
            node = work.pop()
            work.extend(nodes[i] for i in node.children)
            rule = "all" if not node.name else simplify(node.name)
            if rule not in self.labels:
                self.labels[rule] = len(self.labels)
                parent = None if node.parent == -1 else nodes[node.parent].name
                self.segments[rule] = [self.labels[rule], rule, node.name, parent, len(node.rows_x),
                                       len(tree.xa), set()]
                self.order.append(rule)
            self.segments[rule][6].add(tag)
            score = node.score
            passed = score is not None and (score > tree.threshold if tree.maximize
                                            else score < tree.threshold)
            if passed and len(node.rows_x) >= tree.min_samples:
                self.issues.append((issue_name, self.labels[rule], feature, score))
                aggregate["found"] += 1
                if feature is not None:
                    aggregate["features"].add(feature)
            aggregate["tested"] += 1

    def result(self):
        segments = [tuple(self.segments[rule][:6]) + (sorted(self.segments[rule][6]),)
                    for rule in self.order]
        aggregates = [(a["name"], a["tested"], a["found"], sorted(a["features"]))
                      for a in self.aggregates]
        return segments, self.issues, aggregates


def sides_of(ignore_lower, ignore_upper):
    return [side for side, ignored in ((False, ignore_lower), (True, ignore_upper)) if not ignored]


def interval_of(name, lookup, default):
    return lookup[name] if lookup and name in lookup else default


PVALUE_INTERVAL = (0.05, 1.0)


def measure_search(measure, lookup, interval, ignore_lower, ignore_upper):
    """(bounds, sides) of a drift measure: a p-value measure that the lookup does not name is searched
    below 0.05 alone; any other measure as the lookup, the interval and the flags say."""
    if getattr(measure, "is_pvalue", False) and not (lookup and measure.__name__ in lookup):
        return PVALUE_INTERVAL, sides_of(False, True)
    return interval_of(measure.__name__, lookup, interval), sides_of(ignore_lower, ignore_upper)


def metric_rca(x, y, predictions, metrics, simplify, *, interval=(0.5, 1.0), lookup=None,
               ignore_lower=False, ignore_upper=True, protected=None, use_metric_diff=False,
               config=None, **tree):
    """The metric root-cause search over the frames x (features) and y (target)."""
    report = Report()
    for metric in metrics:
        bounds = interval_of(metric.__name__, lookup, interval)
        for maximize in sides_of(ignore_lower, ignore_upper):
            ref = MetricReference(x, y, metric, predictions, protected, use_metric_diff, config,
                                  threshold=bounds[int(maximize)], maximize=maximize, **tree)
            suffix = "above_threshold" if maximize else "below_threshold"
            aggregate = report.aggregate(metric.__name__ + "_RCA_" + suffix)
            report.tree(ref, ref.grow(), simplify, metric.__name__, aggregate["name"], aggregate)
    return report.result()


def drift_rca(base, comparison, columns, measures, simplify, *, categorical_columns=(),
              interval=(0.5, 1.0), lookup=None, ignore_lower=False, ignore_upper=True,
              prefix="feature_drift_RCA", max_tree_depth=5, encoders=None, target=None, **tree):
    """The drift root-cause search of ``columns`` over the frames base (x) and comparison (y).

    With ``target`` (the target column's name) each aggregate lists the target, as the target
    scan's aggregates do, whether or not an issue was found.
    """
    report = Report()
    aggregates = {}
    n_rows = len(base) + len(comparison)
    tree.setdefault("max_depth", max_tree_depth)
    for column in columns:
        for measure in measures:
            bounds, sides = measure_search(measure, lookup, interval, ignore_lower, ignore_upper)
            for maximize in sides:
                is_categorical = column in categorical_columns
                edges = None if is_categorical else breakpoints(base[column], comparison[column],
                                                                n_rows)
                kwargs = {"breakpoints": edges, "is_categorical": is_categorical,
                          "max_tree_depth": max_tree_depth}
                if encoders is not None:
                    kwargs["encoders"] = encoders
                ref = DriftReference(base, comparison, measure, column, kwargs,
                                     threshold=bounds[int(maximize)], maximize=maximize,
                                     encoders=encoders, **tree)
                suffix = "above_threshold" if maximize else "below_threshold"
                key = (measure.__name__, maximize)
                if key not in aggregates:
                    aggregates[key] = report.aggregate(prefix + "_" + suffix)
                if target is not None:
                    aggregates[key]["features"].add(target)
                report.tree(ref, ref.grow(), simplify, measure.__name__, prefix + "_" + suffix,
                            aggregates[key], feature=column)
    return report.result()


def concept_rca(base, comparison, columns, measures, simplify, target, *, interval=(0.5, 1.0), lookup=None,
                ignore_lower=False, ignore_upper=True, max_tree_depth=5, **tree):
    """The concept-drift root-cause search of ``columns`` over the frames base (x) and comparison (y),
    both holding the target column ``target``."""
    report = Report()
    aggregates = {}
    tree.setdefault("max_depth", max_tree_depth)
    for column in columns:
        for measure in measures:
            bounds = interval_of(measure.__name__, lookup, interval)
            for maximize in sides_of(ignore_lower, ignore_upper):
                ref = ConceptReference(base, comparison, measure, column, target,
                                       threshold=bounds[int(maximize)], maximize=maximize, **tree)
                name = "concept_drift_RCA_" + ("above_threshold" if maximize else "below_threshold")
                key = (measure.__name__, maximize)
                if key not in aggregates:
                    aggregates[key] = report.aggregate(name)
                report.tree(ref, ref.grow(), simplify, measure.__name__, name, aggregates[key],
                            feature=column)
    return report.result()


def library_result(segments, issues, aggregates):
    """The library's scan frames as the tuples of this module."""
    segment_rows = [(s.name, s.business_rule, s.raw_business_rule, _text_or_none(s.parent_segment_business_rule),
                     int(s.number_of_samples), int(s.total_number_of_samples), sorted(s.tags))
                    for s in segments.itertuples()]
    issue_rows = [(i.name, i.segment, i.feature,
                   i.metric_value if i.metric is not None else i.measure_value)
                  for i in issues.itertuples()]
    aggregate_rows = [(a.name, a.total_issues_tested, a.issues_found, sorted(a.features))
                      for a in aggregates.itertuples()]
    return segment_rows, issue_rows, aggregate_rows


def _text_or_none(value):
    """A rule of a frame cell: the frame holds a missing parent rule as NaN."""
    return value if isinstance(value, str) else None
