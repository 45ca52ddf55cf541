/* The NVN bootstrap: the game asks nvnBootstrapLoader for
 * nvnDeviceGetProcAddress, then that for further entry points by name.
 * Every answer is an HLE stub; a name with a host function runs it, one
 * without reports itself when called (the demo asks for a made-up name
 * to show that). */
#include <string.h>

#include "demo.h"

#define NVN_SCRATCH (DEMO_OBJ_main_g_demo_heap + 0x38000)
#define NVN_SITE (DEMO_FN_main_nnMain + 0x74)

static uint64_t name_at(int slot, const char *name)
{
    const uint64_t addr = NVN_SCRATCH + 0x40 * (uint64_t)slot;
    strcpy((char *)(uintptr_t)addr, name);
    return addr;
}

static uint64_t get_proc(kestrum_cpu *cpu, uint64_t getproc, uint64_t device, uint64_t name)
{
    cpu->x[0] = device;
    cpu->x[1] = name;
    demo_call(cpu, getproc, NVN_SITE + 4);
    return cpu->x[0];
}

static int run_nvn(kestrum_cpu *cpu)
{
    const uint64_t device = NVN_SCRATCH + 0x800;
    cpu->x[0] = name_at(0, "nvnDeviceGetProcAddress");
    demo_call_slot(cpu, DEMO_PLT_main_nvnBootstrapLoader, NVN_SITE);
    const uint64_t getproc = cpu->x[0];

    const uint64_t unknown = get_proc(cpu, getproc, device, name_at(1, "nvnDemoUnknownEntryPoint"));
    const uint64_t loader = get_proc(cpu, getproc, device, name_at(2, "nvnBootstrapLoader"));
    const uint64_t again = get_proc(cpu, getproc, device, name_at(3, "nvnDeviceGetProcAddress"));
    const uint64_t empty = get_proc(cpu, getproc, device, name_at(4, ""));
    const uint64_t init = get_proc(cpu, getproc, device, name_at(6, "nvnDeviceInitialize"));
    demo_log("nvn: nvnDeviceGetProcAddress %llx (again %llx), nvnDemoUnknownEntryPoint %llx, nvnBootstrapLoader %llx, "
             "\"\" %llx\n",
             (unsigned long long)getproc, (unsigned long long)again, (unsigned long long)unknown,
             (unsigned long long)loader, (unsigned long long)empty);

    /* Through the loader's own stub: the host loader answers again. */
    cpu->x[0] = name_at(5, "nvnDeviceGetProcAddress");
    demo_call(cpu, loader, NVN_SITE + 8);
    const uint64_t via_loader = cpu->x[0];

    /* An entry point without a host function: reported, answered with 0. */
    cpu->x[0] = device;
    demo_call(cpu, unknown, NVN_SITE + 12);
    const uint64_t unknown_result = cpu->x[0];
    demo_log("nvn: through the loader's stub %llx; nvnDemoUnknownEntryPoint returned %llu\n",
             (unsigned long long)via_loader, (unsigned long long)unknown_result);

    const uint64_t lo = 0x7080000000ull, hi = lo + 16 * 4096ull;
    int ok = getproc >= lo && getproc < hi && unknown >= lo && unknown < hi && loader >= lo && loader < hi;
    ok &= init >= lo && init < hi && init != unknown;
    ok &= again == getproc && via_loader == getproc && empty == 0 && unknown != getproc && unknown_result == 0;
    return ok ? 0 : 1;
}

DEMO_SCENARIO("nvn", "NVN entry points by name through the bootstrap loader", run_nvn);
