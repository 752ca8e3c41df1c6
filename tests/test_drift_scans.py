"""Checks of the snapshot's feature, target and concept drift scans on the user's road.

A drift scan chooses its measures by name, falls back to the snapshot's significant features, announces
itself, runs its pipeline and returns three frames; the record keeping stores the scan with its findings
and arguments. The last checks find the sample's planted drift and recompute, with NumPy, pandas and SciPy,
the figures that the suite's drift configuration ("drift-config-rca.json") relies on.
"""
import contextlib
import json
import re
import uuid
import warnings

import numpy as np
import pandas as pd
import pytest
from scipy.spatial.distance import jensenshannon
from scipy.stats import ks_2samp

import vaxo
from vaxo import InputWarning, SimpleDatasetBuilder
from vaxo.algorithms import _split_engine
from vaxo.datasets import DataBackend
from vaxo.db.events import Events
from vaxo.db.models import Scan as ScanRecord, ScanStatus
from vaxo.drift_measures import (
    DRIFT_MEASURES,
    KS_SWITCHED_WARNING,
    drift_measure,
    jensen_shannon,
    kolmogorov_smirnov,
    psi,
)

from .test_drift_kernels import _breakpoints_reference
from .test_scans import adult_data, test_data_dir  # noqa: F401 - fixtures used by name
from .test_snapshot_scans import events  # noqa: F401 - fixture used by name


def _frames(rows=500, seed=12):
    rng = np.random.default_rng(seed)
    base = pd.DataFrame({"age": rng.normal(40, 10, rows), "hours": rng.normal(40, 5, rows),
                         "colour": rng.integers(0, 3, rows)})
    base["target"] = (base["age"] + rng.normal(0, 10, rows) > 40).astype(int)
    comparison = base.copy()
    comparison["hours"] = comparison["hours"] + 10
    return base, comparison


def _snapshot(comparison=True, **params):
    datasets = [SimpleDatasetBuilder.dataset(frame, label="target", cat_col=["colour", "target"],
                                             register_creation=False) for frame in _frames()]
    project = vaxo.projects.open(f"Drift scans {uuid.uuid4()}")
    return project.snapshots.create(name="drifting", dataset=datasets[0], model=None,
                                    comparison_dataset=datasets[1] if comparison else None, **params)


def _scans_of(session, snapshot):
    return session.query(ScanRecord).filter_by(snapshot_id=snapshot.id).all()


def _pipeline_of(events):
    """The one pipeline the finished scan handed to SCAN_FINISHED, and the scan's name."""
    (finished,) = [args for event, args in events if event == Events.SCAN_FINISHED]
    _, _, pipelines, scan_function = finished
    (pipeline,) = pipelines
    return pipeline, scan_function


@pytest.mark.parametrize(
    "names, chosen",
    [(["psi"], ["psi"]), (["psi", "psi"], ["psi"]), (["jensen_shannon", "psi"], ["psi", "jensen_shannon"]),
     (["psi", "unregistered"], ["psi"])],
)
def test_measures_are_chosen_by_name_in_registry_order(names, chosen, events):
    unknown = set(names) - {measure.__name__ for measure in DRIFT_MEASURES}
    warned = pytest.warns(InputWarning, match="names 'unregistered', which is no measure") if unknown else (
        contextlib.nullcontext())
    with warned:
        _snapshot().scan_drift_metrics(drift_measures=names)
    pipeline, scan_function = _pipeline_of(events)
    assert [measure.__name__ for measure in pipeline.drift_measures] == chosen
    assert scan_function == "scan_drift_metrics"


def test_without_names_every_registered_measure_is_used(events):
    @drift_measure
    def mean_shift(expected_dist, new_dist):
        return abs(np.mean(new_dist) - np.mean(expected_dist))

    try:
        for names in (None, []):
            events.clear()
            _, issues, _ = _snapshot().scan_drift_metrics(drift_measures=names)
            pipeline, _ = _pipeline_of(events)
            assert pipeline.drift_measures is DRIFT_MEASURES
            assert pipeline.store.drift_measures["hours"]["mean_shift"] == pytest.approx(10.0)
    finally:
        DRIFT_MEASURES.remove(mean_shift)


def test_features_default_to_the_significant_ones(events):
    snapshot = _snapshot()
    snapshot.significant_features = ["hours"]
    _, issues, summary = snapshot.scan_drift_metrics(drift_measures=["psi"])
    pipeline, _ = _pipeline_of(events)
    assert pipeline.features is snapshot.significant_features
    assert list(pipeline.store.drift_measures) == ["hours"]
    assert issues["feature"].tolist() == ["hours"] and summary["total_issues_tested"].tolist() == [1]
    events.clear()
    snapshot.scan_drift_metrics(drift_measures=["psi"], features=["age"])
    assert list(_pipeline_of(events)[0].store.drift_measures) == ["age"]
    events.clear()
    _snapshot().scan_drift_metrics(drift_measures=["psi"])
    assert list(_pipeline_of(events)[0].store.drift_measures) == ["age", "hours", "colour"]


def test_thresholds_and_flags(events):
    snapshot = _snapshot()
    _, issues, summary = snapshot.scan_drift_metrics(drift_measures=["psi", "jensen_shannon"])
    assert [(i.feature, i.measure.__name__, i.name) for i in issues.itertuples()] == [
        ("hours", "psi", "feature_drift_above_threshold"), ("hours", "jensen_shannon", "feature_drift_above_threshold")]
    assert summary["name"].tolist() == ["feature_drift_above_threshold"] * 2
    assert summary["threshold"].tolist() == [(0.0, 0.2)] * 2
    values = _pipeline_of(events)[0].store.drift_measures
    # A lower bound of the JSON form (a list) that "age" falls short of and "hours" passes.
    lookup = {"psi": [(values["age"]["psi"] + values["hours"]["psi"]) / 2, values["hours"]["psi"]]}
    _, issues, summary = snapshot.scan_drift_metrics(drift_measures=["psi"], thresholds=lookup,
                                                     ignore_lower_threshold=False, ignore_upper_threshold=True,
                                                     features=["hours", "age"])
    assert [(i.feature, i.name) for i in issues.itertuples()] == [("age", "feature_drift_below_threshold")]
    assert summary["name"].tolist() == ["feature_drift_below_threshold"]
    assert summary["threshold"].tolist() == [lookup["psi"]]


def test_further_keywords_reach_the_pipeline(events):
    snapshot = _snapshot()
    snapshot.scan_drift_metrics(drift_measures=["psi"], number_of_bins=20)
    assert _pipeline_of(events)[0].number_of_bins == 20
    with pytest.raises(TypeError, match="threshold_lower"):
        snapshot.scan_drift_metrics(threshold_lower=0.3)


def _binned_psi(expected, new, edges):
    """The population stability index of the two samples' shares of NumPy's histogram over the edges."""
    return _psi_reference(*(np.histogram(sample, edges)[0] / len(sample) for sample in (expected, new)))


def test_a_number_of_bins_cuts_each_continuous_feature_into_that_many(events):
    base, comparison = _frames()
    snapshot = _snapshot()
    found = {}
    for bins in (None, 3, 40):
        events.clear()
        snapshot.scan_drift_metrics(drift_measures=["psi"], features=["hours"],
                                    **({} if bins is None else {"number_of_bins": bins}))
        found[bins] = _pipeline_of(events)[0].store.drift_measures["hours"]["psi"]
    for bins in (3, 40):
        edges = np.histogram_bin_edges(pd.concat([base["hours"], comparison["hours"]]), bins)
        assert found[bins] == pytest.approx(_binned_psi(base["hours"], comparison["hours"], edges), rel=1e-9)
    assert len({found[None], found[3], found[40]}) == 3


def test_target_drift_is_measured_at_the_breakpoints_given(events):
    frames = [frame.assign(score=frame["hours"] / 10).drop(columns="target") for frame in _frames()]
    datasets = [SimpleDatasetBuilder.dataset(frame, label="score", cat_col=["colour"], register_creation=False)
                for frame in frames]
    snapshot = vaxo.projects.open(f"Target edges {uuid.uuid4()}").snapshots.create(
        name="edges", dataset=datasets[0], comparison_dataset=datasets[1], model=None)
    found = {}
    for edges in (None, [2.0, 4.5, 7.0], [2.0, 4.0, 5.0, 6.0, 7.0]):
        events.clear()
        snapshot.scan_target_drift_metrics(None, drift_measures=["psi"],
                                           **({} if edges is None else {"breakpoints": edges}))
        found[None if edges is None else len(edges)] = _pipeline_of(events)[0].store.target_drift_measure_values["psi"]
    for edges in ([2.0, 4.5, 7.0], [2.0, 4.0, 5.0, 6.0, 7.0]):
        assert found[len(edges)] == pytest.approx(_binned_psi(frames[0]["score"], frames[1]["score"], edges),
                                                  rel=1e-12)
    assert len(set(found.values())) == 3


DRIFT_MEASURE_NAMES = "'psi', 'jensen_shannon', 'kolmogorov_smirnov'"
CONCEPT_MEASURE_NAMES = "'earth_mover_distance', 'jensen_shannon_distance', 'kl_divergence'"
NO_MEASURE = ("The '{}' argument names {}, none of which is a measure that this scan knows, so it would measure "
              "nothing. The measures it knows are: {}.")
BOTH_SIDES = ("The 'ignore_lower_threshold' and 'ignore_upper_threshold' arguments are both True, so the scan would "
              "test no bound and report no issue. Leave the side to test False, such as ignore_lower_threshold=False "
              "to report values below the lower bounds.")
NO_SHARED = ("The comparison dataset has none of the features 'age', 'hours', 'colour' of the dataset it is compared "
             "with, so there is no feature to compare.")
BINS = ("The 'number_of_bins' argument must be a whole number of at least 1 and at most 1,000,000 (the bins of each "
        "continuous feature). Got {} instead.")
DEPTH = ("The 'max_depth' argument must be a whole number of at least 1, the depth to which the trees grow, such as 5. "
         "Got {} instead.")
SETS_ITSELF = "Snapshot.{}() got the keyword argument {!r}, which it sets itself."


def _disjoint_snapshot():
    """A snapshot whose comparison dataset holds the same target, but none of the dataset's features."""
    base, comparison = _frames()
    comparison = comparison.drop(columns="colour").rename(columns={"age": "years", "hours": "shift"})
    datasets = [SimpleDatasetBuilder.dataset(frame, label="target", cat_col=["target"], register_creation=False)
                for frame in (base, comparison)]
    project = vaxo.projects.open(f"Drift scans {uuid.uuid4()}")
    return project.snapshots.create(name="apart", dataset=datasets[0], model=None, comparison_dataset=datasets[1])


@pytest.mark.parametrize(
    "scan, arguments, error, message",
    [
        ("scan_drift_metrics", {"drift_measures": ["unknown"]}, ValueError,
         NO_MEASURE.format("drift_measures", "'unknown'", DRIFT_MEASURE_NAMES)),
        ("scan_drift_metrics", {"features": ["incme"]}, ValueError,
         "The 'features' argument names 'incme', none of which is a feature of both datasets, so scan_drift_metrics "
         "would compare nothing. The features of both datasets are: 'age', 'hours', 'colour'."),
        ("scan_drift_metrics_rca", {"features": ["Age", "hour"]}, ValueError,
         "The 'features' argument names 'Age', 'hour', none of which is a feature of both datasets, so "
         "scan_drift_metrics_rca would compare nothing. The features of both datasets are: 'age', 'hours', 'colour'."),
        ("scan_drift_metrics", {"ignore_lower_threshold": True, "ignore_upper_threshold": True}, ValueError,
         BOTH_SIDES),
        ("scan_drift_metrics", {"ignore_lower_threshold": "no"}, TypeError,
         "The 'ignore_lower_threshold' argument must be True or False. Got the text 'no' instead."),
        ("scan_target_drift_metrics", {"thresholds": None, "ignore_upper_threshold": 0}, TypeError,
         "The 'ignore_upper_threshold' argument must be True or False. Got int 0 instead."),
        ("scan_target_drift_metrics", {"thresholds": None, "drift_measures": ["unknown"]}, ValueError,
         NO_MEASURE.format("drift_measures", "'unknown'", DRIFT_MEASURE_NAMES)),
        ("scan_target_drift_metrics_rca", {"drift_measures": ["PSI"]}, ValueError,
         NO_MEASURE.format("drift_measures", "'PSI'", DRIFT_MEASURE_NAMES)),
        ("scan_concept_drift_metrics", {"thresholds": None, "concept_drift_measures": ["psi"]}, ValueError,
         NO_MEASURE.format("concept_drift_measures", "'psi'", CONCEPT_MEASURE_NAMES)),
        ("scan_concept_drift_metrics", {"thresholds": None, "number_of_bins": 0}, ValueError, BINS.format("0")),
        ("scan_concept_drift_metrics", {"thresholds": None, "number_of_bins": 2.5}, ValueError, BINS.format("2.5")),
        ("scan_concept_drift_metrics", {"thresholds": None, "number_of_bins": 10**30}, ValueError,
         BINS.format(10**30)),
        ("scan_drift_metrics", {"number_of_bins": 0}, ValueError, BINS.format("0")),
        ("scan_drift_metrics", {"number_of_bins": "3"}, TypeError, BINS.format("'3'")),
        ("scan_drift_metrics", {"number_of_bins": 10**30}, ValueError, BINS.format(10**30)),
        ("scan_target_drift_metrics", {"thresholds": None, "number_of_bins": 2.5}, ValueError, BINS.format("2.5")),
        ("scan_target_drift_metrics", {"thresholds": None, "breakpoints": [1]}, ValueError,
         "The 'breakpoints' argument must hold at least two bin edges (the edges of one bin), such as [0, 10, 20]. "
         "Got [1] instead."),
        ("scan_target_drift_metrics", {"thresholds": None, "breakpoints": [0, 2, 1]}, ValueError,
         "The 'breakpoints' argument must hold bin edges in increasing order, such as [0, 10, 20]. Got edge 1, 2.0, "
         "above edge 2, 1.0."),
        ("scan_target_drift_metrics", {"thresholds": None, "is_categorical": True}, TypeError,
         SETS_ITSELF.format("scan_target_drift_metrics", "is_categorical")),
        ("scan_target_drift_metrics", {"thresholds": None, "new_dist": [1, 2]}, TypeError,
         SETS_ITSELF.format("scan_target_drift_metrics", "new_dist")),
        ("scan_target_drift_metrics", {"thresholds": None, "bins": 3}, TypeError,
         "Snapshot.scan_target_drift_metrics() got an unexpected keyword argument 'bins'"),
        ("scan_drift_metrics_rca", {"breakpoints": [0, 1]}, TypeError,
         SETS_ITSELF.format("scan_drift_metrics_rca", "breakpoints")),
        ("scan_drift_metrics_rca", {"max_depth": "3"}, TypeError, DEPTH.format("'3'")),
        ("scan_drift_metrics_rca", {"max_depth": -1}, ValueError, DEPTH.format("-1")),
        ("scan_drift_metrics_rca", {"max_depth": 0}, ValueError, DEPTH.format("0")),
        ("scan_concept_drift_metrics_rca", {"max_depth": 2.5}, ValueError, DEPTH.format("2.5")),
        ("scan_concept_drift_metrics_rca", {"number_of_bins": 0}, ValueError, BINS.format("0")),
        ("scan_concept_drift_metrics_rca", {"number_of_bins": "5"}, TypeError, BINS.format("'5'")),
        ("scan_concept_drift_metrics_rca", {"concept_drift_measures": ["psi"]}, ValueError,
         NO_MEASURE.format("concept_drift_measures", "'psi'", CONCEPT_MEASURE_NAMES)),
        ("scan_concept_drift_metrics_rca", {"ignore_lower_threshold": True, "ignore_upper_threshold": True},
         ValueError, BOTH_SIDES),
        ("scan_concept_drift_metrics_rca", {"threshold_lower": 0.1}, TypeError,
         "Snapshot.scan_concept_drift_metrics_rca() got an unexpected keyword argument 'threshold_lower'"),
        ("scan_drift_metrics", {"threshold_lower": 0.1}, TypeError,
         "Snapshot.scan_drift_metrics() got an unexpected keyword argument 'threshold_lower'"),
        ("scan_drift_metrics_rca", {"min_segment_size": 5}, TypeError,
         "Snapshot.scan_drift_metrics_rca() got an unexpected keyword argument 'min_segment_size'"),
        # a comparison dataset that shares no feature with the dataset
        ("scan_drift_metrics", {"apart": True}, ValueError, NO_SHARED),
        ("scan_drift_metrics_rca", {"apart": True}, ValueError, NO_SHARED),
        ("scan_target_drift_metrics_rca", {"apart": True}, ValueError, NO_SHARED),
        ("scan_concept_drift_metrics", {"apart": True, "thresholds": None}, ValueError, NO_SHARED),
        ("scan_concept_drift_metrics_rca", {"apart": True}, ValueError, NO_SHARED),
    ],
)
def test_argument_mistakes_of_the_drift_scans_are_refused_before_the_scan_starts(session, events, scan, arguments,
                                                                                  error, message):
    snapshot = _disjoint_snapshot() if arguments.pop("apart", False) else _snapshot()
    events.clear()
    with pytest.raises(error) as refused:
        getattr(snapshot, scan)(**arguments)
    assert str(refused.value) == message
    assert events == [] and _scans_of(session, snapshot) == []


_INFINITE_SCANS = [("scan_drift_metrics", {}), ("scan_drift_metrics_rca", {}),
                   ("scan_target_drift_metrics", {"thresholds": None}), ("scan_target_drift_metrics_rca", {}),
                   ("scan_concept_drift_metrics", {"thresholds": None}), ("scan_concept_drift_metrics_rca", {})]
# The largest float, a number that stands for none: the drift scans bin by the spread, which it makes infinite.
LARGEST = np.finfo(np.float64).max


@pytest.mark.parametrize("scan, arguments", _INFINITE_SCANS, ids=[scan for scan, _ in _INFINITE_SCANS])
@pytest.mark.parametrize(
    "column, value, side",
    [("age", np.inf, 0), ("age", -np.inf, 1), ("hours", -np.inf, 0), ("score", np.inf, 1), ("age", LARGEST, 1),
     ("score", -LARGEST, 0)],
    ids=["+inf in the base", "-inf in the comparison", "-inf in another feature", "+inf in the target",
         "the largest float in a feature", "the largest negative float in the target"],
)
@pytest.mark.filterwarnings("ignore:invalid value encountered:RuntimeWarning")  # pandas' spread of inf
@pytest.mark.filterwarnings("ignore:overflow encountered:RuntimeWarning")  # the spread of the largest float
def test_values_the_drift_bins_cannot_hold_are_refused_naming_the_column(scan, arguments, column, value, side,
                                                                          events):
    frames = list(_frames())
    for frame in frames:
        frame["score"] = frame["age"] / 10  # a continuous target, binned by the concept-drift measures
    frames[side].loc[7, column] = value
    datasets = [SimpleDatasetBuilder.dataset(frame.drop(columns="target"), label="score", cat_col=["colour"],
                                             register_creation=False) for frame in frames]
    snapshot = vaxo.projects.open(f"Infinite {uuid.uuid4()}").snapshots.create(
        name="inf", dataset=datasets[0], comparison_dataset=datasets[1], model=None)
    binned = "target" in scan or "concept" in scan if column == "score" else "target" not in scan
    if not binned or (np.isfinite(value) and "concept" in scan):  # quantile bins hold the largest float
        getattr(snapshot, scan)(**arguments)
        return
    events.clear()
    with pytest.raises(ValueError) as refused:
        getattr(snapshot, scan)(**arguments)
    spread = "nan" if np.isinf(value) else "inf"
    assert str(refused.value).startswith(
        f"The drift of the column '{column}' cannot be binned: its values in both datasets need a finite range "
        f"and spread. Got a standard deviation of {spread}, ")
    assert str(refused.value).endswith("Replace infinite values, and numbers that stand for none such as the largest "
                                       "float, by missing values before building the datasets.")
    assert events == []  # refused before the scan started


# Every dtype that holds an infinity; those of float64's width hold the largest float too.
_FLOAT_DTYPES = ["float64", "float32", "float16", "Float64", "float64[pyarrow]", "float32[pyarrow]"]
_WIDEST_FLOATS = {"float64", "Float64", "float64[pyarrow]"}


def _binned_columns(scan):
    """The continuous columns of _unbinnable_frames that the scan bins: the feature drift scans their
    features, the target drift scans the target, the concept-drift scans both."""
    if "concept" in scan:
        return ["age", "score"]
    return ["score"] if "target" in scan else ["age"]


def _unbinnable_cases():
    """(scan, arguments, dtype, column, value, side): every drift scan, every dtype that holds an
    infinity, each column the scan bins with +inf in the base and -inf in the comparison dataset, and
    the largest float where the dtype holds it and the scan bins by the spread (not at quantiles)."""
    cases = []
    for scan, arguments in _INFINITE_SCANS:
        for dtype in _FLOAT_DTYPES:
            for column in _binned_columns(scan):
                values = [(np.inf, 0), (-np.inf, 1)]
                if dtype in _WIDEST_FLOATS and "concept" not in scan:
                    values.append((LARGEST, 1))
                cases.extend((scan, arguments, dtype, column, value, side) for value, side in values)
    return cases


def _unbinnable_frames(dtype, column, value, side):
    """_frames with a continuous target "score", every continuous column of ``dtype``, and ``value`` in
    row 7 of ``column`` in the base (``side`` 0) or the comparison frame (1)."""
    frames = list(_frames())
    for frame in frames:
        frame["score"] = frame["age"] / 10
    frames[side].loc[7, column] = value
    return [frame.drop(columns="target").astype({name: dtype for name in ("age", "hours", "score")})
            for frame in frames]


def _unbinnable_message(frames, column, value):
    """The refusal's text, its figures worked out with NumPy from the column's values in both frames."""
    values = np.concatenate([frame[column].to_numpy(dtype=np.float64) for frame in frames])
    spread = "nan" if np.isinf(value) else "inf"
    return (f"The drift of the column '{column}' cannot be binned: its values in both datasets need a finite range "
            f"and spread. Got a standard deviation of {spread}, a minimum of {np.min(values)} and a maximum of "
            f"{np.max(values)}. Replace infinite values, and numbers that stand for none such as the largest float, "
            "by missing values before building the datasets.")


def _refused_before_the_start(scan, arguments, frames, events):
    datasets = [SimpleDatasetBuilder.dataset(frame, label="score", cat_col=["colour"], register_creation=False)
                for frame in frames]
    snapshot = vaxo.projects.open(f"Unbinnable {uuid.uuid4()}").snapshots.create(
        name="unbinnable", dataset=datasets[0], comparison_dataset=datasets[1], model=None)
    events.clear()
    with pytest.raises(ValueError) as refused:
        getattr(snapshot, scan)(**arguments)
    assert events == []  # refused before the scan started
    return str(refused.value)


@pytest.mark.parametrize("scan, arguments, dtype, column, value, side", _unbinnable_cases(),
                         ids=[f"{case[0]}-{case[2]}-{case[3]}-{case[4]}-{('base', 'comparison')[case[5]]}"
                              for case in _unbinnable_cases()])
@pytest.mark.filterwarnings("ignore:invalid value encountered:RuntimeWarning")  # the spread of inf
@pytest.mark.filterwarnings("ignore:overflow encountered:RuntimeWarning")  # the spread of the largest float
def test_every_float_dtype_meets_the_same_refusal_of_unbinnable_values_in_every_drift_scan(
        scan, arguments, dtype, column, value, side, events):
    frames = _unbinnable_frames(dtype, column, value, side)
    assert _refused_before_the_start(scan, arguments, frames, events) == _unbinnable_message(frames, column, value)


@pytest.mark.parametrize("scan, arguments", [entry for entry in _INFINITE_SCANS if "concept" not in entry[0]],
                         ids=[scan for scan, _ in _INFINITE_SCANS if "concept" not in scan])
@pytest.mark.parametrize("measure", ["psi", "jensen_shannon", "kolmogorov_smirnov", "mean_shift"])
@pytest.mark.parametrize("value", [np.inf, LARGEST])
@pytest.mark.filterwarnings("ignore:invalid value encountered:RuntimeWarning")  # the spread of inf
@pytest.mark.filterwarnings("ignore:overflow encountered:RuntimeWarning")  # the spread of the largest float
def test_each_drift_measure_meets_the_same_refusal_of_unbinnable_values(scan, arguments, measure, value, events):
    # The built-in measures take the compiled summaries in the feature drift scan, a measure of the user's
    # its own path: the refusal comes before either.
    @drift_measure
    def mean_shift(expected_dist, new_dist):
        return abs(np.mean(new_dist) - np.mean(expected_dist))

    column = _binned_columns(scan)[0]
    frames = _unbinnable_frames("float64", column, value, 1)
    refusal = _refused_before_the_start(scan, {**arguments, "drift_measures": [measure]}, frames, events)
    assert refusal == _unbinnable_message(frames, column, value)


def test_drift_scans_without_a_comparison_dataset_are_refused(session, events):
    snapshot = _snapshot(comparison=False)
    hint = "Give the snapshot a comparison dataset when you create it"
    for scan in (snapshot.scan_drift_metrics, snapshot.scan_target_drift_metrics):
        with pytest.raises(ValueError, match=f"as it has no comparison dataset to compare its dataset with. {hint}"):
            scan(thresholds=None)
    for scan in (lambda: snapshot.scan_concept_drift_metrics(None), snapshot.scan_concept_drift_metrics_rca):
        with pytest.raises(ValueError) as refused:
            scan()
        assert str(refused.value).startswith(
            "Unable to run RCA on concept drift scan on a snapshot  that does not have two datasets. " + hint)
    stored = snapshot.project.snapshots.get_by_id(snapshot.id)  # read back: no datasets
    with pytest.raises(ValueError, match="^The snapshot 'drifting' was read back with get_by_id"):
        stored.scan_drift_metrics()
    assert [event for event, _ in events].count(Events.SCAN_STARTED) == 0


def test_concept_drift_scan_checks_the_backend_first(events):
    class SparkData:
        data_backend = DataBackend.SPARK

    snapshot = _snapshot(comparison=False)
    snapshot.dataset = SparkData()
    for scan in ("scan_concept_drift_metrics", "scan_concept_drift_metrics_rca"):
        with pytest.raises(NotImplementedError) as refused:
            getattr(snapshot, scan)(None)
        assert str(refused.value) == f"{scan} not implemented for DataBackend.SPARK backend."
    assert events == []


@pytest.mark.parametrize("scan", ["scan_target_drift_metrics", "scan_concept_drift_metrics"])
def test_scans_without_thresholds_fail_before_they_start(scan, events):
    with pytest.raises(TypeError, match="thresholds"):
        getattr(_snapshot(), scan)()
    assert events == []


@pytest.mark.parametrize(
    "scan, arguments, kind, issue",
    [
        ("scan_drift_metrics", {"drift_measures": ["psi"]}, "DRIFT METRICS", "feature_drift_above_threshold"),
        ("scan_target_drift_metrics", {"thresholds": {"kolmogorov_smirnov": (0.0, 0.5)}}, "DRIFT METRICS",
         "target_drift_above_threshold"),
        ("scan_concept_drift_metrics", {"thresholds": {"kl_divergence": (0.0, 0.0)},
                                        "concept_drift_measures": ["kl_divergence"]},
         "CONCEPT DRIFT METRICS", "concept_drift_above_threshold"),
    ],
)
def test_scans_are_stored_with_their_kind_findings_and_arguments(session, events, scan, arguments, kind, issue):
    snapshot = _snapshot()
    segments, issues, summary = getattr(snapshot, scan)(**arguments)
    assert segments["name"].tolist() == ["all"] and segments["is_global"].tolist() == [True]
    assert segments["number_of_samples"].tolist() == [500]
    assert set(issues["name"]) == {issue}
    pipeline, scan_function = _pipeline_of(events)
    assert scan_function == scan
    (record,) = _scans_of(session, snapshot)
    assert record.type.name == kind and record.status == ScanStatus.COMPLETED
    assert sorted(stored.issue for stored in record.issues) == sorted(issues["name"])
    recorded = record.config.config[scan]
    assert recorded["issue_storage_limit"] == 10000 and recorded["ignore_lower_threshold"] is True
    assert json.loads(json.dumps(recorded))["thresholds"] == json.loads(json.dumps(arguments.get("thresholds")))


def test_concept_drift_scan_hands_over_its_bins(events):
    snapshot = _snapshot()
    snapshot.scan_concept_drift_metrics(None)
    assert _pipeline_of(events)[0].number_of_bins == 10
    events.clear()
    snapshot.scan_concept_drift_metrics(None, number_of_bins=4, issue_storage_limit=2)
    pipeline, _ = _pipeline_of(events)
    assert pipeline.number_of_bins == 4 and pipeline.issue_storage_limit == 2


def test_concept_drift_rca_scan_is_stored_with_its_segments_and_their_parents(session, events):
    snapshot = _snapshot(significant_features=["hours", "colour"])
    segments, issues, summary = snapshot.scan_concept_drift_metrics_rca(
        thresholds={"kl_divergence": (0.0, 0.05)}, concept_drift_measures=["jensen_shannon_distance", "kl_divergence"],
        minimum_segment_size=20, find_most_granular=True, max_tree_depth=2)
    pipeline, scan_function = _pipeline_of(events)
    assert scan_function == "scan_concept_drift_metrics_rca"
    (step,) = pipeline.steps
    assert step.features == ["hours", "colour"] and step.threshold_interval == (0.0, 0.2)
    assert [m.__name__ for m in step.measures_list] == ["jensen_shannon_distance", "kl_divergence"]
    # The shifted hours leave P(target | hours bin) different in every segment.
    assert set(issues["feature"]) == {"hours"} and set(issues["name"]) == {"concept_drift_RCA_above_threshold"}
    assert summary["threshold"].tolist() == [(0.0, 0.2), (0.0, 0.05)]
    assert max(rule.count(" and ") + 1 for rule in segments["raw_business_rule"] if rule) == 2
    (record,) = _scans_of(session, snapshot)
    assert record.type.name == "CONCEPT DRIFT METRICS RCA" and record.status == ScanStatus.COMPLETED
    assert len(record.issues) == len(issues)
    stored = {segment.business_rule: segment for segment in record.segments}
    assert set(stored) == set(segments["business_rule"])
    raw_to_rule = dict(zip(segments["raw_business_rule"], segments["business_rule"]))
    for row in segments.itertuples():
        parent = stored[row.business_rule].parent
        if row.business_rule == "all":
            assert parent is None
        else:
            assert parent.business_rule == raw_to_rule[row.parent_segment_business_rule]


# ------------------------------------------------------------------ the p-value's side


def _target_snapshot(drifts):
    """Two datasets with the same features; the comparison's target is flipped for the rows over 45 years
    when ``drifts``."""
    base, _ = _frames()
    comparison = base.copy()
    if drifts:
        older = comparison["age"] > 45
        comparison.loc[older, "target"] = 1 - comparison.loc[older, "target"]
    datasets = [SimpleDatasetBuilder.dataset(frame, label="target", cat_col=["colour", "target"],
                                             register_creation=False) for frame in (base, comparison)]
    project = vaxo.projects.open(f"Target drift {uuid.uuid4()}")
    return project.snapshots.create(name="target", dataset=datasets[0], comparison_dataset=datasets[1], model=None)


BELOW, ABOVE = "feature_drift_below_threshold", "feature_drift_above_threshold"


def test_the_pvalue_is_tested_on_its_lower_side_by_default(events):
    # "hours" drifts, "age" and "colour" do not: only a small p-value is drift.
    _, issues, summary = _snapshot().scan_drift_metrics()
    assert [(i.feature, i.measure.__name__, i.name) for i in issues.itertuples()] == [
        ("hours", "psi", ABOVE), ("hours", "jensen_shannon", ABOVE), ("hours", "kolmogorov_smirnov", BELOW)]
    assert [(a.name, a.measure.__name__, a.threshold, a.total_issues_tested, a.issues_found)
            for a in summary.itertuples()] == [
        (ABOVE, "psi", (0.0, 0.2), 3, 1), (ABOVE, "jensen_shannon", (0.0, 0.2), 3, 1),
        (BELOW, "kolmogorov_smirnov", (0.05, 1.0), 3, 1)]
    # The stored value stays the p-value.
    values = _pipeline_of(events)[0].store.drift_measures
    assert values["age"]["kolmogorov_smirnov"] == values["colour"]["kolmogorov_smirnov"] == 1.0
    assert values["hours"]["kolmogorov_smirnov"] < 1e-10
    assert issues["measure_value"].tolist()[-1] == values["hours"]["kolmogorov_smirnov"]


def test_a_pvalue_named_in_thresholds_takes_its_interval_and_the_flags():
    _, issues, summary = _snapshot().scan_drift_metrics(drift_measures=["kolmogorov_smirnov"],
                                                        thresholds={"kolmogorov_smirnov": (0.0, 0.5)})
    assert [(i.feature, i.name) for i in issues.itertuples()] == [("age", ABOVE), ("colour", ABOVE)]
    assert summary["threshold"].tolist() == [(0.0, 0.5)]


@pytest.mark.parametrize("drifts, found", [(True, ["target_drift_below_threshold"]), (False, [])])
def test_the_target_pvalue_is_tested_on_its_lower_side_by_default(drifts, found):
    _, issues, summary = _target_snapshot(drifts).scan_target_drift_metrics(
        None, drift_measures=["kolmogorov_smirnov"])
    assert (issues["name"].tolist() if len(issues) else []) == found
    assert [(a.name, a.threshold, a.total_issues_tested) for a in summary.itertuples()] == [
        ("target_drift_below_threshold", (0.05, 1.0), 1)]


def _rca_findings(issues, summary):
    """The features and names of the issues, every one of them a p-value below 0.05, and the aggregates."""
    if len(issues) == 0:
        return set(), set(), [(a.name, a.threshold) for a in summary.itertuples()]
    assert (issues["measure_value"] < 0.05).all()
    return set(issues["feature"]), set(issues["name"]), [(a.name, a.threshold) for a in summary.itertuples()]


def test_the_root_cause_search_looks_for_the_lowest_pvalues(events):
    # Split on the columns that keep their rows, so that a segment holds the same rows on both sides.
    segments, issues, summary = _snapshot().scan_drift_metrics_rca(
        drift_measures=["kolmogorov_smirnov"], minimum_segment_size=50, max_depth=2,
        split_on_features=["age", "colour"])
    assert _rca_findings(issues, summary) == (
        {"hours"}, {"feature_drift_RCA_below_threshold"}, [("feature_drift_RCA_below_threshold", (0.05, 1.0))])
    assert 0 in set(issues["segment"])  # the root, all rows
    for tree_step in _pipeline_of(events)[0].steps:
        assert tree_step.threshold_interval == (0.0, 0.2)  # the scan's interval, kept for the other measures


@pytest.mark.parametrize("drifts", [True, False])
def test_the_target_root_cause_search_looks_for_the_lowest_pvalues(drifts):
    _, issues, summary = _target_snapshot(drifts).scan_target_drift_metrics_rca(
        drift_measures=["kolmogorov_smirnov"], minimum_segment_size=50)
    names = {"target_drift_RCA_below_threshold"} if drifts else set()
    assert _rca_findings(issues, summary)[1:] == (names, [("target_drift_RCA_below_threshold", (0.05, 1.0))])


_RCA_SMALL = {"minimum_segment_size": 50, "max_depth": 2, "split_on_features": ["age", "colour"]}


def _documented_defaults(scan):
    """A snapshot whose 'hours' (target, for the target scans) drifts, and the scan's call with these
    further arguments: the documented default interval of the p-value, alone or beside psi's own."""
    snapshot = _target_snapshot(True) if "target" in scan else _snapshot()
    more = _RCA_SMALL if scan == "scan_drift_metrics_rca" else {"minimum_segment_size": 50} if "rca" in scan else {}

    def call(**arguments):
        kept = {key: value for key, value in arguments.items() if key != "thresholds"}
        thresholds = arguments.get("thresholds")
        found = getattr(snapshot, scan)(thresholds, drift_measures=["psi", "kolmogorov_smirnov"], **more, **kept)
        return sorted(found[1]["name"].tolist()), sorted(found[2]["name"].tolist())

    return call


@pytest.mark.parametrize("scan", ["scan_drift_metrics", "scan_target_drift_metrics", "scan_drift_metrics_rca",
                                  "scan_target_drift_metrics_rca"])
@pytest.mark.parametrize("thresholds", [{"kolmogorov_smirnov": (0.05, 1.0)},
                                        {"kolmogorov_smirnov": [0.05, 1.0], "psi": (0.0, 0.2)}])
def test_the_documented_pvalue_interval_named_gives_the_defaults_findings(scan, thresholds):
    call = _documented_defaults(scan)
    default = call(thresholds=None)
    assert any(name.endswith("_below_threshold") for name in default[0])  # the p-value's finding
    assert call(thresholds=thresholds) == default


@pytest.mark.parametrize(
    "arguments, message",
    [
        ({"thresholds": {"kolmogorov_smirnov": (0.01, 1.0)}},
         r"The interval \(0.01, 1.0\) of kolmogorov_smirnov is tested on its upper side alone "
         r"\(ignore_lower_threshold=True\), but a p-value never exceeds 1.0, so kolmogorov_smirnov is never "
         r"reported. Pass ignore_lower_threshold=False to test its lower bound 0.01."),
        ({"thresholds": {"kolmogorov_smirnov": (0.0, 0.5), "psi": (0.1, 0.2)}, "ignore_lower_threshold": False,
          "ignore_upper_threshold": True},
         r"The interval \(0.0, 0.5\) of kolmogorov_smirnov is tested on its lower side alone "
         r"\(ignore_upper_threshold=True\), but a p-value never falls below 0.0, .* its upper bound 0.5."),
        ({"thresholds": {"psi": (-1.0, 0.2), "kolmogorov_smirnov": (0.05, 1.0)}, "ignore_lower_threshold": False,
          "ignore_upper_threshold": True},
         r"The interval \(-1.0, 0.2\) of psi is tested on its lower side alone \(ignore_upper_threshold=True\), "
         r"but a distance never falls below 0.0, so psi is never reported. Pass ignore_upper_threshold=False "
         r"to test its upper bound 0.2."),
    ],
)
@pytest.mark.parametrize("scan", ["scan_drift_metrics", "scan_target_drift_metrics_rca"])
def test_a_side_that_no_value_can_cross_is_warned_of_once(scan, arguments, message):
    call = _documented_defaults(scan)
    with pytest.warns(InputWarning, match=message) as warned:
        call(**arguments)
    assert len([w for w in warned if re.search(message, str(w.message))]) == 1  # once, though trees are many


# ------------------------------------------------------------------ missing values in the Kolmogorov-Smirnov test

# Columns of each kind with about 5 % missing values; the categorical ones are named.
_MISSING_KINDS = ["float_nan", "int64_na", "texts_none", "string_na", "drifted"]
_MISSING_CATEGORICAL = ["texts_none", "string_na"]


def _frames_with_missing(rows=2000, seed=21):
    """A base frame and its rows in another order, whose column "drifted" is shifted by one: every
    other column holds the same values in every segment of both frames, missing values included."""
    rng = np.random.default_rng(seed)

    def holes(values, missing):
        values = pd.Series(values, dtype=object)
        values[rng.random(rows) < 0.05] = missing
        return values

    base = pd.DataFrame({
        "float_nan": holes(rng.normal(size=rows), np.nan).astype(float),
        "int64_na": holes(rng.integers(0, 30, rows), pd.NA).astype("Int64"),
        "texts_none": holes(rng.choice(["a", "b", "c"], rows), None),
        "string_na": holes(rng.choice(["x", "y"], rows), pd.NA).astype("string"),
        "drifted": holes(rng.normal(size=rows), np.nan).astype(float),
        "split": rng.integers(0, 3, rows),
    })
    base["target"] = rng.integers(0, 2, rows)
    comparison = base.iloc[rng.permutation(rows)].reset_index(drop=True)
    comparison["drifted"] = comparison["drifted"] + 1.0
    return base, comparison


def _missing_snapshot(base, comparison, label="target"):
    categorical = list(dict.fromkeys(_MISSING_CATEGORICAL + ["split", label]))
    datasets = [SimpleDatasetBuilder.dataset(frame, label=label, cat_col=categorical,
                                             register_creation=False) for frame in (base, comparison)]
    project = vaxo.projects.open(f"Missing values {uuid.uuid4()}")
    return project.snapshots.create(name="missing", dataset=datasets[0], comparison_dataset=datasets[1], model=None)


def _present_pvalue(base, comparison):
    """SciPy's p-value of the values present in both columns."""
    return ks_2samp(base.dropna().to_numpy(), comparison.dropna().to_numpy()).pvalue


@pytest.mark.filterwarnings("ignore::vaxo._validation.InputWarning")  # the test orders texts
def test_missing_values_are_left_out_of_the_feature_drift_test(events):
    base, comparison = _frames_with_missing()
    _, issues, _ = _missing_snapshot(base, comparison).scan_drift_metrics(features=_MISSING_KINDS)
    # Only the drifted column is an issue, under each default measure.
    assert [(i.feature, i.measure.__name__) for i in issues.itertuples()] == [
        ("drifted", "psi"), ("drifted", "jensen_shannon"), ("drifted", "kolmogorov_smirnov")]
    values = _pipeline_of(events)[0].store.drift_measures
    for name in _MISSING_KINDS:
        assert values[name]["kolmogorov_smirnov"] == _present_pvalue(base[name], comparison[name]), name
    assert values["float_nan"]["kolmogorov_smirnov"] == 1.0 and values["drifted"]["kolmogorov_smirnov"] < 1e-10


@pytest.mark.parametrize("target", ["float_nan", "texts_none", "string_na"])
@pytest.mark.parametrize("drifts", [False, True])
@pytest.mark.filterwarnings("ignore::vaxo._validation.InputWarning")  # a target with missing values, texts
def test_missing_values_are_left_out_of_the_target_drift_test(target, drifts, events):
    base, comparison = _frames_with_missing()
    if drifts:  # the comparison's target takes the drifted column's values
        comparison[target] = comparison["drifted"] if target == "float_nan" else \
            comparison[target].where(comparison["drifted"].isna() | (comparison["drifted"] < 1.5), base[target][0])
    base, comparison = (frame.drop(columns="target") for frame in (base, comparison))
    _, issues, _ = _missing_snapshot(base, comparison, label=target).scan_target_drift_metrics(
        None, drift_measures=["kolmogorov_smirnov"])
    assert (issues["name"].tolist() if len(issues) else []) == (["target_drift_below_threshold"] if drifts else [])
    value = _pipeline_of(events)[0].store.target_drift_measure_values["kolmogorov_smirnov"]
    assert value == _present_pvalue(base[target], comparison[target])


@pytest.mark.filterwarnings("ignore::vaxo._validation.InputWarning")  # the test orders texts
def test_missing_values_are_left_out_of_the_root_cause_drift_test(events):
    base, comparison = _frames_with_missing()
    # Segments of the columns other than "drifted" hold the same rows in both frames.
    split_on = ["split"] + [name for name in _MISSING_KINDS if name != "drifted"]
    segments, issues, _ = _missing_snapshot(base, comparison).scan_drift_metrics_rca(
        drift_measures=["kolmogorov_smirnov"], features=_MISSING_KINDS, minimum_segment_size=200,
        split_on_features=split_on)
    assert set(issues["feature"]) == {"drifted"} and (issues["measure_value"] < 0.05).all()
    root = issues[issues["segment"] == 0]
    assert root["measure_value"].tolist() == [_present_pvalue(base["drifted"], comparison["drifted"])]


@pytest.mark.parametrize("missing", [True, False], ids=["NA", "no NA"])
def test_a_nullable_split_column_gives_the_root_cause_scan_of_its_reading(missing, monkeypatch):
    # The frames hold texts too, so that their arrays are Python objects.
    searched = []
    make_search = _split_engine._make_search
    monkeypatch.setattr(_split_engine, "_make_search", lambda tree: searched.append(make_search(tree)) or searched[-1])
    found = []
    for dtype in (np.float64 if missing else np.int64, "Int64"):  # the column's reading, then the column
        base, comparison = _frames_with_missing(rows=1500)
        for frame in (base, comparison):
            values = frame["int64_na"] if missing else frame["int64_na"].fillna(3)
            frame["int64_na"] = pd.Series(values.to_numpy(dtype=np.float64, na_value=np.nan)).astype(dtype)
        segments, issues, _ = _missing_snapshot(base, comparison).scan_drift_metrics_rca(
            drift_measures=["kolmogorov_smirnov"], features=["drifted"], minimum_segment_size=100,
            find_most_granular=True, split_on_features=["int64_na", "texts_none"])
        found.append((segments["business_rule"].tolist(), issues["measure_value"].tolist()))
    assert found[0] == found[1] and len(found[0][0]) > 1
    assert searched and all(search is not None for search in searched)  # the compiled search, every tree


@pytest.mark.parametrize("scan, arguments", [
    ("scan_drift_metrics", {}),
    ("scan_drift_metrics_rca", {"features": ["x"], "minimum_segment_size": 10}),
])
def test_scipys_switch_of_method_is_said_once_in_vaxos_words(scan, arguments):
    # Equal sizes at the smallest distance: SciPy's exact sum passes 1 and it switches methods.
    base = pd.DataFrame({"x": np.arange(30.0), "target": np.arange(30) % 2})
    comparison = base.assign(x=base["x"] + 0.5)
    datasets = [SimpleDatasetBuilder.dataset(frame, label="target", cat_col=["target"], register_creation=False)
                for frame in (base, comparison)]
    snapshot = vaxo.projects.open(f"Switch {uuid.uuid4()}").snapshots.create(
        name="switch", dataset=datasets[0], comparison_dataset=datasets[1], model=None)
    with warnings.catch_warnings(record=True) as said:
        warnings.simplefilter("always")
        segments, _, _ = getattr(snapshot, scan)(drift_measures=["kolmogorov_smirnov"], **arguments)
    assert [(w.category, str(w.message)) for w in said if w.category is RuntimeWarning] == [
        (RuntimeWarning, KS_SWITCHED_WARNING)]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        assert kolmogorov_smirnov(base["x"], comparison["x"]).value == ks_2samp(base["x"], comparison["x"]).pvalue


def test_a_scan_says_the_same_on_any_number_of_threads(recwarn, monkeypatch):
    # Columns shifted by half a step: at every node SciPy's exact method fails and switches, and the trees
    # of the columns grow side by side, their p-values asked of the tree from the core's threads.
    rng = np.random.default_rng(1)
    rows = 200
    base = pd.DataFrame({**{f"x{i}": rng.permutation(rows).astype(float) for i in range(4)},
                         "k": rng.integers(0, 4, rows), "target": np.arange(rows) % 2})
    comparison = base.assign(**{f"x{i}": base[f"x{i}"] + 0.5 for i in range(4)})
    datasets = [SimpleDatasetBuilder.dataset(frame, label="target", cat_col=["target", "k"], register_creation=False)
                for frame in (base, comparison)]
    snapshot = vaxo.projects.open(f"Threads {uuid.uuid4()}").snapshots.create(
        name="threads", dataset=datasets[0], comparison_dataset=datasets[1], model=None)
    said, found = [], []
    for threads in (1, 4):
        monkeypatch.setattr(_split_engine.SplitSearch, "threads", threads)
        recwarn.clear()
        segments, issues, _ = snapshot.scan_drift_metrics_rca(
            drift_measures=["kolmogorov_smirnov"], minimum_segment_size=10, find_most_granular=True)
        said.append([(w.category, str(w.message), w.filename, w.lineno) for w in recwarn])
        found.append((segments["business_rule"].tolist(), issues["segment"].tolist(), issues["measure_value"].tolist()))
    assert said[0] == said[1]
    assert [(category, message) for category, message, _, _ in said[0]] == [(RuntimeWarning, KS_SWITCHED_WARNING)]
    assert said[0][0][2] == __file__
    assert found[0] == found[1] and len(found[0][0]) > 1


# ------------------------------------------------------------------ the sample's planted drift


def _earlier_and_later(data_encoded, test_data_dir):
    """The sample's rows before and from the position where "hours-per-week" starts drifting."""
    earlier, later = data_encoded[data_encoded.index < 19_200], data_encoded[data_encoded.index >= 19_200]
    with vaxo.vaxo_config(test_data_dir / "drift-config-rca.json"):
        datasets = [SimpleDatasetBuilder.dataset(frame, register_creation=False) for frame in (earlier, later)]
    return vaxo.projects.open(name="Drift").snapshots.create(
        name="Planted drift", dataset=datasets[0], comparison_dataset=datasets[1], model=None)


@pytest.mark.slow
def test_the_sample_drifts_in_hours_per_week_alone(adult_data, test_data_dir):
    snapshot = _earlier_and_later(adult_data[0], test_data_dir)
    _, issues, summary = snapshot.scan_drift_metrics(drift_measures=["psi", "jensen_shannon"])
    assert set(issues["feature"]) == {"hours-per-week"} and len(issues) == 2
    assert summary["total_issues_tested"].tolist() == [14, 14]
    # The p-value of the Kolmogorov-Smirnov test: only a small one is drift.
    _, issues, _ = snapshot.scan_drift_metrics(drift_measures=["kolmogorov_smirnov"],
                                               thresholds={"kolmogorov_smirnov": (0.05, 1.0)},
                                               ignore_lower_threshold=False, ignore_upper_threshold=True)
    assert issues["feature"].tolist() == ["hours-per-week"]
    assert issues["name"].tolist() == ["feature_drift_below_threshold"]
    # The income was drawn before the shift: the target keeps its distribution.
    _, issues, summary = snapshot.scan_target_drift_metrics(None, drift_measures=["psi", "jensen_shannon"])
    assert issues.empty and summary["total_issues_tested"].tolist() == [1, 1]


def _psi_reference(expected, new):
    expected = np.where(expected == 0, 0.0001, expected)
    new = np.where(new == 0, 0.0001, new)
    return np.sum((expected - new) * np.log(expected / new))


def _continuous_psi(base, comparison):
    joined = np.concatenate([base, comparison])
    return _binned_psi(base, comparison, _breakpoints_reference(joined.std(), joined.min(), joined.max(), len(joined)))


def _classes(values, joined, categorical):
    if categorical:
        return np.asarray(values)
    return np.digitize(values, np.quantile(joined, np.arange(10) / 10))


def _largest_concept_drift(base, comparison, feature, categorical):
    joined = np.concatenate([base[feature], comparison[feature]])
    tables = [pd.crosstab(frame["income"], _classes(frame[feature], joined, categorical), normalize="columns")
              for frame in (base, comparison)]
    classes = sorted(set(tables[0].columns) | set(tables[1].columns))
    distances = [jensenshannon(*(table.reindex(index=[0, 1], columns=classes)[key].to_numpy() for table in tables))
                 for key in classes]
    return np.nanmax(distances)


@pytest.mark.slow
def test_drift_configuration_holds_on_the_sample(adult_data, test_data_dir):
    data_encoded, _ = adult_data
    with open(test_data_dir / "drift-config-rca.json") as handle:
        config = json.load(handle)
    # Hours scaled by 1.25: far over the feature scan's bound.
    scaled_psi = _continuous_psi(data_encoded["hours-per-week"].to_numpy(float),
                                 1.25 * data_encoded["hours-per-week"].to_numpy(float))
    assert config["scan_drift_metrics"]["drift_measures"] == ["psi"] and scaled_psi > 1.5
    # Every income inverted: far over the target scan's bound.
    rate = data_encoded["income"].mean()
    inverted_psi = _psi_reference(np.array([1 - rate, rate]), np.array([rate, 1 - rate]))
    assert config["scan_target_drift_metrics"]["thresholds"]["psi"][1] == 0.2 and inverted_psi > 1.0
    # Income shuffled among the rows: 8 features over the concept scan's bound, none within 0.01 of it.
    shuffled = data_encoded.copy()
    shuffled["income"] = np.random.RandomState(seed=19).permutation(data_encoded["income"])
    continuous = config["dataset"]["cont_col"]
    drift = {feature: _largest_concept_drift(data_encoded, shuffled, feature, feature not in continuous)
             for feature in data_encoded.columns.drop("income")}
    bound = config["scan_concept_drift_metrics"]["thresholds"]["jensen_shannon_distance"][1]
    assert sum(value > bound for value in drift.values()) == 8
    assert all(abs(value - bound) > 0.01 for value in drift.values())


def _hand_psi(expected, new, edges):
    """psi as the README computes it by hand: shares of np.histogram over the whole lengths, 0 as 0.0001."""
    shares = [np.histogram(sample[~np.isnan(sample)], edges)[0] / len(sample) for sample in (expected, new)]
    e, a = (np.where(share == 0, 0.0001, share) for share in shares)
    return float(np.sum((e - a) * np.log(e / a)))


def test_the_drift_scans_psi_is_that_of_the_bins_the_readme_gives():
    # Whole ages, a few missing: the scan's bins follow Scott's rule over both datasets, not psi's own default.
    rng = np.random.default_rng(30)
    ages = [rng.integers(12, 67, 800).astype(float), rng.integers(16, 67, 700).astype(float)]
    ages[0][rng.random(800) < 0.05] = np.nan
    datasets = [SimpleDatasetBuilder.dataset(pd.DataFrame({"age": age, "y": rng.integers(0, 2, len(age))}),
                                             label="y", cont_col=["age"], register_creation=False) for age in ages]
    snapshot = vaxo.projects.open(f"Drift bins {uuid.uuid4()}").snapshots.create(
        name="ages", dataset=datasets[0], comparison_dataset=datasets[1], model=None)
    issues = snapshot.scan_drift_metrics({"psi": (-np.inf, -np.inf)}, drift_measures=["psi"])[1]
    both = np.concatenate(ages)
    low, high, sd, n = np.nanmin(both), np.nanmax(both), np.nanstd(both), len(both)
    edges = np.linspace(low, high, int(np.ceil((high - low) / (3.49 * sd / n ** (1 / 3)))) + 1)
    found = issues["measure_value"].item()
    assert found == pytest.approx(_hand_psi(*ages, edges), rel=1e-12)
    assert found == pytest.approx(psi(*ages, breakpoints=edges).value, rel=1e-12)
    assert found != pytest.approx(psi(*ages).value, rel=1e-6)  # psi's own default bins give another value


@pytest.mark.parametrize("scan, names", [
    ("scan_drift_metrics", ["psi", "jensen_shannon", "kolmogorov_smirnov"]),
    ("scan_accuracy_metrics", ["accuracy", "true_pos_rate", "true_neg_rate"]),
])
def test_intervals_that_every_value_lies_outside_report_every_measured_value(scan, names):
    class Threshold:
        def fit(self, x, y):
            return self

        def predict(self, x):
            return (x["age"].to_numpy() > 40).astype(int)

    datasets = [SimpleDatasetBuilder.dataset(frame, label="target", cat_col=["colour", "target"],
                                             register_creation=False) for frame in _frames()]
    snapshot = vaxo.projects.open(f"Every value {uuid.uuid4()}").snapshots.create(
        name="every value", dataset=datasets[0], comparison_dataset=datasets[1],
        model=vaxo.model.Model(model_fitted=Threshold()))
    segments, issues, aggregates = getattr(snapshot, scan)({name: (np.inf, np.inf) for name in names},
                                                           ignore_lower_threshold=False, ignore_upper_threshold=True)
    per_name = len(snapshot.dataset.feature_names) if scan == "scan_drift_metrics" else 1
    assert len(issues) == len(names) * per_name
    assert set(issues["name"].str.endswith("_below_threshold")) == {True}
    assert aggregates["issues_found"].sum() == aggregates["total_issues_tested"].sum() == len(issues)
