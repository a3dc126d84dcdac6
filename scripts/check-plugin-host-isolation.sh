#!/usr/bin/env bash
# Checks that a build tree links only the plugin host its own sources produced, while another
# checkout builds at the same time over the same cargo target folder.
#
# Two git worktrees in a temporary folder, each at its own commit on top of BASE (default HEAD):
# the commit of each adds an exported function (velquined_isolation_a, velquined_isolation_b)
# to the plugin host, so the two libraries tell themselves apart by symbol. Both trees are
# configured and build only the plugin host target, at the same time; then the library each tree's
# link lines name must carry its own function and not the other's.
#
# The cargo folder is a private one, VQ_CHECK_CARGO_TARGET_DIR (default
# ~/.cache/velquined-cargo-target-check), seeded from the shared one the first time so that the
# dependencies are not built again: a marked library never lands where other builds take theirs.
#
# Usage: scripts/check-plugin-host-isolation.sh [BASE]
set -euo pipefail

repo="$(git -C "$(dirname "$0")/.." rev-parse --show-toplevel)"
base="$(git -C "$repo" rev-parse --verify "${1:-HEAD}^{commit}")"
shared="${CARGO_TARGET_DIR:-${HOME}/.cache/velquined-cargo-target}"
target="${VQ_CHECK_CARGO_TARGET_DIR:-${HOME}/.cache/velquined-cargo-target-check}"
checkouts=(a b)

work="$(mktemp -d "${TMPDIR:-/tmp}/plugin-host-isolation.XXXXXX")"
cleanup() {
  for x in "${checkouts[@]}"; do
    [ ! -d "$work/$x" ] || git -C "$repo" worktree remove --force "$work/$x" 2>/dev/null || true
  done
  git -C "$repo" worktree prune || true
  rm -rf "$work"
}
trap cleanup EXIT

if [ ! -d "$target" ] && [ -d "$shared/release" ]; then
  echo "seeding $target from $shared"
  mkdir -p "$target"
  cp -a "$shared/release" "$target/"
fi

for x in "${checkouts[@]}"; do
  git -C "$repo" worktree add --quiet --detach "$work/$x" "$base"
  printf '\n#[no_mangle]\npub extern "C" fn velquined_isolation_%s() {}\n' "$x" >>"$work/$x/rust/plugin_host/src/lib.rs"
  git -C "$work/$x" -c user.name=check -c user.email=check@localhost commit --quiet -am "plugin host marker $x"
  cmake -S "$work/$x" -B "$work/$x/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVQ_BUILD_TESTS=OFF \
    -DVQ_BUILD_BENCH=OFF "-DVQ_CARGO_TARGET_DIR=$target" >"$work/$x.configure.log" 2>&1 ||
    { cat "$work/$x.configure.log"; exit 1; }
done

echo "building the plugin host of both checkouts at once"
pids=()
for x in "${checkouts[@]}"; do
  cmake --build "$work/$x/build" --target velquine_plugin_host_build >"$work/$x.build.log" 2>&1 &
  pids+=($!)
done
for i in "${!checkouts[@]}"; do
  wait "${pids[$i]}" || { cat "$work/${checkouts[$i]}.build.log"; exit 1; }
done

failed=0
for x in "${checkouts[@]}"; do
  build="$work/$x/build"
  # The library named by the tree's link lines (relative paths are the build tree's).
  mapfile -t libs < <(grep '^ *LINK_LIBRARIES = ' "$build/build.ninja" | grep -o '[^ ]*libvelquine_plugin_host\.a' | sort -u)
  if [ "${#libs[@]}" -ne 1 ]; then
    echo "FAIL $x: link lines name ${#libs[@]} plugin host libraries: ${libs[*]}"
    failed=1
    continue
  fi
  lib="${libs[0]}"
  [[ "$lib" = /* ]] || lib="$build/$lib"
  symbols="$(nm -g --defined-only "$lib" 2>/dev/null | grep -o 'velquined_isolation_[a-z]*' | sort -u | tr '\n' ' ')"
  if [ "$symbols" = "velquined_isolation_$x " ]; then
    echo "ok   $x links $lib (velquined_isolation_$x only)"
  else
    echo "FAIL $x links $lib, whose markers are: ${symbols:-none}"
    failed=1
  fi
done
exit "$failed"
