/* Load for the profilers: guest threads spin in a known function, calling
 * a small function over and over, while the main thread presents frames;
 * another thread waits the whole time and must not show up in a profile. The spinners stop after TAVO_DEMO_BUSY_FRAMES frames (60);
 * the main thread joins every thread and then presents five more frames,
 * so a profile window that ends after the spinning counts every call they
 * made. Right after its 10th frame the main thread calls demo_busy_mark 5
 * times and after its 11th twice, a known split across frames.
 * TAVO_DEMO_BUSY_SPINNERS sets the number of spinning threads (1, at most
 * 8). */
#include "det_screen.h"

#define BUSY_SITE (DEMO_FN_main_nnMain + 0x380)
#define BUSY_MAX_SPINNERS 8
#define BUSY_STACK_BYTES 0x40000ull
#define BUSY_STATE_AT 0x3F0000ull
#define BUSY_FRAMES_AFTER 5

typedef struct busy_state {
    uint32_t stop;
    uint32_t mutex, key;
    uint32_t handles[BUSY_MAX_SPINNERS + 1];
} busy_state;

#define BUSY_MAIN_TAG 1u /* the main thread's tag in the mutex word */

static uint64_t g_busy_heap;
#define BUSY ((busy_state *)(uintptr_t)(g_busy_heap + BUSY_STATE_AT))

DEMO_FUNCTION(main, demo_spin_step) { cpu->x[0] = cpu->x[0] * 6364136223846793005ull + 1442695040888963407ull; }

DEMO_FUNCTION(main, demo_busy_mark) { cpu->x[0] += 1; }

/* x0: the state. Spins until told to stop: most of the time in this
 * function itself, a call now and then. */
DEMO_FUNCTION(main, demo_spin)
{
    const uint64_t site = DEMO_FN_main_demo_spin + 0x10;
    busy_state *s = (busy_state *)(uintptr_t)cpu->x[0];
    uint64_t calls = 0, x = 1;
    while (!__atomic_load_n(&s->stop, __ATOMIC_ACQUIRE)) {
        for (int i = 0; i < 100; i++) {
            for (int k = 0; k < 1000; k++) x = x * 2862933555777941757ull + 3037000493ull;
            cpu->x[0] = x;
            demo_call(cpu, DEMO_FN_main_demo_spin_step, site + 0x8);
            x = cpu->x[0];
        }
        calls += 100;
    }
    demo_log("busy: %llu calls of demo_spin_step (%llx)\n", (unsigned long long)calls, (unsigned long long)x);
}

/* x0: the state. Waits on a condition variable until the end: a keyed
 * wait that nothing else wakes, so the thread never runs meanwhile. */
DEMO_FUNCTION(main, demo_idle)
{
    const uint64_t site = DEMO_FN_main_demo_idle + 0x10;
    busy_state *s = (busy_state *)(uintptr_t)cpu->x[0];
    demo_svc(cpu, 0x25, site, 0, DEMO_CURRENT_THREAD, 0, 0);
    const uint32_t self = (uint32_t)cpu->x[1] | 0x10000u; /* any tag but the main thread's */
    const uint64_t mutex = (uint64_t)(uintptr_t)&s->mutex, key = (uint64_t)(uintptr_t)&s->key;
    demo_mutex_lock(cpu, mutex, self, site);
    while (!s->stop) demo_cond_wait(cpu, mutex, key, self, -1, site);
    demo_mutex_unlock(cpu, mutex, self, site);
}

static int start(kestrum_cpu *cpu, uint64_t entry, int i)
{
    busy_state *s = BUSY;
    cpu->x[4] = 44;
    cpu->x[5] = 0;
    if (demo_svc(cpu, 0x08, BUSY_SITE, 0, entry, (uint64_t)(uintptr_t)s,
                 g_busy_heap + BUSY_STACK_BYTES * (uint64_t)(i + 1)) != DEMO_SVC_OK)
        return 0;
    s->handles[i] = (uint32_t)cpu->x[1];
    return 1;
}

static void mark(kestrum_cpu *cpu, int times)
{
    for (int i = 0; i < times; i++) demo_call(cpu, DEMO_FN_main_demo_busy_mark, BUSY_SITE + 0x20);
}

static int run_busy(kestrum_cpu *cpu)
{
    const uint32_t frames = det_screen_knob("TAVO_DEMO_BUSY_FRAMES", 60);
    uint32_t spinners = det_screen_knob("TAVO_DEMO_BUSY_SPINNERS", 1);
    if (spinners < 1) spinners = 1;
    if (spinners > BUSY_MAX_SPINNERS) spinners = BUSY_MAX_SPINNERS;
    if (!(g_busy_heap = det_screen_open(cpu, BUSY_SITE))) return 1;
    busy_state *s = BUSY;
    s->stop = 0;
    s->mutex = 0;
    s->key = 0;

    const int threads = (int)spinners + 1;
    for (int i = 0; i < threads; i++)
        if (!start(cpu, i < (int)spinners ? DEMO_FN_main_demo_spin : DEMO_FN_main_demo_idle, i)) return 1;
    for (int i = 0; i < threads; i++)
        if (demo_svc(cpu, 0x09, BUSY_SITE, s->handles[i], 0, 0, 0) != DEMO_SVC_OK) return 1;
    demo_log("busy: thread %x spins in %llx calling %llx, thread %x sleeps\n", s->handles[0],
             (unsigned long long)DEMO_FN_main_demo_spin, (unsigned long long)DEMO_FN_main_demo_spin_step,
             s->handles[spinners]);

    demo_svc(cpu, 0x25, BUSY_SITE, 0, s->handles[0], 0, 0);
    const uint64_t spinning_id = cpu->x[1];
    demo_svc(cpu, 0x25, BUSY_SITE, 0, s->handles[spinners], 0, 0);
    demo_log("busy: thread ids: spinning t%llu, waiting t%llu; marks in %llx\n", (unsigned long long)spinning_id,
             (unsigned long long)cpu->x[1], (unsigned long long)DEMO_FN_main_demo_busy_mark);

    const det_clear grey = {{0x40, 0x40, 0x40}, 0, 0, 0, 0};
    for (uint32_t k = 1; k <= frames; k++) {
        det_screen_vsync(cpu, BUSY_SITE);
        det_screen_present(cpu, &grey, 1, BUSY_SITE);
        if (k == 10) mark(cpu, 5);
        if (k == 11) mark(cpu, 2);
    }

    const uint64_t mutex = (uint64_t)(uintptr_t)&s->mutex;
    demo_mutex_lock(cpu, mutex, BUSY_MAIN_TAG, BUSY_SITE);
    __atomic_store_n(&s->stop, 1, __ATOMIC_RELEASE);
    demo_cond_signal(cpu, (uint64_t)(uintptr_t)&s->key, 1, BUSY_SITE);
    demo_mutex_unlock(cpu, mutex, BUSY_MAIN_TAG, BUSY_SITE);
    uint32_t *array = s->handles;
    for (uint32_t left = (uint32_t)threads; left;) {
        if (demo_svc(cpu, 0x18, BUSY_SITE, 0, (uint64_t)(uintptr_t)array, left, (uint64_t)-1) != DEMO_SVC_OK) return 1;
        array[cpu->x[1]] = array[--left];
    }
    demo_log("busy: threads joined after frame %u\n", frames);
    det_screen_plain(cpu, BUSY_FRAMES_AFTER, 0x20, BUSY_SITE);
    demo_log("busy: done\n");
    return 0;
}

DEMO_SCENARIO("busy", "guest threads spin in a known function while frames are presented and another waits",
              run_busy);
