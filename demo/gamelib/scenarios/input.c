/* The controller as the game reads it: it binds the style-set update event
 * (the runtime attaches it through the SDK's own function), takes its
 * vibration handles and sends a vibration through "hid", asks "set",
 * "pctl" and "aoc:u", then polls the pad once per vsync and prints every
 * change of buttons and sticks. */
#include <stdlib.h>
#include <string.h>

#include "demo_ipc.h"

#define IN_SCRATCH (DEMO_OBJ_main_g_demo_heap + 0x2C000)
#define IN_ID (IN_SCRATCH + 0x00)        /* the npad id: 0, the first player */
#define IN_STYLE_EVENT (IN_SCRATCH + 0x40) /* the SDK's SystemEventType */
#define IN_VSYNC_EVENT (IN_SCRATCH + 0x80)
#define IN_HANDLES (IN_SCRATCH + 0xC0)   /* wait lists and vibration handles */
#define IN_STATE (IN_SCRATCH + 0x100)    /* the 40-byte pad state */
#define IN_VALUES (IN_SCRATCH + 0x180)   /* one vibration value */
#define IN_DISPLAY (IN_SCRATCH + 0x1C0)
#define IN_NAME (IN_SCRATCH + 0x200)
#define IN_SITE (DEMO_FN_main_nnMain + 0x6C)

static uint32_t ld32(uint64_t a) { return *(volatile uint32_t *)(uintptr_t)a; }

/* Waits on one handle; the wait's result. */
static uint32_t wait_one(kestrum_cpu *cpu, uint32_t handle, uint64_t timeout_ns)
{
    *(volatile uint32_t *)(uintptr_t)IN_HANDLES = handle;
    cpu->x[1] = IN_HANDLES;
    cpu->x[2] = 1;
    cpu->x[3] = timeout_ns;
    rt_svc(cpu, 0x18, IN_SITE);
    return (uint32_t)cpu->x[0];
}

/* Returns 0 when the event handle is nonzero and already signalled, else 1. The wait uses a zero
   timeout, so it only polls: an event that is not yet signalled counts as a failure. A handle of 0
   skips the wait and yields rc 1. */
static int bind_style_event(kestrum_cpu *cpu)
{
    *(volatile uint32_t *)(uintptr_t)IN_ID = 0;
    cpu->x[0] = IN_ID;
    cpu->x[1] = IN_STYLE_EVENT;
    cpu->x[2] = 1; /* automatic clear */
    demo_call_slot(cpu, DEMO_PLT_main__ZN2nn3hid27BindNpadStyleSetUpdateEventERKjPNS_2os15SystemEventTypeENS3_14EventClearModeE,
                   IN_SITE);
    /* The handle is read from the first word of the SDK's event object once the slot call has
       filled it. */
    const uint32_t handle = ld32(IN_STYLE_EVENT);
    const uint32_t rc = handle ? wait_one(cpu, handle, 0) : 1;
    demo_log("input: style set event handle %x, signalled %s\n", handle, rc == 0 ? "yes" : "no");
    return handle != 0 && rc == 0 ? 0 : 1;
}

/* Returns 0 only when two handles come back, the hid call succeeds at both levels, and command
   101's first data word is 31. */
static int vibration(kestrum_cpu *cpu, uint32_t sm)
{
    cpu->x[0] = IN_HANDLES;
    cpu->x[1] = 2;
    cpu->x[2] = IN_ID;
    cpu->x[3] = 1;
    demo_call_slot(
        cpu,
        DEMO_PLT_main__ZN2nn3hid25GetVibrationDeviceHandlesEPNS0_21VibrationDeviceHandleEiRKjNS_4util10BitFlagSetILi32ENS0_12NpadStyleTagEEE,
        IN_SITE);
    const uint64_t n = cpu->x[0];
    /* The handles come back at IN_HANDLES and IN_HANDLES + 4. The first word is shared with
       wait_one's one-entry wait list, so it holds a handle only until the next wait. */
    const uint32_t left = ld32(IN_HANDLES), right = ld32(IN_HANDLES + 4);
    demo_log("input: %llu vibration handles %x %x\n", (unsigned long long)n, left, right);

    const uint32_t hid = demo_ipc_get_service(cpu, sm, "hid", IN_SITE);
    const float value[4] = {0.25f, 160.0f, 0.5f, 320.0f};
    memcpy((void *)(uintptr_t)IN_VALUES, value, sizeof value);
    /* Command 201 sends an X buffer with only the right-hand handle (4 bytes) and an A buffer with
       the four floats. */
    demo_ipc_msg q = demo_ipc_request(201, NULL, 0);
    q.x.addr = IN_HANDLES + 4; /* the right-hand device */
    q.x.size = 4;
    q.a.addr = IN_VALUES;
    q.a.size = sizeof value;
    const ipc_answer a = demo_ipc_call(cpu, hid, &q, IN_SITE);
    const ipc_answer styles = demo_ipc_send(cpu, hid, 101, NULL, 0, IN_SITE);
    uint32_t mask = 0;
    memcpy(&mask, styles.data, 4);
    demo_log("input: hid vibration rc %x result %x, styles %x\n", a.rc, a.result, mask);
    demo_ipc_close(cpu, hid, IN_SITE);
    return n == 2 && a.rc == 0 && a.result == 0 && mask == 31 ? 0 : 1;
}

static uint32_t u32_of(const ipc_answer *a)
{
    uint32_t v = 0;
    memcpy(&v, a->data, 4);
    return v;
}

static int other_services(kestrum_cpu *cpu, uint32_t sm)
{
    /* The pass test at the end expects service "set" to answer 18 to command 3 and 0 in the
       restricted byte. */
    const uint32_t set = demo_ipc_get_service(cpu, sm, "set", IN_SITE);
    const ipc_answer lang = demo_ipc_send(cpu, set, 0, NULL, 0, IN_SITE);
    const ipc_answer count = demo_ipc_send(cpu, set, 3, NULL, 0, IN_SITE);
    /* The buffer has nine bytes, so the 8-byte language code stays terminated even when all eight
       bytes are used. */
    char code[9] = {0};
    memcpy(code, lang.data, 8);
    demo_log("input: set language %s of %u\n", code, u32_of(&count));
    demo_ipc_close(cpu, set, IN_SITE);

    const uint32_t pctl = demo_ipc_get_service(cpu, sm, "pctl:a", IN_SITE);
    const ipc_answer svc = demo_ipc_send(cpu, pctl, 0, NULL, 0, IN_SITE);
    /* Command 0 of "pctl:a" moves a session handle back. If nothing is moved, service is 0:
       command 1031 then goes to handle 0, and the result counts as a failure. */
    const uint32_t service = svc.moves ? svc.move[0] : 0;
    const ipc_answer restricted = demo_ipc_send(cpu, service, 1031, NULL, 0, IN_SITE);
    demo_log("input: parental control restricted %u\n", restricted.data[0]);
    demo_ipc_close(cpu, service, IN_SITE);
    demo_ipc_close(cpu, pctl, IN_SITE);

    const uint32_t aoc = demo_ipc_get_service(cpu, sm, "aoc:u", IN_SITE);
    const ipc_answer n = demo_ipc_send(cpu, aoc, 2, NULL, 0, IN_SITE);
    demo_log("input: add-on content %u\n", u32_of(&n));
    demo_ipc_close(cpu, aoc, IN_SITE);
    return service != 0 && u32_of(&count) == 18 && restricted.data[0] == 0 ? 0 : 1;
}

/* One poll per vsync; every change of buttons or sticks is printed. */
static int poll_pad(kestrum_cpu *cpu)
{
    /* A missing, zero, negative or non-numeric setting falls back to 30 polls. For example, "5"
       gives 5 polls and "abc" gives 30. */
    const char *n = getenv("TAVO_DEMO_INPUT_POLLS");
    const int polls = n && atoi(n) > 0 ? atoi(n) : 30;
    cpu->x[0] = IN_DISPLAY;
    demo_call_slot(cpu, DEMO_PLT_main__ZN2nn2vi18OpenDefaultDisplayEPPNS0_7DisplayE, IN_SITE);
    cpu->x[0] = IN_VSYNC_EVENT;
    cpu->x[1] = demo_ld64(IN_DISPLAY);
    demo_call_slot(cpu, DEMO_PLT_main__ZN2nn2vi20GetDisplayVsyncEventEPNS_2os15SystemEventTypeEPNS0_7DisplayE,
                   IN_SITE);
    const uint32_t vsync = ld32(IN_VSYNC_EVENT);
    int changes = 0, failures = 0;
    /* All-ones buttons make the first poll differ from last, so its state is printed and counted
       as a change. */
    uint64_t last[5] = {~0ull, 0, 0, 0, 0};
    for (int i = 0; i < polls; i++) {
        /* A wait that fails or times out after 1 s adds a failure, but the pad is still read on
           that poll. */
        if (wait_one(cpu, vsync, 1000000000) != 0) failures++;
        cpu->x[0] = vsync;
        /* Without this clear, the still-signalled event would let the next wait return at once
           instead of pacing to the next vsync. */
        rt_svc(cpu, 0x17, IN_SITE); /* clear it, as the SDK's automatic clear does */
        cpu->x[0] = IN_STATE;
        cpu->x[1] = IN_ID;
        demo_call_slot(cpu, DEMO_PLT_main__ZN2nn3hid12GetNpadStateEPNS0_16NpadFullKeyStateERKj, IN_SITE);
        /* Buttons are the 64-bit word at +8, and the four stick words at +16 to +28 are printed as
           signed values. Each poll also requires the word at +32 to read 1. */
        const uint64_t now[5] = {demo_ld64(IN_STATE + 8), ld32(IN_STATE + 16), ld32(IN_STATE + 20),
                                 ld32(IN_STATE + 24), ld32(IN_STATE + 28)};
        if (ld32(IN_STATE + 32) != 1) failures++;
        if (memcmp(now, last, sizeof now) == 0) continue;
        memcpy(last, now, sizeof now);
        changes++;
        demo_log("input: poll %d buttons %llx sticks %d %d %d %d\n", i, (unsigned long long)now[0], (int32_t)now[1],
                 (int32_t)now[2], (int32_t)now[3], (int32_t)now[4]);
    }
    demo_log("input: %d polls, %d changes, %d failures\n", polls, changes, failures);
    /* Returns the failure count, not 0 or 1. run_input folds any nonzero count into 1. */
    return failures;
}

static int run_input(kestrum_cpu *cpu)
{
    /* The order matters because IN_HANDLES is reused. The style event's wait runs before the
       vibration handles are written there, and the vsync waits overwrite the first handle only
       after vibration is done. */
    int failures = bind_style_event(cpu);
    const uint32_t sm = demo_ipc_connect_sm(cpu, IN_NAME, IN_SITE);
    failures += vibration(cpu, sm);
    failures += other_services(cpu, sm);
    /* The pad poll uses only import slots and supervisor calls, so "sm:" can be closed first. */
    demo_ipc_close(cpu, sm, IN_SITE);
    failures += poll_pad(cpu);
    return failures ? 1 : 0;
}

DEMO_SCENARIO("input", "the pad poll, its style-set event, vibration and the small services", run_input);
