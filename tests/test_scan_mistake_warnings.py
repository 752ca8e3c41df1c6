"""Mistakes that used to give a wrong or empty answer without a word: each is now refused or warned of.

The frames are small and built so that the mistake is plain: a misspelt ordering name, a target coded
otherwise in the comparison dataset, a group that has rows but none in the validation part, a share
given where a number of rows belongs. Each check pins the message, and that the scan's own answer is
what it was.
"""
import re
import uuid
import warnings

import numpy as np
import pandas as pd
import pytest

import vaxo
from vaxo import BiasDatasetBuilder, InputWarning, SimpleDatasetBuilder
from vaxo.biasparams import BiasParams
from vaxo.datasets.pandas.base_pandas_dataset import query_eval
from vaxo.db.models import get_session
from vaxo.db.models.scan import Issue as IssueRecord

from .test_data_quality_scans import needs_great_expectations


def _snapshot(dataset, comparison_dataset=None, bias_params=None):
    project = vaxo.projects.open(f"Mistakes {uuid.uuid4()}")
    return project.snapshots.create(name="checked", dataset=dataset, comparison_dataset=comparison_dataset,
                                    model=None, bias_params=bias_params)


def _input_warnings(call):
    """The texts of the ``InputWarning``s that ``call`` gives, and what it returns."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = call()
    return [str(item.message) for item in caught if issubclass(item.category, InputWarning)], result


# ------------------------------------------------------------------ orderings


def _ordered_dataset():
    # "end" lies below "start" from the eleventh row on: 10 of 20 rows break start <= end.
    frame = pd.DataFrame({"start": np.arange(20.0), "end": 18.0 - np.arange(20.0), "y": np.arange(20) % 2})
    return SimpleDatasetBuilder.dataset(frame, label="y", cat_col=["y"])


def test_an_ordering_name_that_is_no_column_is_refused_before_the_scan():
    snapshot = _snapshot(_ordered_dataset())
    with pytest.raises(ValueError) as refused:
        snapshot.scan_data_issues(orderings=[("start", "end"), ("strat", "end")])
    assert str(refused.value) == ("The 'orderings' argument names 'strat', which is no column of the dataset. "
                                  "The columns of the dataset are: 'start', 'end', 'y'.")
    assert snapshot.get_all_scans() == []


def test_an_ordering_pair_that_names_the_target_is_skipped_with_a_warning():
    snapshot = _snapshot(_ordered_dataset())
    warned, (_, issues, aggregates) = _input_warnings(
        lambda: snapshot.scan_data_issues(orderings=[("start", "y"), ("start", "end")]))
    assert warned == ["The 'orderings' pair ('start', 'y') names the target 'y', which is no feature, so the pair "
                      "is skipped: the ordering check compares feature columns only."]
    # A pair (a, b) asks a <= b row by row: the pair of features alone is checked.
    assert set(issues["feature"]) == {"start"}
    assert aggregates.set_index("name").loc["order_violation", "issues_found"] == 10


# ------------------------------------------------------------------ duplicated rows


@pytest.mark.parametrize("names", [
    [8, 1],  # a set of these iterates 8, then 1, whatever the hash seed
    ["zone", "city", "age", "name", "street", "band", "code", "kind"],  # a set of texts: as the hash seed has it
], ids=["numbers", "texts"])
def test_duplicate_record_values_list_the_row_in_the_sorted_order_of_the_names(names):
    rng = np.random.default_rng(4)
    frame = pd.DataFrame({name: rng.integers(0, 1000, 6) for name in names}).assign(y=[0, 1, 0, 1, 0, 1])
    frame.iloc[4, :-1] = frame.iloc[1, :-1]  # rows 1 and 4 are duplicates over the names
    snapshot = _snapshot(SimpleDatasetBuilder.dataset(frame, label="y", cont_col=names, cat_col=["y"]))
    _, issues, _ = snapshot.scan_data_issues(duplicate_features_subset=names)
    expected = tuple(int(frame.loc[1, name]) for name in sorted(names))
    assert issues["value"].tolist() == [expected, expected]
    (scan,) = snapshot.get_all_scans()
    stored = [issue.value for issue in get_session().query(IssueRecord).filter_by(scan_id=scan.id)]
    assert stored == [str(expected)] * 2


# ------------------------------------------------------------------ two datasets, two targets


def test_datasets_whose_targets_differ_in_name_are_refused_at_creation():
    frame = pd.DataFrame({"age": np.arange(10.0), "income": np.arange(10) % 2})
    dataset = SimpleDatasetBuilder.dataset(frame, label="income", cat_col=["income"])
    # Built without a label, the comparison dataset takes its last column as the target.
    other = SimpleDatasetBuilder.from_dataframe(frame[["income", "age"]]).build()
    assert other.target_name == "age"
    project = vaxo.projects.open(f"Mistakes {uuid.uuid4()}")
    with pytest.raises(ValueError) as refused:
        project.snapshots.create(name="mixed", dataset=dataset, comparison_dataset=other, model=None)
    assert str(refused.value) == (
        "The dataset's target is 'income', but the comparison dataset's target is 'age': the scans of two datasets "
        "compare the one target of both. Build the comparison dataset with the same target, for example with "
        "label='income'.")
    assert project.snapshots.get_all() == []


def _drift_snapshot(comparison_target, categorical):
    rng = np.random.default_rng(3)
    frame = pd.DataFrame({"a": rng.normal(size=60), "k": rng.integers(0, 3, 60), "y": rng.integers(0, 2, 60)})
    cat_col = ["k", "y"] if categorical else ["k"]
    dataset = SimpleDatasetBuilder.dataset(frame, label="y", cat_col=cat_col)
    comparison = SimpleDatasetBuilder.dataset(frame.assign(y=comparison_target(frame["y"])), label="y",
                                              cat_col=cat_col)
    return _snapshot(dataset, comparison)


def _yes_no(target):
    return np.where(target == 1, "yes", "no")


DRIFT_SCANS = [
    ("scan_target_drift_metrics", {"thresholds": None}),
    ("scan_target_drift_metrics_rca", {}),
    ("scan_concept_drift_metrics", {"thresholds": None}),
    ("scan_concept_drift_metrics_rca", {}),
]


@pytest.mark.parametrize("scan, arguments", DRIFT_SCANS)
@pytest.mark.parametrize("comparison_target, categorical, shown", [
    (_yes_no, True, "['no', 'yes']"),
    (lambda target: target + 5, False, "[5, 6]"),
])
def test_targets_that_share_no_value_are_warned_of(scan, arguments, comparison_target, categorical, shown):
    snapshot = _drift_snapshot(comparison_target, categorical)
    warned, _ = _input_warnings(lambda: getattr(snapshot, scan)(**arguments))
    (message,) = [text for text in warned if "share no value" in text]
    held = re.fullmatch(r"The dataset's target 'y' holds (\[.*?\]) and the comparison dataset's target holds "
                        rf"(\[.*?\]): the two targets share no value, so {scan} counts every value as drift\. "
                        r"If they hold the same outcomes coded otherwise, code both targets alike\.", message)
    assert held is not None, message
    assert sorted(eval(held[1])) == [0, 1] and str(sorted(eval(held[2]))) == shown


@pytest.mark.parametrize("scan, arguments", [item for item in DRIFT_SCANS if item[0] != "scan_concept_drift_metrics_rca"])
def test_texts_beside_a_target_read_as_numbers_are_refused_with_the_values_of_each(scan, arguments):
    snapshot = _drift_snapshot(_yes_no, categorical=False)  # 0 and 1 in 60 rows: guessed continuous
    with pytest.raises(ValueError, match=rf"^The dataset's target 'y' holds \[\d, \d\] and the comparison dataset's "
                                         rf"target holds \['\w+', '\w+'\]: the two targets share no value, and {scan} "
                                         "reads a target that is not categorical as numbers, so it cannot compare "
                                         r"them\. Code both targets alike"):
        getattr(snapshot, scan)(**arguments)
    assert snapshot.get_all_scans() == []


def test_targets_that_share_a_value_give_no_warning():
    snapshot = _drift_snapshot(lambda target: target.where(target == 1, 2), categorical=True)  # 1 is shared
    warned, _ = _input_warnings(lambda: snapshot.scan_target_drift_metrics(None))
    assert warned == []


# ------------------------------------------------------------------ grouped data changes


@needs_great_expectations
def test_grouped_data_change_issues_name_their_group_in_the_returned_and_stored_record(session):
    base = pd.DataFrame({"age": [20.0, 25.0, 30.0, 40.0, 45.0, 50.0], "country": ["India"] * 3 + ["Peru"] * 3,
                         "income": [0, 1, 0, 1, 0, 1]})
    # One of Peru's three ages leaves their range, more than the margin of 0.8 allows; one of all six does not.
    moved = base.assign(age=[20.0, 25.0, 30.0, 40.0, 45.0, 60.0])

    def dataset(frame):
        return SimpleDatasetBuilder.dataset(frame, label="income", cat_col=["country", "income"], cont_col=["age"],
                                            train_valid_test_splits=(0.5, 0.5, 0.0))

    other, snapshot = _snapshot(dataset(base)), _snapshot(dataset(moved))
    _, issues, _ = snapshot.scan_data_changes(other, group_by="country")
    assert issues[["feature", "record"]].values.tolist() == [["age", '`country` == "Peru"']]
    (scan,) = snapshot.get_all_scans()
    assert [issue.record for issue in get_session().query(IssueRecord).filter_by(scan_id=scan.id)] == [
        '`country` == "Peru"']
    # The condition selects the group's rows, as the evaluator reads it back.
    assert query_eval(moved, issues["record"][0]).tolist() == [False] * 3 + [True] * 3
    _, ungrouped, _ = snapshot.scan_data_changes(other)
    assert ungrouped.empty  # all rows together keep the range of all rows


# ------------------------------------------------------------------ groups without validation rows


def _bias_snapshot(validation_groups):
    """Twelve rows, three of them validation rows: the protected values of those are ``validation_groups``,
    the other rows alternate between the groups 0 and 1."""
    frame = pd.DataFrame({"x": np.arange(12.0), "y": [0, 1, 1, 0, 1, 0, 0, 1, 1, 1, 0, 0]})
    frame["p"] = frame["y"]
    params = BiasParams("g", 1, 0, 1, 0)

    def dataset(groups):
        return BiasDatasetBuilder.dataset(frame.assign(g=groups), label="y", prediction="p", bias_params=params,
                                          train_valid_test_splits=(0.5, 0.25, 0.25))

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", InputWarning)  # the row numbers are no groups of the parameters
        validation_rows = dataset(np.arange(12)).protected_validation.tolist()
    groups = np.arange(12) % 2
    groups[validation_rows] = validation_groups
    return _snapshot(dataset(groups), bias_params=params)


@pytest.mark.parametrize("scan", ["scan_bias_metrics", "scan_bias_metrics_rca"])
def test_a_group_without_validation_rows_is_warned_of_by_the_bias_scans(scan):
    snapshot = _bias_snapshot([1, 1, 1])
    warned, (_, issues, _) = _input_warnings(lambda: getattr(snapshot, scan)(None))
    # The plain scan also reports individual_fairness of the privileged group's three rows as NaN.
    fairness = ["individual_fairness is NaN (reported as an issue): the privileged group ('g' = 1) holds 3 of the 3 "
                "validation rows, fewer than the 10 it needs to find each row's neighbours among them. Give the "
                "validation part more rows, for example with a larger validation share in train_valid_test_splits."]
    assert warned == [
        "The unprivileged value 0 of the bias parameters occurs in the protected attribute 'g', but in none of the 3 "
        f"validation rows that {scan} measures: the metrics that need its group are undefined (NaN). Split the rows "
        "so that the validation part holds both groups, for example with other train_valid_test_splits.",
        *(fairness if scan == "scan_bias_metrics" else [])]
    if scan == "scan_bias_metrics":
        assert len(issues) and issues["metric_value"].isna().all()


def test_groups_that_both_have_validation_rows_give_no_warning():
    snapshot = _bias_snapshot([1, 0, 1])
    warned, _ = _input_warnings(lambda: snapshot.scan_bias_metrics(None))
    assert not [text for text in warned if "validation rows that" in text]


# ------------------------------------------------------------------ a share as the minimum segment size


def _segment_snapshot():
    rng = np.random.default_rng(5)
    frame = pd.DataFrame({"a": rng.normal(size=200), "k": rng.integers(0, 3, 200), "y": rng.integers(0, 2, 200)})
    frame["p"] = frame["y"]
    dataset = SimpleDatasetBuilder.dataset(frame, label="y", cat_col=["k", "y"], prediction="p")
    comparison = SimpleDatasetBuilder.dataset(frame.assign(a=frame["a"] + 1), label="y", cat_col=["k", "y"],
                                              prediction="p")
    return _snapshot(dataset, comparison)


@pytest.mark.parametrize("scan, counted", [
    ("scan_accuracy_metrics_rca", "the 40 validation rows, give the count: 2 (0.05 x 40)"),
    ("scan_drift_metrics_rca", "the 200 rows of the dataset, give the count: 10 (0.05 x 200)"),
    ("scan_target_leakage", "the 160 training rows, give the count: 8 (0.05 x 160)"),
])
def test_a_minimum_segment_size_below_one_is_warned_of_as_a_count_of_rows(scan, counted):
    snapshot = _segment_snapshot()
    warned, _ = _input_warnings(lambda: getattr(snapshot, scan)(minimum_segment_size=0.05))
    assert warned == ["The 'minimum_segment_size' argument counts rows, so 0.05 keeps segments of any size. For a "
                      f"share of {counted}."]
    assert _input_warnings(lambda: getattr(snapshot, scan)(minimum_segment_size=1))[0] == []


# ------------------------------------------------------------------ NaN findings and their causes


def _tiny_validation_snapshot():
    """Forty rows, ten of them validation rows: in these the privileged group (g = 1) holds four rows, all
    of the positive outcome, the unprivileged group the six others, of both outcomes."""
    frame = pd.DataFrame({"x": np.arange(40.0), "y": np.arange(40) % 2, "g": (np.arange(40) // 2) % 2})
    params = BiasParams("g", 1, 0, 1, 0)

    def dataset(data):
        return BiasDatasetBuilder.dataset(data.assign(p=data["y"]), label="y", prediction="p", bias_params=params,
                                          train_valid_test_splits=(0.5, 0.25, 0.25))

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", InputWarning)
        rows = dataset(frame).features_validation["x"].to_numpy().astype(int)  # x is the row number
    positive = rows[frame.loc[rows, "y"].to_numpy() == 1]
    frame.loc[rows, "g"] = 0
    frame.loc[positive[:4], "g"] = 1
    snapshot = _snapshot(dataset(frame), bias_params=params)
    assert sorted(snapshot.dataset.protected_validation.tolist()) == [0] * 6 + [1] * 4
    return snapshot


@pytest.mark.parametrize("metric, message", [
    ("equal_odds_tnr", "equal_odds_tnr is NaN (reported as an issue): the privileged group ('g' = 1) holds 4 of the "
                       "10 validation rows, none of them with the target 0, the negative_outcome_label, so its true negative rate is "
                       "undefined. Split the rows so that the validation part holds both outcomes in each group, for "
                       "example with a larger validation share in train_valid_test_splits."),
    ("individual_fairness", "individual_fairness is NaN (reported as an issue): the privileged group ('g' = 1) holds 4 "
                            "of the 10 validation rows, fewer than the 10 it needs to find each row's neighbours "
                            "among them. Give the validation part more rows, for example with a larger validation "
                            "share in train_valid_test_splits."),
])
def test_a_group_metric_undefined_on_a_tiny_validation_part_is_warned_of_with_its_cause(metric, message):
    snapshot = _tiny_validation_snapshot()
    warned, (_, issues, _) = _input_warnings(lambda: snapshot.scan_bias_metrics(None, metric_filter=[metric]))
    if metric == "individual_fairness":  # the unprivileged group's six rows are too few as well
        assert warned == [message, message.replace("privileged group ('g' = 1) holds 4", "unprivileged group "
                                                   "('g' = 0) holds 6")]
    else:
        assert warned == [message]
    assert issues["metric_value"].isna().all() and len(issues) == 1
    # Where the groups are defined, nothing is warned of.
    assert _input_warnings(lambda: snapshot.scan_bias_metrics(None, metric_filter=["equal_odds_tpr"]))[0] == []


def test_concept_drift_of_values_in_one_dataset_only_is_warned_of_once_per_measure():
    rng = np.random.default_rng(8)
    frames = [pd.DataFrame({"year": rng.choice(years, 200), "size": rng.normal(size=200), "y": rng.integers(0, 2, 200)})
              for years in ([1997, 1998, 1999], [2000, 2001, 2002])]
    datasets = [SimpleDatasetBuilder.dataset(frame, label="y", cat_col=["y"]) for frame in frames]
    snapshot = _snapshot(datasets[0], datasets[1])
    warned, (_, issues, _) = _input_warnings(lambda: snapshot.scan_concept_drift_metrics(None))
    assert warned == [
        f"The concept drift measure {name} of the feature 'year' is NaN, and is reported as an issue: none of the "
        "feature's bins of values occurs in both datasets, so no distribution of the target given its value can be "
        "compared. Compare datasets whose values of 'year' overlap, or leave it out of the datasets' features."
        for name in ("earth_mover_distance", "jensen_shannon_distance", "kl_divergence")]
    assert issues.loc[issues["feature"] == "year", "measure_value"].isna().all()
    assert not issues.loc[issues["feature"] == "size", "measure_value"].isna().any()


@pytest.mark.parametrize("scan, positive, negative", [
    ("scan_accuracy_metrics", "positive_outcome_label", "negative_outcome_label"),
    ("scan_accuracy_metrics_rca", "positive_outcome_class", "negative_outcome_class"),
])
def test_outcome_labels_of_an_accuracy_scan_without_bias_parameters_name_its_own_arguments(scan, positive, negative):
    frame = pd.DataFrame({"x": np.arange(60.0), "y": np.where(np.arange(60) % 3, "No", "Yes")})
    snapshot = _snapshot(SimpleDatasetBuilder.dataset(frame.assign(p=frame["y"]), label="y", prediction="p",
                                                      cat_col=["y"]))
    warned, _ = _input_warnings(lambda: getattr(snapshot, scan)(None))
    held = "never occurs in the target 'y', whose values include ['No', 'Yes']: the figures that need it are " \
           f"undefined (NaN). The snapshot has no bias parameters, so {scan} takes the outcome labels from its " \
           "arguments: give"
    assert warned == [f"The {positive} 1 of {scan} {held} {positive}='Yes' if that is the positive outcome.",
                      f"The {negative} 0 of {scan} {held} {negative}='No' if that is the negative outcome."]
    assert _input_warnings(lambda: getattr(snapshot, scan)(None, **{positive: "Yes", negative: "No"}))[0] == []


OUTCOME_OF_NONE = ("The {!r} argument must be the label of the {} outcome, a value of the target such as {}, since "
                   "the snapshot has no bias parameters to give it: None names no outcome, and {} would be NaN. Got "
                   "None instead.")


@pytest.mark.parametrize("scan, arguments, refused", [
    ("scan_accuracy_metrics", {"positive_outcome_label": None},
     OUTCOME_OF_NONE.format("positive_outcome_label", "positive", 1, "true_pos_rate")),
    ("scan_accuracy_metrics", {"negative_outcome_label": None, "metric_filter": ["true_neg_rate"]},
     OUTCOME_OF_NONE.format("negative_outcome_label", "negative", 0, "true_neg_rate")),
    ("scan_accuracy_metrics_rca", {"positive_outcome_class": None},
     OUTCOME_OF_NONE.format("positive_outcome_class", "positive", 1, "true_pos_rate")),
    ("scan_accuracy_metrics_rca", {"negative_outcome_class": None},
     OUTCOME_OF_NONE.format("negative_outcome_class", "negative", 0, "true_neg_rate")),
    # no metric computed reads the label
    ("scan_accuracy_metrics", {"positive_outcome_label": None, "metric_filter": ["accuracy", "true_neg_rate"]}, None),
])
def test_an_outcome_label_of_none_is_refused_before_the_scan_where_nothing_else_gives_it(scan, arguments, refused):
    frame = pd.DataFrame({"x": np.arange(60.0), "g": np.arange(60) % 2, "y": (np.arange(60) // 3) % 2})
    alone = _snapshot(SimpleDatasetBuilder.dataset(frame.assign(p=1 - frame["y"]), label="y", prediction="p"))
    thresholds = {"thresholds": None} if scan == "scan_accuracy_metrics" else {}
    if refused is None:
        _, issues, _ = getattr(alone, scan)(**thresholds, **arguments)
        assert issues["metric_value"].notna().all() and len(alone.get_all_scans()) == 1
        return
    with pytest.raises(ValueError) as refusal:
        getattr(alone, scan)(**thresholds, **arguments)
    assert str(refusal.value) == refused
    assert alone.get_all_scans() == []
    # The snapshot's bias parameters give the labels: the scan's own are not read.
    params = BiasParams("g", 1, 0, 1, 0)
    dataset = BiasDatasetBuilder.dataset(frame.assign(p=1 - frame["y"]), label="y", prediction="p",
                                         bias_params=params)
    _, issues, _ = getattr(_snapshot(dataset, bias_params=params), scan)(**thresholds, **arguments)
    assert len(issues) and issues["metric_value"].notna().all()


@pytest.mark.parametrize("splits", [(0.8, 0.0, 0.2), (1.0, 0.0, 0.0)])
@pytest.mark.parametrize("scan", ["scan_accuracy_metrics", "scan_bias_metrics_rca"])
def test_a_validation_part_of_one_row_is_warned_of_by_the_metric_scans(splits, scan):
    frame = pd.DataFrame({"x": np.arange(60.0), "g": np.arange(60) % 2, "y": (np.arange(60) // 3) % 2})
    params = BiasParams("g", 1, 0, 1, 0)
    dataset = BiasDatasetBuilder.dataset(frame.assign(p=frame["y"]), label="y", prediction="p", bias_params=params,
                                         train_valid_test_splits=splits)
    snapshot = _snapshot(dataset, bias_params=params)
    warned, _ = _input_warnings(lambda: getattr(snapshot, scan)(None))
    assert (f"The validation part of the dataset holds 1 row of its 60, and {scan} measures the validation rows: its "
            "metrics are those of that one row. A validation share of 0 in train_valid_test_splits leaves the "
            "validation part the last row of the frame alone; give the validation part a share of the rows, such as "
            "train_valid_test_splits=(0.6, 0.2, 0.2).") in warned
    assert len(warned) == (1 if scan == "scan_accuracy_metrics" else 2)  # and the group the row is not of


# ------------------------------------------------------------------ bias parameters that name nothing


GIVEN = BiasParams("g", 1, 0, 1, 0)


def _predicted_frame():
    """Two hundred rows of both groups and outcomes, predicted right four times in five."""
    rng = np.random.default_rng(3)
    frame = pd.DataFrame({"x": rng.normal(size=200), "g": rng.integers(0, 2, 200), "y": rng.integers(0, 2, 200)})
    frame["p"] = np.where(rng.random(200) < 0.8, frame["y"], 1 - frame["y"])
    return frame


def _predicted_bias_dataset(frame=None):
    frame = _predicted_frame() if frame is None else frame
    return BiasDatasetBuilder.dataset(frame, label="y", prediction="p", bias_params=GIVEN, cont_col=["x"])


GROUP_METRICS = "the bias metrics (they compare the two groups)"
POSITIVE_METRICS = "true_pos_rate, equal_opportunity, equal_odds_tpr and demographic_parity"


@pytest.mark.parametrize("field, meaning, metrics, undefined", [
    ("privileged", "the protected attribute's values of the privileged group", GROUP_METRICS,
     {"demographic_parity", "equal_odds_tpr", "equal_odds_tnr", "equal_opportunity"}),
    ("unprivileged", "the protected attribute's values of the unprivileged group", GROUP_METRICS,
     {"demographic_parity", "equal_odds_tpr", "equal_odds_tnr", "equal_opportunity"}),
    # demographic_parity was 0.0 (fair) here: no prediction equals None.
    ("positive_outcome_label", "the target's value of the favourable outcome", POSITIVE_METRICS,
     {"demographic_parity", "equal_odds_tpr", "equal_opportunity"}),
])
def test_a_bias_parameter_of_none_is_warned_of_where_the_snapshot_is_made(field, meaning, metrics, undefined):
    dataset = _predicted_bias_dataset()
    params = BiasParams(**{**vars(GIVEN), field: None})
    warned, snapshot = _input_warnings(lambda: _snapshot(dataset, bias_params=params))
    assert warned == [f"The bias parameters of the protected attribute 'g' give None as {field}, which {metrics} "
                      f"need: without it they are NaN (reported as issues). Give {field} {meaning}."]
    metric_filter = sorted(undefined | {"equal_odds_tnr"})
    _, (_, issues, _) = _input_warnings(lambda: snapshot.scan_bias_metrics(None, metric_filter=metric_filter))
    found = dict(zip(issues["metric"].map(lambda metric: metric.__name__), issues["metric_value"]))
    assert {name for name, value in found.items() if np.isnan(value)} == undefined
    # The same data with every value given: all defined, nothing warned of.
    warned, snapshot = _input_warnings(lambda: _snapshot(dataset, bias_params=GIVEN))
    assert warned == []
    _, (_, issues, _) = _input_warnings(lambda: snapshot.scan_bias_metrics({name: (0.0, 0.0) for name in metric_filter},
                                                                          metric_filter=metric_filter))
    assert not issues["metric_value"].isna().any()


# ------------------------------------------------------------------ missing predictions


def _gappy_predictions_snapshot():
    """The dataset's predictions equal the target wherever they are given, and every third one is missing."""
    frame = _predicted_frame()
    frame["p"] = frame["y"].astype(float)
    frame.loc[::3, "p"] = np.nan
    return _snapshot(_predicted_bias_dataset(frame), bias_params=GIVEN)


@pytest.mark.parametrize("scan, metric", [
    ("scan_accuracy_metrics", "accuracy"),
    ("scan_accuracy_metrics", "true_pos_rate"),
    ("scan_accuracy_metrics_rca", "accuracy"),
    ("scan_bias_metrics", "individual_fairness"),
    ("scan_bias_metrics", "demographic_parity"),
])
def test_missing_predictions_are_left_out_of_the_metrics_and_warned_of(scan, metric):
    snapshot = _gappy_predictions_snapshot()
    predictions = snapshot.dataset.prediction_validation
    missing, rows = int(predictions.isna().sum()), len(predictions)
    assert 0 < missing < rows
    # Interval (2, 3) holds no metric value: every value is an issue, whose value is then read.
    thresholds = {metric: (2.0, 3.0)}
    arguments = {"ignore_lower_threshold": False, "ignore_upper_threshold": False, "metric_filter": [metric]}
    warned, (_, issues, _) = _input_warnings(lambda: getattr(snapshot, scan)(thresholds, **arguments))
    assert warned == [f"The predictions hold {missing} missing values in the {rows} rows "
                      f"({missing / rows:.1%}): the metrics measure the {rows - missing} rows that have a prediction. "
                      "Predict every row (or drop the rows without a prediction) to measure them all."]
    value = issues["metric_value"].iloc[0]
    present = predictions.notna().to_numpy()
    target = snapshot.dataset.target_validation.to_numpy()[present]
    if metric in ("accuracy", "true_pos_rate"):
        assert value == 1.0  # every prediction given is right
    elif metric == "demographic_parity":
        groups = snapshot.dataset.protected_validation.to_numpy()[present]
        assert value == pytest.approx(abs(target[groups == 1].mean() - target[groups == 0].mean()), rel=1e-12)
    else:
        assert np.isfinite(value)
