"""Label encoding of the adult census sample, shared by the dataset-builder and pipeline checks.

The continuous columns keep their values and come first; every other column follows in
sorted order as the codes of a `LabelEncoder` fitted to it, and its encoder is handed back.
"""
import pandas as pd

from vaxo.transforms import LabelEncoder

CONTINUOUS_COLUMNS = ["age", "educational-num", "fnlwgt", "capital-gain", "capital-loss",
                      "hours-per-week"]


def encode_adult(data):
    """Drop incomplete rows and label-encode every categorical column: (frame, encoders)."""
    data = data.dropna()
    categorical = sorted(set(data.columns) - set(CONTINUOUS_COLUMNS))
    encoders = {}
    codes = pd.DataFrame()
    for column in categorical:
        encoder = LabelEncoder()
        codes[column] = encoder.fit_transform(data[column])
        encoders[column] = encoder
    codes.index = data.index
    return pd.concat([data[CONTINUOUS_COLUMNS], codes], axis=1).copy(), encoders
