// Write watching of the guest window on a kernel that has asynchronous
// userfaultfd write protection: the exact pages written since the last
// query, the reset a query makes, a full list resetting the whole range, a
// decommitted block reading as written once, and commits, first touches,
// protection changes and system calls into guest memory working as before.
// On a kernel without it (or with the system call refused, as a seccomp
// filter does here in a child) every query answers -1 and the reason is
// printed once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <set>
#include <string>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "runtime/core/plat/plat.h"
#include "runtime/core/plat/plat_uffd_compat.h"

namespace {

constexpr uint64_t kPage = PLAT_PAGE_SIZE, kBlock = PLAT_COMMIT_BLOCK;
constexpr const char *kChildMark = "TAVO_TEST_WATCH_CHILD";

// Whether this kernel offers what the watch needs, asked without the code
// under test.
bool kernel_has_async_wp()
{
    const int fd = (int)syscall(SYS_userfaultfd, O_CLOEXEC | UFFD_USER_MODE_ONLY);
    if (fd < 0) return false;
    uffdio_api api{};
    api.api = UFFD_API;
    api.features = UFFD_FEATURE_WP_ASYNC | UFFD_FEATURE_WP_UNPOPULATED;
    const bool ok = ioctl(fd, UFFDIO_API, &api) == 0;
    close(fd);
    return ok;
}

uint64_t fresh_area(uint64_t blocks)
{
    static std::atomic<uint64_t> next{0x7240000000ull + 0x20000000ull};
    return next.fetch_add((blocks + 1) * kBlock);
}

// The written pages of the range as page indexes relative to base; -1 as
// the single element when the query failed.
std::vector<int64_t> written(uint64_t base, uint64_t size, int64_t max = 4096)
{
    std::vector<uint64_t> list((size_t)max);
    uint64_t gran = 0;
    const int64_t n = plat_written_pages(base, size, list.data(), max, &gran);
    if (n < 0) return {-1};
    EXPECT_EQ(gran, kPage);
    std::vector<int64_t> out;
    for (int64_t i = 0; i < n; i++) out.push_back((int64_t)((list[(size_t)i] - base) / kPage));
    return out;
}

void poke(uint64_t at, uint8_t v) { *(volatile uint8_t *)at = v; }

class PlatWriteWatch : public testing::Test {
protected:
    void SetUp() override
    {
        if (std::getenv(kChildMark)) GTEST_SKIP() << "the child runs only its own case";
        if (!kernel_has_async_wp()) GTEST_SKIP() << "this kernel has no asynchronous userfaultfd write protection";
    }
    // A committed area whose watch a first query has reset.
    uint64_t watched(uint64_t blocks)
    {
        const uint64_t a = fresh_area(blocks);
        plat_commit(a, blocks * kBlock);
        written(a, blocks * kBlock);
        return a;
    }
};

using pages = std::vector<int64_t>;

}  // namespace

TEST_F(PlatWriteWatch, ListsExactlyTheWrittenPagesAndResets)
{
    const uint64_t a = watched(2);
    EXPECT_EQ(written(a, 2 * kBlock), pages{}) << "nothing written since the first query";
    poke(a + 5, 1);
    poke(a + 3 * kPage + 100, 2);
    poke(a + 3 * kPage + 200, 3);
    poke(a + 17 * kPage + kPage - 1, 4);  // the last byte of a page of the second block
    EXPECT_EQ(*(volatile uint8_t *)(a + 9 * kPage), 0) << "a read is no write";
    EXPECT_EQ(written(a, 2 * kBlock), (pages{0, 3, 17}));
    EXPECT_EQ(written(a, 2 * kBlock), pages{}) << "the query reset the watch";
    poke(a + 3 * kPage, 9);
    EXPECT_EQ(written(a + 2 * kPage, 2 * kPage), pages{1}) << "a sub-range, relative to its base";
    poke(a + 30 * kPage, 1);
    EXPECT_EQ(written(a + 4 * kPage + 8, 1), pages{}) << "an unaligned range covers its page only";
    EXPECT_EQ(written(a, 2 * kBlock), pages{30});
}

TEST_F(PlatWriteWatch, FullListResetsTheWholeRange)
{
    const uint64_t a = watched(2);
    for (uint64_t p = 0; p < 20; p++) poke(a + p * kPage, 1);
    const pages first = written(a, 2 * kBlock, 8);
    EXPECT_EQ(first, (pages{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(written(a, 2 * kBlock), pages{}) << "the pages past the full list were reset too";
    // A list that ends exactly at its capacity counts as full as well.
    for (uint64_t p = 0; p < 4; p++) poke(a + p * kPage, 1);
    EXPECT_EQ(written(a, 2 * kBlock, 4), (pages{0, 1, 2, 3}));
    EXPECT_EQ(written(a, 2 * kBlock), pages{});
}

TEST_F(PlatWriteWatch, DecommittedBlockReadsAsWrittenOnce)
{
    const uint64_t a = watched(3);
    poke(a + kBlock + 2 * kPage, 5);
    ASSERT_TRUE(plat_reset_guest(a + kBlock, a + 2 * kBlock));
    pages want;
    for (int64_t p = 16; p < 32; p++) want.push_back(p);
    EXPECT_EQ(written(a, 3 * kBlock), want);
    EXPECT_EQ(written(a, 3 * kBlock), pages{});
    EXPECT_EQ(*(volatile uint8_t *)(a + kBlock + 2 * kPage), 0) << "a first touch commits it again, zeroed";
    poke(a + kBlock + 4 * kPage, 1);
    EXPECT_EQ(written(a, 3 * kBlock), pages{20});
}

TEST_F(PlatWriteWatch, TouchesProtectionAndSystemCallsKeepWorking)
{
    // A first touch of a reserved block commits it; its written page shows.
    const uint64_t a = fresh_area(2);
    written(a, 2 * kBlock);
    poke(a + kBlock + 7 * kPage, 3);
    EXPECT_EQ(*(volatile uint8_t *)(a + kBlock + 7 * kPage), 3);
    const pages touched = written(a, 2 * kBlock);
    EXPECT_NE(std::find(touched.begin(), touched.end(), 23), touched.end());
    EXPECT_EQ(written(a, 2 * kBlock), pages{});

    // A protection change leaves the watch as it was.
    ASSERT_EQ(plat_protect(a + kBlock, kBlock, 1), 0);
    ASSERT_EQ(plat_protect(a + kBlock, kBlock, 2), 0);
    EXPECT_EQ(written(a, 2 * kBlock), pages{});
    poke(a + kBlock + 2 * kPage, 1);
    EXPECT_EQ(written(a, 2 * kBlock), pages{18});

    // The kernel writes a watched page for a read(): no EFAULT, and listed.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const char msg[] = "guest bytes";
    ASSERT_EQ(write(fds[1], msg, sizeof msg), (ssize_t)sizeof msg);
    EXPECT_EQ(plat_guest_read(fds[0], a + kBlock + 9 * kPage + 40, sizeof msg), (ssize_t)sizeof msg);
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(std::memcmp((const void *)(a + kBlock + 9 * kPage + 40), msg, sizeof msg), 0);
    EXPECT_EQ(written(a, 2 * kBlock), pages{25});
}

TEST_F(PlatWriteWatch, RefusesRangesOutsideTheWindow)
{
    uint64_t list[4], gran = 0;
    const struct {
        uint64_t base, size;
        int64_t max;
    } cases[] = {
        {PLAT_GUEST_LOW - kPage, kPage, 4},
        {PLAT_GUEST_HIGH - kPage, 2 * kPage, 4},
        {PLAT_GUEST_HIGH + kPage, 0, 4},
        {PLAT_GUEST_LOW + kBlock, UINT64_MAX - kPage, 4},
        {fresh_area(1), kPage, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(plat_written_pages(c.base, c.size, list, c.max, &gran), -1) << std::hex << c.base << "+" << c.size;
}

// Runs in a child whose userfaultfd system call a seccomp filter refuses
// before the window is reserved.
TEST(PlatWriteWatchChild, AnswersNotAvailable)
{
    if (!std::getenv(kChildMark)) GTEST_SKIP() << "run by WithoutTheSystemCallEveryQueryFails";
    uint64_t list[4], gran = 0;
    const uint64_t a = 0x7240000000ull + 0x30000000ull;
    plat_commit(a, kBlock);
    poke(a, 1);
    EXPECT_EQ(plat_written_pages(a, kBlock, list, 4, &gran), -1);
    EXPECT_EQ(plat_written_pages(a, kBlock, list, 4, &gran), -1);
}

TEST(PlatWriteWatchChild, WithoutTheSystemCallEveryQueryFails)
{
    if (std::getenv(kChildMark)) GTEST_SKIP();
    int err[2];
    ASSERT_EQ(pipe(err), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(err[1], 2);
        close(err[0]);
        // userfaultfd fails with ENOSYS, everything else is allowed.
        sock_filter code[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_userfaultfd, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog prog{(unsigned short)(sizeof code / sizeof code[0]), code};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
            _exit(90);
        setenv(kChildMark, "1", 1);
        execl("/proc/self/exe", "plat_write_watch_test", "--gtest_filter=PlatWriteWatchChild.AnswersNotAvailable",
              (char *)nullptr);
        _exit(91);
    }
    close(err[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;) text.append(buf, (size_t)n);
    close(err[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << text;
    EXPECT_EQ(WEXITSTATUS(status), 0) << text;
    const std::string line = "[plat] no guest write watching: userfaultfd refused (Function not implemented)\n";
    size_t at = text.find(line);
    EXPECT_NE(at, std::string::npos) << text;
    if (at != std::string::npos) {
        EXPECT_EQ(text.find(line, at + 1), std::string::npos) << "said once";
    }
}
