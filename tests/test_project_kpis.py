"""Project KPIs: totals and run records reported with `update_kpis`, the initial and final business KPIs,
their JSON text and frame, and their storage.

The run mappings are hand-made (and, in one check, those of real baseline and debias runs), shaped as the baseline data pipeline and the debias pipeline write
their store item "kpis": a data run's mapping holds the four initial KPIs, a debias run's the three
final ones.
"""
import json
import math
import uuid

import numpy as np
import pandas as pd
import pytest

import vaxo.projects
from vaxo.db.events import Events
from vaxo.db.models import Project as ProjectRecord, ProjectKpis as ProjectKpisRecord
from vaxo.metrics import accuracy, true_pos_rate
from vaxo.model import DefaultXGBoostClassifier
from vaxo.pipelines import DataPipeline, DebiasPipeline, IdentifyBiasSources, RepairResamplePipeline
from vaxo.pipelines.steps import ResampleUnbiasedSegmentsStep
from vaxo.projects import Project

from .event_support import announcements  # noqa: F401
from .test_pipeline import _bias_dataset, adult_data_sampled

DEFAULT_KPIS = {
    "nr_issues_found": 0, "nr_issues_tested": 0, "nr_pipelines_run": 0, "types_pipeline_run": [],
    "data_pipeline_kpis": [], "debias_pipeline_kpis": [], "percentage_fn_privileged": 0,
    "percentage_fn_unprivileged": 0, "diff_priv_unpriv_due_mislabel": 0, "additional_good_customers_potential_gain": 0,
    "decrease_in_diff_priv_unpriv_due_mislabel": 0, "decrease_in_nr_customers_mislabeled_due_bias": 0,
    "percentage_capture_additional_good_customers": 0,
}
INITIAL = ["percentage_fn_privileged", "percentage_fn_unprivileged", "diff_priv_unpriv_due_mislabel",
           "additional_good_customers_potential_gain"]
FINAL = ["decrease_in_diff_priv_unpriv_due_mislabel", "decrease_in_nr_customers_mislabeled_due_bias",
         "percentage_capture_additional_good_customers"]


def data_run(gap, **more):
    """A data run's KPI mapping: 25 % and 60 % of the groups' actual positives predicted negative give
    the gap 35 and, over 3 mislabelled customers, the potential gain 21; ``gap`` replaces the gap."""
    return {"nr_pipelines_run": 1, "types_pipeline_run": ["data pipeline"], "percentage_fn_privileged": 25.0,
            "percentage_fn_unprivileged": 60.0, "diff_priv_unpriv_due_mislabel": gap,
            "nr_customers_mislabeled_due_bias": 1.05, "additional_good_customers_potential_gain": 21.0,
            "decrease_in_diff_priv_unpriv_due_mislabel": 0, "decrease_in_nr_customers_mislabeled_due_bias": 0,
            "percentage_capture_additional_good_customers": 0, **more}


def debias_run(decrease, **more):
    return {"nr_issues_found": 2, "diff_priv_unpriv_due_mislabel": 15.0,
            "decrease_in_diff_priv_unpriv_due_mislabel": decrease,
            "decrease_in_nr_customers_mislabeled_due_bias": 71.4, "percentage_capture_additional_good_customers": 71.4,
            **more}


class Debiased:
    """Stands in for a debias pipeline: counts how often it is made the final one."""

    def __init__(self):
        self.assigned = 0

    def assign_final(self):
        self.assigned += 1


def _project():
    return Project(f"KPIs {uuid.uuid4()}")


@pytest.fixture
def updates(announcements):
    return announcements(Events.PROJECT_KPIS_UPDATED)


def test_new_project_writes_the_thirteen_keys_as_indented_json():
    project = _project()
    assert list(project.kpis.items()) == list(DEFAULT_KPIS.items())
    assert project.get_kpis() == json.dumps(DEFAULT_KPIS, indent=2)
    assert project.get_kpis().splitlines()[:4] == ["{", '  "nr_issues_found": 0,', '  "nr_issues_tested": 0,',
                                                   '  "nr_pipelines_run": 0,']
    assert '  "types_pipeline_run": [],' in project.get_kpis().splitlines()
    assert project.get_initial_pipeline() is None and project.get_final_pipeline() is None


def test_update_without_arguments_only_announces(updates):
    project = _project()
    project.kpis["types_pipeline_run"] = ["a", "b", "a"]
    project.update_kpis()
    assert project.kpis["types_pipeline_run"] == ["a", "b"]
    assert {key: value for key, value in project.kpis.items() if key != "types_pipeline_run"} == {
        key: value for key, value in DEFAULT_KPIS.items() if key != "types_pipeline_run"}
    assert updates == [project]


def test_kinds_are_kept_once_and_counts_add_up():
    project = _project()
    project.update_kpis(["A", "B", "A"], 1, 2, 10)
    project.update_kpis(["A", "B"], 0, 0, 5)
    project.update_kpis(nr_pipelines_run=2, nr_issues_found=3)
    assert sorted(project.kpis["types_pipeline_run"]) == ["A", "B"]
    assert [project.kpis[key] for key in ("nr_pipelines_run", "nr_issues_found", "nr_issues_tested")] == [3, 5, 15]


def test_initial_kpis_come_from_the_data_run_with_the_largest_gap():
    project = _project()
    first, smaller, equal = data_run(35.0), data_run(20.0, percentage_fn_privileged=1.0), data_run(35.0)
    baseline = object()
    project.update_kpis(data_pipeline_kpis=first, pipeline_object=baseline)
    project.update_kpis(data_pipeline_kpis=smaller, pipeline_object=object())
    assert [project.kpis[key] for key in INITIAL] == [25.0, 60.0, 35.0, 21.0]
    assert project.get_initial_pipeline() is baseline
    project.update_kpis(data_pipeline_kpis=equal)
    assert project.get_initial_pipeline() is None
    assert project.kpis["data_pipeline_kpis"] == [first, smaller, equal]
    assert all(held is given for held, given in zip(project.kpis["data_pipeline_kpis"], [first, smaller, equal]))
    assert project.kpis[FINAL[0]] == 0


def test_final_kpis_come_from_the_debias_run_with_the_largest_decrease():
    project = _project()
    best, worse, tie = Debiased(), Debiased(), Debiased()
    project.update_kpis(debias_pipeline_kpis=debias_run(57.1), pipeline_object=best)
    project.update_kpis(debias_pipeline_kpis=debias_run(10.0, decrease_in_nr_customers_mislabeled_due_bias=1.0),
                        pipeline_object=worse)
    assert (best.assigned, worse.assigned) == (1, 0)
    assert [project.kpis[key] for key in FINAL] == [57.1, 71.4, 71.4]
    project.update_kpis(debias_pipeline_kpis=debias_run(57.1, percentage_capture_additional_good_customers=5.0),
                        pipeline_object=tie)
    assert tie.assigned == 1 and project.get_final_pipeline() is tie
    assert [project.kpis[key] for key in FINAL] == [57.1, 71.4, 5.0]
    assert len(project.kpis["debias_pipeline_kpis"]) == 3
    # The debias run's own gap is not an initial KPI.
    assert project.kpis["diff_priv_unpriv_due_mislabel"] == 0


def test_one_report_of_both_runs_makes_the_pipeline_final_once():
    project = _project()
    debiased = Debiased()
    project.update_kpis(["data", "debias"], 2, 2, 8, data_run(35.0), debias_run(57.1), debiased)
    assert debiased.assigned == 1
    assert project.get_final_pipeline() is debiased and project.get_initial_pipeline() is debiased
    assert [project.kpis[key] for key in INITIAL + FINAL] == [25.0, 60.0, 35.0, 21.0, 57.1, 71.4, 71.4]


@pytest.mark.parametrize("arguments, error, message", [
    ({"data_pipeline_kpis": {"percentage_fn_privileged": 1}}, KeyError, "percentage_fn_unprivileged"),
    ({"debias_pipeline_kpis": {"decrease_in_diff_priv_unpriv_due_mislabel": 1}, "pipeline_object": Debiased()},
     KeyError, "decrease_in_nr_customers_mislabeled_due_bias"),
    ({"debias_pipeline_kpis": debias_run(1.0)}, TypeError, "assign_final"),
    ({"debias_pipeline_kpis": debias_run(1.0), "pipeline_object": object()}, TypeError, "assign_final"),
    ({"data_pipeline_kpis": [("percentage_fn_privileged", 1)]}, TypeError, "mapping of KPIs"),
    ({"types_pipeline_run": "data"}, TypeError, "list of pipeline kinds"),
])
def test_bad_reports_change_nothing_and_announce_nothing(updates, arguments, error, message):
    project = _project()
    with pytest.raises(error, match=message):
        project.update_kpis(types_pipeline_run=arguments.pop("types_pipeline_run", ["x"]), nr_pipelines_run=1,
                            **arguments)
    assert project.kpis == DEFAULT_KPIS and updates == []


def test_json_text_writes_numbers_as_json_does():
    project = _project()
    project.update_kpis(["données"], data_pipeline_kpis=data_run(math.nan, percentage_fn_privileged=np.float32(2.5),
                                                                  additional_good_customers_potential_gain=np.int64(3)))
    text = project.get_kpis()
    assert '"donn\\u00e9es"' in text
    assert '"diff_priv_unpriv_due_mislabel": NaN,' in text
    assert json.loads(text)["additional_good_customers_potential_gain"] == 3
    project.kpis["data_pipeline_kpis"].append({"when": object()})
    with pytest.raises(TypeError):
        project.get_kpis()


def test_frame_of_runs_stacks_data_runs_over_debias_runs():
    project = _project()
    assert project.get_kpis_dataframe().shape == (0, 0)
    data, debias = data_run(35.0), debias_run(57.1)
    project.update_kpis(data_pipeline_kpis=data, debias_pipeline_kpis=debias, pipeline_object=Debiased())
    frame = project.get_kpis_dataframe()
    expected = pd.DataFrame([data, debias])
    pd.testing.assert_frame_equal(frame[expected.columns], expected)
    assert frame.index.tolist() == [0, 1] and set(frame.columns) == set(data) | set(debias)
    assert math.isnan(frame.loc[1, "percentage_fn_privileged"])
    only_debias = _project()
    only_debias.update_kpis(debias_pipeline_kpis=debias, pipeline_object=Debiased())
    assert only_debias.get_kpis_dataframe().to_dict("records") == [debias]


def test_announced_kpis_are_stored_and_a_reopened_project_starts_afresh(session):
    project = _project()
    project.update_kpis(["data pipeline"], 1, data_pipeline_kpis=data_run(np.float64(35.0)))
    stored = session.get(ProjectKpisRecord, project.id)
    assert stored.kpis == json.loads(project.get_kpis())
    project.update_kpis(nr_pipelines_run=1)
    session.refresh(stored)
    assert stored.kpis["nr_pipelines_run"] == 2
    # A value JSON cannot hold fails the storing after the change; the stored KPIs stay as they were.
    project.kpis["debias_pipeline_kpis"].append({"when": object()})
    with pytest.raises(TypeError):
        project.update_kpis(nr_pipelines_run=1)
    assert project.kpis["nr_pipelines_run"] == 3
    session.refresh(stored)
    assert stored.kpis["nr_pipelines_run"] == 2
    reopened = vaxo.projects.open(project.name)
    assert reopened.id == project.id and reopened.kpis == DEFAULT_KPIS
    assert session.get(ProjectRecord, project.id).name == project.name


def test_a_project_known_only_from_the_dashboard_stores_no_kpis(session):
    project = Project.from_json({"name": "remote", "id": f"remote-{uuid.uuid4()}"})
    project.update_kpis(nr_pipelines_run=1)
    assert session.get(ProjectKpisRecord, project.id) is None


def test_kpis_of_real_baseline_and_debias_runs():
    dataset, bias_params, encoders = _bias_dataset(*adult_data_sampled())
    baseline = DataPipeline(dataset=dataset, bias_params=bias_params, encoder=encoders,
                            model=DefaultXGBoostClassifier(), metrics=[accuracy])
    baseline.run()
    debias = DebiasPipeline(baseline, metrics=[accuracy, true_pos_rate],
                            identify_pipeline=IdentifyBiasSources(nr_groups=4, group_def=["unsupervised"]),
                            repair_pipeline=RepairResamplePipeline(steps=[ResampleUnbiasedSegmentsStep()]))
    debias.run()
    data_kpis, debias_kpis = baseline.store.kpis, debias.get_kpis()
    project, final = _project(), Debiased()
    project.update_kpis(types_pipeline_run=debias_kpis["types_pipeline_run"], nr_pipelines_run=2,
                        nr_issues_found=debias_kpis["nr_issues_found"],
                        nr_issues_tested=debias_kpis["nr_issues_tested"], data_pipeline_kpis=data_kpis,
                        debias_pipeline_kpis=debias_kpis, pipeline_object=final)
    assert final.assigned == 1
    reported = json.loads(project.get_kpis())
    assert reported["nr_issues_found"] == debias_kpis["nr_issues_found"]
    assert sorted(reported["types_pipeline_run"]) == sorted(set(debias_kpis["types_pipeline_run"]))
    for key in INITIAL:
        assert reported[key] == pytest.approx(data_kpis[key], nan_ok=True)
    for key in FINAL:
        assert reported[key] == pytest.approx(debias_kpis[key], nan_ok=True)
    frame = project.get_kpis_dataframe()
    assert frame.shape[0] == 2 and frame.index.tolist() == [0, 1]
    assert frame.loc[1, "decrease_in_diff_priv_unpriv_due_mislabel"] == pytest.approx(
        debias_kpis["decrease_in_diff_priv_unpriv_due_mislabel"], nan_ok=True)
