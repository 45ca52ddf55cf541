#!/usr/bin/env bash
# Installs everything the build and the tests need on a Debian 12 machine.
# Idempotent: a second run only checks stamps and returns quickly.
#
# Built dependencies (SDL3, Dear ImGui sources, the VMA header, the SMAA
# sources) live in a versioned prefix outside the clone so CI on the same
# machine reuses them:   ${TAVO_DEPS_ROOT:-/opt/tavo-deps}/<version stamp>
set -euo pipefail

SDL3_VERSION="3.2.10+ds-1"
IMGUI_VERSION="1.92.2b+ds-1"
DEPS_STAMP="v1-sdl3-3.2.10-imgui-1.92"
DEPS_ROOT="${TAVO_DEPS_ROOT:-/opt/tavo-deps}"
PREFIX="$DEPS_ROOT/$DEPS_STAMP"

log() { printf '[setup] %s\n' "$*" >&2; }

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

APT_PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libvulkan-dev vulkan-validationlayers vulkan-tools
  libshaderc-dev glslang-tools spirv-tools spirv-cross
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev
  # the demo's movie is made at build time, and the movie tests take ffmpeg
  # and ffprobe as their oracle
  ffmpeg
  libopus-dev zlib1g-dev libstb-dev liblz4-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth fonts-dejavu-core fonts-liberation2 libarchive-tools libvkd3d-dev
  clang lld llvm python3 astcenc libastcenc-dev
  # the time-zone files the time service tests read calendars from
  tzdata
  # elfutils' libdwfl: names of the program's own static functions in backtraces
  libdw-dev
  # the crash tests open the minidump with gdb
  gdb
  # the temporal tests compare with numpy's matrix inverse
  python3-numpy
  # what SDL3 needs for its X11, Wayland and audio back ends
  libx11-dev libxext-dev libxrandr-dev libxcursor-dev libxfixes-dev libxi-dev
  libxss-dev libxtst-dev libxkbcommon-dev libwayland-dev wayland-protocols
  libdecor-0-dev libdrm-dev libgbm-dev libegl-dev libgl-dev libudev-dev
  libdbus-1-dev libasound2-dev libpulse-dev libpipewire-0.3-dev
  libusb-1.0-0-dev dpkg-dev
)

# The archive's address comes from the machine's own apt sources, never from here.
archive_uri() {
  local uri=""
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    uri=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources)
  fi
  if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
    uri=$(awk '$1=="deb" && $0 !~ /security/ {for(i=2;i<=NF;i++) if ($i ~ /^[a-z]+:\/\//) {print $i; exit}}' /etc/apt/sources.list)
  fi
  [ -n "$uri" ] || { log "cannot find the Debian archive in the apt sources"; exit 1; }
  printf '%s\n' "$uri"
}

setup_apt_sources() {
  local uri list pin changed=0
  uri=$(archive_uri)
  list=/etc/apt/sources.list.d/tavo-extra.list
  pin=/etc/apt/preferences.d/tavo-trixie-pin
  local want
  want=$(printf 'deb %s bookworm-backports main\ndeb-src %s trixie main\ndeb-src %s sid main\ndeb %s trixie main\n' \
    "$uri" "$uri" "$uri" "$uri")
  if [ ! -f "$list" ] || [ "$(cat "$list")" != "$want" ]; then
    printf '%s\n' "$want" | $SUDO tee "$list" >/dev/null
    changed=1
  fi
  local wantpin
  wantpin=$(printf 'Package: *\nPin: release n=trixie\nPin-Priority: 1\n')
  if [ ! -f "$pin" ] || [ "$(cat "$pin")" != "$wantpin" ]; then
    printf '%s\n' "$wantpin" | $SUDO tee "$pin" >/dev/null
    changed=1
  fi
  if [ $changed = 1 ] || [ ! -f /var/lib/apt/lists/.tavo-updated ] ||
     [ -n "$(find /var/lib/apt/lists/.tavo-updated -mmin +1440 2>/dev/null)" ]; then
    log "apt-get update"
    $SUDO apt-get update -qq
    $SUDO touch /var/lib/apt/lists/.tavo-updated
  fi
}

install_packages() {
  local missing=()
  for p in "${APT_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    log "installing: ${missing[*]}"
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
  # lavapipe from backports: the bookworm build is too old for the renderer
  local mv
  mv=$(dpkg-query -W -f='${Version}' mesa-vulkan-drivers 2>/dev/null || true)
  case "$mv" in
    *bpo*) ;;
    *)
      log "installing mesa-vulkan-drivers from bookworm-backports"
      $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        -t bookworm-backports mesa-vulkan-drivers >/dev/null
      ;;
  esac
}

build_sdl3() {
  local stamp="$PREFIX/.sdl3-$SDL3_VERSION"
  [ -f "$stamp" ] && return 0
  log "building SDL3 $SDL3_VERSION into $PREFIX"
  local work; work=$(mktemp -d); chmod 755 "$work"
  ( cd "$work" && apt-get source -qq --download-only "libsdl3=$SDL3_VERSION" >/dev/null 2>&1 ) ||
    ( cd "$work" && apt-get source -qq --download-only libsdl3 )
  ( cd "$work" && dpkg-source -x --no-check ./*.dsc src >/dev/null )
  cmake -S "$work/src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$PREFIX" -DSDL_SHARED=ON -DSDL_STATIC=OFF -DSDL_TESTS=OFF \
    -DSDL_EXAMPLES=OFF -DSDL_INSTALL_TESTS=OFF -DSDL_DUMMYAUDIO=ON -DSDL_DISKAUDIO=ON \
    -DSDL_VIRTUAL_JOYSTICK=ON -DSDL_OFFSCREEN=ON -DSDL_VULKAN=ON -DSDL_RPATH=ON >/dev/null
  cmake --build "$work/build" -j"$(nproc)" >/dev/null
  cmake --install "$work/build" >/dev/null
  rm -rf "$work"
  touch "$stamp"
}

fetch_imgui() {
  local stamp="$PREFIX/.imgui"
  [ -f "$stamp" ] && return 0
  local work; work=$(mktemp -d); chmod 755 "$work"
  local got=""
  if ( cd "$work" && apt-get source -qq --download-only "imgui=$IMGUI_VERSION" >/dev/null 2>&1 ); then
    got="$IMGUI_VERSION"
  else
    ( cd "$work" && apt-get source -qq --download-only imgui >/dev/null )
    got=$(cd "$work" && ls ./*.dsc | head -1)
    log "imgui $IMGUI_VERSION is gone from the archive; using $got"
  fi
  ( cd "$work" && dpkg-source -x --no-check ./*.dsc src >/dev/null )
  rm -rf "$PREFIX/imgui"
  mkdir -p "$PREFIX/imgui"
  cp "$work"/src/*.cpp "$work"/src/*.h "$PREFIX/imgui/"
  mkdir -p "$PREFIX/imgui/backends"
  cp "$work"/src/backends/imgui_impl_sdl3.* "$work"/src/backends/imgui_impl_sdlrenderer3.* \
     "$work"/src/backends/imgui_impl_vulkan.* "$PREFIX/imgui/backends/"
  printf '%s\n' "$got" > "$PREFIX/imgui/VERSION"
  rm -rf "$work"
  touch "$stamp"
}

fetch_vma() {
  local stamp="$PREFIX/.vma"
  [ -f "$stamp" ] && return 0
  local work; work=$(mktemp -d); chmod 755 "$work"
  ( cd "$work" && apt-get download -qq -t trixie libvulkan-memory-allocator-dev >/dev/null )
  dpkg-deb -x "$work"/libvulkan-memory-allocator-dev_*.deb "$work/x"
  mkdir -p "$PREFIX/include"
  cp -r "$work"/x/usr/include/* "$PREFIX/include/"
  rm -rf "$work"
  touch "$stamp"
}

fetch_smaa() {
  local stamp="$PREFIX/.smaa"
  [ -f "$stamp" ] && return 0
  local work; work=$(mktemp -d); chmod 755 "$work"
  ( cd "$work" && apt-get source -qq --download-only vkbasalt >/dev/null )
  mkdir -p "$PREFIX/smaa"
  cp "$work"/*.orig.tar.* "$PREFIX/smaa/" 2>/dev/null || cp "$work"/*.tar.* "$PREFIX/smaa/"
  rm -rf "$work"
  touch "$stamp"
}

main() {
  if [ -f "$PREFIX/.complete" ] && [ -z "${TAVO_SETUP_FORCE:-}" ]; then
    # Fast path: only check that the packages are still there.
    install_packages
    printf '%s\n' "$PREFIX"
    return 0
  fi
  setup_apt_sources
  install_packages
  $SUDO mkdir -p "$PREFIX"
  build_sdl3
  fetch_imgui
  fetch_vma
  fetch_smaa
  touch "$PREFIX/.complete"
  printf '%s\n' "$PREFIX"
}

main "$@"
