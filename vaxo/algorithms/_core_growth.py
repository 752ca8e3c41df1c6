"""Frame trees grown wholly in the compiled core, and the tree objects made from what it grew.

A stock frame tree whose search is the compiled one (see ``_split_engine``) can leave its whole
growth to the core (``TreeWorkspace.grow``): the core measures each node, stops or splits it
and makes its children's rows, in the order in which ``build_decision_tree`` grows the nodes.
Where the core does not compute the library's value itself (a p-value that SciPy computes its
own way, a metric that is no count's, the band of candidates of an inexact search) it asks the
tree, which answers with its own operations. The tree's nodes are then made from the grown tree
once, as its own growth would have made them: the same rows, scores, names and links.

A tree grows in the core only where nothing of its growth is the user's or needs Python at every
node: a subclass (or the tree itself, by an attribute) that replaces an operation of the growth, debug
logging on the tree's logger, or a search that cannot stand in for the tree's own keeps the tree's own
growth. The tree's answers to the core's threads are given in the context of the thread that grows it, so
that a growth says and shares the same on any number of threads.
"""
import contextvars
import logging
import numbers
import threading

import numpy as np

from vaxo import _native
from vaxo._validation import one_run, say_waiting_warnings
from vaxo.algorithms._scheduling import strands
from vaxo.algorithms._split_engine import companion_answers, search_of
from vaxo.algorithms.abstract_decision_tree import TreeNode, replaced_operation, split_condition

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
    ``operations``, the tree family's own) replaced beyond those of ``stock``, on its class or on the
    tree itself; no debug logging; rules that the core reads as the tree compares them (the threshold
    is a Python float where it enters); and a compiled search that always answers."""
    if any(replaced_operation(tree, stock, name) for name in (*GROWTH_OPERATIONS, *operations)):
        return False
    if tree.logger.isEnabledFor(logging.DEBUG):
        return False
    if not (isinstance(tree.max_depth, numbers.Integral) and isinstance(tree.maximize, (bool, np.bool_))
            and isinstance(tree.find_most_granular, (bool, np.bool_))):
        return False
    search = search_of(tree)
    return search is not None and not search.python_mean


class CoreGrowth:
    """A tree's growth in the core, made ready (see ``TreeWorkspace.grow``): its search's rules,
    node measure and root tables, the answers of the other drift measure's tree, and the
    functions that answer the core's questions with the tree's own operations; then the tree's
    nodes made of what the core grew. ``measure`` names the node measure that the core computes
    ("kolmogorov_smirnov", "jensen_shannon", "psi", "concept", "metric") or is "asked"; a score that the core
    computed is made of its float as the tree's ``score_type``; ``cost`` is the growth's expected cost beside
    other trees'. Made where the tree's search is made (inside the scope of its scored
    column, for what the trees of the column share)."""

    def __init__(self, tree, measure, cost, stop_at_zero=False):
        self.tree, self.measure, self.score_type, self.cost = tree, measure, tree.score_type, cost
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

    def _as_grower(self, function, *args):
        """``function(*args)`` in the context of the thread that grows the tree: the core's other threads
        call the tree back with none of it (the run's warnings, said once and on the run's thread, and the
        scopes of shared work), so that what a growth says and shares is the same on any number of threads."""
        thread, context = self._grower
        if threading.get_ident() == thread:
            return function(*args)
        return context.copy().run(function, *args)

    def _node(self, rows_x, rows_y):
        # A tree of one set of rows has a node's y rows be its x rows.
        return TreeNode._from_rows(rows_x, self.n_x, None if self.n_y is None else rows_y, self.n_y)

    def _score(self, position, rows_x, rows_y, bins):
        return self._as_grower(self._score_here, position, rows_x, rows_y, bins)

    def _score_here(self, position, rows_x, rows_y, bins):
        node = self._node(rows_x, rows_y)
        node._side_bins = bins
        value = self.tree.calculate_score(node)
        if position is not None:
            self.asked[position] = value
        return value

    def _best_of_band(self, position, rows_x, rows_y, band):
        return self._as_grower(self._best_of_band_here, position, rows_x, rows_y, band)

    def _best_of_band_here(self, position, rows_x, rows_y, band):
        candidates = [tuple(candidate) for candidate in band]
        best = self.search._rescored(self.tree, self._node(rows_x, rows_y), candidates, rows_x, rows_y)[0]
        return -1 if best is None else candidates.index(best)

    def arguments(self):
        """What ``_native.grow_side_by_side`` takes of the growth."""
        return (self.search.workspace, self.rules, self.measure, self._score, self._best_of_band,
                self.search.thread_count, self.root_tables, self.answers, self.answer_other, self.cost)

    def grow(self):
        """Grows the tree in the core, alone."""
        grown = _grown_in_run([self], lambda: self.search.workspace.grow(
            self.rules, self.measure, self._score, self._best_of_band, self.search.thread_count, self.root_tables,
            self.answers, self.answer_other))
        self.take(grown)

    def take(self, grown):
        """Makes the tree's nodes of the grown tree (what ``grow`` gives)."""
        tree = self.tree
        tree.nodes.clear()
        tree.nodes.extend(_nodes(tree, self.search, grown, self.asked, self.score_type))


def grow_side_by_side(growths):
    """Grows the trees of the ``CoreGrowth``s side by side in the core (at most TREES_IN_FLIGHT at
    once) and hands each tree what grew: its ``build_decision_tree`` then makes its nodes of it, so
    that the rows of a tree's nodes are made only when the tree is reported."""
    if not growths:
        return
    in_flight = strands(len(growths), growths[0].search.thread_count)
    grown = _grown_in_run(growths, lambda: _native.grow_side_by_side(
        [growth.arguments() for growth in growths], in_flight))
    for growth, tree in zip(growths, grown):
        growth.tree._grown_beside = (growth, tree)


def _grown_in_run(growths, grow):
    """``grow()``, the core growing the ``CoreGrowth``s, as one run (a scan's, or its own) whose warnings the
    tree callbacks on the core's threads give are said here, once per text, on this thread."""
    with one_run():
        for growth in growths:
            growth._grower = (threading.get_ident(), contextvars.copy_context())
        try:
            return grow()
        finally:
            say_waiting_warnings()


def _nodes(tree, search, grown, asked, score_type):
    """The tree's nodes of the grown tree, named and linked as its own growth names and links them."""
    nodes = []
    parents = [grown_node[6] for grown_node in grown]
    for position, grown_node in enumerate(grown):
        mask_x, deepest_y, count, score, was_asked, depth, parent, left, right, _, unreplaced = grown_node
        name = ""
        if parent >= 0:
            above = nodes[parent]
            column, categorical, threshold, code = grown[parent][9]
            feature = tree.x_columns[column]
            value = search._value(tree, above, column, categorical, threshold, code)
            if categorical:
                symbol = "==" if position == grown[parent][7] else "!="
            else:
                symbol = "<=" if position == grown[parent][7] else ">"
            condition = split_condition(feature, symbol, tree.get_real_name(feature, value))
            name = f"{above.segment_name} and {condition}" if above.segment_name else condition
        y_held = None if deepest_y is None else (deepest_y, parents, position)
        node = TreeNode._from_masks(mask_x, count, y_held, depth=depth, segment_name=name)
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
