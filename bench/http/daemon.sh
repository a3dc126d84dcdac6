# Sourced by the HTTP benchmarks: start_daemon "binary[,VAR=value...]" [cpus] starts a daemon on a
# free loopback port over a scratch data directory and sets URL and PID; stop_daemon ends it.
start_daemon() {
  local spec=$1 cpus=${2:-}
  local bin=${spec%%,*} vars=()
  [ "$bin" != "$spec" ] && IFS=, read -ra vars <<<"${spec#*,}"
  [ -x "$bin" ] || { echo "no daemon binary at $bin" >&2; return 1; }
  DATA=$(mktemp -d)
  [ -n "${TEMPLATE_DATA:-}" ] && cp -a "$TEMPLATE_DATA" "$DATA/data"
  local pin=()
  [ -n "$cpus" ] && pin=(taskset -c "$cpus")
  env -u VELQUINE_AUTH_TOKEN -u VELQUINE_DAEMON_TOKEN NO_COLOR=1 HOME="$DATA" "${vars[@]}" \
    "${pin[@]}" ${VG_WRAP[@]+"${VG_WRAP[@]}"} "$bin" --host 127.0.0.1 --port 0 --data-dir "$DATA/data" >"$DATA/out" 2>&1 &
  PID=$!
  URL=""
  for _ in $(seq 1 "${START_TIMEOUT_TICKS:-100}"); do
    URL=$(sed -n 's/^VELQUINE_DAEMON_READY \(http:\/\/[^ ]*\).*/\1/p' "$DATA/out" | head -1)
    [ -n "$URL" ] && break
    sleep 0.1
  done
  [ -n "$URL" ] || { echo "daemon did not become ready" >&2; cat "$DATA/out" >&2; return 1; }
  case "$URL" in http://127.*) ;; *) echo "refusing non-loopback target $URL" >&2; return 1 ;; esac
}
stop_daemon() {
  if [ -n "${PID:-}" ]; then kill -TERM "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; fi
  PID=""
  rm -rf "$DATA"
}
trap stop_daemon EXIT
# utime + stime of a process, in clock ticks.
proc_cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
