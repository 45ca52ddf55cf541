/* The stall watchdog: once a second it looks at the presented-frame number
 * (one word, read without a lock); when the number has not moved for the
 * limit, and again at every further multiple of it, it writes a stall
 * report with every guest thread's state and the render worker's. */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sys/stat.h>

#include "runtime/core/diag/diag_crash.h"
#include "runtime/core/diag/diag_crash_internal.h"
#include "runtime/core/diag/diag_runmode.h"
#include "runtime/core/diag/diag_thread_dump.h"
#include "runtime/core/plat/plat.h"
#include "runtime/nvn/vulkan/frame/vk_render_worker.h"

namespace {

constexpr uint32_t kDefaultLimitS = 5;

void *watchdog_thread(void *arg)
{
    const uint32_t limit = (uint32_t)(uintptr_t)arg;
    plat_thread_name("stall watchdog");
    diag_stall_state s{};
    uint64_t next = plat_now_ns();
    for (;;) {
        next += 1000000000ull;
        plat_sleep_until_ns(next);
        const uint64_t frame = diag_frame();
        if (const uint32_t k = diag_stall_step(&s, frame, limit)) diag_stall_report(k, s.seconds, frame);
    }
    return nullptr;
}

}  // namespace

extern "C" {

uint32_t diag_stall_limit(const char *value)
{
    if (!value) return kDefaultLimitS;
    const long v = strtol(value, nullptr, 10);
    return v < 1 ? 0 : (uint32_t)v;
}

uint32_t diag_stall_step(diag_stall_state *s, uint64_t frame, uint32_t limit_s)
{
    if (frame != s->frame || frame == 0 || limit_s == 0) {
        s->frame = frame;
        s->seconds = 0;
        return 0;
    }
    s->seconds++;
    return s->seconds % limit_s == 0 ? ++s->reports : 0;
}

void diag_stall_report(uint32_t k, uint32_t seconds, uint64_t frame)
{
    fprintf(stderr, "[stall] no frame for %u s (last frame %llu): report %u\n", seconds, (unsigned long long)frame, k);
    kernel_dump_threads(stderr);
    backend_stall_report(stderr);
    mkdir("crash", 0755);
    char path[64];
    snprintf(path, sizeof path, "crash/stall_%u.txt", k);
    FILE *f = fopen(path, "w");
    if (!f) {
        fprintf(stderr, "[stall] the report %s could not be created (%s)\n", path, strerror(errno));
        return;
    }
    fprintf(f, "no frame for %u s (last frame %llu)\n", seconds, (unsigned long long)frame);
    kernel_dump_threads(f);
    backend_stall_report(f);
    if (fclose(f) != 0) fprintf(stderr, "[stall] the report %s could not be written (%s)\n", path, strerror(errno));
}

void diag_watchdog_start(void)
{
    const uint32_t limit = diag_stall_limit(getenv("TAVO_STALL"));
    if (limit == 0) return;
    // The clock is chosen (and says so) here, in order, not at some point of
    // the start-up that the watchdog thread happens to reach first.
    plat_now_ns();
    pthread_t t;
    if (pthread_create(&t, nullptr, watchdog_thread, (void *)(uintptr_t)limit) == 0) pthread_detach(t);
}

}  // extern "C"
