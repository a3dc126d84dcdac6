#!/usr/bin/env bash
# Cold build of `make test`'s tree with ccache off, to compare the cost of the build between commits.
# Usage: bench/build_cost.sh [SOURCE_DIR] [-j N] [--keep] [--lean]
#   SOURCE_DIR  defaults to this checkout; e.g. `git worktree add /tmp/base <commit>` and pass /tmp/base
#   --keep      keep the build folder (printed at the end)
#   --lean      delete each test executable once it is linked (nothing in the build uses them), for
#               machines short of disk; the build's CPU time is the same
# Prints wall, user and sys seconds of configure+build (user+sys is the figure to compare: wall depends
# on what else the machine runs), the summed step times by kind, and the 10 slowest steps.
set -euo pipefail

src="$(cd "$(dirname "$0")/.." && pwd)"
jobs=4
keep=0
lean=0
while [ $# -gt 0 ]; do
  case "$1" in
    -j) jobs="$2"; shift 2 ;;
    -j*) jobs="${1#-j}"; shift ;;
    --keep) keep=1; shift ;;
    --lean) lean=1; shift ;;
    -h|--help) sed -n '2,9p' "$0"; exit 0 ;;
    *) src="$(cd "$1" && pwd)"; shift ;;
  esac
done

build="$(mktemp -d "${TMPDIR:-/tmp}/vq-build-cost.XXXXXX")"
watcher=""
cleanup() {
  if [ -n "$watcher" ]; then kill "$watcher" 2>/dev/null || true; fi
  if [ "$keep" -eq 0 ]; then rm -rf "$build"; fi
}
trap cleanup EXIT
export CCACHE_DISABLE=1

if [ "$lean" -eq 1 ]; then
  # .ninja_log gets a line once a step has finished: only then is its output complete.
  (
    done_lines=0
    while sleep 2; do
      [ -f "$build/.ninja_log" ] || continue
      total=$(wc -l <"$build/.ninja_log")
      tail -n +"$((done_lines + 1))" "$build/.ninja_log" | head -n "$((total - done_lines))" |
        awk -F'\t' '$4 ~ /^tests\/[^/]*_tests?$/ { print $4 }' |
        while read -r exe; do rm -f "$build/$exe"; done
      done_lines=$total
    done
  ) &
  watcher=$!
fi

timing="$build/time.txt"
status=0
# /usr/bin/time counts every waited-for descendant: cmake, ninja and each compiler and linker.
/usr/bin/time -f '%e %U %S' -o "$timing" bash -c '
  set -e
  cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVQ_SANITIZE=ON -DVQ_BUILD_BENCH=OFF >/dev/null
  cmake --build "$2" -j "$3" >"$2/build.log" 2>&1
' _ "$src" "$build" "$jobs" || status=$?
if [ "$status" -ne 0 ]; then
  grep -A 20 -m 3 '^FAILED' "$build/build.log" || tail -n 40 "$build/build.log" || true
  echo "build FAILED (status $status)"
fi

read -r wall user sys < <(tail -n 1 "$timing")
echo "source:   $src ($(git -C "$src" rev-parse --short HEAD 2>/dev/null || echo '?'))"
echo "jobs:     $jobs"
printf 'wall:     %8.1f s\nuser:     %8.1f s\nsys:      %8.1f s\nuser+sys: %8.1f s\n' \
  "$wall" "$user" "$sys" "$(echo "$user + $sys" | bc)"

# .ninja_log: start end mtime output hash (milliseconds). Step times are wall, so they grow with load.
awk -F'\t' '!/^#/ {
    t = ($2 - $1) / 1000
    if ($4 ~ /\.gch$/) { np++; p += t } else if ($4 ~ /\.o$/) { nc++; c += t }
    else if ($4 ~ /\.a$/) { na++; a += t } else { nl++; l += t }
  }
  END {
    printf "steps (summed wall): %d objects %.0f s, %d pch %.0f s, %d archives %.0f s, %d links+other %.0f s\n",
      nc, c, np, p, na, a, nl, l
  }' "$build/.ninja_log"
echo "slowest 10 steps (wall s):"
awk -F'\t' '!/^#/ { printf "%8.1f  %s\n", ($2 - $1) / 1000, $4 }' "$build/.ninja_log" | sort -rn | head -n 10
if [ "$keep" -eq 1 ]; then echo "build kept in $build"; fi
exit "$status"
