"""Every binding of the compiled core called on inputs large enough to run in parallel, for the check
that repeated calls start no thread.

``CALLS`` names, for each entry, the bindings it reaches and a call of them; ``NOT_CALLED`` holds the
names of ``vaxo._native`` that do no work of their own (constants, enumerations, an error, results of
other calls). Together they cover every public name of the module, so a binding added later has to be
placed in one of them. ``main`` runs in a child process: it calls every entry once (the pool starts its
threads, up to the cap that VAXO_NUM_THREADS sets), then, where Linux lets a process forbid itself to
start threads (a seccomp filter that ends the process at its next clone), forbids it and calls every
entry again, twice; it prints a JSON line with the threads the process held before and after, and the
names of the entries as they are called, each on a line of its own before its call.
"""
import ctypes
import json
import os
import platform
import sys

import numpy as np

from vaxo import _native

ROWS = 3 * 2**16  # three blocks of the kernels' parallel loops: several workers each
SMALL = 6000  # rows of the kernels whose work grows with the square of the rows

_rng = np.random.default_rng(5)
FLOATS = _rng.normal(size=ROWS)
OTHER_FLOATS = _rng.normal(size=ROWS) + 0.1
INTEGERS = _rng.integers(-1000, 1000, ROWS)
CODES = _rng.integers(0, 5, ROWS)
OTHER_CODES = _rng.integers(0, 4, ROWS)
CLASSES = CODES.astype(np.int32)
TEXTS = np.array([f"t{k % 997}" for k in range(ROWS)], dtype=object)
EDGES = np.linspace(-2.0, 2.0, 9)
TABLE = _rng.normal(size=(SMALL, 3))
KEY = np.random.RandomState(3).get_state()[1].astype(np.uint32)


def _cap():
    return _native.hardware_threads()


def _conditions():
    frame = _native.ConditionFrame(ROWS)
    frame.add_float(b"x", FLOATS)
    frame.add_int(b"i", INTEGERS)
    frame.add_text_codes(b"t", CLASSES, [b"a", b"b", b"c", b"d", b"e"])
    return frame.evaluate(_native.ConditionExpression(b"x > 0 and i < 500 or t == 'c'"))


def _hellinger_tests(threads):
    firsts = [np.ones(ROWS, bool), CODES < 2, CODES != 3]
    seconds = [CODES == 1, OTHER_CODES == 0, OTHER_CODES > 1]
    return _native.hellinger_tests(CLASSES, 5, firsts, seconds, 4, KEY, 624, threads)


def _drift_columns():
    return [(FLOATS, OTHER_FLOATS, False), (CODES.astype(np.float64), OTHER_CODES.astype(np.float64), True),
            (INTEGERS.astype(np.float64), FLOATS * 100, False)]


def _drift_job():
    job = _native.DriftJob(_drift_columns(), ROWS, 0, 100, True)
    return [job.next() for _ in range(len(_drift_columns()) + 1)]


def _tree_search():
    n_y = ROWS - 1000
    columns = [("continuous", FLOATS, OTHER_FLOATS[:n_y], 0, 0, _native.rank_column(FLOATS, OTHER_FLOATS[:n_y])),
               ("categorical", CLASSES, OTHER_CODES[:n_y].astype(np.int32), 5, 0)]
    bins_x, bins_y = _native.histogram_bins(OTHER_FLOATS, EDGES), _native.histogram_bins(FLOATS[:n_y], EDGES)
    shared = _native.TreeColumns(ROWS, n_y, columns)
    search = _native.TreeWorkspace(shared, ("psi", bins_x, bins_y, len(EDGES) - 1, False, 0),
                                   (ROWS // 50, True, False, 2))
    rows_x, rows_y = np.arange(ROWS, dtype=np.int64), np.arange(n_y, dtype=np.int64)
    tables = search.node_tables(rows_x, rows_y, _cap())
    answer = search.best_split(rows_x, rows_y, _cap(), tables=tables)
    search.best_split(rows_x, rows_y)
    child_x, child_y = rows_x[FLOATS > -1], rows_y[OTHER_FLOATS[:n_y] > -1]
    search.child_tables(tables.copy(), rows_x, rows_y, child_x, child_y)
    return answer, search.node_bins(child_x, child_y)


def _tree_growth():
    # A psi tree whose node scores Python gives (the share of the x rows), grown alone and two
    # side by side; the search and its columns are those of the tree search above.
    n_y = ROWS - 1000
    columns = [("continuous", FLOATS, OTHER_FLOATS[:n_y], 0, 0, _native.rank_column(FLOATS, OTHER_FLOATS[:n_y])),
               ("categorical", CLASSES, OTHER_CODES[:n_y].astype(np.int32), 5, 0)]
    bins_x, bins_y = _native.histogram_bins(OTHER_FLOATS, EDGES), _native.histogram_bins(FLOATS[:n_y], EDGES)
    search = _native.TreeWorkspace(_native.TreeColumns(ROWS, n_y, columns),
                                   ("psi", bins_x, bins_y, len(EDGES) - 1, False, 0), (ROWS // 50, True, False, 2))

    def score(node, rows_x, rows_y, bins):
        return len(rows_x) / ROWS

    def best_of_band(node, rows_x, rows_y, band):
        return 0

    rules = (3, 0.01, True, False, False, False)
    alone = search.grow(rules, "asked", score, best_of_band, _cap())
    growth = (search, rules, "asked", score, best_of_band, _cap(), None, _native.SearchAnswers(), False, 1.0)
    return alone, [grown.nodes() for grown in _native.grow_side_by_side([growth, growth], 2)]


def _concept_sides():
    codes = [CLASSES % 3, OTHER_CODES.astype(np.int32), (CLASSES + 1) % 3, CLASSES % 4]
    sides = _native.ConceptSides(("concept", *codes, 3, 5, True, True, "jensen_shannon_distance", 128))
    return sides.side(np.arange(ROWS, dtype=np.int64), np.arange(0, ROWS, 2, dtype=np.int64))


def _pair_measures():
    jobs = np.array([[0, 0, 1, 0], [1, 0, 1, 0], [2, 0, 0, 0], [0, 1, 0, 1]], dtype=np.int64)
    positions = np.concatenate([np.arange(ROWS), np.arange(0, ROWS, 3)]).astype(np.int64)
    offsets = np.array([0, ROWS, len(positions)], dtype=np.int64)
    return _native.pair_measures([FLOATS, OTHER_FLOATS], [CODES, OTHER_CODES], np.array([5, 4], dtype=np.int64),
                                 positions, offsets, jobs)


def _numpy_math():
    same = _native.numpy_math_is_c_library()
    _native.set_numpy_math_is_c_library(same)
    return same


# entry -> (the names of vaxo._native it reaches, its call)
CALLS = {
    "threads": (("hardware_threads", "free_threads"), lambda: (_native.hardware_threads(), _native.free_threads())),
    "conditions": (("ConditionFrame", "ConditionExpression"), _conditions),
    "condition clauses": (("condition_clauses",), lambda: _native.condition_clauses(b"`a` > 1 and b < 2")),
    "checksum": (("frame_checksum",), lambda: (_native.frame_checksum([INTEGERS, FLOATS, TEXTS], ROWS),
                                               _native.frame_checksum([TEXTS, CODES], ROWS, _cap()))),
    "percent grid": (("percent_grid",), lambda: _native.percent_grid(10)),
    "sample range": (("sample_range",), lambda: _native.sample_range(FLOATS)),
    "even edges": (("even_edges",), lambda: _native.even_edges(0.0, 1.0, 10)),
    "percentile edges": (("percentile_edges",), lambda: _native.percentile_edges(FLOATS, OTHER_FLOATS, 10)),
    "quantiles": (("quantiles",), lambda: _native.quantiles(FLOATS, np.array([0.1, 0.5, 0.9]))),
    "edges below": (("edges_below",), lambda: _native.edges_below(FLOATS, EDGES)),
    "histogram counts": (("histogram_counts",), lambda: _native.histogram_counts(FLOATS, EDGES)),
    "histogram bins": (("histogram_bins",), lambda: _native.histogram_bins(FLOATS, EDGES)),
    "code counts": (("code_counts",), lambda: _native.code_counts(CODES, 5)),
    "factorize": (("factorize_float", "factorize_int", "factorize_text"),
                  lambda: (_native.factorize_float(FLOATS), _native.factorize_int(INTEGERS),
                           _native.factorize_text(TEXTS))),
    "recode in order": (("recode_in_order",), lambda: _native.recode_in_order(CODES, np.arange(5, 10), 10)),
    "column summary": (("summarize_column",), lambda: _native.summarize_column(FLOATS)),
    "right-closed counts": (("right_closed_counts",), lambda: _native.right_closed_counts(INTEGERS, EDGES * 500)),
    "text counts": (("text_counts",), lambda: _native.text_counts(TEXTS, None)),
    "sums": (("pairwise_sum", "jensen_shannon"),
             lambda: (_native.pairwise_sum(FLOATS), _native.jensen_shannon(np.full(4, 0.25), np.arange(1, 5) / 10))),
    "hellinger distance": (("hellinger_distance",), lambda: _native.hellinger_distance(
        np.bincount(CODES).astype(np.int64), ROWS, np.bincount(OTHER_CODES, minlength=5).astype(np.int64), ROWS)),
    "hellinger null": (("hellinger_subset_null",),
                       lambda: [_native.hellinger_subset_null(CLASSES, 5, ROWS // 3, 4, KEY, 624, threads)
                                for threads in (0, 1, 2)]),
    "hellinger tests": (("hellinger_tests",), lambda: [_hellinger_tests(threads) for threads in (0, 2, _cap())]),
    "correlations": (("pearson", "spearman"),
                     lambda: (_native.pearson(FLOATS, OTHER_FLOATS), _native.spearman(FLOATS, OTHER_FLOATS))),
    "contingency": (("contingency_table", "chi_square", "cramers_v"),
                    lambda: (_native.chi_square(_native.contingency_table(CODES, OTHER_CODES, 5, 4)),
                             _native.cramers_v(CODES, OTHER_CODES, 5, 4))),
    "group ranks": (("rank_biserial", "kruskal_h"),
                    lambda: (_native.rank_biserial(CODES, FLOATS, 5), _native.kruskal_h(CODES, FLOATS, 5))),
    "pair measures": (("pair_measures",), _pair_measures),
    "outcome counts": (("outcome_counts_float", "outcome_counts_int"), lambda: (
        _native.outcome_counts_float((FLOATS > 0).astype(np.float64), (OTHER_FLOATS > 0).astype(np.float64),
                                     None, 1, 1.0, 0.0),
        _native.outcome_counts_int(CODES % 2, OTHER_CODES % 2, (CODES % 3).astype(np.uint8), 3, 1, 0))),
    "group flags": (("group_flags_float", "group_flags_int"),
                    lambda: (_native.group_flags_float(np.round(FLOATS), [[0.0], [1.0, 2.0]]),
                             _native.group_flags_int(CODES, [[1], [2, 3]]))),
    "first appearances": (("first_appearances_float", "first_appearances_int", "first_appearances_text"),
                          lambda: (_native.first_appearances_float(FLOATS), _native.first_appearances_int(INTEGERS),
                                   _native.first_appearances_text(TEXTS))),
    "equality": (("equal_float", "equal_int"),
                 lambda: (_native.equal_float(FLOATS, FLOATS.copy(), True), _native.equal_int(INTEGERS, INTEGERS))),
    "missing texts": (("missing_texts",), lambda: _native.missing_texts(TEXTS)),
    "first instance": (("first_instance",), lambda: _native.first_instance(TEXTS, (list, dict))),
    "duplicated rows": (("duplicated_rows",), lambda: _native.duplicated_rows([CODES, np.round(FLOATS)], [None, None])),
    "ladders": (("frame_ladder", "recursive_ladder", "round_hundredths"),
                lambda: (_native.frame_ladder(FLOATS, 2, 0), _native.recursive_ladder(FLOATS, 2, False, 0),
                         _native.round_hundredths(1.235))),
    "tree search": (("rank_column", "TreeColumns", "TreeWorkspace"), _tree_search),
    "tree growth": (("grow_side_by_side", "GrownTree", "SearchAnswers"), _tree_growth),
    "concept sides": (("ConceptSides",), _concept_sides),
    "naive bayes": (("naive_bayes_group_classes",), lambda: _native.naive_bayes_group_classes(
        CODES % 3, 3, OTHER_CODES, np.array([0, 1, 0, 1]), np.log([0.3, 0.7]), np.log([0.6, 0.4]), -0.5, -0.9)),
    "drift statistics": (("ks_statistic", "drift_breakpoints"),
                         lambda: (_native.ks_statistic(FLOATS, OTHER_FLOATS),
                                  _native.drift_breakpoints(1.0, -3.0, 3.0, ROWS, 100))),
    "drift summaries": (("summarize_drift",), lambda: _native.summarize_drift(_drift_columns(), ROWS, 0, 100, True)),
    "drift job": (("DriftJob",), _drift_job),
    "nearest rows": (("nearest_rows",), lambda: _native.nearest_rows(TABLE, 5)),
    "individual fairness": (("individual_fairness",),
                            lambda: _native.individual_fairness([TABLE, TABLE[: SMALL // 2]],
                                                                [TABLE[:, 0], TABLE[: SMALL // 2, 1]], 0)),
    "ks p-values": (("ks_pvalue", "kstwo_sf", "ks_pvalue_floor", "ks_pvalue_floor_below", "smirnov"), lambda: (
        _native.ks_pvalue(0.004, ROWS, ROWS), _native.kstwo_sf(0.001, 200_000),
        _native.ks_pvalue_floor(0.004, ROWS, ROWS), _native.ks_pvalue_floor_below(0.01, 0.004, ROWS, ROWS),
        _native.smirnov(200_000, 0.001))),
    "present among": (("present_among_int",), lambda: (_native.present_among_int(INTEGERS, [CODES, INTEGERS[:9]]),
                                                       _native.present_among_int(INTEGERS * 2**40, [INTEGERS]))),
    "numpy math": (("numpy_math_is_c_library", "set_numpy_math_is_c_library"), _numpy_math),
}

# names of vaxo._native that do no work of their own
NOT_CALLED = {
    "CONDITION_NESTING_LIMIT": "a constant",
    "ConditionError": "the evaluator's error",
    "ConditionErrorKind": "an enumeration",
    "ConditionOrder": "an enumeration",
    "OutcomeCount": "an enumeration",
    "ColumnRanks": "the result of rank_column",
    "NodeTables": "the result of TreeWorkspace.node_tables",
}


def uncovered():
    """The public names of vaxo._native that neither CALLS nor NOT_CALLED hold."""
    reached = {name for names, _ in CALLS.values() for name in names}
    return sorted({name for name in dir(_native) if not name.startswith("_")} - reached - set(NOT_CALLED))


def threads_held():
    return len(os.listdir("/proc/self/task"))


# seccomp: a filter of classic BPF that ends the process at the system calls clone and clone3 (x86-64)
_CLONE, _CLONE3, _AUDIT_ARCH_X86_64 = 56, 435, 0xC000003E
_RET_KILL_PROCESS, _RET_ALLOW = 0x80000000, 0x7FFF0000


class _Instruction(ctypes.Structure):
    _fields_ = [("code", ctypes.c_ushort), ("jt", ctypes.c_ubyte), ("jf", ctypes.c_ubyte), ("k", ctypes.c_uint)]


class _Program(ctypes.Structure):
    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.POINTER(_Instruction))]


def forbid_threads() -> bool:
    """Ends this process at its next attempt to start a thread or process; False where the platform
    does not let it."""
    if platform.system() != "Linux" or platform.machine() != "x86_64":
        return False
    load, jump_equal, answer = 0x20, 0x15, 0x06
    program = [
        (load, 0, 0, 4),  # the architecture
        (jump_equal, 1, 0, _AUDIT_ARCH_X86_64),
        (answer, 0, 0, _RET_ALLOW),
        (load, 0, 0, 0),  # the call's number
        (jump_equal, 2, 0, _CLONE),
        (jump_equal, 1, 0, _CLONE3),
        (answer, 0, 0, _RET_ALLOW),
        (answer, 0, 0, _RET_KILL_PROCESS),
    ]
    instructions = (_Instruction * len(program))(*program)
    fprog = _Program(len(program), instructions)
    libc = ctypes.CDLL(None, use_errno=True)
    set_no_new_privileges, set_seccomp, filter_mode = 38, 22, 2
    if libc.prctl(set_no_new_privileges, 1, 0, 0, 0) != 0:
        return False
    return libc.prctl(set_seccomp, filter_mode, ctypes.byref(fprog), 0, 0) == 0


def main():
    for _, call in CALLS.values():
        call()
    before = threads_held()
    guarded = forbid_threads()
    for _ in range(2):
        for name, (_, call) in CALLS.items():
            print(name, flush=True)
            call()
    print(json.dumps({"before": before, "after": threads_held(), "guarded": guarded,
                      "cap": _native.hardware_threads()}), flush=True)
    sys.stdout.flush()
    os._exit(0)  # nothing more to start (interpreter exit may)
