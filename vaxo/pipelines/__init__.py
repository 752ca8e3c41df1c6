"""The scan pipelines of vaxo and the catalogue of their steps: each pipeline builds its steps on
its first run and reports through the pipeline framework of :mod:`vaxo.pipeline`."""
from vaxo.pipelines.data_issues_pipeline import IdentifyDataIssuesPipeline, IdentifySoloDatasetIssuesPipeline
