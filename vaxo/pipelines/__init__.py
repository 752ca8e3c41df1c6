"""The scan pipelines and the catalogue of their steps."""
from vaxo.pipelines.data_pipeline import DataPipeline
from vaxo.pipelines.debias_pipeline import DebiasPipeline
from vaxo.pipelines.identify_metric_issues_pipeline import AccuracyMetricsScanPipeline, BiasMetricsScanPipeline
from vaxo.pipelines.steps import (
    BinningStep,
    CalculateMetricsStep,
    CalculatePipelineChangeStatsStep,
    CalculateRepairedMetricsStep,
    DataPipelineKPIsStep,
    DebiasPipelineKPIsStep,
    FitModelStep,
    FitRepairedModelStep,
    make_binned_dataset,
)

__all__ = [
    "AccuracyMetricsScanPipeline",
    "BiasMetricsScanPipeline",
    "BinningStep",
    "CalculateMetricsStep",
    "CalculatePipelineChangeStatsStep",
    "CalculateRepairedMetricsStep",
    "DataPipeline",
    "DataPipelineKPIsStep",
    "DebiasPipeline",
    "DebiasPipelineKPIsStep",
    "FitModelStep",
    "FitRepairedModelStep",
    "make_binned_dataset",
]
