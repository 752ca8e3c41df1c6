"""Stateless data-cleaning transforms over pandas frames and NumPy arrays.

Each transform is a class of static methods whose `encode` returns the pair
(transformed data, encoder); the encoder is None except for `EncodeLabels`, which
returns one fitted `LabelEncoder` per categorical column. `ConvertUnknownToNaN` and `Dropna`
take a frame or a two-dimensional array and refuse other data. Extra keyword arguments are
accepted and ignored.
"""
from collections.abc import Mapping

import pandas as pd
from sklearn.preprocessing import LabelEncoder

from vaxo._declarations import of_kind
from vaxo._validation import (check_name_list, check_rows, checks_arguments, encoder_codes, name_list_check, or_none,
                              refuse_unknown_names, shown, unchecked)

__all__ = ["ConvertUnknownToNaN", "Dropna", "EncodeLabels", "LabelEncoder"]

_CAT_COL_MISSING = (
    "'cat_col' must not be empty. Please pass in the                              "
    "list of columns with categorical data "
)
_CONT_COL_MISSING = (
    "'cont_col' must not be empty. Please pass in the                             "
    "list of columns with continuous data "
)


# The checks of what the transforms take; further keywords are accepted and ignored (another transform's options).
_OTHER_OPTIONS = unchecked("the options of another transform, accepted and ignored")
_COLUMNS = or_none(name_list_check(kept=True))


@of_kind("frame")
def _check_frame(data, name) -> None:
    if not isinstance(data, pd.DataFrame):
        raise TypeError("'data' must be a Pandas DataFrame object")


@of_kind("mapping", of="encoders")
def _check_encoders(encoder, name) -> None:
    if not isinstance(encoder, Mapping):
        msg = ("The 'encoder' argument must map each encoded column to its LabelEncoder, as EncodeLabels.encode "
               f"returns it. Got {type(encoder).__name__} instead.")
        raise TypeError(msg)


def _check_column_lists(cont_col, cat_col) -> None:
    if cat_col is None:
        raise ValueError(_CAT_COL_MISSING)
    if cont_col is None:
        raise ValueError(_CONT_COL_MISSING)


def _checked_column_lists(data, cont_col, cat_col):
    """The column lists as new lists of names, once the frame and the lists are checked: ``data`` must be a frame
    of columns of labels of their own, and each list a list of its columns."""
    _check_frame(data, "data")
    _check_column_lists(cont_col, cat_col)
    cont_col, cat_col = check_name_list(cont_col, "cont_col"), check_name_list(cat_col, "cat_col")
    counts = data.columns.value_counts(sort=False)
    if (counts > 1).any():
        repeated = ", ".join(f"{shown(label)} ({count} columns)" for label, count in counts[counts > 1].items())
        raise ValueError(f"The 'data' frame must label each column with a label of its own, but it repeats labels: "
                         f"{repeated}. Give each column its own label.")
    for argument, names in (("cont_col", cont_col), ("cat_col", cat_col)):
        refuse_unknown_names(argument, names, list(data.columns), "column", "the frame")
    return cont_col, cat_col


def _refuse_columns_in_both_lists(cont_col: list, cat_col: list) -> None:
    """Refuse a column named in both lists: the result would hold it twice, once kept and once coded."""
    both = [name for name in dict.fromkeys(cont_col) if name in cat_col]
    if both:
        names = ", ".join(shown(name) for name in both)
        one = len(both) == 1
        msg = (f"A column must be named in 'cont_col' (kept as it is) or in 'cat_col' (coded), not in both, but "
               f"{names} {'is' if one else 'are'} in both. Name {'it' if one else 'each'} in one of them.")
        raise ValueError(msg)


def _check_every_column_listed(data: pd.DataFrame, cont_col: list, cat_col: list) -> None:
    """Refuse columns that neither list names: the encoded frame holds the frame's columns, each one either
    encoded or kept as it is."""
    listed = set(cont_col) | set(cat_col)
    unlisted = [name for name in data.columns if name not in listed]
    if unlisted:
        names = ", ".join(shown(name) for name in unlisted)
        msg = (f"Every column of the frame must be named in 'cont_col' (kept as it is) or in 'cat_col' (encoded), but "
               f"{names} {'is' if len(unlisted) == 1 else 'are'} in neither. Name a column to keep, such as the "
               "target, in 'cont_col', or drop it from the frame first.")
        raise ValueError(msg)


class ConvertUnknownToNaN:
    """Turn the symbol that stands for an unknown value into NaN."""

    @staticmethod
    @checks_arguments(data=check_rows, unknown_symbol=unchecked("the value that stands for an unknown one"),
                      kwargs=_OTHER_OPTIONS)
    def encode(data=None, unknown_symbol="?", **kwargs):
        """A new frame with every cell equal to `unknown_symbol` made NaN; a two-dimensional array passes unchanged.

        Refuses anything that is neither a frame nor such an array with ``TypeError``.
        """
        check_rows(data, "data")
        if isinstance(data, pd.DataFrame):
            # `mask` keeps each column's dtype, where `replace` may downcast object columns.
            return data.mask(data == unknown_symbol), None
        return data, None


class Dropna:
    """Drop the rows that hold a missing value."""

    @staticmethod
    @checks_arguments(data=check_rows, kwargs=_OTHER_OPTIONS)
    def encode(data=None, **kwargs):
        """The frame or two-dimensional array without its incomplete rows (a missing value being NaN, None or NaT, as
        pandas reads it); refuses other data with ``TypeError``.

        A frame's remaining rows keep their index labels.
        """
        check_rows(data, "data")
        if isinstance(data, pd.DataFrame):
            return data.dropna(), None
        return data[~pd.isna(data).any(axis=1)], None


class EncodeLabels:
    """Label-encode categorical columns, with a way back."""

    @staticmethod
    @checks_arguments(data=or_none(_check_frame), cont_col=_COLUMNS, cat_col=_COLUMNS, kwargs=_OTHER_OPTIONS)
    def encode(data=None, cont_col=None, cat_col=None, **kwargs):
        """Replace each column of `cat_col` by its label codes.

        Values are encoded as text, so a missing value becomes the category "nan". Every
        column of the frame must be in `cont_col` or `cat_col`. Returns the pair (encoded
        frame in the input's column order, dict column name -> fitted `LabelEncoder`).
        """
        cont_col, cat_col = _checked_column_lists(data, cont_col, cat_col)
        _refuse_columns_in_both_lists(cont_col, cat_col)
        _check_every_column_listed(data, cont_col, cat_col)
        columns = list(data.columns)
        encoders = {}
        encoded = pd.DataFrame(index=data.index)
        for name in cat_col:
            # A missing value is "nan" in every representation (str gives "None", "<NA>" or "NaT" otherwise).
            texts = data[name].astype(object).map(str)
            texts[data[name].isna().to_numpy()] = "nan"
            encoder = LabelEncoder()
            encoders[name] = encoder
            encoded[name] = encoder.fit_transform(texts)
        joined = pd.concat([data[cont_col], encoded], axis=1)
        return joined[columns].copy(), encoders

    @staticmethod
    @checks_arguments(encoder=or_none(_check_encoders), data=or_none(_check_frame), cont_col=_COLUMNS,
                      cat_col=_COLUMNS, kwargs=_OTHER_OPTIONS)
    def decode(encoder=None, data=None, cont_col=None, cat_col=None, **kwargs):
        """Turn the codes of each column of `cat_col` back into its labels.

        Returns one frame: the `cont_col` columns first, then the decoded columns in
        `cat_col` order. Each column of `cat_col` must hold codes of its encoder (whole numbers from 0,
        as floats too).
        """
        cont_col, cat_col = _checked_column_lists(data, cont_col, cat_col)
        _check_encoders(encoder, "encoder")
        refuse_unknown_names("cat_col", cat_col, list(encoder), "encoded column", "the encoder")
        _refuse_columns_in_both_lists(cont_col, cat_col)
        decoded = pd.DataFrame(index=data.index)
        for name in cat_col:
            codes = encoder_codes(data[name], name, len(encoder[name].classes_))
            decoded[name] = encoder[name].inverse_transform(codes)
        return pd.concat([data[cont_col], decoded], axis=1).copy()
