import gc
from typing import Any
from unittest.mock import Mock

import pytest

from vaxo.db.events import (
    EVENT_HANDLERS,
    GLOBAL_HANDLERS,
    Events,
    add_global_handler,
    handle_event,
    register_handler,
    remove_global_handler,
)


def test_register_event_handler():
    """We can register handlers for events and handle them"""
    _handler_called = False

    def handler():
        nonlocal _handler_called
        _handler_called = True

    register_handler(Events._TEST, handler)
    assert not _handler_called
    handle_event(Events._TEST)
    assert _handler_called


def test_event_handler_arguments():
    """Test events can be passed arguments"""
    handler_args = []

    def handler(*args: Any):
        handler_args.extend(args)

    register_handler(Events._TEST, handler)
    handle_event(Events._TEST, 1, 2, 3)
    assert handler_args == [1, 2, 3]


def test_add_global_handler():
    """Can add a global event handler"""
    handler = Mock()
    add_global_handler(handler)
    handle_event(Events._TEST, 1, 2, 3)
    handler.assert_called_with(Events._TEST, 1, 2, 3)


def test_remove_global_handler():
    """Can remove a global even handler"""
    handler = Mock()
    other_handler = Mock()
    add_global_handler(handler)
    add_global_handler(other_handler)
    handle_event(Events._TEST)
    assert remove_global_handler(handler) is True
    handle_event(Events._TEST2)
    handler.assert_called_once()
    assert other_handler.call_count == 2
    assert remove_global_handler(handler) is False


def test_per_event_handlers_run_before_global_handlers():
    calls = []

    def handler(*args):
        calls.append(("event", args))

    def global_handler(event, *args):
        calls.append(("global", event, args))

    register_handler(Events._TEST2, handler)
    add_global_handler(global_handler)
    handle_event(Events._TEST2, "a")
    assert calls == [("event", ("a",)), ("global", Events._TEST2, ("a",))]


def test_text_is_an_event_of_its_own():
    handler = Mock()
    global_handler = Mock()
    register_handler(Events.SCAN_STARTED, handler)
    add_global_handler(global_handler)
    handle_event("scan-started", 1)
    handler.assert_not_called()
    global_handler.assert_called_once_with("scan-started", 1)


def test_handlers_are_held_weakly():
    calls = []
    register_handler(Events._TEST, lambda: calls.append("lambda"))
    gc.collect()

    def kept():
        calls.append("kept")

    register_handler(Events._TEST, kept)
    register_handler(Events._TEST, kept)
    handle_event(Events._TEST)
    assert calls == ["kept"]
    del kept
    gc.collect()
    handle_event(Events._TEST)
    assert calls == ["kept"]


def test_handler_exception_stops_the_dispatch():
    global_handler = Mock()
    add_global_handler(global_handler)

    def failing():
        raise RuntimeError("handler failed")

    register_handler(Events._TEST2, failing)
    try:
        with pytest.raises(RuntimeError, match="handler failed"):
            handle_event(Events._TEST2)
        global_handler.assert_not_called()
    finally:
        EVENT_HANDLERS[Events._TEST2].discard(failing)


class _SlottedHandler:
    __slots__ = ()

    def __call__(self, *args):
        pass


def test_handler_that_cannot_be_held_weakly_is_refused():
    with pytest.raises(TypeError):
        register_handler(Events._TEST, _SlottedHandler())


def test_global_handlers_are_held_strongly():
    calls = []
    add_global_handler(lambda event, *args: calls.append(event))
    gc.collect()
    handle_event(Events._TEST2)
    assert calls == [Events._TEST2]
    assert len(GLOBAL_HANDLERS) >= 1


def test_events_values_and_lookup():
    assert [event.value for event in Events][-2:] == ["test-event", "test-event-2"]
    assert len(Events) == 14
    assert Events("scan-failed") is Events.SCAN_FAILED
    assert Events("scan-started") is Events.SCAN_STARTED
    assert Events["DATASET_CREATED"].value == "dataset-created"
    assert Events.SCAN_STARTED != "scan-started"


def test_handlers_run_in_the_order_of_registration():
    calls = []
    handlers = [lambda number=number: calls.append(number) for number in range(12)]
    global_handlers = [lambda event, number=number: calls.append(-number) for number in range(1, 7)]
    for handler in handlers:
        register_handler(Events._TEST2, handler)
    register_handler(Events._TEST2, handlers[0])  # registering again keeps the first place
    for handler in global_handlers:
        add_global_handler(handler)
    try:
        handle_event(Events._TEST2)
    finally:
        for handler in handlers:
            EVENT_HANDLERS[Events._TEST2].discard(handler)
    assert calls == list(range(12)) + [-number for number in range(1, 7)]
