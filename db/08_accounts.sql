-- Optional: how the catalogue tells accounts apart, for the service's own
-- bookkeeping of accounts (sign-in throttling, the session's account, who owns
-- an unfinished upload). Accounts compare with utf8mb4_general_ci: 'admin',
-- 'ADMIN', 'admin   ' and 'ádmin' are one account, so anything the service
-- keys on an account must fold exactly that way; the database itself is the
-- one place that knows the fold. Without this procedure the service folds
-- ASCII case and trailing spaces only. Loading this file again changes nothing.
SET NAMES utf8mb4;

DROP PROCEDURE IF EXISTS p_sys_account_key;

DELIMITER //

-- One row: 0, the account as the catalogue stores it ('' when there is no
-- such account), and a key that is equal for exactly the spellings the
-- catalogue treats as one account, existing or not: the SHA-256 of the
-- collation's weights, trailing spaces left out as the comparison leaves them
-- out. Fixed in size, whatever was typed.
CREATE PROCEDURE p_sys_account_key(
    IN p_account TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci)
    SQL SECURITY INVOKER
    READS SQL DATA
BEGIN
    DECLARE v_stored VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci DEFAULT NULL;
    SELECT MAX(account) INTO v_stored FROM users WHERE account = p_account;
    SELECT 0 AS code,
           COALESCE(v_stored, '') AS account,
           SHA2(WEIGHT_STRING(TRIM(TRAILING ' ' FROM COALESCE(p_account, ''))
                              COLLATE utf8mb4_general_ci), 256) AS account_key;
END//

DELIMITER ;
