/* Write watching of the guest window: which pages were written since the
 * last look. The window is registered once, whole, for userfaultfd write
 * protection in its asynchronous mode: a write to a protected page is let
 * through by the kernel itself (no signal, no handler thread; system calls
 * that write guest memory work too) and only clears the page's protection.
 * PAGEMAP_SCAN then lists the unprotected pages of a range and protects them
 * again in the same call, which is the reset. Decommitting (MADV_DONTNEED)
 * drops a page's protection with its contents, so a decommitted page reads
 * as written at the next query without anything done here.
 *
 * Rejected: protecting pages read-only and catching the first write in the
 * fault handler splits the mapping at every watched page (vm.max_map_count
 * is 65530) and makes system calls into protected pages fail with EFAULT;
 * soft-dirty bits can only be cleared for the whole process. Without the
 * asynchronous mode (Linux before 6.7, Debian 12's 6.1) there is no watching
 * and every query answers -1. */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "runtime/core/plat/plat.h"
#include "runtime/core/plat/plat_internal.h"
#include "runtime/core/plat/plat_uffd_compat.h"

namespace {

constexpr uint64_t kPage = PLAT_PAGE_SIZE;
/* Regions asked of the kernel per scan call; a longer list takes more calls. */
constexpr uint64_t kRegionsPerCall = 128;
constexpr uint64_t kWatchFeatures = UFFD_FEATURE_WP_ASYNC | UFFD_FEATURE_WP_UNPOPULATED;

int g_uffd = -1;
int g_pagemap = -1;
uint64_t g_low, g_high;
char g_why[160] = "the guest window is not reserved";
std::once_flag g_said;

bool refuse(const char *what, int err)
{
    std::snprintf(g_why, sizeof g_why, "%s (%s)", what, std::strerror(err));
    if (g_uffd >= 0) close(g_uffd);
    if (g_pagemap >= 0) close(g_pagemap);
    g_uffd = g_pagemap = -1;
    return false;
}

/* One PAGEMAP_SCAN over [start, end): written pages into vec (up to
 * vec_len regions and max_pages pages, 0 = no limit), protected again.
 * Returns the region count or -1; *walk_end is where the walk stopped. */
int64_t scan(uint64_t start, uint64_t end, page_region *vec, uint64_t vec_len, uint64_t max_pages,
             uint64_t *walk_end)
{
    pm_scan_arg a{};
    a.size = sizeof a;
    a.flags = PM_SCAN_WP_MATCHING;
    a.start = start;
    a.end = end;
    a.vec = (uint64_t)(uintptr_t)vec;
    a.vec_len = vec ? vec_len : 0;
    a.max_pages = max_pages;
    a.category_mask = PAGE_IS_WRITTEN;
    a.return_mask = PAGE_IS_WRITTEN;
    int64_t n;
    do n = ioctl(g_pagemap, PAGEMAP_SCAN, &a);
    while (n < 0 && errno == EINTR);
    *walk_end = a.walk_end;
    return n;
}

/* The watch starts while the guest window is reserved, before the log is
 * set up: with standard error closed by the parent, a new descriptor would
 * become fd 2 and the log would take the watch for the console. Ours stay
 * above the standard three. */
int above_standard(int fd)
{
    if (fd < 0 || fd > 2) return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    return moved;
}

void say_why()
{
    std::call_once(g_said, [] { std::fprintf(stderr, "[plat] no guest write watching: %s\n", g_why); });
}

}  // namespace

extern "C" {

bool plat_watch_start(uint64_t low, uint64_t high)
{
    const int uffd = above_standard((int)syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK | UFFD_USER_MODE_ONLY));
    if (uffd < 0) return refuse("userfaultfd refused", errno);
    g_uffd = uffd;
    uffdio_api api{};
    api.api = UFFD_API;
    api.features = kWatchFeatures;
    // An older kernel refuses the unknown feature bits outright.
    const int rc = ioctl(g_uffd, UFFDIO_API, &api);
    if (rc != 0 || (api.features & kWatchFeatures) != kWatchFeatures)
        return refuse("no asynchronous write protection (Linux 6.7 or later)", rc != 0 ? errno : ENOTSUP);
    uffdio_register reg{};
    reg.range = {low, high - low};
    reg.mode = UFFDIO_REGISTER_MODE_WP;
    if (ioctl(g_uffd, UFFDIO_REGISTER, &reg) != 0) return refuse("the window cannot be registered", errno);
    g_pagemap = above_standard(open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC));
    if (g_pagemap < 0) return refuse("/proc/self/pagemap cannot be opened", errno);
    uint64_t walk_end = 0;
    if (scan(low, low + kPage, nullptr, 0, 0, &walk_end) < 0) return refuse("PAGEMAP_SCAN refused", errno);
    g_low = low;
    g_high = high;
    return true;
}

int64_t plat_written_pages(uint64_t base, uint64_t size, uint64_t *list, int64_t max, uint64_t *granularity_out)
{
    if (g_uffd < 0) {
        say_why();
        return -1;
    }
    if (base < g_low || base > g_high || max <= 0 || size > g_high - base) return -1;
    const uint64_t start = base & ~(kPage - 1);
    const uint64_t end = (base + size + kPage - 1) & ~(kPage - 1);
    int64_t count = 0;
    uint64_t at = start;
    page_region vec[kRegionsPerCall];
    while (at < end && count < max) {
        uint64_t walk_end = at;
        const int64_t n = scan(at, end, vec, kRegionsPerCall, (uint64_t)(max - count), &walk_end);
        if (n < 0) return -1;
        for (int64_t r = 0; r < n; r++)
            for (uint64_t p = vec[r].start; p < vec[r].end && count < max; p += kPage) list[count++] = p;
        // A walk that stops short has filled its regions or its pages.
        if (walk_end <= at) break;
        at = walk_end;
    }
    // A full list may leave written pages unreported: the whole range
    // counts as reset, so what follows is protected without a list.
    if (count == max && at < end) {
        uint64_t walk_end = at;
        if (scan(at, end, nullptr, 0, 0, &walk_end) < 0) return -1;
    }
    if (granularity_out) *granularity_out = kPage;
    return count;
}

}  // extern "C"
