/* "compute": one compute program fills three buffers of the guest heap
 * through the NVN entry points. Its shader (cs_fill3 of the demo's shaders)
 * reads the buffers' addresses from the driver constant buffer's storage
 * records, takes its thread and group numbers with S2R and stores with STG:
 * thread t of group g (global index i = 64g + t) writes
 *   buffer A word i = i,
 *   buffer B word i = 4i + g,
 *   buffer C word i = 256t + g.
 * Four groups, so 256 words per buffer. B starts 1000 bytes after A ends (the
 * fast path merges them into one range); C lies 1 MiB further on. Before it,
 * a dispatch of 0 x 4 x 4 groups over a fourth buffer D must write nothing.
 * Every word around the buffers keeps its fill. The game checks every word
 * and prints the CRC-32 of A, B and C (in that order); a wrong word prints
 * its place and ends the scenario with a non-zero result. */
#include <string.h>

#include "demo.h"
#include "demo_kernel.h"
#include "demo_shaders.h"
#include "nvn_calls.h"

#define K_BASE (DEMO_OBJ_main_g_demo_heap)
#define K_NAMES (K_BASE + 0x100)
#define K_OBJECTS (K_BASE + 0x1000)
#define K_CODE (K_BASE + 0x4000)
#define K_CONTROL (K_BASE + 0x5000)
#define K_POOL_MEMORY (K_BASE + 0x10000)
#define K_POOL_BYTES 0x10000ull
#define K_SITE (DEMO_FN_main_nnMain + 0xA0)
#define K_HEAP_SIZE 0x200000ull
#define K_GROUPS 4u
#define K_LOCAL 64u
#define K_WORDS (K_GROUPS * K_LOCAL)
#define K_BYTES (4u * K_WORDS)
#define K_GAP 1000u                /* between the end of A and the start of B */
#define K_A 0x1000ull              /* heap offsets */
#define K_B (K_A + K_BYTES + K_GAP)
#define K_C (K_A + 0x100000ull)
#define K_D (K_A + 0x180000ull)
#define K_MARGIN 256u              /* checked fill before and after each buffer */
#define K_FILL 0xA5A5A5A5u
#define K_STAGE_COMPUTE 5u
#define K_CONTROL_CODE_SIZE 1792u
#define K_CONTROL_LOCAL_SIZE 1864u

enum { OB_DEVICE, OB_QUEUE, OB_POOL, OB_BUILDER, OB_CB, OB_SYNC, OB_PROGRAM, OB_LISTS, OB_STAGES };

static uint64_t object(int i) { return K_OBJECTS + 0x100 * (uint64_t)i; }


/* The word that buffer `k` (0 A, 1 B, 2 C) holds at index i. */
static uint32_t expected(int k, uint32_t i)
{
    const uint32_t g = i / K_LOCAL, t = i % K_LOCAL;
    return k == 0 ? i : k == 1 ? (i << 2) + g : (t << 8) + g;
}

static uint32_t ld32(uint64_t addr) { return *(volatile uint32_t *)(uintptr_t)addr; }

static void fill(uint64_t addr, uint64_t bytes)
{
    for (uint64_t o = 0; o < bytes; o += 4) *(volatile uint32_t *)(uintptr_t)(addr + o) = K_FILL;
}

static int device(kestrum_cpu *cpu)
{
    const uint64_t b = object(OB_BUILDER);
    if (!nvn_calls_device(cpu, b, object(OB_DEVICE), object(OB_QUEUE), object(OB_POOL), K_POOL_MEMORY, K_POOL_BYTES))
        return 3;
    NVNC(cpu, "nvnSyncInitialize", object(OB_SYNC), object(OB_DEVICE));
    NVNC(cpu, "nvnCommandBufferInitialize", object(OB_CB), object(OB_DEVICE));
    NVNC(cpu, "nvnCommandBufferAddCommandMemory", object(OB_CB), object(OB_POOL), 0, K_POOL_BYTES);
    return 0;
}

/* The program: the shader's code and a control section with its code size
 * and local size 64 x 1 x 1. */
static int program(kestrum_cpu *cpu)
{
    const demo_shader *sh = demo_shader_find("cs_fill3");
    if (!sh) return 4;
    memcpy((void *)(uintptr_t)K_CODE, sh->code, sh->size);
    uint8_t *ctl = (uint8_t *)(uintptr_t)K_CONTROL;
    memset(ctl, 0, 0x1000);
    const uint32_t magic = 0x98761234u, local[3] = {K_LOCAL, 1, 1};
    memcpy(ctl, &magic, 4);
    memcpy(ctl + K_CONTROL_CODE_SIZE, &sh->size, 4);
    memcpy(ctl + K_CONTROL_LOCAL_SIZE, local, sizeof local);
    NVNC(cpu, "nvnProgramInitialize", object(OB_PROGRAM), object(OB_DEVICE));
    demo_st64(object(OB_STAGES), K_CODE);
    demo_st64(object(OB_STAGES) + 8, K_CONTROL);
    return NVNC(cpu, "nvnProgramSetShaders", object(OB_PROGRAM), 1, object(OB_STAGES)) == 1 ? 0 : 5;
}

static void bind_buffers(kestrum_cpu *cpu, uint64_t cb, const uint64_t addr[3])
{
    for (uint64_t k = 0; k < 3; k++)
        NVNC(cpu, "nvnCommandBufferBindStorageBuffer", cb, K_STAGE_COMPUTE, k, addr[k], K_BYTES);
}

/* The first wrong word of [addr, addr + bytes) against its want, or -1. */
static int64_t first_wrong(uint64_t addr, uint64_t bytes, int k)
{
    for (uint32_t i = 0; i < bytes / 4; i++) {
        const uint32_t want = k < 0 ? K_FILL : expected(k, i);
        if (ld32(addr + 4ull * i) != want) return i;
    }
    return -1;
}

/* Checks the buffers, their margins, the gap and D; returns the number of
 * words checked, or 0 after printing the first wrong one. */
static uint32_t check(uint64_t heap)
{
    static const struct {
        const char *what;
        uint64_t at, bytes;
        int k; /* buffer, or -1 for fill */
    } k_parts[] = {
        {"before A", K_A - K_MARGIN, K_MARGIN, -1}, {"A", K_A, K_BYTES, 0},
        {"gap", K_A + K_BYTES, K_GAP, -1},          {"B", K_B, K_BYTES, 1},
        {"after B", K_B + K_BYTES, K_MARGIN, -1},   {"before C", K_C - K_MARGIN, K_MARGIN, -1},
        {"C", K_C, K_BYTES, 2},                     {"after C", K_C + K_BYTES, K_MARGIN, -1},
        {"D", K_D, K_BYTES, -1},
    };
    uint32_t words = 0;
    for (unsigned p = 0; p < sizeof k_parts / sizeof k_parts[0]; p++) {
        const uint64_t at = heap + k_parts[p].at;
        const int64_t bad = first_wrong(at, k_parts[p].bytes, k_parts[p].k);
        if (bad >= 0) {
            const uint32_t want = k_parts[p].k < 0 ? K_FILL : expected(k_parts[p].k, (uint32_t)bad);
            demo_log("compute: %s word %lld is %08x, not %08x\n", k_parts[p].what, (long long)bad,
                     ld32(at + 4ull * (uint64_t)bad), want);
            return 0;
        }
        words += (uint32_t)(k_parts[p].bytes / 4);
    }
    return words;
}

static int run_compute(kestrum_cpu *cpu)
{
    if (!nvn_calls_open(cpu, K_NAMES, K_SITE)) return 1;
    if (demo_svc(cpu, 0x01, K_SITE, 0, K_HEAP_SIZE, 0, 0) != DEMO_SVC_OK) return 2;
    const uint64_t heap = cpu->x[1];
    int rc = device(cpu);
    if (!rc) rc = program(cpu);
    if (rc) return rc;
    fill(heap + K_A - K_MARGIN, K_B + K_BYTES + K_MARGIN - (K_A - K_MARGIN));
    fill(heap + K_C - K_MARGIN, K_BYTES + 2 * K_MARGIN);
    fill(heap + K_D, K_BYTES);

    const uint64_t cb = object(OB_CB);
    const uint64_t d[3] = {heap + K_D, heap + K_D, heap + K_D};
    const uint64_t abc[3] = {heap + K_A, heap + K_B, heap + K_C};
    NVNC(cpu, "nvnCommandBufferBeginRecording", cb);
    NVNC(cpu, "nvnCommandBufferBindProgram", cb, object(OB_PROGRAM), 1u << K_STAGE_COMPUTE);
    bind_buffers(cpu, cb, d);
    NVNC(cpu, "nvnCommandBufferDispatchCompute", cb, 0, 4, 4);
    bind_buffers(cpu, cb, abc);
    NVNC(cpu, "nvnCommandBufferDispatchCompute", cb, K_GROUPS, 1, 1);
    demo_st64(object(OB_LISTS), NVNC(cpu, "nvnCommandBufferEndRecording", cb));
    NVNC(cpu, "nvnQueueSubmitCommands", object(OB_QUEUE), 1, object(OB_LISTS));
    NVNC(cpu, "nvnQueueFenceSync", object(OB_QUEUE), object(OB_SYNC), 0, 0);
    if (NVNC(cpu, "nvnSyncWait", object(OB_SYNC), ~0ull) != 0) return 6;
    NVNC(cpu, "nvnQueueFinish", object(OB_QUEUE));

    const uint32_t words = check(heap);
    uint32_t crc = 0;
    for (int k = 0; k < 3; k++) crc = demo_crc32(crc, (const uint8_t *)(uintptr_t)abc[k], K_BYTES);
    if (!words) {
        demo_log("compute: words check FAILED, crc %08x\n", crc);
        return 7;
    }
    demo_log("compute: words check passed (%u words), crc %08x\n", words, crc);
    return 0;
}

DEMO_SCENARIO("compute", "a compute program fills three heap buffers through S2R, driver records and STG",
              run_compute);
