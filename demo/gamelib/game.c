/* The demo game (module main): its main function, which runs the chosen
 * scenario, its frame and draw functions and its static initialiser. */
#include <stdlib.h>
#include <string.h>

#include "demo.h"

DEMO_FUNCTION(main, nnMain)
{
    const uint64_t lr = cpu->x[30];
    const char *name = getenv("TAVO_DEMO_SCENARIO");
    if (!name || !*name) name = "boot";
    const demo_scenario *s = demo_scenario_find(name);
    if (!s) {
        demo_log("unknown scenario %s; scenarios:", name);
        demo_scenario_list();
        cpu->x[0] = 1;
    } else {
        demo_log("scenario %s: %s\n", s->name, s->what);
        cpu->x[0] = (uint64_t)(int64_t)s->run(cpu);
    }
    cpu->x[30] = lr;
}

/* One frame: counts it in the game's data and draws through the hook
 * table, as the game's engine calls its own functions through pointers. */
DEMO_FUNCTION(main, demo_frame)
{
    const uint64_t here = DEMO_FN_main_demo_frame;
    const uint64_t lr = cpu->x[30];
    demo_st64(DEMO_OBJ_main_g_demo_frames, demo_ld64(DEMO_OBJ_main_g_demo_frames) + 1);
    demo_call(cpu, demo_ld64(DEMO_OBJ_main_g_demo_hooks + 8), here + 0x10);
    cpu->x[30] = lr;
}

DEMO_FUNCTION(main, demo_draw)
{
    demo_log("frame %llu: %s\n", (unsigned long long)demo_ld64(DEMO_OBJ_main_g_demo_frames),
             demo_str(DEMO_OBJ_main_g_demo_title));
    cpu->x[0] = 0;
}

/* Listed in the init array only (a local symbol). */
DEMO_FUNCTION(main, demo_static_init)
{
    (void)cpu;
    demo_st64(DEMO_OBJ_main_g_demo_frames, 0);
    demo_log("main static initialiser\n");
}

/* The bounds of the scenario rows, which the linker gathers. */
extern DEMO_HIDDEN demo_scenario __start_demo_scenarios[], __stop_demo_scenarios[];

DEMO_HIDDEN const demo_scenario *demo_scenario_find(const char *name)
{
    for (demo_scenario *s = __start_demo_scenarios; s < __stop_demo_scenarios; s++)
        if (s->name && strcmp(s->name, name) == 0) return s;
    return NULL;
}

DEMO_HIDDEN void demo_scenario_list(void)
{
    for (demo_scenario *s = __start_demo_scenarios; s < __stop_demo_scenarios; s++) fprintf(stderr, " %s", s->name);
    fputc('\n', stderr);
}
