// The live-host-object table: an object is live as the kind it was listed
// as and only until it is taken off; null, foreign and stale addresses are
// not; the table keeps every listed object through growth and through
// churn that leaves tombstones; and lookups on other threads, taken while
// objects come and go, never miss a listed object (the table is read with
// no lock while its writer rebuilds it).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "runtime/nvn/nvn_host.h"

namespace {

// Addresses standing for host objects: the table never reads through them.
uint64_t fake(uint64_t i) { return 0x100000000000ull + 0x40 * i; }
const void *ptr(uint64_t a) { return reinterpret_cast<const void *>(a); }

TEST(NvnHost, LiveAsItsKindUntilRemoved)
{
    const uint64_t tex = fake(1), sync = fake(2);
    nvn_host_add(NVN_HOST_TEXTURE, ptr(tex));
    nvn_host_add(NVN_HOST_SYNC, ptr(sync));
    struct row {
        uint32_t kind;
        uint64_t address;
        int live;
    } rows[] = {
        {NVN_HOST_TEXTURE, tex, 1},      {NVN_HOST_SYNC, sync, 1},
        {NVN_HOST_PROGRAM, tex, 0},      // the wrong kind
        {NVN_HOST_TEXTURE, tex + 8, 0},  // inside the object, not it
        {NVN_HOST_TEXTURE, fake(3), 0},  // never listed
        {NVN_HOST_TEXTURE, 0, 0},        {NVN_HOST_TEXTURE, ~0ull, 0},
        {NVN_HOST_TEXTURE, tex | (1ull << 60), 0},  // the same low bits, above user space
        {0, tex, 0},                     {NVN_HOST_KINDS, tex, 0},
    };
    for (const row &r : rows) EXPECT_EQ(nvn_host_live(r.kind, r.address), r.live) << r.kind << " " << r.address;

    nvn_host_remove(NVN_HOST_TEXTURE, ptr(tex));
    EXPECT_EQ(nvn_host_live(NVN_HOST_TEXTURE, tex), 0) << "stale once removed";
    EXPECT_EQ(nvn_host_live(NVN_HOST_SYNC, sync), 1);
    nvn_host_remove(NVN_HOST_PROGRAM, ptr(sync));  // not listed as that kind: nothing happens
    EXPECT_EQ(nvn_host_live(NVN_HOST_SYNC, sync), 1);
    nvn_host_remove(NVN_HOST_SYNC, ptr(sync));
    EXPECT_EQ(nvn_host_live(NVN_HOST_SYNC, sync), 0);
    EXPECT_STREQ(nvn_host_kind_name(NVN_HOST_TEXTURE), "texture");
}

TEST(NvnHost, GrowthAndChurnKeepEveryListedObject)
{
    // Enough objects for several rebuilds; then the second half is replaced
    // ten times by fresh addresses (tombstones left behind) and once by the
    // same addresses (the heap hands freed ones out again).
    constexpr uint64_t n = 20000, half = n / 2;
    auto live_range = [](uint64_t first, uint64_t count) {
        uint64_t k = 0;
        for (uint64_t i = 0; i < count; i++) k += nvn_host_live(NVN_HOST_SAMPLER, fake(first + i));
        return k;
    };
    for (uint64_t i = 0; i < n; i++) nvn_host_add(NVN_HOST_SAMPLER, ptr(fake(1000 + i)));
    EXPECT_EQ(live_range(1000, n), n);
    uint64_t replaced = 1000 + half;
    for (uint64_t round = 0; round < 10; round++) {
        const uint64_t fresh = 1000 + n * (round + 1);
        for (uint64_t i = 0; i < half; i++) {
            nvn_host_remove(NVN_HOST_SAMPLER, ptr(fake(replaced + i)));
            nvn_host_add(NVN_HOST_SAMPLER, ptr(fake(fresh + i)));
        }
        EXPECT_EQ(live_range(replaced, half), 0u) << round;
        replaced = fresh;
    }
    for (uint64_t i = 0; i < half; i++) {
        nvn_host_remove(NVN_HOST_SAMPLER, ptr(fake(replaced + i)));
        nvn_host_add(NVN_HOST_SAMPLER, ptr(fake(replaced + i)));
    }
    EXPECT_EQ(live_range(1000, half), half) << "the first half throughout";
    EXPECT_EQ(live_range(replaced, half), half) << "the last replacement, re-listed at its own addresses";
    for (uint64_t i = 0; i < half; i++) {
        nvn_host_remove(NVN_HOST_SAMPLER, ptr(fake(1000 + i)));
        nvn_host_remove(NVN_HOST_SAMPLER, ptr(fake(replaced + i)));
    }
    EXPECT_EQ(live_range(1000, n * 11), 0u);
}

TEST(NvnHost, LookupsOnOtherThreadsDuringChurn)
{
    constexpr uint64_t stable = 512, churn = 4096;
    for (uint64_t i = 0; i < stable; i++) nvn_host_add(NVN_HOST_WINDOW, ptr(fake(50000 + i)));
    std::atomic<bool> done{false};
    std::atomic<uint64_t> misses{0}, found_foreign{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; r++)
        readers.emplace_back([&] {
            while (!done.load()) {
                for (uint64_t i = 0; i < stable; i++) {
                    if (!nvn_host_live(NVN_HOST_WINDOW, fake(50000 + i))) misses++;
                    if (nvn_host_live(NVN_HOST_WINDOW, fake(90000 + i))) found_foreign++;
                }
            }
        });
    // The writer grows the table past several sizes, then churns it with
    // fresh addresses: the tombstones they leave make it rebuild in place
    // over and over under the readers.
    for (int round = 0; round < 8; round++) {
        for (uint64_t i = 0; i < churn * (round + 1); i++) nvn_host_add(NVN_HOST_SAMPLER, ptr(fake(200000 + i)));
        for (uint64_t i = 0; i < churn * (round + 1); i++) nvn_host_remove(NVN_HOST_SAMPLER, ptr(fake(200000 + i)));
    }
    for (uint64_t round = 0; round < 200; round++)
        for (uint64_t i = 0; i < churn; i++) {
            const uint64_t a = fake(400000 + round * churn + i);
            nvn_host_add(NVN_HOST_SAMPLER, ptr(a));
            nvn_host_remove(NVN_HOST_SAMPLER, ptr(a));
        }
    done = true;
    for (std::thread &t : readers) t.join();
    EXPECT_EQ(misses.load(), 0u);
    EXPECT_EQ(found_foreign.load(), 0u);
    for (uint64_t i = 0; i < stable; i++) nvn_host_remove(NVN_HOST_WINDOW, ptr(fake(50000 + i)));
}

}  // namespace
