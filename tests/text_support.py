"""Loans with text columns, for the tests and benchmarks of texts held in pandas' representations.

The texts are Python objects (None for a missing one) drawn from vocabularies, one object per
distinct text; men earn more, and the comparison loans' incomes are higher. With ``one_sided`` the
comparison loans also buy zoos and the base loans alone are for free homes.
"""
import numpy as np
import pandas as pd

TEXTS = {
    "purpose": ["car", "education", "house", "boat"],
    "home": ["own", "rent"],
    "region": [f"region {k:02d}" for k in range(12)],
}


def loan_frame(seed, comparison, rows, texts=TEXTS, one_sided=True, missing=0.06):
    """Loans of ``rows`` rows: income, age, the ``texts`` columns (all but "home" missing a share
    ``missing`` of their values), gender ("M", "F") and approval ("yes", "no")."""
    rng = np.random.default_rng(seed)
    men = rng.random(rows) < 0.5
    income = rng.normal(45 + 5 * comparison, 15, rows) + 12 * men
    frame = pd.DataFrame({"income": income.round(1), "age": rng.integers(18, 70, rows)})
    for name, words in texts.items():
        if one_sided:
            words = words + (["zoo"] if name == "purpose" and comparison else [])
            words = words + (["free"] if name == "home" and not comparison else [])
        weights = np.linspace(1, 2, len(words))[::-1 if comparison else 1]
        values = np.asarray(words, dtype=object)[rng.choice(len(words), rows, p=weights / weights.sum())]
        if name != "home":
            values[rng.random(rows) < missing] = None
        frame[name] = pd.Series(values, dtype=object)
    frame["gender"] = pd.Series(np.where(men, "M", "F"), dtype=object)
    score = frame["income"] + rng.normal(0, 8, rows) + 4 * men
    frame["approved"] = pd.Series(np.where(score > 52, "yes", "no"), dtype=object)
    return frame


class RuleModel:
    """Approves by income, in the outcome labels of the bias parameters given."""

    def __init__(self, params):
        self.labels = np.array([params.negative_outcome_label, params.positive_outcome_label], dtype=object)

    def fit(self, x, y):
        return self

    def predict(self, x):
        return self.labels[(x["income"].to_numpy(dtype=float) > 50).astype(int)]
