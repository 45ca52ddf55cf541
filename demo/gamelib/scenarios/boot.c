/* The default scenario: a few frames of the game loop, each an indirect
 * call through the game's hook table, then a sleep in the SDK. */
#include "demo.h"

static int run_boot(kestrum_cpu *cpu)
{
    const uint64_t site = DEMO_FN_main_nnMain + 0x40;
    for (int i = 0; i < 3; i++) demo_call(cpu, demo_ld64(DEMO_OBJ_main_g_demo_hooks), site);
    cpu->x[0] = 1000000; /* 1 ms */
    demo_call(cpu, demo_ld64(DEMO_OBJ_main_g_demo_hooks + 16), site + 4);
    const uint64_t frames = demo_ld64(DEMO_OBJ_main_g_demo_frames);
    demo_log("boot: %llu frames\n", (unsigned long long)frames);
    return frames == 3 ? 0 : 1;
}

DEMO_SCENARIO("boot", "three frames through the hook table", run_boot);
