"""Tests of the Great Expectations adapter: absence, row conditions, names, runs and outcomes."""
import datetime
import math
import re
import sys
import textwrap
import unicodedata
from collections import namedtuple

import numpy as np
import pandas as pd
import pytest

from vaxo import conditions, ge_adapter
from vaxo._validation import InputWarning

from .subprocess_support import run_python

great_expectations = pytest.importorskip("great_expectations")
from great_expectations.expectations.row_conditions import Column  # noqa: E402

TRICKY_TEXTS = ['say "hi"', "O'Neil", "back\\slash", "two\nlines", "tab\there", "a and b", "é日本", "", "`tick`"]


@pytest.fixture()
def without_great_expectations(monkeypatch):
    """The adapter as it behaves where Great Expectations is not installed."""
    monkeypatch.setitem(sys.modules, "great_expectations", None)
    monkeypatch.setattr(ge_adapter, "_gx_module", ge_adapter._NOT_LOADED)


def test_missing_library_is_reported_with_the_fixed_message(without_great_expectations):
    assert ge_adapter.load_great_expectations() is None
    for operation in (ge_adapter.require_great_expectations, ge_adapter.new_context, ge_adapter.validator_type):
        with pytest.raises(ImportError, match="^Great Expectations module must be installed to use this functionality$"):
            operation()


@pytest.mark.slow
def test_a_library_that_fails_to_import_is_reported_with_its_import_error(tmp_path):
    # A local file named as one of its dependencies hides that dependency from it.
    hiding = tmp_path / "marshmallow.py"
    hiding.write_text("")
    code = textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {str(tmp_path)!r})
        import vaxo.expectations
        try:
            vaxo.expectations.get_validator(None)
        except ImportError as error:
            print(error)
            print(type(error.__cause__).__name__)
    """)
    message, cause = run_python(code).stdout.splitlines()[-2:]
    assert re.fullmatch(re.escape(f"{ge_adapter.GE_MISSING_MESSAGE}. Importing it failed with ImportError: ") + ".*"
                        + re.escape(f"from 'marshmallow' ({hiding})"), message)
    assert cause == "ImportError"


@pytest.mark.parametrize("captured_before", [False, True])
def test_the_librarys_import_leaves_the_warning_routing_as_it_was(captured_before):
    # The first expectation scan of a process imports the library inside a block that records warnings.
    code = textwrap.dedent(f"""
        import logging, warnings
        import pandas as pd
        import vaxo
        if {captured_before}:
            logging.captureWarnings(True)
        routing = warnings.showwarning
        frame = pd.DataFrame({{"age": [1.0, 2.0, 3.0, 4.0], "income": [0, 1, 0, 1]}})
        dataset = vaxo.SimpleDatasetBuilder.dataset(frame, label="income")
        snapshot = vaxo.projects.open("routing").snapshots.create(name="s", dataset=dataset, model=None)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            snapshot.scan_expectations(json_suite=[{{"expect_column_to_exist": "age"}}])
            warnings.warn("after the scan", vaxo.InputWarning)
        print([str(warning.message) for warning in caught if warning.category is vaxo.InputWarning])
        print(warnings.showwarning is routing)
    """)
    assert run_python(code).stdout.splitlines()[-2:] == ["['after the scan']", "True"]


def test_missing_library_still_checks_expectation_names(without_great_expectations):
    ge_adapter.check_expectation_name("expect_anything")
    with pytest.raises(ValueError):
        ge_adapter.check_expectation_name("save_expectation_suite")


@pytest.fixture()
def frame():
    rng = np.random.default_rng(7)
    text = rng.choice(TRICKY_TEXTS + ["plain"], 60).astype(object)
    text[::9] = None
    number = rng.integers(-3, 4, 60).astype(float)
    number[::7] = np.nan
    when = pd.Series(pd.to_datetime(["2021-06-30", "2021-07-01 12:00:00", "2022-01-01"], format="ISO8601")[
        rng.integers(0, 3, 60)])
    when[::8] = pd.NaT
    span = pd.Series(pd.to_timedelta([1, 2, 5], unit="D")[rng.integers(0, 3, 60)])
    span[::5] = pd.NaT
    month = pd.Series(pd.period_range("2021-05", periods=3, freq="M")[rng.integers(0, 3, 60)])
    month[::6] = pd.NaT
    return pd.DataFrame({"te xt": text, "number": number, "flag": rng.random(60) < 0.5, "odd name": rng.random(60),
                         "when": when, "zoned": when.dt.tz_localize("Europe/Paris"), "span": span, "month": month,
                         "when category": when.astype("category")})


@pytest.fixture()
def validator(frame):
    context = ge_adapter.new_context()
    request = ge_adapter.dataframe_batch_request(context, "source", frame)
    ge_adapter.reset_suite(context, "suite")
    return ge_adapter.new_validator(context, request, "suite")


def _counted_rows(validator, column, row_condition, **extra):
    """How many rows Great Expectations evaluates for ``column`` under the condition."""
    ge_adapter.add_expectation(validator, "expect_column_values_to_be_in_set",
                               {"column": column, "value_set": [], "row_condition": row_condition, **extra})
    outcome = ge_adapter.first_validation_outcomes(ge_adapter.run_validator(validator))[-1]
    return outcome.result["element_count"]


@pytest.mark.parametrize(
    "column, value",
    [("te xt", text) for text in TRICKY_TEXTS]
    + [("te xt", None), ("number", 2), ("number", -3.0), ("number", np.float64(1.0)), ("number", math.nan),
       ("flag", True), ("flag", np.bool_(False)),
       # The library's query tests "==" on a text as membership: these need the orderings.
       ("when", pd.Timestamp("2021-07-01 12:00:00")), ("when", np.datetime64("2022-01-01")), ("when", pd.NaT),
       ("zoned", pd.Timestamp("2021-06-30", tz="Europe/Paris")), ("span", pd.Timedelta(days=2)),
       ("span", np.timedelta64(5, "D")), ("span", None), ("month", pd.Period("2021-06", "M")), ("month", None),
       ("when category", pd.Timestamp("2022-01-01")), ("when category", None)],
)
def test_written_condition_selects_the_rows_vaxo_selects(validator, frame, column, value):
    text = conditions.equality_condition(column, value)
    expected = int(conditions.evaluate(frame, text).sum())
    assert _counted_rows(validator, "odd name", text) == expected
    if pd.isna(value):
        assert expected == int(frame[column].isna().sum())
    else:
        assert 0 < expected == int((frame[column] == value).sum())
    negated = text.replace(" == ", " != ") if " == " in text else text.replace(" != ", " == ")
    assert _counted_rows(validator, "odd name", negated) == len(frame) - expected


@pytest.mark.parametrize(
    "text, expected",
    [
        ("`a b` == 'x'", {"type": "comparison", "column": {"name": "a b"}, "operator": "==", "parameter": "x"}),
        ("3 < age", {"type": "comparison", "column": {"name": "age"}, "operator": ">", "parameter": 3}),
        ("age <= -1.5e1", {"type": "comparison", "column": {"name": "age"}, "operator": "<=", "parameter": -15.0}),
        ("x != -inf", {"type": "comparison", "column": {"name": "x"}, "operator": "!=", "parameter": -math.inf}),
        ("`c` == `c`", {"type": "nullity", "column": {"name": "c"}, "is_null": False}),
        # Read exactly as vaxo's own evaluator reads them.
        ("é != 18446744073709551617", {"type": "comparison", "column": {"name": "é"}, "operator": "!=",
                                       "parameter": 18446744073709551617}),
        ("x == 'caf\\xe9\\n'",
         {"type": "comparison", "column": {"name": "x"}, "operator": "==", "parameter": "café\n"}),
        ("a == True & b > 1", {"type": "and", "conditions": [
            {"type": "comparison", "column": {"name": "a"}, "operator": "==", "parameter": True},
            {"type": "comparison", "column": {"name": "b"}, "operator": ">", "parameter": 1}]}),
    ],
)
def test_condition_texts_become_structured_conditions(text, expected):
    assert ge_adapter.ge_row_condition(text) == expected


@pytest.mark.parametrize(
    "text",
    ["a == b", "a < a", "a or b", "a == 1 or b == 2", "(a == 1)", "a in [1, 2]", "not a == 1", "a + 1 == 2",
     "a == (1)", "1 < a < 3", "a == '\\N{BULLET}'",
     "a.b == 1", "__import__('os').system('true') == 0", "@x == 1", "a == 'open", "1 == 2", "", "  "],
)
def test_texts_outside_the_syntax_are_refused(text):
    with pytest.raises((ValueError, SyntaxError)):
        ge_adapter.ge_row_condition(text)


def test_pandas_parser_text_is_read_here_not_handed_to_the_data_library(validator, frame):
    # An expression that pandas' query would evaluate (a call) must never reach it.
    with pytest.raises(ValueError):
        ge_adapter.add_expectation(validator, "expect_column_values_to_not_be_null",
                                   {"column": "number", "row_condition": "number.abs() > 1", "condition_parser": "pandas"})
    assert _counted_rows(validator, "number", "number > 1", condition_parser="pandas") == int((frame["number"] > 1).sum())


@pytest.mark.parametrize(
    "row_condition",
    [
        {"type": "pass_through", "pass_through_filter": "number > 1"},
        {"type": "and", "conditions": [{"type": "pass_through", "pass_through_filter": "number > 1"}]},
        {"type": "comparison", "column": {"name": "a` + @x + `b"}, "operator": "==", "parameter": 1},
        {"type": "or", "conditions": [{"type": "nullity", "column": {"name": "x`"}, "is_null": True}]},
        {"type": "comparison", "column": {"name": "number"}, "operator": "==", "parameter": {"a": 1}},
        "`we``ird` == 1",
        'col("number")<0',
        ["number > 1"],
    ],
)
def test_unsafe_or_foreign_conditions_are_refused(validator, row_condition):
    with pytest.raises(ValueError):
        ge_adapter.add_expectation(validator, "expect_column_values_to_not_be_null",
                                   {"column": "number", "row_condition": row_condition,
                                    "condition_parser": "great_expectations"})
    assert validator.expectation_suite.expectations == []


@pytest.mark.parametrize("values, what, conversion", [
    ([datetime.date(2021, 6, 30), datetime.date(2022, 1, 1)], "datetime.date", r"pd.to_datetime\(frame\['d'\]\)"),
    ([pd.Period("2021-06", "M"), pd.Period("2021-07", "M")], "Period", r"frame\['d'\].astype\('period\[M\]'\)"),
    ([datetime.time(1), datetime.time(2)], "datetime.time", r"frame\['d'\].astype\(str\)"),
])
def test_comparisons_on_objects_the_query_never_matches_are_refused(values, what, conversion):
    # The library's query compares such objects with a text as unequal: the condition would select nothing.
    frame = pd.DataFrame({"d": pd.Series(values + [None], dtype=object), "n": [1, 2, 3]})
    context = ge_adapter.new_context()
    request = ge_adapter.dataframe_batch_request(context, "source", frame)
    ge_adapter.reset_suite(context, "suite")
    validator = ge_adapter.new_validator(context, request, "suite")
    for row_condition in [conditions.equality_condition("d", values[0]),
                          f"n > 1 and d != {conditions.value_literal(values[1])}"]:
        with pytest.raises(ValueError, match=f"^The column 'd' holds {what} objects, .*, with {conversion}.$"):
            ge_adapter.add_expectation(validator, "expect_column_values_to_not_be_null",
                                       {"column": "n", "row_condition": row_condition})
    assert validator.expectation_suite.expectations == []
    # Missing values are found all the same.
    assert _counted_rows(validator, "n", conditions.equality_condition("d", None)) == 1


def _validator_of(frame):
    context = ge_adapter.new_context()
    request = ge_adapter.dataframe_batch_request(context, "source", frame)
    ge_adapter.reset_suite(context, "suite")
    return ge_adapter.new_validator(context, request, "suite")


def _conditions_on(name, value):
    return [conditions.equality_condition(name, value),
            {"type": "comparison", "column": {"name": name}, "operator": "==", "parameter": value}]


@pytest.mark.parametrize("name", ["\ufb01le", "e\u0301t\u00e9", "\uff41", "\u017f", "a`b", "`", "Inf", "inf", "True"])
def test_conditions_on_columns_the_query_would_misread_select_their_rows(name):
    # The query would read "ﬁle" as the column "file", "a`b" not at all, "Inf" as infinity: two rows hold 1.
    frame = pd.DataFrame({name: [1, 2, 1], "other": [2, 1, 2]})
    if unicodedata.normalize("NFKC", name) != name:
        frame[unicodedata.normalize("NFKC", name)] = [2, 1, 2]
    for row_condition in _conditions_on(name, 1):
        assert _counted_rows(_validator_of(frame), name, row_condition) == 2


@pytest.mark.parametrize("name", ["\ufb01le", "e\u0301t\u00e9", "\uff41"])
def test_names_that_normalisation_changes_are_refused_where_no_column_holds_them(name):
    # No column of that name to alias: pandas would check "ﬁle" == 1 on the column "file".
    validator = _validator_of(pd.DataFrame({unicodedata.normalize("NFKC", name): [2, 1, 2]}))
    for row_condition in _conditions_on(name, 1):
        with pytest.raises(ValueError, match="Unicode normalisation keeps"):
            ge_adapter.add_expectation(validator, "expect_column_values_to_not_be_null",
                                       {"column": unicodedata.normalize("NFKC", name), "row_condition": row_condition})
    with pytest.raises(ValueError, match="a name without backquotes. Got 'a`b' instead."):
        ge_adapter.add_expectation(validator, "expect_column_values_to_not_be_null",
                                   {"column": "a", "row_condition": conditions.equality_condition("a`b", 1)})
    assert validator.expectation_suite.expectations == []


def test_structured_conditions_pass(validator, frame):
    both = (Column("number") > 0) & (Column("te xt") == "plain")
    expected = int(((frame["number"] > 0) & (frame["te xt"] == "plain")).sum())
    assert _counted_rows(validator, "number", both) == expected
    assert _counted_rows(validator, "number", (Column("number") <= 0).dict()) == int((frame["number"] <= 0).sum())


@pytest.mark.parametrize("name", ["expect_nothing_of_the_kind", "save_expectation_suite", "validate", "__class__", 3, None])
def test_only_registered_expectations_are_accepted(validator, name):
    with pytest.raises(ValueError, match="registered 'expect_...' expectation"):
        ge_adapter.add_expectation(validator, name, {"column": "number"})


def test_run_reports_each_expectation_with_counts(validator, frame):
    ge_adapter.add_expectation(validator, "expect_column_values_to_not_be_null", {"column": "number"})
    ge_adapter.add_expectation(validator, "expect_column_values_to_be_between",
                               {"column": "number", "min_value": -1, "max_value": 1})
    ge_adapter.add_expectation(validator, "expect_column_values_to_be_in_set", {"column": "flag", "value_set": [True, False]})
    outcomes = ge_adapter.first_validation_outcomes(ge_adapter.run_validator(validator))
    present = frame["number"].dropna()
    assert [(o.name, o.success) for o in outcomes] == [
        ("expect_column_values_to_not_be_null", False),
        ("expect_column_values_to_be_between", False),
        ("expect_column_values_to_be_in_set", True),
    ]
    assert outcomes[0].result["unexpected_count"] == frame["number"].isna().sum()
    assert outcomes[1].result["element_count"] == len(frame)
    assert outcomes[1].result["unexpected_count"] == ((present < -1) | (present > 1)).sum()
    assert outcomes[1].kwargs["column"] == "number"
    stored = validator.data_context.suites.get("suite")
    assert len(stored.expectations) == 3


def test_expectations_are_recorded_not_evaluated_until_the_run(validator):
    ge_adapter.add_expectation(validator, "expect_column_to_exist", {"column": "no such column"})
    assert len(validator.expectation_suite.expectations) == 1
    (outcome,) = ge_adapter.first_validation_outcomes(ge_adapter.run_validator(validator))
    assert outcome.success is False


def test_one_source_and_asset_serve_every_frame(frame):
    context = ge_adapter.new_context()
    ge_adapter.dataframe_batch_request(context, "VAXO Dataset", frame)
    ge_adapter.reset_suite(context, "suite")
    small = frame.head(5)
    request = ge_adapter.dataframe_batch_request(context, "VAXO Dataset", small)
    assert list(context.data_sources.all()) == ["VAXO Dataset"]
    assert set(context.data_sources.get("VAXO Dataset").get_asset_names()) == {"VAXO Dataset"}
    validator = ge_adapter.new_validator(context, request, "suite")
    ge_adapter.add_expectation(validator, "expect_table_row_count_to_equal", {"value": 5})
    assert ge_adapter.first_validation_outcomes(ge_adapter.run_validator(validator))[0].success is True


def test_stored_suite_runs_over_a_new_batch(frame):
    context = ge_adapter.new_context()
    request = ge_adapter.dataframe_batch_request(context, "source", frame)
    ge_adapter.reset_suite(context, "mine")
    validator = ge_adapter.new_validator(context, request, "mine")
    ge_adapter.add_expectation(validator, "expect_table_row_count_to_equal", {"value": 60})
    ge_adapter.run_validator(validator)
    outcomes = ge_adapter.first_validation_outcomes(
        ge_adapter.run_suite(context, ge_adapter.dataframe_batch_request(context, "source", frame.head(3)), "mine")
    )
    assert [(o.name, o.success, o.kwargs["value"]) for o in outcomes] == [("expect_table_row_count_to_equal", False, 60)]


# Expectations over every tricky column and value: equalities and their negations, then the
# first few again with other arguments (they take the earlier ones' places) and one written the
# other way round.
EQUALITIES = [("te xt", "O'Neil"), ("te xt", None), ("number", 2), ("number", math.nan), ("flag", np.bool_(False)),
              ("when", pd.Timestamp("2021-07-01 12:00:00")), ("when", pd.NaT),
              ("zoned", pd.Timestamp("2021-06-30", tz="Europe/Paris")), ("span", pd.Timedelta(days=2)),
              ("month", pd.Period("2021-06", "M")), ("month", None), ("when category", pd.Timestamp("2022-01-01"))]


def _one_step_calls():
    calls = []
    for negated in (False, True):
        for column, value in EQUALITIES:
            text = conditions.equality_condition(column, value)
            if negated:
                text = text.replace(" == ", " != ") if " == " in text else text.replace(" != ", " == ")
            calls.append(("expect_column_values_to_be_between",
                          {"column": "odd name", "min_value": 0.1, "max_value": 0.9, "row_condition": text}))
            calls.append(("expect_column_values_to_not_be_null", {"column": "number", "row_condition": text}))
    calls += [(name, {**kwargs, "mostly": 0.5}) for name, kwargs in calls[:4]]
    calls.append(("expect_column_values_to_not_be_null", {"column": "number", "row_condition": "2 == number"}))
    calls.append(("expect_table_row_count_to_equal", {"value": 60}))
    return calls


def _suite_json(suite):
    # Ids are random: whether there is one is compared.
    expectations = [{**entry, "id": bool(entry.get("id"))} for entry in suite.to_json_dict()["expectations"]]
    return {**suite.to_json_dict(), "id": bool(suite.id), "expectations": expectations}


def _successes(outcomes):
    return [(o.name, o.success, o.kwargs) for o in outcomes]


def _suite_of_each_call(frame, calls):
    """A context storing the library's suite "suite" of the calls, each recorded by a validator of its own and
    added to the suite one at a time (the suite drops a repeat only); a request over ``frame``; the suite."""
    gx = great_expectations
    context = ge_adapter.new_context()
    request = ge_adapter.dataframe_batch_request(context, "source", frame)
    suite = gx.ExpectationSuite(name="suite")
    for name, kwargs in calls:
        ge_adapter.reset_suite(context, "one")
        single = ge_adapter.new_validator(context, request, "one")
        ge_adapter.add_expectation(single, name, kwargs)
        (expectation,) = single.expectation_suite.expectations
        suite.add_expectation(expectation.configuration.to_domain_obj())
    return context, request, context.suites.add(suite)


def test_suite_stored_in_one_step_runs_as_the_librarys_suite(validator, frame):
    # Two of one type and domain are both kept; a repeat (the same arguments again, or a row condition
    # written the other way round: "2 == number") is not.
    calls = _one_step_calls()
    calls.append(calls[0])
    context = ge_adapter.new_context()
    request = ge_adapter.dataframe_batch_request(context, "source", frame)
    stored = ge_adapter.store_suite(context, request, "suite", calls)
    plain_context, plain_request, plain = _suite_of_each_call(frame, calls)
    assert _suite_json(stored) == _suite_json(plain)
    assert len(stored.expectations) == len(calls) - 2
    outcomes = ge_adapter.first_validation_outcomes(ge_adapter.validate_suite(context, request, stored))
    recorded = ge_adapter.first_validation_outcomes(ge_adapter.run_suite(plain_context, plain_request, "suite"))
    assert _successes(outcomes) == _successes(recorded)
    assert {o.success for o in outcomes} == {True, False} and {len(o.result) for o in outcomes} == {0}


def test_a_validator_warns_of_each_expectation_it_replaces(validator):
    # A validator keeps one expectation per type and domain: the earlier one is named, as not tested.
    calls = _one_step_calls()
    with pytest.warns(InputWarning) as warned:
        for name, kwargs in calls:
            ge_adapter.add_expectation(validator, name, kwargs)
        ge_adapter.add_expectation(validator, *calls[0])  # the same again replaces nothing
    messages = [str(warning.message) for warning in warned]
    assert len(messages) == 5 and len(validator.expectation_suite.expectations) == len(calls) - 5
    assert all(message.startswith("The validator replaced the expectation ") and message.endswith(
        "by a later one of the same type, column and row condition: it is not tested. Pass the suite as "
        "'json_suite' to scan_expectations, which tests both.") for message in messages)
    assert messages[0].startswith("The validator replaced the expectation expect_column_values_to_be_between "
                                  "{'column': 'odd name', ")


def test_a_checkpoint_of_the_runs_name_is_replaced_and_nothing_is_left(validator):
    gx = great_expectations
    context = validator.data_context
    ge_adapter.add_expectation(validator, "expect_table_row_count_to_equal", {"value": 60})
    suite = context.suites.add_or_update(validator.expectation_suite)
    asset = context.data_sources.get("source").get_asset("source")
    definition = context.validation_definitions.add(gx.ValidationDefinition(
        name="mine", data=asset.add_batch_definition_whole_dataframe("earlier"), suite=suite))
    context.checkpoints.add(gx.Checkpoint(name="mine", validation_definitions=[definition]))
    outcomes = ge_adapter.first_validation_outcomes(ge_adapter.run_validator(validator, "mine"))
    assert [o.success for o in outcomes] == [True]
    assert context.checkpoints.all() == [] and context.validation_definitions.all() == []
    assert [batch_definition.name for batch_definition in asset.batch_definitions] == ["earlier"]


def test_reset_suite_empties_a_suite_of_that_name(validator):
    ge_adapter.add_expectation(validator, "expect_column_to_exist", {"column": "number"})
    ge_adapter.run_validator(validator)
    ge_adapter.reset_suite(validator.data_context, "suite")
    assert validator.data_context.suites.get("suite").expectations == []


Result = namedtuple("Result", "success expectation_config result")
Config = namedtuple("Config", "type kwargs")
Validation = namedtuple("Validation", "results")


def _validation(*names):
    return Validation([Result(True, Config(name, {"column": "c"}), {"element_count": 1}) for name in names])


class _Checkpoint:
    def __init__(self, *validations):
        self.run_results = {str(i): v for i, v in enumerate(validations)}


class _Listing:
    def __init__(self, *validations):
        self._validations = validations

    def list_validation_results(self):
        return iter(self._validations)


@pytest.mark.parametrize(
    "run, names",
    [
        (_Checkpoint(_validation("expect_a", "expect_b"), _validation("expect_c")), ["expect_a", "expect_b"]),
        (_Listing(_validation("expect_a"), _validation("expect_c")), ["expect_a"]),
        (_validation("expect_b"), ["expect_b"]),
        (_Listing(), []),
        (_validation(), []),
    ],
)
def test_only_the_first_validation_of_a_run_is_read(run, names):
    assert [outcome.name for outcome in ge_adapter.first_validation_outcomes(run)] == names


def test_checkpoint_results_of_the_library_are_read(frame):
    context = ge_adapter.new_context()
    source = context.data_sources.add_pandas(name="source")
    batch = source.add_dataframe_asset(name="asset").add_batch_definition_whole_dataframe("whole")
    suite = context.suites.add(great_expectations.ExpectationSuite(name="users"))
    suite.add_expectation(great_expectations.expectations.ExpectColumnValuesToNotBeNull(column="number"))
    definition = context.validation_definitions.add(
        great_expectations.ValidationDefinition(name="definition", data=batch, suite=suite))
    checkpoint = context.checkpoints.add(great_expectations.Checkpoint(name="checkpoint", validation_definitions=[definition]))
    (outcome,) = ge_adapter.first_validation_outcomes(checkpoint.run(batch_parameters={"dataframe": frame}))
    assert (outcome.name, outcome.success, outcome.result["unexpected_count"]) == (
        "expect_column_values_to_not_be_null", False, frame["number"].isna().sum())


# A name that DataFrame.query misreads on every pandas release (a tab) and one that pandas 2 misreads (a
# quote), in row conditions: the run goes over aliased columns, and its results name the columns. The
# column "vaxo_condition_column_0", the value "..._1" of a column the suite names and the argument
# "..._2" keep those names from serving as aliases.
MISREAD = "Group\tname"
QUOTED = "a'b"
ALIAS_LIKE = "vaxo_condition_column_0"


@pytest.fixture()
def misread_frame():
    return pd.DataFrame({MISREAD: ["x", "x", "x", "y"], "value": [1.0, 1.0, 5.0, 9.0], QUOTED: [1.0, None, 3.0, 4.0],
                         ALIAS_LIKE: ["vaxo_condition_column_1", "b", "c", "d"]})


def _misread_calls():
    in_x = {"type": "comparison", "column": {"name": MISREAD}, "operator": "==", "parameter": "x"}
    present = {"type": "and", "conditions": [in_x, {"type": "nullity", "column": {"name": QUOTED}, "is_null": False}]}
    return [
        ("expect_column_values_to_be_between", {"column": "value", "min_value": 0, "max_value": 2, "row_condition": in_x}),
        ("expect_column_values_to_be_between", {"column": QUOTED, "min_value": 0, "max_value": 2,
                                                "row_condition": present}),
        ("expect_compound_columns_to_be_unique", {"column_list": [MISREAD, "value"], "row_condition": in_x}),
        ("expect_table_columns_to_match_set", {"column_set": [MISREAD, "value", QUOTED, ALIAS_LIKE, "other"],
                                               "exact_match": True}),
        ("expect_column_values_to_be_in_set", {"column": ALIAS_LIKE, "value_set": ["b", "c", "vaxo_condition_column_2"],
                                               "row_condition": in_x}),
    ]


# What each expectation of _misread_calls finds, worked out by hand: a part of its result (in the order
# of the run, which groups expectations by their "column" argument). The rows of
# group "x" hold the values 1, 1, 5 and the texts "vaxo_condition_column_1", "b", "c"; two of them a
# present QUOTED (1 and 3). The library sorts the observed columns by name.
MISREAD_RESULTS = [
    {"element_count": 3, "unexpected_count": 1, "partial_unexpected_list": [5.0]},
    {"element_count": 2, "unexpected_count": 1, "partial_unexpected_list": [3.0]},
    {"element_count": 3, "unexpected_count": 2, "partial_unexpected_list": [{MISREAD: "x", "value": 1.0}] * 2},
    {"observed_value": [MISREAD, QUOTED, "value", ALIAS_LIKE],
     "details": {"mismatched": {"missing": ["other"]}}},
    {"element_count": 3, "unexpected_count": 1, "partial_unexpected_list": ["vaxo_condition_column_1"]},
]


def _misread_run(road, frame):
    """A context holding the suite "mine" of _misread_calls, and that suite's run over ``frame`` by ``road``."""
    from great_expectations.expectations.registry import get_expectation_impl

    context = ge_adapter.new_context()
    request = ge_adapter.dataframe_batch_request(context, "source", frame)
    calls = _misread_calls()
    if road == "stored suite":  # a suite the user writes with the library's own classes
        expectations = [get_expectation_impl(name)(**kwargs) for name, kwargs in calls]
        context.suites.add(great_expectations.ExpectationSuite(name="mine", expectations=expectations))
        return context, ge_adapter.run_suite(context, request, "mine")
    if road == "validator":
        ge_adapter.reset_suite(context, "mine")
        validator = ge_adapter.new_validator(context, request, "mine")
        for name, kwargs in calls:
            ge_adapter.add_expectation(validator, name, kwargs)
        return context, ge_adapter.run_validator(validator)
    suite = ge_adapter.store_suite(context, request, "mine", calls)
    return context, ge_adapter.validate_suite(context, request, suite)


@pytest.mark.parametrize("road", ["stored suite", "validator", "validated directly"])
def test_conditions_on_misread_names_run_and_report_the_names(misread_frame, road):
    context, run = _misread_run(road, misread_frame)
    suite = context.suites.get("mine")
    outcomes = ge_adapter.first_validation_outcomes(run)
    assert [(o.name, o.success) for o in outcomes] == [(name, False) for name, _ in _misread_calls()]
    # Each outcome's arguments are those of the stored suite, which holds the user's names.
    assert [{key: value for key, value in o.kwargs.items() if key != "batch_id"} for o in outcomes] == [
        expectation.configuration.kwargs for expectation in suite.expectations]
    assert suite.expectations[2].configuration.kwargs["column_list"] == [MISREAD, "value"]
    if road != "validated directly":  # which reports successes alone
        assert [{key: o.result[key] for key in part} for o, part in zip(outcomes, MISREAD_RESULTS)] == MISREAD_RESULTS
    validation = ge_adapter._first_validation(run)
    assert validation.suite_name == "mine"
    assert [result.expectation_config.id for result in validation.results] == [e.id for e in suite.expectations]
    assert [s.name for s in context.suites.all()] == ["mine"]
    stored = [context.validation_results_store.get(key) for key in context.validation_results_store.list_keys()]
    assert [key.expectation_suite_identifier.name for key in getattr(run, "run_results", {})] == (
        [] if road == "validated directly" else ["mine"])
    assert [result.to_json_dict()["results"] for result in stored] == (
        [] if road == "validated directly" else [validation.to_json_dict()["results"]])
    for alias in ("vaxo_condition_column_3", "vaxo_condition_column_4"):
        assert alias not in repr(validation.to_json_dict()) + repr(suite.to_json_dict())


@pytest.mark.filterwarnings("ignore:.*deprecated as of GX Core:DeprecationWarning")
def test_a_column_a_filter_text_names_keeps_its_name(misread_frame):
    # The text goes to DataFrame.query as it is: the column it names must keep its name there.
    frame = misread_frame.rename(columns={MISREAD: "a b"})
    context = ge_adapter.new_context()
    request = ge_adapter.dataframe_batch_request(context, "source", frame)
    between = great_expectations.expectations.ExpectColumnValuesToBeBetween
    context.suites.add(great_expectations.ExpectationSuite(name="mine", expectations=[
        between(column="value", min_value=0, max_value=2, row_condition='`a b` == "x"', condition_parser="pandas"),
        between(column="value", min_value=0, max_value=2, row_condition=Column("a b") == "y"),
    ]))
    outcomes = ge_adapter.first_validation_outcomes(ge_adapter.run_suite(context, request, "mine"))
    assert [(o.success, o.result["element_count"], o.result["unexpected_count"]) for o in outcomes] == [
        (False, 3, 1), (False, 1, 1)]


def test_aliased_frame_shares_the_data(frame):
    aliased = ge_adapter._aliased_frame(frame, {"te xt": "text_alias"})
    assert list(aliased.columns) == ["text_alias", *frame.columns[1:]] and frame.columns[0] == "te xt"
    assert all(np.shares_memory(aliased[label].to_numpy(), frame[label].to_numpy()) for label in ("number", "odd name"))
