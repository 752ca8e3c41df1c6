"""Suite-wide set-up: an in-memory database before vaxo is imported."""
import os

# Point the library at a private in-memory database before anything imports
# vaxo, so the suite never touches the user's database file.
os.environ["VAXO_DSN"] = "sqlite:///:memory:"

from pytest import fixture  # noqa: E402

from vaxo.db.models import get_session  # noqa: E402


@fixture()
def session():
    """The library's process-wide scoped session on the suite's in-memory database."""
    return get_session()
