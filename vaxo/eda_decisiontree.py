"""The exploratory tree: segments whose target is distributed unlike the whole target.

Every node of the tree is an object of the tree's class that holds the whole
feature frame ``x``, the whole target ``y`` and a boolean row mask over
``x``; the root's constructor grows the whole tree. A node is scored with a
two-sample test (``distance_metric``, ``scipy.stats.ks_2samp`` unless
configured) of the whole target against the node's target: the distance is
its ``score`` (larger is further from the whole), the p-value its
``significance``. A node whose p-value is below ``threshold`` and that holds
at least ``min_samples`` rows is a valid segment; the demographic summary
lists the valid segments, largest distance first.

Conventions:

- A split is binary: "==" and "!=" a category (missing values on the "!="
  side), or "<=" and ">" a threshold (missing values on neither). A split's
  score is the larger of 0.0 and its sides' distances, 0.0 when a side holds
  fewer than 2 rows; a split that would leave a side empty is never made, so
  growth always ends.
- A node's name is a condition text that selects its rows: plain column
  names bare and others in backquotes (``vaxo.conditions.quote_name``),
  values as literals (texts in double quotes, escaped; numbers bare),
  decoded when the column has an encoder.
- Candidate splits are scored by their distances only: with
  ``hellinger_distance`` as the test they draw no permutations, so the
  process-wide generator serves the node p-values alone.
- Growth runs as one loop in the constructors' depth-first order (see
  ``vaxo.algorithms._recursive_growth``); the split search runs on the
  compiled engine for the two built-in tests, and logs its candidates
  (debug level, root logger) on the search by candidates.
"""
import logging
import numbers
from abc import ABCMeta, abstractmethod

import numpy as np
import pandas as pd
import scipy.stats

from vaxo.algorithms import _recursive_growth as growth_of
from vaxo.algorithms import _split_engine
from vaxo.algorithms._hellinger import (
    PartTests,
    calculate_hellinger_distance,
    hellinger_distance,
    hellinger_tests,
)
from vaxo.algorithms.abstract_decision_tree import (
    NameClause,
    bounds_condition,
    complement_condition,
    list_text,
    name_clauses,
    value_literal,
)
from vaxo.conditions import name_text, quote_name

__all__ = ["BaseEDADecisionTree", "VaxoBaseEDADecisionTree", "VaxoEDADecisionTree"]

_ROOT = logging.getLogger()
_ALL_ROWS = np.array([], dtype=bool)

# Columns of the demographic summary.
SUMMARY_COLUMNS = ["segment", "sample_size", "distance", "pvalue", "segment_mask"]


_debug = growth_of.debug_on
_listed = growth_of.listed


class BaseEDADecisionTree(growth_of.RecursiveNode, metaclass=ABCMeta):
    """A node of the exploratory tree: its rows, score, significance and children."""

    def __init__(self, x, y, mask=_ALL_ROWS, depth=0, min_samples=2, max_depth=-1, build=True,
                 segment_name="", _growth=None, **kwargs):
        self._take_rows(x, y, mask, _growth)
        self.children = []
        self.score = np.nan
        self.split_column = None
        self.split_item = None
        self.depth = depth
        self.min_samples = min_samples
        self.max_depth = max_depth
        self.segment_name = segment_name
        self.score, self.significance = self.calculate_score()
        if build:
            self._expand_after_construction()

    # --- what a tree supplies -------------------------------------------------------------

    @abstractmethod
    def is_categorical(self, acolumn):
        """Whether the column named ``acolumn`` is categorical."""

    @abstractmethod
    def is_continuous(self, acolumn):
        """Whether the column named ``acolumn`` is continuous."""

    @abstractmethod
    def calculate_score(self):
        """(score, significance) of this node's rows."""

    @abstractmethod
    def find_best_split(self):
        """(split score, split column position, split value); a split score of -inf means
        that no split was found."""

    def is_valid_segment(self):
        return False

    def isleaf(self):
        return not self.children

    def stop_split(self):
        # A node without a score (no rows to test) is not split either.
        return self.score is None or super().stop_split()

    # --- growth ---------------------------------------------------------------------------

    def _expansion(self, growth):
        """The expansion of this node within a growth; yields each child that waits for its
        own expansion, before the next child is created."""
        self.children = []
        if self.number_of_samples < self.min_samples:
            return
        split_score, self.split_column, self.split_item = self._searched(growth)
        if self.stop_split() or split_score == -np.inf:
            return
        label = self.x.columns[self.split_column]
        if _debug():
            _ROOT.debug(f"Best split is for feature {label} for value "
                        f"{growth_of.text(self.split_item)} with score {split_score}")
        if self.is_categorical(label):
            branches = ("==", "!=")
        elif self.is_continuous(label):
            branches = ("<=", ">")
        else:
            return
        for symbol in branches:
            child = self.create_split_node(symbol, self.split_item, type(self), label, growth)
            self.children.append(child)
            if growth_of.waits(growth, child):
                yield child

    def create_split_node(self, split_symbol, asplit_value, current_cls, column_name,
                          _growth=None):
        """The child for the rows whose ``column_name`` value satisfies ``split_symbol``
        ``asplit_value``."""
        child_mask = self._child_mask(split_symbol, asplit_value)
        condition = _condition(column_name, split_symbol, self._value_literal(column_name, asplit_value))
        segment_name = f"{self.segment_name} and {condition}" if self.segment_name else condition
        if _debug():
            _ROOT.debug(f"Creating split {segment_name}")
        build = int(np.count_nonzero(child_mask)) >= self.min_samples
        return current_cls(self.x, self.y, mask=child_mask, depth=self.depth + 1,
                           min_samples=self.min_samples, max_depth=self.max_depth, build=build,
                           segment_name=segment_name, _growth=_growth, **self.config)

    def _value_literal(self, column_name, asplit_value):
        """A split value as segment names write it, decoded through the column's encoder."""
        encoders = self.config.get("encoders")
        if encoders and column_name in encoders:
            asplit_value = encoders[column_name].inverse_transform([asplit_value])[0]
        return value_literal(asplit_value)

    def _child_conditions(self, conditions):
        """Each child's conditions from the root: ``conditions`` (this node's) followed by the
        child's branch as (column, symbol, written value)."""
        if not self.children:
            return []
        label = self.x.columns[self.split_column]
        symbols = ("==", "!=") if self.is_categorical(label) else ("<=", ">")
        literal = self._value_literal(label, self.split_item)
        return [(child, conditions + ((label, symbol, literal),))
                for child, symbol in zip(self.children, symbols)]

    # --- segments and printing ------------------------------------------------------------

    def get_segments(self, simplify=True):
        """(mask, score, significance) of every valid segment from this node down, by name
        ("all" for the root; simplified names when ``simplify``).

        Simplified names are made from the nodes' conditions, not by reading their names
        back."""
        segments = {}
        # Below the root, this node's own conditions are read from its name.
        own = self._name_conditions(self.segment_name)
        work = [(self, tuple(own))]
        while work:
            node, conditions = work.pop()
            if node.is_valid_segment():
                if not node.segment_name:
                    key = "all"
                elif simplify:
                    key = self._simplified_name(conditions)
                else:
                    key = node.segment_name
                segments[key] = (node.mask, node.score, node.significance)
            work.extend(reversed(node._child_conditions(conditions)))
        return segments

    def simplify_segment_name(self, asegment_name):
        """The segment name with one clause per feature: an equality, an inequality or a list
        of categories, or the tightest bounds of a continuous feature."""
        return self._simplified_name(self._name_conditions(asegment_name))

    def _name_conditions(self, asegment_name):
        """The conditions (column, symbol, written value) of a segment name, read by the
        condition evaluator's parser; a name stands for the listed column of that name."""
        columns = {name_text(label): label for label in [*self.continuous, *self.categorical]}
        return [(columns.get(clause.name, clause.name), clause.symbol, clause.value)
                for clause in name_clauses(asegment_name)]

    def _simplified_name(self, statements):
        """The simplified name of the conditions (column, symbol, written value), features in
        the order of their first condition."""
        features = list(dict.fromkeys(statement[0] for statement in statements))
        cat_sets = self.config.get("cat_sets", {})
        result = ""
        for feature in features:
            name = quote_name(feature, bare=True)
            mine = [(symbol, literal) for column, symbol, literal in statements if column == feature]
            clauses = []
            if _listed(feature, self.categorical):
                clause = _categorical_clause(name, mine, cat_sets.get(feature))
                if clause:
                    clauses.append(clause)
            if _listed(feature, self.continuous):
                # The bounds are read from their written values.
                clause = bounds_condition([NameClause(name, name, symbol, literal, literal)
                                           for symbol, literal in mine])
                if clause:
                    clauses.append(clause)
            for clause in clauses:
                result = f"{result} and {clause}" if result else clause
        return result

    def tree_traversal(self, indent=0):
        """Prints the tree from this node down, one line per node, a child one tab deeper."""
        for node, depth in growth_of.preorder(self, indent):
            tabs = "\t" * depth
            if node.isleaf():
                print(f"{tabs} Leaf {node.segment_name} with score = {growth_of.text(node.score)}"
                      f", significance = {growth_of.text(node.significance)} and "
                      f"{node.number_of_samples} samples")
                continue
            label = node.x.columns[node.split_column]
            print(f"{tabs} Node with split at feature {label} ({growth_of.text(node.split_item)})"
                  f" and {node.number_of_samples} samples, with score = "
                  f"{growth_of.text(node.score)} , significance = "
                  f"{growth_of.text(node.significance)}")


class VaxoBaseEDADecisionTree(BaseEDADecisionTree):
    """The exploratory tree's configuration, column kinds, split search and valid segments."""

    def __init__(self, x, y, mask=_ALL_ROWS, depth=0, min_samples=2, max_depth=-1, build=True,
                 segment_name="", _growth=None, **kwargs):
        config = dict(kwargs)
        self.config = config
        self.continuous = growth_of.column_list(config.get("continuous"))
        self.categorical = growth_of.column_list(config.get("categorical"))
        self.distance_metric = config.get("distance_metric", scipy.stats.ks_2samp)
        config["distance_metric"] = self.distance_metric
        self.categorical, self.continuous, completed = growth_of.completed_kinds(
            x, self.categorical, self.continuous)
        if completed:
            config["continuous"] = self.continuous
            config["categorical"] = self.categorical
        if "cat_sets" not in config:
            config["cat_sets"] = {name: _category_set(x, name, config.get("encoders"))
                                  for name in self.categorical}
        self.threshold = config.get("threshold", 0.05)
        config["threshold"] = self.threshold
        super().__init__(x=x, y=y, mask=mask, depth=depth, min_samples=min_samples,
                         max_depth=max_depth, build=build, segment_name=segment_name,
                         _growth=_growth, **config)

    def is_categorical(self, acolumn):
        return _listed(acolumn, self.categorical)

    def is_continuous(self, acolumn):
        return _listed(acolumn, self.continuous)

    def is_valid_segment(self):
        if self.significance is None:
            return False
        return self.significance < self.threshold and self.number_of_samples >= self.min_samples

    def find_best_split(self):
        search = None if _debug() else self._engine_search()
        if search is not None:
            return self._engine_split(search)
        return self._find_best_split_by_candidates()

    def _find_best_split_by_candidates(self):
        """The split search that scores every candidate through the tree's own scorers."""
        debug = _debug()
        best_score, best_column, best_value = -np.inf, None, None
        for col in range(self.number_of_features):
            name = self.x.columns[col]
            values = self._column(col)
            if self.is_categorical(name):
                if debug:
                    _ROOT.debug(f"Testing split on categorical colummn {name}")
                distinct = list(pd.unique(values))
                if debug:
                    _ROOT.debug(f"{name} split values =  {growth_of.text(distinct)}")
                if len(distinct) > 1:
                    # A missing value counts among the values but is never a candidate:
                    # it selects no row.
                    for value in growth_of.distinct_present(values):
                        score = self.score_split_categorical(value, col)
                        if debug:
                            _ROOT.debug(f"Split Score = {score}")
                        if score is not None and score > best_score:
                            best_score, best_column, best_value = score, col, value
                elif debug:
                    _ROOT.debug("No split")
            elif self.is_continuous(name):
                if debug:
                    _ROOT.debug(f"Testing split on continuous colummn {name}")
                present = growth_of.present(values)
                if len(pd.unique(present)) > 1:
                    if debug:
                        step = growth_of.quantile_step(self.min_samples, self.number_of_samples)
                        _ROOT.debug(f"Quantile Step = {step}")
                    points = growth_of.thresholds(present, self.number_of_samples,
                                                  self.min_samples, every_value=True)
                    if debug:
                        _ROOT.debug(f"{name} split values =  {np.asarray(points)}")
                    for point in points:
                        score = self.score_split_continuous(point, col)
                        if debug:
                            _ROOT.debug(f"Split Score at {growth_of.text(point)} = {score}")
                        if score is not None and score > best_score:
                            best_score, best_column, best_value = score, col, point
                elif debug:
                    _ROOT.debug("No split")
        return best_score, best_column, best_value

    @abstractmethod
    def score_split_categorical(self, split_value, split_col_idx):
        """The score of the split "==" / "!=" ``split_value`` of the column."""

    @abstractmethod
    def score_split_continuous(self, split_value, split_col_idx):
        """The score of the split "<=" / ">" ``split_value`` of the column."""

    @abstractmethod
    def score_segment(self, segment):
        """(distance, p-value) of the rows that ``segment`` selects."""

    # --- the compiled search --------------------------------------------------------------

    # Operations a subclass may not replace for the compiled search to stand in for them.
    ENGINE_OPERATIONS = ("find_best_split", "_find_best_split_by_candidates",
                         "score_split_categorical", "score_split_continuous", "_split_score",
                         "_running_score", "_score_masked_segment", "_side_distance",
                         "is_categorical", "is_continuous")

    def _engine_search(self):
        cls = type(self)
        owner = next((c for c in cls.__mro__ if "_engine_operands" in vars(c)), None)
        if owner is None or not all(getattr(cls, name) is getattr(owner, name)
                                    for name in owner.ENGINE_OPERATIONS):
            return None
        if not _split_engine.engine_segment_size(self.min_samples):
            return None
        # The column lists by their names: a list completed at the root is made anew at
        # every node.
        key = (cls, id(self.x), id(self.y), self.min_samples, self.distance_metric,
               tuple(self.categorical), tuple(self.continuous))
        return growth_of.shared_search(self.__dict__.get("_search_growth"), key, self._make_search)

    def _make_search(self):
        scorer = self._engine_operands()
        if scorer is None:
            return None
        kinds = ["categorical" if self.is_categorical(name) else
                 "continuous" if self.is_continuous(name) else "skip" for name in self.x.columns]
        return growth_of.RecursiveSearch.made(self.x, kinds, scorer, "exploratory",
                                              self.min_samples, 2, 0)

    def _engine_operands(self):
        return None

    def _engine_split(self, search):
        found = search.best_split(self._rows)
        if found is None:
            return -np.inf, None, None
        (column, categorical, value), score, _, _ = found
        if not categorical:
            value = growth_of.node_threshold(growth_of.present(self._column(column)), value,
                                             self.number_of_samples, self.min_samples, True)
        return score, column, value


def _condition(column_name, symbol, literal):
    """One condition of a segment name: the column's name, bare when it reads as itself."""
    return f"{quote_name(column_name, bare=True)} {symbol} {literal}"


def _categorical_clause(name, conditions, categories):
    """One clause for the "==" and "!=" conditions (symbol, written value) of a categorical
    feature: the first equality; else the exclusions, or the feature's other known
    ``categories`` when they are fewer; "" without either kind of condition."""
    equal = [literal for symbol, literal in conditions if symbol == "=="]
    if equal:
        return f"{name} == {equal[0]}"
    excluded = {literal for symbol, literal in conditions if symbol == "!="}
    if not excluded:
        return ""
    if len(excluded) > 1:
        clause = f"not {name} in {list_text(excluded)}"
    else:
        clause = f"{name} != {next(iter(excluded))}"
    if categories is not None:
        clause = complement_condition(name, categories, excluded) or clause
    return clause


def _category_set(x, name, encoders):
    """The values of a column over all rows, decoded when it has an encoder."""
    values = x[name]
    if encoders and name in encoders:
        return set(encoders[name].inverse_transform(values))
    return set(values)


class VaxoEDADecisionTree(VaxoBaseEDADecisionTree):
    """The exploratory tree scored by a two-sample test of the whole target against a node's."""

    # Operations that run while a tree grows. Where a subclass replaces none of them, nothing
    # reads a node's significance before the growth ends, so the Hellinger tests of the
    # nodes below the root wait for it and draw their p-values together.
    GROWTH_OPERATIONS = VaxoBaseEDADecisionTree.ENGINE_OPERATIONS + (
        "__init__", "calculate_score", "score_segment", "stop_split", "create_split_node",
        "build_decision_tree", "_expansion", "_expand_after_construction", "_searched",
        "_value_literal", "_child_mask")

    def calculate_score(self):
        waiting = self._growth_tests()
        if waiting is None:
            return self.score_segment(self.mask)
        if self.number_of_samples == 0 < len(self.y):
            return None, None  # no rows to test
        return waiting.score(self), np.nan

    def _growth_tests(self):
        """The tests of this node's growth that wait for its end, or None when this node's
        test runs now (after those asked before it)."""
        growth = self.__dict__.get("_growth")
        if growth is None:
            return None
        waiting = growth.shared.get("node tests")
        cls = type(self)
        if (self.distance_metric is hellinger_distance and (waiting is None or waiting.y is self.y)
                and all(getattr(cls, name, None) is getattr(VaxoEDADecisionTree, name, None)
                        for name in self.GROWTH_OPERATIONS)):
            if waiting is None:
                waiting = growth.shared["node tests"] = _GrowthTests(self.y)
                growth.closing.append(waiting.close)
            return waiting
        if waiting is not None:
            waiting.close()
        return None

    def score_segment(self, segment):
        sample = self.y[np.asarray(segment, dtype=bool)]
        if len(sample) == 0 < len(self.y):
            return None, None  # no rows to test
        result = self.distance_metric(self.y, sample)
        return result[0], result[1]

    def _side_distance(self, sample):
        """A side's distance; the Hellinger test draws no permutations for it."""
        if self.distance_metric is hellinger_distance:
            return calculate_hellinger_distance(self.y, sample)
        return self.distance_metric(self.y, sample)[0]

    def _score_masked_segment(self, masked_segment):
        """(distance, p-value) of the node's rows that ``masked_segment`` selects; the p-value
        is None under the Hellinger test, whose candidates draw nothing."""
        sample = self.y_mask[np.asarray(masked_segment, dtype=bool)]
        if self.distance_metric is hellinger_distance:
            return self._side_distance(sample), None
        result = self.distance_metric(self.y, sample)
        return result[0], result[1]

    def _running_score(self, name, split_value, sides):
        running = 0.0
        debug = _debug()
        for side in sides:
            distance = self._score_masked_segment(side)[0]
            if debug:
                _ROOT.debug(f"Scoring for split at feature {name} at value "
                            f"{growth_of.text(split_value)} is {distance}")
            if not running > distance:
                running = distance
        return running

    def _split_score(self, split_value, split_col_idx, ids_lhs, ids_rhs):
        """None when a side would be empty, 0.0 (no test) when a side holds fewer than 2 rows,
        else the running score of the two sides' distances."""
        n_lhs, n_rhs = int(np.count_nonzero(ids_lhs)), int(np.count_nonzero(ids_rhs))
        if n_rhs == 0 or n_lhs == 0:
            return None  # a child would be empty
        if n_rhs < 2 or n_lhs < 2:
            return 0.0
        return self._running_score(self.x.columns[split_col_idx], split_value, (ids_lhs, ids_rhs))

    def score_split_categorical(self, split_value, split_col_idx):
        ids_lhs = growth_of.compare(self._column(split_col_idx), "==", split_value)
        return self._split_score(split_value, split_col_idx, ids_lhs, ~ids_lhs)

    def score_split_continuous(self, split_value, split_col_idx):
        values = self._column(split_col_idx)
        ids_lhs = growth_of.compare(values, "<=", split_value)
        ids_rhs = growth_of.compare(values, ">", split_value)
        if _debug():
            _ROOT.debug(f" <= {growth_of.text(split_value)} = {int(np.count_nonzero(ids_lhs))} , > "
                        f"{growth_of.text(split_value)} = {int(np.count_nonzero(ids_rhs))}")
        return self._split_score(split_value, split_col_idx, ids_lhs, ids_rhs)

    def _engine_operands(self):
        values = np.asarray(self.y)
        if self.distance_metric is hellinger_distance:
            codes, categories = pd.factorize(values, use_na_sentinel=False)
            return ("hellinger", np.ascontiguousarray(codes, dtype=np.int32), len(categories))
        if self.distance_metric is not scipy.stats.ks_2samp or values.dtype.kind not in "biuf":
            return None
        floats = values.astype(np.float64)
        if np.isnan(floats).any() or (values.dtype.kind in "iu" and len(values) and
                                      np.abs(floats).max() > 2.0**53):
            return None  # SciPy's statistic of missing values is NaN
        _, ranks = np.unique(floats, return_inverse=True)
        return ("ks", np.ascontiguousarray(ranks, dtype=np.int32), int(ranks.max(initial=-1)) + 1)

    def get_demographic_summary(self, merge_subsegments=True):
        """The valid segments as a frame (segment, sample_size, distance, pvalue,
        segment_mask), largest distance first; with ``merge_subsegments`` a segment inside a
        bigger valid one whose target does not differ significantly from it is left out."""
        segments = self.get_segments()
        ordered = sorted(segments.items(), key=lambda item: -_sort_key(item[1][1]))
        summary = pd.DataFrame({
            "segment": [name for name, _ in ordered],
            "sample_size": [int(np.count_nonzero(mask)) for _, (mask, _, _) in ordered],
            "distance": [score for _, (_, score, _) in ordered],
            "pvalue": [significance for _, (_, _, significance) in ordered],
            "segment_mask": [mask for _, (mask, _, _) in ordered],
        }, columns=SUMMARY_COLUMNS)
        masks = {name: mask for name, (mask, _, _) in ordered}
        if merge_subsegments:
            return self.consolidate_segments(self.y, masks, summary)
        return summary

    @staticmethod
    def is_mask_subset(asuperset, asubset):
        """Whether every row set in ``asubset`` is also set in ``asuperset``."""
        asuperset, asubset = np.asarray(asuperset, dtype=bool), np.asarray(asubset, dtype=bool)
        return int(np.count_nonzero((asuperset & asubset) == asubset)) == len(asuperset)

    def consolidate_segments(self, y, segments, analysis_summary):
        """The summary without the segments that lie inside another valid segment and whose
        target does not differ significantly from that segment's."""
        order = analysis_summary.sort_values("sample_size", ascending=False, kind="stable")
        visits = list(zip(order.index, order["segment"]))
        positions = {label: i for i, label in enumerate(analysis_summary.index)}
        subset = self._subsets([segments[name] for _, name in visits])
        # Each segment with the segments inside it, in the order they are tested.
        comparisons = []
        for a, (label_a, name_a) in enumerate(visits):
            inside = []
            for b, (label_b, name_b) in enumerate(visits):
                if label_b == label_a or not subset(a, b):
                    continue
                # Of two segments with equal rows the one listed first stays.
                if positions[label_b] < positions[label_a] and subset(b, a):
                    continue
                inside.append((label_b, name_b))
            comparisons.append((name_a, inside))
        tested = self._consolidation_tests(y, segments, comparisons)
        merge_candidates = set()
        debug = _debug()
        for name_a, inside in comparisons:
            super_mask = segments[name_a]
            if debug:
                _ROOT.debug(f"Checking for subsets of |{name_a}|")
            for label_b, name_b in inside:
                if tested is None:
                    distance, significance = self.distance_metric(y[super_mask], y[segments[name_b]])
                else:
                    distance, significance = next(tested)
                if debug:
                    _ROOT.debug(f"|{name_b}| is {distance} away from |{name_a}| with "
                                f"significance {significance}.")
                if significance > self.threshold:
                    merge_candidates.add(label_b)
        kept = analysis_summary[~analysis_summary.index.isin(list(merge_candidates))]
        return kept.reset_index(drop=True)

    def _subsets(self, masks):
        """subset(a, b): ``is_mask_subset(masks[a], masks[b])``, for the built-in test read off
        a table of all pairs made at once from the masks' bits."""
        if type(self).is_mask_subset is not VaxoEDADecisionTree.is_mask_subset or not masks:
            return lambda a, b: self.is_mask_subset(masks[a], masks[b])
        flags = [np.asarray(mask, dtype=bool) for mask in masks]
        if any(f.ndim != 1 or len(f) != len(flags[0]) for f in flags):
            return lambda a, b: self.is_mask_subset(masks[a], masks[b])
        bits = np.packbits(np.stack(flags), axis=1)
        # Row a: whether each mask has no row outside mask a.
        table = np.stack([~(bits & ~row).any(axis=1) for row in bits])
        return lambda a, b: bool(table[a, b])

    def _consolidation_tests(self, y, segments, comparisons):
        """The results of the Hellinger tests of the comparisons, run together, in order; None
        for another test, which is called at each comparison's turn.

        A p-value is only compared with the threshold, so the tests stop once it is surely
        above; the debug log shows every p-value, and gets them exact."""
        if self.distance_metric is not hellinger_distance:
            return None
        pairs = [(segments[name_a], segments[name_b])
                 for name_a, inside in comparisons for _, name_b in inside]
        threshold = self.threshold
        exact_up_to = None if _debug() or not isinstance(threshold, numbers.Real) else threshold
        return iter(hellinger_tests(y, pairs, exact_up_to=exact_up_to))


class _GrowthTests:
    """The Hellinger tests of a growth's nodes against the whole target: each node's distance
    when the node is made, the p-values drawn together, in the nodes' order, at ``close``."""

    def __init__(self, y):
        self.y = y
        self._tests = PartTests(y)
        self._nodes = []

    def score(self, node):
        distance = self._tests.distance(node.mask)
        self._tests.defer(node.mask)
        self._nodes.append(node)
        return distance

    def close(self):
        nodes, self._nodes = self._nodes, []
        for node, pvalue in zip(nodes, self._tests.run()):
            node.significance = pvalue


def _sort_key(score):
    """Scores ordered largest first; a missing score last."""
    return -np.inf if score is None or np.isnan(score) else score
