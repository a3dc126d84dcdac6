#!/usr/bin/env bash
# History reads of one long session over the three-segment RPC (one keep-alive connection): the
# time of the first two reads of the newest page and of repeated reads (median), then the daemon's private memory after READS
# repeated newest-page reads and after walking back through the whole history page by page.
#   bench/http/history_memory.sh [path-to-velquined] [messages] [reads] [page-size]
# CYCLES (5) and IDLE (35 s): how many first reads after idle to time, and the idle before each.
set -euo pipefail
cd "$(dirname "$0")/../.."
BIN=${1:-build/rel/bin/velquined}
N=${2:-100000}
READS=${3:-1000}
LIMIT=${4:-200}
command -v curl >/dev/null || { echo "curl is not installed" >&2; exit 1; }
TPL=$(mktemp -d)
SES=$(bench/http/make_history_data.sh "$BIN" "$TPL/data" "$N")
. bench/http/daemon.sh
finish() { stop_daemon; rm -rf "$TPL"; }
trap finish EXIT
export TEMPLATE_DATA="$TPL/data"
start_daemon "$BIN"

private_mib() { awk '/^Private_(Clean|Dirty):/ {s += $2} END {printf "%.1f", s / 1024}' "/proc/$PID/smaps_rollup"; }
rss_mib() { awk '/^VmRSS:/ {printf "%.1f", $2 / 1024}' "/proc/$PID/status"; }
mem() { echo "private $(private_mib) MiB, RSS $(rss_mib) MiB"; }
HIST="$URL/api/rpc/session/chat/history"
page() {  # cursor or empty: prints the page's next cursor, and its time in ms to fd 3
  local body
  if [ -n "$1" ]; then body="{\"sessionId\":\"$SES\",\"limit\":$LIMIT,\"beforeCursor\":\"$1\"}"; else body="{\"sessionId\":\"$SES\",\"limit\":$LIMIT}"; fi
  curl -sf -X POST "$HIST" -H 'content-type: application/json' -d "$body" -o "$TPL/page" -w '%{time_total}\n' |
    awk '{printf "%.3f\n", $1 * 1000}' >&3
  { grep -o '"nextCursor":"[^"]*"' "$TPL/page" || true; } | cut -d'"' -f4
}
# Times of COUNT reads of the newest page over one connection, one per line, in ms.
times_ms() {
  local args=()
  for ((i = 0; i < $1; i++)); do args+=(-o /dev/null "$HIST"); done
  curl -s -w '%{time_total}\n' -X POST -H 'content-type: application/json' \
    -d "{\"sessionId\":\"$SES\",\"limit\":$LIMIT}" "${args[@]}" | awk '{printf "%.3f\n", $1 * 1000}'
}
median() { sort -g | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

# The session qualifies for idle compaction, which reads the whole history in the background
# shortly after start-up: the figures are taken once that is over (SETTLE seconds).
sleep "${SETTLE:-50}"
echo "session of $N messages, pages of $LIMIT; idle after ${SETTLE:-50} s: $(mem)"
times_ms 2 >"$TPL/first"
echo "first read of the newest page: $(sed -n 1p "$TPL/first") ms, second: $(sed -n 2p "$TPL/first") ms"
echo "repeated reads of the newest page: median $(times_ms 200 | median) ms"

# First reads after idle: CYCLES times, IDLE seconds of quiet (past the blocking pool's 30 s
# keep-alive by default), then a page read for the first time (cursors deeper in the history
# each cycle, so no cache holds it), then the next page never read, at once. One sample of a
# first read swings widely; their median and spread say whether a goal is met.
CYCLES=${CYCLES:-5}
IDLE=${IDLE:-35}
if ((CYCLES > 0)); then
  exec 3>"$TPL/idle" 4>"$TPL/warm"
  for ((k = 0; k < CYCLES; k++)); do
    seq_from=$((N - (2 * k + 2) * LIMIT * 5))
    ((seq_from > 2 * LIMIT)) || break
    sleep "$IDLE"
    page "$seq_from:9223372036854775807" >/dev/null
    page "$((seq_from - LIMIT)):9223372036854775807" >/dev/null 3>&4
  done
  exec 3>&- 4>&-
  spread() { sort -g "$1" | awk '{a[NR] = $1} END {if (NR) printf "median %s ms, min %s, max %s (%d samples)", (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2, a[1], a[NR], NR}'; }
  echo "first reads of a page after ${IDLE} s idle: $(spread "$TPL/idle"); [$(paste -sd' ' "$TPL/idle")]"
  echo "first reads of the next page at once:     $(spread "$TPL/warm"); [$(paste -sd' ' "$TPL/warm")]"
fi

for ((done = 200; done < READS; done += 200)); do times_ms 200 >/dev/null; done
echo "after $READS newest-page reads: $(mem)"

# Walk back through the whole history with cursors (every page read once), then once more.
for round in 1 2; do
  cursor="" pages=0
  exec 3>"$TPL/times"
  while :; do
    cursor=$(page "$cursor")
    pages=$((pages + 1))
    [ -n "$cursor" ] || break
  done
  exec 3>&-
  echo "walk $round through $pages pages (median $(median <"$TPL/times") ms a page): $(mem)"
done
sleep 3
echo "after 3 s idle: $(mem)"
