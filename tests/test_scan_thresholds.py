"""The `thresholds` of the metric and drift scans: an entry that names no metric or measure the scan
knows is most likely a typo, so the scan warns, naming the entry and listing the names it knows."""
import uuid
import warnings

import numpy as np
import pytest

import vaxo
from vaxo._validation import InputWarning

from vaxo.drift_measures import CONCEPT_DRIFT_MEASURES, DRIFT_MEASURES
from vaxo.metrics import ACCURACY_METRICS, BIAS_METRICS

from .test_snapshot_scans import PARAMS, _bias_dataset_of, _frame, _model


@pytest.fixture(scope="module")
def snapshot():
    dataset, comparison = _bias_dataset_of(_frame()), _bias_dataset_of(_frame(seed=8))
    project = vaxo.projects.open(f"Scan thresholds {uuid.uuid4()}")
    return project.snapshots.create(name="thresholds", dataset=dataset, comparison_dataset=comparison,
                                    model=_model(), bias_params=PARAMS)


def _names(registry):
    return ", ".join(repr(entry.__name__) for entry in registry)


ACCURACY, BIAS = _names(ACCURACY_METRICS), _names(BIAS_METRICS)
DRIFT, CONCEPT = _names(DRIFT_MEASURES), _names(CONCEPT_DRIFT_MEASURES)

TYPOS = [
    # scan, its other arguments, the misspelt name, the kind and the names it knows
    ("scan_accuracy_metrics", {}, "acuracy", "metric", ACCURACY),
    ("scan_accuracy_metrics_rca", {"metric_filter": ["accuracy"]}, "acuracy", "metric", ACCURACY),
    ("scan_bias_metrics", {"metric_filter": ["demographic_parity"]}, "demographic_parrity", "metric", BIAS),
    ("scan_bias_metrics_rca", {"metric_filter": ["demographic_parity"]}, "demographic_parrity", "metric", BIAS),
    # An accuracy metric means nothing to a bias scan.
    ("scan_bias_metrics", {"metric_filter": ["demographic_parity"]}, "accuracy", "metric", BIAS),
    ("scan_drift_metrics", {"drift_measures": ["psi"]}, "psy", "measure", DRIFT),
    ("scan_drift_metrics_rca", {"drift_measures": ["psi"], "features": ["x1"]}, "psy", "measure", DRIFT),
    ("scan_target_drift_metrics", {"drift_measures": ["psi"]}, "Psi", "measure", DRIFT),
    ("scan_target_drift_metrics_rca", {"drift_measures": ["psi"]}, "Psi", "measure", DRIFT),
    ("scan_concept_drift_metrics", {"concept_drift_measures": ["kl_divergence"]}, "kl_divergance", "measure",
     CONCEPT),
    ("scan_concept_drift_metrics_rca", {"concept_drift_measures": ["kl_divergence"], "features": ["x1"]},
     "kl_divergance", "measure", CONCEPT),
    # A drift measure's name means nothing to a concept-drift scan.
    ("scan_concept_drift_metrics", {"concept_drift_measures": ["kl_divergence"]}, "psi", "measure", CONCEPT),
]


@pytest.mark.parametrize("scan, arguments, typo, kind, known", TYPOS, ids=lambda case: str(case))
def test_a_thresholds_entry_that_names_nothing_the_scan_knows_warns(snapshot, scan, arguments, typo, kind, known):
    with pytest.warns(InputWarning) as warned:
        getattr(snapshot, scan)(thresholds={typo: (0.0, 0.5)}, **arguments)
    (warning,) = [w for w in warned if issubclass(w.category, InputWarning) and "'thresholds'" in str(w.message)]
    message = str(warning.message)
    assert f"names '{typo}', which is no {kind} that this scan knows" in message
    assert message.endswith(f"The {kind}s it knows are: {known}.")
    assert warning.filename == __file__  # it points at the caller's line


@pytest.mark.parametrize(
    "scan, arguments",
    [
        # Names the scan knows, though it does not compute them all this time: a configuration may hold
        # the intervals of every metric or measure, and the filter choose among them.
        ("scan_accuracy_metrics", {"thresholds": {"accuracy": (0.5, 1.0), "true_neg_rate": (0.0, 1.0)},
                                   "metric_filter": ["accuracy"]}),
        ("scan_drift_metrics", {"thresholds": {"psi": (0.0, 0.2), "jensen_shannon": (0.0, 0.1)},
                                "drift_measures": ["psi"]}),
        ("scan_target_drift_metrics", {"thresholds": None, "drift_measures": ["psi"]}),
    ],
)
def test_names_the_scan_knows_give_no_warning(snapshot, scan, arguments):
    with warnings.catch_warnings():
        warnings.simplefilter("error", InputWarning)
        getattr(snapshot, scan)(**arguments)


def test_bias_metrics_not_named_keep_the_default_interval(snapshot):
    _, _, summary = snapshot.scan_bias_metrics(thresholds=None, metric_filter=["demographic_parity"])
    assert summary["threshold"].tolist() == [(0.5, 1.0)]
    assert np.isfinite(summary["total_issues_tested"]).all()
