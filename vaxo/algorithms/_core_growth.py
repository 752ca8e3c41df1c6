"""Frame trees grown wholly in the compiled core, and the tree objects made from what it grew.

A stock frame tree whose search is the compiled one (see ``_split_engine``) can leave its whole
growth to the core (``TreeWorkspace.grow``): the core measures each node, stops or splits it
and makes its children's rows, in the order in which ``build_decision_tree`` grows the nodes.
Where the core does not compute the library's value itself (a p-value that SciPy computes its
own way, a metric that is no count's, the band of candidates of an inexact search) it asks the
tree, which answers with its own operations. The tree's nodes are then made from the grown tree
once, as its own growth would have made them: the same rows, scores, names and links.

A tree grows in the core only where nothing of its growth is the user's or needs Python at every
node: a subclass that replaces an operation of the growth, debug logging on the tree's logger,
or a search that cannot stand in for the tree's own keeps the tree's own growth.
"""
import logging
import numbers

import numpy as np

from vaxo import _native
from vaxo.algorithms._split_engine import companion_answers, search_of
from vaxo.algorithms.abstract_decision_tree import TreeNode, split_condition

# The operations of a tree's growth that a tree grown in the core may not replace.
GROWTH_OPERATIONS = (
    "build_decision_tree",
    "calculate_score",
    "stop_split",
    "create_split_node",
    "_child_rows",
    "_split_search",
    "_reset_search",
    "is_categorical",
    "is_continuous",
)


def grows_in_core(tree, stock, operations) -> bool:
    """Whether ``tree`` may leave its growth to the core: none of the growth's operations (and
    ``operations``, the tree family's own) replaced on its class, beyond those of ``stock``; no
    debug logging; rules that the core reads as the tree compares them; and a compiled search that
    always answers."""
    cls = type(tree)
    if any(getattr(cls, name) is not getattr(stock, name) for name in (*GROWTH_OPERATIONS, *operations)):
        return False
    if tree.logger.isEnabledFor(logging.DEBUG):
        return False
    if not (_exact_number(tree.threshold) and isinstance(tree.max_depth, numbers.Integral)
            and isinstance(tree.maximize, (bool, np.bool_))
            and isinstance(tree.find_most_granular, (bool, np.bool_))):
        return False
    search = search_of(tree)
    return search is not None and not search.python_mean


def _exact_number(value) -> bool:
    """Whether a real number compares with floats as its double does."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        return False
    if isinstance(value, numbers.Integral):
        return abs(int(value)) <= 2**53
    return isinstance(value, (float, np.floating)) and np.dtype(type(value)).itemsize <= 8


class CoreGrowth:
    """A tree's growth in the core, made ready (see ``TreeWorkspace.grow``): its search's rules,
    node measure and root tables, the answers of the other drift measure's tree, and the
    functions that answer the core's questions with the tree's own operations; then the tree's
    nodes made of what the core grew. ``measure`` names the node measure that the core computes
    ("kolmogorov_smirnov", "jensen_shannon", "psi", "concept", "metric") or is "asked"; ``score_type`` makes a
    score that the core computed of its float (as the tree's measure types it); ``cost`` is the growth's expected
    cost beside other trees'. Made where the tree's search is made (inside the scope of its scored
    column, for what the trees of the column share)."""

    def __init__(self, tree, measure, score_type, cost, stop_at_zero=False):
        self.tree, self.measure, self.score_type, self.cost = tree, measure, score_type, cost
        self.search = search = search_of(tree)
        self.n_x = tree.number_of_samples
        self.n_y = tree._y_arrays.shape[0] if tree.disjoint_mask else None
        self.asked = {}
        self.root_tables = None
        if search.binned and search.keep_tables and (tree.max_depth <= 0 or tree.max_depth > 1):
            self.root_tables = search.new_tables(
                np.arange(self.n_x, dtype=np.int64),
                np.arange(self.n_y, dtype=np.int64) if self.n_y is not None else None)
        self.rules = (int(tree.max_depth), float(tree.threshold), bool(tree.maximize), bool(tree.find_most_granular),
                      stop_at_zero, search.keep_tables)
        self.answers, self.answer_other = companion_answers(search)

    def _node(self, rows_x, rows_y):
        # A tree of one set of rows has a node's y rows be its x rows.
        return TreeNode._from_rows(rows_x, self.n_x, None if self.n_y is None else rows_y, self.n_y)

    def _score(self, position, rows_x, rows_y, bins):
        node = self._node(rows_x, rows_y)
        node._side_bins = bins
        value = self.tree.calculate_score(node)
        if position is not None:
            self.asked[position] = value
        return value

    def _best_of_band(self, position, rows_x, rows_y, band):
        candidates = [tuple(candidate) for candidate in band]
        best = self.search._rescored(self.tree, self._node(rows_x, rows_y), candidates, rows_x, rows_y)[0]
        return -1 if best is None else candidates.index(best)

    def arguments(self):
        """What ``_native.grow_side_by_side`` takes of the growth."""
        return (self.search.workspace, self.rules, self.measure, self._score, self._best_of_band, self.search.threads,
                self.root_tables, self.answers, self.answer_other, self.cost)

    def grow(self):
        """Grows the tree in the core, alone."""
        grown = self.search.workspace.grow(self.rules, self.measure, self._score, self._best_of_band,
                                           self.search.threads, self.root_tables, self.answers, self.answer_other)
        self.take(grown)

    def take(self, grown):
        """Makes the tree's nodes of the grown tree (what ``grow`` gives)."""
        tree = self.tree
        tree.nodes.clear()
        tree.nodes.extend(_nodes(tree, self.search, grown, self.asked, self.score_type, self.n_x, self.n_y))


# Trees in flight at once when a step's trees grow side by side: each holds its searches' buffers
# and its nodes' rows, so that their number bounds what the growths hold, on any number of threads.
TREES_IN_FLIGHT = 3


def grow_side_by_side(growths):
    """Grows the trees of the ``CoreGrowth``s side by side in the core (at most TREES_IN_FLIGHT at
    once) and hands each tree what grew: its ``build_decision_tree`` then makes its nodes of it, so
    that the rows of a tree's nodes are made only when the tree is reported."""
    if not growths:
        return
    grown = _native.grow_side_by_side([growth.arguments() for growth in growths], TREES_IN_FLIGHT)
    for growth, tree in zip(growths, grown):
        growth.tree._grown_beside = (growth, tree)


def _nodes(tree, search, grown, asked, score_type, n_x, n_y):
    """The tree's nodes of the grown tree, named and linked as its own growth names and links them."""
    nodes = []
    for position, (rows_x, rows_y, score, was_asked, depth, parent, left, right, _, unreplaced) in enumerate(grown):
        name = ""
        if parent >= 0:
            above = nodes[parent]
            column, categorical, threshold, code = grown[parent][8]
            feature = tree.x_columns[column]
            value = search._value(tree, above, column, categorical, threshold, code)
            if categorical:
                symbol = "==" if position == grown[parent][6] else "!="
            else:
                symbol = "<=" if position == grown[parent][6] else ">"
            condition = split_condition(feature, symbol, tree.get_real_name(feature, value))
            name = f"{above.segment_name} and {condition}" if above.segment_name else condition
        node = TreeNode._from_rows(rows_x, n_x, rows_y, n_y, depth=depth, segment_name=name)
        if was_asked:
            node.score = asked[position]
        elif score is None:
            node.score = None
        else:  # a concept score that no column's measure replaced is the tree's plain 0.0
            node.score = 0.0 if unreplaced else score_type(score)
        node.parent_index = parent
        if left >= 0:
            node.child_indices = [left, right]
        nodes.append(node)
    return nodes
