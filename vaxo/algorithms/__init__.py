"""The segment trees: decision trees that search data for segments where a score is off.

The frame trees (over pandas frames) are published here; the drift and metric
trees under names that end in ``Pandas``, since trees of the same class names
exist over dataset objects.
"""
from vaxo.algorithms.concept_drift_decision_tree import VaxoConceptDriftDecisionTree
from vaxo.algorithms.drift_decision_tree import VaxoDriftDecisionTree as VaxoDriftDecisionTreePandas
from vaxo.algorithms.metric_decision_tree import (  # noqa: I001 - the published loading order
    VaxoMetricDecisionTree as VaxoMetricDecisionTreePandas,
)
from vaxo.algorithms.bias_decision_trees import (  # noqa: I001 - the published loading order
    VaxoCorrelationDecisionTree,
    VaxoProxyDecisionTree,
    VaxoSkewDecisionTree,
)

__all__ = [
    "VaxoDriftDecisionTreePandas",
    "VaxoMetricDecisionTreePandas",
    "VaxoConceptDriftDecisionTree",
    "VaxoCorrelationDecisionTree",
    "VaxoProxyDecisionTree",
    "VaxoSkewDecisionTree",
]
