// main() of test binaries that need guest memory: the window is reserved
// here, before any test runs, the way the program's pre-main step does it.
#include <gtest/gtest.h>
#include <cstdio>

#include "runtime/core/plat/plat.h"

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    // Death tests fork; the threadsafe style re-executes the binary, which
    // reserves the window again in the fresh process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (!plat_reserve_guest(PLAT_GUEST_LOW, PLAT_GUEST_HIGH)) {
        std::fprintf(stderr, "test: the guest window [%llx, %llx) is taken\n",
                     (unsigned long long)PLAT_GUEST_LOW, (unsigned long long)PLAT_GUEST_HIGH);
        return 1;
    }
    return RUN_ALL_TESTS();
}
