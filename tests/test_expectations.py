"""
Test generating expectations from data profile records
"""
import gc
import importlib.util
import json
import math
import sys
import textwrap
from collections import namedtuple
from fractions import Fraction

import numpy as np
import pandas as pd
import pytest

from vaxo import ge_adapter
from vaxo.dataprofile.dataprofile import FeatureDataProfile, FeatureType
from vaxo.expectations import (
    EXPECTATION_SUITE_NAME,
    ExpectationResult,
    _get_batch_request,
    add_json_suite_to_validator,
    expectations_from_data_profile,
    get_context,
    get_expectation_results,
    get_min_max_threshold,
    get_validator,
)

from .subprocess_support import run_python

needs_great_expectations = pytest.mark.skipif(
    importlib.util.find_spec("great_expectations") is None, reason="Great Expectations is not installed"
)


@pytest.mark.parametrize(
    "record",
    [
        FeatureDataProfile(feature="Age", type=FeatureType.Continuous, minimum=0, maximum=99,
                           condition='"Country" = "United States"'),
        FeatureDataProfile(feature="Job", type=FeatureType.Categorical, distinct_values=100,
                           missing_values_percentage=0.0),
    ],
    ids=["test_generate_cont_expectation", "test_generate_categorical_expectation"],
)
def test_generated_expectations_are_suite_entries(record):
    """Test creating an expectation from a profile"""
    expectations = expectations_from_data_profile(record)
    assert isinstance(expectations, list)
    for expect in expectations:
        assert isinstance(expect, dict)
        assert len(expect) == 1
        ((name, params),) = expect.items()
        assert name.startswith("expect_")
        assert isinstance(params, dict)


# Entries drawn from a profile -------------------------------------------------------------


def test_continuous_profile_gives_a_value_range_with_its_condition():
    record = FeatureDataProfile(feature="Age", type=FeatureType.Continuous, minimum=0, maximum=99,
                                condition='"Country" = "United States"')
    assert expectations_from_data_profile(record) == [
        {"expect_column_values_to_be_between": {"column": "Age", "min_value": 0, "max_value": 99, "mostly": 0.8,
                                                "row_condition": '`Country` == "United States"'}},
        {"expect_column_values_to_not_be_null": {"column": "Age", "mostly": 0.8,
                                                 "row_condition": '`Country` == "United States"'}},
    ]


# The expectation library holds range bounds as floats: a whole number that no float equals is
# bounded by the nearest float outside the range, so the profiled values stay inside it.
@pytest.mark.parametrize(
    "minimum, maximum, bounds",
    [
        (0, 99, (0, 99)),
        (-2**53, 2**53, (-2**53, 2**53)),
        (0.5, 2.5, (0.5, 2.5)),
        (2**53 + 1, 2**53 + 1, (2.0**53, 2.0**53 + 2)),
        (2**62 + 1500, 2**62 + 1500, (2.0**62 + 1024, 2.0**62 + 2048)),
        (2**63 - 1, 2**63 - 1, (2.0**63 - 1024, 2.0**63)),
        (-2**63, -2**63 + 1, (-2**63, -2.0**63 + 1024)),
        (2**63 + 1, 2**64 - 1, (2.0**63, 2.0**64)),
        (np.uint64(2**64 - 1), np.uint64(2**64 - 1), (2.0**64 - 2048, 2.0**64)),
        (-10**400, 10**400, (-math.inf, math.inf)),
        (10**400, 10**400, (sys.float_info.max, math.inf)),
    ],
    ids=["small", "2**53", "floats", "2**53+1", "2**62+1500", "int64-max", "int64-min", "uint64", "uint64-max",
         "beyond-floats", "above-floats"],
)
def test_range_bounds_hold_whole_numbers_no_float_equals(minimum, maximum, bounds):
    record = FeatureDataProfile(feature="id", type=FeatureType.Continuous, minimum=minimum, maximum=maximum)
    (first, _) = expectations_from_data_profile(record)
    arguments = first["expect_column_values_to_be_between"]
    found = (arguments["min_value"], arguments["max_value"])
    assert found == bounds
    # Bounds a float holds exactly stay as they were given.
    assert [type(value) for value in found] == [type(value) for value in bounds]
    low, high = (value.item() if isinstance(value, np.generic) else value for value in (minimum, maximum))
    assert found[0] <= low and high <= found[1]  # compared exactly, as Python compares an integer with a float


@pytest.mark.parametrize(
    "distinct, margin, bounds",
    [(0, 0.8, (0, 0)), (16, 0.9, (15, 17)), (7, 0.0, (0, 14)), (10, 1.5, (15, 15)),
     # a fifth (rounded down) of a multiple of 5, which one minus the float 0.8 falls short of
     (10, 0.8, (8, 12)), (100, 0.8, (80, 120)), (5, 0.8, (4, 6)), (15, 0.8, (12, 18)), (10, 0.9, (9, 11)), (100, 0.99, (99, 101)),
     (4, 0.8, (4, 4)), (10, np.float64(0.8), (8, 12)), (10, Fraction(4, 5), (8, 12)), (10, 1, (10, 10))],
)
def test_distinct_count_bounds(distinct, margin, bounds):
    record = FeatureDataProfile(feature="Job", type=FeatureType.Categorical, distinct_values=distinct)
    (first, _) = expectations_from_data_profile(record, margin=margin)
    arguments = first["expect_column_unique_value_count_to_be_between"]
    assert (arguments["min_value"], arguments["max_value"]) == bounds
    assert arguments["row_condition"] is None


@pytest.mark.parametrize("kind", [FeatureType.Categorical, FeatureType.ID, FeatureType.Date])
def test_every_other_kind_gets_a_distinct_count_range(kind):
    entries = expectations_from_data_profile(FeatureDataProfile(feature="x", type=kind, distinct_values=3))
    assert [next(iter(entry)) for entry in entries] == [
        "expect_column_unique_value_count_to_be_between", "expect_column_values_to_not_be_null"]


@pytest.mark.parametrize("share, mostly", [(0.0, 0.8), (0.25, 0.75), (1.0, 0.0), (math.nan, 0.8)])
def test_not_null_share_is_the_share_of_present_values(share, mostly):
    record = FeatureDataProfile(feature="x", minimum=0, maximum=1, missing_values_percentage=share)
    (_, not_null) = expectations_from_data_profile(record)
    assert not_null == {"expect_column_values_to_not_be_null": {"column": "x", "mostly": pytest.approx(mostly)}}


@pytest.mark.parametrize("bound", [math.nan, None])
@pytest.mark.parametrize("condition", [None, '`g` == "a"'])
def test_continuous_profile_without_a_present_value_tests_no_range(bound, condition):
    record = FeatureDataProfile(feature="x", minimum=bound, maximum=bound, missing_values=4,
                                missing_values_percentage=1.0, condition=condition)
    not_null = {"column": "x", "mostly": 0.0}
    if condition is not None:
        not_null["row_condition"] = condition
    assert expectations_from_data_profile(record) == [{"expect_column_values_to_not_be_null": not_null}]


def test_nan_margin_fails_the_whole_number_conversion():
    with pytest.raises(ValueError):
        expectations_from_data_profile(FeatureDataProfile(feature="x", type=FeatureType.Categorical), margin=math.nan)


@pytest.mark.parametrize(
    "condition, row_condition",
    [
        ('"workclass" = "Private"', '`workclass` == "Private"'),
        ('"income" = True', "`income` == True"),
        ('"n" = 42', "`n` == 42"),
        ('"n" = 1.0', "`n` == 1.0"),
        ('"n" = nan', "`n` != `n`"),
        ('"n" = None', "`n` != `n`"),
        ('"quote" = "say "hi" \\ there"', '`quote` == "say \\"hi\\" \\\\ there"'),
        ('"a`b" = "x"', '`a``b` == "x"'),
        # Conditions as profiles write them now pass unchanged, names holding '" = ' included.
        ('`g" = "x` == "y"', '`g" = "x` == "y"'),
        ("`d` == \"2021-06-30 00:00:00\"", "`d` == \"2021-06-30 00:00:00\""),
        ("`n` != `n`", "`n` != `n`"),
        ("`n` > 3", "`n` > 3"),
        (None, None),
        ("", None),
    ],
)
def test_profile_conditions_become_escaped_row_conditions(condition, row_condition):
    # Both entries hold over the group's rows; a profile of all rows gives the not-null entry no condition.
    record = FeatureDataProfile(feature="n", minimum=0, maximum=1, condition=condition)
    (first, not_null) = expectations_from_data_profile(record)
    assert first["expect_column_values_to_be_between"]["row_condition"] == row_condition
    assert not_null["expect_column_values_to_not_be_null"].get("row_condition", None) == row_condition
    assert ("row_condition" in not_null["expect_column_values_to_not_be_null"]) == (row_condition is not None)


# Thresholds and flattened results -----------------------------------------------------------


@pytest.mark.parametrize(
    "kwargs, threshold",
    [
        ({"column": "age", "min_value": 0, "max_value": 120}, (0, 120)),
        ({"column": "age", "min_value": 3, "min_other": 5}, (5, math.nan)),
        ({"max_value": None, "minimum": 1, "xmax_value": 2, "maxvalue": 3}, (math.nan, None)),
    ],
)
def test_threshold_is_the_last_min_and_max_argument(kwargs, threshold):
    lower, upper = get_min_max_threshold(kwargs)
    for value, expected in zip((lower, upper), threshold):
        if isinstance(expected, float) and math.isnan(expected):
            assert math.isnan(value)
        else:
            assert value == expected
    assert all(math.isnan(v) for v in get_min_max_threshold({}))
    assert all(math.isnan(v) for v in get_min_max_threshold({"column": "a", "mostly": 0.5}))


Result = namedtuple("Result", "success expectation_config result")
Config = namedtuple("Config", "type kwargs")
Validation = namedtuple("Validation", "results")


def test_run_results_flatten_into_expectation_results():
    validation = Validation([
        Result(False, Config("expect_column_values_to_be_between", {"column": "age", "min_value": 1, "max_value": 9}),
               {"element_count": 10, "unexpected_count": 2}),
        Result(True, Config("expect_compound_columns_to_be_unique", {"column_list": ["age", "income"]}), {}),
        Result(True, Config("expect_table_row_count_to_equal", {"value": 3}), {"element_count": 3}),
    ])
    results = get_expectation_results(validation)
    assert results[0] == ExpectationResult(False, "expect_column_values_to_be_between", "age", 10, 2, (1, 9))
    assert [r[:5] for r in results[1:]] == [
        (True, "expect_compound_columns_to_be_unique", "age, income", None, None),
        (True, "expect_table_row_count_to_equal", None, 3, None),
    ]
    assert all(math.isnan(bound) for r in results[1:] for bound in r.threshold)
    assert get_expectation_results(Validation([])) == []
    with pytest.raises(TypeError):
        get_expectation_results(Validation([Result(True, Config("expect_x", {"column_list": [1, 2]}), {})]))


# JSON suites on a validator ----------------------------------------------------------------


class RecordingValidator:
    """Stands in for a validator: records every expectation call."""

    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        if not name.startswith("expect_"):
            raise AttributeError(name)
        return lambda **kwargs: self.calls.append((name, kwargs))


def test_json_suite_calls_the_named_expectations_in_order():
    validator = RecordingValidator()
    add_json_suite_to_validator(validator, [])
    assert validator.calls == []
    add_json_suite_to_validator(validator, [
        {"expect_column_values_to_not_be_null": "age", "expect_column_to_exist": {"column": "income"}},
        {"expect_compound_columns_to_be_unique": ["age", "income"]},
        {"expect_column_values_to_be_between": {"column": "age", "min_value": 0, "max_value": 120}},
    ])
    assert validator.calls == [
        ("expect_column_values_to_not_be_null", {"column": "age"}),
        ("expect_column_to_exist", {"column": "income"}),
        ("expect_compound_columns_to_be_unique", {"column": ["age", "income"]}),
        ("expect_column_values_to_be_between", {"column": "age", "min_value": 0, "max_value": 120}),
    ]


@pytest.mark.parametrize("name", ["expect_no_such_thing", "save_expectation_suite", "__class__", "calls"])
@needs_great_expectations
def test_json_suite_may_only_name_registered_expectations(name):
    validator = RecordingValidator()
    with pytest.raises(ValueError, match="registered 'expect_...' expectation"):
        add_json_suite_to_validator(validator, [{"expect_column_to_exist": "a"}, {name: "a"}])
    assert validator.calls == []


_OWN_FORM = (r"^The expectation name must be a registered 'expect_\.\.\.' expectation\. Got '{key}' instead: the "
             r"entry is in Great Expectations' own form, \{{'{key}': \.\.\., 'kwargs': \.\.\.\}}, which json_suite "
             r"does not read\. Give each entry as a one-entry mapping from the expectation's name to its keyword "
             r"arguments, here {example}, or to a column name alone, such as "
             r"\{{'expect_column_values_to_not_be_null': 'occupation'\}}\.$")


@pytest.mark.parametrize("entry, key, example", [
    ({"expectation_type": "expect_column_to_exist", "kwargs": {"column": "age"}}, "expectation_type",
     r"\{'expect_column_to_exist': \{'column': 'age'\}\}"),
    ({"expectation_type": "expect_column_to_exist"}, "expectation_type", r"\{'expect_column_to_exist': \{\}\}"),
    ({"type": "expect_column_to_exist", "kwargs": {"column": "age"}}, "type",
     r"\{'expect_column_to_exist': \{'column': 'age'\}\}"),
    ({"expectation_type": None, "kwargs": {}}, "expectation_type",
     r"\{'expect_column_values_to_be_between': \{'column': 'age', \.\.\.\}\}"),
], ids=["with kwargs", "without kwargs", "type and kwargs", "no name"])
def test_json_suite_entry_in_the_libraries_own_form_is_refused_saying_which_form_to_give(entry, key, example):
    validator = RecordingValidator()
    with pytest.raises(ValueError, match=_OWN_FORM.format(key=key, example=example)):
        add_json_suite_to_validator(validator, [{"expect_column_to_exist": "a"}, entry])
    assert validator.calls == []


def test_json_suite_entry_without_pairs_fails():
    with pytest.raises(AttributeError):
        add_json_suite_to_validator(RecordingValidator(), ["expect_column_to_exist"])


# Validators of datasets -----------------------------------------------------------------


def _dataset(frame=None, **kwargs):
    from vaxo.datasets import SimpleDatasetBuilder

    if frame is None:
        frame = pd.DataFrame({"age": [20, 30, 40, 50], "job": ["a", "b", "a", "c"], "income": [0, 1, 0, 1]})
    return SimpleDatasetBuilder.datasets(validation_features=frame, register_creation=False, **kwargs)


@pytest.fixture()
def without_great_expectations(monkeypatch):
    monkeypatch.setitem(sys.modules, "great_expectations", None)
    monkeypatch.setattr(ge_adapter, "_gx_module", ge_adapter._NOT_LOADED)


def test_missing_library_comes_before_the_dataset_test(without_great_expectations):
    for dataset in (_dataset(), "not a dataset"):
        with pytest.raises(ImportError, match="^Great Expectations module must be installed to use this functionality$"):
            get_validator(dataset)
    with pytest.raises(ImportError):
        get_context(_dataset())


@pytest.mark.slow
def test_module_loads_without_the_library():
    code = textwrap.dedent("""
        import sys
        sys.modules["great_expectations"] = None
        import vaxo.expectations as e
        from vaxo.dataprofile.dataprofile import FeatureDataProfile
        assert e.gx is e.NO_GE_MODULE
        assert len(e.expectations_from_data_profile(FeatureDataProfile(feature="a", minimum=0, maximum=1))) == 2
        try:
            e.get_validator(None)
        except ImportError as error:
            print(error)
    """)
    result = run_python(code)
    assert result.stdout.strip() == "Great Expectations module must be installed to use this functionality"


@needs_great_expectations
def test_only_pandas_datasets_get_validators():
    with pytest.raises(TypeError, match="^We can only operate on VAXO Pandas datasets: the 'dataset' argument"):
        get_validator(pd.DataFrame({"a": [1]}))


@needs_great_expectations
def test_validator_is_cached_while_someone_holds_it():
    dataset = _dataset()
    validator = get_validator(dataset)
    assert validator.interactive_evaluation is False
    assert get_validator(dataset) is validator
    context = validator.data_context
    assert get_context(dataset) is context
    assert context.suites.get(EXPECTATION_SUITE_NAME).expectations == []
    other_context = ge_adapter.new_context()
    assert get_validator(dataset, other_context) is validator
    assert "VAXO Dataset" not in other_context.data_sources.all()
    twin = _dataset()
    assert get_validator(twin) is not validator and get_context(twin) is not context
    validator.expect_column_to_exist(column="age")
    del validator
    gc.collect()
    fresh = get_validator(dataset)
    assert fresh.expectation_suite.expectations == []
    assert fresh.data_context is not context


@needs_great_expectations
def test_validator_in_a_given_context_sees_all_rows_and_the_protected_column():
    from vaxo.datasets import BiasDatasetBuilder

    frame = pd.DataFrame({"age": [20, 30, 40, 50, 60], "gender": ["m", "f", "m", "f", "m"], "income": [0, 1, 0, 1, 1]})
    dataset = BiasDatasetBuilder.from_dataframe(frame, protected_feature="gender", random_seed=1,
                                                train_valid_test_splits=(0.6, 0.2, 0.2)).build()
    context = ge_adapter.new_context()
    validator = get_validator(dataset, context)
    assert validator.data_context is context
    add_json_suite_to_validator(validator, [
        {"expect_table_row_count_to_equal": {"value": 5}},
        {"expect_table_columns_to_match_set": {"column_set": ["age", "income", "gender"]}},
    ])
    results = get_expectation_results(ge_adapter.run_validator(validator))
    assert [r.success for r in results] == [True, True]
    request = _get_batch_request(_dataset(), context)
    assert list(context.data_sources.all()) == ["VAXO Dataset"]
    assert request.options["dataframe"].shape == (4, 3)


@needs_great_expectations
def test_profile_expectations_of_one_dataset_run_against_another():
    base = pd.DataFrame({
        "age": [20, 30, 40, 50, 25, 35],
        "status": ['say "yes"', 'say "yes"', "no", "no", 'say "yes"', "no"],
        "income": [0, 1, 0, 1, 1, 0],
    })
    comparison = base.assign(age=[20, 30, 90, 95, 25, 35])
    profile = _dataset(base, label="income").generate_data_profile(group_by="status")
    suite = [entry for record in profile.feature_profiles for entry in expectations_from_data_profile(record, 0.9)]
    validator = get_validator(_dataset(comparison, label="income"))
    add_json_suite_to_validator(validator, suite)
    results = get_expectation_results(ge_adapter.run_validator(validator))
    ranges = [r for r in results if r.name == "expect_column_values_to_be_between" and r.column == "age"]
    assert [(r.column, r.success, r.count, r.failed, r.threshold) for r in ranges] == [
        ("age", True, 3, 0, (20, 30)),
        ("age", False, 3, 2, (35, 50)),
    ]
    # The suite holds each distinct expectation once: the groups' not-null entries coincide.
    assert len(results) == len({json.dumps(entry, sort_keys=True) for entry in suite})


@needs_great_expectations
def test_library_names_are_looked_up_on_first_use():
    import vaxo.expectations as expectations
    from great_expectations.data_context import AbstractDataContext
    from great_expectations.validator.validator import Validator

    assert expectations.gx is sys.modules["great_expectations"]
    assert expectations.Validator is Validator and expectations.Context is AbstractDataContext
    with pytest.raises(AttributeError):
        expectations.no_such_name


# The scan of data changes ----------------------------------------------------------------


@pytest.mark.slow
@needs_great_expectations
def test_run_expectations_scan():
    """We can compare snapshots with different expectations"""
    import vaxo
    from vaxo.datasets import SimpleDatasetBuilder
    from vaxo.model import DefaultXGBoostClassifier

    adult_data_1 = vaxo.load_sample("adultdataset").iloc[0:300]
    adult_data_2 = vaxo.load_sample("adultdataset").iloc[300:600]
    project = vaxo.projects.open("Expectations Scan")
    model = DefaultXGBoostClassifier()
    dataset_1 = SimpleDatasetBuilder.dataset(adult_data_1, label="income")
    dataset_2 = SimpleDatasetBuilder.dataset(adult_data_2, label="income")
    snapshot1 = project.snapshots.create(name="Snapshot 1", dataset=dataset_1, model=model)
    snapshot2 = project.snapshots.create(name="Snapshot 2", dataset=dataset_2, model=model)
    segments, issues, issueaggregates = snapshot2.scan_data_changes(snapshot1, margin=0.9, group_by="marital-status")
    assert len(segments) == 1
    assert len(issues) >= 1
    assert len(issueaggregates) >= 1
