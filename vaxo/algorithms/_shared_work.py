"""Work that segment trees grown over the same frames share while a root-cause step runs.

A root-cause step grows many trees over one frame (or one pair of frames): one per metric or
measure, threshold side and scanned column. Inside `shared_tree_work()` the trees share what
depends on the frames alone: the frame's NumPy array, the engine's coded split columns, the
category sets of the split columns and the score feature's bins. Entries are keyed by the
identities of the objects they were made from, which the scope keeps alive, and by plain values
(names, flags); they are forgotten when the outermost scope ends. Outside a scope nothing is kept,
so a frame changed in place between two trees is read afresh.

Shared entries are read only: no tree writes into a frame's array or a coded column.
"""
import contextvars
from contextlib import contextmanager
from typing import Any, Callable, Hashable, Sequence, Tuple

_SCOPE = contextvars.ContextVar("vaxo_shared_tree_work", default=None)
_COLUMN_SCOPE = contextvars.ContextVar("vaxo_scored_column_work", default=None)


@contextmanager
def shared_tree_work():
    """Let the trees made inside the block share their work over the same frames."""
    if _SCOPE.get() is not None:
        yield
        return
    token = _SCOPE.set({})
    try:
        yield
    finally:
        _SCOPE.reset(token)


@contextmanager
def scored_column_work():
    """Inside a scope of shared tree work, the block of the trees that score one column: what they
    share about that column alone (see `shared_for_column`) is forgotten when the block ends, so that
    a run over many columns holds the bins, ranks and answers of one column at a time."""
    if _SCOPE.get() is None:
        yield
        return
    token = _COLUMN_SCOPE.set({})
    try:
        yield
    finally:
        _COLUMN_SCOPE.reset(token)


def sharing() -> bool:
    """Whether a scope of shared tree work is open."""
    return _SCOPE.get() is not None


def shared(kind: str, objects: Sequence[Any], values: Tuple[Hashable, ...], make: Callable[[], Any]):
    """``make()``, made once per ``kind``, identities of ``objects`` and ``values`` inside a scope.

    Outside a scope ``make()`` is called every time.
    """
    return _cached(_SCOPE.get(), kind, objects, values, make)


def shared_for_column(kind: str, objects: Sequence[Any], values: Tuple[Hashable, ...], make: Callable[[], Any]):
    """``shared``, kept to the end of the block of the scored column when one is open: for what
    depends on the column that the trees score (its bins, its ranks, the searches' answers)."""
    column_cache = _COLUMN_SCOPE.get() if _SCOPE.get() is not None else None
    if column_cache is None:
        return shared(kind, objects, values, make)
    return _cached(column_cache, kind, objects, values, make)


def _cached(cache, kind, objects, values, make):
    if cache is None:
        return make()
    key = (kind, tuple(id(o) for o in objects), values)
    entry = cache.get(key)
    if entry is None:
        entry = (tuple(objects), make())  # the objects stay alive, so no other object takes their ids
        cache[key] = entry
    return entry[1]
