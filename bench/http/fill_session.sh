#!/usr/bin/env bash
# Fills a session of a stopped daemon's data directory with N messages (alternating user and
# assistant, one turn per pair) straight through sqlite3, for history benchmarks.
#   bench/http/fill_session.sh data-dir session-id count
set -euo pipefail
DB=$1/agents/agt_default/session.db
SES=$2
N=$3
command -v sqlite3 >/dev/null || apt-get install -y sqlite3 >/dev/null
sqlite3 "$DB" <<SQL
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $N / 2)
INSERT INTO turns (id, session_id, status, created_at_unix_ms, completed_at_unix_ms)
SELECT 'turn_' || i, '$SES', 'completed', 1700000000000 + i * 2, 1700000000001 + i * 2 FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $N)
INSERT INTO messages (id, session_id, turn_id, role, content, metadata_json, created_at_unix_ms, seq)
SELECT 'msg_' || i, '$SES', 'turn_' || ((i + 1) / 2), CASE i % 2 WHEN 1 THEN 'user' ELSE 'assistant' END,
       'message number ' || i || ' ' || substr(replace(hex(zeroblob(60)), '00', 'lorem ipsum '), 1, 150),
       '{"modelId":"model-x","lastPromptTokens":' || (1000 + i) || ',"providerName":"provider-y"}',
       1700000000000 + i, i FROM n;
COMMIT;
SQL
