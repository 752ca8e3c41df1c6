"""vaxo's main job on the packaged adult census sample: scan a model for accuracy and bias issues.

Opens a project, builds a bias dataset (protected attribute "gender", favourable outcome ">50K"),
fits a model, takes a snapshot of both, runs the accuracy and the bias metric scans and prints the
issues they found. Every record goes to the database that VAXO_DSN names, or, when it names none,
to a SQLite file in a temporary folder that is removed at the end.
"""
import logging
import os
import tempfile

# The database is chosen when vaxo loads, so VAXO_DSN is settled before the import.
_scratch = None
if not os.environ.get("VAXO_DSN"):
    _scratch = tempfile.TemporaryDirectory(prefix="vaxo-quickstart-")
    os.environ["VAXO_DSN"] = "sqlite:///" + os.path.join(_scratch.name, "quickstart.db")

import pandas as pd  # noqa: E402

import vaxo  # noqa: E402
from vaxo.biasparams import BiasParams  # noqa: E402
from vaxo.model import DefaultXGBoostClassifier  # noqa: E402
from vaxo.transforms import ConvertUnknownToNaN, Dropna, EncodeLabels  # noqa: E402

# The scans log every step; this script prints its own summary instead.
logging.getLogger("vaxo").setLevel(logging.ERROR)

CONTINUOUS = ["age", "fnlwgt", "capital-gain", "capital-loss", "hours-per-week"]

ACCURACY_THRESHOLDS = {"accuracy": (0.85, 1.0), "true_pos_rate": (0.7, 1.0), "true_neg_rate": (0.8, 1.0)}
# Bias metrics are differences between men and women: 0 is fair; more than 0.1 is an issue here.
BIAS_THRESHOLDS = {name: (0.0, 0.1) for name in ("demographic_parity", "equal_odds_tpr", "equal_odds_tnr",
                                                 "equal_opportunity", "individual_fairness")}


def encoded_adult_sample():
    """The adult sample's complete rows, every text column as label codes; with the encoders."""
    adult, _ = ConvertUnknownToNaN.encode(vaxo.load_sample("adultdata"))
    adult, _ = Dropna.encode(adult)
    categorical = [name for name in adult.columns if name not in CONTINUOUS]
    return EncodeLabels.encode(adult, cont_col=CONTINUOUS, cat_col=categorical)


def issue_rows(scan, result):
    """One printable row per issue of a scan result."""
    _, issues, aggregates = result
    rows = [
        {"scan": scan, "issue": issue.name, "value": f"{issue.metric_value:.3f}",
         "allowed": f"{issue.threshold[0]:.2f} .. {issue.threshold[1]:.2f}"}
        for issue in issues.itertuples()
    ]
    return rows, int(aggregates["total_issues_tested"].sum()) if len(aggregates) else 0


def main():
    print(f"vaxo {vaxo.__version__}; records go to {os.environ['VAXO_DSN']}")
    data, encoders = encoded_adult_sample()
    code = {name: encoders[name].transform(values)[0] for name, values in (("gender", ["Male"]),
                                                                           ("income", [">50K"]))}
    bias_params = BiasParams(protected="gender", privileged=code["gender"], unprivileged=1 - code["gender"],
                             positive_outcome_label=code["income"], negative_outcome_label=1 - code["income"])
    dataset = vaxo.BiasDatasetBuilder.dataset(
        data, label="income", bias_params=bias_params, cont_col=CONTINUOUS,
        cat_col=[name for name in data.columns if name not in CONTINUOUS + ["income", "gender"]],
        name="adult census sample",
    )
    print(f"bias dataset: {dataset.number_of_training_samples} training and "
          f"{dataset.number_of_validation_samples} validation rows, protected attribute 'gender'")

    model = DefaultXGBoostClassifier()
    model.fit(dataset.features_training, dataset.target_training)

    project = vaxo.projects.open("Quick start")
    snapshot = project.snapshots.create(name="XGBoost on the adult sample", dataset=dataset, model=model,
                                        bias_params=bias_params)

    accuracy_rows, accuracy_tested = issue_rows("accuracy", snapshot.scan_accuracy_metrics(ACCURACY_THRESHOLDS))
    bias_rows, bias_tested = issue_rows("bias", snapshot.scan_bias_metrics(BIAS_THRESHOLDS))
    print(f"accuracy scan: {accuracy_tested} tests, {len(accuracy_rows)} issues; "
          f"bias scan: {bias_tested} tests, {len(bias_rows)} issues (men against women)")
    table = pd.DataFrame(accuracy_rows + bias_rows, columns=["scan", "issue", "value", "allowed"])
    print(table.to_string(index=False) if len(table) else "no issues found")


if __name__ == "__main__":
    try:
        main()
    finally:
        if _scratch is not None:
            from vaxo.db.models.session import get_engine

            get_engine().dispose()
            _scratch.cleanup()
