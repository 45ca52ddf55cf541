/* The system services a game asks at start-up: the applet message that
 * lets it go on, the display size, the launch parameter with the selected
 * user, the account, the clocks, calendars of fixed times, a log packet,
 * then the exit through the applet with an audio renderer still mixing. */
#include <string.h>

#include "demo_ipc.h"

#define SY_SITE (DEMO_FN_main_nnMain + 0x74)
#define SY_HEAP_SIZE 0x200000ull
#define SY_SCRATCH 0x0ull
#define SY_BUF 0x1000ull
#define SY_FIXED_TIME 1700000000ll /* 2023-11-14 22:13:20 UTC */

/* Heap base set by run_system; at() and every buffer address below are offsets from it. */
static uint64_t g_heap;

static uint8_t *at(uint64_t off) { return (uint8_t *)(uintptr_t)(g_heap + off); }
static uint32_t word(const ipc_answer *a, uint32_t off) { return demo_ipc_r32(a->data, off); }

/* Returns the single moved handle, or 0 when the call fails or moves any other count of handles. */
static uint32_t object(kestrum_cpu *cpu, uint32_t session, uint32_t cmd)
{
    const ipc_answer a = demo_ipc_send(cpu, session, cmd, NULL, 0, SY_SITE);
    return a.rc == 0 && a.result == 0 && a.moves == 1 ? a.move[0] : 0;
}

/* A request whose answer goes into a B buffer in the heap. */
static ipc_answer with_output(kestrum_cpu *cpu, uint32_t session, uint32_t cmd, const void *args, uint32_t size,
                              uint64_t out_size)
{
    /* SY_BUF is shared by every buffer request in this file, so each caller reads what lands there
       before the next request. */
    demo_ipc_msg q = demo_ipc_request(cmd, args, size);
    q.b.addr = g_heap + SY_BUF;
    q.b.size = out_size;
    return demo_ipc_call(cpu, session, &q, SY_SITE);
}

static int applet(kestrum_cpu *cpu, uint32_t proxy)
{
    /* The proxy's command 0 object takes all the requests below; its command 0 answer carries the
       copied handle that is then waited on. */
    const uint32_t getter = object(cpu, proxy, 0);
    const ipc_answer ev = demo_ipc_send(cpu, getter, 0, NULL, 0, SY_SITE);
    /* The event is signalled: a wait with timeout 0 returns at once. */
    demo_ipc_w32(at(SY_SCRATCH + 0x40), 0, ev.copy[0]);
    /* x1 points at the one-handle list at scratch + 0x40, x2 is the count 1 and x3 the timeout 0;
       x0 afterwards must be 0. */
    cpu->x[1] = g_heap + SY_SCRATCH + 0x40;
    cpu->x[2] = 1;
    cpu->x[3] = 0;
    rt_svc(cpu, 0x18, SY_SITE);
    const uint32_t waited = (uint32_t)cpu->x[0];
    /* Command 1 is asked twice: the first answer must have result 0 and word 15, the second result
       1664. */
    const ipc_answer first = demo_ipc_send(cpu, getter, 1, NULL, 0, SY_SITE);
    const ipc_answer second = demo_ipc_send(cpu, getter, 1, NULL, 0, SY_SITE);
    demo_log("system: applet message %u (wait %u), then result %u\n", word(&first, 0), waited, second.result);
    const ipc_answer size = demo_ipc_send(cpu, getter, 60, NULL, 0, SY_SITE);
    const ipc_answer mode = demo_ipc_send(cpu, getter, 5, NULL, 0, SY_SITE);
    demo_log("system: display %ux%u, operation mode %u\n", word(&size, 0), word(&size, 4), mode.data[0]);
    /* The comparison yields 0 or 1, so any number of mismatches counts as one failure. */
    return first.result != 0 || word(&first, 0) != 15 || second.result != 1664 || waited != 0;
}

static int launch_parameter(kestrum_cpu *cpu, uint32_t proxy)
{
    const uint32_t fns = object(cpu, proxy, 20);
    /* The same kind 2 request is sent twice before either is checked; only the first must move a
       handle and only the second's result, 1152, decides the return. */
    const uint32_t kind = 2;
    const ipc_answer got = demo_ipc_send(cpu, fns, 1, &kind, 4, SY_SITE);
    const ipc_answer again = demo_ipc_send(cpu, fns, 1, &kind, 4, SY_SITE);
    if (got.result || got.moves != 1) return 1;
    const uint32_t accessor = object(cpu, got.move[0], 0);
    const ipc_answer size = demo_ipc_send(cpu, accessor, 0, NULL, 0, SY_SITE);
    const uint64_t offset = 0;
    /* Reads 136 bytes from offset 0 into SY_BUF; the log shows its first word and 8 bytes from
       byte 8 as text. */
    with_output(cpu, accessor, 11, &offset, 8, 136);
    demo_log("system: launch parameter %u bytes, magic %08x, user %.8s, again result %u\n", word(&size, 0),
             demo_ipc_r32(at(SY_BUF), 0), (const char *)at(SY_BUF + 8), again.result);
    /* The accessor is closed before the handle it was opened from. */
    demo_ipc_close(cpu, accessor, SY_SITE);
    demo_ipc_close(cpu, got.move[0], SY_SITE);
    return again.result != 1152;
}

static int account(kestrum_cpu *cpu, uint32_t sm)
{
    const uint32_t acc = demo_ipc_get_service(cpu, sm, "acc:u0", SY_SITE);
    const ipc_answer count = demo_ipc_send(cpu, acc, 0, NULL, 0, SY_SITE);
    const ipc_answer id = demo_ipc_send(cpu, acc, 4, NULL, 0, SY_SITE);
    demo_log("system: %u user, %.8s\n", word(&count, 0), (const char *)id.data);
    /* Passes only when exactly one user is reported. */
    return word(&count, 0) != 1;
}

static void calendar(kestrum_cpu *cpu, uint32_t tz, uint32_t cmd, int64_t t)
{
    /* The answer is read at fixed places: a 16-bit year at 0, one byte each for month, day, hour,
       minute and second at 2 to 6, words at 8, 12 and 24, text at 16 and a signed offset at 28. */
    const ipc_answer a = demo_ipc_send(cpu, tz, cmd, &t, 8, SY_SITE);
    const uint8_t *c = a.data;
    uint16_t year;
    int32_t offset;
    memcpy(&year, c, 2);
    memcpy(&offset, c + 28, 4);
    demo_log("system: calendar %s %lld: %04u-%02u-%02u %02u:%02u:%02u wday %u yday %u dst %u offset %d\n",
             (const char *)c + 16, (long long)t, year, c[2], c[3], c[4], c[5], c[6], demo_ipc_r32(c, 8),
             demo_ipc_r32(c, 12), demo_ipc_r32(c, 24), offset);
}

static int clocks(kestrum_cpu *cpu, uint32_t sm)
{
    const uint32_t st = demo_ipc_get_service(cpu, sm, "time:u", SY_SITE);
    /* Commands 0 and 2 of time:u each give an object whose command 0 is asked; the first answer's
       first 8 bytes are the time t. */
    const ipc_answer now = demo_ipc_send(cpu, object(cpu, st, 0), 0, NULL, 0, SY_SITE);
    int64_t t;
    memcpy(&t, now.data, 8);
    const ipc_answer steady = demo_ipc_send(cpu, object(cpu, st, 2), 0, NULL, 0, SY_SITE);
    demo_log("system: the clock is %s, steady clock from %.8s\n", t > 1600000000 ? "after 2020" : "WRONG",
             (const char *)steady.data + 8);
    const uint32_t tz = object(cpu, st, 3);
    /* Command 100 is asked for time 0 and the fixed time, command 101 for the fixed time; none of
       these answers counts as a failure. */
    calendar(cpu, tz, 100, 0);
    calendar(cpu, tz, 100, SY_FIXED_TIME);
    calendar(cpu, tz, 101, SY_FIXED_TIME);
    const uint8_t local[8] = {0xE8, 0x07, 1, 1, 5, 30, 0, 0}; /* 2024-01-01 05:30:00 */
    /* The 8 local-time bytes go as arguments and one 8-byte value comes back through a C buffer at
       SY_BUF; only the call's result is checked. */
    demo_ipc_msg q = demo_ipc_request(201, local, sizeof local);
    q.c.addr = g_heap + SY_BUF;
    q.c.size = 8;
    const ipc_answer conv = demo_ipc_call(cpu, tz, &q, SY_SITE);
    int64_t back;
    memcpy(&back, at(SY_BUF), 8);
    demo_log("system: local 2024-01-01 05:30:00 is %lld (%u)\n", (long long)back, word(&conv, 0));
    return t <= 1600000000 || conv.result != 0;
}

static void log_packet(kestrum_cpu *cpu, uint32_t sm)
{
    static const char *const fields[] = {"\x02\x06" "demo.c", "\x04\x06" "system", "\x05\x13" "hello from the game"};
    uint8_t *p = at(SY_BUF);
    /* A zeroed 24-byte header, then each field copied with its two leading bytes; the second byte
       is the text length, so a field whose second byte is 6 takes 8 bytes. */
    memset(p, 0, 24);
    uint32_t n = 24;
    for (int i = 0; i < 3; i++) {
        const uint32_t len = 2 + (uint8_t)fields[i][1];
        memcpy(p + n, fields[i], len);
        n += len;
    }
    const uint32_t logger = object(cpu, demo_ipc_get_service(cpu, sm, "lm", SY_SITE), 0);
    demo_ipc_msg q = demo_ipc_request(0, NULL, 0);
    q.a.addr = g_heap + SY_BUF;
    q.a.size = n;
    /* The packet goes out as an A buffer of n bytes and its answer is not looked at. */
    demo_ipc_call(cpu, logger, &q, SY_SITE);
}

/* A started renderer: its mixer thread runs while the game exits. */
static int start_mixer(kestrum_cpu *cpu, uint32_t sm)
{
    /* Thirteen parameter words, the last packed from four characters lowest byte first; the
       renderer must move one handle and answer command 5 with result 0. */
    uint32_t p[13] = {48000, 240, 24, 1, 4, 1, 1, 0, 0, 0, 0, 0, 0};
    p[12] = 'R' | 'E' << 8 | 'V' << 16 | (uint32_t)'8' << 24;
    const ipc_answer a = demo_ipc_send(cpu, demo_ipc_get_service(cpu, sm, "audren:u", SY_SITE), 0, p, sizeof p, SY_SITE);
    if (a.rc || a.result || a.moves != 1) return 1;
    return demo_ipc_send(cpu, a.move[0], 5, NULL, 0, SY_SITE).result != 0;
}

static int run_system(kestrum_cpu *cpu)
{
    cpu->x[1] = SY_HEAP_SIZE;
    rt_svc(cpu, 0x01, SY_SITE);
    if (cpu->x[0] != 0) return 1;
    g_heap = cpu->x[1];
    const uint32_t sm = demo_ipc_connect_sm(cpu, g_heap + SY_SCRATCH, SY_SITE);
    const uint32_t proxy = object(cpu, demo_ipc_get_service(cpu, sm, "appletOE", SY_SITE), 0);
    if (!proxy) return 1;
    /* Each step returns 0 or 1, so failures counts failed steps; all four run even after one
       fails. */
    int failures = applet(cpu, proxy) + launch_parameter(cpu, proxy) + account(cpu, sm) + clocks(cpu, sm);
    log_packet(cpu, sm);
    failures += start_mixer(cpu, sm);
    demo_log("system: %d failures; exit through the applet\n", failures);
    /* The exit is requested only when everything passed; reaching the next log means the request
       returned, and that case returns 1. */
    if (failures) return failures;
    demo_ipc_send(cpu, object(cpu, proxy, 1), 0, NULL, 0, SY_SITE);
    demo_log("system: still running after the exit request\n");
    return 1;
}

DEMO_SCENARIO("system", "applet, account, time and log services, then the exit through the applet", run_system);
