-- A chart summary is kept per dataset checksum and summarised field names, since a checksum
-- ignores column names. The one-summary-per-checksum index gives way: the column "fields"
-- and the indexes that the records declare (one summary per checksum and fields) are made
-- from the records once the files have run.
DROP INDEX IF EXISTS ix_chartsubmission_hash;
