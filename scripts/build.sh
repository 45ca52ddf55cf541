#!/usr/bin/env bash
# Configures and builds one build tree: scripts/build.sh <dir> [cmake args...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
prefix=$("$root/scripts/setup.sh")
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S "$root" -B "$dir" -G Ninja -DTAVO_DEPS_PREFIX="$prefix" "$@" >/dev/null
else
  cmake "$dir" -DTAVO_DEPS_PREFIX="$prefix" "$@" >/dev/null
fi
cmake --build "$dir" ${TAVO_BUILD_TARGETS:+--target $TAVO_BUILD_TARGETS} -j"${TAVO_JOBS:-$(nproc)}"
