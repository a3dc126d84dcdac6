#!/usr/bin/env bash
# Rebuilds every WebAssembly guest listed in guests/outputs.txt and copies the
# components to their committed places. Needs cargo with the rustup target
# wasm32-unknown-unknown and wasm-tools (cargo install --locked wasm-tools);
# the daemon's own build and tests need neither, they use the committed files.
#
# Each guest's source hash (the rule below) is written to guests/<name>/SOURCE_HASH
# and embedded in its component as the custom section "velquine-source-hash", so
# a test can tell when a committed component no longer matches its sources.
#
# Source hash of a guest: the files under guests/<name>/ (except SOURCE_HASH),
# guests/Cargo.toml, guests/Cargo.lock and the files under libs/velquine-plugin-wit/,
# as paths relative to the repository root, sorted byte-wise; SHA-256 over, for
# each file in that order: its path, a NUL byte, its length in decimal, a NUL
# byte, its contents.
#
# Usage: scripts/build-guests.sh [--check]   (--check only verifies the hashes)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
export LC_ALL=C

source_hash() {
  local name="$1"
  {
    find "guests/$name" -type f ! -path "guests/$name/SOURCE_HASH"
    find libs/velquine-plugin-wit -type f
    printf '%s\n' guests/Cargo.toml guests/Cargo.lock
  } | sort | while IFS= read -r f; do
    printf '%s\0%s\0' "$f" "$(stat -c %s "$f")"
    cat "$f"
  done | sha256sum | cut -d' ' -f1
}

# Unsigned LEB128 of $1, as printf escapes.
leb128() {
  local n=$1 out=""
  while :; do
    local byte=$((n & 0x7f))
    n=$((n >> 7))
    if [ "$n" -ne 0 ]; then byte=$((byte | 0x80)); fi
    out+=$(printf '\\x%02x' "$byte")
    [ "$n" -eq 0 ] && break
  done
  printf '%s' "$out"
}
# Appends a custom section named $2 holding the ASCII text $3 to the component $1.
append_custom_section() {
  local file="$1" name="$2" payload="$3"
  local name_len=${#name}
  local name_leb_len
  name_leb_len=$(printf '%b' "$(leb128 "$name_len")" | wc -c)
  local body_len=$((name_leb_len + name_len + ${#payload}))
  {
    printf '\x00'
    printf '%b' "$(leb128 "$body_len")"
    printf '%b' "$(leb128 "$name_len")"
    printf '%s%s' "$name" "$payload"
  } >>"$file"
}

mapfile -t lines < <(grep -v '^\s*#' guests/outputs.txt | grep -v '^\s*$')

if [ "${1:-}" = "--check" ]; then
  status=0
  for line in "${lines[@]}"; do
    read -r name _ _ <<<"$line"
    if [ "$(source_hash "$name")" != "$(cat "guests/$name/SOURCE_HASH" 2>/dev/null)" ]; then
      echo "stale: guests/$name" >&2
      status=1
    fi
  done
  exit $status
fi

command -v wasm-tools >/dev/null || { echo "wasm-tools not found (cargo install --locked wasm-tools)" >&2; exit 1; }
# One build per guest: a build of the whole workspace would give every guest the features
# any other guest asks of a shared dependency (and the code they bring).
for line in "${lines[@]}"; do
  read -r _ package _ <<<"$line"
  (cd guests && cargo build --locked --release --target wasm32-unknown-unknown -p "$package")
done

for line in "${lines[@]}"; do
  read -r name package output <<<"$line"
  core="guests/target/wasm32-unknown-unknown/release/$package.wasm"
  hash="$(source_hash "$name")"
  mkdir -p "$(dirname "$output")"
  tmp="$(mktemp)"
  wasm-tools component new "$core" -o "$tmp"
  append_custom_section "$tmp" "velquine-source-hash" "$hash"
  wasm-tools validate --features all "$tmp"
  mv "$tmp" "$output"
  chmod 0644 "$output"
  printf '%s\n' "$hash" >"guests/$name/SOURCE_HASH"
  echo "built $output ($(stat -c %s "$output") bytes)"
done
