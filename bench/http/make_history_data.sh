#!/usr/bin/env bash
# Makes a data directory holding one session of N messages and prints the session id:
# a daemon creates the session, then fill_session.sh writes the messages.
#   bench/http/make_history_data.sh binary target-dir count
set -euo pipefail
BIN=$1 TARGET=$2 N=$3
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/daemon.sh"
start_daemon "$BIN"
SES=$(curl -sf -X POST "$URL/api/rpc/session/chat/create" -H 'content-type: application/json' -d '{"title":"history bench"}' |
  sed -n 's/.*"sessionId":"\([^"]*\)".*/\1/p')
kill -TERM "$PID"; wait "$PID" || true; PID=""
rm -rf "$TARGET"; cp -a "$DATA/data" "$TARGET"
stop_daemon
"$HERE/fill_session.sh" "$TARGET" "$SES" "$N" >&2
echo "$SES"
