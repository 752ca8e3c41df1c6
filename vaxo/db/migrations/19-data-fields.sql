-- A dataset is recorded per name, checksum and field names, since a checksum ignores column
-- names. The table is made anew with the column "fields" (empty for the datasets recorded so
-- far, which keep their rows and identities), and the one-row-per-name-and-checksum index now
-- holds for those rows only, beside one per name, checksum and fields.
DROP TABLE IF EXISTS data_with_fields;

CREATE TABLE data_with_fields (
    id INTEGER NOT NULL,
    name VARCHAR,
    hash VARCHAR,
    fields VARCHAR,
    PRIMARY KEY (id)
);

INSERT INTO data_with_fields (id, name, hash)
SELECT id, name, hash FROM data;

DROP TABLE data;

ALTER TABLE data_with_fields RENAME TO data;

CREATE UNIQUE INDEX IF NOT EXISTS ix_data_name_hash_fields ON data (name, hash, fields);

CREATE UNIQUE INDEX IF NOT EXISTS ix_data_name_hash ON data (name, hash) WHERE fields IS NULL;
