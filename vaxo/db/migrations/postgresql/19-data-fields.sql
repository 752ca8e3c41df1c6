-- A dataset is recorded per name, checksum and field names, since a checksum ignores column
-- names. The table gains the column "fields" (empty for the datasets recorded so far, which
-- keep their rows and identities), and the one-row-per-name-and-checksum index now holds for
-- those rows only, beside one per name, checksum and fields (long texts by their digest).
ALTER TABLE data ADD COLUMN IF NOT EXISTS fields VARCHAR;

DROP INDEX IF EXISTS ix_data_name_hash;

CREATE UNIQUE INDEX IF NOT EXISTS ix_data_name_hash_fields ON data (hash, md5(name), md5(fields));

CREATE UNIQUE INDEX IF NOT EXISTS ix_data_name_hash ON data (hash, md5(name)) WHERE fields IS NULL;
