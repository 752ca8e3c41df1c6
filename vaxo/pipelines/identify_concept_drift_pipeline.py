"""The concept-drift scan: a pipeline that measures, per feature, how far the distribution of the target given
the feature's class has moved from a base dataset to a comparison dataset, and tests every value.

The features compared are those of the base dataset that the comparison dataset has too. A feature's classes
are its values (categorical features) or quantile bins of both datasets' values (continuous ones, truth values
as 0 and 1); both datasets' tables list the same classes, so each class of the base dataset is compared
with the same class of the comparison dataset. A feature's value for a measure is the largest value over its
classes; classes that a measure cannot compare (NaN, such as a class without rows in one dataset) are left
out, and the value is NaN only when no class can be compared. Larger values mean more drift.

A value within its interval (lower, upper), both bounds inside, is no issue; by default only the upper bound
is tested. Every issue lies on the whole-data segment "all" and bears the name of its aggregate,
"concept_drift_below_threshold" or "concept_drift_above_threshold", one pair of aggregates per measure.
"""
from typing import Callable, Dict, List, Optional, Tuple

import numpy as np

from vaxo._validation import (BIN_COUNT, CONCEPT_DRIFT_MEASURE_FUNCTIONS, TRUTH_VALUE, checks_arguments,
                              shown, unchecked, warn_input)
from vaxo.datasets import AbstractDataset, calculate_conditional_probs
from vaxo.datasets.abstract_dataset import check_dataset_pair
from vaxo.drift_measures import CONCEPT_DRIFT_MEASURES, DriftMeasure, measured_value
from vaxo.pipeline import PIPELINE_FURTHER_KEYWORDS, Pipeline, Step
from vaxo.pipelines.identify_drift_pipeline import (
    DRIFT_PIPELINE_CHECKS,
    DRIFT_TEST_CHECKS,
    _add_global_segment,
    _DriftIssueTest,
    _DriftPipeline,
    compared_features,
    left_out_without_values,
    refuse_unbinnable_columns,
)
from vaxo.store import Store

__all__ = [
    "REGISTERED_DRIFT_MEASURES",
    "IdentifyConceptDriftPipeline",
    "CalculateConceptDriftMetricsStep",
    "TestConceptDriftMeasureIssue",
    "refuse_infinite_columns",
]

# The registry itself, so that measures registered later belong to every pipeline that takes the default.
REGISTERED_DRIFT_MEASURES = CONCEPT_DRIFT_MEASURES


class TestConceptDriftMeasureIssue(_DriftIssueTest):
    _PREFIX = "concept_drift"
    _START = "Identifying concept drift issues."
    _REGISTRY = CONCEPT_DRIFT_MEASURES

    @checks_arguments(concept_drift_measures=CONCEPT_DRIFT_MEASURE_FUNCTIONS, **DRIFT_TEST_CHECKS)
    def __init__(
        self,
        threshold_interval: Tuple[float, float] = (0.5, 1.0),
        threshold_lookup: dict = None,
        concept_drift_measures: List[Callable] = None,
        ignore_upper_threshold: bool = False,
        ignore_lower_threshold: bool = False,
    ):
        self._keep(threshold_interval, threshold_lookup, ignore_upper_threshold, ignore_lower_threshold)
        self.concept_drift_measures = concept_drift_measures

    def _measures(self):
        return self.concept_drift_measures

    def _values(self, log, store, tests):
        values = store.concept_drift_measure_values
        for feature in values:
            log.info("Testing concept drift for " + str(feature))
            for name in values[feature]:
                yield feature, name, values[feature][name]


def refuse_infinite_columns(base: AbstractDataset, comparison: AbstractDataset, features) -> None:
    """Refuse, naming it, a continuous column among ``features``, or a continuous target, whose values
    hold +inf or -inf: the concept-drift measures bin such columns at quantiles, which these leave
    undefined."""
    refuse_unbinnable_columns(base, comparison, features, target=True, spread=False)


def _largest_class_drift(measure: Callable, base_table: np.ndarray, comparison_table: np.ndarray) -> DriftMeasure:
    """The measure's largest value over the feature's classes (the tables' columns), NaN values left out."""
    if base_table.shape[1] != comparison_table.shape[1]:
        msg = (
            "The conditional probability tables of a feature must list the same classes. "
            f"Got {base_table.shape[1]} and {comparison_table.shape[1]} classes instead."
        )
        raise ValueError(msg)
    name, distance = measured_value(measure, measure(base_table[:, 0], comparison_table[:, 0]))
    for column in range(1, base_table.shape[1]):
        value = measured_value(measure, measure(base_table[:, column], comparison_table[:, column])).value
        if distance != distance or value > distance:  # a NaN so far gives way to any value
            distance = value
    return DriftMeasure(name, distance)


def _held_by_both(base_table: np.ndarray, comparison_table: np.ndarray) -> bool:
    """Whether a class of the feature (a column of its tables; an empty one is NaN) has rows in both datasets."""
    return bool(np.any(~np.isnan(base_table).all(axis=0) & ~np.isnan(comparison_table).all(axis=0)))


def _warn_no_shared_class(feature, measure_name: str, categorical: bool) -> None:
    """Warn that the measure's value of the feature is NaN, which the scan reports as an issue, because no
    class of the feature has rows in both datasets: there is no pair of target distributions to compare."""
    classes = "values" if categorical else "bins of values"
    msg = (
        f"The concept drift measure {measure_name} of the feature {shown(feature)} is NaN, and is reported as an "
        f"issue: none of the feature's {classes} occurs in both datasets, so no distribution of the target given "
        f"its value can be compared. Compare datasets whose values of {shown(feature)} overlap, or leave it out of "
        "the datasets' features."
    )
    warn_input(msg, in_scans=True)


class CalculateConceptDriftMetricsStep(Step):
    @checks_arguments(datasets=check_dataset_pair, concept_drift_measures=CONCEPT_DRIFT_MEASURE_FUNCTIONS,
                      threshold_on_significance=TRUTH_VALUE, number_of_bins=BIN_COUNT,
                      kwargs=unchecked("further keywords, which the step keeps and its measures do not read"))
    def __init__(
        self,
        datasets=None,
        concept_drift_measures: List[Callable] = None,
        threshold_on_significance: bool = False,
        number_of_bins: int = 10,
        **kwargs,
    ):
        self.datasets = datasets
        self.concept_drift_measures = concept_drift_measures
        self.threshold_on_siginificance = threshold_on_significance
        self.number_of_bins = number_of_bins
        self.kwargs = kwargs

    def execute(self, log, pipeline):
        base, comparison = self.datasets[0], self.datasets[1]
        _add_global_segment(pipeline.store, base)
        features = compared_features(base, comparison)
        refuse_infinite_columns(base, comparison, features)
        tables = calculate_conditional_probs(base, comparison, number_of_bins=self.number_of_bins, features=features)
        results: Dict[str, Dict[str, float]] = {}
        for feature, (base_table, comparison_table) in tables.items():
            if left_out_without_values(log, feature, base.feature(feature), comparison.feature(feature)):
                continue
            results[feature] = {}
            compared = _held_by_both(base_table, comparison_table)
            for measure in self.concept_drift_measures:
                name, value = _largest_class_drift(measure, base_table, comparison_table)
                results[feature][name] = value
                if value != value and not compared:
                    _warn_no_shared_class(feature, name, feature in base.categorical_features)
        pipeline.store.concept_drift_measure_values = results
        log.info("Calculated concept drift measures")


class IdentifyConceptDriftPipeline(_DriftPipeline):
    TYPE = "identify-concept-drift"

    @checks_arguments(concept_drift_measures=CONCEPT_DRIFT_MEASURE_FUNCTIONS, number_of_bins=BIN_COUNT,
                      kwargs=PIPELINE_FURTHER_KEYWORDS, **DRIFT_PIPELINE_CHECKS)
    def __init__(
        self,
        pipeline: Pipeline = None,
        datasets: List[AbstractDataset] = None,
        concept_drift_measures: List[Callable] = None,
        threshold_lower: float = 0.05,
        threshold_upper: float = 1.0,
        threshold_lookup: Optional[dict] = None,
        store: Store = None,
        number_of_bins: int = 10,
        ignore_lower: bool = True,
        ignore_upper: bool = False,
        **kwargs,
    ):
        store = self._keep(
            datasets, "An IdentifyConceptDriftPipeline object needs a pair of Dataset objects  from which to read data.",
            "concept_drift_measures", concept_drift_measures, REGISTERED_DRIFT_MEASURES, threshold_lower,
            threshold_upper, threshold_lookup, ignore_lower, ignore_upper, store, "concept_drift_measures",
        )
        self.kwargs = kwargs
        self.number_of_bins = number_of_bins
        super().__init__(steps=[], store=store, parent_pipeline=pipeline, **kwargs)

    def init_steps(self):
        """Build the two steps once; later runs reuse them."""
        if self.steps:
            return
        self.steps = [
            CalculateConceptDriftMetricsStep(
                datasets=self.datasets,
                concept_drift_measures=self.concept_drift_measures,
                number_of_bins=self.number_of_bins,
                **self.kwargs,
            ),
            TestConceptDriftMeasureIssue(
                threshold_interval=self.threshold_interval,
                threshold_lookup=self.threshold_lookup,
                ignore_lower_threshold=self.ignore_lower,
                ignore_upper_threshold=self.ignore_upper,
                concept_drift_measures=self.concept_drift_measures,
            ),
        ]
