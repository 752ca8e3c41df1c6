"""Exact values of the built-in metrics, custom metrics and the individual-fairness metrics."""
import re

import numpy as np
from collections import Counter
from sklearn.neighbors import NearestNeighbors
from sklearn.preprocessing import StandardScaler

from vaxo.calculation_handlers import proxy_calculation_for_type
from vaxo.custom_metrics import (
    custom_metric,
    prediction_values,
    actual_values,
    positive_outcome,
    negative_outcome,
    data_values,
)
from vaxo.metrics import (
    accuracy,
    true_pos_rate,
    true_neg_rate,
    demographic_parity,
    equal_opportunity,
    equal_odds_tnr,
    equal_odds_tpr,
    false_negative_counts,
    metric_diff,
    predictions_changed,
    individual_fairness,
    metric_protected,
    individual_fairness_cf,
)
import pytest
from pytest import approx


RATE_ROWS = dict(pred=np.asarray([1, 1, 1, 0, 0, 0]), label=np.asarray([1, 1, 1, 0, 1, 0]))
NEGATIVE_ROWS = dict(pred=np.asarray([0, 1, 1, 1, 1, 0]), label=np.asarray([0, 0, 1, 1, 0, 0]))


@pytest.mark.parametrize(
    "metric, arguments, expected",
    [
        (accuracy, dict(pred=np.asarray([1, 1, 1, 0, 0, 1]), label=np.asarray([1, 0, 1, 0, 1, 0])), 0.5),
        (true_pos_rate, dict(RATE_ROWS, positive_outcome_label=1), 0.75),
        (equal_opportunity, dict(RATE_ROWS, positive_outcome_label=1), 0.75),
        (equal_odds_tpr, dict(RATE_ROWS, positive_outcome_label=1), 0.75),
        (true_neg_rate, dict(NEGATIVE_ROWS, negative_outcome_label=0), 0.5),
        (equal_odds_tnr, dict(NEGATIVE_ROWS, negative_outcome_label=0), 0.5),
        (demographic_parity, dict(pred=np.asarray([0, 0, 1, 1, 1, 0]), positive_outcome_label=0), 0.5),
    ],
    ids=lambda value: getattr(value, "__name__", None),
)
def test_built_in_metric_values(metric, arguments, expected):
    assert metric(**arguments) == {metric.__name__: expected}


@custom_metric
@actual_values("actual")
@prediction_values("predictions")
def accuracy_custom(predictions=None, actual=None):
    """Share of the predictions that equal their labels."""
    return (np.asarray(predictions) == np.asarray(actual)).mean()


def _rate_of(predictions, actual, outcome):
    correct = sum((predictions == actual) & (actual == outcome))
    labelled = sum(actual == outcome)
    return correct / labelled if labelled != 0 else np.nan


@custom_metric
@positive_outcome("positive_label")
@actual_values("actual")
@prediction_values("predictions")
def true_pos_rate_custom(predictions=None, actual=None, positive_label=None):
    return _rate_of(predictions, actual, positive_label)


@custom_metric
@negative_outcome("negative_label")
@actual_values("actual")
@prediction_values("predictions")
def true_neg_rate_custom(predictions=None, actual=None, negative_label=None):
    return _rate_of(predictions, actual, negative_label)


@pytest.mark.parametrize(
    "metric, arguments, expected",
    [
        (accuracy_custom, dict(pred=np.asarray([1, 1, 1, 0, 0, 1]), label=np.asarray([1, 0, 1, 0, 1, 0])), 0.5),
        (true_pos_rate_custom, dict(RATE_ROWS, positive_outcome_label=1), 0.75),
        (true_neg_rate_custom, dict(NEGATIVE_ROWS, negative_outcome_label=0), 0.5),
    ],
    ids=lambda value: getattr(value, "__name__", None),
)
def test_custom_metrics_receive_the_standard_arguments_under_their_own_names(metric, arguments, expected):
    assert metric(**arguments) == {metric.__name__: expected}


def _groups_of_ten():
    """Labels and protected values of the difference checks: the first five rows are privileged."""
    label = np.asarray([1, 0, 1, 1, 1, 1, 0, 1, 1, 0])
    protected = np.asarray([1, 1, 1, 1, 1, 0, 0, 0, 0, 0])
    return label, protected


@pytest.mark.parametrize(
    "metric, expected",
    [
        # Privileged 2 of 4 (0.5) minus unprivileged 3 of 3 (1.0): a plain difference,
        # not a ratio, not a percentage and not the other way round.
        (true_pos_rate, -0.5),
        # Every row labelled 0 is predicted 1 in both groups: 0.0 - 0.0, a number and not NaN.
        (true_neg_rate, 0.0),
    ],
    ids=["true positive rate", "true negative rate"],
)
def test_metric_diff_is_privileged_minus_unprivileged(metric, expected):
    pred = np.asarray([1, 1, 1, 0, 0, 1, 1, 1, 1, 1])
    label, protected = _groups_of_ten()
    result = metric_diff(
        metric=metric, pred=pred, label=label, protected=protected,
        privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0,
    )
    assert result == {metric.__name__: expected}


def test_metric_diff_nan():
    label, protected = _groups_of_ten()
    arguments = dict(
        metric=true_pos_rate, label=label, protected=protected,
        privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0,
    )
    # An unprivileged rate of 0 is a value like any other: 0.5 - 0.0.
    pred = np.asarray([1, 1, 1, 0, 0, 0, 1, 0, 0, 1])
    assert metric_diff(pred=pred, **arguments)["true_pos_rate"] == 0.5
    # No unprivileged row is labelled positive: that rate, and the difference, are NaN.
    arguments["label"] = np.asarray([1, 0, 1, 1, 1, 0, 0, 0, 0, 0])
    assert np.isnan(metric_diff(pred=pred, **arguments)["true_pos_rate"])


def test_predictions_changed():
    predi = np.array([1, 1, 1, 0, 0, 0, 1, 0])
    predf = np.array([0, 0, 0, 1, 1, 0, 1, 0])
    result = predictions_changed(predi, predf, 1, 0)
    assert result["pos_outcome_changed"] == 3
    assert result["neg_outcome_changed"] == 2
    assert result["all_outcome_changed"] == 5
    assert result["count_all_pos_changed"] == -1
    assert result["count_all_neg_changed"] == 1


def _fairness_matrix():
    """Twenty rows of four patterns: protected value, five features, prediction."""
    first = [1, 2, 3, 4, 5, 6, 1]
    second = [2, 8, 9, 10, 11, 12, 0]
    third = [1, 14, 15, 16, 17, 18, 1]
    fourth = [2, 15, 16, 17, 18, 19, 1]
    rows = [first, second] * 4 + [third, fourth] + [first, second] * 4 + [third, fourth]
    matrix = np.array(rows)
    return matrix[:, 1:6].copy(), matrix[:, 6], matrix[:, 0]


_GROUPS = dict(privileged=1, unprivileged=2, positive_outcome_label=1, negative_outcome_label=0)


def test_metric_individual_fairness():
    d, pred, protected = _fairness_matrix()
    arguments = dict(pred=pred, data=d, label=pred, protected=protected, **_GROUPS)
    assert metric_diff(individual_fairness, **arguments)["individual_fairness"] == 0.12
    assert metric_protected(individual_fairness, **arguments)["individual_fairness"][1] == 1
    assert individual_fairness(data=d, pred=pred)["individual_fairness"] == 0.96


def test_metric_individual_fairness_custom():
    @custom_metric
    @data_values("my_data")
    @prediction_values("my_predictions")
    def individual_fairness_custom(my_data=None, my_predictions=None):
        scaled = StandardScaler().fit_transform(my_data)
        nbrs = NearestNeighbors(n_neighbors=10, algorithm="ball_tree").fit(scaled)
        _, indices = nbrs.kneighbors(scaled)
        consistency = [
            abs(my_predictions[i] - np.mean(my_predictions[indices[i][:5]]))
            for i in range(len(my_predictions))
        ]
        return 1 - np.mean(consistency)

    d, pred, protected = _fairness_matrix()
    arguments = dict(pred=pred, data=d, label=pred, protected=protected, **_GROUPS)
    key = "individual_fairness_custom"
    assert metric_diff(individual_fairness_custom, **arguments)[key] == 0.12
    assert metric_protected(individual_fairness_custom, **arguments)[key][1] == 1
    assert individual_fairness_custom(data=d, pred=pred)[key] == 0.96


def test_metric_individual_fairness_cf():
    d, pred, protected = _fairness_matrix()
    arguments = dict(pred=pred, data=d, label=pred, protected=protected, **_GROUPS)
    assert individual_fairness_cf(**arguments)["individual_fairness_cf"] == 1.0
    # The group comparisons do not measure the counterfactual metric per group.
    assert np.isnan(metric_diff(metric=individual_fairness_cf, **arguments)["individual_fairness_cf"])
    side_by_side = metric_protected(metric=individual_fairness_cf, **arguments)
    label_p, value_p, label_u, value_u = side_by_side["individual_fairness_cf"]
    assert (label_p, label_u) == ("privileged", "unprivileged")
    assert np.isnan(value_p) and np.isnan(value_u)


@custom_metric
@prediction_values("predictions")
def gini_index(predictions):
    """Gini impurity of the predicted classes."""
    class_counts = Counter(predictions)
    return 1.0 - sum((count / len(predictions)) ** 2 for count in class_counts.values())


def test_custom_metric():
    assert gini_index(pred=[1, 1, 1, 1, 0, 0, 0, 0]) == {"gini_index": 0.5}


def test_custom_metric_diff():
    d, pred, protected = _fairness_matrix()
    result = metric_diff(
        metric=gini_index, pred=pred, data=d, label=pred, protected=protected,
        privileged=1, unprivileged=2, positive_outcome_label=1, negative_outcome_label=0,
    )
    assert result["gini_index"] == approx(-0.32)


_GROUP_ROWS = dict(pred=[1, 0, 1, 1], label=[1, 1, 0, 1], protected=["a", "b", "a", "b"], privileged="a",
                   unprivileged="b", positive_outcome_label=1, negative_outcome_label=0)


def _without(argument, **arguments):
    """The group rows with ``argument`` None (left out when it is not among them) and ``arguments`` changed."""
    rows = {**_GROUP_ROWS, **arguments}
    return {**rows, argument: None} if argument in rows else rows


@pytest.mark.parametrize(
    "call, argument",
    [
        (lambda: accuracy(pred=[1, 0, 1], label=None), "label"),
        (lambda: accuracy([1, 0, 1]), "label"),
        (lambda: accuracy(pred=None, label=[1, 0, 1]), "pred"),
        (lambda: true_pos_rate(pred=[1, 0, 1], label=None, positive_outcome_label=1), "label"),
        (lambda: true_neg_rate(pred=None, label=[1, 0, 1], negative_outcome_label=0), "pred"),
        (lambda: demographic_parity(positive_outcome_label=1), "pred"),
        (lambda: equal_opportunity(pred=[1, 0, 1], positive_outcome_label=1), "label"),
        (lambda: equal_odds_tpr(pred=[1, 0, 1], label=None, positive_outcome_label=1), "label"),
        (lambda: equal_odds_tnr(pred=None, label=[1, 0, 1], negative_outcome_label=0), "pred"),
        (lambda: metric_diff(accuracy, **_without("label")), "label"),
        (lambda: metric_diff(demographic_parity, **_without("protected")), "protected"),
        (lambda: metric_protected(true_pos_rate, **_without("pred")), "pred"),
        (lambda: predictions_changed(None, [1, 0, 1], 1, 0), "predi"),
        (lambda: predictions_changed([1, 0, 1], None, 1, 0), "predf"),
        (lambda: false_negative_counts(**_without("protected")), "protected"),
        (lambda: individual_fairness_cf(**_without("protected", data=np.ones((4, 2)))), "protected"),
    ],
)
def test_rows_given_as_none_are_refused_naming_them(call, argument):
    # Without its rows a metric would answer all the same: an accuracy of 0.0, a rate of NaN, counts of 0.
    message = (f"The '{argument}' argument must be the values of the measured rows: a list, an array or a pandas "
               "Series. Got None instead.")
    with pytest.raises(TypeError, match=f"^{re.escape(message)}$"):
        call()


def test_a_calculation_handler_reads_rows_that_vaxo_does_not():
    # A handler answers for its own type of data, which may hold the predictions themselves.
    class Table(dict):
        pass

    proxy_calculation_for_type("accuracy", Table)(lambda pred, label, data, **kwargs: data["score"])
    assert accuracy(pred=None, label=None, data=Table(score=0.75)) == {"accuracy": 0.75}
