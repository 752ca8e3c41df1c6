"""A dataset's stored data profile and chart summary, made once per dataset checksum.

The checksum (the dataset's ``overall_checksum``) keys both kinds of record:
two datasets with one checksum share one profile. A checksum ignores column
names, so a summary is shared only by datasets of one checksum that summarise
the same field names. A summary maps each summarised field, by its label's
text (`label_text`: a text label as itself), to its histogram, [labels, counts].
Records are committed before their events (``DATA_PROFILE_CREATED``,
``SUMMARY_CREATED``) are raised. Filtered datasets all report the checksum "0",
which identifies no data: their derived data is never stored nor looked up. The
database holds one summary per checksum and field names: a writer that loses a
race to store one reads the winner's. A profile or summary is made between the look-up and the write
transaction that stores it, so no other writer waits while it is computed.
"""
import json
import logging
from typing import Dict, List, Optional

from sqlalchemy.exc import IntegrityError

from vaxo._validation import check_column_name, checks_arguments, instance_check, number_check, or_none
from vaxo.dataprofile.dataprofile import DataProfile
from vaxo.datasets import AbstractDataset
from vaxo.datasets.utils import label_text, stored_label, str_index
from vaxo.db.events import Events, handle_event
from vaxo.db.models import ChartSubmission as ChartSubmissionRecord, DataFeatureProfile as DataFeatureProfileRecord, get_session
from vaxo.db.models.session import in_read_transaction, in_write_transaction

__all__ = ["create_data_profile_records", "generate_data_profile", "generate_summary_histograms", "str_index"]

log = logging.getLogger(__name__)

# The checksum every filtered dataset reports; it stands for no particular data.
_UNIDENTIFIED_CHECKSUM = "0"


# A dataset that the chart records are made of (None is no dataset: it has no checksum to store them by).
_DATASET = instance_check(AbstractDataset, "a vaxo dataset, as the dataset builders make it")


@checks_arguments(adata_profile=instance_check(DataProfile, "a vaxo DataProfile, as a dataset's generate_data_profile "
                                                           "makes it"))
def create_data_profile_records(adata_profile: DataProfile) -> List[DataFeatureProfileRecord]:
    """One new, unsaved record per feature profile of the data profile, in profile order."""
    return [
        DataFeatureProfileRecord(
            hash=adata_profile.hash,
            feature=stored_label(profile.feature),
            condition=profile.condition,
            type=profile.type.value,
            distinct_values=profile.distinct_values,
            maximum_value=profile.maximum,
            minimum_value=profile.minimum,
            num_missing_values=profile.missing_values,
            percentage_missing_values=profile.missing_values_percentage,
        )
        for profile in adata_profile.feature_profiles
    ]


@in_write_transaction
def _store_records(records: list) -> None:
    """Store ``records``: the write transaction commits them, or rolls them back when it fails."""
    get_session().add_all(records)


@in_read_transaction
@checks_arguments(dataset=_DATASET, group_by=or_none(check_column_name))
def generate_data_profile(dataset: AbstractDataset, group_by: Optional[str] = None):
    """Store the dataset's data profile, one record per feature profile, unless already stored."""
    checksum = dataset.overall_checksum
    if checksum == _UNIDENTIFIED_CHECKSUM:
        log.info("Data profile of a filtered dataset is not stored")
        return None
    session = get_session()
    if session.query(DataFeatureProfileRecord).filter(DataFeatureProfileRecord.hash == checksum).first():
        log.info("Data Profile already created for dataset")
        return None
    profile = dataset.generate_data_profile(group_by=group_by)
    log.info("Generated data profile for dataset with hash " + checksum)
    records = create_data_profile_records(profile)
    _store_records(records)
    for record in records:
        handle_event(Events.DATA_PROFILE_CREATED, record)
    return None


def _summary_fields(dataset: AbstractDataset) -> list:
    fields = list(dataset.all_feature_names) + [dataset.target_name]
    if dataset.has_predictions:
        fields.append(dataset.prediction_name)
    return fields


def _summarised(dataset: AbstractDataset) -> Dict[str, object]:
    """The fields a summary holds, by their key texts; a key met twice keeps its first place and its last field."""
    summarised = {}
    left_out = [*dataset.date_feature_names, *dataset.id_feature_names]
    for name in _summary_fields(dataset):
        if name in left_out:
            continue
        summarised[label_text(name)] = name
    return summarised


def _summary(summarised: Dict[str, object], dataset: AbstractDataset, bins) -> Dict[str, list]:
    return {key: dataset.histogram(name, bins) for key, name in summarised.items()}


@in_read_transaction
@checks_arguments(dataset=_DATASET, bins=number_check("a whole number of at least 1 (the bins of each histogram)",
                                                     minimum=1, whole=True))
def generate_summary_histograms(dataset: AbstractDataset, bins=15) -> dict:
    """Generates summary histograms of a dataframe"""
    checksum = dataset.overall_checksum
    summarised = _summarised(dataset)
    if checksum == _UNIDENTIFIED_CHECKSUM:
        log.info("Histogram summary of a filtered dataset is not stored")
        return _summary(summarised, dataset, bins)
    session = get_session()
    keys = list(summarised)
    stored = _stored_summary(session, checksum, keys)
    if stored is not None:
        return stored
    summary = _summary(summarised, dataset, bins)
    record = ChartSubmissionRecord(hash=checksum, fields=json.dumps(keys), summary=summary)
    try:
        _store_records([record])
    except IntegrityError:
        # Another writer stored this summary meanwhile: the database keeps one.
        stored = _stored_summary(session, checksum, keys)
        if stored is None:
            raise
        return stored
    log.info(f"Created histogram summary of data ({len(summary)} fields)")
    handle_event(Events.SUMMARY_CREATED, record)
    return summary


def _is_summary_of(record: ChartSubmissionRecord, keys: List[str]) -> bool:
    """Whether the stored summary has these keys: by its fields, or by its keys when it was stored without fields."""
    if record.fields is not None:
        return record.fields == json.dumps(keys)
    return isinstance(record.summary, dict) and list(record.summary) == keys


def _stored_summary(session, checksum: str, keys: List[str]) -> Optional[dict]:
    """The summary stored for the checksum and keys, its event raised again; None when there is none."""
    records = session.query(ChartSubmissionRecord).filter(ChartSubmissionRecord.hash == checksum)
    stored = next((record for record in records if _is_summary_of(record, keys)), None)
    if stored is None:
        return None
    log.info("Histogram summary already created for this data.")
    handle_event(Events.SUMMARY_CREATED, stored)
    return stored.summary
