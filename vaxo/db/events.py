"""The event bus between the user-facing objects and record keeping.

Dispatch is synchronous, in the raising thread: every handler registered for the event
gets the event's arguments, then every global handler gets the event followed by them.
Per-event handlers are held weakly (a handler nothing else refers to drops out); global
handlers are held until removed. A handler's exception reaches the raiser unchanged.
"""
import weakref
from collections import defaultdict
from enum import Enum
from typing import Callable, Set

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


# event -> weakly held handlers; an event gets its set on first lookup
EVENT_HANDLERS = defaultdict(weakref.WeakSet)
GLOBAL_HANDLERS: Set[Callable] = set()


def register_handler(event_type, handler) -> None:
    """Subscribe `handler` to `event_type`; it stays subscribed while something else holds it."""
    EVENT_HANDLERS[event_type].add(handler)


def add_global_handler(handler) -> None:
    """Add a handler to be called for each event"""
    GLOBAL_HANDLERS.add(handler)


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
