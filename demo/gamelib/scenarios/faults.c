/* States the game cannot continue from: each ends the run with a fatal
 * line and the fatal trace. */
#include "demo.h"

static int run_brk(kestrum_cpu *cpu)
{
    cpu->x[0] = 0xb7b7;
    rt_brk(cpu, 0x3e8, DEMO_FN_main_nnMain + 0x60);
}

static int run_udf(kestrum_cpu *cpu) { rt_udf(cpu, DEMO_FN_main_nnMain + 0x64); }

/* A branch into the middle of a function: no table has an entry there. */
static int run_bad_branch(kestrum_cpu *cpu)
{
    demo_call(cpu, DEMO_FN_main_demo_frame + 8, DEMO_FN_main_nnMain + 0x68);
    return 1;
}

DEMO_SCENARIO("brk", "a brk instruction", run_brk);
DEMO_SCENARIO("udf", "an undefined instruction", run_udf);
DEMO_SCENARIO("bad-branch", "a branch to an address without a function", run_bad_branch);
