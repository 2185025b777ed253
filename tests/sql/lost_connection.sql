-- Calls that wait at a gate, so that a test can kill their connection while
-- they run: the gate is a named lock (GET_LOCK) that the test holds on a
-- connection of its own and lets go of when it is done. Test-only; loads
-- twice harmlessly.
SET NAMES utf8mb4;

-- One row per run of test_gated_write: how often the write really ran.
CREATE TABLE IF NOT EXISTS test_runs (
    id  BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
    tag VARCHAR(64) NOT NULL,
    PRIMARY KEY (id),
    KEY ix_test_runs_tag (tag)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4;

DELIMITER //

-- A read that waits before its first result set.
DROP PROCEDURE IF EXISTS test_gated_read //
CREATE PROCEDURE test_gated_read(IN p_gate VARCHAR(64))
BEGIN
    DO GET_LOCK(p_gate, 60);
    DO RELEASE_LOCK(p_gate);
    SELECT p_gate AS a, CONNECTION_ID() AS b;
    SELECT 'tail' AS tail;
END //

-- A read that waits in the middle of its first result set: the first row
-- (larger than the server's network buffer, so it is sent at once) has
-- left, the second waits at the gate.
DROP PROCEDURE IF EXISTS test_gated_rows //
CREATE PROCEDURE test_gated_rows(IN p_gate VARCHAR(64))
BEGIN
    WITH RECURSIVE seq (n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM seq WHERE n < 2)
    SELECT IF(n = 1, REPEAT('x', 100000), CONCAT(p_gate, LEFT(GET_LOCK(p_gate, 60), 0))) AS a,
           CONNECTION_ID() AS b
        FROM seq;
    DO RELEASE_LOCK(p_gate);
    SELECT 'tail' AS tail;
END //

-- A read that waits between its first result set and its second.
DROP PROCEDURE IF EXISTS test_gated_second //
CREATE PROCEDURE test_gated_second(IN p_gate VARCHAR(64))
BEGIN
    SELECT p_gate AS a, CONNECTION_ID() AS b;
    DO GET_LOCK(p_gate, 60);
    DO RELEASE_LOCK(p_gate);
    SELECT 'tail' AS tail;
END //

-- A write that commits and then waits before it answers.
DROP PROCEDURE IF EXISTS test_gated_write //
CREATE PROCEDURE test_gated_write(IN p_gate VARCHAR(64))
BEGIN
    INSERT INTO test_runs (tag) VALUES (p_gate);
    DO GET_LOCK(p_gate, 60);
    DO RELEASE_LOCK(p_gate);
    SELECT p_gate AS a, CONNECTION_ID() AS b;
    SELECT 'tail' AS tail;
END //

DELIMITER ;
