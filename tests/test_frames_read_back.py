"""Every scan gives, on frames read back from a file or received from a worker process, the findings and
the stored records that it gives on the frames they were written from, to the bit.

The ways back (see read_back_support): pickles (pandas' and joblib's), a `multiprocessing` worker
started by spawning and by forking, Parquet with NumPy's and with pyarrow's dtypes, Feather and CSV
with the dates parsed. A frame read back from a pickle holds dtypes equal to NumPy's own but other
objects, and pandas hands them on to the frames it later takes rows from, in every frame of the
process. The data: the loans of the text representation checks, with the kinds of columns files hold
besides: a date column (some dates missing), a feature of truth values, one of numbers with missing
values and one of categories.
"""
import importlib.util
import json
import uuid
import warnings
from typing import Callable, NamedTuple, Sequence

import numpy as np
import pandas as pd
import pytest

import vaxo
from vaxo import InputWarning

from .read_back_support import READ_BACK
from .subprocess_support import HUNG_AFTER, run_python, start_python, with_suite_importable
from .test_text_representations import (PARAMS, ROWS, SCANS, TEXTS, cells, loan_frame, loan_snapshot,
                                        numeric_loan_frames, stored_records)
from vaxo.datasets import DatasetSegment

HAS_PYARROW = importlib.util.find_spec("pyarrow") is not None
HAS_GREAT_EXPECTATIONS = importlib.util.find_spec("great_expectations") is not None
NEEDS_PYARROW = {"parquet", "parquet with arrow dtypes", "feather"}
NEEDS_GREAT_EXPECTATIONS = {"data changes", "expectations"}
AS_BUILT = "as built"
# scan_leakage reports a leak in a segment of 1,000 training rows or more only.
LEAKAGE_ROWS = 1500


def _with_file_kinds(frame, seed):
    """The loans with a date of application (some missing), a first loan flag, debts (some missing), and
    the home as categories."""
    rng = np.random.default_rng(seed + 100)
    rows = len(frame)
    applied = pd.Timestamp("2024-01-01") + pd.to_timedelta(rng.integers(0, 365, rows), unit="D")
    frame["applied"] = pd.Series(applied).where(rng.random(rows) > 0.05)
    debt = rng.normal(10 + 2 * seed, 3, rows).round(2)
    debt[rng.random(rows) < 0.08] = np.nan
    frame["debt"] = debt
    frame["first"] = rng.random(rows) < 0.3
    frame["home"] = frame["home"].astype("category")
    return frame


def loan_frames():
    """The two frames of loans (base and comparison) with the kinds files hold, and how their snapshot is made."""
    frames = [_with_file_kinds(loan_frame(seed, comparison, ROWS), seed) for seed, comparison in ((1, False), (2, True))]
    return frames, dict(params=PARAMS, categorical=[*TEXTS, "first"], continuous=("income", "age", "debt"),
                        dates=("applied",))


def _numeric_loans(texts, rows=ROWS):
    frames, params, categorical = numeric_loan_frames(texts, rows)
    return frames, dict(params=params, categorical=categorical)


# snapshot -> (its two frames as built, the keywords of `loan_snapshot` that make it of them)
FRAMES = {
    "loans": loan_frames,
    "protected texts": lambda: _numeric_loans(["gender", "approved"]),
    "feature texts": lambda: _numeric_loans(["purpose", "home"], LEAKAGE_ROWS),
}


def hand_on_dtypes_of(frames):
    """Let pandas hand the dtype objects of the frames on, as in a process whose first frames they are.

    pandas keeps the dtypes of the arrays it fills with missing values (as it reindexes, aligns and
    takes rows) in a cache, and every later array of an equal dtype gets the dtype object of the first:
    in a process that reads a pickle first, each later frame holds the pickle's dtype objects; in one
    that read other frames before, it holds theirs.
    """
    from pandas.core.dtypes import cast

    cached = getattr(cast, "_maybe_promote_cached", None)
    if cached is None:
        return
    cached.cache_clear()
    for dtype in {dtype: None for frame in frames for dtype in frame.dtypes if isinstance(dtype, np.dtype)}:
        cast.maybe_promote(dtype, np.nan)


def scan_results(snapshot, other, call):
    """The findings of a scan of the snapshot (cell by cell), its stored records, the texts of the input warnings
    it gave, and the rows that each of its segments' rules selects (see `rule_rows`)."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        found = call(snapshot, other)
    warned = sorted({str(w.message) for w in caught if issubclass(w.category, InputWarning)})
    return [cells(frame) for frame in found], stored_records(snapshot), warned, rule_rows(snapshot, found)


def rule_rows(snapshot, found):
    """Per segment of the findings, the positions of the rows that its rule selects in the dataset and in the
    comparison dataset (where there is one); a simplified rule selects the rows that its raw rule selects."""
    datasets = [dataset for dataset in (snapshot.dataset, snapshot.comparison_dataset) if dataset is not None]

    def rows(rule):
        return [tuple(np.flatnonzero(dataset.get_eval(DatasetSegment.ALL, rule).to_numpy())) for dataset in datasets]

    selected = []
    for frame in found:
        if not {"business_rule", "raw_business_rule"} <= set(frame.columns):
            continue
        for rule, raw in zip(frame["business_rule"], frame["raw_business_rule"]):
            if not raw:
                continue  # the whole data, "all"
            assert rows(rule) == rows(raw), (rule, raw)
            selected.append(rows(rule))
    return selected


@pytest.fixture(scope="module")
def scanned(tmp_path_factory):
    """scan(way back, scan name): the results of the scan (see `scan_results`), made once."""
    snapshots, results = {}, {}

    def scan(way, name):
        if (way, name) not in results:
            which, call = SCANS[name]
            if (way, which) not in snapshots:
                frames, kinds = FRAMES[which]()
                if way != AS_BUILT:
                    folder = tmp_path_factory.mktemp("frames")
                    frames = READ_BACK[way](frames, folder, kinds.get("dates", ()))
                    hand_on_dtypes_of(frames)
                snapshots[way, which] = loan_snapshot(*frames, **kinds)
            results[way, name] = scan_results(*snapshots[way, which], call)
        return results[way, name]

    return scan


def assert_alike(results, expected):
    findings, records, warned, rows = results
    expected_findings, expected_records, expected_warnings, expected_rows = expected
    for part, (found, wanted) in enumerate(zip(findings, expected_findings)):
        assert found == wanted, f"part {part} of the findings"
    assert records == expected_records
    assert warned == expected_warnings
    assert rows == expected_rows


@pytest.mark.parametrize("way", READ_BACK)
@pytest.mark.parametrize("name", SCANS)
def test_scans_of_frames_read_back_find_what_the_frames_written_find(scanned, name, way):
    if name in NEEDS_GREAT_EXPECTATIONS and not HAS_GREAT_EXPECTATIONS:
        pytest.skip("Great Expectations is not installed")
    if way in NEEDS_PYARROW and not HAS_PYARROW:
        pytest.skip("pyarrow is not installed")
    assert_alike(scanned(way, name), scanned(AS_BUILT, name))


# --- the same values held in other dtypes -------------------------------------------------------------------

# Branch ids past 2**53, where float64 holds every other whole number alone: 2**53 + 1 is no float.
BRANCHES = [2**53 + k for k in range(12)]
# Loan ids from 2**60 on, in steps of 3: float64 holds one number of every 256 there.
FIRST_LOAN_ID = 2**60
# The scans of the loans, the data-issue check with an ordering that most loans break (its records name each
# loan by its id), and the root-cause drift scan of one feature.
LOAN_SCANS = {name: call for name, (which, call) in SCANS.items() if which == "loans"}
LOAN_SCANS["ordered data issues"] = lambda snapshot, other: snapshot.scan_data_issues(orderings=[("income", "debt")])
LOAN_SCANS["income drift rca"] = lambda snapshot, other: snapshot.scan_drift_metrics_rca(features=["income"])
# Past some 65,000 values a sum of squares of floats near 100 overflows in float16.
HALF_FLOAT_ROWS = 66_000


def _with_ids(frames, kinds):
    """The loans with a branch (a categorical feature, 5 % missing, the comparison's branches shifted) and a
    loan id (an id feature, one missing), whole numbers past 2**53 held exactly (Int64)."""
    for seed, frame in enumerate(frames):
        rng = np.random.default_rng(seed + 300)
        rows = len(frame)
        branch = np.asarray(BRANCHES, dtype=object)[rng.integers(4 * seed, 8 + 4 * seed, rows)]
        branch[rng.random(rows) < 0.05] = None
        ids = [FIRST_LOAN_ID + 3 * (rows * seed + row) for row in range(rows)]
        ids[3] = None
        frame["branch"] = pd.array(list(branch), dtype="Int64")
        frame["loan_id"] = pd.array(ids, dtype="Int64")
    return frames, dict(kinds, categorical=[*kinds["categorical"], "branch"], ids=("loan_id",))


def _ids_as(make):
    """How the loans' ids are held by ``make`` (of the Int64 column): the loans with ids, their twin as Int64."""
    def held(folder):
        twins, kinds = _with_ids(*loan_frames())
        frames = [frame.assign(**{name: make(frame[name]) for name in ("branch", "loan_id")}) for frame in twins]
        return twins, frames, kinds
    return held


def _objects(column):
    return pd.Series([None if value is pd.NA else int(value) for value in column], index=column.index, dtype=object)


def _ids_from_csv(dtype):
    """The loans with ids written to a CSV file and read back with the ids as ``dtype``; their twin read back
    with the ids as Int64."""
    def held(folder):
        twins, kinds = _with_ids(*loan_frames())
        paths = [folder / f"loans {k}.csv" for k in range(len(twins))]
        for frame, path in zip(twins, paths):
            frame.to_csv(path, index=False)

        def read(ids):
            return [pd.read_csv(path, parse_dates=list(kinds["dates"]), dtype={"branch": ids, "loan_id": ids})
                    for path in paths]
        return read("Int64"), read(dtype), kinds
    return held


def _ids_from_parquet(folder):
    """The loans with ids written to Parquet and read back with arrow's dtypes (the ids int64[pyarrow]); their
    twin read back alike, the ids then as Int64."""
    frames, kinds = _with_ids(*loan_frames())
    frames = READ_BACK["parquet with arrow dtypes"](frames, folder, ())
    exact = [frame.assign(**{name: pd.array(frame[name].tolist(), dtype="Int64") for name in ("branch", "loan_id")})
             for frame in frames]
    return exact, frames, kinds


def _numbers_as(rows, twin, held):
    """The loans of ``rows`` rows with their numbers as the dtypes ``held`` names; their twin as ``twin`` does."""
    def make(folder):
        frames = [_with_file_kinds(loan_frame(seed, comparison, rows), seed)
                  for seed, comparison in ((1, False), (2, True))]
        kinds = loan_frames()[1]
        return [frame.astype(twin) for frame in frames], [frame.astype(held) for frame in frames], kinds
    return make


def _half_floats(folder):
    """66,000 loans with income and debts as float16; their twin with the same values as float64."""
    twins, frames, kinds = _numbers_as(HALF_FLOAT_ROWS, {}, {"income": np.float16, "debt": np.float16})(folder)
    return [frame.astype({"income": np.float64, "debt": np.float64}) for frame in frames], frames, kinds


class HeldCase(NamedTuple):
    make: Callable  # folder -> (the twin's frames, the frames of the values so held, the snapshot's keywords)
    scans: Sequence[str] = tuple(LOAN_SCANS)
    needs_pyarrow: bool = False


# case -> how the loans' values are held in it, and in its twin: the same values in the dtype that holds them
# exactly, in the machine's byte order, or float64 for half floats
HELD = {
    "big ids as objects": HeldCase(_ids_as(_objects)),
    "big ids as categories of integers": HeldCase(_ids_as(lambda column: _objects(column).astype("category"))),
    "big ids as categories of Int64": HeldCase(_ids_as(lambda column: column.astype("category"))),
    "big ids as texts read from CSV": HeldCase(_ids_from_csv(str)),
    "big ids as categories of texts read from CSV": HeldCase(_ids_from_csv("category")),
    "big ids as arrow integers read from Parquet": HeldCase(_ids_from_parquet, needs_pyarrow=True),
    "half floats past 65,000 values": HeldCase(_half_floats, scans=("drift", "income drift rca")),
    "arrow float32": HeldCase(_numbers_as(ROWS, {"income": np.float32, "debt": np.float32},
                                          {"income": "float32[pyarrow]", "debt": "float32[pyarrow]"}),
                              needs_pyarrow=True),
    "big-endian numbers": HeldCase(_numbers_as(ROWS, {}, {"income": ">f8", "age": ">i8", "debt": ">f8"})),
}
HELD_SCANS = [(case, name) for case, held in HELD.items() for name in held.scans]


@pytest.fixture(scope="module")
def held_scanned(tmp_path_factory):
    """scan(case, twin, scan name): the results of the scan (see `scan_results`) of the values of the case, or
    of their twin, made once."""
    snapshots, results = {}, {}

    def scan(case, twin, name):
        if case not in snapshots:
            twins, frames, kinds = HELD[case].make(tmp_path_factory.mktemp("frames"))
            assert [list(frame.dtypes) for frame in twins] != [list(frame.dtypes) for frame in frames]
            snapshots[case] = {True: loan_snapshot(*twins, **kinds), False: loan_snapshot(*frames, **kinds)}
        if (case, twin, name) not in results:
            results[case, twin, name] = scan_results(*snapshots[case][twin], LOAN_SCANS[name])
        return results[case, twin, name]

    return scan


@pytest.mark.parametrize("case, name", HELD_SCANS)
def test_scans_of_values_held_in_another_dtype_find_what_their_twin_finds(held_scanned, case, name):
    if name in NEEDS_GREAT_EXPECTATIONS and not HAS_GREAT_EXPECTATIONS:
        pytest.skip("Great Expectations is not installed")
    if HELD[case].needs_pyarrow and not HAS_PYARROW:
        pytest.skip("pyarrow is not installed")
    assert_alike(held_scanned(case, False, name), held_scanned(case, True, name))


def _graded_frames(rows=1000):
    """Two frames of loans graded 1 to 5, the comparison's a grade 9 besides (8 % of them), which the dataset
    lacks; where the grade is 1 or 3 the comparison's purposes drift."""
    frames = []
    for seed, comparison in ((1, False), (2, True)):
        rng = np.random.default_rng(seed + 400)
        grade = rng.integers(1, 6, rows)
        if comparison:
            grade[rng.random(rows) < 0.08] = 9
        purpose = rng.integers(0, 4, rows)
        drifting = comparison & np.isin(grade, [1, 3])
        purpose[drifting] = rng.choice(4, drifting.sum(), p=[0.7, 0.1, 0.1, 0.1])
        frames.append(pd.DataFrame({"grade": grade, "purpose": np.asarray(["car", "house", "boat", "zoo"])[purpose],
                                    "approved": rng.integers(0, 2, rows)}))
    return frames


def _graded_results(frames):
    datasets = [vaxo.SimpleDatasetBuilder.dataset(frame, label="approved", cat_col=["grade", "purpose"],
                                                  register_creation=False) for frame in frames]
    project = vaxo.projects.open(f"grades {uuid.uuid4()}")
    snapshot = project.snapshots.create(name="grades", dataset=datasets[0], comparison_dataset=datasets[1], model=None)
    return scan_results(snapshot, None, lambda snapshot, other: snapshot.scan_drift_metrics_rca())


@pytest.mark.parametrize("way", [AS_BUILT, *READ_BACK])
def test_rules_are_simplified_to_rules_that_select_their_rows_in_both_datasets(tmp_path, way):
    # Three grades excluded leave 4, 5 and 9, the comparison's own: `grade in [4, 5]` would leave out its 9s.
    frames = _graded_frames()
    if way != AS_BUILT:
        if way in NEEDS_PYARROW and not HAS_PYARROW:
            pytest.skip("pyarrow is not installed")
        frames = READ_BACK[way](frames, tmp_path, ())
    results = _graded_results(frames)  # each rule selects the rows its raw rule selects (see `rule_rows`)
    rules = [rule for frame in results[0] if "business_rule" in frame[0]
             for rule in frame[3][frame[0].index("business_rule")]]
    assert any("grade" in rule[1] and " in " in rule[1] for rule in rules)  # lists of grades among them
    assert_alike(results, _graded_results(_graded_frames()))


def digests_of_every_scan() -> dict:
    """Per scan of the loans (`SCANS`, `LOAN_SCANS`) and of the loans' exploratory tree, a digest of its results
    (see `scan_results`)."""
    import hashlib

    from vaxo.pipelines import BiasEDAPipeline

    snapshots, digests = {}, {}
    calls = {name: (which, call) for name, (which, call) in SCANS.items()}
    calls.update({name: ("loans", call) for name, call in LOAN_SCANS.items() if name not in SCANS})
    for name, (which, call) in calls.items():
        if name in NEEDS_GREAT_EXPECTATIONS and not HAS_GREAT_EXPECTATIONS:
            continue
        if which not in snapshots:
            frames, kinds = FRAMES[which]()
            snapshots[which] = loan_snapshot(*frames, **kinds)
        digests[name] = hashlib.sha256(repr(scan_results(*snapshots[which], call)).encode()).hexdigest()
    pipeline = BiasEDAPipeline(snapshots["loans"][0].dataset)
    pipeline.run()
    digests["exploratory tree"] = hashlib.sha256(repr(cells(pipeline.get_EDA_summary())).encode()).hexdigest()
    return digests


@pytest.mark.slow
def test_two_processes_of_other_hash_seeds_find_and_store_the_same():
    # Texts hash by the process's seed: the order of a set of them is another in each process.
    code = with_suite_importable("""if True:
        import json
        from tests.test_frames_read_back import digests_of_every_scan
        print(json.dumps(digests_of_every_scan()))
    """)
    children = [start_python(code, env={"PYTHONHASHSEED": seed}) for seed in ("1", "2")]
    outputs = []
    for child in children:
        stdout, stderr = child.communicate(timeout=HUNG_AFTER)
        assert child.returncode == 0, stderr
        outputs.append(json.loads(stdout.splitlines()[-1]))
    assert list(outputs[0]) == list(outputs[1]) and "exploratory tree" in outputs[0]
    assert [name for name in outputs[0] if outputs[0][name] != outputs[1][name]] == []


ROOT_CAUSE_SCANS = ["accuracy rca", "bias rca", "drift rca", "target drift rca", "concept drift rca"]


def root_cause_findings(frames, kinds):
    """The findings of each root-cause scan of the loans' snapshot of the frames."""
    snapshot, other = loan_snapshot(*frames, **kinds)
    return [[cells(frame) for frame in SCANS[name][1](snapshot, other)] for name in ROOT_CAUSE_SCANS]


@pytest.mark.slow
def test_root_cause_scans_of_a_process_that_reads_a_pickle_first_find_what_they_find_on_the_frames_written():
    # The first frames of the process come from a pickle: pandas hands their dtype objects on to every
    # later frame, the loans never pickled too.
    code = with_suite_importable("""if True:
        import pickle
        from tests.test_frames_read_back import loan_frames, root_cause_findings
        frames, kinds = loan_frames()
        read_back = [pickle.loads(pickle.dumps(frame)) for frame in frames]
        found = root_cause_findings(read_back, kinds)
        assert root_cause_findings(loan_frames()[0], kinds) == found
        print(sum(len(findings[1][3][0]) for findings in found))
    """)
    assert int(run_python(code).stdout.split()[-1]) > 0  # issues found and compared
