"""Checks of the repair by resampling: the group resampling, the repaired dataset and the three
resampling steps.

Expected rows are worked out by hand from the four cells (unprivileged positive, privileged positive,
unprivileged negative, privileged negative) or drawn with NumPy's seeded generator directly.
"""
import logging

import numpy as np
import pandas as pd
import pytest

from vaxo.biasparams import BiasParams
from vaxo.datasets.pandas import BiasPandasDataset
from vaxo.pipeline import Pipeline, Step
from vaxo.pipelines.steps import (
    ResampleBiasedSegmentsStep,
    ResampleCustomSegmentsStep,
    ResampleUnbiasedSegmentsStep,
    make_repaired_dataset,
    resample_group,
)
from vaxo.store import Store

LOG_NAME = "vaxo.pipeline.repair"

# ------------------------------------------------------------------ resample_group

DATA = np.asarray([[2.0, 3.0], [2.0, 5.0], [8.0, 10.0], [2.0, 9.0], [8.0, 9.0], [2.0, 11.0], [8.0, 9.0],
                   [15.0, 16.0]])
LABEL = np.array([6, 6, 12, 6, 12, 6, 12, 12])
PROTECTED = np.array([1, 0, 1, 0, 1, 1, 1, 0])


def _resample(data=DATA, label=LABEL, protected=PROTECTED, privileged=1, unprivileged=0, ratio=1, seed=4):
    return resample_group(data, label, protected, 6, 12, privileged, unprivileged, ratio=ratio, random_seed=seed)


def test_resample_group_balances_each_outcome_between_the_groups():
    rows, label, protected, cells = _resample()
    # Cells {1, 3}, {0, 5}, {7}, {2, 4, 6}: two rows per positive cell, three per negative cell.
    assert label.tolist() == [6] * 4 + [12] * 6
    assert protected.tolist() == [0, 0, 1, 1, 0, 0, 0, 1, 1, 1]
    assert [len(cell) for cell in cells] == [2, 2, 3, 3]
    for cell, members in zip(cells, ({1, 3}, {0, 5}, {7}, {2, 4, 6})):
        assert set(cell.tolist()) <= members
    assert cells[2].tolist() == [7, 7, 7]
    positions = np.concatenate(cells)
    np.testing.assert_array_equal(rows, DATA[positions])
    np.testing.assert_array_equal(label, LABEL[positions])


def test_resample_group_draws_with_numpys_seeded_generator_in_cell_order():
    _, _, _, cells = _resample(seed=11)
    generator = np.random.default_rng(11)
    expected = [generator.choice(candidates, size=size, replace=True)
                for candidates, size in (([1, 3], 2), ([0, 5], 2), ([7], 3), ([2, 4, 6], 3))]
    for cell, drawn in zip(cells, expected):
        np.testing.assert_array_equal(cell, drawn)
    again = _resample(seed=11)
    for first, second in zip(_resample(seed=11)[:3], again[:3]):
        np.testing.assert_array_equal(first, second)


@pytest.mark.parametrize("ratio, size", [(0.5, 4), (0, 3), (1, 6), (1.5, 7)])
def test_resample_group_ratio_places_the_size_between_the_counts(ratio, size):
    # Positives: three unprivileged rows and six privileged ones; no negative row.
    label = np.full(9, 6)
    protected = np.array([0] * 3 + [1] * 6)
    _, _, _, cells = _resample(np.arange(9), label, protected, ratio=ratio)
    assert [len(cell) for cell in cells] == [size, size, 0, 0]


def test_resample_group_takes_cells_whole_when_a_side_is_empty_or_the_size_is_not_positive():
    # Five privileged positives and no unprivileged positive: taken whole, ascending, nothing drawn,
    # so the negatives take the first draws of the stream.
    label = np.array([6, 6, 6, 12, 6, 12, 6, 12])
    protected = np.array([1, 1, 1, 0, 1, 1, 1, 0])
    _, label_out, _, cells = _resample(np.arange(8), label, protected)
    assert cells[0].tolist() == [] and cells[1].tolist() == [0, 1, 2, 4, 6]
    generator = np.random.default_rng(4)
    assert cells[2].tolist() == generator.choice([3, 7], size=2).tolist()
    assert cells[3].tolist() == generator.choice([5], size=2).tolist()
    assert label_out.tolist() == [6] * 5 + [12] * 4
    # Counts 3 and 7 with ratio -1: size -1, both cells whole.
    protected = np.array([0] * 3 + [1] * 7)
    _, _, _, cells = _resample(np.arange(10), np.full(10, 6), protected, ratio=-1)
    assert cells[0].tolist() == [0, 1, 2] and cells[1].tolist() == list(range(3, 10))


def test_resample_group_leaves_out_rows_of_other_values_and_takes_groups_as_collections():
    label = np.array([6, 6, 7, 12, 12, 6, 12])
    protected = np.array(["F", "M", "M", "F", "M", "X", "N"])
    _, label_out, protected_out, cells = _resample(np.arange(7), label, protected, privileged=["M", "N"],
                                                   unprivileged="F")
    # Cells {0}, {1} (row 5 is of neither group), {3} and {4, 6}; row 2 has neither outcome.
    assert [cell.tolist() for cell in cells[:3]] == [[0], [1], [3, 3]]
    assert len(cells[3]) == 2 and set(cells[3].tolist()) <= {4, 6}
    assert set(protected_out.tolist()) <= {"F", "M", "N"} and 7 not in label_out.tolist()


@pytest.mark.parametrize("label, protected", [
    (pd.Series([6, 6, None, 12, 12, 6], dtype="Int64"), pd.Series(["F", "M", "M", "F", "M", None], dtype="string")),
    (pd.Series([6.0, 6.0, np.nan, 12.0, 12.0, 6.0]), pd.Series(["F", "M", "M", "F", "M", np.nan], dtype=object)),
    ([6, 6, 7, 12, 12, 6], pd.Categorical(["F", "M", "M", "F", "M", "X"])),
])
def test_resample_group_puts_missing_values_in_no_cell(label, protected):
    _, label_out, protected_out, cells = _resample(np.arange(6), np.asarray(label), np.asarray(protected),
                                                   privileged="M", unprivileged="F")
    # Rows 2 and 5 miss a label or a group: cells {0}, {1}, {3}, {4}.
    assert [cell.tolist() for cell in cells] == [[0], [1], [3], [4]]
    assert list(protected_out) == ["F", "M", "F", "M"]


def test_resample_group_of_an_empty_segment_and_of_mismatched_lengths():
    rows, label, protected, cells = _resample(np.empty((0, 2)), np.array([], dtype=int), np.array([], dtype=int))
    assert rows.shape == (0, 2) and len(label) == len(protected) == 0
    assert [len(cell) for cell in cells] == [0, 0, 0, 0]
    with pytest.raises(ValueError, match="same rows"):
        _resample(DATA[:5])


# ------------------------------------------------------------------ make_repaired_dataset

PARAMS = BiasParams(protected="gender", privileged="M", unprivileged="F", positive_outcome_label=1,
                    negative_outcome_label=0)
COL = {"features_col": ["x", "level"], "cat_col": ["level"], "cont_col": ["x"]}


def _part(genders, targets, seed):
    rng = np.random.default_rng(seed)
    features = pd.DataFrame({"x": rng.normal(size=len(genders)), "level": rng.integers(0, 3, len(genders))})
    return features, pd.Series(targets, name="income"), pd.Series(genders, name="gender")


def _dataset(genders, targets, validation=(("M", "F", "F"), (1, 0, 1)), seed=0):
    x_train, y_train, protected_train = _part(genders, targets, seed)
    x_valid, y_valid, protected_valid = _part(*validation, seed + 1)
    x_test, y_test, protected_test = _part(*validation, seed + 2)
    return BiasPandasDataset(x_train=x_train, y_train=y_train, protected_train=protected_train, x_valid=x_valid,
                             y_valid=y_valid, protected_valid=protected_valid, x_test=x_test, y_test=y_test,
                             protected_test=protected_test, col=dict(COL), target_name="income",
                             target_categorical=False, protected_name="gender", name="parent")


def test_repaired_dataset_continues_the_parent_and_keeps_its_names():
    parent = _dataset(["M", "F", "M", "F"], [1, 0, 0, 1])
    history = list(parent.history)
    x, y, protected = parent.features_training.iloc[[1, 1, 2]], parent.target_training.iloc[[1, 1, 2]], \
        parent.protected_training.iloc[[1, 1, 2]]
    repaired = make_repaired_dataset(
        parent_dataset=parent, x_train_r=x.reset_index(drop=True), y_train_r=y.reset_index(drop=True),
        protected_train_r=protected.reset_index(drop=True), x_valid_r=parent.features_validation,
        y_valid_r=parent.target_validation, protected_valid_r=parent.protected_validation,
        x_test_r=parent.features_testing, protected_test_r=parent.protected_testing, y_test_r=parent.target_testing,
        col=dict(COL), name="ResampleBiasedSegmentsStep")
    assert parent.history == history and repaired.history[:-1] == history and len(repaired.history) == 2
    assert (repaired.name, repaired.target_name, repaired.protected_name) == (
        "ResampleBiasedSegmentsStep", "income", "gender")
    assert repaired.target_categorical is False
    assert repaired.protected_training.tolist() == ["F", "F", "M"]
    pd.testing.assert_frame_equal(repaired.features_validation, parent.features_validation)
    pd.testing.assert_series_equal(repaired.target_testing, parent.target_testing)
    pd.testing.assert_series_equal(repaired.protected_validation, parent.protected_validation)


# ------------------------------------------------------------------ the resampling steps

# Training rows: segment "a" holds rows 0-5, "b" rows 6-9, "c" rows 10-11, "d" row 12.
GENDERS = ["M", "M", "M", "F", "F", "M", "F", "M", "M", "F", "M", "F", "M"]
TARGETS = [1, 1, 0, 1, 0, 0, 1, 0, 1, 0, 1, 0, 1]
SEGMENTS = {"a": range(0, 6), "b": range(6, 10), "c": range(10, 12), "d": range(12, 13)}


def _masks():
    masks = {}
    for label, rows in SEGMENTS.items():
        mask = np.zeros(len(GENDERS), dtype=bool)
        mask[list(rows)] = True
        masks[label] = mask
    return masks


def _pipeline(step, parent_store=None, seed=4, **items):
    store = Store(parent_store=parent_store)
    store.bias_params = PARAMS
    store.dataset = _dataset(GENDERS, TARGETS)
    store.segment_masks = _masks()
    for name, value in items.items():
        setattr(store, name, value)
    pipeline = Pipeline(steps=[step], store=store, name="repair")
    pipeline.random_seed = seed
    return pipeline


def _segment_draw(dataset, labels, seed=4):
    """The training rows that resampling each segment of ``labels`` gives, joined in label order."""
    blocks = []
    for label in labels:
        positions = np.asarray(SEGMENTS[label])
        _, _, _, cells = resample_group(positions, np.asarray(TARGETS)[positions], np.asarray(GENDERS)[positions],
                                        1, 0, "M", "F", 1, seed)
        blocks.append(positions[np.concatenate(cells)])
    return dataset.features_training.iloc[np.concatenate(blocks)].reset_index(drop=True)


def _log(caplog):
    caplog.set_level(logging.INFO, logger=LOG_NAME)
    return caplog


def _messages(caplog, level=logging.INFO):
    return [record.getMessage() for record in caplog.records if record.name == LOG_NAME and record.levelno >= level]


def test_biased_step_resamples_the_stored_biased_segments_in_order(caplog):
    _log(caplog)
    biased = ["b", "a"]
    step = ResampleBiasedSegmentsStep()
    pipeline = _pipeline(step, biased_segment_labels=biased)
    pipeline.run()
    store = pipeline.store
    assert step.feature_list is biased
    assert _messages(caplog)[1:-1] == ["Biased Segments = ['b', 'a']"]
    assert store.thresholds == [("ResampleBiasedSegmentsStep", "ratio_resample", 1)]
    assert store.tags == ["Repair - Resample biased groups"]
    (repaired,) = store.repaired_datasets
    pd.testing.assert_frame_equal(repaired.features_training, _segment_draw(store.dataset, biased))
    assert repaired.name == "ResampleBiasedSegmentsStep"
    assert repaired.target_training.name == "income" and repaired.protected_training.name == "gender"
    assert list(store.resampling_indx) == ["b", "a"]
    # Each group has as many rows of an outcome as the larger group has: segment "b" has one row per cell.
    training = pd.DataFrame({"gender": repaired.protected_training, "income": repaired.target_training})
    counts = training.value_counts()
    assert counts[("M", 1)] == counts[("F", 1)] and counts[("M", 0)] == counts[("F", 0)]
    pd.testing.assert_frame_equal(repaired.features_validation, store.dataset.features_validation)


def test_biased_step_with_a_given_list_repeats_labels_and_runs_again():
    step = ResampleBiasedSegmentsStep(ratio_resample=1.0, feature_list=["c", "c"])
    pipeline = _pipeline(step)
    pipeline.run()
    pipeline.run()
    store = pipeline.store
    first, second = store.repaired_datasets
    pd.testing.assert_frame_equal(first.features_training, _segment_draw(store.dataset, ["c", "c"]))
    pd.testing.assert_frame_equal(first.features_training, second.features_training)
    assert list(store.resampling_indx) == ["c"]
    assert store.thresholds == [("ResampleBiasedSegmentsStep", "ratio_resample", 1.0)] * 2
    assert isinstance(store.thresholds[0][2], float)


class _Marker(Step):
    def execute(self, log, pipeline, **kwargs):
        pipeline.store.marker = True


@pytest.mark.parametrize("step, message", [
    (ResampleBiasedSegmentsStep(), "failed to retrieve a list of biased segments from "
                                   "pipeline.store.biased_segment_labels during step ResampleBiasedSegmentsStep"),
    (ResampleUnbiasedSegmentsStep(), "failed to retrieve a list of all segment labels from "
                                     "pipeline.store.all_segment_labels and a list of biased segments from "
                                     "pipeline.store.biased_segment_labels during step ResampleUnbiasedSegmentsStep"),
])
def test_missing_label_lists_are_logged_and_end_the_step(step, message, caplog):
    _log(caplog)
    pipeline = _pipeline(step, all_segment_labels=["a", "b"])
    pipeline.steps.append(_Marker())
    pipeline.run()
    store = pipeline.store
    (error,) = [record for record in caplog.records if record.levelno == logging.ERROR]
    assert error.getMessage() == message and error.exc_info is not None
    assert store.marker and step.feature_list is None and not hasattr(store, "resampling_indx")
    assert not hasattr(store, "repaired_datasets") and len(store.thresholds) == 1 and len(store.tags) == 1
    # Once the labels are there, the same step resamples.
    store.biased_segment_labels = ["a"]
    pipeline.run()
    assert len(store.repaired_datasets) == 1


@pytest.mark.parametrize("step, items", [
    (ResampleBiasedSegmentsStep(), {"biased_segment_labels": []}),
    (ResampleBiasedSegmentsStep(feature_list=[]), {}),
    (ResampleUnbiasedSegmentsStep(), {"all_segment_labels": ["a", "b"], "biased_segment_labels": ["b", "a"]}),
    (ResampleCustomSegmentsStep(segment_masks={}), {}),
])
def test_nothing_to_resample_ends_normally_without_a_repaired_dataset(step, items, caplog):
    _log(caplog)
    pipeline = _pipeline(step, repaired_datasets=[], **items)
    pipeline.run()
    assert pipeline.store.repaired_datasets == [] and not hasattr(pipeline.store, "resampling_indx")
    assert len(pipeline.store.thresholds) == 1 and len(pipeline.store.tags) == 1
    assert any("no repaired dataset is made" in message for message in _messages(caplog, logging.WARNING))
    if isinstance(step, ResampleUnbiasedSegmentsStep):
        assert step.feature_list == []


def test_stored_segments_without_masks_or_with_an_unknown_label(caplog):
    _log(caplog)
    pipeline = _pipeline(ResampleUnbiasedSegmentsStep(feature_list=["a", "b"]))
    del pipeline.store.segment_masks
    pipeline.run()
    errors = [record for record in caplog.records if record.levelno == logging.ERROR]
    assert [record.getMessage() for record in errors] == [
        "Failed to resample segment during ResampleUnbiasedSegmentsStep because there is no mask to define it in "
        "pipeline.store.segment_masks[seg]"] * 2
    assert not hasattr(pipeline.store, "repaired_datasets")
    biased = _pipeline(ResampleBiasedSegmentsStep(feature_list=["z"]))
    with pytest.raises(KeyError):
        biased.run()
    assert not hasattr(biased.store, "repaired_datasets")


def test_unbiased_step_resamples_every_segment_not_flagged_once():
    step = ResampleUnbiasedSegmentsStep()
    pipeline = _pipeline(step, all_segment_labels=["a", "b", "a", "c", "d"], biased_segment_labels=["b", "d", "x"])
    pipeline.run()
    store = pipeline.store
    assert step.feature_list == ["a", "c"] and list(store.resampling_indx) == ["a", "c"]
    (repaired,) = store.repaired_datasets
    pd.testing.assert_frame_equal(repaired.features_training, _segment_draw(store.dataset, ["a", "c"]))
    assert repaired.name == "ResampleUnbiasedSegmentsStep"
    assert store.tags == ["Repair - Resample unbiased groups"]
    assert store.thresholds == [("ResampleUnbiasedSegmentsStep", "ratio_resample", 1)]
    # The kept selection holds in later runs, whatever the store says.
    store.biased_segment_labels = ["a", "c"]
    pipeline.run()
    assert list(store.resampling_indx) == ["a", "c"] and len(store.repaired_datasets) == 2
    given = ResampleUnbiasedSegmentsStep(feature_list=["b"])
    other = _pipeline(given)
    other.run()
    assert list(other.store.resampling_indx) == ["b"]


def test_repaired_datasets_of_a_parent_store_grow():
    parent = Store()
    parent.repaired_datasets = []
    pipeline = _pipeline(ResampleBiasedSegmentsStep(feature_list=["a"]), parent_store=parent)
    pipeline.run()
    assert len(parent.repaired_datasets) == 1 and pipeline.store.repaired_datasets is parent.repaired_datasets


def test_a_single_row_result_stays_a_series():
    pipeline = _pipeline(ResampleBiasedSegmentsStep(feature_list=["d"]))
    pipeline.run()
    (repaired,) = pipeline.store.repaired_datasets
    assert isinstance(repaired.target_training, pd.Series) and isinstance(repaired.protected_training, pd.Series)
    assert repaired.target_training.tolist() == [1] and repaired.protected_training.tolist() == ["M"]
    assert repaired.features_training.index.tolist() == [0]


def test_segments_without_training_rows_are_left_out(caplog):
    _log(caplog)
    masks = _masks()
    masks["empty"] = np.zeros(len(GENDERS), dtype=bool)
    pipeline = _pipeline(ResampleBiasedSegmentsStep(feature_list=["empty", "c"]), segment_masks=masks)
    pipeline.run()
    assert list(pipeline.store.resampling_indx) == ["c"]
    assert "Segment 'empty' has no training rows: ResampleBiasedSegmentsStep leaves it out" in _messages(caplog)
    # A dataset without training rows: the masks cut its validation rows, which are never resampled.
    dataset = BiasPandasDataset(
        x_valid=pd.DataFrame({"x": [0.1, 0.2], "level": [1, 2]}), y_valid=pd.Series([1, 0], name="income"),
        protected_valid=pd.Series(["M", "F"], name="gender"), col=dict(COL), target_name="income",
        protected_name="gender")
    custom = _pipeline(ResampleCustomSegmentsStep(segment_masks={"v": np.array([True, True])}), dataset=dataset)
    custom.run()
    assert not hasattr(custom.store, "repaired_datasets")


def test_custom_step_resamples_the_masks_that_fit(caplog):
    _log(caplog)
    masks = _masks()
    segment_masks = {"short": masks["a"][:-1], ("b", 2): masks["b"], "long": np.append(masks["a"], True),
                     "both": masks["a"] | masks["c"]}
    step = ResampleCustomSegmentsStep(1, segment_masks)
    pipeline = _pipeline(step)
    del pipeline.store.segment_masks
    pipeline.run()
    store = pipeline.store
    assert _messages(caplog, logging.WARNING) == [
        "Length of mask for segment is shorter than the length of the training dataset"] * 2
    assert list(store.resampling_indx) == [("b", 2), "both"]
    assert store.tags == ["Repair - Resample user-defined groups"]
    assert store.thresholds == [("ResampleCustomSegmentsStep", "ratio_resample", 1)]
    (repaired,) = store.repaired_datasets
    assert repaired.name == "ResampleCustomSegmentsStep"
    positions = [np.asarray(SEGMENTS["b"]), np.concatenate([SEGMENTS["a"], SEGMENTS["c"]])]
    expected = []
    for rows in positions:
        _, _, _, cells = resample_group(rows, np.asarray(TARGETS)[rows], np.asarray(GENDERS)[rows], 1, 0, "M", "F",
                                        1, 4)
        expected.append(rows[np.concatenate(cells)])
    pd.testing.assert_frame_equal(repaired.features_training,
                                  store.dataset.features_training.iloc[np.concatenate(expected)].reset_index(drop=True))
    assert step.segment_masks is segment_masks and len(segment_masks) == 4


def test_custom_step_without_masks_fails_after_its_record():
    pipeline = _pipeline(ResampleCustomSegmentsStep())
    with pytest.raises(ValueError, match="'segment_masks' argument must be a mapping"):
        pipeline.run()
    assert pipeline.store.thresholds == [("ResampleCustomSegmentsStep", "ratio_resample", 1)]
    assert pipeline.store.tags == ["Repair - Resample user-defined groups"]
