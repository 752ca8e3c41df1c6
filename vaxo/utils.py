"""Small data utilities, object files and the package's data folders.

The helpers keep no state and have no messages of their own: errors of NumPy, pandas,
scikit-learn and pickle reach the caller unchanged. Row positions are whole numbers from
0; correlation helpers give 0.0 where the coefficient is undefined; in a mapping of metric
differences a higher value means more bias against the unprivileged group.
"""
import math
import numbers
import os
import pickle
import sys
from pathlib import Path
from typing import Any, Sequence

import numpy as np
import pandas as pd
from pandas.core.dtypes.dtypes import BaseMaskedDtype
from sklearn.model_selection import train_test_split

from vaxo._declarations import checks_arguments, of_kind, unchecked

__all__ = [
    "guess_cont_cat_col",
    "split_dataset",
    "split_sizes",
    "ensure_mutual_exclusion",
    "sorted_labels",
    "label_order",
    "distinct_labels",
    "abscorrcoef",
    "safecorrcoef",
    "flag_biased_groups",
    "save_obj",
    "load_obj",
    "load_sample",
]

# dtype names that count as numeric when guessing column kinds; others are categorical
NUMERIC_DTYPES = ("int16", "int32", "int64", "float16", "float32", "float64")

# fewer distinct values than one per this many rows makes a column categorical
_CATEGORICAL_SHARE = 0.001


def _is_numeric(dtype) -> bool:
    return str(numpy_dtype_of(dtype)) in NUMERIC_DTYPES


def numpy_dtype_of(dtype):
    """The NumPy dtype that pandas' nullable dtype of numbers or truth values (Int64, UInt8,
    Float64, boolean ...), or an arrow-backed one, stands for; any other dtype as it is.

    A column's kind is read from the NumPy dtype: a nullable column is taken as the same values
    in NumPy's dtype would be, its missing values aside.
    """
    if isinstance(dtype, (BaseMaskedDtype, pd.ArrowDtype)) and dtype.numpy_dtype.kind in "biuf":
        return dtype.numpy_dtype
    return dtype


def is_datetime_dtype(dtype) -> bool:
    """Whether the dtype holds date-times or dates: NumPy's datetime64, pandas' zoned date-times,
    and Arrow's timestamps and dates (which pandas 2's ``is_datetime64_any_dtype`` misses and
    pandas 3's counts)."""
    return getattr(dtype, "kind", None) == "M"


@checks_arguments(data=unchecked("a frame whose columns to guess; anything else has no categorical columns"),
                  names_col=unchecked("the names of the columns from which the continuous ones are drawn"))
def guess_cont_cat_col(data=None, names_col=None):
    """Guess which columns are categorical and which continuous.

    A column is categorical when it has fewer than one distinct value per 1,000 rows or
    its dtype is not numeric; a nullable or arrow-backed dtype counts as the NumPy dtype it
    stands for (Int64 and Float64 are numeric, Int8 and UInt64 are not, as int8 and uint64).
    Returns (categorical names, continuous names), each a NumPy array of text, each name once
    in the order of the frame's columns (of `names_col` for an array); the continuous names are
    drawn from `names_col`, in its order.
    """
    cat_names = []
    if isinstance(data, pd.DataFrame):
        n_rows = len(data)
        for label in data.columns:
            column = data[label]
            if len(column.unique()) / n_rows < _CATEGORICAL_SHARE or not _is_numeric(column.dtype):
                cat_names.append(label)
    elif isinstance(data, np.ndarray):
        n_rows = data.shape[0]
        for i in range(data.shape[1]):
            if len(np.unique(data[:, i])) / n_rows < _CATEGORICAL_SHARE:
                cat_names.append(names_col[i])
        if not _is_numeric(data.dtype):
            cat_names = list(names_col)
    # Each label once, in the order met: a set's order would follow the process's hash seed.
    categorical = list(dict.fromkeys(cat_names))
    cat_set = set(categorical)
    continuous = [label for label in dict.fromkeys(names_col) if label not in cat_set]
    # Each label's text, one per label: NumPy would read a label that is a tuple as a row of texts.
    return _label_texts(categorical), _label_texts(continuous)


def _label_texts(labels) -> np.ndarray:
    return np.array([str(label) for label in labels], dtype=str)


def _split(positions: np.ndarray, share, random_seed):
    # scikit-learn refuses a share of 0: then nothing is drawn and every position remains.
    if share == 0:
        return positions, positions[:0]
    return train_test_split(positions, test_size=share, random_state=random_seed)


@checks_arguments(df=unchecked("the rows to split, anything with a length"),
                  splits=unchecked("three shares (training, validation, testing), as the builders check them"),
                  random_seed=unchecked("the seed of the split, as the builders check it"))
def split_dataset(df, splits, random_seed):
    """Split the row positions of `df` into (training, validation, test) tuples.

    `splits` holds the training, validation and test shares; only the last two are read,
    training takes what remains. A validation share of 0 gives the last position alone as
    validation; a share of 1 makes every position validation.
    """
    return tuple(tuple(part.tolist()) for part in split_positions(len(df), splits, random_seed))


def split_positions(n: int, splits, random_seed) -> tuple:
    """`split_dataset`'s training, validation and test positions of n rows, as int64 arrays."""
    valid_share, test_share = splits[1], splits[2]
    positions = np.arange(n, dtype=np.int64)
    if valid_share == 0:
        train, test = _split(positions[:-1], test_share, random_seed)
        return train, np.array([n - 1], dtype=np.int64), test
    if valid_share == 1:
        return positions[:0], positions, positions[:0]
    remaining, test = _split(positions, test_share, random_seed)
    train, valid = _split(remaining, valid_share / (1 - test_share), random_seed)
    return train, valid, test


def split_sizes(n: int, splits) -> tuple:
    """The numbers of rows of the training, validation and test parts that `split_positions` cuts n rows
    into, and whether it can cut them: scikit-learn's train_test_split draws each part from the rows left,
    a share of them rounded up (a whole number as a count of rows), and refuses a draw that leaves none."""
    valid_share, test_share = splits[1], splits[2]
    if valid_share == 1:
        return (0, n, 0), True
    if valid_share == 0:
        train, test, drawn = _drawn_rows(n - 1, test_share)
        return (train, 1, test), drawn
    remaining, test, first = _drawn_rows(n, test_share)
    train, valid, second = _drawn_rows(remaining, valid_share / (1 - test_share))
    return (train, valid, test), first and second


def _drawn_rows(n: int, share) -> tuple:
    """(rows left, rows drawn, whether train_test_split draws them) for a draw of ``share`` of n rows."""
    if share == 0:
        return n, 0, True
    if isinstance(share, numbers.Integral):
        drawn = min(int(share), n)
        return n - drawn, drawn, 0 < drawn < n
    drawn = math.ceil(share * n) if 0 < share < 1 else n
    return n - drawn, drawn, 0 < share < 1 and drawn < n


def ensure_mutual_exclusion(new_list: Sequence[str], other_lists: Sequence[Sequence[str]]) -> None:
    """Remove, from each list of `other_lists` in place, one occurrence per item of `new_list`."""
    for other in other_lists:
        for item in new_list:
            if item in other:
                other.remove(item)


def label_precedes(value, other) -> bool:
    """Whether ``value`` comes before ``other``: as Python compares them, else (a number beside a text)
    in the order of `sorted_labels`. A missing value (None, NaN, pandas' NA: the extreme of a column
    without a value) comes neither before nor after anything."""
    if pd.isna(value) or pd.isna(other):
        return False
    try:
        return bool(value < other)
    except TypeError:
        return sorted_labels([other, value])[0] is value


def sorted_labels(labels) -> list:
    """The column labels (or other values) in ascending order.

    Labels of one kind (all texts, all numbers) sort as Python sorts them; labels that
    cannot be compared with each other (integers beside texts) sort by their text, then
    by their type's name, so that 1 and "1" keep a fixed order.
    """
    labels = list(labels)
    try:
        return sorted(labels)
    except TypeError:
        return sorted(labels, key=_label_key)


def _label_key(label):
    return str(label), type(label).__name__


def label_order(labels) -> np.ndarray:
    """The positions that put an array of labels in ascending order, equal labels in their order
    (NumPy's stable argsort); labels that cannot be compared with each other in the order of
    ``sorted_labels``."""
    try:
        return np.argsort(labels, kind="stable")
    except TypeError:
        return np.asarray(sorted(range(len(labels)), key=lambda position: _label_key(labels[position])),
                          dtype=np.intp)


def distinct_labels(values) -> list:
    """The distinct values of an array in ascending order, as ``np.unique`` gives them; values that
    cannot be compared with each other (integers beside texts) in the order of ``sorted_labels``."""
    try:
        return list(np.unique(values))
    except TypeError:
        return sorted_labels(pd.unique(values))


def safecorrcoef(x, y) -> float:
    """Pearson's correlation coefficient of `x` and `y`, or 0.0 where it is undefined."""
    if len(np.unique(x)) < 2 or len(np.unique(y)) < 2:
        return 0.0
    r = np.corrcoef(x, y)[0, 1]
    if np.isnan(r):
        return 0.0
    return float(r)


def abscorrcoef(x, y) -> float:
    """The absolute value of Pearson's correlation coefficient, or 0.0 where it is undefined."""
    return abs(safecorrcoef(x, y))


def flag_biased_groups(metric_group, cutoff):
    """The keys of the most biased groups, highest first.

    `metric_group` maps a group to 100 x (privileged result - unprivileged result); NaN
    values are skipped. Of the top `cutoff` share of groups, those above 0 are returned.
    """
    kept = {key: value for key, value in metric_group.items() if not np.isnan(value)}
    k = int(len(kept) * cutoff)
    ranked = sorted(kept, key=kept.__getitem__, reverse=True)
    return [key for key in ranked[:k] if kept[key] > 0]


def _object_file(name, path) -> str:
    """The object file of `name`: a text `path` is a prefix ("out/" gives "out/name.pkl"),
    a path object the folder that holds it."""
    if isinstance(path, str):
        return path + name + ".pkl"
    if isinstance(path, os.PathLike):
        return os.path.join(os.fspath(path), name + ".pkl")
    msg = f"The 'path' argument must be a text prefix or a path object. Got {type(path).__name__} {path!r} instead."
    raise TypeError(msg)


@of_kind("text")
def _check_object_name(value, name) -> None:
    if not isinstance(value, str):
        raise TypeError(f"The {name!r} argument must be a text, the name of the object's file without '.pkl'. Got "
                        f"{type(value).__name__} {value!r} instead.")


@of_kind("text", of="path")
def _check_object_path(value, name) -> None:
    _object_file("", value)


@checks_arguments(obj=unchecked("the object to pickle"), name=_check_object_name, path=_check_object_path)
def save_obj(obj, name, path):
    """Pickle `obj` into the file `path` + `name` + ".pkl" for a text `path`, or into
    `path` / (`name` + ".pkl") for a path object."""
    with open(_object_file(name, path), "wb") as fh:
        pickle.dump(obj, fh, protocol=4)


@checks_arguments(name=_check_object_name, path=_check_object_path)
def load_obj(name, path):
    """Unpickle the object that `save_obj` wrote with the same `name` and `path`
    (a text prefix or a path object, read as `save_obj` reads them).

    Unpickling runs code named in the file: load only files you trust, such as those
    written by `save_obj`.
    """
    with open(_object_file(name, path), "rb") as fh:
        return pickle.load(fh)


def _get_sample_data_path(folder_name="sample_data") -> Path:
    """The package data folder ``folder_name`` inside the installed package folder."""
    src = Path(sys.modules["vaxo"].__file__)
    if src.name.endswith(".py"):
        return src.parent / folder_name
    return src.parent / "vaxo" / folder_name


def _check_sample_name(filename: str) -> None:
    separators = {"/", "\\", os.sep, os.altsep} - {None}
    if not isinstance(filename, str) or filename in ("", "."):  # no name, or the folder itself
        msg = f"The 'filename' argument must name a file of the sample data folder. Got {filename!r} instead."
        raise ValueError(msg)
    if ".." in filename or any(sep in filename for sep in separators):
        msg = (
            "The 'filename' argument must name a file of the sample data folder, "
            f"without a path. Got {filename!r} instead."
        )
        raise ValueError(msg)


@checks_arguments(filename=of_kind("text", of="path")(lambda value, name: _check_sample_name(value)))
def load_sample(filename: str) -> Any:
    """Load the sample data set `filename` from the package's sample folder.

    A name without extension resolves to its ".pkl" file first, then to its ".csv" file.
    A pickle is unpickled; a CSV file is read into a new pandas frame. Only files that lie
    directly in the sample folder can be loaded.
    """
    folder = _get_sample_data_path()

    def exists(ext):
        return (folder / f"{filename}.{ext}").exists()

    if exists("pkl"):
        filename = filename + ".pkl"
    elif exists("csv"):
        filename = filename + ".csv"
    elif not (folder / filename).is_file():
        samples = sorted(path.name for path in folder.iterdir() if path.suffix in (".pkl", ".csv"))
        msg = (
            f"There is no sample {filename!r}. The samples are: {', '.join(samples)} "
            "(a name without its extension loads the pickle, else the CSV file)."
        )
        raise FileNotFoundError(msg)
    with open(folder / filename, "rb") as fh:
        if filename.endswith(".pkl"):
            return pickle.load(fh)
        if filename.endswith(".csv"):
            return pd.read_csv(fh)
    msg = f"The sample {filename!r} is neither a pickle ('.pkl') nor a CSV file ('.csv')."
    raise ValueError(msg)
