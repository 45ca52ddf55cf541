/* The display and its vsync event: the game opens the display, makes two
 * layers, asks for their native window, takes the vsync event and waits on
 * it a number of times, clearing it after each wake as the SDK's automatic
 * clear does. It reports how many ticks came in how much time. */
#include <stdlib.h>

#include "demo.h"

#define VI_SCRATCH (DEMO_OBJ_main_g_demo_heap + 0x3C000)
#define VI_DISPLAY (VI_SCRATCH + 0x00)
#define VI_LAYER1 (VI_SCRATCH + 0x08)
#define VI_LAYER2 (VI_SCRATCH + 0x10)
#define VI_WINDOW1 (VI_SCRATCH + 0x18)
#define VI_WINDOW2 (VI_SCRATCH + 0x20)
#define VI_EVENT (VI_SCRATCH + 0x40) /* the SDK's SystemEventType */
#define VI_HANDLES (VI_SCRATCH + 0x80)
#define VI_SITE (DEMO_FN_main_nnMain + 0x78)

static uint64_t vsync_count(void) { return __atomic_load_n(&g_vsync_count, __ATOMIC_RELAXED); }

static uint64_t system_ticks(kestrum_cpu *cpu)
{
    rt_svc(cpu, 0x1E, VI_SITE);
    return cpu->x[0];
}

static int run_vsync(kestrum_cpu *cpu)
{
    const char *n = getenv("TAVO_DEMO_VSYNC_WAITS");
    const int waits = n && atoi(n) > 0 ? atoi(n) : 20;

    cpu->x[0] = VI_DISPLAY;
    demo_call_slot(cpu, DEMO_PLT_main__ZN2nn2vi18OpenDefaultDisplayEPPNS0_7DisplayE, VI_SITE);
    for (int i = 0; i < 2; i++) {
        cpu->x[0] = i ? VI_LAYER2 : VI_LAYER1;
        cpu->x[1] = demo_ld64(VI_DISPLAY);
        demo_call_slot(cpu, DEMO_PLT_main__ZN2nn2vi11CreateLayerEPPNS0_5LayerEPNS0_7DisplayE, VI_SITE + 4);
        cpu->x[0] = i ? VI_WINDOW2 : VI_WINDOW1;
        cpu->x[1] = demo_ld64(i ? VI_LAYER2 : VI_LAYER1);
        demo_call_slot(cpu, DEMO_PLT_main__ZN2nn2vi15GetNativeWindowEPPvPNS0_5LayerE, VI_SITE + 8);
    }
    const int layers_differ = demo_ld64(VI_LAYER1) != demo_ld64(VI_LAYER2);
    const int window_shared = demo_ld64(VI_WINDOW1) == demo_ld64(VI_WINDOW2) && demo_ld64(VI_WINDOW1) != 0;
    demo_log("vsync: display %llx, layers %s, native window %s\n", (unsigned long long)demo_ld64(VI_DISPLAY),
             layers_differ ? "differ" : "SAME", window_shared ? "shared" : "NOT SHARED");

    cpu->x[0] = VI_EVENT;
    cpu->x[1] = demo_ld64(VI_DISPLAY);
    demo_call_slot(cpu, DEMO_PLT_main__ZN2nn2vi20GetDisplayVsyncEventEPNS_2os15SystemEventTypeEPNS0_7DisplayE,
                   VI_SITE + 12);
    const uint32_t handle = *(volatile uint32_t *)(uintptr_t)VI_EVENT;
    *(volatile uint32_t *)(uintptr_t)VI_HANDLES = handle;

    const uint64_t c0 = vsync_count(), t0 = system_ticks(cpu);
    int woke = 0;
    for (int i = 0; i < waits; i++) {
        cpu->x[1] = VI_HANDLES;
        cpu->x[2] = 1;
        cpu->x[3] = 1000000000; /* 1 s: far more than any period */
        rt_svc(cpu, 0x18, VI_SITE + 16);
        if (cpu->x[0] != 0) break;
        cpu->x[0] = handle;
        rt_svc(cpu, 0x17, VI_SITE + 20);
        woke++;
    }
    const uint64_t c1 = vsync_count(), t1 = system_ticks(cpu);
    /* 19.2 MHz ticks to microseconds. */
    const uint64_t us = (t1 - t0) * 5 / 96;
    demo_log("vsync: handle %x, %d of %d waits woke, %llu ticks in %llu us\n", handle, woke, waits,
             (unsigned long long)(c1 - c0), (unsigned long long)us);
    return woke == waits && layers_differ && window_shared && c1 - c0 >= (uint64_t)waits ? 0 : 1;
}

DEMO_SCENARIO("vsync", "the display's objects and waits on its vsync event", run_vsync);
