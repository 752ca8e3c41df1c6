"""Columns in the forms that arrow-backed frames (``read_parquet``, ``read_sql`` and Polars with pyarrow's
dtypes) and spreadsheets hand to pandas give the findings and stored records that the same data held as
NumPy numbers, date-times or Python objects give.

The forms: amounts as arrow decimals (read as floats, as Decimal objects are), dates as arrow dates,
arrow doubles that hold NaN as values (pyarrow's default for a NumPy array of floats), an arrow
dictionary whose dictionary holds a missing entry that the missing rows point at, one that holds a text
twice, unordered categories in a column ordering, and the arrow types that
``read_parquet(dtype_backend="pyarrow")`` gives where NumPy has a type of its own: durations
(timedelta64), half floats (float16), unsigned 64-bit integers above 2**63 (uint64) and string views
(arrow strings, read as objects are). The data: loans whose amounts, regions, waits and scores miss
some values.
"""
import decimal
import json
import importlib.util
import uuid

import numpy as np
import pandas as pd
import pytest

import vaxo
from vaxo import SimpleDatasetBuilder
from vaxo.db.models import ChartSubmission
from vaxo.model import Model

from .test_text_representations import cells, stored_records

pa = pytest.importorskip("pyarrow")

HAS_GREAT_EXPECTATIONS = importlib.util.find_spec("great_expectations") is not None

ROWS = 400
REGIONS = ["north", "south", "east", "west"]
GRADES = ["a", "b", "c"]


def loan_frame(seed, comparison):
    """Loans: amounts (in cents, some missing), age, the day of the loan and a region (some missing),
    two grades that should not decrease, and repayment (0, 1)."""
    rng = np.random.default_rng(seed)
    amount = rng.normal(100 + 15 * comparison, 25, ROWS).round(2)
    amount[rng.random(ROWS) < 0.08] = np.nan
    region = np.asarray(REGIONS, dtype=object)[rng.integers(0, len(REGIONS), ROWS)]
    region[rng.random(ROWS) < 0.1] = None
    day = pd.Timestamp("2024-01-01") + pd.to_timedelta(rng.integers(0, 90 + 30 * comparison, ROWS), unit="D")
    day = day.where(rng.random(ROWS) > 0.05)  # NaT
    return pd.DataFrame({
        "amount": amount,
        "age": rng.integers(18, 70, ROWS),
        "day": day,
        "region": pd.Series(region, dtype=object),
        "low": pd.Series(np.asarray(GRADES, dtype=object)[rng.integers(0, 3, ROWS)], dtype=object),
        "high": pd.Series(np.asarray(GRADES, dtype=object)[rng.integers(0, 3, ROWS)], dtype=object),
        "repaid": (rng.random(ROWS) < 0.6).astype(int),
    })


def parquet_frame(seed, comparison):
    """Loans as a Parquet file holds them: amounts, waits (some missing), scores as half floats (some
    missing), keys above 2**63, branches and big amounts as unsigned 64-bit integers, regions, repayment."""
    rng = np.random.default_rng(seed)
    rows = ROWS // 4
    repaid = (rng.random(rows) < 0.6).astype(int)
    return pd.DataFrame({
        "amount": rng.normal(100 + 15 * comparison, 25, rows).round(2),
        "wait": pd.Series(pd.to_timedelta(rng.integers(0, 600, rows) + 300 * repaid, unit="s"))
        .where(rng.random(rows) > 0.05).astype("timedelta64[us]"),
        "score": np.where(rng.random(rows) < 0.05, np.nan, rng.normal(3 + comparison, 1, rows)).astype(np.float16),
        "key": np.uint64(2**63) + np.arange(rows, dtype=np.uint64) * np.uint64(7 + comparison),
        "branch": np.uint64(2**63) + rng.integers(1, 4, rows).astype(np.uint64),
        "big": np.uint64(2**63) + rng.integers(0, 1000 + 500 * comparison, rows).astype(np.uint64) * np.uint64(2**40),
        "region": np.asarray(REGIONS, dtype=object)[rng.integers(0, len(REGIONS), rows)],
        "repaid": repaid,
    })


class AmountModel:
    """Says a loan is repaid when its amount is below 105."""

    def fit(self, x, y):
        return self

    def predict(self, x):
        return (x["amount"].to_numpy(dtype=float) < 105).astype(int)


# --- the forms ----------------------------------------------------------------------------------------


def _decimals(values):
    texts = [None if np.isnan(v) else decimal.Decimal(f"{v:.2f}") for v in values]
    return pd.array(texts, dtype=pd.ArrowDtype(pa.decimal128(12, 2)))


def _doubles_holding_nan(values):
    """NaN as values, but every other missing value as a null."""
    values = np.asarray(values, dtype=float)
    nulls = np.isnan(values) & (np.arange(len(values)) % 2 == 0)
    array = pd.arrays.ArrowExtensionArray(pa.array(values, mask=nulls, from_pandas=False))
    assert 0 < array.isna().sum() < np.isnan(values).sum()  # the NaN are values to pandas
    return array


def _dates(values):
    return pd.array(pd.Series(values).dt.date, dtype=pd.ArrowDtype(pa.date32()))


def _dictionary_with_a_missing_entry(values):
    """Indices into a dictionary that holds a missing entry, which the missing rows point at."""
    entries = ["west", None, "east", "south", "north"]
    indices = [entries.index(v if isinstance(v, str) else None) for v in values]
    array = pa.DictionaryArray.from_arrays(pa.array(indices, pa.int8()), pa.array(entries))
    assert array.null_count == 0
    return pd.arrays.ArrowExtensionArray(array)


def _dictionary_repeating_a_text(values):
    """Indices into a dictionary that holds "west" twice, every other row of it pointing at each, and a
    missing entry."""
    entries = ["west", "east", None, "south", "west", "north"]
    indices = [entries.index(v if isinstance(v, str) else None) for v in values]
    indices = [4 if index == 0 and row % 2 else index for row, index in enumerate(indices)]
    return pd.arrays.ArrowExtensionArray(pa.DictionaryArray.from_arrays(pa.array(indices, pa.int8()),
                                                                        pa.array(entries)))


def _categories(values):
    return pd.Categorical(list(values), categories=sorted(set(values), reverse=True))


def _arrow(kind):
    """The values as an arrow array of ``kind``, a missing value as a null."""
    return lambda values: pd.array(pa.array(values, type=kind, from_pandas=True), dtype=pd.ArrowDtype(kind))


# name -> {column: how its reference form becomes this form}
FORMS = {
    "arrow decimals": {"amount": _decimals},
    "arrow doubles holding NaN": {"amount": _doubles_holding_nan},
    "arrow dates": {"day": _dates},
    "arrow dictionary with a missing entry": {"region": _dictionary_with_a_missing_entry},
    "arrow dictionary repeating a text": {"region": _dictionary_repeating_a_text},
    "unordered categories": {"low": _categories, "high": _categories},
}
# The forms of the Parquet loans, with the NumPy form (or for string views arrow strings) as reference.
PARQUET_FORMS = {
    "arrow durations": {"wait": _arrow(pa.duration("us"))},
    "arrow half floats": {"score": _arrow(pa.float16())},
    "arrow unsigned 64-bit integers": {name: _arrow(pa.uint64()) for name in ("key", "branch", "big")},
    "arrow string views": {"region": _arrow(pa.string_view())},
}
PARQUET_REFERENCE = "parquet reference"
PARQUET_KINDS = dict(cat_col=["region", "branch"], cont_col=["amount", "wait", "score", "big"], id_col=["key"])


def formed(frame, form):
    frame = frame.copy()
    for name, make in {**FORMS, **PARQUET_FORMS}.get(form, {}).items():
        frame[name] = pd.Series(make(frame[name].to_numpy()), index=frame.index)
    return frame


# --- the scans ----------------------------------------------------------------------------------------

# scan -> how it is called on (the loans' snapshot, the snapshot of the comparison loans alone), and
# which of the two it runs on
SCANS = {
    "accuracy rca": (0, lambda s: s.scan_accuracy_metrics_rca()),
    "drift": (0, lambda s: s.scan_drift_metrics()),
    "drift rca": (0, lambda s: s.scan_drift_metrics_rca()),
    "data issues": (0, lambda s: s.scan_data_issues()),
    "data issues of one dataset": (1, lambda s: s.scan_data_issues(orderings=[("high", "low")])),
}
DATA_CHANGES = "data changes"


def _snapshots(form):
    parquet = form in PARQUET_FORMS or form == PARQUET_REFERENCE
    make, kinds = (parquet_frame, PARQUET_KINDS) if parquet else (
        loan_frame, dict(cat_col=["region", "low", "high"], cont_col=["amount", "age"], date_col=["day"]))
    datasets = [
        SimpleDatasetBuilder().dataset(formed(make(seed, comparison), form), label="repaid", register_creation=False,
                                       **kinds)
        for seed, comparison in ((1, False), (2, True))
    ]
    project = vaxo.projects.open(f"arrow forms {uuid.uuid4()}")
    snapshot = project.snapshots.create(name="loans", dataset=datasets[0], comparison_dataset=datasets[1],
                                        model=Model(model_fitted=AmountModel()))
    other = project.snapshots.create(name="other loans", dataset=datasets[1], model=None)
    return snapshot, other


@pytest.fixture(scope="module")
def snapshots():
    """snapshots(form): the loans' snapshot and that of the comparison loans alone, made once."""
    made = {}

    def get(form):
        if form not in made:
            made[form] = _snapshots(form)
        return made[form]

    return get


@pytest.fixture(scope="module")
def scanned(snapshots):
    """scan(form, scan name): the findings and stored records of the scan, made once."""
    results = {}

    def scan(form, name):
        if (form, name) not in results:
            pair = snapshots(form)
            if name == DATA_CHANGES:
                snapshot, found = pair[0], pair[0].scan_data_changes(pair[1])
            else:
                which, call = SCANS[name]
                snapshot = pair[which]
                found = call(snapshot)
            results[form, name] = [cells(frame) for frame in found], stored_records(snapshot)
        return results[form, name]

    return scan


@pytest.mark.parametrize("name", [*SCANS, DATA_CHANGES])
@pytest.mark.parametrize("form", FORMS)
def test_scans_of_arrow_and_spreadsheet_forms_match_numpy_and_objects(scanned, form, name):
    if name == DATA_CHANGES and not HAS_GREAT_EXPECTATIONS:
        pytest.skip("Great Expectations is not installed")
    expected_findings, expected_records = scanned("reference", name)
    findings, records = scanned(form, name)
    for part, (found, expected) in enumerate(zip(findings, expected_findings)):
        assert found == expected, f"part {part} of the findings"
    assert records == expected_records


@pytest.mark.parametrize("name", [*(name for name in SCANS if name != "data issues of one dataset"), DATA_CHANGES])
@pytest.mark.parametrize("form", PARQUET_FORMS)
def test_scans_of_parquet_forms_match_their_numpy_form(scanned, form, name):
    if name == DATA_CHANGES and not HAS_GREAT_EXPECTATIONS:
        pytest.skip("Great Expectations is not installed")
    assert scanned(form, name) == scanned(PARQUET_REFERENCE, name)


@pytest.mark.parametrize("form", PARQUET_FORMS)
def test_parquet_forms_are_guessed_as_their_numpy_form(form):
    frame = parquet_frame(1, False)
    guessed = [SimpleDatasetBuilder().dataset(held, label="repaid", register_creation=False)
               for held in (frame, formed(frame, form))]
    assert [(d.categorical_features, d.continuous_features) for d in guessed[1:]] == \
        [(guessed[0].categorical_features, guessed[0].continuous_features)]
    assert guessed[1].overall_checksum == guessed[0].overall_checksum


@pytest.mark.parametrize("form", FORMS)
def test_chart_summaries_of_the_forms_match_numpy_and_objects(session, snapshots, form):
    def summaries(pair):
        found = []
        for snapshot in pair:
            stored = session.query(ChartSubmission).filter_by(hash=snapshot.dataset.overall_checksum).all()
            found.append(sorted(json.dumps(record.summary, sort_keys=True) for record in stored))
        return found

    assert summaries(snapshots(form)) == summaries(snapshots("reference"))


def test_the_reference_loans_hold_findings_to_compare(scanned):
    assert len(scanned("reference", "drift rca")[0][1][3][0]) > 0  # issues
    issues = scanned("reference", "data issues of one dataset")[0][1]
    assert "order_violation" in repr(issues[3][issues[0].index("name")])


# Amounts beside one that arrow's own cast of decimals to floats rounds to a neighbour of its float.
EXACT_DECIMALS = ["36867123447870916.98766607050", "0.10000000000000000000", "-12.5", None, "1E-20"]


@pytest.mark.parametrize("kind", [pa.decimal128(38, 20), pa.decimal256(40, 20)], ids=str)
def test_arrow_decimals_are_read_as_decimal_objects_are(kind):
    decimals = [None if text is None else decimal.Decimal(text) for text in EXACT_DECIMALS] * 8
    frames = [pd.DataFrame({"amount": pd.Series(values, dtype=dtype), "repaid": [0, 1] * 20})
              for values, dtype in ((decimals, object), (pd.array(decimals, dtype=pd.ArrowDtype(kind)), None))]
    built = [SimpleDatasetBuilder().dataset(frame, label="repaid", register_creation=False) for frame in frames]
    held = [dataset.to_dataframe()["amount"] for dataset in built]
    assert held[1].dtype == held[0].dtype
    assert {3.686712344787092e+16, 0.1, -12.5, 1e-20} <= set(held[1].dropna().tolist())
    assert held[1].equals(held[0])
    assert built[1].categorical_features == built[0].categorical_features
    assert built[1].overall_checksum == built[0].overall_checksum
