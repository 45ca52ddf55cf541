// The executor's hooks on real guest memory: page-change answers from the
// platform's write watching (written, unchanged, two callers over one page
// list, two callers at once, a full list, GPU-written pages, ranges outside
// the heap window), the
// save-thumbnail ring the game fills, and the image-write watch.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime/core/plat/plat.h"
#include "runtime/nvn/vulkan/device/vk_transient.h"
#include "runtime/nvn/vulkan/draw/vk_gmem.h"
#include "runtime/nvn/vulkan/exec/vk_exec.h"
#include "runtime/nvn/vulkan/exec/vk_exec_hooks.h"

namespace {

constexpr uint64_t kHeap = 0x7240000000ull, kPage = 4096;
constexpr int kUndetermined = -1;

// Asked of the kernel directly (the features the watch needs, values of
// the kernel's headers).
bool kernel_watches()
{
    const int fd = (int)syscall(SYS_userfaultfd, O_CLOEXEC | 1 /* user mode only */);
    if (fd < 0) return false;
    uffdio_api api{};
    api.api = UFFD_API;
    api.features = (1 << 15) | (1 << 13);
    const bool ok = ioctl(fd, UFFDIO_API, &api) == 0;
    close(fd);
    return ok;
}

// Fresh heap pages per test, committed and seen once.
uint64_t heap_area(uint64_t pages)
{
    static uint64_t next = kHeap + 0x40000000ull;
    const uint64_t a = next;
    next += (pages + 16) * kPage;
    plat_commit(a, pages * kPage);
    return a;
}

struct answer {
    int changed;
    uint32_t cookie;
};
answer ask(uint64_t address, uint64_t size, uint32_t cookie)
{
    answer a{0, cookie};
    a.changed = vk_pages_changed(address, size, cookie, &a.cookie);
    return a;
}

class VkPagesChanged : public testing::Test {
protected:
    void SetUp() override
    {
        if (!kernel_watches()) GTEST_SKIP() << "no asynchronous userfaultfd write protection here";
        ASSERT_EQ(vk_page_tracking(), 1);
    }
};

}  // namespace

TEST_F(VkPagesChanged, WrittenUnchangedAndTwoCallers)
{
    const uint64_t a = heap_area(8);
    const answer first = ask(a, 8 * kPage, 0);
    EXPECT_NE(first.cookie, 0u);
    const answer quiet = ask(a, 8 * kPage, first.cookie);
    EXPECT_EQ(quiet.changed, 0) << "nothing written since the first look";
    EXPECT_GT(quiet.cookie, first.cookie) << "every answer takes a new generation";

    *(volatile uint32_t *)(a + 5 * kPage + 12) = 7;
    // A texture over pages 4..5 looks first; its query resets the watch.
    const answer tex = ask(a + 4 * kPage, 2 * kPage, quiet.cookie);
    EXPECT_EQ(tex.changed, 1);
    // A second user of page 5 still sees the change through the stamps.
    EXPECT_EQ(ask(a + 5 * kPage + 100, 10, quiet.cookie).changed, 1);
    EXPECT_EQ(ask(a + 4 * kPage, 2 * kPage, tex.cookie).changed, 0);
    EXPECT_EQ(ask(a, 4 * kPage, quiet.cookie).changed, 0) << "pages 0..3 were not written";
}

TEST_F(VkPagesChanged, FullListCountsEveryPageOfTheRange)
{
    constexpr uint64_t kPages = 5000;  // more than one list holds
    const uint64_t a = heap_area(kPages);
    const uint32_t seen = ask(a, kPages * kPage, 0).cookie;
    for (uint64_t p = 0; p < kPages; p++) *(volatile uint8_t *)(a + p * kPage) = 1;
    EXPECT_EQ(ask(a, kPages * kPage, seen).changed, 1);
    // The last page was past the list; its watch was reset with the range,
    // so only the stamp of the full answer can still tell.
    EXPECT_EQ(ask(a + (kPages - 1) * kPage, kPage, seen).changed, 1);
}

namespace {

// Two threads ask at once. Each one's query is answered with its own
// written page, and each waits until the other's answer is in too before
// it stamps: every caller must stamp from its own list.
std::atomic<int> g_listed{0};
std::atomic<uint64_t> g_written[2];
int64_t page_of_the_asker(uint64_t base, uint64_t size, uint64_t *list, int64_t max, uint64_t *gran)
{
    *gran = kPage;
    int64_t n = 0;
    for (uint64_t p : {g_written[0].load(), g_written[1].load()})
        if (p >= base && p - base < size && n < max) list[n++] = p;
    g_listed++;
    while (g_listed.load() < 2) std::this_thread::yield();
    return n;
}

}  // namespace

TEST_F(VkPagesChanged, CallersAtOnceEachSeeTheirOwnPages)
{
    const uint64_t a = heap_area(2), b = heap_area(2);
    const uint32_t seen_a = ask(a, 2 * kPage, 0).cookie, seen_b = ask(b, 2 * kPage, 0).cookie;
    g_written[0] = a + kPage;
    g_written[1] = b;
    g_listed = 0;
    vk_written_pages_source(page_of_the_asker);
    answer got[2];
    std::thread other([&] { got[1] = ask(b, 2 * kPage, seen_b); });
    got[0] = ask(a, 2 * kPage, seen_a);
    other.join();
    vk_written_pages_source(nullptr);
    EXPECT_EQ(got[0].changed, 1);
    EXPECT_EQ(got[1].changed, 1);
    EXPECT_NE(got[0].cookie, got[1].cookie) << "each answer its own generation";
    EXPECT_EQ(ask(a + kPage, kPage, seen_a).changed, 1) << "stamped";
    EXPECT_EQ(ask(b, kPage, seen_b).changed, 1) << "stamped";
}

TEST_F(VkPagesChanged, UndeterminedAnswers)
{
    const uint64_t a = heap_area(4);
    const uint32_t seen = ask(a, 4 * kPage, 0).cookie;
    // The GPU writes what no write watch sees.
    vk_gpu_writes_mark(a + kPage - kHeap, a + 2 * kPage - kHeap);
    EXPECT_EQ(ask(a + kPage, 10, seen).changed, kUndetermined);
    EXPECT_EQ(ask(a + 2 * kPage, kPage, seen).changed, 0) << "the next page is the guest's alone";
    const struct {
        uint64_t address, size;
    } cases[] = {
        {a, 0},
        {kHeap - kPage, 2 * kPage},
        {kHeap + VK_GMEM_WINDOW - kPage, 2 * kPage},
        {kHeap + VK_GMEM_WINDOW, 1},
        {a, UINT64_MAX - kPage},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ask(c.address, c.size, seen).changed, kUndetermined) << std::hex << c.address << "+" << c.size;
}

TEST(VkThumbRing, RegistersWholeImagesInsideTheHeapWindow)
{
    const uint64_t a = heap_area(43);
    std::vector<uint8_t> img(VK_THUMB_BYTES);
    for (size_t i = 0; i < img.size(); i++) img[i] = (uint8_t)(i * 13 + 1);
    std::memcpy((void *)a, img.data(), img.size());
    const uint64_t h = vk_byte_hash(img.data(), img.size());
    const uint32_t before = vk_thumb_registrations();

    tavo_thumb_loaded(a, VK_THUMB_BYTES - 1);
    // Inside the guest window but reaching past the heap window's end.
    tavo_thumb_loaded(VK_THUMB_HEAP_END - 1000, VK_THUMB_BYTES);
    EXPECT_EQ(vk_thumb_registrations(), before) << "refused sizes and ranges register nothing";
    EXPECT_FALSE(vk_thumb_registered(a, h));

    tavo_thumb_loaded(a, VK_THUMB_BYTES);
    EXPECT_TRUE(vk_thumb_registered(a, h));
    EXPECT_FALSE(vk_thumb_registered(a, h ^ 1));
    // 32 later registrations of other images leave the first one out.
    const uint64_t b = a + 43 * kPage - VK_THUMB_BYTES;
    for (int i = 0; i < VK_THUMB_RING - 1; i++) tavo_thumb_loaded(b, VK_THUMB_BYTES);
    EXPECT_TRUE(vk_thumb_registered(a, h)) << "the 32nd registration keeps the first";
    tavo_thumb_loaded(b, VK_THUMB_BYTES);
    EXPECT_FALSE(vk_thumb_registered(a, h)) << "the 33rd replaces it";
    EXPECT_EQ(vk_thumb_registrations(), before + 1 + VK_THUMB_RING);
}

TEST(VkImageWatch, ReportsTheWatchedImageOnDebugFramesOnly)
{
    const VkImage watched = (VkImage)(uintptr_t)0x1234, other = (VkImage)(uintptr_t)0x5678;
    vk_watch_image_set(watched);
    const struct {
        uint8_t debug;
        VkImage image;
        bool printed;
    } cases[] = {{1, watched, true}, {0, watched, false}, {1, other, false}};
    for (const auto &c : cases) {
        g_debug_frame = c.debug;
        testing::internal::CaptureStderr();
        vk_watch(c.image, "exec:3443 vkCmdCopyImage");
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("[watch] write to watched image at exec:3443 vkCmdCopyImage (pass ") == 0, c.printed)
            << err;
    }
    g_debug_frame = 0;
    vk_watch_image_set(VK_NULL_HANDLE);
}
