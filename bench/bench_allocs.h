#pragma once
/* Heap allocations counted by this program's own malloc family (every
 * library in the process allocates through it), on every thread, between
 * a start and a stop. Sanitizer builds keep their own allocator: there the
 * count reads 0 and BENCH_COUNTS_ALLOCS is 0. */
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BENCH_COUNTS_ALLOCS 0
#else
#define BENCH_COUNTS_ALLOCS 1
#endif

void bench_allocs_start();
uint64_t bench_allocs_stop();
