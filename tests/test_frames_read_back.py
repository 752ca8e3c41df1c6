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
import warnings

import numpy as np
import pandas as pd
import pytest

from vaxo import InputWarning

from .read_back_support import READ_BACK
from .subprocess_support import run_python, with_suite_importable
from .test_text_representations import (PARAMS, ROWS, SCANS, TEXTS, cells, loan_frame, loan_snapshot,
                                        numeric_loan_frames, stored_records)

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


@pytest.fixture(scope="module")
def scanned(tmp_path_factory):
    """scan(way back, scan name): the findings and stored records of the scan, made once."""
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
            snapshot, other = snapshots[way, which]
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                found = call(snapshot, other)
            warned = sorted({str(w.message) for w in caught if issubclass(w.category, InputWarning)})
            results[way, name] = ([cells(frame) for frame in found], stored_records(snapshot), warned)
        return results[way, name]

    return scan


@pytest.mark.parametrize("way", READ_BACK)
@pytest.mark.parametrize("name", SCANS)
def test_scans_of_frames_read_back_find_what_the_frames_written_find(scanned, name, way):
    if name in NEEDS_GREAT_EXPECTATIONS and not HAS_GREAT_EXPECTATIONS:
        pytest.skip("Great Expectations is not installed")
    if way in NEEDS_PYARROW and not HAS_PYARROW:
        pytest.skip("pyarrow is not installed")
    expected_findings, expected_records, expected_warnings = scanned(AS_BUILT, name)
    findings, records, warned = scanned(way, name)
    for part, (found, expected) in enumerate(zip(findings, expected_findings)):
        assert found == expected, f"part {part} of the findings"
    assert records == expected_records
    assert warned == expected_warnings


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
