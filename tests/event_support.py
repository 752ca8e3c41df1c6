"""Event fixtures: lists of what the library announces on the event bus while a check runs."""
import pytest

from vaxo.db.events import Events, register_handler


@pytest.fixture
def announcements():
    """A function that starts watching an event and returns the list of its first arguments.

    The handlers stay subscribed until the check ends (the event bus holds them weakly).
    """
    handlers = []

    def watch(event):
        seen = []

        def handler(first, *_rest):
            seen.append(first)

        register_handler(event, handler)
        handlers.append(handler)
        return seen

    yield watch
    handlers.clear()


@pytest.fixture
def created(announcements):
    """The datasets announced with DATASET_CREATED while the check runs."""
    return announcements(Events.DATASET_CREATED)
