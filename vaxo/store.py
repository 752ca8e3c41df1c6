"""The item store that the steps of a pipeline run share.

Items are written and read as attributes (`store.model = m`, `store.model`). A read that
the store cannot answer falls back to its parent store, up the chain; writes and
deletions touch only the store's own items. Reading the lower-cased name of the pipeline
a store belongs to returns the store itself. A pickled store leaves out the items named
in `NO_PICKLE_ITEMS` (datasets and models).
"""
from typing import Any, Optional

from vaxo._validation import checks_arguments, of_kind, or_none, text_check, unchecked

__all__ = ["Store", "NO_PICKLE_ITEMS"]

# own items that a pickled store leaves out; looked up anew at each pickling
NO_PICKLE_ITEMS = {"dataset", "model", "repaired_datasets"}


class Store:
    """Items of a pipeline run, with attribute access and an optional parent store."""

    @checks_arguments(parent_store=or_none(of_kind("instance", of=("Store",))(
        lambda value, name: _check_store(value, name))))
    def __init__(self, parent_store: Optional["Store"] = None):
        object.__setattr__(self, "_db", {})
        object.__setattr__(self, "_parent_store", parent_store)
        object.__setattr__(self, "_pipeline_name", None)

    def __setattr__(self, name: str, value: Any) -> None:
        if name == "_pipeline_name":
            object.__setattr__(self, name, value)
        else:
            self._db[name] = value

    def __getattr__(self, name: str) -> Any:
        # Reached only when ordinary lookup fails. The fields are read without this
        # fallback, so a store rebuilt without its state fails here instead of recursing.
        try:
            pipeline_name = object.__getattribute__(self, "_pipeline_name")
            db = object.__getattribute__(self, "_db")
            parent_store = object.__getattribute__(self, "_parent_store")
        except AttributeError:
            raise AttributeError(name) from None
        if name == pipeline_name:
            return self
        try:
            return db[name]
        except KeyError:
            if parent_store:
                return getattr(parent_store, name)
            raise AttributeError(name)

    def __delattr__(self, name: str) -> None:
        try:
            del self._db[name]
        except KeyError:
            raise AttributeError(name)

    @checks_arguments(name=text_check("the name of an item, a text"), default=unchecked("what is returned without it"))
    def get(self, name: str, default: Any) -> Any:
        """The item `name` (parent chain included), or `default` when there is none."""
        return getattr(self, name, default)

    @checks_arguments(field=text_check("the name of an item, a text"), default_value=unchecked("the item's value"))
    def set_default(self, field: str, default_value: Any) -> None:
        """Store `default_value` under `field` unless a read of `field` already succeeds."""
        try:
            getattr(self, field)
        except AttributeError:
            setattr(self, field, default_value)

    @checks_arguments(pipeline=unchecked("the pipeline whose store this is, as the pipeline gives itself"))
    def set_pipeline(self, pipeline) -> None:
        """Associate the store with `pipeline`: its lower-cased name then reads as the store."""
        self._pipeline_name = pipeline.name.lower()

    def __getstate__(self) -> dict:
        kept = {name: item for name, item in self._db.items() if name not in NO_PICKLE_ITEMS}
        return {"_db": kept, "_pipeline_name": self._pipeline_name, "_parent_store": self._parent_store}

    def __setstate__(self, state: dict) -> None:
        object.__getattribute__(self, "__dict__").update(state)


def _check_store(value, name) -> None:
    if not isinstance(value, Store):
        raise TypeError(f"The {name!r} argument must be a vaxo Store, to which reads fall back, or None. Got "
                        f"{type(value).__name__} instead.")
