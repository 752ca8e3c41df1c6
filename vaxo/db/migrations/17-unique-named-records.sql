-- Records that name a thing (a scan kind, a dataset of a name and checksum, a model of a
-- kind and label, a project of a name) exist once. Of the copies that processes sharing
-- the database stored together, the first is kept, the rows that referred to the others
-- are pointed at it and the others are removed, and the unique indexes that the records
-- declare then refuse new copies. The same statements run on every store: "dataconfig.data_id" is
-- compared as the number it holds (a text in a SQLite file), texts order by code point
-- (COLLATE "C") and missing times come first, so that every store keeps the same copies.

-- Scan kinds: the smallest id of a name is kept.
DROP TABLE IF EXISTS merged_scantype;

CREATE TEMPORARY TABLE merged_scantype AS
SELECT kind.id AS old_id, MIN(keeper.id) AS new_id
FROM scantype AS kind JOIN scantype AS keeper ON keeper.name = kind.name AND keeper.id < kind.id
GROUP BY kind.id;

UPDATE scan SET scantype_id = (SELECT new_id FROM merged_scantype WHERE old_id = scan.scantype_id)
WHERE scantype_id IN (SELECT old_id FROM merged_scantype);

DELETE FROM scantype WHERE id IN (SELECT old_id FROM merged_scantype);

DROP TABLE merged_scantype;

-- Datasets: the smallest id of a name and checksum is kept. The kept row keeps its own
-- configuration, and lacking one, it takes that of its latest copy. The configurations of the
-- other copies are detached, as a dataset recorded again detaches its earlier one.
DROP TABLE IF EXISTS merged_data;

CREATE TEMPORARY TABLE merged_data AS
SELECT kind.id AS old_id, MIN(keeper.id) AS new_id
FROM data AS kind JOIN data AS keeper ON keeper.name = kind.name AND keeper.hash = kind.hash AND keeper.id < kind.id
GROUP BY kind.id;

UPDATE snapshot SET data_id = (SELECT new_id FROM merged_data WHERE old_id = snapshot.data_id)
WHERE data_id IN (SELECT old_id FROM merged_data);

UPDATE snapshot SET comparison_data_id = (SELECT new_id FROM merged_data WHERE old_id = snapshot.comparison_data_id)
WHERE comparison_data_id IN (SELECT old_id FROM merged_data);

UPDATE dataconfig SET data_id = (SELECT new_id FROM merged_data WHERE old_id = CAST(dataconfig.data_id AS INTEGER))
WHERE CAST(data_id AS INTEGER) IN (
    SELECT copy.old_id FROM merged_data AS copy
    WHERE NOT EXISTS (SELECT 1 FROM dataconfig AS own WHERE CAST(own.data_id AS INTEGER) = copy.new_id)
      AND copy.old_id = (
          SELECT MAX(latest.old_id) FROM merged_data AS latest
          JOIN dataconfig AS configured ON CAST(configured.data_id AS INTEGER) = latest.old_id
          WHERE latest.new_id = copy.new_id));

UPDATE dataconfig SET data_id = NULL WHERE CAST(data_id AS INTEGER) IN (SELECT old_id FROM merged_data);

DELETE FROM data WHERE id IN (SELECT old_id FROM merged_data);

DROP TABLE merged_data;

-- Models: the earliest made of a kind and label is kept.
DROP TABLE IF EXISTS merged_model;

CREATE TEMPORARY TABLE merged_model AS
SELECT kind.id AS old_id, (
    SELECT keeper.id FROM model AS keeper
    WHERE keeper.architecture = kind.architecture AND keeper.label = kind.label
    ORDER BY keeper.created IS NOT NULL, keeper.created, keeper.id COLLATE "C" LIMIT 1) AS new_id
FROM model AS kind;

DELETE FROM merged_model WHERE new_id IS NULL OR new_id = old_id;

UPDATE snapshot SET model_id = (SELECT new_id FROM merged_model WHERE old_id = snapshot.model_id)
WHERE model_id IN (SELECT old_id FROM merged_model);

DELETE FROM model WHERE id IN (SELECT old_id FROM merged_model);

DROP TABLE merged_model;

-- Projects not marked deleted: the earliest made of a name is kept. The kept project keeps
-- its own KPIs, and lacking them, it takes those its copies wrote last.
DROP TABLE IF EXISTS merged_project;

CREATE TEMPORARY TABLE merged_project AS
SELECT kind.id AS old_id, (
    SELECT keeper.id FROM project AS keeper
    WHERE keeper.name = kind.name AND keeper.deleted IS NOT TRUE
    ORDER BY keeper.created IS NOT NULL, keeper.created, keeper.id COLLATE "C" LIMIT 1) AS new_id
FROM project AS kind WHERE kind.deleted IS NOT TRUE;

DELETE FROM merged_project WHERE new_id IS NULL OR new_id = old_id;

UPDATE snapshot SET project_id = (SELECT new_id FROM merged_project WHERE old_id = snapshot.project_id)
WHERE project_id IN (SELECT old_id FROM merged_project);

UPDATE contributor SET project_id = (SELECT new_id FROM merged_project WHERE old_id = contributor.project_id)
WHERE project_id IN (SELECT old_id FROM merged_project);

UPDATE projectkpis SET project_id = (SELECT new_id FROM merged_project WHERE old_id = projectkpis.project_id)
WHERE project_id IN (
    SELECT copy.old_id FROM merged_project AS copy
    WHERE NOT EXISTS (SELECT 1 FROM projectkpis AS own WHERE own.project_id = copy.new_id)
      AND copy.old_id = (
          SELECT written.project_id FROM projectkpis AS written
          JOIN merged_project AS latest ON latest.old_id = written.project_id
          WHERE latest.new_id = copy.new_id
          ORDER BY written.modified IS NULL, written.modified DESC, written.project_id COLLATE "C" DESC LIMIT 1));

DELETE FROM projectkpis WHERE project_id IN (SELECT old_id FROM merged_project);

UPDATE config SET value = (SELECT to_json(new_id) FROM merged_project WHERE '"' || old_id || '"' = CAST(config.value AS VARCHAR))
WHERE key = 'current-project' AND CAST(value AS VARCHAR) IN (SELECT '"' || old_id || '"' FROM merged_project);

DELETE FROM project WHERE id IN (SELECT old_id FROM merged_project);

DROP TABLE merged_project;
