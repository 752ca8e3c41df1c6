"""Columns that no scan can read, refused by the builders where they enter, naming the column, what it
holds and what to do: nested values (lists, mappings, arrow lists, structs and maps), texts in date_col
that are not read as date-times, and column labels that name no column (missing, of another kind, or
shared).

Data that a snapshot or scan cannot use is refused where it enters, before anything is stored: date-times,
dates, times of day and periods taken as continuous features by the data profiles and the scans that read
them as numbers, a model beside a dataset without features (at ``snapshots.create``), a continuous feature
without any value in the scans that bin it, a ``group_by`` column of date objects, a column labelled by the
empty text in the data-change scan."""
import datetime
import uuid

import numpy as np
import pandas as pd
import pytest

import vaxo
from vaxo import SimpleDatasetBuilder
from vaxo.biasparams import BiasParams
from vaxo.db.models import Scan as ScanRecord, Snapshot as SnapshotRecord, get_session
from vaxo.model import Model
from vaxo.datasets.builders.bias_dataset_builder import BiasDatasetBuilder
from vaxo.datasets.builders.simple_dataset_builder import DatasetError

pa = pytest.importorskip("pyarrow")

ROWS = 12


def frame(**columns):
    """Twelve rows of an amount, a region, a group and a target, with ``columns`` beside them."""
    return pd.DataFrame({"amount": np.linspace(1.0, 2.0, ROWS), "region": ["n", "s", "e"] * 4,
                         "group": ["a", "b"] * 6, **columns, "y": [0, 1, 1] * 4})


def _arrow(values, kind):
    return pd.Series(pd.array(pa.array(values, type=kind), dtype=pd.ArrowDtype(kind)))


DATES = [pd.Timestamp("2024-01-01") + pd.Timedelta(days=i) for i in range(ROWS)]
ZONES_MIXED = (r"^The column 'day' named in date_col holds date-times with a time zone beside date-times without one, "
               r"such as 2024-01-01 00:00:00\+00:00 and 2024-01-07 00:00:00, which cannot be compared\. Give them "
               r"one time zone: pandas.to_datetime\(column, utc=True\)")

# case -> (extra columns, builder keywords, exception, message)
REFUSED = {
    "lists as objects": (
        {"tags": [["a", "b"]] * ROWS}, {}, ValueError,
        r"The column 'tags' holds nested values \(such as \['a', 'b'\]\), which vaxo cannot count, compare or bin\. "
        r"Give one value per cell"),
    "mappings as objects beside missing values": (
        {"tags": [None, {"a": 1}] * (ROWS // 2)}, {}, ValueError,
        r"The column 'tags' holds nested values \(such as \{'a': 1\}\)"),
    "arrow lists": (
        {"tags": _arrow([[1, 2]] * ROWS, pa.list_(pa.int64()))}, {}, ValueError,
        r"The column 'tags' holds nested values"),
    "arrow structs": (
        {"tags": _arrow([{"a": 1}] * ROWS, pa.struct([("a", pa.int64())]))}, {}, ValueError,
        r"The column 'tags' holds nested values"),
    "arrow maps": (
        {"tags": _arrow([[("a", 1)]] * ROWS, pa.map_(pa.string(), pa.int64()))}, {}, ValueError,
        r"The column 'tags' holds nested values"),
    "date texts in date_col": (
        {"day": [d.strftime("%Y-%m-%d") for d in DATES]}, {"date_col": ["day"]}, ValueError,
        r"The column 'day' named in date_col holds texts, such as '2024-01-01', not date-times\. Pass "
        r"convert_date_cols=True"),
    "date texts in date_col that do not all parse": (
        {"day": ["unknown"] + [d.strftime("%Y-%m-%d") for d in DATES[1:]]},
        {"date_col": ["day"], "convert_date_cols": True}, ValueError,
        r"The column 'day' named in date_col holds texts that do not parse as date-times, such as 'unknown'\. "
        r"Blank or fix them"),
    "texts of another format than the one given": (
        {"day": [d.strftime("%Y-%m-%d") for d in DATES]},
        {"date_col": ["day"], "convert_date_cols": True, "datetime_format": "%d/%m/%Y"}, ValueError,
        r"do not parse as date-times, such as '2024-01-01'"),
    # pandas.concat of a zoned and a zone-less column
    "zoned date-times beside zone-less ones in date_col": (
        {"day": pd.concat([pd.Series(DATES[:6]).dt.tz_localize("UTC"), pd.Series(DATES[6:])], ignore_index=True)},
        {"date_col": ["day"]}, ValueError, ZONES_MIXED),
    "zoned date-times beside zone-less ones in date_col, converted": (
        {"day": pd.concat([pd.Series(DATES[:6]).dt.tz_localize("UTC"), pd.Series(DATES[6:])], ignore_index=True)},
        {"date_col": ["day"], "convert_date_cols": True}, ValueError, ZONES_MIXED),
    "arrow calendar intervals": (
        {"span": _arrow([(1, 2, 3)] * ROWS, pa.month_day_nano_interval())}, {}, ValueError,
        r"^The column 'span' holds calendar intervals \(arrow's month_day_nano_interval\), which vaxo cannot compare, "
        r"count or bin: a month has no fixed length\. Give the months, days and nanoseconds"),
}

LABELS = {
    "a missing label": (lambda f: f.rename(columns={"region": None}),
                        r"^Column 1 of the dataframe has no label \((nan|None)\): each column needs a label"),
    "a date-time": (lambda f: f.rename(columns={"region": pd.Timestamp("2024-01-01")}),
                    r"^The label Timestamp\('2024-01-01 00:00:00'\) of column 1 of the dataframe is a Timestamp: "
                    r"column labels must be texts or numbers"),
    "a label two columns share": (lambda f: pd.concat([f, f[["amount"]]], axis=1),
                                  r"^Duplicate columns in dataframe: 'amount' \(2 columns\)\. Give each column"),
}


def _build(builder, data, **keywords):
    if builder is BiasDatasetBuilder:
        keywords.setdefault("bias_params", BiasParams(protected="group", privileged="a", unprivileged="b",
                                                      positive_outcome_label=1, negative_outcome_label=0))
    return builder.dataset(data, label="y", register_creation=False, **keywords)


@pytest.mark.parametrize("builder", [SimpleDatasetBuilder, BiasDatasetBuilder], ids=["simple", "bias"])
@pytest.mark.parametrize("case", REFUSED)
def test_unreadable_columns_are_refused_by_the_builders(builder, case):
    columns, keywords, error, message = REFUSED[case]
    with pytest.raises(error, match=message):
        _build(builder, frame(**columns), **keywords)


@pytest.mark.parametrize("case", ["lists as objects", "date texts in date_col that do not all parse",
                                  "date texts in date_col", "zoned date-times beside zone-less ones in date_col",
                                  "arrow calendar intervals"])
def test_unreadable_columns_of_split_parts_are_refused(case):
    columns, keywords, error, message = REFUSED[case]
    data = frame(**columns)
    with pytest.raises(error, match=message):
        SimpleDatasetBuilder.datasets(training_features=data.iloc[:8], validation_features=data.iloc[8:], label="y",
                                      register_creation=False, **keywords)


@pytest.mark.parametrize("builder", [SimpleDatasetBuilder, BiasDatasetBuilder], ids=["simple", "bias"])
@pytest.mark.parametrize("case", LABELS)
def test_column_labels_that_name_no_column_are_refused(builder, case):
    change, message = LABELS[case]
    with pytest.raises(DatasetError, match=message):
        _build(builder, change(frame()))


def test_labels_of_split_parts_are_refused_naming_the_part():
    data = frame().rename(columns={"region": None})
    with pytest.raises(DatasetError, match=r"^Column 1 of the training dataframe has no label \((nan|None)\)"):
        SimpleDatasetBuilder.datasets(training_features=data.iloc[:8], validation_features=data.iloc[8:], label="y",
                                      register_creation=False)


# --- where a snapshot or a scan starts ---------------------------------------------------------------

BIAS = BiasParams(protected="group", privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)


class ZeroModel:
    def fit(self, x, y):
        return self

    def predict(self, x):
        return np.zeros(len(x), dtype=int)


def _stored(record_type, project):
    query = get_session().query(record_type)
    return query.filter_by(project_id=project.id).count() if record_type is SnapshotRecord else query.count()


@pytest.mark.parametrize("columns, remove_protected, message", [
    (["y"], True, r"The dataset has no features, only the columns \['y'\], but a model predicts from features\."),
    (["group", "y"], True, r"The dataset has no features, only the columns \['y', 'group'\]"),
], ids=["the target alone", "the target and the protected attribute"])
def test_a_model_beside_a_dataset_without_features_is_refused_at_the_snapshot(columns, remove_protected, message):
    data = pd.DataFrame({"group": [0, 1] * 20, "y": [0, 1, 1, 0] * 10})[columns]
    if "group" in columns:
        dataset = vaxo.BiasDatasetBuilder.dataset(data, label="y", bias_params=BIAS, register_creation=False,
                                                  remove_protected_from_features=remove_protected)
    else:
        dataset = SimpleDatasetBuilder.dataset(data, label="y", register_creation=False)
    project = vaxo.projects.open(f"featureless {uuid.uuid4()}")
    with pytest.raises(ValueError, match=message):
        project.snapshots.create(name="s", dataset=dataset, model=Model(model_fitted=ZeroModel()))
    assert _stored(SnapshotRecord, project) == 0


def _missing_amounts_snapshot():
    rng = np.random.default_rng(5)
    data = pd.DataFrame({"amount": rng.normal(size=80), "unknown": np.full(80, np.nan),
                         "group": rng.integers(0, 2, 80), "y": rng.integers(0, 2, 80)})
    dataset = vaxo.BiasDatasetBuilder.dataset(data, label="y", bias_params=BIAS, cont_col=["amount", "unknown"],
                                              register_creation=False)
    project = vaxo.projects.open(f"missing {uuid.uuid4()}")
    return project.snapshots.create(name="s", dataset=dataset, model=None, bias_params=BIAS)


@pytest.mark.parametrize("scan, call", [
    ("scan_leakage", lambda s: s.scan_leakage()),
    ("scan_bias_sources", lambda s: s.scan_bias_sources(auto=True)),
])
def test_a_continuous_feature_without_values_is_refused_before_the_scans_that_bin_it(scan, call):
    snapshot = _missing_amounts_snapshot()
    before = _stored(ScanRecord, None)
    with pytest.raises(ValueError, match=rf"^The continuous feature 'unknown' has no value in the 64 training rows, "
                                         rf"whose values {scan} bins it by: every one is missing\. Drop the feature"):
        call(snapshot)
    assert _stored(ScanRecord, None) == before


def test_a_column_labelled_by_the_empty_text_is_refused_before_the_data_change_scan():
    pytest.importorskip("great_expectations")
    dataset = SimpleDatasetBuilder.dataset(frame().rename(columns={"region": ""}), label="y", register_creation=False)
    project = vaxo.projects.open(f"empty label {uuid.uuid4()}")
    snapshot, other = (project.snapshots.create(name=name, dataset=dataset, model=None) for name in ("s", "o"))
    before = _stored(ScanRecord, None)
    with pytest.raises(ValueError, match=r"^A column of the dataset is labelled by the empty text \(''\), which Great "
                                         r"Expectations cannot name in the expectations that scan_data_changes tests"):
        snapshot.scan_data_changes(other)
    assert _stored(ScanRecord, None) == before


def test_a_group_by_column_of_date_objects_is_refused_before_the_scan():
    pytest.importorskip("great_expectations")
    data = frame(day=[datetime.date(2024, 1, 1 + i % 3) for i in range(ROWS)])
    dataset = SimpleDatasetBuilder.dataset(data, label="y", cat_col=["region", "group", "day"],
                                           register_creation=False)
    project = vaxo.projects.open(f"group by dates {uuid.uuid4()}")
    snapshot, other = (project.snapshots.create(name=name, dataset=dataset, model=None) for name in ("s", "o"))
    before = _stored(ScanRecord, None)
    with pytest.raises(ValueError, match=r"The column 'day' holds datetime.date objects, which the row conditions"):
        snapshot.scan_data_changes(other, group_by="day")
    assert _stored(ScanRecord, None) == before


DATES_TAKEN_CONTINUOUS = {
    "date-times": (DATES, r"date-times \(dtype datetime64\[\w+\]\)"),
    "zoned date-times": (pd.Series(DATES).dt.tz_localize("Europe/Paris"),
                         r"date-times \(dtype datetime64\[\w+, Europe/Paris\]\)"),
    # the profile reads the values as objects
    "arrow dates": (_arrow([d.date() for d in DATES], pa.date32()),
                    r"date-times (\(dtype date32\[day\]\[pyarrow\]\)|such as datetime\.date\(2024, 1, \d+\))"),
    "date objects": ([d.date() for d in DATES], r"date-times such as datetime\.date\(2024, 1, \d+\)"),
    "times of day": ([datetime.time(h) for h in range(ROWS)], r"times of day such as datetime\.time\(\d+, 0\)"),
    "periods": (pd.period_range("2024-01", periods=ROWS, freq="M"), r"periods \(dtype period\[M\]\)"),
}
# how each refusing call is made on (the project, the dataset), and what the message says reads the values
DATE_REFUSALS = {
    "profiles of a new snapshot": (
        lambda p, d: p.snapshots.create(name="s", dataset=d, model=None, generate_data_profiles=True),
        "its data profile"),
    "scan_target_leakage": (lambda p, d: p.snapshots.create(name="s", dataset=d, model=None).scan_target_leakage(),
                            "scan_target_leakage"),
    "scan_accuracy_metrics_rca": (
        lambda p, d: p.snapshots.create(name="s", dataset=d, model=Model(model_fitted=ZeroModel()))
        .scan_accuracy_metrics_rca(), "scan_accuracy_metrics_rca"),
}


# The root-cause scans refused date-times of every kind already; times of day and periods are new to them.
DATE_REFUSAL_CASES = [(kind, call) for call in DATE_REFUSALS for kind in DATES_TAKEN_CONTINUOUS
                      if call != "scan_accuracy_metrics_rca" or kind in ("times of day", "periods")]


@pytest.mark.parametrize("kind, call", DATE_REFUSAL_CASES)
def test_dates_and_times_named_continuous_are_refused_before_anything_is_stored(kind, call):
    values, held = DATES_TAKEN_CONTINUOUS[kind]
    make, reader = DATE_REFUSALS[call]
    dataset = SimpleDatasetBuilder.dataset(frame(day=values), label="y", cont_col=["amount", "day"],
                                           register_creation=False)
    project = vaxo.projects.open(f"dates taken as continuous {uuid.uuid4()}")
    scans = _stored(ScanRecord, None)
    refusal = (rf"^The column 'day' is one of the dataset's continuous columns, but it holds {held}: {reader} cannot "
               r"read it as numbers\. Name it in date_col" if call == "profiles of a new snapshot" else
               rf"^The feature 'day' is taken as continuous \(it is named neither in cat_col nor in date_col\), but it "
               rf"holds {held}, which {reader} cannot read as numbers\. Name it in date_col")
    with pytest.raises(ValueError, match=refusal):
        make(project, dataset)
    assert _stored(ScanRecord, None) == scans
    if call == "profiles of a new snapshot":
        assert _stored(SnapshotRecord, project) == 0


@pytest.mark.parametrize("kind", [kind for kind in DATES_TAKEN_CONTINUOUS if kind not in ("date-times",
                                                                                        "zoned date-times")])
def test_dates_and_times_named_continuous_are_refused_before_the_leakage_scan_of_a_model(kind):
    # The leakage scan's baseline bins date-times (datetime64) as numbers; dates, times and periods it cannot.
    values, held = DATES_TAKEN_CONTINUOUS[kind]
    params = BiasParams(protected="group", privileged=1, unprivileged=0, positive_outcome_label=1,
                        negative_outcome_label=0)
    dataset = BiasDatasetBuilder.dataset(frame(day=values).assign(group=[0, 1] * (ROWS // 2)), label="y",
                                         bias_params=params, cont_col=["amount", "day"], register_creation=False)
    project = vaxo.projects.open(f"dates taken as continuous {uuid.uuid4()}")
    snapshot = project.snapshots.create(name="s", dataset=dataset, model=Model(model_fitted=ZeroModel()),
                                        bias_params=params)
    scans = _stored(ScanRecord, None)
    with pytest.raises(ValueError, match=rf"^The feature 'day' is taken as continuous \(it is named neither in cat_col "
                                         rf"nor in date_col\), but it holds {held}, which scan_leakage cannot read as "
                                         r"numbers\. Name it in date_col"):
        snapshot.scan_leakage()
    assert _stored(ScanRecord, None) == scans


class _Tags(list):
    pass


# Columns of objects for the checks for nested values and intervals, which read the entries' types before
# they infer the column's type.
OBJECT_COLUMNS = {
    "texts beside missing values": ["a", None, "b", np.nan],
    "texts and a list in the last row": ["a"] * 5 + [["x"]],
    "numbers and a list": [1, 2, [3]],  # inferred as mixed integers: not taken as nested
    "floats and a mapping": [1.5, {"a": 1}],
    "tuples": [(1, 2), (3,)],
    "lists of a subclass": [_Tags(["a"]), _Tags()],
    "arrays": [np.zeros(2), np.ones(2)],
    "sets beside missing values": [None, {1}, np.nan],
    "intervals": [pd.Interval(0, 1), pd.Interval(1, 2)],
    "intervals beside missing values": [None, pd.Interval(0, 1), np.nan],
    "an interval beside texts": ["a", pd.Interval(0, 1)],
    "intervals of two closings": [pd.Interval(0, 1), pd.Interval(1, 2, closed="left")],
    "only missing values": [None, np.nan],
    "no rows": [],
}


@pytest.mark.parametrize("case", OBJECT_COLUMNS)
def test_the_checks_of_object_columns_answer_as_the_inference_of_their_type(case):
    from vaxo._column_reading import _CONTAINERS, nested_value
    from vaxo.datasets.pandas.base_pandas_dataset import _holds_intervals

    values = np.empty(len(OBJECT_COLUMNS[case]), dtype=object)
    for i, value in enumerate(OBJECT_COLUMNS[case]):
        values[i] = value
    column = pd.Series(values, dtype=object)
    inferred = pd.api.types.infer_dtype(column, skipna=True)
    nested = next((value for value in column if isinstance(value, _CONTAINERS)), None) if inferred == "mixed" else None
    assert nested_value(column) is nested
    assert _holds_intervals(column, column.dtype) is (inferred == "interval")
