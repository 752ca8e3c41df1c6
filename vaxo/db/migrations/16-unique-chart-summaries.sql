-- A dataset checksum has one chart summary: of the summaries that concurrent
-- writers stored twice, the first is kept, and the database refuses more.
DELETE FROM chartsubmission
WHERE hash IS NOT NULL
  AND id NOT IN (SELECT MIN(id) FROM chartsubmission WHERE hash IS NOT NULL GROUP BY hash);

CREATE UNIQUE INDEX IF NOT EXISTS ix_chartsubmission_hash ON chartsubmission (hash);
