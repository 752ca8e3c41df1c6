"""Every scan that takes texts gives, for texts held in each of pandas' representations, the findings
and the stored records that the same texts held as Python objects give, to the bit.

The representations: NumPy objects (the reference, None for a missing text), ``string[python]``,
pandas' arrow-backed ``str`` and ``string[pyarrow]``, ``category`` (with categories in reverse
order and one that no row holds) and ``pd.ArrowDtype`` texts and dictionaries (in two chunks, the
dictionaries in another order than the texts' and with entries no row holds), and a frame whose
numbers are arrow-backed too. The data: loans whose
texts miss some values and hold texts present in one dataset only (a purpose only in the comparison
dataset, a home only in the base dataset), a protected attribute and a target of texts.

Findings are compared cell by cell (floats by their bits); records are the scan's stored segments,
issues, aggregates and metrics, field by field, without their ids and times.
"""
import importlib.util
import math
import uuid

import numpy as np
import pandas as pd
import pytest

import vaxo
from vaxo import BiasDatasetBuilder
from vaxo._validation import first_text
from vaxo.biasparams import BiasParams
from vaxo.db.models import ChartSubmission, Scan as ScanRecord, get_session
from vaxo.model import Model

from . import text_support
from .text_support import TEXTS, RuleModel

HAS_PYARROW = importlib.util.find_spec("pyarrow") is not None
HAS_GREAT_EXPECTATIONS = importlib.util.find_spec("great_expectations") is not None

ROWS = 600
# scan_leakage reports a leak in a segment of 1,000 training rows or more only.
LEAKAGE_ROWS = 1500
FAIR_METRICS = ["demographic_parity", "equal_odds_tpr", "equal_odds_tnr", "equal_opportunity"]
PARAMS = BiasParams("gender", "M", "F", "yes", "no")


def loan_frame(seed, comparison, rows=ROWS):
    return text_support.loan_frame(seed, comparison, rows)


# --- the representations ------------------------------------------------------------------------


def _arrow(*case):
    return pytest.param(*case, id=case[0], marks=pytest.mark.skipif(not HAS_PYARROW, reason="pyarrow is not installed"))


def _in_two_chunks(arrays):
    import pyarrow as pa

    return pd.arrays.ArrowExtensionArray(pa.chunked_array(arrays))


def _arrow_texts(values):
    import pyarrow as pa

    half = len(values) // 2
    return _in_two_chunks([pa.array(list(values[:half]), pa.large_string()),
                           pa.array(list(values[half:]), pa.large_string())])


def _arrow_dictionary(values):
    """Two chunks whose dictionaries order the texts in reverse, one of them with a text no row holds."""
    import pyarrow as pa

    half = len(values) // 2
    chunks = []
    for part, extra in ((values[:half], ["unused"]), (values[half:], [])):
        dictionary = sorted({v for v in part if v is not None} | set(extra), reverse=True)
        indices = [None if v is None else dictionary.index(v) for v in part]
        chunks.append(pa.DictionaryArray.from_arrays(pa.array(indices, pa.int16()), pa.array(dictionary)))
    return _in_two_chunks(chunks)


def _arrow_repeating_dictionary(values):
    """One chunk whose dictionary holds each text twice (and a missing entry), the rows pointing at either copy."""
    import pyarrow as pa

    texts = sorted({v for v in values if v is not None})
    dictionary = pa.array([*texts, None, *texts], pa.string())
    indices = [texts.index(v) + (len(texts) + 1) * (row % 2) if v is not None else (len(texts) if row % 3 else None)
               for row, v in enumerate(values)]
    return pd.arrays.ArrowExtensionArray(pa.chunked_array([pa.DictionaryArray.from_arrays(
        pa.array(indices, pa.int16()), dictionary)]))


def _categories(values):
    present = {v for v in values if v is not None}
    return pd.Categorical(list(values), categories=sorted(present | {"unused"}, reverse=True))


def _pandas_str(values):
    dtype = pd.StringDtype("pyarrow", na_value=np.nan)  # pandas' "str" dtype (pandas 2.3 names it so too)
    return pd.array(list(values), dtype=dtype)


# name -> how a column of texts held as objects becomes it
REPRESENTATIONS = [
    pytest.param("string[python]", lambda values: pd.array(list(values), dtype="string[python]"),
                 id="string[python]"),
    pytest.param("category", _categories, id="category"),
    _arrow("str", _pandas_str),
    _arrow("string[pyarrow]", lambda values: pd.array(list(values), dtype="string[pyarrow]")),
    _arrow("arrow texts", _arrow_texts),
    _arrow("arrow dictionary", _arrow_dictionary),
    _arrow("arrow dictionary repeating its texts", _arrow_repeating_dictionary),
    _arrow("arrow frame", _arrow_texts),  # its numbers held by arrow too
]
TEXT_COLUMNS = [*TEXTS, "gender", "approved"]


# The number columns of a representation held by arrow too (a frame read with pyarrow's dtypes).
ARROW_NUMBERS = {"arrow frame": {"income": "double[pyarrow]", "age": "int64[pyarrow]"}}


def represented(frame, representation, make, columns=TEXT_COLUMNS):
    frame = frame.copy()
    for name in columns:
        frame[name] = pd.Series(make(frame[name].to_numpy()), index=frame.index)
    return frame.astype(ARROW_NUMBERS.get(representation, {}))


def test_representations_hold_the_texts():
    frame = loan_frame(1, comparison=True)
    for case in REPRESENTATIONS:
        name, make = case.values
        if case.marks and not HAS_PYARROW:
            continue
        column = pd.Series(make(frame["purpose"].to_numpy()))
        assert column.dtype != object, name
        texts = [None if pd.isna(value) else value for value in column.tolist()]
        assert texts == frame["purpose"].tolist(), name


# --- the scans ----------------------------------------------------------------------------------


def loan_snapshot(base, comparison, params, categorical, continuous=("income", "age"), dates=(), ids=()):
    """The snapshot of the two frames of loans (with their model) and that of the comparison loans alone."""
    datasets = [BiasDatasetBuilder.dataset(frame, label="approved", bias_params=params, cat_col=list(categorical),
                                           cont_col=list(continuous), date_col=list(dates) or None,
                                           id_col=list(ids) or None, train_valid_test_splits=(0.7, 0.3, 0.0))
                for frame in (base, comparison)]
    project = vaxo.projects.open(f"representations {uuid.uuid4()}")
    snapshot = project.snapshots.create(name="loans", dataset=datasets[0], comparison_dataset=datasets[1],
                                        model=Model(model_fitted=RuleModel(params)), bias_params=params)
    other = project.snapshots.create(name="other loans", dataset=datasets[1], model=None, bias_params=params)
    return snapshot, other


def loans(representation, make):
    """The snapshot of the loans (and one of the comparison loans alone) with texts made by ``make``."""
    frames = [loan_frame(1, False), loan_frame(2, True)]
    if make is not None:
        frames = [represented(frame, representation, make) for frame in frames]
    return loan_snapshot(*frames, PARAMS, TEXTS)


def numeric_loan_frames(texts, rows=ROWS):
    """The two frames of loans whose only texts are the columns ``texts`` (others coded as numbers), their
    bias parameters and categorical features: the bias-source scan takes texts only in its protected
    attribute and target, the leakage scan only in its features."""
    frames = []
    for seed, comparison in ((1, False), (2, True)):
        frame = loan_frame(seed, comparison, rows)
        for name in ("home", "region", "gender", "approved"):
            if name not in texts:
                frame[name] = pd.factorize(frame[name], sort=True)[0]
        frames.append(frame.drop(columns=[name for name in ("purpose", "home", "region") if name not in texts]))
    params = PARAMS if "gender" in texts else BiasParams("gender", 1, 0, 1, 0)
    categorical = [name for name in ("purpose", "home", "region") if name in frames[0].columns]
    return frames, params, categorical


def numeric_loans(representation, make, texts, rows=ROWS):
    """The snapshots of the loans of `numeric_loan_frames`, their texts made by ``make``."""
    frames, params, categorical = numeric_loan_frames(texts, rows)
    if make is not None:
        frames = [represented(frame, representation, make, texts) for frame in frames]
    return loan_snapshot(*frames, params, categorical)


FAIRNESS_BOUNDS = {name: (0.0, 0.05) for name in FAIR_METRICS}
SUITE = [{"expect_column_values_to_be_in_set": {"column": "purpose", "value_set": ["car", "house", "zoo"]}},
         {"expect_column_distinct_values_to_be_in_set": {"column": "home", "value_set": ["own", "rent"]}}]

# scan -> (the snapshot it runs on, how it is called)
SCANS = {
    "accuracy": ("loans", lambda s, o: s.scan_accuracy_metrics({"accuracy": (0.9, 1.0)})),
    "bias": ("loans", lambda s, o: s.scan_bias_metrics(FAIRNESS_BOUNDS, metric_filter=FAIR_METRICS)),
    "drift": ("loans", lambda s, o: s.scan_drift_metrics()),
    "target drift": ("loans", lambda s, o: s.scan_target_drift_metrics(None)),
    "concept drift": ("loans", lambda s, o: s.scan_concept_drift_metrics(None)),
    "accuracy rca": ("loans", lambda s, o: s.scan_accuracy_metrics_rca()),
    "bias rca": ("loans", lambda s, o: s.scan_bias_metrics_rca(FAIRNESS_BOUNDS, metric_filter=FAIR_METRICS)),
    "drift rca": ("loans", lambda s, o: s.scan_drift_metrics_rca()),
    "target drift rca": ("loans", lambda s, o: s.scan_target_drift_metrics_rca()),
    "concept drift rca": ("loans", lambda s, o: s.scan_concept_drift_metrics_rca(features=["purpose", "income"])),
    "target leakage": ("loans", lambda s, o: s.scan_target_leakage(leakage_threshold=0.3)),
    "demographic leakage": ("loans", lambda s, o: s.scan_demographic_leakage(leakage_threshold=0.3)),
    "data issues": ("loans", lambda s, o: s.scan_data_issues()),
    "data changes": ("loans", lambda s, o: s.scan_data_changes(o)),
    "expectations": ("loans", lambda s, o: s.scan_expectations(json_suite=SUITE)),
    "bias sources": ("protected texts", lambda s, o: s.scan_bias_sources()),
    "bias sources auto": ("protected texts", lambda s, o: s.scan_bias_sources(auto=True)),
    "leakage": ("feature texts", lambda s, o: s.scan_leakage(leakage_threshold=0.3)),
}
SNAPSHOTS = {
    "loans": loans,
    "protected texts": lambda representation, make: numeric_loans(representation, make, ["gender", "approved"]),
    "feature texts": lambda representation, make: numeric_loans(representation, make, ["purpose", "home"],
                                                                LEAKAGE_ROWS),
}
NEEDS_GREAT_EXPECTATIONS = {"data changes", "expectations"}


@pytest.fixture(scope="module")
def scanned():
    """scan(representation, make, scan name): the findings and stored records of the scan, made once."""
    snapshots, results = {}, {}

    def scan(representation, make, name):
        if (representation, name) not in results:
            which, call = SCANS[name]
            if (representation, which) not in snapshots:
                snapshots[representation, which] = SNAPSHOTS[which](representation, make)
            snapshot, other = snapshots[representation, which]
            found = call(snapshot, other)
            results[representation, name] = ([cells(frame) for frame in found], stored_records(snapshot))
        return results[representation, name]

    return scan


@pytest.mark.parametrize("name", SCANS)
@pytest.mark.parametrize("representation, make", REPRESENTATIONS)
def test_scans_of_texts_match_the_texts_as_objects(scanned, representation, make, name):
    if name in NEEDS_GREAT_EXPECTATIONS and not HAS_GREAT_EXPECTATIONS:
        pytest.skip("Great Expectations is not installed")
    expected_findings, expected_records = scanned("object", None, name)
    findings, records = scanned(representation, make, name)
    assert len(expected_findings[1][3][0]) > 0  # issues to compare
    for part, (found, expected) in enumerate(zip(findings, expected_findings)):
        assert found == expected, f"part {part} of the findings"
    assert records == expected_records


# --- what is compared ---------------------------------------------------------------------------


def canonical(value):
    """A value as comparable data: floats by their bits, arrays and containers item by item."""
    if isinstance(value, (float, np.floating)):
        return "nan" if math.isnan(value) else float(value).hex()
    if isinstance(value, np.ndarray):
        return ("array", str(value.dtype), tuple(canonical(item) for item in value.tolist()))
    if isinstance(value, (list, tuple)):
        return (type(value).__name__, tuple(canonical(item) for item in value))
    if isinstance(value, (set, frozenset)):
        return ("set", tuple(sorted(repr(canonical(item)) for item in value)))
    if isinstance(value, dict):
        return ("dict", tuple(sorted((repr(key), canonical(item)) for key, item in value.items())))
    if callable(value):
        return ("callable", getattr(value, "__name__", repr(value)))
    return (type(value).__name__, repr(value))


def cells(frame):
    """A frame as (column labels, dtypes, index, columns of canonical cells)."""
    return ([str(c) for c in frame.columns], [str(d) for d in frame.dtypes], list(frame.index),
            [tuple(canonical(v) for v in frame[c].tolist()) for c in frame.columns])


_UNCOMPARED = {"id", "scan_id", "created", "modified", "start_time", "end_time", "snapshot_id"}


def _fields(record, segment_names):
    fields = {}
    for column in record.__table__.columns:
        if column.name in _UNCOMPARED:
            continue
        value = getattr(record, column.name)
        if column.name in ("segment_id", "parent_id"):
            value = segment_names.get(value)
        fields[column.name] = canonical(value)
    return fields


def stored_records(snapshot):
    """The records of the snapshot's latest scan: its own fields and those of its segments, issues,
    aggregates and metrics, without ids and times (segments referred to by name)."""
    session = get_session()
    scan = session.query(ScanRecord).filter_by(snapshot_id=snapshot.id).order_by(ScanRecord.created).all()[-1]
    names = {segment.id: segment.name for segment in scan.segments}
    own = _fields(scan, names)
    del own["name"]  # "Scan <n>": the number of the snapshot's scans so far
    return {
        "scan": own,
        "config": canonical(scan.config.config if scan.config is not None else None),
        "segments": sorted(repr(_fields(record, names)) for record in scan.segments),
        "issues": sorted(repr(_fields(record, names)) for record in scan.issues),
        "aggregates": sorted(repr(_fields(record, names)) for record in scan.issuesaggregate),
        "metrics": sorted(repr(_fields(record, names)) for record in scan.metrics),
    }


# --- number-like texts, one dataset holding a text that does not parse ----------------------------


def _grades(seed, stray, make, rows=300):
    """Grades "1" to "3" drawn alike for each seed's dataset, a few missing; ``stray`` rows say "unknown"."""
    rng = np.random.default_rng(seed)
    grades = np.asarray(["1", "2", "3"], dtype=object)[rng.choice(3, rows, p=[0.5, 0.3, 0.2])]
    grades[rng.choice(rows, 5, replace=False)] = None
    grades[np.arange(stray) * 7] = "unknown"
    frame = pd.DataFrame({"grade": pd.Series(grades, dtype=object), "income": rng.normal(40, 10, rows).round(1),
                          "approved": pd.Series(rng.choice(["yes", "no"], rows), dtype=object)})
    return frame if make is None else represented(frame, "", make, ["grade"])


STRAY_WARNING = (r"The feature 'grade' holds numbers in the (comparison )?dataset, but texts in the (comparison )?"
                 r"dataset, since some of those texts do not parse as numbers: 'unknown'\. snapshots.create reads")


def _graded_snapshot(stray_in, make):
    """The snapshot of two datasets of grades, six "unknown" in the one ``stray_in`` names, and the datasets."""
    frames = [_grades(seed, 6 * (stray_in == side), make) for seed, side in ((1, "dataset"), (2, "comparison"))]
    datasets = [vaxo.SimpleDatasetBuilder.dataset(frame, label="approved", cat_col=["grade"], cont_col=["income"])
                for frame in frames]
    project = vaxo.projects.open(f"grades {uuid.uuid4()}")
    with pytest.warns(vaxo.InputWarning, match=STRAY_WARNING) as warned:
        snapshot = project.snapshots.create(name="grades", dataset=datasets[0], comparison_dataset=datasets[1],
                                            model=None)
    assert len(warned) == 1
    return snapshot, datasets


def _grade_scans(snapshot):
    return [[cells(frame) for frame in scan(snapshot)] for scan in (
        lambda s: s.scan_data_issues(), lambda s: s.scan_drift_metrics(), lambda s: s.scan_concept_drift_metrics(None),
        lambda s: s.scan_drift_metrics_rca())]


ALL_REPRESENTATIONS = [pytest.param("object", None, id="object"), *REPRESENTATIONS]


@pytest.mark.parametrize("stray_in, issue", [("comparison", "unrecognized_category"), ("dataset", "missing_category")])
@pytest.mark.parametrize("representation, make", ALL_REPRESENTATIONS)
def test_number_like_texts_meet_the_numbers_of_the_other_dataset(representation, make, stray_in, issue):
    snapshot, datasets = _graded_snapshot(stray_in, make)
    issues = snapshot.scan_data_issues()[1]
    assert issues.loc[issues["feature"] == "grade", ["name", "value"]].values.tolist() == [[issue, "unknown"]]
    assert "grade" not in set(snapshot.scan_drift_metrics()[1]["feature"])
    # The datasets as built stay as they are; the comparison keeps the checksum of its data.
    assert snapshot.dataset is datasets[0]
    assert snapshot.comparison_dataset.overall_checksum == datasets[1].overall_checksum
    assert (first_text(datasets[1].feature("grade")) is None) == (stray_in == "dataset")
    if make is not None:  # read alike, texts in every representation give what the texts as objects give
        assert _grade_scans(snapshot) == _grade_scans(_graded_snapshot(stray_in, None)[0])


@pytest.mark.parametrize("representation, make", ALL_REPRESENTATIONS)
def test_a_feature_of_numbers_beside_texts_that_do_not_parse_is_warned_of(representation, make):
    letters = _grades(2, 0, None)
    letters["grade"] = pd.Series([{"1": "a", "2": "b", "3": "c"}.get(v) for v in letters["grade"]], dtype=object)
    frames = [_grades(1, 0, make), letters if make is None else represented(letters, "", make, ["grade"])]
    datasets = [vaxo.SimpleDatasetBuilder.dataset(frame, label="approved", cat_col=["grade"], cont_col=["income"])
                for frame in frames]
    project = vaxo.projects.open(f"grades {uuid.uuid4()}")
    with pytest.warns(vaxo.InputWarning, match="The feature 'grade' holds numbers in the dataset, but texts in the "
                                               "comparison dataset, none of which parses as a number"):
        snapshot = project.snapshots.create(name="letters", dataset=datasets[0], comparison_dataset=datasets[1],
                                            model=None)
    assert snapshot.comparison_dataset is datasets[1]
    for scan in ("scan_data_issues", "scan_drift_metrics"):  # and each scan of the two says so
        with pytest.warns(vaxo.InputWarning, match=f"comparison dataset, none of which .* so {scan} compares"):
            getattr(snapshot, scan)()
    # Two datasets that read the feature alike are taken as they are, without a word.
    alike = project.snapshots.create(name="alike", dataset=datasets[0], comparison_dataset=datasets[0], model=None)
    assert alike.comparison_dataset is datasets[0]


def test_the_records_of_comparison_data_read_alike_are_those_of_the_data_as_built():
    grades = [_grades(seed, stray, None) for seed, stray in ((1, 0), (2, 6))]
    grades[0].loc[:9, "grade"] = "2.5"  # the dataset's numbers are floats: the comparison's "1" meets 1.0
    datasets = [vaxo.SimpleDatasetBuilder.dataset(frame, label="approved", cat_col=["grade"], cont_col=["income"])
                for frame in grades]
    project = vaxo.projects.open(f"grades {uuid.uuid4()}")
    with pytest.warns(vaxo.InputWarning, match=STRAY_WARNING):
        snapshot = project.snapshots.create(name="grades", dataset=datasets[0], comparison_dataset=datasets[1],
                                            model=None)
    assert snapshot.comparison_dataset.feature("grade").dropna().map(type).value_counts().to_dict() == \
        {float: 289, str: 6}  # 300 rows, 5 missing
    stored = get_session().query(ChartSubmission).filter_by(hash=datasets[1].overall_checksum).all()
    labels = next(record.summary["grade"][0] for record in stored if "grade" in record.summary)
    assert sorted(labels) == ["1", "2", "3", "unknown"]
