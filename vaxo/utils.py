"""Small data utilities, object files and the package's data folders."""
import sys
from pathlib import Path


def _get_sample_data_path(folder_name="sample_data") -> Path:
    """The package data folder ``folder_name`` inside the installed package folder."""
    src = Path(sys.modules["vaxo"].__file__)
    if src.name.endswith(".py"):
        return src.parent / folder_name
    return src.parent / "vaxo" / folder_name
