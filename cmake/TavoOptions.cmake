# Warnings, sanitizers and the build-time identity of the game build.
option(TAVO_BUILD_TESTS "Build the test suite" ON)
option(TAVO_BUILD_BENCH "Build the benchmarks" ON)
set(TAVO_SANITIZE "" CACHE STRING "Sanitizer for the whole build: ubsan, tsan, or asan (asan: test binaries without the guest window only)")
set_property(CACHE TAVO_SANITIZE PROPERTY STRINGS "" ubsan tsan asan)

# Identity of the game build this runtime was made for. The demo game's
# library and its .id file are generated from the same values.
set(TAVO_BUILD_ID "5a1e0c0ffee0d0c5" CACHE STRING "16 hexadecimal digits naming the game build")
set(TAVO_PROGRAM_ID "0100a7a0d0e0c000" CACHE STRING "program id of the game")
if(NOT TAVO_BUILD_ID MATCHES "^[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]$")
  message(FATAL_ERROR "TAVO_BUILD_ID must be 16 lower-case hexadecimal digits")
endif()

add_library(tavo_warnings INTERFACE)
target_compile_options(tavo_warnings INTERFACE
  -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)

# Flags every project target gets. The runtime requires SSE4.2 and POPCNT at
# start-up, so the compiler may use them too. Frame pointers keep host
# backtraces usable from signal handlers.
add_library(tavo_flags INTERFACE)
target_compile_options(tavo_flags INTERFACE -msse4.2 -mpopcnt -fno-omit-frame-pointer)
target_link_libraries(tavo_flags INTERFACE tavo_warnings)

# LLVM's linker where the machine has it: it links the suite's two hundred
# programs about three times faster than the default one.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld TAVO_HAVE_LLD)
if(TAVO_HAVE_LLD)
  target_link_options(tavo_flags INTERFACE -fuse-ld=lld)
endif()

if(TAVO_SANITIZE)
  string(TOUPPER "${TAVO_SANITIZE}" _san)
  target_compile_definitions(tavo_flags INTERFACE TAVO_SANITIZE_${_san}=1)
  # Sanitizer reports need file and line only: line tables cut about a third
  # of the compile and link time of full debug information. Placed after the
  # build type's -g, so it is the level that holds.
  target_compile_options(tavo_flags INTERFACE -g1)
endif()
if(TAVO_SANITIZE STREQUAL "ubsan")
  target_compile_options(tavo_flags INTERFACE -fsanitize=undefined -fno-sanitize-recover=undefined)
  target_link_options(tavo_flags INTERFACE -fsanitize=undefined)
elseif(TAVO_SANITIZE STREQUAL "tsan")
  # Undefined behaviour is checked here too, so that a test in this build
  # needs no ubsan build of its own. Not the dynamic-type check: it probes
  # memory through a pipe whose descriptors the thread checker takes for
  # races on the files other threads open.
  target_compile_options(tavo_flags INTERFACE -fsanitize=thread,undefined -fno-sanitize=vptr
    -fno-sanitize-recover=undefined)
  target_link_options(tavo_flags INTERFACE -fsanitize=thread,undefined -fno-sanitize=vptr)
elseif(TAVO_SANITIZE STREQUAL "asan")
  # The guest window lies in ASan's shadow gap: only tests that never reserve
  # it are built in this mode (see tavo_add_test).
  target_compile_options(tavo_flags INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=undefined)
  target_link_options(tavo_flags INTERFACE -fsanitize=address,undefined)
elseif(NOT TAVO_SANITIZE STREQUAL "")
  message(FATAL_ERROR "unknown TAVO_SANITIZE value '${TAVO_SANITIZE}'")
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/tavo_build_config.h.in
               ${CMAKE_BINARY_DIR}/generated/tavo_build_config.h @ONLY)
add_library(tavo_config INTERFACE)
target_include_directories(tavo_config INTERFACE ${CMAKE_BINARY_DIR}/generated)
