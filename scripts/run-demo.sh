#!/usr/bin/env bash
# Sets up, builds and runs the runtime on the bundled demo game.
# Headless where no display exists (SDL's offscreen video driver).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" >/dev/null
bdir="${TAVO_BUILD_DIR:-$root/_build/release}"
"$root/scripts/build.sh" "$bdir" -DCMAKE_BUILD_TYPE=Release -DTAVO_BUILD_TESTS=OFF -DTAVO_BUILD_BENCH=OFF
pkg="$bdir/package"
# The demo game's tour: the opening movie, then a moving scene, with the
# upscaler and the FPS overlay of the settings. Headless (SDL's offscreen
# driver) it plays 300 frames, opens the options menu at frame 240 and
# closes it at 270, and keeps three frames in the package folder:
# build/tour_movie.png, build/tour_scene.png and build/tour_menu.png.
# Another scenario keeps its fifth frame as build/window.png.
export TAVO_DEMO_SCENARIO="${TAVO_DEMO_SCENARIO:-tour}"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  export SDL_VIDEO_DRIVER="${SDL_VIDEO_DRIVER:-offscreen}"
  if [ "$TAVO_DEMO_SCENARIO" = tour ]; then
    export TAVO_SHOTS="${TAVO_SHOTS:-30:build/tour_movie.png,150:build/tour_scene.png,250:build/tour_menu.png}"
    export TOLVENAR_MENU_AT="${TOLVENAR_MENU_AT:-240}"
    export TOLVENAR_MENU_CLOSE_AT="${TOLVENAR_MENU_CLOSE_AT:-270}"
  else
    export TOLVENAR_WINDOW_SHOT="${TOLVENAR_WINDOW_SHOT:-5}"
  fi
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
