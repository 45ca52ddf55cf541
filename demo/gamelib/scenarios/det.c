/* A run that only repeats when the runtime schedules deterministically:
 * four workers sleep to one deadline, contend on a guest mutex (yielding
 * while they hold it), wait for an event and for the display's vsync, spin
 * through more supervisor calls than a thread may make without giving way,
 * and read the tick counter, each step noted in one shared log. The log,
 * the kernel's digest of every supervisor call and the virtual clock are
 * printed at the end; with TAVO_DETERMINISTIC two runs print the same. */
#include <stdarg.h>
#include <string.h>

#include "demo_kernel.h"

/* Runtime exports only this scenario reads. */
uint64_t kernel_det_digest(void);
uint64_t kernel_vnow(int advance);

#define DET_WORKERS 4
#define DET_ROUNDS 3
#define DET_SPIN 4500
#define DET_SLEEP_NS 1000000ull
#define DET_LOG_MAX 0x3000

typedef struct det_state {
    uint32_t mutex;
    uint32_t start_w, start_r;
    uint32_t handles[DET_WORKERS];
    uint32_t wait_one[DET_WORKERS][1];
    uint32_t vsync[DET_WORKERS][1];
    uint32_t log_len;
    char log[DET_LOG_MAX];
} det_state;

#define DET ((det_state *)(uintptr_t)DEMO_OBJ_main_g_demo_heap)
#define DET_ADDR(field) ((uint64_t)(uintptr_t) & DET->field)
#define DET_SITE (DEMO_FN_main_demo_worker + 0x40)

#define VI_DISPLAY (DEMO_OBJ_main_g_demo_heap + 0x3C000)
#define VI_EVENT (DEMO_OBJ_main_g_demo_heap + 0x3C040)

/* Appends one line; threads that run at once (outside deterministic
 * mode) reserve their room atomically. */
__attribute__((format(printf, 1, 2))) static void note(const char *fmt, ...)
{
    det_state *s = DET;
    char line[96];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line - 1, fmt, ap);
    va_end(ap);
    if (n < 0 || (size_t)n >= sizeof line - 1) return;
    line[n++] = '\n';
    const uint32_t at = __atomic_fetch_add(&s->log_len, (uint32_t)n, __ATOMIC_ACQ_REL);
    if (at + (uint32_t)n <= DET_LOG_MAX) memcpy(s->log + at, line, (size_t)n);
}

static uint64_t wait_handle(kestrum_cpu *cpu, uint32_t *slot, uint32_t handle, uint64_t timeout)
{
    *slot = handle;
    return demo_svc(cpu, 0x18, DET_SITE + 4, 0, (uint64_t)(uintptr_t)slot, 1, timeout);
}

/* A worker, on the demo's worker function (scenarios/threads.c). */
void demo_det_worker(kestrum_cpu *cpu, int w)
{
    det_state *s = DET;
    const uint32_t self = __atomic_load_n(&s->handles[w], __ATOMIC_ACQUIRE);

    /* Every worker starts at the same virtual time, so all four deadlines
     * are equal: they wake in the order of their thread ids. */
    demo_svc(cpu, 0x0B, DET_SITE, DET_SLEEP_NS, 0, 0, 0);
    note("w%d woke", w);

    for (int round = 0; round < DET_ROUNDS; round++) {
        demo_mutex_lock(cpu, DET_ADDR(mutex), self, DET_SITE);
        note("w%d holds the mutex (round %d)", w, round);
        demo_svc(cpu, 0x0B, DET_SITE, 0, 0, 0, 0); /* give way while holding it */
        demo_mutex_unlock(cpu, DET_ADDR(mutex), self, DET_SITE);
    }

    uint64_t r = wait_handle(cpu, s->wait_one[w], s->start_r, (uint64_t)-1);
    note("w%d start event -> %llx", w, (unsigned long long)r);

    const uint32_t vsync = *(volatile uint32_t *)(uintptr_t)VI_EVENT;
    for (int i = 0; i < 2; i++) {
        r = wait_handle(cpu, s->vsync[w], vsync, 1000000000ull);
        note("w%d vsync -> %llx", w, (unsigned long long)r);
    }

    for (int i = 0; i < DET_SPIN; i++) demo_svc(cpu, 0x25, DET_SITE + 8, 0, DEMO_CURRENT_THREAD, 0, 0);
    note("w%d spun %d calls", w, DET_SPIN);

    demo_svc(cpu, 0x1E, DET_SITE + 12, 0, 0, 0, 0);
    note("w%d tick %llu", w, (unsigned long long)cpu->x[0]);
}

static int run_det(kestrum_cpu *cpu)
{
    const uint64_t site = DEMO_FN_main_nnMain + 0x300;
    det_state *s = DET;
    memset(s, 0, sizeof *s);

    if (demo_svc(cpu, 0x01, site, 0, 0x200000, 0, 0) != DEMO_SVC_OK) return 1;
    const uint64_t stacks = cpu->x[1];
    demo_svc(cpu, 0x45, site, 0, 0, 0, 0);
    s->start_w = (uint32_t)cpu->x[1];
    s->start_r = (uint32_t)cpu->x[2];

    cpu->x[0] = VI_DISPLAY;
    demo_call_slot(cpu, DEMO_PLT_main__ZN2nn2vi18OpenDefaultDisplayEPPNS0_7DisplayE, site + 4);
    cpu->x[0] = VI_EVENT;
    cpu->x[1] = demo_ld64(VI_DISPLAY);
    demo_call_slot(cpu, DEMO_PLT_main__ZN2nn2vi20GetDisplayVsyncEventEPNS_2os15SystemEventTypeEPNS0_7DisplayE,
                   site + 8);

    for (int i = 0; i < DET_WORKERS; i++) {
        cpu->x[4] = (uint64_t)(44 - i);
        cpu->x[5] = (uint64_t)i;
        if (demo_svc(cpu, 0x08, site, 0, DEMO_FN_main_demo_worker, DEMO_DET_WORKER | (uint64_t)i,
                     stacks + 0x40000ull * (uint64_t)(i + 1)) != DEMO_SVC_OK)
            return 1;
        __atomic_store_n(&s->handles[i], (uint32_t)cpu->x[1], __ATOMIC_RELEASE);
    }
    for (int i = 0; i < DET_WORKERS; i++)
        if (demo_svc(cpu, 0x09, site, s->handles[i], 0, 0, 0) != DEMO_SVC_OK) return 1;

    demo_svc(cpu, 0x0B, site, 3 * DET_SLEEP_NS, 0, 0, 0);
    demo_svc(cpu, 0x11, site, s->start_w, 0, 0, 0);

    for (int i = 0; i < DET_WORKERS; i++) {
        uint32_t *slot = (uint32_t *)(uintptr_t)(stacks + 0x180000);
        *slot = s->handles[i];
        if (demo_svc(cpu, 0x18, site + 12, 0, (uint64_t)(uintptr_t)slot, 1, (uint64_t)-1) != DEMO_SVC_OK) return 1;
    }

    /* The log, line by line. */
    const uint32_t len = s->log_len < DET_LOG_MAX ? s->log_len : DET_LOG_MAX;
    const char *p = s->log, *end = s->log + len;
    while (p < end) {
        const char *nl = memchr(p, '\n', (size_t)(end - p));
        if (!nl) break;
        demo_log("det: %.*s\n", (int)(nl - p), p);
        p = nl + 1;
    }
    demo_log("det: digest %016llx vnow %llu\n", (unsigned long long)kernel_det_digest(),
             (unsigned long long)kernel_vnow(0));
    return 0;
}

DEMO_SCENARIO("det", "four threads whose interleaving repeats exactly in deterministic mode", run_det);
