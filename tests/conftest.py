"""Suite-wide set-up: an in-memory database before vaxo is imported."""
import os

# Point the library at a private in-memory database before anything imports
# vaxo, so the suite never touches the user's database file.
os.environ["VAXO_DSN"] = "sqlite:///:memory:"
