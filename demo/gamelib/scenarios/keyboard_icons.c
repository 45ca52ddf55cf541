/* "keyboard-icons": the game reads its button atlas, menu/image/button.wilay,
 * from its RomFS through "fsp-srv" (the storage of command 200, the path
 * looked up in the RomFS tables), finds the atlas texture in the layout
 * (texture section, entry, footer) and draws it 1:1 into a window of its
 * size, as "textures" does. With the keyboard icons on, the runtime serves
 * the atlas redrawn with the bound keys. */
#include <string.h>

#include "scenarios/romfs_reader.h"
#include "scenarios/textures_show.h"

#define KI_HEAP_SIZE 0x200000ull /* the size "textures" gives the heap: its base stays */
#define KI_SCRATCH 0x100000ull   /* the first MiB is the drawing's memory pool */
#define KI_TABLES 0x101000ull
#define KI_TABLES_MAX 0x3F000ull
#define KI_FILE 0x140000ull
#define KI_FILE_MAX 0xC0000ull
#define KI_FRAMES 120
#define KI_NONE 0xFFFFFFFFu

static int named(uint64_t name, uint32_t len, const char *want)
{
    return len == strlen(want) && memcmp(at(name), want, len) == 0;
}

/* The folder's child folder, or KI_NONE. */
static uint32_t child_folder(uint64_t dirs, uint32_t dir, const char *name)
{
    for (uint32_t d = get32(dirs + dir + 8); d != KI_NONE; d = get32(dirs + d + 4))
        if (named(dirs + d + 24, get32(dirs + d + 20), name)) return d;
    return KI_NONE;
}

/* Reads menu/image/button.wilay to KI_FILE; its size, or 0. */
static uint64_t read_atlas(kestrum_cpu *cpu)
{
    uint64_t dirs, files, data;
    if (!read_tables(cpu, KI_TABLES, KI_TABLES_MAX, &dirs, &files, &data)) return 0;
    uint32_t dir = child_folder(dirs, 0, "menu");
    if (dir != KI_NONE) dir = child_folder(dirs, dir, "image");
    if (dir == KI_NONE) return 0;
    for (uint32_t f = get32(dirs + dir + 12); f != KI_NONE; f = get32(files + f + 4)) {
        const uint64_t e = files + f;
        if (!named(e + 32, get32(e + 28), "button.wilay")) continue;
        const uint64_t size = get64(e + 16);
        if (size > KI_FILE_MAX || !read_image(cpu, data + get64(e + 8), size, KI_FILE)) return 0;
        return size;
    }
    return 0;
}

/* The atlas texture of the layout: its case (format and size from the
 * footer) and where its texels lie in the file. */
static int find_texture(uint64_t size, textures_case *c, uint64_t *texels, uint64_t *texel_bytes)
{
    if (size < 0x1000 || (memcmp(at(KI_FILE), "LAGP", 4) && memcmp(at(KI_FILE), "LAHD", 4))) return 0;
    const uint64_t x = get32(KI_FILE + 36);
    if (x + 8 > size) return 0;
    const uint64_t entry = x + get32(KI_FILE + x);
    if (get32(KI_FILE + x + 4) != 1 || entry + 12 > size) return 0;
    const uint64_t start = x + get32(KI_FILE + entry + 4), bytes = get32(KI_FILE + entry + 8);
    if (bytes < 40 || start + bytes > size || memcmp(at(KI_FILE + start + bytes - 4), "LBIM", 4)) return 0;
    const uint64_t end = KI_FILE + start + bytes;
    const uint32_t format = get32(end - 16);
    const int blocks = format != TEXTURES_F_RGBA8;
    const textures_case atlas = {"button.wilay", format, TEXTURES_RGBA, get32(end - 32), get32(end - 28),
                                 blocks ? 4u : 1u, blocks ? 4u : 1u, blocks ? 16u : 4u, 0, TEXTURES_F_RGBA8};
    *c = atlas;
    *texels = KI_FILE + start;
    *texel_bytes = get32(end - 40) < bytes - 40 ? get32(end - 40) : bytes - 40;
    return c->width && c->height && c->width <= 512 && c->height <= 512;
}

static uint64_t g_texels, g_texel_bytes;

/* The file's texels are already in the GPU's layout: copied as they are. */
static void write_atlas(const textures_show_args *a, uint32_t gen, uint64_t address, uint64_t room)
{
    (void)a;
    (void)gen;
    memcpy((void *)(uintptr_t)address, at(g_texels), g_texel_bytes < room ? g_texel_bytes : room);
}

static int run_keyboard_icons(kestrum_cpu *cpu)
{
    if (!open_storage(cpu, KI_HEAP_SIZE, KI_SCRATCH)) return 2;
    const uint64_t size = read_atlas(cpu);
    demo_ipc_close(cpu, g_storage, ROMFS_READER_SITE);
    textures_case c;
    if (!size || !find_texture(size, &c, &g_texels, &g_texel_bytes)) {
        demo_log("keyboard-icons: no button atlas in the RomFS\n");
        return 3;
    }
    demo_log("keyboard-icons: button.wilay %llu bytes, %ux%u format %u\n", (unsigned long long)size, c.width,
             c.height, c.format);
    const textures_show_args a = {"keyboard-icons", &c, write_atlas, KI_FRAMES, 0};
    return textures_show(cpu, &a);
}

DEMO_SCENARIO("keyboard-icons",
              "reads menu/image/button.wilay from the RomFS and draws its atlas 1:1 (keyboard icons when on)",
              run_keyboard_icons);
