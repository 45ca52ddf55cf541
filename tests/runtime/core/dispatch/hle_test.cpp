// The part of the HLE registry the loader binds through: the `.hle` rows
// gathered by the linker, the lookup with TOLVENAR_HLE_SKIP, and the stub table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/core/dispatch/hle.h"

namespace {

// These empty functions are told apart by address when the gathered rows are checked.
void impl_a(guest_cpu *) {}
void impl_b(guest_cpu *) {}
// Each macro places one row in the linker-gathered `.hle` section.
TAVO_HLE_ROW("hle_test_fn_a", impl_a);
TAVO_HLE_ROW("hle_test_fn_b", impl_b);

TEST(HleRows, TheLinkerGathersEveryRow)
{
    int found = 0, empty = 0;
    for (const hle_row *r = hle_rows_begin(); r < hle_rows_end(); r++) {
        // A row without a name must also have no function, and at least one such row exists.
        if (!r->name) {
            EXPECT_EQ(r->fn, nullptr);
            empty++;
            continue;
        }
        if (std::string(r->name) == "hle_test_fn_a") found += r->fn == &impl_a;
        if (std::string(r->name) == "hle_test_fn_b") found += r->fn == &impl_b;
    }
    EXPECT_EQ(found, 2);
    EXPECT_GE(empty, 1);
    EXPECT_EQ(hle_lookup_impl("hle_test_fn_a"), &impl_a);
    // Lookup matches whole names, so a prefix finds nothing. A null name gives null.
    EXPECT_EQ(hle_lookup_impl("hle_test_fn_"), nullptr);
    EXPECT_EQ(hle_lookup_impl(nullptr), nullptr);
    // hle_test_fn_b ends in the skip text and is hidden; hle_test_fn_a does not and is still
    // found.
    setenv("TOLVENAR_HLE_SKIP", "fn_b", 1);
    EXPECT_EQ(hle_lookup_impl("hle_test_fn_a"), &impl_a);
    EXPECT_EQ(hle_lookup_impl("hle_test_fn_b"), nullptr);
    unsetenv("TOLVENAR_HLE_SKIP");
}

TEST(HleStubs, ANameKeepsItsFirstStubAndFunction)
{
    const uint64_t a = hle_register("hle_test_stub_x", impl_a);
    const uint64_t b = hle_register("hle_test_stub_y", nullptr);
    // Stubs are handed out at consecutive HLE_STUB_SIZE steps.
    EXPECT_EQ(b, a + HLE_STUB_SIZE);
    // Registering a name again returns its first stub and keeps its first function, so y keeps its
    // null function.
    EXPECT_EQ(hle_register("hle_test_stub_x", impl_b), a);
    EXPECT_EQ(hle_register("hle_test_stub_y", impl_b), b);
    // Converts the stub address back to its index in the stub table.
    const uint32_t ia = (uint32_t)((a - HLE_STUB_BASE) / HLE_STUB_SIZE);
    EXPECT_STREQ(hle_stub_name(ia), "hle_test_stub_x");
    EXPECT_EQ(hle_stub_fn(ia), &impl_a);
    EXPECT_EQ(hle_stub_fn(ia + 1), nullptr);
    // An index at the stub count is past the end and has no name.
    EXPECT_EQ(hle_stub_name(hle_stub_count()), nullptr);
    // The name is copied: the caller's buffer may go away.
    std::string temp = "hle_test_stub_z";
    const uint64_t z = hle_register(temp.c_str(), nullptr);
    temp[0] = 'X';
    EXPECT_STREQ(hle_stub_name((uint32_t)((z - HLE_STUB_BASE) / HLE_STUB_SIZE)), "hle_test_stub_z");
}

TEST(HleStubs, ConcurrentRegistrationGivesOneStubPerName)
{
    const uint32_t before = hle_stub_count();
    std::vector<std::thread> threads;
    std::vector<std::vector<uint64_t>> got(4);
    for (int t = 0; t < 4; t++)
        threads.emplace_back([t, &got] {
            // Four threads register the same 200 names in the same order. They must all get the
            // same addresses, 200 distinct ones, and the count must grow by exactly 200.
            for (int i = 0; i < 200; i++)
                got[(size_t)t].push_back(hle_register(("hle_test_shared_" + std::to_string(i)).c_str(), nullptr));
        });
    for (auto &th : threads) th.join();
    for (int t = 1; t < 4; t++) EXPECT_EQ(got[(size_t)t], got[0]);
    EXPECT_EQ(std::set<uint64_t>(got[0].begin(), got[0].end()).size(), 200u);
    EXPECT_EQ(hle_stub_count(), before + 200);
}

TEST(HleStubsDeath, AFullTableIsFatal)
{
    // The fast style runs the statement in a forked child, so filling the table leaves the
    // parent's table untouched.
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_DEATH(
        {
            for (uint32_t i = 0; hle_stub_count() < HLE_STUB_MAX; i++)
                hle_register(("hle_test_fill_" + std::to_string(i)).c_str(), nullptr);
            hle_register("hle_test_fill_one_more", nullptr);
        },
        "FATAL: too many HLE stubs\n");
}

} // namespace
