/* IPC as the console's client code does it: a request written into the
 * thread's message buffer (header, buffer descriptors, domain header,
 * "SFCI" and the raw arguments), svc 0x21, and the reply read back. At most
 * one buffer of each kind per request, which is all the demo needs. */
#ifndef DEMO_IPC_H
#define DEMO_IPC_H

#include <string.h>

#include "demo.h"

/* Marks the start of a request's raw data; demo_ipc_read expects DEMO_IPC_SFCO at the same place
   in the reply and fails the reply without it. */
#define DEMO_IPC_SFCI 0x49434653u
#define DEMO_IPC_SFCO 0x4F434653u

/* A size of zero means the request carries no buffer of that kind; demo_ipc_write tests only the
   size. */
typedef struct demo_ipc_buf {
    uint64_t addr, size;
} demo_ipc_buf;

/* type 4 request (domain: with the domain header for `object`, dcmd 1 send
 * or 2 close), 5 control, 2 close. */
typedef struct demo_ipc_msg {
    uint32_t type, cmd;
    const void *data;
    uint32_t size;
    /* Non-zero inserts the 16-byte domain header (dcmd, then object) before the raw data, and adds
       four words to the data word count. */
    int domain;
    uint8_t dcmd;
    uint32_t object;
    demo_ipc_buf x, a, b, c;
} demo_ipc_msg;

/* Counts are stored as the reply gives them, but only the first four handles or objects and 64
   data bytes are kept, so data_size can exceed what data holds. */
typedef struct ipc_answer {
    uint32_t rc;     /* x0 of the supervisor call */
    uint32_t result; /* the service's result in the reply */
    uint32_t moves, copies, objects, data_size;
    uint32_t move[4];
    uint32_t copy[4];
    uint32_t object[4];
    uint8_t data[64];
} ipc_answer;

static inline void demo_ipc_w32(uint8_t *m, uint32_t off, uint32_t v) { memcpy(m + off, &v, 4); }
static inline uint32_t demo_ipc_r32(const uint8_t *m, uint32_t off)
{
    uint32_t v;
    memcpy(&v, m + off, 4);
    return v;
}

/* Fills the thread's 256-byte message buffer in order: header, X, A and B descriptors, raw data
   aligned to 16, and the C descriptor after the raw words. Example: no buffers, 8 argument bytes,
   no domain gives raw at 16 and 8 + 2 = 10 words. */
static inline void demo_ipc_write(kestrum_cpu *cpu, const demo_ipc_msg *q)
{
    uint8_t *m = (uint8_t *)(uintptr_t)cpu->tpidrro_el0;
    /* Clears the buffer so padding and absent descriptors read as zero. */
    memset(m, 0, 256);
    const uint32_t nx = q->x.size != 0, na = q->a.size != 0, nb = q->b.size != 0, nc = q->c.size != 0;
    demo_ipc_w32(m, 0, q->type | nx << 16 | na << 20 | nb << 24);
    /* A close message is the header word alone. */
    if (q->type == 2) return;
    uint32_t off = 8;
    if (nx) {
        const demo_ipc_buf *d = &q->x;
        demo_ipc_w32(m, off, (uint32_t)((d->addr >> 36) & 7) << 6 | (uint32_t)((d->addr >> 32) & 0xF) << 12 |
                                 (uint32_t)(d->size & 0xFFFF) << 16);
        demo_ipc_w32(m, off + 4, (uint32_t)d->addr);
        off += 8;
    }
    const demo_ipc_buf *ab[2] = {na ? &q->a : NULL, nb ? &q->b : NULL};
    for (int i = 0; i < 2; i++) {
        const demo_ipc_buf *d = ab[i];
        if (!d) continue;
        demo_ipc_w32(m, off, (uint32_t)d->size);
        demo_ipc_w32(m, off + 4, (uint32_t)d->addr);
        demo_ipc_w32(m, off + 8, (uint32_t)((d->addr >> 36) & 7) << 2 | (uint32_t)((d->size >> 32) & 0xF) << 24 |
                                     (uint32_t)((d->addr >> 32) & 0xF) << 28);
        off += 12;
    }
    const uint32_t b_end = off;
    /* Rounds up from the descriptors' end, counted from the buffer's start; for example 8 rounds
       to 16 and 20 rounds to 32. */
    uint32_t raw = (b_end + 15) & ~15u;
    uint32_t words = 8 + (q->size + 3) / 4 + (q->domain ? 4 : 0);
    if (q->domain) {
        demo_ipc_w32(m, raw, q->dcmd | (16 + q->size) << 16);
        demo_ipc_w32(m, raw + 4, q->object);
        raw += 16;
    }
    demo_ipc_w32(m, raw, DEMO_IPC_SFCI);
    demo_ipc_w32(m, raw + 8, q->cmd);
    if (q->size) memcpy(m + raw + 16, q->data, q->size);
    /* Written last because the word count is known only now; the value 2 at bit 10 says one C
       descriptor follows. */
    demo_ipc_w32(m, 4, words | (nc ? 2u : 0u) << 10);
    if (nc) {
        off = b_end + 4 * words;
        demo_ipc_w32(m, off, (uint32_t)q->c.addr);
        demo_ipc_w32(m, off + 4, (uint32_t)((q->c.addr >> 32) & 0xFFFF) | (uint32_t)(q->c.size & 0xFFFF) << 16);
    }
}

static inline void demo_ipc_read(const kestrum_cpu *cpu, int domain, ipc_answer *a)
{
    const uint8_t *m = (const uint8_t *)(uintptr_t)cpu->tpidrro_el0;
    const uint32_t w1 = demo_ipc_r32(m, 4);
    uint32_t off = 8;
    /* Bit 31 flags a handle descriptor: copy handles come first, then move handles. The offset
       advances over every handle, even those past the four kept. */
    if (w1 >> 31) {
        const uint32_t w2 = demo_ipc_r32(m, 8);
        a->copies = (w2 >> 1) & 0xF;
        a->moves = (w2 >> 5) & 0xF;
        off = 12;
        for (uint32_t i = 0; i < a->copies; i++, off += 4)
            if (i < 4) a->copy[i] = demo_ipc_r32(m, off);
        for (uint32_t i = 0; i < a->moves; i++, off += 4)
            if (i < 4) a->move[i] = demo_ipc_r32(m, off);
    }
    off = (off + 15) & ~15u;
    if (domain) {
        a->objects = demo_ipc_r32(m, off);
        off += 16;
    }
    /* On a missing marker the result is set to all ones, and data and objects keep whatever the
       caller zeroed. */
    if (demo_ipc_r32(m, off) != DEMO_IPC_SFCO) {
        a->result = 0xFFFFFFFFu;
        return;
    }
    a->result = demo_ipc_r32(m, off + 8);
    off += 16;
    const uint32_t overhead = 8 + (domain ? 4 + a->objects : 0);
    /* The low 10 bits count the reply's data words; after the header words, what remains is the
       payload. The subtraction stops at zero rather than wrapping. */
    const uint32_t words = (w1 & 0x3FF) > overhead ? (w1 & 0x3FF) - overhead : 0;
    a->data_size = 4 * words;
    memcpy(a->data, m + off, a->data_size < sizeof a->data ? a->data_size : sizeof a->data);
    /* Domain object IDs follow the payload words. */
    for (uint32_t i = 0; i < a->objects && i < 4; i++) a->object[i] = demo_ipc_r32(m, off + 4 * words + 4 * i);
}

static inline ipc_answer demo_ipc_call(kestrum_cpu *cpu, uint32_t handle, const demo_ipc_msg *q, uint64_t site)
{
    ipc_answer a;
    /* Zeroed so that counts and data read as empty when no reply is parsed. */
    memset(&a, 0, sizeof a);
    demo_ipc_write(cpu, q);
    cpu->x[0] = handle;
    rt_svc(cpu, 0x21, site);
    a.rc = (uint32_t)cpu->x[0];
    /* The reply is parsed only on success and never for a close; domain layout applies only to
       type-4 requests. */
    if (a.rc == 0 && q->type != 2) demo_ipc_read(cpu, q->domain && q->type == 4, &a);
    return a;
}

/* A plain request (type 4) with raw arguments; buffers are added to it. */
static inline demo_ipc_msg demo_ipc_request(uint32_t cmd, const void *data, uint32_t size)
{
    demo_ipc_msg q;
    memset(&q, 0, sizeof q);
    q.type = 4;
    q.cmd = cmd;
    q.data = data;
    q.size = size;
    return q;
}

/* A plain request with raw arguments and no buffers. */
static inline ipc_answer demo_ipc_send(kestrum_cpu *cpu, uint32_t handle, uint32_t cmd, const void *data,
                                       uint32_t size, uint64_t site)
{
    const demo_ipc_msg q = demo_ipc_request(cmd, data, size);
    return demo_ipc_call(cpu, handle, &q, site);
}

/* The "sm:" session; name_scratch is guest memory for the port name. */
static inline uint32_t demo_ipc_connect_sm(kestrum_cpu *cpu, uint64_t name_scratch, uint64_t site)
{
    strcpy((char *)(uintptr_t)name_scratch, "sm:");
    cpu->x[1] = name_scratch;
    rt_svc(cpu, 0x1F, site);
    /* On success x1 holds the session handle; 0 stands for failure. */
    return cpu->x[0] == 0 ? (uint32_t)cpu->x[1] : 0;
}

static inline uint32_t demo_ipc_get_service(kestrum_cpu *cpu, uint32_t sm, const char *name, uint64_t site)
{
    char padded[8] = {0};
    /* Names shorter than 8 bytes are zero-padded; longer ones are cut to 8. */
    memcpy(padded, name, strlen(name) < 8 ? strlen(name) : 8);
    ipc_answer a = demo_ipc_send(cpu, sm, 1, padded, 8, site);
    /* Success means exactly one moved handle; anything else returns 0. */
    return a.rc == 0 && a.moves == 1 ? a.move[0] : 0;
}

/* The close message, then CloseHandle. */
static inline void demo_ipc_close(kestrum_cpu *cpu, uint32_t handle, uint64_t site)
{
    demo_ipc_msg q;
    memset(&q, 0, sizeof q);
    q.type = 2;
    /* The close message gets no reply read; svc 0x16 then releases the handle itself. */
    demo_ipc_call(cpu, handle, &q, site);
    cpu->x[0] = handle;
    rt_svc(cpu, 0x16, site);
}

#endif
