"""
Testing our generation of distribution data for charts in the UI
"""
import json
import logging

import numpy as np
import pandas as pd
import pytest
from sqlalchemy.orm import Session

import vaxo.charting
from vaxo.datasets import SimpleDatasetBuilder
from vaxo.datasets.abstract_dataset import AbstractDataset
from vaxo.db.events import Events, register_handler
from vaxo.db.models import ChartSubmission, DataFeatureProfile as DataFeatureProfileRecord

from .subprocess_support import WAIT_FOR_START, run_together

df = pd.DataFrame(
    {
        "gender": ["male", "male", "female", "male", "female", "male"],
        "education": ["low", "medium", "high", "low", "high", "low"],
        "country": ["US", "FR", "US", "FR", "FR", "FR"],
    }
)


@pytest.fixture
def dataset():
    return SimpleDatasetBuilder.datasets(validation_features=df)


@pytest.mark.skipif(False, reason="Pandas on Py36 can't preserve sort order")
def test_binning_text(dataset: AbstractDataset):
    """Text based categorical fields will be categorised"""
    h = vaxo.charting.generate_summary_histograms(dataset)
    print(h)
    assert h == {
        "gender": [["male", "female"], [4, 2]],
        "education": [["low", "high", "medium"], [3, 2, 1]],
        "country": [["FR", "US"], [4, 2]],
    }


def test_binning_encoded_data(dataset: AbstractDataset):
    """Data which is encoded as integers will retain the original integer 'label'"""
    d = df.copy()
    d["gender"] = d["gender"].replace({"male": 0, "female": 1})
    d["education"] = d["education"].replace({"low": 0, "medium": 1, "high": 2})
    d["country"] = d["country"].replace({"US": 0, "FR": 1})
    adataset = SimpleDatasetBuilder.datasets(validation_features=d)
    h = vaxo.charting.generate_summary_histograms(adataset)
    assert h == {
        "gender": [["0", "1"], [4, 2]],
        "education": [["0", "1", "2"], [3, 1, 2]],
        "country": [["0", "1"], [2, 4]],
    }


def test_binning_numeric_data(dataset):
    """Numeric data is correctly counted into a default number of bins"""
    d = pd.DataFrame({"test": [np.random.random() for _ in range(40)],
                      "target": [np.random.choice([0, 1]) for _ in range(40)]})
    adataset = SimpleDatasetBuilder.datasets(validation_features=d, label="target")
    h = vaxo.charting.generate_summary_histograms(adataset)
    assert isinstance(h, dict)
    assert "test" in h
    bins, counts = h["test"]
    assert len(bins) == 15
    assert len(counts) == 15


def test_store_binning_data(session: Session, dataset):
    """We store the binned data in a ChartSubmission record"""
    session.query(ChartSubmission).delete()
    binning_data = vaxo.charting.generate_summary_histograms(dataset)
    submission = session.query(ChartSubmission).filter(ChartSubmission.hash == dataset.overall_checksum).one()
    assert submission.summary == binning_data


# Once per checksum, events, fields ---------------------------------------------------


@pytest.fixture
def empty_tables(session):
    session.query(ChartSubmission).delete()
    session.query(DataFeatureProfileRecord).delete()
    session.commit()
    return session


@pytest.fixture
def announced():
    """The records announced with SUMMARY_CREATED and DATA_PROFILE_CREATED, in order."""
    seen = []

    def on_summary(record):
        seen.append(("summary", record))

    def on_profile(record):
        seen.append(("profile", record))

    register_handler(Events.SUMMARY_CREATED, on_summary)
    register_handler(Events.DATA_PROFILE_CREATED, on_profile)
    yield seen
    del on_summary, on_profile


def _refuse_histograms(monkeypatch, dataset):
    def refuse(*args, **kwargs):
        raise AssertionError("no histogram may be computed")

    monkeypatch.setattr(dataset, "histogram", refuse)


def test_summary_is_stored_once_per_checksum_and_announced_every_time(empty_tables, announced, dataset, caplog,
                                                                      monkeypatch):
    with caplog.at_level(logging.INFO, logger="vaxo.charting"):
        first = vaxo.charting.generate_summary_histograms(dataset)
    (kind, record), = announced
    assert kind == "summary" and record.id is not None and record.hash == dataset.overall_checksum
    assert "Created histogram summary of data (3 fields)" in caplog.messages
    same_data = SimpleDatasetBuilder.datasets(validation_features=df, name="another name")
    _refuse_histograms(monkeypatch, same_data)
    with caplog.at_level(logging.INFO, logger="vaxo.charting"):
        second = vaxo.charting.generate_summary_histograms(same_data)
    assert second == first
    assert "Histogram summary already created for this data." in caplog.messages
    assert [r.id for _, r in announced] == [record.id, record.id]
    assert empty_tables.query(ChartSubmission).count() == 1


def test_summary_fields_follow_the_dataset(empty_tables, caplog):
    frame = pd.DataFrame({
        "id": [f"r{i}" for i in range(6)],
        "day": pd.date_range("2022-01-01", periods=6),
        "colour": ["red", "blue", "red", "red", "blue", "red"],
        "label": [0, 1, 0, 1, 0, 1],
        "guess": [0, 1, 1, 1, 0, 1],
    })
    dataset = SimpleDatasetBuilder.from_dataframe(frame, target_feature="label", prediction_feature="guess",
                                                  id_features=["id"], date_features=["day"],
                                                  train_valid_test_splits=(0.5, 0.5, 0.0)).build()
    with caplog.at_level(logging.INFO, logger="vaxo.charting"):
        summary = vaxo.charting.generate_summary_histograms(dataset, bins=4)
    assert list(summary) == ["colour", "label", "guess"]
    assert summary["label"] == [["0", "1"], [3, 3]]
    assert summary["guess"] == [["0", "1"], [2, 4]]
    assert "Created histogram summary of data (3 fields)" in caplog.messages


def test_bins_apply_to_fields_with_many_distinct_values(empty_tables):
    frame = pd.DataFrame({"x": np.linspace(0.0, 1.0, 150) + 0.001, "y": [0, 1] * 75})
    dataset = SimpleDatasetBuilder.datasets(validation_features=frame, label="y")
    summary = vaxo.charting.generate_summary_histograms(dataset, bins=6)
    labels, counts = summary["x"]
    assert len(labels) == 6 and sum(counts) == 150


@pytest.mark.parametrize("first_columns, second_columns", [
    (["gender", "education", "country"], ["sex", "education", "country"]),  # a renamed column
    (["a|b", "c", "d"], ["a", "b|c", "d"]),  # names whose joined texts coincide
])
def test_a_renamed_dataset_gets_a_summary_of_its_own_names(empty_tables, announced, first_columns, second_columns):
    first = SimpleDatasetBuilder.datasets(validation_features=df.set_axis(first_columns, axis=1))
    second = SimpleDatasetBuilder.datasets(validation_features=df.set_axis(second_columns, axis=1))
    assert first.overall_checksum == second.overall_checksum  # a checksum ignores column names
    first_summary = vaxo.charting.generate_summary_histograms(first)
    second_summary = vaxo.charting.generate_summary_histograms(second)
    assert list(first_summary) == first_columns and list(second_summary) == second_columns
    assert list(first_summary.values()) == list(second_summary.values())
    assert vaxo.charting.generate_summary_histograms(first) == first_summary
    assert vaxo.charting.generate_summary_histograms(second) == second_summary
    stored = empty_tables.query(ChartSubmission).order_by(ChartSubmission.id).all()
    assert [(record.summary, json.loads(record.fields)) for record in stored] == [
        (first_summary, first_columns), (second_summary, second_columns)]
    assert [record.id for _, record in announced] == [stored[0].id, stored[1].id, stored[0].id, stored[1].id]


def test_a_summary_stored_without_fields_is_found_by_its_keys(empty_tables, dataset, monkeypatch):
    summary = {"gender": [["stored"], [6]], "education": [["stored"], [6]], "country": [["stored"], [6]]}
    empty_tables.add(ChartSubmission(hash=dataset.overall_checksum, summary=summary))
    empty_tables.commit()
    _refuse_histograms(monkeypatch, dataset)
    assert vaxo.charting.generate_summary_histograms(dataset) == summary
    monkeypatch.undo()
    renamed = SimpleDatasetBuilder.datasets(validation_features=df.set_axis(["a", "b", "c"], axis=1))
    assert vaxo.charting.generate_summary_histograms(renamed)["a"] == [["male", "female"], [4, 2]]
    assert empty_tables.query(ChartSubmission).count() == 2


def test_profile_records_are_stored_once_and_announced_after_the_commit(empty_tables, announced, dataset, caplog):
    with caplog.at_level(logging.INFO, logger="vaxo.charting"):
        assert vaxo.charting.generate_data_profile(dataset) is None
    profile = dataset.generate_data_profile()
    stored = empty_tables.query(DataFeatureProfileRecord).filter(
        DataFeatureProfileRecord.hash == dataset.overall_checksum).all()
    assert sorted(r.feature for r in stored) == sorted(p.feature for p in profile.feature_profiles)
    assert [r.feature for kind, r in announced] == [p.feature for p in profile.feature_profiles]
    assert all(kind == "profile" and r.id is not None for kind, r in announced)
    assert f"Generated data profile for dataset with hash {dataset.overall_checksum}" in caplog.messages
    by_feature = {r.feature: r for r in stored}
    assert (by_feature["gender"].type, by_feature["gender"].distinct_values) == (1, 2)
    with caplog.at_level(logging.INFO, logger="vaxo.charting"):
        vaxo.charting.generate_data_profile(dataset, group_by="gender")
    assert "Data Profile already created for dataset" in caplog.messages
    assert len(announced) == len(stored)
    assert empty_tables.query(DataFeatureProfileRecord).count() == len(stored)


def test_profile_records_carry_every_field():
    from vaxo.dataprofile import DataProfile, FeatureDataProfile, FeatureType

    profile = DataProfile(name="p", hash="abc")
    profile.add_feature_profile(FeatureDataProfile("a", FeatureType.Date, 3, 1.0, 9.0, 2, 0.25, '"g" = "x"'))
    (record,) = vaxo.charting.create_data_profile_records(profile)
    assert (record.hash, record.feature, record.type, record.distinct_values, record.minimum_value,
            record.maximum_value, record.num_missing_values, record.percentage_missing_values, record.condition) == (
        "abc", "a", 4, 3, 1.0, 9.0, 2, 0.25, '"g" = "x"')
    assert vaxo.charting.create_data_profile_records(DataProfile(name="empty")) == []


def test_filtered_datasets_share_no_stored_data(empty_tables, announced, dataset):
    filtered = dataset.filter("`gender` == 'male'")
    assert filtered.overall_checksum == "0"
    summary = vaxo.charting.generate_summary_histograms(filtered)
    assert summary["gender"] == [["male"], [4]]
    other = dataset.filter("`gender` == 'female'")
    assert vaxo.charting.generate_summary_histograms(other)["gender"] == [["female"], [2]]
    assert vaxo.charting.generate_data_profile(filtered) is None
    assert empty_tables.query(ChartSubmission).count() == 0
    assert empty_tables.query(DataFeatureProfileRecord).count() == 0
    assert announced == []


def test_failed_commit_leaves_nothing_pending(empty_tables, announced, dataset, monkeypatch):
    def fail():
        raise RuntimeError("disk full")

    monkeypatch.setattr(empty_tables(), "commit", fail)  # the thread's own session, which the write commits
    with pytest.raises(RuntimeError, match="disk full"):
        vaxo.charting.generate_summary_histograms(dataset)
    with pytest.raises(RuntimeError, match="disk full"):
        vaxo.charting.generate_data_profile(dataset)
    monkeypatch.undo()
    assert not empty_tables.new
    empty_tables.commit()
    assert empty_tables.query(ChartSubmission).count() == 0
    assert empty_tables.query(DataFeatureProfileRecord).count() == 0
    assert announced == []


def test_str_index_is_the_dataset_utility():
    from vaxo.datasets.utils import str_index

    assert vaxo.charting.str_index is str_index


# Four processes of four threads each summarise one dataset at the same moment, then once more.
CONCURRENT_SUMMARY_CHILD = """
import json
from concurrent.futures import ThreadPoolExecutor
import pandas as pd
import vaxo.charting
from vaxo.datasets import SimpleDatasetBuilder
from vaxo.db.models import ChartSubmission, get_session

frame = pd.DataFrame({"gender": ["male", "male", "female"] * 20, "country": ["US", "FR", "FR", "DE"] * 15})
dataset = SimpleDatasetBuilder.datasets(validation_features=frame)
get_session()
""" + WAIT_FOR_START + """
with ThreadPoolExecutor(4) as pool:
    summaries = list(pool.map(lambda _: vaxo.charting.generate_summary_histograms(dataset), range(4)))
summaries.append(vaxo.charting.generate_summary_histograms(dataset))
stored = get_session().query(ChartSubmission).filter(ChartSubmission.hash == dataset.overall_checksum).count()
print(json.dumps([stored, summaries]))
"""


@pytest.mark.slow
def test_concurrent_summaries_of_one_dataset_store_one_row(tmp_path):
    outputs = run_together(CONCURRENT_SUMMARY_CHILD, 4, f"sqlite:///{tmp_path / 'charts.db'}", tmp_path)
    results = [json.loads(output.splitlines()[-1]) for output in outputs]  # after the pipelines' log lines
    assert {stored for stored, _ in results} == {1}
    summaries = [summary for _, per_child in results for summary in per_child]
    assert all(summary == summaries[0] for summary in summaries)
    assert summaries[0]["gender"] == [["male", "female"], [40, 20]]


def test_a_column_the_summary_cannot_count_is_named(empty_tables):
    # The builder reads a categorical of complex numbers as complex128, which pandas cannot bin.
    frame = pd.DataFrame({"x": np.arange(20.0), "z": pd.Categorical([1 + 2j, 3j, 1 + 2j, 3j] * 5), "y": [0, 1] * 10})
    dataset = SimpleDatasetBuilder.datasets(validation_features=frame, label="y", cat_col=["z"])
    with pytest.raises(TypeError, match=r"The chart summary cannot count the column 'z', held as complex128: "
                                        r"complex numbers have no order to bin them by\. Hold its values"):
        vaxo.projects.open("complex numbers").snapshots.create(name="s", dataset=dataset, model=None)
