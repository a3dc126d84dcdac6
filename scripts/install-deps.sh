#!/usr/bin/env bash
# Installs every build and test dependency from Debian 12 packages. Idempotent: does nothing when all are present.
set -euo pipefail
PACKAGES=(
  libboost1.81-dev libboost-url1.81-dev nlohmann-json3-dev libsqlite3-dev libspdlog-dev libfmt-dev
  libcli11-dev libcurl4-openssl-dev libssl-dev zlib1g-dev libzstd-dev libre2-dev libhowardhinnant-date-dev
  libicu-dev libnghttp2-dev lsof bubblewrap googletest libgtest-dev libgmock-dev libbenchmark-dev ninja-build ccache cmake g++ make
  libvips-dev  # image decoding, resizing and JPEG encoding of images sent to models
  libjpeg62-turbo-dev  # the fast path for JPEG photos sent to models (DCT-scaled decode, encode)
  mold  # links the large sanitised test executables several times faster than GNU ld
  curl  # the HTTP/2 black-box tests talk to the daemon with `curl --http2-prior-knowledge`
)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -ne 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The WebAssembly plugin host (rust/plugin_host) is built with cargo, Rust 1.95 or newer.
CARGO_MIN=1.95
CARGO="$(command -v cargo || true)"
if [ -z "$CARGO" ] && [ -x "${HOME}/.cargo/bin/cargo" ]; then CARGO="${HOME}/.cargo/bin/cargo"; fi
if [ -z "$CARGO" ]; then
  echo "error: cargo (Rust ${CARGO_MIN} or newer) is required to build the plugin runtime; install it with rustup (https://rustup.rs)" >&2
  exit 1
fi
cargo_version="$("$CARGO" --version | awk '{print $2}')"
if [ "$(printf '%s\n%s\n' "$CARGO_MIN" "$cargo_version" | sort -V | head -n1)" != "$CARGO_MIN" ]; then
  echo "error: cargo ${cargo_version} is too old; the plugin runtime needs Rust ${CARGO_MIN} or newer (rustup update)" >&2
  exit 1
fi
# Every crate the plugin host needs, exactly as Cargo.lock pins them; later builds work offline.
"$CARGO" fetch --locked --quiet --manifest-path "$(dirname "$0")/../rust/plugin_host/Cargo.toml"
