import pytest

from vaxo.decisiontree import CorrelationIssueDecisionTree, ProxyIssueDecisionTree, SkewIssueDecisionTree
from vaxo.utils import load_sample

ADULT_ENCODED = load_sample("encoded_adult.csv")

# The segment counts below hold for the library's generated sample: they are the counts that the
# plain transcription of the issue trees (tests/reference/trees.py) finds in it, with the
# settings of each check.


@pytest.mark.slow
def test_proxy_decision_tree():
    expected_segment_count = {
        "age": 0,
        "workclass": 0,
        "fnlwgt": 0,
        "education": 0,
        "educational-num": 0,
        "marital-status": 0,
        "occupation": 0,
        "relationship": 1,
        "race": 0,
        "capital-gain": 0,
        "capital-loss": 0,
        "hours-per-week": 0,
        "native-country": 0,
    }
    cont_vars = ["age", "educational-num", "fnlwgt", "capital-gain", "capital-loss",
                 "hours-per-week"]
    cat_vars = ["relationship", "workclass", "race", "native-country", "gender", "income",
                "occupation", "education", "marital-status"]
    protected_feature = "gender"
    target_feature = "income"
    data = ADULT_ENCODED.drop([target_feature], axis=1)
    proxy_config = {
        "categorical": cat_vars,
        "continuous": cont_vars,
        "threshold": 0.6,
        "protected": protected_feature,
    }
    proxy_trees = {}
    for afeature in data.columns:
        if afeature in [protected_feature, target_feature]:
            continue
        proxy_config["score_feature"] = afeature
        proxy_trees[afeature] = ProxyIssueDecisionTree(
            x=data, y=data[protected_feature], min_samples=1000, **proxy_config)
        seg_count = len(proxy_trees[afeature].get_segments())
        assert_msg = ("Expected " + str(expected_segment_count[afeature])
                      + " segment(s) with proxy issues for feature " + afeature + " but got "
                      + str(seg_count) + ".")
        assert seg_count == expected_segment_count[afeature], assert_msg


@pytest.mark.slow
def test_correlation_decision_tree():
    expected_segment_count = {
        "age": 3,
        "workclass": 1,
        "fnlwgt": 0,
        "education": 1,
        "educational-num": 3,
        "marital-status": 4,
        "occupation": 4,
        "relationship": 1,
        "race": 2,
        "capital-gain": 6,
        "capital-loss": 0,
        "hours-per-week": 0,
        "native-country": 3,
    }
    cont_vars = ["age", "educational-num", "fnlwgt", "capital-gain", "capital-loss",
                 "hours-per-week"]
    cat_vars = ["relationship", "workclass", "race", "native-country", "gender", "income",
                "occupation", "education", "marital-status"]
    protected_feature = "gender"
    target_feature = "income"
    data = ADULT_ENCODED.drop([target_feature], axis=1)
    proxy_config = {
        "categorical": cat_vars,
        "continuous": cont_vars,
        "threshold": 0.2,
        "protected": protected_feature,
        "privileged": 1,
        "unprivileged": 0,
    }
    proxy_trees = {}
    for afeature in data.columns:
        if afeature in [protected_feature, target_feature]:
            continue
        proxy_config["score_feature"] = afeature
        proxy_trees[afeature] = CorrelationIssueDecisionTree(
            x=data, y=ADULT_ENCODED[target_feature], min_samples=1000, **proxy_config)
        seg_count = len(proxy_trees[afeature].get_segments())
        assert_msg = ("Expected " + str(expected_segment_count[afeature])
                      + " segment(s) with correlation issues for feature " + afeature
                      + " but got " + str(seg_count) + ".")
        assert seg_count == expected_segment_count[afeature], assert_msg


@pytest.mark.slow
def test_skew_decision_tree():
    expected_segment_count = 2
    cont_vars = ["age", "educational-num", "fnlwgt", "capital-gain", "capital-loss",
                 "hours-per-week"]
    cat_vars = ["relationship", "workclass", "race", "native-country", "gender", "income",
                "occupation", "education", "marital-status"]
    protected_feature = "gender"
    target_feature = "income"
    data = ADULT_ENCODED.drop([target_feature], axis=1)
    skew_config = {
        "categorical": cat_vars,
        "continuous": cont_vars,
        "threshold": 0.2,
        "protected": protected_feature,
        "privileged": 1,
        "unprivileged": 0,
        "positive_class": 1,
        "negative_class": 0,
    }
    skew_tree = SkewIssueDecisionTree(x=data, y=ADULT_ENCODED[target_feature], min_samples=1000,
                                      **skew_config)
    # The nodes whose skew passes the threshold with enough rows are the sample's husbands (all men)
    # and wives (all women): without a second group to be skewed against, neither is a segment.
    nodes, work = [], [skew_tree]
    while work:
        node = work.pop()
        nodes.append(node)
        work.extend(node.children)
    passing = [node for node in nodes if node.score > 0.2 and node.number_of_samples >= 1000]
    assert len(passing) == expected_segment_count
    assert all(node._protected().min() == node._protected().max() for node in passing)
    seg_count = len(skew_tree.get_segments())
    assert_msg = "Expected no segment with skew issues but got " + str(seg_count) + "."
    assert seg_count == 0, assert_msg
