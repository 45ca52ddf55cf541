/* The game's RomFS as its file library reads it: "fsp-srv" command 200,
 * the header and both tables, then every file, folder by folder from the
 * root depth first, in pieces of changing size; one CRC line per file. With
 * a romfs folder the runtime serves its virtual image (mods included). */
#include <string.h>

#include "scenarios/romfs_reader.h"

#define RF_HEAP_SIZE 0x400000ull
#define RF_SCRATCH 0x0ull
#define RF_TABLES 0x1000ull /* header, folder table, file table: 1 MiB at most */
#define RF_TABLES_MAX 0x100000ull
#define RF_DATA 0x200000ull
#define RF_PIECE_MAX 0x10000ull
#define RF_NONE 0xFFFFFFFFu
#define RF_DEPTH_MAX 64

static uint64_t g_dirs, g_files, g_data; /* heap offsets of the tables; the image's data offset */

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
    if (!open_storage(cpu, RF_HEAP_SIZE, RF_SCRATCH)) return 1;
    if (!read_tables(cpu, RF_TABLES, RF_TABLES_MAX, &g_dirs, &g_files, &g_data)) return 1;
    char path[1024] = "";
    int files = 0;
    const int failures = walk(cpu, 0, path, 0, 0, &files);
    demo_log("romfs: %d files, %d failures\n", files, failures);
    demo_ipc_close(cpu, g_storage, ROMFS_READER_SITE);
    return failures;
}

DEMO_SCENARIO("romfs", "every file of the RomFS read through the storage, with a CRC per file", run_romfs);
