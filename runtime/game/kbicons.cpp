/* Keyboard icons: the game's button images redrawn as key caps showing the
 * bound keys, while the virtual RomFS is built. A drawing is cached under a
 * key of the bindings and the file's bytes, so it runs once per layout file
 * and set of bindings. */
#include "runtime/game/kbicons.h"

#include <SDL3/SDL_timer.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/game/kbicons_internal.h"
#include "runtime/game/kbicons_layout.h"
#include "runtime/services/bind.h"

namespace {

constexpr uint64_t k_fnv_start = 0xcd3ac65e44f721b1ull;
constexpr uint64_t k_fnv_prime = 0x100000001b3ull;
constexpr size_t k_cache_min = 4096;
constexpr size_t k_cache_path_max = 511;

const char *const k_atlases[] = {"icon_button.wilay", "icon_button_hud.wilay", "button.wilay",
                                 "icon_button_deco.wilay"};

// The game's key layouts are data of the game that this port does not know:
// placeholder rows that match no file, in the table's shape.
const kbicons_key_row k_placeholder_rows[15] = {
    {nullptr, 0, 0}, {nullptr, 0, 1},  {nullptr, 0, 2},  {nullptr, 0, 3},  {nullptr, 0, 6},
    {nullptr, 0, 7}, {nullptr, 0, 8},  {nullptr, 0, 9},  {nullptr, 0, 10}, {nullptr, 0, 11},
    {nullptr, 0, 4}, {nullptr, 0, 5},  {nullptr, 0, 12}, {nullptr, 0, 13}, {nullptr, 0, 14},
};
const kbicons_key_row *g_rows = k_placeholder_rows;
size_t g_row_count = 15;

uint64_t fnv(uint64_t h, const void *data, size_t size)
{
    const uint8_t *p = (const uint8_t *)data;
    for (size_t i = 0; i < size; i++) h = (h ^ p[i]) * k_fnv_prime;
    return h;
}

uint64_t mix64(uint64_t x)
{
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    return x ^ (x >> 33);
}

// The file's bytes as 64 bits: eight independent lanes of 8-byte words, so
// that a cache hit costs little more than reading the file (byte-wise FNV
// would dominate it).
constexpr int k_lanes = 8;
uint64_t bytes_hash(const uint8_t *p, size_t size)
{
    uint64_t lane[k_lanes];
    for (int l = 0; l < k_lanes; l++) lane[l] = (uint64_t)l + 1;
    size_t i = 0;
    for (; i + 8 * k_lanes <= size; i += 8 * k_lanes)
        for (int l = 0; l < k_lanes; l++) {
            uint64_t w;
            std::memcpy(&w, p + i + 8 * l, 8);
            lane[l] = (lane[l] ^ w) * 0x9e3779b97f4a7c15ull;
            lane[l] ^= lane[l] >> 29;
        }
    uint64_t h = 0;
    for (int l = 0; l < k_lanes; l++) h ^= mix64(lane[l] + (uint64_t)l);
    for (; i < size; i++) h = (h ^ p[i]) * k_fnv_prime;
    return mix64(h ^ size);
}

const char *base_name(const char *path)
{
    const char *slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

bool is_layout(const uint8_t *p, size_t size)
{
    return size > k_cache_min && (std::memcmp(p, "LAHD", 4) == 0 || std::memcmp(p, "LAGP", 4) == 0);
}

uint8_t *cached(const char *cache_path, uint64_t *size)
{
    size_t length = 0;
    uint8_t *bytes = kbicons_read_file(cache_path, &length);
    if (bytes && is_layout(bytes, length)) {
        *size = length;
        return bytes;
    }
    std::free(bytes);
    return nullptr;
}

// Earlier drawings of this file (other bindings or bytes) go.
void drop_stale(const char *name, const char *keep)
{
    DIR *d = opendir("cache/kbicons");
    if (!d) return;
    const std::string prefix = std::string(name) + "_";
    while (dirent *e = readdir(d)) {
        if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0) continue;
        const std::string path = std::string("cache/kbicons/") + e->d_name;
        if (path != keep) unlink(path.c_str());
    }
    closedir(d);
}

void store(const char *name, const char *cache_path, const std::vector<uint8_t> &bytes)
{
    mkdir("cache", 0755);
    mkdir("cache/kbicons", 0755);
    drop_stale(name, cache_path);
    const std::string tmp = std::string(cache_path) + ".tmp";
    FILE *f = std::fopen(tmp.c_str(), "wb");
    if (!f) return;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // Linux's rename replaces a cache file the check rejected, which is what
    // a fresh drawing should do.
    if (std::fclose(f) == 0 && written)
        std::rename(tmp.c_str(), cache_path);
    else
        std::remove(tmp.c_str());
}

bool draw(const char *path, const uint8_t *file, size_t size, std::vector<uint8_t> *out)
{
    if (std::getenv("TAVO_KBICONS_DUMP")) std::fprintf(stderr, "[kbicons] %s: draw\n", path);
    kbicons_layout layout;
    if (!kbicons_layout_open(path, file, size, &layout)) return false;
    if (kbicons_layout_keys(path, &layout, g_rows, g_row_count)) {
        *out = std::move(layout.data);
        return true;
    }
    return kbicons_layout_atlas(path, layout, out);
}

uint8_t *to_heap(const std::vector<uint8_t> &bytes)
{
    uint8_t *p = (uint8_t *)std::malloc(bytes.size());
    if (p) std::memcpy(p, bytes.data(), bytes.size());
    return p;
}

}  // namespace

uint8_t *kbicons_read_file(const char *path, size_t *size)
{
    // Non-blocking, so that a FIFO cannot hold the open; only regular files
    // are read.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    uint8_t *buf = nullptr;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (uint64_t)st.st_size <= KBICONS_FILE_MAX)
        buf = (uint8_t *)std::malloc(st.st_size > 0 ? (size_t)st.st_size : 1);
    size_t got = 0;
    while (buf && got < (size_t)st.st_size) {
        const ssize_t n = read(fd, buf + got, (size_t)st.st_size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += (size_t)n;
    }
    close(fd);
    if (buf && got != (size_t)st.st_size) {
        std::free(buf);
        return nullptr;
    }
    if (buf) *size = got;
    return buf;
}

uint64_t kbicons_cache_key(const char *name, const uint8_t *data, size_t size)
{
    uint64_t h = k_fnv_start;
    uint8_t words[BIND_SLOT_COUNT * 2];
    for (const uint16_t *table : {g_bind_key, g_bind_key2}) {
        for (int i = 0; i < BIND_SLOT_COUNT; i++) words[2 * i] = (uint8_t)table[i], words[2 * i + 1] = table[i] >> 8;
        h = fnv(h, words, sizeof words);
    }
    const uint32_t look = (uint32_t)g_mouse_look, size32 = (uint32_t)size;
    const uint8_t look_bytes[4] = {(uint8_t)look, (uint8_t)(look >> 8), (uint8_t)(look >> 16), (uint8_t)(look >> 24)};
    const uint8_t size_bytes[4] = {(uint8_t)size32, (uint8_t)(size32 >> 8), (uint8_t)(size32 >> 16),
                                   (uint8_t)(size32 >> 24)};
    h = fnv(h, look_bytes, 4);
    h = fnv(h, name, std::strlen(name));
    h = fnv(h, size_bytes, 4);
    // A mod's layout of the same name and size must not get another's drawing.
    const uint64_t bytes = bytes_hash(data, size);
    return fnv(h, &bytes, sizeof bytes);
}

void kbicons_set_key_rows(const kbicons_key_row *rows, size_t count)
{
    g_rows = rows ? rows : k_placeholder_rows;
    g_row_count = rows ? count : 15;
}

extern "C" {

bool kbicons_wanted(const char *host_path)
{
    for (size_t i = 0; i < g_row_count; i++)
        if (kbicons_path_names(host_path, g_rows[i].layout)) return true;
    for (const char *name : k_atlases)
        if (kbicons_path_names(host_path, name)) return true;
    return false;
}

bool kbicons_init(void) { return true; }

void *kbicons_make(const char *host_path, uint64_t *size)
{
    if (!host_path || !size) return nullptr;
    size_t length = 0;
    uint8_t *file = kbicons_read_file(host_path, &length);
    if (!file) return nullptr;
    const char *name = base_name(host_path);
    char cache_path[k_cache_path_max + 1];
    const int n = std::snprintf(cache_path, sizeof cache_path, "cache/kbicons/%s_%016llx", name,
                                (unsigned long long)kbicons_cache_key(name, file, length));
    const bool cacheable = n > 0 && (size_t)n <= k_cache_path_max;
    if (cacheable && !std::getenv("TAVO_KBICONS_DUMP"))
        if (uint8_t *hit = cached(cache_path, size)) {
            std::free(file);
            return hit;
        }
    const uint64_t start = SDL_GetTicksNS();
    if (!kbicons_font_ready()) {
        std::fprintf(stderr, "[kbicons] no system font\n");
        std::free(file);
        return nullptr;
    }
    std::vector<uint8_t> bytes;
    const bool drawn = draw(host_path, file, length, &bytes);
    std::free(file);
    if (!drawn) return nullptr;
    std::fprintf(stderr, "[kbicons] %s drawn in %.1f ms\n", name, (double)(SDL_GetTicksNS() - start) / 1e6);
    if (cacheable) store(name, cache_path, bytes);
    uint8_t *out = to_heap(bytes);
    if (out) *size = bytes.size();
    return out;
}

}  // extern "C"
