"""The baseline pipeline of the bias work: fit the model, measure it per protected group, compute its KPIs, bin the data.

A `DataPipeline` holds a bias dataset, its bias parameters, an optional label encoder and a model wrapper
(a default random forest when none is given). Its results are store items: the metric lists under the
pipeline's name in "computed_metrics", "protected_metrics" and "diff_metrics", the business figures in
"kpis", and "binned_dataset" with its "feature_thresholds". Its store is the root of the store chain of
the debias and identification pipelines built on it.
"""
from typing import List, Optional

from vaxo._validation import (ENCODERS, METRIC_FUNCTIONS, check_truth_value, checks_arguments, further_keywords,
                              missing_argument, unchecked)
from vaxo.biasparams import BiasParams, check_bias_params_type
from vaxo.datasets import BiasDataset
from vaxo.datasets.abstract_dataset import encoders_fit
from vaxo.datasets.bias_dataset import check_bias_dataset
from vaxo.metrics import true_pos_rate
from vaxo.model import (BaseModel, DefaultRandomForestClassifier, check_model_wrapper, holds_fitted_model, is_given,
                        require_fittable_input)
from vaxo.pipeline import FITTED_MODEL_WARNING, PROTECTED_COLUMN_WARNING, STEPS, STORE, Pipeline
from vaxo.pipelines.steps import BinningStep, CalculateMetricsStep, DataPipelineKPIsStep, FitModelStep
from vaxo.store import Store

__all__ = ["DataPipeline"]


class StoreAccessors:
    """The reading operations of the dataset and the bias parameters in a pipeline's store chain."""

    def get_dataset(self):
        return self.store.dataset

    def get_debias_params_all(self):
        """used to return all bias params artefacts in project"""
        return self.store.bias_params

    @checks_arguments(key=unchecked("the name of a field of the bias parameters; another name gives None"))
    def get_debias_params_by_key(self, key):
        """used to return bias params artefacts logged by Name"""
        return getattr(self.store.bias_params, key, None)


class BiasPipelineAccessors(StoreAccessors):
    """The reading operations that the baseline and the debias pipelines share; none changes anything."""

    def get_model(self):
        """Get the model from the pipeline"""
        return self.model

    def get_model_architecture(self):
        """Return the model's architecture"""
        return None if self.model is None else self.model.model_architecture

    def get_model_fit(self):
        """Return the model's fit"""
        return None if self.model is None else self.model.model_fitted

    def auto_debias(self):
        """The default place to generate a default debias pipeline; it does nothing."""
        return None


# The checks of what a baseline pipeline takes.
DATA_PIPELINE_CHECKS = dict(
    dataset=check_bias_dataset, bias_params=check_bias_params_type, model=check_model_wrapper, metrics=METRIC_FUNCTIONS,
    refit=check_truth_value, store=STORE, steps=STEPS, encoder=ENCODERS,
    kwargs=further_keywords(Pipeline, made=("steps", "store")),
)
# The label encoders, which the steps read to name the segments of encoded features, must decode the dataset's codes.
ENCODER_FITS_DATASET = encoders_fit("encoder", "dataset")


class DataPipeline(BiasPipelineAccessors, Pipeline):
    """The Data Pipeline"""

    TYPE = "data"
    # The metric step of the default steps; a pipeline whose first step replaces the dataset uses its own.
    _metrics_step_class = CalculateMetricsStep

    @checks_arguments(ENCODER_FITS_DATASET, **DATA_PIPELINE_CHECKS)
    def __init__(
        self,
        dataset: BiasDataset = None,
        encoder=None,
        bias_params: BiasParams = None,
        model: Optional[BaseModel] = None,
        metrics: List = None,
        store: Store = None,
        steps: list = None,
        refit: bool = False,
        **kwargs,
    ):
        if not is_given(dataset):
            raise missing_argument("A DataPipeline object needs a Dataset object to read data from", "dataset")
        if not bias_params:
            raise ValueError("A DataPipeline object needs bias parameters passed in the bias_params variable")
        check_bias_dataset(dataset, "dataset")
        check_bias_params_type(bias_params)
        if not steps:
            _require_fittable_input(type(self).__name__, model, dataset)
        self.model = DefaultRandomForestClassifier() if model is None else model
        self.metrics = metrics if metrics else [true_pos_rate]
        store = store if store else Store()
        self.refit = refit
        self.encoder = encoder
        store.bias_params = bias_params
        store.encoder = encoder
        store.dataset = dataset
        store.model = model
        store.set_default("repaired_datasets", [])
        for item in ("computed_metrics", "protected_metrics", "diff_metrics", "kpis"):
            store.set_default(item, {})
        super().__init__(steps=steps, store=store, **kwargs)
        self.add_tag("data pipeline")
        if holds_fitted_model(self.model):
            self.log.warning(FITTED_MODEL_WARNING)
        if bias_params.protected not in dataset.feature_names:
            self.log.warning(PROTECTED_COLUMN_WARNING)

    def init_steps(self):
        """Build the default steps from the store's dataset on the first run; given steps stay as they are."""
        if self.steps:
            return
        dataset = self.store.dataset
        self.steps = [
            FitModelStep(dataset.features_training, dataset.target_training, refit=self.refit),
            self._metrics_step_class(
                x=dataset.features_validation,
                pred=None,
                label=dataset.target_validation,
                protected=dataset.protected_validation,
                bias_params=self.store.bias_params,
                metrics=self.metrics,
            ),
            DataPipelineKPIsStep(),
            BinningStep(),
        ]


def _require_fittable_input(pipeline: str, model, dataset) -> None:
    """Refuse, before the run, training rows that the model which the pipeline's fitting step fits cannot take
    (see `require_fittable_input`): the random forest it fits without a model, or a model given unfitted."""
    require_fittable_input(pipeline, model, dataset, "its", "the pipeline",
                           "its default model (a random forest) when it is given none")
