"""Every argument of the public API has a declared check where it enters (`vaxo._declarations.checks_arguments`), and
every truth-value argument refuses a text, naming it: a walk over the public API (`tests.public_api_support`), so that
a new public argument cannot arrive unchecked.

What takes no input of a user's is listed below by the pattern of its dotted name, with why; so is each argument that
vaxo documents as taken without a check.
"""
import fnmatch
import inspect
import types

import pytest

from vaxo._declarations import base_check, declared_checks
from vaxo._validation import check_truth_value

from .public_api_support import public_callables

# Patterns of the dotted names (fnmatch) of callables that take nothing from a user, and why.
NOT_FROM_USERS = {
    "vaxo.db.engine.*": "the record store's engine, made from VAXO_DSN, which its first use checks",
    "vaxo.db.handlers.*": "the record-keeping handlers, called by the event bus with vaxo's own objects",
    "vaxo.db.migrate.*": "the schema migrations, run on the store's first session",
    "vaxo.db.models.*": "the records and sessions of the store, made by its handlers from checked objects",
    "vaxo.db.serializer.*": "the store's JSON writer, called by SQLAlchemy with the values of the records",
    "vaxo.db.stores.*": "the kinds of store, chosen from VAXO_DSN, which the store's first use checks",
    "vaxo.db.urls.*": "the readers of the store's URL, called with the URL that VAXO_DSN names",
    "vaxo.db.events.HandlerSet.*": "the set of an event's handlers, which register_handler fills",
    "vaxo.db.events.handle_event": "the event bus's dispatch, called by vaxo's objects as they raise their events",
    "vaxo.ge_adapter.*": "the one adapter to the expectations library, called by the expectation scans",
    "vaxo.saas.fetch.*": "the dashboard's reads, called by the project and snapshot lists",
    "vaxo.saas.serialize.*": "the dashboard's record writer, called with the store's records",
    "vaxo.saas.[!l]*": "the dashboard link's requests and replies, called by login and by the record handlers",
    "vaxo.saas.link_address": "the address of the dashboard that login reads (see above)",
    "vaxo.telemetry.*": "usage reporting: its switches take nothing, its reports are vaxo's own events",
    "vaxo.algorithms.*": "the segment trees, grown by the root-cause and bias-source steps from what those check",
    "vaxo.decisiontree.*": "the recursive issue trees, grown by the bias-source steps from what those check",
    "vaxo.eda_decisiontree.*": "the exploratory tree, grown by the exploratory step from what it checks",
    "*.execute": "a step's run: its pipeline calls it with its logger and itself",
    "vaxo.pipeline_output.*": "the result records and their builders, filled by the steps; not validated",
    "vaxo.scans.*": "the records of stored scans, read back from the record store",
    "vaxo.dataprofile.*": "the data profile, made by a dataset of its own columns; not validated",
    "vaxo.vaxo_dataissues.data_issues.*": "the data-issue records and their builder, filled by the checks",
    "vaxo.vaxo_dataissues.utils.*": "the single checks of the data-issue comparison, called with its checked datasets",
    "vaxo.datasets.abstract_dataset.AbstractDataset.*": "the interface of a built dataset, called by scans, steps and "
                                                        "trees with its own column names and masks",
    "vaxo.datasets.abstract_dataset.PredictionCache.*": "the cache of a dataset's predictions, filled by the trees",
    "vaxo.datasets.bias_dataset.BiasDataset.*": "the interface of a built bias dataset (see AbstractDataset)",
    "vaxo.datasets.pandas.*": "the datasets over pandas, made by the builders from what they check, and their "
                              "interface (see AbstractDataset)",
    "vaxo.datasets.utils.*": "the dataset helpers: labels and names as the store writes them, checksums, caches",
    "vaxo.datasets.builders.simple_dataset_builder.builder_checks": "the declaration of the builders' arguments",
    "vaxo.snapshots.output_to_dataframe": "the conversion of a scan's result pipeline into frames, by the scans",
    "vaxo.datasets.builders.simple_dataset_builder.read_as_reference": "the reading of a comparison dataset's column "
                                                                       "as the dataset reads it, by snapshots.create",
    "vaxo.pipelines.segment_tables.*": "the tables of the bias-source steps, made of their checked settings",
    "vaxo.pipelines.leakage_tables.*": "the tables of the leakage steps, made of their checked settings",
    "vaxo.pipelines.pipeline_steps.utils.*": "the conversion of a tree's segments into a pipeline's findings",
    "vaxo.pipelines.pipeline_steps.leakage_steps.*Step.[!_]*": "the parts of a leakage step's run",
    "*.check_*": "a check of vaxo's own, which the declarations, scans and steps call with the value they check",
    "*.warn_*": "a warning of vaxo's own, which the scans and steps give of the values they read",
    "*.refuse_*": "a refusal of vaxo's own, which the scans and steps make of the values they read",
    "*.require_*": "a requirement of vaxo's own, which the scans and steps check of the data they read",
    "*.from_record": "a snapshot or project of a stored record, read back from the record store",
    "*.from_json": "a snapshot or project of the dashboard's record, read back from the dashboard",
    "vaxo.config.DataclassEnhancedJSONEncoder.default": "the JSON writer's call for a value it cannot write",
    "vaxo.conditions.[!ePsc]*": "the writers of condition texts: any label or value is written so that it reads back",
    "vaxo.conditions.equality_condition": "a writer of condition texts (see above)",
    "vaxo.utils.[!gls]*": "the helpers of the library: dtypes, labels in order, splits of positions, correlations",
    "vaxo.utils.label_*": "the helpers of the library (see above)",
    "vaxo.utils.sorted_labels": "the helpers of the library (see above)",
    "vaxo.utils.safecorrcoef": "the helpers of the library (see above)",
    "vaxo.utils.split_*": "the helpers of the library (see above); split_dataset is declared",
    "vaxo.calculation_handlers.[bcs]*": "the helpers of the default histogram handler: shares of counts, a range",
    "vaxo.drift_measures.[!cdejkp]*": "the helpers of the drift measures: p-values, samples, keywords, ranges",
    "vaxo.drift_measures.ks_*": "the helpers of the Kolmogorov-Smirnov test",
    "vaxo.drift_measures.present_sample": "a helper of the drift measures",
    "vaxo.drift_measures.psi_of_fractions": "the psi of two lists of shares that the binned psi computes",
    "vaxo.drift_measures.jensen_shannon_of_fractions": "the Jensen-Shannon distance of shares (see psi_of_fractions)",
    "vaxo.drift_measures.measure*": "the keywords and results of the measures, read by the scans",
    "vaxo.drift_measures.is_pvalue": "whether a measure is a p-value, read by the drift scans",
    "vaxo.drift_measures.of_fractions": "the function of shares behind a built-in binned measure",
    "vaxo.expectations.[!g]*": "the reading of suites and results, called by the expectation scans with what they "
                               "check",
    "vaxo.expectations.get_expectation_results": "the reading of a run's results (see above)",
    "vaxo.expectations.get_min_max_threshold": "the reading of an expectation's bounds (see above)",
    "vaxo.measures.MeasureBatch.*": "the batch of correlation measures of the leakage steps",
    "vaxo.metrics.[!abdefimpt]*": "the helpers of the metrics: predictions missing or unmatched, shares, classes",
    "vaxo.metrics.missing_predictions": "a helper of the metrics (see above)",
    "vaxo.metrics.feature_names": "the feature names of a tree's rows, set by the metric tree for individual_fairness",
    "vaxo.metrics.is_classification_target": "a helper of the metrics (see above)",
    "vaxo.metrics.metric_value": "the reading of a metric's result, by the scans",
    "vaxo.model.[!BDMP]*": "the helpers of the model wrappers: copies, fitted state, fitted feature names",
    "vaxo.pipeline.Pipeline.run_result": "the reading of a run's item, by the pipelines' accessors",
    "vaxo.pipeline.Pipeline.add_dataissue": "a data issue that a step hands its pipeline",
    "vaxo.pipelines.data_issues_pipeline.orderings_comparable": "a joint check of a pipeline's arguments",
    "vaxo.pipelines.data_issues_pipeline.register_global_segment": "the segment that a data-issue step registers",
    "vaxo.pipelines.debias_pipeline.segment_*": "the segments of a debias run, read by its accessors",
    "vaxo.pipelines.identify_drift_pipeline.[!I]*": "the helpers of the drift steps: features, breakpoints, tests",
    "vaxo.pipelines.identify_metric_issues_rca_pipeline.[!AIB]*": "the helpers of the metric root-cause steps",
    "vaxo.pipelines.identify_rca_drift_pipeline.[!IR]*": "the helpers of the drift root-cause steps",
    "vaxo.pipelines.steps.[!A-Z]*": "the helpers of the steps: resampling, repaired and binned datasets, clusters, "
                                    "KPIs",
    "vaxo.datasets.abstract_dataset.[!A-Z]*": "the helpers of the checks of datasets (dataset_column_names, "
                                              "encoders_fit)",
}

# The arguments that vaxo documents as taken without a check, by callable.
NOT_VALIDATED = {
    "vaxo.pipelines.steps.RankBiasedSegmentsStep.__init__": {"cutoff"},
    "vaxo.pipelines.steps.ResampleBiasedSegmentsStep.__init__": {"ratio_resample", "feature_list"},
    "vaxo.pipelines.steps.ResampleUnbiasedSegmentsStep.__init__": {"ratio_resample", "feature_list"},
    "vaxo.pipelines.steps.ResampleCustomSegmentsStep.__init__": {"ratio_resample"},
    # its truth value is checked all the same: no truth-value argument takes a text
    "vaxo.pipelines.eda_pipeline.GetEDASegmentsStep.__init__": {"sensitive_features", "distance_metric",
                                                                "significance_threshold", "min_samples"},
    "vaxo.saas.login": {"token"},
    "vaxo.saas.login_using_token": {"token"},
}


def _not_from_users(name):
    return next((pattern for pattern in NOT_FROM_USERS if fnmatch.fnmatchcase(name, pattern)), None)


WALKED = [walked for walked in public_callables() if _not_from_users(walked.name) is None]


def test_every_argument_of_the_public_api_has_a_declared_check():
    undeclared = {}
    for walked in WALKED:
        declared = declared_checks(walked.function)
        missing = [name for name in walked.parameters
                   if name not in declared and name not in NOT_VALIDATED.get(walked.name, ())]
        if missing:
            undeclared[walked.name] = missing
    assert undeclared == {}, "declare their checks with vaxo._validation.checks_arguments"


def test_each_pattern_and_each_argument_left_unchecked_names_something_of_the_api():
    names = [walked.name for walked in public_callables()]
    assert [pattern for pattern in NOT_FROM_USERS if not fnmatch.filter(names, pattern)] == []
    parameters = {walked.name: set(walked.parameters) for walked in WALKED}
    assert {name: set(unchecked) - parameters.get(name, set()) for name, unchecked in NOT_VALIDATED.items()} == {
        name: set() for name in NOT_VALIDATED}


def _truth_values():
    """Each truth-value argument of the walked API, declared or defaulting to True or False: (callable, parameter)."""
    found = []
    for walked in WALKED:
        declared = declared_checks(walked.function)
        parameters = inspect.signature(walked.function).parameters
        defaults = {name: parameter.default for name, parameter in parameters.items()}
        for name in walked.parameters:
            truth = name in declared and base_check(declared[name]) is check_truth_value
            if truth or isinstance(defaults.get(name), bool):
                found.append((walked, name))
    return found


TRUTH_VALUES = _truth_values()


def _bound_to_nothing(walked):
    """The arguments that stand for the instance (or class) of a method: an object that no scan refuses as read
    back, since the check runs before the method does."""
    return [types.SimpleNamespace(_read_back=False)] if walked.name.count(".") and _takes_self(walked) else []


def _takes_self(walked):
    parameters = list(inspect.signature(walked.function).parameters)
    return bool(parameters) and parameters[0] in ("self", "cls")


def test_the_truth_value_arguments_are_many():
    # The flags of the scans, the pipelines, the steps, the builders and snapshots.create, among them those that
    # took any text ('no' counted as true).
    names = {name for _, name in TRUTH_VALUES}
    assert {"find_most_granular", "auto", "search_for_missing_features", "generate_data_profiles",
            "enable_significance_calculation", "remove_protected_from_features", "convert_date_cols", "refit",
            "ignore_lower_threshold", "is_categorical"} <= names


@pytest.mark.parametrize("walked, name", TRUTH_VALUES, ids=[f"{walked.name}({name})" for walked, name in TRUTH_VALUES])
def test_every_truth_value_argument_refuses_a_text_naming_it(walked, name):
    assert base_check(declared_checks(walked.function).get(name)) is check_truth_value, "declare it TRUTH_VALUE"
    with pytest.raises(TypeError) as refused:
        walked.function(*_bound_to_nothing(walked), **{name: "no"})
    assert str(refused.value) == f"The {name!r} argument must be True or False. Got the text 'no' instead."
