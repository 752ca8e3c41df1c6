"""How the trees' growth is scheduled on the compiled core's one pool of threads: every knob, with its reason.

None of these changes a tree: a tree is the same node for node on any number of threads, strands or
lanes; they bound the memory that growths hold at once and how many cores they take. A thread count
of 0 takes the cores free now; a count given in its place is capped by ``VAXO_NUM_THREADS``, as every
kernel of the core is. The lanes of a strand are the core's own (``kStrandLanes`` beside the engine,
one per strand), as each lane holds its own buffers in the strand's pages.
"""
from vaxo import _native

# Trees a root-cause run makes ready before they grow side by side: their nodes are held until reported.
TREES_PLANNED = 6

# Trees in flight at once when trees grow side by side: each holds its searches' buffers and its nodes'
# rows, so their number bounds what the growths hold, on any number of threads.
TREES_IN_FLIGHT = 3

# Threads of a tree's search (0: the cores free now), the default of ``SplitSearch.threads`` and
# ``RecursiveSearch.threads``, where tests and benchmarks set a count in its place.
SEARCH_THREADS = 0


def capped_threads(threads: int) -> int:
    """A search's thread count as the core takes it: 0 (the cores free now) as it is, a count given in its
    place at most the threads that the process may use (``VAXO_NUM_THREADS`` caps them)."""
    threads = int(threads)
    return threads if threads <= 0 else min(threads, _native.hardware_threads())


def strands(trees: int, threads: int) -> int:
    """The strands that grow ``trees`` trees side by side: at most TREES_IN_FLIGHT and one per tree, and no
    more than the first tree's search has threads (the cores free now for 0), so that a strand that waits
    for a core leaves no tree of the others waiting with it."""
    budget = _native.free_threads() if threads <= 0 else threads
    return max(1, min(TREES_IN_FLIGHT, trees, budget))
