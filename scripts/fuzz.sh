#!/usr/bin/env bash
# Runs the fuzz targets of tests/fuzz under clang's libFuzzer, each for a
# number of minutes, starting from its committed seeds.
#
#   scripts/fuzz.sh [-m minutes] [-j parallel] [target ...]
#
#   -m  minutes per target (default 5)
#   -j  targets run at once (default 2)
#   target names as in tests/fuzz/CMakeLists.txt (default: all)
#
# Targets without the guest window are built and run under AddressSanitizer
# and UBSan (build folder _build/fuzz-asan), the others under UBSan only
# (_build/fuzz-ubsan). Everything a run finds stays under
# ${TAVO_FUZZ_OUT:-_build/fuzz-out}/<target>/: corpus/ (the inputs that
# reached new code), crashes/ (crash-*, timeout-*, leak-*, oom-*: each
# replays with `_build/fuzz-*/tests/bin/fuzz_<target> <file>`; slow-unit-*
# are inputs that took more than 10 s, findings only when they are slow
# without the sanitizers too) and fuzz.log. A summary table closes the run;
# the exit status is 1 when a target found something.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
minutes=5
parallel=2
while getopts "m:j:" opt; do
  case $opt in
    m) minutes=$OPTARG ;;
    j) parallel=$OPTARG ;;
    *) echo "usage: $0 [-m minutes] [-j parallel] [target ...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))

# Every target and whether it needs the guest window, from the one list.
declare -A guest
all=()
while read -r name kind; do
  all+=("$name")
  guest[$name]=$([ "$kind" = GUEST ] && echo 1 || echo 0)
done < <(sed -n 's/^tavo_add_fuzz_target(\([a-z0-9_]*\)\( GUEST\)\{0,1\}.*/\1\2/p' "$root/tests/fuzz/CMakeLists.txt")
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all[@]}")
for t in "${targets[@]}"; do
  [ -n "${guest[$t]+x}" ] || { echo "fuzz: no target '$t' (targets: ${all[*]})" >&2; exit 2; }
done

prefix=$("$root/scripts/setup.sh")
out=${TAVO_FUZZ_OUT:-$root/_build/fuzz-out}
jobs=${TAVO_JOBS:-$(nproc)}

# Configures and builds one sanitizer's fuzz build with the targets given.
build() {
  local san=$1; shift
  local dir=$root/_build/fuzz-$san
  if [ ! -f "$dir/build.ninja" ]; then
    CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DTAVO_FUZZ=ON -DTAVO_SANITIZE="$san" -DTAVO_BUILD_BENCH=OFF -DTAVO_DEPS_PREFIX="$prefix" >/dev/null
  fi
  cmake --build "$dir" -j"$jobs" --target "$@"
}

asan_targets=() ubsan_targets=()
for t in "${targets[@]}"; do
  if [ "${guest[$t]}" = 1 ]; then ubsan_targets+=("fuzz_$t"); else asan_targets+=("fuzz_$t"); fi
done
[ ${#asan_targets[@]} -eq 0 ] || build asan "${asan_targets[@]}"
[ ${#ubsan_targets[@]} -eq 0 ] || build ubsan "${ubsan_targets[@]}"

# The environment of the CTest runs (tests/fuzz/CMakeLists.txt).
export SDL_VIDEO_DRIVER=offscreen SDL_AUDIO_DRIVER=dummy TOLVENAR_NO_AUDIO=1
export VK_DRIVER_FILES=/usr/share/vulkan/icd.d/lvp_icd.json VK_ICD_FILENAMES=/usr/share/vulkan/icd.d/lvp_icd.json
export TAVO_TEST_SOURCE_DIR=$root
export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$(mktemp -d)}
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

run_one() {
  local t=$1 san=asan
  [ "${guest[$t]}" = 1 ] && san=ubsan
  local bin=$root/_build/fuzz-$san/tests/bin/fuzz_$t dir=$out/$t
  mkdir -p "$dir/corpus" "$dir/crashes"
  # New inputs go to the first folder; the committed seeds are only read.
  "$bin" -max_total_time=$((minutes * 60)) -timeout=20 -rss_limit_mb=4096 -close_fd_mask=3 \
    -print_final_stats=1 -artifact_prefix="$dir/crashes/" "$dir/corpus" "$root/tests/fuzz/corpus/$t" \
    >"$dir/fuzz.log" 2>&1 || true
}

running=0
for t in "${targets[@]}"; do
  echo "fuzz: $t for $minutes min -> $out/$t"
  run_one "$t" &
  running=$((running + 1))
  if [ $running -ge "$parallel" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait || true

printf '\n%-16s %12s %8s %8s %8s %8s %8s\n' target executions cov ft corpus found slow
status=0
for t in "${targets[@]}"; do
  log=$out/$t/fuzz.log
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  last=$(grep -E '^#[0-9]+.*cov: ' "$log" | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  corpus=$(find "$out/$t/corpus" -type f | wc -l)
  found=$(find "$out/$t/crashes" -type f ! -name 'slow-unit-*' | wc -l)
  slow=$(find "$out/$t/crashes" -type f -name 'slow-unit-*' | wc -l)
  [ "$found" -eq 0 ] || status=1
  printf '%-16s %12s %8s %8s %8s %8s %8s\n' "$t" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$corpus" "$found" "$slow"
done
exit $status
