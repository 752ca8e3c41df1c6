"""Snapshots (a dataset, an optional comparison dataset and a model inside a project) and their manager.

The two datasets of a snapshot have targets of the same name: the scans of two datasets compare them.
They read each feature alike: where the dataset holds numbers and the comparison dataset texts, or the other
way round, because some texts do not parse as numbers, the snapshot holds the comparison dataset with that
feature read as the dataset reads it (an `InputWarning` names the feature and the texts).

A new snapshot (one made without an `id`) raises SNAPSHOT_CREATED as the last step of its
construction; the record keeping stores the chart summaries (and, on request, the data profiles)
of its datasets, then stores the snapshot and gives it its `id`: a snapshot whose construction
fails is not stored. A snapshot's identity is its `id` alone.
Snapshots read back from the local database or the dashboard's list carry only their stored fields:
no dataset, comparison dataset, model or bias parameters; every scan refuses them before anything
else. `significant_features` lists feature names, most important to the model first.

Every scan follows one frame: its missing arguments come from the configuration section named
after it, it checks the snapshot before anything is announced (a refused scan stores nothing;
bias parameters whose values never occur in the data give one `InputWarning` each, as they do
when the snapshot is created),
announces itself with SCAN_STARTED, builds and runs its pipelines, announces their end with
SCAN_FINISHED and returns the findings of its result pipeline as a `ScanResult` of three frames
(segments, issues, aggregate issues). A scan that fails after its announcement raises SCAN_FAILED,
so its record is closed as failed with the error in its log, and raises the error again.
Predictions not one of which equals a value of the target give one `InputWarning` per scan, however
many of its pipelines measure them.
Two scans build their pipeline before the announcement, so that it refuses their input first: the
data-issue scan and the expectation scan (which the data-change scan runs); the expectation scan names
no scan function, so its record keeps the whole configuration in force. `get_all_scans` reads a
snapshot's stored scans back as `vaxo.scans.Scan` values.
"""
import dataclasses
import functools
import logging
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Callable, Dict, List, Optional, Sequence, Tuple

import numpy as np
import pandas as pd
from sklearn.inspection import permutation_importance

from vaxo import ge_adapter
from vaxo._column_reading import missing_rows
from vaxo._declarations import of_kind
from vaxo._validation import (BIN_COUNT, COLUMN_NAMES, DATE_COLUMN_FIX, ENCODERS, Kind, LEAKAGE_THRESHOLD,
                              MEASURE_NAMES, ORDERINGS, THRESHOLDS, TREE_DEPTH_LIMIT, TRUTH_VALUE, category_codes,
                              check_column_name, check_encoders_decode, check_name_list, check_storable_text,
                              check_text, check_truth_value, checked_call_name, checks_arguments, chosen_names_check,
                              first_text, float_values, further_keywords, issue_limit_check, metric_filter_check,
                              named_parameters, naming_known, not_numbers, number_check, one_run, or_none,
                              record_key_check, refuse_made_keywords, refuse_naming_none, refuse_unknown_keywords,
                              refuse_unknown_names, segment_size_check, shown, storable_text_check, unchecked,
                              warn_input, warn_unknown_names)
from vaxo.biasparams import (BiasParams, check_bias_params, check_bias_params_type, check_outcome_label,
                             warn_values_not_given)
from vaxo.calculation_handlers import check_binning_options
from vaxo.config import get_pipeline_details, use_config_for_missing_args
from vaxo.datasets import AbstractDataset, BiasDataset, DataBackend
from vaxo.datasets.abstract_dataset import check_dataset, dataset_column_names
from vaxo.datasets.builders.simple_dataset_builder import read_as_reference
from vaxo.datasets.utils import names_from_text
from vaxo.db.events import Events, handle_event
from vaxo.db.models import Scan as ScanRecord, Snapshot as SnapshotRecord, get_session
from vaxo.db.models.session import in_read_transaction, one_call
from vaxo.db.models.scan import ScanType_
from vaxo.drift_measures import CONCEPT_DRIFT_MEASURES, DRIFT_MEASURES, measure_keywords
from vaxo.expectations import expectations_from_data_profile, get_validator
from vaxo.measures import CORRELATION_MEASURES
from vaxo.metrics import (ACCURACY_METRICS, BIAS_METRICS, accuracy, correct_share, equal_opportunity,
                          is_classification_target, unshared_classes, warn_absent_bias_values,
                          warn_groups_absent_from_part, warn_unmatched_predictions)
from vaxo.model import BaseModel, check_fitted_on_features, check_model_wrapper, require_fittable_input
from vaxo.pipeline import DEFAULT_ISSUE_LIMIT, STORE, Pipeline
from vaxo.pipeline_output import Issue, IssueAggregate, Segment
from vaxo.pipelines.data_issues_pipeline import (IdentifyDataIssuesPipeline, IdentifySoloDatasetIssuesPipeline,
                                                check_ordering_pairs)
from vaxo.pipelines.data_pipeline import DataPipeline
from vaxo.pipelines.debias_pipeline import DebiasPipeline
from vaxo.pipelines.ge_pipeline import EXPECTATION_SUITE_CHECKS, GEPipeline
from vaxo.pipelines.identify_concept_drift_pipeline import IdentifyConceptDriftPipeline
from vaxo.pipelines.identify_drift_pipeline import (
    IdentifyFeatureDriftPipeline,
    IdentifyTargetDriftPipeline,
    compared_features,
    refuse_unbinnable_columns,
    shared_feature_names,
)
from vaxo.pipelines.identify_metric_issues_pipeline import AccuracyMetricsScanPipeline, BiasMetricsScanPipeline
from vaxo.pipelines.identify_metric_issues_rca_pipeline import (
    IdentifyAccuracyMetricIssuesRCA,
    IdentifyBiasMetricIssuesRCA,
)
from vaxo.pipelines.identify_pipeline import (
    IdentifyBiasSources,
    IdentifyDemographicLeakagePipeline,
    IdentifyLeakagePipeline,
    IdentifyTargetLeakagePipeline,
    require_numeric_features,
)
from vaxo.pipelines.identify_pipeline_auto import IdentifyBiasSourcesAuto
from vaxo.pipelines.identify_rca_concept_drift_pipeline import (
    IdentifyConceptDriftIssuesRCA,
    refuse_unknown_further_keywords,
)
from vaxo.pipelines.identify_rca_drift_pipeline import (
    DRIFT_TREE_KEYWORDS,
    PIPELINE_KEYWORDS,
    IdentifyFeatureDriftIssuesRCA,
    IdentifyTargetDriftIssuesRCA,
)
from vaxo.pipelines.leakage_tables import require_comparison_numbers
from vaxo.pipelines.steps import check_cluster_count, cluster_count
from vaxo.saas import valid_dashboard_entries
from vaxo.saas.fetch import fetch_item
from vaxo.scans import Scan
from vaxo.snapshot_stage import SnapshotStage, SnapshotStatus
from vaxo.store import Store

if TYPE_CHECKING:
    from vaxo.projects import Project

__all__ = [
    "Snapshot",
    "SnapshotManager",
    "ScanResult",
    "SegmentsType",
    "IssuesType",
    "AggregateIssuesType",
    "output_to_dataframe",
]

log = logging.getLogger(__name__)

SegmentsType = pd.DataFrame
IssuesType = pd.DataFrame
AggregateIssuesType = pd.DataFrame
ScanResult = Tuple[SegmentsType, IssuesType, AggregateIssuesType]

# Permutation importance: shuffles per feature, seed and the number of names kept.
SIGNIFICANCE_REPEATS = 30
SIGNIFICANCE_RANDOM_STATE = 0
MAX_SIGNIFICANT_FEATURES = 20

# The drift scans hold every measure that `thresholds` does not name against this interval, except the
# p-values (`vaxo.drift_measures.PVALUE_THRESHOLDS`).
DRIFT_THRESHOLD_LOWER = 0.0
DRIFT_THRESHOLD_UPPER = 0.2

# The members of a dashboard snapshot entry besides its text "id" and "name".
_ENTRY_OPTIONAL_TEXTS = ("significant_features", "pipeline_id", "run_id")
_ENTRY_MEMBERS = ("stage", "status")


def _wrapper_score(model: BaseModel, x, y) -> float:
    return model.score(x, y)


def _correct_share_score(model: BaseModel, x, y) -> float:
    return correct_share(model.predict(x), y)


def _records_frame(records: Sequence, record_type: type) -> pd.DataFrame:
    """One row per record, one column per field in declaration order, each cell the field's own value.

    An empty list gives a frame without rows whose columns are the fields of ``record_type``, so
    that its columns can be read as those of any other result.
    """
    if not records:
        return pd.DataFrame(columns=[item.name for item in dataclasses.fields(record_type)])
    if all(dataclasses.is_dataclass(record) for record in records):
        names = [item.name for item in dataclasses.fields(records[0])]
        rows = [[getattr(record, name) for name in names] for record in records]
        return pd.DataFrame.from_records(rows, columns=names)
    return pd.DataFrame(list(records))


def output_to_dataframe(output) -> ScanResult:
    """The scan result of a triple of lists: segments, issues and aggregate issues, each as a frame."""
    segments, issues, aggregate_issues = output
    return (_records_frame(segments, Segment), _records_frame(issues, Issue),
            _records_frame(aggregate_issues, IssueAggregate))


def _read_back_message(name: str) -> str:
    return (
        f"The snapshot {shown(name)} was read back with get_by_id, get_by_name or get_all, and snapshots read back "
        "hold no datasets (datasets live in memory only, not in the database). Scan the snapshot that "
        "project.snapshots.create returned."
    )


def _refuses_read_back(scan: Callable) -> Callable:
    """Make a scan method refuse a snapshot read back from the database or the dashboard first: before it
    reads its configuration, checks its arguments or stores anything."""

    @functools.wraps(scan)
    def checked(self, *args, **kwargs):
        if self._read_back:
            raise ValueError(_read_back_message(self.name))
        return scan(self, *args, **kwargs)

    return checked


def _no_dataset_message(kind: str) -> str:
    return f"Unable to scan for {kind} issues on this snapshot as it has no dataset."


# How a snapshot gets the second dataset that the drift scans compare its dataset with.
_COMPARISON_HINT = (
    "Give the snapshot a comparison dataset when you create it: "
    "project.snapshots.create(..., comparison_dataset=...)."
)

_NO_CONCEPT_DRIFT_PAIR = (
    "Unable to run RCA on concept drift scan on a snapshot  that does not have two datasets. " + _COMPARISON_HINT
)


def _no_comparison_message(kind: str) -> str:
    return (
        f"Unable to scan for {kind} issues on this snapshot as it has no comparison dataset to compare its "
        f"dataset with. {_COMPARISON_HINT}"
    )


def _no_predictions_message(kind: str) -> str:
    return (
        f"Unable to scan for {kind} issues on this snapshot as it has no model and the dataset does not "
        "provide predictions."
    )


# The further keywords that the drift scans pass on, by what takes them: the pipeline (its own and the
# base pipeline's), and the step and trees of the root-cause search; less the settings that the scans
# make themselves (a further keyword of the same name would arrive twice), which are refused as unknown.
_FEATURE_DRIFT_KEYWORDS = frozenset((*PIPELINE_KEYWORDS, *named_parameters(IdentifyFeatureDriftPipeline)))
_TARGET_DRIFT_KEYWORDS = frozenset(named_parameters(IdentifyTargetDriftPipeline))
_FEATURE_DRIFT_RCA_KEYWORDS = frozenset((*PIPELINE_KEYWORDS, *named_parameters(IdentifyFeatureDriftIssuesRCA),
                                         "max_tree_depth", *DRIFT_TREE_KEYWORDS))


# The settings of the drift pipelines, and of the root-cause ones, that the scans make themselves.
_DRIFT_SETTINGS = frozenset(("datasets", "ignore_lower", "ignore_upper", "threshold_lower", "threshold_upper",
                             "threshold_lookup"))
_DRIFT_RCA_SETTINGS = frozenset(("base_dataset", "comparison_dataset", "drift_measures", "threshold_lower",
                                 "threshold_upper", "threshold_lookup", "min_segment_size"))
# What the drift steps hand each measure call themselves: the two samples, and whether they are categories (as
# the dataset says); the feature steps their bin edges too, one set per feature.
_SAMPLE_SETTINGS = ("expected_dist", "new_dist", "is_categorical")


def _check_tested_sides(ignore_lower_threshold, ignore_upper_threshold) -> None:
    """Refuse side flags that are no truth values (the text "no" would count as true), or that ignore both
    sides: the scan would test no bound and report no issue."""
    lower = check_truth_value(ignore_lower_threshold, "ignore_lower_threshold")
    upper = check_truth_value(ignore_upper_threshold, "ignore_upper_threshold")
    if lower and upper:
        msg = ("The 'ignore_lower_threshold' and 'ignore_upper_threshold' arguments are both True, so the scan would "
               "test no bound and report no issue. Leave the side to test False, such as "
               "ignore_lower_threshold=False to report values below the lower bounds.")
        raise ValueError(msg)


@of_kind("instance", of=("Snapshot",))
def _check_snapshot(value, name: str) -> None:
    """Refuse a value that is no `Snapshot`, such as its dataset or the frame of that dataset."""
    if isinstance(value, Snapshot):
        return
    msg = (f"The '{name}' argument must be a vaxo Snapshot, as project.snapshots.create returns it. "
           f"Got {type(value).__name__} instead.")
    if isinstance(value, (AbstractDataset, pd.DataFrame)):
        msg += (" Make a snapshot of the other data first: project.snapshots.create(name=..., dataset=..., "
                "model=None), with a dataset built from a frame by "
                "vaxo.SimpleDatasetBuilder.dataset(frame, label=...).")
    raise TypeError(msg)


def _tested_sides(arguments) -> None:
    _check_tested_sides(arguments["ignore_lower_threshold"], arguments["ignore_upper_threshold"])


def _outcome_labels_given(positive_argument: str, negative_argument: str):
    """The joint check of the outcome labels that an accuracy scan takes as its ``positive_argument`` and
    ``negative_argument`` where the snapshot has no bias parameters to give them: None names no outcome, so the
    rate that counts it (the true positive or negative rate) would be NaN, and reported as an issue. A label of a
    rate that ``metric_filter`` leaves out is read by nothing."""
    refused = ((positive_argument, "positive", 1, "true_pos_rate"), (negative_argument, "negative", 0, "true_neg_rate"))

    def checked(arguments) -> None:
        if arguments["self"].bias_params is not None:
            return
        chosen = arguments["metric_filter"]
        for argument, outcome, example, rate in refused:
            if arguments[argument] is None and (chosen is None or rate in chosen):
                msg = (f"The {argument!r} argument must be the label of the {outcome} outcome, a value of the target "
                       f"such as {example}, since the snapshot has no bias parameters to give it: None names no "
                       f"outcome, and {rate} would be NaN. Got None instead.")
                raise ValueError(msg)

    return checked


def _further_keywords(known: frozenset):
    """The check of the further keywords of a scan that passes them on to a pipeline that takes the ``known``
    ones: another is refused as Python refuses an unexpected keyword, and a binning option (``number_of_bins``)
    is checked as the pipeline checks it."""

    def checked(value, name):
        refuse_unknown_keywords(checked_call_name(), value, known)
        return check_binning_options(value)

    checked.kind = Kind("keywords", receivers=tuple(sorted(known)))
    return checked


def _measured_keywords(known: frozenset, split: bool = False, made: Tuple[str, ...] = ()):
    """The check of the further keywords of a scan that passes them on to a pipeline that takes the ``known``
    ones and to the drift measures: a keyword that neither takes is refused as Python refuses an unexpected
    keyword, since the measures drop it without a word (unless a measure takes any keyword), and so is one of
    those ``made``, which the scan's steps set themselves. The binning options are checked as the histogram
    handlers check them. With ``split``, the further keyword ``split_on_features``, the features that the trees
    split on, is read as ``rca_search_features`` is: any list-like of names, kept as a new list; and a tree's
    ``max_depth`` must be a limit."""

    @of_kind("keywords")
    def checked(value, name):
        refuse_made_keywords(checked_call_name(), value, made)
        measured = measure_keywords(DRIFT_MEASURES)
        if measured is not None:
            refuse_unknown_keywords(checked_call_name(), value, known | measured)
        further = check_binning_options(value)
        if split:
            further = _checked_tree_keywords(further)
        return further

    checked.kind = Kind("keywords", receivers=tuple(sorted(known)), made=made)
    return checked


def _checked_tree_keywords(further: dict) -> dict:
    """The further keywords of a root-cause scan with those meant for its trees checked: ``split_on_features`` as
    a new list of names, ``max_depth`` a whole number of at least 1 (in place of the scan's own limit)."""
    further = dict(further)
    if further.get("split_on_features") is not None:
        further["split_on_features"] = check_name_list(further["split_on_features"], "split_on_features")
    if "max_depth" in further:
        further["max_depth"] = TREE_DEPTH_LIMIT(further["max_depth"], "max_depth")
    return further


@of_kind("keywords")
def _concept_further_keywords(value, name):
    """The check of the further keywords of the concept-drift root-cause scan: those that its pipeline, step and
    trees take, less the settings the scan makes itself; the trees' keywords are read as in `_measured_keywords`."""
    refuse_unknown_further_keywords(checked_call_name(), value)
    refuse_unknown_keywords(checked_call_name(), value, set(value).difference(_DRIFT_RCA_SETTINGS))
    further = _checked_tree_keywords(value)
    if "number_of_bins" in further:
        further["number_of_bins"] = BIN_COUNT(further["number_of_bins"], "number_of_bins")
    return further


@of_kind("option", options=("pearson", "spearman", "kendall"))
def _check_measure_name(value, name) -> None:
    """Refuse a correlation measure given as no text: the scans name the registered measures."""
    if isinstance(value, str):
        return
    held = f"the function {value.__name__} itself" if callable(value) else f"{type(value).__name__} {shown(value)}"
    hint = f": give its name, {value.__name__!r}" if callable(value) else ""
    raise TypeError(f"The {name!r} argument must be the name of a registered correlation measure, such as 'pearsons'. "
                    f"Got {held} instead{hint}.")


# The checks of the arguments that the scans share.
_SCAN_CHECKS = dict(thresholds=THRESHOLDS, ignore_lower_threshold=TRUTH_VALUE, ignore_upper_threshold=TRUTH_VALUE,
                    issue_storage_limit=issue_limit_check("scan"))
_SEGMENT_SIZE = segment_size_check("scan")
_PIPELINE_RUN_NAME = or_none(storable_text_check("a text, the name or the run id of the pipeline run that made the "
                                                 "snapshot, or None for those of the run in force"))
_OUTCOME_LABEL = check_outcome_label
_ACCURACY_METRIC_FILTER = metric_filter_check(ACCURACY_METRICS)
_BIAS_METRIC_FILTER = metric_filter_check(BIAS_METRICS)
_SEARCHED_FEATURES = chosen_names_check("column names", "every feature")
_MEASURE_NAMES = dict.fromkeys(("continuous_continuous_measure", "categorical_categorical_measure",
                                "categorical_continuous_measure", "binary_continuous_measure"), _check_measure_name)


@dataclass(eq=False)
class Snapshot:
    """One dataset, an optional comparison dataset and a model of a project."""

    id: Optional[str]
    name: str
    dataset: AbstractDataset
    model: BaseModel
    project: "Project"
    comparison_dataset: AbstractDataset
    bias_params: Optional[BiasParams] = None
    stage: SnapshotStage = SnapshotStage.PRE_PRODUCTION
    status: SnapshotStatus = SnapshotStatus.INITIAL
    store: Store = field(default_factory=Store)
    significant_features: List[str] = field(default_factory=list)
    generate_data_profiles: bool = False
    enable_significance_calculation: bool = False
    pipeline_id: Optional[str] = None
    run_id: Optional[str] = None
    # Set on the snapshots that `from_record` and `from_json` make: they hold no datasets to scan.
    _read_back = False
    # The features that hold numbers in one dataset and texts none of which parses in the other, with the
    # side of each: (name, the side of numbers, the side of texts).
    _read_apart = ()

    def __post_init__(self):
        """Update and store *new* snapshots to the database"""
        if self.id is not None:
            return
        check_text(self.name, "name", "a text that names the snapshot")
        _PIPELINE_RUN_NAME(self.pipeline_id, "pipeline_id")
        _PIPELINE_RUN_NAME(self.run_id, "run_id")
        if self.project is None:
            raise ValueError("A new snapshot needs a project: its 'project' is None. Make it with "
                             "project.snapshots.create(...), where project = vaxo.projects.open(name).")
        _check_member(self.stage, "stage")
        _check_member(self.status, "status")
        check_model_wrapper(self.model)
        check_dataset(self.dataset, "dataset")
        check_dataset(self.comparison_dataset, "comparison_dataset")
        check_bias_params_type(self.bias_params)
        _require_bias_dataset_for(self.bias_params, self.dataset)
        _check_same_target(self.dataset, self.comparison_dataset)
        _check_model_has_features(self.model, self.dataset)
        read_alike, self._read_apart = _comparison_read_alike(self.dataset, self.comparison_dataset)
        self._check_bias_values(self.bias_params)
        warn_values_not_given(self.bias_params)
        if self.generate_data_profiles:
            for dataset in (self.dataset, self.comparison_dataset):
                if dataset is not None:
                    dataset._check_data_profile()
        if self.enable_significance_calculation:
            self.calculate_significant_features()
        # The records of the comparison data (its chart summary and profile, kept once per checksum) are made
        # of the data as built, which its checksum stands for; the scans read it alike with the dataset.
        handle_event(Events.SNAPSHOT_CREATED, self)
        self.comparison_dataset = read_alike

    def __eq__(self, other: Any) -> bool:
        """Snapshots are the same if they have a non-none matching ID"""
        if not isinstance(other, Snapshot) or self.id is None:
            return False
        return self.id == other.id

    def __hash__(self) -> int:
        return hash(self.id)

    @classmethod
    def from_record(cls, record: SnapshotRecord, project: "Project") -> "Snapshot":
        """Create a snapshot from a db record"""
        snapshot = cls(
            id=record.id, name=record.name, dataset=None, model=None, project=project,
            comparison_dataset=None, stage=record.stage, status=record.status,
            significant_features=names_from_text(record.significant_features),
            pipeline_id=record.pipeline_id, run_id=record.run_id,
        )
        snapshot._read_back = True
        return snapshot

    @classmethod
    def from_json(cls, record_json: dict, project: "Project") -> "Snapshot":
        """Create a snapshot from json"""
        snapshot = cls(
            id=record_json["id"], name=record_json["name"], dataset=None, model=None, project=project,
            comparison_dataset=None, stage=record_json["stage"], status=record_json["status"],
            significant_features=names_from_text(record_json["significant_features"]),
            pipeline_id=record_json["pipeline_id"], run_id=record_json["run_id"],
        )
        snapshot._read_back = True
        return snapshot

    def get_validator(self):
        """The Great Expectations validator of the snapshot's dataset."""
        return get_validator(self.dataset)

    def calculate_significant_features(self) -> None:
        """Set `significant_features` to the features that matter most to the model, by permutation importance.

        The model's score on the validation rows is compared with its score after one feature's
        values are shuffled; the most important features come first, at most 20 of them. The score of
        a target of classes is the share of correct predictions, as the accuracy scans count them
        (predictions not one of which equals a target value give their `InputWarning`); that of any
        other target is the model's own. An unfitted model is fitted on the training rows first.
        Nothing changes for a dataset that is not over pandas or a snapshot without a model.
        """
        dataset = self.dataset
        if dataset is None:
            raise ValueError("Significant features need the snapshot's dataset, and this snapshot has none.")
        if dataset.data_backend != DataBackend.PANDAS or self.model is None:
            return
        if not self.model.isfitted:
            self._require_fittable_input("calculate_significant_features")
            self.model.fit(dataset.features_training, dataset.target_training)
        features, target = dataset.features_validation, dataset.target_validation
        predictions = self.model.predict(features)  # refused unless they hold one value per row
        scoring = _wrapper_score
        if is_classification_target(dataset, target):
            # Scored as the accuracy scans score, so that predictions of other values or kinds than the
            # target's count as wrong, with the scans' warning, rather than fail in the estimator's own score.
            warn_unmatched_predictions(predictions, target, dataset, self.bias_params)
            scoring = _correct_share_score
        importance = permutation_importance(
            self.model,
            features,
            target,
            scoring=scoring,
            n_repeats=SIGNIFICANCE_REPEATS,
            random_state=SIGNIFICANCE_RANDOM_STATE,
        )
        names = dataset.feature_names
        order = np.argsort(-importance.importances_mean, kind="stable")
        self.significant_features = [names[position] for position in order[:MAX_SIGNIFICANT_FEATURES]]

    # ------------------------------------------------------------------ the scan frame

    def _require_dataset(self, kind: str, comparison: bool = False) -> None:
        """Refuse a snapshot without a dataset and, with ``comparison``, one without a comparison dataset."""
        if self.dataset is None:
            raise ValueError(_no_dataset_message(kind))
        if comparison and self.comparison_dataset is None:
            raise ValueError(_no_comparison_message(kind))

    def _require_bias_dataset(self) -> None:
        if not isinstance(self.dataset, BiasDataset):
            msg = f"The snapshot (class {type(self.dataset)}) does  not contain an appropriate dataset for this scan."
            if self.dataset is None:
                msg += " " + _no_dataset_message("bias")
            raise ValueError(msg)

    def _require_pandas_backend(self, scan_function: str) -> None:
        backend = self.dataset.data_backend
        if backend != DataBackend.PANDAS:
            raise NotImplementedError(f"{scan_function} not implemented for {backend} backend.")

    def _check_bias_values(self, bias_params: Optional[BiasParams], groups: bool = True,
                           labels_of: Optional[Tuple[str, str, str]] = None) -> None:
        """Refuse bias parameters that are no `BiasParams` or were changed since they were made into ones
        that cannot tell two groups or outcomes apart, and warn of their protected values (with
        ``groups``) and outcome labels that never occur in the dataset; ``labels_of`` names the scan and
        its label arguments where the outcome labels are its own (see `warn_absent_bias_values`)."""
        check_bias_params_type(bias_params)
        dataset = self.dataset
        if bias_params is None or dataset is None or dataset.data_backend != DataBackend.PANDAS:
            return
        check_bias_params(bias_params)
        bias = groups and isinstance(dataset, BiasDataset)
        warn_absent_bias_values(bias_params, dataset.protected if bias else None,
                                dataset.protected_name if bias else None, dataset.target, dataset.target_name,
                                labels_of)

    def _warn_groups_absent_from_validation(self, scan_function: str) -> None:
        """Warn of a group of the bias parameters that has rows, but none among the validation rows that
        the bias-metric scans measure."""
        dataset, bias_params = self.dataset, self.bias_params
        if bias_params is None or dataset.data_backend != DataBackend.PANDAS:
            return
        warn_groups_absent_from_part(bias_params, dataset.protected, dataset.protected_validation,
                                     dataset.protected_name, "validation", scan_function)

    def _warn_one_validation_row(self, scan_function: str) -> None:
        """Warn when the validation rows that the metric scans measure are a single row of a dataset of more:
        its metrics (accuracy 1.0 or 0.0, rates NaN) are that row's. A validation share of 0 in
        train_valid_test_splits leaves the validation part the last row of the frame alone."""
        dataset = self.dataset
        if dataset.number_of_validation_samples != 1 or dataset.number_of_samples <= 1:
            return
        msg = (
            f"The validation part of the dataset holds 1 row of its {dataset.number_of_samples}, and {scan_function} "
            "measures the validation rows: its metrics are those of that one row. A validation share of 0 in "
            "train_valid_test_splits leaves the validation part the last row of the frame alone; give the "
            "validation part a share of the rows, such as train_valid_test_splits=(0.6, 0.2, 0.2)."
        )
        warn_input(msg, in_scans=True)

    def _warn_share_as_segment_size(self, minimum_segment_size, part: Optional[str]) -> None:
        """Warn of a minimum segment size between 0 and 1, most likely meant as a share: it counts rows,
        so it keeps every segment. The count meant is worked out of the rows that the scan's default
        takes its 2 % of: the ``part`` "validation" or "training" (the validation rows when there are no
        training rows), or all rows (None)."""
        size = minimum_segment_size
        if size is None or not 0 < size < 1:
            return
        dataset = self.dataset
        if part == "training" and dataset.number_of_training_samples == 0:
            part = "validation"
        rows = {"training": dataset.number_of_training_samples,
                "validation": dataset.number_of_validation_samples}.get(part, dataset.number_of_samples)
        counted = f"{rows} {part} rows" if part else f"{rows} rows of the dataset"
        meant = float(size) * rows
        msg = (f"The 'minimum_segment_size' argument counts rows, so {shown(size)} keeps segments of any size. "
               f"For a share of the {counted}, give the count: {meant:g} ({shown(size)} x {rows}).")
        warn_input(msg, in_scans=True)

    def _require_model_takes_features(self, scan_function: str) -> None:
        check_fitted_on_features(self.model, self.dataset, scan_function)
        self._require_fittable_input(scan_function)

    def _require_fittable_input(self, scan_function: str, none_fitted: bool = False) -> None:
        """Refuse, before the scan starts, features or a target that a model which the scan fits cannot take
        (see `require_fittable_input`): the snapshot's own model given unfitted, or, with ``none_fitted``, the
        random forest that the scan fits when the snapshot has no model."""
        dataset = self.dataset
        if dataset.data_backend != DataBackend.PANDAS:
            return
        default = "its default model (a random forest) when the snapshot has none" if none_fitted else None
        require_fittable_input(scan_function, self.model, dataset, "the snapshot's", "the snapshot", default)

    def _check_encoders(self, encoders) -> None:
        """Refuse encoders (of a root-cause scan) that name no feature of the dataset, or that cannot decode the
        codes of the feature they name (see `check_encoders_decode`), before the scan starts."""
        dataset = self.dataset
        check_encoders_decode(encoders, dataset_column_names(dataset, predictions=True, protected=True),
                              dataset.feature_names, dataset.feature)

    def _require_model_or_predictions(self, kind: str) -> None:
        if self.model is None and not self.dataset.has_predictions:
            raise ValueError(_no_predictions_message(kind))

    def _require_bias_params(self, scan_function: str) -> None:
        """Refuse a snapshot without bias parameters, for a scan that compares the groups they name."""
        if self.bias_params is None:
            msg = (f"{scan_function} compares the privileged and the unprivileged group of the snapshot's bias "
                   "parameters, but the snapshot has none. Give them when you create it: project.snapshots.create("
                   "..., bias_params=BiasParams(protected=..., privileged=..., unprivileged=..., "
                   "positive_outcome_label=..., negative_outcome_label=...)).")
            raise ValueError(msg)

    def _require_measured_rows(self, scan_function: str, none_fitted: bool = False) -> None:
        """Refuse a dataset without the validation rows on which the scan measures the predictions, or without
        the training rows on which it fits a model: the snapshot's unfitted one or, with ``none_fitted``, the
        random forest that it fits when the snapshot has none."""
        dataset, model = self.dataset, self.model
        if not dataset.number_of_validation_samples:
            predicted = "the dataset's predictions" if model is None else "the model's predictions"
            self._refuse_without_rows(scan_function, f"measures {predicted} on the dataset's validation rows",
                                      "validation")
        if model is None and none_fitted:
            fitted = "its default model (a random forest) when the snapshot has none"
        elif model is not None and not model.isfitted:
            estimator = model if model.model_architecture is None else model.model_architecture
            fitted = f"the snapshot's unfitted {type(estimator).__name__}"
        else:
            return
        if not dataset.number_of_training_samples:
            self._refuse_without_rows(scan_function, f"fits {fitted} on the dataset's training rows", "training")

    def _require_segmented_rows(self, scan_function: str) -> None:
        """Refuse a dataset without training or validation rows, which the leakage scans test (the validation
        rows where there are no training rows)."""
        if not self.dataset.number_of_training_samples and not self.dataset.number_of_validation_samples:
            self._refuse_without_rows(scan_function, "tests the dataset's training rows (its validation rows where "
                                                     "it has no training rows)", "training")

    def _refuse_without_rows(self, scan_function: str, purpose: str, part: str) -> None:
        dataset = self.dataset
        held = (f"{dataset.number_of_training_samples} training, {dataset.number_of_validation_samples} validation "
                f"and {dataset.number_of_testing_samples} testing rows")
        msg = (f"{scan_function} {purpose}, but the dataset has none: it has {held}. Give it {part} rows: the "
               f"dataset builders' datasets({part}_features=...), or a {part} share of train_valid_test_splits, "
               "such as (0.6, 0.2, 0.2).")
        raise ValueError(msg)

    def _scan(self, scan_type: ScanType_, scan_function: Optional[str],
              run_pipelines: Callable[[], Tuple[List[Pipeline], Pipeline]],
              record_first: bool = True) -> ScanResult:
        """Announce the scan, run its pipelines, announce their end and return the result pipeline's findings.

        ``run_pipelines`` builds and runs the scan's pipelines and gives them back with the result
        pipeline. A failure once the scan's record was made (in the announcement itself, an interrupt say) closes
        the record as failed and is raised again.
        A scan that names no ``scan_function`` is stored with the whole configuration in force. The scan
        record is read right after the announcement, or, without ``record_first``, once the pipelines
        have run, so that their own refusal of bad input comes first. The scan's reads and writes wait
        for a record store that cannot be used through one wait, as those of one call.
        """
        scan_ref: Dict[str, Any] = {}
        with one_call():
            try:
                handle_event(Events.SCAN_STARTED, self, scan_ref, scan_type)
                if record_first and "scan" not in scan_ref:
                    raise KeyError("scan")  # no handler made the scan's record
                with one_run():
                    pipelines, result = run_pipelines()
                named = () if scan_function is None else (scan_function,)
                handle_event(Events.SCAN_FINISHED, self, scan_ref["scan"], pipelines, *named)
            except BaseException as error:
                if "scan" in scan_ref:  # else no record was made, and there is none to close
                    self._close_failed_scan(scan_ref["scan"], error)
                raise
        return output_to_dataframe(
            (result.get_segments(), result.get_issues_output(), result.get_aggregate_issues())
        )

    def _close_failed_scan(self, scan_record, error: BaseException) -> None:
        try:
            handle_event(Events.SCAN_FAILED, self, scan_record, error)
        except Exception:
            # The scan's own error is the one the caller needs; this one goes to the log.
            log.exception("The record of the failed scan could not be closed")

    # ------------------------------------------------------------------ metric scans

    @_refuses_read_back
    @use_config_for_missing_args
    @checks_arguments(_tested_sides, _outcome_labels_given("positive_outcome_label", "negative_outcome_label"),
                      metric_filter=_ACCURACY_METRIC_FILTER, positive_outcome_label=_OUTCOME_LABEL,
                      negative_outcome_label=_OUTCOME_LABEL, **_SCAN_CHECKS)
    def scan_accuracy_metrics(
        self,
        thresholds: Optional[Dict[str, Tuple[float, float]]],
        ignore_lower_threshold: bool = False,
        ignore_upper_threshold: bool = True,
        metric_filter: Optional[List[str]] = None,
        positive_outcome_label: int = 1,
        negative_outcome_label: int = 0,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
    ) -> ScanResult:
        """Test the accuracy metrics of the model (or the dataset's predictions) on the validation rows.

        ``thresholds`` maps a metric's name to its (lower, upper) interval; a metric it does not name
        is held against 0.5 to 1.0. By default only the lower bound is tested: an accuracy metric
        below 0.5 is an issue. A name that is no metric the scan computes gives an ``InputWarning``
        listing the names it computes; a ``metric_filter`` none of whose names it computes, or an empty
        one, is refused. The outcome labels are used when the snapshot has no bias parameters (None,
        for a rate that is computed, is refused). Every issue lies on the segment "all".
        """
        self._require_dataset("accuracy")
        self._require_model_or_predictions("accuracy")
        self._require_model_takes_features("scan_accuracy_metrics")
        self._require_measured_rows("scan_accuracy_metrics")
        bias_params = self.bias_params
        if bias_params is None:
            bias_params = BiasParams(
                protected=None,
                privileged=None,
                unprivileged=None,
                positive_outcome_label=positive_outcome_label,
                negative_outcome_label=negative_outcome_label,
            )
        self._check_bias_values(bias_params, groups=False, labels_of=(
            None if self.bias_params is not None
            else ("scan_accuracy_metrics", "positive_outcome_label", "negative_outcome_label")))
        self._warn_one_validation_row("scan_accuracy_metrics")

        def run_pipelines():
            return _run_alone(AccuracyMetricsScanPipeline(
                dataset=self.dataset,
                bias_params=bias_params,
                ignore_lower_threshold=ignore_lower_threshold,
                ignore_upper_threshold=ignore_upper_threshold,
                metric_filter=metric_filter,
                model=self.model,
                threshold_lookup=thresholds,
                issue_storage_limit=issue_storage_limit,
            ))

        return self._scan(ScanType_.ACCURACY_METRICS, "scan_accuracy_metrics", run_pipelines)

    @_refuses_read_back
    @use_config_for_missing_args
    @checks_arguments(_tested_sides, metric_filter=_BIAS_METRIC_FILTER, **_SCAN_CHECKS)
    def scan_bias_metrics(
        self,
        thresholds: Optional[Dict[str, Tuple[float, float]]],
        ignore_lower_threshold: bool = True,
        ignore_upper_threshold: bool = False,
        metric_filter: Optional[List[str]] = None,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
    ) -> ScanResult:
        """Test the fairness metrics between the privileged and the unprivileged group on the validation rows.

        Each metric is the absolute difference between the two groups of the snapshot's bias
        parameters. ``thresholds`` maps a metric's name to its (lower, upper) interval; a metric it
        does not name is held against 0.5 to 1.0. By default only the upper bound is tested, so with
        the default interval only a difference above 0.5 between the groups is an issue, which real
        data seldom shows: name the metrics in ``thresholds`` with the bound that matters to you,
        for instance ``{"equal_opportunity": (0.0, 0.1)}``. A name that is no metric the scan
        computes gives an ``InputWarning`` listing the names it computes.
        """
        self._require_bias_dataset()
        self._require_bias_params("scan_bias_metrics")
        self._require_model_or_predictions("bias")
        self._require_model_takes_features("scan_bias_metrics")
        self._require_measured_rows("scan_bias_metrics")
        self._check_bias_values(self.bias_params)
        self._warn_groups_absent_from_validation("scan_bias_metrics")
        self._warn_one_validation_row("scan_bias_metrics")

        def run_pipelines():
            return _run_alone(BiasMetricsScanPipeline(
                dataset=self.dataset,
                bias_params=self.bias_params,
                metric_filter=metric_filter,
                model=self.model,
                threshold_lookup=thresholds,
                ignore_lower_threshold=ignore_lower_threshold,
                ignore_upper_threshold=ignore_upper_threshold,
                issue_storage_limit=issue_storage_limit,
            ))

        return self._scan(ScanType_.BIAS_METRICS, "scan_bias_metrics", run_pipelines)

    # ------------------------------------------------------------------ drift scans

    @_refuses_read_back
    @use_config_for_missing_args
    @checks_arguments(_tested_sides, drift_measures=MEASURE_NAMES, features=COLUMN_NAMES,
                      kwargs=_further_keywords(_FEATURE_DRIFT_KEYWORDS - _DRIFT_SETTINGS), **_SCAN_CHECKS)
    def scan_drift_metrics(
        self,
        thresholds: Optional[Dict[str, Tuple[float, float]]] = None,
        drift_measures: Optional[List[str]] = None,
        ignore_lower_threshold: bool = True,
        ignore_upper_threshold: bool = False,
        features: Optional[List[str]] = None,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
        **kwargs,
    ) -> ScanResult:
        """Measure how far each feature of the comparison dataset has drifted from the dataset.

        ``drift_measures`` names the registered drift measures to use (all of them by default);
        ``features`` names the features to test, by default the snapshot's significant features when
        it has any, else every feature of both datasets; a name that is no feature of both gives an
        ``InputWarning``, and so does a feature it would test that the comparison dataset lacks (the drift
        scans leave such features out). ``thresholds`` maps a measure's name to its (lower, upper) interval;
        a measure it does not name is held against 0.0 to 0.2, and by default only the upper bound is tested: a
        psi or Jensen-Shannon value above 0.2 is an issue. A measure whose value is a p-value
        (``kolmogorov_smirnov``) that ``thresholds`` does not name is held against 0.05 to 1.0 on its
        lower side alone: a p-value below 0.05 is an issue
        ("..._below_threshold"); named in ``thresholds`` with that interval it is tested so too, with another
        it takes that interval and the flags as any measure does. An interval whose one tested side the
        measure never crosses (a p-value above 1, a distance below 0) gives an ``InputWarning``. A name
        that is no measure the scan computes gives an ``InputWarning`` listing the names it computes.
        Further keyword arguments go to `IdentifyFeatureDriftPipeline`; one that it does not take is
        refused with a ``TypeError``. Among them ``number_of_bins`` cuts each continuous feature into that many
        bins of equal width over its range in both datasets, in place of the bins of Scott's width.
        """
        self._require_dataset("drift", comparison=True)
        measures = _chosen_measures(DRIFT_MEASURES, "drift_measures", drift_measures)
        self._require_shared_features("scan_drift_metrics", features)

        def run_pipelines():
            self._warn_unshared_features(features)
            self._warn_features_left_out("scan_drift_metrics", self._scanned_features(features), features)
            self._warn_features_read_apart("scan_drift_metrics")
            return _run_alone(IdentifyFeatureDriftPipeline(
                datasets=[self.dataset, self.comparison_dataset],
                drift_measures=measures,
                ignore_lower=ignore_lower_threshold,
                ignore_upper=ignore_upper_threshold,
                threshold_lower=DRIFT_THRESHOLD_LOWER,
                threshold_upper=DRIFT_THRESHOLD_UPPER,
                threshold_lookup=thresholds,
                features=self._scanned_features(features),
                issue_storage_limit=issue_storage_limit,
                **kwargs,
            ))

        self._refuse_not_numbers("scan_drift_metrics", self._scanned_features(features), texts_counted=True)
        self._refuse_unbinnable(self._scanned_features(features), spread=True)
        return self._scan(ScanType_.DRIFT_METRICS, "scan_drift_metrics", run_pipelines)

    @_refuses_read_back
    @use_config_for_missing_args
    @checks_arguments(_tested_sides, drift_measures=MEASURE_NAMES,
                      kwargs=_measured_keywords(_TARGET_DRIFT_KEYWORDS - _DRIFT_SETTINGS, made=_SAMPLE_SETTINGS),
                      **_SCAN_CHECKS)
    def scan_target_drift_metrics(
        self,
        thresholds: Optional[Dict[str, Tuple[float, float]]],
        drift_measures: Optional[List[str]] = None,
        ignore_lower_threshold: bool = True,
        ignore_upper_threshold: bool = False,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
        **kwargs,
    ) -> ScanResult:
        """Measure how far the target of the comparison dataset has drifted from the dataset's.

        ``thresholds`` (required; None names no measure) maps a measure's name to its (lower, upper)
        interval; the measures it does not name are held against the default intervals of
        `scan_drift_metrics` (0.0 to 0.2, upper bound tested; a p-value such as
        ``kolmogorov_smirnov`` 0.05 to 1.0, lower bound tested). Measures are chosen as in
        `scan_drift_metrics`; further keyword arguments reach every measure call, and one that neither
        the pipeline nor any drift measure takes is refused with a ``TypeError``, as is one that the scan sets
        itself (the samples, ``is_categorical``). A continuous target is binned at the ``breakpoints`` given,
        else in ``number_of_bins`` bins of equal width when that is given, else as the features are.
        """
        self._require_dataset("target drift", comparison=True)
        measures = _chosen_measures(DRIFT_MEASURES, "drift_measures", drift_measures)

        def run_pipelines():
            return _run_alone(IdentifyTargetDriftPipeline(
                datasets=[self.dataset, self.comparison_dataset],
                drift_measures=measures,
                threshold_lower=DRIFT_THRESHOLD_LOWER,
                threshold_upper=DRIFT_THRESHOLD_UPPER,
                threshold_lookup=thresholds,
                ignore_lower=ignore_lower_threshold,
                ignore_upper=ignore_upper_threshold,
                issue_storage_limit=issue_storage_limit,
                **kwargs,
            ))

        self._check_targets_share_values("scan_target_drift_metrics")
        self._refuse_unbinnable([], target=True, spread=True)
        return self._scan(ScanType_.DRIFT_METRICS, "scan_target_drift_metrics", run_pipelines)

    @_refuses_read_back
    @use_config_for_missing_args
    @checks_arguments(_tested_sides, concept_drift_measures=MEASURE_NAMES, number_of_bins=BIN_COUNT, **_SCAN_CHECKS)
    def scan_concept_drift_metrics(
        self,
        thresholds: Optional[Dict[str, Tuple[float, float]]],
        concept_drift_measures: Optional[List[str]] = None,
        ignore_lower_threshold: bool = True,
        ignore_upper_threshold: bool = False,
        number_of_bins: int = 10,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
    ) -> ScanResult:
        """Measure, per feature, how far the target's distribution given the feature's value has moved.

        Continuous features are cut into ``number_of_bins`` bins at quantiles of both datasets' values.
        ``concept_drift_measures`` names the registered concept-drift measures to use (all by default);
        ``thresholds`` (required; None names no measure) maps a measure's name to its (lower, upper)
        interval, else 0.0 to 0.2. By default only the upper bound is tested. A name that is no measure
        the scan computes gives an ``InputWarning`` listing the names it computes; so does a feature of the
        dataset that the comparison dataset lacks, which is left out. Needs a pandas dataset and a
        comparison dataset.
        """
        self._require_dataset("concept drift")
        if self.dataset.data_backend != DataBackend.PANDAS:
            raise NotImplementedError(
                f"scan_concept_drift_metrics not implemented for {self.dataset.data_backend} backend."
            )
        if self.comparison_dataset is None:
            raise ValueError(_NO_CONCEPT_DRIFT_PAIR)
        self._warn_features_left_out("scan_concept_drift_metrics")
        self._warn_features_read_apart("scan_concept_drift_metrics")
        self._check_targets_share_values("scan_concept_drift_metrics", ("dataset", "comparison_dataset"))
        measures = _chosen_measures(CONCEPT_DRIFT_MEASURES, "concept_drift_measures", concept_drift_measures)
        self._require_shared_features("scan_concept_drift_metrics")

        def run_pipelines():
            return _run_alone(IdentifyConceptDriftPipeline(
                datasets=[self.dataset, self.comparison_dataset],
                concept_drift_measures=measures,
                threshold_lower=DRIFT_THRESHOLD_LOWER,
                threshold_upper=DRIFT_THRESHOLD_UPPER,
                threshold_lookup=thresholds,
                ignore_lower=ignore_lower_threshold,
                ignore_upper=ignore_upper_threshold,
                number_of_bins=number_of_bins,
                issue_storage_limit=issue_storage_limit,
            ))

        self._refuse_not_numbers("scan_concept_drift_metrics")
        self._refuse_unbinnable(None, target=True)
        return self._scan(ScanType_.CONCEPT_DRIFT_METRICS, "scan_concept_drift_metrics", run_pipelines)

    # ------------------------------------------------------------------ root-cause scans

    def _require_model_or_dataset_predictions(self, kind: str) -> None:
        if self.model is None and not self.dataset.has_predictions:
            raise ValueError(
                f"Unable to scan for {kind} issues on this snapshot as it has no model and the dataset has no "
                "predictions."
            )

    @_refuses_read_back
    @use_config_for_missing_args
    @checks_arguments(_tested_sides, _outcome_labels_given("positive_outcome_class", "negative_outcome_class"),
                      metric_filter=_ACCURACY_METRIC_FILTER, minimum_segment_size=_SEGMENT_SIZE,
                      positive_outcome_class=_OUTCOME_LABEL, negative_outcome_class=_OUTCOME_LABEL, encoders=ENCODERS,
                      find_most_granular=TRUTH_VALUE, rca_search_features=_SEARCHED_FEATURES, **_SCAN_CHECKS)
    def scan_accuracy_metrics_rca(
        self,
        thresholds: Optional[Dict[str, Tuple[float, float]]] = None,
        ignore_lower_threshold: bool = False,
        ignore_upper_threshold: bool = True,
        metric_filter: Optional[List[str]] = None,
        minimum_segment_size: Optional[int] = None,
        positive_outcome_class: int = 1,
        negative_outcome_class: int = 0,
        encoders: Optional[Dict[str, Any]] = None,
        find_most_granular: bool = False,
        rca_search_features: Optional[List[str]] = None,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
    ) -> ScanResult:
        """Search the validation rows with decision trees for segments where an accuracy metric is off.

        ``thresholds`` maps a metric's name to its (lower, upper) interval, else 0.5 to 1.0; by default
        only segments below the lower bound are reported. A name that is no metric the scan computes
        gives an ``InputWarning`` listing the names it computes. ``minimum_segment_size`` is the smallest
        segment kept (2 % of the validation rows by default), ``encoders`` turn encoded categories back
        into their labels in segment rules, ``find_most_granular`` goes on splitting segments already
        past the bound and ``rca_search_features`` are the only features split on (an empty list is
        refused, as is a ``metric_filter`` as in `scan_accuracy_metrics`). The outcome classes are used
        when the snapshot has no bias parameters.
        """
        self._require_dataset("accuracy")
        self._require_model_or_dataset_predictions("accuracy")
        self._check_encoders(encoders)
        self._require_model_takes_features("scan_accuracy_metrics_rca")
        self._require_measured_rows("scan_accuracy_metrics_rca")
        bias_params = self.bias_params
        if bias_params is None:
            bias_params = BiasParams(
                protected=None,
                privileged=None,
                unprivileged=None,
                positive_outcome_label=positive_outcome_class,
                negative_outcome_label=negative_outcome_class,
            )
        self._check_bias_values(bias_params, groups=False, labels_of=(
            None if self.bias_params is not None
            else ("scan_accuracy_metrics_rca", "positive_outcome_class", "negative_outcome_class")))
        self._warn_one_validation_row("scan_accuracy_metrics_rca")

        def run_pipelines():
            return self._run_metric_rca(
                IdentifyAccuracyMetricIssuesRCA, bias_params, thresholds, ignore_lower_threshold, ignore_upper_threshold, metric_filter,
                minimum_segment_size, encoders, find_most_granular, rca_search_features, issue_storage_limit)

        self._refuse_not_numbers("scan_accuracy_metrics_rca", rca_search_features)
        return self._scan(ScanType_.ACCURACY_METRICS_RCA, "scan_accuracy_metrics_rca", run_pipelines)

    @_refuses_read_back
    @use_config_for_missing_args
    @checks_arguments(_tested_sides, metric_filter=_BIAS_METRIC_FILTER, minimum_segment_size=_SEGMENT_SIZE,
                      encoders=ENCODERS, find_most_granular=TRUTH_VALUE, rca_search_features=_SEARCHED_FEATURES,
                      **_SCAN_CHECKS)
    def scan_bias_metrics_rca(
        self,
        thresholds: Optional[Dict[str, Tuple[float, float]]] = None,
        ignore_lower_threshold: bool = True,
        ignore_upper_threshold: bool = False,
        metric_filter: Optional[List[str]] = None,
        minimum_segment_size: Optional[int] = None,
        encoders: Optional[Dict[str, Any]] = None,
        find_most_granular: bool = False,
        rca_search_features: Optional[List[str]] = None,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
    ) -> ScanResult:
        """Search the validation rows with decision trees for segments where a fairness metric is off.

        A segment's metric is the metric of its privileged rows minus that of its unprivileged rows.
        ``thresholds`` maps a metric's name to its (lower, upper) interval, else 0.5 to 1.0; by default
        only segments above the upper bound are reported, so with the default interval only segments
        whose groups differ by more than 0.5 are issues: name the metrics in ``thresholds`` with the
        bound that matters to you. A name that is no metric the scan computes gives an
        ``InputWarning``. The other arguments are those of `scan_accuracy_metrics_rca`.
        """
        self._require_bias_dataset()
        self._require_model_or_dataset_predictions("bias")
        self._check_encoders(encoders)
        self._require_model_takes_features("scan_bias_metrics_rca")
        self._require_measured_rows("scan_bias_metrics_rca")
        self._check_bias_values(self.bias_params)
        self._warn_groups_absent_from_validation("scan_bias_metrics_rca")
        self._warn_one_validation_row("scan_bias_metrics_rca")

        def run_pipelines():
            return self._run_metric_rca(
                IdentifyBiasMetricIssuesRCA, self.bias_params, thresholds, ignore_lower_threshold, ignore_upper_threshold, metric_filter,
                minimum_segment_size, encoders, find_most_granular, rca_search_features, issue_storage_limit)

        self._refuse_not_numbers("scan_bias_metrics_rca", rca_search_features)
        return self._scan(ScanType_.BIAS_METRICS_RCA, "scan_bias_metrics_rca", run_pipelines)

    @_refuses_read_back
    @use_config_for_missing_args
    @checks_arguments(_tested_sides, drift_measures=MEASURE_NAMES, features=COLUMN_NAMES,
                      minimum_segment_size=_SEGMENT_SIZE, find_most_granular=TRUTH_VALUE, encoders=ENCODERS,
                      kwargs=_measured_keywords(_FEATURE_DRIFT_RCA_KEYWORDS - _DRIFT_RCA_SETTINGS, split=True,
                                                made=(*_SAMPLE_SETTINGS, "breakpoints")),
                      **_SCAN_CHECKS)
    def scan_drift_metrics_rca(
        self,
        thresholds: Optional[Dict[str, Tuple[float, float]]] = None,
        drift_measures: Optional[List[str]] = None,
        ignore_lower_threshold: bool = True,
        ignore_upper_threshold: bool = False,
        features: Optional[List[str]] = None,
        minimum_segment_size: Optional[int] = None,
        find_most_granular: bool = False,
        encoders: Optional[Dict[str, Any]] = None,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
        **kwargs,
    ) -> ScanResult:
        """Search both datasets with decision trees for segments where a feature has drifted.

        Measures and features are chosen as in `scan_drift_metrics`; ``thresholds`` maps a measure's name
        to its (lower, upper) interval, else 0.0 to 0.2, and by default only segments above the upper
        bound are reported. A p-value measure (``kolmogorov_smirnov``) that ``thresholds`` does not name
        is searched on its lower side alone, for segments whose p-value is below 0.05. A name that is no
        measure the scan computes gives an ``InputWarning``. ``minimum_segment_size`` is the smallest segment kept (2 % of the dataset's
        rows by default), ``find_most_granular`` goes on splitting segments already past the bound and
        ``encoders`` turn encoded categories back into their labels in segment rules. Further keyword
        arguments reach the trees and the measures; one that neither the pipeline, its trees nor any drift
        measure takes is refused with a ``TypeError``, as is one that the scan sets itself per feature (the
        samples, ``is_categorical``, ``breakpoints``). ``max_depth``, a whole number of at least 1, limits the
        trees' depth in place of the scan's own limit.
        """
        self._require_dataset("drift", comparison=True)
        self._check_encoders(encoders)
        measures = _chosen_measures(DRIFT_MEASURES, "drift_measures", drift_measures)
        self._require_shared_features("scan_drift_metrics_rca", features)

        def run_pipelines():
            self._warn_unshared_features(features)
            self._warn_features_left_out("scan_drift_metrics_rca", given=features)
            self._warn_features_read_apart("scan_drift_metrics_rca")
            return self._run_drift_rca(IdentifyFeatureDriftIssuesRCA, measures, thresholds, ignore_lower_threshold,
                                       ignore_upper_threshold, minimum_segment_size, find_most_granular, encoders,
                                       issue_storage_limit, features=self._scanned_features(features, True),
                                       **kwargs)

        scored = self._scanned_features(features)
        self._refuse_not_numbers("scan_drift_metrics_rca", scored, texts_counted=True)
        self._refuse_not_numbers("scan_drift_metrics_rca",
                                 self._drift_split_features(kwargs.get("split_on_features"), scored))
        self._refuse_unbinnable(scored, spread=True)
        return self._scan(ScanType_.DRIFT_METRICS_RCA, "scan_drift_metrics_rca", run_pipelines)

    @_refuses_read_back
    @use_config_for_missing_args
    @checks_arguments(_tested_sides, drift_measures=MEASURE_NAMES, minimum_segment_size=_SEGMENT_SIZE,
                      find_most_granular=TRUTH_VALUE, encoders=ENCODERS, **_SCAN_CHECKS)
    def scan_target_drift_metrics_rca(
        self,
        thresholds: Optional[Dict[str, Tuple[float, float]]] = None,
        drift_measures: Optional[List[str]] = None,
        ignore_lower_threshold: bool = True,
        ignore_upper_threshold: bool = False,
        minimum_segment_size: Optional[int] = None,
        find_most_granular: bool = False,
        encoders: Optional[Dict[str, Any]] = None,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
    ) -> ScanResult:
        """Search both datasets with decision trees for segments where the target has drifted.

        The arguments are those of `scan_drift_metrics_rca`, without a feature list.
        """
        self._require_dataset("target drift", comparison=True)
        self._check_encoders(encoders)
        measures = _chosen_measures(DRIFT_MEASURES, "drift_measures", drift_measures)
        self._require_shared_features("scan_target_drift_metrics_rca")

        def run_pipelines():
            self._warn_features_left_out("scan_target_drift_metrics_rca")
            self._warn_features_read_apart("scan_target_drift_metrics_rca")
            return self._run_drift_rca(IdentifyTargetDriftIssuesRCA, measures, thresholds, ignore_lower_threshold,
                                       ignore_upper_threshold, minimum_segment_size, find_most_granular, encoders,
                                       issue_storage_limit)

        self._refuse_not_numbers("scan_target_drift_metrics_rca")
        self._check_targets_share_values("scan_target_drift_metrics_rca")
        self._refuse_unbinnable([], target=True, spread=True)
        return self._scan(ScanType_.DRIFT_METRICS_RCA, "scan_target_drift_metrics_rca", run_pipelines)

    @_refuses_read_back
    @use_config_for_missing_args
    @checks_arguments(_tested_sides, concept_drift_measures=MEASURE_NAMES, features=COLUMN_NAMES,
                      minimum_segment_size=_SEGMENT_SIZE, find_most_granular=TRUTH_VALUE, encoders=ENCODERS,
                      kwargs=_concept_further_keywords, **_SCAN_CHECKS)
    def scan_concept_drift_metrics_rca(
        self,
        thresholds: Optional[Dict[str, Tuple[float, float]]] = None,
        concept_drift_measures: Optional[List[str]] = None,
        ignore_lower_threshold: bool = True,
        ignore_upper_threshold: bool = False,
        features: Optional[List[str]] = None,
        minimum_segment_size: Optional[int] = None,
        find_most_granular: bool = False,
        encoders: Optional[Dict[str, Any]] = None,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
        **kwargs,
    ) -> ScanResult:
        """Search both datasets with decision trees for segments where a feature's concept has drifted.

        Measures are chosen as in `scan_concept_drift_metrics`, features as in `scan_drift_metrics_rca`;
        ``thresholds`` maps a measure's name to its (lower, upper) interval, else 0.0 to 0.2, and by default
        only segments above the upper bound are reported; a name that is no measure the scan computes gives
        an ``InputWarning``. ``minimum_segment_size`` is the smallest segment
        kept (2 % of the dataset's rows by default), ``find_most_granular`` goes on splitting segments
        already past the bound and ``encoders`` turn encoded categories back into their labels in segment
        rules. Further keyword arguments reach the trees; one that they do not take is refused with a
        ``TypeError``. Needs a pandas dataset and a comparison dataset.
        """
        self._require_dataset("concept drift")
        if self.dataset.data_backend != DataBackend.PANDAS:
            raise NotImplementedError(
                f"scan_concept_drift_metrics_rca not implemented for {self.dataset.data_backend} backend."
            )
        if self.comparison_dataset is None:
            raise ValueError(_NO_CONCEPT_DRIFT_PAIR)
        self._warn_features_left_out("scan_concept_drift_metrics_rca")
        self._warn_features_read_apart("scan_concept_drift_metrics_rca")
        self._check_targets_share_values("scan_concept_drift_metrics_rca", ())
        measures = _chosen_measures(CONCEPT_DRIFT_MEASURES, "concept_drift_measures", concept_drift_measures)
        self._check_encoders(encoders)
        self._require_shared_features("scan_concept_drift_metrics_rca", features)

        def run_pipelines():
            return self._run_drift_rca(IdentifyConceptDriftIssuesRCA, measures, thresholds, ignore_lower_threshold,
                                       ignore_upper_threshold, minimum_segment_size, find_most_granular, encoders,
                                       issue_storage_limit, features=self._scanned_features(features), **kwargs)

        scored, split = self._scanned_features(features), kwargs.get("split_on_features")
        self._refuse_not_numbers("scan_concept_drift_metrics_rca",
                                 None if scored is None or split is None else [*scored, *split])
        self._refuse_unbinnable(scored, target=True)
        return self._scan(ScanType_.CONCEPT_DRIFT_METRICS_RCA, "scan_concept_drift_metrics_rca", run_pipelines)

    def _refuse_unbinnable(self, names: Optional[Sequence], target: bool = False, spread: bool = False) -> None:
        """Refuse, before the scan starts, a continuous feature among ``names`` (every feature when None) and,
        with ``target``, a continuous target whose values the drift bins cannot hold: infinite ones and, with
        ``spread`` (bins as wide as the spread), numbers that spread beyond float64 (see
        `refuse_unbinnable_columns`)."""
        dataset, comparison = self.dataset, self.comparison_dataset
        if comparison is None or any(held.data_backend != DataBackend.PANDAS for held in (dataset, comparison)):
            return
        names = dataset.feature_names if names is None else names
        refuse_unbinnable_columns(dataset, comparison, names, target, spread)

    def _refuse_not_numbers(self, scan_function: str, names: Optional[Sequence] = None,
                            texts_counted: bool = False, dates_binned: bool = False) -> None:
        """Refuse, naming it and the fix, a feature among ``names`` (every feature when None) that the
        dataset takes as continuous while the dataset or the comparison dataset holds date-times or texts
        in it (see `not_numbers`; where the scan bins date-times, ``dates_binned``, those that it reads as
        numbers pass: datetime64 and arrow's timestamps, not dates, times of day or periods): the scan
        reads it as numbers, and would fail deep inside."""
        dataset = self.dataset
        if dataset is None or dataset.data_backend != DataBackend.PANDAS:
            return
        for name in dataset.feature_names if names is None else names:
            if name not in dataset.continuous_features:
                continue
            for held in (dataset, self.comparison_dataset):
                found = None if held is None or name not in held.feature_names else not_numbers(
                    held.feature(name), texts_counted)
                binned = dates_binned and found is not None and found[1] == DATE_COLUMN_FIX and _read_as_numbers(
                    held.feature(name), name)
                if found is not None and not binned:
                    values, fix = found
                    msg = (
                        f"The feature {shown(name)} is taken as continuous (it is named neither in cat_col nor "
                        f"in date_col), but it holds {values}, which {scan_function} cannot read as numbers. {fix}"
                    )
                    raise ValueError(msg)
        if texts_counted:
            # A scan that counts texts as categories still reads the feature as numbers where the dataset
            # holds numbers in it.
            for name, texts in self._texts_beside_numbers(names):
                msg = (
                    f"{_texts_beside_numbers_held(name, texts)}, which {scan_function} cannot measure beside "
                    "numbers. Replace those texts before building the datasets (by missing values, where they "
                    "stand for them), or name the feature in cat_col of both datasets to count its values as "
                    "categories."
                )
                raise ValueError(msg)

    def _texts_beside_numbers(self, names: Optional[Sequence] = None) -> List[Tuple[Any, list]]:
        """(name, the texts) of each continuous feature among ``names`` (every feature when None) that the
        dataset holds as numbers (or truth values) while the comparison dataset holds texts in it, texts
        that do not parse as numbers (snapshots.create reads those that parse as the numbers)."""
        dataset, comparison = self.dataset, self.comparison_dataset
        if dataset is None or comparison is None or any(
                held.data_backend != DataBackend.PANDAS for held in (dataset, comparison)):
            return []
        found = []
        for name in dataset.feature_names if names is None else names:
            if name not in dataset.continuous_features or name not in comparison.feature_names:
                continue
            values = comparison.feature(name)
            if pd.api.types.is_numeric_dtype(dataset.feature(name).dtype) and first_text(values) is not None:
                found.append((name, [key for key in category_codes(values)[1].tolist() if isinstance(key, str)]))
        return found

    def _warn_texts_beside_numbers(self, scan_function: str, names: Optional[Sequence] = None) -> None:
        """Warn of each continuous feature that holds texts beside the dataset's numbers: the data-issue scan
        tests the range of its numbers alone."""
        for name, texts in self._texts_beside_numbers(names):
            msg = (f"{_texts_beside_numbers_held(name, texts)}, so {scan_function} tests the range of its numbers "
                   "alone. Replace those texts before building the datasets (by missing values, where they stand "
                   "for them).")
            warn_input(msg, in_scans=True)

    def _drift_split_features(self, split_on_features: Optional[Sequence], scored: Optional[Sequence]) -> Sequence:
        """The features that the drift trees of the ``scored`` features (every feature when None) split on:
        those given, else every feature; a tree never splits on the feature it scores."""
        if self.dataset is None:
            return ()
        names = self.dataset.feature_names if split_on_features is None else split_on_features
        if scored is not None and len(scored) == 1:
            return [name for name in names if name != scored[0]]
        return names

    def _check_targets_share_values(self, scan_function: str, numbers_read: Sequence[str] = ("dataset",)) -> None:
        """Warn when the two datasets' targets of classes share no value: the scan then counts every value
        as drift, most likely of the same outcomes coded otherwise ("no"/"yes" beside 0/1). Refuse them
        instead when one target holds texts and the scan reads the other as numbers: it reads the target
        of each dataset that ``numbers_read`` names ("dataset", "comparison_dataset") as numbers unless
        it is categorical."""
        base, comparison = self.dataset, self.comparison_dataset
        if base is None or comparison is None or any(
                held.data_backend != DataBackend.PANDAS for held in (base, comparison)):
            return
        categorical = bool(base.target_categorical or comparison.target_categorical)
        unshared = unshared_classes(base.target, comparison.target, categorical)
        if unshared is None:
            return
        held = (
            f"The dataset's target {shown(base.target_name)} holds {shown(unshared[0])} and the comparison "
            f"dataset's target holds {shown(unshared[1])}: the two targets share no value"
        )
        texts = [first_text(dataset.target) is not None for dataset in (base, comparison)]
        read = [getattr(self, name) for name in numbers_read]
        if any(texts) and any(not dataset.target_categorical and first_text(dataset.target) is None
                              for dataset in read):
            msg = (
                f"{held}, and {scan_function} reads a target that is not categorical as numbers, so it cannot "
                "compare them. Code both targets alike (the same outcome with the same value), or name the "
                "target in cat_col of both datasets to compare them as categories."
            )
            raise ValueError(msg)
        warn_input(f"{held}, so {scan_function} counts every value as drift. If they hold the same outcomes coded "
                   "otherwise, code both targets alike.", in_scans=True)

    def _require_shared_features(self, scan_function: str, features: Optional[List[str]] = None) -> None:
        """Refuse two datasets without a feature in common, and a 'features' list none of which is a feature
        of both: the scan would compare nothing."""
        dataset, comparison = self.dataset, self.comparison_dataset
        compared_features(dataset, comparison, self._scanned_features(features))
        shared = shared_feature_names(dataset, comparison)
        if features is not None and not any(name in shared for name in features):
            msg = (f"The 'features' argument names {_names_or_none(features)}, none of which is a feature of both "
                   f"datasets, so {scan_function} would compare nothing. The features of both datasets are: "
                   f"{_names_or_none(shared)}.")
            raise ValueError(msg)

    def _warn_unshared_features(self, features: Optional[List[str]]) -> None:
        """Warn of the given features that are not features of both datasets: the scan leaves them out."""
        comparison = set(self.comparison_dataset.feature_names)
        shared = [name for name in self.dataset.feature_names if name in comparison]
        warn_unknown_names("features", features, shared, "feature")

    def _warn_features_read_apart(self, scan_function: str) -> None:
        """Warn of each feature that one dataset holds as numbers and the other as texts none of which parses
        (found when the snapshot was made): the scan compares different values."""
        for feature in self._read_apart:
            warn_input(_read_apart_message(feature, f"{scan_function} compares"), in_scans=True, once_per_run=True)

    def _warn_features_left_out(self, scan_function: str, considered: Optional[Sequence] = None,
                                given: Optional[Sequence] = None) -> None:
        """Warn of the features among ``considered`` (every feature of the dataset when None) that the comparison
        dataset lacks: a drift scan leaves them out. Names that ``given`` (the 'features' argument, warned of on its
        own) lists are not repeated; datasets without a feature in common are refused by the scan instead."""
        names = self.dataset.feature_names
        kept = set(shared_feature_names(self.dataset, self.comparison_dataset))
        if not kept:
            return
        features, given = set(names), set(() if given is None else given)
        left_out = [name for name in dict.fromkeys(names if considered is None else considered)
                    if name in features and name not in kept and name not in given]
        if not left_out:
            return
        one = len(left_out) == 1
        msg = (
            f"The comparison dataset lacks the feature{'' if one else 's'} "
            f"{', '.join(shown(name) for name in left_out)} of the dataset, so {scan_function} leaves "
            f"{'it' if one else 'them'} out: it only uses features that both datasets have."
        )
        warn_input(msg, in_scans=True)

    def _scanned_features(self, features: Optional[List[str]], shared_only: bool = False) -> Optional[List[str]]:
        """The features a drift scan measures: those given, else the significant features if any. With
        ``shared_only``, those given that are features of both datasets, when any is (else all given, for
        the scan to refuse)."""
        if features is None and self.significant_features:
            return self.significant_features
        if shared_only and features is not None and self.comparison_dataset is not None:
            shared = set(self.dataset.feature_names) & set(self.comparison_dataset.feature_names)
            kept = [name for name in features if name in shared]
            return kept or features
        return features

    def _run_metric_rca(self, pipeline_class, bias_params, thresholds, ignore_lower_threshold,
                        ignore_upper_threshold, metric_filter, minimum_segment_size, encoders, find_most_granular,
                        rca_search_features, issue_storage_limit):
        """Run a root-cause metric pipeline over the snapshot's dataset and model with the scan's settings."""
        warn_unknown_names("rca_search_features", rca_search_features, self.dataset.feature_names, "feature")
        self._warn_share_as_segment_size(minimum_segment_size, "validation")
        return _run_alone(pipeline_class(
            model=self.model,
            dataset=self.dataset,
            bias_params=bias_params,
            threshold_lookup=thresholds,
            ignore_lower_threshold=ignore_lower_threshold,
            ignore_upper_threshold=ignore_upper_threshold,
            metric_filter=metric_filter,
            min_segment_size=minimum_segment_size,
            encoders=encoders,
            find_most_granular=find_most_granular,
            split_on_features=rca_search_features,
            issue_storage_limit=issue_storage_limit,
        ))

    def _run_drift_rca(self, pipeline_class, measures, thresholds, ignore_lower_threshold, ignore_upper_threshold,
                       minimum_segment_size, find_most_granular, encoders, issue_storage_limit, /, **further):
        """Run a root-cause drift pipeline over the snapshot's two datasets with the scan's settings.

        The settings are positional, so that a further keyword of the same name reaches the pipeline
        (which refuses one that repeats its own keywords).
        """
        warn_unknown_names("split_on_features", further.get("split_on_features"), self.dataset.feature_names,
                           "feature")
        self._warn_share_as_segment_size(minimum_segment_size, None)
        return _run_alone(pipeline_class(
            base_dataset=self.dataset,
            comparison_dataset=self.comparison_dataset,
            drift_measures=measures,
            ignore_lower_threshold=ignore_lower_threshold,
            ignore_upper_threshold=ignore_upper_threshold,
            threshold_lower=DRIFT_THRESHOLD_LOWER,
            threshold_upper=DRIFT_THRESHOLD_UPPER,
            threshold_lookup=thresholds,
            min_segment_size=minimum_segment_size,
            find_most_granular=find_most_granular,
            encoders=encoders,
            issue_storage_limit=issue_storage_limit,
            **further,
        ))

    # ------------------------------------------------------------------ bias sources

    @_refuses_read_back
    @use_config_for_missing_args
    @checks_arguments(auto=TRUTH_VALUE, nr_groups=check_cluster_count, minimum_segment_size=_SEGMENT_SIZE,
                      issue_storage_limit=issue_limit_check("scan"), **_MEASURE_NAMES)
    def scan_bias_sources(
        self,
        auto: bool = False,
        nr_groups: int = 20,
        minimum_segment_size: Optional[int] = None,
        continuous_continuous_measure: str = "pearsons",
        categorical_categorical_measure: str = "cramersv",
        categorical_continuous_measure: str = "rankbiserial",
        binary_continuous_measure: str = "pointbiserial",
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
    ) -> ScanResult:
        """Run the internal pipelines

        Fits and measures the model in a baseline pipeline, cuts the training rows into segments
        (``nr_groups`` k-means clusters, or with ``auto`` the segments of the issue trees) and
        tests every segment for bias sources in a debias pipeline. The measures are named by their
        entries of `CORRELATION_MEASURES`; ``minimum_segment_size`` defaults to 2 % of the
        training rows. The result holds the segments and findings of the bias-source pipeline.
        """
        if not auto:
            check_cluster_count(nr_groups)
        measures = _named_measures(_BIAS_SOURCE_MEASURES, continuous_continuous_measure,
                                   categorical_categorical_measure, categorical_continuous_measure,
                                   binary_continuous_measure)
        dataset = self.dataset
        self._require_dataset("bias source")
        self._require_pandas_backend("scan_bias_sources")
        self._require_bias_dataset()
        self._require_bias_params("scan_bias_sources")
        self._require_model_takes_features("scan_bias_sources")
        if len(dataset.features_training) == 0:
            raise ValueError("The snapshot contains no training data to scan for bias sources.")
        self._require_measured_rows("scan_bias_sources", none_fitted=True)
        if auto:
            _require_two_protected_values(dataset)
        if not auto:
            _check_group_count_below_rows(nr_groups, len(dataset.features_training))
        require_numeric_features(dataset.features_training, clustered=not auto)
        _require_binnable_features(dataset, "scan_bias_sources")
        self._require_fittable_input("scan_bias_sources", none_fitted=True)
        self._check_bias_values(self.bias_params)

        def run_pipelines():
            metrics = [accuracy, equal_opportunity]
            baseline = DataPipeline(dataset=dataset, model=self.model, bias_params=self.bias_params,
                                    metrics=metrics, issue_storage_limit=issue_storage_limit)
            self._warn_share_as_segment_size(minimum_segment_size, "training")
            baseline.run()
            size = _minimum_segment_size(dataset, minimum_segment_size)
            settings = dict(train_model_segment=False, fit_metrics=metrics, min_cluster_size=size,
                            issue_storage_limit=issue_storage_limit, **measures)
            if auto:
                identify = IdentifyBiasSourcesAuto(**settings)
            else:
                identify = IdentifyBiasSources(nr_groups=nr_groups, group_def=["unsupervised"], **settings)
            debias = DebiasPipeline(data_pipeline=baseline, metrics=metrics, identify_pipeline=identify,
                                    issue_storage_limit=issue_storage_limit)
            debias.run()
            return [baseline, identify, debias], identify

        return self._scan(ScanType_.BIAS_SOURCES, "scan_bias_sources", run_pipelines)

    # ------------------------------------------------------------------ leakage

    @_refuses_read_back
    @use_config_for_missing_args
    @checks_arguments(leakage_threshold=LEAKAGE_THRESHOLD, issue_storage_limit=issue_limit_check("scan"))
    def scan_leakage(self, leakage_threshold: float = 0.9,
                     issue_storage_limit: int = DEFAULT_ISSUE_LIMIT) -> ScanResult:
        """Find the features that give away the target or stand in for the protected attribute.

        Runs a baseline pipeline, then one segment of all training rows is tested in a debias pipeline:
        each feature's `np.corrcoef` with the target and with the protected attribute; an absolute value
        above ``leakage_threshold`` is a leak. Needs a bias dataset and the snapshot's bias parameters.
        A leak is reported only in a segment of at least 1,000 rows: fewer training rows give an
        ``InputWarning`` that no leakage can be reported.
        """
        self._require_dataset("leakage")
        self._require_pandas_backend("scan_leakage")
        self._require_bias_dataset()
        self._require_bias_params("scan_leakage")
        self._require_model_takes_features("scan_leakage")
        self._require_measured_rows("scan_leakage", none_fitted=True)
        self._check_bias_values(self.bias_params)
        # Its baseline bins the continuous features by their values: date-times bin as numbers, texts do not.
        self._refuse_not_numbers("scan_leakage", dates_binned=True)
        require_comparison_numbers(self.dataset)
        _require_binnable_features(self.dataset, "scan_leakage")
        self._require_fittable_input("scan_leakage", none_fitted=True)

        def run_pipelines():
            metrics = [accuracy, equal_opportunity]
            baseline = DataPipeline(dataset=self.dataset, model=self.model, bias_params=self.bias_params,
                                    metrics=metrics)
            baseline.run()
            leakage = IdentifyLeakagePipeline(nr_groups=1, group_def=["unsupervised"],
                                              issue_threshold=leakage_threshold,
                                              issue_storage_limit=issue_storage_limit)
            debias = DebiasPipeline(baseline, metrics=metrics, steps=[leakage],
                                    issue_storage_limit=issue_storage_limit)
            debias.run()
            return [baseline, leakage, debias], leakage

        return self._scan(ScanType_.LEAKAGE_SOURCES, "scan_leakage", run_pipelines)

    @_refuses_read_back
    @use_config_for_missing_args
    @checks_arguments(leakage_threshold=LEAKAGE_THRESHOLD, minimum_segment_size=_SEGMENT_SIZE,
                      issue_storage_limit=issue_limit_check("scan"), **_MEASURE_NAMES)
    def scan_target_leakage(
        self,
        leakage_threshold: float = 0.9,
        minimum_segment_size: Optional[int] = None,
        continuous_continuous_measure: str = "pearsons",
        categorical_categorical_measure: str = "cramersv",
        categorical_continuous_measure: str = "rankbiserial",
        binary_continuous_measure: str = "pointbiserial",
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
    ) -> ScanResult:
        """Find the features that give away the target, with a measure chosen by the kinds of each pair.

        The four measures are named by their entries of `CORRELATION_MEASURES`; one segment holds all
        training rows, and a feature whose absolute measure exceeds ``leakage_threshold`` is a leak.
        ``minimum_segment_size`` (2 % of the training rows by default) is the size below which the
        segment is a low-volume group. Any dataset over pandas will do.
        """
        self._require_dataset("leakage")
        self._require_pandas_backend("scan_target_leakage")
        self._require_segmented_rows("scan_target_leakage")
        measures = _named_measures(_TARGET_LEAKAGE_MEASURES, continuous_continuous_measure,
                                   categorical_categorical_measure, categorical_continuous_measure,
                                   binary_continuous_measure)
        # Every measure of a continuous feature reads its values as numbers.
        self._refuse_not_numbers("scan_target_leakage")
        return self._scan(ScanType_.LEAKAGE_SOURCES, "scan_target_leakage", lambda: self._run_leakage_pipeline(
            IdentifyTargetLeakagePipeline, "leak_threshold", leakage_threshold, minimum_segment_size, measures,
            issue_storage_limit))

    @_refuses_read_back
    @use_config_for_missing_args
    @checks_arguments(leakage_threshold=LEAKAGE_THRESHOLD, minimum_segment_size=_SEGMENT_SIZE,
                      issue_storage_limit=issue_limit_check("scan"), **_MEASURE_NAMES)
    def scan_demographic_leakage(
        self,
        leakage_threshold: float = 0.9,
        minimum_segment_size: Optional[int] = None,
        continuous_continuous_measure: str = "pearsons",
        categorical_categorical_measure: str = "cramersv",
        categorical_continuous_measure: str = "rankbiserial",
        binary_continuous_measure: str = "pointbiserial",
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
    ) -> ScanResult:
        """Find the features that stand in for the protected attribute, with a measure chosen by the kinds
        of each pair; the twin of `scan_target_leakage` for a bias dataset."""
        self._require_dataset("leakage")
        self._require_pandas_backend("scan_demographic_leakage")
        self._require_bias_dataset()
        self._require_segmented_rows("scan_demographic_leakage")
        measures = _named_measures(_DEMOGRAPHIC_LEAKAGE_MEASURES, continuous_continuous_measure,
                                   categorical_categorical_measure, categorical_continuous_measure,
                                   binary_continuous_measure)
        # Every measure of a continuous feature reads its values as numbers.
        self._refuse_not_numbers("scan_demographic_leakage")
        return self._scan(ScanType_.LEAKAGE_SOURCES, "scan_demographic_leakage", lambda: self._run_leakage_pipeline(
            IdentifyDemographicLeakagePipeline, "issue_threshold", leakage_threshold, minimum_segment_size, measures,
            issue_storage_limit))

    def _run_leakage_pipeline(self, pipeline_class, threshold_keyword: str, threshold, minimum_segment_size,
                              measures: dict, issue_storage_limit) -> Tuple[List[Pipeline], Pipeline]:
        """Build the leakage pipeline of one segment of all tested rows, give it the dataset and run it."""
        self._warn_share_as_segment_size(minimum_segment_size, "training")
        size = _minimum_segment_size(self.dataset, minimum_segment_size)
        leakage = pipeline_class(nr_groups=1, group_def=["unsupervised"], group_threshold=size,
                                 cat_cat_measure=measures["categorical_categorical_measure"],
                                 cont_cont_measure=measures["continuous_continuous_measure"],
                                 binary_cont_measure=measures["binary_continuous_measure"],
                                 cat_cont_measure=measures["categorical_continuous_measure"],
                                 issue_storage_limit=issue_storage_limit, **{threshold_keyword: threshold})
        leakage.store.dataset = self.dataset
        return _run_alone(leakage)


    # ------------------------------------------------------------------ data-quality and expectation scans

    @_refuses_read_back
    @use_config_for_missing_args
    @checks_arguments(orderings=naming_known(ORDERINGS), filter_ids=naming_known(COLUMN_NAMES),
                      search_for_missing_features=TRUTH_VALUE, search_for_unknown_features=TRUTH_VALUE,
                      identical_feature_filter=COLUMN_NAMES, missing_category_feature_filter=COLUMN_NAMES,
                      unknown_category_feature_filter=COLUMN_NAMES, range_feature_filter=COLUMN_NAMES,
                      duplicate_features_subset=naming_known(COLUMN_NAMES),
                      issue_storage_limit=issue_limit_check("scan"))
    def scan_data_issues(
        self,
        orderings: Optional[List[Tuple[str, str]]] = None,
        filter_ids: Optional[Sequence[str]] = None,
        search_for_missing_features: bool = True,
        search_for_unknown_features: bool = True,
        identical_feature_filter: Optional[Sequence[str]] = None,
        missing_category_feature_filter: Optional[Sequence[str]] = None,
        unknown_category_feature_filter: Optional[Sequence[str]] = None,
        range_feature_filter: Optional[Sequence[str]] = None,
        duplicate_features_subset: Optional[Sequence[str]] = None,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
    ) -> ScanResult:
        """Compare the dataset with the comparison dataset, or check the dataset alone when there is none.

        The comparison reports missing and unknown features and categories, values outside the base
        dataset's range and identical columns (the search flags and the four filters apply to it);
        the check of one dataset reports broken column ``orderings``, missing identifiers
        (``filter_ids``) and duplicated rows (``duplicate_features_subset``). The names of those three
        are checked in both cases, against each dataset there is. The pipeline is built before the
        scan is announced, so a refused configuration stores nothing.
        """
        if self.dataset is None:
            raise ValueError("The data scan requires at least a base dataset.")
        held = [(self.dataset, "the dataset")]
        if self.comparison_dataset is not None:
            held.append((self.comparison_dataset, "the comparison dataset"))
        for dataset, holder in held:
            # The comparison does not check one dataset alone, but a misspelt name is refused all the same.
            _refuse_names_of_no_column(dataset, holder, orderings, filter_ids, duplicate_features_subset)
        if self.comparison_dataset is not None:
            self._warn_features_read_apart("scan_data_issues")
            # A filter naming no column the check tests would switch the check off for it in silence.
            for argument, names in [("identical_feature_filter", identical_feature_filter),
                                    ("missing_category_feature_filter", missing_category_feature_filter),
                                    ("unknown_category_feature_filter", unknown_category_feature_filter)]:
                if names is not None:
                    refuse_unknown_names(argument, names, dataset_column_names(self.dataset), "column", "the dataset")
            if range_feature_filter is not None:
                refuse_unknown_names("range_feature_filter", range_feature_filter,
                                     self.dataset.continuous_features, "continuous feature", "the dataset")
            self._warn_texts_beside_numbers("scan_data_issues", range_feature_filter)
            pipeline = IdentifyDataIssuesPipeline(
                datasets=[self.dataset, self.comparison_dataset],
                identical_feature_filter=identical_feature_filter,
                search_for_missing_features=search_for_missing_features,
                search_for_unknown_features=search_for_unknown_features,
                missing_category_feature_filter=missing_category_feature_filter,
                unknown_category_feature_filter=unknown_category_feature_filter,
                range_feature_filter=range_feature_filter,
                issue_storage_limit=issue_storage_limit,
            )
        else:
            check_ordering_pairs(self.dataset, orderings)
            pipeline = IdentifySoloDatasetIssuesPipeline(
                adataset=self.dataset,
                orderings=orderings,
                filter_ids=filter_ids,
                duplicate_features_subset=duplicate_features_subset,
                issue_storage_limit=issue_storage_limit,
            )
        return self._scan(ScanType_.DATA_ISSUES, "scan_data_issues", lambda: _run_alone(pipeline))

    @_refuses_read_back
    @use_config_for_missing_args
    @checks_arguments(**EXPECTATION_SUITE_CHECKS)
    def scan_expectations(self, *, validator=None, context=None, suite_name: Optional[str] = None, results=None,
                          json_suite: Optional[List[Dict[str, Any]]] = None) -> ScanResult:
        """Run a Great Expectations suite against the dataset: one issue per failed expectation.

        The suite comes from checkpoint ``results`` the caller has run, a ``json_suite`` (a list of
        one-pair mappings from an expectation name to its arguments, tested on their own: not on
        the dataset's validator that ``get_validator`` gives), a ``validator`` holding a suite, or a ``context`` with the name of a stored suite,
        in this order of precedence. The scan is stored with the whole configuration in force.
        """
        self._require_dataset("expectation")
        # Built before the announcement: it refuses a suite of the wrong kind, or none, before anything is stored.
        pipeline = GEPipeline(dataset=self.dataset, validator=validator, context=context, suite_name=suite_name,
                              results=results, json_suite=json_suite)
        return self._scan(ScanType_.DATA_ISSUES, None, lambda: _run_alone(pipeline), record_first=False)

    @_refuses_read_back
    @checks_arguments(snapshot=_check_snapshot, group_by=or_none(check_column_name),
                      margin=number_check("a share of rows from 0 to 1, such as 0.8", minimum=0, maximum=1))
    def scan_data_changes(self, snapshot: "Snapshot", group_by: Optional[str] = None, margin: float = 0.8) -> ScanResult:
        """Test the dataset against expectations drawn from the profile of another snapshot's dataset.

        Each column gets a value range (continuous) or a range of its distinct-value count, and a
        share of non-missing values; with ``group_by``, each value of that column adds the range and
        the share of every column over the rows holding it (a column of more values than half the rows,
        fewer than two rows a group, is warned of before the scan). ``margin`` is the share of rows that
        must meet a range, from 0 to 1. The expectations run as one expectation scan.
        """
        self._require_dataset("data change")
        other_dataset = snapshot.dataset
        if other_dataset is None:
            raise ValueError("The data-change scan needs the other snapshot's dataset, and that snapshot has none.")
        if group_by is not None:
            refuse_unknown_names("group_by", [group_by], dataset_column_names(other_dataset, predictions=True),
                                 "column", "the other snapshot's dataset")
            other_frame = other_dataset.to_dataframe()
            ge_adapter.check_compared_column(other_frame, group_by)
            ge_adapter.check_compared_column(self.dataset.to_dataframe(), group_by)
        for held in (other_dataset, self.dataset):
            _refuse_empty_label(held, "scan_data_changes")
        if group_by is not None:
            _warn_groups_beyond_rows(other_frame, group_by)
        feature_profiles = other_dataset.generate_data_profile().feature_profiles
        if group_by is not None:
            # The groups add to the expectations of all rows: a grouped profile holds entries of groups
            # only (and, for a bias dataset, the protected attribute's over all rows, profiled already).
            grouped = other_dataset.generate_data_profile(group_by=group_by).feature_profiles
            feature_profiles = feature_profiles + [entry for entry in grouped if entry.condition is not None]
        json_suite = []
        for feature_profile in feature_profiles:
            json_suite.extend(expectations_from_data_profile(feature_profile, margin=margin))
        return self.scan_expectations(json_suite=json_suite)

    # ------------------------------------------------------------------ stored scans

    @in_read_transaction
    def get_all_scans(self) -> List[Scan]:
        """List scans we've done on this snapshot"""
        if not self.id:
            return []
        # In the order they were made, on every store (an index may hand them over in another).
        records = (get_session().query(ScanRecord).filter_by(snapshot_id=self.id)
                   .order_by(ScanRecord.created.nulls_first()))
        return [Scan.from_record(record) for record in records]


# The measure arguments of the scans that name their correlation measures, in the order they are
# looked up, with the message that an unknown name gets.
_BIAS_SOURCE_MEASURES = (
    ("continuous_continuous_measure", "Unable to find continuous/continuous correlation  measure "),
    ("categorical_categorical_measure", "Unable to find categorical/categorical correlation measure "),
    ("categorical_continuous_measure", "Unable to find categorical/continuous correlation measure "),
    ("binary_continuous_measure", "Unable to find binary/continuous correlation measure "),
)
_TARGET_LEAKAGE_MEASURES = (
    ("continuous_continuous_measure", "Unable to find continuous/continuous correlation measure "),
    ("categorical_categorical_measure", "Unable to find categorical/categorical correlation measure "),
    ("categorical_continuous_measure", "Unable to find categorical/continuous correlation measure "),
    ("binary_continuous_measure", "Unable to find binary/continuous correlation measure "),
)
_DEMOGRAPHIC_LEAKAGE_MEASURES = (
    ("continuous_continuous_measure", "Unable to find continuous/continuous correlation measure "),
    ("categorical_categorical_measure", "Unable to find categorical/categorical correlation  measure "),
    ("categorical_continuous_measure", "Unable to find categorical/continuous correlation  measure "),
    ("binary_continuous_measure", "Unable to find binary/continuous correlation measure "),
)


def _chosen_measures(registry: List[Callable], argument: str, names: Optional[List[str]]) -> List[Callable]:
    """The registered measures named in ``names`` (the scan's ``argument``), in registry order; the registry
    itself without names. A name that is no registered measure is warned of; names none of which is one are
    refused: the scan would measure nothing."""
    if not names:
        return registry
    known = [measure.__name__ for measure in registry]
    refuse_naming_none(argument, names, known, "measure")
    warn_unknown_names(argument, names, known, "measure")
    return [measure for measure in registry if measure.__name__ in names]


def _names_or_none(names) -> str:
    return ", ".join(shown(name) for name in names) or "none"


def _named_measures(messages, continuous_continuous, categorical_categorical, categorical_continuous,
                    binary_continuous) -> Dict[str, Callable]:
    """The registered correlation measures of the four names, by argument name; the first unknown name
    raises `ValueError` with its message of ``messages``."""
    given = dict(zip((argument for argument, _ in messages),
                     (continuous_continuous, categorical_categorical, categorical_continuous, binary_continuous)))
    registered = {}
    for measure in CORRELATION_MEASURES:
        registered.setdefault(measure.__name__, measure)
    found = {}
    for argument, message in messages:
        name = given[argument]
        measure = registered.get(name) if isinstance(name, str) else None
        if measure is None:
            listed = ", ".join(shown(known) for known in registered)
            raise ValueError(f'{message}"{name}" (the {argument!r} argument). The registered correlation measures '
                             f'are: {listed}.')
        found[argument] = measure
    return found


def _refuse_names_of_no_column(dataset, holder: str, orderings, filter_ids, duplicate_features_subset) -> None:
    """Refuse a name of the checks of one dataset alone (`IdentifySoloDatasetIssuesPipeline`) that is no column of
    ``dataset`` (``holder`` names it) as its check reads it: an ``orderings`` name any column (the predictions and
    the protected attribute too), a ``filter_ids`` name an id column, a ``duplicate_features_subset`` name a
    feature or the target."""
    if orderings:
        protected = [dataset.protected_name] if isinstance(dataset, BiasDataset) else []
        refuse_unknown_names("orderings", [name for pair in orderings for name in pair],
                             [*dataset_column_names(dataset, predictions=True), *protected], "column", holder)
    if filter_ids is not None:
        refuse_unknown_names("filter_ids", filter_ids, dataset.id_feature_names, "id column", holder)
    if duplicate_features_subset is not None:
        refuse_unknown_names("duplicate_features_subset", duplicate_features_subset, dataset_column_names(dataset),
                             "column", holder)


def _require_two_protected_values(dataset) -> None:
    """Refuse a protected attribute of fewer than two values among the training rows, for the issue trees of
    the automatic bias-source search: they tell its groups apart by those values."""
    values = dataset.protected_training
    present = pd.unique(values[~np.asarray(pd.isna(values), dtype=bool)])
    if len(present) >= 2:
        return
    msg = (f"scan_bias_sources(auto=True) grows issue trees that tell the groups of the protected attribute "
           f"{shown(dataset.protected_name)} apart, which needs at least two of its values among the training rows, "
           f"but they hold {len(present)}: {shown(list(present))}. Scan with auto=False, whose k-means clusters "
           "need no second group, or give data of both groups.")
    raise ValueError(msg)


def _require_bias_dataset_for(bias_params: Optional[BiasParams], dataset) -> None:
    """Refuse bias parameters beside a dataset that holds no protected attribute: the scans that read them
    measure the groups of the dataset's protected attribute, and would refuse the snapshot only then."""
    if bias_params is None or dataset is None or isinstance(dataset, BiasDataset):
        return
    msg = (f"The 'bias_params' argument names groups of a protected attribute, which the snapshot's dataset (a "
           f"{type(dataset).__name__}) does not hold. Build the datasets with "
           "vaxo.BiasDatasetBuilder.dataset(frame, label=..., bias_params=...), or leave bias_params out.")
    raise ValueError(msg)


def _read_as_numbers(values: pd.Series, name) -> bool:
    """Whether the values read as the numbers that the binning of continuous features takes."""
    try:
        float_values(values, name)
    except ValueError:
        return False
    return True


def _check_member(value, name: str) -> None:
    """Refuse a snapshot's ``stage`` or ``status`` that is no member of its enumeration (a text such as
    "production" included): the record store keeps the member."""
    kind = type(Snapshot.__dataclass_fields__[name].default)
    if isinstance(value, kind):
        return
    members = " or ".join(f"{kind.__name__}.{member.name}" for member in kind)
    got = f"the text {shown(value)}" if isinstance(value, str) else f"{type(value).__name__} {shown(value)}"
    msg = (f"The '{name}' argument must be a member of vaxo.snapshot_stage.{kind.__name__}: {members}. "
           f"Got {got} instead.")
    raise TypeError(msg)


def _check_same_target(dataset, comparison_dataset) -> None:
    """Refuse two datasets whose targets differ in name: the scans of two datasets compare their targets
    and features by name, and would compare two different columns."""
    if dataset is None or comparison_dataset is None or dataset.target_name == comparison_dataset.target_name:
        return
    target = dataset.target_name
    msg = (
        f"The dataset's target is {shown(target)}, but the comparison dataset's target is "
        f"{shown(comparison_dataset.target_name)}: the scans of two datasets compare the one target of both. "
        f"Build the comparison dataset with the same target, for example with label={shown(target)}."
    )
    raise ValueError(msg)


def _require_binnable_features(dataset, scan_function: str) -> None:
    """Refuse a continuous feature without a value in the rows that its baseline's bin edges come from (the
    training rows, or the validation rows where there are no training rows)."""
    part, rows = ("training", dataset.features_training) if len(dataset.features_training) else (
        "validation", dataset.features_validation)
    if not len(rows):
        return
    for name in dataset.continuous_features:
        if name in rows.columns and missing_rows(rows[name]).all():
            msg = (
                f"The continuous feature {shown(name)} has no value in the {len(rows)} {part} rows, whose values "
                f"{scan_function} bins it by: every one is missing. Drop the feature, or fill its values."
            )
            raise ValueError(msg)


def _check_model_has_features(model, dataset) -> None:
    """Refuse a model beside a dataset without features (its target, and the protected attribute, alone):
    a model predicts from features, so every model scan would fail inside the model."""
    if model is None or not isinstance(dataset, AbstractDataset) or len(dataset.feature_names):
        return
    columns = [dataset.target_name]
    if isinstance(getattr(dataset, "protected_name", None), str):
        columns.append(dataset.protected_name)
    msg = (
        f"The dataset has no features, only the columns {shown(columns)}, but a model predicts from features. "
        "Build the dataset with the feature columns beside the target, or make the snapshot with model=None "
        "for the scans of the data alone."
    )
    raise ValueError(msg)


def _comparison_read_alike(dataset, comparison_dataset):
    """The comparison dataset, its features read as the dataset reads them where one holds numbers and the
    other texts (see `read_as_reference`): the builders read a column of texts as numbers only when every
    text parses, so one stray text ("unknown") would have every scan compare 1 with "1". Warns, naming the
    feature and the texts, of each such feature, and of one whose texts cannot be read so. Returns the
    comparison dataset and those features (see `Snapshot._read_apart`)."""
    if dataset is None or comparison_dataset is None or any(
            held.data_backend != DataBackend.PANDAS for held in (dataset, comparison_dataset)):
        return comparison_dataset, ()
    apart = []
    for name in shared_feature_names(dataset, comparison_dataset):
        columns = dataset.feature(name), comparison_dataset.feature(name)
        read = read_as_reference(*columns) if all(isinstance(c, pd.Series) for c in columns) else None
        if read is None:
            continue
        sides = ("the dataset", "the comparison dataset")
        numbers, texts = sides if read.reference_numbers else sides[::-1]
        if read.values is None:
            apart.append((name, numbers, texts, read.kind))
            warn_input(_read_apart_message(apart[-1], "the scans of the two datasets compare"), in_scans=True)
            continue
        comparison_dataset = comparison_dataset.with_feature_values(name, read.values)
        if not read.unparsed:
            continue
        text, value = _KIND_EXAMPLES[read.kind]
        met = (f"its texts that parse as the {read.kind} they stand for ({text} as {value})" if read.reference_numbers
               else f"its {read.kind} as the dataset's texts that stand for them ({value} as {text})")
        msg = (
            f"The feature {shown(name)} holds {read.kind} in {numbers}, but texts in {texts}, since some of those "
            f"texts do not parse as {read.kind}: {_some_texts(read.unparsed)}. snapshots.create reads the "
            f"comparison dataset's feature as the dataset reads it, {met}, so that equal values meet; the texts "
            f"that do not parse stay values of their own. If they stand for {read.kind} or for missing values, "
            "replace them before building the datasets."
        )
        warn_input(msg, in_scans=True)
    return comparison_dataset, tuple(apart)


# A text and the value it stands for, of each kind of values that the two datasets may hold as texts.
_KIND_EXAMPLES = {"numbers": ('"1"', "1"), "truth values": ('"True"', "True"),
                  "date-times": ('"2024-01-31"', "2024-01-31 00:00:00")}
_ONE_OF_KIND = {"numbers": "a number", "truth values": "a truth value", "date-times": "a date-time"}


def _texts_beside_numbers_held(name, texts) -> str:
    """What a continuous feature holds whose comparison texts do not parse as the dataset's numbers."""
    return (f"The feature {shown(name)} is taken as continuous and holds numbers in the dataset, but the comparison "
            f"dataset holds texts in it that do not parse as numbers: {_some_texts(texts)}")


def _read_apart_message(feature, compared: str) -> str:
    """The warning of a feature that the two datasets read apart, (name, the side of the values, the side of
    texts, the kind of the values)."""
    name, numbers, texts, kind = feature
    return (f"The feature {shown(name)} holds {kind} in {numbers}, but texts in {texts}, none of which parses as "
            f"{_ONE_OF_KIND[kind]}, so {compared} different values. Code the feature alike in both datasets.")


def _some_texts(texts, shown_at_most: int = 5) -> str:
    """The first texts of a list, for a message, and how many more there are."""
    named = ", ".join(shown(text) for text in texts[:shown_at_most])
    more = len(texts) - shown_at_most
    return named + (f" and {more} more" if more > 0 else "")


def _warn_groups_beyond_rows(frame, group_by) -> None:
    """Warn, before a data-change scan, of a group-by column with more groups than half the rows of the frame
    of the dataset that the groups come from (its distinct values, the missing ones one group): its groups hold
    fewer than two rows each on average, a group of one row gives ranges and counts that test that row alone,
    and each group adds expectations of every column, which the expectation library tests one after the other."""
    column = frame[group_by]
    if isinstance(column, pd.DataFrame):  # a label that several columns share: the first, as the profile reads
        column = column.iloc[:, 0]
    try:
        groups = column.nunique() + int(column.isna().any())
    except TypeError:  # values without a hash, which the profile refuses itself
        return
    rows, columns = frame.shape
    if 2 * groups <= rows:
        return
    msg = (
        f"The group_by column {shown(group_by)} holds {groups:,} distinct values in the {rows:,} rows of the other "
        "snapshot's dataset, fewer than two rows a group: a group of one row gives ranges and counts that test "
        f"that row alone, and each group adds two expectations for each of the {columns:,} columns, which the "
        f"expectation library tests one by one (some {2 * groups * columns:,} in all). Group by a column of few "
        "values, such as a category, or leave group_by out."
    )
    warn_input(msg, in_scans=True)


def _refuse_empty_label(dataset, scan_function: str) -> None:
    """Refuse a dataset with a column labelled by the empty text: Great Expectations names the column of each
    expectation, and refuses the empty name."""
    if "" in dataset_column_names(dataset, predictions=True):
        msg = (
            f"A column of the dataset is labelled by the empty text (''), which Great Expectations cannot name in "
            f"the expectations that {scan_function} tests every column with. Give it a label "
            "(frame.rename(columns={'': 'name'})) before building the dataset."
        )
        raise ValueError(msg)


def _check_group_count_below_rows(nr_groups, training_rows: int) -> None:
    """Refuse as many clusters as training rows, or more: every cluster would hold one row at most, which
    leaves none to measure the model on once the cluster's rows are split for fitting and testing."""
    if cluster_count(nr_groups) < training_rows:
        return
    asked = "None (10 clusters)" if nr_groups is None else shown(nr_groups)
    msg = (f"The 'nr_groups' argument must be smaller than the number of training rows ({training_rows}), so that "
           f"a cluster holds more than one row to fit and measure the model on. Got {asked} instead.")
    raise ValueError(msg)


def _minimum_segment_size(dataset, minimum_segment_size):
    """The given size, else 2 % of the training rows (of the validation rows when there are none), unrounded."""
    if minimum_segment_size is not None:
        return minimum_segment_size
    rows = dataset.number_of_training_samples
    return 0.02 * (rows if rows > 0 else dataset.number_of_validation_samples)


def _run_alone(pipeline: Pipeline) -> Tuple[List[Pipeline], Pipeline]:
    """Run a scan's only pipeline: it is both the scan's list of pipelines and its result pipeline."""
    pipeline.run()
    return [pipeline], pipeline



# A new snapshot checks its fields as it is made (`Snapshot.__post_init__`); one read back from the record store or
# the dashboard holds what was stored, its stage and status as texts too.
_CHECKED_AS_MADE = unchecked("checked by a new snapshot as it is made; a snapshot read back holds what was stored")
Snapshot.__init__ = checks_arguments(
    id=unchecked("the id of a stored snapshot's record, None for a new snapshot"), name=_CHECKED_AS_MADE,
    dataset=_CHECKED_AS_MADE, model=_CHECKED_AS_MADE, project=unchecked("the project that holds the snapshot"),
    comparison_dataset=_CHECKED_AS_MADE, bias_params=_CHECKED_AS_MADE, stage=_CHECKED_AS_MADE,
    status=_CHECKED_AS_MADE, store=STORE, significant_features=COLUMN_NAMES, generate_data_profiles=TRUTH_VALUE,
    enable_significance_calculation=TRUTH_VALUE, pipeline_id=_CHECKED_AS_MADE, run_id=_CHECKED_AS_MADE,
)(Snapshot.__init__)


class SnapshotManager:
    """The snapshots of one project, stored locally and, while logged in, on the dashboard."""

    @checks_arguments(_project=unchecked("the project whose snapshots these are"))
    def __init__(self, _project: "Project"):
        self._project = _project

    @checks_arguments(name=check_storable_text, dataset=check_dataset, model=check_model_wrapper,
                      comparison_dataset=check_dataset, generate_data_profiles=TRUTH_VALUE,
                      enable_significance_calculation=TRUTH_VALUE, pipeline_id=_PIPELINE_RUN_NAME,
                      pipeline_run_id=_PIPELINE_RUN_NAME, params=further_keywords(Snapshot))
    def create(
        self,
        *,
        name: str,
        dataset: AbstractDataset,
        model: BaseModel,
        comparison_dataset: Optional[AbstractDataset] = None,
        generate_data_profiles: bool = False,
        enable_significance_calculation: bool = False,
        pipeline_id: Optional[str] = None,
        pipeline_run_id: Optional[str] = None,
        **params,
    ) -> Snapshot:
        """Create a snapshot instance"""
        details = get_pipeline_details()
        if details is not None:
            if pipeline_id is None:
                pipeline_id = details.name
            if pipeline_run_id is None:
                pipeline_run_id = details.run_id
        return Snapshot(
            id=None,
            name=name,
            dataset=dataset,
            comparison_dataset=comparison_dataset,
            model=model,
            generate_data_profiles=generate_data_profiles,
            enable_significance_calculation=enable_significance_calculation,
            pipeline_id=pipeline_id,
            project=self._project,
            run_id=pipeline_run_id,
            **params,
        )

    def _records(self):
        return (get_session().query(SnapshotRecord).filter_by(project_id=self._project.id)
                .order_by(SnapshotRecord.created.nulls_first()))

    @checks_arguments(snapshot_id=record_key_check("the id of a snapshot"))
    @in_read_transaction
    def get_by_id(self, snapshot_id: str) -> Optional[Snapshot]:
        """Get a snapshot by ID"""
        record = self._records().filter_by(id=snapshot_id).first()
        return None if record is None else Snapshot.from_record(record, self._project)

    @checks_arguments(name=storable_text_check("a text, the name of a snapshot"))
    @in_read_transaction
    def get_by_name(self, name: str) -> Optional[Snapshot]:
        """Get a snapshot by name"""
        record = self._records().filter_by(name=name).first()
        return None if record is None else Snapshot.from_record(record, self._project)

    @in_read_transaction
    def get_all(self) -> List[Snapshot]:
        """List all snapshots"""
        snapshots = {}
        for record in self._records():
            snapshots.setdefault(Snapshot.from_record(record, self._project), None)
        if self._project.id:
            remote = fetch_item("/api/sync/snapshot", "snapshots", [], {"project": self._project.id})
            entries = valid_dashboard_entries(
                remote, "snapshot", optional_text_keys=_ENTRY_OPTIONAL_TEXTS, present_keys=_ENTRY_MEMBERS
            )
            for entry in entries:
                snapshots.setdefault(Snapshot.from_json(entry, self._project), None)
        return list(snapshots)
