"""Test the config loading and using methods"""
import dataclasses
import datetime
import enum
import inspect
import json
import re
import threading
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import vaxo
from vaxo import InputWarning
from vaxo.biasparams import BiasParams
from vaxo.config import (
    DataclassEnhancedJSONEncoder,
    PipelineDetails,
    _build_actual_config,
    _current_config,
    _running_calls,
    clear_config,
    get_config,
    get_function_config,
    get_pipeline_details,
    load_config,
    use_config_for_missing_args,
    use_config_section_for_missing_args,
    vaxo_config,
    vaxo_pipeline_details,
)
from vaxo.datasets import SimpleDatasetBuilder

from .subprocess_support import HUNG_AFTER

DATA_PATH = Path(__file__).parent / "data"
CONFIG_FILE = DATA_PATH / "test-config.json"


def test_with_config():
    """Can load configuration from a json file"""
    with vaxo_config(DATA_PATH / "test-config.json"):
        assert get_config() == {"success": "ok"}
    assert get_config() is None


def test_load_config():
    """Can load configuration from a json file"""
    assert load_config(DATA_PATH / "test-config.json") == {"success": "ok"}


def test_decorated_functions_no_config():
    """Can decorate a called function to use given configuration"""

    @use_config_for_missing_args
    def example(a, b):
        return a + b

    assert example(9, 10) == 19


def test_pipeline_details_name_only():
    with vaxo_pipeline_details(pipeline_name="Data issues") as pipeline_details:
        assert pipeline_details.name == "Data issues"
        assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}",
                            pipeline_details.run_id)
        assert get_pipeline_details() is pipeline_details
    assert get_pipeline_details() is None


def test_pipeline_details_full():
    run_id = "run_" + format(datetime.date, "")
    with vaxo_pipeline_details("Data issues", run_id) as pipeline_details:
        assert pipeline_details.name == "Data issues"
        assert pipeline_details.run_id == run_id
    assert get_pipeline_details() is None


def test_decorated_functions():
    """Decorated functions can take the given args"""
    aconfig = {"example": {"a": 99, "b": 100}}
    _current_config.append(aconfig)

    @use_config_for_missing_args
    def example(a, b):
        return a + b

    assert example() == 199
    assert example(1) == 101
    assert example(a=1) == 101


def test_missing_args():
    """We still raise an exception when a function call is missing required parameters"""
    _current_config.append({"example": {"a": 99, "b": 100}})

    @use_config_for_missing_args
    def example(c, d):
        return c + d

    with pytest.raises(TypeError):
        example()


def test_bias_params():
    """BiasParams classes can be instantiated from arguments"""
    aconfig = {
        "require_bias_params": {
            "label": "income",
            "bias_params": {
                "protected": "gender",
                "privileged": 1,
                "unprivileged": 0,
                "positive_outcome_label": 1,
                "negative_outcome_label": 0,
            },
            "train_valid_test_splits": [0.8, 0.1, 0.1],
            "cat_col": "cat_vars",
            "cont_col": "cont_vars",
        }
    }
    _current_config.append(aconfig)
    seen = {}

    @use_config_for_missing_args
    def require_bias_params(
        data_source: pd.DataFrame,
        label=None,
        names_col=None,
        cat_col=None,
        cont_col=None,
        bias_params=None,
        train_valid_test_splits=None,
        transforms=None,
        random_seed=2,
        name=None,
        **argv,
    ):
        assert label == "income"
        assert isinstance(bias_params, BiasParams)
        assert bias_params.protected == "gender"
        assert train_valid_test_splits == [0.8, 0.1, 0.1]
        assert cat_col == "cat_vars"
        assert cont_col == "cont_vars"
        seen.update(random_seed=random_seed, record=get_function_config())

    require_bias_params(pd.DataFrame())
    assert seen["random_seed"] == 2
    record = seen["record"]["require_bias_params"]
    assert "data_source" not in record
    assert record["bias_params"] == BiasParams("gender", 1, 0, 1, 0)
    assert record["random_seed"] == 2


# configuration stack


def test_load_config_stacks_and_clear_empties():
    first = load_config(str(CONFIG_FILE))
    second = load_config(CONFIG_FILE)
    assert get_config() is second and first is not second
    assert _current_config[-2:] == [first, second]
    clear_config()
    assert get_config() is None and _current_config == []


def test_vaxo_config_pops_on_exception():
    with pytest.raises(KeyError, match="inside"):
        with vaxo_config(CONFIG_FILE):
            raise KeyError("inside")
    assert get_config() is None


def test_vaxo_config_missing_file_pushes_nothing(tmp_path):
    load_config(CONFIG_FILE)
    before = list(_current_config)
    context = vaxo_config(tmp_path / "absent.json")
    assert _current_config == before
    with pytest.raises(FileNotFoundError):
        with context:
            pass
    assert _current_config == before


def test_vaxo_config_invalid_json(tmp_path):
    bad = tmp_path / "bad.json"
    bad.write_text('{"a": ')
    with pytest.raises(json.JSONDecodeError):
        load_config(bad)
    assert _current_config == []


@pytest.mark.parametrize(
    "content, expected",
    [
        ("null", None),
        ('{"a": NaN, "a": 2}', {"a": 2}),
        # Members under names that no decorated call reads are kept as they are.
        ('{"success": "ok", "name": [1], "other": null}', {"success": "ok", "name": [1], "other": None}),
    ],
)
def test_config_of_sections_or_null_is_pushed(tmp_path, content, expected):
    path = tmp_path / "config.json"
    path.write_text(content)
    assert load_config(path) == expected
    assert len(_current_config) == 1
    assert get_config() == expected


@pytest.mark.parametrize("content, message", [
    ("5", "must hold a JSON object of sections. Got 5 instead."),
    ("true", "must hold a JSON object of sections. Got true instead."),
    ('"scan_accuracy_metrics dataset"', "must hold a JSON object of sections. Got a text instead."),
    ("[1, 2]", "must hold a JSON object of sections. Got a list instead."),
    ('{"scan_accuracy_metrics": 5}', "The section 'scan_accuracy_metrics' of .* must be a JSON object. Got 5 instead."),
    ('{"scan_bias_metrics": null}', "The section 'scan_bias_metrics' of .* must be a JSON object. Got null instead."),
    ('{"dataset": "label"}', "The section 'dataset' of .* must be a JSON object. Got a text instead."),
    ('{"scan_drift_metrics": ["a"]}', "The section 'scan_drift_metrics' of .* must be a JSON object. Got a list instead."),
    ("[" * 100_000 + "]" * 100_000, "is nested too deeply to read."),
    ('{"scan_bias_metrics": ' + "[" * 100_000 + "]" * 100_000 + "}", "is nested too deeply to read."),
])
@pytest.mark.parametrize("load", [load_config, lambda path: vaxo_config(path).__enter__()], ids=["load", "with"])
def test_config_that_is_no_object_of_sections_is_refused_at_load(tmp_path, content, message, load):
    import vaxo.snapshots  # noqa: F401  (the scans' sections are known once their module is loaded)
    path = tmp_path / "config.json"
    path.write_text(content)
    with pytest.raises(ValueError, match=f"^(The configuration file '{re.escape(str(path))}' )?{message}$"):
        load(path)
    assert _current_config == []


def test_a_refused_section_is_named_with_its_file(tmp_path):
    import vaxo.snapshots  # noqa: F401
    path = tmp_path / "config.json"
    path.write_text('{"scan_accuracy_metrics": {}, "scan_bias_metrics": 5}')
    with pytest.raises(ValueError, match=f"^The section 'scan_bias_metrics' of the configuration file "
                                         f"'{re.escape(str(path))}' must be a JSON object. Got 5 instead.$"):
        load_config(path)


@pytest.mark.parametrize("encoding", ["utf-8-sig", "utf-16", "utf-16-le", "utf-32"])
def test_config_file_encodings(tmp_path, encoding):
    path = tmp_path / "config.json"
    path.write_bytes('{"name": "Zoë"}'.encode(encoding))
    assert load_config(path) == {"name": "Zoë"}


def test_vaxo_config_removes_its_own_configuration(tmp_path):
    other = tmp_path / "other.json"
    other.write_text('{"other": 1}')
    with vaxo_config(CONFIG_FILE):
        block_config = get_config()
        loaded = load_config(other)
    # the configuration loaded for good inside the block stays; the block's own goes
    assert _current_config == [loaded]
    assert all(config is not block_config for config in _current_config)


def test_vaxo_config_nested_blocks(tmp_path):
    inner_file = tmp_path / "inner.json"
    inner_file.write_text('{"inner": true}')
    with vaxo_config(CONFIG_FILE):
        with vaxo_config(inner_file):
            assert get_config() == {"inner": True}
        assert get_config() == {"success": "ok"}
    assert get_config() is None


def test_vaxo_config_after_clear_keeps_the_block_exception():
    with pytest.raises(ValueError, match="body"):
        with vaxo_config(CONFIG_FILE):
            clear_config()
            raise ValueError("body")
    with vaxo_config(CONFIG_FILE):
        clear_config()
    assert _current_config == []


def test_pipeline_details_record():
    details = PipelineDetails("name", "run")
    assert details == PipelineDetails(name="name", run_id="run")
    assert hash(details) == hash(PipelineDetails("name", "run"))
    assert repr(details) == "PipelineDetails(name='name', run_id='run')"
    with pytest.raises(dataclasses.FrozenInstanceError):
        details.name = "other"


@pytest.mark.parametrize("run_id", ["", "given"])
def test_pipeline_details_keeps_a_given_run_id(run_id):
    with vaxo_pipeline_details("p", run_id) as details:
        assert details.run_id == run_id


def test_pipeline_details_nested_and_popped_on_exception():
    with pytest.raises(RuntimeError):
        with vaxo_pipeline_details("outer") as outer:
            with vaxo_pipeline_details("inner"):
                assert get_pipeline_details().name == "inner"
            assert get_pipeline_details() is outer
            raise RuntimeError
    assert get_pipeline_details() is None


# argument-filling decorators


def _push(section_name, section):
    config = {section_name: section}
    _current_config.append(config)
    return config


def test_decorator_keeps_explicit_arguments_and_metadata():
    _push("example", {"a": 99, "b": 100})

    def example(a, b=None):
        """Add two numbers."""
        return a, b

    decorated = use_config_for_missing_args(example)
    assert decorated(b=None) == (99, None)
    assert decorated(1, a=2) == (2, 100)
    assert decorated(5, 6, 7) == (5, 6)
    assert decorated.__name__ == "example" and decorated.__doc__ == "Add two numbers."
    assert inspect.signature(decorated) == inspect.signature(example)


def test_decorator_takes_the_function_default_over_nothing():
    _push("example", {"a": 1})

    @use_config_for_missing_args
    def example(a, b=5):
        return a + b

    assert example() == 6


@pytest.mark.parametrize("decorate, spread", [
    (use_config_for_missing_args, True),
    (use_config_section_for_missing_args("example"), False),
])
def test_extras_are_spread_only_by_name_sections(decorate, spread):
    _push("example", {"a": 1, "extras": {"number_of_bins": 20, "a": 7}})

    @decorate
    def example(a, **kwargs):
        return a, kwargs

    a, kwargs = example()
    assert a == 1
    assert kwargs == ({"number_of_bins": 20} if spread else {})


def test_extras_not_spread_when_nothing_is_missing():
    _push("example", {"extras": {"number_of_bins": 20}})

    @use_config_for_missing_args
    def example(a):
        return a

    assert example(a=3) == 3


def test_section_decorator_uses_its_section_name():
    _current_config.append({"dataset": {"label": "income"}, "builder": {"label": "other"}})

    @use_config_section_for_missing_args("dataset")
    def builder(label=None):
        return label, get_function_config()

    label, record = builder()
    assert label == "income"
    assert record == {"dataset": {"label": "income"}}
    assert _running_calls.get() == ()


@pytest.mark.parametrize("section, member, near", [
    ("scan_accuracy_metrics", "tresholds", "thresholds"),
    ("scan_accuracy_metrics_rca", "minimum_segmnt_size", "minimum_segment_size"),
    ("scan_bias_metrics", "issue_storage_limt", "issue_storage_limit"),
    # A section that several builders read knows the arguments of each.
    ("dataset", "lable", "label"),
])
def test_a_misspelt_member_of_a_section_is_warned_of_naming_the_near_name(section, member, near):
    frame = pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0], "b": [0, 1, 0, 1]})
    dataset = SimpleDatasetBuilder.dataset(frame, label="b", register_creation=False)
    snapshot = vaxo.projects.open("misspelt members").snapshots.create(name="s", dataset=dataset, model=None)
    _push(section, {member: 1})
    msg = (f"The section '{section}' of the configuration holds the member '{member}', which names no argument "
           f"that the section gives, so it is ignored. Did you mean '{near}'?")
    with pytest.warns(InputWarning, match=f"^{re.escape(msg)}$"):
        if section == "dataset":
            SimpleDatasetBuilder.dataset(frame, label="b", register_creation=False)
        else:
            # The warning comes before the scan runs; it then misses its thresholds or its model.
            with pytest.raises((TypeError, ValueError)):
                getattr(snapshot, section)()


def test_a_member_near_no_argument_is_warned_of_listing_the_members():
    _push("read by one function", {"a": 1, "zzz": 2})

    @use_config_section_for_missing_args("read by one function")
    def example(a, b=None):
        return a

    with pytest.warns(InputWarning, match=re.escape("'zzz'") + ".*ignored. Its members can be: a, b, extras.$"):
        assert example() == 1


def test_extras_and_the_arguments_of_every_reader_of_a_section_are_members():
    _push("shared", {"a": 1, "b": 2, "extras": {"c": 3}})

    @use_config_section_for_missing_args("shared")
    def first(a=None):
        return a

    @use_config_section_for_missing_args("shared")
    def second(b=None):
        return b

    assert (first(), second()) == (1, 2)


@pytest.mark.parametrize("bias_params", [5, {"protected": "gender"}])
def test_bad_configured_bias_params_fail_before_the_call(bias_params):
    _push("example", {"bias_params": bias_params})
    called = []

    @use_config_for_missing_args
    def example(bias_params=None):
        called.append(bias_params)

    with pytest.raises(TypeError):
        example()
    assert called == [] and _running_calls.get() == ()


def test_function_config_inside_and_after_a_call():
    _push("example", {"a": 99, "b": 100})

    @use_config_for_missing_args
    def example(a, b):
        return get_function_config()

    assert example() == {"example": {"a": 99, "b": 100}}
    assert get_function_config() is None


def test_function_config_of_nested_calls():
    @use_config_for_missing_args
    def inner(x):
        return get_function_config()

    @use_config_for_missing_args
    def outer(y):
        during = inner(x=1)
        return during, get_function_config()

    during, after = outer(y=2)
    assert during == {"inner": {"x": 1}}
    assert after == {"outer": {"y": 2}}


def test_nested_call_under_the_same_name_keeps_the_outer_record():
    @use_config_for_missing_args
    def example(depth):
        seen = [get_function_config()]
        if depth:
            seen += example(depth=depth - 1)
            seen.append(get_function_config())
        return seen

    first, inner, after_inner = example(depth=1)
    assert first == after_inner == {"example": {"depth": 1}}
    assert inner == {"example": {"depth": 0}}
    assert get_function_config() is None


def test_calls_running_at_once_in_threads_read_their_own_records():
    """Each thread's innermost call is its own, whatever calls the other threads have in progress."""
    # every call is in progress while each reads its record
    inside, read = threading.Barrier(3), threading.Barrier(3)
    seen = {}

    def body(value):
        inside.wait(timeout=HUNG_AFTER)
        seen[value] = get_function_config()
        read.wait(timeout=HUNG_AFTER)

    first = use_config_section_for_missing_args("first")(lambda value: body(value))
    second = use_config_section_for_missing_args("second")(lambda value: body(value))

    threads = [threading.Thread(target=first, args=("a",)), threading.Thread(target=first, args=("b",)),
               threading.Thread(target=second, args=("c",))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=HUNG_AFTER)
    assert seen == {"a": {"first": {"value": "a"}}, "b": {"first": {"value": "b"}},
                    "c": {"second": {"value": "c"}}}
    assert get_function_config() is None


def test_pipeline_runs_in_progress_at_once_in_threads_read_their_own_details():
    """A thread reads the run it entered, neither the other thread's nor, once it left, the other's."""
    # "a" enters, then "b"; "a" leaves, and "b" reads; then "b" leaves
    entered, a_left = threading.Barrier(2), threading.Event()
    seen = {}

    def run(name):
        with vaxo_pipeline_details(name, f"run-{name}"):
            entered.wait(timeout=HUNG_AFTER)
            seen[name, "inside"] = get_pipeline_details()
            if name == "a":
                return a_left.set()
            a_left.wait(timeout=HUNG_AFTER)
            seen[name, "after a left"] = get_pipeline_details()

    with vaxo_pipeline_details("main", "run-main"):
        threads = [threading.Thread(target=run, args=(name,)) for name in "ab"]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=HUNG_AFTER)
        assert get_pipeline_details() == PipelineDetails("main", "run-main")
    assert seen == {("a", "inside"): PipelineDetails("a", "run-a"), ("b", "inside"): PipelineDetails("b", "run-b"),
                    ("b", "after a left"): PipelineDetails("b", "run-b")}
    assert get_pipeline_details() is None


def test_name_stack_unwinds_when_the_function_raises():
    @use_config_for_missing_args
    def example(a):
        raise ValueError("from fn")

    before = len(_running_calls.get())
    with pytest.raises(ValueError, match="from fn"):
        example(a=1)
    assert len(_running_calls.get()) == before


def test_self_containing_value_fails_before_the_call():
    value = []
    value.append(value)
    called = []

    @use_config_for_missing_args
    def example(a):
        called.append(a)

    with pytest.raises(ValueError):
        example(a=value)
    assert called == [] and _running_calls.get() == ()


def test_class_method_record_leaves_out_cls():
    class Builder:
        @classmethod
        @use_config_for_missing_args
        def dataset(cls, label=None):
            return cls, get_function_config()

    cls, record = Builder.dataset(label="income")
    assert cls is Builder
    assert record == {"dataset": {"label": "income"}}


# recorded arguments


def _record(fn, argv, default_params=None):
    sig = inspect.signature(fn)
    return _build_actual_config(
        function_sig=sig, arg_names=list(sig.parameters), current_wrapped_args=argv,
        default_params=default_params,
    )


def _method(self, a, b=None, c=3, **kwargs):
    pass


def test_record_adds_defaults_and_gathers_extras():
    payload = {"names": ["x", 2]}
    record = _record(_method, {"self": object(), "a": 1, "d": payload})
    assert list(record.items()) == [("a", 1), ("b", None), ("c", 3), ("extras", {"d": payload})]
    assert record["extras"]["d"] is payload


def test_record_drops_none_that_the_section_does_not_name():
    payload = [0.5]
    record = _record(_method, {"self": object(), "a": 1, "c": 5, "d": payload}, {"c": 5})
    assert list(record.items()) == [("a", 1), ("c", 5), ("extras", {"d": payload})]


@pytest.mark.parametrize("extras, kept", [
    ({"d": pd.Index(["x"]), "e": 2}, {"e": 2}),
    ({"d": {"x"}, "e": object()}, None),
])
def test_record_leaves_out_extras_that_json_cannot_hold(extras, kept):
    # The record is stored as JSON: an extra it cannot hold would fail the scan as its record is stored.
    record = _record(_method, {"self": object(), "a": 1, **extras})
    assert record.get("extras") == kept
    json.dumps(record)


class _IntKind(int, enum.Enum):
    ONE = 1


class _PlainKind(enum.Enum):
    ONE = 1


@dataclasses.dataclass
class _Point:
    x: int


@pytest.mark.parametrize(
    "value, kept",
    [
        (pd.DataFrame({"a": [1]}), False),
        (np.arange(3), False),
        (len, False),
        ({1, 2}, False),
        (datetime.date(2024, 1, 1), False),
        ({(1, 2): "tuple key"}, False),
        (np.int64(3), False),
        (np.float64(0.5), True),
        (float("nan"), True),
        ((0.8, 0.2, 0.0), True),
        ({"a": [1, "x", None]}, True),
        (_IntKind.ONE, True),
        (_PlainKind.ONE, False),
        (BiasParams("gender", 1, 0, 1, 0), True),
        (BiasParams("gender", np.int64(1), 0, 1, 0), False),
        (BiasParams, False),
        (_Point, False),
    ],
)
def test_record_json_test(value, kept):
    def example(value):
        pass

    record = _record(example, {"value": value})
    assert ("value" in record) is kept
    if kept:
        assert record["value"] is value


def test_record_keeps_top_level_names_beside_an_extras_parameter():
    def example(a, extras=None, **kwargs):
        pass

    record = _record(example, {"a": 1, "other": 2})
    assert record == {"a": 1, "other": 2, "extras": None}


def test_record_leaves_the_call_arguments_unchanged():
    argv = {"self": 1, "a": 2, "d": 3}
    _record(_method, argv)
    assert argv == {"self": 1, "a": 2, "d": 3}


def test_dataclass_encoder_writes_fields_in_order():
    text = json.dumps({"bias_params": BiasParams("gender", "priv", "unpriv", 1, 0)},
                      cls=DataclassEnhancedJSONEncoder)
    assert text == ('{"bias_params": {"protected": "gender", "privileged": "priv", '
                    '"unprivileged": "unpriv", "positive_outcome_label": 1, '
                    '"negative_outcome_label": 0}}')
    with pytest.raises(TypeError, match="set"):
        json.dumps({1}, cls=DataclassEnhancedJSONEncoder)
