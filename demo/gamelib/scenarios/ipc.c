/* The game talks to services over IPC as the console's client code does:
 * requests in its thread's message buffer, svc 0x21, replies read back.
 * It connects to "sm:", asks for a service that has a host implementation
 * ("sm:" itself) and for ones that do not (logging stubs), turns sessions
 * into domains, clones sessions and closes everything again. */
#include <string.h>

#include "demo_ipc.h"

/* Scratch memory of these scenarios: the top quarter of the game's heap. */
#define IPC_SCRATCH (DEMO_OBJ_main_g_demo_heap + 0x30000)
#define IPC_SITE (DEMO_FN_main_nnMain + 0x70)

static uint64_t svc(kestrum_cpu *cpu, uint32_t number)
{
    rt_svc(cpu, number, IPC_SITE);
    return cpu->x[0];
}

static uint32_t rd32(const uint8_t *m, uint32_t off) { return demo_ipc_r32(m, off); }

static ipc_answer send(kestrum_cpu *cpu, uint32_t handle, uint32_t type, uint32_t cmd, const void *data, uint32_t size,
                       int domain, uint8_t dcmd, uint32_t object)
{
    demo_ipc_msg q = demo_ipc_request(cmd, data, size);
    q.type = type;
    q.domain = domain;
    q.dcmd = dcmd;
    q.object = object;
    return demo_ipc_call(cpu, handle, &q, IPC_SITE);
}

static uint32_t get_service(kestrum_cpu *cpu, uint32_t sm, const char *name)
{
    return demo_ipc_get_service(cpu, sm, name, IPC_SITE);
}

static void close_session(kestrum_cpu *cpu, uint32_t handle) { demo_ipc_close(cpu, handle, IPC_SITE); }

static int run_ipc(kestrum_cpu *cpu)
{
    int failures = 0;
    strcpy((char *)(uintptr_t)IPC_SCRATCH, "sm:");
    cpu->x[1] = IPC_SCRATCH;
    const uint32_t port_rc = (uint32_t)svc(cpu, 0x1F);
    const uint32_t sm = (uint32_t)cpu->x[1];
    demo_log("ipc: ConnectToNamedPort(sm:) -> %x, handle %x\n", port_rc, sm);
    failures += port_rc != 0 || sm == 0;

    /* A service with a host implementation: "sm:" itself. */
    const uint32_t sm2 = get_service(cpu, sm, "sm:");
    ipc_answer a = send(cpu, sm2, 4, 0, NULL, 0, 0, 0, 0);
    demo_log("ipc: GetService(sm:) -> %x, RegisterClient -> rc %x result %x\n", sm2, a.rc, a.result);
    failures += sm2 == 0 || a.rc != 0 || a.result != 0;

    /* One without: the logging stub answers every command. */
    const uint32_t stub = get_service(cpu, sm, "demo:u");
    const uint64_t arg = 0x1234;
    a = send(cpu, stub, 4, 3, &arg, 8, 0, 0, 0);
    int zeros = 1;
    for (uint32_t i = 0; i < a.data_size && i < sizeof a.data; i++) zeros &= a.data[i] == 0;
    demo_log("ipc: GetService(demo:u) -> %x, cmd 3 -> rc %x result %x, %u zero bytes\n", stub, a.rc, a.result,
             zeros ? a.data_size : 0);
    failures += stub == 0 || a.rc != 0 || a.result != 0 || a.data_size != 64 || !zeros;

    /* A domain: the session's service is object 1; nothing is object 2. */
    a = send(cpu, stub, 5, 0, NULL, 0, 0, 0, 0);
    const uint32_t first = a.data_size >= 4 ? rd32(a.data, 0) : 0;
    ipc_answer one = send(cpu, stub, 4, 4, NULL, 0, 1, 1, 1);
    ipc_answer two = send(cpu, stub, 4, 4, NULL, 0, 1, 1, 2);
    demo_log("ipc: domain of demo:u: object %u answers rc %x, object 2 answers rc %x\n", first, one.rc, two.rc);
    failures += first != 1 || one.rc != 0 || one.result != 0 || two.rc != 0xE401;

    /* GetService through a domain session of "sm:" hands out an object id. */
    a = send(cpu, sm2, 5, 0, NULL, 0, 0, 0, 0);
    char name[8] = "demo:d";
    a = send(cpu, sm2, 4, 1, name, 8, 1, 1, 1);
    const uint32_t obj = a.objects == 1 ? a.object[0] : 0;
    ipc_answer use = send(cpu, sm2, 4, 9, NULL, 0, 1, 1, obj);
    ipc_answer closed = send(cpu, sm2, 4, 0, NULL, 0, 1, 2, obj);
    ipc_answer again = send(cpu, sm2, 4, 9, NULL, 0, 1, 1, obj);
    demo_log("ipc: GetService(demo:d) in a domain -> object %u; used rc %x, closed rc %x, used again rc %x\n", obj,
             use.rc, closed.rc, again.rc);
    failures += obj != 2 || use.rc != 0 || closed.rc != 0 || again.rc != 0xE401;

    /* Clones: the stub's close callback runs once, when the last of the
     * three sessions closes. */
    const uint32_t c1 = get_service(cpu, sm, "demo:c");
    a = send(cpu, c1, 5, 2, NULL, 0, 0, 0, 0);
    const uint32_t c2 = a.moves == 1 ? a.move[0] : 0;
    a = send(cpu, c2, 5, 4, NULL, 0, 0, 0, 0);
    const uint32_t c3 = a.moves == 1 ? a.move[0] : 0;
    a = send(cpu, c3, 4, 1, NULL, 0, 0, 0, 0);
    demo_log("ipc: demo:c session %x cloned to %x and %x; the clone answers rc %x\n", c1, c2, c3, a.rc);
    failures += c2 == 0 || c3 == 0 || a.rc != 0;
    close_session(cpu, c1);
    close_session(cpu, c2);
    demo_log("ipc: two sessions of demo:c closed\n");
    close_session(cpu, c3);
    demo_log("ipc: three sessions of demo:c closed\n");

    /* Closing the domain's object 1 lets go of demo:u. */
    send(cpu, stub, 4, 0, NULL, 0, 1, 2, 1);
    close_session(cpu, stub);
    close_session(cpu, sm2);
    close_session(cpu, sm);
    demo_log("ipc: %d failures\n", failures);
    return failures;
}

DEMO_SCENARIO("ipc", "sessions, GetService, domains, clones and closing", run_ipc);
