#!/usr/bin/env bash
# Sets up, builds and runs the runtime on the bundled demo game.
# Headless where no display exists (SDL's offscreen video driver).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" >/dev/null
bdir="${TAVO_BUILD_DIR:-$root/_build/release}"
"$root/scripts/build.sh" "$bdir" -DCMAKE_BUILD_TYPE=Release -DTAVO_BUILD_TESTS=OFF -DTAVO_BUILD_BENCH=OFF
pkg="$bdir/package"
# The demo game presents a picture through the post chain; headless, its
# fifth frame is kept as build/window.png in the package folder.
export TAVO_DEMO_SCENARIO="${TAVO_DEMO_SCENARIO:-post}"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  export SDL_VIDEO_DRIVER="${SDL_VIDEO_DRIVER:-offscreen}"
  export TOLVENAR_WINDOW_SHOT="${TOLVENAR_WINDOW_SHOT:-5}"
fi
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  export XDG_RUNTIME_DIR="$bdir/xdg-runtime"
  mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
fi
cd "$pkg"
if [ -d targets/exefs ]; then
  exec ./build/tavo targets "$@"
fi
exec ./build/tavo "$@"
