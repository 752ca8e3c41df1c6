"""What the frame trees of a root-cause run hold on to: the frames' arrays, the work shared per
scored column, the memo of node views and the pooled columns of the concept-drift trees.

The trees must grow as they do without these savings; the pinned findings of the three scans are
checked in test_rca_scan_results.py.
"""
import os

import numpy as np
import pandas as pd
import pytest

from tests.subprocess_support import HUNG_AFTER, run_python
from tests.test_frame_tree_kinds import mixed_frame
from vaxo.algorithms import VaxoConceptDriftDecisionTree, _shared_work
from vaxo.algorithms.drift_decision_tree import VaxoDriftDecisionTree
from vaxo.algorithms.abstract_decision_tree import FrameArrays, TreeNode
from vaxo._column_reading import TextCodes
from vaxo.drift_measures import jensen_shannon, jensen_shannon_distance, kl_divergence, kolmogorov_smirnov, psi


# --- the frames' arrays ------------------------------------------------------------------------


@pytest.mark.parametrize("text_dtype", [object, None], ids=["objects", "pandas text"])
def test_arrays_without_copies_view_the_frame_and_read_as_the_copies(text_dtype):
    frame = mixed_frame(4, n=50)
    if text_dtype is not None:
        frame["s"] = frame["s"].astype(text_dtype)
    copied, viewed = FrameArrays(frame), FrameArrays(frame, copy=False)
    assert copied.mixed and viewed.mixed
    rows = np.array([0, 3, 7, 49])
    for position, name in enumerate(frame.columns):
        held = frame[name].to_numpy()
        reads = [lambda a: a.column(position), lambda a: a.held(position), lambda a: a.rows(position, rows)]
        if isinstance(copied.typed(position), TextCodes):
            # pandas' arrow-backed text has no NumPy memory to view: both arrays keep its one reading.
            assert copied.typed(position) is viewed.typed(position)
        else:
            # A column held in NumPy's memory is viewed.
            if np.shares_memory(held, frame[name].to_numpy()):
                assert np.shares_memory(viewed.typed(position), held)
            assert not np.shares_memory(copied.typed(position), held)
            reads.append(lambda a: a.typed(position))
        for read in reads:
            left, right = read(copied), read(viewed)
            assert left.dtype == right.dtype and [type(v) for v in left] == [type(v) for v in right]
            assert left.tolist() == right.tolist()
    assert viewed.array.tolist() == copied.array.tolist()


def test_held_columns_are_not_kept_by_the_arrays():
    arrays = FrameArrays(mixed_frame(4, n=20))
    first = arrays.held(0)
    assert first.dtype == object and arrays._objects[0] is None
    assert arrays.held(0) is not first and arrays.held(0).tolist() == arrays.column(0).tolist()
    assert arrays.held(0) is arrays.column(0)  # once made by column, the same objects


# --- work shared per scored column -------------------------------------------------------------


def test_work_of_a_scored_column_is_forgotten_when_its_block_ends():
    made = []

    def make(name):
        return lambda: made.append(name) or object()

    key = object()
    with _shared_work.shared_tree_work():
        whole = _shared_work.shared("run", (key,), (), make("run"))
        with _shared_work.scored_column_work():
            first = _shared_work.shared_for_column("column", (key,), (), make("column"))
            assert _shared_work.shared_for_column("column", (key,), (), make("column")) is first
            assert _shared_work.shared("run", (key,), (), make("run")) is whole
        with _shared_work.scored_column_work():
            assert _shared_work.shared_for_column("column", (key,), (), make("column")) is not first
            assert _shared_work.shared("run", (key,), (), make("run")) is whole
        # Outside a column's block, work of a column is kept for the run.
        kept = _shared_work.shared_for_column("column", (key,), (), make("column"))
        assert _shared_work.shared_for_column("column", (key,), (), make("column")) is kept
    with _shared_work.scored_column_work():  # no scope of shared work: nothing kept
        _shared_work.shared_for_column("column", (key,), (), make("column"))
        _shared_work.shared_for_column("column", (key,), (), make("column"))
    assert made == ["run", "column", "column", "column", "column", "column"]


def test_drift_trees_grow_alike_with_their_column_work_forgotten_between_columns():
    x, comparison = mixed_frame(3, n=400), mixed_frame(13, n=400)
    comparison["w"] = comparison["w"] * (1 + (comparison["m"] > 0.5))
    args = dict(categorical=["s", "k"], continuous=["m", "w"], min_samples=60, max_depth=3, threshold=10.0)
    settings = {"w": {"breakpoints": [0, 2, 4, 8, 16]}, "k": {"is_categorical": True}}

    def grown(feature, measure):
        tree = VaxoDriftDecisionTree(x, comparison, feature, measure=measure, **args, **settings[feature])
        tree.build_decision_tree()
        return [(node.segment_name, node.score, node._x_rows.tolist(), node._y_rows.tolist())
                for node in tree.nodes]

    measures = (psi, jensen_shannon, kolmogorov_smirnov)
    alone = {(feature, measure): grown(feature, measure) for feature in settings for measure in measures}
    with _shared_work.shared_tree_work():
        for feature in ("w", "k", "w"):
            with _shared_work.scored_column_work():
                for measure in measures:
                    assert grown(feature, measure) == alone[feature, measure]


# --- the memo of node views --------------------------------------------------------------------


def test_node_views_hold_at_most_twice_the_rows_of_the_larger_frame():
    x = pd.DataFrame({name: np.arange(10.0) + j for j, name in enumerate("abcd")})
    tree = VaxoDriftDecisionTree(x, x, "a", continuous=list("abcd"))
    root = TreeNode._from_rows(np.arange(10), 10)
    small = TreeNode._from_rows(np.arange(3), 10)
    b, c = tree.get_x_masked_feature(root, "b"), tree.get_x_masked_feature(root, "c")
    assert tree.get_x_masked_feature(root, "b") is b and tree.get_x_masked_feature(root, "c") is c
    tree.get_x_masked_feature(root, "d")  # a third view of all rows: the oldest goes
    assert tree.get_x_masked_feature(root, "c") is c
    assert tree.get_x_masked_feature(root, "b") is not b
    views = [tree.get_x_masked_feature(small, name) for name in "abcd"]
    assert all(tree.get_x_masked_feature(small, name) is view for name, view in zip("abcd", views))
    held = tree._node_view_memos["get_x_masked_feature"].values()
    assert sum(view.size for _, view in held) <= 20


# --- the pooled columns of the concept-drift trees ---------------------------------------------


def _concept_frames(n=600):
    rng = np.random.default_rng(8)
    frames = []
    for drift in (False, True):
        frame = pd.DataFrame({"f": np.round(rng.normal(size=n), 1), "k": rng.choice(["a", "b", "c"], n).astype(object),
                              "g": rng.integers(0, 4, n)})
        rate = np.where(frame["f"] > 0, 0.7, 0.3)
        if drift:
            rate = np.where((frame["g"] == 2).to_numpy(), 1 - rate, rate)
        frame["t"] = (rng.random(n) < rate).astype(int)
        frames.append(frame)
    return frames


@pytest.mark.parametrize("score_feature", ["f", "k", "g"])
def test_concept_trees_of_a_run_neither_make_the_frames_objects_nor_keep_pooled_columns(score_feature):
    x, y = _concept_frames()
    args = dict(categorical=["k", "g"], continuous=["f"], min_samples=40, max_depth=3, threshold=10.0)

    def grown(measure):
        tree = VaxoConceptDriftDecisionTree(x, y, score_feature, "t", measure=measure, **args)
        tree.build_decision_tree()
        return tree, [(n.segment_name, n.score, n._x_rows.tolist(), n._y_rows.tolist()) for n in tree.nodes]

    alone = [grown(measure)[1] for measure in (kl_divergence, jensen_shannon_distance)]
    with _shared_work.shared_tree_work():
        first, first_nodes = grown(kl_divergence)
        second, second_nodes = grown(jensen_shannon_distance)
        for tree in (first, second):
            assert tree._pooled_values == {}
            for arrays in (tree._x_arrays, tree._y_arrays):
                assert arrays._array is None
                assert all(objects is None or objects is typed
                           for objects, typed in zip(arrays._objects, arrays._typed))
    assert [first_nodes, second_nodes] == alone
    # Read, the pooled columns are those of both frames, base rows first.
    assert first._feature_values_all.tolist() == [*x[score_feature].tolist(), *y[score_feature].tolist()]
    assert first._target_values_all.tolist() == [*x["t"].tolist(), *y["t"].tolist()]


# --- memory on many cores ----------------------------------------------------------------------

_GROW_TREES = """
import ctypes, sys
import numpy as np, pandas as pd
from vaxo.algorithms.drift_decision_tree import VaxoDriftDecisionTree
from vaxo.drift_measures import kolmogorov_smirnov, psi

def frame(seed, shift):
    rng = np.random.default_rng(seed)
    data = {f"c{j}": rng.normal(size=ROWS) for j in range(6)}
    if DIGITS is not None:
        data = {name: np.round(values, DIGITS) for name, values in data.items()}
    data.update({f"k{j}": rng.integers(0, 3 + 2 * j, ROWS) for j in range(6)})
    data["c0"] = data["c0"] + shift * (data["k0"] == 1)
    return pd.DataFrame(data)

def peak_kb():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))

x, y = frame(1, 0.0), frame(2, 0.5)
args = dict(categorical=[f"k{j}" for j in range(6)], continuous=[f"c{j}" for j in range(6)], min_samples=ROWS // 40,
            max_depth=2, threshold=10.0)
trees = [VaxoDriftDecisionTree(x, y, "c0", measure=measure, **args) for measure in (kolmogorov_smirnov, psi)]
ctypes.CDLL("libc.so.6").malloc_trim(0)
with open("/proc/self/clear_refs", "w") as refs:
    refs.write("5")
start = peak_kb()
for tree in trees:
    tree.build_decision_tree()
print(peak_kb() - start, [(node.segment_name, node.score) for tree in trees for node in tree.nodes])
"""


def _grown_in_a_process(threads, rows, digits):
    """The peak memory (kB) that growing the trees adds to a process of `threads` threads, and the trees."""
    code = f"ROWS, DIGITS = {rows}, {digits}\n{_GROW_TREES}"
    done = run_python(code, env={"VAXO_NUM_THREADS": str(threads)}, timeout=HUNG_AFTER)
    added, nodes = done.stdout.strip().split(" ", 1)
    return int(added), nodes


@pytest.mark.slow
@pytest.mark.skipif(not hasattr(os, "sched_getaffinity") or len(os.sched_getaffinity(0)) < 8
                    or not os.path.exists("/proc/self/clear_refs"),
                    reason="needs 8 cores and the kernel's resettable peak memory")
@pytest.mark.parametrize("rows, digits", [(80_000, 2), (40_000, None)],
                         ids=["values rounded to 2 decimals", "every value distinct"])
def test_trees_grown_on_many_threads_hold_about_the_memory_of_two(rows, digits):
    # Each worker of a search holds buffers of its node's rows; freed into the arena of its own
    # thread, or held by more workers at once, they made the memory grow with the threads (on
    # eight threads 1.7 times that on two, the trees' nodes of 160,000 rows among them). Buffers
    # sized by the node's distinct values grow so only where every value is distinct (2.5 times
    # that on two threads, on 40,000 rows).
    two, nodes = _grown_in_a_process(2, rows, digits)
    eight, same_nodes = _grown_in_a_process(8, rows, digits)
    assert same_nodes == nodes
    assert eight <= 1.5 * two, (two, eight)
