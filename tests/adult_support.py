"""Label encoding of the suite's tables (the adult census sample, the transactions), shared by the checks.

The continuous columns keep their values and come first; every other column follows in
sorted order as the codes of a `LabelEncoder` fitted to it, and its encoder is handed back.
"""
import pandas as pd

from vaxo.transforms import LabelEncoder

CONTINUOUS_COLUMNS = ["age", "educational-num", "fnlwgt", "capital-gain", "capital-loss",
                      "hours-per-week"]


def encode_adult(data, kept=CONTINUOUS_COLUMNS, categorical=None):
    """Drop incomplete rows and label-encode the categorical columns: (frame, encoders).

    The ``kept`` columns come first, unchanged; the categorical ones are every other column
    unless given.
    """
    data = data.dropna()
    if categorical is None:
        categorical = sorted(set(data.columns) - set(kept))
    encoders = {}
    codes = pd.DataFrame()
    for column in categorical:
        encoder = LabelEncoder()
        codes[column] = encoder.fit_transform(data[column])
        encoders[column] = encoder
    codes.index = data.index
    return pd.concat([data[list(kept)], codes], axis=1).copy(), encoders
