"""Type stubs of the compiled core."""

def hardware_threads() -> int: ...
def free_threads() -> int: ...

# ---- condition: the evaluator of condition texts (texts and names are UTF-8 bytes)
import numpy as _np
import numpy.typing as _npt

import enum

class ConditionErrorKind(enum.Enum):
    EMPTY = ...
    SYNTAX = ...
    REFUSED = ...
    UNKNOWN_NAME = ...
    TYPE = ...

class ConditionOrder(enum.Enum):
    BY_VALUE = ...
    UNORDERED = ...
    BY_POSITION = ...

class ConditionError(ValueError):
    """args: (kind, message, position, name); kind is a ConditionErrorKind."""

class ConditionExpression:
    def __init__(self, text: bytes) -> None: ...
    @property
    def names(self) -> list[bytes]: ...
    @property
    def root(self) -> int: ...
    @property
    def nodes(self) -> list[tuple[str, int, tuple[int, ...], tuple[str, ...], object, str]]: ...

class ConditionFrame:
    def __init__(self, rows: int) -> None: ...
    @property
    def rows(self) -> int: ...
    def has(self, name: bytes) -> bool: ...
    def add_float(self, name: bytes, values: _npt.NDArray[_np.float64], single_precision: bool = False) -> None: ...
    def add_int(
        self, name: bytes, values: _npt.NDArray[_np.int64], missing: _npt.NDArray[_np.bool_] | None = None
    ) -> None: ...
    def add_uint(
        self, name: bytes, values: _npt.NDArray[_np.uint64], missing: _npt.NDArray[_np.bool_] | None = None
    ) -> None: ...
    def add_bool(self, name: bytes, values: _npt.NDArray[_np.bool_]) -> None: ...
    def add_text_codes(
        self, name: bytes, codes: _npt.NDArray[_np.int32], categories: list[bytes], order: ConditionOrder = ...
    ) -> None: ...
    def add_number_codes(
        self,
        name: bytes,
        codes: _npt.NDArray[_np.int32],
        categories: _npt.NDArray[_np.float64] | _npt.NDArray[_np.int64] | _npt.NDArray[_np.uint64],
        order: ConditionOrder = ...,
    ) -> None: ...
    def add_mixed(
        self,
        name: bytes,
        numbers: _npt.NDArray[_np.float64] | _npt.NDArray[_np.int64] | _npt.NDArray[_np.uint64],
        missing: _npt.NDArray[_np.bool_] | None,
        codes: _npt.NDArray[_np.int32],
        categories: list[bytes],
    ) -> None: ...
    def evaluate(self, expression: ConditionExpression) -> _npt.NDArray[_np.bool_]: ...

def condition_clauses(text: bytes) -> list[tuple[int, int]]: ...

CONDITION_NESTING_LIMIT: int

# ---------------------------------------------------------------- checksum
from typing import Any, Optional, Sequence, Union

import numpy as np

def frame_checksum(
    columns: list[Union[np.ndarray, Sequence[object], tuple[np.ndarray, Sequence[object], str]]],
    n_rows: int,
    threads: int = 0,
    missing: Optional[list[Optional[tuple[np.ndarray, str]]]] = None,
    floats_seen: bool = False,
) -> Union[str, tuple[str, list[Optional[tuple[int, float, float, int]]]]]:
    """Sum modulo 2**128 of the MD5 values of the rows' texts, as lowercase hex.

    Columns are int64, uint64, bool or float64 arrays (written as Python's str
    writes those values), fixed-width bytes arrays of UTF-8 text, sequences
    of objects written with str(), or triples (codes, texts, text): signed
    integer codes within [-1, len(texts)), each written as str(texts[code])
    and -1 as the text; a row's text joins its cells with '|'.
    `missing` holds per column None or a pair of a bool array (true where the
    cell is missing) and the text written for those cells.
    With `floats_seen`, returns (checksum, read): per column None, or for a
    float64 array (count, low, high, zeros) of its cells that hold a number
    (neither NaN nor missing): their count, least and greatest (NaN without
    any) and the signs of their zeros (bit 1: -0.0, bit 2: 0.0), complete
    wherever the least or the greatest is a zero.
    """

# --- binning -------------------------------------------------------------------
import numpy as np
import numpy.typing as npt

def percent_grid(bins: int) -> npt.NDArray[np.float64]: ...
def sample_range(x: npt.ArrayLike) -> tuple[int, float, float]: ...
def even_edges(low: float, high: float, bins: int) -> npt.NDArray[np.float64]: ...
def percentile_edges(a: npt.ArrayLike, b: npt.ArrayLike, bins: int) -> npt.NDArray[np.float64]: ...
def quantiles(x: npt.ArrayLike, levels: npt.ArrayLike) -> npt.NDArray[np.float64]: ...
def edges_below(x: npt.ArrayLike, edges: npt.ArrayLike) -> npt.NDArray[np.float64]: ...
def histogram_counts(x: npt.ArrayLike, edges: npt.ArrayLike) -> npt.NDArray[np.int64]: ...
def code_counts(codes: npt.NDArray[np.int64], n_codes: int) -> npt.NDArray[np.int64]: ...
def factorize_float(values: npt.NDArray[np.float64]) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64]]: ...
def factorize_int(values: npt.NDArray[np.int64]) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64]]: ...
def factorize_text(
    values: npt.NDArray[np.object_],
) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64]] | None: ...
def recode_in_order(
    raw: npt.NDArray[np.signedinteger[Any]], key_of: npt.NDArray[np.int64], n_keys: int
) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64]]: ...
def summarize_column(
    values: npt.NDArray[np.float64] | npt.NDArray[np.int64],
    missing: npt.NDArray[np.bool_] | None = None,
    max_distinct: int = 100,
) -> dict[str, Any]: ...
def right_closed_counts(
    values: npt.NDArray[np.float64] | npt.NDArray[np.int64],
    edges: npt.ArrayLike,
    missing: npt.NDArray[np.bool_] | None = None,
    weights: npt.NDArray[np.int64] | None = None,
    halve: bool = False,
    clamp: bool = False,
) -> npt.NDArray[np.int64]: ...
def text_counts(
    values: npt.NDArray[np.object_], missing_marker: object
) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64]] | None: ...
def pairwise_sum(x: npt.ArrayLike, block: int = 0) -> float: ...
def jensen_shannon(p: npt.ArrayLike, q: npt.ArrayLike, block: int = 0) -> float: ...

# --- stats ---------------------------------------------------------------------
def hellinger_distance(
    counts1: npt.NDArray[np.int64], n1: int, counts2: npt.NDArray[np.int64], n2: int
) -> float: ...
def hellinger_subset_null(
    parent_classes: npt.NDArray[np.int32], n_classes: int, n_child: int, draws: int,
    key: npt.NDArray[np.uint32], pos: int, threads: int = 0,
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.uint32], int]: ...
def hellinger_tests(
    classes: npt.NDArray[np.int32], n_classes: int, first: list[npt.NDArray[np.bool_]],
    second: list[npt.NDArray[np.bool_]], draws: int, key: npt.NDArray[np.uint32], pos: int,
    threads: int = 0, reach_limit: int = -1,
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.int64], npt.NDArray[np.uint32], int]: ...
class OutcomeCount(enum.IntEnum):
    """The columns of the outcome counts, in order."""

    ROWS = ...
    CORRECT = ...
    LABEL_POSITIVE = ...
    TRUE_POSITIVE = ...
    LABEL_NEGATIVE = ...
    TRUE_NEGATIVE = ...
    PRED_POSITIVE = ...
    PRED_NEGATIVE = ...
    POSITIVE_TO_NEGATIVE = ...
    NEGATIVE_TO_POSITIVE = ...

def pearson(x: npt.ArrayLike, y: npt.ArrayLike) -> float: ...
def spearman(x: npt.ArrayLike, y: npt.ArrayLike) -> float: ...
def contingency_table(
    x: npt.NDArray[np.int64], y: npt.NDArray[np.int64], n_x: int, n_y: int
) -> npt.NDArray[np.int64]: ...
def chi_square(table: npt.ArrayLike) -> float: ...
def cramers_v(x: npt.NDArray[np.int64], y: npt.NDArray[np.int64], n_x: int, n_y: int) -> float: ...
def rank_biserial(groups: npt.NDArray[np.int64], y: npt.ArrayLike, n_groups: int) -> float: ...
def kruskal_h(groups: npt.NDArray[np.int64], y: npt.ArrayLike, n_groups: int) -> float: ...
def pair_measures(
    floats: Sequence[npt.NDArray[np.float64]],
    codes: Sequence[npt.NDArray[np.int64]],
    code_counts: npt.NDArray[np.int64],
    positions: npt.NDArray[np.int64],
    offsets: npt.NDArray[np.int64],
    jobs: npt.NDArray[np.int64],
) -> npt.NDArray[np.float64]: ...
def outcome_counts_float(
    pred: npt.NDArray[np.float64],
    label: npt.NDArray[np.float64],
    flags: npt.NDArray[np.uint8] | None,
    n_groups: int,
    positive: float | None,
    negative: float | None,
) -> npt.NDArray[np.int64]: ...
def outcome_counts_int(
    pred: npt.NDArray[np.int64],
    label: npt.NDArray[np.int64],
    flags: npt.NDArray[np.uint8] | None,
    n_groups: int,
    positive: int | None,
    negative: int | None,
) -> npt.NDArray[np.int64]: ...
def group_flags_float(
    values: npt.NDArray[np.float64], sets: list[list[float]]
) -> npt.NDArray[np.uint8]: ...
def group_flags_int(values: npt.NDArray[np.int64], sets: list[list[int]]) -> npt.NDArray[np.uint8]: ...
def present_among_int(values: npt.NDArray[np.int64], among: list[npt.NDArray[np.int64]]) -> npt.NDArray[np.uint8]: ...

# --- quality -------------------------------------------------------------------
def first_appearances_float(values: npt.NDArray[np.float64]) -> tuple[npt.NDArray[np.int64], int]: ...
def first_appearances_int(values: npt.NDArray[np.int64]) -> npt.NDArray[np.int64]: ...
def equal_float(a: npt.NDArray[np.float64], b: npt.NDArray[np.float64], nan_equal: bool) -> bool: ...
def equal_int(a: npt.NDArray[np.int64], b: npt.NDArray[np.int64]) -> bool: ...
def first_appearances_text(values: npt.NDArray[np.object_]) -> tuple[npt.NDArray[np.int64], int] | None: ...
def missing_texts(values: npt.NDArray[np.object_]) -> npt.NDArray[np.bool_] | None: ...
def first_instance(values: npt.NDArray[np.object_], types: tuple[type, ...]) -> int: ...
def duplicated_rows(
    columns: list[npt.NDArray[np.int64] | npt.NDArray[np.float64]],
    missing: list[npt.NDArray[np.bool_] | None],
) -> npt.NDArray[np.bool_]: ...

# ---------------------------------------------------------------- tree
def frame_ladder(
    values: npt.NDArray[np.float64] | npt.NDArray[np.float32] | npt.NDArray[np.float16] | npt.NDArray[np.int64],
    min_samples: int,
    sum_block: int,
) -> npt.NDArray[np.float64]: ...
def recursive_ladder(
    values: npt.NDArray[np.float64] | npt.NDArray[np.float32] | npt.NDArray[np.float16],
    min_samples: int,
    every_value: bool,
    sum_block: int,
) -> npt.NDArray[np.float64]: ...
def round_hundredths(x: float) -> float: ...

class TreeWorkspace:
    """columns: (kind, x, y, n_codes, sum_block[, ranks or kinds[, numbers]]) per split column,
    kind "continuous" (float64; numbers None, "float32", "float16" or the int64 values that x
    holds as doubles, the arithmetic of their thresholds), "categorical" (int32 codes, -1
    missing) or "skip"; scorer: a kind tag and its
    operands ("skew", "metric", "psi", "jensen_shannon", "pearson", "cramersv",
    "rankbiserial", "concept", "ks", "hellinger", "fairness", "drift_ks"); policy: (min_samples, maximize,
    larger_side, floor) or (..., family, part_min) with family "frame", "issue" or
    "exploratory"."""

    def __init__(
        self, n_x: int, n_y: int, columns: list[tuple], scorer: tuple, policy: tuple
    ) -> None: ...
    def best_split(
        self,
        rows_x: npt.NDArray[np.int64],
        rows_y: npt.NDArray[np.int64] | None = None,
        threads: int = 0,
        other_measure: bool = False,
        tables: NodeTables | None = None,
    ) -> tuple: ...
    def node_tables(
        self,
        rows_x: npt.NDArray[np.int64],
        rows_y: npt.NDArray[np.int64] | None = None,
        threads: int = 0,
    ) -> NodeTables | None: ...
    def node_bins(
        self, rows_x: npt.NDArray[np.int64], rows_y: npt.NDArray[np.int64]
    ) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64], int, int]: ...
    def child_tables(
        self,
        tables: NodeTables,
        rows_x: npt.NDArray[np.int64],
        rows_y: npt.NDArray[np.int64] | None,
        child_x: npt.NDArray[np.int64],
        child_y: npt.NDArray[np.int64] | None,
        threads: int = 0,
    ) -> None: ...

class NodeTables:
    """The counts of a node's rows that a binned drift search reads (TreeWorkspace.node_tables)."""

    def copy(self) -> NodeTables: ...

class ConceptSides:
    """scorer: a "concept" scorer tuple as TreeWorkspace takes it."""

    def __init__(self, scorer: tuple) -> None: ...
    def side(
        self, rows_x: npt.NDArray[np.int64], rows_y: npt.NDArray[np.int64]
    ) -> tuple[float | None, bool, bool, npt.NDArray[np.int64], npt.NDArray[np.int64]]: ...

# --- inference -----------------------------------------------------------------
def naive_bayes_group_classes(
    group_codes: npt.NDArray[np.int64],
    n_groups: int,
    value_codes: npt.NDArray[np.int64],
    label_of_value: npt.NDArray[np.int64],
    log_likelihood0: npt.ArrayLike,
    log_likelihood1: npt.ArrayLike,
    log_prior0: float,
    log_prior1: float,
) -> npt.NDArray[np.int8]: ...
# --- drift ---------------------------------------------------------------------
def ks_statistic(a: npt.ArrayLike, b: npt.ArrayLike) -> float: ...
def drift_breakpoints(
    std: float, low: float, high: float, n_samples: int, max_bins: int
) -> tuple[npt.NDArray[np.float64], bool]: ...
_DriftSummary = tuple[
    int,
    int,
    bool,
    bool,
    float,
    npt.NDArray[np.float64],
    npt.NDArray[np.int64],
    npt.NDArray[np.int64],
    float,
    tuple[float, int] | None,
]

# A column: (base values, comparison values, categorical), with each sample's sample_range as a fourth
# item where it was read before, or a coded categorical column (base codes, base table, comparison
# codes, comparison table, ranks).
_DriftColumn = (
    tuple[npt.ArrayLike, npt.ArrayLike, bool]
    | tuple[npt.ArrayLike, npt.ArrayLike, bool, tuple[tuple[int, float, float], tuple[int, float, float]]]
    | tuple[npt.ArrayLike, npt.ArrayLike, npt.ArrayLike, npt.ArrayLike, npt.ArrayLike]
)

def summarize_drift(
    columns: list[_DriftColumn],
    n_samples: int,
    block: int,
    max_bins: int,
    ks_pvalues: bool = False,
) -> list[_DriftSummary]: ...

class DriftJob:
    def __init__(
        self,
        columns: list[_DriftColumn],
        n_samples: int,
        block: int,
        max_bins: int,
        ks_pvalues: bool = False,
    ) -> None: ...
    def next(self) -> tuple[int, _DriftSummary] | None: ...

# ---------------------------------------------------------------- neighbours
def nearest_rows(x: npt.NDArray[np.float64], k: int) -> npt.NDArray[np.int64]: ...
def individual_fairness(
    tables: list[npt.NDArray[np.float64]],
    preds: list[npt.NDArray[np.float64]],
    sum_block: int,
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.bool_]]: ...

# --- ks ------------------------------------------------------------------------
def ks_pvalue(statistic: float, n1: int, n2: int) -> tuple[float, int]: ...
def kstwo_sf(d: float, n: int) -> tuple[float, int]: ...
def set_numpy_math_is_c_library(same: bool) -> None: ...
def numpy_math_is_c_library() -> bool: ...
def ks_pvalue_floor(statistic: float, n1: int, n2: int, fine: bool = False) -> float: ...
def ks_pvalue_floor_below(larger_statistic: float, statistic: float, n1: int, n2: int) -> float: ...
def smirnov(n: int, x: float) -> float: ...
