"""Leakage steps that choose a correlation measure for each pair by the kinds of its two columns.

`AbstractCustomMetricLeakageStep` measures, in every segment of the store's `segment_masks`, every
feature against one comparison column: the target (`TargetCustomMetricLeakageStep`) or the protected
attribute (`DemographicCustomMetricLeakageStep`). The measure of a pair follows the kinds of its columns
(continuous/continuous, categorical/categorical, categorical/continuous, binary/continuous); the
categorical or binary side is always the first argument, and of two continuous columns the comparison
column. Thresholds, verdicts, issues and rows follow `vaxo.pipelines.leakage_tables`; the rows are
`LeakageIssueParams` records, and there is one aggregate issue per measure, in order of first use.

A feature is binary when it is categorical and holds exactly two distinct values over all rows of the
dataset (a missing value counting as one); those counts are made once per run. The built-in measures
of every segment and feature are computed together by the compiled core. Each pair is measured on the
rows where both of its values are present; the built-in `rankbiserial` also leaves out the categories of
fewer than `MIN_CATEGORY_ROWS` rows of its categorical side (see `vaxo.pipelines.leakage_tables`).
"""
from abc import abstractmethod
from collections import namedtuple

from vaxo._validation import (CORRELATION_MEASURE, DATE_COLUMN_FIX, LEAKAGE_THRESHOLD, SEGMENT_ROWS, category_codes,
                              checks_arguments, float_values, frame_array, held_dates, held_values, shown)
from vaxo.datasets import AbstractDataset, BiasDataset
from vaxo.measures import MeasureBatch, MeasureCallback, cramersv, pearsons, pointbiserial, rankbiserial
from vaxo.pipeline_output import IssueAggregate
from vaxo.pipelines.leakage_tables import (LeakageTests, MeasuredRows, comparison_part, distinct_count, segments_of,
                                           warn_small_categories, without_small_categories)
from vaxo.pipelines.segment_tables import record_thresholds, segmented_rows
from vaxo.pipelines.steps import Step

LeakageIssueParams = namedtuple(
    "LeakageIssueParams",
    ["segment_label", "feature_name", "issue_measure_value", "issue_name", "group_volume", "group_volume_issue"],
)


class AbstractCustomMetricLeakageStep(Step):
    """The shared run of the custom-metric leakage steps; a concrete step answers the hooks."""

    @checks_arguments(cont_cont_measure=CORRELATION_MEASURE, cat_cat_measure=CORRELATION_MEASURE,
                      cat_cont_measure=CORRELATION_MEASURE, binary_cont_measure=CORRELATION_MEASURE,
                      issue_threshold=LEAKAGE_THRESHOLD, group_threshold=SEGMENT_ROWS)
    def __init__(
        self,
        cont_cont_measure: MeasureCallback = pearsons,
        cat_cat_measure: MeasureCallback = cramersv,
        cat_cont_measure: MeasureCallback = rankbiserial,
        binary_cont_measure: MeasureCallback = pointbiserial,
        issue_threshold: float = 0.9,
        group_threshold: int = 1000,
    ):
        self.cont_cont_measure = cont_cont_measure
        self.cat_cat_measure = cat_cat_measure
        self.cat_cont_measure = cat_cont_measure
        self.binary_cont_measure = binary_cont_measure
        self.issue_threshold = issue_threshold
        self.group_threshold = group_threshold
        self.issue_measure_used = None

    @abstractmethod
    def get_step_name(self) -> str:
        return "CustomMetricStep"

    @abstractmethod
    def get_step_tag(self) -> str:
        return "Identify Data Leakage - Unknown leakage"

    @abstractmethod
    def verify_dataset(self, pipeline) -> bool:
        """Whether the pipeline's store (or a parent store) holds a dataset."""
        try:
            pipeline.store.dataset
        except AttributeError:
            return False
        return True

    @abstractmethod
    def get_issue_name(self) -> str:
        return "leakage"

    @abstractmethod
    def get_data(self, adataset):
        """(features array, comparison column) of the tested rows."""
        raise NotImplementedError("A leakage step must say which data it compares.")

    @abstractmethod
    def is_target_binary(self, dataset) -> bool:
        return False

    def is_target_categorical(self, dataset) -> bool:
        """Whether the comparison column is categorical: the dataset's target is when it says so."""
        return dataset.target_categorical

    def execute(self, log, pipeline):
        step_name = self.get_step_name()
        store = pipeline.store
        record_thresholds(store, step_name, [
            ("group_threshold", self.group_threshold),
            ("issue_threshold", self.issue_threshold),
            ("issue_metric", [self.cat_cat_measure, self.cat_cont_measure, self.binary_cont_measure,
                              self.cont_cont_measure]),
        ])
        issue_name = f"{self.get_issue_name()}_issue"
        pipeline.add_tag(self.get_step_tag())
        aggregates = {}
        tests = LeakageTests(pipeline, issue_name, self.issue_threshold, self.group_threshold, LeakageIssueParams)
        if not self.verify_dataset(pipeline):
            raise ValueError(f'Unable to run "{self.get_step_name()}" analysis on pipeline dataset.')
        adataset = store.dataset
        segment_data, segment_target = self.get_data(adataset=adataset)
        target_binary = self.is_target_binary(dataset=adataset)
        target_categorical = self.is_target_categorical(adataset)
        segments = segments_of(store.segment_masks, len(segment_data))
        names = list(store.dataset.feature_names)
        choices = self._choices(adataset, names, target_categorical, target_binary) if segments else []

        variables = {i: segment_data[:, i] for i in range(len(names))}
        batch = MeasureBatch({**variables, "comparison": segment_target})
        numbers = [tuple(key in numeric for key in (i, "comparison")) for i, (_, _, numeric) in enumerate(choices)]
        numbers = numbers if segments else None
        measured = MeasuredRows(segments, list(variables.values()), segment_target, numbers)
        what, compared_name = self.compared_column(adataset)
        sides = _CategorySides({**{i: (name, variables[i]) for i, name in enumerate(names)},
                                "comparison": (compared_name, segment_target)})
        requests = [self._requests(batch, measured, sides, s, choices) for s in range(len(segments))]
        measured.warn_left_out(names, what, compared_name, len(segment_target))
        warn_small_categories(sides.left_out, sides.categories, rankbiserial)
        for (label, rows), segment_requests in zip(segments, requests):
            for i, (feature, (measure, _, _), request) in enumerate(zip(names, choices, segment_requests)):
                self.issue_measure_used = measure
                measure_name, value = self._result(batch, request, measure, feature, variables[i])
                aggregate = aggregates.get(measure_name)
                if aggregate is None:
                    aggregate = IssueAggregate(name=issue_name, threshold=(0, self.issue_threshold), measure=measure)
                    aggregates[measure_name] = aggregate
                    pipeline.add_aggregate_issue(aggregate)
                tests.test(label, feature, len(rows), measure, value, aggregate)
        tests.warn_when_nothing_reportable()

        leakage_issues = tests.store(store, self.get_issue_name())
        summary = store.get("issues_summary", None)
        if summary is None:
            store.issues_summary = leakage_issues
        else:
            summary += leakage_issues
            store.issues_summary = summary

    def compared_column(self, dataset) -> tuple:
        """What the comparison column is, for a message, and its name."""
        return "target", dataset.target_name

    def _requests(self, batch, measured, sides, s: int, choices: list) -> list:
        """The batch requests of segment ``s``, one per feature: each on the rows where both of its values are
        present, and a rank-biserial one without the categories too small to be evidence (a measure of the
        user's own gets every such row)."""
        label = measured.segments[s][0]
        requests = []
        for i, (measure, keys, _) in enumerate(choices):
            rows = None
            if measure is rankbiserial:
                kept = measured.rows(s, i)
                cut = sides.without_small_categories(keys[0], kept, label)
                rows = None if cut is kept else cut
            requests.append(batch.request(measure, *keys, measured.row_set(batch, s, i, rows)))
        return requests

    def _result(self, batch, request, measure, feature, values):
        """The measure's result of a request; a measure that refuses the values says which feature it was."""
        try:
            return batch.result(request)
        except ValueError as error:
            try:
                float_values(values, str(feature))
            except ValueError:
                dates = held_dates(values)
                fix = DATE_COLUMN_FIX if dates is not None else (
                    "Name it among the categorical features (cat_col), or encode it as numbers.")
                msg = (
                    f"{self.get_step_name()} measures the feature {shown(feature)} with {measure.__name__}, "
                    f"which needs numbers there, but the feature holds {dates or held_values(values)}. {fix}"
                )
            else:
                msg = (
                    f"{self.get_step_name()} cannot measure the feature {shown(feature)} with "
                    f"{measure.__name__}: {error}"
                )
            raise ValueError(msg) from error

    def _choices(self, dataset, names: list, target_categorical: bool, target_binary: bool) -> list:
        """(measure, (first variable, second variable), the variables it reads as numbers) of every feature,
        in feature order."""
        categorical = set(dataset.categorical_features)
        choices = []
        for i, name in enumerate(names):
            if name in categorical:
                if target_categorical:
                    measure = self.cat_cat_measure
                elif distinct_count(dataset.feature(name)) == 2:
                    measure = self.binary_cont_measure
                else:
                    measure = self.cat_cont_measure
                choices.append((measure, (i, "comparison"), () if target_categorical else ("comparison",)))
                continue
            if not target_categorical:
                measure = self.cont_cont_measure
            elif target_binary:
                measure = self.binary_cont_measure
            else:
                measure = self.cat_cont_measure
            choices.append((measure, ("comparison", i), (i,) if target_categorical else (i, "comparison")))
        return choices


class _CategorySides:
    """The categorical sides of one run's categorical-continuous measures: ``columns`` maps a variable's key
    to (column name, values); codes are made once per key, and the categories left out are kept for the
    warning."""

    def __init__(self, columns: dict):
        self._columns = columns
        self._codes = {}
        self.categories = {}
        self.left_out = {}

    def without_small_categories(self, key, rows, label):
        name, values = self._columns[key]
        if key not in self._codes:
            self._codes[key], self.categories[name] = category_codes(values)
        return without_small_categories(rows, self._codes[key], name, label, self.left_out)


def _arrays(adataset, comparison: str):
    """The features and the comparison column of the training rows, else of the validation rows, as arrays."""
    frame, column = comparison_part(adataset, comparison)
    return frame_array(frame), frame_array(column)


class TargetCustomMetricLeakageStep(AbstractCustomMetricLeakageStep):
    """Assess target leakage: features used by the model that are highly correlated with the target."""

    def get_step_name(self) -> str:
        return "TargetLeakageStep"

    def get_step_tag(self) -> str:
        return "Identify Data Leakage - Target leakage"

    def verify_dataset(self, pipeline) -> bool:
        return isinstance(pipeline.store.dataset, AbstractDataset)

    def get_issue_name(self) -> str:
        return "target_leakage"

    def get_data(self, adataset):
        return _arrays(adataset, "target")

    def is_target_binary(self, dataset) -> bool:
        if not dataset.target_categorical:
            return False
        return distinct_count(dataset.target) == 2


class DemographicCustomMetricLeakageStep(AbstractCustomMetricLeakageStep):
    """Step to assess demographic data leakage by looking at whether the features used by the model are
    highly correlated with the demographic feature."""

    def get_step_name(self) -> str:
        return "DemographicLeakageStep"

    def get_step_tag(self) -> str:
        return "Identify Data Leakage - Demographic leakage"

    def verify_dataset(self, pipeline) -> bool:
        return isinstance(pipeline.store.dataset, BiasDataset)

    def get_issue_name(self) -> str:
        return "demographic_leakage"

    def get_data(self, adataset):
        return _arrays(adataset, "protected")

    def is_target_binary(self, dataset) -> bool:
        return distinct_count(getattr(dataset, f"protected_{segmented_rows(dataset)}")) == 2

    def compared_column(self, dataset) -> tuple:
        return "protected attribute", dataset.protected_name

    def is_target_categorical(self, dataset) -> bool:
        """The protected attribute names groups: it is categorical, whatever the target is."""
        return True
