"""A dataset keeps each row once: its segment parts are slices of its whole-dataset stacks where pandas
copies shared data on write. The parts, stacks and joins still hold what they held when each was a copy
of its own, and a change of one of them (or of the caller's frame) reaches no other."""
import numpy as np
import pandas as pd
import pytest

from vaxo import SimpleDatasetBuilder
from vaxo.datasets.pandas import SimplePandasDataset
from vaxo.datasets.utils import copy_on_write, rows_at

from .conftest import PANDAS_2

needs_copy_on_write = pytest.mark.skipif(not copy_on_write(), reason="pandas shares no rows without copy on write")


def parts(rows=(4, 3, 2), seed=0):
    """Feature frames, targets and predictions of three segments, each labelled from 100 on."""
    rng = np.random.default_rng(seed)
    made = []
    for n in rows:
        index = pd.RangeIndex(100, 100 + n)
        x = pd.DataFrame({"a": rng.normal(size=n), "k": rng.integers(0, 5, n),
                          "t": np.array(rng.choice(["u", "v"], n), dtype=object)}, index=index)
        made.append((x, pd.Series(rng.integers(0, 2, n), index=index, name="y"),
                     pd.Series(rng.integers(0, 2, n), index=index, name="p")))
    return made


def dataset_of(segments, **kwargs):
    (x1, y1, p1), (x2, y2, p2), (x3, y3, p3) = segments
    return SimplePandasDataset(
        x_train=x1, y_train=y1, prediction_train=p1, x_valid=x2, y_valid=y2, prediction_valid=p2,
        x_test=x3, y_test=y3, prediction_test=p3, feature_names=["a", "k", "t"], categorical_features=["k", "t"],
        continuous_features=["a"], target_name="y", prediction_name="p", **kwargs)


def stored(ds) -> dict:
    """Every stored frame and series of the dataset, by field name."""
    names = ["_x_train", "_x_valid", "_x_test", "_y_train", "_y_valid", "_y_test", "_prediction_train",
             "_prediction_valid", "_prediction_test", "_all_features", "_all_target", "_all_prediction",
             "_all_data", "_all_training", "_all_validation", "_all_testing"]
    return {name: getattr(ds, name) for name in names}


def snapshot(objects: dict) -> dict:
    return {name: value.copy(deep=True) for name, value in objects.items()}


def assert_same(found, expected):
    if isinstance(expected, pd.DataFrame):
        pd.testing.assert_frame_equal(found, expected, check_exact=True, check_column_type=True)
    else:
        pd.testing.assert_series_equal(found, expected, check_exact=True)


def test_stored_objects_hold_what_separate_copies_held():
    segments = parts()
    ds = dataset_of(segments)
    renumbered = [[part.reset_index(drop=True) for part in segment] for segment in segments]
    expected = {
        "_x_train": renumbered[0][0], "_x_valid": renumbered[1][0], "_x_test": renumbered[2][0],
        "_y_train": renumbered[0][1], "_y_valid": renumbered[1][1], "_y_test": renumbered[2][1],
        "_prediction_train": renumbered[0][2], "_prediction_valid": renumbered[1][2],
        "_prediction_test": renumbered[2][2],
        "_all_features": pd.concat([segment[0] for segment in renumbered]).reset_index(drop=True),
        "_all_target": pd.concat([segment[1] for segment in renumbered]).reset_index(drop=True),
        "_all_prediction": pd.concat([segment[2] for segment in renumbered]).reset_index(drop=True),
    }
    expected["_all_data"] = pd.concat([expected["_all_features"], expected["_all_target"], expected["_all_prediction"]], axis=1)
    for name, key in (("_all_training", 0), ("_all_validation", 1), ("_all_testing", 2)):
        expected[name] = pd.concat(renumbered[key], axis=1)
    found = stored(ds)
    for name, value in expected.items():
        assert_same(found[name], value)


@needs_copy_on_write
def test_segment_parts_share_the_rows_of_the_stacks():
    ds = dataset_of(parts())
    for part, stack in (("_x_train", "_all_features"), ("_x_test", "_all_features"), ("_y_valid", "_all_target"),
                        ("_prediction_test", "_all_prediction")):
        column = getattr(ds, part)
        column = column["a"] if isinstance(column, pd.DataFrame) else column
        whole = getattr(ds, stack)
        whole = whole["a"] if isinstance(whole, pd.DataFrame) else whole
        assert np.shares_memory(column.to_numpy(), whole.to_numpy()), part


@needs_copy_on_write
@pytest.mark.parametrize(
    "splits, shares_callers_rows",
    [
        # No shares for validation and testing: the rows stay in their order (the last one validates),
        # so the dataset's stacks are the caller's rows themselves.
        ((1.0, 0.0, 0.0), True),
        # Rows drawn at random are copied once, into the stacks.
        ((0.6, 0.2, 0.2), False),
    ],
)
def test_a_built_dataset_keeps_its_rows_once(splits, shares_callers_rows):
    frame = pd.DataFrame({"a": np.arange(50.0), "k": np.arange(50) % 3, "t": np.array(["u", "v"] * 25, dtype=object),
                          "y": np.arange(50) % 2})
    before = frame.copy()
    ds = SimpleDatasetBuilder.dataset(frame, label="y", cat_col=["k", "t"], cont_col=["a"],
                                      train_valid_test_splits=splits, register_creation=False)
    assert np.shares_memory(ds._x_train["a"].to_numpy(), ds._all_features["a"].to_numpy())
    assert np.shares_memory(ds._all_features["a"].to_numpy(), frame["a"].to_numpy()) == shares_callers_rows
    stored_before = snapshot(stored(ds))
    # Whatever is shared, a change on one side reaches no other.
    frame.iloc[0, 0] = -1.0
    for name, value in stored(ds).items():
        assert_same(value, stored_before[name])
    ds.all_features.iloc[1, 0] = -2.0
    ds.target.iloc[1] = 7
    assert frame.iloc[1, 0] == before.iloc[1, 0] and frame["y"].iloc[1] == before["y"].iloc[1]
    assert ds._x_train.iloc[1, 0] == stored_before["_x_train"].iloc[1, 0]


def test_a_built_dataset_holds_what_separate_copies_held():
    frame = pd.DataFrame({"a": np.linspace(0, 1, 30), "t": np.array(["u", "v", "w"] * 10, dtype=object),
                          "p": np.arange(30) % 2, "y": np.arange(30) % 3}, index=pd.RangeIndex(100, 130))
    ds = SimpleDatasetBuilder.dataset(frame, label="y", prediction="p", cat_col=["t"], cont_col=["a"],
                                      train_valid_test_splits=(1.0, 0.0, 0.0), register_creation=False)
    x, y, p = frame[["a", "t"]], frame["y"], frame["p"]
    parts = [(x.iloc[:29], y.iloc[:29], p.iloc[:29]), (x.iloc[29:], y.iloc[29:], p.iloc[29:]),
             (x.iloc[:0], y.iloc[:0], p.iloc[:0])]
    reference = SimplePandasDataset(
        x_train=parts[0][0].copy(), y_train=parts[0][1].copy(), prediction_train=parts[0][2].copy(),
        x_valid=parts[1][0].copy(), y_valid=parts[1][1].copy(), prediction_valid=parts[1][2].copy(),
        x_test=parts[2][0].copy(), y_test=parts[2][1].copy(), prediction_test=parts[2][2].copy(),
        feature_names=["a", "t"], categorical_features=["t"], continuous_features=["a"], target_name="y",
        prediction_name="p")
    expected = stored(reference)
    for name, value in stored(ds).items():
        assert_same(value, expected[name])
    assert ds.checksum == reference.checksum and ds.overall_checksum == reference.overall_checksum


def put(indexer, key, value):
    indexer[key] = value


# what is changed -> (the change, the stored objects it must leave as they were)
CHANGES = {
    "the stack of all features": (lambda ds, segments: put(ds.all_features.iloc, (0, 0), 99.0),
                                  ["_x_train", "_all_data", "_all_training"]),
    "a segment's features": (lambda ds, segments: put(ds._x_valid.iloc, (1, 1), 42),
                             ["_all_features", "_all_data", "_all_validation"]),
    "the training target": (lambda ds, segments: put(ds.target_training.iloc, 0, 7),
                            ["_all_target", "_all_data", "_all_training"]),
    "the stack of all targets": (lambda ds, segments: put(ds.target.iloc, -1, 7),
                                 ["_y_test", "_all_testing", "_all_data"]),
    "a prediction part": (lambda ds, segments: put(ds.prediction_testing.iloc, 0, 9),
                          ["_all_prediction", "_all_testing", "_all_data"]),
    "the caller's features": (lambda ds, segments: put(segments[0][0].iloc, (0, 0), -5.0),
                              ["_x_train", "_all_features", "_all_data", "_all_training"]),
}


@pytest.mark.parametrize("change", list(CHANGES))
def test_a_change_of_one_object_reaches_no_other(change):
    segments = parts()
    ds = dataset_of(segments)
    apply, untouched = CHANGES[change]
    before = snapshot({name: obj for name, obj in stored(ds).items() if name in untouched})
    apply(ds, segments)
    after = stored(ds)
    for name in untouched:
        assert_same(after[name], before[name])


def test_the_getters_hand_out_the_stored_objects():
    ds = dataset_of(parts())
    ds.all_features.iloc[0, 0] = 123.0
    ds.target_training.iloc[0] = 5
    assert ds._all_features.iloc[0, 0] == 123.0 and ds._y_train.iloc[0] == 5


@pytest.mark.parametrize(
    "change, part",
    [
        # Parts that the stack cannot hold as they are keep their own rows: the stack holds floats
        # where one part holds integers, or other column labels.
        (lambda segments: segments[1][0].astype({"k": np.float64}), "_x_valid"),
        (lambda segments: segments[2][0].rename(columns={"t": "other"}), "_x_test"),
        (lambda segments: segments[1][1].astype(np.float64), "_y_valid"),
        (lambda segments: segments[2][2].rename("q"), "_prediction_test"),
    ],
)
def test_parts_unlike_their_stack_are_kept_as_given(change, part):
    segments = [list(segment) for segment in parts()]
    changed = change(segments)
    position = {"_x_valid": (1, 0), "_x_test": (2, 0), "_y_valid": (1, 1), "_prediction_test": (2, 2)}[part]
    segments[position[0]][position[1]] = changed
    ds = dataset_of(segments)
    assert_same(getattr(ds, part), changed.reset_index(drop=True))


@pytest.mark.parametrize(
    "positions, shared",
    [([3, 4, 5, 6], True), ([7], True), ([3, 5, 6], False), ([6, 5, 4], False), ([], False)],
)
def test_rows_at_slices_only_runs_of_positions(positions, shared):
    frame = pd.DataFrame({"a": np.arange(10.0)})
    taken = rows_at(frame, positions)
    assert taken["a"].tolist() == [float(p) for p in positions]
    assert np.shares_memory(taken["a"].to_numpy(), frame["a"].to_numpy()) == (shared and copy_on_write())


@pytest.mark.skipif(PANDAS_2, reason="copy on write is an option before pandas 3")
def test_copy_on_write_is_always_on_from_pandas_3():
    assert copy_on_write()
