"""Data issues: the findings of comparing a dataset with a base dataset."""
from vaxo.vaxo_dataissues.data_issues import DataIssue, DataIssueBuilder
from vaxo.vaxo_dataissues.core import get_abstractdataset_issues, get_data_issues

__version__ = "0.0.1"

__all__ = ["DataIssue", "DataIssueBuilder", "get_data_issues", "get_abstractdataset_issues"]
