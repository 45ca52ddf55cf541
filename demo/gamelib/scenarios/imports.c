/* Calls through the game's import slots: a host implementation, an import
 * nothing implements (answered with 0), and a function of the other
 * module. */
#include "demo.h"

static int run_imports(kestrum_cpu *cpu)
{
    const uint64_t site = DEMO_FN_main_nnMain + 0x50;

    /* NVN's loader hands out its entry points by name. */
    cpu->x[0] = DEMO_OBJ_main_g_demo_nvn_entry;
    demo_call_slot(cpu, DEMO_PLT_main_nvnBootstrapLoader, site);
    const uint64_t proc = cpu->x[0];
    demo_log("imports: nvnBootstrapLoader(%s) = %llx\n", demo_str(DEMO_OBJ_main_g_demo_nvn_entry),
             (unsigned long long)proc);

    int zeros = 0;
    for (int i = 0; i < 4; i++) {
        cpu->x[0] = DEMO_OBJ_main_g_demo_title;
        cpu->x[1] = 0x1000 + (uint64_t)i;
        demo_call_slot(cpu, DEMO_PLT_main__ZN2nn2fs8MountRomEPKcPvm, site + 4);
        zeros += cpu->x[0] == 0;
    }
    demo_log("imports: MountRom answered 0 %d of 4 times\n", zeros);

    cpu->x[0] = 1000;
    demo_call_slot(cpu, DEMO_PLT_main__ZN2nn2os11SleepThreadENS_8TimeSpanE, site + 8);
    return proc != 0 && zeros == 4 ? 0 : 1;
}

DEMO_SCENARIO("imports", "a host import, an unimplemented import, a call into the sdk", run_imports);
