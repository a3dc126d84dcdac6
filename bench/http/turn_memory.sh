#!/usr/bin/env bash
# Resident memory of the daemon over many long streamed turns: a scripted OpenAI-compatible
# model (mock_model.py) answers every turn with DELTAS text deltas of DELTA_BYTES bytes, the
# turns run one after another in one session through the chat stream, and the daemon's RSS is
# printed after each turn and again after an idle pause. Memory that a turn keeps shows as
# RSS that grows turn after turn.
#   bench/http/turn_memory.sh [path-to-velquined] [turns] [deltas] [delta-bytes]
set -euo pipefail
cd "$(dirname "$0")/../.."
BIN=${1:-build/rel/bin/velquined}
TURNS=${2:-100}
DELTAS=${3:-1000}
DELTA_BYTES=${4:-3072}
command -v curl >/dev/null || { echo "curl is not installed" >&2; exit 1; }
. bench/http/daemon.sh

WORK=$(mktemp -d)
MOCK_PID=""
finish() {
  stop_daemon
  [ -n "$MOCK_PID" ] && kill "$MOCK_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap finish EXIT

python3 bench/http/mock_model.py "$DELTAS" "$DELTA_BYTES" >"$WORK/mock.out" &
MOCK_PID=$!
for _ in $(seq 1 50); do grep -q '^port ' "$WORK/mock.out" 2>/dev/null && break; sleep 0.1; done
MOCK_PORT=$(awk '/^port / {print $2}' "$WORK/mock.out")
[ -n "$MOCK_PORT" ] || { echo "the mock model did not start" >&2; exit 1; }

# The bundled OpenAI-compatible driver, a provider on the mock and its model as the text default.
TPL="$WORK/data"
mkdir -p "$TPL/plugin/files" "$TPL/plugin/datas/@velquine.core" "$TPL/core"
cp -a "plugins/extensions/@velquine.openai-compatible" "$TPL/plugin/files/"
cat >"$TPL/plugin/datas/@velquine.core/config.json" <<JSON
{"providers":[{"id":"local-llm","name":"local-llm","enabled":true,"driverKey":"openai-compatible",
 "baseUrl":"http://127.0.0.1:$MOCK_PORT/v1","accounts":[{"id":"acc-1","key":"sk-bench","enabled":true}]}]}
JSON
cat >"$TPL/core/models.json" <<JSON
{"categories":{"text":{"defaultPrimary":{"providerInstanceId":"local-llm","modelId":"fake-model","wireProtocol":"openai-compatible"}}}}
JSON
export TEMPLATE_DATA="$TPL"
start_daemon "$BIN"

rss_mib() { awk '/^VmRSS:/ {printf "%.1f", $2 / 1024}' "/proc/$PID/status"; }
private_mib() { awk '/^Private_(Clean|Dirty):/ {s += $2} END {printf "%.1f", s / 1024}' "/proc/$PID/smaps_rollup"; }

SES=$(curl -sf -X POST "$URL/api/rpc/session/chat/create" -H 'content-type: application/json' -d '{"title":"turn memory"}' |
  sed -n 's/.*"sessionId":"\([^"]*\)".*/\1/p')
[ -n "$SES" ] || { echo "no session was created" >&2; exit 1; }
sleep 0.5
START=$(rss_mib)
echo "answer: $DELTAS deltas x $DELTA_BYTES bytes; start: RSS $START MiB, private $(private_mib) MiB"
for ((t = 1; t <= TURNS; t++)); do
  t0=$(date +%s.%N)
  bytes=$(curl -sfN "$URL/api/rpc/session/chat/stream?sessionId=$SES&content=turn%20$t" | wc -c)
  t1=$(date +%s.%N)
  awk -v t="$t" -v r="$(rss_mib)" -v p="$(private_mib)" -v s="$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')" -v b="$bytes" \
    'BEGIN {printf "turn %3d: RSS %7.1f MiB, private %7.1f MiB, %.2f s, %d stream bytes\n", t, r, p, s, b}'
done
sleep 5
END=$(rss_mib)
echo "after 5 s idle: RSS $END MiB, private $(private_mib) MiB"
awk -v a="$START" -v b="$END" -v n="$TURNS" 'BEGIN {printf "growth over %d turns: %.1f MiB (%.2f MiB per turn)\n", n, b - a, (b - a) / n}'
