"""Clear errors for input of the wrong kind (arrays where frames are expected, texts where a
test needs numbers) and messages that show values as people write them."""
import numpy as np
import pandas as pd
import pytest
from scipy.stats import ks_2samp

from vaxo import BiasDatasetBuilder, SimpleDatasetBuilder, get_data_issues
from vaxo.biasparams import BiasParams
from vaxo.calculation_handlers import default_histogram_handler
from vaxo.conditions import PreparedFrame, quote_value
from vaxo.datasets.utils import hash_pandas_df
from vaxo.drift_measures import kolmogorov_smirnov
from vaxo.metrics import metric_diff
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
        (pd.Series([1.0, "z"], dtype=object), [1.0], "expected_dist", "'z'", TypeError),
        (pd.Series([1.0, "z", None], dtype=object), [1.0], "expected_dist", "'z'", "nan"),
        (pd.Series(["p", None], dtype="string"), [1.0], "expected_dist", "'p'", "nan"),
        (pd.Series(["p", "q", None], dtype="str"), ["p", "q"], "expected_dist", "'p'", "nan"),
    ],
    ids=["list", "text array", "texts only", "mixed objects", "mixed with a missing value", "string series",
         "str series"],
)
def test_kolmogorov_smirnov_of_texts_warns(expected, new, name, shown, outcome):
    with pytest.warns(InputWarning, match=rf"The '{name}' values hold texts such as {shown}: the Kolmogorov-Smirnov "
                                          rf"test orders them alphabetically"):
        if outcome == "scipy":
            assert kolmogorov_smirnov(expected, new).value == ks_2samp(expected, new).pvalue
        elif outcome == "nan":  # a missing value among texts gives NaN, as SciPy gives for a missing number
            assert np.isnan(kolmogorov_smirnov(expected, new).value)
        else:  # values SciPy cannot order among themselves still fail there, after the warning
            with pytest.raises(outcome):
                kolmogorov_smirnov(expected, new)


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
