#!/usr/bin/env bash
# HTTP/2 conformance of the daemon's h2c face with h2spec (prior knowledge, strict mode), on a fresh daemon.
# Installs h2spec with `go install` where Go is present and h2spec is not. Exits with h2spec's status, except that
# the one case the daemon answers otherwise on purpose is reported and not counted:
#   3.5 #2 (invalid connection preface): a connection whose first bytes are not the HTTP/2 preface is HTTP/1.1
#   (README, "HTTP front door"), so it gets an HTTP/1.1 error answer instead of a GOAWAY.
# The cases h2spec found wrong before have their own tests through the binary (http2_daemon_test.cpp), which CI
# runs without Go. Last run (h2spec 2.0, --strict): 146 tests, 145 passed, 3.5 #2 as above; 137 before these checks
# (frames on closed streams, a lower stream id, PRIORITY on stream 0 or on itself were ignored).
#   bench/http/h2spec.sh [binary]
set -euo pipefail
BIN=${1:-build/release/bin/velquined}
H2SPEC=$(command -v h2spec || true)
if [ -z "$H2SPEC" ] && [ -x "$(go env GOPATH 2>/dev/null)/bin/h2spec" ]; then H2SPEC=$(go env GOPATH)/bin/h2spec; fi
if [ -z "$H2SPEC" ]; then
  command -v go >/dev/null || { echo "neither h2spec nor Go is installed" >&2; exit 1; }
  go install github.com/summerwind/h2spec/cmd/h2spec@latest
  H2SPEC=$(go env GOPATH)/bin/h2spec
fi
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/daemon.sh"
start_daemon "$BIN,SPDLOG_LEVEL=warn"
PORT=${URL##*:}
REPORT=$(mktemp)
set +e
"$H2SPEC" --strict -h 127.0.0.1 -p "$PORT" -P /api/health | tee "$REPORT"
set -e
summary=$(grep -E '^[0-9]+ tests, [0-9]+ passed' "$REPORT" | tail -1)
echo "$summary"
# Failed cases, as h2spec lists them at the end ("  3.5. HTTP/2 Connection Preface" then "    × 2: ...").
failed=$(awk '/^Failures:/ {f = 1} f && /^ *[0-9.]+\. / {sec = $1} f && /×/ {sub(/^ */, ""); print sec, $0}' "$REPORT")
unexpected=$(grep -v '^3\.5\. × 2:' <<<"$failed" || true)
rm -f "$REPORT"
if [ -n "$unexpected" ]; then
  echo "failed beyond the documented 3.5 #2:" >&2
  echo "$unexpected" >&2
  exit 1
fi
echo "every case passes but 3.5 #2 (invalid preface answered over HTTP/1.1, as documented)"
