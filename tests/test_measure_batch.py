"""Checks of `MeasureBatch` and its kernel `pair_measures`: many measures of pairs of variables over
sets of rows in one call, equal to the measures called one by one (bit for bit) and to the plain
SciPy/pandas computations of `bias_sources_reference`."""
import math
import threading

import numpy as np
import pytest

from vaxo import _native
from vaxo.measures import Measure, MeasureBatch, cramersv, pearsons, pointbiserial, rankbiserial, spearmans

from .bias_sources_reference import REFERENCES

BUILT_INS = [pearsons, pointbiserial, cramersv, rankbiserial]


def _variables(rows: int, seed: int) -> dict:
    rng = np.random.default_rng(seed)
    with_nan = rng.normal(size=rows)
    with_nan[rng.random(rows) < 0.05] = np.nan
    levels = rng.integers(0, 6, rows).astype(float)
    levels[rng.random(rows) < 0.05] = np.nan
    return {
        "x": rng.normal(size=rows),
        "ties": rng.integers(0, 4, rows).astype(float),
        "binary": rng.integers(0, 2, rows),
        "levels": levels,
        "text": rng.choice(np.array(["a", "b", "c", None], dtype=object), rows),
        "nan": with_nan,
        "constant": np.ones(rows),
    }


def _row_sets(rows: int, seed: int) -> list:
    rng = np.random.default_rng(seed + 1)
    return [np.arange(rows), np.flatnonzero(rng.random(rows) < 0.3), np.array([], dtype=np.int64),
            np.array([rows - 1]), rng.permutation(rows)[:40]]


PAIRS = [
    (pearsons, "x", "ties"), (pointbiserial, "binary", "x"), (pearsons, "nan", "x"), (pearsons, "constant", "x"),
    (pearsons, "ties", "ties"),
    (cramersv, "levels", "binary"), (cramersv, "text", "ties"), (cramersv, "binary", "binary"),
    (rankbiserial, "levels", "x"), (rankbiserial, "text", "ties"), (rankbiserial, "binary", "nan"),
]


@pytest.mark.parametrize("seed", range(6))
def test_batched_values_equal_the_measures_and_the_plain_computations(seed):
    rows = 300
    variables = _variables(rows, seed)
    batch = MeasureBatch(variables)
    requests = []
    for positions in _row_sets(rows, seed):
        rows_id = batch.add_rows(positions)
        for measure, x, y in PAIRS:
            requests.append((batch.request(measure, x, y, rows_id), measure, x, y, positions))
    for request, measure, x, y, positions in requests:
        value = batch.value(request)
        own = measure(variables[x][positions], variables[y][positions]).value
        reference = REFERENCES[measure](variables[x][positions], variables[y][positions])
        assert value == own or (math.isnan(value) and math.isnan(own)), (measure.__name__, x, y, len(positions))
        assert value == pytest.approx(reference, rel=1e-12, abs=1e-14, nan_ok=True)


def test_other_measures_and_refused_forms_are_called_in_reading_order():
    calls = []

    def custom(x, y):
        calls.append(len(x))
        return Measure("custom", float(len(x)))

    custom.__name__ = "custom"
    variables = {"text": np.array(["a", "b", "a", "c"], dtype=object), "x": np.arange(4.0)}
    batch = MeasureBatch(variables)
    every, two = batch.add_rows([0, 1, 2, 3]), batch.add_rows([1, 3])
    first = batch.request(custom, "x", "x", every)
    second = batch.request(custom, "x", "x", two)
    refused = batch.request(pearsons, "text", "x", every)
    assert batch.value(second) == 2.0 and batch.value(first) == 4.0 and calls == [2, 4]
    with pytest.raises(ValueError, match="must hold numbers"):
        batch.value(refused)
    assert batch.value(batch.request(spearmans, "x", "x", every)) == pytest.approx(1.0)


def test_kernel_refuses_bad_arguments():
    floats = [np.zeros(3)]
    codes = [np.array([0, 1, 5], dtype=np.int64)]
    counts = np.array([2], dtype=np.int64)
    positions = np.array([0, 1, 2], dtype=np.int64)
    offsets = np.array([0, 3], dtype=np.int64)

    def call(**changed):
        arguments = dict(floats=floats, codes=codes, code_counts=counts, positions=positions, offsets=offsets,
                         jobs=np.array([[1, 0, 0, 0]], dtype=np.int64))
        arguments.update(changed)
        return _native.pair_measures(**arguments)

    with pytest.raises(ValueError, match="code 5 is not below"):
        call()
    with pytest.raises(ValueError, match="unknown measure"):
        call(jobs=np.array([[7, 0, 0, 0]], dtype=np.int64))
    with pytest.raises(ValueError, match="variable that does not exist"):
        call(jobs=np.array([[0, 1, 0, 0]], dtype=np.int64))
    with pytest.raises(ValueError, match="names the set 1"):
        call(jobs=np.array([[0, 0, 0, 1]], dtype=np.int64))
    with pytest.raises(ValueError, match="row position 3"):
        call(positions=np.array([0, 1, 3], dtype=np.int64), jobs=np.array([[0, 0, 0, 0]], dtype=np.int64))
    with pytest.raises(ValueError, match="offsets"):
        call(offsets=np.array([0, 2], dtype=np.int64))
    with pytest.raises(ValueError, match="4 columns"):
        call(jobs=np.array([[0, 0, 0]], dtype=np.int64))
    with pytest.raises(ValueError, match=r"'floats\[1\]' must hold 3 values"):
        call(floats=[np.zeros(3), np.zeros(4)])
    with pytest.raises(TypeError):
        call(codes=[codes[0].astype(float)])


def test_threaded_batches_equal_serial_ones():
    rows = 20_000
    variables = _variables(rows, 3)
    sets = _row_sets(rows, 3)

    def values():
        batch = MeasureBatch(variables)
        ids = [batch.add_rows(positions) for positions in sets]
        requests = [batch.request(measure, x, y, rows_id) for rows_id in ids for measure, x, y in PAIRS]
        return np.array([batch.value(request) for request in requests])

    serial = values()
    results = [None] * 4

    def run(k):
        results[k] = values()

    threads = [threading.Thread(target=run, args=(k,)) for k in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for result in results:
        np.testing.assert_array_equal(result, serial)


def test_many_codes_take_the_sparse_renumbering():
    rows = 10_000
    rng = np.random.default_rng(5)
    # Some 10,000 categories against sets of about 100 rows: more codes than a dense map serves.
    wide = rng.integers(0, 10**9, rows)
    variables = {"wide": wide, "binary": rng.integers(0, 2, rows), "y": rng.normal(size=rows)}
    batch = MeasureBatch(variables)
    positions = np.arange(0, rows, 97)
    rows_id = batch.add_rows(positions)
    for measure, x, y in [(cramersv, "wide", "binary"), (rankbiserial, "binary", "y")]:
        own = measure(variables[x][positions], variables[y][positions]).value
        assert batch.value(batch.request(measure, x, y, rows_id)) == own


def test_pearson_jobs_share_their_reading_and_equal_corrcoef():
    rng = np.random.default_rng(9)
    rows = 5000
    target = rng.integers(0, 2, rows).astype(float)
    # Correlations from none to strong, so that a relative tolerance means something.
    variables = {j: 0.4 * j * target + rng.normal(size=rows) for j in range(6)}
    variables["target"] = target
    sets = [np.arange(rows), np.flatnonzero(rng.random(rows) < 0.4), np.arange(rows)[::-1],
            rng.choice(rows, 300), np.array([3, 3, 7])]  # in place, ascending, descending, repeated rows
    batch = MeasureBatch(variables)
    requests = []
    for positions in sets:
        rows_id = batch.add_rows(positions)
        for j in range(1, 6):
            for measure, x, y in ((pointbiserial, "target", j), (pearsons, j, "target"), (pearsons, j, j)):
                requests.append((batch.request(measure, x, y, rows_id), measure, x, y, positions))
    for request, measure, x, y, positions in requests:
        value = batch.value(request)
        xs, ys = variables[x][positions], variables[y][positions]
        assert value == measure(xs, ys).value
        assert value == pytest.approx(np.corrcoef(xs, ys)[0, 1], rel=1e-12)
