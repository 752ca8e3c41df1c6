-- Projects stored before the deletion mark existed are not deleted.
UPDATE project SET deleted = FALSE WHERE deleted IS NULL;

-- Feature profiles stored without missing-value counts had none.
UPDATE datafeatureprofile SET num_missing_values = 0 WHERE num_missing_values IS NULL;

UPDATE datafeatureprofile SET percentage_missing_values = 0.0 WHERE percentage_missing_values IS NULL;
