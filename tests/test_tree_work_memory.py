"""What the frame trees of a root-cause run hold on to: the frames' arrays, the work shared per
scored column, the memo of node views, the pooled columns of the concept-drift trees, and the
compiled search's buffers on any number of threads.

The trees must grow as they do without these savings; the pinned findings of the three scans are
checked in test_rca_scan_results.py.
"""
import contextlib
import os
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

from tests.subprocess_support import HUNG_AFTER, start_python
from tests.test_frame_tree_kinds import mixed_frame
from vaxo.algorithms import VaxoConceptDriftDecisionTree, _shared_work
from vaxo.algorithms._scheduling import TREES_IN_FLIGHT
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

# A child that grows a Kolmogorov-Smirnov and a psi drift tree one after the other or (BESIDE) three
# trees side by side in the core, as a root-cause step grows a column's trees (a Kolmogorov-Smirnov
# tree, and psi and Jensen-Shannon over breakpoints, which the core searches), and prints what the
# growth held, by the allocators' own counts: the peak of Python's and NumPy's allocations (traced),
# the most bytes the compiled core's buffers held at once (its page cache), the heaps of the threads
# other than the caller (the most each malloc arena other than the main one took from the system),
# and the trees' nodes. The process's resident memory is not read: on a busy machine it moved from
# run to run by more than the threads add, as the main arena's growth alone did (by 6 MB between two
# runs on two threads), following how the threads happened to free and reuse its memory.
_GROW_TREES = r"""
import ctypes, re, sys, tempfile, tracemalloc
import numpy as np, pandas as pd
from vaxo import _native
from vaxo.algorithms import _core_growth, _shared_work, _split_engine
from vaxo.algorithms.drift_decision_tree import VaxoDriftDecisionTree
from vaxo.drift_measures import jensen_shannon, kolmogorov_smirnov, psi

libc = ctypes.CDLL(None)
if not hasattr(libc, "malloc_info"):
    print("no malloc_info")
    sys.exit(0)
libc.fopen.restype = ctypes.c_void_p
libc.fopen.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
libc.malloc_info.argtypes = [ctypes.c_int, ctypes.c_void_p]
libc.fclose.argtypes = [ctypes.c_void_p]

def threads_heaps():
    with tempfile.NamedTemporaryFile(mode="r") as report:
        stream = libc.fopen(report.name.encode(), b"w")
        libc.malloc_info(0, stream)
        libc.fclose(stream)
        text = report.read()
    most = re.findall(r'<heap nr="(\d+)">.*?<system type="max" size="(\d+)"/>', text, re.S)
    return sum(int(size) for number, size in most if number != "0")

def frame(seed, shift):
    rng = np.random.default_rng(seed)
    data = {f"c{j}": rng.normal(size=ROWS) for j in range(6)}
    if DIGITS is not None:
        data = {name: np.round(values, DIGITS) for name, values in data.items()}
    data.update({f"k{j}": rng.integers(0, 3 + 2 * j, ROWS) for j in range(6)})
    data["c0"] = data["c0"] + shift * (data["k0"] == 1)
    return pd.DataFrame(data)

# The searches on as many threads as the process has, not the cores that the machine leaves free.
_split_engine.SplitSearch.threads = THREADS
x, y = frame(1, 0.0), frame(2, 0.5)
args = dict(categorical=[f"k{j}" for j in range(6)], continuous=[f"c{j}" for j in range(6)], min_samples=ROWS // 40,
            max_depth=2, threshold=10.0)
if BESIDE:
    edges = dict(breakpoints=[-2.0, -1.0, 0.0, 1.0, 2.0])
    planned = [(kolmogorov_smirnov, {}), (psi, edges), (jensen_shannon, edges)]
    scope = _shared_work.shared_tree_work()
    scope.__enter__()
    trees = [VaxoDriftDecisionTree(x, y, "c0", measure=measure, **args, **more) for measure, more in planned]
else:
    trees = [VaxoDriftDecisionTree(x, y, "c0", measure=measure, **args) for measure in (kolmogorov_smirnov, psi)]
tracemalloc.start()
if BESIDE:
    growths = [tree.core_growth() for tree in trees]
    assert None not in growths  # every tree grows in the core
    _core_growth.grow_side_by_side(growths)
    del growths
for tree in trees:
    tree.build_decision_tree()
traced = tracemalloc.get_traced_memory()[1]
tracemalloc.stop()
held = _native._page_cache_usage()[2]
print(traced, held, threads_heaps(), [(node.segment_name, node.score) for tree in trees for node in tree.nodes])
"""

_SHAPES = pytest.mark.parametrize("rows, digits", [(80_000, 2), (40_000, None)],
                                  ids=["values rounded to 2 decimals", "every value distinct"])
_GROWTHS = pytest.mark.parametrize("beside", [False, True], ids=["one after the other", "side by side"])
_CAN_MEASURE = pytest.mark.skipif(not hasattr(os, "sched_getaffinity") or len(os.sched_getaffinity(0)) < 8,
                                  reason="needs 8 cores")


def _grown_in_processes(thread_counts, rows, digits, beside=False):
    """Per thread count, grown at once in processes of their own: (the peak of the growth's Python and
    NumPy allocations, the most bytes the compiled buffers held at once, the most the other threads'
    heaps took, the trees), or None where the C library does not report its heaps."""
    children = [start_python(f"ROWS, DIGITS, BESIDE, THREADS = {rows}, {digits}, {beside}, {threads}\n{_GROW_TREES}",
                             env={"VAXO_NUM_THREADS": str(threads)}) for threads in thread_counts]
    grown = []
    for child in children:
        stdout, stderr = child.communicate(timeout=HUNG_AFTER)
        assert child.returncode == 0, stderr
        if stdout.startswith("no malloc_info"):
            grown.append(None)
            continue
        traced, held, heaps, nodes = stdout.strip().split(" ", 3)
        grown.append((int(traced), int(held), int(heaps), nodes))
    return grown


@contextlib.contextmanager
def _busy_cores(count):
    """`count` processes that keep a core busy each while the block runs."""
    spinning = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(count)]
    try:
        yield
    finally:
        for process in spinning:
            process.kill()
        for process in spinning:
            process.wait()


@pytest.mark.slow
@_CAN_MEASURE
@_SHAPES
@_GROWTHS
def test_trees_buffers_do_not_grow_with_the_threads_busy_or_idle(rows, digits, beside):
    # A search deals its columns into lanes whose number follows from the node, never from the
    # threads; a lane keeps the pages its buffers freed for its next ones until the search ends.
    # What the searches hold at once is then the same however many threads run them and in
    # whatever order they come: on cores that other processes keep busy (among them the other
    # growths, which run at once), a thread that waits for a core changes nothing.
    with _busy_cores(len(os.sched_getaffinity(0))):
        grown = _grown_in_processes((1, 2, 5, 14), rows, digits, beside=beside)
    if None in grown:
        pytest.skip("needs a C library that reports its heaps (malloc_info)")
    assert len({nodes for *_, nodes in grown}) == 1
    held = [held for _, held, _, _ in grown]
    if beside:
        # Trees grown side by side run in at most TREES_IN_FLIGHT strands at once, however many the
        # threads, each strand keeping its pages from tree to tree: each holds at most what the one
        # strand of a single thread holds, which grows every tree.
        assert held[0] == min(held) and max(held) <= TREES_IN_FLIGHT * held[0], held
    else:
        assert len(set(held)) == 1, held


@pytest.mark.slow
@_CAN_MEASURE
@_SHAPES
@_GROWTHS
def test_trees_grown_on_many_threads_hold_about_the_memory_of_two(rows, digits, beside):
    # Each worker of a search held buffers of its node's rows; freed into the arena of its own
    # thread, or held by more workers at once, they made the memory grow with the threads (on
    # eight threads 1.7 times that on two, the trees' nodes of 160,000 rows among them). The
    # growth's Python and NumPy objects are the same on any number of threads, its compiled buffers
    # too (the test above), and the threads' own heaps add little. The growths run at once, beside
    # busy processes.
    with _busy_cores(len(os.sched_getaffinity(0)) // 2):
        two, many = _grown_in_processes((2, 14), rows, digits, beside=beside)
    if two is None or many is None:
        pytest.skip("needs a C library that reports its heaps (malloc_info)")
    assert many[3] == two[3]
    assert abs(many[0] - two[0]) <= two[0] // 100, (two[0], many[0])
    assert sum(many[:3]) <= 1.5 * sum(two[:3]), (two[:3], many[:3])
