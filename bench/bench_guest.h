#pragma once
// Benchmarks that need guest memory reserve the window on first use.
#include <cstdio>
#include <cstdlib>

#include "runtime/core/plat/plat.h"

inline void bench_reserve_guest()
{
    static bool done = [] {
        if (!plat_reserve_guest(PLAT_GUEST_LOW, PLAT_GUEST_HIGH)) {
            std::fprintf(stderr, "bench: the guest window is taken\n");
            std::exit(1);
        }
        return true;
    }();
    (void)done;
}
