"""Clear errors for input of the wrong kind (arrays where frames are expected, texts where a
test needs numbers, one name where a list of names is expected, a dict where bias parameters are
expected, misspelt keywords) and messages that show values as people write them."""
import functools
import math
import re
import uuid
import warnings
from decimal import Decimal
from fractions import Fraction
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest
from scipy.stats import ks_2samp

import vaxo
from vaxo import BiasDatasetBuilder, InputWarning, SimpleDatasetBuilder, get_data_issues
from vaxo.biasparams import BiasParams
from vaxo.calculation_handlers import default_histogram_handler
from vaxo.conditions import PreparedFrame, quote_value
from vaxo.datasets.builders.simple_dataset_builder import DatasetError
from vaxo.datasets.utils import hash_pandas_df
from vaxo.db.events import add_global_handler
from vaxo.drift_measures import drift_measure, kolmogorov_smirnov
from vaxo.measures import pearsons
from vaxo.metrics import metric_diff
from vaxo.model import Model
from vaxo.pipelines.identify_rca_concept_drift_pipeline import IdentifyConceptDriftIssuesRCA
from vaxo._validation import InputWarning

ARRAY = np.arange(12).reshape(4, 3)
FRAME = pd.DataFrame(ARRAY, columns=["a", "b", "target"])
BIAS = BiasParams(protected="a", privileged=[0], unprivileged=[3], positive_outcome_label=1, negative_outcome_label=0)


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda: SimpleDatasetBuilder.dataset(ARRAY), "features"),
        (lambda: SimpleDatasetBuilder.dataset(FRAME, target=ARRAY[:, 0]), "target"),
        (lambda: SimpleDatasetBuilder.datasets(training_features=ARRAY), "training_features"),
        (lambda: SimpleDatasetBuilder.from_dataframe(ARRAY), "x"),
        (lambda: SimpleDatasetBuilder.from_split_dataframes(FRAME, ARRAY), "validation"),
        (lambda: BiasDatasetBuilder.dataset(ARRAY, bias_params=BIAS), "features"),
        (lambda: BiasDatasetBuilder.datasets(FRAME, None, ARRAY, bias_params=BIAS), "validation_features"),
        (lambda: BiasDatasetBuilder.from_dataframe(ARRAY, protected_feature="a"), "x"),
        (lambda: BiasDatasetBuilder.from_split_dataframes(testing=ARRAY, protected_feature="a"), "testing"),
        (lambda: get_data_issues(FRAME, ARRAY), "comparison_dataset"),
        (lambda: hash_pandas_df(ARRAY), "df"),
        (lambda: PreparedFrame(ARRAY), "frame"),
    ],
)
def test_an_array_where_a_frame_is_expected_is_refused(call, name):
    with pytest.raises(TypeError, match=rf"The '{name}' argument must be a pandas DataFrame( or Series)?\. Got ndarray "
                                        r"instead\. Wrap an array as pandas\.DataFrame\(array, columns=names\)\."):
        call()


@pytest.mark.parametrize(
    "expected, new, name, shown, outcome",
    [
        (["b", "a"], [1.0, 2.0], "expected_dist", "'b'", "scipy"),
        ([1.0, 2.0], np.array(["x", "y"]), "new_dist", "'x'", "scipy"),
        (["b", "a", "c"], ["c", "c"], "expected_dist", "'b'", "scipy"),
        (pd.Series([1.0, "z"], dtype=object), [1.0], "expected_dist", "'z'", ([0, 1], [0])),
        (pd.Series([1.0, "z", None], dtype=object), [1.0], "expected_dist", "'z'", ([0, 1], [0])),
        (pd.Series(["p", None], dtype="string"), ["q"], "expected_dist", "'p'", "present"),
        (pd.Series(["p", "q", None], dtype="str"), ["p", "q"], "expected_dist", "'p'", "present"),
        (pd.Series([None, None], dtype=object), ["p", "q"], "new_dist", "'p'", "nan"),
        (np.array([2002, "other", 1001], dtype=object), np.array(["other", 10], dtype=object), "expected_dist",
         "'other'", ([2, 3, 1], [3, 0])),
    ],
    ids=["list", "text array", "texts only", "mixed objects", "mixed with a missing value", "string series",
         "str series", "no value left", "mixed codes"],
)
def test_kolmogorov_smirnov_of_texts_warns(expected, new, name, shown, outcome):
    with pytest.warns(InputWarning, match=rf"The '{name}' values hold texts such as {shown}: the Kolmogorov-Smirnov "
                                          rf"test orders them alphabetically"):
        if outcome == "scipy":
            assert kolmogorov_smirnov(expected, new).value == ks_2samp(expected, new).pvalue
        elif outcome == "present":  # missing values are left out of the test
            present = np.asarray(expected.dropna(), dtype=object)
            assert kolmogorov_smirnov(expected, new).value == ks_2samp(present, np.asarray(new, dtype=object)).pvalue
        elif outcome == "nan":  # a sample without a value left has no answer
            assert np.isnan(kolmogorov_smirnov(expected, new).value)
        else:  # labels that SciPy cannot order among themselves: tested on their ranks, ordered by their texts
            assert kolmogorov_smirnov(expected, new).value == ks_2samp(*outcome).pvalue


@pytest.mark.parametrize("convert", [list, np.array, pd.Series], ids=["list", "ndarray", "series"])
def test_kolmogorov_smirnov_of_numbers_is_scipys_p_value(convert):
    rng = np.random.default_rng(3)
    expected, new = rng.normal(size=200), rng.normal(0.3, size=150)
    result = kolmogorov_smirnov(convert(expected), convert(new))
    assert result.value == ks_2samp(expected, new).pvalue


@pytest.mark.parametrize(
    "call, error, shown",
    [
        (lambda: default_histogram_handler([1.0], [2.0], number_of_bins=np.float64(2.5)), ValueError, "Got 2.5 instead."),
        (lambda: quote_value(np.array([np.int64(3)])), TypeError, "Got ndarray [3] instead."),
        (lambda: metric_diff(np.float32(0.5), pred=[1], label=[1], protected=[1]), TypeError, "Got float32 0.5 instead."),
    ],
)
def test_messages_show_numpy_values_as_plain_numbers(call, error, shown):
    with pytest.raises(error) as raised:
        call()
    assert str(raised.value).endswith(shown) and "np." not in str(raised.value)


# --- features and target that do not go row for row -----------------------------------------------

LOANS = pd.DataFrame({"income": np.arange(100.0), "age": np.arange(100) % 50 + 18, "gender": np.arange(100) % 2,
                      "approved": (np.arange(100) % 3 == 0).astype(int)})
LOAN_FEATURES, LOAN_TARGET = LOANS.drop(columns="approved"), LOANS["approved"]
LOAN_BIAS = BiasParams("gender", 1, 0, 1, 0)


def _whole_data_builder(target=LOAN_TARGET, prediction=None):
    builder = (SimpleDatasetBuilder().add_feature_names(list(LOAN_FEATURES.columns)).add_feature_data(LOAN_FEATURES)
               .add_target_name("approved").add_target_data(target).add_train_test_valid_splits((0.6, 0.2, 0.2)))
    builder.add_categorical_features(["gender"])
    if prediction is not None:
        builder.add_prediction_name("predicted").add_prediction_data(prediction)
    return builder


@pytest.mark.parametrize(
    "build, message",
    [
        (lambda: SimpleDatasetBuilder.dataset(LOAN_FEATURES.reset_index(drop=True), LOAN_TARGET.set_axis(range(50, 150)),
                                              label="approved"),
         "same row labels, in the same order.* The first that differs is at row 0: 0 in the features and 50 in the "
         r"target\. Give the target the features' labels"),
        (lambda: SimpleDatasetBuilder.dataset(LOAN_FEATURES, LOAN_TARGET.iloc[::-1], label="approved"),
         "The first that differs is at row 0: 0 in the features and 99 in the target"),
        (lambda: SimpleDatasetBuilder.dataset(LOAN_FEATURES.set_axis([*range(99), np.nan]),
                                              LOAN_TARGET.set_axis([*range(98), np.nan, 99]), label="approved"),
         "The first that differs is at row 98: 98.0 in the features and nan in the target"),
        (lambda: SimpleDatasetBuilder.dataset(LOAN_FEATURES, LOAN_TARGET.iloc[:80], label="approved"),
         "must hold the same rows. Got 100 rows of features and 80 rows of target instead"),
        (lambda: BiasDatasetBuilder.dataset(LOAN_FEATURES.iloc[:60], LOANS[["approved"]], label="approved",
                                            bias_params=LOAN_BIAS),
         "Got 60 rows of features and 100 rows of target instead"),
        (lambda: SimpleDatasetBuilder.datasets(training_features=LOAN_FEATURES.iloc[:60],
                                               training_target=LOAN_TARGET.iloc[:60].set_axis(range(1, 61)),
                                               validation_features=LOAN_FEATURES.iloc[60:],
                                               validation_target=LOAN_TARGET.iloc[60:], label="approved"),
         "'training_features' and 'training_target' arguments must have the same row labels"),
        (lambda: BiasDatasetBuilder.datasets(training_features=LOAN_FEATURES.iloc[:60],
                                             training_target=LOAN_TARGET.iloc[:60],
                                             validation_features=LOAN_FEATURES.iloc[60:],
                                             validation_target=LOAN_TARGET.iloc[50:], label="approved",
                                             bias_params=LOAN_BIAS),
         "'validation_features' and 'validation_target' arguments must hold the same rows. Got 40 rows of "
         "features and 50 rows of target"),
        (lambda: _whole_data_builder(target=LOAN_TARGET.iloc[:90]).build(),
         "The whole data's target must have one row per row of its features: got 100 rows of features and 90 rows "
         "of target"),
        (lambda: _whole_data_builder(prediction=pd.concat([LOAN_TARGET, LOAN_TARGET])).build(),
         "got 100 rows of features and 200 rows of predictions"),
    ],
    ids=["relabelled target", "reordered target", "labels holding NaN", "shorter target", "longer target",
         "relabelled training part", "longer validation part", "shorter whole target", "longer whole predictions"],
)
def test_features_and_target_that_do_not_go_row_for_row_are_refused(build, message):
    with pytest.raises(ValueError, match=message):
        build()


def test_features_and_target_with_the_same_labels_are_joined_row_for_row():
    labels = [*range(99, 0, -1), np.nan]  # shuffled, and one missing label
    dataset = SimpleDatasetBuilder.dataset(LOAN_FEATURES.set_axis(labels), LOAN_TARGET.set_axis(labels),
                                           label="approved")
    assert dataset.number_of_samples == 100
    approved_by_income = LOANS.set_index("income")["approved"]
    pairs = pd.concat([dataset.features_training, dataset.features_validation])["income"]
    targets = pd.concat([dataset.target_training, dataset.target_validation])
    assert approved_by_income[pairs].tolist() == targets.tolist()


def test_a_target_with_missing_values_is_warned_of_with_their_count():
    target = LOAN_TARGET.astype(float).where(LOAN_TARGET.index % 10 != 0)
    with pytest.warns(InputWarning, match=r"The target 'approved' holds 10 missing values \(in 100 rows\): metrics "
                                          "such as accuracy count their rows as wrong predictions") as warned:
        SimpleDatasetBuilder.dataset(LOAN_FEATURES, target, label="approved")
    assert len(warned.list) == 1 and warned.list[0].filename == __file__


# --- bias parameters that cannot tell two groups or two outcomes apart ---------------------------------


@pytest.mark.parametrize(
    "values, message",
    [
        (("gender", 1, 1, 1, 0), "privileged and unprivileged values must name two different groups of the "
                                 "protected attribute 'gender', but 1 is both"),
        (("gender", "M", "M", "yes", "no"), "but 'M' is both"),
        (("gender", [1, 2], [2, 3], 1, 0), r"but 2 is both. Got privileged \[1, 2\] and unprivileged \[2, 3\]"),
        (("gender", np.array(["a", "b"]), ("b",), 1, 0), "but 'b' is both"),
        (("gender", 1, 0, "yes", "yes"), "positive and negative outcome labels must differ.* Got 'yes' for both"),
        (("gender", 1, 0, 1, 1.0), "Got 1 for both"),
    ],
)
def test_bias_parameters_that_name_one_group_or_one_outcome_twice_are_refused(values, message):
    with pytest.raises(ValueError, match=message):
        BiasParams(*values)


@pytest.mark.parametrize("values", [("gender", None, None, 1, 0), ("gender", 1, None, None, None),
                                    (None, None, None, None, None), ("gender", "1", 1, True, False),
                                    ("gender", 1, 0, np.int64(1), np.int64(0)), ("gender", 1, 0, (1, "a"), (0, "a"))])
def test_bias_parameters_not_given_or_of_different_kinds_are_accepted(values):
    assert BiasParams(*values).protected == values[0]


@pytest.mark.parametrize("field", ["positive_outcome_label", "negative_outcome_label"])
@pytest.mark.parametrize("label, error, message", [
    (math.nan, ValueError, "not a missing value, which equals no label.* Got nan"),
    (pd.NaT, ValueError, "not a missing value.* Got NaT"),
    (np.datetime64("NaT"), ValueError, "not a missing value"),
    ([1, 0], TypeError, r"must be one label of the target, such as 1 or 'yes'. Got list \[1, 0\] instead"),
    (np.array([1]), TypeError, "must be one label of the target"),
])
def test_outcome_labels_that_equal_no_single_label_are_refused(field, label, error, message):
    labels = {"positive_outcome_label": 1, "negative_outcome_label": 0, field: label}
    with pytest.raises(error, match=f"^The '{field}' value of the bias parameters .*{message}"):
        BiasParams("gender", 1, 0, **labels)


def test_bias_parameters_changed_into_one_group_are_refused_by_the_scans():
    from .test_scan_input import dataset_of, loan_frame, snapshot_of

    snapshot = snapshot_of(dataset_of(loan_frame()))
    snapshot.bias_params.unprivileged = 1
    with pytest.raises(ValueError, match="but 1 is both"):
        snapshot.scan_bias_metrics(None)
    assert snapshot.get_all_scans() == []


# The forms a group of protected values may take besides a list, each made from the list of its values.
GROUP_FORMS = {
    "range": lambda values: range(values[0], values[-1] + 1),
    "mapping keys": lambda values: dict.fromkeys(values).keys(),
    "mapping": dict.fromkeys,
    "Categorical": pd.Categorical,
    "set": set,
    "iterator": iter,
}


@pytest.mark.parametrize("form", GROUP_FORMS.values(), ids=GROUP_FORMS.keys())
def test_groups_given_as_any_list_like_are_the_groups_of_their_values(form):
    from vaxo.algorithms.bias_decision_trees import group_masks
    from .test_scan_input import dataset_of, loan_frame, snapshot_of

    params = BiasParams("purpose", form([1, 2]), form([0]), 1, 0)
    assert (params.privileged, params.unprivileged) == ([1, 2], [0])
    frame = loan_frame()
    assert [mask.tolist() for mask in group_masks(frame["purpose"].to_numpy(), params)] == [
        frame["purpose"].isin([1, 2]).tolist(), (frame["purpose"] == 0).tolist()]
    outcomes = dict(pred=(frame["income"] > 55).astype(int), label=frame["approved"], protected=frame["purpose"],
                    positive_outcome_label=1, negative_outcome_label=0)
    listed = metric_diff(metric=vaxo.metrics.equal_opportunity, privileged=[1, 2], unprivileged=[0], **outcomes)
    given = metric_diff(metric=vaxo.metrics.equal_opportunity, privileged=form([1, 2]), unprivileged=form([0]),
                        **outcomes)
    assert given == listed and not math.isnan(listed["equal_opportunity"])
    thresholds = {"equal_opportunity": (0.0, 0.0), "demographic_parity": (0.0, 0.0)}  # any difference an issue
    with warnings.catch_warnings():
        warnings.simplefilter("error", InputWarning)  # a group of values that all occur: no warning
        _, issues, _ = snapshot_of(dataset_of(frame, params), params=params).scan_bias_metrics(thresholds)
    listed_params = BiasParams("purpose", [1, 2], [0], 1, 0)
    expected = snapshot_of(dataset_of(frame, listed_params), params=listed_params).scan_bias_metrics(thresholds)[1]
    assert len(expected) == 2 and expected["metric_value"].notna().all()
    pd.testing.assert_frame_equal(issues, expected)


# --- arguments that were accepted without meaning ----------------------------------------------------


def _scans():
    from .test_scan_input import dataset_of, loan_frame, snapshot_of

    dataset = dataset_of(loan_frame())
    return snapshot_of(dataset, comparison=dataset)


SEGMENT_SIZE = r"The 'minimum_segment_size' argument must be a number of rows of at least 0, or None for the scan's " \
               r"default\. Got {} instead\."
GROUP_COUNT = r"The 'nr_groups' argument must be a whole number of at least 1 \(clusters\)\. Got {} instead\."


@pytest.mark.parametrize(
    "scan, arguments, error, message",
    [
        ("scan_accuracy_metrics_rca", {"minimum_segment_size": float("nan")}, ValueError, SEGMENT_SIZE.format("nan")),
        ("scan_bias_metrics_rca", {"minimum_segment_size": -1}, ValueError, SEGMENT_SIZE.format("-1")),
        ("scan_drift_metrics_rca", {"minimum_segment_size": float("inf")}, ValueError, SEGMENT_SIZE.format("inf")),
        ("scan_target_drift_metrics_rca", {"minimum_segment_size": True}, ValueError, SEGMENT_SIZE.format("True")),
        ("scan_concept_drift_metrics_rca", {"minimum_segment_size": "20"}, ValueError, SEGMENT_SIZE.format("'20'")),
        ("scan_bias_sources", {"minimum_segment_size": np.float64("nan")}, ValueError, SEGMENT_SIZE.format("nan")),
        ("scan_target_leakage", {"minimum_segment_size": -0.5}, ValueError, SEGMENT_SIZE.format("-0.5")),
        ("scan_demographic_leakage", {"minimum_segment_size": float("nan")}, ValueError, SEGMENT_SIZE.format("nan")),
        ("scan_bias_sources", {"nr_groups": -1}, ValueError, GROUP_COUNT.format("-1")),
        ("scan_bias_sources", {"nr_groups": 0}, ValueError, GROUP_COUNT.format("0")),
        ("scan_bias_sources", {"nr_groups": 2.5}, ValueError, GROUP_COUNT.format("2.5")),
        ("scan_bias_sources", {"nr_groups": Decimal("2.5")}, ValueError, GROUP_COUNT.format(r"Decimal\('2\.5'\)")),
        ("scan_bias_sources", {"nr_groups": True}, TypeError, GROUP_COUNT.format("True")),
    ],
)
def test_bad_scan_arguments_are_refused_before_the_scan_starts(scan, arguments, error, message):
    snapshot = _scans()
    with pytest.raises(error, match=message):
        getattr(snapshot, scan)(**arguments)
    assert snapshot.get_all_scans() == []


INTERVALS = pd.cut(pd.Series(np.arange(100) % 50 + 18), [0, 30, 50, 100])


@pytest.mark.parametrize(
    "column",
    [INTERVALS, INTERVALS.astype(object), pd.Series(pd.arrays.IntervalArray(INTERVALS.array.astype("interval")))],
    ids=["categories of intervals", "objects", "interval dtype"],
)
def test_columns_of_intervals_are_refused(column):
    frame = LOANS.assign(age_band=column)
    with pytest.raises(ValueError, match=r"The column 'age_band' holds intervals \(pandas.Interval\), which vaxo "
                                         "cannot compare or name in a condition"):
        SimpleDatasetBuilder.dataset(frame, label="approved")
    with pytest.raises(ValueError, match="The column 'age_band' holds intervals"):
        BiasDatasetBuilder.dataset(frame, label="approved", bias_params=LOAN_BIAS)


# --- arguments of the wrong shape and misspelt keywords ------------------------------------------------


def _name_list_refusal(name, value, held):
    return rf"The '{name}' argument must be a list of column names, such as \[{value}\]\. Got {held} instead\."


@pytest.mark.parametrize(
    "build, message",
    [
        (lambda: SimpleDatasetBuilder.dataset(LOANS, label="approved", cat_col="gender"),
         _name_list_refusal("cat_col", "'gender'", "the text 'gender'")),
        (lambda: SimpleDatasetBuilder.dataset(LOANS, label="approved", cont_col="income"),
         _name_list_refusal("cont_col", "'income'", "the text 'income'")),
        (lambda: BiasDatasetBuilder.dataset(LOANS, label="approved", date_col="age", bias_params=LOAN_BIAS),
         _name_list_refusal("date_col", "'age'", "the text 'age'")),
        (lambda: SimpleDatasetBuilder.datasets(training_features=LOANS, label="approved", id_col="age"),
         _name_list_refusal("id_col", "'age'", "the text 'age'")),
        (lambda: BiasDatasetBuilder.datasets(training_features=LOANS, label="approved", cat_col=7,
                                             bias_params=LOAN_BIAS),
         _name_list_refusal("cat_col", "7", "int 7")),
        (lambda: SimpleDatasetBuilder.from_dataframe(LOANS, target_feature="approved", cat_features="gender"),
         _name_list_refusal("cat_features", "'gender'", "the text 'gender'")),
        (lambda: BiasDatasetBuilder.from_dataframe(LOANS, target_feature="approved", protected_feature="gender",
                                                   date_features="age", convert_date_cols=True),
         _name_list_refusal("date_features", "'age'", "the text 'age'")),
        (lambda: BiasDatasetBuilder.from_split_dataframes(LOANS, target_feature="approved", protected_feature="gender",
                                                          cat_features="income"),
         _name_list_refusal("cat_features", "'income'", "the text 'income'")),
    ],
    ids=["cat_col", "cont_col", "date_col", "id_col", "one label", "from_dataframe", "bias from_dataframe",
         "bias from_split_dataframes"],
)
def test_a_list_of_names_given_as_one_name_is_refused(build, message):
    with pytest.raises(TypeError, match=message):
        build()


@pytest.mark.parametrize(
    "scan, arguments, name",
    [
        ("scan_drift_metrics", {"features": "income"}, "features"),
        ("scan_drift_metrics_rca", {"features": "income"}, "features"),
        ("scan_concept_drift_metrics_rca", {"features": "income"}, "features"),
        ("scan_accuracy_metrics_rca", {"rca_search_features": "income"}, "rca_search_features"),
        ("scan_bias_metrics_rca", {"rca_search_features": "income"}, "rca_search_features"),
    ],
)
def test_the_scans_refuse_a_list_of_features_given_as_one_name(scan, arguments, name):
    snapshot = _scans()
    with pytest.raises(TypeError, match=_name_list_refusal(name, "'income'", "the text 'income'")):
        getattr(snapshot, scan)(**arguments)
    assert snapshot.get_all_scans() == []


@pytest.mark.parametrize("names", [("income", "age"), np.array(["income", "age"]), pd.Index(["income", "age"])],
                         ids=["tuple", "array", "index"])
def test_lists_of_names_of_other_kinds_are_read_as_lists(names):
    dataset = BiasDatasetBuilder.dataset(LOANS, label="approved", cat_col=names, bias_params=LOAN_BIAS)
    assert sorted(dataset.categorical_features) == ["age", "income"]


@pytest.mark.parametrize(
    "build",
    [
        lambda: SimpleDatasetBuilder.dataset(LOANS, label="approved", cat_col=["regon", "gender", "incme"]),
        lambda: BiasDatasetBuilder.datasets(training_features=LOANS, label="approved", bias_params=LOAN_BIAS,
                                            cat_col=["regon", "incme"], remove_protected_from_features=False),
    ],
    ids=["whole frame", "split frames"],
)
def test_categorical_features_that_are_not_columns_are_named(build):
    with pytest.raises(DatasetError, match=r"^Categorical features specified that are not present in dataframe: "
                                           r"\['regon', 'incme'\]\.$"):
        build()


def _loan_parts():
    return LOANS.iloc[:60], LOANS.iloc[60:80], LOANS.iloc[80:]


# Every entry point of both builders, given the continuous names; the bias builders take "gender" as the
# protected attribute, which leaves the features.
CONTINUOUS_ENTRY_POINTS = {
    "dataset": lambda cont: SimpleDatasetBuilder.dataset(LOANS, label="approved", cont_col=cont),
    "datasets": lambda cont: SimpleDatasetBuilder.datasets(training_features=LOANS.iloc[:60],
                                                           validation_features=LOANS.iloc[60:], label="approved",
                                                           cont_col=cont),
    "from_dataframe": lambda cont: SimpleDatasetBuilder.from_dataframe(LOANS, target_feature="approved",
                                                                       cont_features=cont),
    "from_split_dataframes": lambda cont: SimpleDatasetBuilder.from_split_dataframes(
        *_loan_parts(), target_feature="approved", cont_features=cont),
    "from_nparray": lambda cont: SimpleDatasetBuilder.from_nparray(LOANS.to_numpy(), list(LOANS.columns),
                                                                   target_feature="approved", cont_features=cont),
    "from_split_nparrays": lambda cont: SimpleDatasetBuilder.from_split_nparrays(
        *(part.to_numpy() for part in _loan_parts()), list(LOANS.columns), target_feature="approved",
        cont_features=cont),
    "bias dataset": lambda cont: BiasDatasetBuilder.dataset(LOANS, label="approved", bias_params=LOAN_BIAS,
                                                            cont_col=cont),
    "bias datasets": lambda cont: BiasDatasetBuilder.datasets(training_features=LOANS.iloc[:60],
                                                              validation_features=LOANS.iloc[60:], label="approved",
                                                              bias_params=LOAN_BIAS, cont_col=cont),
    "bias from_dataframe": lambda cont: BiasDatasetBuilder.from_dataframe(
        LOANS, target_feature="approved", protected_feature="gender", cont_features=cont),
    "bias from_split_dataframes": lambda cont: BiasDatasetBuilder.from_split_dataframes(
        *_loan_parts(), target_feature="approved", protected_feature="gender", cont_features=cont),
    "bias from_nparray": lambda cont: BiasDatasetBuilder.from_nparray(
        LOANS.to_numpy(), list(LOANS.columns), target_feature="approved", protected_feature="gender",
        cont_features=cont),
    "bias from_split_nparrays": lambda cont: BiasDatasetBuilder.from_split_nparrays(
        *(part.to_numpy() for part in _loan_parts()), list(LOANS.columns), target_feature="approved",
        protected_feature="gender", cont_features=cont),
}


@pytest.mark.parametrize("build", CONTINUOUS_ENTRY_POINTS.values(), ids=CONTINUOUS_ENTRY_POINTS.keys())
def test_continuous_features_that_are_not_columns_are_named(build):
    # Taken alone, the continuous names make every other feature categorical: "income" would be counted per value.
    with pytest.raises(DatasetError, match=r"^Continuous features specified that are not present in dataframe: "
                                           r"\['incme'\]\.$"):
        build(["age", "incme"])


@pytest.mark.parametrize("build", CONTINUOUS_ENTRY_POINTS.values(), ids=CONTINUOUS_ENTRY_POINTS.keys())
def test_continuous_names_of_any_column_of_the_frame_are_taken(build):
    built = build(["income", "age", "gender", "approved"])  # the protected attribute and the target too
    assert "income" in built.continuous_features and "income" not in built.categorical_features


BIAS_PARAMS_AS_DICT = dict(protected="gender", privileged=1, unprivileged=0, positive_outcome_label=1,
                           negative_outcome_label=0)
NOT_BIAS_PARAMS = (r"The 'bias_params' argument must be a vaxo\.biasparams\.BiasParams, made as BiasParams\(protected="
                   r"\.\.\., privileged=\.\.\., unprivileged=\.\.\., positive_outcome_label=\.\.\., "
                   r"negative_outcome_label=\.\.\.\), or None\. Got dict instead\. A dict of those five entries "
                   r"becomes one as BiasParams\(\*\*values\)\.$")
NOT_A_WRAPPER = (r"The 'model' argument must be a vaxo model wrapper, such as "
                 r"vaxo\.model\.Model\(model_fitted=\.\.\.\) around a fitted model or "
                 r"vaxo\.model\.Model\(model_architecture=\.\.\.\) around one to fit, or None\. Got Pipeline instead\.$")


def _fitted_pipeline():
    from sklearn.linear_model import LogisticRegression
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import StandardScaler

    return make_pipeline(StandardScaler(), LogisticRegression()).fit(LOAN_FEATURES, LOAN_TARGET)


def _new_snapshot(**arguments):
    from .test_scan_input import RuleModel, dataset_of, loan_frame

    project = vaxo.projects.open(f"input {uuid.uuid4()}")
    arguments = {"model": Model(model_fitted=RuleModel()), **arguments}
    try:
        project.snapshots.create(name="loans", dataset=dataset_of(loan_frame()), **arguments)
    finally:
        assert project.snapshots.get_all() == []  # nothing was stored


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: BiasDatasetBuilder.dataset(LOANS, label="approved", bias_params=BIAS_PARAMS_AS_DICT), NOT_BIAS_PARAMS),
        (lambda: BiasDatasetBuilder.datasets(training_features=LOANS, label="approved",
                                             bias_params=BIAS_PARAMS_AS_DICT),
         NOT_BIAS_PARAMS),
        (lambda: BiasDatasetBuilder.bias_params(BIAS_PARAMS_AS_DICT), NOT_BIAS_PARAMS),
        (lambda: _new_snapshot(bias_params=BIAS_PARAMS_AS_DICT), NOT_BIAS_PARAMS),
        (lambda: _new_snapshot(model=_fitted_pipeline()), NOT_A_WRAPPER),
    ],
    ids=["dataset", "datasets", "bias_params", "snapshot", "snapshot of an unwrapped model"],
)
def test_objects_of_the_wrong_kind_are_refused_by_name(call, message):
    with pytest.raises(TypeError, match=message):
        call()


def test_bias_parameters_replaced_by_a_dict_are_refused_by_the_scans():
    snapshot = _scans()
    snapshot.bias_params = BIAS_PARAMS_AS_DICT
    with pytest.raises(TypeError, match=NOT_BIAS_PARAMS):
        snapshot.scan_bias_metrics(None)
    assert snapshot.get_all_scans() == []


def _entry_refusal(entry, shown_value):
    return (rf"The 'thresholds' entry '{entry}' must be a \(lower, upper\) interval of two numbers, such as "
            rf"\{{'{entry}': \(0\.8, 1\.0\)\}}\. Got {shown_value} instead\.")


@pytest.mark.parametrize(
    "scan, thresholds, error, message",
    [
        ("scan_accuracy_metrics", {"accuracy": 0.9}, TypeError, _entry_refusal("accuracy", "0.9")),
        ("scan_bias_metrics", {"demographic_parity": None}, TypeError, _entry_refusal("demographic_parity", "None")),
        ("scan_drift_metrics", {"psi": (0.0, 0.1, 0.2)}, ValueError, _entry_refusal("psi", r"\(0\.0, 0\.1, 0\.2\)")),
        ("scan_target_drift_metrics", {"psi": ["0", "0.2"]}, TypeError, _entry_refusal("psi", r"\['0', '0\.2'\]")),
        ("scan_concept_drift_metrics", {"kl_divergence": [0.1]}, ValueError,
         _entry_refusal("kl_divergence", r"\[0\.1\]")),
        ("scan_accuracy_metrics_rca", {"accuracy": 0.9}, TypeError, _entry_refusal("accuracy", "0.9")),
        ("scan_bias_metrics_rca", {"demographic_parity": "0.1"}, TypeError,
         _entry_refusal("demographic_parity", "'0.1'")),
        ("scan_drift_metrics_rca", {"psi": 0.2}, TypeError, _entry_refusal("psi", "0.2")),
        ("scan_target_drift_metrics_rca", {"psi": {"upper": 0.2}}, TypeError,
         _entry_refusal("psi", r"\{'upper': 0\.2\}")),
        ("scan_concept_drift_metrics_rca", {"kl_divergence": 0.2}, TypeError, _entry_refusal("kl_divergence", "0.2")),
        ("scan_accuracy_metrics", [0.5, 1.0], TypeError,
         r"The 'thresholds' argument must map each metric or measure name to its \(lower, upper\) interval, such as "
         r"\{'accuracy': \(0\.8, 1\.0\)\}\. Got list \[0\.5, 1\.0\] instead\."),
    ],
)
def test_thresholds_that_are_no_intervals_are_refused_before_the_scan_starts(scan, thresholds, error, message):
    snapshot = _scans()
    with pytest.raises(error, match=message):
        getattr(snapshot, scan)(thresholds=thresholds)
    assert snapshot.get_all_scans() == []


@pytest.mark.parametrize(
    "thresholds",
    [{"accuracy": (0.5, 1.0)}, {"accuracy": [0.5, 1]}, {"accuracy": np.array([0.5, 1.0])},
     {"accuracy": (np.float32(0.5), np.int64(1))}, {}],
    ids=["tuple", "list", "array", "NumPy numbers", "none named"],
)
def test_thresholds_of_two_numbers_are_taken(thresholds):
    _, _, summary = _scans().scan_accuracy_metrics(thresholds=thresholds, metric_filter=["accuracy"])
    assert [tuple(float(bound) for bound in interval) for interval in summary["threshold"]] == [(0.5, 1.0)]


def test_a_keyword_no_concept_drift_search_takes_is_refused():
    snapshot = _scans()
    with pytest.raises(TypeError, match=r"^Snapshot\.scan_concept_drift_metrics_rca\(\) got an unexpected keyword "
                                        r"argument 'feature'$"):
        snapshot.scan_concept_drift_metrics_rca(feature=["income"])
    assert snapshot.get_all_scans() == []
    with pytest.raises(TypeError, match=r"^IdentifyConceptDriftIssuesRCA\.__init__\(\) got an unexpected keyword "
                                        r"argument 'feature'$"):
        IdentifyConceptDriftIssuesRCA(base_dataset=snapshot.dataset, comparison_dataset=snapshot.dataset,
                                      feature=["income"])


def test_keywords_of_the_concept_drift_trees_are_taken():
    snapshot = _scans()
    segments, _, _ = snapshot.scan_concept_drift_metrics_rca(features=["income"], max_depth=1, number_of_bins=4,
                                                             concept_drift_measures=["kl_divergence"], name="shallow")
    assert len(snapshot.get_all_scans()) == 1
    assert not any(" and " in rule for rule in segments["raw_business_rule"] if rule)  # one split at most


@pytest.mark.parametrize("scan", ["scan_drift_metrics", "scan_drift_metrics_rca"])
def test_a_drift_feature_that_is_not_in_both_datasets_is_warned_of(scan):
    snapshot = _scans()
    with pytest.warns(InputWarning, match=r"The 'features' argument names 'incme', which is no feature that this scan "
                                          r"knows, so the entry is ignored\. The features it knows are: 'income', "
                                          r"'age', 'purpose', 'home', 'proxy'\.") as warned:
        found = getattr(snapshot, scan)(features=["income", "incme"], drift_measures=["psi"])
    assert [w.filename for w in warned if issubclass(w.category, InputWarning)] == [__file__]
    expected = getattr(snapshot, scan)(features=["income"], drift_measures=["psi"])
    for found_frame, expected_frame in zip(found, expected):
        pd.testing.assert_frame_equal(found_frame, expected_frame)


# --- argument mistakes refused by name before anything is stored ----------------------------------------


@pytest.fixture(scope="module")
def scene():
    """A snapshot of two loan datasets, and one of a dataset alone (the data-issue scan then checks it alone)."""
    from .test_scan_input import dataset_of, loan_frame, snapshot_of

    return (snapshot_of(dataset_of(loan_frame()), comparison=dataset_of(loan_frame(seed=9))),
            snapshot_of(dataset_of(loan_frame())))


@pytest.fixture
def announced():
    """Every event raised while the check runs: a record is only ever stored on one."""
    seen = []
    add_global_handler(lambda event, *args: seen.append(event))
    return seen


def _create(compared, **arguments):
    compared.project.snapshots.create(**{"name": "mistaken", "dataset": compared.dataset, "model": None, **arguments})


LOAN_COLUMNS = "'income', 'age', 'purpose', 'home', 'proxy', 'approved'"
SPLITS = ("The 'train_valid_test_splits' argument must be three shares of the rows (training, validation, testing), "
          "each at least 0 and not all 0, such as (0.6, 0.2, 0.2); they are scaled to sum to 1. Got {} instead.")
NOT_A_DATASET = ("The '{}' argument must be a vaxo dataset: make one from a frame with "
                 "vaxo.SimpleDatasetBuilder.dataset(frame, label=...) or, for the bias scans, "
                 "vaxo.BiasDatasetBuilder.dataset(frame, label=..., bias_params=...). Got DataFrame instead.")
ONE_COLUMN = "The '{}' argument must be the name of one column. Got list ['approved'] instead."
LEAKAGE_THRESHOLD = ("The 'leakage_threshold' argument must be a number from 0 to 1, such as 0.9 (a feature whose "
                     "absolute correlation is above it leaks). Got {} instead.")
ORDERINGS = ("The 'orderings' argument must be a list of (smaller, larger) pairs of column names, such as "
             "[('start_date', 'end_date')]. Got {} instead.")
REVERSED = ("The 'thresholds' entry '{0}' must be a (lower, upper) interval whose lower bound is not above its upper "
            "bound, such as {{'{0}': {1}}}. Got {2} instead.")
UNEXPECTED = "Snapshot.{}() got an unexpected keyword argument 'treshold'"
MEASURE_TEXT = ("The '{0}' argument must be a list of measure names, such as [{2}]. Got the text '{1}' "
                "instead.")
METRIC_TEXT = "The 'metric_filter' argument must be a list of metric names, such as [{1}]. Got the text '{0}' instead."
CORRELATION = ('Unable to find {} correlation {}measure "{}" (the \'{}\' argument). The registered correlation '
               'measures are: '
               "'pearsons', 'spearmans', 'cramersv', 'pointbiserial', 'rankbiserial', 'epsilonSquare'.")
NESTED = "The '{}' argument must be a list of column names, each item one name, such as [{}]. Got list {} instead."
NAN_BOUND = ("The 'thresholds' entry '{0}' must be a (lower, upper) interval of two numbers that are not NaN (-inf or "
             "inf leaves a side open), such as {{'{0}': (0.8, 1.0)}}. Got {1} instead.")
TWO_NUMBERS = ("The 'thresholds' entry '{0}' must be a (lower, upper) interval of two numbers, such as "
               "{{'{0}': (0.8, 1.0)}}. Got {1} instead.")
UNSPLIT = ("The 'train_valid_test_splits' argument {} cannot split {}: the testing rows, then the validation rows, "
           "are drawn at random from the rows left, and each draw must leave at least one row for training, but these "
           "shares would give {} training, {} validation and {} testing rows. Give more rows, or shares that leave the "
           "training part rows, such as (0.6, 0.2, 0.2).")
NO_SNAPSHOT = "The 'snapshot' argument must be a vaxo Snapshot, as project.snapshots.create returns it. Got {} instead."
MAKE_SNAPSHOT = (" Make a snapshot of the other data first: project.snapshots.create(name=..., dataset=..., "
                 "model=None), with a dataset built from a frame by vaxo.SimpleDatasetBuilder.dataset(frame, "
                 "label=...).")

ARGUMENT_MISTAKES = [
    # the call (on the snapshot of two datasets, or of one dataset "alone"), the error and its message
    (lambda compared, alone: _create(compared, dataset=LOANS), TypeError, NOT_A_DATASET.format("dataset")),
    (lambda compared, alone: _create(compared, comparison_dataset=LOANS), TypeError,
     NOT_A_DATASET.format("comparison_dataset")),
    (lambda compared, alone: SimpleDatasetBuilder.dataset(LOANS, label="approved", train_valid_test_splits=(0.8, 0.2)),
     ValueError, SPLITS.format("(0.8, 0.2)")),
    (lambda compared, alone: BiasDatasetBuilder.dataset(LOANS, label="approved", bias_params=LOAN_BIAS,
                                                        train_valid_test_splits=(0.8, -0.2, 0.4)),
     ValueError, SPLITS.format("(0.8, -0.2, 0.4)")),
    (lambda compared, alone: SimpleDatasetBuilder.from_dataframe(LOANS, train_valid_test_splits=[0.8, 0.1, 0.1, 0.0]),
     ValueError, SPLITS.format("[0.8, 0.1, 0.1, 0.0]")),
    (lambda compared, alone: SimpleDatasetBuilder.dataset(LOANS, label="approved", train_valid_test_splits=None),
     TypeError, SPLITS.format("None")),
    (lambda compared, alone: SimpleDatasetBuilder.dataset(LOANS, label=["approved"]), TypeError,
     ONE_COLUMN.format("label")),
    (lambda compared, alone: BiasDatasetBuilder.datasets(training_features=LOANS, label=["approved"],
                                                         bias_params=LOAN_BIAS),
     TypeError, ONE_COLUMN.format("label")),
    (lambda compared, alone: SimpleDatasetBuilder.from_dataframe(LOANS, target_feature=["approved"]), TypeError,
     ONE_COLUMN.format("target_feature")),
    (lambda compared, alone: compared.scan_data_changes(compared, group_by="nope"), ValueError,
     "The 'group_by' argument names 'nope', which is no column of the other snapshot's dataset. The columns of the "
     f"other snapshot's dataset are: {LOAN_COLUMNS}."),
    (lambda compared, alone: compared.scan_data_changes(compared, group_by=["approved"]), TypeError,
     ONE_COLUMN.format("group_by")),
    (lambda compared, alone: compared.scan_data_changes(compared, margin=80), ValueError,
     "The 'margin' argument must be a share of rows from 0 to 1, such as 0.8. Got 80 instead."),
    (lambda compared, alone: alone.scan_data_issues(duplicate_features_subset="age"), TypeError,
     "The 'duplicate_features_subset' argument must be a list of column names, such as ['age']. Got the text 'age' "
     "instead."),
    (lambda compared, alone: alone.scan_data_issues(duplicate_features_subset=["age", "agee", "gender"]), ValueError,
     "The 'duplicate_features_subset' argument names 'agee', 'gender', which is no column of the dataset. The "
     f"columns of the dataset are: {LOAN_COLUMNS}."),
    (lambda compared, alone: compared.scan_data_issues(range_feature_filter=["incme", "age"]), ValueError,
     "The 'range_feature_filter' argument names 'incme', which is no continuous feature of the dataset. The "
     "continuous features of the dataset are: 'income', 'age', 'proxy'."),
    (lambda compared, alone: compared.scan_data_issues(range_feature_filter=["purpose"]), ValueError,
     "The 'range_feature_filter' argument names 'purpose', which is no continuous feature of the dataset. The "
     "continuous features of the dataset are: 'income', 'age', 'proxy'."),
    (lambda compared, alone: compared.scan_data_issues(missing_category_feature_filter=["purpose", "purpse"]),
     ValueError, "The 'missing_category_feature_filter' argument names 'purpse', which is no column of the dataset. "
     f"The columns of the dataset are: {LOAN_COLUMNS}."),
    (lambda compared, alone: compared.scan_data_issues(unknown_category_feature_filter=("hom",)), ValueError,
     "The 'unknown_category_feature_filter' argument names 'hom', which is no column of the dataset. The columns of "
     f"the dataset are: {LOAN_COLUMNS}."),
    (lambda compared, alone: compared.scan_data_issues(identical_feature_filter=["incom"]), ValueError,
     "The 'identical_feature_filter' argument names 'incom', which is no column of the dataset. The columns of the "
     f"dataset are: {LOAN_COLUMNS}."),
    (lambda compared, alone: alone.scan_data_issues(filter_ids=["age"]), ValueError,
     "The 'filter_ids' argument names 'age', which is no id column of the dataset. The id columns of the dataset "
     "are: none."),
    (lambda compared, alone: alone.scan_data_issues(orderings=[("age", "income"), ("age",)]), ValueError,
     ORDERINGS.format("the entry ('age',)")),
    (lambda compared, alone: alone.scan_data_issues(orderings=("age", "income")), TypeError,
     ORDERINGS.format("the entry 'age'")),
    (lambda compared, alone: compared.scan_target_leakage(leakage_threshold=None), TypeError,
     LEAKAGE_THRESHOLD.format("None")),
    (lambda compared, alone: compared.scan_target_leakage(leakage_threshold=-0.1), ValueError,
     LEAKAGE_THRESHOLD.format("-0.1")),
    (lambda compared, alone: compared.scan_leakage(leakage_threshold=float("nan")), ValueError,
     LEAKAGE_THRESHOLD.format("nan")),
    (lambda compared, alone: compared.scan_demographic_leakage(leakage_threshold=-1), ValueError,
     LEAKAGE_THRESHOLD.format("-1")),
    # A percentage where a share is meant would switch the test off.
    (lambda compared, alone: compared.scan_leakage(leakage_threshold=90), ValueError,
     LEAKAGE_THRESHOLD.format("90")),
    (lambda compared, alone: compared.scan_target_leakage(leakage_threshold=1.5), ValueError,
     LEAKAGE_THRESHOLD.format("1.5")),
    (lambda compared, alone: compared.scan_accuracy_metrics({"accuracy": (1.0, 0.9)}), ValueError,
     REVERSED.format("accuracy", "(0.9, 1.0)", "(1.0, 0.9)")),
    (lambda compared, alone: compared.scan_drift_metrics({"psi": [0.0, 0.2], "kolmogorov_smirnov": [0.5, 0.05]}),
     ValueError, REVERSED.format("kolmogorov_smirnov", "(0.05, 0.5)", "[0.5, 0.05]")),
    (lambda compared, alone: compared.scan_drift_metrics(treshold=0.1), TypeError,
     UNEXPECTED.format("scan_drift_metrics")),
    (lambda compared, alone: compared.scan_drift_metrics_rca(features=["income"], treshold=0.1), TypeError,
     UNEXPECTED.format("scan_drift_metrics_rca")),
    (lambda compared, alone: compared.scan_target_drift_metrics(None, treshold=0.1), TypeError,
     UNEXPECTED.format("scan_target_drift_metrics")),
    (lambda compared, alone: compared.scan_drift_metrics(drift_measures="psi, jensen_shannon"), TypeError,
     MEASURE_TEXT.format("drift_measures", "psi, jensen_shannon", "'psi', 'jensen_shannon'")),
    (lambda compared, alone: compared.scan_target_drift_metrics_rca(drift_measures="psi"), TypeError,
     MEASURE_TEXT.format("drift_measures", "psi", "'psi'")),
    (lambda compared, alone: compared.scan_concept_drift_metrics(None, concept_drift_measures="kl_divergence"),
     TypeError, MEASURE_TEXT.format("concept_drift_measures", "kl_divergence", "'kl_divergence'")),
    (lambda compared, alone: compared.scan_accuracy_metrics(None, metric_filter="balanced_accuracy"), TypeError,
     METRIC_TEXT.format("balanced_accuracy", "'balanced_accuracy'")),
    (lambda compared, alone: compared.scan_bias_metrics(None, metric_filter="demographic_parity, equal_opportunity"),
     TypeError, METRIC_TEXT.format("demographic_parity, equal_opportunity",
                                   "'demographic_parity', 'equal_opportunity'")),
    (lambda compared, alone: compared.scan_accuracy_metrics_rca(metric_filter="accuracy"), TypeError,
     METRIC_TEXT.format("accuracy", "'accuracy'")),
    (lambda compared, alone: compared.scan_bias_metrics_rca(metric_filter="equal_opportunity"), TypeError,
     METRIC_TEXT.format("equal_opportunity", "'equal_opportunity'")),
    (lambda compared, alone: compared.scan_target_leakage(continuous_continuous_measure="pearson"), ValueError,
     CORRELATION.format("continuous/continuous", "", "pearson", "continuous_continuous_measure")),
    (lambda compared, alone: compared.scan_bias_sources(categorical_categorical_measure=["cramersv"]), TypeError,
     "The 'categorical_categorical_measure' argument must be the name of a registered correlation measure, such as "
     "'pearsons'. Got list ['cramersv'] instead."),
    (lambda compared, alone: compared.scan_target_leakage(continuous_continuous_measure=pearsons), TypeError,
     "The 'continuous_continuous_measure' argument must be the name of a registered correlation measure, such as "
     "'pearsons'. Got the function pearsons itself instead: give its name, 'pearsons'."),
    # Forms that failed deep inside, or were taken for something else.
    (lambda compared, alone: compared.scan_drift_metrics(features=[["income", "age"]]), TypeError,
     NESTED.format("features", "'income', 'age'", "[['income', 'age']]")),
    (lambda compared, alone: SimpleDatasetBuilder.dataset(LOANS, label="approved", cat_col=[["gender"], "age"]),
     TypeError, NESTED.format("cat_col", "'gender', 'age'", "[['gender'], 'age']")),
    (lambda compared, alone: compared.scan_accuracy_metrics_rca(rca_search_features=[{"age"}]), TypeError,
     NESTED.format("rca_search_features", "'age'", "[{'age'}]")),
    (lambda compared, alone: compared.scan_drift_metrics_rca(features=["income"], split_on_features="age"), TypeError,
     "The 'split_on_features' argument must be a list of column names, such as ['age']. Got the text 'age' instead."),
    (lambda compared, alone: compared.scan_accuracy_metrics({"accuracy": (float("nan"), 1.0)}), ValueError,
     NAN_BOUND.format("accuracy", "(nan, 1.0)")),
    (lambda compared, alone: compared.scan_drift_metrics({"psi": np.array([0.0, np.nan])}), ValueError,
     NAN_BOUND.format("psi", "[0.0, nan]")),
    (lambda compared, alone: compared.scan_bias_metrics({"equal_opportunity": (False, True)}), TypeError,
     TWO_NUMBERS.format("equal_opportunity", "(False, True)")),
    (lambda compared, alone: compared.scan_bias_metrics_rca({"equal_opportunity": (np.False_, np.True_)}), TypeError,
     TWO_NUMBERS.format("equal_opportunity", "(False, True)")),
    (lambda compared, alone: SimpleDatasetBuilder.dataset(LOANS, label="approved",
                                                          train_valid_test_splits=(0, 0.5, 0.5)),
     DatasetError, UNSPLIT.format("(0, 0.5, 0.5)", "100 rows", 0, 50, 50)),
    (lambda compared, alone: SimpleDatasetBuilder.dataset(LOANS, label="approved",
                                                          train_valid_test_splits=(0.0, 0.0, 1.0)),
     DatasetError, UNSPLIT.format("(0.0, 0.0, 1.0)", "100 rows", 0, 1, 99)),
    (lambda compared, alone: SimpleDatasetBuilder.dataset(LOANS.iloc[:1], label="approved"), DatasetError,
     UNSPLIT.format("(0.8, 0.2, 0.0)", "1 row", 0, 1, 0)),
    (lambda compared, alone: SimpleDatasetBuilder.from_dataframe(LOANS.iloc[:2]).build(), DatasetError,
     UNSPLIT.format("(0.6, 0.2, 0.2)", "2 rows", 0, 1, 1)),
    (lambda compared, alone: BiasDatasetBuilder.dataset(LOANS.iloc[:1], label="approved", bias_params=LOAN_BIAS),
     DatasetError, UNSPLIT.format("(0.8, 0.2, 0.0)", "1 row", 0, 1, 0)),
    (lambda compared, alone: compared.scan_data_changes(alone.dataset), TypeError,
     NO_SNAPSHOT.format("BiasPandasDataset") + MAKE_SNAPSHOT),
    (lambda compared, alone: compared.scan_data_changes(LOANS), TypeError,
     NO_SNAPSHOT.format("DataFrame") + MAKE_SNAPSHOT),
    (lambda compared, alone: compared.scan_data_changes("loans"), TypeError, NO_SNAPSHOT.format("str")),
]


@pytest.mark.parametrize("call, error, message", ARGUMENT_MISTAKES)
def test_argument_mistakes_are_refused_by_name_before_anything_is_stored(scene, announced, call, error, message):
    compared, alone = scene
    with pytest.raises(error) as refused:
        call(compared, alone)
    assert str(refused.value) == message
    assert announced == []  # no dataset, snapshot or scan was announced, so none was stored
    assert compared.get_all_scans() == [] and alone.get_all_scans() == []
    assert [snapshot.name for snapshot in compared.project.snapshots.get_all()] == ["loans"]


SCANS_WITH_AN_ISSUE_LIMIT = [
    ("scan_accuracy_metrics", {"thresholds": None}), ("scan_bias_metrics", {"thresholds": None}),
    ("scan_drift_metrics", {}), ("scan_target_drift_metrics", {"thresholds": None}),
    ("scan_concept_drift_metrics", {"thresholds": None}), ("scan_accuracy_metrics_rca", {}),
    ("scan_bias_metrics_rca", {}), ("scan_drift_metrics_rca", {}), ("scan_target_drift_metrics_rca", {}),
    ("scan_concept_drift_metrics_rca", {}), ("scan_bias_sources", {}), ("scan_leakage", {}),
    ("scan_target_leakage", {}), ("scan_demographic_leakage", {}), ("scan_data_issues", {}),
]


@pytest.mark.parametrize("scan, arguments", SCANS_WITH_AN_ISSUE_LIMIT)
@pytest.mark.parametrize("limit, error", [("10", TypeError), (2.5, ValueError), (Decimal("2.5"), ValueError),
                                          (True, TypeError), (math.nan, ValueError), (-1, ValueError)])
def test_every_scan_refuses_an_issue_limit_that_is_no_count(scene, scan, arguments, limit, error):
    compared, _ = scene
    with pytest.raises(error, match=r"^The 'issue_storage_limit' argument must be a whole number of at least 0 "
                                    rf"\(the most issues the scan keeps\)\. Got {re.escape(repr(limit))} instead\.$"):
        getattr(compared, scan)(**arguments, issue_storage_limit=limit)
    assert compared.get_all_scans() == []


def test_further_keywords_that_reach_the_drift_measures_are_taken():
    compared = _scans()
    weights = []

    @drift_measure
    def weighted_gap(expected_dist, new_dist, weight=1.0):
        weights.append(weight)
        return weight * abs(float(np.nanmean(expected_dist)) - float(np.nanmean(new_dist)))

    compared.scan_target_drift_metrics(None, drift_measures=["weighted_gap"], weight=0.5)
    compared.scan_drift_metrics_rca(features=["income"], drift_measures=["weighted_gap", "psi"], weight=0.25,
                                    bucket_type="quantiles", max_depth=1)
    assert set(weights) == {0.5, 0.25}
    compared.scan_drift_metrics(features=["income"], drift_measures=["psi"], number_of_bins=4, name="binned")
    assert len(compared.get_all_scans()) == 3


# --- list-likes where names, shares or bounds are taken -------------------------------------------------


@pytest.fixture(scope="module")
def listing():
    """Snapshots of their own, since the scans here store records: two loan datasets, and one dataset alone."""
    from .test_scan_input import dataset_of, loan_frame, snapshot_of

    return SimpleNamespace(compared=snapshot_of(dataset_of(loan_frame()), comparison=dataset_of(loan_frame(seed=9))),
                           alone=snapshot_of(dataset_of(loan_frame())))


def _pairs():
    yield "age", "income"


def _built(dataset):
    """What a new dataset is: its kinds of features, the types of their names, and its rows per part."""
    kinds = (dataset.categorical_features, dataset.continuous_features)
    parts = (dataset.features_training, dataset.features_validation, dataset.features_testing)
    return kinds, [type(name) for names in kinds for name in names], [list(part.index) for part in parts]


def _splits(build):
    return lambda scene, splits: _built(build(train_valid_test_splits=splits))


def _categorical(build):
    return lambda scene, names: _built(build(cat_col=names))


def _scan(snapshot, scan, argument, **arguments):
    return lambda scene, value: getattr(getattr(scene, snapshot), scan)(**{argument: value}, **arguments)


def _below_group_threshold(call):
    """``call`` on the loan data, whose training rows are too few for ``scan_leakage``'s segment: it warns so."""
    def warned(scene, value):
        with pytest.warns(InputWarning, match="fewer than the group threshold of 1,000 rows"):
            return call(scene, value)
    return warned


def _interval(scan, name, **arguments):
    return lambda scene, interval: getattr(scene.compared, scan)(thresholds={name: interval}, **arguments)


SIMPLE_DATASET = functools.partial(SimpleDatasetBuilder.dataset, LOANS, label="approved")
BIAS_DATASET = functools.partial(BiasDatasetBuilder.dataset, LOANS, label="approved", bias_params=LOAN_BIAS)
SHARES = [0.6, 0.2, 0.2]

# The call (of the snapshots "compared" and "alone", with the argument), the plain list and each list-like that
# must give the plain list's result (made anew for each run: an iterator is used up once read).
LIST_LIKE_CASES = {
    "duplicate_features_subset": (_scan("alone", "scan_data_issues", "duplicate_features_subset"), ["home", "purpose"],
                                  [np.array, pd.Index, pd.Series, set]),
    "orderings": (_scan("alone", "scan_data_issues", "orderings"), [("age", "income")],
                  [lambda pairs: zip(["age"], ["income"]), lambda pairs: _pairs(), lambda pairs: [list(pairs[0])],
                   set, np.array]),
    "splits": (_splits(SIMPLE_DATASET), SHARES,
               [pd.Series, np.array, lambda shares: tuple(Decimal(str(share)) for share in shares),
                lambda shares: (Fraction(3, 5), Fraction(1, 5), Fraction(1, 5))]),
    "bias splits": (_splits(BIAS_DATASET), SHARES, [pd.Series, lambda shares: iter(shares)]),
    "scan_leakage": (_below_group_threshold(_scan("compared", "scan_leakage", "leakage_threshold")), 0.9,
                     [lambda bound: Decimal("0.9"), lambda bound: Fraction(9, 10)]),
    "scan_target_leakage": (_scan("compared", "scan_target_leakage", "leakage_threshold"), 0.5,
                            [lambda bound: Decimal("0.5"), lambda bound: Fraction(1, 2)]),
    "scan_demographic_leakage": (_scan("compared", "scan_demographic_leakage", "leakage_threshold"), 0.5,
                                 [lambda bound: Decimal("0.5"), lambda bound: Fraction(1, 2)]),
    "margin": (lambda scene, margin: scene.compared.scan_data_changes(scene.alone, margin=margin), 0.8,
               [lambda share: Decimal("0.8"), lambda share: Fraction(4, 5)]),
    "drift features": (_scan("compared", "scan_drift_metrics", "features", drift_measures=["psi"],
                             thresholds={"psi": (0.0, 0.01)}), ["age", "income"], [pd.Index, np.array, pd.Series, set]),
    "drift search features": (_scan("compared", "scan_drift_metrics_rca", "features", drift_measures=["psi"]),
                              ["income"], [set, pd.Index]),
    "concept drift search features": (
        _scan("compared", "scan_concept_drift_metrics_rca", "features", concept_drift_measures=["kl_divergence"]),
        ["income"], [set, np.array]),
    "metric_filter": (_scan("compared", "scan_accuracy_metrics", "metric_filter",
                            thresholds={"accuracy": (0.9, 1.0), "true_pos_rate": (0.9, 1.0)}),
                      ["accuracy", "true_pos_rate"], [pd.Index, np.array, set]),
    "bias metric_filter": (_scan("compared", "scan_bias_metrics_rca", "metric_filter",
                                 thresholds={"equal_opportunity": (0.0, 0.05)}), ["equal_opportunity"],
                           [pd.Series, set]),
    "drift_measures": (_scan("compared", "scan_drift_metrics", "drift_measures", features=["income"],
                             thresholds={"psi": (0.0, 0.01), "jensen_shannon": (0.0, 0.01)}),
                       ["jensen_shannon", "psi"], [pd.Index, np.array, set]),
    "concept_drift_measures": (_scan("compared", "scan_concept_drift_metrics", "concept_drift_measures",
                                     thresholds=None), ["kl_divergence"], [pd.Series, frozenset]),
    "rca_search_features": (_scan("compared", "scan_accuracy_metrics_rca", "rca_search_features"),
                            ["age", "income"], [set, pd.Index]),
    "split_on_features": (_scan("compared", "scan_drift_metrics_rca", "split_on_features", features=["income"],
                                drift_measures=["psi"]), ["age", "purpose"], [pd.Index, pd.Series, set, iter]),
    "concept drift split_on_features": (
        _scan("compared", "scan_concept_drift_metrics_rca", "split_on_features", features=["income"],
              concept_drift_measures=["kl_divergence"]), ["age", "proxy"], [np.array, frozenset]),
    "minimum_segment_size": (_scan("compared", "scan_drift_metrics_rca", "minimum_segment_size", features=["income"],
                                   drift_measures=["psi"]), 40, [Fraction, Decimal]),
    # Whole numbers held as a Decimal, a Fraction or a float: the limit of 1 keeps one of the two issues.
    "issue_storage_limit": (_scan("compared", "scan_accuracy_metrics", "issue_storage_limit",
                                  thresholds={"accuracy": (0.99, 1.0), "true_pos_rate": (0.99, 1.0)}), 1,
                            [Decimal, Fraction, float, np.float64]),
    "number_of_bins": (_scan("compared", "scan_concept_drift_metrics", "number_of_bins", thresholds=None), 3,
                       [Decimal, float]),
    "nr_groups": (_scan("compared", "scan_bias_sources", "nr_groups"), 3, [Decimal, float]),
    "range_feature_filter": (_scan("compared", "scan_data_issues", "range_feature_filter"), ["income"],
                             [pd.Index, np.array]),
    "cat_col": (_categorical(SIMPLE_DATASET), ["age", "gender"], [np.array, pd.Index, pd.Series, set]),
    "bias cat_col": (_categorical(BIAS_DATASET), ["age", "income"], [np.array, pd.Series, frozenset]),
    "accuracy interval": (_interval("scan_accuracy_metrics", "accuracy"), (0.9, 1.0),
                          [np.array, pd.Series, lambda bounds: (Decimal("0.9"), Decimal("1.0"))]),
    "drift interval": (_interval("scan_drift_metrics", "psi", features=["income"], drift_measures=["psi"]),
                       (0.0, 0.05), [np.array, lambda bounds: (Fraction(0), Fraction(1, 20))]),
}
LIST_LIKES = [pytest.param(call, plain, given, id=f"{case}-{position}")
              for case, (call, plain, forms) in LIST_LIKE_CASES.items() for position, given in enumerate(forms)]


def _assert_same(found, expected):
    if isinstance(expected, tuple) and all(isinstance(part, pd.DataFrame) for part in expected):
        for found_frame, expected_frame in zip(found, expected, strict=True):
            pd.testing.assert_frame_equal(found_frame, expected_frame)
    else:
        assert found == expected


@pytest.mark.parametrize("call, plain, given", LIST_LIKES)
def test_list_likes_are_taken_as_the_list_of_their_items(listing, call, plain, given):
    _assert_same(call(listing, given(plain)), call(listing, plain))


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda scene: scene.alone.scan_data_issues(orderings=[{"age", "income"}]), TypeError,
         r"^The 'orderings' argument must be a list of \(smaller, larger\) pairs of column names, such as "
         r"\[\('start_date', 'end_date'\)\]\. Got the entry \{'(age|income)', '(age|income)'\} instead\.$"),
        (lambda scene: SIMPLE_DATASET(train_valid_test_splits={0.5, 0.3, 0.2}), TypeError,
         r"^The 'train_valid_test_splits' argument must be three shares of the rows .* Got \{.*\} instead\.$"),
        (lambda scene: SIMPLE_DATASET(train_valid_test_splits=(Decimal("0.8"), Decimal("-0.2"), 0)), ValueError,
         r"^The 'train_valid_test_splits' argument .* Got \(Decimal\('0\.8'\), Decimal\('-0\.2'\), 0\) "
         r"instead\.$"),
        (lambda scene: scene.compared.scan_accuracy_metrics({"accuracy": {0.9, 1.0}}), TypeError,
         r"^The 'thresholds' entry 'accuracy' must be a \(lower, upper\) interval of two numbers"),
        (lambda scene: scene.compared.scan_accuracy_metrics({"accuracy": (Decimal("1.0"), Fraction(9, 10))}),
         ValueError, r"^The 'thresholds' entry 'accuracy' must be a \(lower, upper\) interval whose lower bound is "
                     r"not above its upper bound, such as \{'accuracy': \(0\.9, 1\.0\)\}\."),
        (lambda scene: scene.compared.scan_leakage(leakage_threshold=Decimal("-0.1")), ValueError,
         r"^The 'leakage_threshold' argument must be a number from 0 to 1, .* Got Decimal\('-0\.1'\) instead\.$"),
        (lambda scene: scene.compared.scan_target_leakage(leakage_threshold=Decimal("NaN")), ValueError,
         r"^The 'leakage_threshold' argument .* Got Decimal\('NaN'\) instead\.$"),
        (lambda scene: scene.compared.scan_data_changes(scene.alone, margin=Fraction(5, 4)), ValueError,
         r"^The 'margin' argument must be a share of rows from 0 to 1, such as 0\.8\. Got Fraction\(5, 4\) "
         r"instead\.$"),
        (lambda scene: scene.compared.scan_drift_metrics(features=np.array([["age", "income"]])), TypeError,
         r"^The 'features' argument must be a list of column names, such as \['age', 'income'\]\. Got ndarray "
         r"\[\['age', 'income'\]\] instead\.$"),
        (lambda scene: scene.compared.scan_data_issues(range_feature_filter="age"), TypeError,
         r"^The 'range_feature_filter' argument must be a list of column names, such as \['age'\]\. Got the text "
         r"'age' instead\.$"),
        (lambda scene: scene.alone.scan_data_issues(filter_ids="id"), TypeError,
         r"^The 'filter_ids' argument must be a list of column names, such as \['id'\]\. Got the text 'id' "
         r"instead\.$"),
        (lambda scene: SimpleDatasetBuilder.from_nparray(LOANS.to_numpy(), set(LOANS.columns)), TypeError,
         r"^The 'feature_names' argument must be a list of column names in order: a set has none\. Got set \{.*\} "
         r"instead\.$"),
    ],
    ids=["pair as a set", "splits as a set", "negative Decimal share",
         "interval as a set", "reversed Decimal interval", "negative Decimal threshold", "Decimal NaN",
         "Fraction margin above 1", "features as a 2-D array", "filter as a text", "ids as a text",
         "array column names as a set"],
)
def test_list_likes_whose_order_is_lost_and_numbers_out_of_bounds_are_refused(listing, call, error, message):
    with pytest.raises(error, match=message):
        call(listing)
