-- A chart summary is kept per dataset checksum and summarised field names, since a checksum
-- ignores column names. The table gains the column "fields" (empty for the summaries stored
-- so far, whose keys stand for their fields), and the one-summary-per-checksum index gives way
-- to one per checksum and fields (the fields by their digest: an index entry holds at most
-- about 2,700 bytes).
ALTER TABLE chartsubmission ADD COLUMN IF NOT EXISTS fields VARCHAR;

DROP INDEX IF EXISTS ix_chartsubmission_hash;

CREATE INDEX IF NOT EXISTS ix_chartsubmission_hash ON chartsubmission (hash);

CREATE UNIQUE INDEX IF NOT EXISTS ix_chartsubmission_hash_fields ON chartsubmission (hash, md5(fields));
