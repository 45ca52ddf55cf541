/* LD_PRELOAD shim for tests: takes the guest window's first page before the
 * program's own start-up runs, the way another mapping would. */
#include <stdio.h>
#include <sys/mman.h>

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

__attribute__((constructor(101))) static void take_window(void)
{
    void *want = (void *)0x7000000000ull;
    void *got = mmap(want, 65536, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (got != want) fprintf(stderr, "window_taker: could not take the window\n");
}
