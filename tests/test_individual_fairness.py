"""individual_fairness: the compiled metric against its definition through scikit-learn and NumPy,
the trees' compiled search of it against the written-out search, and data it cannot be computed on."""
import uuid
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.preprocessing import StandardScaler

import vaxo
from tests.reference import trees as reference
from tests.reference.neighbours import nearest_rows
from tests.test_frame_tree_kinds import assert_same_tree, kinds, scenario, settings
from vaxo import BiasDatasetBuilder, InputWarning, _native, metrics
from vaxo.algorithms.metric_decision_tree import VaxoMetricDecisionTree
from vaxo.biasparams import BiasParams
from vaxo.drift_measures import _numpy_sum_block
from vaxo.metrics import individual_fairness, metric_diff


def unrounded(data, pred):
    """1 - the mean consistency, as the metric's definition computes it: scikit-learn's scaler of the
    values in float64 stored by column, the 5 nearest rows of each row by brute force (equal distances
    by row number), NumPy's means."""
    data, pred = np.asarray(data), np.asarray(pred)
    scaled = StandardScaler().fit_transform(np.asfortranarray(data, dtype=np.float64))
    nearest = nearest_rows(scaled, 5)
    return float(1 - np.mean(np.abs(pred - pred[nearest].mean(axis=1))))


def compiled(data, pred):
    """The compiled metric's unrounded value, from the operands the metric makes."""
    kind, table, pred = metrics._fairness_operands(data, pred)
    assert kind == "kernel"
    values, finite = _native.individual_fairness([table], [pred], _numpy_sum_block())
    assert finite[0]
    return float(values[0])


def features(kind, n, rng):
    """Feature tables in the forms and layouts that StandardScaler reads differently."""
    x = rng.normal(size=(n, 4)) * [1.0, 10.0, 1e-3, 1.0] + [0.0, 1e6, 5.0, 0.0]
    x[:, 3] = np.round(x[:, 3], 1)
    if kind == "rows":  # summed row after row
        return x
    if kind == "columns":  # stored by column: summed pairwise
        return np.asfortranarray(x)
    if kind == "one column":
        return x[:, :1].copy()
    if kind == "codes":  # many equal distances
        return rng.integers(0, 3, size=(n, 3))
    if kind == "copies":  # rows and their copies: distances of 0
        half = x[: n // 2]
        return np.vstack([half, half, x[: n - 2 * len(half)]])
    if kind == "constant":
        x[:, 1] = 7.25
        return x
    frame = pd.DataFrame(x, columns=["a", "b", "c", "d"])
    if kind == "frame":
        return frame.assign(b=np.round(frame["b"]).astype(np.int64))
    if kind == "booleans":
        return frame.assign(d=frame["d"] > 0)
    if kind == "objects":
        return np.asarray(frame.astype(object).assign(e=rng.integers(0, 5, n)))
    raise AssertionError(kind)


KINDS = ["rows", "columns", "one column", "codes", "copies", "constant", "frame", "booleans", "objects"]


def predictions(kind, n, rng):
    if kind == "labels":
        return rng.integers(0, 2, n)
    if kind == "scores":  # their sums depend on the order of the neighbours
        return rng.random(n)
    if kind == "booleans":
        return rng.random(n) < 0.4
    return np.round(rng.random(n), 1)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("pred_kind", ["labels", "scores", "booleans", "tenths"])
@pytest.mark.parametrize("n", [10, 11, 137, 2500])
def test_compiled_metric_equals_its_definition_bit_for_bit(kind, pred_kind, n):
    rng = np.random.default_rng(n)
    data, pred = features(kind, n, rng), predictions(pred_kind, n, rng)
    expected = unrounded(data, pred)
    assert compiled(data, pred) == expected
    assert individual_fairness(data=data, pred=pred) == {"individual_fairness": round(expected, 2)}


def test_object_predictions_take_the_python_path():
    rng = np.random.default_rng(3)
    data = rng.normal(size=(300, 3))
    pred = rng.random(300)
    assert metrics._fairness_operands(data, pred.astype(object))[0] == "python"
    expected = round(unrounded(data, pred), 2)
    assert individual_fairness(data=data, pred=pred.astype(object)) == {"individual_fairness": expected}


def _forms(x):
    """The same numbers in the layouts and types that scikit-learn's scaler sums differently."""
    wide = np.repeat(x, 2, axis=1)
    return {
        "rows": x, "columns": np.asfortranarray(x), "strided": wide[:, ::2], "stacked frame": pd.DataFrame(x),
        "frame of a dict": pd.DataFrame({j: x[:, j].copy() for j in range(x.shape[1])}),
        "frame of columns": pd.DataFrame(np.asfortranarray(x)),
    }


# Small tables of a few levels per column: many rows at equal distances, whose order the last bits
# of the standardised values decide (main gave other values for a third of them by their layout).
def _tied_table(seed):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(10, 40))
    x = np.column_stack([rng.integers(0, 3, n) * 0.1 + 7.3, rng.integers(0, 3, n) * 0.7 + 1.1,
                         rng.integers(0, 4, n) * 0.3])
    return x, rng.integers(0, 2, n)


@pytest.mark.parametrize("seeds", [range(0, 40), range(40, 80)])
def test_the_value_depends_on_the_numbers_alone(seeds):
    for seed in seeds:
        x, pred = _tied_table(seed)
        expected = round(unrounded(x, pred), 2)
        for form, data in _forms(x).items():
            assert individual_fairness(data=data, pred=pred)["individual_fairness"] == expected, (seed, form)
        narrow = x.astype(np.float32)  # float32 numbers, the same in float64 and as any scaler reads them
        expected = individual_fairness(data=narrow.astype(np.float64), pred=pred)["individual_fairness"]
        for form, data in {**_forms(narrow), "float32 predictions": narrow}.items():
            given = pred.astype(np.float32) if form == "float32 predictions" else pred
            assert individual_fairness(data=data, pred=given)["individual_fairness"] == expected, (seed, form)
        codes = (x * 10).round().astype(np.int64)
        assert (individual_fairness(data=codes, pred=pred)
                == individual_fairness(data=np.asfortranarray(codes.astype(np.float64)), pred=pred))


def test_group_differences_follow_the_numbers_alone():
    differences = set()
    for seed in range(20):
        x, pred = _tied_table(seed)
        x, pred = np.vstack([x, x[::-1] + 0.1]), np.concatenate([pred, pred[::-1]])
        protected = np.random.default_rng(seed).integers(0, 2, len(x))
        found = {form: metric_diff(individual_fairness, data=data, pred=pred, label=pred, protected=protected,
                                   privileged=[0], unprivileged=[1])["individual_fairness"]
                 for form, data in _forms(x).items()}
        assert len(set(found.values())) == 1, (seed, found)
        differences.add(found["rows"])
    assert len(differences) > 3  # groups of many values, not all NaN


def test_group_differences_equal_the_metric_of_each_group():
    rng = np.random.default_rng(5)
    data = pd.DataFrame({"a": rng.normal(size=600), "b": rng.integers(0, 4, 600)})
    pred, protected = rng.integers(0, 2, 600), rng.integers(0, 3, 600)
    found = metric_diff(individual_fairness, data=data, pred=pred, label=pred, protected=protected,
                        privileged=[0], unprivileged=[1, 2])
    privileged, unprivileged = protected == 0, protected > 0
    expected = (round(unrounded(data[privileged], pred[privileged]), 2)
                - round(unrounded(data[unprivileged], pred[unprivileged]), 2))
    assert found == {"individual_fairness": expected}


def test_row_sets_side_by_side_equal_each_alone():
    rng = np.random.default_rng(9)
    tables = [np.ascontiguousarray(features("rows", n, rng)) for n in rng.integers(10, 900, 24)]
    preds = [rng.random(len(t)) for t in tables]
    together, _ = _native.individual_fairness(tables, preds, 0)
    alone = [_native.individual_fairness([t], [p], 0)[0][0] for t, p in zip(tables, preds)]
    assert together.tolist() == alone


def test_standardised_values_that_overflow_are_refused_with_a_warning():
    data = np.column_stack([np.full(20, 1e308), np.arange(20.0)])
    data[::2, 0] = 1.7e308  # the column sum overflows
    with pytest.warns(InputWarning, match="not finite"):
        assert np.isnan(individual_fairness(data=data, pred=np.ones(20))["individual_fairness"])


# --- the trees' compiled search ------------------------------------------------------------------

FAIRNESS_CASES = [
    (False, {}),
    (True, {"privileged": [0], "unprivileged": [1, 2]}),
]


@pytest.mark.parametrize("name", ["continuous", "categorical", "constant"])
@pytest.mark.parametrize("case", FAIRNESS_CASES, ids=["metric", "difference"])
@pytest.mark.parametrize("scores", [False, True], ids=["labels", "scores"])
@pytest.mark.parametrize("maximize", [True, False])
def test_metric_tree_of_individual_fairness_equals_reference(name, case, scores, maximize):
    use_metric_diff, config = case
    x, categorical, continuous, rng = scenario(name, 4)
    predictions = rng.random(len(x)) if scores else (rng.random(len(x)) < 0.3 + 0.4 * (x["v"] > 2)).astype(int)
    y = pd.DataFrame({"t": (rng.random(len(x)) < 0.5).astype(int)})
    args = settings(name, maximize)
    protected = x["g"].to_numpy()
    tree = VaxoMetricDecisionTree(x, y, metric=individual_fairness, predictions=predictions,
                                  protected=protected, use_metric_diff=use_metric_diff,
                                  categorical=categorical, continuous=continuous,
                                  threshold=2.0 if maximize else -2.0, **args, **config)
    ref = reference.MetricReference(x, y, individual_fairness, predictions, protected, use_metric_diff,
                                    config, **kinds(x, categorical, continuous, args),
                                    threshold=tree.threshold)
    grown = assert_same_tree(tree, ref)
    assert len(grown.nodes) > 1


# --- data it cannot be computed on ----------------------------------------------------------------

BIAS = BiasParams("group", [1], [0], 1, 0)
TEXT_BIAS = BiasParams("group", [1], [0], "yes", "no")


def loan_frame(problem, n=300):
    """A frame of features, protected group, target and predictions with one kind of problem."""
    rng = np.random.default_rng(2)
    frame = pd.DataFrame({"age": np.round(rng.normal(40, 10, n)), "score": rng.normal(size=n),
                          "group": rng.integers(0, 2, n)})
    frame["y"] = (frame["score"] > 0).astype(int)
    frame["pred"] = (frame["score"] + rng.normal(size=n) > 0).astype(int)
    if problem == "text":
        frame["kind"] = rng.choice(["rent", "own", "mortgage"], n)
    elif problem == "category":
        frame["kind"] = pd.Categorical(rng.choice(["rent", "own", "mortgage"], n))
    elif problem == "missing":
        frame.loc[::7, "age"] = np.nan
    elif problem == "infinite":
        frame.loc[5, "score"] = np.inf
    elif problem == "text target":
        frame["y"] = np.where(frame["y"] == 1, "yes", "no")
        frame["pred"] = np.where(frame["pred"] == 1, "yes", "no")
    return frame


# problem, the words the warning must hold
PROBLEMS = [
    ("text", ["'kind'", "text"]),
    ("category", ["'kind'", "text"]),
    ("missing", ["'age'", "missing values"]),
    ("infinite", ["'score'", "infinite values"]),
    ("text target", ["'pred'", "text"]),
]


def assert_warned(caught, words):
    found = [str(w.message) for w in caught if issubclass(w.category, InputWarning)
             and "individual_fairness" in str(w.message)]
    assert found, "an InputWarning names the metric"
    assert all(word in found[0] for word in words), found[0]


@pytest.mark.parametrize("problem, words", PROBLEMS, ids=[p[0] for p in PROBLEMS])
def test_the_metric_on_data_it_cannot_compute_is_nan_with_a_warning(problem, words):
    frame = loan_frame(problem)
    data = frame.drop(columns=["group", "y", "pred"])
    with pytest.warns(InputWarning) as caught:
        value = individual_fairness(data=data, pred=frame["pred"])["individual_fairness"]
        difference = metric_diff(individual_fairness, data=data, pred=frame["pred"], label=frame["y"],
                                 protected=frame["group"], privileged=[1], unprivileged=[0])
    assert np.isnan(value) and np.isnan(difference["individual_fairness"])
    assert_warned(caught, words)


def loan_snapshot(problem):
    frame = loan_frame(problem)
    params = TEXT_BIAS if problem == "text target" else BIAS
    categorical = ["kind"] if "kind" in frame else []
    dataset = BiasDatasetBuilder.dataset(frame, label="y", prediction="pred", bias_params=params,
                                         cat_col=categorical, cont_col=["age", "score"])
    project = vaxo.projects.open(f"Fairness {uuid.uuid4()}")
    return project.snapshots.create(name="loans", dataset=dataset, model=None, bias_params=params)


# Infinite feature values already stop the making of the snapshot (its histograms), before any scan.
SCANNED = [case for case in PROBLEMS if case[0] != "infinite"]


_ROWS = np.random.default_rng(5).normal(size=(20, 3))
_PREDICTIONS = (_ROWS[:, 0] > 0).astype(int)
_NO_ROWS = (r"^The 'data' argument of individual_fairness must be the rows of features that the predictions were made "
            r"from: a pandas DataFrame or a two-dimensional array\. Got {} instead\.$")
_NOT_PER_ROW = r"^The 'pred' and 'data' arguments must have the same length\. Got {} and 20 values instead\.$"


@pytest.mark.parametrize("data, pred, error, message", [
    (None, _PREDICTIONS, TypeError, _NO_ROWS.format("None")),
    (5, _PREDICTIONS, TypeError, _NO_ROWS.format("int 5")),
    (_ROWS[:, 0], _PREDICTIONS, ValueError, _NO_ROWS.format(r"ndarray of shape \(20,\)")),
    (_ROWS, _PREDICTIONS[:15], ValueError, _NOT_PER_ROW.format(15)),  # past ten rows: the neighbour search
    (pd.DataFrame(_ROWS), list(_PREDICTIONS[:5]), ValueError, _NOT_PER_ROW.format(5)),  # fewer than ten
    (_ROWS, np.append(_PREDICTIONS, 1), ValueError, _NOT_PER_ROW.format(21)),
    (_ROWS, None, TypeError, r"^The 'pred' argument of individual_fairness must hold one prediction per row of 'data'"),
    (_ROWS, 1, TypeError, r"^The 'pred' argument .* Got 1 instead\.$"),
], ids=["no data", "a number", "one column", "shorter predictions", "few shorter predictions", "longer predictions",
        "no predictions", "one prediction"])
def test_data_that_are_no_rows_and_predictions_not_one_per_row_are_refused(data, pred, error, message):
    with pytest.raises(error, match=message):
        individual_fairness(data=data, pred=pred)


@pytest.mark.parametrize("problem, words", SCANNED, ids=[p[0] for p in SCANNED])
@pytest.mark.parametrize("root_cause", [False, True], ids=["plain", "root-cause"])
def test_bias_scans_go_on_without_individual_fairness_with_a_warning(problem, words, root_cause):
    snapshot = loan_snapshot(problem)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        if root_cause:
            _, issues, aggregates = snapshot.scan_bias_metrics_rca()
        else:
            _, issues, aggregates = snapshot.scan_bias_metrics(None)
    assert_warned(caught, words)
    suffix = "_RCA_above_threshold" if root_cause else "_above_threshold"
    assert list(aggregates["name"]) == [m.__name__ + suffix for m in metrics.BIAS_METRICS]
    named = issues["name"] if len(issues) else pd.Series([], dtype=object)
    fairness = issues[named == "individual_fairness" + suffix] if len(issues) else issues
    if root_cause:  # a tree whose root has no value is not split
        assert fairness.empty
    else:  # a value that compares with no bound is reported as it is
        assert fairness["metric_value"].isna().all() and len(fairness) == 1


@pytest.mark.slow
@pytest.mark.parametrize("scores", [False, True], ids=["labels", "scores"])
def test_long_chains_of_sides_equal_reference(scores):
    # Many thresholds: the sides of a continuous column carry their rows' neighbours from one
    # threshold to the next, across columns of ties and of distinct values.
    rng = np.random.default_rng(11)
    n = 1500
    x = pd.DataFrame({"u": np.round(rng.normal(size=n), 1), "w": rng.exponential(size=n),
                      "k": rng.integers(0, 3, n), "g": rng.integers(0, 3, n)})
    predictions = rng.random(n) if scores else (rng.random(n) < 0.3 + 0.4 * (x["u"] > 0)).astype(int)
    y = pd.DataFrame({"t": (rng.random(n) < 0.5).astype(int)})
    args = dict(categorical=["k", "g"], continuous=["u", "w"], min_samples=15, max_depth=2, maximize=True)
    config = {"privileged": [0], "unprivileged": [1, 2]}
    tree = VaxoMetricDecisionTree(x, y, metric=individual_fairness, predictions=predictions,
                                  protected=x["g"].to_numpy(), use_metric_diff=True, threshold=2.0,
                                  **args, **config)
    ref = reference.MetricReference(x, y, individual_fairness, predictions, x["g"].to_numpy(), True,
                                    config, threshold=2.0, **args)
    assert len(assert_same_tree(tree, ref).nodes) > 1


@pytest.mark.parametrize("missing", [np.nan, None, pd.NA])
def test_rows_without_a_prediction_are_left_out_with_a_warning(missing):
    rng = np.random.default_rng(4)
    data = rng.normal(size=(40, 3))
    pred = rng.integers(0, 2, 40).astype(object)
    gaps = np.arange(40) % 4 == 0
    pred[gaps] = missing
    with pytest.warns(InputWarning, match=r"^The predictions hold 10 missing values in the 40 rows \(25\.0%\): the "
                                          "metrics measure the 30 rows that have a prediction"):
        value = individual_fairness(data=pd.DataFrame(data), pred=pred)["individual_fairness"]
    kept = pred[~gaps].astype(float)
    assert value == round(unrounded(data[~gaps], kept), 2)
