"""Notebook files and a notebook repository of the suite's own, for the checks of the notebook runner.

Notebooks are written as JSON documents of notebook format 4 with the standard library: a code
cell's "source" is the list of its lines, each keeping its line end, as notebook front ends store
it. The repository is a git repository in a temporary folder, committed with a local identity
and read by the runner as its clone address, so no check reaches the network. It holds three
notebooks: one written for the earlier library generation (it imports "vaxo_core"), one that
reads its data with Spark, and one ordinary notebook with its JSON configuration beside it that
scans a model trained on the packaged adult census sample. The first two fail when run, so a
runner that does not pass them over fails too.
"""
import json
import os
import subprocess
from pathlib import Path
from typing import Dict, List, Union

import pytest

Cell = Dict[str, object]


def code_cell(text: str) -> Cell:
    return {"cell_type": "code", "execution_count": None, "metadata": {}, "outputs": [],
            "source": text.splitlines(keepends=True)}


def markdown_cell(text: str) -> Cell:
    return {"cell_type": "markdown", "metadata": {}, "source": text.splitlines(keepends=True)}


def notebook_document(cells: List[Cell]) -> dict:
    return {
        "cells": cells,
        "metadata": {"kernelspec": {"display_name": "Python 3", "language": "python", "name": "python3"},
                     "language_info": {"name": "python"}},
        "nbformat": 4,
        "nbformat_minor": 5,
    }


def write_files(folder: Path, files: Dict[str, Union[str, list, dict]]) -> None:
    """Write each file under ``folder``: a list of cells as a notebook, a mapping as JSON, a text as is."""
    for name, content in files.items():
        path = folder / name
        path.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(content, list):
            content = notebook_document(content)
        if isinstance(content, dict):
            content = json.dumps(content, indent=1)
        path.write_text(content, encoding="utf-8")


def git(folder: Path, *args: str) -> None:
    """Run git in ``folder`` without the user's or the system's git settings; fails on a non-zero exit."""
    env = {**os.environ, "GIT_CONFIG_GLOBAL": os.devnull, "GIT_CONFIG_NOSYSTEM": "1"}
    subprocess.run(["git", *args], cwd=folder, env=env, check=True, capture_output=True, text=True)


def make_repository(folder: Path, files: Dict[str, Union[str, list, dict]]) -> Path:
    """A new git repository in ``folder`` whose first commit holds ``files``."""
    folder.mkdir(parents=True)
    git(folder, "init", "--quiet", "--initial-branch=main")
    git(folder, "config", "user.name", "vaxo suite")
    git(folder, "config", "user.email", "suite@vaxo.invalid")
    commit_files(folder, files, "Demonstration notebooks")
    return folder


def commit_files(repository: Path, files: Dict[str, Union[str, list, dict]], message: str) -> None:
    write_files(repository, files)
    git(repository, "add", "--all")
    git(repository, "commit", "--quiet", "-m", message)


OLD_GENERATION_NOTEBOOK = [
    markdown_cell("# Getting started\nThe first steps with the vaxo_core package."),
    code_cell("%pip install vaxo_core\nfrom vaxo_core.datasets import BiasDataset\nimport vaxo"),
    code_cell('dataset = BiasDataset.from_csv("adult.csv")'),
]

SPARK_NOTEBOOK = [
    markdown_cell("# Adult income on Databricks"),
    code_cell("import vaxo"),
    code_cell('adult = spark.read.load("/databricks-datasets/adult/adult.data", format="csv", header=True)'),
]

SCAN_CONFIG = {
    "dataset": {
        "label": "income",
        "cat_col": ["education", "marital-status", "native-country", "occupation", "race", "relationship",
                    "workclass"],
        "cont_col": ["age", "educational-num", "fnlwgt", "capital-gain", "capital-loss", "hours-per-week"],
        "train_valid_test_splits": [0.7, 0.3, 0.0],
        "bias_params": {"protected": "gender", "privileged": 1, "unprivileged": 0,
                        "positive_outcome_label": 1, "negative_outcome_label": 0},
    },
    "scan_accuracy_metrics": {"thresholds": {"accuracy": [0.75, 1.0], "true_pos_rate": [0.9, 1.0]}},
    "scan_bias_metrics": {
        "thresholds": {"demographic_parity": [0.0, 0.1], "equal_opportunity": [0.0, 0.5]},
        "metric_filter": ["demographic_parity", "equal_opportunity"],
    },
}

# The figures the last two cells hold to were read from a run and checked against the planted effects
# of the generated sample: on the 1,362 validation rows the classifier's true positive rate is about
# 0.57, and men are predicted to earn more than 50K about 0.18 more often than women.
SCAN_NOTEBOOK = [
    markdown_cell("# Accuracy and bias scans\nA model of the adult census sample, scanned for accuracy and "
                  "for bias between men and women."),
    code_cell("%matplotlib inline\nimport vaxo\nfrom vaxo import BiasDatasetBuilder\n"
              "from vaxo.model import DefaultXGBoostClassifier\n"
              "from vaxo.transforms import ConvertUnknownToNaN, Dropna, LabelEncoder"),
    markdown_cell("Findings go to the dashboard once logged in."),
    code_cell('vaxo.login("https://dashboard.example.com", "your-api-token")'),
    code_cell('config = vaxo.load_config("config.json")'),
    code_cell('adult, _ = ConvertUnknownToNaN.encode(vaxo.load_sample("adult_data_sampled.csv"))\n'
              "adult, _ = Dropna.encode(adult)\n"
              'for column in config["dataset"]["cat_col"] + ["gender", "income"]:\n'
              "    adult[column] = LabelEncoder().fit_transform(adult[column])\n"
              'dataset = BiasDatasetBuilder.dataset(adult, name="adult census sample")\n'
              "dataset.number_of_training_samples, dataset.number_of_validation_samples"),
    code_cell("model = DefaultXGBoostClassifier()\n"
              "model.fit(dataset.features_training, dataset.target_training)"),
    code_cell('project = vaxo.projects.open("Demonstration")\n'
              'snapshot = project.snapshots.create(name="XGBoost on the adult sample", dataset=dataset,\n'
              "                                    model=model, bias_params=BiasDatasetBuilder.bias_params())"),
    code_cell("segments, issues, tested = snapshot.scan_accuracy_metrics()\n"
              "assert len(tested) == 3\n"
              'assert list(issues["name"]) == ["true_pos_rate_below_threshold"]\n'
              "issues"),
    code_cell("segments, issues, tested = snapshot.scan_bias_metrics()\n"
              "assert len(tested) == 2\n"
              'assert list(issues["name"]) == ["demographic_parity_above_threshold"]\n'
              "issues"),
]

SCAN_NOTEBOOK_PATH = "fairness/adult-income-scans.ipynb"

DEMO_NOTEBOOKS = {
    "README.md": "# vaxo demonstration notebooks\n",
    "getting-started.ipynb": OLD_GENERATION_NOTEBOOK,
    "databricks/adult-income-spark.ipynb": SPARK_NOTEBOOK,
    SCAN_NOTEBOOK_PATH: SCAN_NOTEBOOK,
    "fairness/config.json": SCAN_CONFIG,
}


@pytest.fixture
def demo_notebook_repository(tmp_path) -> Path:
    """A git repository of the demonstration notebooks in a temporary folder."""
    return make_repository(tmp_path / "demo-notebooks.git", DEMO_NOTEBOOKS)
