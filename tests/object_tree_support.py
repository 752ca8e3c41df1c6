"""Datasets and frames for the checks of the segment trees over dataset objects."""
import numpy as np
import pandas as pd

from vaxo.datasets.pandas.bias_pandas_dataset import BiasPandasDataset
from vaxo.datasets.pandas.simple_pandas_dataset import SimplePandasDataset

# Category texts that a condition writer must quote and escape to select them exactly.
AWKWARD_TEXTS = ["it's", 'say "hi"', "back`quote", "a and b", "slash\\n", "line\nfeed", "Private"]


def split_rows(n, shares):
    """Row positions of the training, validation and testing parts, in that order."""
    first = int(n * shares[0])
    second = first + int(n * shares[1])
    return slice(0, first), slice(first, second), slice(second, n)


def pandas_dataset(frame, target, categorical, continuous, shares=(0.5, 0.3), protected=None,
                   id_features=(), target_name="target"):
    """A simple (or, with ``protected``, a bias) pandas dataset of ``frame``'s rows in three parts."""
    target = pd.Series(np.asarray(target), name=target_name)
    parts = split_rows(len(frame), shares)
    kwargs = {}
    for suffix, rows in zip(("train", "valid", "test"), parts):
        kwargs[f"x_{suffix}"] = frame.iloc[rows]
        kwargs[f"y_{suffix}"] = target.iloc[rows]
        if protected is not None:
            kwargs[f"protected_{suffix}"] = pd.Series(np.asarray(protected)[rows], name="group")
    names = list(frame.columns)
    if protected is not None:
        col = {"features_col": names, "cat_col": list(categorical), "cont_col": list(continuous)}
        return BiasPandasDataset(col=col, id_features=list(id_features), target_name=target_name,
                                 protected_name="group", **kwargs)
    return SimplePandasDataset(feature_names=names, categorical_features=list(categorical),
                               continuous_features=list(continuous), id_features=list(id_features),
                               target_name=target_name, **kwargs)


def mixed_frame(n, seed, drift=False, awkward=False):
    """Two continuous columns with ties and missing values, an integer and a text categorical column.

    With ``drift`` the column ``score`` shifts where ``kind`` is "b"; with ``awkward`` the
    text column holds texts with quotes, backquotes, backslashes and line feeds.
    """
    rng = np.random.default_rng(seed)
    kinds = np.array(AWKWARD_TEXTS[:4] if awkward else ["a", "b", "c", "d"], dtype=object)
    frame = pd.DataFrame({
        "age": np.round(rng.normal(40, 12, n)),
        "hours": np.round(rng.exponential(10, n), 1),
        "level": rng.integers(0, 4, n),
        "kind": kinds[rng.integers(0, 4, n)],
        "score": rng.normal(0, 1, n),
    })
    frame.loc[rng.random(n) < 0.08, "hours"] = np.nan
    frame.loc[rng.random(n) < 0.05, "kind"] = None
    if drift:
        shifted = (frame["kind"] == kinds[1]).to_numpy()
        frame.loc[shifted, "score"] = frame.loc[shifted, "score"] * 2 + 1.5
    return frame


CATEGORICAL = ["level", "kind"]
CONTINUOUS = ["age", "hours", "score"]
