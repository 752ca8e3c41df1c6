"""The frame family of segment trees: nodes, growth, split search, segments and drawing.

A frame tree grows a binary decision tree over a pandas frame ``x`` (turned
into a NumPy array) and reads out segments: nodes described by the
conditions on the path from the root, with their scores. ``TreeNode`` is one
node, ``BaseDecisionTree`` the abstract tree and ``VaxoBaseDecisionTree`` the
threshold tree from which the drift, metric and bias frame trees derive; a
concrete tree supplies ``calculate_score`` and ``score_split``.

Conventions:

- Nodes live in the tree's flat ``nodes`` list, the root at 0; links are
  positions, -1 for no parent. Walks use a last-in-first-out work list.
- A threshold tree looks for segments whose score has passed ``threshold``
  above it (``maximize`` true) or below it; comparisons are strict and a
  score of None never passes. A score compares with the threshold as NumPy
  compares the score's type with the threshold given (a float32 threshold in
  its own precision beside a Python float, exactly beside an np.float64); the
  tree reads the threshold back as the Python float that gives its scores'
  type (``score_type``) those answers.
- A continuous split sends v <= t to the left child and v > t to the right;
  a missing value goes to neither. A categorical split sends v == c left
  and everything else, missing values included, right. Split scores see the
  sides exactly as the children will hold them, and a NaN split score ranks
  as no score.
- Candidate thresholds and categories come from the node's non-missing
  values (``np.quantile`` at the ``min_samples`` ladder, ``np.unique``; categories that
  cannot be compared with each other in the order of ``sorted_labels``).
- Segment names are condition texts that the condition evaluator reads back
  as the node's rows: names written by :func:`vaxo.conditions.quote_name`,
  values by :func:`value_literal`, and read by :func:`name_clauses`, so no
  quote, backquote or " and " inside a name or value can cut a clause.
- The split search runs on the compiled engine (``vaxo._native``) whenever
  the tree's scoring is one it reproduces; it falls back to calling the
  tree's own scoring operations per candidate otherwise (a subclass that
  replaces a search or scoring operation, a measure or metric that is not a
  built-in, a registered handler, debug logging on the tree's logger, a
  column the engine cannot read exactly). Both give the same tree.
"""
import functools
import inspect
import logging
import math
import numbers
import re
from abc import ABCMeta, abstractmethod
from collections import Counter, OrderedDict
from numbers import Number
from typing import Any, Callable, List, NamedTuple, Optional, Sequence, Tuple, Union

import numpy as np
import pandas as pd
from pandas.core.dtypes.cast import find_common_type
from pandas.core.dtypes.dtypes import BaseMaskedDtype

from vaxo._column_reading import TextCodes, text_codes
from vaxo._validation import (TREE_THRESHOLD, checks_arguments, column_objects, frame_array, is_missing,
                              nan_for_nullable_missing, passes_threshold, threshold_float,
                              truth_values_as_numbers)
from vaxo.algorithms._shared_work import shared, sharing
from vaxo.algorithms.segment_types import SegmentSummary, SegmentSummaryDict
from vaxo.conditions import name_text, quote_name, split_clauses, syntax_tree, value_literal
from vaxo.utils import distinct_labels, guess_cont_cat_col

# Entries each memoised node view keeps per tree.
VIEW_MEMO_SIZE = 32

# A split with fewer rows than this on a side gets no score (the trees' fixed floor).
SIDE_FLOOR = 2

# The clause and word splitters the trees have carried as fields; segment names are read by
# ``name_clauses``, which no quote or " and " inside a name or value can mislead.
AND_SPLITTER_PATTERN = r'\s*and\s*(?=(?:[^"]*"[^"]*")*[^"]*$)(?=(?:[^`]*`[^`]*`)*[^`]*$)'
WHITESPACE_SPLITTER_PATTERN = r'\s+(?=(?:[^"]*"[^"]*")*[^"]*$)(?=(?:[^`]*`[^`]*`)*[^`]*$)'


def split_condition(feature, symbol: str, literal: str) -> str:
    """The clause of a segment name: the quoted feature name, the symbol and the written value."""
    return f"{quote_name(feature)} {symbol} {literal}"


class NameClause(NamedTuple):
    """One clause of a segment name: the feature as written (``feature``, backquotes included)
    and its name text (``name``), the comparison (``symbol``), the value as written
    (``value``) and the value itself (``literal``)."""

    feature: str
    name: str
    symbol: str
    value: str
    literal: Any


def name_clauses(segment_name: str, memo: Optional[dict] = None) -> List[NameClause]:
    """The clauses of a segment name (comparisons of a column with a value joined by ``and``),
    in order, as the condition evaluator reads them; none for the empty name. ``memo`` keeps
    the clauses read, by text, for names that share them (a node's name extends its parent's).

    Raises the evaluator's errors for a malformed text, and ValueError for a clause that is
    not a column, a comparison and a value.
    """
    if not segment_name.strip():
        return []
    memo = {} if memo is None else memo
    clauses = []
    for text in split_clauses(segment_name):
        clause = memo.get(text)
        if clause is None:
            clause = memo[text] = _name_clause(text, segment_name)
        clauses.append(clause)
    return clauses


def _name_clause(text, segment_name):
    part = syntax_tree(text)
    simple = part.kind == "compare" and len(part.ops) == 1
    if not simple or part.children[0].kind != "name" or part.children[1].kind != "literal":
        msg = (f"Every clause of a segment name must compare a column with a value. "
               f"Got {segment_name!r} instead.")
        raise ValueError(msg)
    name, value = part.children
    return NameClause(name.source, name.value, part.ops[0], value.source, value.value)


def list_text(literals) -> str:
    """Written values as a list, in ascending order of their texts (so 10 before 9)."""
    return "[" + ", ".join(sorted(literals)) + "]"


def complement_condition(feature: str, categories, excluded, texts_match: bool = True) -> Optional[str]:
    """The condition on ``feature`` (as written) that names the known ``categories`` left once
    the written values ``excluded`` are taken out: an equality when one is left, a list when
    fewer are left than were excluded, else None.

    None too when the categories hold a missing value: a "!=" clause keeps the rows that miss
    the value, which no list of categories selects. With ``texts_match`` false a text category
    is never taken out (segment names write texts in quotes, and the trees compare them with
    the categories' bare texts).
    """
    remaining = []
    for category in categories:
        if is_missing(category):
            return None
        if (texts_match or not isinstance(category, str)) and value_literal(category) in excluded:
            continue
        remaining.append(category)
        if len(remaining) > 1 and len(remaining) >= len(excluded):
            return None  # neither one category nor fewer than were excluded can be left
    if len(remaining) == 1:
        return f"{feature} == {value_literal(remaining[0])}"
    if len(remaining) < len(excluded):
        return f"{feature} in {list_text(value_literal(category) for category in remaining)}"
    return None


def bounds_condition(clauses: Sequence[NameClause]) -> str:
    """The tightest interval of the "<=" and ">" clauses of one continuous feature ("" for
    none), bounds written by ``repr`` (40 as 40.0)."""
    upper = [float(clause.literal) for clause in clauses if clause.symbol == "<="]
    lower = [float(clause.literal) for clause in clauses if clause.symbol == ">"]
    if not upper and not lower:
        return ""
    feature = clauses[0].feature
    high = repr(min(upper)) if upper else ""
    low = repr(max(lower)) if lower else ""
    if high and low:
        return f"{low} < {feature} <= {high}"
    if high:
        return f"{feature} <= {high}"
    return f"{feature} > {low}"


def replaced_operation(tree, stock, name) -> bool:
    """Whether the operation ``name`` of ``tree`` is not the one of the class ``stock``: replaced by the tree's
    class, or set on the tree itself (an attribute of the instance hides the class's method)."""
    return name in vars(tree) or getattr(type(tree), name) is not getattr(stock, name)


def _true_positions(mask):
    """Ascending positions of the true entries of a mask (any sequence of truth values)."""
    return np.flatnonzero(np.asarray(mask, dtype=bool).ravel())


def is_nan(value):
    """Whether a score is a NaN number."""
    return isinstance(value, numbers.Real) and math.isnan(value)


def threshold_operand(values):
    """A continuous column's values as a split compares them with its threshold: as NumPy compares
    a column of numbers with a float, integers beyond 2**53 by their nearest doubles. A frame that
    also holds texts holds its integers as Python objects, which Python compares with a float
    exactly; the frame's own integer column, which the condition evaluator reads back, compares
    as NumPy's does."""
    values = np.asarray(values)
    if values.dtype != object or pd.api.types.infer_dtype(values, skipna=True) != "integer":
        return values
    try:
        numbers = values.astype(np.float64)
    except (TypeError, ValueError, OverflowError):
        return values
    return numbers if np.abs(numbers).max(initial=0.0) > 2.0**53 else values


def split_sides(split_function, values, split_value, split_symbol):
    """The left and right selectors of a split over a node's values, as the children hold them.

    The left side is ``split_function(values, split_value)``; the right side
    of a "<=" split is ``values > split_value`` (so a missing value is on
    neither side), of any other split the negation of the left side. The values of a "<=" split
    compare as ``threshold_operand`` gives them.
    """
    if split_symbol == "<=":
        values = threshold_operand(values)
    with np.errstate(invalid="ignore"):  # a missing value compares false, as meant
        left = np.asarray(split_function(values, split_value), dtype=bool)
        if split_symbol == "<=":
            right = np.asarray(values > split_value, dtype=bool)
        else:
            right = ~left
    return left, right


def node_split(tree, anode, split_feature, split_function, split_value, split_symbol):
    """The selectors of a split over the node's x rows and their row counts, or None when a
    side holds fewer than SIDE_FLOOR rows."""
    left, right = split_sides(
        split_function, tree.get_x_masked_feature(anode, split_feature), split_value, split_symbol
    )
    counts = (int(np.count_nonzero(left)), int(np.count_nonzero(right)))
    if counts[0] < SIDE_FLOOR or counts[1] < SIDE_FLOOR:
        return None
    return left, right, counts


def choose_side_score(left, right, n_left, n_right, min_samples, maximize=True):
    """The split score made of two side scores.

    When both sides have at least ``min_samples`` rows, or both fewer, the
    better side (the larger when ``maximize``, else the smaller), the left
    one on a tie or a NaN comparison, a side without score (None) losing;
    otherwise the score of the side with at least ``min_samples`` rows.
    """
    if (n_left >= min_samples) != (n_right >= min_samples):
        return left if n_left >= min_samples else right
    if left is None:
        return right
    if right is None:
        return left
    return right if (right > left if maximize else right < left) else left


def _present(values):
    """The values that are not missing, in order."""
    values = np.asarray(values)
    if values.dtype.kind == "f":
        return values[~np.isnan(values)]
    if values.dtype.kind in "biuSU":
        return values
    return values[~np.asarray(pd.isna(values), dtype=bool)]


def continuous_candidates(present, n_node, min_samples):
    """The thresholds tried on a continuous feature, with what the search logs about them.

    ``present`` are the node's non-missing values; the quantile step keeps
    the node's full row count ``n_node``. Returns (step, points, thresholds,
    counts), ``counts`` being the value counts when the mean replaced the
    median, else None. Truth values are read as 0 and 1.
    """
    present = truth_values_as_numbers(present)
    step = max(min_samples / n_node, 0.01)
    points = [i * step for i in range(1, int(np.floor(1 / step)))]
    thresholds = list(np.unique(np.quantile(present, points))) if points else []
    counts = None
    if not thresholds:
        split_value = np.median(present)
        if split_value == np.max(present):
            counts = Counter(present.tolist())
            split_value = np.mean(present)
        thresholds = [split_value]
    return step, points, thresholds, counts


def _elementwise(function):
    function.elementwise = True
    return function


@_elementwise
def _equal(x, y):
    return x == y


@_elementwise
def _not_equal(x, y):
    return x != y


@_elementwise
def _at_most(x, y):
    return x <= y


@_elementwise
def _greater(x, y):
    return x > y


def _searched_side(anode, splitfunc, split_value, column_name):
    """(x rows, y rows, counts of the scores or None, tables of the rows or None) of the child that
    the split search of the node made for this split, or None when it made none for it."""
    found = anode.__dict__.get("_engine_sides")
    if found is None or found[0] != column_name or found[1] is not split_value:
        return None
    if splitfunc is _equal or splitfunc is _at_most:
        return found[2]
    if splitfunc is _not_equal or splitfunc is _greater:
        return found[3]
    return None


def frame_column(array, position):
    """Column ``position`` of a frame's 2-D array (or of its ``FrameArrays``), as the array holds
    it. Inside a scope of shared tree work it is one contiguous copy per array and column, so
    that gathering a node's values from it reads the column's memory rather than one value per
    row of the whole array."""
    if isinstance(array, FrameArrays):
        return array.column(position)
    if not sharing():
        return array[:, position]
    return shared("frame column", (array,), (position,),
                  lambda: np.ascontiguousarray(array[:, position]))


def _column_rows(array, position, rows):
    """The values of column ``position`` of a frame's array (or ``FrameArrays``) at ``rows``."""
    if isinstance(array, FrameArrays):
        return array.rows(position, rows)
    return frame_column(array, position)[rows]


def _separable(dtype) -> bool:
    """Whether a column of this dtype is held by a mixed frame's object array as its own values
    turned into Python objects: NumPy, nullable and arrow-backed numbers and truth values, objects
    and texts."""
    if isinstance(dtype, np.dtype):
        return dtype.kind in "biufO"
    return isinstance(dtype, (pd.StringDtype, BaseMaskedDtype)) or _arrow_numbers(dtype)


def _own_values(column: pd.Series, copy: bool) -> np.ndarray:
    """A column of a mixed frame in its own type (see ``_separable``), a copy unless ``copy`` is
    false; else (date-times, durations, periods, intervals, categories, decimals of arrow) as the
    objects the frame's array holds, which the search reads as it reads that array."""
    if _separable(column.dtype):
        return np.array(frame_array(column), copy=copy or None)
    return column_objects(column)


def _arrow_numbers(dtype) -> bool:
    """Whether the dtype is an arrow-backed one of numbers or truth values, which a frame's array holds
    as a nullable one's values."""
    return isinstance(dtype, pd.ArrowDtype) and dtype.numpy_dtype.kind in "biuf"


class FrameArrays:
    """A frame's values as a frame tree reads them: the two-dimensional array of ``to_numpy`` and
    its columns.

    A frame whose array holds Python objects (texts, periods or date-times beside numbers,
    nullable columns beside others), or that has columns of texts held outside Python objects
    (arrow-backed texts, categories of texts), is not made into that array up front: each column
    is kept in its own type (``typed``; a nullable column as NumPy numbers or truth values, NaN
    for a missing value, a column of texts held outside Python objects as its ``TextCodes``, and a
    column of a type that NumPy holds as objects, such as periods, as those objects), for the
    compiled search, and turned into the objects the array would hold when it is read
    (``column``); the array itself is made only when it is read whole. Every other frame is
    converted at once.
    Either way the missing values of nullable columns and of texts are NaN, as
    :func:`vaxo._validation.frame_array` gives them.

    The columns kept in their own types are copies of the frame's, unless ``copy`` is false: a
    caller that owns the frame and leaves it unchanged while the arrays are in use (a root-cause
    step over the frames it made) saves a copy of every column. Codes of texts are the frame's
    own reading, never a view of the frame's memory.
    """

    def __init__(self, frame: pd.DataFrame, copy: bool = True):
        self.shape = frame.shape
        self._array = None
        self._typed = None
        readings = [text_codes(frame.iloc[:, j]) for j in range(frame.shape[1])]
        coded = {j for j, reading in enumerate(readings) if reading is not None}
        frame = nan_for_nullable_missing(frame, kept=coded)  # codes have no missing value to replace
        dtypes = list(frame.dtypes)
        if coded or _held_as_objects(dtypes):
            # Copies by default: a column's values are a view of the frame's memory, which later
            # changes of the frame would reach (the object array of to_numpy is a copy).
            self._typed = [readings[j] if j in coded else _own_values(frame.iloc[:, j], copy)
                           for j in range(len(dtypes))]
            self._objects = [t if isinstance(t, np.ndarray) and t.dtype.kind == "O" else None
                             for t in self._typed]
        else:
            self._array = frame_array(frame)

    @property
    def mixed(self) -> bool:
        """Whether the columns are kept in their own types (see the class)."""
        return self._typed is not None

    @property
    def array(self) -> np.ndarray:
        """The frame's two-dimensional array, as ``to_numpy`` gives it."""
        if self._array is None:
            array = np.empty(self.shape, dtype=object)
            for position in range(self.shape[1]):
                array[:, position] = self.column(position)
            self._array = array
        return self._array

    def column(self, position: int) -> np.ndarray:
        """Column ``position`` of the array, as the array holds it."""
        if self._typed is None:
            return frame_column(self._array, position)
        if self._objects[position] is None:
            self._objects[position] = _as_objects(self._typed[position])
        return self._objects[position]

    def held(self, position: int) -> np.ndarray:
        """``column``, without keeping the objects made for a column kept in its own type."""
        if self._typed is None or self._objects[position] is not None:
            return self.column(position)
        return _as_objects(self._typed[position])

    def typed(self, position: int):
        """Column ``position`` in its own type where the frame is mixed (``TextCodes`` for texts held
        outside Python objects), else as ``column``."""
        return self.column(position) if self._typed is None else self._typed[position]

    def rows(self, position: int, rows: np.ndarray) -> np.ndarray:
        """The values of column ``position`` at ``rows`` as the array holds them. A column kept in
        its own type is made into objects at these rows alone: the objects of a whole column of
        numbers take some four times its memory."""
        if self._typed is None or self._objects[position] is not None:
            return self.column(position)[rows]
        typed = self._typed[position]
        if isinstance(typed, TextCodes):
            return typed.objects(rows=rows)
        return typed[rows].astype(object)


def _as_objects(typed) -> np.ndarray:
    """A column kept in its own type as the objects a frame's array of objects holds."""
    return typed.objects() if isinstance(typed, TextCodes) else typed.astype(object)


def frame_arrays(frame: pd.DataFrame, copy: bool = True) -> FrameArrays:
    """The frame's ``FrameArrays``, made once per frame inside a scope of shared tree work (the
    first call decides whether its columns are copies, see ``FrameArrays``)."""
    return shared("frame arrays", (frame,), (), lambda: FrameArrays(frame, copy))


def _held_as_objects(dtypes) -> bool:
    """Whether ``to_numpy`` holds a frame of columns of these dtypes (several) as Python objects
    although some column has values of its own type: a common type of objects, or of a pandas
    type, which NumPy holds as objects."""
    common = find_common_type(dtypes) if len(dtypes) > 1 else None
    as_objects = isinstance(common, pd.api.extensions.ExtensionDtype) or (
        isinstance(common, np.dtype) and common.kind == "O")
    return as_objects and any(
        isinstance(d, BaseMaskedDtype) or _arrow_numbers(d) or (isinstance(d, np.dtype) and d.kind != "O")
        for d in dtypes)


def _view_memo_budget(tree) -> Optional[int]:
    """The values that one memo of node views of the tree keeps at most: twice as many as the
    larger frame has rows, so the root's views of the scored and of the split column (None for a
    tree without frames)."""
    rows = [arrays.shape[0] for arrays in (tree.__dict__.get("_x_arrays"), tree.__dict__.get("_y_arrays"))
            if arrays is not None]
    return 2 * max(rows) if rows else None


def _view_size(view) -> int:
    return view.size if isinstance(view, np.ndarray) else 0


def memoised_node_view(method):
    """Memoise a view of a node per tree: the last 32 argument lists, keyed by node identity.

    A hit returns the very object of the first call; an entry keeps its node
    alive, so a key never names a new node at a reused address. Arguments
    that cannot be hashed fail with a TypeError before the view runs. The
    entries hold at most twice as many values as the larger frame has rows
    (see ``_view_memo_budget``), the latest entry whatever its size: the
    views of a large node are Python objects of some 32 bytes a value.
    """
    signature = inspect.signature(method)
    name = method.__name__
    # The defaults of the parameters after the node, for calls that give them by position alone.
    rest = list(signature.parameters.values())[2:]
    positional = all(p.kind is p.POSITIONAL_OR_KEYWORD for p in rest)
    defaults = [p.default for p in rest]

    def arguments(self, anode, args, kwargs):
        if positional and not kwargs and len(args) <= len(defaults):
            return (*args, *defaults[len(args):])
        bound = signature.bind(self, anode, *args, **kwargs)
        bound.apply_defaults()
        return tuple(bound.arguments.values())[2:]

    @functools.wraps(method)
    def view(self, anode, *args, **kwargs):
        key = (id(anode), *arguments(self, anode, args, kwargs))
        memo = self.__dict__.setdefault("_node_view_memos", {}).setdefault(name, OrderedDict())
        entry = memo.get(key)
        if entry is not None:
            memo.move_to_end(key)
            return entry[1]
        result = method(self, anode, *args, **kwargs)
        memo[key] = (anode, result)
        if len(memo) > VIEW_MEMO_SIZE:
            memo.popitem(last=False)
        budget = _view_memo_budget(self)
        if budget is not None:
            held = sum(_view_size(view) for _, view in memo.values())
            while held > budget and len(memo) > 1:
                held -= _view_size(memo.popitem(last=False)[1][1])
        return result

    return view


def _mask_of_subtree(deepest, parents, position):
    """The mask of the rows whose deepest node (``deepest``, per row) is the node at ``position`` of
    a tree or one below it; ``parents`` holds each node's parent, which comes before it."""
    below = np.zeros(len(parents), dtype=bool)
    below[position] = True
    for node in range(position + 1, len(parents)):
        below[node] = below[parents[node]]
    return below[deepest]


class TreeNode:
    def __init__(
        self,
        x_mask: Optional[np.ndarray] = None,
        y_mask: Optional[np.ndarray] = None,
        depth: int = 0,
        segment_name: str = "",
        **kwargs,
    ):
        self._x_mask = [] if x_mask is None else x_mask
        self._y_mask = y_mask
        self._x_rows = _true_positions(self._x_mask)
        self._y_rows = self._x_rows if y_mask is None else _true_positions(y_mask)
        self._x_size = self._y_size = None
        self._x_int_mask = self._y_int_mask = None
        self.child_indices = []
        self.parent_index = -1
        self.score = None
        self.segment_name = segment_name
        self.number_of_samples = len(self._x_rows)
        self.depth = depth
        self._side_bins = None

    @classmethod
    def _from_rows(cls, x_rows, x_size, y_rows=None, y_size=None, depth=0, segment_name=""):
        """A node of the given ascending rows; its boolean masks are made when first read."""
        node = cls.__new__(cls)
        node._x_mask = None
        node._y_mask = None
        node._x_rows = x_rows
        node._y_rows = x_rows if y_rows is None else y_rows
        node._x_size, node._y_size = x_size, (None if y_rows is None else y_size)
        node._x_int_mask = node._y_int_mask = None
        node.child_indices = []
        node.parent_index = -1
        node.score = None
        node.segment_name = segment_name
        node.number_of_samples = len(x_rows)
        node.depth = depth
        node._side_bins = None  # the counts of the node's scores, when its parent's search made them
        return node

    @classmethod
    def _from_masks(cls, x_mask, number_of_samples, y_held=None, depth=0, segment_name=""):
        """A node of the boolean mask of its x rows, ``number_of_samples`` of them, and in a tree with
        y rows of its own of ``y_held``: (per y row the tree's deepest node that holds it, each node's
        parent, the node's position), of which its y mask is made when first read. Its rows are made
        when first read."""
        node = cls.__new__(cls)
        node._x_mask = x_mask
        node._y_mask = None
        node._y_held = y_held
        node._x_size, node._y_size = len(x_mask), (None if y_held is None else len(y_held[0]))
        node._x_int_mask = node._y_int_mask = None
        node.child_indices = []
        node.parent_index = -1
        node.score = None
        node.segment_name = segment_name
        node.number_of_samples = number_of_samples
        node.depth = depth
        node._side_bins = None
        return node

    _y_held = None  # see _from_masks

    def __getattr__(self, name):
        # The rows of a node made of its masks (see _from_masks), made when first read.
        held = self.__dict__
        if "_x_mask" not in held or name not in ("_x_rows", "_y_rows"):
            raise AttributeError(f"{type(self).__name__!r} object has no attribute {name!r}")
        if name == "_x_rows":
            rows = held["_x_rows"] = np.flatnonzero(self.x_mask)
        else:
            rows = held["_y_rows"] = self._x_rows if self._y_size is None else np.flatnonzero(self.y_mask)
        return rows

    @staticmethod
    def _mask_of(rows, size):
        mask = np.zeros(size, dtype=bool)
        mask[rows] = True
        return mask

    @property
    def x_mask(self):
        if self._x_mask is None:
            self._x_mask = self._mask_of(self._x_rows, self._x_size)
        return self._x_mask

    @x_mask.setter
    def x_mask(self, value):
        self._x_mask = value

    @property
    def y_mask(self):
        if self._y_mask is not None:
            return self._y_mask
        if self._y_size is None:  # one mask for both
            return self.x_mask
        if self._y_held is None:
            self._y_mask = self._mask_of(self._y_rows, self._y_size)
        else:
            self._y_mask = _mask_of_subtree(*self._y_held)
        return self._y_mask

    @y_mask.setter
    def y_mask(self, value):
        self._y_mask = value

    @property
    def x_int_mask(self):
        if self._x_int_mask is None:
            self._x_int_mask = self._x_rows.tolist()
        return self._x_int_mask

    @property
    def y_int_mask(self):
        if self._y_int_mask is None:
            self._y_int_mask = self._y_rows.tolist()
        return self._y_int_mask

    def isleaf(self) -> bool:
        return len(self.child_indices) == 0


class BaseDecisionTree(metaclass=ABCMeta):
    """Abstract decision tree"""

    def __init__(
        self,
        x: pd.DataFrame,
        y: pd.DataFrame,
        min_samples: int = 2,
        max_depth: int = -1,
        disjoint_mask: bool = False,
        **kwargs,
    ):
        self._x_arrays = frame_arrays(x)
        self._y_arrays = frame_arrays(y)
        self.x_columns = list(x.columns)
        self.y_columns = list(y.columns)
        self.nodes = []
        self.min_samples = min_samples
        self.max_depth = max_depth
        self.disjoint_mask = disjoint_mask
        self.number_of_samples, self.number_of_features = self._x_arrays.shape
        self.logger = logging.getLogger(type(self).__name__)

    @property
    def x(self) -> np.ndarray:
        """The values of the frame ``x`` as a two-dimensional array (``to_numpy``)."""
        return self._x_arrays.array

    @property
    def y(self) -> np.ndarray:
        """The values of the frame ``y`` as a two-dimensional array (``to_numpy``)."""
        return self._y_arrays.array

    @abstractmethod
    def is_categorical(self, acolumn: str) -> bool:
        """Whether the feature named ``acolumn`` is categorical."""
        return False

    @abstractmethod
    def is_continuous(self, acolumn: str) -> bool:
        """Whether the feature named ``acolumn`` is continuous."""
        return True

    def is_split_feature(self, acolumn: str) -> bool:
        """Whether the feature named ``acolumn`` is a candidate for splitting when the tree grows."""
        return True

    @abstractmethod
    def calculate_score(self, anode: TreeNode) -> Any:
        """The score of the given node."""
        return None

    @abstractmethod
    def better_split_score(self, ascore1: Any, ascore2: Any) -> bool:
        """True when the first score is better than the second."""
        return ascore1 > ascore2

    @abstractmethod
    def score_split_categorical(self, anode: TreeNode, split_value: Any, split_feature: str) -> Any:
        """A score for splitting the node at ``split_value`` (a float) of the categorical feature
        ``split_feature``."""
        return None

    @abstractmethod
    def score_split_continuous(
        self, anode: TreeNode, split_value: float, split_feature: str
    ) -> Any:
        """A score for splitting the node at ``split_value`` (a float) of the continuous feature
        ``split_feature``."""
        return None

    def find_best_split(self, anode: TreeNode) -> Optional[Tuple[str, Number, Any]]:
        """The best split at the node: the split feature, the split value and the split's score."""
        search = None if self.logger.isEnabledFor(logging.DEBUG) else self._split_search()
        if search is not None:
            found = search.best_split(anode)
            if found is not search.NOT_SEARCHED:
                return found
        return self._find_best_split_by_candidates(anode)

    def _split_search(self):
        """The compiled split search of this tree, or None for the search by candidates."""
        return None

    def _find_best_split_by_candidates(self, anode):
        """The split search that scores every candidate through the tree's own operations."""
        debug = self.logger.isEnabledFor(logging.DEBUG)
        log = self.logger.debug
        best_split_score = None
        best_split = None
        for position in range(self.number_of_features):
            feature = self.x_columns[position]
            if not self.is_split_feature(feature):
                continue
            values = self.get_x_masked_feature(anode, feature)
            candidates = []
            score_candidate = None
            if self.is_categorical(feature):
                candidates = distinct_labels(_present(values))
                if debug:
                    log(f'Testing split on categorical colummn "{feature}"')
                    log(f'"{feature}" split values =  {_as_text(candidates)}')
                if len(candidates) < 2:
                    if debug:
                        log("No split")
                    candidates = []
                score_candidate = self.score_split_categorical
                message = "Split Score = {score}"
            elif self.is_continuous(feature):
                if debug:
                    log(f"Testing split on continuous colummn {feature}")
                present = _present(values)
                if len(np.unique(present)) < 2:
                    if debug:
                        log("No split")
                else:
                    step, points, candidates, counts = continuous_candidates(
                        present, anode.number_of_samples, self.min_samples
                    )
                    if debug:
                        log(f"Quantile Step = {step}")
                        log(f"Quantiles = {points}")
                        if counts is not None:
                            log(f"Split Issues on {feature} = {counts}")
                        log(f"{feature} split values =  {_as_text(candidates)} , {len(candidates)}")
                score_candidate = self.score_split_continuous
                message = "Split Score at {value} = {score}"
            for value in candidates:
                score = score_candidate(anode, value, feature)
                if debug:
                    log(message.format(value=value, score=score))
                if self.better_split_score(score, best_split_score):
                    if debug:
                        log(f'Previous Best Split "{best_split}"')
                    best_split_score = score
                    best_split = (feature, value, score)
            if debug:
                log(f'Best Split "{best_split}"')
        return best_split

    @abstractmethod
    def stop_split(self, anode: TreeNode) -> bool:
        """True when the node is not to be split further."""

    @abstractmethod
    def get_real_name(self, afeature: str, avalue: int) -> str:
        """The display text of ``avalue``, a value of the feature ``afeature``."""
        return str(avalue)

    @abstractmethod
    def is_node_segment_valid(self, anode: TreeNode) -> bool:
        """Whether the node is a valid segment: the filter of ``get_segments``."""
        return anode.isleaf()

    def simplify_segment_name(self, asegment_name: str) -> str:
        """The simplified form of a segment name."""
        return asegment_name

    def get_title(self) -> str:
        """The title of the tree's DOT drawing."""
        return "Abstract Decision Tree"

    def create_split_node(
        self,
        anode: TreeNode,
        splitfunc: Callable,
        split_value: Any,
        split_symbol: str,
        column_name: str,
    ) -> TreeNode:
        """The child of the node for one split: ``splitfunc`` is the split function,
        ``split_value`` the value to split at, ``split_symbol`` the symbol from which the
        segment name is formed, ``column_name`` the feature split on."""
        val_real_name = self.get_real_name(column_name, split_value)
        found = _searched_side(anode, splitfunc, split_value, column_name)
        side_bins = tables = None
        if found is not None:
            x_rows, y_rows, side_bins, tables = found
            y_rows = y_rows if self.disjoint_mask else None
        else:
            threshold = split_symbol in ("<=", ">")
            x_rows = self._child_rows(
                anode._x_rows, self._x_arrays, self.x_columns.index(column_name), splitfunc,
                split_value, threshold
            )
            y_rows = None
            if self.disjoint_mask:
                y_rows = self._child_rows(
                    anode._y_rows, self._y_arrays, self.y_columns.index(column_name), splitfunc,
                    split_value, threshold
                )
        condition = split_condition(column_name, split_symbol, val_real_name)
        segment_name = f"{anode.segment_name} and {condition}" if anode.segment_name else condition
        if self.logger.isEnabledFor(logging.DEBUG):
            self.logger.debug(f"Creating split {segment_name}")
        node = TreeNode._from_rows(
            x_rows,
            self.number_of_samples,
            y_rows,
            self._y_arrays.shape[0],
            depth=anode.depth + 1,
            segment_name=segment_name,
        )
        node._side_bins = side_bins
        if tables is not None:
            node._engine_tables = tables  # the counts of its rows, for its own search
        return node

    @staticmethod
    def _child_rows(parent_rows, array, position, splitfunc, split_value, threshold=False):
        """The parent's rows that pass the split function (applied to the whole column
        unless it is one of the tree's own element-wise comparisons); the values of a split at a
        ``threshold`` compare as ``threshold_operand`` gives them."""
        operand = threshold_operand if threshold else np.asarray
        with np.errstate(invalid="ignore"):  # a missing value compares false, as meant
            if getattr(splitfunc, "elementwise", False):
                keep = np.asarray(splitfunc(operand(_column_rows(array, position, parent_rows)),
                                            split_value), dtype=bool)
                return parent_rows[keep]
            keep = np.asarray(splitfunc(operand(frame_column(array, position)), split_value),
                              dtype=bool)
        return np.intersect1d(parent_rows, np.flatnonzero(keep), assume_unique=True)

    def build_decision_tree(self) -> None:
        """Builds the decision tree."""
        self.nodes.clear()
        self._reset_search()
        all_x = np.arange(self.number_of_samples)
        if self.disjoint_mask:
            n_y = self._y_arrays.shape[0]
            root = TreeNode._from_rows(all_x, self.number_of_samples, np.arange(n_y), n_y)
        else:
            root = TreeNode._from_rows(all_x, self.number_of_samples)
        self.nodes.append(root)
        processing_nodes = [root]
        debug = self.logger.isEnabledFor(logging.DEBUG)
        while processing_nodes:
            current_node = processing_nodes.pop()
            try:
                current_node.score = self.calculate_score(current_node)
                if self.stop_split(current_node):
                    continue
                if debug:
                    name = current_node.segment_name or "root"
                    self.logger.debug(
                        f"Expanding node {name} with {current_node.number_of_samples} samples and "
                        f"score = {current_node.score}"
                    )
                best_split = self.find_best_split(current_node)
                if best_split is None:
                    continue
                column, value, score = best_split
                if debug:
                    self.logger.debug(
                        f"Best split is for feature {column} for value {value} with score {score}"
                    )
                try:
                    if self.is_categorical(column):
                        left = self.create_split_node(current_node, _equal, value, "==", column)
                        right = self.create_split_node(current_node, _not_equal, value, "!=",
                                                       column)
                    elif self.is_continuous(column):
                        left = self.create_split_node(current_node, _at_most, value, "<=", column)
                        right = self.create_split_node(current_node, _greater, value, ">", column)
                    else:
                        continue
                finally:
                    current_node.__dict__.pop("_engine_sides", None)
                position = next(i for i, node in enumerate(self.nodes) if node is current_node)
                for child in (left, right):
                    child.parent_index = position
                    current_node.child_indices.append(len(self.nodes))
                    self.nodes.append(child)
                processing_nodes.append(right)
                processing_nodes.append(left)
            finally:
                # Counts that the search handed down and that the node's own search did not read.
                current_node.__dict__.pop("_engine_tables", None)

    def _reset_search(self):
        """Forget a compiled search made for an earlier growth."""

    def _summary(self, anode, simplify):
        key = "all" if not anode.segment_name else (
            self.simplify_segment_name(anode.segment_name) if simplify else anode.segment_name
        )
        parent = None if anode.parent_index == -1 else self.nodes[anode.parent_index].segment_name
        return key, SegmentSummary(
            business_rule_or_mask=anode.x_mask,
            score=anode.score,
            number_of_samples=anode.number_of_samples,
            total_number_of_samples=self.number_of_samples,
            raw_business_rule=anode.segment_name,
            parent_business_rule=parent,
        )

    def get_segments(self, simplify: bool = True) -> SegmentSummaryDict:
        """Every segment that meets the validity criteria, as a mapping indexed by the
        segments' rules; ``simplify`` decides whether segment names are simplified."""
        segments = {}
        work = [self.nodes[0]] if self.nodes else []
        while work:
            node = work.pop()
            if self.is_node_segment_valid(node):
                key, summary = self._summary(node, simplify)
                segments[key] = summary
            work.extend(self.nodes[i] for i in node.child_indices)
        return segments

    def get_all_segments(
        self, simplify: bool = True, include_segments_below_min=False
    ) -> SegmentSummaryDict:
        """Every segment with at least the minimum number of samples, as a mapping indexed
        by the segments' rules; ``simplify`` decides whether segment names are simplified."""
        segments = {}
        work = [self.nodes[0]] if self.nodes else []
        while work:
            node = work.pop()
            if include_segments_below_min or node.number_of_samples > self.min_samples:
                key, summary = self._summary(node, simplify)
                segments[key] = summary
                work.extend(self.nodes[i] for i in node.child_indices)
        return segments

    def as_dot(self) -> str:
        """The tree as text in the DOT language of Graphviz."""
        records = []
        work = [(0, self.nodes[0])] if self.nodes else []
        while work:
            position, node = work.pop()
            color = "red" if self.exceeds_threshold(node) else "blue"
            shape = "square" if node.number_of_samples < self.min_samples else "circle"
            if node.score is not None:
                records.append(
                    f'{position} [label = "score = {node.score:0.4f}\n'
                    f'size = {node.number_of_samples}", color={color}, shape={shape}]\n'
                )
            else:
                records.append(
                    f'{position} [label = "score = None\n'
                    f' size = {node.number_of_samples}", color = {color},shape={shape}]\n'
                )
            for child_position in node.child_indices:
                child = self.nodes[child_position]
                condition = child.segment_name.split(" and ")[-1].strip()
                records.append(
                    f'{position} -> {child_position} [label = "{_dot_escape(condition)}"]\n'
                )
                work.append((child_position, child))
        title = _dot_escape(str(self.get_title()))
        return 'digraph {\n labelloc="t"\n label="' + title + '"\n' + "".join(records) + "\n}"

    @memoised_node_view
    def get_x_masked_feature(self, anode: TreeNode, afeature: Optional[str] = None):
        position = 0 if afeature is None else self.x_columns.index(afeature)
        return self._x_arrays.rows(position, anode._x_rows)

    @memoised_node_view
    def get_x_masked(self, anode: TreeNode):
        return self.x[anode._x_rows]

    @memoised_node_view
    def get_y_masked_feature(self, anode: TreeNode, afeature: Optional[str] = None):
        position = 0 if afeature is None else self.y_columns.index(afeature)
        return self._y_arrays.rows(position, anode._y_rows)

    @memoised_node_view
    def get_y_masked(self, anode: TreeNode):
        return self.y[anode._y_rows]

    @abstractmethod
    def exceeds_threshold(self, anode: TreeNode) -> bool:
        """Whether the node's score exceeds the threshold."""
        return True


def _as_text(values):
    """A list of candidate values in its ordinary text form, NumPy scalars as plain numbers."""
    return str([v.item() if isinstance(v, np.generic) else v for v in values])


def _dot_escape(text):
    """Text made safe inside a double-quoted DOT string."""
    return text.replace("\\", "\\\\").replace('"', '\\"').replace("\r", "\\r").replace("\n", "\\n")


def _category_set(values, encoder):
    """The distinct values of a categorical column, decoded by its encoder when it has one."""
    if encoder is None:
        return set(values.unique())
    return set(encoder.inverse_transform(values.astype(int)))


def _counts_as_given(columns):
    """Whether a list of column names names at least one column (an entry that counts as true)."""
    return columns is not None and any(bool(c) for c in columns)


class ThresholdOfScores:
    """The threshold of a threshold tree (of either family): the value given, which a score passes as NumPy
    compares the score's type with it, and read back as the Python float that a score of the tree's kind
    (``score_type``) passes alike. Needs ``maximize``."""

    @property
    def score_type(self) -> type:
        """The type of the scores that the tree's measure gives its nodes (a Python float unless the kind says
        otherwise)."""
        return float

    @property
    def threshold(self) -> float:
        """The threshold that a node's score passes, as the Python float that a score of ``score_type`` passes
        exactly when NumPy says it passes the threshold given (see ``threshold_float``)."""
        return threshold_float(self._threshold_given, self.maximize, score_type=self.score_type)

    @threshold.setter
    @checks_arguments(threshold=TREE_THRESHOLD)
    def threshold(self, threshold):
        self._threshold_given = threshold

    def passes_threshold(self, score) -> bool:
        """Whether a score (a number) passes the threshold: above it with ``maximize``, else below it."""
        return passes_threshold(score, self._threshold_given, self.maximize)


class VaxoBaseDecisionTree(ThresholdOfScores, BaseDecisionTree):
    def __init__(
        self,
        x: pd.DataFrame,
        y: pd.DataFrame,
        continuous: Optional[List[str]] = None,
        categorical: Optional[List[str]] = None,
        threshold: float = 0.5,
        min_samples: int = 2,
        max_depth: int = -1,
        maximize: bool = True,
        find_most_granular: bool = False,
        split_on_features: Optional[Sequence[str]] = None,
        **kwargs,
    ):
        self.config = dict(kwargs)
        self.continuous = [] if continuous is None else continuous
        self.categorical = [] if categorical is None else categorical
        self.maximize = maximize
        self.find_most_granular = find_most_granular
        self.num_dtypes = list(x.select_dtypes(include=[np.number]).columns)
        self.split_on_features = list(x.columns) if split_on_features is None else split_on_features
        categorical_given = _counts_as_given(self.categorical)
        continuous_given = _counts_as_given(self.continuous)
        if continuous_given and not categorical_given:
            self.categorical = [c for c in x.columns if c not in self.continuous]
        elif categorical_given and not continuous_given:
            self.continuous = [c for c in x.columns if c not in self.categorical]
        elif not categorical_given and not continuous_given:
            self.categorical, self.continuous = self.guess_categorical_continuous(
                x, list(x.columns)
            )
        self.threshold = threshold
        self.cat_sets = {}
        self._y_cat_sets = {}  # of the categorical features that y holds too: a drift tree's comparison rows
        for afeature in self.categorical:
            encoder = None
            if "encoders" in self.config and afeature in self.config["encoders"]:
                encoder = self.config["encoders"][afeature]
            for frame, sets in ((x, self.cat_sets), (y, self._y_cat_sets)):
                if isinstance(frame, pd.DataFrame) and afeature in frame.columns:
                    sets[afeature] = shared("category set", (frame, encoder), (afeature,),
                                            lambda: _category_set(frame[afeature], encoder))
        self.and_splitter = re.compile(AND_SPLITTER_PATTERN)
        self.whitespace_splitter = re.compile(WHITESPACE_SPLITTER_PATTERN)
        super().__init__(x, y, min_samples=min_samples, max_depth=max_depth, **self.config)


    def build_decision_tree(self) -> None:
        beside = self.__dict__.pop("_grown_beside", None)
        if beside is not None:  # grown beside the other trees of a step (see _core_growth.grow_side_by_side)
            growth, grown = beside
            growth.take(grown.nodes())
            return
        growth = self.core_growth()
        if growth is None:
            super().build_decision_tree()
        else:
            growth.grow()

    def core_growth(self):
        """The tree's growth in the compiled core, made ready (``_core_growth.CoreGrowth``), or None
        where the tree grows on its own (a tree kind without one)."""
        return None

    def is_split_feature(self, acolumn: str) -> bool:
        return acolumn in self.split_on_features

    def is_categorical(self, acolumn: str) -> bool:
        return acolumn in self.categorical

    def is_continuous(self, acolumn: str) -> bool:
        return acolumn in self.continuous

    def better_split_score(self, ascore1: Any, ascore2: Any) -> bool:
        # A NaN split score ranks as no score: it never wins and never holds a place.
        if ascore1 is None or is_nan(ascore1):
            return False
        if ascore2 is None or is_nan(ascore2):
            return True
        return ascore1 > ascore2 if self.maximize else ascore1 < ascore2

    def get_real_name(self, afeature: str, avalue: int) -> str:
        encoders = self.config.get("encoders")
        if encoders and afeature in encoders:
            return value_literal(encoders[afeature].inverse_transform([int(avalue)])[0])
        return value_literal(avalue)

    def _rule_categories(self, label):
        """The categories of a categorical feature over every row that the tree's rules select: those of
        ``x`` and, where the rules select its rows too (a drift tree's comparison rows), of ``y``. A rule
        is simplified over them all, so that it selects the rows of both that it selected."""
        categories = self.cat_sets[label]
        if not self.disjoint_mask or label not in self._y_cat_sets:
            return categories
        return categories | self._y_cat_sets[label]

    def simplify_segment_name(self, asegment_name: str, quote_cat: bool = False) -> str:
        clauses = name_clauses(asegment_name, self.__dict__.setdefault("_name_clause_memo", {}))
        categorical = {name_text(label): label for label in self.categorical}
        continuous = {name_text(label) for label in self.continuous}
        translated = ""
        for name in sorted({clause.name for clause in clauses}, key=quote_name):
            mine = [clause for clause in clauses if clause.name == name]
            feature = mine[0].feature
            if name in categorical:
                equal = [c.value for c in mine if c.symbol == "=="]
                excluded = {c.value for c in mine if c.symbol == "!="}
                if equal:
                    condition = f"{feature}  == {equal[0]}"
                elif len(excluded) == 1:
                    condition = f"{feature} != {next(iter(excluded))}"
                elif not excluded:
                    continue
                else:
                    condition = f"not {feature} in {list_text(excluded)}"
                    label = categorical[name]
                    if label in self.cat_sets:
                        condition = complement_condition(
                            feature, self._rule_categories(label), excluded, texts_match=False) or condition
            elif name in continuous:
                condition = bounds_condition(mine)
                if not condition:
                    continue
            else:
                continue
            translated = f"{translated} and {condition}" if translated else condition
        return translated

    def stop_split(self, anode: TreeNode) -> bool:
        score = anode.score
        if score is None:
            return True
        if self.min_samples > 0 and anode.number_of_samples < self.min_samples:
            return True
        if self.max_depth > 0 and anode.depth >= self.max_depth:
            return True
        if score == np.inf:
            return True
        if np.isnan(score):
            return True
        passed = self.passes_threshold(score)
        return bool(passed and not self.find_most_granular)

    @abstractmethod
    def score_split(
        self,
        anode: TreeNode,
        split_feature: str,
        split_function: Callable,
        split_value: Any,
        split_symbol: str,
    ) -> Any:
        """The score of a split of the node: ``split_feature`` names the feature,
        ``split_function`` takes an array and a value and gives a list of bool,
        ``split_value`` is the value to split at, ``split_symbol`` the symbol from
        which the segment name is formed."""
        return None

    def score_split_categorical(self, anode: TreeNode, split_value: Any, split_feature: str) -> Any:
        def split_function(x, y):
            return x == y

        return self.score_split(
            anode,
            split_feature=split_feature,
            split_function=split_function,
            split_value=split_value,
            split_symbol="==",
        )

    def score_split_continuous(
        self, anode: TreeNode, split_value: float, split_feature: str
    ) -> Any:
        def split_function(x, y):
            return x <= y

        return self.score_split(
            anode,
            split_feature=split_feature,
            split_function=split_function,
            split_value=split_value,
            split_symbol="<=",
        )

    def exceeds_threshold(self, anode: TreeNode) -> bool:
        if anode.score is None:
            return False
        if not self.passes_threshold(anode.score):
            return False
        return anode.number_of_samples >= self.min_samples

    def is_node_segment_valid(self, anode: TreeNode) -> bool:
        return self.exceeds_threshold(anode)

    def has_valid_children(self, anode: TreeNode) -> bool:
        if anode.isleaf():
            return False
        work = [self.nodes[i] for i in anode.child_indices]
        while work:
            node = work.pop()
            if self.exceeds_threshold(node):
                return True
            work.extend(self.nodes[i] for i in node.child_indices)
        return False

    @staticmethod
    def guess_categorical_continuous(data: Union[pd.DataFrame, np.ndarray], acolumns: List[str]):
        return guess_cont_cat_col(data=data, names_col=acolumns)

    # --- the compiled search --------------------------------------------------------------

    def _split_search(self):
        from vaxo.algorithms import _split_engine

        return _split_engine.search_of(self)

    def _reset_search(self):
        self.__dict__.pop("_compiled_search", None)

    def _engine_scorer(self):
        """The engine's scorer of this tree as (operands, larger_side), or None.

        A concrete tree whose scoring the engine reproduces returns its
        operands (see ``vaxo._native.TreeWorkspace``); ``larger_side`` says
        that the split score is always the larger side score.
        """
        return None
