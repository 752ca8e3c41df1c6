-- Users and contributors stored before their flags had defaults
-- get the defaults the records give new rows.
UPDATE users SET is_active = TRUE WHERE is_active IS NULL;

UPDATE contributor SET read_only = FALSE WHERE read_only IS NULL;
