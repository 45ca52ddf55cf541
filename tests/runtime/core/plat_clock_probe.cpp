// Reads the clock for the given number of milliseconds and reports whether it
// ever went backwards ("monotonic" or "went back" on standard output).
#include <cstdio>
#include <cstdlib>

#include "runtime/core/plat.h"

int main(int argc, char **argv)
{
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
