/* Reading the game's RomFS storage (the IStorage of "fsp-srv" command 200)
 * into the guest heap, for the scenarios that read RomFS files: each file
 * that includes this keeps its own heap base and storage handle. */
#ifndef ROMFS_READER_H
#define ROMFS_READER_H

#include <string.h>

#include "demo_ipc.h"

#define ROMFS_READER_SITE (DEMO_FN_main_nnMain + 0x78)

static uint64_t g_heap;
static uint32_t g_storage;

/* Heap offsets to host pointers and little-endian words. */
static uint8_t *at(uint64_t off) { return (uint8_t *)(uintptr_t)(g_heap + off); }
static uint32_t get32(uint64_t off) { return demo_ipc_r32(at(off), 0); }
static uint64_t get64(uint64_t off)
{
    uint64_t v;
    memcpy(&v, at(off), 8);
    return v;
}

/* Sizes the heap, then opens the RomFS storage through "fsp-srv" (the
 * service name written at heap offset scratch); false on any failure. */
static int open_storage(kestrum_cpu *cpu, uint64_t heap_size, uint64_t scratch)
{
    cpu->x[1] = heap_size;
    rt_svc(cpu, 0x01, ROMFS_READER_SITE);
    if (cpu->x[0] != 0) return 0;
    g_heap = cpu->x[1];
    const uint32_t sm = demo_ipc_connect_sm(cpu, g_heap + scratch, ROMFS_READER_SITE);
    const uint32_t fsp = demo_ipc_get_service(cpu, sm, "fsp-srv", ROMFS_READER_SITE);
    const ipc_answer open = demo_ipc_send(cpu, fsp, 200, NULL, 0, ROMFS_READER_SITE);
    if (!fsp || open.rc || open.result || open.moves != 1) return 0;
    g_storage = open.move[0];
    return 1;
}

/* size bytes of the image at offset into the heap at dst. */
static int read_image(kestrum_cpu *cpu, uint64_t offset, uint64_t size, uint64_t dst)
{
    const uint64_t args[2] = {offset, size};
    demo_ipc_msg q = demo_ipc_request(0, args, sizeof args);
    q.b.addr = g_heap + dst;
    q.b.size = size;
    const ipc_answer a = demo_ipc_call(cpu, g_storage, &q, ROMFS_READER_SITE);
    return a.rc == 0 && a.result == 0;
}

/* The image header at heap offset where, the folder table 0x100 bytes after
 * it and the file table after that (heap offsets in *dirs and *files), and
 * the image's file data offset; false when they exceed room bytes or cannot
 * be read. */
static int read_tables(kestrum_cpu *cpu, uint64_t where, uint64_t room, uint64_t *dirs, uint64_t *files,
                       uint64_t *data)
{
    if (!read_image(cpu, 0, 0x50, where)) return 0;
    const uint64_t dir_off = get64(where + 0x18), dir_size = get64(where + 0x20);
    const uint64_t file_off = get64(where + 0x38), file_size = get64(where + 0x40);
    *data = get64(where + 0x48);
    if (0x100 + dir_size + file_size > room) return 0;
    *dirs = where + 0x100;
    *files = *dirs + dir_size;
    return read_image(cpu, dir_off, dir_size, *dirs) && read_image(cpu, file_off, file_size, *files);
}

#endif
