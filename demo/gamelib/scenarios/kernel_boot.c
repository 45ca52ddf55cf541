/* The kernel's start-up calls as the game makes them: the heap and its
 * first touch, the memory map, system information, debug output, and the
 * end of the process through ExitProcess. */
#define _GNU_SOURCE /* pthread_getname_np */
#include <pthread.h>

#include "demo_kernel.h"

#define HEAP_SIZE 0x800000ull
/* 8 bytes before the end of the guest window. */
#define WINDOW_TAIL (0x7320000000ull - 8)

static void query(kestrum_cpu *cpu, uint64_t out, uint64_t addr, uint64_t site)
{
    uint64_t r = demo_svc(cpu, 0x06, site, out, 0, addr, 0);
    const uint32_t *w = (const uint32_t *)(uintptr_t)(out + 16);
    demo_log("kernel-boot: query %llx -> %llx: base %llx size %llx state %u perm %u\n", (unsigned long long)addr,
             (unsigned long long)r, (unsigned long long)demo_ld64(out), (unsigned long long)demo_ld64(out + 8), w[0],
             w[2]);
}

static void debug_string(kestrum_cpu *cpu, uint64_t at, const char *text, uint64_t site)
{
    uint64_t n = 0;
    while (text[n]) n++;
    for (uint64_t i = 0; i < n; i++) *(char *)(uintptr_t)(at + i) = text[i];
    demo_svc(cpu, 0x27, site, at, n, 0, 0);
}

static int run_kernel_boot(kestrum_cpu *cpu)
{
    const uint64_t site = DEMO_FN_main_nnMain + 0x100;

    demo_svc(cpu, 0x25, site, 0, DEMO_CURRENT_THREAD, 0, 0);
    char name[16] = "";
    pthread_getname_np(pthread_self(), name, sizeof name);
    demo_log("kernel-boot: on guest thread %llu, host thread \"%s\"\n", (unsigned long long)cpu->x[1], name);

    uint64_t r = demo_svc(cpu, 0x01, site, 0, HEAP_SIZE, 0, 0);
    const uint64_t heap = cpu->x[1];
    demo_log("kernel-boot: SetHeapSize %llx -> %llx, heap at %llx\n", HEAP_SIZE, (unsigned long long)r,
             (unsigned long long)heap);
    if (r != DEMO_SVC_OK) return 1;
    /* One word on every page: each 64 KiB block is committed on its first
     * touch. */
    uint64_t sum = 0, pages = 0;
    for (uint64_t off = 0; off < HEAP_SIZE; off += 0x1000, pages++) demo_st64(heap + off, off * 3 + 1);
    for (uint64_t off = 0; off < HEAP_SIZE; off += 0x1000) sum += demo_ld64(heap + off);
    demo_log("kernel-boot: %llu heap pages written, sum %llx\n", (unsigned long long)pages, (unsigned long long)sum);

    const uint64_t info = heap + 0x100;
    query(cpu, info, heap + 0x1234, site);
    query(cpu, info, DEMO_FN_main_nnMain, site);
    query(cpu, info, heap + HEAP_SIZE + 0x1000, site);
    query(cpu, info, 0x7400000000ull, site);
    /* The output must lie in guest memory. */
    uint64_t host[5];
    r = demo_svc(cpu, 0x06, site, (uint64_t)(uintptr_t)host, 0, heap, 0);
    demo_log("kernel-boot: query into host memory -> %llx\n", (unsigned long long)r);

    static const uint32_t ids[] = {0, 2, 3, 4, 5, 6, 7, 12, 13, 14, 15, 18, 10};
    for (unsigned i = 0; i < sizeof ids / sizeof ids[0]; i++) {
        r = demo_svc(cpu, 0x29, site, 0, ids[i], 0, 0);
        demo_log("kernel-boot: info %u -> %llx: %llx\n", ids[i], (unsigned long long)r,
                 (unsigned long long)cpu->x[1]);
    }

    const uint64_t text = heap + 0x1000;
    debug_string(cpu, text, "hello from the guest", site);
    debug_string(cpu, text, "two\nlines\n", site);
    demo_svc(cpu, 0x27, site, text, 0, 0, 0);
    demo_svc(cpu, 0x27, site, WINDOW_TAIL, 16, 0, 0);
    demo_log("kernel-boot: debug text past the window -> %llx\n", (unsigned long long)cpu->x[0]);

    demo_log("kernel-boot: ExitProcess\n");
    demo_svc(cpu, 0x07, site, 0, 0, 0, 0);
    demo_log("kernel-boot: still running after ExitProcess\n");
    return 1;
}

/* An unknown supervisor call stops the run; a Break notification does not. */
static int run_bad_svc(kestrum_cpu *cpu)
{
    const uint64_t site = DEMO_FN_main_nnMain + 0x180;
    uint64_t r = demo_svc(cpu, 0x26, site, 0x80000000ull, 0, 0, 0);
    demo_log("bad-svc: Break notification -> %llx\n", (unsigned long long)r);
    demo_svc(cpu, 0x7F, site + 4, 0x11, 0x22, 0x33, 0x44);
    demo_log("bad-svc: still running after svc 0x7f\n");
    return 1;
}

/* The kernel's calls, then an import that nothing implements: strict mode
 * stops there, a normal run answers 0 and goes on. */
static int run_strict(kestrum_cpu *cpu)
{
    const uint64_t site = DEMO_FN_main_nnMain + 0x1C0;
    demo_svc(cpu, 0x29, site, 0, 10, 0, 0);
    demo_log("strict: unknown GetInfo id -> %llx\n", (unsigned long long)cpu->x[0]);
    cpu->x[0] = DEMO_OBJ_main_g_demo_title;
    cpu->x[1] = 0;
    demo_call_slot(cpu, DEMO_PLT_main__ZN2nn2fs8MountRomEPKcPvm, site + 4);
    demo_log("strict: MountRom answered %llx\n", (unsigned long long)cpu->x[0]);
    return 0;
}

DEMO_SCENARIO("kernel-boot", "the heap, the memory map, system information, debug output and ExitProcess",
              run_kernel_boot);
DEMO_SCENARIO("bad-svc", "a Break notification, then a supervisor call the kernel does not know", run_bad_svc);
DEMO_SCENARIO("strict", "an unknown information id, then an import nothing implements", run_strict);
