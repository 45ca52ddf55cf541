/* The developer tools' shared steps, and the three small ones: a poke of a
 * float (TAVO_FPOKE), a trace of a float (TAVO_FTRACE) and snapshots of the
 * game's data (TAVO_STATESNAP). Each reads its switch once, acts at its
 * frames and then stays idle; a malformed switch leaves it off. */
#include "runtime/game/var_tools.h"

#include <sys/stat.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/core/plat/plat.h"

namespace {

// var_vtable_like clears the low 20 bits, so it accepts words from 0x7000b00000 up to
// 0x7000c00000.
constexpr uint64_t k_vtable_mask = ~0xFFFFFull;
constexpr uint64_t k_vtable_area = 0x7000b00000ull;
constexpr int k_poke_max = 8;
// The poke looks back up to 2048 bytes in 8-byte steps and prints at most six vtable-like words.
constexpr uint64_t k_poke_look_back = 2048;
constexpr int k_poke_vtables = 6;
constexpr int k_snap_max = 16;
// A name can have up to 31 characters, plus the terminator.
constexpr size_t k_snap_name_max = 31;

struct poke_item {
    uint64_t frame, addr;
    float delta;
    // done is set on the first attempt, even when the poke is skipped.
    bool done;
};

struct tools {
    bool configured;
    poke_item pokes[k_poke_max];
    int npokes;
    bool trace_on;
    // trace_printed, together with trace_any, keeps one line per present.
    uint64_t trace_addr, trace_first, trace_last, trace_printed;
    bool trace_any;
    struct {
        uint64_t frame;
        char name[k_snap_name_max + 1];
        bool done;
    } snaps[k_snap_max];
    int nsnaps;
} g_tools;

// The callback for plat_guest_committed_ranges. ctx pairs the output vector with its cap, and a
// run that arrives at the cap is not added.
bool collect_region(uint64_t base, uint64_t size, void *ctx)
{
    auto *c = static_cast<std::pair<std::vector<var_region> *, size_t> *>(ctx);
    if (c->first->size() >= c->second) return false;
    c->first->push_back({base, size});
    return true;
}

// Reads decimal frame, hex address and float delta, separated by commas.
// "300:7000a01234:0.5,400:7000a01238:-1" gives two pokes. A malformed item stops the parse, and
// the items before it are kept.
void parse_pokes(const char *text)
{
    for (const char *p = text; p && *p && g_tools.npokes < k_poke_max;) {
        unsigned long long frame, addr;
        float delta;
        int used = 0;
        if (std::sscanf(p, "%llu:%llx:%f%n", &frame, &addr, &delta, &used) != 3) return;
        g_tools.pokes[g_tools.npokes++] = {frame, addr, delta, false};
        p += used;
        if (*p != ',') return;
        p++;
    }
}

/* A snapshot's name becomes part of a file name under build/: only a plain
 * name, never a path. */
bool plain_file_name(const std::string &name)
{
    return !name.empty() && name.size() <= k_snap_name_max && name != "." && name != ".." &&
           name.find('/') == std::string::npos && name.find('\\') == std::string::npos;
}

// Reads "frame:name" items separated by commas, such as "500:start". Unlike pokes, a bad item is
// skipped and parsing goes on. The frame must be decimal right up to the colon, and the name must
// pass plain_file_name.
void parse_snaps(const char *text)
{
    std::string all = text ? text : "";
    size_t at = 0;
    while (at < all.size() && g_tools.nsnaps < k_snap_max) {
        size_t comma = all.find(',', at);
        if (comma == std::string::npos) comma = all.size();
        const std::string item = all.substr(at, comma - at);
        at = comma + 1;
        const size_t colon = item.find(':');
        char *end = nullptr;
        const unsigned long long frame = std::strtoull(item.c_str(), &end, 10);
        if (colon == std::string::npos || end != item.c_str() + colon) continue;
        const std::string name = item.substr(colon + 1);
        if (!plain_file_name(name)) continue;
        auto &s = g_tools.snaps[g_tools.nsnaps++];
        s.frame = frame;
        std::snprintf(s.name, sizeof s.name, "%s", name.c_str());
        s.done = false;
    }
}

void configure()
{
    g_tools.configured = true;
    parse_pokes(std::getenv("TAVO_FPOKE"));
    if (const char *t = std::getenv("TAVO_FTRACE")) {
        unsigned long long a, f, l;
        int used = 0;
        // The trace needs exactly three fields with nothing after them. The stored values matter
        // only when trace_on is set.
        g_tools.trace_on = std::sscanf(t, "%llx:%llu:%llu%n", &a, &f, &l, &used) == 3 && t[used] == '\0';
        g_tools.trace_addr = a;
        g_tools.trace_first = f;
        g_tools.trace_last = l;
    }
    parse_snaps(std::getenv("TAVO_STATESNAP"));
}

bool read_float(uint64_t addr, float *out) { return var_read(addr, 4, out) == 4; }

// Asks for committed writable runs that overlap [addr, addr + 4); the callback only records that
// one was reported.
bool writable(uint64_t addr)
{
    bool found = false;
    plat_guest_committed_ranges(addr, addr + 4, true, [](uint64_t, uint64_t, void *ctx) {
        *static_cast<bool *>(ctx) = true;
        return false;
    }, &found);
    return found;
}

void poke(poke_item &p, uint64_t present)
{
    p.done = true;
    float before;
    // The address must be 4-aligned, writable, and readable as a whole float.
    if ((p.addr & 3) || !writable(p.addr) || !read_float(p.addr, &before)) return;
    const float after = before + p.delta;
    // The page may lose its protection or its memory between the look above
    // and the write (another thread, the page watch): never a plain store.
    if (!plat_guest_write_safe(p.addr, &after, 4)) return;
    std::fprintf(stderr, "[fpoke] frame %llu %llx: %.4f -> %.4f\n", (unsigned long long)present,
                 (unsigned long long)p.addr, before, after);
    int vtables = 0;
    for (uint64_t back = 8; back <= k_poke_look_back && vtables < k_poke_vtables; back += 8) {
        uint64_t word;
        // Steps back from the 8-byte-aligned address. For addr ...1234, the first probe is at
        // ...1228 and is printed as -c.
        const uint64_t at = (p.addr & ~7ull) - back;
        if (var_read(at, 8, &word) == 8 && var_vtable_like(word)) {
            std::fprintf(stderr, "[fpoke]   vtable %llx at -%llx\n", (unsigned long long)word,
                         (unsigned long long)(p.addr - at));
            vtables++;
        }
    }
    // Four lines of four floats, from 32 bytes before to 32 bytes after.
    for (uint64_t line = p.addr - 32; line < p.addr + 32; line += 16) {
        float f[4] = {};
        var_read(line, sizeof f, f);
        char text[160];
        std::snprintf(text, sizeof text, "%llx: %.4f %.4f %.4f %.4f", (unsigned long long)line, f[0], f[1], f[2], f[3]);
        std::fprintf(stderr, "[fpoke]   %s\n", text);
    }
}

void trace(uint64_t present)
{
    if (!g_tools.trace_on || present < g_tools.trace_first || present > g_tools.trace_last) return;
    if (g_tools.trace_any && g_tools.trace_printed == present) return;
    float f;
    // A failed read leaves the present unmarked, so a later call on the same present may still
    // print.
    if (!read_float(g_tools.trace_addr, &f)) return;
    g_tools.trace_any = true;
    g_tools.trace_printed = present;
    std::fprintf(stderr, "[ftrace] %llu %.5f\n", (unsigned long long)present, f);
}

/* The game's data pages into a zero-filled image of the whole data range. */
void snapshot(const char *name, uint64_t present)
{
    const uint64_t bytes = VAR_DATA_HIGH - VAR_DATA_LOW;
    uint8_t *image = static_cast<uint8_t *>(std::calloc(1, bytes));
    if (!image) return;
    // Each region is copied to the offset base - VAR_DATA_LOW, and unread gaps stay zero.
    for (const var_region &r : var_regions(VAR_DATA_LOW, VAR_DATA_HIGH, true, SIZE_MAX))
        var_read(r.base, r.size, image + (r.base - VAR_DATA_LOW));
    char path[64];
    // The longest name gives 46 characters, which fits in path.
    std::snprintf(path, sizeof path, "build/snap_%s.bin", name);
    mkdir("build", 0755);
    if (FILE *f = std::fopen(path, "wb")) {
        const bool ok = std::fwrite(image, 1, bytes, f) == bytes;
        // The message is printed only when the write and the close both succeed.
        if (std::fclose(f) == 0 && ok) std::fprintf(stderr, "[statesnap] frame %llu -> %s\n", (unsigned long long)present, path);
    }
    std::free(image);
}

}  // namespace

std::vector<var_region> var_regions(uint64_t lo, uint64_t hi, bool writable_only, size_t max)
{
    std::vector<var_region> out;
    std::pair<std::vector<var_region> *, size_t> ctx{&out, max};
    plat_guest_committed_ranges(lo, hi, writable_only, collect_region, &ctx);
    return out;
}

// Reads as far as it can. After a short read it zero-fills up to the next page boundary (or the
// end) and goes on from there. Only bytes actually read are counted, so a result below size means
// a hole.
uint64_t var_read(uint64_t base, uint64_t size, void *out)
{
    uint64_t done = 0, got = 0;
    uint8_t *dst = static_cast<uint8_t *>(out);
    while (done < size) {
        const uint64_t n = plat_guest_read_safe(base + done, dst + done, size - done);
        done += n;
        got += n;
        if (done >= size) break;
        // Skip the page that could not be read.
        const uint64_t next = ((base + done) & ~(PLAT_PAGE_SIZE - 1)) + PLAT_PAGE_SIZE;
        const uint64_t skip = next - (base + done) < size - done ? next - (base + done) : size - done;
        std::memset(dst + done, 0, skip);
        done += skip;
    }
    return got;
}

bool var_parse_range(const char *text, uint64_t *lo, uint64_t *hi)
{
    unsigned long long a, b;
    int used = 0;
    // The whole string must match, so trailing text fails.
    if (!text || std::sscanf(text, "%llx-%llx%n", &a, &b, &used) != 2 || text[used] != '\0' || a >= b) return false;
    *lo = a;
    *hi = b;
    return true;
}

bool var_vtable_like(uint64_t word) { return (word & k_vtable_mask) == k_vtable_area; }

bool var_float_plausible(float f)
{
    const float m = std::fabs(f);
    // For example, 0 and 1000 pass, while 1000.5, NaN and 1e-25 fail.
    return std::isfinite(f) && m <= 1000.0f && !(f != 0.0f && m < 1e-20f);
}

void var_tools_frame(uint64_t present)
{
    if (!g_tools.configured) configure();
    // A poke fires on the first present at or past its frame, so a frame number that is never
    // presented still triggers it. Pokes run before the trace and snapshots, so those see the
    // poked value on the same frame.
    for (int i = 0; i < g_tools.npokes; i++)
        if (!g_tools.pokes[i].done && present >= g_tools.pokes[i].frame) poke(g_tools.pokes[i], present);
    trace(present);
    for (int i = 0; i < g_tools.nsnaps; i++)
        if (!g_tools.snaps[i].done && present >= g_tools.snaps[i].frame) {
            // Marked done before the snapshot runs, so a failed snapshot is not retried.
            g_tools.snaps[i].done = true;
            snapshot(g_tools.snaps[i].name, present);
        }
    var_finders_frame(present);
    var_memwatch_frame(present);
}

void var_tools_test_reset(void)
{
    // configured is cleared as well, so every switch is read again.
    g_tools = {};
    var_finders_test_reset();
    var_memwatch_test_reset();
}
