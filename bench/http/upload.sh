#!/usr/bin/env bash
# Uploads of 100 MiB through the daemon's two upload routes, on loopback: the throughput of each
# and how far the daemon's peak resident memory (VmHWM) rises above what it was before, which
# stays far below the upload size when bodies go to disk as they arrive.
#   bench/http/upload.sh [path-to-velquined]
# The routes' limits split the 100 MiB: 7 attachment uploads (16 MiB each at most), 2 team file
# uploads (50 MiB each at most); a last 100 MiB attachment upload sent chunked is refused with
# 413 when its first 16 MiB have been read.
# A sanitizer build keeps freed memory in quarantine (256 MiB by default), which would show as
# growth: it is switched off unless ASAN_OPTIONS says otherwise.
set -euo pipefail
export ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=0:thread_local_quarantine_size_kb=0}
cd "$(dirname "$0")/../.."
. bench/http/daemon.sh
BIN=${1:-build/release/bin/velquined}
command -v curl >/dev/null || { echo "curl is not installed" >&2; exit 1; }

WORK=$(mktemp -d)
trap 'stop_daemon; rm -rf "$WORK"' EXIT
TEAM=team_00000000000000000000000000000001
mkdir -p "$WORK/assets"
head -c $((100 * 1024 * 1024)) /dev/urandom >"$WORK/all.bin"
split -n 7 -d "$WORK/all.bin" "$WORK/part."
split -n 2 -d "$WORK/all.bin" "$WORK/half."

start_daemon "$BIN"
mkdir -p "$DATA/data/teams/$TEAM"
printf '{"id":"%s","title":"bench","members":[],"spaceId":"space_default","assetFolder":"%s"}' \
  "$TEAM" "$WORK/assets" >"$DATA/data/teams/$TEAM/team.json"

hwm_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$PID/status"; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$PID/status"; }
# One upload: prints seconds taken and the HTTP status.
upload() { curl -s -o /dev/null -w '%{time_total} %{http_code}\n' "$@"; }

# Warm up both routes with small bodies so the baseline holds their one-off allocations.
head -c 1024 /dev/urandom >"$WORK/small.bin"
upload -F "file=@$WORK/small.bin" "$URL/api/attachments/upload" >/dev/null
upload -F "teamId=$TEAM" -F "file=@$WORK/small.bin" "$URL/api/v1/teams/files/upload" >/dev/null
sleep 0.5
base_rss=$(rss_kib)
base_hwm=$(hwm_kib)
echo "baseline: VmRSS $((base_rss / 1024)) MiB, VmHWM $((base_hwm / 1024)) MiB"

report() {  # label, total seconds, statuses
  local mib=100
  awk -v l="$1" -v s="$2" -v m=$mib -v st="$3" 'BEGIN { printf "%-34s %6.2f s  %7.1f MiB/s  statuses %s\n", l, s, m / s, st }'
  local hwm
  hwm=$(hwm_kib)
  echo "  peak RSS growth over the baseline so far: $(((hwm - base_hwm) / 1024)) MiB (VmHWM $((hwm / 1024)) MiB)"
}

total=0
statuses=""
for f in "$WORK"/part.*; do
  read -r secs code < <(upload -F "file=@$f" "$URL/api/attachments/upload")
  total=$(awk -v a="$total" -v b="$secs" 'BEGIN { print a + b }')
  statuses+="$code "
done
report "attachments, 7 multipart uploads" "$total" "$statuses"

total=0
statuses=""
for f in "$WORK"/half.*; do
  read -r secs code < <(upload -F "teamId=$TEAM" -F "file=@$f" "$URL/api/v1/teams/files/upload")
  total=$(awk -v a="$total" -v b="$secs" 'BEGIN { print a + b }')
  statuses+="$code "
done
report "team files, 2 multipart uploads" "$total" "$statuses"

read -r secs code < <(upload -H 'Transfer-Encoding: chunked' --data-binary "@$WORK/all.bin" "$URL/api/attachments/upload")
echo "100 MiB chunked attachment upload: $code after ${secs} s (refused once 16 MiB were read)"
echo "  peak RSS growth over the baseline: $((($(hwm_kib) - base_hwm) / 1024)) MiB"
