/* The game talks to services over IPC as the console's client code does:
 * requests in its thread's message buffer, svc 0x21, replies read back.
 * It connects to "sm:", asks for a service that has a host implementation
 * ("sm:" itself) and for ones that do not (logging stubs), turns sessions
 * into domains, clones sessions and closes everything again. */
#include <string.h>

#include "demo.h"

/* Scratch memory of these scenarios: the top quarter of the game's heap. */
#define IPC_SCRATCH (DEMO_OBJ_main_g_demo_heap + 0x30000)
#define IPC_SITE (DEMO_FN_main_nnMain + 0x70)

#define MAGIC_SFCI 0x49434653u
#define MAGIC_SFCO 0x4F434653u

typedef struct ipc_answer {
    uint32_t rc;       /* x0 of the supervisor call */
    uint32_t result;   /* the service's result in the reply */
    uint32_t moves, objects, data_size;
    uint32_t move[4];
    uint32_t object[4];
    uint8_t data[64];
} ipc_answer;

static uint64_t svc(kestrum_cpu *cpu, uint32_t number)
{
    rt_svc(cpu, number, IPC_SITE);
    return cpu->x[0];
}

static void wr32(uint8_t *m, uint32_t off, uint32_t v) { memcpy(m + off, &v, 4); }
static uint32_t rd32(const uint8_t *m, uint32_t off)
{
    uint32_t v;
    memcpy(&v, m + off, 4);
    return v;
}

/* type 4 request (domain: with the domain header for object `object`,
 * dcmd 1 send or 2 close), 5 control, 2 close. */
static void write_request(kestrum_cpu *cpu, uint32_t type, uint32_t cmd, const void *data, uint32_t size, int domain,
                          uint8_t dcmd, uint32_t object)
{
    uint8_t *m = (uint8_t *)(uintptr_t)cpu->tpidrro_el0;
    memset(m, 0, 256);
    wr32(m, 0, type);
    if (type == 2) return;
    wr32(m, 4, 8 + (size + 3) / 4 + (domain ? 4 : 0));
    uint32_t off = 16;
    if (domain) {
        wr32(m, off, dcmd | (16 + size) << 16);
        wr32(m, off + 4, object);
        off += 16;
    }
    wr32(m, off, MAGIC_SFCI);
    wr32(m, off + 8, cmd);
    if (size) memcpy(m + off + 16, data, size);
}

static void read_reply(const kestrum_cpu *cpu, int domain, ipc_answer *a)
{
    const uint8_t *m = (const uint8_t *)(uintptr_t)cpu->tpidrro_el0;
    const uint32_t w1 = rd32(m, 4);
    uint32_t off = 8;
    if (w1 >> 31) {
        const uint32_t w2 = rd32(m, 8);
        const uint32_t copies = (w2 >> 1) & 0xF;
        a->moves = (w2 >> 5) & 0xF;
        off = 12 + 4 * copies;
        for (uint32_t i = 0; i < a->moves && i < 4; i++) a->move[i] = rd32(m, off + 4 * i);
        off += 4 * a->moves;
    }
    off = (off + 15) & ~15u;
    if (domain) {
        a->objects = rd32(m, off);
        off += 16;
    }
    if (rd32(m, off) != MAGIC_SFCO) {
        a->result = 0xFFFFFFFFu;
        return;
    }
    a->result = rd32(m, off + 8);
    off += 16;
    const uint32_t overhead = 8 + (domain ? 4 + a->objects : 0);
    const uint32_t words = (w1 & 0x3FF) > overhead ? (w1 & 0x3FF) - overhead : 0;
    a->data_size = 4 * words;
    memcpy(a->data, m + off, a->data_size < sizeof a->data ? a->data_size : sizeof a->data);
    for (uint32_t i = 0; i < a->objects && i < 4; i++) a->object[i] = rd32(m, off + 4 * words + 4 * i);
}

static ipc_answer send(kestrum_cpu *cpu, uint32_t handle, uint32_t type, uint32_t cmd, const void *data, uint32_t size,
                       int domain, uint8_t dcmd, uint32_t object)
{
    ipc_answer a;
    memset(&a, 0, sizeof a);
    write_request(cpu, type, cmd, data, size, domain, dcmd, object);
    cpu->x[0] = handle;
    a.rc = (uint32_t)svc(cpu, 0x21);
    if (a.rc == 0 && type != 2) read_reply(cpu, domain && type == 4, &a);
    return a;
}

static uint32_t get_service(kestrum_cpu *cpu, uint32_t sm, const char *name)
{
    char padded[8] = {0};
    memcpy(padded, name, strlen(name) < 8 ? strlen(name) : 8);
    ipc_answer a = send(cpu, sm, 4, 1, padded, 8, 0, 0, 0);
    return a.rc == 0 && a.moves == 1 ? a.move[0] : 0;
}

static void close_session(kestrum_cpu *cpu, uint32_t handle)
{
    send(cpu, handle, 2, 0, NULL, 0, 0, 0, 0);
    cpu->x[0] = handle;
    svc(cpu, 0x16);
}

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
