"""Tests of the condition evaluator: agreement with pandas, refusals, errors, quoting."""
import datetime
import decimal
import keyword
import math
import random

import numpy as np
import pandas as pd
import pytest
from pandas.errors import UndefinedVariableError

from vaxo import _native
from vaxo.conditions import (
    PreparedFrame,
    column_names,
    equality_condition,
    evaluate,
    quote_name,
    quote_value,
    split_clauses,
    syntax_tree,
    value_literal,
)

from .conftest import PANDAS_2
from .subprocess_support import run_python

TEXTS = ["Private", "Farming and fishing", "O'Neil", 'say "hi"', "back\\slash", "é", "and", "", "a`b", "日本"]
RANKS = ["low", "mid", "high"]
NUMBER_GRID = [-2.5, -1, 0, 0.5, 1, 1.5, 2, 3, 7]
FLOAT32_GRID = [0.1, 0.5, 1.25, -0.3]


def _with_missing(values, rng, share=0.15):
    values = np.array(values, dtype=object)
    values[rng.random(len(values)) < share] = None
    return values


def make_frame(seed, rows=240):
    rng = np.random.default_rng(seed)
    num = rng.choice(NUMBER_GRID, rows).astype(float)
    num[rng.random(rows) < 0.15] = np.nan
    f32 = rng.choice(FLOAT32_GRID, rows).astype(np.float32)
    f32[rng.random(rows) < 0.1] = np.nan
    return pd.DataFrame({
        "num": num,
        "count": rng.integers(-1, 6, rows),
        "flag": rng.random(rows) < 0.5,
        "s": pd.Series(_with_missing(rng.choice(TEXTS, rows), rng), dtype="str"),
        "o": pd.Series(_with_missing(rng.choice(TEXTS, rows), rng), dtype=object),
        "cat": pd.Categorical(_with_missing(rng.choice(TEXTS, rows), rng)),
        "rank": pd.Categorical(_with_missing(rng.choice(RANKS, rows), rng), categories=RANKS, ordered=True),
        "a b": rng.integers(0, 4, rows),
        "x`y": rng.choice(NUMBER_GRID, rows).astype(float),
        "brand": pd.Series(rng.choice(TEXTS, rows), dtype="str"),
        "f32": f32,
    })


NUMERIC = ["num", "count", "a b", "x`y", "f32"]
TEXTUAL = ["s", "o", "brand"]
OPS = ["==", "!=", "<", "<=", ">", ">="]


class TextMaker:
    """Random condition texts of the grammar, written in varied styles."""

    def __init__(self, seed):
        self.rng = random.Random(seed)

    def name(self, name):
        bare_ok = name.isidentifier() and not keyword.iskeyword(name)
        return name if bare_ok and self.rng.random() < 0.5 else quote_name(name)

    def text(self, value):
        return quote_value(value, quote=self.rng.choice("'\""))

    def number(self, name):
        grid = FLOAT32_GRID if name == "f32" else NUMBER_GRID
        value = self.rng.choice(grid)
        return str(int(value)) if float(value).is_integer() and self.rng.random() < 0.5 else repr(float(value))

    def listing(self, items):
        return "[" + ", ".join(items) + "]"

    def numeric_clause(self):
        name = self.rng.choice(NUMERIC)
        shown, kind = self.name(name), self.rng.randrange(4)
        if kind == 0:
            return f"{shown} {self.rng.choice(OPS)} {self.number(name)}"
        if kind == 1:
            return f"{self.number(name)} {self.rng.choice(OPS)} {shown}"
        if kind == 2:
            low, high = sorted([self.number(name), self.number(name)], key=float)
            return f"{low} {self.rng.choice(['<', '<='])} {shown} {self.rng.choice(['<', '<='])} {high}"
        items = [self.number(name) for _ in range(self.rng.randrange(0, 4))]
        return f"{shown} {self.rng.choice(['in', 'not in'])} {self.listing(items)}"

    def text_clause(self):
        name = self.rng.choice(TEXTUAL + ["cat", "rank"])
        shown = self.name(name)
        pool = RANKS if name == "rank" else TEXTS + ["absent"]
        ops = ["==", "!="] if name == "cat" else OPS
        if self.rng.random() < 0.3:
            items = [self.text(v) for v in self.rng.sample(pool, self.rng.randrange(1, 4))]
            return f"{shown} {self.rng.choice(['in', 'not in'])} {self.listing(items)}"
        value = self.rng.choice(RANKS if name == "rank" else pool[:-1] if ops is OPS else pool)
        op = self.rng.choice(ops)
        if self.rng.random() < 0.3:
            return f"{self.text(value)} {op} {shown}"
        return f"{shown} {op} {self.text(value)}"

    def flag_clause(self):
        shown = self.name("flag")
        return self.rng.choice([shown, f"~{shown}", f"not {shown}", f"{shown} == True", f"{shown} != 0"])

    def clause(self):
        return self.rng.choice([self.numeric_clause, self.numeric_clause, self.text_clause,
                                self.text_clause, self.flag_clause])()

    def condition(self, depth=0):
        kind = self.rng.randrange(6 if depth < 2 else 1)
        if kind == 0:
            return self.clause()
        if kind in (1, 2, 3):
            joiner = self.rng.choice([" and ", " or ", " & ", " | ", " and ", "&"])
            parts = [self.condition(depth + 1) for _ in range(self.rng.randrange(2, 4))]
            # Unbracketed parts mix the combinators and test their precedence.
            return joiner.join(p if self.rng.random() < 0.5 else f"({p})" for p in parts)
        if kind == 4:
            return f"not ({self.condition(depth + 1)})"
        return f"~({self.condition(depth + 1)})"


def pandas_mask(frame, text):
    if PANDAS_2:
        # pandas 2 cannot read a backquoted name that holds a backquote, a quote, a backslash or a
        # character outside Python identifiers. `x``y` is the only such name the generated texts
        # use, and no text value holds it.
        frame, text = frame.rename(columns={"x`y": "x_y"}), text.replace("`x``y`", "x_y")
    result = frame.eval(text)
    if isinstance(result, (bool, np.bool_)):
        return np.full(len(frame), bool(result))
    return result.to_numpy(dtype=bool)


@pytest.mark.parametrize("seed", range(4))
def test_generated_conditions_match_pandas_eval(seed):
    frame = make_frame(seed)
    prepared = PreparedFrame(frame)
    maker = TextMaker(seed)
    for _ in range(150):
        text = maker.condition()
        expected = pandas_mask(frame, text)
        got = prepared.evaluate(text)
        assert got.dtype == np.bool_ and got.shape == (len(frame),)
        assert np.array_equal(got, expected), text


def test_prepared_frame_equals_one_shot_and_reuses_columns():
    frame = make_frame(7)
    prepared = PreparedFrame(frame)
    maker = TextMaker(7)
    texts = [maker.condition() for _ in range(40)]
    for text in texts:
        assert np.array_equal(prepared.evaluate(text), evaluate(frame, text)), text
    assert prepared.frame is frame


@pytest.mark.parametrize("dtype", ["str", object, "category", "string"])
def test_long_chains_of_text_tests_match_pandas(dtype):
    rng = np.random.default_rng(11)
    words = [f"w{k}" for k in range(60)]
    values = _with_missing(rng.choice(words, 3000), rng)
    frame = pd.DataFrame({"t": pd.Series(values, dtype=dtype), "x": rng.integers(0, 4, 3000)})
    chosen = [quote_value(word) for word in words[::4]] + ["'absent'"]
    texts = [
        " or ".join(f"t == {word}" for word in chosen),
        " and ".join(f"t != {word}" for word in chosen),
        " or ".join(f"({word} == t and x > 1)" for word in chosen),
        " or ".join(f"(t in [{word}, 'w1'] and x < 2)" for word in chosen),
        " and ".join(f"(t not in [{word}] or x == 3)" for word in chosen) + " and t == 'w8'",
        "t == 'w3' or x == 1 or t in ['w5', 'w6'] or t == 'w7' or t != t",
    ]
    if dtype != "category":  # unordered categories refuse orderings
        texts.append(" or ".join(f"(t >= {word} and t < 'w5' and x == 0)" for word in chosen))
    # pandas cannot compare the missing values of a "string" column: it reads the same texts as objects.
    reference = frame.astype({"t": object}) if dtype == "string" else frame
    for text in texts:
        assert np.array_equal(evaluate(frame, text), pandas_mask(reference, text)), text


MEMORY_OF_CHAINS_CHILD = """
import resource
import numpy as np, pandas as pd
from vaxo.conditions import evaluate, quote_value
rows, clauses = 100_000, 2_000
rng = np.random.default_rng(0)
frame = pd.DataFrame({"t": pd.Series([f"id{v}" for v in rng.integers(0, rows, rows)], dtype="str"),
                      "x": rng.random(rows)})
evaluate(frame, "t == 'id0' and x > 0")
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
literals = [quote_value(f"id{v}") for v in range(clauses)]
for text in (" or ".join(f"t == {v}" for v in literals),
             " or ".join(f"(t == {v} and x > 0.5)" for v in literals),
             " or ".join(f"(t in [{v}, 'id-1'] and x > 0.5)" for v in literals),
             " or ".join(f"(t >= {v} and x > 2)" for v in literals)):
    evaluate(frame, text)
print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024)
"""


@pytest.mark.slow
def test_memory_of_long_chains_does_not_grow_with_clauses_times_categories():
    # 2,000 tests of a column of some 63,000 distinct texts: a table of the categories per test
    # would take 2,000 x 63 KB, about 126 MB.
    growth_mb = int(run_python(MEMORY_OF_CHAINS_CHILD).stdout.strip())
    assert growth_mb < 32


TREE_CASES = [
    # condition texts in the forms the library's own writers use
    ("20.5 < age <= 40.5", [False, True, True, False, False]),
    ("`age` <= 35.5 and `marital-status` == \"Married\"", [True, True, False, False, False]),
    ("`marital-status` == 'Married' and `age` > 20.0", [False, True, False, False, False]),
    ("not `gender` == 1", [True, False, True, False, True]),
    ("`age` <= 40.0 and `gender`  == 1", [False, True, False, False, False]),
    ("not `race` in [0, 1]", [False, False, True, True, True]),
    ("`race` in [2, 4]", [False, False, True, False, True]),
    ("`occupation` != \"Farming and fishing\" and `brand` == 'and'", [False, True, False, True, False]),
    ("not `workclass` in [\"Federal gov\", \"Private\"]", [False, False, True, True, True]),
    ("`age` > 1e-05", [True, True, True, True, False]),
]


@pytest.fixture
def census():
    return pd.DataFrame({
        "age": [20, 30, 40.5, 50, np.nan],
        "marital-status": ["Married", "Married", "Single", None, "Single"],
        "gender": [0, 1, 0, 1, 0],
        "race": [0, 1, 2, 3, 4],
        "occupation": ["Farming and fishing", "Sales", "Sales", "Tech", None],
        "brand": ["x", "and", "y", "and", "z"],
        "workclass": ["Private", "Federal gov", "Local gov", None, "State gov"],
    })


@pytest.mark.parametrize("text, expected", TREE_CASES)
def test_tree_style_conditions(census, text, expected):
    assert evaluate(census, text).tolist() == expected
    assert pandas_mask(census, text).tolist() == expected


@pytest.mark.parametrize("text, construct, position", [
    ("@x > 1", "local variables ('@x')", 0),
    ("num > @limit", "local variables ('@limit')", 6),
    ("num.max() > 1", "attribute access ('.max')", 3),
    ("s.str.len() > 1", "attribute access ('.str')", 1),
    ("__import__('os').system('touch /tmp/vaxo-pwned') == 0", "attribute access ('.system')", 16),
    ("abs(num) > 1", "function calls", 3),
    ("getattr(num, 'x') > 1", "function calls", 7),
    ("num + 1 > 2", "arithmetic ('+')", 4),
    ("num > count - 1", "arithmetic ('-')", 12),
    ("num * 2 > 1", "arithmetic ('*')", 4),
    ("num ** 2 > 1", "arithmetic ('**')", 4),
    ("num // 2 > 1", "arithmetic ('//')", 4),
    ("-num > 1", "arithmetic (unary '-'", 0),
    ("~count == 1", "arithmetic ('~' on the column 'count'", 1),
    ("count & 1", "the column 'count' as a truth value", 0),
    ("count", "the column 'count' as a truth value", 0),
    ("3", "the literal 3 as a truth value", 0),
    ("num[0] > 1", "subscripts", 3),
    ("num = 1", "assignment '='", 4),
    ("(num, count) == (1, 2)", "tuples", 0),
    ("num in {1, 2}", "set or dict literals", 7),
    ("num > 1 # note", "comments ('#')", 8),
    ("num is None", "identity tests ('is')", 4),
    ("num == None", "None", 7),
    ("num == 1j", "complex numbers", 7),
    ("s == f'{num}'", "string prefixes ('f')", 5),
    ("lambda: 1", "the keyword 'lambda'", 0),
    ("num if flag else count", "the keyword 'if'", 4),
    ("num in count", "'in' with anything but a bracketed list", 7),
    ("num in [count]", "anything but literals in a list", 8),
    ("num < [1, 2]", "a list on the right of '<'", 6),
    ("[1, 2]", "a list outside a comparison", 0),
    ("1 < num in [1]", "a list in a chained comparison", 11),
    ("s == '\\N{BULLET}'", "named escapes", 6),
])
def test_constructs_outside_the_grammar_are_refused(text, construct, position):
    frame = make_frame(0, rows=5)
    with pytest.raises(ValueError) as info:
        evaluate(frame, text)
    message = str(info.value)
    assert construct in message
    assert f"position {position})" in message
    assert type(info.value) is ValueError


def test_refused_texts_run_nothing(tmp_path, monkeypatch):
    target = tmp_path / "ran"
    frame = make_frame(0, rows=5)

    def no_pandas_eval(*args, **kwargs):
        raise AssertionError("pandas eval must not be used")

    monkeypatch.setattr(pd, "eval", no_pandas_eval)
    monkeypatch.setattr(pd.DataFrame, "eval", no_pandas_eval)
    monkeypatch.setattr(pd.DataFrame, "query", no_pandas_eval)
    for text in [
        f"__import__('os').system('touch {target}')",
        f"num > 1 and __import__('os').system('touch {target}') == 0",
        f"@__builtins__.open('{target}', 'w')",
        f"num.__class__.__init__.__globals__['os'].system('touch {target}')",
    ]:
        with pytest.raises(ValueError):
            evaluate(frame, text)
        with pytest.raises(ValueError):
            column_names(text)
    assert not target.exists()
    assert evaluate(frame, "num > 1 or flag").shape == (5,)  # the evaluator needs no pandas eval


@pytest.mark.parametrize("text, position", [
    ("num ==", 6),
    ("(num > 1", 0),
    ("num > 1)", 7),
    ("s == 'abc", 5),
    ("`abc == 1", 0),
    ("num > > 1", 6),
    ("num !> 1", 4),
    ("num <> 1", 4),
    ("1 2", 2),
    ("num == 01", 7),
    ("num == 1.2.3", 10),
    ("num $ 1", 4),
    ("not", 3),
    ("num > 1 and", 11),
    ("s == 'a\nb'", 5),
    ("[1, 2", 0),
    ("num > 1e", 7),
    ("s == '\\x4'", 6),
])
def test_malformed_texts_raise_syntax_error(text, position):
    with pytest.raises(SyntaxError) as info:
        evaluate(make_frame(0, rows=5), text)
    assert info.value.msg.startswith("invalid condition: ")
    assert info.value.msg.endswith(f" at position {position}")
    assert info.value.offset == position + 1
    assert info.value.text == text


@pytest.mark.parametrize("text", ["", "   ", "\n\t"])
def test_empty_text_is_refused(text):
    with pytest.raises(ValueError, match="expr cannot be an empty string"):
        evaluate(make_frame(0, rows=5), text)


@pytest.mark.parametrize("text, name", [
    ("missing > 1", "missing"),
    ("num > 1 and `no such` == 'x'", "no such"),
    ("Num > 1", "Num"),
    ("index > 1", "index"),
])
def test_unknown_names_raise_undefined_variable_error(text, name):
    with pytest.raises(UndefinedVariableError, match=f"name '{name}' is not defined"):
        evaluate(make_frame(0, rows=5), text)


@pytest.mark.parametrize("text, message", [
    ("num < 'a'", "cannot compare the column 'num' (numbers) with the text 'a' using '<'"),
    ("'a' >= count", "cannot compare the column 'count' (numbers) with the text 'a' using '<='"),
    ("s > 1", "cannot compare the column 's' (texts) with the number 1 using '>'"),
    ("flag < 'x'", "cannot compare the column 'flag' (truth values)"),
    ("cat < 'b'", "Unordered Categoricals can only compare equality or not"),
    ("rank < 'top'", "not one of its categories"),
    ("rank < s", "can be ordered against their own categories only"),
])
def test_impossible_comparisons_raise_type_error(text, message):
    frame = make_frame(0, rows=5)
    with pytest.raises(TypeError, match=message.replace("(", r"\(").replace(")", r"\)")):
        evaluate(frame, text)
    with pytest.raises(TypeError):  # pandas refuses them too
        frame.eval(text)


@pytest.mark.parametrize("text, expected", [
    ("num == 'a'", [False, False, False]),
    ("num != 'a'", [True, True, True]),
    ("s == 1", [False, False, False]),
    ("s != 1", [True, True, True]),
    ("s in [1, 'a']", [True, False, False]),
    ("num in ['1']", [False, False, False]),
    ("num != num", [False, True, False]),
    ("s == s", [True, False, True]),
    ("s < o", [False, False, False]),
    ("o < s", [False, False, True]),
    ("(num > 1) == (count > 1)", [True, False, True]),
    ("1 < 2", [True, True, True]),
    ("False", [False, False, False]),
    ("[1, 3] == count", [True, False, True]),
    ("count != [1, 3]", [False, True, False]),
    ("count in []", [False, False, False]),
    ("count not in []", [True, True, True]),
    ("num > -inf", [True, False, True]),
])
def test_mixed_kinds_follow_pandas(text, expected):
    frame = pd.DataFrame({
        "num": [1.0, np.nan, 3.0],
        "count": [1, 2, 3],
        "s": pd.Series(["a", None, "c"], dtype="str"),
        "o": pd.Series(["a", None, "b"], dtype=object),
    })
    assert evaluate(frame, text).tolist() == expected
    assert pandas_mask(frame, text).tolist() == expected


@pytest.mark.parametrize("dtype", ["Int64", "Float64", "boolean"])
def test_nullable_missing_values_compare_false_except_not_equal(dtype):
    values = [1, None, 0] if dtype != "boolean" else [True, None, False]
    frame = pd.DataFrame({"v": pd.array(values, dtype=dtype)})
    assert evaluate(frame, "v == 1").tolist() == [True, False, False]
    assert evaluate(frame, "v != 1").tolist() == [False, True, True]
    assert evaluate(frame, "v >= 0").tolist() == [True, False, True]
    assert evaluate(frame, "v in [0, 1]").tolist() == [True, False, True]
    assert evaluate(frame, "v not in [0]").tolist() == [True, True, False]


def test_numbers_compare_like_numpy():
    big = 2**53
    frame = pd.DataFrame({
        "i": np.array([big, big + 1, -(2**63), 2**63 - 1], dtype=np.int64),
        "i8": np.array([1, -1, 100, 0], dtype=np.int8),
        "u": np.array([0, 2**64 - 1, 5, 2**63], dtype=np.uint64),
        "f32": np.array([0.1, 0.2, 1e30, np.nan], dtype=np.float32),
    })
    assert evaluate(frame, f"i == {big + 1}").tolist() == [False, True, False, False]  # exact
    assert evaluate(frame, f"i == {float(big + 1)}").tolist() == [True, True, False, False]  # as doubles
    assert evaluate(frame, "i == -9223372036854775808").tolist() == [False, False, True, False]
    assert evaluate(frame, "i < 99999999999999999999999").tolist() == [True] * 4
    assert evaluate(frame, "i > -99999999999999999999999").tolist() == [True] * 4
    assert evaluate(frame, "i8 == 1000").tolist() == [False] * 4
    assert evaluate(frame, "i8 in [1.0, 100]").tolist() == [True, False, True, False]
    assert evaluate(frame, "u >= 9223372036854775808").tolist() == [False, True, False, True]
    assert evaluate(frame, "f32 == 0.1").tolist() == [True, False, False, False]  # float32 like NumPy
    assert evaluate(frame, "f32 != 0.1").tolist() == [False, True, True, True]
    assert evaluate(frame, "f32 in [0.1]").tolist() == [False] * 4  # membership in float64 like isin
    assert evaluate(frame, "1_0.0e-1 == i8").tolist() == [True, False, False, False]
    assert evaluate(frame, "i8 == 0x1 or i8 == -0b1").tolist() == [True, True, False, False]
    for text in ["f32 == 0.1", "f32 in [0.1]", "i8 in [1.0, 100]", "i8 == 1000"]:
        assert np.array_equal(evaluate(frame, text), pandas_mask(frame, text)), text


def test_ordered_categories_order_by_position():
    frame = pd.DataFrame({"r": pd.Categorical(["high", "low", None, "mid"], categories=RANKS, ordered=True)})
    assert evaluate(frame, "r > 'low'").tolist() == [True, False, False, True]
    assert evaluate(frame, "'mid' >= r").tolist() == [False, True, False, True]
    assert evaluate(frame, "r != 'mid'").tolist() == [True, True, True, False]
    numbered = pd.DataFrame({"c": pd.Categorical([3, 1, None, 2])})
    assert evaluate(numbered, "c == 3 or c in [2]").tolist() == [True, False, False, True]
    assert evaluate(numbered, "c != 1").tolist() == [True, False, True, True]


def test_object_columns_of_numbers_and_truth_values():
    frame = pd.DataFrame({
        "n": pd.Series([1, None, 3], dtype=object),
        "w": pd.Series([1, 2, 3], dtype=object),
        "b": pd.Series([True, False, True], dtype=object),
        "e": pd.Series([None, None, None], dtype=object),
    })
    assert evaluate(frame, "n > 1").tolist() == [False, False, True]
    assert evaluate(frame, "w == 2").tolist() == [False, True, False]
    assert evaluate(frame, "b and not n == 1").tolist() == [False, False, True]
    assert evaluate(frame, "e == 'x'").tolist() == [False, False, False]
    assert evaluate(frame, "e != 'x'").tolist() == [True, True, True]


@pytest.mark.parametrize("column, what", [
    (pd.Series(pd.to_datetime(["2020-01-01", "2021-01-01"])), "datetime values; compare it with a timestamp text"),
    (pd.Series(["a", b"b"], dtype=object), r"'mixed' \(bytes among them\)"),
    (pd.Series(pd.Categorical([datetime.time(1), datetime.time(2)])), "categories of type 'time'"),
])
def test_unsupported_columns_are_refused_only_when_used(column, what):
    frame = pd.DataFrame({"x": column, "y": [1, 2]})
    assert evaluate(frame, "y > 1").tolist() == [False, True]
    with pytest.raises(TypeError, match=f"The column 'x' holds .*{what}"):
        evaluate(frame, "x == 1")


# ------------------------------------------------------------------ numbers beside texts

MIXED_COLUMNS = {
    "integers": [1001, 2002, "other", "1001", None, 2002, ""],
    "floats and a decimal": [1001, 7.5, "other", np.nan, "7.5", 1001.0, decimal.Decimal("2002")],
    "wide integers": [2**64 - 1, 1001, "other", None, "18446744073709551615", 1001, "x"],
    "negative integers": [-3, 1001, "-3", pd.NA, -3, "other", 0],
    "truth values": [True, False, "True", 1, None, "other", 0],
    "NumPy numbers": [np.int64(1001), np.float32(7.5), np.bool_(True), "other", None, pd.NaT, "1001"],
}
MIXED_LITERALS = ["1001", "1001.0", "'1001'", "'other'", "''", "True", "False", "1", "0", "7.5", "-3", "'-3'",
                  "2002", "18446744073709551615", "18446744073709551616", "0.1"]


@pytest.mark.parametrize("dtype", [object, "category"])
@pytest.mark.parametrize("values", MIXED_COLUMNS.values(), ids=list(MIXED_COLUMNS))
def test_numbers_beside_texts_compare_as_a_pandas_object_series_does(values, dtype):
    frame = pd.DataFrame({"x": pd.Series(values, dtype=object).astype(dtype)})
    prepared = PreparedFrame(frame)
    compared = 0
    for literal in MIXED_LITERALS:
        for op in ["==", "!=", "in", "not in"]:
            text = f"x {op} [{literal}, 'nothing']" if op.endswith("in") else f"x {op} {literal}"
            try:
                expected = pandas_reference(frame, text, op)
            except OverflowError:
                continue  # NumPy integers against integers beyond 64 bits
            assert prepared.evaluate(text).tolist() == expected.tolist(), text
            compared += 1
        for op in ["<", ">="]:  # pandas cannot order a number against a text
            with pytest.raises(TypeError, match=f"cannot compare the column 'x' \\(numbers and texts\\) with .* using '{op}'"):
                prepared.evaluate(f"x {op} {literal}")
            with pytest.raises((TypeError, OverflowError)):
                frame.eval(f"x {op} {literal}")
    assert compared >= 60
    for text in ["x == x", "x != x", "x in []", "x not in []", "x in [1001, 'other', 7.5, True]",
                 "not x in ['1001', 2002] and x != 'other'"]:
        assert prepared.evaluate(text).tolist() == frame.eval(text).to_numpy(dtype=bool).tolist(), text


def test_ordered_categories_of_numbers_and_texts_compare_by_value_only():
    frame = pd.DataFrame({"x": pd.Categorical([1001, "other", None], categories=["other", 1001], ordered=True)})
    assert evaluate(frame, "x in [1001, 'a']").tolist() == [True, False, False]
    with pytest.raises(TypeError, match=r"cannot compare the column 'x' \(numbers and texts\) with the text 'other'"):
        evaluate(frame, "x < 'other'")


def test_written_values_of_numbers_beside_texts_read_back_to_their_rows():
    column = pd.Series([1001, "other", "1001", None, 7.5, True, np.nan, "", 2002], dtype=object)
    frame = pd.DataFrame({"purpose": column})
    prepared = PreparedFrame(frame)
    for value in column.dropna().unique():
        expected = (column == value).to_numpy(dtype=bool)
        np.testing.assert_array_equal(prepared.evaluate(equality_condition("purpose", value)), expected)
        np.testing.assert_array_equal(prepared.evaluate(f"`purpose` != {value_literal(value)}"), ~expected)
    np.testing.assert_array_equal(prepared.evaluate(equality_condition("purpose", None)), column.isna())
    assert prepared.evaluate('`purpose` in [1001, "other"]').tolist() == [1, 1, 0, 0, 0, 0, 0, 0, 0]


@pytest.mark.parametrize("values, text, error, message", [
    ([1001, "other", None], "x == n", TypeError,
     r"cannot compare the column 'x' \(numbers and texts\) with the column 'n' \(numbers\) using '==': a column of "
     "numbers and texts compares with values and with itself only"),
    ([1001, "other", None], "(n > 1) != x", TypeError, "with a truth value using '!='"),
    ([1001, "other", None], "x", ValueError, r"the column 'x' as a truth value \(it holds numbers and texts"),
    ([1001, "other", None], "1 < x <= 3", TypeError, "using '>'"),
    ([1001, "other", b"x"], "x == 1001", TypeError, r"values of type 'mixed-integer' \(bytes among them\)"),
    ([1.5, "other", datetime.date(2021, 6, 30)], "x == 1.5", TypeError, r"\(date among them\)"),
    ([1j, "other"], "x == 1", TypeError, r"\(complex among them\)"),
    ([2**70, "other"], "x == 1", TypeError, "integers beyond 64 bits"),
    ([decimal.Decimal("0.1"), "other"], "x == 'other'", TypeError, "numbers that float64 would round"),
])
def test_numbers_beside_texts_refuse_what_pandas_cannot_answer_alike(values, text, error, message):
    frame = pd.DataFrame({"x": pd.Series(values, dtype=object), "n": [1, 2, 3][:len(values)]})
    with pytest.raises(error, match=f"(The column 'x' holds |){message}"):
        evaluate(frame, text)


@pytest.mark.parametrize("values, expected", [
    ([1, True, None], [True, True, False]),  # truth values are numbers to Python
    ([True, 2.5, None], [True, False, False]),
    ([decimal.Decimal(1), 2, None], [True, False, False]),
])
def test_mixed_numbers_without_texts_compare_as_numbers(values, expected):
    frame = pd.DataFrame({"x": pd.Series(values, dtype=object)})
    assert evaluate(frame, "x == 1").tolist() == expected == frame.eval("x == 1").tolist()


# ------------------------------------------------------------------ date-times and durations

STAMPS = pd.to_datetime(["2021-06-30", "2021-07-01 12:00:00", "2022-01-01", "2021-06-30 00:00:00.5"],
                        format="ISO8601").as_unit("us")  # pandas 2 parses texts to nanoseconds


@pytest.fixture(scope="module")
def times():
    """Date-time columns in microseconds, nanoseconds, seconds (far dates) and a time zone, and a
    duration column, each with missing values."""
    rng = np.random.default_rng(5)
    picks = rng.integers(0, len(STAMPS), 80)
    d = pd.Series(STAMPS[picks]).mask(rng.random(80) < 0.15)
    spans = pd.Series(pd.to_timedelta([1, 2, 5, -0.5], unit="D")[picks]).mask(rng.random(80) < 0.15)
    far = pd.Series(np.array(["9999-12-31", "1500-01-01", "2021-06-30"], dtype="M8[s]")[picks % 3])
    return pd.DataFrame({
        "d": d, "d2": d.sample(frac=1, random_state=1).to_numpy(), "ns": d.dt.as_unit("ns"),
        "zoned": d.dt.tz_localize("Europe/Paris"), "far": far, "td": spans, "num": rng.integers(0, 3, 80),
    })


@pytest.mark.parametrize("text, reference", [
    ('d == "2021-06-30"', lambda f: f.d == pd.Timestamp("2021-06-30")),
    ('d != "2021-07-01T12:00:00.000000"', lambda f: f.d != pd.Timestamp("2021-07-01 12:00")),
    ('d >= "2021-07-01"', lambda f: f.d >= pd.Timestamp("2021-07-01")),
    ('"2021-06-30" < d <= "2022-01-01"', lambda f: (f.d > pd.Timestamp("2021-06-30")) & (f.d <= pd.Timestamp("2022-01-01"))),
    ('d in ["2022-01-01", "2021-06-30 00:00:00.500000"]', lambda f: f.d.isin(STAMPS[[2, 3]])),
    ('not d in ["2022-01-01"] and num == 1', lambda f: ~f.d.isin(STAMPS[[2]]) & (f.num == 1)),
    ('ns == "2021-06-30 00:00:00.500000000"', lambda f: f.ns == STAMPS[3]),
    ('zoned == "2021-06-30"', lambda f: f.zoned == pd.Timestamp("2021-06-30", tz="Europe/Paris")),
    ('zoned < "2021-06-29 22:00:00.5+00:00"', lambda f: f.zoned < pd.Timestamp("2021-06-29 22:00:00.5", tz="UTC")),
    ('far == "9999-12-31" or far < "1600-01-01"', lambda f: f.far.astype(str).isin(["9999-12-31", "1500-01-01"])),
    ('td == "2 days"', lambda f: f.td == pd.Timedelta(days=2)),
    ('td > "1 days 12:00:00"', lambda f: f.td > pd.Timedelta(hours=36)),
    ('td in ["-1 days +12:00:00", "86400000000 microseconds"]', lambda f: f.td.isin(pd.to_timedelta([-0.5, 1], unit="D"))),
    ("d == d2", lambda f: f.d == f.d2),
    ("d != d", lambda f: f.d.isna()),
    ("td == td", lambda f: f.td.notna()),
])
def test_time_columns_compare_as_pandas_series_do(times, text, reference):
    expected = reference(times).to_numpy(dtype=bool)
    assert 0 < expected.sum() < len(times)
    np.testing.assert_array_equal(evaluate(times, text), expected)


@pytest.mark.parametrize("column", ["d", "ns", "zoned", "far", "td"])
def test_written_time_values_read_back_to_their_rows(times, column):
    prepared = PreparedFrame(times)
    for value in times[column].dropna().unique():
        expected = (times[column] == value).to_numpy(dtype=bool)
        np.testing.assert_array_equal(prepared.evaluate(equality_condition(column, value)), expected)
        np.testing.assert_array_equal(prepared.evaluate(f"{quote_name(column)} != {quote_value(value)}"), ~expected)
    np.testing.assert_array_equal(prepared.evaluate(equality_condition(column, pd.NaT)), times[column].isna())


@pytest.mark.parametrize("text, error, message", [
    ("d == 5", TypeError, "The column 'd' holds datetime values; compare it with a timestamp text"),
    ("td in [1, 2]", TypeError, "The column 'td' holds timedelta values; compare it with a duration text"),
    ('d == "now"', ValueError, "The text 'now' compared with the column 'd' is not a timestamp text"),
    ('d == "NaT"', ValueError, "is not a timestamp text"),
    ('td == "NaT"', ValueError, r"A missing value \('NaT'\) cannot be compared with the column 'td'"),
    ('td == "banana"', ValueError, "is not a duration text"),
    ('d == "2021-06-30 00:00:00.000000001"', ValueError, "finer than the unit 'us' of the column 'd'"),
    ('d == "2021-06-30 00:00:00+02:00"', TypeError, "holds date-times without a time zone"),
    ('zoned == "2021-03-28 02:30:00"', ValueError, "names no single time in the time zone of the column 'zoned'"),
    ("d", TypeError, "a condition can only compare it"),
    ("not (num == 1 or td)", TypeError, "The column 'td' holds timedelta values"),
    ("d == td", TypeError, "cannot be compared"),
    ("d == ns", TypeError, "cannot be compared"),
    ('num < "2021-06-30" < d', TypeError, "and a column of another kind cannot be compared"),
])
def test_time_columns_refuse_what_they_cannot_read_exactly(times, text, error, message):
    with pytest.raises(error, match=message):
        evaluate(times, text)


@pytest.mark.parametrize("value, text", [
    (pd.Timestamp("2021-06-30 12:00"), '"2021-06-30 12:00:00"'),
    (np.datetime64("2021-06-30T00:00:00.000001"), '"2021-06-30 00:00:00.000001"'),
    (pd.Timestamp("2021-06-30", tz="Europe/Paris"), '"2021-06-30 00:00:00+02:00"'),
    (np.timedelta64(172800000000, "us"), '"2 days 00:00:00"'),  # a NumPy integer type: not written as 172800000000
    (pd.Timedelta(seconds=-1), '"-1 days +23:59:59"'),
    (datetime.date(2021, 6, 30), '"2021-06-30"'),
    (pd.Period("2021-06", "M"), '"2021-06"'),
    (pd.Period("2021-06-28", "W"), '"2021-06-28/2021-07-04"'),
])
def test_quote_value_writes_times_as_pandas_does(value, text):
    assert quote_value(value, quote='"') == text
    with pytest.raises(ValueError, match="NaT"):
        quote_value(type(value)("NaT") if isinstance(value, np.generic) else pd.NaT)


DAYS = [datetime.date(2021, 6, 30), datetime.date(1, 1, 1), datetime.date(9999, 12, 31)]
MONTHS = pd.period_range("2021-05", periods=3, freq="M")


@pytest.fixture(scope="module")
def date_likes():
    """Columns of dates held as objects, of categoricals of date-times (one of them ordered against
    time), durations and periods, of periods, and of pandas objects, each with missing values."""
    rng = np.random.default_rng(11)
    picks = rng.integers(0, 3, 60)
    gone = rng.random(60) < 0.15

    def column(values):
        return pd.Series(pd.Series(values, dtype=object).to_numpy()[picks], dtype=object).mask(gone)

    stamps = pd.Series(STAMPS[:3][picks]).mask(gone)
    return pd.DataFrame({
        "day": column(DAYS),
        "stamp_category": stamps.astype("category"),
        "zoned_category": stamps.dt.tz_localize("Europe/Paris").astype("category"),
        "ranked": pd.Categorical(stamps, categories=STAMPS[:3][::-1], ordered=True),
        "span_category": pd.Series(pd.to_timedelta([1, 2, 5], unit="D")[picks]).mask(gone).astype("category"),
        "month": pd.Series(MONTHS[picks]).mask(gone),
        "week": pd.Series(pd.period_range("2021-05-03", periods=3, freq="W")[picks]).mask(gone),
        "month_category": pd.Series(MONTHS[picks]).mask(gone).astype("category"),
        "month_objects": column(list(MONTHS)),
        "stamp_objects": column(list(STAMPS[:3])),
        "span_objects": column([datetime.timedelta(days=1), datetime.timedelta(seconds=-1), datetime.timedelta(0)]),
    })


DATE_LIKE_COLUMNS = ["day", "stamp_category", "zoned_category", "ranked", "span_category", "month", "week",
                     "month_category", "month_objects", "stamp_objects", "span_objects"]


@pytest.mark.parametrize("column", DATE_LIKE_COLUMNS)
def test_written_date_like_values_read_back_to_their_rows(date_likes, column):
    prepared = PreparedFrame(date_likes)
    values = date_likes[column].dropna().unique()
    assert len(values) == 3
    for value in values:
        expected = (date_likes[column] == value).to_numpy(dtype=bool)
        np.testing.assert_array_equal(prepared.evaluate(equality_condition(column, value)), expected)
        np.testing.assert_array_equal(prepared.evaluate(f"{quote_name(column)} != {value_literal(value)}"), ~expected)
    listed = f"{quote_name(column)} in [{value_literal(values[0])}, {value_literal(values[2])}]"
    np.testing.assert_array_equal(prepared.evaluate(listed), date_likes[column].isin(values[[0, 2]]).to_numpy())
    np.testing.assert_array_equal(prepared.evaluate(equality_condition(column, None)), date_likes[column].isna())


@pytest.mark.parametrize("text, reference", [
    ('day < "2021-06-30"', lambda f: f.day.isin(DAYS[1:2])),
    ('"2021-06-30" <= day', lambda f: f.day.isin([DAYS[0], DAYS[2]])),
    ('ranked > "2021-07-01 12:00:00"', lambda f: f.ranked > STAMPS[1]),
    ('month >= "2021-06"', lambda f: f.month >= MONTHS[1]),
    ('month == "2021-06-15"', lambda f: f.month == "2021-06-15"),  # read in the column's frequency
    ('week == "2021-05-12"', lambda f: f.week == "2021-05-12"),
    ('month_objects != "2021-07"', lambda f: f.month_objects != MONTHS[2]),
    ('stamp_objects <= "2021-07-01 12:00:00"', lambda f: f.stamp_objects.isin(STAMPS[:2])),
    ('span_objects < "0 days"', lambda f: f.span_objects == datetime.timedelta(seconds=-1)),
    ('span_category == "2 days"', lambda f: f.span_category == pd.Timedelta(days=2)),
    ('zoned_category == "2021-06-29 22:00:00+00:00"', lambda f: f.stamp_category == STAMPS[0]),
])
def test_date_like_columns_compare_as_their_values(date_likes, text, reference):
    expected = reference(date_likes).to_numpy(dtype=bool)
    assert 0 < expected.sum() < len(date_likes)
    np.testing.assert_array_equal(evaluate(date_likes, text), expected)


@pytest.mark.parametrize("text, error, message", [
    ('day == "2021-06-30 12:00:00"', ValueError, "finer than the unit 'D' of the column 'day'"),
    ("day == 5", TypeError, "The column 'day' holds date values; compare it with a date text"),
    ('month == "today"', ValueError, "The text 'today' compared with the column 'month' is not a period text"),
    ('month == "banana"', ValueError, "is not a period text"),
    ('stamp_category < "2021-07-01"', TypeError, "Unordered Categoricals can only compare equality"),
    ("day == stamp_category", TypeError, "cannot be compared"),
    ("month == week", TypeError, "cannot be compared"),
    ("month_category", TypeError, "The column 'month_category' holds period values"),
])
def test_date_like_columns_refuse_what_they_cannot_read_exactly(date_likes, text, error, message):
    with pytest.raises(error, match=message):
        evaluate(date_likes, text)


@pytest.mark.parametrize("values", [
    [datetime.date(2021, 6, 30), datetime.datetime(2021, 6, 30, 12)],  # a date-time would lose its time as a date
    [pd.Timestamp("2021-06-30", tz="UTC"), pd.Timestamp("2021-06-30", tz="Europe/Paris")],
    [datetime.datetime(2021, 6, 30), pd.Timestamp("2021-06-30", tz="UTC")],
])
def test_object_columns_of_mixed_date_like_values_are_refused_with_the_conversion(values):
    frame = pd.DataFrame({"x": pd.Series(values + [None], dtype=object)})
    with pytest.raises(TypeError, match=r"The column 'x' holds .* convert it with pd.to_datetime or pd.to_timedelta"):
        evaluate(frame, 'x == "2021-06-30"')


@pytest.mark.parametrize("unit", ["s", "ms", "us", "ns"])
def test_durations_at_the_extremes_of_each_unit_read_back(unit):
    # The most negative tick is the missing value; pandas writes the rest beyond its nanosecond range.
    ticks = [-2**63 + 1, -2**63 + 2, -1, 0, 1, 2**63 - 2, 2**63 - 1]
    assert_ascending_values_read_back(pd.Series(np.array([-2**63] + ticks, dtype=f"m8[{unit}]")))


def assert_ascending_values_read_back(column):
    """Each value of ``column`` (missing first, then ascending), written by ``equality_condition``
    and ``quote_value``, selects its own row, and the rows after it by ">"."""
    prepared = PreparedFrame(pd.DataFrame({"x": column}))
    rows = np.arange(len(column))
    for position in range(1, len(column)):
        written = equality_condition("x", column[position])
        np.testing.assert_array_equal(prepared.evaluate(written), rows == position, err_msg=written)
        later = prepared.evaluate(f"x > {quote_value(column[position])}")
        np.testing.assert_array_equal(later, rows > position, err_msg=written)


def _date_time_ticks(unit):
    """Ticks of a date-time column in ``unit`` at the edges of its range, of the years pandas reads
    (-9999 to 9999) and of the epoch, the most negative one (the missing value) first."""
    per_second = {"s": 1, "ms": 10**3, "us": 10**6, "ns": 10**9}[unit]
    edges = [-2**63 + 1, -2**63 + 2, -1, 0, 1, 2**63 - 2, 2**63 - 1]
    # The first second of year 10000 and the last of year -10000, and one on either side.
    for seconds in (253402300800, -377705116801):
        edges += [seconds * per_second + step for step in (-1, 0, 1)]
    if unit == "s":
        edges.append(8530200452638616632)  # "270311293524-05-08 13:03:52+00:00", which pandas reads as year 2703
    return [-2**63] + sorted(tick for tick in edges if -2**63 < tick < 2**63)


@pytest.mark.parametrize("tz", [None, "UTC"])
@pytest.mark.parametrize("unit", ["s", "ms", "us", "ns"])
def test_date_times_at_the_extremes_of_each_unit_read_back(unit, tz):
    column = pd.Series(np.array(_date_time_ticks(unit), dtype=f"M8[{unit}]"))
    assert_ascending_values_read_back(column.dt.tz_localize(tz) if tz else column)


@pytest.mark.parametrize("text, expected", [
    ('d == "292277026596-12-04 15:30:07"', [False, False, True]),
    ('d == "+292277026596-12-04T15:30:07"', [False, False, True]),
    ('d < "10000-01-01 00:00:00"', [True, True, False]),
    ('d in ["-292277022657-01-27 08:29:53", "10000-01-01 00:00:00"]', [True, False, False]),
    ('d != "99999-01-01 00:00:00"', [True, True, True]),
    ('d == "19700101"', [False, True, False]),  # a date of eight digits, as pandas reads it
])
def test_date_times_beyond_year_9999_compare_by_their_texts(text, expected):
    frame = pd.DataFrame({"d": np.array([-2**63 + 1, 0, 2**63 - 1], dtype="M8[s]"),
                          "fixed": pd.Series(np.array([0, 0, 2**62], dtype="M8[s]")).dt.tz_localize(
                              datetime.timezone(datetime.timedelta(hours=-5)))})
    assert evaluate(frame, text).tolist() == expected
    assert evaluate(frame, 'fixed == "146138514283-06-19 07:45:04"').tolist() == [False, False, True]


@pytest.mark.parametrize("text, error, message", [
    ('d == "292277026596-12-04 15:30:07.5"', ValueError, "finer than the unit 's' of the column 'd'"),
    ('d == "10000-02-30 00:00:00"', ValueError, r"is not a timestamp text .*\(day is out of range for month\)"),
    ('d == "10000-01-01 24:00:00"', ValueError, "is not a timestamp text"),
    ('d == "10000-01-01"', ValueError, "a year of five digits or more is read in the form 'YYYYY-MM-DD HH:MM:SS'"),
    ('d == "10000-01-01 00:00:00+01:00"', TypeError, "holds date-times without a time zone"),
    ('zoned == "10000-01-01 00:00:00"', ValueError, "names no single time in the time zone of the column 'zoned'"),
])
def test_date_times_beyond_year_9999_refuse_what_they_cannot_read_exactly(text, error, message):
    frame = pd.DataFrame({"d": np.array([0, 2**63 - 1], dtype="M8[s]"),
                          "zoned": pd.Series(np.array([0, 1], dtype="M8[s]")).dt.tz_localize("Europe/Paris")})
    with pytest.raises(error, match=message):
        evaluate(frame, text)


def test_durations_beyond_nanoseconds_read_back_at_their_unit():
    frame = pd.DataFrame({"td": pd.Series(np.array([365000, 1], dtype="m8[D]").astype("m8[s]"))})
    assert quote_value(frame.td[0], quote='"') == '"365000 days 00:00:00"'
    assert evaluate(frame, 'td == "365000 days 00:00:00"').tolist() == [True, False]
    assert evaluate(frame, 'td < "365000 days 00:00:01"').tolist() == [True, True]
    with pytest.raises(ValueError, match="finer than the unit 's' of the column 'td'"):
        evaluate(frame, 'td == "365000 days 00:00:00.5"')
    with pytest.raises(ValueError, match="is not a duration text"):
        evaluate(frame, 'td == "365000 days"')


def test_duplicate_column_names_are_refused():
    frame = pd.DataFrame([[1, 2]], columns=["a", "a"])
    with pytest.raises(ValueError, match="The column name 'a' is not unique"):
        evaluate(frame, "a > 1")


def test_empty_frame_still_checks_names():
    frame = make_frame(0).iloc[:0]
    assert evaluate(frame, "num > 1 and s == 'x'").shape == (0,)
    with pytest.raises(UndefinedVariableError):
        evaluate(frame, "nothing > 1")


@pytest.mark.parametrize("bad", [None, b"num > 1", 3])
def test_condition_must_be_text(bad):
    with pytest.raises(TypeError, match="The 'condition' argument must be a condition text"):
        evaluate(make_frame(0, rows=3), bad)
    with pytest.raises(TypeError, match="The 'condition' argument must be a condition text"):
        split_clauses(bad)


def test_frame_must_be_a_dataframe():
    with pytest.raises(TypeError, match="must be a pandas DataFrame"):
        PreparedFrame({"a": [1]})


@pytest.mark.parametrize("text, names", [
    ("`brand` == 'x' and age > 3 or brand != 'and'", ["brand", "age"]),
    ("20.5 < age <= 40.5", ["age"]),
    ("not `a``b` in ['x`y'] and `c d` == \"age\"", ["a`b", "c d"]),
    ("True", []),
])
def test_column_names(text, names):
    assert column_names(text) == names


@pytest.mark.parametrize("text, clauses", [
    ("`brand` == 'x and y' and `band` > 3", ["`brand` == 'x and y'", "`band` > 3"]),
    ("brand == \"a\" & not sandy == 1", ["brand == \"a\"", "not sandy == 1"]),
    ("(a and b) and c", ["(a and b)", "c"]),
    ("a and b or c", ["a and b or c"]),
    ("a | b and c", ["a | b and c"]),
    ("(a or b) and c", ["(a or b)", "c"]),
    ("  `x and y` == 1  ", ["`x and y` == 1"]),
    ("a =< 1 and b", ["a =< 1", "b"]),
    ("a and and b", ["a", "", "b"]),
    ("x in ['and', 'or'] and y", ["x in ['and', 'or']", "y"]),
    ("é == 'ü' and ü == 1", ["é == 'ü'", "ü == 1"]),
    ("", []),
    ("   ", []),
])
def test_split_clauses(text, clauses):
    assert split_clauses(text) == clauses


def test_split_clauses_keeps_foreign_symbols_but_not_open_quotes():
    assert split_clauses("a == 1 and @b.c(1)") == ["a == 1", "@b.c(1)"]
    with pytest.raises(SyntaxError, match="unterminated string at position 5"):
        split_clauses("a == 'open and b")
    with pytest.raises(SyntaxError, match="unterminated backquoted name"):
        split_clauses("`a and b == 1")


def _shape(node):
    """A node as nested tuples of what matters here: kind, operators, value and children."""
    return (node.kind, node.ops, node.value, tuple(_shape(child) for child in node.children))


@pytest.mark.parametrize("text, shape", [
    ("`a b` >= -2.5", ("compare", (">=",), None, (("name", (), "a b", ()), ("literal", (), -2.5, ())))),
    ("20 < age <= 0x1_F", ("compare", ("<", "<="), None, (
        ("literal", (), 20, ()), ("name", (), "age", ()), ("literal", (), 31, ())))),
    ("not (a == 'x' or ~b) & c in [1, -18446744073709551616, \"é\\n\", True]", ("and", (), None, (
        ("not", (), None, (("or", (), None, (
            ("compare", ("==",), None, (("name", (), "a", ()), ("literal", (), "x", ()))),
            ("invert", (), None, (("name", (), "b", ()),)))),)),
        ("compare", ("in",), None, (
            ("name", (), "c", ()), ("list", (), (1, -18446744073709551616, "é\n", True), ())))))),
    ("[1, 2] != c", ("compare", ("not in",), None, (("name", (), "c", ()), ("list", (), (1, 2), ())))),
])
def test_syntax_tree(text, shape):
    assert _shape(syntax_tree(text)) == shape


def test_syntax_tree_keeps_sources_and_positions():
    tree = syntax_tree("é == - (7) and `b` != 'x'")
    left, right = tree.children
    assert [(node.position, node.source) for node in left.children + right.children] == [
        (0, "é"), (5, "- (7)"), (15, "`b`"), (22, "'x'")]
    assert type(left.children[1].value) is int and left.children[1].value == -7
    assert (tree.position, right.position) == (0, 15)


@pytest.mark.parametrize("text, error", [("", ValueError), ("a ==", SyntaxError), ("a.b == 1", ValueError)])
def test_syntax_tree_raises_the_evaluator_errors(text, error):
    with pytest.raises(error):
        syntax_tree(text)


TRICKY_TEXTS = TEXTS + ["tab\there", "new\nline", "\x00nul", "\x7f", "quote's and \"both\"", "\\", "'", "\"",
                        "\\'", "`", "``", "emoji 🎉", "\ud800lone", "a\\nb"]


@pytest.mark.parametrize("quote", ["'", '"'])
@pytest.mark.parametrize("value", TRICKY_TEXTS)
def test_quoted_values_and_names_read_back_exactly(value, quote):
    name = f"col `{value}` and more"
    others = [v for v in TRICKY_TEXTS if v != value]
    # The name and the values as objects: pandas' arrow-backed text cannot hold a lone surrogate.
    frame = pd.DataFrame({0: pd.Series([value] + others + [None], dtype=object)})
    frame = frame.set_axis(pd.Index([name], dtype=object), axis=1)
    expected = [True] + [False] * (len(others) + 1)
    text = f"{quote_name(name)} == {quote_value(value, quote=quote)}"
    assert evaluate(frame, text).tolist() == expected
    assert column_names(text) == [name]
    if PANDAS_2:  # pandas 2 reads the quoted value only beside a name it can read
        plain = f"col == {quote_value(value, quote=quote)}"
        assert pandas_mask(frame.set_axis(["col"], axis=1), plain).tolist() == expected
    elif value.isprintable():  # pandas cannot read control characters or lone surrogates in names
        assert pandas_mask(frame, text).tolist() == expected


@pytest.mark.parametrize("value", [0.1, -2.5, 1e-05, 1e16, 5e-324, 1.7976931348623157e308, -0.0,
                                   math.inf, -math.inf, np.float32(0.1), np.float64(2.2), 7, -(2**63),
                                   2**63 - 1, np.int8(-3), np.uint64(2**64 - 1)])
def test_numbers_read_back_exactly(value):
    number = float(value)
    values = np.array([number, np.nextafter(number, 0), number if math.isinf(number) else np.nextafter(number, -number)])
    frame = pd.DataFrame({"v": values})
    got = evaluate(frame, f"v == {quote_value(value)}")
    assert got.tolist() == (values == float(value)).tolist()
    assert got[0]


def test_quote_value_of_truth_values_and_bad_input():
    frame = pd.DataFrame({"b": [True, False]})
    assert evaluate(frame, f"b == {quote_value(True)}").tolist() == [True, False]
    assert quote_value(np.bool_(False)) == "False"
    with pytest.raises(ValueError, match="NaN"):
        quote_value(float("nan"))
    with pytest.raises(TypeError, match="'value' argument"):
        quote_value(None)
    with pytest.raises(ValueError, match="'quote' argument"):
        quote_value("x", quote="`")


@pytest.mark.parametrize("label, quoted", [
    ("", "``"), ("`", "````"), (0, "`0`"), (np.int64(-7), "`-7`"), (2.5, "`2.5`"), ("a b", "`a b`"),
])
def test_any_column_label_is_named_and_read_back(label, quoted):
    assert quote_name(label) == quoted
    frame = pd.DataFrame({label: [1, 2, 3], "other": [3, 2, 1]})
    assert evaluate(frame, f"{quoted} == 2").tolist() == [False, True, False]
    assert column_names(f"{quoted} == 2") == [quoted[1:-1].replace("``", "`")]


def test_a_name_whose_text_two_labels_share_is_refused():
    frame = pd.DataFrame([[1, 2]], columns=["0", 0])
    with pytest.raises(ValueError, match="not unique"):
        evaluate(frame, "`0` == 1")


@pytest.mark.parametrize("name, written", [
    ("age", "age"), ("_x1", "_x1"), ("and", "`and`"), ("True", "`True`"), ("lambda", "`lambda`"),
    ("inf", "`inf`"), ("a-b", "`a-b`"), ("", "``"), (3, "`3`"), ("été", "été"),
])
def test_bare_names_where_they_read_as_themselves(name, written):
    assert quote_name(name, bare=True) == written
    frame = pd.DataFrame({name: [1, 2]})
    assert evaluate(frame, f"{written} == 2").tolist() == [False, True]


def test_escapes_follow_python():
    frame = pd.DataFrame({"s": ["é\n", "\\d", "x\x07", "ab", "A"]})
    cases = {
        "s == '\\xe9\\n'": 0, "s == '\\u00e9\\012'": 0, "s == '\\d'": 1, "s == '\\\\d'": 1,
        "s == 'x\\a'": 2, "s == 'a' \"b\"": 3, "s == '''ab'''": 3, "s == u'ab'": 3, "s == '\\U00000041'": 4,
        "s == 'a\\\nb'": 3,
    }
    for text, row in cases.items():
        assert evaluate(frame, text).tolist() == [k == row for k in range(5)], text


@pytest.mark.parametrize("text, expected", [
    # & and | bind like and/or; not binds looser than comparisons; ~ tighter
    ("a == 1 | b == 1 & c == 1", lambda a, b, c: (a == 1) | ((b == 1) & (c == 1))),
    ("not a == 1 and b == 1", lambda a, b, c: (a != 1) & (b == 1)),
    ("not (a == 1 and b == 1)", lambda a, b, c: ~((a == 1) & (b == 1))),
    ("~(a == 1) | ~(b == 0) and c >= 1", lambda a, b, c: (a != 1) | ((b != 0) & (c >= 1))),
    ("0 < a <= 1 < c", lambda a, b, c: (0 < a) & (a <= 1) & (1 < c)),
    ("a == b == c", lambda a, b, c: (a == b) & (b == c)),
    ("not not a > 0", lambda a, b, c: a > 0),
])
def test_precedence_against_numpy(text, expected):
    rng = np.random.default_rng(3)
    frame = pd.DataFrame({k: rng.integers(0, 3, 300) for k in "abc"})
    want = expected(frame["a"].to_numpy(), frame["b"].to_numpy(), frame["c"].to_numpy())
    assert np.array_equal(evaluate(frame, text), want)
    assert np.array_equal(pandas_mask(frame, text), want)


def test_large_frame_across_blocks_and_threads_matches_numpy():
    rng = np.random.default_rng(11)
    rows = 300_001  # several workers, blocks and a ragged last block
    x = rng.normal(size=rows)
    x[rng.random(rows) < 0.1] = np.nan
    k = rng.integers(0, 50, rows)
    t = rng.choice(np.array(["u", "v", "w", None], dtype=object), rows)
    frame = pd.DataFrame({"x": x, "k": k, "t": t})
    got = evaluate(frame, "(x > 0.5 or k in [3, 7]) and not t == 'v' and -1 < x <= 2 | k >= 49")
    t_is_v = t == "v"
    want = (((x > 0.5) | np.isin(k, [3, 7])) & ~t_is_v & (-1 < x) & (x <= 2)) | (k >= 49)
    assert np.array_equal(got, want)


# ---- the compiled core's own interface


def test_native_errors_carry_kind_message_and_position():
    with pytest.raises(_native.ConditionError) as info:
        _native.ConditionExpression("é > 1 and a.b".encode())
    kind, message, position, name = info.value.args
    assert (kind, position, name) == (_native.ConditionErrorKind.REFUSED, 11, "")
    assert "attribute access ('.b')" in message
    assert isinstance(info.value, ValueError)
    frame = _native.ConditionFrame(2)
    with pytest.raises(_native.ConditionError) as info:
        frame.evaluate(_native.ConditionExpression(b"`nope` == 1"))
    assert info.value.args == (_native.ConditionErrorKind.UNKNOWN_NAME, "name 'nope' is not defined", 0, "nope")
    kinds = _native.ConditionErrorKind
    for text, kind in [(b"", kinds.EMPTY), (b"(a", kinds.SYNTAX), (b"a + 1", kinds.REFUSED)]:
        with pytest.raises(_native.ConditionError) as info:
            _native.ConditionExpression(text)
        assert info.value.args[0] is kind


def test_native_frame_checks_its_columns():
    frame = _native.ConditionFrame(3)
    codes = np.array([0, 1, -1], dtype=np.int32)
    with pytest.raises(ValueError, match="has the code 2 for 2 categories"):
        frame.add_text_codes(b"t", np.array([0, 2, -1], dtype=np.int32), [b"a", b"b"])
    with pytest.raises(ValueError, match="has the code -2"):
        frame.add_number_codes(b"t", np.array([0, -2, -1], dtype=np.int32), np.array([1.0, 2.0]))
    with pytest.raises(ValueError, match=r"'values' argument must hold one value per row \(3\)"):
        frame.add_float(b"f", np.zeros(4))
    with pytest.raises(TypeError):  # integers are never converted to floats, nor floats truncated
        frame.add_float(b"f", np.zeros(3, dtype=np.int64))
    with pytest.raises(TypeError):
        frame.add_int(b"i", np.zeros(3))
    with pytest.raises(TypeError):  # the order is a ConditionOrder, never a number
        frame.add_text_codes(b"t", codes, [b"a", b"b"], 0)
    frame.add_text_codes(b"t", codes, [b"a", b"b"], _native.ConditionOrder.BY_VALUE)
    frame.add_int(b"i", np.array([5, 6, 7], dtype=np.int64))
    assert frame.has(b"t") and not frame.has(b"f")
    got = frame.evaluate(_native.ConditionExpression(b"t != 'a' and i > 5"))
    assert got.tolist() == [False, True, True]
    # A column of numbers and texts: no row holds both, and each part holds one value per row.
    numbers, texts = np.array([7, 0, 0], dtype=np.int64), np.array([-1, 0, -1], dtype=np.int32)
    with pytest.raises(ValueError, match="holds both a number and a text in row 1"):
        frame.add_mixed(b"m", numbers, np.zeros(3, dtype=bool), texts, [b"a"])
    with pytest.raises(ValueError, match="has the code 1 for 1 categories"):
        frame.add_mixed(b"m", numbers, np.ones(3, dtype=bool), np.array([1, -1, -1], dtype=np.int32), [b"a"])
    with pytest.raises(ValueError, match=r"'numbers' argument must hold one value per row \(3\)"):
        frame.add_mixed(b"m", np.zeros(4), None, texts, [b"a"])
    with pytest.raises(ValueError, match="marks its missing values by NaN"):
        frame.add_mixed(b"m", np.array([7.0, np.nan, np.nan]), np.ones(3, dtype=bool), texts, [b"a"])
    with pytest.raises(TypeError):
        frame.add_mixed(b"m", np.array([7, 0, 0], dtype=np.int32), None, texts, [b"a"])
    assert not frame.has(b"m")
    frame.add_mixed(b"m", numbers, np.array([False, True, True]), texts, [b"a"])
    assert frame.evaluate(_native.ConditionExpression(b"m in [7, 'a']")).tolist() == [True, True, False]
    assert _native.ConditionExpression("`é` > 1 and b == 'x'".encode()).names == ["é".encode(), b"b"]
    assert _native.condition_clauses("é == 1 and b".encode()) == [(0, 6), (11, 12)]


def test_random_token_soup_fails_only_with_public_errors():
    # Guards the compiled parser against crashes and hangs on arbitrary input.
    frame = pd.DataFrame({"a": [1.0, np.nan], "s": ["x", None], "f": [True, False],
                          "c": pd.Categorical(["x", None], ordered=True)})
    prepared = PreparedFrame(frame)
    pieces = ["a", "s", "f", "c", "`a`", "``", "`", "'x'", '"y"', "'", '"', "\\", "1", "-", "2.5", "1e3", "(", ")",
              "[", "]", ",", "==", "!=", "<=", ">", "=", "in", "not", "and", "or", "&", "|", "~", "True", "@", ".",
              "é", "\ud800", "#", "0x", "_", "j", "u'", "'''", "\n", " "]
    rng = random.Random(5)
    outcomes = set()
    for _ in range(3000):
        text = "".join(rng.choice(pieces) for _ in range(rng.randrange(1, 10)))
        for call in (prepared.evaluate, split_clauses, column_names):
            try:
                call(text)
                outcomes.add("ok")
            except (SyntaxError, ValueError, TypeError, UndefinedVariableError) as error:
                outcomes.add(type(error).__name__)
    assert {"ok", "SyntaxError", "ValueError"} <= outcomes


# --- hardening: nesting depth, exact column types, membership by lookup -----------------

# (lead, opening, core, closing): the text lead + opening * depth + core + closing * depth.
NESTED_FORMS = {
    "parentheses": ("", "(", "flag", ")"),
    "not": ("", "not ", "flag", ""),
    "invert": ("", "~", "flag", ""),
    "minus": ("count == ", "-", "1", ""),
    "brackets": ("count in ", "[", "1", "]"),
}


def nested(form, depth):
    lead, opening, core, closing = NESTED_FORMS[form]
    return lead + opening * depth + core + closing * depth


# Every reader of condition texts, each expected to refuse deep texts with its own error.
DEEP_TEXT_CHILD = """
import numpy as np
import pandas as pd
from vaxo import conditions
from vaxo.datasets import SimpleDatasetBuilder
from vaxo.datasets.pandas.base_pandas_dataset import query_eval
from vaxo.ge_adapter import ge_row_condition

frame = pd.DataFrame({"flag": [True, False] * 5, "count": np.arange(10), "target": [0, 1] * 5})
dataset = SimpleDatasetBuilder.from_dataframe(frame, cat_features=["flag"], cont_features=["count"]).build()
prepared = conditions.PreparedFrame(frame)
readers = {
    "evaluate": lambda text: conditions.evaluate(frame, text),
    "syntax_tree": conditions.syntax_tree,
    "column_names": conditions.column_names,
    "PreparedFrame": prepared.evaluate,
    "query_eval": lambda text: query_eval(frame, text),
    "filter": dataset.filter,
    "filter_count": dataset.filter_count,
    "row condition": ge_row_condition,
}
for form, (lead, opening, core, closing) in FORMS.items():
    for depth in (3_100, 20_000, 200_000):
        text = lead + opening * depth + core + closing * depth
        for reader, read in readers.items():
            try:
                read(text)
            except (SyntaxError, ValueError) as error:
                assert "nested levels" in str(error), (form, depth, reader, error)
            else:
                raise AssertionError(f"{reader} read {form} nested {depth} deep")
print("refused")
"""


@pytest.mark.slow
def test_deeply_nested_texts_are_refused_without_exhausting_the_stack():
    done = run_python(DEEP_TEXT_CHILD.replace("FORMS", repr(NESTED_FORMS)))
    assert done.stdout.strip() == "refused"


@pytest.mark.parametrize("form", sorted(NESTED_FORMS))
def test_nesting_up_to_the_limit_is_read(form):
    frame = pd.DataFrame({"flag": [True, False], "count": [1, -1]})
    limit = _native.CONDITION_NESTING_LIMIT
    if form == "brackets":  # lists never nest: refused as a construct, not as too deep
        with pytest.raises(ValueError, match="anything but literals in a list"):
            evaluate(frame, nested(form, limit))
    else:
        # An even number of not, ~ or signs cancels out.
        assert evaluate(frame, nested(form, limit)).tolist() == evaluate(frame, nested(form, 0)).tolist()
    with pytest.raises(SyntaxError, match=f"more than {limit} nested levels") as info:
        evaluate(frame, nested(form, limit + 1))
    assert info.value.offset >= 1


# Each nullable and plain dtype with values that a narrower or truncating read would confuse.
EXACT_COLUMNS = {
    "Float64": pd.array([1.5, 1.0, -2.25, None, 3.0], dtype="Float64"),
    "Float64 without missing values": pd.array([1.5, 1.0, -2.25, 0.1, 3.0], dtype="Float64"),
    "Float32": pd.array([1.5, 0.1, -2.25, None, 3.0], dtype="Float32"),
    "Float32 without missing values": pd.array([1.5, 0.1, -2.25, 7.0, 3.0], dtype="Float32"),
    "Int8": pd.array([1, 0, -3, None, 7], dtype="Int8"),
    "Int16": pd.array([1, 0, -3, None, 7], dtype="Int16"),
    "Int32": pd.array([1, 0, -3, None, 7], dtype="Int32"),
    "Int64": pd.array([2**62 + 1, 2**62, -3, None, 7], dtype="Int64"),
    "UInt8": pd.array([1, 0, 3, None, 7], dtype="UInt8"),
    "UInt16": pd.array([1, 0, 3, None, 7], dtype="UInt16"),
    "UInt32": pd.array([1, 0, 3, None, 4_000_000_000], dtype="UInt32"),
    "UInt64": pd.array([2**64 - 1, 2**63, 2**63 + 1, None, 1], dtype="UInt64"),
    "UInt64 without missing values": pd.array([2**64 - 1, 2**63, 2**63 + 1, 7, 1], dtype="UInt64"),
    "uint64": np.array([2**64 - 1, 2**63, 2**63 + 1, 0, 1], dtype=np.uint64),
    "int64": np.array([2**62 + 1, 2**62, -3, 0, 7], dtype=np.int64),
    "float64": np.array([1.5, 1.0, -2.25, np.nan, 3.0]),
    "float32": np.array([1.5, 0.1, -2.25, np.nan, 3.0], dtype=np.float32),
    "boolean": pd.array([True, False, None, True, False], dtype="boolean"),
    "bool": np.array([True, False, True, True, False]),
    "string": pd.array(["a", "b", None, "1.5", "a"], dtype="string"),
    "object of floats": np.array([1.5, 1.0, -2.25, None, 3.0], dtype=object),
    "object of floats without missing values": np.array([1.5, 1.0, -2.25, 0.1, 3.0], dtype=object),
    "object of integers": np.array([2**62 + 1, 2**62, -3, None, 7], dtype=object),
    "object of large integers": np.array([2**64 - 1, 2**63, 2**63 + 1, None, 1], dtype=object),
}
EXACT_LITERALS = ["1.5", "1", "0", "0.1", "-3", "7", "3.0", "4000000000", "4611686018427387904",
                  "4611686018427387905", "9223372036854775808", "9223372036854775809", "18446744073709551615", "'a'"]


def pandas_reference(frame, text, op):
    """DataFrame.eval's mask; where pandas gives a missing answer, False (True for !=), as documented."""
    answer = frame.eval(text)
    return answer.astype(object).where(answer.notna(), op == "!=").to_numpy(dtype=bool)


@pytest.mark.parametrize("dtype", sorted(EXACT_COLUMNS))
def test_every_dtype_gives_the_mask_of_dataframe_eval(dtype):
    frame = pd.DataFrame({"x": EXACT_COLUMNS[dtype]})
    compared = 0
    for literal in EXACT_LITERALS:
        for op in OPS + ["in", "not in"]:
            text = f"x {op} [{literal}, 99]" if op.endswith("in") else f"x {op} {literal}"
            try:
                expected = pandas_reference(frame, text, op)
            except (TypeError, ValueError, OverflowError):
                continue  # pandas cannot compare these at all (texts with numbers, bools with huge integers)
            assert evaluate(frame, text).tolist() == expected.tolist(), text
            compared += 1
    assert compared >= 30


def test_fractional_and_wide_numbers_are_never_truncated():
    frame = pd.DataFrame({
        "price": [1.5, 1.0, 2.0],
        "boxed": pd.Series([1.5, 1.0, 2.0], dtype=object),
        "big": np.array([2**64 - 1, 2**63, 1], dtype=np.uint64),
    }).convert_dtypes()
    assert [str(dtype) for dtype in frame.dtypes] == ["Float64", "Float64", "UInt64"]
    assert evaluate(frame, "price == 1.5").tolist() == [True, False, False]
    assert evaluate(frame, "price == 1").tolist() == [False, True, False]
    assert evaluate(pd.DataFrame({"boxed": frame["boxed"].astype(object)}), "boxed == 1.5").tolist() == [True, False, False]
    assert evaluate(frame, "big == 18446744073709551615").tolist() == [True, False, False]
    assert evaluate(frame, "big > 9223372036854775808").tolist() == [True, False, False]


@pytest.mark.parametrize("column, what", [
    (np.array([2**70, 1, None], dtype=object), "integers beyond 64 bits"),
    (np.array([-1, 2**64 - 1, 3], dtype=object), "integers beyond 64 bits"),
    (np.array([2**53 + 1, 0.5, None], dtype=object), "numbers that float64 would round"),
    (np.array([__import__("decimal").Decimal("0.1"), None, None], dtype=object), "numbers that float64 would round"),
    (np.array([1.0, 2.0, 3.0], dtype=np.float16), "values of dtype float16"),
])
def test_columns_no_exact_type_holds_are_refused(column, what):
    frame = pd.DataFrame({"x": column})
    with pytest.raises(TypeError, match=f"The column 'x' holds {what}"):
        evaluate(frame, "x == 1")


def test_integer_categories_compare_as_integers():
    big = 2**60
    frame = pd.DataFrame({
        "c": pd.Categorical([big, big + 1, None, 1]),
        "u": pd.Categorical(np.array([2**64 - 1, 2**64 - 2, 2**64 - 1, 0], dtype=np.uint64)),
        "r": pd.Categorical([big + 1, big, None, big], categories=[big + 1, big], ordered=True),
    })
    assert evaluate(frame, f"c == {big + 1}").tolist() == [False, True, False, False]
    assert evaluate(frame, f"c in [{big}]").tolist() == [True, False, False, False]
    assert evaluate(frame, f"u != {2**64 - 2}").tolist() == [True, False, True, True]
    assert evaluate(frame, f"r > {big + 1}").tolist() == [False, True, False, True]
    for text in [f"c == {big + 1}", f"c in [{big}]", f"u != {2**64 - 2}"]:
        assert evaluate(frame, text).tolist() == pandas_reference(frame, text, text.split()[1]).tolist()


def test_bool_bytes_other_than_one_are_true():
    raw = np.array([2, 1, 0, 255], dtype=np.uint8)
    frame = pd.DataFrame({"b": raw.view(bool)})
    assert evaluate(frame, "b").tolist() == [True, True, False, True]
    assert evaluate(frame, "not b").tolist() == [False, False, True, False]
    assert evaluate(frame, "b == True").tolist() == [True, True, False, True]
    assert evaluate(frame, "b & ~b").tolist() == [False] * 4
    assert raw.tolist() == [2, 1, 0, 255]  # the caller's array is left as it is


@pytest.mark.parametrize("values, items", [
    (np.array(["t%d" % i for i in range(5000)] * 4, dtype=object), ["t%d" % i for i in range(0, 9000, 3)]),
    (np.arange(20_000) % 7000, list(range(0, 9000, 3)) + [2.0, 1e300, -0.0]),
    (np.round(np.linspace(-50, 50, 20_000), 2), [round(v * 0.03, 2) for v in range(-2000, 2000)] + [7, 2**70]),
    (pd.Categorical(np.arange(20_000) % 5000), list(range(0, 9000, 3))),
])
def test_long_lists_match_isin(values, items):
    frame = pd.DataFrame({"x": values})
    listed = ", ".join(quote_value(item) for item in items)
    expected = pd.Series(values).isin(items).to_numpy()
    assert evaluate(frame, f"x in [{listed}]").tolist() == expected.tolist()
    assert evaluate(frame, f"x not in [{listed}]").tolist() == (~expected).tolist()


def test_membership_in_long_lists_matches_isin():
    # 200,000 distinct texts and numbers against 20,000-item lists (their time against the
    # list's length is in benchmarks/bench_conditions.py).
    texts = np.array([f"value-{i}" for i in range(200_000)], dtype=object)
    frame = pd.DataFrame({"t": texts, "n": np.arange(200_000)})
    listed = ", ".join(quote_value(f"value-{i}") for i in range(0, 40_000, 2))
    numbers = ", ".join(str(i) for i in range(0, 40_000, 2))
    in_list = frame["n"].isin(range(0, 40_000, 2)).to_numpy()
    assert in_list.sum() == 20_000
    assert np.array_equal(evaluate(frame, f"t in [{listed}]"), in_list)
    assert np.array_equal(evaluate(frame, f"n in [{numbers}]"), in_list)


# Eight threads start together on a fresh prepared frame, each preparing the same 30 text columns.
THREADED_MASKS_CHILD = """
import threading
from concurrent.futures import ThreadPoolExecutor
import numpy as np
import pandas as pd
from vaxo.conditions import PreparedFrame, evaluate

rng = np.random.default_rng(3)
frame = pd.DataFrame({f"t{c}": rng.choice([f"v{k}" for k in range(40)], 100_000) for c in range(30)})
texts = [" or ".join(f"t{(c + j) % 30} == 'v{j}'" for j in range(30)) for c in range(8)]
expected = [evaluate(frame, text) for text in texts]
for attempt in range(10):
    prepared = PreparedFrame(frame)
    start = threading.Barrier(8)
    def masked(k):
        start.wait()
        return prepared.evaluate(texts[k])
    with ThreadPoolExecutor(8) as pool:
        masks = list(pool.map(masked, range(8)))
    assert all(np.array_equal(mask, expected[k]) for k, mask in enumerate(masks)), attempt
print("same")
"""


@pytest.mark.slow
def test_threads_sharing_a_prepared_frame_get_serial_masks():
    assert run_python(THREADED_MASKS_CHILD).stdout.strip() == "same"
