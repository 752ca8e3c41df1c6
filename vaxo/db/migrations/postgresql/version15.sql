-- Rows that earlier releases stored without a text key get a unique
-- identifier, as new rows do.
UPDATE scan SET id = replace(CAST(gen_random_uuid() AS VARCHAR), '-', '') WHERE id IS NULL;

UPDATE scanconfig SET id = replace(CAST(gen_random_uuid() AS VARCHAR), '-', '') WHERE id IS NULL;

UPDATE segment SET id = replace(CAST(gen_random_uuid() AS VARCHAR), '-', '') WHERE id IS NULL;

UPDATE issue SET id = replace(CAST(gen_random_uuid() AS VARCHAR), '-', '') WHERE id IS NULL;

UPDATE issueaggregate SET id = replace(CAST(gen_random_uuid() AS VARCHAR), '-', '') WHERE id IS NULL;

UPDATE metric SET id = replace(CAST(gen_random_uuid() AS VARCHAR), '-', '') WHERE id IS NULL;
