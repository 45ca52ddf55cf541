#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite: every test in the main build,
# then the tests labelled for a sanitizer in a build with that sanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" >/dev/null
jobs="${TAVO_JOBS:-$(nproc)}"
base="${TAVO_BUILD_DIR:-$root/_build}"

# An internal header serves its own folder only.
(cd "$root" && { grep -rnsE '^#include "[^"]*_internal\.h"' runtime shared launcher fsr4_upscaler tools || true; } | awk -F'"' '{ f = $1; sub(/\/[^\/]*$/, "", f); h = $2; sub(/\/[^\/]*$/, "", h); if (f != h) { print "internal header of another folder: " $0; bad = 1 } } END { exit bad }')

# The core includes nothing of the components above it but its declared
# seams: settings (the graphics patches and menu it publishes to, the key
# bindings it stores), the present count the supervisor calls read, the
# render worker's state in the stall report, and the run modes and window
# loop that main hands over to.
core_seams='
runtime/core/settings.cpp runtime/game/graphics_patches.h
runtime/core/settings.cpp runtime/game/options_menu.h
runtime/core/settings.cpp runtime/services/bind.h
runtime/core/kernel/svc.cpp runtime/nvn/vulkan/device/vk_frames.h
runtime/core/diag/diag_watchdog.cpp runtime/nvn/vulkan/frame/vk_render_worker.h
runtime/core/main.cpp runtime/nvn/vulkan/pipelines/vk_shaders.h
runtime/core/main.cpp runtime/nvn/vulkan/frame/vk_window.h
'
(cd "$root" && { grep -rnsE '^#include "runtime/(nvn|services|game)/' runtime/core || true; } |
  awk -F'"' -v seams="$core_seams" 'BEGIN { n = split(seams, l, "\n"); for (i = 1; i <= n; i++) ok[l[i]] = 1 }
    { f = $1; sub(/:.*/, "", f); if (!((f " " $2) in ok)) { print "the core includes a higher component: " $0; bad = 1 } }
    END { exit bad }')

# The render layer's folders are layers, lowest first: a unit or header of a
# folder includes headers of its own folder and of lower ones, nothing
# above. Where a folder calls up (the submission timeline into the
# executor, the pipelines and texture records into the executor, sampler
# creation into the temporal upscaler), it declares the call in its own
# vk_calls_up.h and the folder above defines it. Every source of the layer
# lies in one of the folders; runtime/nvn above it includes any of them.
vk_layers='device pipelines textures temporal exec draw frame'
(cd "$root" && { grep -rnsE '^#include "runtime/nvn/vulkan/' runtime/nvn/vulkan || true; } |
  awk -F'"' -v layers="$vk_layers" '
    BEGIN { n = split(layers, l, " "); for (i = 1; i <= n; i++) rank[l[i]] = i }
    { f = $1; sub(/:.*/, "", f); split(f, a, "/"); split($2, b, "/")
      if (!(a[4] in rank) || a[5] == "") { print "a source outside the render layer'"'"'s folders: " $0; bad = 1; next }
      if (!(b[4] in rank) || b[5] == "") { print "a header outside the render layer'"'"'s folders: " $0; bad = 1; next }
      if (rank[b[4]] <= rank[a[4]]) next
      print "a lower layer includes a higher one: " $0; bad = 1 }
    END { exit bad }')

"$root/scripts/build.sh" "$base/test" -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir "$base/test" --output-on-failure -j"$jobs" "$@"

# The tsan and asan builds check undefined behaviour too: the ubsan build
# runs only the ubsan tests that neither of them runs.
for san in ubsan tsan asan; do
  select=(-L "^$san\$")
  [ "$san" = ubsan ] && select+=(-LE '^(tsan|asan)$')
  sdir="$base/$san"
  if [ ! -f "$sdir/build.ninja" ]; then
    cmake -S "$root" -B "$sdir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DTAVO_SANITIZE="$san" -DTAVO_BUILD_BENCH=OFF \
      -DTAVO_DEPS_PREFIX="$("$root/scripts/setup.sh")" >/dev/null
  else
    cmake "$sdir" >/dev/null
  fi
  targets=$(ctest --test-dir "$sdir" -N "${select[@]}" | sed -n 's/^ *Test *#[0-9]*: *//p')
  [ -n "$targets" ] || continue
  echo "== $san build: $targets"
  # shellcheck disable=SC2086
  cmake --build "$sdir" -j"$jobs" --target $targets
  ctest --test-dir "$sdir" --output-on-failure -j"$jobs" "${select[@]}"
done
