from sqlalchemy.orm import Session

from vaxo.db.migrate import get_applied_migrations, get_available_migrations
from vaxo.utils import _get_sample_data_path

migration_path = _get_sample_data_path("db/migrations")


def test_get_list_of_migrations():
    """We get a list of all migration scripts available"""
    names = {migration.name for migration in get_available_migrations(migration_path)}
    assert names
    assert "version2.sql" in names
    assert "version15.sql" in names


def test_get_applied_migrations(session: Session):
    """We can get a list of all migration scripts which have already been applied"""
    migrations = [m for m in get_available_migrations(migration_path) if not m.webapi]
    applied = get_applied_migrations(session, migrations, is_web=False)
    assert len(applied) == len(migrations)
    assert "version8.sql" in applied
