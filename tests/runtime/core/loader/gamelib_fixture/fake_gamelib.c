/* A game-code library for the tests, built in several variants (see the
 * FAKE_* switches). It is written from the library contract alone and
 * includes none of the runtime's headers: the context offsets and the
 * record's words below are its own statement of the layout, so a change of
 * the runtime's layout shows in the tests as wrong registers or a refused
 * record. */
#include <stddef.h>
#include <stdint.h>

#ifndef FAKE_BUILD_ID
#error "FAKE_BUILD_ID: the build id the record carries"
#endif
#ifndef FAKE_VERSION
#define FAKE_VERSION 1
#endif

/* Byte offsets in the guest CPU context (1024 bytes). */
#define CPU_X(n) (8 * (n))
#define CPU_X31 248
#define CPU_SP 256
#define CPU_PC 264
#define CPU_OWN_272 272
#define CPU_TPIDR 280
#define CPU_TPIDRRO 288
#define CPU_EXCLUSIVE 296
#define CPU_OWN_304 304
#define CPU_THREAD 312
#define CPU_OWN_320 320
#define CPU_V(n) (512 + 16 * (n))

#define WORD(cpu, off) (*(uint64_t *)((unsigned char *)(cpu) + (off)))
#define BYTE(cpu, off) (*((unsigned char *)(cpu) + (off)))

typedef void (*host_fn)(void *cpu);

/* Variants leave some of the parts below unused. */
#define KEEP __attribute__((unused))

/* The runtime's exports this library calls. */
void rt_dispatch(void *cpu);
host_fn dispatch_lookup(uint64_t addr);
#ifdef FAKE_MISSING_EXPORT
void rt_no_such_export(void *cpu);
#endif

/* Guest addresses of the library's functions (inside the main module's
 * slot of the guest window). */
#define FAKE_LAYOUT 0x7000100000ull
#define FAKE_INDIRECT 0x7000100040ull
#define FAKE_ADD 0x7000100080ull
#define FAKE_LOOKUP 0x7004100000ull

/* Reads every field it is given and answers in others, so that a test can
 * see each offset from both sides. */
KEEP static void fake_layout(void *cpu)
{
    const uint64_t sp = WORD(cpu, CPU_SP), pc = WORD(cpu, CPU_PC);
    WORD(cpu, CPU_X(0)) = sp ^ pc;
    WORD(cpu, CPU_X(1)) = WORD(cpu, CPU_TPIDRRO) + WORD(cpu, CPU_TPIDR);
    WORD(cpu, CPU_X(2)) = WORD(cpu, CPU_EXCLUSIVE);
    WORD(cpu, CPU_X(3)) = WORD(cpu, CPU_THREAD);
    WORD(cpu, CPU_X(4)) = WORD(cpu, CPU_X31) + WORD(cpu, CPU_X(30));
    for (int i = 0; i < 16; i++) BYTE(cpu, CPU_V(0) + i) = (unsigned char)(0xA0 + i);
    BYTE(cpu, CPU_V(31) + 15) = 0x5A;
    WORD(cpu, CPU_OWN_272) = 0x272;
    WORD(cpu, CPU_OWN_304) = 0x304;
    for (int i = 0; i < 192; i++) BYTE(cpu, CPU_OWN_320 + i) = 0xEE;
}

/* An indirect branch the library does not resolve itself: blr x0. */
KEEP static void fake_indirect(void *cpu)
{
    const uint64_t lr = WORD(cpu, CPU_X(30));
    WORD(cpu, CPU_X(30)) = FAKE_INDIRECT + 8;
    WORD(cpu, CPU_PC) = WORD(cpu, CPU_X(0));
    WORD(cpu, CPU_X(0)) = WORD(cpu, CPU_X(1));
    WORD(cpu, CPU_X(1)) = WORD(cpu, CPU_X(2));
    rt_dispatch(cpu);
    WORD(cpu, CPU_X(30)) = lr;
}

KEEP static void fake_add(void *cpu)
{
#ifdef FAKE_MISSING_EXPORT
    if (!cpu) rt_no_such_export(cpu);
#endif
    WORD(cpu, CPU_X(0)) = WORD(cpu, CPU_X(0)) + WORD(cpu, CPU_X(1));
}

/* x0 = 1 when the runtime's table search finds fake_add behind x0. */
KEEP static void fake_lookup(void *cpu) { WORD(cpu, CPU_X(0)) = dispatch_lookup(WORD(cpu, CPU_X(0))) == fake_add; }

#if defined(FAKE_UNSORTED)
KEEP static const uint64_t addr1[] = {FAKE_LAYOUT, FAKE_ADD, FAKE_INDIRECT};
KEEP static const host_fn fn1[] = {fake_layout, fake_add, fake_indirect};
#else
KEEP static const uint64_t addr1[] = {FAKE_LAYOUT, FAKE_INDIRECT, FAKE_ADD};
KEEP static const host_fn fn1[] = {fake_layout, fake_indirect, fake_add};
#endif
KEEP static const uint64_t addr2[] = {FAKE_LOOKUP};
KEEP static const host_fn fn2[] = {fake_lookup};

#if defined(FAKE_EMPTY)
KEEP static const uint64_t count1 = 0, count2 = 0;
#else
KEEP static const uint64_t count1 = 3, count2 = 1;
#endif

/* The record, word by word: version (32 bits, then 4 unused bytes), build
 * id, table 1 addresses, table 2 addresses, table 1 functions, table 2
 * functions, table 1 count, table 2 count. */
KEEP static struct {
    uint32_t version;
    uint32_t unused;
    const void *words[7];
} record;

_Static_assert(sizeof record == 64, "the record is eight words");

#ifndef FAKE_NO_TABLES
__attribute__((visibility("default"))) const void *kestrum_tables(void)
{
#if defined(FAKE_NULL_RECORD)
    return NULL;
#else
    record.version = FAKE_VERSION;
    record.words[0] = FAKE_BUILD_ID;
#if defined(FAKE_EMPTY)
    for (int i = 1; i < 5; i++) record.words[i] = NULL;
#else
#if defined(FAKE_NULL_TABLE)
    record.words[1] = NULL;
#else
    record.words[1] = addr1;
#endif
    record.words[2] = addr2;
    record.words[3] = fn1;
    record.words[4] = fn2;
#endif
    record.words[5] = &count1;
    record.words[6] = &count2;
    return &record;
#endif
}
#else
/* Some other export, so that the library is a valid one without the table export. */
__attribute__((visibility("default"))) int kestrum_version(void) { return 1; }
#endif
