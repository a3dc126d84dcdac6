#!/usr/bin/env bash
# Rebuilds the test channel connector (guests/channel-test) and copies the component to
# tests/fixtures/channels/channel-test.wasm. Needs cargo with the rustup target
# wasm32-unknown-unknown and wasm-tools; the daemon's build and tests use the committed file.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root/guests/channel-test"
target="${CARGO_TARGET_DIR:-$root/guests/channel-test/target}"
CARGO_TARGET_DIR="$target" cargo build --release --target wasm32-unknown-unknown --offline
mkdir -p "$root/tests/fixtures/channels"
wasm-tools component new "$target/wasm32-unknown-unknown/release/vq_guest_channel_test.wasm" \
  -o "$root/tests/fixtures/channels/channel-test.wasm"
wasm-tools validate --features all "$root/tests/fixtures/channels/channel-test.wasm"
