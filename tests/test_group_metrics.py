"""Built-in metrics, group comparisons and individual fairness against independent references."""
import math
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.metrics import accuracy_score, recall_score

from vaxo import _native
from vaxo._validation import InputWarning
from vaxo.calculation_handlers import proxy_calculation_for_type
from vaxo.custom_metrics import custom_metric
from vaxo.metrics import (
    ACCURACY_METRICS,
    BIAS_METRICS,
    METRIC_LABELS,
    accuracy,
    accuracy_metric,
    bias_metric,
    demographic_parity,
    equal_odds_tnr,
    equal_odds_tpr,
    equal_opportunity,
    individual_fairness,
    individual_fairness_cf,
    metric_diff,
    metric_protected,
    predictions_changed,
    reset_metric_lists,
    true_neg_rate,
    true_pos_rate,
)

COUNTED = [accuracy, true_pos_rate, true_neg_rate, demographic_parity, equal_odds_tpr,
           equal_odds_tnr, equal_opportunity]


def recall_of(label, pred, outcome):
    """Share of the rows labelled ``outcome`` that are predicted so (scikit-learn)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return recall_score(label, pred, labels=[outcome], average=None, zero_division=np.nan)[0]


def reference_value(metric, pred, label, positive, negative):
    """The metric's definition, written with scikit-learn and NumPy."""
    pred, label = np.asarray(pred), np.asarray(label)
    name = metric.__name__
    if name == "accuracy":
        return round(accuracy_score(label, pred), 2) if len(pred) else math.nan
    if name in ("true_pos_rate", "equal_odds_tpr", "equal_opportunity"):
        return recall_of(label, pred, positive) if np.any(label == positive) else math.nan
    if name in ("true_neg_rate", "equal_odds_tnr"):
        return recall_of(label, pred, negative) if np.any(label == negative) else math.nan
    return float(np.mean(pred == positive)) if len(pred) else math.nan


# The outcome label each counted metric looks for, and the values it looks in.
OUTCOME_SOURCES = {
    **dict.fromkeys(["true_pos_rate", "equal_odds_tpr", "equal_opportunity"], ("positive_outcome_label", "label")),
    **dict.fromkeys(["true_neg_rate", "equal_odds_tnr"], ("negative_outcome_label", "label")),
    "demographic_parity": ("positive_outcome_label", "pred"),
}


def outcome_warnings(metric, pred, label, positive, negative, same=lambda a, b: a == b):
    """The warning a metric owes over these rows: its outcome label equals none of the values it counts."""
    source = OUTCOME_SOURCES.get(metric.__name__)
    if source is None or len(pred) == 0:
        return []
    keyword, values = source
    outcome = positive if keyword == "positive_outcome_label" else negative
    if any(same(value, outcome) for value in (label if values == "label" else pred)):
        return []
    return [f"The {keyword} {outcome!r} never occurs in the '{values}' values."]


def group_warnings(protected, groups):
    """The warnings owed for group values that no protected value equals."""
    return [
        f"The {role} value {members!r} never occurs in the 'protected' values, so the {role} group has no "
        "rows and its metric is undefined."
        for role, members in zip(("privileged", "unprivileged"), groups)
        if not np.isin(protected, members).any()
    ]


def warned(call):
    """The call's result and the messages of the InputWarnings it gave."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = call()
    assert all(w.category is InputWarning for w in caught), [str(w.message) for w in caught]
    return result, [str(w.message) for w in caught]


def random_outcomes(seed, size=None):
    rng = np.random.default_rng(seed)
    size = size if size is not None else int(rng.integers(0, 400))
    pred = rng.integers(0, 3, size)
    label = np.where(rng.random(size) < 0.7, pred, rng.integers(0, 3, size))
    protected = rng.choice(["f", "m", "x"], size=size)
    return pred, label, protected


@pytest.mark.parametrize("seed", range(12))
@pytest.mark.parametrize("metric", COUNTED, ids=lambda m: m.__name__)
def test_metrics_equal_their_definitions(metric, seed):
    pred, label, _ = random_outcomes(seed, size=[0, 1, 5, 300][seed % 4])
    value, messages = warned(lambda: metric(pred=pred, label=label, positive_outcome_label=1, negative_outcome_label=0))
    expected = reference_value(metric, pred, label, 1, 0)
    assert value[metric.__name__] == pytest.approx(expected, nan_ok=True)
    assert messages == outcome_warnings(metric, pred, label, 1, 0)


def group_reference(metric, pred, label, protected, group, positive, negative):
    mask = np.isin(protected, group)
    return reference_value(metric, pred[mask], label[mask], positive, negative)


@pytest.mark.parametrize("seed", range(8))
@pytest.mark.parametrize("metric", COUNTED, ids=lambda m: m.__name__)
def test_group_comparisons_equal_per_group_definitions(metric, seed):
    pred, label, protected = random_outcomes(seed, size=[3, 50, 400, 300_000][seed % 4])
    privileged, unprivileged = (["m", "x"], "f") if seed % 2 else ("f", ["m"])
    arguments = dict(pred=pred, label=label, protected=protected, privileged=privileged,
                     unprivileged=unprivileged, positive_outcome_label=2, negative_outcome_label=0)
    side, messages = warned(lambda: metric_protected(metric, **arguments))
    expected_p = group_reference(metric, pred, label, protected, privileged, 2, 0)
    expected_u = group_reference(metric, pred, label, protected, unprivileged, 2, 0)
    assert side[metric.__name__][1] == pytest.approx(expected_p, nan_ok=True)
    assert side[metric.__name__][3] == pytest.approx(expected_u, nan_ok=True)
    difference, diff_messages = warned(lambda: metric_diff(metric=metric, **arguments))
    assert difference[metric.__name__] == pytest.approx(expected_p - expected_u, nan_ok=True)
    in_groups = np.isin(protected, privileged) | np.isin(protected, unprivileged)
    expected = group_warnings(protected, (privileged, unprivileged))
    expected += outcome_warnings(metric, pred[in_groups], label[in_groups], 2, 0)
    assert messages == diff_messages == expected


@pytest.mark.parametrize("metric", COUNTED, ids=lambda m: m.__name__)
def test_counted_and_called_group_values_agree(metric):
    # The same metric called group by group (through a wrapper, so that it is not
    # recognised as a built-in) gives the values computed from one pass of counts.
    pred, label, protected = random_outcomes(7, size=500)
    arguments = dict(pred=pd.Series(pred), label=list(label), protected=protected,
                     privileged="m", unprivileged=["f", "x"], positive_outcome_label=1,
                     negative_outcome_label=0)

    def called(**kwargs):
        return {metric.__name__: metric(**kwargs)[metric.__name__]}

    called.__name__ = metric.__name__
    assert metric_protected(metric, **arguments) == metric_protected(called, **arguments)


@pytest.mark.parametrize(
    "pred, label, positive, negative",
    [
        (["yes", "no", "yes", None], ["yes", "yes", "no", None], "yes", "no"),
        (pd.Series(["yes", "no", "yes"], dtype="string"), ["yes", "yes", "no"], "yes", "no"),
        ([1.0, np.nan, 0.0, 1.0], [1, 0, 0, 1], 1, 0),
        ([True, False, True, True], [1, 0, 0, 1], True, 0.0),
        ([2, 1, 2, 2], [2.0, 1.0, 1.0, 2.0], 2.0, 1),
        (np.array([1, 0, 1], dtype=np.uint64), [1, 0, 0], 1, 0),
        (["1", "0", "1"], [1, 0, 1], 1, 0),
        (np.array([2**64 - 1, 2**64 - 2, 5], dtype=np.uint64), np.array([2**64 - 1] * 2 + [5], dtype=np.uint64),
         2**64 - 1, 5),
        ([2**64 - 1, 3, 2**53 + 1], [2**64 - 2, 3, 2**53], 3, 2**53),
    ],
    ids=["text with missing", "string series", "floats with NaN", "booleans", "ints and floats",
         "unsigned", "text against numbers", "uint64 beyond int64", "integers beyond doubles"],
)
def test_values_compare_by_equality_and_missing_values_equal_nothing(pred, label, positive, negative):
    def same(a, b):
        # Element-wise ==, where a missing value (None, NaN) equals nothing.
        return not pd.isna(a) and not pd.isna(b) and a == b

    # A row without a prediction is no prediction to score: it is left out, and said so.
    rows = [(p, q) for p, q in zip(pred, label) if not pd.isna(p)]
    missing = len(pred) - len(rows)
    said = [f"The predictions hold {missing} missing values in the {len(pred)} rows ({missing / len(pred):.1%}): the "
            f"metrics measure the {len(rows)} rows that have a prediction. Predict every row (or drop the rows "
            "without a prediction) to measure them all."] if missing else []
    kept_pred, kept_label = [p for p, _ in rows], [q for _, q in rows]

    def share(hits, of):
        return hits / of if of else math.nan

    expected = {
        "accuracy": round(share(sum(same(p, q) for p, q in rows), len(rows)), 2),
        "true_pos_rate": share(sum(same(p, q) and same(q, positive) for p, q in rows),
                               sum(same(q, positive) for _, q in rows)),
        "true_neg_rate": share(sum(same(p, q) and same(q, negative) for p, q in rows),
                               sum(same(q, negative) for _, q in rows)),
        "demographic_parity": share(sum(same(p, positive) for p, _ in rows), len(rows)),
    }
    for name in ("equal_odds_tpr", "equal_opportunity"):
        expected[name] = expected["true_pos_rate"]
    expected["equal_odds_tnr"] = expected["true_neg_rate"]
    for metric in COUNTED:
        value, messages = warned(lambda: metric(pred=pred, label=label, positive_outcome_label=positive,
                                                negative_outcome_label=negative))
        assert value[metric.__name__] == pytest.approx(expected[metric.__name__], nan_ok=True), metric.__name__
        assert messages == said + outcome_warnings(metric, kept_pred, kept_label, positive, negative, same), (
            metric.__name__)


@pytest.mark.parametrize(
    "call, value",
    [
        (lambda: true_pos_rate(pred=[1], label=[1]), math.nan),
        (lambda: true_neg_rate(pred=[1], label=[1]), math.nan),
        (lambda: demographic_parity(pred=[], positive_outcome_label=1), math.nan),
        (lambda: accuracy([], []), math.nan),
        (lambda: accuracy([1, 0, 1], [1, 1, 1]), 0.67),
        (lambda: accuracy([1] + [0] * 7, [1] * 8), 0.12),
        (lambda: accuracy([1] * 3 + [0] * 5, [1] * 8), 0.38),
        (lambda: true_pos_rate(pred=[1, 1, 0], label=[1, 1, 1], positive_outcome_label=1), 2 / 3),
    ],
)
def test_worked_metric_values(call, value):
    (result,) = call().values()
    assert result == pytest.approx(value, nan_ok=True, rel=0, abs=0)


def test_extra_keywords_change_nothing():
    arguments = dict(pred=[1, 0, 1, 1], label=[1, 0, 0, 1], positive_outcome_label=1,
                     negative_outcome_label=0)
    extra = dict(protected=[1, 2, 1, 2], privileged=1, unprivileged=2, data=np.zeros((4, 2)))
    for metric in COUNTED:
        assert metric(**arguments, **extra) == metric(**arguments)


def test_different_lengths_are_refused():
    with pytest.raises(ValueError, match="The 'pred' and 'label' arguments must have the same length. Got 3 and 2 values instead."):
        accuracy([1, 0, 1], [1, 0])


def test_metric_diff_is_nan_only_when_a_side_is_nan():
    protected = np.array([1, 1, 0, 0])
    arguments = dict(metric=true_pos_rate, protected=protected, privileged=1, unprivileged=0,
                     positive_outcome_label=1, negative_outcome_label=0)
    both_zero = metric_diff(pred=np.array([0, 0, 0, 0]), label=np.array([1, 1, 1, 1]), **arguments)
    assert both_zero == {"true_pos_rate": 0.0}
    no_positive = metric_diff(pred=np.array([1, 1, 1, 1]), label=np.array([1, 1, 0, 0]),
                              **arguments)
    assert math.isnan(no_positive["true_pos_rate"])


def test_rows_in_neither_group_are_left_out_and_overlaps_count_twice():
    pred = np.array([1, 0, 1, 1, 0])
    label = np.array([1, 1, 1, 0, 0])
    protected = np.array(["a", "b", "c", "d", "e"])
    result = metric_protected(accuracy, pred=pred, label=label, protected=protected,
                              privileged=["a", "b"], unprivileged=["b", "c"])
    assert result == {"accuracy": ("privileged", 0.5, "unprivileged", 0.5)}


def test_group_values_compare_with_their_own_types():
    # A text group value is no number: np.isin semantics, nothing coerced.
    pred, label = np.array([1, 0, 1]), np.array([1, 1, 1])
    with pytest.warns(InputWarning, match="The privileged value '1' never occurs"):
        result = metric_protected(accuracy, pred=pred, label=label, protected=np.array([1, 2, 1]),
                                  privileged="1", unprivileged=[2.0])
    assert math.isnan(result["accuracy"][1]) and result["accuracy"][3] == 0.0
    floats = np.array([0.5, np.nan, 0.5])
    with pytest.warns(InputWarning, match="The unprivileged value nan never occurs"):
        result = metric_protected(accuracy, pred=pred, label=label, protected=floats,
                                  privileged=0.5, unprivileged=np.nan)
    assert result["accuracy"][1] == 1.0 and math.isnan(result["accuracy"][3])


PROTECTED = np.array(["Male", "Female", "Male", "Female"])
GROUPS = dict(protected=PROTECTED, privileged="Male", unprivileged="Female")


@pytest.mark.parametrize(
    "call, value, messages",
    [
        (lambda: true_pos_rate(pred=[1, 1], label=[0, 0], positive_outcome_label=1), math.nan,
         ["The positive_outcome_label 1 never occurs in the 'label' values."]),
        (lambda: true_neg_rate(pred=["no"], label=["no"], negative_outcome_label=np.int64(0)), math.nan,
         ["The negative_outcome_label 0 never occurs in the 'label' values."]),
        (lambda: demographic_parity(pred=[">50K", "<=50K"], positive_outcome_label=1), 0.0,
         ["The positive_outcome_label 1 never occurs in the 'pred' values."]),
        (lambda: metric_diff(accuracy, [1, 0, 1, 1], [1, 1, 1, 0], PROTECTED, None, "male", "Female"), math.nan,
         ["The privileged value 'male' never occurs in the 'protected' values, so the privileged group has no "
          "rows and its metric is undefined."]),
        (lambda: metric_diff(equal_opportunity, [1, 0, 1, 1], [1, 0, 1, 0], positive_outcome_label=np.float64(2.5),
                             **GROUPS), math.nan,
         ["The positive_outcome_label 2.5 never occurs in the 'label' values."]),
        # Absent from one group only: a group may well hold no positive label.
        (lambda: metric_diff(equal_opportunity, [1, 0, 1, 1], [1, 0, 1, 0], positive_outcome_label=0, **GROUPS),
         math.nan, []),
    ],
    ids=["true positive rate", "true negative rate", "demographic parity", "group", "group rate",
         "one group's rate"],
)
def test_likely_mistakes_give_an_input_warning(call, value, messages):
    result, got = warned(call)
    assert list(result.values()) == [pytest.approx(value, nan_ok=True)]
    assert got == messages


def test_a_metric_named_by_text_is_refused():
    arguments = dict(pred=[1, 0], label=[1, 1], protected=[1, 0], privileged=1, unprivileged=0)
    with pytest.raises(TypeError, match=r"Got the text 'demographic_parity' instead\. Pass the function itself: "
                                        r"vaxo\.metrics\.demographic_parity\."):
        metric_diff("demographic_parity", **arguments)
    with pytest.raises(TypeError, match="The 'metric' argument must be a metric function. Got the text 'dp' instead.$"):
        metric_protected("dp", **arguments)
    with pytest.raises(TypeError, match="Got float64 0.5 instead"):
        metric_diff(np.float64(0.5), **arguments)


def test_uint64_groups_compare_as_integers():
    pred, label = np.array([1, 0, 1, 1]), np.array([1, 1, 1, 0])
    protected = np.array([2**64 - 1, 2**64 - 2, 2**64 - 1, 2**64 - 2], dtype=np.uint64)
    result = metric_protected(accuracy, pred=pred, label=label, protected=protected,
                              privileged=2**64 - 1, unprivileged=[2**64 - 2])
    assert result == {"accuracy": ("privileged", 1.0, "unprivileged", 0.0)}


def test_metric_diff_handler_replaces_the_computation():
    calls = []

    @proxy_calculation_for_type("metric_diff", pd.DataFrame)
    def handler(*args, **kwargs):
        calls.append((args, kwargs))
        return 42

    data = pd.DataFrame({"a": [1, 2]})
    result = metric_diff(accuracy, [1, 0], [1, 1], [1, 0], data, 1, 0, 1, 0, "extra", depth=3)
    assert result == {"accuracy": 42}
    args, kwargs = calls[0]
    assert args == ("extra",)
    assert kwargs["metric"] is accuracy and kwargs["data"] is data and kwargs["depth"] == 3
    # Not consulted for the counterfactual metric.
    assert math.isnan(metric_diff(individual_fairness_cf, data=data)["individual_fairness_cf"])


def test_metric_handler_is_used_per_group():
    seen = []

    @proxy_calculation_for_type("true_pos_rate", np.ndarray)
    def rate(pred, label, positive_outcome_label, **kwargs):
        seen.append(len(pred))
        return float(len(pred))

    result = metric_diff(metric=equal_odds_tpr, pred=np.array([1, 0, 1]), label=np.array([1, 1, 1]),
                         protected=np.array([1, 1, 0]), privileged=1, unprivileged=0,
                         positive_outcome_label=1, negative_outcome_label=0)
    assert result == {"equal_odds_tpr": 1.0}
    assert seen == [2, 1]


def test_metric_handlers_get_the_metrics_arguments():
    calls = []

    @proxy_calculation_for_type("accuracy", list)
    def by_pred(**kwargs):
        calls.append(kwargs)
        return "from list handler"

    @proxy_calculation_for_type("accuracy", pd.DataFrame)
    def by_data(**kwargs):
        return "from frame handler"

    assert accuracy(pred=[1], label=[1], extra=5) == {"accuracy": "from list handler"}
    assert calls == [{"pred": [1], "label": [1], "extra": 5}]
    assert accuracy(pred=[1], label=[1], data=pd.DataFrame()) == {"accuracy": "from frame handler"}
    assert accuracy(pred=np.array([1]), label=[1]) == {"accuracy": 1.0}


@pytest.mark.parametrize("convert", [np.array, list, pd.Series], ids=["ndarray", "list", "series"])
def test_predictions_changed_counts(convert):
    result = predictions_changed(convert([1, 1, 1, 0, 0, 0, 1, 0]), convert([0, 0, 0, 1, 1, 0, 1, 0]),
                                 1, 0)
    assert result == {"pos_outcome_changed": 3, "neg_outcome_changed": 2, "all_outcome_changed": 5,
                      "count_all_pos_changed": -1, "count_all_neg_changed": 1}
    assert all(type(count) is int for count in result.values())
    same = predictions_changed(convert([1, 0, 2]), convert([1, 0, 2]), 1, 0)
    assert set(same.values()) == {0}


def test_outcome_counts_kernel_counts_each_group_flagged():
    pred = np.array([1, 0, 1, 1], dtype=np.int64)
    label = np.array([1, 1, 0, 1], dtype=np.int64)
    flags = np.array([1, 3, 2, 0], dtype=np.uint8)
    counts = _native.outcome_counts_int(pred, label, flags, 2, 1, 0)
    assert counts.tolist() == [[2, 1, 2, 1, 0, 0, 1, 1, 1, 0], [2, 0, 1, 0, 1, 0, 1, 1, 1, 1]]
    # The bindings name the columns.
    column = _native.OutcomeCount
    assert counts.shape[1] == len(column)
    assert (counts[1, column.LABEL_NEGATIVE], counts[1, column.NEGATIVE_TO_POSITIVE]) == (1, 1)
    with pytest.raises(TypeError):
        _native.outcome_counts_int(pred.astype(float), label, None, 1, 1, 0)


def fairness_rows(size, seed=0):
    rng = np.random.default_rng(seed)
    return rng.normal(size=(size, 3)), rng.integers(0, 2, size), rng.integers(1, 3, size)


def test_fairness_needs_ten_rows():
    data, pred, protected = fairness_rows(9)
    assert math.isnan(individual_fairness(data=data, pred=pred)["individual_fairness"])
    cf = individual_fairness_cf(pred=pred, data=data, protected=protected, privileged=1,
                                unprivileged=2, positive_outcome_label=1, negative_outcome_label=0)
    assert math.isnan(cf["individual_fairness_cf"])


def test_ten_rows_are_each_others_neighbours():
    # With ten rows every row has all ten as neighbours, so only the first five count.
    data = np.arange(10.0).reshape(10, 1)
    pred = np.array([1, 1, 1, 0, 0, 0, 0, 0, 0, 0])
    # Row i's five nearest rows, by hand: 0-4, 0-4, 0-4, 1-5, 2-6, 3-7, 4-8, 5-9, 5-9, 5-9.
    window_means = [3 / 5] * 3 + [2 / 5, 1 / 5] + [0] * 5
    consistency = np.abs(pred - np.array(window_means))
    expected = round(float(1 - consistency.mean()), 2)
    assert individual_fairness(data=data, pred=pred) == {"individual_fairness": expected}
    assert individual_fairness(data=data, pred=np.ones(10)) == {"individual_fairness": 1.0}


def test_counterfactual_fairness_without_candidates_is_nan():
    data, pred, protected = fairness_rows(30)
    kwargs = dict(data=data, protected=protected, privileged=1, unprivileged=2,
                  positive_outcome_label=1, negative_outcome_label=0)
    assert math.isnan(individual_fairness_cf(pred=np.ones(30), **kwargs)["individual_fairness_cf"])
    # No privileged row is predicted positive: no candidate finds a counterfactual.
    no_positive = np.where(protected == 1, 0, pred)
    assert individual_fairness_cf(pred=no_positive, **kwargs) == {"individual_fairness_cf": 0.0}


def test_registries_and_labels_after_loading():
    assert [m.__name__ for m in ACCURACY_METRICS] == ["accuracy", "true_pos_rate", "true_neg_rate"]
    assert [m.__name__ for m in BIAS_METRICS] == [
        "demographic_parity", "equal_odds_tpr", "equal_odds_tnr", "equal_opportunity",
        "individual_fairness",
    ]
    assert ACCURACY_METRICS[0] is accuracy
    assert list(METRIC_LABELS) == ["accuracy", "true_pos_rate", "true_neg_rate",
                                   "demographic_parity", "equal_odds_tpr", "equal_odds_tnr",
                                   "equal_opportunity"]


def test_reset_metric_lists_cuts_back_to_the_loaded_metrics():
    @custom_metric
    def share(pred=None, **kwargs):
        return 1.0

    accuracy_metric(share)
    accuracy_metric(share)
    bias_metric(share)
    assert ACCURACY_METRICS[-2:] == [share, share] and BIAS_METRICS[-1] is share
    reset_metric_lists()
    assert (len(ACCURACY_METRICS), len(BIAS_METRICS)) == (3, 5)
    reset_metric_lists()
    assert (len(ACCURACY_METRICS), len(BIAS_METRICS)) == (3, 5)
