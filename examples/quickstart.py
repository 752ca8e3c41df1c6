"""A first look at vaxo: a bias dataset of the adult census sample, a fairness
metric, a drift measure and the data issues between two batches."""
import numpy as np

import vaxo
from vaxo import _native
from vaxo.biasparams import BiasParams
from vaxo.drift_measures import psi
from vaxo.metrics import demographic_parity, metric_diff

print(f"vaxo {vaxo.__version__}, compiled core with {_native.hardware_threads()} threads")

adult = vaxo.load_sample("adultdata")
print(f"adult census sample: {adult.shape[0]} rows, {adult.shape[1]} columns, target 'income'")

params = BiasParams(protected="gender", privileged="Male", unprivileged="Female",
                    positive_outcome_label=">50K", negative_outcome_label="<=50K")
dataset = vaxo.BiasDatasetBuilder.dataset(features=adult, label="income", bias_params=params,
                                          register_creation=False)
print(f"bias dataset: {len(dataset.feature_names)} features, "
      f"{dataset.number_of_training_samples} training and {dataset.number_of_validation_samples} validation rows, "
      f"checksum {dataset.overall_checksum}")

# How much more often men than women earn >50K in the labels themselves.
income = adult["income"].to_numpy()
parity = metric_diff(metric=demographic_parity, pred=income, label=income,
                     protected=adult["gender"].to_numpy(), privileged=["Male"],
                     unprivileged=["Female"], positive_outcome_label=">50K")
print(f"demographic parity, men minus women: {parity['demographic_parity']:+.3f}")

# The sample's later rows come from a later batch.
earlier, later = adult.iloc[:19200], adult.iloc[19200:]
hours = psi(earlier["hours-per-week"].to_numpy(np.float64), later["hours-per-week"].to_numpy(np.float64))
print(f"drift of hours-per-week between the batches: {hours.name} {hours.value:.4f}")

issues = vaxo.get_data_issues(earlier, later)
print(f"data issues between the batches: {len(issues)}")
for issue in issues[:5]:
    print(f"  {issue}")
