#!/usr/bin/env bash
# Load test of the daemon's HTTP front door on loopback: starts the daemon on a free port with a
# scratch data directory, runs wrk against /api/health for a bounded time, prints requests per
# second and the latency percentiles, then stops the daemon.
#   bench/http_load.sh [path-to-velquined] [seconds] [connections] [path]
set -euo pipefail
BIN=${1:-build/release/bin/velquined}
SECS=${2:-5}
CONNS=${3:-32}
ROUTE=${4:-/api/health}
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
[ -x "$BIN" ] || { echo "no daemon binary at $BIN" >&2; exit 1; }

DATA=$(mktemp -d)
OUT=$(mktemp)
cleanup() {
  if [ -n "${PID:-}" ]; then kill -TERM "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; fi
  rm -rf "$DATA" "$OUT"
}
trap cleanup EXIT

env -u VELQUINE_AUTH_TOKEN -u VELQUINE_DAEMON_TOKEN SPDLOG_LEVEL=warn \
  "$BIN" --host 127.0.0.1 --port 0 --data-dir "$DATA" >"$OUT" 2>&1 &
PID=$!
URL=""
for _ in $(seq 1 100); do
  URL=$(sed -n 's/^VELQUINE_DAEMON_READY \(http:\/\/[^ ]*\).*/\1/p' "$OUT" | head -1)
  [ -n "$URL" ] && break
  sleep 0.1
done
[ -n "$URL" ] || { echo "daemon did not become ready" >&2; cat "$OUT" >&2; exit 1; }
case "$URL" in http://127.*) ;; *) echo "refusing non-loopback target $URL" >&2; exit 1 ;; esac

echo "target: $URL$ROUTE, ${SECS}s, $CONNS connections, 2 threads"
timeout $((SECS + 10)) wrk -t2 -c"$CONNS" -d"${SECS}s" --latency "$URL$ROUTE"
