"""The compiled split search of the frame trees and what it needs from them.

A frame tree's split search scores every candidate of every feature through
the tree's own operations. The compiled search (``vaxo._native.TreeWorkspace``)
finds the same best split from per-part statistics whenever the tree's
scoring is one it reproduces. This module codes the tree's columns and hands
them, with the tree's scorer operands, to the workspace, and turns the
workspace's answer back into the triple (feature, value, score) of the
search:

- continuous columns become float64 (NaN missing), categorical columns int32
  codes in ascending order of their categories (``np.unique`` order, -1
  missing), so that a category's code order is its candidate order; texts
  beside numbers in ``sorted_labels`` order, with the order of each kind
  among itself for the nodes whose categories are all of one kind;
- a categorical split value is the column's own category object, a
  continuous one the threshold as NumPy computes it (a zero threshold is
  taken from NumPy itself, whose sign of zero depends on its partition);
- when the workspace's scores are not exactly the library measure's (psi,
  Pearson's r), it returns the band of candidates that may still be the
  best, and the tree's own ``score_split`` decides among them in candidate
  order, so the chosen split and its score are the library's.

The search is made once per growth and kept on the tree. A tree whose
columns or scoring it cannot reproduce gets no search (None) and uses its
own operations.
"""
import logging
import numbers
import weakref
from collections import OrderedDict

import numpy as np
import pandas as pd

from vaxo import _native
from vaxo.algorithms._scheduling import SEARCH_THREADS, capped_threads
from vaxo.algorithms._shared_work import shared, shared_for_column, sharing
from vaxo.algorithms.abstract_decision_tree import (
    SIDE_FLOOR,
    _present,
    continuous_candidates,
    replaced_operation,
)
from vaxo._column_reading import TextCodes, joint_text_codes, sorted_text_codes
from vaxo._validation import binary_values, category_codes, float_values, is_int_kind
from vaxo.utils import distinct_labels, label_order

log = logging.getLogger(__name__)

# The operations a subclass may not replace for the compiled search to stand in for them.
SEARCH_OPERATIONS = (
    "find_best_split",
    "_find_best_split_by_candidates",
    "score_split_categorical",
    "score_split_continuous",
    "score_split",
    "better_split_score",
    "get_x_masked_feature",
    "get_y_masked_feature",
    "get_x_masked",
    "get_y_masked",
)

# Integers up to this magnitude are handed over as doubles: NumPy's quantile subtracts them in
# int64 and the engine in float64, alike. Larger ones are handed over as themselves.
_LARGEST_EXACT_INTEGER = 2.0**52

NOT_SEARCHED = object()


def _numpy_sum_block():
    from vaxo.drift_measures import _numpy_sum_block as block

    return block()


def ladder(values, min_samples):
    """The thresholds a frame tree tries on a node's values (NaN left out), bit for bit.

    ``np.unique(np.quantile(...))`` at the ``min_samples`` ladder, or the
    median (the mean when the median is the largest value) without ladder
    points; empty for fewer than two distinct values.
    """
    values = np.asarray(values, dtype=np.float64)
    thresholds = _native.frame_ladder(values, min_samples, _numpy_sum_block())
    if np.any(thresholds == 0):
        present = _present(values)
        thresholds = np.asarray(
            continuous_candidates(present, len(values), min_samples)[2], dtype=np.float64
        )
    return thresholds


def search_of(tree):
    """The compiled search of ``tree``, made on first use per growth; None when it has none."""
    key = (tree.min_samples, bool(tree.maximize), id(tree._x_arrays), id(tree._y_arrays))
    cached = tree.__dict__.get("_compiled_search")
    if cached is not None and cached[0] == key:
        return cached[1]
    search = _make_search(tree)
    tree.__dict__["_compiled_search"] = (key, search)
    return search


def _owner(cls):
    """The class whose scoring the engine reproduces: the nearest one that names its scorer."""
    return next(c for c in cls.__mro__ if "_engine_scorer" in vars(c))


def _stock_search(tree):
    owner = _owner(type(tree))
    names = SEARCH_OPERATIONS + getattr(owner, "ENGINE_OPERATIONS", ())
    return not any(replaced_operation(tree, owner, name) for name in names)


def engine_segment_size(value) -> bool:
    """Whether the engine holds a minimum segment size exactly as Python compares and divides it:
    an integer, or a double (NumPy's ceiling and the scans' 2 % of the rows give one), of at most
    2**52. A count is enough when it is at least the size, so 160.4 asks for 161 rows, and the
    quantile ladder steps by size / rows in double precision, as Python's does."""
    if isinstance(value, numbers.Integral):
        return abs(value) <= 2**52
    # Other reals (np.float32, Fraction) divide in their own precision in Python.
    return isinstance(value, float) and abs(value) <= 2**52


def _make_search(tree):
    if not _stock_search(tree):
        return None
    if not engine_segment_size(tree.min_samples):
        return None
    scorer = tree._engine_scorer()
    if scorer is None:
        return None
    coded = _coded_columns(tree)
    if coded is None:
        return None
    return SplitSearch(tree, coded, *scorer)


# --- columns ---------------------------------------------------------------------------------


# The sums of a column whose values NumPy holds as Python objects (see ``vaxo._native``'s columns):
# floats added one after the other, integers added exactly; and one the engine cannot make.
SEQUENTIAL_SUM = -1
EXACT_INTEGER_SUM = -2
PYTHON_SUM = -3


def float_operand(values, as_objects=False):
    """The values of a continuous column as the engine reads them, or None where it cannot
    compute with them as NumPy does. ``as_objects`` says that NumPy holds the values as Python
    objects (a numeric column of a frame that also holds texts), which compute as Python's floats
    and integers.

    Returns (values, sum_block, numbers): the values as float64 (NaN missing; truth values 0 and 1,
    narrow floats widened, integers their nearest doubles); the run length of NumPy's mean of
    them, or for values held as Python objects SEQUENTIAL_SUM (floats), EXACT_INTEGER_SUM
    (integers) or PYTHON_SUM (a sum the engine does not make); and how NumPy computes with them
    (see ``vaxo._native``'s columns): None in float64, "float32" or "float16" in that type, or
    the int64 values themselves for integers beyond 2**52. Refused: integers beyond int64, int64
    arrays whose span int64 cannot hold (NumPy's subtraction wraps), floats wider than float64,
    and object columns with anything but numbers and float NaN.
    """
    kind = values.dtype.kind
    if values.dtype == np.float64:
        return np.ascontiguousarray(values), SEQUENTIAL_SUM if as_objects else _numpy_sum_block(), None
    if kind == "f" and values.dtype.itemsize < 8:
        widened = values.astype(np.float64)
        if as_objects:  # Python floats
            return widened, SEQUENTIAL_SUM, None
        # np.mean of float16 sums in float32, casting the values in runs of the buffer size.
        block = _numpy_sum_block() if values.dtype == np.float32 else np.getbufsize()
        return widened, block, values.dtype.name
    if kind == "b":
        return values.astype(np.float64), EXACT_INTEGER_SUM if as_objects else _numpy_sum_block(), None
    if kind in "iu":
        return _integer_operand(values, as_objects)
    if kind != "O":
        return None
    inferred = pd.api.types.infer_dtype(values, skipna=True)
    if inferred not in ("floating", "integer", "mixed-integer-float", "empty", "boolean"):
        return None
    missing = np.asarray(pd.isna(values), dtype=bool)
    if missing.any() and not all(isinstance(v, float) for v in values[missing]):
        return None  # None or pd.NA: NumPy cannot compare them with a threshold
    if inferred == "integer" and not missing.any():
        try:
            return _integer_operand(values.astype(np.int64), True)
        except OverflowError:  # beyond int64
            return None
    try:
        converted = values.astype(np.float64)
    except (TypeError, ValueError, OverflowError):
        return None
    if converted.size and np.nanmax(np.abs(converted), initial=0.0) > _LARGEST_EXACT_INTEGER:
        return None
    if inferred == "floating":
        return converted, SEQUENTIAL_SUM, None
    if inferred == "boolean":
        return converted, EXACT_INTEGER_SUM, None
    return converted, PYTHON_SUM, None  # integers beside missing values, or beside floats


def _integer_operand(values, as_objects):
    """``float_operand`` of an integer array (of Python integers, ``as_objects``): doubles up to
    2**52 (summed exactly when their magnitudes sum to at most 2**52), else the exact values."""
    if values.size == 0 or max(abs(int(values.min())), abs(int(values.max()))) <= _LARGEST_EXACT_INTEGER:
        converted = values.astype(np.float64)
        if not as_objects:
            return converted, np.getbufsize(), None
        if np.abs(converted).sum() <= _LARGEST_EXACT_INTEGER:
            return converted, EXACT_INTEGER_SUM, None
    if not is_int_kind(values):
        return None
    if not as_objects and int(values.max()) - int(values.min()) > np.iinfo(np.int64).max:
        return None
    exact = np.ascontiguousarray(values, dtype=np.int64)
    return exact.astype(np.float64), EXACT_INTEGER_SUM if as_objects else np.getbufsize(), exact


def sorted_codes(values):
    """int32 codes of the values in ascending order of their categories (-1 missing), and
    the categories in that order, or None when the categories cannot be ordered as
    ``np.unique`` orders them. Texts beside numbers of one type are ordered as
    ``sorted_labels`` orders them (see ``category_kinds``)."""
    kind = values.dtype.kind
    labels = False
    if kind == "f":
        codes, first = _native.factorize_float(np.ascontiguousarray(values, dtype=np.float64))
        categories = values[first]
    elif kind in "biu":
        if kind == "u" and values.size and values.max() >= 2**63:
            return None
        codes, first = _native.factorize_int(np.ascontiguousarray(values, dtype=np.int64))
        categories = values[first]
    else:
        codes, categories = category_codes(values)
        categories = np.asarray(categories, dtype=object)
        if len({type(c) for c in categories}) > 1:
            if not _texts_and_numbers(values[codes >= 0], categories):
                return None
            labels = True
    if len(categories) == 0:  # every value missing
        return np.full(len(codes), -1, dtype=np.int32), categories
    try:
        order = label_order(categories) if labels else np.argsort(categories, kind="stable")
    except TypeError:
        return None
    rank = np.empty(len(order), dtype=np.int64)
    rank[order] = np.arange(len(order))
    coded = np.where(codes >= 0, rank[np.maximum(codes, 0)], -1).astype(np.int32)
    return coded, categories[order]


def _texts_and_numbers(present, categories):
    """Whether the present values (of these categories) are texts beside numbers of one type,
    which never equal each other. Numbers of two types may (1 and True), and the text of a zero
    float depends on which of 0.0 and -0.0 stands for it: neither is searched here."""
    types = set(map(type, present))
    if str not in types or len(types) != 2:
        return False
    number = next(t for t in types if t is not str)
    if not issubclass(number, numbers.Real):
        return False
    return issubclass(number, numbers.Integral) or not any(
        type(c) is number and c == 0 for c in categories)


def category_kinds(categories):
    """(kinds, kind_ranks) of the categories of a column of texts beside numbers (see
    ``sorted_codes``): per category 0 for a text or 1 for a number, and its rank among the
    categories of its kind in the order in which they compare; None for categories of one type.
    The search tries a node's categories in ``sorted_labels`` order, as ``distinct_labels``
    does, and those of a node of one kind as ``np.unique`` orders them."""
    if categories.dtype != object or len({type(c) for c in categories}) < 2:
        return None
    kinds = np.fromiter((type(c) is not str for c in categories), dtype=np.int32,
                        count=len(categories))
    ranks = np.empty(len(categories), dtype=np.int32)
    for kind in (0, 1):
        positions = np.flatnonzero(kinds == kind)
        ranks[positions[np.argsort(categories[positions], kind="stable")]] = np.arange(len(positions))
    return kinds, ranks


def _coded_columns(tree):
    """(engine columns, categories, whether a split column's mean sums as Python objects, which
    columns the tree leaves out) of the tree, or None when a split column cannot be coded.

    Every column of a known kind is coded, split column or not, so that the trees over the same
    frames share one set of columns and differ only in the columns they leave out.
    """
    columns, categories, left_out, python_mean = [], [], [], False
    y_frame = tree._y_arrays if tree.disjoint_mask else None
    for position, feature in enumerate(tree.x_columns):
        split = tree.is_split_feature(feature)
        if tree.is_categorical(feature):
            kind = "categorical"
        elif tree.is_continuous(feature):
            kind = "continuous"
        else:
            kind = "skip"
        coded = None
        if kind != "skip" and (not tree.disjoint_mask or feature in tree.y_columns):
            y_position = tree.y_columns.index(feature) if tree.disjoint_mask else None
            coded = shared("coded column", (tree._x_arrays, y_frame), (position, y_position, kind),
                           lambda: _coded_column(tree._x_arrays, y_frame, position, y_position, kind, feature))
        if coded is None:
            if split and kind != "skip":
                return None
            columns.append(_SKIPPED)
            categories.append(None)
            left_out.append(True)
            continue
        if coded is _NO_VALUE:  # nothing to split on
            columns.append(_SKIPPED)
            categories.append(None)
            left_out.append(True)
            continue
        column, cats, column_python_mean = coded
        python_mean |= split and column_python_mean
        columns.append(column)
        categories.append(cats)
        left_out.append(not split)
    return columns, categories, python_mean, left_out


_SKIPPED = ("skip", None, None, 0, 0)
# A categorical column without a value among the x rows.
_NO_VALUE = object()


def _column_set(tree, columns):
    """The engine's checked set of the columns, shared by the trees over the same frames."""
    y_frame = tree._y_arrays if tree.disjoint_mask else None
    n_y = tree._y_arrays.shape[0] if tree.disjoint_mask else 0
    return shared("tree columns", (tree._x_arrays, y_frame, *columns), (),
                  lambda: _native.TreeColumns(tree.number_of_samples, n_y, columns))


def _coded_column(x, y, position, y_position, kind, name):
    """(engine column, categories or None, whether NumPy's mean sums it as Python objects in a way
    the engine does not) of one split column ``name`` of the frames' arrays x (and y when
    ``y_position`` is not None), None when the engine cannot read it, or _NO_VALUE for a
    categorical column without a value among the x rows (logged once per scope of shared work)."""
    x_values, as_objects = x.typed(position), x.mixed
    y_values = None if y_position is None else y.typed(y_position)
    if kind == "categorical" and _all_text_codes(x_values, y_values):
        return _coded_texts(x_values, y_values, name)
    x_values, y_values = _as_objects(x_values), _as_objects(y_values)
    if kind == "continuous":
        x_coded = float_operand(x_values, as_objects)
        y_coded = None if y_values is None else float_operand(y_values, y.mixed)
        if x_coded is None or (y_values is not None and y_coded is None):
            return None
        x_column, sum_block, numbers = x_coded
        y_column = None if y_coded is None else y_coded[0]
        python_sum = sum_block == PYTHON_SUM
        # Integers handed over as themselves have no ranks: distinct ones may share a double.
        ranks = _native.rank_column(x_column, y_column) if not isinstance(numbers, np.ndarray) else None
        column = ("continuous", x_column, y_column, 0, 0 if python_sum else sum_block, ranks, numbers)
        return column, None, python_sum
    joined = x_values if y_values is None else np.concatenate([x_values, y_values])
    coded = sorted_codes(joined)
    if coded is None:
        return None
    codes, cats = coded
    kinds = category_kinds(cats)
    n_x = len(x_values)
    if not np.any(codes[:n_x] >= 0):
        log.warning("The categorical column %s holds no value: it is left out of the split search.", name)
        return _NO_VALUE
    x_codes = np.ascontiguousarray(codes[:n_x])
    y_codes = None
    if y_values is not None:
        y_codes = np.ascontiguousarray(codes[n_x:])
        cats = _categories_as_in_x(cats, x_codes, x_values)
    if as_objects:  # the split values are the Python objects the frame's array holds
        cats = np.asarray(cats).astype(object)
    return ("categorical", x_codes, y_codes, len(cats), 0, kinds), cats, False


def _all_text_codes(x_values, y_values):
    return isinstance(x_values, TextCodes) and (y_values is None or isinstance(y_values, TextCodes))


def _as_objects(values):
    """Values kept in their own type as the objects the frame's array holds (texts held as codes)."""
    return values.objects() if isinstance(values, TextCodes) else values


def _coded_texts(x_codes, y_codes, name):
    """``_coded_column`` of a categorical column of texts whose frames hold them as codes (y_codes
    None for one frame): the codes in the order of the texts, as ``sorted_codes`` orders them."""
    readings = [x_codes] if y_codes is None else [x_codes, y_codes]
    codes, keys = joint_text_codes(readings)
    codes, cats = sorted_text_codes(codes, keys)
    if not np.any(codes[0] >= 0):
        log.warning("The categorical column %s holds no value: it is left out of the split search.", name)
        return _NO_VALUE
    y_coded = None if y_codes is None else np.ascontiguousarray(codes[1])
    return ("categorical", np.ascontiguousarray(codes[0]), y_coded, len(cats), 0, None), cats, False


def _categories_as_in_x(categories, x_codes, x_values):
    """The categories as the x rows hold them (the split values come from the x rows, and joining x
    with a y of another dtype may have changed their type, an integer 3 into 3.0)."""
    rows = np.flatnonzero(x_codes >= 0)
    present, first = np.unique(x_codes[rows], return_index=True)
    if len(present) < len(categories):  # some categories only in y: never split values
        categories = np.asarray(categories, dtype=object).copy()
        categories[present] = x_values[rows[first]]
        return categories
    return x_values[rows[first]]


# --- the search ------------------------------------------------------------------------------


def _ladder_has_points(n_node, min_samples):
    step = max(min_samples / n_node, 0.01) if n_node else 1.0
    return int(np.floor(1 / step)) >= 2


class SplitSearch:
    """The compiled split search of one tree; ``best_split`` stands in for the tree's own.

    A binned drift search keeps the counts of a node's rows (``_native.NodeTables``) and hands
    them to the larger child of its split, less the rows that child does not hold: the child's
    search reads its counts from them instead of tallying its rows (the smaller child tallies its
    own). The answers are the same either way; ``keep_tables`` off makes every node tally its rows.
    """

    NOT_SEARCHED = NOT_SEARCHED
    threads = SEARCH_THREADS
    keep_tables = True

    @property
    def thread_count(self) -> int:
        """The threads of the search as the core takes them (see ``_scheduling.capped_threads``)."""
        return capped_threads(self.threads)

    def __init__(self, tree, coded, scorer, larger_side):
        columns, self.categories, self.python_mean, left_out = coded
        self._tree = weakref.ref(tree)
        floor = getattr(tree, "_engine_side_floor", SIDE_FLOOR)
        policy = (tree.min_samples, bool(tree.maximize), bool(larger_side), floor)
        column_set = _column_set(tree, columns)
        self.workspace = _native.TreeWorkspace(column_set, scorer, policy, left_out)
        self.kind = scorer[0]
        self.binned = scorer[0] in _OTHER_DRIFT_MEASURE  # psi or Jensen-Shannon over bins
        self.workspace_rows = (tree.number_of_samples,
                               tree._y_arrays.shape[0] if tree.disjoint_mask else 0)
        self._measure, self._companions = _companion_searches(columns, left_out, scorer, policy)
        # What the tables of a node count: the rows of the split columns by the scored column's bins
        # (only a binned drift search keeps tables).
        self._tables_key = None
        if self.binned:
            _, bins_x, bins_y, n_bins, categorical, _ = scorer
            self._tables_key = (id(column_set), tuple(left_out), id(bins_x), id(bins_y), n_bins,
                                categorical)

    def best_split(self, anode):
        """The tree's best split of the node, as its own search would find it; NOT_SEARCHED
        when this node needs the tree's own search."""
        tree = self._tree()
        if self.python_mean and not _ladder_has_points(anode.number_of_samples, tree.min_samples):
            return NOT_SEARCHED  # the median fallback of object columns sums as Python does
        rows_x = np.ascontiguousarray(anode._x_rows, dtype=np.int64)
        rows_y = np.ascontiguousarray(anode._y_rows, dtype=np.int64) if tree.disjoint_mask else None
        tables = _NodeTables(self, tree, anode, rows_x, rows_y)
        (column, categorical, threshold, code), score, exact, band = self._search(rows_x, rows_y,
                                                                                  tables)
        if column < 0:
            return None
        if exact:
            best = column, categorical, threshold, code
            sides = self.workspace.split(rows_x, rows_y, *best)
        else:
            best, score, sides = self._rescored(tree, anode, band, rows_x, rows_y)
            if best is None:
                return None
        value = self._value(tree, anode, *best)
        feature = tree.x_columns[best[0]]
        # The children's rows, the counts of their scores and the larger one's tables, for the
        # tree to take.
        children = [[sides[0], sides[1], sides[4], None], [sides[2], sides[3], sides[5], None]]
        if tables.kept is not None and _children_searched(tree, anode):
            left_rows, right_rows = len(sides[0]) + len(sides[1]), len(sides[2]) + len(sides[3])
            larger = children[0 if left_rows >= right_rows else 1]
            if len(larger[0]) >= tree.min_samples:  # else it is not searched
                larger[3] = tables.kept
        anode._engine_sides = (feature, value, tuple(children[0]), tuple(children[1]))
        return feature, value, score

    def new_tables(self, rows_x, rows_y):
        """Tables of the node's rows: from the root tables of the scan's trees that score the
        same column over the same split columns (the trees of the other drift measure and of
        the other threshold side count the same rows alike) when the node holds most of the root's
        rows, else counted anew."""
        if self._tables_key is None:
            return None
        roots = _root_tables()
        entry = roots.get(self._tables_key)
        n_x, n_y = self.workspace_rows
        if entry is not None and 4 * (len(rows_x) + len(rows_y)) >= 3 * (n_x + n_y):
            tables = entry.copy()
            if len(rows_x) < n_x or len(rows_y) < n_y:
                all_x, all_y = _all_rows(n_x, n_y)
                self.workspace.child_tables(tables, all_x, all_y, rows_x, rows_y, self.thread_count)
            return tables
        tables = self.workspace.node_tables(rows_x, rows_y, self.thread_count)
        if tables is not None and len(rows_x) == n_x and len(rows_y) == n_y and sharing():
            roots.clear()  # the tables of one scored column at a time
            roots[self._tables_key] = tables.copy()
        return tables

    def _search(self, rows_x, rows_y, tables):
        """The workspace's answer for the node's rows. A drift search also answers for the other
        drift measure over the same counts, kept for the other measure's tree over the same frames
        and columns, which takes it when it reaches a node of the same rows (unless that tree has
        grown already)."""
        if self._companions is None:
            return self.workspace.best_split(rows_x, rows_y, self.thread_count, tables=tables.counts())
        kept, signature = self._companions
        for key, (for_whom, kept_x, kept_y, answer) in kept.items():
            if (for_whom == (signature, self._measure) and np.array_equal(kept_x, rows_x)
                    and np.array_equal(kept_y, rows_y)):
                del kept[key]
                return answer
        if not _companion_wanted(signature, self._measure):
            return self.workspace.best_split(rows_x, rows_y, self.thread_count, tables=tables.counts())
        answer, other = self.workspace.best_split(rows_x, rows_y, self.thread_count, True,
                                                  tables.counts())
        kept[object()] = ((signature, _OTHER_DRIFT_MEASURE[self._measure]), rows_x, rows_y, other)
        if len(kept) > _COMPANIONS_KEPT:
            kept.popitem(last=False)
        return answer

    def _raw_value(self, column, categorical, threshold, code):
        return self.categories[column][code] if categorical else np.float64(threshold)

    def _value(self, tree, anode, column, categorical, threshold, code):
        """The split value as the tree's own search gives it (a zero as NumPy signs it)."""
        value = self._raw_value(column, categorical, threshold, code)
        if not (isinstance(value, (float, np.floating)) and value == 0):
            return value
        present = _present(tree.get_x_masked_feature(anode, tree.x_columns[column]))
        if categorical:
            candidates = distinct_labels(present)
        else:
            candidates = continuous_candidates(present, anode.number_of_samples,
                                               tree.min_samples)[2]
        return next(v for v in candidates if v == 0)

    def _rescored(self, tree, anode, band, rows_x, rows_y):
        """(the best of the band, its score, its sides) by the tree's own scores and ranking, in
        candidate order; (None, None, None) when none has a score. A tree that scores a split
        from the counts of its sides (``_split_score_of_sides``) is given them, one that scores it
        from the rows of its sides (``_split_scorer_of_rows``) those; another scores the split
        itself."""
        of_sides = getattr(tree, "_split_score_of_sides", None)
        of_rows = getattr(tree, "_split_scorer_of_rows", lambda: None)()
        best_score, best, best_sides = None, None, None
        for candidate in band:
            candidate = tuple(candidate)
            sides = None
            if of_sides is not None or of_rows is not None:
                # A band of one needs the rows of its sides, not only counts.
                sides = self.workspace.split(rows_x, rows_y, *candidate,
                                             of_rows is not None or len(band) == 1)
            if sides is not None and sides[4] is not None:
                score = of_sides(sides[4], sides[5])
            elif of_rows is not None:
                score = of_rows(*sides[:4])
            elif candidate[1]:
                score = tree.score_split_categorical(anode, self._raw_value(*candidate),
                                                     tree.x_columns[candidate[0]])
            else:
                score = tree.score_split_continuous(anode, self._raw_value(*candidate),
                                                    tree.x_columns[candidate[0]])
            if tree.better_split_score(score, best_score):
                best_score, best, best_sides = score, candidate, sides
        if best is None:
            return None, None, None
        if best_sides is None or best_sides[0] is None:
            best_sides = self.workspace.split(rows_x, rows_y, *best)
        return best, best_score, best_sides


class _NodeTables:
    """The tables of a node's search, made when the search first reads them: those an ancestor's
    search handed down (``_native.NodeTables`` of the ancestor's rows), less the ancestor's rows
    that the node does not hold; or new ones for a node whose children may be searched. A node
    whose answer its companion search gave reads none, and hands down what it was given.

    ``kept`` is what the node hands to the larger of its children: (tables, the rows they
    count), or None.
    """

    def __init__(self, search, tree, anode, rows_x, rows_y):
        self._search, self._rows = search, (rows_x, rows_y)
        self.kept = anode.__dict__.pop("_engine_tables", None)
        self._new = self.kept is None and search.keep_tables and _children_searched(tree, anode)

    def counts(self):
        """The tables of the node's rows, or None."""
        rows_x, rows_y = self._rows
        workspace, threads = self._search.workspace, self._search.thread_count
        if self.kept is not None:
            tables, (kept_x, kept_y) = self.kept
            if kept_x is not rows_x:
                workspace.child_tables(tables, kept_x, kept_y, rows_x, rows_y, threads)
                self.kept = tables, self._rows
            return tables
        if self._new:
            self._new = False
            tables = self._search.new_tables(rows_x, rows_y)
            if tables is not None:
                self.kept = tables, self._rows
            return tables
        return None


def _root_tables():
    """The scope's tables of the trees' roots by what they count (none outside a scope)."""
    if not sharing():
        return {}
    return shared_for_column("root tables", (), (), dict)


def _all_rows(n_x, n_y):
    return np.arange(n_x, dtype=np.int64), np.arange(n_y, dtype=np.int64)


def _children_searched(tree, anode):
    """Whether the children of the node may be searched: they are not past the tree's depth."""
    max_depth = getattr(tree, "max_depth", -1)
    return max_depth <= 0 or anode.depth + 1 < max_depth


_OTHER_DRIFT_MEASURE = {"psi": "jensen_shannon", "jensen_shannon": "psi"}
# Answers kept for the other measure's trees, the latest first out (the two trees of a column grow
# one after the other, and a tree has a handful of nodes).
_COMPANIONS_KEPT = 24


def _companion_searches(columns, left_out, scorer, policy):
    """(measure, (the answers kept in the scope, the search's signature)) of a binned drift search
    inside a scope of shared tree work, or (None, None). Trees of one signature share their frames,
    coded columns, bins and policy, so their searches differ only in the measure."""
    if not sharing() or scorer[0] not in _OTHER_DRIFT_MEASURE:
        return None, None
    _, bins_x, bins_y, n_bins, categorical, sum_block = scorer
    live = [column for column in columns if column[0] != "skip"]
    layout = tuple("skip" if column[0] == "skip" else id(column) for column in columns)
    # The identities name shared objects that the scope keeps alive (bins and coded columns).
    signature = (id(bins_x), id(bins_y), n_bins, categorical, sum_block, layout, tuple(left_out),
                 policy)
    shared_for_column("drift companion objects", (bins_x, bins_y, *live), (), lambda: None)
    shared_for_column("drift searches made", (), (), set).add((signature, scorer[0]))
    return scorer[0], (shared_for_column("drift companion answers", (), (), OrderedDict), signature)


def companion_answers(search):
    """(the answers kept in the core for the trees of the search's signature, whether the tree of
    the other measure is still to come) of a binned drift search inside a scope of shared tree work
    (see ``TreeWorkspace.grow``), or (None, False)."""
    if search._companions is None:
        return None, False
    signature = search._companions[1]
    answers = shared_for_column("drift answers in the core", (), (signature,), _native.SearchAnswers)
    return answers, _companion_wanted(signature, search._measure)


def _companion_wanted(signature, measure):
    """Whether a tree of the other measure and this signature is still to come: no search of it
    has been made in the scope."""
    return (signature, _OTHER_DRIFT_MEASURE[measure]) not in shared_for_column("drift searches made", (), (), set)


# --- operands shared by the trees ------------------------------------------------------------


def float_values_or_none(values, binary=False):
    """The library measures' float64 form of the values (of a binary variable), or None where
    they refuse them."""
    try:
        return (binary_values if binary else float_values)(values, "values")
    except ValueError:
        return None


def category_operand(values):
    """int32 codes (-1 missing) and the number of categories, as the measures code them."""
    codes, categories = category_codes(values)
    return np.ascontiguousarray(codes, dtype=np.int32), len(categories)


# The first values of which rank_operand judges whether the values repeat: ranks are then found by
# hashing the values and sorting the distinct ones, else by sorting all values.
_RANK_SAMPLE = 4096


def rank_operand(values):
    """Dense ranks (ties share one, -1 for NaN) of float64 values, and their number."""
    values = np.ascontiguousarray(values, dtype=np.float64)
    sample = values[:_RANK_SAMPLE]
    if 4 * len(np.unique(sample)) > len(sample):  # mostly distinct values
        finite = ~np.isnan(values)
        ranks = np.full(len(values), -1, dtype=np.int32)
        distinct, inverse = np.unique(values[finite], return_inverse=True)
        ranks[finite] = inverse
        return ranks, len(distinct)
    codes, first = _native.factorize_float(values)  # in order of first appearance, -1 for NaN
    # The rank of each code, and -1 (last) for the codes' -1.
    rank_of_code = np.empty(len(first) + 1, dtype=np.int32)
    rank_of_code[np.argsort(values[first])] = np.arange(len(first), dtype=np.int32)
    rank_of_code[-1] = -1
    return rank_of_code[codes], len(first)


def measure_operands(measure, first, second, groups):
    """The engine's scorer of a correlation measure of two operand columns, or None."""
    from vaxo.measures import cramersv, pearsons, pointbiserial, rankbiserial

    if measure is pearsons or measure is pointbiserial:
        a = float_values_or_none(first, binary=measure is pointbiserial)
        b = float_values_or_none(second)
        if a is None or b is None:
            return None
        return ("pearson", a, b, groups)
    if measure is cramersv:
        a, ka = category_operand(first)
        b, kb = category_operand(second)
        return ("cramersv", a, ka, b, kb, groups)
    if measure is rankbiserial:
        values = float_values_or_none(second)
        if values is None:
            return None
        categories, k = category_operand(first)
        ranks, n_ranks = rank_operand(values)
        return ("rankbiserial", categories, k, ranks, n_ranks, groups)
    return None


def group_flags(privileged_mask, unprivileged_mask):
    """Per-row group flags: bit 0 privileged, bit 1 unprivileged."""
    return (np.asarray(privileged_mask, dtype=np.uint8)
            | (np.asarray(unprivileged_mask, dtype=np.uint8) << 1)).astype(np.uint8)
