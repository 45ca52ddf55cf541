/* The sound pieces the scenarios share: RomFS reads, the renderer's
 * service calls and the records of its update (see audio_kit.h). */
#include "audio_kit.h"

#include <string.h>

#include "demo_ipc.h"

/* Offsets inside the area given to audio_kit_start. The tables take 0x10000..0x20000, the input
   runs up to 0x30000, and the output ends at 0x31000, below AUDIO_KIT_BYTES (0x38000). */
#define KIT_SCRATCH 0x0ull
#define KIT_TABLES 0x10000ull /* RomFS header and tables, 64 KiB */
#define KIT_TABLES_BYTES 0x10000ull
#define KIT_UPDATE_IN 0x20000ull
#define KIT_UPDATE_OUT 0x30000ull
#define KIT_UPDATE_OUT_BYTES 0x1000ull
/* Byte stride of one wave buffer inside a voice record. The four slots start at offset 96. */
#define KIT_WAVEBUF 56u
/* Written both into the renderer's open parameters and at offset 0 of every update header. */
#define KIT_REV ('R' | 'E' << 8 | 'V' << 16 | (uint32_t)'8' << 24)

/* Every call that builds an address in the area or makes a service call reads these, so
   audio_kit_start must run first. */
static uint64_t g_base, g_site;

void audio_kit_start(uint64_t at, uint64_t site)
{
    g_base = at;
    g_site = site;
}

uint64_t audio_kit_update_in(void) { return g_base + KIT_UPDATE_IN; }
uint64_t audio_kit_update_out(void) { return g_base + KIT_UPDATE_OUT; }

static uint8_t *ptr(uint64_t addr) { return (uint8_t *)(uintptr_t)addr; }
void audio_kit_put32(uint64_t addr, uint32_t v) { memcpy(ptr(addr), &v, 4); }
void audio_kit_put64(uint64_t addr, uint64_t v) { memcpy(ptr(addr), &v, 8); }
void audio_kit_putf(uint64_t addr, float v) { memcpy(ptr(addr), &v, 4); }
uint32_t audio_kit_get32(uint64_t addr) { return demo_ipc_r32(ptr(addr), 0); }
uint64_t audio_kit_get64(uint64_t addr)
{
    uint64_t v;
    memcpy(&v, ptr(addr), 8);
    return v;
}

uint64_t audio_kit_ticks(kestrum_cpu *cpu)
{
    rt_svc(cpu, 0x1E, g_site);
    return cpu->x[0];
}

uint32_t audio_kit_wait(kestrum_cpu *cpu, uint32_t handle, int64_t timeout)
{
    /* The handle is copied into scratch word 0x40 so the wait gets a one-entry handle array: x1 is
       the array, x2 its count, x3 the timeout. */
    audio_kit_put32(g_base + KIT_SCRATCH + 0x40, handle);
    cpu->x[1] = g_base + KIT_SCRATCH + 0x40;
    cpu->x[2] = 1;
    cpu->x[3] = (uint64_t)timeout;
    rt_svc(cpu, 0x18, g_site);
    /* The wait's result is kept before x0 is reused to pass the handle to the second call, which
       clears it. */
    const uint32_t rc = (uint32_t)cpu->x[0];
    cpu->x[0] = handle;
    rt_svc(cpu, 0x17, g_site);
    return rc;
}

/* ---- the RomFS ---- */

static int storage_read(kestrum_cpu *cpu, uint32_t storage, uint64_t offset, uint64_t size, uint64_t dst)
{
    /* Request 0 with offset and size as arguments and dst as the receiving buffer. Gives 1 only
       when both the transport code and the service result are 0. */
    const uint64_t args[2] = {offset, size};
    demo_ipc_msg q = demo_ipc_request(0, args, sizeof args);
    q.b.addr = dst;
    q.b.size = size;
    const ipc_answer a = demo_ipc_call(cpu, storage, &q, g_site);
    return a.rc == 0 && a.result == 0;
}

int audio_kit_romfs_open(kestrum_cpu *cpu, uint32_t fsp, audio_kit_romfs *fs)
{
    const ipc_answer a = demo_ipc_send(cpu, fsp, 200, NULL, 0, g_site);
    /* The open must move exactly one handle, which becomes the storage every later read goes
       through. */
    if (a.rc || a.result || a.moves != 1) return 0;
    const uint64_t t = g_base + KIT_TABLES;
    fs->storage = a.move[0];
    /* The 0x50-byte header gives folder table offset/size at 0x18/0x20, file table at 0x38/0x40
       and the data offset at 0x48. */
    if (!storage_read(cpu, fs->storage, 0, 0x50, t)) return 0;
    const uint64_t dir_off = audio_kit_get64(t + 0x18), dir_size = audio_kit_get64(t + 0x20);
    const uint64_t file_off = audio_kit_get64(t + 0x38), file_size = audio_kit_get64(t + 0x40);
    fs->data = audio_kit_get64(t + 0x48);
    /* Both tables go after 0x100 bytes of the 64 KiB region, folders first. For example, 0x200 +
       0x800 needs 0xB00 bytes and fits; a larger sum fails before any table is read. */
    if (0x100 + dir_size + file_size > KIT_TABLES_BYTES) return 0;
    fs->dir_meta = t + 0x100;
    fs->file_meta = fs->dir_meta + dir_size;
    return storage_read(cpu, fs->storage, dir_off, dir_size, fs->dir_meta) &&
           storage_read(cpu, fs->storage, file_off, file_size, fs->file_meta);
}

static int name_is(uint64_t entry_name, uint32_t len, const char *name)
{
    /* Entry names carry a length, not a terminator, so an entry "sndx" does not match "snd". */
    return len == strlen(name) && memcmp(ptr(entry_name), name, len) == 0;
}

uint64_t audio_kit_romfs_load(kestrum_cpu *cpu, const audio_kit_romfs *fs, const char *folder, const char *name,
                              uint64_t dst, uint64_t max)
{
    uint32_t dir = audio_kit_get32(fs->dir_meta + 8); /* the root's first child folder */
    /* Entries are byte offsets into the tables. A folder has its next sibling at +4, first file at
       +12, name length at +20 and name at +24. AUDIO_KIT_NONE ends each chain. */
    while (dir != AUDIO_KIT_NONE &&
           !name_is(fs->dir_meta + dir + 24, audio_kit_get32(fs->dir_meta + dir + 20), folder))
        dir = audio_kit_get32(fs->dir_meta + dir + 4);
    if (dir == AUDIO_KIT_NONE) return 0;
    /* A file has its next sibling at +4, data offset (from fs->data) at +8, size at +16, name
       length at +28 and name at +32. */
    for (uint32_t f = audio_kit_get32(fs->dir_meta + dir + 12); f != AUDIO_KIT_NONE;
         f = audio_kit_get32(fs->file_meta + f + 4)) {
        const uint64_t e = fs->file_meta + f;
        if (!name_is(e + 32, audio_kit_get32(e + 28), name)) continue;
        const uint64_t off = audio_kit_get64(e + 8), size = audio_kit_get64(e + 16);
        /* The first name match decides: if it is too large or its read fails, 0 comes back without
           searching further. */
        if (size > max || !storage_read(cpu, fs->storage, fs->data + off, size, dst)) return 0;
        return size;
    }
    return 0;
}

/* ---- the renderer ---- */

uint32_t audio_kit_open_renderer(kestrum_cpu *cpu, uint32_t audren, uint32_t voices, uint32_t mixes)
{
    /* Only mixes and voices vary; the other words are fixed, with the revision last. */
    const uint32_t p[13] = {AUDIO_KIT_RATE, AUDIO_KIT_SAMPLES, 24, mixes, voices, 1, 1, 0, 0, 0, 0, 0, KIT_REV};
    const ipc_answer a = demo_ipc_send(cpu, audren, 0, p, sizeof p, g_site);
    return a.rc == 0 && a.result == 0 && a.moves == 1 ? a.move[0] : 0;
}

uint32_t audio_kit_event(kestrum_cpu *cpu, uint32_t ren)
{
    const ipc_answer ev = demo_ipc_send(cpu, ren, 7, NULL, 0, g_site);
    /* Any copy count other than one gives 0. */
    return ev.copies == 1 ? ev.copy[0] : 0;
}

int audio_kit_update(kestrum_cpu *cpu, uint32_t ren, uint32_t size)
{
    /* Sends only `size` bytes of input, the total from audio_kit_header, and offers the whole 4
       KiB output area for the answer. */
    demo_ipc_msg q = demo_ipc_request(4, NULL, 0);
    q.a.addr = g_base + KIT_UPDATE_IN;
    q.a.size = size;
    q.b.addr = g_base + KIT_UPDATE_OUT;
    q.b.size = KIT_UPDATE_OUT_BYTES;
    const ipc_answer a = demo_ipc_call(cpu, ren, &q, g_site);
    return a.rc == 0 && a.result == 0;
}

/* The answers of requests 5 and 6 are ignored. */
void audio_kit_start_renderer(kestrum_cpu *cpu, uint32_t ren) { demo_ipc_send(cpu, ren, 5, NULL, 0, g_site); }
void audio_kit_stop_renderer(kestrum_cpu *cpu, uint32_t ren) { demo_ipc_send(cpu, ren, 6, NULL, 0, g_site); }

/* The output's frame counter sits in its last 16 bytes. */
uint64_t audio_kit_frames_mixed(void)
{
    const uint64_t out = g_base + KIT_UPDATE_OUT;
    /* Word 60 of the output holds its size, so a size of 0x200 puts the counter at out + 0x1F0. */
    return audio_kit_get64(out + audio_kit_get32(out + 60) - 16);
}

/* ---- the update's records ---- */

uint32_t audio_kit_header(uint32_t chres, uint32_t voices, uint32_t mixes)
{
    /* Each size is count times record size. For example, 1 channel resource, 2 voices and 1 mix
       give 64 + 112 + 736 + 2352 + 320 = 3584. */
    const uint32_t c = chres * AUDIO_KIT_CHRES, v = voices * AUDIO_KIT_VOICE, m = mixes * AUDIO_KIT_MIX;
    const uint32_t total = AUDIO_KIT_HEADER + c + v + m + AUDIO_KIT_SINK;
    const uint64_t h = g_base + KIT_UPDATE_IN;
    /* Zeroing first leaves every field the record writers skip at 0. */
    memset(ptr(h), 0, total);
    audio_kit_put32(h, KIT_REV);
    audio_kit_put32(h + 12, v);
    audio_kit_put32(h + 16, c);
    audio_kit_put32(h + 24, m);
    audio_kit_put32(h + 28, AUDIO_KIT_SINK);
    audio_kit_put32(h + 60, total);
    return total;
}

void audio_kit_channel(uint64_t rec, uint32_t id, float left, float right)
{
    audio_kit_put32(rec, id);
    audio_kit_putf(rec + 4, left);
    audio_kit_putf(rec + 8, right);
    ptr(rec)[100] = 1;
}

void audio_kit_write_voice(uint64_t r, const audio_kit_voice *v)
{
    audio_kit_put32(r, v->id);
    ptr(r)[8] = (uint8_t)v->fresh;
    ptr(r)[9] = 1;
    ptr(r)[10] = (uint8_t)v->state;
    ptr(r)[11] = (uint8_t)v->format;
    audio_kit_put32(r + 12, AUDIO_KIT_RATE);
    audio_kit_put32(r + 24, 1);
    audio_kit_putf(r + 28, 1.0f);
    audio_kit_putf(r + 32, v->volume);
    audio_kit_put32(r + 60, 1);
    audio_kit_put64(r + 72, v->coefs);
    audio_kit_put32(r + 88, v->mix);
    audio_kit_put32(r + 92, AUDIO_KIT_NONE);
    /* Each slot's byte 26, the sent mark, is set first. The chosen slot then gets !send there, so
       only `send` hands it over. `slot` must stay below 4. */
    for (uint32_t k = 0; k < 4; k++) ptr(r + 96 + KIT_WAVEBUF * k)[26] = 1;
    const uint64_t w = r + 96 + KIT_WAVEBUF * v->slot;
    audio_kit_put64(w, v->data);
    audio_kit_put64(w + 8, v->bytes);
    audio_kit_put32(w + 20, v->samples);
    ptr(w)[24] = (uint8_t)v->loop;
    audio_kit_put32(w + 28, v->loop ? AUDIO_KIT_NONE : 0); /* endless */
    audio_kit_put64(w + 32, v->ctx);
    ptr(w)[26] = (uint8_t)!v->send;
    /* The channel id follows the four slots: 96 + 4 * 56 = 320. */
    audio_kit_put32(r + 320, v->channel);
}

void audio_kit_mix(uint64_t r, float volume, uint32_t dest)
{
    audio_kit_putf(r, volume);
    /* The buffer count is 2. The destination at +2340 and AUDIO_KIT_NONE at +2344 lie near the end
       of the 2352-byte record. */
    audio_kit_put32(r + 8, 2);
    ptr(r)[12] = 1;
    audio_kit_putf(r + 36, 1.0f);          /* matrix[0][0] */
    audio_kit_putf(r + 36 + 25 * 4, 1.0f); /* matrix[1][1] */
    audio_kit_put32(r + 2340, dest);
    audio_kit_put32(r + 2344, AUDIO_KIT_NONE);
}

void audio_kit_sink(uint64_t s)
{
    ptr(s)[0] = 1;
    ptr(s)[1] = 1;
    /* Fields of the 320-byte sink left unset stay zero from audio_kit_header. */
    audio_kit_put32(s + 288, 2);
    ptr(s)[292] = 0;
    ptr(s)[293] = 1;
}
