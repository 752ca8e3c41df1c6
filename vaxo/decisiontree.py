"""The recursive issue trees: segment trees whose every node is a tree object.

A node holds the whole feature frame ``x``, the whole ``y`` and a boolean
row mask over ``x``. Its constructor scores the node's rows and, when asked
to build, searches the best split and constructs one child per branch, each
child doing the same; the tree is complete when the root's constructor
returns. Three trees look for segments where an issue shows:

- ``ProxyIssueDecisionTree``: |measure(score feature, y)|, ``y`` being the
  protected attribute: the feature stands in for it.
- ``CorrelationIssueDecisionTree``: |measure on the privileged rows - measure
  on the unprivileged rows| of the score feature against the target ``y``.
- ``SkewIssueDecisionTree``: |unprivileged positive share - privileged
  positive share| of the outcome ``y``, an empty group's share being 0.0;
  a node without privileged or without unprivileged rows is no segment.

Conventions:

- Larger scores are worse. A node scored above ``threshold`` with at least
  ``min_samples`` rows is an issue segment and is not split further.
- A categorical split has one "==" branch per category present in the node
  (missing values in no branch); a continuous split the branches "<=" and
  ">" of a threshold (missing values in neither). A split that would leave a
  branch empty is never made, so growth always ends.
- A node's name is a condition text that selects its rows: names quoted by
  ``vaxo.conditions.quote_name``, values written as literals (texts in
  double quotes, escaped; numbers bare), decoded when the column has an
  encoder.
- The correlation measure is the categorical operand's first: a categorical
  feature is passed as (feature values, other values).
- Settings travel as keyword arguments (``config``): values left out are
  derived from the data at the root and handed to every node.
- Growth runs as one loop in the constructors' depth-first order (see
  ``vaxo.algorithms._recursive_growth``); the split search runs on the
  compiled engine whenever a tree's scoring is one it reproduces, and logs
  its candidates (debug level, root logger) when it does not.
"""
import logging
import math
from abc import ABCMeta, abstractmethod
from collections import Counter

import numpy as np

from vaxo.algorithms import _recursive_growth as growth_of
from vaxo.algorithms import _split_engine
from vaxo.algorithms.abstract_decision_tree import split_condition, value_literal
from vaxo.measures import Measure, cramersv, pearsons, pointbiserial, rankbiserial  # noqa: F401
from vaxo.utils import guess_cont_cat_col  # noqa: F401 - the module publishes it

__all__ = [
    "BaseDecisionTree",
    "CorrelationIssueDecisionTree",
    "ProxyIssueDecisionTree",
    "SkewIssueDecisionTree",
    "VaxoBaseDecisionTree",
]

_ROOT = logging.getLogger()
_ALL_ROWS = np.array([], dtype=bool)
_BUILT_IN_MEASURES = (pearsons, cramersv, rankbiserial, pointbiserial)


_debug = growth_of.debug_on
_listed = growth_of.listed


def _value_text(value):
    """Text of a split value; a numeric text is made of numeric characters only."""
    return growth_of.text(value)


def _list_text(values):
    """A list in its ordinary text form, NumPy scalars as plain values."""
    return str(growth_of.plain(list(values)))


def _tally_text(values):
    """Counter(...) of the values, the most frequent first, ties in order of first appearance."""
    counts = Counter(growth_of.plain(list(np.asarray(values).tolist())))
    if not counts:
        return "Counter()"
    return "Counter({" + ", ".join(f"{value!r}: {count}" for value, count in
                                   counts.most_common()) + "})"


class BaseDecisionTree(growth_of.RecursiveNode, metaclass=ABCMeta):
    """A node of a recursive tree: its rows, score and children."""

    def __init__(self, x, y, mask=_ALL_ROWS, depth=0, min_samples=2, max_depth=-1, build=True,
                 segment_name="", _growth=None, **kwargs):
        self._take_rows(x, y, mask, _growth)
        self.children = []
        self.score = np.nan
        self.split_column = None
        self.split_items = []
        self.depth = depth
        self.min_samples = min_samples
        self.max_depth = max_depth
        self.segment_name = segment_name
        self.initialize_score_measure()
        self.score = self.calculate_score()
        if build:
            self._expand_after_construction()

    def _targets(self):
        """The node's values of ``y``, as an array."""
        return np.asarray(self.y)[self._rows]

    def _protected(self):
        """The node's values of the protected column (a missing column raises KeyError)."""
        return self.x[self.protected].to_numpy()[self._rows]

    # --- what a tree supplies -------------------------------------------------------------

    @abstractmethod
    def calculate_score(self):
        """The score of this node's rows."""
        return 0.0

    @abstractmethod
    def find_best_split(self):
        """(split score, split column position, split items) of this node: -inf, None and []
        when no split was found."""

    @abstractmethod
    def initialize_score_measure(self):
        """Prepares what ``calculate_score`` needs; called once per node, just before it."""

    def is_valid_segment(self):
        return self.isleaf()

    def isleaf(self):
        return self.number_of_samples < self.min_samples

    # --- growth ---------------------------------------------------------------------------

    def _expansion(self, growth):
        """The expansion of this node within a growth; yields each child that waits for its
        own expansion, before the next child is created."""
        self.children = []
        if self.isleaf():
            return
        split_score, self.split_column, self.split_items = self._searched(growth)
        if _debug():
            label = None if self.split_column is None else self.x.columns[self.split_column]
            _ROOT.debug(f"Best split is for feature {label} for values "
                        f"{_list_text(self.split_items)} with score {split_score}")
        if self.stop_split() or split_score == 0.0 or not self.split_items:
            return
        label = self.x.columns[self.split_column]
        if len(self.split_items) == 1:
            value = self.split_items[0]
            branches = [("<=", value, False), (">", value, False)]
        else:
            branches = [("==", value, True) for value in self.split_items]
        for symbol, value, quoting in branches:
            child = self.create_split_node(symbol, value, type(self), label, quoting, growth)
            self.children.append(child)
            if growth_of.waits(growth, child):
                yield child

    def create_split_node(self, symbol, value, node_class, label, quoting=False, _growth=None):
        """The child for the rows whose ``label`` value satisfies ``symbol`` ``value``.

        Its name adds the condition ``label symbol value`` (the value decoded through the
        column's encoder, if any), quoted so that the condition evaluator reads it back: a
        text between double quotes, a number bare. ``quoting`` is accepted for callers that
        pass it; every value is written as its literal."""
        shown = value
        encoders = getattr(self, "config", {}).get("encoders")
        if encoders and label in encoders:
            shown = encoders[label].inverse_transform([int(value)])[0]
        child_mask = self._child_mask(symbol, value)
        clause = split_condition(label, symbol, value_literal(shown))
        segment_name = f"{self.segment_name} and {clause}" if self.segment_name else clause
        if _debug():
            _ROOT.debug(f"Creating split {segment_name}")
        expand = int(np.count_nonzero(child_mask)) >= self.min_samples
        return node_class(x=self.x, y=self.y, mask=child_mask, depth=self.depth + 1,
                          min_samples=self.min_samples, max_depth=self.max_depth,
                          segment_name=segment_name, build=expand, _growth=_growth,
                          **self._child_keywords())

    def _child_keywords(self):
        """The further keyword arguments of a child: the configuration."""
        return dict(self.config)

    # --- segments and printing ------------------------------------------------------------

    def _segment_key(self):
        return self.segment_name if self.segment_name else "all"

    def get_segments(self):
        """The masks of the valid segments from this node down, by segment name ("all" for
        an unnamed node); a valid node's children are not visited."""
        segments = {}
        work = [self]
        while work:
            node = work.pop()
            if node.is_valid_segment():
                segments[node._segment_key()] = node.mask
            else:
                work.extend(reversed(node.children))
        return segments

    def get_all_segments(self):
        """The masks of every childless node from this node down, by segment name."""
        segments = {}
        work = [self]
        while work:
            node = work.pop()
            if not node.children:
                segments[node._segment_key()] = node.mask
            else:
                work.extend(reversed(node.children))
        return segments

    def tree_traversal(self, indent=0):
        """Prints the tree from this node down, one line per node, a child one tab deeper."""
        for node, depth in growth_of.preorder(self, indent):
            tabs = "\t" * depth
            if node.isleaf():
                print(f"{tabs} Leaf {node.segment_name} with score = {_value_text(node.score)} "
                      f"and {node.number_of_samples} samples - decision set "
                      f"{_tally_text(node._targets())}")
                continue
            label = None if node.split_column is None else node.x.columns[node.split_column]
            print(f"{tabs} Node with split at feature {label} ({_list_text(node.split_items)}) "
                  f"and {node.number_of_samples} samples")


class VaxoBaseDecisionTree(BaseDecisionTree):
    """Abstract decision tree for vaxo segmentation"""

    def __init__(self, x, y, mask=_ALL_ROWS, depth=0, min_samples=2, max_depth=-1, build=True,
                 segment_name="", _growth=None, **kwargs):
        config = dict(kwargs)
        self.config = config
        self.continuous = growth_of.column_list(config.get("continuous"))
        self.categorical = growth_of.column_list(config.get("categorical"))
        for key, default in (("cont_cont_measure", pearsons), ("cat_cat_measure", cramersv),
                             ("cat_cont_measure", rankbiserial),
                             ("binary_cont_measure", pointbiserial)):
            setattr(self, key, config.get(key, default))
            config[key] = getattr(self, key)
        self._complete_column_kinds(x)
        self.threshold = config["threshold"] = config.get("threshold", 0.5)
        self.score_feature = config["score_feature"] = config.get("score_feature")
        first_column = x.columns[0]
        self.protected = config["protected"] = config.get("protected", first_column)
        self._complete_pair(config, "privileged", "unprivileged", lambda: x[self.protected],
                            f"the protected column '{self.protected}'")
        self._complete_pair(config, "positive_class", "negative_class", lambda: y, "y")
        super().__init__(x=x, y=y, mask=mask, depth=depth, min_samples=min_samples,
                         max_depth=max_depth, build=build, segment_name=segment_name,
                         _growth=_growth, **config)

    def _complete_column_kinds(self, x):
        self.categorical, self.continuous, completed = growth_of.completed_kinds(
            x, self.categorical, self.continuous)
        if completed:
            self.config["continuous"] = self.continuous
            self.config["categorical"] = self.categorical

    def _complete_pair(self, config, given_name, other_name, values_of, source):
        """Completes a pair of values (privileged and unprivileged, positive and negative
        class) from the distinct values of ``values``: a value counts as given unless it is
        None; the members are taken in ascending order (first appearance when they cannot
        be ordered), the first for the pair's second value when neither is given."""
        given, other = config.get(given_name), config.get(other_name)
        if given is not None and other is not None:
            setattr(self, given_name, given)
            setattr(self, other_name, other)
            return
        members = _sorted_members(values_of())
        if given is not None:
            other = _member_besides(members, given, source)
        elif other is not None:
            given = _member_besides(members, other, source)
        else:
            if len(members) < 2:
                msg = (f"The values of {source} must hold at least two distinct values to derive "
                       f"'{given_name}' and '{other_name}'. Got {members!r} instead.")
                raise ValueError(msg)
            other, given = members[0], members[1]
        setattr(self, given_name, given)
        setattr(self, other_name, other)
        config[given_name] = given
        config[other_name] = other

    def initialize_score_measure(self):
        columns = list(self.x.columns)
        if _listed(self.score_feature, columns):
            self.score_feature_idx = columns.index(self.score_feature)
            self.score_measure = self.get_measure(self.score_feature_idx)
            if _debug():
                name = getattr(self.score_measure, "__name__", None)
                _ROOT.debug(f"Scoring for feature {self.score_feature} with index "
                            f"{self.score_feature_idx} using measure {name}")
        else:
            self.score_measure = None

    def isleaf(self):
        return super().isleaf() or self.score > self.threshold

    def is_valid_segment(self):
        return self.score > self.threshold and self.number_of_samples >= self.min_samples

    # --- split search ---------------------------------------------------------------------

    def find_best_split(self):
        search = None if _debug() else self._engine_search()
        if search is not None:
            found = self._engine_split(search)
            if found is not growth_of.NOT_SEARCHED:
                return found
        return self._find_best_split_by_candidates()

    def _excluded(self, name):
        return name == self.protected or name == self.score_feature

    def _find_best_split_by_candidates(self):
        """The split search that scores every candidate through the tree's own scorers."""
        debug = _debug()
        split_col, split_items, split_score = None, [], -np.inf
        for col in range(self.number_of_features):
            name = self.x.columns[col]
            if self._excluded(name):
                continue
            if _listed(name, self.categorical):
                if debug:
                    _ROOT.debug(f"Testing split on categorical colummn {name}")
                cat_items = growth_of.distinct_present(self._column(col))
                if len(cat_items) > 1:
                    score_ = self.score_split_categorical(col)
                    if debug:
                        _ROOT.debug(f"Split Score = {score_}")
                    if score_ is not None and score_ > split_score:
                        split_col, split_score, split_items = col, score_, cat_items
                elif debug:
                    _ROOT.debug("No split")
            elif _listed(name, self.continuous):
                if debug:
                    _ROOT.debug(f"Testing split on continuous colummn {name}")
                values = growth_of.present(self._column(col))
                if len(growth_of.distinct_present(values)) <= 1:
                    if debug:
                        _ROOT.debug("No split")
                    continue
                if debug:
                    step = growth_of.quantile_step(self.min_samples, self.number_of_samples)
                    _ROOT.debug(f"Quantile Step = {step}")
                row_values = growth_of.thresholds(values, self.number_of_samples,
                                                  self.min_samples)
                if debug:
                    _ROOT.debug(f"{name} split values =  {_list_text(row_values)}")
                for row_value in row_values:
                    score_ = self.score_split_continuous(row_value, col)
                    if debug:
                        _ROOT.debug(f"Split Score = {score_}")
                    if score_ is not None and score_ > split_score:
                        split_col, split_score, split_items = col, score_, [row_value]
        return split_score, split_col, split_items

    def _sides(self, split_value, split_col_idx):
        """The node's rows at most and above the threshold (missing values in neither)."""
        values = self._column(split_col_idx)
        return (growth_of.compare(values, "<=", split_value),
                growth_of.compare(values, ">", split_value))

    def _category_parts(self, split_col_idx):
        """The node's rows of each category of the column, in order of first appearance."""
        values = self._column(split_col_idx)
        return [growth_of.compare(values, "==", item)
                for item in growth_of.distinct_present(values)]

    def _threshold_score(self, split_value, split_col_idx, log_counts=False):
        """The score of a threshold by the parts' rule of ``_largest_part``: None when a side
        would be empty, 0.0 when a side holds fewer than 2 rows."""
        ids_lhs, ids_rhs = self._sides(split_value, split_col_idx)
        num_lhs, num_rhs = int(np.count_nonzero(ids_lhs)), int(np.count_nonzero(ids_rhs))
        if log_counts and _debug():
            _ROOT.debug(f"LHS Split count = {num_lhs}, RHS Split count = {num_rhs}")
        if num_lhs == 0 or num_rhs == 0:
            return None  # a branch would be empty
        if num_lhs < 2 or num_rhs < 2:
            return 0.0
        return self._largest_part((ids_lhs, ids_rhs))

    @abstractmethod
    def score_split_categorical(self, split_col_idx):
        """The score of a split into one part per category of the column."""

    @abstractmethod
    def score_split_continuous(self, split_value, split_col_idx):
        """The score of a split at ``split_value`` of the column (None when a side would be
        empty)."""

    @abstractmethod
    def score_segment(self, acol, segment):
        """The score of the column at ``acol`` within the rows that ``segment`` selects."""

    def get_issue_segments_by_feature(self):
        """Per feature name, the segments (in segment order) whose score of that feature
        exceeds the threshold."""
        issues = {}
        for name, segment in self.get_segments().items():
            for acol in range(self.number_of_features):
                if self.score_segment(acol, segment) > self.threshold:
                    issues.setdefault(self.x.columns[acol], []).append(name)
        return issues

    def get_measure(self, col1):
        return None

    # --- the compiled search --------------------------------------------------------------

    # Operations a subclass may not replace for the compiled search to stand in for them.
    ENGINE_OPERATIONS = ("find_best_split", "_find_best_split_by_candidates", "_sides",
                         "_category_parts", "_threshold_score", "score_split_categorical",
                         "score_split_continuous")

    def _engine_search(self):
        """The compiled search of this node's growth, or None for the search by candidates."""
        cls = type(self)
        owner = next((c for c in cls.__mro__ if "_engine_operands" in vars(c)), None)
        if owner is None or not all(getattr(cls, name) is getattr(owner, name)
                                    for name in owner.ENGINE_OPERATIONS):
            return None
        if not _split_engine.engine_segment_size(self.min_samples):
            return None
        key = (cls, id(self.x), id(self.y), self.min_samples, self.score_measure, self.protected,
               self.score_feature, repr((self.privileged, self.unprivileged,
                                         self.positive_class)),
               id(self.categorical), id(self.continuous))
        return growth_of.shared_search(self.__dict__.get("_search_growth"), key, self._make_search)

    def _make_search(self):
        operands = self._engine_operands()
        if operands is None:
            return None
        scorer, floor, part_min = operands
        kinds = []
        for name in self.x.columns:
            if self._excluded(name):
                kinds.append("skip")
            elif _listed(name, self.categorical):
                kinds.append("categorical")
            elif _listed(name, self.continuous):
                kinds.append("continuous")
            else:
                kinds.append("skip")
        return growth_of.RecursiveSearch.made(self.x, kinds, scorer, "issue", self.min_samples,
                                              floor, part_min)

    def _engine_operands(self):
        """(scorer operands, floor, part_min) of the engine, or None (see
        ``vaxo._native.TreeWorkspace``)."""
        return None

    def _engine_split(self, search):
        found = search.best_split(self._rows)
        if found is None:
            return -np.inf, None, []
        candidate, score, exact, band = found
        if not exact:
            candidate, score = self._rescored(band)
            if candidate is None:
                return -np.inf, None, []
        column, categorical, value = candidate
        if categorical:
            return score, column, growth_of.distinct_present(self._column(column))
        value = growth_of.node_threshold(growth_of.present(self._column(column)), value,
                                         self.number_of_samples, self.min_samples, False)
        return score, column, [value]

    def _rescored(self, band):
        """The first best candidate of the band by the tree's own scorers."""
        best, best_score = None, -np.inf
        for column, categorical, value in band:
            if categorical:
                score = self.score_split_categorical(column)
            else:
                score = self.score_split_continuous(value, column)
            if score is not None and score > best_score:
                best, best_score = (column, categorical, value), score
        return best, best_score


def _sorted_members(values):
    """The distinct present values, ascending (in order of first appearance when they cannot
    be ordered)."""
    members = [growth_of.plain(v) for v in growth_of.distinct_present(np.asarray(values))]
    try:
        return sorted(members)
    except TypeError:
        return members


def _member_besides(members, value, source):
    """The first member that is not ``value`` (nor one of its values, for a list)."""
    excluded = list(value) if isinstance(value, (list, tuple, set, np.ndarray)) else [value]
    for member in members:
        if not _listed(member, excluded):
            return member
    msg = (f"The values of {source} must hold a value besides {value!r} to derive the other "
           f"of the pair. Got {members!r} instead.")
    raise ValueError(msg)


def _ordered(categorical_first, feature_values, other_values):
    """The measure's operands: the feature's values first when it is categorical."""
    if categorical_first:
        return feature_values, other_values
    return other_values, feature_values


def _groups(values, privileged, unprivileged):
    """Whether each protected value is privileged, and whether it is unprivileged (np.isin)."""
    return np.isin(values, privileged), np.isin(values, unprivileged)


class ProxyIssueDecisionTree(VaxoBaseDecisionTree):
    """Proxy issue decision tree class."""

    ENGINE_OPERATIONS = VaxoBaseDecisionTree.ENGINE_OPERATIONS + ("_largest_part",
                                                                  "_part_score")

    def calculate_score(self):
        col = self.score_feature_idx
        feature = self._column(col)
        protected = self._targets()
        categorical = _listed(self.x.columns[col], self.categorical)
        return abs(self.score_measure(*_ordered(categorical, feature, protected)).value)

    def score_segment(self, acol, segment):
        segment = np.asarray(segment, dtype=bool)
        feature = self.x.iloc[:, acol].to_numpy()[segment]
        protected = np.asarray(self.y)[segment]
        categorical = _listed(self.x.columns[acol], self.categorical)
        return abs(self.score_measure(*_ordered(categorical, feature, protected)).value)

    def _part_score(self, selected, feature, protected, categorical):
        """|measure| of the selected rows when there are more than min_samples, else None."""
        if int(np.count_nonzero(selected)) <= self.min_samples:
            return None
        return abs(self.score_measure(
            *_ordered(categorical, feature[selected], protected[selected])).value)

    def _largest_part(self, parts):
        feature = self._column(self.score_feature_idx)
        protected = self._targets()
        categorical = _listed(self.score_feature, self.categorical)
        split_score = 0.0
        for selected in parts:
            score_ = self._part_score(selected, feature, protected, categorical)
            if score_ is not None and not np.isnan(score_):
                split_score = max(score_, split_score)
        return split_score

    def score_split_categorical(self, split_col_idx):
        return self._largest_part(self._category_parts(split_col_idx))

    def score_split_continuous(self, split_value, split_col_idx):
        return self._threshold_score(split_value, split_col_idx, log_counts=True)

    def get_measure(self, col1):
        name = self.x.columns[col1]
        if _listed(name, self.continuous):
            if len(growth_of.distinct_present(np.asarray(self.y))) == 2:
                return self.binary_cont_measure
            return self.cat_cont_measure
        if _listed(name, self.categorical):
            return self.cat_cat_measure
        return self.cont_cont_measure

    def _engine_operands(self):
        if not any(self.score_measure is m for m in _BUILT_IN_MEASURES):
            return None
        categorical = _listed(self.score_feature, self.categorical)
        feature = self.x.iloc[:, self.score_feature_idx].to_numpy()
        scorer = _split_engine.measure_operands(
            self.score_measure, *_ordered(categorical, feature, np.asarray(self.y)), None)
        if scorer is None:
            return None
        # A part is scored when it holds more than min_samples rows.
        return scorer, 2, math.floor(self.min_samples) + 1


class CorrelationIssueDecisionTree(VaxoBaseDecisionTree):
    """Correlation Difference Decision Tree"""

    ENGINE_OPERATIONS = VaxoBaseDecisionTree.ENGINE_OPERATIONS + ("corr_diff_abs",
                                                                  "_largest_part")

    def __init__(self, x, y, mask=_ALL_ROWS, depth=0, min_samples=2, max_depth=-1, build=True,
                 segment_name="", target_continuous=False, _growth=None, **kwargs):
        self.target_continuous = target_continuous
        super().__init__(x=x, y=y, mask=mask, depth=depth, min_samples=min_samples,
                         max_depth=max_depth, build=build, segment_name=segment_name,
                         _growth=_growth, **kwargs)

    def _child_keywords(self):
        # The children choose their measure for the same kind of target.
        return dict(super()._child_keywords(), target_continuous=self.target_continuous)

    def corr_diff_abs(self, amask1, amask2):
        feature = self._column(self.score_feature_idx)
        target = self._targets()
        categorical = _listed(self.x.columns[self.score_feature_idx], self.categorical)
        first = self.score_measure(*_ordered(categorical, feature[amask1], target[amask1])).value
        second = self.score_measure(*_ordered(categorical, feature[amask2], target[amask2])).value
        return abs(first - second)

    def _node_groups(self):
        return _groups(self._protected(), self.privileged, self.unprivileged)

    def _largest_part(self, parts):
        mask_priv, mask_unpriv = self._node_groups()
        split_score = 0.0
        for split_mask in parts:
            score_ = self.corr_diff_abs(split_mask & mask_priv, split_mask & mask_unpriv)
            if not np.isnan(score_) and int(np.count_nonzero(split_mask)) >= self.min_samples:
                split_score = max(score_, split_score)
        return split_score

    def score_split_categorical(self, split_col_idx):
        return self._largest_part(self._category_parts(split_col_idx))

    def score_split_continuous(self, row_value, split_col_idx):
        return self._threshold_score(row_value, split_col_idx)

    def score_segment(self, acol, segment):
        segment = np.asarray(segment, dtype=bool)
        priv, unpriv = _groups(self.x[self.protected].to_numpy(), self.privileged,
                               self.unprivileged)
        mask_priv, mask_unpriv = segment & priv, segment & unpriv
        values = self.x.iloc[:, acol].to_numpy()
        target = np.asarray(self.y)
        categorical = _listed(self.x.columns[self.score_feature_idx], self.categorical)
        first = self.score_measure(*_ordered(categorical, values[mask_priv],
                                             target[mask_priv])).value
        second = self.score_measure(*_ordered(categorical, values[mask_unpriv],
                                              target[mask_unpriv])).value
        return abs(first - second)

    def calculate_score(self):
        mask_priv, mask_unpriv = self._node_groups()
        return self.corr_diff_abs(mask_priv, mask_unpriv)

    def get_measure(self, col1):
        name = self.x.columns[col1]
        if _listed(name, self.continuous) and self.target_continuous:
            return self.cont_cont_measure
        if _listed(name, self.categorical) and not self.target_continuous:
            return self.cat_cat_measure
        if self.target_continuous:
            return self.cat_cont_measure
        if len(growth_of.distinct_present(np.asarray(self.y))) == 2:
            return self.binary_cont_measure
        return self.cat_cont_measure

    def _engine_operands(self):
        if not any(self.score_measure is m for m in _BUILT_IN_MEASURES):
            return None
        categorical = _listed(self.x.columns[self.score_feature_idx], self.categorical)
        feature = self.x.iloc[:, self.score_feature_idx].to_numpy()
        priv, unpriv = _groups(self.x[self.protected].to_numpy(), self.privileged,
                               self.unprivileged)
        scorer = _split_engine.measure_operands(
            self.score_measure, *_ordered(categorical, feature, np.asarray(self.y)),
            _split_engine.group_flags(priv, unpriv))
        if scorer is None:
            return None
        # A part is scored when it holds at least min_samples rows.
        return scorer, 2, math.ceil(self.min_samples)


class SkewIssueDecisionTree(VaxoBaseDecisionTree):
    """Skew issue decision tree class."""

    ENGINE_OPERATIONS = VaxoBaseDecisionTree.ENGINE_OPERATIONS + ("_score_masked_segment",
                                                                  "_largest_part")

    def _skew(self, protected, outcomes):
        """|unprivileged positive share - privileged positive share|; an empty group's share
        is 0.0."""
        mask_priv, mask_unpriv = _groups(protected, self.privileged, self.unprivileged)
        mask_positive = np.asarray(outcomes == self.positive_class, dtype=bool)
        volume_unpriv_pos = int(np.count_nonzero(mask_unpriv & mask_positive))
        volume_unpriv = int(np.count_nonzero(mask_unpriv))
        volume_priv_pos = int(np.count_nonzero(mask_priv & mask_positive))
        volume_priv = int(np.count_nonzero(mask_priv))
        unpriv_pos_frac = volume_unpriv_pos / volume_unpriv if volume_unpriv > 0 else 0.0
        priv_pos_frac = volume_priv_pos / volume_priv if volume_priv > 0 else 0.0
        return abs(unpriv_pos_frac - priv_pos_frac)

    def _score_masked_segment(self, masked_segment):
        masked_segment = np.asarray(masked_segment, dtype=bool)
        return self._skew(self._protected()[masked_segment], self._targets()[masked_segment])

    def is_valid_segment(self):
        # Without privileged or without unprivileged rows there is no skew between them to
        # report, whatever the score made of the one group's share.
        if not super().is_valid_segment():
            return False
        mask_priv, mask_unpriv = _groups(self._protected(), self.privileged, self.unprivileged)
        return bool(mask_priv.any() and mask_unpriv.any())

    def _largest_part(self, name, parts):
        split_score = 0.0
        debug = _debug()
        for value, split_mask in parts:
            ascore = self._score_masked_segment(split_mask)
            if debug:
                _ROOT.debug(f"Scoring for split at feature {name} at value {_value_text(value)} "
                            f"is {ascore}")
            split_score = max(ascore, split_score)
        return split_score

    def score_split_categorical(self, split_col_idx):
        values = self._column(split_col_idx)
        return self._largest_part(
            self.x.columns[split_col_idx],
            ((item, growth_of.compare(values, "==", item))
             for item in growth_of.distinct_present(values)))

    def score_split_continuous(self, split_value, split_col_idx):
        ids_lhs, ids_rhs = self._sides(split_value, split_col_idx)
        if not ids_lhs.any() or not ids_rhs.any():
            return None  # a branch would be empty
        return self._largest_part(self.x.columns[split_col_idx],
                                  ((split_value, ids_lhs), (split_value, ids_rhs)))

    def calculate_score(self):
        return self.score_segment(0, self.mask)

    def score_segment(self, _, segment):
        segment = np.asarray(segment, dtype=bool)
        return self._skew(self.x[self.protected].to_numpy()[segment],
                          np.asarray(self.y)[segment])

    def _engine_operands(self):
        priv, unpriv = _groups(self.x[self.protected].to_numpy(), self.privileged,
                               self.unprivileged)
        positive = np.asarray(np.asarray(self.y) == self.positive_class, dtype=bool)
        if positive.shape != priv.shape:
            return None
        codes = (positive.astype(np.uint8) | (priv.astype(np.uint8) << 1)
                 | (unpriv.astype(np.uint8) << 2)).astype(np.uint8)
        return ("skew", codes), 0, 0
