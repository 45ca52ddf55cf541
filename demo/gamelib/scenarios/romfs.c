/* The game's RomFS as its file library reads it: "fsp-srv" command 200,
 * the header and both tables, then every file, folder by folder from the
 * root depth first, in pieces of changing size; one CRC line per file. With
 * a romfs folder the runtime serves its virtual image (mods included). */
#include <string.h>

#include "demo_ipc.h"

#define RF_SITE (DEMO_FN_main_nnMain + 0x78)
#define RF_HEAP_SIZE 0x400000ull
#define RF_SCRATCH 0x0ull
#define RF_TABLES 0x1000ull /* header, folder table, file table: 1 MiB at most */
#define RF_TABLES_MAX 0x100000ull
#define RF_DATA 0x200000ull
#define RF_PIECE_MAX 0x10000ull
#define RF_NONE 0xFFFFFFFFu
#define RF_DEPTH_MAX 64

static uint64_t g_heap;
static uint32_t g_storage;
static uint64_t g_dirs, g_files, g_data; /* heap offsets of the tables; the image's data offset */

static uint8_t *at(uint64_t off) { return (uint8_t *)(uintptr_t)(g_heap + off); }
static uint32_t get32(uint64_t off) { return demo_ipc_r32(at(off), 0); }
static uint64_t get64(uint64_t off)
{
    uint64_t v;
    memcpy(&v, at(off), 8);
    return v;
}

static int read_image(kestrum_cpu *cpu, uint64_t offset, uint64_t size, uint64_t dst)
{
    const uint64_t args[2] = {offset, size};
    demo_ipc_msg q = demo_ipc_request(0, args, sizeof args);
    q.b.addr = g_heap + dst;
    q.b.size = size;
    const ipc_answer a = demo_ipc_call(cpu, g_storage, &q, RF_SITE);
    return a.rc == 0 && a.result == 0;
}

/* One file: its bytes in pieces of 1 to 64 KiB, the CRC of all of them. */
static int file_crc(kestrum_cpu *cpu, uint64_t offset, uint64_t size, uint32_t *crc)
{
    uint32_t c = 0;
    uint64_t piece = 0x1F3;
    for (uint64_t done = 0; done < size; done += piece) {
        piece = (piece * 7 + 0x1001) % RF_PIECE_MAX + 1;
        if (piece > size - done) piece = size - done;
        if (!read_image(cpu, g_data + offset + done, piece, RF_DATA)) return 0;
        c = demo_crc32(c, at(RF_DATA), piece);
    }
    *crc = c;
    return 1;
}

static int walk(kestrum_cpu *cpu, uint32_t dir, char *path, size_t len, int depth, int *files)
{
    int failures = 0;
    for (uint32_t f = get32(g_dirs + dir + 12); f != RF_NONE; f = get32(g_files + f + 4)) {
        const uint64_t e = g_files + f;
        const uint32_t nlen = get32(e + 28);
        uint32_t crc = 0;
        if (len + nlen + 2 > 1024 || !file_crc(cpu, get64(e + 8), get64(e + 16), &crc)) {
            failures++;
            continue;
        }
        demo_log("romfs: %s%.*s %llu crc %08x\n", path, (int)nlen, (const char *)at(e + 32),
                 (unsigned long long)get64(e + 16), crc);
        (*files)++;
    }
    if (depth >= RF_DEPTH_MAX) return failures;
    for (uint32_t d = get32(g_dirs + dir + 8); d != RF_NONE; d = get32(g_dirs + d + 4)) {
        const uint32_t nlen = get32(g_dirs + d + 20);
        if (len + nlen + 2 > 1024) {
            failures++;
            continue;
        }
        memcpy(path + len, at(g_dirs + d + 24), nlen);
        path[len + nlen] = '/';
        path[len + nlen + 1] = 0;
        failures += walk(cpu, d, path, len + nlen + 1, depth + 1, files);
        path[len] = 0;
    }
    return failures;
}

static int run_romfs(kestrum_cpu *cpu)
{
    cpu->x[1] = RF_HEAP_SIZE;
    rt_svc(cpu, 0x01, RF_SITE);
    if (cpu->x[0] != 0) return 1;
    g_heap = cpu->x[1];
    const uint32_t sm = demo_ipc_connect_sm(cpu, g_heap + RF_SCRATCH, RF_SITE);
    const uint32_t fsp = demo_ipc_get_service(cpu, sm, "fsp-srv", RF_SITE);
    const ipc_answer open = demo_ipc_send(cpu, fsp, 200, NULL, 0, RF_SITE);
    if (!fsp || open.rc || open.result || open.moves != 1) return 1;
    g_storage = open.move[0];
    if (!read_image(cpu, 0, 0x50, RF_TABLES)) return 1;
    const uint64_t dir_off = get64(RF_TABLES + 0x18), dir_size = get64(RF_TABLES + 0x20);
    const uint64_t file_off = get64(RF_TABLES + 0x38), file_size = get64(RF_TABLES + 0x40);
    g_data = get64(RF_TABLES + 0x48);
    if (0x100 + dir_size + file_size > RF_TABLES_MAX) return 1;
    g_dirs = RF_TABLES + 0x100;
    g_files = g_dirs + dir_size;
    if (!read_image(cpu, dir_off, dir_size, g_dirs) || !read_image(cpu, file_off, file_size, g_files)) return 1;
    char path[1024] = "";
    int files = 0;
    const int failures = walk(cpu, 0, path, 0, 0, &files);
    demo_log("romfs: %d files, %d failures\n", files, failures);
    demo_ipc_close(cpu, g_storage, RF_SITE);
    return failures;
}

DEMO_SCENARIO("romfs", "every file of the RomFS read through the storage, with a CRC per file", run_romfs);
