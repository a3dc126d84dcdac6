#!/usr/bin/env bash
# Installs every build and test dependency from Debian 12 packages. Idempotent: does nothing when all are present.
set -euo pipefail
PACKAGES=(
  libboost1.81-dev libboost-url1.81-dev nlohmann-json3-dev libsqlite3-dev libspdlog-dev libfmt-dev
  libcli11-dev libcurl4-openssl-dev libssl-dev zlib1g-dev libzstd-dev libre2-dev libhowardhinnant-date-dev
  libicu-dev googletest libgtest-dev libgmock-dev libbenchmark-dev ninja-build ccache cmake g++ make
  mold  # links the large sanitised test executables several times faster than GNU ld
)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
