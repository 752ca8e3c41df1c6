import numpy as np
import pandas as pd
import pytest

from vaxo.transforms import ConvertUnknownToNaN, Dropna, EncodeLabels

INCOMPLETE_INT_ROWS = [
    [1, np.nan, 3, 4, 5, 6, 1],
    [2, 8, 9, 10, 11, 12, 0],
    [1, 2, 3, 4, 5, 7, 1],
    [np.nan, 8, 9, 10, 11, 12, 0],
]
ANIMAL_ROWS = [
    ["cat", 4, 3, 4, 5, 6, 1],
    ["cat", 8, 9, 10, 11, 12, 0],
    ["mouse", 2, 3, 4, 5, 7, 1],
    ["mouse", 8, 9, 10, 11, 12, 0],
]
COLUMNS = list("ABCDEFG")


def _animals():
    return pd.DataFrame(data=np.asarray(ANIMAL_ROWS), columns=COLUMNS)


def test_dropna_array_int():
    """ Test on array of int
    """
    a = np.asarray(INCOMPLETE_INT_ROWS)
    res, _ = Dropna.encode(a)
    assert np.array_equal(res, np.asarray([[2, 8, 9, 10, 11, 12, 0], [1, 2, 3, 4, 5, 7, 1]]))


def test_convert_unknown_nondataframe():
    """ Test on array of int
    """
    a = np.asarray(INCOMPLETE_INT_ROWS)
    res, encoder = ConvertUnknownToNaN.encode(a)
    assert res is a and encoder is None
    assert np.array_equal(a, res, equal_nan=True)


def test_convert_unknown_dataframe():
    """ Test on dataframe containing unknown symbols
    """
    df = pd.DataFrame(data=["Employed", "Unemployed", "?", "?"], columns=["Employment-Status"])
    df_expected = pd.DataFrame(data=["Employed", "Unemployed", np.nan, np.nan],
                               columns=["Employment-Status"])
    res, encoder = ConvertUnknownToNaN.encode(df)
    assert df_expected.equals(res)
    assert encoder is None
    assert df["Employment-Status"].tolist() == ["Employed", "Unemployed", "?", "?"]


def test_convert_unknown_dataframe_matches_whole_cells_only():
    df = pd.DataFrame({"text": [" ?", "?", "x"], "number": [1, 2, 3], "symbol": ["-", "a", "-"]})
    res, _ = ConvertUnknownToNaN.encode(df)
    assert res["text"].isna().tolist() == [False, True, False]
    assert res["number"].dtype == np.int64
    res, _ = ConvertUnknownToNaN.encode(df, unknown_symbol="-")
    assert res["symbol"].isna().tolist() == [True, False, True]


def test_dropna_array_float():
    """ Test on array of floats
    """
    a = np.asarray([
        [2.3334, np.nan, 3, 4.5556, 5, 6, 1],
        [2, 8.8856, 9, 10, 11, 12, 0],
        [1, 2, 3, 4, 5, 7.665, 1],
        [np.nan, 8, 9, 10, 11, 12, 0],
    ])
    a = a.astype(float)
    res, _ = Dropna.encode(a)
    assert np.array_equal(res, np.asarray([[2, 8.8856, 9, 10, 11, 12, 0], [1, 2, 3, 4, 5, 7.665, 1]]))


def test_dropna_pandas():
    """ Test Dropna on pandas dataframe
    """
    a = pd.DataFrame(data=np.asarray(INCOMPLETE_INT_ROWS), columns=COLUMNS)
    res, _ = Dropna.encode(a)
    res = res.astype(int)
    res2 = pd.DataFrame([[2, 8, 9, 10, 11, 12, 0], [1, 2, 3, 4, 5, 7, 1]], index=[1, 2], columns=COLUMNS)
    assert res.equals(res2)


def test_dropna_integer_array_comes_back_whole():
    a = np.arange(6).reshape(3, 2)
    res, _ = Dropna.encode(a)
    assert np.array_equal(res, a)


ROWS_REFUSED = r"^The 'data' argument must be rows of data: a pandas DataFrame, or a two-dimensional NumPy array\. "


@pytest.mark.parametrize("transform", [Dropna, ConvertUnknownToNaN])
@pytest.mark.parametrize("data, held", [
    ([[1, 2], [3, None]], r"Got list \[\[1, 2\], \[3, None\]\] instead\. Make it a frame first, such as "),
    (pd.Series([1.0, np.nan]), r"Got a pandas Series instead\. Make it a frame of one column first: "
                               r"series\.to_frame\(\)\.$"),
    (np.array([1.0, np.nan]), r"Got a 1-dimensional array instead\.$"),
    (None, r"Got NoneType None instead\.$"),
    ("text", r"Got the text 'text' instead\.$"),
], ids=["list", "series", "1-d array", "none", "text"])
def test_transforms_refuse_data_that_is_no_rows(transform, data, held):
    with pytest.raises(TypeError, match=ROWS_REFUSED + held):
        transform.encode(data)
    with pytest.raises(TypeError, match=ROWS_REFUSED + held):
        transform.encode(data=data)


@pytest.mark.parametrize("transform", [Dropna, ConvertUnknownToNaN])
def test_transforms_given_no_data_refuse_it(transform):
    with pytest.raises(TypeError, match=ROWS_REFUSED + r"Got NoneType None instead\.$"):
        transform.encode()


def test_dropna_array_of_objects_drops_each_kind_of_missing_value():
    rows = np.array([["a", 1], [None, 2], ["c", np.nan], ["d", pd.NaT], ["e", 5]], dtype=object)
    res, encoder = Dropna.encode(rows)
    assert res.tolist() == [["a", 1], ["e", 5]] and encoder is None


def test_label_encoder_encoding():
    a = _animals()
    encoded, encoder = EncodeLabels.encode(data=a, cat_col=["A"], cont_col=["B", "C", "D", "E", "F", "G"])
    res2 = pd.DataFrame(data=np.asarray([[0, 4, 3, 4, 5, 6, 1], [0, 8, 9, 10, 11, 12, 0],
                                         [1, 2, 3, 4, 5, 7, 1], [1, 8, 9, 10, 11, 12, 0]]),
                        columns=COLUMNS)
    assert encoded.astype(int).equals(res2.astype(int))
    assert list(encoded.columns) == COLUMNS
    assert list(encoder) == ["A"]
    assert a["A"].tolist() == ["cat", "cat", "mouse", "mouse"]


def test_label_encoder_decoding():
    a = _animals()
    encoded, encoder = EncodeLabels.encode(data=a, cat_col=["A"], cont_col=["B", "C", "D", "E", "F", "G"])
    for key in encoder:
        old_col = encoder[key].inverse_transform(encoded[key])
        comparison = [old == new for old, new in zip(old_col, list(a[key]))]
        assert sum(comparison) / len(comparison) == 1


def test_label_encoder_keeps_the_index_and_decodes():
    frame = pd.DataFrame({"A": ["b", "a", "b"], "B": [1.5, 2.5, 3.5]}, index=[10, 20, 30])
    encoded, encoders = EncodeLabels.encode(data=frame, cat_col=["A"], cont_col=["B"])
    assert encoded.index.tolist() == [10, 20, 30]
    assert encoded["A"].tolist() == [1, 0, 1]
    decoded = EncodeLabels.decode(encoder=encoders, data=encoded, cat_col=["A"], cont_col=["B"])
    assert list(decoded.columns) == ["B", "A"]
    assert decoded["A"].tolist() == ["b", "a", "b"]
    assert decoded.index.tolist() == [10, 20, 30]


@pytest.mark.parametrize("values, dtype, texts", [
    (["x", np.nan, "y"], object, ["x", "nan", "y"]),
    (["x", np.nan, "y"], None, ["x", "nan", "y"]),
    # Each representation's own missing value: str would give "None", "<NA>" or "NaT".
    (["x", None, "y"], object, ["x", "nan", "y"]),
    (["x", None, "y"], "string", ["x", "nan", "y"]),
    (["x", None, "y"], "category", ["x", "nan", "y"]),
    ([1, None, 2], "Int64", ["1", "nan", "2"]),
    (["2024-01-01", None, "2024-01-02"], "datetime64[ns]", ["2024-01-01 00:00:00", "nan", "2024-01-02 00:00:00"]),
])
def test_label_encoder_missing_value_is_the_text_nan(values, dtype, texts):
    frame = pd.DataFrame({"A": pd.Series(values, dtype=dtype), "B": [1, 2, 3]})
    encoded, encoders = EncodeLabels.encode(data=frame, cat_col=["A"], cont_col=["B"])
    assert list(encoders["A"].classes_) == sorted(texts)
    decoded = EncodeLabels.decode(encoder=encoders, data=encoded, cat_col=["A"], cont_col=["B"])
    assert decoded["A"].tolist() == texts


def test_label_encoder_numbers_decode_as_text():
    frame = pd.DataFrame({"A": [1, 2, 1], "B": [0.1, 0.2, 0.3]})
    encoded, encoders = EncodeLabels.encode(data=frame, cat_col=["A"], cont_col=["B"])
    decoded = EncodeLabels.decode(encoder=encoders, data=encoded, cat_col=["A"], cont_col=["B"])
    assert decoded["A"].tolist() == ["1", "2", "1"]


def test_label_encoder_without_categorical_columns():
    frame = pd.DataFrame({"B": [1, 2]})
    encoded, encoders = EncodeLabels.encode(data=frame, cat_col=[], cont_col=["B"])
    assert encoded.equals(frame) and encoders == {}


CAT_MSG = "'cat_col' must not be empty. Please pass in the" + " " * 30 + "list of columns with categorical data "
CONT_MSG = "'cont_col' must not be empty. Please pass in the" + " " * 29 + "list of columns with continuous data "


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"data": [1], "cat_col": None, "cont_col": None}, TypeError, "'data' must be a Pandas DataFrame object"),
        ({"data": pd.DataFrame({"A": [1]})}, ValueError, CAT_MSG),
        ({"data": pd.DataFrame({"A": [1]}), "cat_col": ["A"]}, ValueError, CONT_MSG),
    ],
)
def test_label_encoder_argument_checks(kwargs, error, message):
    with pytest.raises(error) as info:
        EncodeLabels.encode(**kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize("kwargs, message", [({}, CAT_MSG), ({"cat_col": ["A"]}, CONT_MSG)])
def test_label_decoder_argument_checks(kwargs, message):
    with pytest.raises(ValueError) as info:
        EncodeLabels.decode(encoder={}, data=pd.DataFrame({"A": [0]}), **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize("cat_col, cont_col, error, message", [
    (["A"], ["B"], ValueError,
     "Every column of the frame must be named in 'cont_col' (kept as it is) or in 'cat_col' (encoded), but 'C' is in "
     "neither. Name a column to keep, such as the target, in 'cont_col', or drop it from the frame first."),
    (["A"], [], ValueError,
     "Every column of the frame must be named in 'cont_col' (kept as it is) or in 'cat_col' (encoded), but 'B', 'C' "
     "are in neither. Name a column to keep, such as the target, in 'cont_col', or drop it from the frame first."),
    (["A", "D"], ["B", "C"], ValueError,
     "The 'cat_col' argument names 'D', which is no column of the frame. The columns of the frame are: 'A', 'B', 'C'."),
    ("A", ["B", "C"], TypeError, "The 'cat_col' argument must be a list of column names, such as ['A']. Got the text "
                                 "'A' instead."),
    (["A"], "B, C", TypeError, "The 'cont_col' argument must be a list of column names, such as ['B', 'C']. Got the "
                               "text 'B, C' instead."),
])
def test_label_encoder_needs_every_column_listed_by_name(cat_col, cont_col, error, message):
    frame = pd.DataFrame({"A": ["x"], "B": [1], "C": [2]})
    with pytest.raises(error) as refused:
        EncodeLabels.encode(data=frame, cat_col=cat_col, cont_col=cont_col)
    assert str(refused.value) == message
