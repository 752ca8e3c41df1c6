"""The scan pipelines and the catalogue of their steps."""
from vaxo.pipelines.identify_concept_drift_pipeline import IdentifyConceptDriftPipeline
from vaxo.pipelines.identify_drift_pipeline import IdentifyFeatureDriftPipeline, IdentifyTargetDriftPipeline

__all__ = [
    "IdentifyFeatureDriftPipeline",
    "IdentifyTargetDriftPipeline",
    "IdentifyConceptDriftPipeline",
]
