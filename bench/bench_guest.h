#pragma once
// Benchmarks that need guest memory reserve the window on first use.
#include <cstdio>
#include <cstdlib>

#include "runtime/core/dispatch/guest_cpu.h"
#include "runtime/core/kernel/svc.h"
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

// Supervisor call n with x0 to x4 set; returns x0.
inline uint64_t bench_svc(guest_cpu *cpu, uint32_t n, uint64_t a0, uint64_t a1 = 0, uint64_t a2 = 0, uint64_t a3 = 0,
                          uint64_t a4 = 0)
{
    cpu->x[0] = a0;
    cpu->x[1] = a1;
    cpu->x[2] = a2;
    cpu->x[3] = a3;
    cpu->x[4] = a4;
    rt_svc(cpu, n, 0);
    return cpu->x[0];
}
