"""Event fixtures for the checks of the entry points that announce new datasets."""
import pytest

from vaxo.db.events import Events, register_handler


@pytest.fixture
def created():
    """The datasets announced with DATASET_CREATED while the check runs."""
    seen = []

    def handler(dataset):
        seen.append(dataset)

    register_handler(Events.DATASET_CREATED, handler)
    yield seen
    seen.clear()
