-- Rows that earlier releases stored without a text key get a short unique
-- identifier, as new rows do.
UPDATE scan SET id = shortuuid() WHERE id IS NULL;

UPDATE scanconfig SET id = shortuuid() WHERE id IS NULL;

UPDATE segment SET id = shortuuid() WHERE id IS NULL;

UPDATE issue SET id = shortuuid() WHERE id IS NULL;

UPDATE issueaggregate SET id = shortuuid() WHERE id IS NULL;

UPDATE metric SET id = shortuuid() WHERE id IS NULL;
