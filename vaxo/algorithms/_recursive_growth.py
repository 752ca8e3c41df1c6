"""Growth, node values and the compiled split search shared by the recursive trees.

The recursive trees (the issue trees of ``vaxo.decisiontree`` and the
exploratory tree of ``vaxo.eda_decisiontree``) make every node an object
that grows its children in its constructor. Built literally, a deep tree
nests one constructor call per level. Here a node that is constructed while
a growth is in progress only registers itself with the growth, and one loop
expands the nodes in the order the nested calls would: depth first, each
child's subtree complete before its next sibling is created. Node scores,
log records and the process-wide random draws of node p-values therefore
come in the constructors' order, and no depth of data exhausts the
interpreter's stack.

Conventions of the node values: a value is missing when pandas says so (NaN,
None); a missing value satisfies no comparison except "!=".
"""
import logging

import numpy as np
import pandas as pd

from vaxo import _native
from vaxo._validation import category_codes, truth_values_as_numbers
from vaxo.algorithms import _split_engine
from vaxo.algorithms._scheduling import SEARCH_THREADS, capped_threads
from vaxo.utils import guess_cont_cat_col

NOT_SEARCHED = _split_engine.NOT_SEARCHED
# The recursive trees log through the root logger.
ROOT_LOGGER = logging.getLogger()


class Growth:
    """One growth in progress: the node constructed last that waits for its expansion, what
    all its nodes share (the compiled search), and what is left to do once every node is
    expanded (``closing``, called in order)."""

    __slots__ = ("pending", "shared", "closing")

    def __init__(self):
        self.pending = None
        self.shared = {}
        self.closing = []


def grow(root):
    """Expands ``root`` and its whole subtree in the nested constructors' order.

    A node's ``_expansion(growth)`` is a generator that searches the node's
    split and creates its children one by one, yielding each child that
    waits for its own expansion before it creates the next.
    """
    growth = Growth()
    stack = [root._expansion(growth)]
    while stack:
        child = next(stack[-1], None)
        if child is None:
            stack.pop()
        else:
            stack.append(child._expansion(growth))
    for close in growth.closing:
        close()


def waits(growth, child):
    """Whether ``child`` registered itself with the growth for its expansion (and forget it)."""
    if growth.pending is child:
        growth.pending = None
        return True
    return False


class RecursiveNode:
    """What the nodes of both recursive families share: their rows of the whole frame, the
    frames of those rows made on first read, and their growth."""

    def _take_rows(self, x, y, mask, growth):
        """Keeps the frame, the target and the node's mask (no entries: every row)."""
        mask = np.asarray(mask, dtype=bool).ravel()
        if len(mask) == 0:
            mask = np.ones(len(x), dtype=bool)
        if len(mask) != len(x) or len(y) != len(x):
            msg = (f"The 'mask' and 'y' arguments must hold one value per row of x ({len(x)}). "
                   f"Got {len(mask)} and {len(y)} values instead.")
            raise ValueError(msg)
        self.x, self.y, self.mask = x, y, mask
        self.number_of_samples = int(np.count_nonzero(mask))
        self.number_of_features = x.shape[1]
        self._growth = growth

    def _expand_after_construction(self):
        """The constructor's last step when ``build`` is set."""
        if debug_on():
            if self.segment_name:
                ROOT_LOGGER.debug(f"Expanding node for {self.segment_name} with "
                                  f"{self.number_of_samples} samples and score = {self.score}")
            else:
                ROOT_LOGGER.debug(f"Expanding root with {self.number_of_samples} samples and "
                                  f"score = {self.score}")
        self.build_decision_tree()

    def stop_split(self):
        """Whether the node is not split: too few rows (min_samples > 0), deep enough
        (max_depth > 0) or an infinite score."""
        if self.min_samples > 0 and self.number_of_samples < self.min_samples:
            return True
        if self.max_depth > 0 and self.depth >= self.max_depth:
            return True
        return self.score == np.inf

    def build_decision_tree(self):
        """Grows, or regrows, this node's subtree."""
        growth = self.__dict__.pop("_growth", None)
        if growth is not None:  # a growth in progress expands the node in its turn
            growth.pending = self
            return
        grow(self)

    def _searched(self, growth):
        """The node's ``find_best_split()``, with the growth's shared search at hand."""
        self._search_growth = growth
        try:
            return self.find_best_split()
        finally:
            del self._search_growth

    @property
    def x_mask(self):
        """The node's rows of ``x``, all columns."""
        if "_x_mask" not in self.__dict__:
            self._x_mask = self.x.iloc[self._rows]
        return self._x_mask

    @property
    def y_mask(self):
        """The node's values of ``y``."""
        if "_y_mask" not in self.__dict__:
            self._y_mask = self.y[self.mask]
        return self._y_mask

    @property
    def _rows(self):
        if "_row_positions" not in self.__dict__:
            self._row_positions = np.flatnonzero(self.mask)
        return self._row_positions

    def _column(self, position):
        """The node's values of the column at ``position`` of ``x``."""
        return self.x.iloc[:, position].to_numpy()[self._rows]

    def _child_mask(self, symbol, value):
        """The node's rows whose value of the split column satisfies ``symbol`` ``value``."""
        column = self.x.iloc[:, self.split_column].to_numpy()
        return self.mask & compare(column, symbol, value)


def preorder(root, indent=0):
    """(node, depth below root + indent) from ``root`` down, depth first, children in order."""
    work = [(root, indent)]
    while work:
        node, depth = work.pop()
        yield node, depth
        work.extend((child, depth + 1) for child in reversed(node.children))


# --- settings ----------------------------------------------------------------------------------


def debug_on():
    return ROOT_LOGGER.isEnabledFor(logging.DEBUG)


def listed(name, names):
    """Whether ``name`` is one of ``names`` (by equality)."""
    return any(name == entry for entry in names)


def column_list(names):
    """A configured list of column names; None stands for an empty list."""
    return [] if names is None else names


def completed_kinds(x, categorical, continuous):
    """(categorical, continuous, completed): a list counts as given when one of its names is
    true; a missing list becomes the other columns of ``x``, both missing the guess of
    ``guess_cont_cat_col``."""
    categorical_given = any(bool(name) for name in categorical)
    continuous_given = any(bool(name) for name in continuous)
    if categorical_given and continuous_given:
        return categorical, continuous, False
    if continuous_given:
        return [c for c in x.columns if not listed(c, continuous)], continuous, True
    if categorical_given:
        return categorical, [c for c in x.columns if not listed(c, categorical)], True
    guessed_categorical, guessed_continuous = guess_cont_cat_col(x, list(x.columns))
    return guessed_categorical, guessed_continuous, True


# --- node values -------------------------------------------------------------------------------


def missing(values):
    """Whether each value is missing (NaN, None)."""
    values = np.asarray(values)
    if values.dtype.kind == "f":
        return np.isnan(values)
    if values.dtype.kind in "biuSU":
        return np.zeros(len(values), dtype=bool)
    return np.asarray(pd.isna(values), dtype=bool)


def present(values):
    """The values that are not missing, in order."""
    values = np.asarray(values)
    return values[~missing(values)]


def distinct_present(values):
    """The distinct values that are not missing, in order of first appearance."""
    return list(pd.unique(present(values)))


def compare(values, symbol, value):
    """The element-wise comparison of values with a value ("==", "!=", "<=", ">"); a missing
    value satisfies only "!=" (as pandas compares)."""
    series = pd.Series(np.asarray(values), copy=False)
    with np.errstate(invalid="ignore"):
        if symbol == "==":
            result = series == value
        elif symbol == "!=":
            result = series != value
        elif symbol == "<=":
            result = series <= value
        else:
            result = series > value
    return np.asarray(result, dtype=bool)


def thresholds(values, n_node, min_samples, every_value=False):
    """The thresholds tried on a continuous column: ``np.unique`` of ``np.quantile`` of the
    node's present values at i * step (i = 1 .. floor(1 / step) - 1, step =
    max(min_samples / n_node, 0.01)), NaN thresholds left out, or without points
    the median; with ``every_value`` a single threshold becomes every distinct
    value, ascending. Truth values are read as 0 and 1."""
    values = truth_values_as_numbers(values)
    step = max(min_samples / n_node, 0.01)
    points = [i * step for i in range(1, int(np.floor(1 / step)))]
    if points:
        found = np.unique(np.quantile(values, points))
    else:
        found = np.array([np.median(values)])
    found = [t for t in found if not pd.isna(t)]
    if every_value and len(found) == 1:
        found = list(np.unique(values))
    return found


def quantile_step(min_samples, n_node):
    return max(min_samples / n_node, 0.01)


def text(value):
    """A value's ordinary text form, NumPy scalars as plain numbers (and lists alike)."""
    return str(plain(value))


def plain(value):
    """NumPy scalars as Python values, in lists too."""
    if isinstance(value, list):
        return [plain(v) for v in value]
    if isinstance(value, np.generic):
        return value.item()
    return value


# --- the compiled search -----------------------------------------------------------------------


def _coded_column(values, kind, family):
    """The engine's column of the values, with the categories of a categorical one; None when
    the engine cannot read them exactly."""
    if kind == "categorical":
        codes, categories = category_codes(values)
        return ("categorical", np.ascontiguousarray(codes, dtype=np.int32), None,
                len(categories), 0), np.asarray(categories)
    coded = _split_engine.float_operand(values)
    if coded is None or coded[1] < 0:
        return None  # values NumPy would sum as Python objects
    x_column, sum_block, numbers = coded
    if family == "exploratory" and isinstance(numbers, np.ndarray):
        return None  # every distinct integer may be a threshold, which compares exactly
    return ("continuous", x_column, None, 0, sum_block, None, numbers), None


class RecursiveSearch:
    """The compiled split search of a recursive tree over its whole frame, shared by the nodes
    of one growth.

    ``kinds`` gives per column position "categorical", "continuous" or "skip";
    ``scorer`` the engine's scorer operands; ``family`` "issue" or
    "exploratory"; ``floor`` and ``part_min`` the family's side rules (see
    ``vaxo._native.TreeWorkspace``).
    """

    threads = SEARCH_THREADS

    def __init__(self, x, kinds, scorer, family, min_samples, floor, part_min):
        columns, self.categories = [], []
        for position, kind in enumerate(kinds):
            if kind == "skip":
                columns.append(("skip", None, None, 0, 0))
                self.categories.append(None)
                continue
            coded = _coded_column(x.iloc[:, position].to_numpy(), kind, family)
            if coded is None:
                raise _Unreadable
            columns.append(coded[0])
            self.categories.append(coded[1])
        policy = (min_samples, True, True, int(floor), family, int(part_min))
        self.workspace = _native.TreeWorkspace(len(x), 0, columns, scorer, policy)

    @classmethod
    def made(cls, *args):
        """The search, or None when a column cannot be coded for the engine."""
        try:
            return cls(*args)
        except _Unreadable:
            return None

    def best_split(self, rows):
        """((column, categorical, threshold, category), score, exact, band) of the node's rows;
        None when no candidate has a score. The band lists the candidates to
        rescore, in candidate order, when ``exact`` is false."""
        rows = np.ascontiguousarray(rows, dtype=np.int64)
        (column, categorical, threshold, code), score, exact, band = self.workspace.best_split(
            rows, None, capped_threads(self.threads))
        if column < 0:
            return None
        return self._candidate(column, categorical, threshold, code), score, exact, [
            self._candidate(*candidate) for candidate in band]

    def _candidate(self, column, categorical, threshold, code):
        value = self.categories[column][code] if categorical and code >= 0 else threshold
        return column, categorical, value


class _Unreadable(Exception):
    """A column the engine cannot read exactly."""


def shared_search(growth, key, make):
    """The search of a growth for the settings ``key``, made by ``make`` on first use (None
    when the tree has no search of its kind); a search outside a growth serves one call."""
    if growth is None:
        return make()
    cached = growth.shared.get("search")
    if cached is not None and cached[0] == key:
        return cached[1]
    search = make()
    growth.shared["search"] = (key, search)
    return search


def node_threshold(values, threshold, n_node, min_samples, every_value):
    """The threshold as the node's own search offers it (the column's own value type, a zero
    signed as NumPy signs it), given the engine's threshold."""
    found = thresholds(present(values), n_node, min_samples, every_value)
    return next((v for v in found if v == threshold), threshold)
