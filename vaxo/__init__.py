"""vaxo: testing machine-learning models and the data they are trained and run on."""

__version__ = "1.6.2a2"

__all__ = []
