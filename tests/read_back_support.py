"""Frames as users load them: written to a file and read back, or sent back by a worker process.

Each way of reading back takes a list of frames (with a folder for the files it writes) and returns
the frames it reads: pickles (pandas' own and joblib's), the result of a `multiprocessing` worker
started by spawning a new interpreter or by forking this one, Parquet read with NumPy's dtypes and
with pyarrow's, Feather, and CSV with the date columns parsed. The worker runs a built-in (``list``),
so that a spawned worker imports neither vaxo nor the suite: it finds the suite's modules under the
name ``tests`` only where nothing installed holds that name.
"""
import multiprocessing
from pathlib import Path
from typing import Callable, Dict, List, Sequence

import pandas as pd


def _from_worker(method: str):
    def read(frames, folder, dates):
        with multiprocessing.get_context(method).Pool(1) as pool:
            return pool.apply(list, (frames,))  # the frames, pickled there and back
    return read


def _through_files(write: Callable, read: Callable, suffix: str):
    def read_back(frames, folder: Path, dates):
        paths = [folder / f"frame {k}.{suffix}" for k in range(len(frames))]
        for frame, path in zip(frames, paths):
            write(frame, path)
        return [read(path, dates) for path in paths]
    return read_back


def _joblib_dump(frame, path):
    import joblib

    joblib.dump(frame, path)


def _joblib_load(path, dates):
    import joblib

    return joblib.load(path)


def _csv_read(path, dates):
    return pd.read_csv(path, parse_dates=list(dates))


# name -> read_back(frames, folder, date columns) -> the frames read back
READ_BACK: Dict[str, Callable[[List[pd.DataFrame], Path, Sequence], List[pd.DataFrame]]] = {
    "pickle": _through_files(pd.to_pickle, lambda path, dates: pd.read_pickle(path), "pkl"),
    "joblib": _through_files(_joblib_dump, _joblib_load, "joblib"),
    "spawned worker": _from_worker("spawn"),
    "forked worker": _from_worker("fork"),
    "parquet": _through_files(lambda frame, path: frame.to_parquet(path),
                              lambda path, dates: pd.read_parquet(path), "parquet"),
    "parquet with arrow dtypes": _through_files(lambda frame, path: frame.to_parquet(path),
                                                lambda path, dates: pd.read_parquet(path, dtype_backend="pyarrow"),
                                                "parquet"),
    "feather": _through_files(lambda frame, path: frame.to_feather(path),
                              lambda path, dates: pd.read_feather(path), "feather"),
    "csv": _through_files(lambda frame, path: frame.to_csv(path, index=False), _csv_read, "csv"),
}
