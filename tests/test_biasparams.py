import pytest

from vaxo.biasparams import BiasParams


def test_instantiate_biasparams():
    """Simply test we can instantiate a BiasParams instance"""
    bias_params = BiasParams(
        protected="gender",
        privileged="priv",
        unprivileged="unpriv",
        positive_outcome_label="pol",
        negative_outcome_label="nol",
    )
    assert bias_params.protected == "gender"
    assert bias_params == BiasParams("gender", "priv", "unpriv", "pol", "nol")
    assert repr(bias_params) == (
        "BiasParams(protected='gender', privileged='priv', unprivileged='unpriv', "
        "positive_outcome_label='pol', negative_outcome_label='nol')"
    )


@pytest.mark.parametrize(
    "other",
    [
        BiasParams("gender", "priv", "unpriv", "pol", "other"),
        ("gender", "priv", "unpriv", "pol", "nol"),
    ],
)
def test_biasparams_inequality(other):
    assert BiasParams("gender", "priv", "unpriv", "pol", "nol") != other


def test_biasparams_rejects_missing_fields_and_hashing():
    with pytest.raises(TypeError):
        BiasParams("gender", "priv", "unpriv", "pol")
    with pytest.raises(TypeError):
        {BiasParams("gender", "priv", "unpriv", "pol", "nol")}
