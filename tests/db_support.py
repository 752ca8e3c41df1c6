"""Private databases for the database tests.

``session_module_loader`` loads fresh copies of the session module under a
connection string and user data folder of the test's choosing, so load-time
behaviour can be checked and every test gets a database of its own, made the
way the library makes its own. ``fresh_session`` is the scoped session of a
new, migrated in-memory database.
"""
import importlib.util

import platformdirs
import pytest

import vaxo.db.models.session as library_session

_PROBE_NAME = "vaxo.db.models._session_probe"


@pytest.fixture()
def session_module_loader(monkeypatch, tmp_path):
    loaded = []

    def load(dsn=None, data_dir=None):
        """A fresh session module read with ``VAXO_DSN`` = ``dsn`` (None: unset)."""
        if dsn is None:
            monkeypatch.delenv("VAXO_DSN", raising=False)
        else:
            monkeypatch.setenv("VAXO_DSN", dsn)
        folder = str(data_dir if data_dir is not None else tmp_path / "user-data")
        monkeypatch.setattr(platformdirs, "user_data_dir", lambda **_: folder)
        spec = importlib.util.spec_from_file_location(_PROBE_NAME, library_session.__file__)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        loaded.append(module)
        return module

    yield load
    for module in loaded:
        if module._Session is not None:
            module._Session.remove()
        if module._engine is not None:
            module._engine.dispose()


@pytest.fixture()
def fresh_session(session_module_loader):
    return session_module_loader("sqlite:///:memory:").get_session()
