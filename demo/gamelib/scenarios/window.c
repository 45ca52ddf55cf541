/* The window and the way out of it. "window": the game waits for the
 * renderer, says so, and then sleeps until the window closes (a SIGTERM
 * closes it too). "exit-code": the game waits for the renderer and then
 * calls the C library's exit with 3; the status must survive the exit
 * handler that drains the GPU and saves the pipeline cache. */
#include <stdlib.h>

#include "demo.h"
#include "demo_kernel.h"

#define WINDOW_SITE (DEMO_FN_main_nnMain + 0xA0)

/* The renderer's readiness, as the game-code library may ask for it. */
void backend_init(void);

static int run_window(kestrum_cpu *cpu)
{
    backend_init();
    demo_log("window: the renderer is ready; waiting for the window to close\n");
    for (;;) demo_svc(cpu, 0x0B, WINDOW_SITE, 100000000ull, 0, 0, 0);
    return 1;
}

static int run_exit_code(kestrum_cpu *cpu)
{
    (void)cpu;
    backend_init();
    demo_log("exit-code: exit(3)\n");
    exit(3);
}

DEMO_SCENARIO("window", "waits with the window open until it closes", run_window);
DEMO_SCENARIO("exit-code", "calls exit(3) once the renderer is ready", run_exit_code);
