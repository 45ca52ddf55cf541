/* Guest threads and everything they wait on: four workers started behind
 * an event, waits on several handles with time-outs, a contended mutex, a
 * producer/consumer queue on two condition variables, every mode of
 * WaitForAddress and SignalToAddress, and the end of each thread; the
 * counters are checked at the end. */
#include "demo_kernel.h"


#define WORKERS 4
#define COUNT_EACH 5000
#define ITEMS_EACH 2000 /* per producer; workers 0 and 1 produce, 2 and 3 consume */
#define TICKETS_EACH 100
#define QUEUE 8

/* Shared state in the game's own memory (its bss). */
typedef struct threads_state {
    uint32_t mutex, not_empty, not_full;
    uint32_t gate, level, sema, release, modify, tickets;
    uint32_t start_event, never_event;
    uint32_t handles[WORKERS];
    uint32_t wait_array[2];
    uint32_t passed[5];
    uint32_t start_timeouts;
    int32_t queue[QUEUE];
    int32_t head, count;
    uint64_t counter, produced, consumed;
} threads_state;

#define STATE ((threads_state *)(uintptr_t)DEMO_OBJ_main_g_demo_heap)
#define ADDR(field) ((uint64_t)(uintptr_t) & STATE->field)

static void pass(int which) { __atomic_fetch_add(&STATE->passed[which], 1, __ATOMIC_ACQ_REL); }

static int produce_or_consume(kestrum_cpu *cpu, int index, uint32_t self, uint64_t site)
{
    threads_state *s = STATE;
    for (int i = 1; i <= ITEMS_EACH; i++) {
        demo_mutex_lock(cpu, ADDR(mutex), self, site);
        if (index < 2) {
            while (s->count == QUEUE) demo_cond_wait(cpu, ADDR(mutex), ADDR(not_full), self, 1000000000, site);
            s->queue[(s->head + s->count++) % QUEUE] = i;
            s->produced += (uint64_t)i;
        } else {
            while (s->count == 0) demo_cond_wait(cpu, ADDR(mutex), ADDR(not_empty), self, 1000000000, site);
            s->consumed += (uint64_t)s->queue[s->head];
            s->head = (s->head + 1) % QUEUE;
            s->count--;
        }
        demo_mutex_unlock(cpu, ADDR(mutex), self, site);
        demo_cond_signal(cpu, index < 2 ? ADDR(not_empty) : ADDR(not_full), 1, site);
    }
    return 0;
}

/* A worker thread: x0 is its index, or DEMO_DET_WORKER plus the index of a
 * det scenario worker. */
DEMO_FUNCTION(main, demo_worker)
{
    if (cpu->x[0] & DEMO_DET_WORKER) {
        demo_det_worker(cpu, (int)(cpu->x[0] & ~DEMO_DET_WORKER));
        return;
    }
    const uint64_t site = DEMO_FN_main_demo_worker + 0x10;
    const int index = (int)cpu->x[0];
    threads_state *s = STATE;
    const uint32_t self = __atomic_load_n(&s->handles[index], __ATOMIC_ACQUIRE);

    /* Behind the start event; the other handle is never signalled. */
    for (;;) {
        uint64_t r = demo_svc(cpu, 0x18, site, 0, ADDR(wait_array), 2, 1000000);
        if (r == DEMO_SVC_OK && cpu->x[1] == 0) break;
        if (r != DEMO_SVC_TIMED_OUT) demo_log("threads: worker %d: wait -> %llx\n", index, (unsigned long long)r);
        __atomic_fetch_add(&s->start_timeouts, 1, __ATOMIC_RELAXED);
    }

    for (int i = 0; i < COUNT_EACH; i++) {
        demo_mutex_lock(cpu, ADDR(mutex), self, site);
        s->counter++;
        demo_mutex_unlock(cpu, ADDR(mutex), self, site);
    }
    produce_or_consume(cpu, index, self, site);

    /* Wait while equal: the gate opens once and stays open. */
    while (demo_ld32(ADDR(gate)) == 0) demo_svc(cpu, 0x34, site, ADDR(gate), 2, 0, (uint64_t)-1);
    pass(0);
    /* Wait while less than: each worker needs its own level. */
    while ((int32_t)demo_ld32(ADDR(level)) < index + 1)
        demo_svc(cpu, 0x34, site, ADDR(level), 0, (uint32_t)(index + 1), (uint64_t)-1);
    pass(1);
    /* Increment if equal, through the kernel, until it takes. */
    for (int i = 0; i < TICKETS_EACH; i++) {
        for (;;) {
            uint32_t v = demo_ld32(ADDR(tickets));
            if (demo_svc(cpu, 0x35, site, ADDR(tickets), 1, v, 0) == DEMO_SVC_OK) break;
        }
    }
    pass(2);
    /* Decrement and wait while less than, until released. */
    while (!demo_ld32(ADDR(release))) demo_svc(cpu, 0x34, site, ADDR(sema), 1, 1, 1000000);
    pass(3);
    /* Wait while equal on the word that the waiting count modifies. */
    while (demo_ld32(ADDR(modify)) == 0) demo_svc(cpu, 0x34, site, ADDR(modify), 2, 0, (uint64_t)-1);
    pass(4);

    if (index == WORKERS - 1) {
        demo_svc(cpu, 0x0A, site, 0, 0, 0, 0);
        demo_log("threads: worker %d still running after ExitThread\n", index);
    }
}

static void sleep_ns(kestrum_cpu *cpu, uint64_t ns, uint64_t site) { demo_svc(cpu, 0x0B, site, ns, 0, 0, 0); }

static int run_threads(kestrum_cpu *cpu)
{
    const uint64_t site = DEMO_FN_main_nnMain + 0x200;
    threads_state *s = STATE;
    for (size_t i = 0; i < sizeof *s; i++) ((volatile uint8_t *)s)[i] = 0;

    uint64_t r = demo_svc(cpu, 0x01, site, 0, 0x200000, 0, 0);
    const uint64_t stacks = cpu->x[1];
    if (r != DEMO_SVC_OK) return 1;

    uint32_t start_w, never_w;
    demo_svc(cpu, 0x45, site, 0, 0, 0, 0);
    start_w = (uint32_t)cpu->x[1];
    s->start_event = (uint32_t)cpu->x[2];
    demo_svc(cpu, 0x45, site, 0, 0, 0, 0);
    never_w = (uint32_t)cpu->x[1];
    s->never_event = (uint32_t)cpu->x[2];
    s->wait_array[0] = s->start_event;
    s->wait_array[1] = s->never_event;

    for (int i = 0; i < WORKERS; i++) {
        cpu->x[4] = (uint64_t)(40 + i);
        cpu->x[5] = (uint64_t)(i % 4);
        r = demo_svc(cpu, 0x08, site, 0, DEMO_FN_main_demo_worker, (uint64_t)i, stacks + 0x10000ull * (uint64_t)(i + 1));
        if (r != DEMO_SVC_OK) return 1;
        __atomic_store_n(&s->handles[i], (uint32_t)cpu->x[1], __ATOMIC_RELEASE);
    }
    for (int i = 0; i < WORKERS; i++)
        if (demo_svc(cpu, 0x09, site, s->handles[i], 0, 0, 0) != DEMO_SVC_OK) return 1;

    sleep_ns(cpu, 3000000, site);
    demo_svc(cpu, 0x11, site, start_w, 0, 0, 0);

    sleep_ns(cpu, 2000000, site);
    demo_st32(ADDR(gate), 1);
    demo_svc(cpu, 0x35, site, ADDR(gate), 0, 0, (uint64_t)-1);
    for (uint32_t v = 0; v < WORKERS; v++) {
        sleep_ns(cpu, 1000000, site);
        r = demo_svc(cpu, 0x35, site, ADDR(level), 1, v, (uint64_t)-1);
        if (r != DEMO_SVC_OK) demo_log("threads: raising the level from %u -> %llx\n", v, (unsigned long long)r);
    }
    sleep_ns(cpu, 2000000, site);
    demo_st32(ADDR(release), 1);
    demo_svc(cpu, 0x35, site, ADDR(sema), 0, 0, (uint64_t)-1);
    sleep_ns(cpu, 2000000, site);
    /* Lowered by 2 when somebody waits, raised by 1 when nobody does:
     * non-zero either way. */
    r = demo_svc(cpu, 0x35, site, ADDR(modify), 2, 0, (uint64_t)-1);
    demo_log("threads: modify by waiting count -> %llx (%s)\n", (unsigned long long)r,
             (int32_t)demo_ld32(ADDR(modify)) == -2 ? "waiters woken" : "no waiters yet");

    /* Wait for the workers on all their handles at once, with time-outs;
     * a finished thread stays signalled, so its handle leaves the array. */
    uint64_t array = stacks + 0x100000;
    uint32_t left = WORKERS, timeouts = 0;
    for (uint32_t i = 0; i < WORKERS; i++) ((uint32_t *)(uintptr_t)array)[i] = s->handles[i];
    while (left) {
        r = demo_svc(cpu, 0x18, site, 0, array, left, 2000000);
        if (r == DEMO_SVC_TIMED_OUT) {
            timeouts++;
            continue;
        }
        if (r != DEMO_SVC_OK) return 1;
        uint32_t *a = (uint32_t *)(uintptr_t)array;
        const uint32_t idx = (uint32_t)cpu->x[1];
        demo_svc(cpu, 0x16, site, a[idx], 0, 0, 0);
        a[idx] = a[--left];
    }
    demo_svc(cpu, 0x16, site, start_w, 0, 0, 0);
    demo_svc(cpu, 0x16, site, never_w, 0, 0, 0);

    const uint64_t items = 2ull * ITEMS_EACH * (ITEMS_EACH + 1) / 2;
    demo_log("threads: %d workers ended\n", WORKERS);
    demo_log("threads: counter %llu of %llu\n", (unsigned long long)s->counter,
             (unsigned long long)WORKERS * COUNT_EACH);
    demo_log("threads: items produced %llu consumed %llu of %llu\n", (unsigned long long)s->produced,
             (unsigned long long)s->consumed, (unsigned long long)items);
    demo_log("threads: tickets %u of %u\n", demo_ld32(ADDR(tickets)), WORKERS * TICKETS_EACH);
    demo_log("threads: passed %u %u %u %u %u\n", s->passed[0], s->passed[1], s->passed[2], s->passed[3], s->passed[4]);
    int ok = s->counter == (uint64_t)WORKERS * COUNT_EACH && s->produced == items && s->consumed == items &&
             s->count == 0 && demo_ld32(ADDR(tickets)) == WORKERS * TICKETS_EACH && demo_ld32(ADDR(mutex)) == 0 &&
             demo_ld32(ADDR(level)) == WORKERS;
    for (int i = 0; i < 5; i++) ok = ok && s->passed[i] == WORKERS;
    demo_log("threads: %s\n", ok ? "ok" : "MISMATCH");
    return ok ? 0 : 1;
}

DEMO_SCENARIO("threads", "worker threads, events, mutexes, condition variables and address arbitration",
              run_threads);
