-- A chart summary is kept per dataset checksum and summarised field names, since a checksum
-- ignores column names. The table is made anew with the column "fields" (empty for the
-- summaries stored so far, whose keys stand for their fields), and the one-summary-per-checksum
-- index gives way to one per checksum and fields.
DROP TABLE IF EXISTS chartsubmission_with_fields;

CREATE TABLE chartsubmission_with_fields (
    id INTEGER NOT NULL,
    hash VARCHAR,
    created TIMESTAMP,
    summary JSON,
    fields VARCHAR,
    PRIMARY KEY (id)
);

INSERT INTO chartsubmission_with_fields (id, hash, created, summary)
SELECT id, hash, created, summary FROM chartsubmission;

DROP TABLE chartsubmission;

ALTER TABLE chartsubmission_with_fields RENAME TO chartsubmission;

CREATE INDEX IF NOT EXISTS ix_chartsubmission_hash ON chartsubmission (hash);

CREATE UNIQUE INDEX IF NOT EXISTS ix_chartsubmission_hash_fields ON chartsubmission (hash, fields);
