"""The dataset interface: segments, back-ends, the member index, abstractness and the package surface."""
import inspect

import pandas as pd
import pytest

import vaxo.datasets
from vaxo.datasets import abstract_dataset, backend, bias_dataset, builders, simple_dataset, utils
from vaxo.datasets.abstract_dataset import AbstractDataset, DatasetSegment, PredictionCache
from vaxo.datasets.backend import DataBackend
from vaxo.datasets.bias_dataset import BiasDataset
from vaxo.datasets.simple_dataset import SimpleDataset

SEGMENT_DEFAULTS = "dataset_segment=DatasetSegment.ALL, mask=''"

# The interface in declaration order: kind ("attr" read-only, "settable", or
# the parameters of an operation) of every member.
MEMBER_INDEX = [
    *[(name, "attr") for name in [
        "data_backend", "overall_checksum", "checksum", "history", "id", "name", "number_of_features",
        "number_of_id_features", "number_of_date_features", "number_of_samples", "number_of_training_samples",
        "number_of_validation_samples", "number_of_testing_samples", "all_features", "features", "id_features",
        "date_features", "features_training", "id_features_training", "date_features_training", "target_training",
        "features_validation", "id_features_validation", "date_features_validation", "target_validation",
        "features_testing", "id_features_testing", "date_features_testing", "target_testing", "target",
        "prediction_name", "has_predictions", "prediction", "prediction_training", "prediction_validation",
        "prediction_testing", "target_categorical", "prediction_categorical",
    ]],
    ("categorical_features", "settable"),
    ("continuous_features", "settable"),
    *[(name, "attr") for name in [
        "target_name", "all_feature_names", "feature_names", "id_feature_names", "date_feature_names",
    ]],
    ("feature", "name, mask=''"),
    ("feature_training", "name, mask=''"),
    ("feature_validation", "name, mask=''"),
    ("feature_testing", "name, mask=''"),
    ("filter", "condition, dataset_segment=DatasetSegment.ALL"),
    ("filter_count", "condition, dataset_segment=DatasetSegment.ALL"),
    ("is_target_categorical", ""),
    ("is_numerical", "afeature"),
    ("is_categorical_feature", "afeature"),
    ("is_continuous_feature", "afeature"),
    ("is_target_continuous", ""),
    ("is_id_feature", "afeature"),
    ("is_date_feature", "afeature"),
    ("get_restricted_features", ""),
    ("get_feature_profile", "afeature, feature_vals, atype"),
    ("generate_data_profile", "group_by=None"),
    ("histogram", "feature_name, bins=15"),
    ("get_feature_categories", f"name, {SEGMENT_DEFAULTS}"),
    ("get_segment_data", f"name, {SEGMENT_DEFAULTS}"),
    ("all_identical", f"name, {SEGMENT_DEFAULTS}"),
    ("median", f"name, {SEGMENT_DEFAULTS}"),
    ("mean", f"name, {SEGMENT_DEFAULTS}"),
    ("quantiles", f"name, quantile_vals, {SEGMENT_DEFAULTS}"),
    ("feature_min", f"name, {SEGMENT_DEFAULTS}"),
    ("feature_max", f"name, {SEGMENT_DEFAULTS}"),
    ("feature_combined_std", f"other_dataset, name, {SEGMENT_DEFAULTS}"),
    ("compare_feature", "other_dataset, afeature"),
    ("check_column_ordering_violations", "gt_feature, lt_feature, ids=None"),
    ("check_duplicate_row_violations", "duplicate_features_subset=None, ids=None"),
    ("check_missing_ids", "id_feature, primary_ids=None"),
    ("get_metric_calculation_params", "mask=''"),
    ("cache_predictions", "predictions, prediction_name, condition"),
    ("get_predictions_cache", ""),
]

BIAS_MEMBERS = [
    ("protected_name", "attr"),
    ("protected_training", "attr"),
    ("protected_validation", "attr"),
    ("protected_testing", "attr"),
    ("protected", "attr"),
    ("get_protected_metric_calculation_params", "mask=''"),
]

CACHE_MEMBERS = [
    ("get_data", "condition"),
    ("get_target", "condition=''"),
    ("get_protected", "condition=''"),
    ("get_predicted", "condition=''"),
]


def parameters(function) -> str:
    params = list(inspect.signature(function).parameters.values())[1:]
    return ", ".join(p.name if p.default is p.empty else f"{p.name}={p.default!r}".replace(
        "<DatasetSegment.ALL: 0>", "DatasetSegment.ALL") for p in params)


def declared_members(cls) -> list:
    members = []
    for name, value in vars(cls).items():
        if name.startswith("_"):
            continue
        if isinstance(value, property):
            members.append((name, "attr" if value.fset is None else "settable"))
        elif inspect.isfunction(value):
            members.append((name, parameters(value)))
    return members


def complete(base, leave_out=(), **overrides):
    """A subclass of base that defines every abstract member but those left out."""
    namespace = {}
    for name in base.__abstractmethods__:
        if name in leave_out:
            continue
        member = getattr(base, name)
        if isinstance(member, property):
            namespace[name] = property(lambda self: (), lambda self, value: None)
        else:
            namespace[name] = lambda self, *args, **kwargs: None
    namespace.update(overrides)
    return type(f"Complete{base.__name__}", (base,), namespace)


@pytest.mark.parametrize(
    ("enum", "members"),
    [
        (DatasetSegment, [("ALL", 0), ("TRAINING", 1), ("VALIDATION", 2), ("TESTING", 3)]),
        (DataBackend, [("PANDAS", 0), ("SPARK", 1)]),
    ],
)
def test_enumerations(enum, members):
    assert [(m.name, m.value) for m in enum] == members
    assert DatasetSegment.TRAINING != 1


@pytest.mark.parametrize(
    ("cls", "expected"),
    [(AbstractDataset, MEMBER_INDEX), (BiasDataset, BIAS_MEMBERS), (PredictionCache, CACHE_MEMBERS)],
    ids=["dataset", "bias dataset", "prediction cache"],
)
def test_member_index(cls, expected):
    assert declared_members(cls) == expected


def test_member_counts_and_abstractness():
    kinds = [kind if kind in ("attr", "settable") else "op" for _, kind in MEMBER_INDEX]
    assert (kinds.count("attr"), kinds.count("settable"), kinds.count("op")) == (43, 2, 33)
    names = {name for name, _ in MEMBER_INDEX}
    assert AbstractDataset.__abstractmethods__ == names - {"get_predictions_cache"}
    assert SimpleDataset.__abstractmethods__ == AbstractDataset.__abstractmethods__
    assert BiasDataset.__abstractmethods__ == names - {"get_predictions_cache"} | {n for n, _ in BIAS_MEMBERS}
    assert [name for name in vars(SimpleDataset) if not name.startswith("_")] == []


@pytest.mark.parametrize("cls", [AbstractDataset, SimpleDataset, BiasDataset, PredictionCache])
def test_interfaces_cannot_be_instantiated(cls):
    with pytest.raises(TypeError, match="abstract"):
        cls()


@pytest.mark.parametrize("base", [AbstractDataset, SimpleDataset, BiasDataset, PredictionCache])
def test_a_complete_implementation_can_be_made(base):
    instance = complete(base)()
    if isinstance(instance, AbstractDataset):
        assert instance.get_predictions_cache() is None


@pytest.mark.parametrize(
    ("base", "missing"),
    [(AbstractDataset, "number_of_samples"), (BiasDataset, "protected"), (PredictionCache, "get_predicted")],
)
def test_a_missing_member_prevents_instantiation(base, missing):
    with pytest.raises(TypeError, match=missing):
        complete(base, leave_out={missing})()


@pytest.mark.parametrize("member", ["categorical_features", "continuous_features"])
def test_a_kind_attribute_without_setter_prevents_instantiation(member):
    read_only = complete(SimpleDataset, **{member: property(lambda self: ())})
    with pytest.raises(TypeError, match=member):
        read_only()


def test_kinds_are_generic_over_frame_and_column():
    assert issubclass(BiasDataset, SimpleDataset) and issubclass(SimpleDataset, AbstractDataset)
    assert SimpleDataset[pd.DataFrame, pd.Series].__origin__ is SimpleDataset
    assert [SimpleDataset.__doc__, BiasDataset.__doc__, AbstractDataset.__doc__] == [
        "Abstract simple dataset class", "Abstract bias dataset class", "Abstract dataset class"]


def test_package_surface():
    assert vaxo.datasets.__all__ == [
        "AbstractDataset", "SimpleDataset", "BiasDataset", "SimpleDatasetBuilder", "BiasDatasetBuilder",
        "calculate_conditional_probs", "DataBackend", "PredictionCache", "DatasetSegment",
    ]
    sources = {
        "AbstractDataset": abstract_dataset, "SimpleDataset": simple_dataset, "BiasDataset": bias_dataset,
        "SimpleDatasetBuilder": builders, "BiasDatasetBuilder": builders,
        "calculate_conditional_probs": utils, "DataBackend": backend, "PredictionCache": abstract_dataset,
        "DatasetSegment": abstract_dataset,
    }
    for name, source in sources.items():
        assert getattr(vaxo.datasets, name) is getattr(source, name)
