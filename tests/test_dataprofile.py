"""Data profile records: validation, identity by feature and condition, and duplicate refusal."""
import dataclasses
import math

import pytest

import vaxo.dataprofile
from vaxo.dataprofile import DataProfile, DatasetType, FeatureDataProfile, FeatureType
from vaxo.dataprofile import dataprofile as module


def fields(profile: FeatureDataProfile) -> tuple:
    """Every field, for comparisons that equality (feature and condition only) does not make."""
    return dataclasses.astuple(profile)


def test_package_publishes_the_module_names():
    assert vaxo.dataprofile.__all__ == ["FeatureDataProfile", "FeatureType", "DataProfile", "DatasetType"]
    for name in vaxo.dataprofile.__all__:
        assert getattr(vaxo.dataprofile, name) is getattr(module, name)


@pytest.mark.parametrize(
    ("enum", "members"),
    [
        (FeatureType, [("Categorical", 1), ("Continuous", 2), ("ID", 3), ("Date", 4)]),
        (DatasetType, [("Base", 1), ("Comparison", 2)]),
    ],
)
def test_enumerations(enum, members):
    assert [(m.name, m.value) for m in enum] == members
    assert FeatureType.Continuous != 2


def test_feature_profile_defaults():
    profile = FeatureDataProfile("age")
    assert profile.type is FeatureType.Continuous
    assert (profile.distinct_values, profile.missing_values, profile.missing_values_percentage) == (0, 0, 0.0)
    assert math.isnan(profile.minimum) and math.isnan(profile.maximum)
    assert profile.condition is None


def test_feature_profile_keeps_spaces_and_refuses_blank_names():
    assert FeatureDataProfile(" age ").feature == " age "
    for blank in ["", "   ", "\t"]:
        with pytest.raises(ValueError, match="The feature data profile must have a non-empty feature name"):
            FeatureDataProfile(blank)
    assert FeatureDataProfile(3).feature == 3  # an integer column label


def test_feature_profile_is_immutable():
    profile = FeatureDataProfile("age", FeatureType.Continuous, 4, 1.0, 9.0)
    with pytest.raises(dataclasses.FrozenInstanceError):
        profile.minimum = 0.0
    with pytest.raises(dataclasses.FrozenInstanceError):
        del profile.feature
    assert fields(profile) == ("age", FeatureType.Continuous, 4, 1.0, 9.0, 0, 0.0, None)


def test_feature_profiles_are_identified_by_feature_and_condition():
    a = FeatureDataProfile("age", FeatureType.Continuous, 10, 1.0, 5.0)
    b = FeatureDataProfile("age", FeatureType.Categorical, 3, missing_values=2)
    grouped = FeatureDataProfile("age", condition='"Animal" = "Falcon"')
    assert a == b and hash(a) == hash(b) and len({a, b}) == 1
    assert fields(a) != fields(b)
    assert a != grouped and {a, grouped} == {a, grouped}
    assert a == ("age", None) and grouped == ("age", '"Animal" = "Falcon"')
    assert ("age", None) == a
    for other in [["age", None], "age", None, ("age",), ("age", None, 1), DataProfile("x")]:
        assert a != other


def test_data_profile_defaults_and_own_lists():
    first, second = DataProfile("first"), DataProfile("second")
    assert (first.type, first.hash, first.feature_profiles) == (DatasetType.Base, "", [])
    first.add_feature_profile(FeatureDataProfile("age"))
    assert second.feature_profiles == []


def test_add_feature_profile_refuses_a_second_profile_of_one_feature_and_condition():
    profile = DataProfile("adult")
    age = FeatureDataProfile("age", condition='"sex" = "Male"')
    profile.add_feature_profile(age)
    profile.add_feature_profile(FeatureDataProfile("age"))
    for again in [age, FeatureDataProfile("age", FeatureType.ID, condition='"sex" = "Male"')]:
        with pytest.raises(ValueError, match='^A profile for "age" already exists.$'):
            profile.add_feature_profile(again)
    assert [p.condition for p in profile.feature_profiles] == ['"sex" = "Male"', None]


def test_data_profile_keeps_the_given_list():
    items = [FeatureDataProfile("a"), FeatureDataProfile("a", FeatureType.ID)]
    profile = DataProfile("x", DatasetType.Comparison, "ff", items)
    assert profile.feature_profiles is items
    with pytest.raises(ValueError, match='"a" already exists'):
        profile.add_feature_profile(FeatureDataProfile("a"))
    assert len(items) == 2


def test_data_profiles_compare_as_records_and_have_no_hash():
    make = lambda: DataProfile("x", hash="ab", feature_profiles=[FeatureDataProfile("a")])  # noqa: E731
    assert make() == make()
    other = make()
    other.hash = "cd"
    assert make() != other
    assert make() != ("x", DatasetType.Base, "ab", [])
    with pytest.raises(TypeError):
        hash(make())
