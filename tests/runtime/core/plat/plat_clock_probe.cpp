// Started by the clock tests.
//   plat_clock_probe <ms>: reads the clock for that many milliseconds and
//     reports whether it ever went backwards ("monotonic" or "went back").
//   plat_clock_probe recal: drives the three recalibrations of the
//     time-stamp counter (brought forward by the test hook) while reading
//     the clock against CLOCK_MONOTONIC, and reports how far the two moved
//     apart and whether the clock went backwards.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "runtime/core/plat/plat.h"
#include "runtime/core/plat/plat_clock.h"

namespace {

int64_t monotonic_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000ll + ts.tv_nsec;
}

// The clock minus CLOCK_MONOTONIC, read between two readings of the latter;
// a pair that was interrupted (preempted) in between is read again, since
// it cannot say where the reading lay.
int64_t offset_now(uint64_t *reading)
{
    for (;;) {
        int64_t a = monotonic_ns();
        *reading = plat_now_ns();
        int64_t b = monotonic_ns();
        if (b - a < 20000) return (int64_t)*reading - (a + (b - a) / 2);
    }
}

int recalibrations()
{
    uint64_t prev = plat_now_ns();
    if (plat_clock_mode() != 1) {
        std::printf("not the time-stamp counter\n");
        return 0;
    }
    const int64_t base = offset_now(&prev);
    int64_t worst = 0;
    bool back = false;
    for (int round = 0; round < 4; round++) {
        // Readings for 30 ms, then one that recalibrates.
        const int64_t until = monotonic_ns() + 30000000;
        while (monotonic_ns() < until) {
            uint64_t now;
            int64_t d = offset_now(&now) - base;
            if (d < 0) d = -d;
            if (d > worst) worst = d;
            if (now < prev) back = true;
            prev = now;
        }
        plat_clock_recalibrate_soon();
    }
    uint64_t last;
    int64_t d = offset_now(&last) - base;
    if (d < 0) d = -d;
    if (d > worst) worst = d;
    if (last < prev) back = true;
    std::printf("recalibrations %d, apart at most %lld ns, %s\n", plat_clock_recalibrations(), (long long)worst,
                back ? "went back" : "monotonic");
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && std::strcmp(argv[1], "recal") == 0) return recalibrations();
    uint64_t ms = argc > 1 ? strtoull(argv[1], nullptr, 10) : 1;
    uint64_t start = plat_now_ns(), prev = start;
    bool back = false;
    while (prev - start < ms * 1000000ull) {
        uint64_t now = plat_now_ns();
        if (now < prev) back = true;
        prev = now;
    }
    std::printf("%s\n", back ? "went back" : "monotonic");
    return 0;
}
