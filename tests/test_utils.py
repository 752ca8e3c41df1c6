import importlib.util
import pickle
import sys
from pathlib import Path
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest
from pandas import DataFrame
from sklearn.model_selection import train_test_split

from vaxo import utils
from vaxo.utils import (
    _get_sample_data_path,
    abscorrcoef,
    ensure_mutual_exclusion,
    flag_biased_groups,
    guess_cont_cat_col,
    load_obj,
    load_sample,
    safecorrcoef,
    save_obj,
    split_dataset,
)

ADULT_COLUMNS = [
    "age", "workclass", "fnlwgt", "education", "educational-num", "marital-status",
    "occupation", "relationship", "race", "gender", "capital-gain", "capital-loss",
    "hours-per-week", "native-country", "income",
]


def test_can_load_pkl():
    """We can use the load_sample method to load data included with the library"""
    data = load_sample("adultdata")
    assert isinstance(data, DataFrame)


def test_can_load_csv():
    """We can load a sample csv file"""
    data = load_sample("adultdataset")
    assert isinstance(data, DataFrame)


def test_abscorrcoef():
    a = [1, 2, 3, 4]
    b = [5, 6, 7, 8]
    c = [1.5, 1.5, 1.5, 1.5]
    assert abscorrcoef(a, b) == np.corrcoef(a, b)[0, 1]
    assert abscorrcoef(a, b[::-1]) == np.corrcoef(a, b)[0, 1]
    assert abscorrcoef(a, c) == 0.0
    assert abscorrcoef([1], [1]) == 0.0


def test_safecorrcoef():
    a = [1, 2, 3, 4]
    b = [5, 6, 7, 8]
    c = [1.5, 1.5, 1.5, 1.5]
    assert safecorrcoef(a, b) == np.corrcoef(a, b)[0, 1]
    assert safecorrcoef(a, b[::-1]) == -np.corrcoef(a, b)[0, 1]
    assert safecorrcoef(a, c) == 0.0
    assert safecorrcoef([1], [1]) == 0.0


def test_correlation_of_random_data_equals_numpy():
    rng = np.random.default_rng(7)
    x, y = rng.normal(size=50), rng.normal(size=50)
    assert safecorrcoef(x, y) == np.corrcoef(x, y)[0, 1]
    assert abscorrcoef(x, -y) == abs(np.corrcoef(x, y)[0, 1])


def test_correlation_of_a_nan_coefficient_is_zero():
    with np.errstate(invalid="ignore"):
        assert safecorrcoef([1.0, 2.0, np.nan], [1.0, 2.0, 3.0]) == 0.0


def test_split_dataset_equal():
    df = [1, 2, 3, 4, 4, 6]
    train, valid, test = split_dataset(df, splits=[0.3333333333333333] * 3, random_seed=4)
    assert len(train) == 2
    assert len(valid) == 2
    assert len(test) == 2


def test_split_dataset_all_validation():
    df = [1, 2, 3, 4, 5, 6]
    train, valid, test = split_dataset(df, splits=[0, 1, 0], random_seed=4)
    assert len(train) == 0
    assert len(valid) == 6
    assert len(test) == 0
    assert valid == (0, 1, 2, 3, 4, 5)


def _reference_split(n, valid_share, test_share, seed):
    remaining, test = train_test_split(list(range(n)), test_size=test_share, random_state=seed)
    train, valid = train_test_split(remaining, test_size=valid_share / (1 - test_share), random_state=seed)
    return tuple(train), tuple(valid), tuple(test)


@pytest.mark.parametrize("splits", [(0.6, 0.2, 0.2), (0.8, 0.1, 0.1), (0.5, 0.3, 0.2)])
def test_split_dataset_positions_are_scikit_learns(splits):
    frame = pd.DataFrame({"x": range(50)})
    assert split_dataset(frame, splits, 3) == _reference_split(50, splits[1], splits[2], 3)


def test_split_dataset_without_validation_share():
    train, valid, test = split_dataset(list("abcdefghij"), (0.7, 0, 0.3), 1)
    assert valid == (9,)
    expected_train, expected_test = train_test_split(list(range(9)), test_size=0.3, random_state=1)
    assert (train, test) == (tuple(expected_train), tuple(expected_test))


@pytest.mark.parametrize("splits", [(1, 0, 0), (1.0, 0.0, 0.0)])
def test_split_dataset_without_validation_and_test_shares(splits):
    assert split_dataset(range(5), splits, 1) == ((0, 1, 2, 3), (4,), ())


def test_split_dataset_without_test_share():
    train, valid, test = split_dataset(range(20), (0.75, 0.25, 0), 5)
    assert test == ()
    expected_train, expected_valid = train_test_split(list(range(20)), test_size=0.25, random_state=5)
    assert (train, valid) == (tuple(expected_train), tuple(expected_valid))


def test_split_dataset_rejects_what_scikit_learn_rejects():
    with pytest.raises(ValueError):
        split_dataset(range(10), (0.0, 0.5, 1.0), 1)


def test_guess_cont_cat_col_frame():
    n = 2_000
    frame = pd.DataFrame({
        "constant": np.ones(n, dtype=np.int64),
        "number": np.arange(n, dtype=np.int64),
        "real": np.linspace(0, 1, n),
        "small": np.arange(n, dtype=np.int8),
        "unsigned": np.arange(n, dtype=np.uint32),
        "flag": np.arange(n) % 2 == 0,
        "text": [str(i) for i in range(n)],
        "outside_cat": ["t"] * n,
        "outside_cont": np.arange(n, dtype=np.int64),
    })
    names = ["constant", "number", "real", "small", "unsigned", "flag", "text", "absent"]
    cat, cont = guess_cont_cat_col(frame, names)
    assert cat.dtype.kind == "U" and cont.dtype.kind == "U"
    assert set(cat) == {"constant", "small", "unsigned", "flag", "text", "outside_cat"}
    assert set(cont) == {"number", "real", "absent"}


@pytest.mark.parametrize("rows, categorical", [(2_000, True), (1_000, False)])
def test_guess_cont_cat_col_share_threshold(rows, categorical):
    frame = pd.DataFrame({"one": np.zeros(rows, dtype=np.int64)})
    cat, cont = guess_cont_cat_col(frame, ["one"])
    assert (list(cat), list(cont)) == ((["one"], []) if categorical else ([], ["one"]))


def _arrow(dtype, categorical):
    """A case of an arrow-backed dtype, skipped where pyarrow is not installed."""
    missing = importlib.util.find_spec("pyarrow") is None
    return pytest.param(dtype, categorical, marks=pytest.mark.skipif(missing, reason="pyarrow is not installed"))


# pandas' nullable and arrow-backed dtypes of numbers and truth values, and whether the guess takes
# their columns as categorical: as it takes the NumPy dtype each stands for.
NULLABLE_KINDS = [
    ("Int8", True), ("Int16", False), ("Int32", False), ("Int64", False),
    ("UInt8", True), ("UInt16", True), ("UInt32", True), ("UInt64", True),
    ("Float32", False), ("Float64", False), ("boolean", True),
    _arrow("int8[pyarrow]", True), _arrow("int64[pyarrow]", False), _arrow("uint32[pyarrow]", True),
    _arrow("float[pyarrow]", False), _arrow("double[pyarrow]", False), _arrow("bool[pyarrow]", True),
]


@pytest.mark.parametrize("dtype, categorical", NULLABLE_KINDS)
def test_guess_cont_cat_col_reads_nullable_columns_as_their_numpy_dtype(dtype, categorical):
    positions = np.arange(2_000)
    values = (positions % 100).astype(pd.api.types.pandas_dtype(dtype).numpy_dtype)
    frame = pd.DataFrame({"full": pd.Series(values, dtype=dtype),
                          "missing": pd.Series(values, dtype=dtype).where(positions % 7 != 0)})
    assert frame["missing"].isna().sum() == 286
    same_in_numpy = pd.DataFrame({"full": values, "missing": values})
    expected = (["full", "missing"], []) if categorical else ([], ["full", "missing"])
    for data in (frame, same_in_numpy):
        cat, cont = guess_cont_cat_col(data, ["full", "missing"])
        assert (sorted(cat), sorted(cont)) == expected


def test_guess_cont_cat_col_array():
    numeric = np.column_stack([np.zeros(3_000), np.arange(3_000)])
    cat, cont = guess_cont_cat_col(numeric, ["zero", "count"])
    assert (list(cat), list(cont)) == (["zero"], ["count"])
    text = np.array([["a", 1], ["b", 2]], dtype=object)
    cat, cont = guess_cont_cat_col(text, ["x", "y"])
    assert sorted(cat) == ["x", "y"] and cont.size == 0


@pytest.mark.parametrize("data", [None, [[1, 2]]])
def test_guess_cont_cat_col_other_data(data):
    cat, cont = guess_cont_cat_col(data, ["b", "a", "b"])
    assert cat.size == 0 and sorted(cont) == ["a", "b"]


@pytest.mark.parametrize(
    "data, names, error",
    [
        (None, None, TypeError),
        (pd.DataFrame({"a": pd.Series([], dtype=float)}), ["a"], ZeroDivisionError),
        (np.arange(3), ["a"], IndexError),
    ],
)
def test_guess_cont_cat_col_errors(data, names, error):
    with pytest.raises(error):
        guess_cont_cat_col(data, names)


def test_ensure_mutual_exclusion():
    first, second = ["a", "b", "a"], ["c"]
    new = ["a"]
    assert ensure_mutual_exclusion(new, [first, second]) is None
    assert first == ["b", "a"] and second == ["c"] and new == ["a"]
    ensure_mutual_exclusion(["a", "a"], [first])
    assert first == ["b"]
    with pytest.raises(AttributeError):
        ensure_mutual_exclusion(["x"], [("x",)])
    ensure_mutual_exclusion(["x"], [("y",)])


@pytest.mark.parametrize("cutoff, expected", [(0.5, ["a", "e"]), (1.0, ["a", "e", "c"]), (0.2, [])])
def test_flag_biased_groups(cutoff, expected):
    groups = {"a": 30.0, "b": np.nan, "c": 10.0, "d": -5.0, "e": 20.0}
    assert flag_biased_groups(groups, cutoff) == expected
    assert len(groups) == 5


def test_flag_biased_groups_keeps_the_order_of_ties():
    assert flag_biased_groups({"x": 5.0, "y": 5.0, "z": 5.0}, 1.0) == ["x", "y", "z"]
    with pytest.raises(TypeError):
        flag_biased_groups({"x": "text"}, 1.0)


def test_save_and_load_obj(tmp_path):
    payload = {"model": [1, 2, 3]}
    save_obj(payload, "store", f"{tmp_path}/")
    path = tmp_path / "store.pkl"
    assert path.exists()
    assert path.read_bytes()[:2] == b"\x80\x04"  # pickle protocol 4
    assert load_obj("store", tmp_path) == payload


@pytest.mark.parametrize("form", [lambda folder: f"{folder}/", lambda folder: folder], ids=["text prefix", "Path"])
def test_save_and_load_obj_accept_the_same_path_types(tmp_path, form):
    # A text is a prefix and a path object the folder, for both functions alike.
    save_obj({"a": 1}, "store", form(tmp_path))
    assert (tmp_path / "store.pkl").exists()
    assert load_obj("store", form(tmp_path)) == {"a": 1}
    save_obj(2, "x", f"{tmp_path}/pre-")
    assert load_obj("x", f"{tmp_path}/pre-") == 2 and (tmp_path / "pre-x.pkl").exists()
    with pytest.raises(FileNotFoundError):
        load_obj("absent", form(tmp_path))
    with pytest.raises(TypeError, match="'path' argument must be a text prefix or a path object"):
        save_obj(1, "x", 3)
    with pytest.raises(TypeError, match="'path' argument must be a text prefix or a path object"):
        load_obj("x", None)


def test_sample_data_path():
    package = Path(sys.modules["vaxo"].__file__).parent
    assert _get_sample_data_path() == package / "sample_data"
    assert _get_sample_data_path("db/migrations") == package / "db" / "migrations"


def test_sample_data_path_beside_the_package(monkeypatch, tmp_path):
    monkeypatch.setitem(sys.modules, "vaxo", SimpleNamespace(__file__=str(tmp_path / "vaxo.cpython-311.so")))
    assert _get_sample_data_path() == tmp_path / "vaxo" / "sample_data"
    monkeypatch.setitem(sys.modules, "vaxo", SimpleNamespace(__file__=str(tmp_path / "vaxo" / "__init__.py")))
    assert _get_sample_data_path() == tmp_path / "vaxo" / "sample_data"


@pytest.fixture
def sample_folder(monkeypatch, tmp_path):
    monkeypatch.setattr(utils, "_get_sample_data_path", lambda folder_name="sample_data": tmp_path)
    return tmp_path


def test_load_sample_prefers_the_pickle(sample_folder):
    (sample_folder / "both.csv").write_text("a\n1\n")
    (sample_folder / "both.pkl").write_bytes(pickle.dumps("from pickle"))
    assert load_sample("both") == "from pickle"
    assert load_sample("both.csv").equals(pd.DataFrame({"a": [1]}))


def test_load_sample_of_another_kind_is_refused(sample_folder):
    (sample_folder / "notes.txt").write_text("text")
    with pytest.raises(ValueError, match="notes.txt"):
        load_sample("notes.txt")


@pytest.mark.parametrize("name", ["../secret", "..", "sub/file.csv", "/etc/passwd", "a\\b.csv", "x..csv"])
def test_load_sample_refuses_paths(sample_folder, name):
    with pytest.raises(ValueError, match="without a path"):
        load_sample(name)


@pytest.mark.parametrize("name", ["", ".", None])
def test_load_sample_refuses_names_of_no_file(sample_folder, name):
    with pytest.raises(ValueError, match="'filename' argument must name a file"):
        load_sample(name)


def test_load_sample_of_no_sample_names_the_samples():
    listed = "adult_data_sampled.csv, adultdata.pkl, adultdataset.csv, encoded_adult.csv"
    with pytest.raises(FileNotFoundError, match=f"^There is no sample 'adult'. The samples are: {listed} "):
        load_sample("adult")


@pytest.mark.parametrize("name", ["adultdata", "adultdataset", "adultdataset.csv", "adult_data_sampled.csv"])
def test_adult_samples_share_the_census_layout(name):
    data = load_sample(name)
    assert list(data.columns) == ADULT_COLUMNS
    assert set(data["income"]) == {"<=50K", ">50K"}
    assert set(data["gender"]) == {"Male", "Female"}
    assert (data == "?").any().any()


def test_pickled_sample_equals_the_csv_sample():
    pickled, csv = load_sample("adultdata"), load_sample("adultdataset.csv")
    pd.testing.assert_frame_equal(pickled, csv, check_dtype=False, check_column_type=False)
    assert 20_000 <= len(csv) <= 60_000


def test_sample_planted_missing_values():
    data = load_sample("adultdataset.csv").replace("?", np.nan)
    assert data["workclass"].isna().sum() == 2_799
    assert data["occupation"].isna().sum() == 2_809
    assert (data["workclass"].nunique(), data["occupation"].nunique(), data["gender"].nunique()) == (8, 14, 2)


def test_sample_column_kinds_follow_the_share_rule():
    data = load_sample("adultdataset.csv")
    cat, cont = guess_cont_cat_col(data, [name for name in ADULT_COLUMNS if name != "income"])
    assert set(cont) == {"age", "fnlwgt", "capital-gain", "capital-loss", "hours-per-week"}
    assert "educational-num" in set(cat)


def test_encoded_sample_codes():
    encoded = load_sample("encoded_adult.csv")
    raw = load_sample("adultdataset.csv")
    complete = raw[~(raw == "?").any(axis=1)].reset_index(drop=True)
    assert list(encoded.columns) == ADULT_COLUMNS
    assert len(encoded) == len(complete)
    assert ((encoded["gender"] == 1) == (complete["gender"] == "Male")).all()
    assert ((encoded["income"] == 1) == (complete["income"] == ">50K")).all()
    cat, cont = guess_cont_cat_col(encoded, list(encoded.columns))
    assert set(cont) == {"age", "fnlwgt", "capital-gain", "capital-loss", "hours-per-week"}
