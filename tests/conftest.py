"""Suite-wide set-up: an in-memory database before vaxo is imported."""
import os

# Point the library at a private in-memory database before anything imports
# vaxo, so the suite never touches the user's database file.
os.environ["VAXO_DSN"] = "sqlite:///:memory:"

import pytest  # noqa: E402 - after the database is pointed at memory


@pytest.fixture(autouse=True)
def _restore_measure_registries():
    """Undo what a check registers in the metric, measure and handler registries."""
    from vaxo import calculation_handlers, drift_measures, measures, metrics

    registries = [
        metrics.ACCURACY_METRICS,
        metrics.BIAS_METRICS,
        measures.CORRELATION_MEASURES,
        drift_measures.DRIFT_MEASURES,
        drift_measures.CONCEPT_DRIFT_MEASURES,
    ]
    saved = [list(registry) for registry in registries]
    generic = calculation_handlers.GENERIC_CALCULATION_HANDLERS
    saved_generic = {name: dict(handlers) for name, handlers in generic.items()}
    histogram = calculation_handlers.HISTOGRAM_CALCULATION_HANDLERS
    saved_histogram = dict(histogram)
    yield
    for registry, entries in zip(registries, saved):
        registry[:] = entries
    generic.clear()
    generic.update(saved_generic)
    histogram.clear()
    histogram.update(saved_histogram)
