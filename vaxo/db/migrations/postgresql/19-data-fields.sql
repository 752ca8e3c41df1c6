-- A dataset is recorded per name, checksum and field names, since a checksum ignores column
-- names. The one-row-per-name-and-checksum index gives way: the column "fields" and the
-- indexes that the records declare (one row per name, checksum and fields, and one per name
-- and checksum of the rows without fields) are made from the records once the files have run.
DROP INDEX IF EXISTS ix_data_name_hash;
