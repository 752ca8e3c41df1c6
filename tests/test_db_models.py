from sqlalchemy.orm import Session

from vaxo.db.models import Config, User


def test_default_user(session: Session):
    """We can fetch the default/current user"""
    user = User.get_current_user(session)
    assert user is not None, "Expected a current user!"
    assert user.username, "Expected current user to have a username!"


def test_one_default_user(session: Session):
    """When we get the default user, it's the same one each time"""
    first = User.get_current_user(session)
    first.test_attr = "test"
    second = User.get_current_user(session)
    assert first == second


def test_get_config_value(session: Session):
    """Can get a configuration item"""
    session.add(Config(key="test", value="value"))
    session.commit()
    assert Config.get(session, "test") == "value"


def test_get_config_no_value(session: Session):
    """Get None if a configuration item is missing"""
    assert Config.get(session, "missing-key") is None


def test_create_config(session: Session):
    """Create a configuration item"""
    Config.set(session, "session-set", "session-value")
    record = session.get(Config, "session-set")
    assert record is not None
    assert record.key == "session-set"
    assert record.value == "session-value"


def test_update_config(session: Session):
    """Update a configuration item"""
    Config.set(session, "test-update", "original-value")
    Config.set(session, "test-update", "new-value")
    assert Config.get(session, "test-update") == "new-value"
