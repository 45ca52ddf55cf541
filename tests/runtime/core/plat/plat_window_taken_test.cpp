// Run with the window-taking shim preloaded: the reservation fails cleanly
// and installs nothing.
#include <gtest/gtest.h>

#include <csignal>

#include "runtime/core/plat/plat.h"

TEST(PlatWindowTaken, ReservationFailsAndInstallsNothing)
{
    struct sigaction before, after;
    ASSERT_EQ(sigaction(SIGSEGV, nullptr, &before), 0);
    EXPECT_FALSE(plat_reserve_guest(PLAT_GUEST_LOW, PLAT_GUEST_HIGH));
    ASSERT_EQ(sigaction(SIGSEGV, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
    EXPECT_EQ(plat_guest_low(), 0u);
    EXPECT_FALSE(plat_guest_contains(PLAT_GUEST_LOW + 65536, 1));
    // The shim's page is still its own.
    EXPECT_EQ(*(volatile char *)PLAT_GUEST_LOW, 0);
}
