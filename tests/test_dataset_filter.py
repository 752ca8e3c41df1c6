import pandas as pd
import pytest

try:
    from pandas.errors import UndefinedVariableError
except ImportError:
    from pandas.core.computation.ops import UndefinedVariableError

from vaxo.biasparams import BiasParams
from vaxo.datasets import BiasDatasetBuilder, SimpleDatasetBuilder
from vaxo.utils import load_sample

from .subprocess_support import run_python

ROWS = [
    [1, 2, 3, 4, 5, 6, 1],
    [2, 8, 9, 10, 11, 12, 0],
    [1, 2, 3, 4, 5, 6, 1],
    [2, 8, 9, 10, 11, 12, 0],
    [1, 2, 3, 4, 5, 6, 1],
    [2, 8, 9, 10, 11, 12, 0],
    [1, 2, 3, 4, 5, 6, 1],
    [2, 8, 9, 10, 11, 12, 0],
    [1, 14, 15, 16, 17, 18, 1],
    [2, 15, 16, 17, 18, 19, 1],
]
COLUMNS = ["gender", "age2", "age3", "age4", "age5", "age6", "income"]


@pytest.fixture(scope="module")
def adult_data():
    return load_sample("adultdataset.csv").replace("?", pd.NA)


def _simple_dataset():
    frame = pd.DataFrame(ROWS, columns=COLUMNS)
    return SimpleDatasetBuilder.from_dataframe(
        frame, cat_features=["gender", "age2", "age3", "income"], cont_features=["age4", "age5", "age6"], random_seed=4
    ).build()


def _bias_dataset():
    frame = pd.DataFrame(ROWS, columns=COLUMNS)
    return BiasDatasetBuilder.from_dataframe(
        frame, cat_features=["gender", "age2", "age3", "income"], cont_features=["age4", "age5", "age6"],
        protected_feature="gender", random_seed=4,
    ).build()


def _adult_bias_params():
    return BiasParams(protected="gender", privileged="Male", unprivileged="Female", positive_outcome_label=">50K",
                      negative_outcome_label="<=50K")


def _single_value(values, expected):
    values = set(values)
    assert len(values) == 1
    assert list(values)[0] == expected


def test_simple_dataset_filter():
    """
    Test that x_train, y_train, x_valid, y_valid,  x_test, y_test are stored
    for built dataset
    """
    simple_dataset = _simple_dataset()
    filtered_dataset = simple_dataset.filter("`gender` == 1")
    assert filtered_dataset.overall_checksum == "0"
    _single_value(filtered_dataset.feature("gender"), 1)
    filtered_dataset2 = simple_dataset.filter("not `gender` == 1")
    assert filtered_dataset2.overall_checksum == "0"
    _single_value(filtered_dataset2.feature("gender"), 2)


def test_simple_dataset_filter_none():
    """A condition that no row meets leaves a dataset without rows."""
    filtered_dataset = _simple_dataset().filter("`gender` == 4")
    assert filtered_dataset.number_of_samples == 0


@pytest.mark.parametrize(
    "condition, error",
    [('gender1 == "Male" and income1 == ">50K"', UndefinedVariableError),
     ('gender == "Male" ad income == ">50K"', SyntaxError)],
    ids=["unknown columns", "malformed"],
)
def test_simple_dataset_filter_errors(condition, error):
    """A condition naming no column, or a malformed one, raises the error pandas would."""
    with pytest.raises(error):
        _simple_dataset().filter(condition)


@pytest.mark.parametrize("builder", ["simple", "bias"],
                         ids=["test_simple_dataset_target_filter", "test_bias_dataset_target_filter"])
def test_dataset_target_filter(adult_data, builder):
    if builder == "simple":
        adataset = SimpleDatasetBuilder.dataset(features=adult_data, label="income")
    else:
        adataset = BiasDatasetBuilder.dataset(features=adult_data, label="income", bias_params=_adult_bias_params())
    filtered_dataset = adataset.filter('`income` == ">50K"')
    _single_value(filtered_dataset.target, ">50K")
    assert filtered_dataset.overall_checksum == "0"
    filtered_dataset2 = adataset.filter('not `income` == ">50K"')
    _single_value(filtered_dataset2.target, "<=50K")
    assert filtered_dataset2.overall_checksum == "0"
    assert filtered_dataset.number_of_samples + filtered_dataset2.number_of_samples == adataset.number_of_samples


def test_bias_dataset_filter():
    bias_dataset = _bias_dataset()
    filtered_dataset = bias_dataset.filter("`age2` > 8")
    age2_feature = filtered_dataset.feature("age2")
    assert filtered_dataset.overall_checksum == "0"
    assert len(age2_feature) == 2
    assert set(age2_feature) == {14, 15}
    filtered_dataset2 = bias_dataset.filter("not `age2` > 8")
    age2_feature = filtered_dataset2.feature("age2")
    assert filtered_dataset2.overall_checksum == "0"
    assert len(age2_feature) == 8
    assert set(age2_feature) == {2, 8}
    assert sorted(filtered_dataset.protected) == [1, 2]


def test_bias_dataset_protected_filter(adult_data):
    adataset = BiasDatasetBuilder.dataset(features=adult_data, label="income", bias_params=_adult_bias_params())
    filtered_dataset = adataset.filter('`gender` == "Male"')
    _single_value(filtered_dataset.protected, "Male")
    assert filtered_dataset.overall_checksum == "0"
    filtered_dataset2 = adataset.filter('not `gender` == "Male"')
    _single_value(filtered_dataset2.protected, "Female")
    assert filtered_dataset2.overall_checksum == "0"



# Eight threads start together on a fresh dataset with 30 text columns, sharing its prepared
# segment frames, which each extends column by column.
THREADED_FILTER_CHILD = """
import threading
from concurrent.futures import ThreadPoolExecutor
import numpy as np
import pandas as pd
from vaxo.datasets import SimpleDatasetBuilder

rng = np.random.default_rng(0)
frame = pd.DataFrame({f"t{c}": rng.choice([f"v{k}" for k in range(40)], 10_000) for c in range(30)})
frame["target"] = rng.integers(0, 2, len(frame))
names = [f"t{c}" for c in range(30)]
conditions = [" or ".join(f"t{(c + j) % 30} == 'v{j}'" for j in range(30)) for c in range(8)]

def dataset():
    return SimpleDatasetBuilder.from_dataframe(frame, cat_features=names, cont_features=[], random_seed=1).build()

serial = dataset()
expected = [(serial.filter_count(text), len(serial.filter(text).target)) for text in conditions]
for attempt in range(5):
    shared = dataset()
    start = threading.Barrier(8)
    def filtered(k):
        start.wait()
        return shared.filter_count(conditions[k]), len(shared.filter(conditions[k]).target)
    with ThreadPoolExecutor(8) as pool:
        assert list(pool.map(filtered, range(8))) == expected, attempt
print("same")
"""


@pytest.mark.slow
def test_threads_filtering_one_fresh_dataset_get_serial_results():
    assert run_python(THREADED_FILTER_CHILD).stdout.strip() == "same"
