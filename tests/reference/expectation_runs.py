"""The expectation runs written the plain way: one expectation at a time, every object stored through
``add_or_update``.

A JSON suite is recorded one entry at a time, each by a validator of its own, and added to the suite of
a new validator of the dataset through the library's suite (which compares each new expectation with
every earlier one and drops a repeat only: two of one type and domain are both kept); the suite is
then stored, and a checkpoint made for the run stores its validation definition and the suite again
through ``add_or_update`` and is removed after the run.
A validator's suite and a context's stored suite are run the same way. These are the runs that the
library's must equal: the same stored suite, the same expectations in the same order, the same
outcome of each.

``expectation_results`` stands in for ``GEStep._expectation_results``, so that a whole scan can be
run this way and compared with the library's.
"""
import contextlib

from vaxo import ge_adapter
from vaxo.expectations import _get_batch_request, _new_validator, add_json_suite_to_validator, get_expectation_results


def expectation_results(step, log, checkpoint_name):
    """The results of the step's suite, run the plain way (a replacement for the step's method)."""
    if step.results is not None:
        return get_expectation_results(step.results)
    if step.json_suite is not None:
        run = json_suite_run(step.dataset, step.json_suite, checkpoint_name)
    elif step.validator:
        run = validator_run(step.validator, checkpoint_name)
    else:
        batch_request = _get_batch_request(step.dataset, step.context)
        run = checkpoint_run(step.context, checkpoint_name, batch_request, step.context.suites.get(step.suite_name))
    return get_expectation_results(run)


def json_suite_run(dataset, json_suite, checkpoint_name):
    validator = _new_validator(dataset)
    context, batch_request = validator.data_context, validator.active_batch.batch_request
    for entry in json_suite:
        ge_adapter.reset_suite(context, SCRATCH_SUITE)
        single = ge_adapter.new_validator(context, batch_request, SCRATCH_SUITE)
        add_json_suite_to_validator(single, [entry])
        for expectation in single.expectation_suite.expectations:
            validator.expectation_suite.add_expectation(expectation.configuration.to_domain_obj())
    context.suites.delete(SCRATCH_SUITE)
    return validator_run(validator, checkpoint_name)


SCRATCH_SUITE = "one entry"


def validator_run(validator, checkpoint_name):
    context = validator.data_context
    suite = context.suites.add_or_update(validator.expectation_suite)
    return checkpoint_run(context, checkpoint_name, validator.active_batch.batch_request, suite)


def checkpoint_run(context, name, batch_request, suite):
    gx = ge_adapter.require_great_expectations()
    asset = context.data_sources.get(batch_request.datasource_name).get_asset(batch_request.data_asset_name)
    if any(definition.name == name for definition in asset.batch_definitions):
        asset.delete_batch_definition(name)
    with contextlib.ExitStack() as cleanup:
        batch_definition = asset.add_batch_definition(name=name, partitioner=batch_request.partitioner)
        cleanup.callback(asset.delete_batch_definition, name)
        definition = context.validation_definitions.add_or_update(
            gx.ValidationDefinition(name=name, data=batch_definition, suite=suite))
        cleanup.callback(context.validation_definitions.delete, name)
        checkpoint = context.checkpoints.add_or_update(gx.Checkpoint(name=name, validation_definitions=[definition]))
        cleanup.callback(context.checkpoints.delete, name)
        return checkpoint.run(batch_parameters=batch_request.options)
