"""The event bus between the user-facing objects and record keeping.

Dispatch is synchronous, in the raising thread: every handler registered for the event
gets the event's arguments, then every global handler gets the event followed by them,
each group in the order of registration (registering a handler again keeps its place), so
that every process runs them alike. Per-event handlers are held weakly (a handler nothing
else refers to drops out); global handlers are held until removed. A handler's exception
reaches the raiser unchanged, and the handlers after it do not run.
"""
import weakref
from collections import defaultdict
from collections.abc import MutableSet
from enum import Enum
from typing import Callable, Iterator, MutableMapping

from vaxo._declarations import checks_arguments, of_kind

__all__ = ["handle_event", "register_handler", "Events", "add_global_handler", "remove_global_handler"]


class Events(Enum):
    """The event kinds; each value is the event's text."""

    PROJECT_CREATED = "project-created"
    PROJECT_UPDATED = "project-updated"
    PROJECT_KPIS_UPDATED = "project-kpis-updated"
    DB_RECORD_CREATED = "db-record-created"
    VALIDATE_PERMISSIONS_TO_RUN_PIPELINE = "validate-permissions-to-run-pipeline"
    SNAPSHOT_CREATED = "snapshot-created"
    SCAN_STARTED = "scan-started"
    SCAN_FINISHED = "scan-finished"
    SCAN_FAILED = "scan-failed"
    SUMMARY_CREATED = "summary-created"
    DATA_PROFILE_CREATED = "data-profile-created"
    DATASET_CREATED = "dataset-created"
    _TEST = "test-event"
    _TEST2 = "test-event-2"


class HandlerSet(MutableSet):
    """A set of handlers that iterates in the order they were added, over a snapshot of its members
    (a handler may register or drop handlers while it runs)."""

    def __init__(self, members: MutableMapping[Callable, None]):
        self._members = members  # handler -> None, in insertion order

    def add(self, handler: Callable) -> None:
        self._members.setdefault(handler, None)

    def discard(self, handler: Callable) -> None:
        self._members.pop(handler, None)

    def update(self, handlers) -> None:
        for handler in handlers:
            self.add(handler)

    def __contains__(self, handler) -> bool:
        try:
            return handler in self._members
        except TypeError:  # a value weak references cannot hold
            return False

    def __iter__(self) -> Iterator[Callable]:
        return iter(list(self._members))

    def __len__(self) -> int:
        return len(self._members)


def _weak_handler_set() -> HandlerSet:
    return HandlerSet(weakref.WeakKeyDictionary())


# event -> weakly held handlers; an event gets its set on first lookup
EVENT_HANDLERS = defaultdict(_weak_handler_set)
GLOBAL_HANDLERS = HandlerSet({})


@of_kind("instance", of=("Events",))
def _check_event(value, name) -> None:
    if not isinstance(value, Events):
        members = ", ".join(f"Events.{member.name}" for member in list(Events)[:3])
        raise TypeError(f"The {name!r} argument must be a member of vaxo.db.events.Events, such as {members}. Got "
                        f"{type(value).__name__} {value!r} instead.")


@of_kind("function")
def _check_handler(value, name) -> None:
    if not callable(value):
        raise TypeError(f"The {name!r} argument must be a function that takes the event's arguments. Got "
                        f"{type(value).__name__} {value!r} instead.")


@checks_arguments(event_type=_check_event, handler=_check_handler)
def register_handler(event_type, handler) -> None:
    """Subscribe `handler` to `event_type`; it stays subscribed while something else holds it."""
    EVENT_HANDLERS[event_type].add(handler)


@checks_arguments(handler=_check_handler)
def add_global_handler(handler) -> None:
    """Add a handler to be called for each event"""
    GLOBAL_HANDLERS.add(handler)


@checks_arguments(handler=_check_handler)
def remove_global_handler(handler) -> bool:
    """Remove a global handler"""
    try:
        GLOBAL_HANDLERS.remove(handler)
    except KeyError:
        return False
    return True


def handle_event(event, *args) -> None:
    """Call the handlers of `event` with `args`, then the global handlers with `event` and `args`."""
    for handler in EVENT_HANDLERS[event]:
        handler(*args)
    for handler in GLOBAL_HANDLERS:
        handler(event, *args)
