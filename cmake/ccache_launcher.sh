#!/bin/sh
# Compiler launcher: ccache, told that sources use precompiled headers. Without these two sloppiness
# items ccache never caches the precompiled header and then misses every source that includes it.
# Usage: ccache_launcher.sh <ccache> <compiler> <args...>
CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:+$CCACHE_SLOPPINESS,}pch_defines,time_macros"
export CCACHE_SLOPPINESS
exec "$@"
