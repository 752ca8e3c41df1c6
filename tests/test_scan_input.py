"""Scans on the data a new user brings: text columns, nullable columns with missing values, models
that select their columns by name, bias parameters that never occur in the data, predictions that
never equal a value of the target, comparison datasets that lack features of the dataset, truth values
in continuous features and infinite values.

Each scan either gives the sound answer or refuses the data with a ValueError that names the column
and says how to encode it; a value that never occurs, and predictions that never equal a value of the
target, give one InputWarning per scan or pipeline run.
"""
import importlib.util
import re
import uuid
import warnings
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest
from sklearn.base import BaseEstimator
from sklearn.compose import make_column_transformer
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import OneHotEncoder

import vaxo
from vaxo import BiasDatasetBuilder, SimpleDatasetBuilder, get_data_issues
from vaxo._validation import InputWarning
from vaxo.algorithms import VaxoConceptDriftDecisionTree, _split_engine
from vaxo.biasparams import BiasParams
from vaxo.db.models import Scan as ScanRecord, get_session
from vaxo.drift_measures import CONCEPT_DRIFT_MEASURES, DRIFT_MEASURES
from vaxo.metrics import ACCURACY_METRICS, BIAS_METRICS, accuracy, true_pos_rate, warn_unmatched_predictions
from vaxo.model import Model
from vaxo.pipelines import (DataPipeline, DebiasPipeline, EvaluateDebiasPipeline, IdentifyBiasSources,
                            RepairResamplePipeline)
from vaxo.snapshots import Snapshot
from vaxo.utils import sorted_labels

# What scan_leakage warns when its segment is below its group threshold of 1,000 rows.
NOTHING_REPORTABLE = "no leakage can be reported"
CODES = {"purpose": ["car", "education", "house"], "home": ["own", "rent"], "gender": ["F", "M"],
         "approved": ["no", "yes"]}
FAIR_METRICS = ["demographic_parity", "equal_odds_tpr", "equal_odds_tnr", "equal_opportunity"]


def loan_frame(rows=400, seed=3, texts=()):
    """Loans: income, age, purpose and home ownership; approval follows income, and the column
    "proxy" follows gender. The columns named in ``texts`` hold texts instead of codes."""
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({
        "income": rng.normal(50, 15, rows).round(1),
        "age": rng.integers(18, 70, rows),
        "purpose": rng.integers(0, 3, rows),
        "home": rng.integers(0, 2, rows),
        "gender": rng.integers(0, 2, rows),
    })
    frame["proxy"] = frame["gender"] * 10.0 + rng.normal(0, 0.5, rows)
    frame["approved"] = ((frame["income"] + rng.normal(0, 8, rows)) > 50).astype(int)
    for name in texts:
        frame[name] = np.asarray(CODES[name], dtype=object)[frame[name].to_numpy()]
    return frame


def bias_params(frame):
    """Men privileged, approval favourable, in the kind of values the frame holds."""
    text_gender = frame["gender"].dtype == object or isinstance(frame["gender"].dtype, pd.StringDtype)
    text_label = frame["approved"].dtype == object or isinstance(frame["approved"].dtype, pd.StringDtype)
    return BiasParams("gender", "M" if text_gender else 1, "F" if text_gender else 0,
                      "yes" if text_label else 1, "no" if text_label else 0)


def dataset_of(frame, params=None, continuous=("income", "age", "proxy"), dates=None):
    categorical = [name for name in ("purpose", "home") if name in frame.columns and name not in continuous]
    continuous = [c for c in continuous if c in frame.columns]

    def build():
        return BiasDatasetBuilder.dataset(frame, label="approved", bias_params=params or bias_params(frame),
                                          cat_col=categorical, cont_col=continuous, date_col=dates)

    if not any(_holds_words(frame[name]) for name in continuous if name != (params or bias_params(frame)).protected):
        return build()
    # The builder warns of texts among the continuous features: what the scans then do is checked here.
    with pytest.warns(InputWarning, match=r"taken as continuous \(.*\) but holds? texts"):
        return build()


def _holds_words(values) -> bool:
    """Whether the values hold a text that is no number, which the builders keep as a text."""
    return any(isinstance(value, str) and pd.to_numeric(pd.Series([value]), errors="coerce").isna().all()
               for value in pd.unique(pd.Series(values).dropna().astype(object)))


class RuleModel:
    """Approves by income: reads its column by name, as a model fitted on a frame does."""

    def __init__(self, labels=(0, 1)):
        self.labels = labels

    def fit(self, x, y):
        return self

    def predict(self, x):
        return np.where(x["income"].to_numpy(dtype=float) > 50, self.labels[1], self.labels[0])


DATASET_PARAMS = object()  # the bias parameters of the dataset's own values


def snapshot_of(dataset, model=None, comparison=None, params=DATASET_PARAMS):
    if params is DATASET_PARAMS:
        params = bias_params(pd.DataFrame({"gender": dataset.protected.to_numpy(), "approved": dataset.target.to_numpy()}))
    project = vaxo.projects.open(f"input {uuid.uuid4()}")
    return project.snapshots.create(name="loans", dataset=dataset, comparison_dataset=comparison,
                                    model=model or Model(model_fitted=RuleModel()), bias_params=params)


# --- text data in the bias-source, leakage and bias scans ---------------------------------------------


def _leaks(result, feature):
    _, issues, _ = result
    return len(issues) > 0 and feature in set(issues["feature"])


# The scan finds what it finds when the text columns hold the codes of their texts instead.
SAME_AS_CODES = "same as codes"

TEXT_CASES = [
    # scan, keyword arguments, text columns, the feature declared continuous, expected: a check of the
    # result or the refusal's message
    ("scan_bias_sources", {}, ["purpose"], (),
     "the feature 'purpose' holds texts such as 'car'. Encode it as numbers"),
    ("scan_bias_sources", {"auto": True}, ["home"], (),
     "the feature 'home' holds texts such as 'own'. Encode it as numbers"),
    ("scan_bias_sources", {"nullable": "age"}, [], (),
     "clusters the training rows with k-means, which needs a value in every row, but the feature 'age' has 63 "
     "missing values. Fill them or drop their rows first, or find the segments with auto=True"),
    ("scan_bias_sources", {"auto": True, "nullable": "age"}, [], (), lambda result: len(result[0]) > 0),
    ("scan_bias_sources", {}, ["gender"], (), SAME_AS_CODES),
    ("scan_bias_sources", {}, ["gender", "approved"], (), lambda result: len(result[1]) > 0),
    ("scan_bias_sources", {"auto": True}, ["gender"], (), SAME_AS_CODES),
    ("scan_leakage", {}, ["gender"], (),
     "the protected attribute 'gender' holds texts such as 'M'. Encode it as numbers"),
    ("scan_leakage", {}, ["approved"], (), "the target 'approved' holds texts such as '(yes|no)'. Encode it"),
    # a feature of texts is not measured by np.corrcoef; the others are (its segment is too small for issues)
    ("scan_leakage", {}, ["purpose"], (),
     lambda result: set(result[2]["name"]) == {"target_leakage_issue", "demographic_leakage_issue"}),
    ("scan_demographic_leakage", {"leakage_threshold": 0.8}, ["gender", "purpose", "home"], (),
     lambda result: _leaks(result, "proxy")),
    ("scan_demographic_leakage", {}, ["gender"], ("income", "age", "proxy", "home"),
     lambda result: _leaks(result, "proxy")),
    ("scan_target_leakage", {"leakage_threshold": 0.5}, ["approved", "home"], (),
     lambda result: _leaks(result, "income")),
    ("scan_target_leakage", {}, ["home", "approved"], ("income", "age", "proxy", "home"),
     "The feature 'home' is taken as continuous .*, but it holds texts such as '\\w+', which scan_target_leakage "
     "cannot read as numbers"),
    ("scan_target_leakage", {}, ["purpose"], ("income", "age", "proxy", "purpose"),
     "The feature 'purpose' is taken as continuous .*, but it holds texts such as '\\w+', which "
     "scan_target_leakage cannot read as numbers"),
    ("scan_bias_metrics_rca", {"metric_filter": FAIR_METRICS}, ["purpose", "home", "gender", "approved"], (),
     lambda result: len(result[0]) > 1),
]


# The scans that refuse such data before they start, storing nothing; the measure scans refuse a
# feature when its measure meets it.
REFUSED_BEFORE_THE_START = {"scan_bias_sources", "scan_leakage", "scan_target_leakage"}


def _text_snapshot(arguments, texts, continuous):
    """A snapshot of the loans with the columns named in ``texts`` held as texts, and the scan's
    arguments less the frame's own ones."""
    frame = loan_frame(texts=texts)
    arguments = dict(arguments)
    nullable = arguments.pop("nullable", None)  # a column given as Int64 with every fifth value missing
    if nullable:
        frame[nullable] = frame[nullable].astype("Int64").where(np.arange(len(frame)) % 5 != 0)
    dataset = dataset_of(frame, continuous=continuous or ("income", "age", "proxy"))
    labels = tuple(CODES["approved"]) if "approved" in texts else (0, 1)
    return snapshot_of(dataset, model=Model(model_fitted=RuleModel(labels))), arguments


def _run_scan(snapshot, scan, arguments):
    with warnings.catch_warnings():
        # scan_leakage's one segment of 320 training rows is too small to report a leak, which it warns of
        # (checked with the leakage scans); here only how it takes texts counts.
        warnings.filterwarnings("ignore", f".*{NOTHING_REPORTABLE}", InputWarning)
        return getattr(snapshot, scan)(**arguments)


def _scanned(scan, arguments, texts, continuous):
    snapshot, arguments = _text_snapshot(arguments, texts, continuous)
    return _run_scan(snapshot, scan, arguments)


def _stored_scans(snapshot):
    return get_session().query(ScanRecord).filter_by(snapshot_id=snapshot.id).all()


@pytest.mark.parametrize("scan, arguments, texts, continuous, expected", TEXT_CASES)
def test_text_data_in_scans(scan, arguments, texts, continuous, expected):
    if expected is SAME_AS_CODES:
        found, coded = _scanned(scan, arguments, texts, continuous), _scanned(scan, arguments, [], continuous)
        assert len(found[0]) > 0
        for texts_frame, codes_frame in zip(found, coded):
            pd.testing.assert_frame_equal(texts_frame, codes_frame)
    elif isinstance(expected, str):
        snapshot, arguments = _text_snapshot(arguments, texts, continuous)
        with pytest.raises(ValueError, match=expected):
            _run_scan(snapshot, scan, arguments)
        if scan in REFUSED_BEFORE_THE_START:
            assert _stored_scans(snapshot) == []
    else:
        assert expected(_scanned(scan, arguments, texts, continuous))


# --- models that select their columns by name ------------------------------------------------------


@pytest.mark.parametrize("scan", ["scan_accuracy_metrics_rca", "scan_bias_metrics_rca"])
def test_root_cause_scans_give_the_model_the_frame_it_was_fitted_on(scan):
    frame = loan_frame(texts=["purpose", "home"])
    dataset = dataset_of(frame)
    columns = make_column_transformer((OneHotEncoder(handle_unknown="ignore"), ["purpose", "home"]),
                                      remainder="passthrough")
    model = Model(make_pipeline(columns, LogisticRegression(max_iter=1000)))
    model.fit(dataset.features_training, dataset.target_training)
    snapshot = snapshot_of(dataset, model=model)
    filtered = {"metric_filter": FAIR_METRICS} if "bias" in scan else {}
    segments, _, _ = getattr(snapshot, scan)(**filtered)
    assert len(segments) > 1


MODEL_SCANS = {
    "scan_accuracy_metrics": {"thresholds": None}, "scan_bias_metrics": {"thresholds": None},
    "scan_accuracy_metrics_rca": {},
    "scan_bias_metrics_rca": {"metric_filter": FAIR_METRICS}, "scan_bias_sources": {}, "scan_leakage": {},
}


@pytest.mark.parametrize("scan", MODEL_SCANS)
def test_a_model_fitted_with_the_protected_attribute_is_refused_before_the_scan(scan):
    frame = loan_frame()
    dataset = dataset_of(frame)
    with_protected = frame.loc[dataset.features_training.index, [*dataset.feature_names, "gender"]]
    fitted = LogisticRegression(max_iter=1000).fit(with_protected, dataset.target_training)
    snapshot = snapshot_of(dataset, model=Model(model_fitted=fitted))
    with pytest.raises(ValueError, match=rf"^{scan} predicts .* lack: 'gender'; .* protected attribute 'gender'.*"
                                         r"Fit the model on dataset\.features_training"):
        getattr(snapshot, scan)(**MODEL_SCANS[scan])
    assert _stored_scans(snapshot) == []


def test_a_model_fitted_on_columns_the_features_lack_is_named():
    frame = loan_frame()
    dataset = dataset_of(frame)
    extra = dataset.features_training.assign(score=1.0)
    fitted = LogisticRegression(max_iter=1000).fit(extra, dataset.target_training)
    snapshot = snapshot_of(dataset, model=Model(model_fitted=fitted))
    with pytest.raises(ValueError, match=r"lack: 'score'; vaxo hands the model the dataset's feature columns alone"):
        snapshot.scan_accuracy_metrics(thresholds=None)


# --- nullable columns with missing values ------------------------------------------------------------


def _with_missing(frame, column, dtype):
    """The frame with every fifth value of ``column`` missing, as ``dtype``, and the same values as
    float64 or objects with NaN (what the nullable column means)."""
    values = frame[column].astype(object).where(np.arange(len(frame)) % 5 != 0, None)
    nullable = frame.assign(**{column: pd.array(values.tolist(), dtype=dtype)})
    plain = frame.assign(**{column: values.astype(float if dtype != "string" else object)})
    return nullable, plain


# The root-cause scans, each with arguments that keep it to the nullable column where it can.
RCA_SCANS = {
    "scan_accuracy_metrics_rca": lambda column: {},
    "scan_bias_metrics_rca": lambda column: {"metric_filter": FAIR_METRICS},
    "scan_drift_metrics_rca": lambda column: {"features": [column]},
    "scan_target_drift_metrics_rca": lambda column: {},
    "scan_concept_drift_metrics_rca": lambda column: {"features": [column]},
}


@pytest.mark.parametrize("scan", RCA_SCANS)
@pytest.mark.parametrize("dtype, column", [("Int64", "age"), ("Float64", "income"), ("string", "purpose")])
def test_nullable_columns_with_missing_values_in_root_cause_scans(scan, dtype, column):
    texts = ["purpose"] if dtype == "string" else []
    results = []
    for frame in _with_missing(loan_frame(texts=texts), column, dtype):
        other = loan_frame(seed=9, texts=texts)
        snapshot = snapshot_of(dataset_of(frame), comparison=dataset_of(other))
        results.append(getattr(snapshot, scan)(**RCA_SCANS[scan](column)))
    # The nullable column gives what the same values with NaN give.
    for nullable, plain in zip(*results):
        pd.testing.assert_frame_equal(nullable, plain)
    assert len(results[0][0]) > 0


# --- nullable number columns whose kind is guessed ------------------------------------------------------


def _arrow(*case):
    """A case of an arrow-backed dtype, skipped where pyarrow is not installed."""
    missing = importlib.util.find_spec("pyarrow") is None
    return pytest.param(*case, marks=pytest.mark.skipif(missing, reason="pyarrow is not installed"))


# pandas' nullable and arrow-backed number dtypes, the NumPy dtype of the same values with NaN for the
# missing ones, and whether the kind guess takes their columns as categorical, as it takes the NumPy
# dtype each stands for (int8 and unsigned integers are no numbers to it).
NULLABLE_NUMBERS = [
    ("Int8", "float64", True), ("Int16", "float64", False), ("Int32", "float64", False),
    ("Int64", "float64", False), ("UInt8", "float64", True), ("UInt16", "float64", True),
    ("UInt32", "float64", True), ("UInt64", "float64", True), ("Float32", "float32", False),
    ("Float64", "float64", False),
    _arrow("int64[pyarrow]", "float64", False), _arrow("uint8[pyarrow]", "float64", True),
    _arrow("double[pyarrow]", "float64", False),
]

# Intervals that every value measured lies outside, so that each scan reports them all.
_EVERY_DRIFT = {"psi": (-1.0, -1.0), "jensen_shannon": (-1.0, -1.0), "kolmogorov_smirnov": (-1.0, -1.0)}
NUMBER_SCANS = {
    "scan_target_drift_metrics": {"thresholds": _EVERY_DRIFT},
    "scan_drift_metrics": {"thresholds": _EVERY_DRIFT},
    "scan_concept_drift_metrics": {"thresholds": {
        "earth_mover_distance": (-1.0, -1.0), "jensen_shannon_distance": (-1.0, -1.0), "kl_divergence": (-1.0, -1.0)}},
}
_EVERY_ACCURACY = {"accuracy": (2.0, 2.0), "true_pos_rate": (2.0, 2.0), "true_neg_rate": (2.0, 2.0)}


def _regression_frames(rows=600, seed=5):
    """A base and a comparison frame of whole numbers, a twentieth of them missing: the target follows
    "x"; in the comparison "x" and the target are one larger. The base also holds
    0/1 labels ("approved", following "x") and predictions of them ("predicted")."""
    rng = np.random.default_rng(seed)
    frames = []
    for shift in (0, 1):
        x = rng.integers(0, 100, rows)
        frame = pd.DataFrame({"x": x + shift, "z": rng.integers(1, 60, rows),
                              "target": x // 2 + rng.integers(0, 10, rows) + shift}).astype(float)
        frames.append(frame.mask(rng.random(frame.shape) < 0.05))
    x = frames[0]["x"].fillna(50)
    frames[0]["approved"] = (x > 50).astype(float).mask(rng.random(rows) < 0.05)
    frames[0]["predicted"] = (x + rng.integers(-20, 20, rows) > 50).astype(float)
    return frames


def _number_scans(dtype, categorical=False):
    """The kinds of the features and the target, and the findings of the drift scans and of the accuracy
    scan, on the regression frames in ``dtype``: every column named categorical with ``categorical``,
    else of the kind guessed."""
    base, comparison = (frame.astype(dtype) for frame in _regression_frames())
    cat_col = ["x", "z", "target"] if categorical else None
    datasets = [SimpleDatasetBuilder.dataset(frame, label="target", cat_col=cat_col, register_creation=False)
                for frame in (base.drop(columns=["approved", "predicted"]), comparison)]
    found = {"kinds": (sorted(datasets[0].categorical_features), datasets[0].target_categorical)}
    project = vaxo.projects.open(f"input {uuid.uuid4()}")
    snapshot = project.snapshots.create(name="numbers", dataset=datasets[0], comparison_dataset=datasets[1],
                                        model=None)
    for scan, arguments in NUMBER_SCANS.items():
        found[scan] = getattr(snapshot, scan)(**arguments)
    labelled = SimpleDatasetBuilder.dataset(base.drop(columns="target"), label="approved", prediction="predicted",
                                            cat_col=["x", "z", "approved"] if categorical else None,
                                            register_creation=False)
    snapshot = project.snapshots.create(name="labels", dataset=labelled, model=None)
    found["scan_accuracy_metrics"] = snapshot.scan_accuracy_metrics(thresholds=_EVERY_ACCURACY)
    return found


@pytest.mark.parametrize("dtype, plain, categorical", NULLABLE_NUMBERS)
@pytest.mark.filterwarnings("ignore::vaxo._validation.InputWarning")  # targets with missing values
def test_nullable_numbers_are_scanned_as_their_numpy_dtype_with_nan(dtype, plain, categorical):
    nullable = _number_scans(dtype)
    assert nullable["kinds"] == ((["x", "z"], True) if categorical else ([], False))
    # The same values with NaN, given the kinds that the guess gives the nullable columns.
    found = _number_scans(plain, categorical)
    assert found["kinds"] == nullable["kinds"]
    for scan in [*NUMBER_SCANS, "scan_accuracy_metrics"]:
        for position in range(3):
            pd.testing.assert_frame_equal(nullable[scan][position], found[scan][position])
    _, issues, _ = nullable["scan_target_drift_metrics"]
    values = {row.measure.__name__: row.measure_value for row in issues.itertuples()}
    assert set(values) == {"psi", "jensen_shannon", "kolmogorov_smirnov"}
    if not categorical:  # psi and Jensen-Shannon find numbers one larger close; counted as categories, psi is 0.24
        assert values["psi"] < 0.2 and values["jensen_shannon"] < 0.2


# --- a categorical column without a value ------------------------------------------------------------

MEASURES_LEFT_OUT = "The column empty holds no value in either dataset: it is left out of the drift measures."
SEARCH_LEFT_OUT = "The categorical column empty holds no value: it is left out of the split search."

# Each scan that measures or splits on features, its arguments and the log lines that name the column.
EMPTY_COLUMN_SCANS = {
    "scan_drift_metrics": ({}, [MEASURES_LEFT_OUT]),
    "scan_concept_drift_metrics": ({"thresholds": None}, [MEASURES_LEFT_OUT]),
    "scan_drift_metrics_rca": ({"features": ["purpose", "empty"]}, [MEASURES_LEFT_OUT, SEARCH_LEFT_OUT]),
    "scan_target_drift_metrics_rca": ({}, [SEARCH_LEFT_OUT]),
    "scan_concept_drift_metrics_rca": ({"features": ["purpose", "empty"]}, [MEASURES_LEFT_OUT, SEARCH_LEFT_OUT]),
    "scan_accuracy_metrics_rca": ({}, [SEARCH_LEFT_OUT]),
    "scan_bias_metrics_rca": ({"metric_filter": FAIR_METRICS}, [SEARCH_LEFT_OUT]),
}


def _empty_column_scan(scan, missing):
    """The scan's findings on the loans with a categorical column "empty" whose values are all
    ``missing()`` in both datasets, and on the same loans without the column."""
    found = []
    for with_column in (True, False):
        frames = [loan_frame(), loan_frame(seed=9)]
        if with_column:
            for frame in frames:
                frame["empty"] = missing()
        categorical = ["purpose", "home"] + (["empty"] if with_column else [])
        datasets = [BiasDatasetBuilder.dataset(frame, label="approved", bias_params=bias_params(frame),
                                               cat_col=categorical, cont_col=["income", "age", "proxy"])
                    for frame in frames]
        arguments = dict(EMPTY_COLUMN_SCANS[scan][0])
        if "features" in arguments and not with_column:
            arguments["features"] = ["purpose"]
        snapshot = snapshot_of(datasets[0], comparison=datasets[1])
        found.append(getattr(snapshot, scan)(**arguments))
    return found


@pytest.mark.parametrize("scan", EMPTY_COLUMN_SCANS)
@pytest.mark.parametrize(
    "missing",
    [lambda: None, lambda: np.nan, lambda: pd.Series([pd.NA] * 400, dtype="string")],
    ids=["None", "NaN", "string NA"],
)
def test_a_categorical_column_without_a_value_is_left_out(scan, missing, caplog):
    caplog.set_level("WARNING", logger="vaxo")
    with_column, without = _empty_column_scan(scan, missing)
    for found, expected in zip(with_column, without):
        pd.testing.assert_frame_equal(found, expected)
    shown = [record.getMessage() for record in caplog.records]
    for message in EMPTY_COLUMN_SCANS[scan][1]:
        assert shown.count(message) == 1, shown


# --- a numeric column or target without a value in one dataset ---------------------------------------


def _one_side_empty_line(name, empty_side):
    side = ("base", "comparison")[empty_side]
    return (f"The column {name} holds no value in the {side} dataset: a drift measure that needs values in both "
            "datasets is NaN for it.")


ONE_SIDE_EMPTY_SCANS = {"scan_drift_metrics": {}, "scan_drift_metrics_rca": {"features": ["income", "spent"]}}


def _spent_scan(scan, empty_side, dtype):
    """The scan's findings on the loans with a column "spent" (the ages, as ``dtype``) that holds no value
    in the dataset ``empty_side`` (0 base, 1 comparison); without a dtype, on the loans alone."""
    frames = [loan_frame(), loan_frame(seed=9)]
    arguments = dict(ONE_SIDE_EMPTY_SCANS[scan])
    if dtype is None:
        arguments.pop("features", None)
        arguments = {"features": ["income"]} if "features" in ONE_SIDE_EMPTY_SCANS[scan] else arguments
    else:
        for position, frame in enumerate(frames):
            values = np.nan if position == empty_side else frame["age"]
            frame["spent"] = pd.Series(values, index=frame.index).astype(dtype)
    datasets = [dataset_of(frame, continuous=("income", "age", "proxy", "spent")) for frame in frames]
    return getattr(snapshot_of(datasets[0], comparison=datasets[1]), scan)(**arguments)


@pytest.mark.parametrize("scan", ONE_SIDE_EMPTY_SCANS)
@pytest.mark.parametrize("empty_side", [0, 1])
def test_a_numeric_column_without_a_value_in_one_dataset_is_scanned(scan, empty_side, caplog):
    caplog.set_level("WARNING", logger="vaxo")
    found = _spent_scan(scan, empty_side, "float64")
    # The other columns' findings are those of the loans without the column.
    issues = found[1]
    pd.testing.assert_frame_equal(issues[issues["feature"] != "spent"].reset_index(drop=True),
                                  _spent_scan(scan, empty_side, None)[1], check_dtype=False, check_index_type=False)
    if scan == "scan_drift_metrics":
        values = {row.measure.__name__: row.measure_value for row in issues.itertuples() if row.feature == "spent"}
        assert values["psi"] > 0 and np.isnan(values["jensen_shannon"]) and np.isnan(values["kolmogorov_smirnov"])
    # A nullable column without a value gives the issues that float64 NaN gives.
    for dtype in ("Int64", "Float64"):
        nullable = _spent_scan(scan, empty_side, dtype)
        for position in (1, 2):
            pd.testing.assert_frame_equal(nullable[position], found[position])
    shown = [record.getMessage() for record in caplog.records]
    assert shown.count(_one_side_empty_line("spent", empty_side)) == 3, shown


def _score_snapshot(empty_side):
    """Loans whose continuous target "score" holds no value (NaN) in the dataset ``empty_side``."""
    datasets = []
    for position, frame in enumerate([loan_frame(), loan_frame(seed=9)]):
        frame = frame.drop(columns="approved")
        frame["score"] = np.nan if position == empty_side else frame["income"] * 2
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", InputWarning)  # the missing targets of the empty side
            datasets.append(SimpleDatasetBuilder.dataset(frame, label="score", cat_col=["purpose", "home"],
                                                         cont_col=["income", "age", "proxy"]))
    project = vaxo.projects.open(f"input {uuid.uuid4()}")
    return project.snapshots.create(name="scores", dataset=datasets[0], comparison_dataset=datasets[1], model=None)


@pytest.mark.parametrize("scan, arguments", [("scan_target_drift_metrics_rca", {}),
                                             ("scan_target_drift_metrics", {"thresholds": None})])
@pytest.mark.parametrize("empty_side", [0, 1])
def test_a_target_without_a_value_in_one_dataset_is_scanned(scan, arguments, empty_side, caplog):
    caplog.set_level("WARNING", logger="vaxo")
    _, issues, aggregates = getattr(_score_snapshot(empty_side), scan)(**arguments)
    values = {row.measure.__name__: row.measure_value for row in issues.itertuples() if row.segment in ("all", 0)}
    assert values["psi"] > 0
    if scan == "scan_target_drift_metrics":
        assert np.isnan(values["jensen_shannon"]) and np.isnan(values["kolmogorov_smirnov"])
    assert len(aggregates) == 3
    shown = [record.getMessage() for record in caplog.records]
    assert shown.count(_one_side_empty_line("score", empty_side)) == 1, shown


# --- bias parameters whose values never occur --------------------------------------------------------


ABSENT_CASES = [
    # text columns, bias parameters, scan, its arguments, the warnings' messages
    (["gender", "approved"], BiasParams("gender", "m", "F", "yes", "no"), "scan_bias_metrics",
     {"thresholds": None, "metric_filter": FAIR_METRICS},
     ["privileged value 'm' of the bias parameters never occurs in the protected attribute 'gender', whose "
      "values include"]),
    (["gender", "approved"], BiasParams("gender", "M", ["f", "x"], "yes", "no"), "scan_bias_metrics_rca",
     {"metric_filter": FAIR_METRICS},
     ["unprivileged value ['f', 'x'] of the bias parameters never occurs"]),
    (["gender", "approved"], BiasParams("gender", "M", "F", 1, 0), "scan_accuracy_metrics", {"thresholds": None},
     ["positive_outcome_label 1 of the bias parameters never occurs in the target 'approved', whose values "
      "include ['", "negative_outcome_label 0 of the bias parameters never occurs"]),
    # Without bias parameters the labels are the scan's own arguments, named with the value to give.
    (["approved"], None, "scan_accuracy_metrics_rca", {},
     ["positive_outcome_class 1 of scan_accuracy_metrics_rca never occurs in the target 'approved', whose values "
      "include ['yes', 'no']: the figures that need it are undefined (NaN). The snapshot has no bias parameters, so "
      "scan_accuracy_metrics_rca takes the outcome labels from its arguments: give positive_outcome_class='yes' if "
      "that is the positive outcome.",
      "negative_outcome_class 0 of scan_accuracy_metrics_rca never occurs in the target 'approved', whose values "
      "include ['yes', 'no']: the figures that need it are undefined (NaN). The snapshot has no bias parameters, so "
      "scan_accuracy_metrics_rca takes the outcome labels from its arguments: give negative_outcome_class='no' if "
      "that is the negative outcome."]),
    (["gender"], BiasParams("gender", "M", "Female", 1, 0), "scan_bias_sources", {},
     ["unprivileged value 'Female' of the bias parameters never occurs"]),
    ([], BiasParams("gender", 1, 2, 1, 0), "scan_leakage", {},
     ["unprivileged value 2 of the bias parameters never occurs", NOTHING_REPORTABLE]),
]


def _check_warnings(records, messages):
    """One warning per message, no other, each pointing at this file (the caller's line)."""
    shown = [str(record.message) for record in records]
    for message in messages:
        assert sum(message in text for text in shown) == 1, (message, shown)
    assert len(shown) == len(messages), shown
    assert all(record.category is InputWarning and record.filename == __file__ for record in records)


@pytest.mark.parametrize("texts, params, scan, arguments, messages", ABSENT_CASES)
def test_values_that_never_occur_are_warned_of_by_snapshots_and_once_per_scan(texts, params, scan, arguments,
                                                                            messages):
    frame = loan_frame(texts=texts)
    dataset = dataset_of(frame)
    labels = tuple(CODES["approved"]) if "approved" in texts else (0, 1)
    with warnings.catch_warnings(record=True) as created:
        warnings.simplefilter("always")
        snapshot = snapshot_of(dataset, model=Model(model_fitted=RuleModel(labels)), params=params)
    # An accuracy scan without bias parameters takes its outcome labels from its own arguments; what the
    # scan's run finds is told by the scan alone.
    values_messages = [message for message in messages if message != NOTHING_REPORTABLE]
    _check_warnings(created, values_messages if params is not None else [])
    with warnings.catch_warnings(record=True) as scanned:
        warnings.simplefilter("always")
        getattr(snapshot, scan)(**arguments)
    _check_warnings(scanned, messages)


# --- predictions that never equal a target value ------------------------------------------------------

TEXT_OUTCOMES = BiasParams("gender", 1, 0, "yes", "no")
UNMATCHED = "Not one prediction equals a value of the target 'approved' or an outcome label"
MOST = ("Most predictions, {} of the {} present ({}%), equal no value of the target 'approved' nor an outcome label: "
        "they include {}, and the target's values include {}.")


def _unmatched(named):
    """The warnings of predictions that match no value: none, the warning that names ``named``, or the warning
    of most predictions (``named`` itself)."""
    if named is None:
        return []
    return [named] if named.startswith("Most predictions") else [f"{UNMATCHED}: the predictions include {named}."]
# Issues on every metric value below 0.5, so that the scans report each value they compute.
BELOW_HALF = {"thresholds": {name: (0.5, 1.0) for name in FAIR_METRICS}, "ignore_lower_threshold": False,
              "ignore_upper_threshold": True, "metric_filter": FAIR_METRICS}


class RefittableRule(RuleModel, BaseEstimator):
    """`RuleModel` that vaxo can clone and refit: it keeps predicting its own labels whatever target it is
    fitted on, as a model fitted on 0/1 codes does."""


def _scan_values(scan, **arguments):
    """A scan of a snapshot of the dataset and model; its run gives the metric values of its issues."""
    def prepare(dataset, model):
        snapshot = snapshot_of(dataset, model=model, params=TEXT_OUTCOMES)

        def run():
            _, issues, _ = getattr(snapshot, scan)(**arguments)
            values = {}
            for row in issues.itertuples():
                if row.metric is not None:  # the bias-source issues are of measures
                    values.setdefault(row.metric.__name__, set()).add(row.metric_value)
            return values

        return run
    return prepare


def _baseline(dataset, model):
    return DataPipeline(dataset=dataset, bias_params=TEXT_OUTCOMES, model=model, metrics=[accuracy, true_pos_rate],
                        record_to_db=False)


def _debiased(dataset, model):
    baseline = _baseline(dataset, model)
    baseline.run()
    identify = IdentifyBiasSources(nr_groups=2, group_def=["unsupervised"], min_cluster_size=20)
    return DebiasPipeline(baseline, metrics=[accuracy, true_pos_rate], identify_pipeline=identify,
                          repair_pipeline=RepairResamplePipeline(), record_to_db=False)


def _pipeline_run(pipeline):
    """The run of the pipeline; it gives the values of the metrics the pipeline stored under its name."""
    def run():
        pipeline.run()
        return {name: {value} for result in pipeline.store.computed_metrics[pipeline.name]
                for name, value in result.items()}
    return run


def _data_pipeline(dataset, model):
    return _pipeline_run(_baseline(dataset, model))


def _debias_pipeline(dataset, model):
    return _pipeline_run(_debiased(dataset, model))


def _evaluate_debias_pipeline(dataset, model):
    debias = _debiased(dataset, model)
    debias.run()
    return _pipeline_run(EvaluateDebiasPipeline(debias_pipeline=debias, record_to_db=False))


# Where predictions are measured against the target, and the values they give when not one of them equals
# a label: no prediction is right, so accuracy and both rates are 0 wherever there are rows to count, the
# share of positive predictions is 0 in both groups and every difference between the groups is 0.
ACCURACY_ZERO = {"accuracy": {0.0}, "true_pos_rate": {0.0}, "true_neg_rate": {0.0}}
FAIRNESS_ZERO = {name: {0.0} for name in FAIR_METRICS}
UNMATCHED_RUNS = [
    (_scan_values("scan_accuracy_metrics", thresholds=None), ACCURACY_ZERO),
    (_scan_values("scan_bias_metrics", **BELOW_HALF), FAIRNESS_ZERO),
    (_scan_values("scan_accuracy_metrics_rca"), ACCURACY_ZERO),
    (_scan_values("scan_bias_metrics_rca", **BELOW_HALF), FAIRNESS_ZERO),
    (_scan_values("scan_bias_sources"), {}),
    (_data_pipeline, {"accuracy": {0.0}, "true_pos_rate": {0.0}}),
    (_debias_pipeline, {"accuracy": {0.0}, "true_pos_rate": {0.0}}),
    (_evaluate_debias_pipeline, {"accuracy": {0.0}, "true_pos_rate": {0.0}}),
]
RUN_IDS = ["accuracy scan", "bias scan", "accuracy rca", "bias rca", "bias sources", "data pipeline",
           "debias pipeline", "evaluate debias pipeline"]


def _measured(prepare, labels):
    """The warnings of the measured run of text targets predicted in ``labels``, and its values."""
    dataset = dataset_of(loan_frame(texts=["approved"]), TEXT_OUTCOMES)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", InputWarning)  # the runs that the measured one starts from
        run = prepare(dataset, Model(model_architecture=RefittableRule(labels)))
    with warnings.catch_warnings(record=True) as given:
        warnings.simplefilter("always")
        values = run()
    return given, values


@pytest.mark.parametrize("prepare, expected", UNMATCHED_RUNS, ids=RUN_IDS)
def test_predictions_that_never_equal_a_label_are_warned_of_once_per_run(prepare, expected):
    given, values = _measured(prepare, (0, 1))
    _check_warnings(given, [UNMATCHED])
    assert re.search(r"the predictions include \[(0, 1|1, 0)\] and the target's values include "
                     r"\[('no', 'yes'|'yes', 'no')\]\.", str(given[0].message))
    assert values == expected


@pytest.mark.parametrize("prepare", [prepare for prepare, _ in UNMATCHED_RUNS], ids=RUN_IDS)
def test_predictions_in_the_values_of_the_target_are_not_warned_of(prepare):
    given, _ = _measured(prepare, ("no", "yes"))
    _check_warnings(given, [])


class Doubling:
    """Predicts twice the income, as a regression of the scores below does."""

    def fit(self, x, y):
        return self

    def predict(self, x):
        return x["income"].to_numpy(dtype=float) * 2


@pytest.mark.parametrize("scan", ["scan_accuracy_metrics", "scan_accuracy_metrics_rca"])
def test_predictions_of_a_regression_are_not_warned_of(scan):
    frame = loan_frame().drop(columns="approved")
    frame["score"] = frame["income"] * 2 + 0.1  # no prediction equals a score
    dataset = SimpleDatasetBuilder.dataset(frame, label="score", cat_col=["purpose", "home"],
                                           cont_col=["income", "age", "proxy"])
    assert not dataset.target_categorical
    project = vaxo.projects.open(f"input {uuid.uuid4()}")
    snapshot = project.snapshots.create(name="scores", dataset=dataset, model=Model(model_fitted=Doubling()))
    with warnings.catch_warnings(record=True) as given:
        warnings.simplefilter("always")
        getattr(snapshot, scan)(thresholds=None)
    # The outcome labels 1 and 0 that the scan takes by default are warned of; the predictions are not.
    assert given and not [record for record in given if "Not one prediction" in str(record.message)]


ANSWERS = SimpleNamespace(positive_outcome_label="yes", negative_outcome_label="no")
NO_ANSWERS = SimpleNamespace(positive_outcome_label=None, negative_outcome_label=None)

PREDICTION_CASES = [
    # predictions, target, outcome labels, the values the warning names (None: no warning)
    ([0, 1, 1], ["no", "yes", "no"], ANSWERS, "[0, 1] and the target's values include ['no', 'yes']"),
    (["1", "0"], [1, 0], NO_ANSWERS, "['1', '0'] and the target's values include [1, 0]"),  # texts are no numbers
    (pd.array([1, None], dtype="Int64"), pd.Series(["no", pd.NA], dtype="string"), ANSWERS,
     "[1] and the target's values include ['no']"),
    (np.array([0.0, 1.0]), pd.Series([1, 0]), NO_ANSWERS, None),  # 1.0 == 1
    (np.array([True, False]), [0, 1], NO_ANSWERS, None),  # True == 1
    (pd.Categorical(["yes", "maybe"]), ["no", "yes"], NO_ANSWERS, None),
    ([2, 3], ["no", "yes"], SimpleNamespace(positive_outcome_label=2, negative_outcome_label=0), None),
    ([None, np.nan], ["no", "yes"], ANSWERS, None),  # nothing was predicted
    # the one match comes late: most predictions (100 of 101) still match nothing
    ([0] * 100 + ["no"], ["no"] * 101, NO_ANSWERS, MOST.format(100, 101, 99, "['0']", "['no']")),
    (["yes"] * 101, ["no"] * 100 + ["yes"], NO_ANSWERS, None),
    (np.array([[0], [1]]), ["no", "yes"], ANSWERS, None),  # left to the metrics to refuse
]


@pytest.mark.parametrize("pred, target, labels, named", PREDICTION_CASES)
def test_predictions_are_compared_with_the_target_as_the_metrics_compare_them(pred, target, labels, named):
    dataset = SimpleNamespace(target_categorical=True, target_name="approved")
    with warnings.catch_warnings(record=True) as given:
        warnings.simplefilter("always")
        warn_unmatched_predictions(pred, target, dataset, labels)
    expected = _unmatched(named)
    _check_warnings(given, expected)
    # Each target holds at most two values, those of a classification, whatever the kind guess said.
    dataset.target_categorical = False
    with warnings.catch_warnings(record=True) as given:
        warnings.simplefilter("always")
        warn_unmatched_predictions(pred, target, dataset, labels)
    _check_warnings(given, expected)


BINARY_LABELS = SimpleNamespace(positive_outcome_label=1, negative_outcome_label=0)

CONTINUOUS_GUESS_CASES = [
    # predictions, a target guessed continuous, outcome labels, the values the warning names (None: no warning)
    ([0.62, 0.18, 0.91], [1, 0, 1], BINARY_LABELS, "[0.62, 0.18, 0.91] and the target's values include [1, 0]"),
    ([0.62, 0.18], [1.0, np.nan, 1.0], NO_ANSWERS, "[0.62, 0.18] and the target's values include [1.0]"),
    ([1.5, 2.5, 0.5], [1.0, 2.0, np.nan], NO_ANSWERS, "[1.5, 2.5, 0.5] and the target's values include [1.0, 2.0]"),
    # one prediction matches a label, the two others match nothing
    ([0.62, 0.18, 0.91], [1, 0, 1], SimpleNamespace(positive_outcome_label=0.91, negative_outcome_label=0),
     MOST.format(2, 3, 67, "[0.62, 0.18]", "[1, 0]")),
    ([0.62, 0.18, 0.91], [1.5, 2.5, 3.5], BINARY_LABELS, None),  # three values: a regression's
    ([0.62, 0.18], [np.nan, np.nan], BINARY_LABELS, None),  # no target value to compare with
]


@pytest.mark.parametrize("pred, target, labels, named", CONTINUOUS_GUESS_CASES)
def test_predictions_against_a_target_of_two_values_guessed_continuous(pred, target, labels, named):
    dataset = SimpleNamespace(target_categorical=False, target_name="approved")
    with warnings.catch_warnings(record=True) as given:
        warnings.simplefilter("always")
        warn_unmatched_predictions(pred, pd.Series(target), dataset, labels)
    _check_warnings(given, _unmatched(named))


class Probability:
    """Predicts the probability of approval, as `predict_proba` would, instead of 0 or 1."""

    def fit(self, x, y):
        return self

    def predict(self, x):
        return 1 / (1 + np.exp((50 - x["income"].to_numpy(dtype=float)) / 10))


@pytest.mark.parametrize("model, warned", [(Probability(), True), (RuleModel(), False)])
def test_probabilities_against_a_0_1_target_in_fewer_than_2000_rows_are_warned_of(model, warned):
    dataset = dataset_of(loan_frame(rows=1500))
    assert not dataset.target_categorical  # two values in 1,500 rows are guessed continuous
    snapshot = snapshot_of(dataset, model=Model(model_fitted=model))
    with warnings.catch_warnings(record=True) as given:
        warnings.simplefilter("always")
        _, issues, _ = snapshot.scan_accuracy_metrics(thresholds=None)
    _check_warnings(given, [UNMATCHED] if warned else [])
    # The values stay what they were: not one probability equals a label, so the accuracy is 0.
    accuracy_values = issues.loc[issues["metric"] == accuracy, "metric_value"].tolist()
    assert (accuracy_values == [0.0]) is warned


# --- column labels that mix integers and texts --------------------------------------------------------

# Two columns labelled by integers beside columns labelled by texts, and the same labels as texts.
MIXED_LABELS, TEXT_LABELS = {"age": 7, "purpose": 3}, {"age": "7", "purpose": "3"}


def _labelled(labels, seed=3):
    return loan_frame(seed=seed).rename(columns=labels)


def _labelled_dataset(labels, seed=3):
    return BiasDatasetBuilder.dataset(
        _labelled(labels, seed), label="approved", bias_params=bias_params(loan_frame()),
        cat_col=[labels["purpose"], "home"], cont_col=["income", labels["age"], labels.get("proxy", "proxy")])


def _labelled_snapshot(labels):
    return snapshot_of(_labelled_dataset(labels))


def _compared_snapshot(labels):
    """The labels' dataset compared with one that lacks the columns "age" and "proxy" and has two others."""
    other = {**labels, "age": {7: 11, "7": "11"}[labels["age"]], "proxy": "zz"}
    return snapshot_of(_labelled_dataset(labels), comparison=_labelled_dataset(other, seed=9))


def _issue_texts(issues):
    return [(issue.name, str(issue.feature), str(issue.value)) for issue in issues]


def _values_as_texts(result, drop_values=False):
    """A scan result whose issues name their labels as texts; without their values at all with
    ``drop_values`` (a duplicate row's values follow the iteration order of a set of labels)."""
    segments, issues, summary = result
    issues = issues.drop(columns="value") if drop_values else issues.assign(value=issues["value"].map(str))
    return segments, issues.astype({"feature": str}), summary


LABEL_CASES = [
    # what runs on the frames with the given labels, and its result in a form that reads labels as texts
    (lambda labels: _labelled_snapshot(labels).scan_accuracy_metrics_rca(), tuple),
    (lambda labels: _labelled_snapshot(labels).scan_bias_metrics_rca(metric_filter=FAIR_METRICS), tuple),
    (lambda labels: _compared_snapshot(labels).scan_data_issues(), _values_as_texts),
    (lambda labels: _labelled_snapshot(labels).scan_data_issues(
        duplicate_features_subset=[labels["purpose"], "home", labels["age"]]),
     lambda result: _values_as_texts(result, drop_values=True)),
    (lambda labels: get_data_issues(_labelled(labels), _labelled(labels, seed=9).drop(columns=[labels["age"], "home"])
                                    .assign(**{"x": 1.0}).rename(columns={"x": 11})), _issue_texts),
    (lambda labels: SimpleDatasetBuilder.dataset(_labelled(labels), label="approved", cat_col=None, cont_col=["income"],
                                                 id_col=["proxy"]).categorical_features, lambda names: list(map(str, names))),
]


@pytest.mark.parametrize("run, as_texts", LABEL_CASES)
def test_integer_labels_beside_text_labels_are_ordered_as_their_texts(run, as_texts):
    found, texts = as_texts(run(MIXED_LABELS)), as_texts(run(TEXT_LABELS))
    assert len(found) == len(texts) > 0
    for mixed, text in zip(found, texts):
        if isinstance(mixed, pd.DataFrame):
            pd.testing.assert_frame_equal(mixed, text)
        else:
            assert mixed == text


@pytest.mark.parametrize(
    "labels, expected",
    [
        (["b", "a", "c"], ["a", "b", "c"]),
        ([10, 9, 2.5], [2.5, 9, 10]),
        ([10, "b", 9, "a"], [10, 9, "a", "b"]),  # by text: "10" < "9" < "a"
        (["1", 1, "0"], ["0", 1, "1"]),  # equal texts: the integer first, by its type's name
        ((label for label in ("x", 3)), [3, "x"]),
    ],
)
def test_sorted_labels(labels, expected):
    found = sorted_labels(labels)
    assert found == expected and [type(label) for label in found] == [type(label) for label in expected]


def test_data_issues_list_category_values_of_several_types_by_their_text():
    base = pd.DataFrame({"home": ["own", "rent", 1, 2] * 5})
    comparison = pd.DataFrame({"home": ["rent", 2, 10, "lease"] * 5})
    assert _issue_texts(get_data_issues(base, comparison, categorical_features=["home"])) == [
        ("Missing Value", "home", "1"), ("Missing Value", "home", "own"),
        ("Unrecognized Value", "home", "10"), ("Unrecognized Value", "home", "lease")]


# --- category values that mix numbers and texts ----------------------------------------------------------

# The codes of "purpose" in the base and the comparison dataset: integers beside a text, and the same codes
# as texts, which order alike ("1001" < "2002" < "3003" < "other").
MIXED_CODES = ([1001, 2002, "other"], [1001, 3003, "other"])
TEXT_CODES = (["1001", "2002", "other"], ["1001", "3003", "other"])
# Thresholds under which every drift value is an issue, so that the issues list them all.
EVERY_DRIFT_VALUE = {"thresholds": {"psi": (0.0, 0.0), "jensen_shannon": (0.0, 0.0), "kolmogorov_smirnov": (0.0, 0.0)},
                     "ignore_lower_threshold": True}
EVERY_CONCEPT_DRIFT_VALUE = {"thresholds": {name: (0.0, 0.0) for name in
                                            ("earth_mover_distance", "jensen_shannon_distance", "kl_divergence")}}
RULE_COLUMNS = ["business_rule", "raw_business_rule", "parent_segment_business_rule"]


def _coded_purpose(codes, seed, missing=None):
    """The loan frame whose categorical "purpose" holds the given codes, every seventh value ``missing``."""
    frame = loan_frame(seed=seed)
    purpose = np.asarray(codes, dtype=object)[frame["purpose"].to_numpy()]
    purpose[frame.index % 7 == 0] = missing
    frame["purpose"] = purpose
    return frame


def _involves_purpose(result):
    """Whether an issue or a segment's rule names the column "purpose"."""
    segments, issues, _ = result
    rules = segments["business_rule"].dropna().map(str)
    return "purpose" in set(issues["feature"].dropna()) or rules.str.contains("purpose").any()


def _without_code_types(result):
    """A scan result without the segments' rules, which write a code as the number or text it is, and with
    the issues' values as texts (an issues frame of numbers alone holds an integer code as a float)."""
    segments, issues, summary = result
    segments = segments.drop(columns=[name for name in RULE_COLUMNS if name in segments.columns])
    values = issues["value"].map(lambda value: str(value).removesuffix(".0"))
    return segments, issues.assign(value=values), summary


MIXED_CODE_SCANS = [
    ("scan_drift_metrics", EVERY_DRIFT_VALUE),
    ("scan_drift_metrics_rca", {}),
    ("scan_target_drift_metrics_rca", {}),
    ("scan_concept_drift_metrics", EVERY_CONCEPT_DRIFT_VALUE),
    ("scan_concept_drift_metrics_rca", {}),
    ("scan_accuracy_metrics_rca", {}),
    ("scan_bias_metrics_rca", {"metric_filter": FAIR_METRICS}),
    ("scan_data_issues", {}),
]


@pytest.mark.parametrize("scan, arguments", MIXED_CODE_SCANS)
@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_categories_that_mix_numbers_and_texts_are_ordered_as_their_texts(scan, arguments):
    # Codes that cannot be compared with each other are ordered by their texts: the scan finds and
    # measures what it finds on the codes written as texts.
    found = {}
    for kind, codes in (("mixed", MIXED_CODES), ("texts", TEXT_CODES)):
        datasets = [dataset_of(_coded_purpose(part, seed)) for part, seed in zip(codes, (3, 9))]
        result = getattr(snapshot_of(datasets[0], comparison=datasets[1]), scan)(**arguments)
        assert _involves_purpose(result)
        found[kind] = _without_code_types(result)
    for mixed, texts in zip(found["mixed"], found["texts"]):
        pd.testing.assert_frame_equal(mixed, texts)


# Codes whose numbers order otherwise than their texts (9 < 10 but "10" < "9").
UNEVEN_CODES = ([9, 10, "other"], [9, 100, "other"])


# Codes whose numbers are of two types that compare equal (1 == True): the trees search them by candidates.
TWO_NUMBER_TYPE_CODES = ([1, True, "other"], [1, 2.5, "other"])


@pytest.mark.parametrize("scan, arguments", MIXED_CODE_SCANS)
@pytest.mark.parametrize("codes", [MIXED_CODES, TWO_NUMBER_TYPE_CODES], ids=["codes", "two number types"])
@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_pandas_na_among_numbers_and_texts_is_a_missing_value(scan, arguments, codes):
    # pandas' NA stays NA in a column of objects; NumPy cannot compare an array holding it.
    found = []
    for missing in (None, pd.NA):
        datasets = [dataset_of(_coded_purpose(part, seed, missing)) for part, seed in zip(codes, (3, 9))]
        found.append(getattr(snapshot_of(datasets[0], comparison=datasets[1]), scan)(**arguments))
    assert _involves_purpose(found[0])
    for with_none, with_na in zip(*found):
        pd.testing.assert_frame_equal(with_none, with_na)



@pytest.mark.parametrize("scan, arguments", [case for case in MIXED_CODE_SCANS if case[0].endswith("_rca")])
@pytest.mark.parametrize("codes", [MIXED_CODES, UNEVEN_CODES], ids=["codes", "uneven codes"])
@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_categories_that_mix_numbers_and_texts_take_the_compiled_search(scan, arguments, codes, monkeypatch):
    # Every tree of the scan searches on the compiled engine and finds what the search by candidates finds.
    searches = []
    make_search = _split_engine._make_search
    monkeypatch.setattr(_split_engine, "_make_search", lambda tree: searches.append(make_search(tree)) or searches[-1])
    found = []
    for compiled in (True, False):
        if not compiled:
            monkeypatch.setattr(_split_engine, "_make_search", lambda tree: None)
            monkeypatch.setattr(VaxoConceptDriftDecisionTree, "_compiled_sides", lambda tree: None)
        datasets = [dataset_of(_coded_purpose(part, seed)) for part, seed in zip(codes, (3, 9))]
        result = getattr(snapshot_of(datasets[0], comparison=datasets[1]), scan)(**arguments)
        assert _involves_purpose(result)
        found.append(result)
    assert searches and all(search is not None for search in searches)
    for compiled, python in zip(*found):
        pd.testing.assert_frame_equal(compiled, python)


# --- bias parameters that never occur, at the dataset builders -----------------------------------------

BUILDER_CASES = [
    # text columns, bias parameters, how the dataset is built, the warnings' messages
    ([], BiasParams("gender", "m", 0, 1, 0), "dataset",
     ["privileged value 'm' of the bias parameters never occurs in the protected attribute 'gender', whose "
      "values include"]),
    (["gender"], BiasParams("gender", "M", ["f", "x"], "yes", 0), "datasets",
     ["unprivileged value ['f', 'x'] of the bias parameters never occurs",
      "positive_outcome_label 'yes' of the bias parameters never occurs in the target 'approved'"]),
    (["approved"], BiasParams("gender", 1, 0, 1, 0), "dataset",
     ["positive_outcome_label 1 of the bias parameters never occurs",
      "negative_outcome_label 0 of the bias parameters never occurs"]),
    (["gender", "approved"], BiasParams("gender", "M", "F", "yes", "no"), "datasets", []),
]


@pytest.mark.parametrize("texts, params, build, messages", BUILDER_CASES)
def test_values_that_never_occur_are_warned_of_by_the_dataset_builders(texts, params, build, messages):
    frame = loan_frame(texts=texts)
    with warnings.catch_warnings(record=True) as built:
        warnings.simplefilter("always")
        if build == "dataset":
            BiasDatasetBuilder.dataset(frame, label="approved", bias_params=params, cat_col=["purpose", "home"],
                                       cont_col=["income", "age", "proxy"])
        else:
            BiasDatasetBuilder.datasets(frame.iloc[:300], validation_features=frame.iloc[300:], label="approved",
                                        bias_params=params, cat_col=["purpose", "home"],
                                        cont_col=["income", "age", "proxy"])
    _check_warnings(built, messages)


# --- bias parameters given as texts of the numbers that the builders read -----------------------------


def _digit_texts(frame, columns, dtype):
    """The frame with the 0/1 columns written as the texts "0" and "1", of the ``dtype``."""
    return frame.assign(**{name: frame[name].astype(str).astype(dtype) for name in columns})


def _number_hint(what, number, role, suggested, given):
    return (f"The dataset builders read a column whose texts are all numbers as numbers, and the {what} holds the "
            f"number {number}: give the {role} as {suggested}, not {given}.")


DIGIT_CASES = [
    # columns of digit texts and their dtype, bias parameters, the warnings' messages
    (["gender", "approved"], object, BiasParams("gender", "1", "0", "1", "0"), [
        "The privileged value '1' of the bias parameters never occurs in the protected attribute 'gender', whose "
        "values include [0, 1]: the figures that need it are undefined (NaN). The dataset builders read a column "
        "whose texts are all numbers as numbers, and the protected attribute 'gender' holds the number 1: give the "
        "privileged value as 1, not '1'.",
        _number_hint("protected attribute 'gender'", 0, "unprivileged value", "0", "'0'"),
        _number_hint("target 'approved'", 1, "positive_outcome_label", "1", "'1'"),
        _number_hint("target 'approved'", 0, "negative_outcome_label", "0", "'0'")]),
    (["gender", "approved"], "category", BiasParams("gender", 1, 0, "1", "0"), [
        _number_hint("target 'approved'", 1, "positive_outcome_label", "1", "'1'"),
        _number_hint("target 'approved'", 0, "negative_outcome_label", "0", "'0'")]),
    (["gender"], "string", BiasParams("gender", ["1.0", "x"], 0, 1, 0), [
        _number_hint("protected attribute 'gender'", 1.0, "privileged value", "[1.0, 'x']", "['1.0', 'x']")]),
]


@pytest.mark.parametrize("texts, dtype, params, messages", DIGIT_CASES)
def test_texts_of_the_numbers_a_builder_read_are_named_with_the_number_to_give(texts, dtype, params, messages):
    frame = _digit_texts(loan_frame(), texts, dtype)
    with warnings.catch_warnings(record=True) as built:
        warnings.simplefilter("always")
        dataset = BiasDatasetBuilder.datasets(frame.iloc[:300], validation_features=frame.iloc[300:],
                                              label="approved", bias_params=params, cat_col=["purpose", "home"],
                                              cont_col=["income", "age", "proxy"])
    assert dataset.target.dtype == np.int64  # the builder read the texts as numbers
    _check_warnings(built, messages)
    # A scan says the same, and its values stay as they were: undefined where a value never occurs.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", InputWarning)
        snapshot = snapshot_of(dataset, params=params)
    with warnings.catch_warnings(record=True) as scanned:
        warnings.simplefilter("always")
        _, issues, _ = snapshot.scan_bias_metrics(thresholds=None, metric_filter=FAIR_METRICS)
    _check_warnings(scanned, messages)
    assert issues["metric_value"].isna().all()


@pytest.mark.parametrize("params", [BiasParams("gender", "7", 0, 1, 0), BiasParams("gender", "m", 0, 1, 0),
                                    BiasParams("gender", 1, 0, "0x1", 0)])
def test_texts_that_name_no_number_of_the_column_get_no_number_to_give(params):
    with warnings.catch_warnings(record=True) as built:
        warnings.simplefilter("always")
        BiasDatasetBuilder.dataset(loan_frame(), label="approved", bias_params=params, cat_col=["purpose", "home"],
                                   cont_col=["income", "age", "proxy"])
    (message,) = [str(record.message) for record in built]
    assert "never occurs" in message and message.endswith("the figures that need it are undefined (NaN).")


def test_digit_texts_that_stay_texts_match_parameters_given_as_texts():
    frame = _digit_texts(loan_frame(), ["gender", "approved"], object)
    frame.loc[0, ["gender", "approved"]] = "unknown"  # not every text is a number: the builder keeps the texts
    with warnings.catch_warnings(record=True) as built:
        warnings.simplefilter("always")
        dataset = BiasDatasetBuilder.datasets(frame.iloc[:300], validation_features=frame.iloc[300:],
                                              label="approved", bias_params=BiasParams("gender", "1", "0", "1", "0"),
                                              cat_col=["purpose", "home"], cont_col=["income", "age", "proxy"])
    assert dataset.target.dtype == object == dataset.protected.dtype and built == []


# --- snapshots without the datasets a scan needs -------------------------------------------------------


def _no_comparison(kind):
    return (f"Unable to scan for {kind} issues on this snapshot as it has no comparison dataset to compare its "
            "dataset with. Give the snapshot a comparison dataset when you create it: "
            "project.snapshots.create(..., comparison_dataset=...).")


NO_PAIR = ("Unable to run RCA on concept drift scan on a snapshot  that does not have two datasets. Give the snapshot "
           "a comparison dataset when you create it: project.snapshots.create(..., comparison_dataset=...).")
READ_BACK = ("The snapshot 'loans' was read back with get_by_id, get_by_name or get_all, and snapshots read back hold "
             "no datasets (datasets live in memory only, not in the database). Scan the snapshot that "
             "project.snapshots.create returned.")

MISSING_DATASET_CASES = [
    # the snapshot (read back by id, by name or in the list: no datasets; or made without a comparison dataset),
    # the scan, its arguments and the refusal's message
    ("read back", "scan_accuracy_metrics", {"thresholds": None}, READ_BACK),
    ("read back", "scan_bias_metrics", {"thresholds": None}, READ_BACK),
    ("read back", "scan_drift_metrics", {}, READ_BACK),
    ("read back", "scan_target_drift_metrics", {"thresholds": None}, READ_BACK),
    ("read back", "scan_concept_drift_metrics", {"thresholds": None}, READ_BACK),
    ("read back", "scan_accuracy_metrics_rca", {}, READ_BACK),
    ("read back", "scan_bias_metrics_rca", {}, READ_BACK),
    ("read back", "scan_drift_metrics_rca", {}, READ_BACK),
    ("read back", "scan_target_drift_metrics_rca", {}, READ_BACK),
    ("read back", "scan_concept_drift_metrics_rca", {}, READ_BACK),
    ("read back", "scan_bias_sources", {}, READ_BACK),
    ("read back", "scan_leakage", {}, READ_BACK),
    ("read back", "scan_target_leakage", {}, READ_BACK),
    ("read back", "scan_demographic_leakage", {}, READ_BACK),
    ("read back", "scan_data_issues", {}, READ_BACK),
    ("read back", "scan_expectations", {"json_suite": [{"expect_column_to_exist": {"column": "income"}}]},
     READ_BACK),
    ("read back", "scan_data_changes", {"snapshot": "with data"}, READ_BACK),
    # arguments the scan would refuse, or read, only after the snapshot
    ("read back", "scan_bias_sources", {"nr_groups": 0}, READ_BACK),
    ("read back", "scan_concept_drift_metrics_rca", {"unknown": 1}, READ_BACK),
    ("read back", "scan_drift_metrics", {"thresholds": {"psi": (1.0, 0.0)}}, READ_BACK),
    ("listed", "scan_accuracy_metrics", {"thresholds": None}, READ_BACK),
    ("by name", "scan_drift_metrics", {}, READ_BACK),
    ("alone", "scan_drift_metrics", {}, _no_comparison("drift")),
    ("alone", "scan_target_drift_metrics", {"thresholds": None}, _no_comparison("target drift")),
    ("alone", "scan_drift_metrics_rca", {}, _no_comparison("drift")),
    ("alone", "scan_target_drift_metrics_rca", {}, _no_comparison("target drift")),
    ("alone", "scan_concept_drift_metrics", {"thresholds": None}, NO_PAIR),
    ("alone", "scan_concept_drift_metrics_rca", {}, NO_PAIR),
]


@pytest.fixture(scope="module")
def lone_snapshot():
    """A snapshot of a dataset without a comparison dataset."""
    return snapshot_of(dataset_of(loan_frame()))


def _read_back(snapshot, how):
    """The snapshot as its project's manager reads it back."""
    manager = snapshot.project.snapshots
    if how == "listed":
        (listed,) = manager.get_all()
        return listed
    return manager.get_by_name(snapshot.name) if how == "by name" else manager.get_by_id(snapshot.id)


def _scans_stored(snapshot):
    return get_session().query(ScanRecord).filter_by(snapshot_id=snapshot.id).count()


def test_every_scan_is_tried_on_a_snapshot_read_back():
    scans = {name for name in dir(Snapshot) if name.startswith("scan_")}
    assert {scan for held, scan, _, _ in MISSING_DATASET_CASES if held == "read back"} == scans


@pytest.mark.parametrize("held, scan, arguments, message", MISSING_DATASET_CASES)
def test_scans_name_the_dataset_a_snapshot_lacks(lone_snapshot, held, scan, arguments, message):
    snapshot = lone_snapshot
    if held != "alone":
        snapshot = _read_back(lone_snapshot, held)
        assert snapshot == lone_snapshot and snapshot.dataset is None and snapshot.comparison_dataset is None
    arguments = {name: lone_snapshot if value == "with data" else value for name, value in arguments.items()}
    stored = _scans_stored(lone_snapshot)
    with pytest.raises(ValueError) as refused:
        getattr(snapshot, scan)(**arguments)
    assert str(refused.value) == message
    if held != "alone":  # refused before the scan is announced
        assert _scans_stored(lone_snapshot) == stored


# --- names that the scan does not know --------------------------------------------------------------


def _known(registry):
    return ", ".join(repr(entry.__name__) for entry in registry)


FEATURES = "'income', 'age', 'purpose', 'home', 'proxy'"
# A scan none of whose names is known is refused, naming them and the known names, instead of warning.
REFUSED = "refused"

UNKNOWN_NAME_CASES = [
    # the scan, its arguments, the argument warned of, its unknown entries, the kind, the names the scan knows,
    # and the error of a scan that is left with nothing to compute
    ("scan_accuracy_metrics", {"thresholds": None, "metric_filter": ["acuracy"]}, "metric_filter", ["acuracy"],
     "metric", ACCURACY_METRICS, REFUSED),
    ("scan_bias_metrics", {"thresholds": None, "metric_filter": ["equal_opportunity", "accuracy"]}, "metric_filter",
     ["accuracy"], "metric", BIAS_METRICS, None),
    ("scan_accuracy_metrics_rca", {"metric_filter": ["acuracy", "accuracy", "acuracy", "tpr"]}, "metric_filter",
     ["acuracy", "tpr"], "metric", ACCURACY_METRICS, None),
    ("scan_bias_metrics_rca", {"metric_filter": ["equal_oportunity"]}, "metric_filter", ["equal_oportunity"],
     "metric", BIAS_METRICS, REFUSED),
    # an accuracy metric is no bias metric
    ("scan_bias_metrics", {"thresholds": None, "metric_filter": ["accuracy"]}, "metric_filter", ["accuracy"],
     "metric", BIAS_METRICS, REFUSED),
    ("scan_accuracy_metrics_rca", {"metric_filter": ["acuracy", "tpr"]}, "metric_filter", ["acuracy", "tpr"],
     "metric", ACCURACY_METRICS, REFUSED),
    ("scan_accuracy_metrics_rca", {"rca_search_features": ["aa", "income"]}, "rca_search_features", ["aa"],
     "feature", FEATURES, None),
    ("scan_bias_metrics_rca", {"metric_filter": FAIR_METRICS, "rca_search_features": ["gender", "Income"]},
     "rca_search_features", ["gender", "Income"], "feature", FEATURES, None),
    ("scan_drift_metrics", {"drift_measures": ["psi", "kolmogorov"]}, "drift_measures", ["kolmogorov"], "measure",
     DRIFT_MEASURES, None),
    ("scan_drift_metrics", {"drift_measures": ["kolmogorov"]}, "drift_measures", ["kolmogorov"], "measure",
     DRIFT_MEASURES, REFUSED),
    ("scan_target_drift_metrics", {"thresholds": None, "drift_measures": ["Psi", "psi"]}, "drift_measures", ["Psi"],
     "measure", DRIFT_MEASURES, None),
    ("scan_drift_metrics_rca", {"drift_measures": ["psi", "jensen"], "features": ["income"]}, "drift_measures",
     ["jensen"], "measure", DRIFT_MEASURES, None),
    ("scan_drift_metrics_rca", {"drift_measures": ["psi"], "features": ["income"], "split_on_features": ["ag", "age"]},
     "split_on_features", ["ag"], "feature", FEATURES, None),
    ("scan_concept_drift_metrics_rca", {"features": ["income"], "split_on_features": ["Age"]}, "split_on_features",
     ["Age"], "feature", FEATURES, None),
    ("scan_target_drift_metrics_rca", {"drift_measures": ["ks"]}, "drift_measures", ["ks"], "measure",
     DRIFT_MEASURES, REFUSED),
    ("scan_concept_drift_metrics", {"thresholds": None, "concept_drift_measures": ["kl", "kl_divergence"]},
     "concept_drift_measures", ["kl"], "measure", CONCEPT_DRIFT_MEASURES, None),
    # a drift measure is no concept-drift measure
    ("scan_concept_drift_metrics_rca", {"concept_drift_measures": ["psi"], "features": ["income"]},
     "concept_drift_measures", ["psi"], "measure", CONCEPT_DRIFT_MEASURES, REFUSED),
]


@pytest.fixture(scope="module")
def compared_snapshot():
    """A snapshot of a dataset and a comparison dataset."""
    return snapshot_of(dataset_of(loan_frame()), comparison=dataset_of(loan_frame(seed=9)))


@pytest.mark.parametrize("scan, arguments, argument, unknown, kind, known, error", UNKNOWN_NAME_CASES)
def test_names_the_scan_does_not_know_are_warned_of(compared_snapshot, scan, arguments, argument, unknown, kind,
                                                    known, error):
    known = known if isinstance(known, str) else _known(known)
    names = ", ".join(repr(name) for name in unknown)
    with warnings.catch_warnings(record=True) as warned:
        warnings.simplefilter("always")
        if error is None:
            getattr(compared_snapshot, scan)(**arguments)
        else:
            with pytest.raises(ValueError) as refused:
                getattr(compared_snapshot, scan)(**arguments)
    if error is not None:
        assert str(refused.value) == (
            f"The '{argument}' argument names {names}, none of which is a {kind} that this scan knows, so it would "
            f"measure nothing. The {kind}s it knows are: {known}.")
        assert not [record for record in warned if issubclass(record.category, InputWarning)]
        return
    _check_warnings([record for record in warned if issubclass(record.category, InputWarning)], [
        f"The '{argument}' argument names {names}, which is no {kind} that this scan knows, so the entry is "
        f"ignored. The {kind}s it knows are: {known}."])


# --- options that play no part where they are given ------------------------------------------------


@pytest.mark.parametrize(
    "scan, arguments",
    [
        # The target is categorical and the feature drift trees bin at their own breakpoints: a bucket type
        # (kept in a configuration, say) chooses no edges there.
        ("scan_target_drift_metrics", {"thresholds": None}),
        ("scan_drift_metrics_rca", {"features": ["income", "purpose"], "number_of_bins": 5}),
    ],
)
def test_a_bucket_type_that_chooses_no_edges_changes_nothing(compared_snapshot, scan, arguments):
    found = getattr(compared_snapshot, scan)(**arguments, bucket_type="percentiles")
    for given, plain in zip(found, getattr(compared_snapshot, scan)(**arguments)):
        pd.testing.assert_frame_equal(given, plain)


# --- date and text columns taken as continuous -----------------------------------------------------------

DATE_FIX = "Name it in date_col (date columns are kept out of the features), or convert it to numbers."
TEXT_FIX = "Name it in cat_col (its values are then counted as categories), or convert it to numbers."


def _opened(rows, seed, kind, first_day="2021-01-01"):
    """When each loan was opened, over two years from ``first_day``: pandas date-times, date-times in UTC,
    dates as Python objects (what .dt.date gives), categories of date-times or categories of the months."""
    rng = np.random.default_rng(seed)
    values = pd.Series(pd.Timestamp(first_day) + pd.to_timedelta(rng.integers(0, 730, rows), unit="D"))
    if kind == "in UTC":
        return values.dt.tz_localize("UTC")
    if kind == "as objects":
        return pd.Series(values.dt.date, dtype=object)
    if kind == "as categories":
        return values.astype("category")
    if kind == "months as categories":
        return values.dt.to_period("M").astype("category")
    return values


def _loans_taken_as_continuous(column, seed=3, first_day="2021-01-01", named=False):
    """The loans with the feature "opened" of dates of the ``column`` kind, or with "purpose" of texts
    ("texts"), taken as continuous; ``named`` names it in date_col or cat_col instead."""
    frame = loan_frame(seed=seed, texts=["purpose"] if column == "texts" else [])
    if column == "texts":
        continuous = ("income", "age", "proxy") if named else ("income", "age", "proxy", "purpose")
        return dataset_of(frame, continuous=continuous)
    frame.insert(2, "opened", _opened(len(frame), seed, column, first_day))
    return dataset_of(frame, dates=["opened"] if named else None)


def _snapshot_taken_as_continuous(column, named=False):
    return snapshot_of(_loans_taken_as_continuous(column, named=named),
                       comparison=_loans_taken_as_continuous(column, seed=9, named=named))


def _held(values):
    """How the refusal describes the values of the column."""
    if isinstance(values.dtype, pd.CategoricalDtype):
        kind = "periods" if isinstance(values.dtype.categories.dtype, pd.PeriodDtype) else "date-times"
        return f"{kind} (categories of the dtype {values.dtype.categories.dtype})"
    if values.dtype == object or isinstance(values.dtype, pd.StringDtype):
        return f"{'texts' if isinstance(values.iloc[0], str) else 'date-times'} such as {values.iloc[0]!r}"
    return f"date-times (dtype {values.dtype})"


NOT_NUMBERS_CASES = [
    # the scan, its arguments and the kind of the column taken as continuous: each reads it as numbers, in the
    # features it measures or in those its trees split on
    ("scan_drift_metrics", {}, "date-times"),
    ("scan_drift_metrics", {"features": ["income", "opened"]}, "in UTC"),
    ("scan_drift_metrics_rca", {}, "date-times"),
    ("scan_drift_metrics_rca", {"features": ["income"]}, "date-times"),
    ("scan_drift_metrics_rca", {"features": ["opened"], "split_on_features": ["income"]}, "in UTC"),
    ("scan_drift_metrics_rca", {"features": ["income"]}, "as objects"),
    ("scan_drift_metrics_rca", {"features": ["income"], "find_most_granular": True}, "texts"),
    ("scan_target_drift_metrics_rca", {}, "date-times"),
    ("scan_target_drift_metrics_rca", {}, "texts"),
    ("scan_accuracy_metrics_rca", {}, "date-times"),
    ("scan_accuracy_metrics_rca", {}, "as objects"),
    ("scan_accuracy_metrics_rca", {}, "as categories"),
    ("scan_accuracy_metrics_rca", {}, "months as categories"),
    ("scan_accuracy_metrics_rca", {"rca_search_features": ["purpose", "income"]}, "texts"),
    ("scan_bias_metrics_rca", {"metric_filter": FAIR_METRICS}, "date-times"),
    ("scan_bias_metrics_rca", {"metric_filter": FAIR_METRICS}, "texts"),
    ("scan_concept_drift_metrics", {"thresholds": None}, "date-times"),
    ("scan_concept_drift_metrics", {"thresholds": None}, "as objects"),
    ("scan_concept_drift_metrics", {"thresholds": None}, "texts"),
    ("scan_concept_drift_metrics_rca", {"features": ["opened"]}, "date-times"),
    ("scan_concept_drift_metrics_rca", {"features": ["opened"], "split_on_features": ["income"]}, "in UTC"),
    ("scan_concept_drift_metrics_rca", {"features": ["opened"]}, "months as categories"),
    ("scan_concept_drift_metrics_rca", {"features": ["purpose"], "split_on_features": ["income"]}, "texts"),
    ("scan_leakage", {}, "texts"),  # its baseline bins the continuous features
]


@pytest.mark.parametrize("scan, arguments, column", NOT_NUMBERS_CASES)
def test_a_date_or_text_column_taken_as_continuous_is_refused_before_the_scan_starts(scan, arguments, column):
    snapshot = _snapshot_taken_as_continuous(column)
    feature = "purpose" if column == "texts" else "opened"
    with pytest.raises(ValueError) as refused:
        getattr(snapshot, scan)(**arguments)
    assert str(refused.value) == (
        f"The feature '{feature}' is taken as continuous (it is named neither in cat_col nor in date_col), but it "
        f"holds {_held(snapshot.dataset.feature(feature))}, which {scan} cannot read as numbers. "
        f"{TEXT_FIX if column == 'texts' else DATE_FIX}"
    )
    assert snapshot.get_all_scans() == []


@pytest.mark.parametrize("column", ["date-times", "in UTC", "as objects"])
@pytest.mark.parametrize("auto", [False, True])
def test_the_bias_source_scan_refuses_a_date_column_taken_as_a_feature(column, auto):
    snapshot = _snapshot_taken_as_continuous(column)
    with pytest.raises(ValueError) as refused:
        snapshot.scan_bias_sources(auto=auto)
    assert str(refused.value) == (
        "The bias-source scan compares the means of the features of its segments, which needs numbers, but the "
        f"feature 'opened' holds {_held(snapshot.dataset.feature('opened'))}. {DATE_FIX}"
    )
    assert snapshot.get_all_scans() == []


def _without_model(dataset):
    params = bias_params(pd.DataFrame({"gender": dataset.protected.to_numpy(), "approved": dataset.target.to_numpy()}))
    project = vaxo.projects.open(f"input {uuid.uuid4()}")
    return project.snapshots.create(name="loans", dataset=dataset, model=None, bias_params=params)


@pytest.mark.parametrize(
    "column, message",
    [
        ("texts", "the feature 'purpose' holds texts such as '\\w+'. Give the snapshot a model that encodes it"),
        ("date-times", r"the feature 'opened' holds date-times \(dtype datetime64\[\w+\]\)\. Name it in date_col"),
        ("numbers", None),
    ],
)
def test_scan_leakage_without_a_model_refuses_features_its_default_model_cannot_fit(column, message):
    if column == "texts":
        dataset = dataset_of(loan_frame(texts=["purpose"]))  # a categorical feature of texts
    elif column == "date-times":
        dataset = _loans_taken_as_continuous("date-times")
    else:
        dataset = dataset_of(loan_frame())
    snapshot = _without_model(dataset)
    if message is None:
        with pytest.warns(InputWarning, match=NOTHING_REPORTABLE):  # 320 training rows
            assert len(snapshot.scan_leakage()) == 3
        return
    with pytest.raises(ValueError, match=r"scan_leakage fits its default model \(a random forest\) when the snapshot "
                                         r"has none, which needs numbers, but " + message):
        snapshot.scan_leakage()
    assert snapshot.get_all_scans() == []


@pytest.mark.parametrize("scan", ["scan_target_leakage", "scan_demographic_leakage"])
def test_the_leakage_scans_name_date_col_for_a_date_column_they_cannot_measure(scan):
    snapshot = _snapshot_taken_as_continuous("date-times")
    with pytest.raises(ValueError, match=r"The feature 'opened' is taken as continuous .*, but it holds date-times "
                                         rf"\(dtype datetime64\[\w+\]\), which {scan} cannot read as numbers\. Name "
                                         r"it in date_col"):
        getattr(snapshot, scan)()
    assert _stored_scans(snapshot) == []


@pytest.mark.parametrize("profiled", ["as the snapshot is made", "by the data-change scan"])
def test_a_data_profile_refuses_a_text_column_taken_as_continuous(profiled):
    dataset = _loans_taken_as_continuous("texts")
    project = vaxo.projects.open(f"input {uuid.uuid4()}")
    with pytest.raises(ValueError) as refused:
        if profiled == "as the snapshot is made":
            project.snapshots.create(name="loans", dataset=dataset, model=None, generate_data_profiles=True)
        else:
            before, after = (project.snapshots.create(name=name, dataset=dataset, model=None)
                             for name in ("before", "after"))
            after.scan_data_changes(before)
    assert str(refused.value) == (
        "The column 'purpose' is one of the dataset's continuous columns, but it holds texts that do not parse as "
        f"numbers, such as {dataset.feature('purpose').iloc[0]!r}: its data profile cannot read it as numbers. "
        f"{TEXT_FIX}"
    )


KEPT_CASES = [
    # scans that do not read the column as numbers: they find what they find with the column named in date_col
    # (texts: in cat_col)
    ("scan_accuracy_metrics", {"thresholds": None}, "date-times"),
    ("scan_bias_metrics", {"thresholds": None, "metric_filter": FAIR_METRICS}, "as objects"),
    ("scan_target_drift_metrics", {"thresholds": None}, "in UTC"),
    ("scan_drift_metrics", {"features": ["income", "age"]}, "date-times"),
    ("scan_drift_metrics", {}, "texts"),  # texts are counted as categories
    ("scan_drift_metrics_rca", {"features": ["income"], "split_on_features": ["age", "proxy"]}, "date-times"),
    ("scan_drift_metrics_rca", {"features": ["purpose"]}, "texts"),
    ("scan_accuracy_metrics_rca", {"rca_search_features": ["income", "age"]}, "date-times"),
    ("scan_concept_drift_metrics_rca", {"features": ["income"], "split_on_features": ["age"]}, "texts"),
]


@pytest.mark.parametrize("scan, arguments, column", KEPT_CASES)
def test_scans_that_do_not_read_the_column_as_numbers_take_it_as_it_is(scan, arguments, column):
    found = getattr(_snapshot_taken_as_continuous(column), scan)(**arguments)
    for taken, named in zip(found, getattr(_snapshot_taken_as_continuous(column, named=True), scan)(**arguments)):
        pd.testing.assert_frame_equal(taken, named)
    assert len(found[2]) > 0


@pytest.mark.parametrize("column", ["date-times", "as objects", "texts"])
def test_the_data_issue_scan_reports_dates_and_texts_beyond_the_range_of_the_base_dataset(column):
    base = _loans_taken_as_continuous(column)
    if column == "texts":  # one loan of a purpose after the base dataset's last one ("house")
        frame = loan_frame(seed=9, texts=["purpose"])
        frame.loc[0, "purpose"] = "loan"
        comparison, feature = dataset_of(frame, continuous=("income", "age", "proxy", "purpose")), "purpose"
    else:
        comparison, feature = _loans_taken_as_continuous(column, seed=9, first_day="2022-01-01"), "opened"
    snapshot = snapshot_of(base, comparison=comparison)
    _, issues, _ = snapshot.scan_data_issues()
    above = issues[(issues["name"] == "feature_value_above_maximum") & (issues["feature"] == feature)]
    values, largest = base.feature(feature), comparison.feature(feature).max()
    assert list(above["threshold"]) == [(values.min(), values.max())] and list(above["value"]) == [largest]
    # The range is no pair of numbers: the stored issue keeps the value's text, and no bounds.
    (scan,) = snapshot.get_all_scans()
    (stored,) = [issue for issue in scan.issues if issue.issue == "feature_value_above_maximum"
                 and issue.feature == feature]
    assert (stored.value, stored.lower_threshold, stored.upper_threshold) == (str(largest), None, None)


RANGE_CASES = [
    # the "purpose" values of the base and the comparison loans, when they are taken as continuous; the
    # range issues of the column (kind, base range, comparison value)
    ("Int64 without a value in the base", pd.array([None] * 3, dtype="Int64"), pd.array([0, 1, 2], dtype="Int64"),
     []),
    ("Float64 without a value in the comparison", pd.array([0.5, 1.5, 2.5], dtype="Float64"),
     pd.array([None] * 3, dtype="Float64"), []),
    ("numbers beside texts", np.array([1001, 2002, "other"], dtype=object),
     np.array([1001, 2002, "zone"], dtype=object),  # ordered by their texts: 1001 first, "zone" after "other"
     [("feature_value_above_maximum", (1001, "other"), "zone")]),
    ("categories without an order", pd.Categorical(["east", "north", "east"]), pd.Categorical(["east", "west", "east"]),
     [("feature_value_above_maximum", ("east", "north"), "west")]),
]


@pytest.mark.parametrize("case, base_values, comparison_values, expected", RANGE_CASES, ids=[c[0] for c in RANGE_CASES])
def test_the_data_issue_scan_compares_ranges_that_numbers_alone_do_not_hold(case, base_values, comparison_values,
                                                                              expected):
    continuous = ("income", "age", "proxy", "purpose")
    datasets = []
    for seed, values in ((3, base_values), (9, comparison_values)):
        frame = loan_frame(seed=seed)
        frame["purpose"] = pd.Series(values).take(frame["purpose"].to_numpy()).reset_index(drop=True)
        datasets.append(dataset_of(frame, continuous=continuous))
    _, issues, _ = snapshot_of(datasets[0], comparison=datasets[1]).scan_data_issues()
    found = issues[issues["feature"] == "purpose"]
    assert [(row.name, tuple(row.threshold), row.value) for row in found.itertuples()] == expected
    # The other columns' range issues are those of the same loans without the column.
    others = [dataset_of(frame.drop(columns="purpose"), continuous=continuous) for frame in
              (loan_frame(seed=3), loan_frame(seed=9))]
    _, without, _ = snapshot_of(others[0], comparison=others[1]).scan_data_issues()
    ranges = ["feature_value_below_minimum", "feature_value_above_maximum"]
    kept = issues[issues["name"].isin(ranges) & (issues["feature"] != "purpose")].reset_index(drop=True)
    # (a value column that holds a text is a column of objects)
    pd.testing.assert_frame_equal(kept, without[without["name"].isin(ranges)].reset_index(drop=True),
                                  check_dtype=False)


# --- features that the comparison dataset lacks ------------------------------------------------------------

# Each drift scan that compares or splits on features, with arguments that keep it quick.
LACKING_SCANS = {
    "scan_drift_metrics": {},
    "scan_concept_drift_metrics": {"thresholds": None},
    "scan_drift_metrics_rca": {"drift_measures": ["psi"], "features": ["income", "home"]},
    "scan_target_drift_metrics_rca": {"drift_measures": ["psi"]},
    "scan_concept_drift_metrics_rca": {"features": ["income", "home"]},
}


def _lacking_message(scan, names):
    one = len(names) == 1
    return (f"The comparison dataset lacks the feature{'' if one else 's'} {', '.join(map(repr, names))} of the "
            f"dataset, so {scan} leaves {'it' if one else 'them'} out: it only uses features that both datasets "
            "have.")


@pytest.mark.parametrize("scan", LACKING_SCANS)
@pytest.mark.parametrize("lacking", [["proxy"], ["purpose", "proxy"]], ids=["one", "two"])
def test_drift_scans_leave_out_the_features_the_comparison_dataset_lacks(scan, lacking):
    comparison = dataset_of(loan_frame(rows=200, seed=9).drop(columns=lacking))
    with warnings.catch_warnings(record=True) as warned:
        warnings.simplefilter("always")
        found = getattr(snapshot_of(dataset_of(loan_frame(rows=200)), comparison=comparison), scan)(
            **LACKING_SCANS[scan])
    _check_warnings(warned, [_lacking_message(scan, lacking)])
    # The scan finds what it finds when the dataset lacks the features too.
    alike = dataset_of(loan_frame(rows=200).drop(columns=lacking))
    for given, expected in zip(found, getattr(snapshot_of(alike, comparison=comparison), scan)(
            **LACKING_SCANS[scan])):
        pd.testing.assert_frame_equal(given, expected)
    assert len(found[0]) > 0


def test_the_feature_drift_scan_warns_of_lacking_significant_features_alone():
    comparison = dataset_of(loan_frame(rows=200, seed=9).drop(columns=["purpose", "proxy"]))
    snapshot = snapshot_of(dataset_of(loan_frame(rows=200)), comparison=comparison)
    snapshot.significant_features = ["income", "proxy"]
    with warnings.catch_warnings(record=True) as warned:
        warnings.simplefilter("always")
        _, _, summary = snapshot.scan_drift_metrics(drift_measures=["psi"])
    _check_warnings(warned, [_lacking_message("scan_drift_metrics", ["proxy"])])
    assert summary["total_issues_tested"].tolist() == [1]


NO_COMMON_FEATURE = ("The comparison dataset has none of the features {} of the dataset it is compared with, so "
                     "there is no feature to compare.")
ALL_FEATURES = "'income', 'age', 'purpose', 'home', 'proxy'"

LACKING_REFUSALS = [
    # the scan, its arguments, the features the comparison dataset keeps, the refusal
    ("scan_drift_metrics", {}, [], NO_COMMON_FEATURE.format(ALL_FEATURES)),
    ("scan_concept_drift_metrics", {"thresholds": None}, [], NO_COMMON_FEATURE.format(ALL_FEATURES)),
    ("scan_drift_metrics_rca", {}, [], NO_COMMON_FEATURE.format(ALL_FEATURES)),
    ("scan_target_drift_metrics_rca", {}, [], NO_COMMON_FEATURE.format(ALL_FEATURES)),
    ("scan_concept_drift_metrics_rca", {}, [], NO_COMMON_FEATURE.format(ALL_FEATURES)),
    # features named in the scan's arguments, none of which the comparison dataset has
    ("scan_drift_metrics", {"features": ["proxy"]}, ["income"], NO_COMMON_FEATURE.format("'proxy'")),
    ("scan_drift_metrics_rca", {"features": ["proxy"]}, ["income"], NO_COMMON_FEATURE.format("'proxy'")),
    ("scan_concept_drift_metrics_rca", {"features": ["age", "proxy"]}, ["income"],
     NO_COMMON_FEATURE.format("'age', 'proxy'")),
]


@pytest.mark.parametrize("scan, arguments, kept, message", LACKING_REFUSALS)
def test_drift_scans_refuse_a_comparison_dataset_without_the_features_they_compare(scan, arguments, kept, message):
    other = loan_frame(rows=200, seed=9)
    other = other.drop(columns=[name for name in ("income", "age", "purpose", "home", "proxy") if name not in kept])
    other["colour"] = np.arange(len(other)) % 3  # a feature of the comparison dataset alone
    comparison = BiasDatasetBuilder.dataset(other, label="approved", bias_params=bias_params(other),
                                            cat_col=["colour"], cont_col=kept)
    snapshot = snapshot_of(dataset_of(loan_frame(rows=200)), comparison=comparison)
    with pytest.raises(ValueError) as refused, warnings.catch_warnings():
        warnings.simplefilter("ignore", InputWarning)  # the features left out are warned of as well
        getattr(snapshot, scan)(**arguments)
    assert str(refused.value) == message
    assert snapshot.get_all_scans() == []  # refused before the scan started


def test_the_target_drift_scan_compares_targets_whatever_features_the_datasets_have():
    other = loan_frame(rows=200, seed=9)[["gender", "approved"]].assign(colour=0)
    comparison = BiasDatasetBuilder.dataset(other, label="approved", bias_params=bias_params(other),
                                            cat_col=["colour"], cont_col=[])
    snapshot = snapshot_of(dataset_of(loan_frame(rows=200)), comparison=comparison)
    with warnings.catch_warnings():
        warnings.simplefilter("error", InputWarning)
        _, _, summary = snapshot.scan_target_drift_metrics(thresholds=None)
    assert summary["total_issues_tested"].sum() > 0


# --- truth values in continuous features --------------------------------------------------------------------


def _insured_loans(dtype, seed, insured_approved=False):
    """Loans whose features are two truth values, "owner" and "insured", as ``dtype`` ("boolean with
    missing values": every seventh value missing), declared continuous; approval follows ownership (or,
    with ``insured_approved``, insurance), more often for men."""
    rng = np.random.default_rng(seed)
    rows = 300
    frame = pd.DataFrame({"owner": rng.random(rows) < 0.5, "insured": rng.random(rows) < 0.3,
                          "gender": rng.integers(0, 2, rows)})
    approving = frame["insured" if insured_approved else "owner"]
    frame["approved"] = (approving & (rng.random(rows) < 0.6 + 0.3 * frame["gender"])).astype(int)
    missing = dtype.endswith("with missing values")
    for name in ("owner", "insured"):
        values = frame[name].astype(dtype.split()[0])
        frame[name] = values.where(np.arange(rows) % 7 != 3) if missing else values
    return BiasDatasetBuilder.dataset(frame, label="approved", bias_params=BiasParams("gender", 1, 0, 1, 0),
                                      cat_col=[], cont_col=["owner", "insured"])


class OwnerModel:
    """Approves owners; reads the column as numbers, whatever its dtype."""

    def fit(self, x, y):
        return self

    def predict(self, x):
        return (x["owner"].astype("Float64").fillna(0).to_numpy(dtype=float) > 0.5).astype(int)


TRUTH_VALUE_SCANS = [
    ("scan_drift_metrics", {"thresholds": _EVERY_DRIFT}),
    ("scan_concept_drift_metrics", {"thresholds": None}),
    ("scan_drift_metrics_rca", {"drift_measures": ["psi"]}),
    ("scan_accuracy_metrics_rca", {}),
    ("scan_bias_metrics_rca", {"metric_filter": FAIR_METRICS}),
    ("scan_bias_sources", {"auto": True}),
]


@pytest.mark.parametrize("scan, arguments", TRUTH_VALUE_SCANS, ids=[scan for scan, _ in TRUTH_VALUE_SCANS])
@pytest.mark.parametrize("dtype, numbers", [
    ("bool", "int64"), ("boolean", "Int64"), ("boolean with missing values", "Int64 with missing values"),
    _arrow("bool[pyarrow]", "Int64"), _arrow("bool[pyarrow] with missing values", "Int64 with missing values"),
])
def test_truth_values_in_continuous_features_are_read_as_0_and_1(scan, arguments, dtype, numbers):
    found = []
    for kind in (dtype, numbers):
        snapshot = snapshot_of(_insured_loans(kind, seed=3), model=Model(model_fitted=OwnerModel()),
                               comparison=_insured_loans(kind, seed=9, insured_approved=True),
                               params=BiasParams("gender", 1, 0, 1, 0))
        found.append(getattr(snapshot, scan)(**arguments))
    for truth_values, zeros_and_ones in zip(*found):
        pd.testing.assert_frame_equal(truth_values, zeros_and_ones)
    assert len(found[0][0]) > 1 or len(found[0][1]) > 0


# --- infinite values -----------------------------------------------------------------------------------------


@pytest.mark.parametrize("value", [np.inf, -np.inf])
@pytest.mark.parametrize("dtype", ["float64", "Float64"])
def test_the_clustering_bias_source_scan_refuses_infinite_values_before_it_starts(value, dtype):
    frame = loan_frame()
    frame.loc[np.arange(len(frame)) % 10 == 4, "proxy"] = value  # as a ratio over zero gives
    frame["proxy"] = frame["proxy"].astype(dtype)
    dataset = dataset_of(frame)
    snapshot = snapshot_of(dataset)
    infinite = int(np.isinf(dataset.features_training["proxy"].to_numpy(dtype=float)).sum())
    assert infinite > 0
    with pytest.raises(ValueError) as refused:
        snapshot.scan_bias_sources()
    assert str(refused.value) == (
        "The bias-source scan clusters the training rows with k-means, which needs finite values, but the feature "
        f"'proxy' has {infinite} infinite values (inf or -inf). Replace them with finite numbers or drop their rows "
        "first.")
    assert snapshot.get_all_scans() == []


@pytest.mark.parametrize("value", [np.inf, -np.inf, 1e300])
@pytest.mark.parametrize("scan, arguments", [("scan_bias_sources", {"auto": True}), ("scan_leakage", {})])
def test_scans_that_fit_the_default_model_refuse_values_it_cannot_take(scan, arguments, value):
    frame = loan_frame()
    frame.loc[np.arange(len(frame)) % 10 == 4, "proxy"] = value
    dataset = dataset_of(frame)
    project = vaxo.projects.open(f"input {uuid.uuid4()}")
    snapshot = project.snapshots.create(name="loans", dataset=dataset, model=None, bias_params=bias_params(frame))
    too_large = int((np.abs(dataset.features_training["proxy"].to_numpy(dtype=float)) > 1e38).sum())
    with pytest.raises(ValueError) as refused:
        getattr(snapshot, scan)(**arguments)
    assert str(refused.value) == (
        f"{scan} fits its default model (a random forest) when the snapshot has none, which needs finite float32 "
        f"values, but the feature 'proxy' has {too_large} values that are infinite (inf or -inf) or beyond "
        "float32's range. Replace them with finite numbers or drop their rows first, or give the snapshot a model "
        "that takes them.")
    assert snapshot.get_all_scans() == []



INT_CASES = [
    # predictions, target, outcome labels, whether the compiled comparison of integers answers
    (np.array([0, 1, 2, 1]), pd.Series([1, 0, 1, 0]), [], True),
    (np.array([-3, 7, 7], dtype=np.int8), np.array([7, -3, 5], dtype=np.int16), [9], True),
    (pd.Series([4, 5, 6], dtype=np.uint32), pd.Series([5, 5, 5], dtype=np.int64), [4, 0], True),
    (np.array([1, 2 ** 40, 3]), np.array([1, 2, 2 ** 40]), [], True),  # too wide a span to tabulate
    (np.array([2 ** 62, -(2 ** 62), 0, 5]), np.array([-(2 ** 62), 5]), [2 ** 63 - 1], True),
    (np.array([2 ** 63 + 1, 0], dtype=np.uint64), np.array([0, 1]), [], False),  # beyond int64
    (np.array([0, 1]), np.array([0, 1]), [2 ** 64], False),  # a label beyond int64
    (np.array([0, 1]), np.array([0, 1]), [True], False),  # a truth value as a label
    (np.array([0, 1]), np.array([], dtype=np.int64), [], True),
    # Rows enough for the comparison to run on several threads: the values present as bits of a word (from 0,
    # and from the least), tabulated, and sorted.
    (np.arange(300_000) % 7, np.arange(0, 10, 2), [], True),
    (np.arange(300_000) % 90 - 45, np.array([-40, -3, 2]), [12], True),
    (np.arange(300_000) % 2000, np.array([0, 1000, 1999]), [], True),
    (np.arange(300_000) * 2 ** 30, np.array([0, 5 * 2 ** 30, 2 ** 40, -1]), [], True),
]


@pytest.mark.parametrize("pred, target, labels, compiled", INT_CASES)
def test_integers_match_the_target_as_the_general_comparison_matches_them(pred, target, labels, compiled):
    from vaxo.metrics import _distinct_values, _group_flags, _matched_ints

    general = np.asarray(_group_flags(pred, [[*_distinct_values(target), *labels]]), dtype=bool)
    matched = _matched_ints(pred, target, labels)
    assert (matched is not None) == compiled
    if compiled:
        assert matched.tolist() == general.tolist()


def _late(values, at, value):
    """The values with ``value`` in row ``at`` alone."""
    values = values.copy()
    values[at] = value
    return values


_ROWS = 3 * (1 << 14) + 5  # several blocks of the search for groups, the last one short
PRESENCE_CASES = [
    # protected values, groups
    (np.zeros(_ROWS, dtype=np.int64), [[0], [1]]),  # one group never met: every block is read
    (_late(np.zeros(_ROWS, dtype=np.int64), _ROWS - 1, 7), [[0], [7, 8]]),  # met in the last row alone
    (_late(np.full(_ROWS, 2.5), 40_000, np.nan), [[2.5], [np.nan], [3.0]]),  # NaN is in no group
    (pd.Series(_late(np.array(["a"] * _ROWS, dtype=object), 20_000, "b"), dtype="str"), [["b"], ["a", "z"]]),
    (pd.Categorical(["x", "y"] * (_ROWS // 2), categories=["x", "y", "w"]), [["w"], ["y"]]),
    (np.array([], dtype=np.int64), [[0]]),
]


@pytest.mark.parametrize("protected, groups", PRESENCE_CASES)
def test_groups_met_block_by_block_are_those_the_flags_of_every_row_meet(protected, groups):
    from vaxo.metrics import _group_flags, _groups_present

    flags = np.asarray(_group_flags(protected, groups))
    assert _groups_present(protected, groups) == [bool(np.any(flags & (1 << bit))) for bit in range(len(groups))]
