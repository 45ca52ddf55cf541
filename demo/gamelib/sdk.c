/* The demo SDK (module sdk): start-up, its initialiser and finaliser, and
 * the OS functions the game calls. */
#include "demo.h"
#include "demo_kernel.h"

/* nn::init::Start(thread handle, 0, sdk initialisers, main initialisers):
 * runs both modules' initialisers through the two stubs the runtime hands
 * over, then the game's main function through the sdk's import of it; when
 * main returns 0, the process ends through ExitProcess, as on the console.
 * ExitProcess carries no status, so a scenario's failure (main returning
 * anything else) ends the process through the runtime's exit with that
 * status: a run's status is what its scenario found. */
DEMO_FUNCTION(sdk, _ZN2nn4init5StartEmmPFvvES2_)
{
    const uint64_t here = DEMO_FN_sdk__ZN2nn4init5StartEmmPFvvES2_;
    const uint64_t lr = cpu->x[30];
    const uint64_t init_sdk = cpu->x[2], init_main = cpu->x[3];
    demo_log("nn::init::Start (thread handle %llx)\n", (unsigned long long)cpu->x[0]);
    demo_call(cpu, init_sdk, here + 0x10);
    demo_call(cpu, init_main, here + 0x20);
    demo_call_slot(cpu, DEMO_PLT_sdk_nnMain, here + 0x30);
    const int status = (int)cpu->x[0];
    demo_log("main returned %llu\n", (unsigned long long)cpu->x[0]);
    if (status != 0) rt_exit_process(status);
    demo_svc(cpu, 0x07, here + 0x40, 0, 0, 0, 0);
    cpu->x[30] = lr;
}

DEMO_FUNCTION(sdk, sdk_init)
{
    demo_log("sdk initialiser (%s)\n", demo_str(DEMO_OBJ_sdk_g_sdk_version));
}

DEMO_FUNCTION(sdk, sdk_fini) { demo_log("sdk finaliser\n"); }

/* nn::os::SleepThread(TimeSpan): the time span in nanoseconds, slept
 * through the supervisor call. */
DEMO_FUNCTION(sdk, _ZN2nn2os11SleepThreadENS_8TimeSpanE)
{
    rt_svc(cpu, 0x0B, DEMO_FN_sdk__ZN2nn2os11SleepThreadENS_8TimeSpanE + 4);
}

/* The SDK's own NVN entry point. The game's import of it binds to the
 * runtime's host version, so this one is reached only by a direct branch. */
DEMO_FUNCTION(sdk, nvnBootstrapLoader) { cpu->x[0] = 0; }

/* nn::os::AttachReadableHandleToSystemEvent(event, handle, inter-process,
 * clear mode): the demo's SystemEventType keeps the handle at byte 0 and the
 * clear mode at byte 4. */
DEMO_FUNCTION(sdk, _ZN2nn2os33AttachReadableHandleToSystemEventEPNS0_15SystemEventTypeEjbNS0_14EventClearModeE)
{
    const uint64_t event = cpu->x[0];
    *(volatile uint32_t *)(uintptr_t)event = (uint32_t)cpu->x[1];
    *(volatile uint32_t *)(uintptr_t)(event + 4) = (uint32_t)cpu->x[3];
    demo_log("AttachReadableHandleToSystemEvent(handle %llx, clear mode %llu)\n", (unsigned long long)cpu->x[1],
             (unsigned long long)cpu->x[3]);
}

/* nn::os::SignalEvent(event) and nn::os::ClearEvent(event) on the demo's
 * EventType: a u32 signalled flag at byte 0, a u32 count of signals at
 * byte 4 (the movie library signals the game's events through these). */
DEMO_FUNCTION(sdk, _ZN2nn2os11SignalEventEPNS0_9EventTypeE)
{
    volatile uint32_t *event = (volatile uint32_t *)(uintptr_t)cpu->x[0];
    event[0] = 1;
    event[1] = event[1] + 1;
}

DEMO_FUNCTION(sdk, _ZN2nn2os10ClearEventEPNS0_9EventTypeE)
{
    *(volatile uint32_t *)(uintptr_t)cpu->x[0] = 0;
}
