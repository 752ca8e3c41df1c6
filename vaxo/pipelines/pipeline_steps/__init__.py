"""Steps and building blocks shared by several scan pipelines: the leakage steps that choose a
correlation measure per pair, and the helpers of the root-cause steps."""
from vaxo.pipelines.pipeline_steps.leakage_steps import (
    DemographicCustomMetricLeakageStep,
    TargetCustomMetricLeakageStep,
)

__all__ = ["TargetCustomMetricLeakageStep", "DemographicCustomMetricLeakageStep"]
