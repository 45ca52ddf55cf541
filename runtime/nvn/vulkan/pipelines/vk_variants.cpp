/* The variants file: loading and merging, the duplicate set, the append
 * rule, and the check every record passes before anything builds from it
 * (a record names formats and counts that go straight into pipeline
 * creation). */
#include "runtime/nvn/vulkan/pipelines/vk_variants.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/pipelines/vk_prewarm_internal.h"

namespace {

// Multiplier in vk_variant_hash's per-word mixing step.
constexpr uint64_t G = 0x9e3779b97f4a7c15ull;
// Capacity of the open-addressed duplicate set; a power of two, so `& (SET_SLOTS - 1)` wraps an
// index, and 2^18 slots of 8 bytes come to 2 MiB, allocated on the first insert.
constexpr uint32_t SET_SLOTS = 1u << 18;
constexpr size_t LIST_FIRST = 4096;
constexpr uint32_t LAST_CORE_FORMAT = 184; /* VK_FORMAT_ASTC_12x12_SRGB_BLOCK */
constexpr uint32_t FIRST_DEPTH_FORMAT = 124, LAST_DEPTH_FORMAT = 130;
// stream_mask may use bits 0 to 16 only, and an attribute's binding must be below 17.
constexpr uint32_t STREAMS = 17;
constexpr uint32_t MAX_LOGIC_OP = 16; /* VK_LOGIC_OP_SET + 1 */

// Process-wide state: `set` holds record hashes with 0 marking an empty slot, which is why
// vk_variant_hash never returns 0; `bad` counts records rejected by vk_variant_record_ok.
struct variants_state {
    bool loaded = false;
    std::vector<variant_record> list;
    uint64_t *set = nullptr;
    FILE *append = nullptr;
    uint64_t bad = 0;
};
variants_state g_v;
// Taken only by vk_variants_load and vk_variants_reset.
std::mutex g_load_lock;

/* Inserts the hash; false when present (or the set is full). */
bool set_insert(uint64_t h)
{
    if (!g_v.set) g_v.set = static_cast<uint64_t *>(std::calloc(SET_SLOTS, sizeof(uint64_t)));
    if (!g_v.set) return false;
    // The starting slot folds the high half of the hash into the low half and keeps 18 bits; for h
    // = 0x0000000100000002 that is 1 ^ h = 0x100000003, masked to slot 3.
    uint32_t s = (uint32_t)(((h >> 32) ^ h) & (SET_SLOTS - 1));
    // Linear probing that wraps, bounded at SET_SLOTS probes, so a full table returns false and
    // the caller treats the record as a duplicate.
    for (uint32_t n = 0; n < SET_SLOTS; n++, s = (s + 1) & (SET_SLOTS - 1)) {
        // Equal hashes count as the same record, so two distinct records that collide keep only
        // the first.
        if (g_v.set[s] == h) return false;
        if (g_v.set[s] == 0) {
            g_v.set[s] = h;
            return true;
        }
    }
    return false;
}

// Validation comes before deduplication, so a rejected record never takes a slot, and each copy of
// a bad record is counted again; true only when the record was appended to the list.
bool add(const variant_record &r)
{
    if (!vk_variant_record_ok(&r)) {
        g_v.bad++;
        return false;
    }
    if (!set_insert(vk_variant_hash(&r))) return false;
    if (g_v.list.empty()) g_v.list.reserve(LIST_FIRST);
    g_v.list.push_back(r);
    return true;
}

/* Reads one variants file into the list; -1 when it does not open, 0 when
 * its header is wrong, else 1 (*added: records new to the set). */
int read_file(const char *path, size_t *added)
{
    *added = 0;
    FILE *f = std::fopen(path, "rb");
    if (!f) return -1;
    uint32_t header[2];
    // A file whose header gives another magic or record size is ignored as a whole (result 0); a
    // trailing partial record ends the loop when fread returns 0.
    const bool ok = std::fread(header, sizeof header, 1, f) == 1 && header[0] == VARIANTS_MAGIC &&
                    header[1] == sizeof(variant_record);
    variant_record r;
    while (ok && std::fread(&r, sizeof r, 1, f) == 1) *added += add(r) ? 1 : 0;
    std::fclose(f);
    return ok ? 1 : 0;
}

bool write_all(FILE *f, const void *p, size_t n) { return n == 0 || std::fwrite(p, n, 1, f) == 1; }

/* The union (or a bare header) replaces the file whole; the append handle
 * opens on the result. */
void rewrite(bool with_records)
{
    mkdir("cache", 0755);
    char tmp[64];
    // The process id in the name keeps two processes off the same temporary file; the rename then
    // replaces the variants file in one step.
    std::snprintf(tmp, sizeof tmp, "%s.%d.tmp", VARIANTS_FILE, (int)getpid());
    FILE *f = std::fopen(tmp, "wb");
    if (!f) return;
    const uint32_t header[2] = {VARIANTS_MAGIC, (uint32_t)sizeof(variant_record)};
    bool ok = write_all(f, header, sizeof header);
    if (with_records) ok = ok && write_all(f, g_v.list.data(), g_v.list.size() * sizeof(variant_record));
    // Data is flushed and synced before the rename so the renamed file holds it; each step runs
    // even after an earlier failure because `ok` is tested last.
    ok = std::fflush(f) == 0 && fsync(fileno(f)) == 0 && ok;
    ok = std::fclose(f) == 0 && ok;
    // On any failure the temporary file is removed and the append handle is not opened, so later
    // appends stay in memory.
    if (!ok || std::rename(tmp, VARIANTS_FILE) != 0) {
        std::remove(tmp);
        return;
    }
    g_v.append = std::fopen(VARIANTS_FILE, "ab");
}

// The cache is read before the seed, so its records keep their order at the front and seed records
// already in the cache are dropped.
void load()
{
    size_t added = 0;
    const int cache = read_file(VARIANTS_FILE, &added);
    if (cache >= 0) std::fprintf(stderr, "[prewarm] %zu shader variants known (%s)\n", g_v.list.size(), VARIANTS_FILE);
    size_t from_seed = 0;
    read_file(VARIANTS_SEED_FILE, &from_seed);
    if (from_seed) std::fprintf(stderr, "[prewarm] %zu more from the seed (%s)\n", from_seed, VARIANTS_SEED_FILE);
    if (g_v.bad) std::fprintf(stderr, "[prewarm] %llu variant records skipped: not buildable here\n",
                              (unsigned long long)g_v.bad);
    // With neither file contributing (both missing, or a bad header and no seed) only a bare
    // header is written, replacing a malformed cache file.
    rewrite(cache > 0 || from_seed > 0);
}

bool options_ok(const maxwell_options &o)
{
    for (uint8_t t : o.attr_types)
        if (t > 2) return false;
    for (uint8_t t : o.target_types)
        if (t > 2) return false;
    if (o.depth_remap > 1 || o.flip_y > 1 || o.flip_x > 1 || o.alpha_func > 7 || o.glsl != 1 || o.prim_class > 3)
        return false;
    // Only the first xfb_count component counts are checked; the stride must be a multiple of 4.
    if (o.xfb_count > 16 || o.xfb_stride % 4) return false;
    for (uint32_t i = 0; i < o.xfb_count; i++)
        if (o.xfb_components[i] > 4) return false;
    return true;
}

// Accepts 0 as well; vk_variant_formats_usable skips a zero colour format.
bool colour_format_ok(uint32_t f) { return f <= LAST_CORE_FORMAT; }
// 0 means the key has no such attachment.
bool depth_format_ok(uint32_t f) { return f == 0 || (f >= FIRST_DEPTH_FORMAT && f <= LAST_DEPTH_FORMAT); }

// `s & (s - 1)` clears the lowest set bit, so only powers of two pass: 4 & 3 = 0 passes, 6 & 5 = 4
// fails.
bool samples_ok(uint32_t s) { return s >= 1 && s <= 64 && (s & (s - 1)) == 0; }

bool key_ok(const vk_pipeline_key &k)
{
    if (k.program != 0 || k.target_count > 8 || !samples_ok(k.samples)) return false;
    for (uint32_t i = 0; i < k.target_count; i++)
        if (!colour_format_ok(k.color_formats[i]) || k.write_masks[i] > 0xf) return false;
    if (!depth_format_ok(k.depth_format) || !depth_format_ok(k.stencil_format)) return false;
    // For example, a mask of 0x20000 shifts to 1 and fails.
    if (k.stream_mask >> STREAMS) return false;
    // Each attribute set in attr_mask needs a nonzero format in range and a binding on a stream
    // that stream_mask enables.
    for (uint32_t a = 0; a < 32; a++) {
        if (!(k.attr_mask >> a & 1)) continue;
        const uint32_t b = k.attr_bindings[a];
        if (k.attr_formats[a] == 0 || k.attr_formats[a] > LAST_CORE_FORMAT || b >= STREAMS || !(k.stream_mask >> b & 1))
            return false;
    }
    return k.fill <= 1 && k.alpha_to_coverage <= 1 && k.logic_op <= MAX_LOGIC_OP;
}

}  // namespace

// Clears `loaded` too, so the next load reads both files again; the format properties table is not
// queried again.
void vk_variants_reset(void)
{
    std::lock_guard<std::mutex> lk(g_load_lock);
    if (g_v.append) std::fclose(g_v.append);
    std::free(g_v.set);
    g_v = variants_state{};
}

uint64_t vk_variants_bad(void) { return g_v.bad; }

int vk_variant_options_ok(const maxwell_options *vs, const maxwell_options *fs)
{
    return options_ok(*vs) && options_ok(*fs);
}

extern "C" {

// Hashes all 113 eight-byte words of the 904-byte record, reserved bytes included; memcpy reads
// each word without an alignment requirement, and a result of 0 becomes 1.
uint64_t vk_variant_hash(const variant_record *r)
{
    uint64_t h = 0xcbf29ce484222325ull;
    const unsigned char *b = reinterpret_cast<const unsigned char *>(r);
    for (size_t i = 0; i < sizeof *r / 8; i++) {
        uint64_t w;
        std::memcpy(&w, b + 8 * i, 8);
        h ^= w;
        h *= G;
        h ^= h >> 29;
    }
    h ^= h >> 32;
    return h ? h : 1;
}

int vk_variant_record_ok(const variant_record *r)
{
    if (r->geometry > 1 || r->prim_class < 1 || r->prim_class > 3) return 0;
    return options_ok(r->vs_opt) && options_ok(r->fs_opt) && key_ok(r->key);
}

// `loaded` is set before loading, so a failed load is not retried in this process.
void vk_variants_load(void)
{
    std::lock_guard<std::mutex> lk(g_load_lock);
    if (g_v.loaded) return;
    g_v.loaded = true;
    load();
}

// The pointer is into the list's storage and moves when an append reallocates it.
size_t vk_variants_known(const variant_record **list)
{
    *list = g_v.list.data();
    return g_v.list.size();
}

// Returns 1 for a new valid record even when the file write fails or no file is open.
int vk_variant_append(const variant_record *r)
{
    vk_variants_load();
    if (!add(*r)) return 0;
    if (g_v.append && std::fwrite(r, sizeof *r, 1, g_v.append) == 1) std::fflush(g_v.append);
    return 1;
}

}  // extern "C"

namespace {

// Entry 0 is never queried and stays zero-initialised, so formats out of range read it and have no
// features.
VkFormatProperties g_format_props[LAST_CORE_FORMAT + 1];
std::once_flag g_format_once;

const VkFormatProperties &props_of(uint32_t f)
{
    // Queries formats 1 to 184 on the first call only; g_vk.phys must be set by then.
    std::call_once(g_format_once, [] {
        for (uint32_t i = 1; i <= LAST_CORE_FORMAT; i++)
            vkGetPhysicalDeviceFormatProperties(g_vk.phys, (VkFormat)i, &g_format_props[i]);
    });
    return g_format_props[f <= LAST_CORE_FORMAT ? f : 0];
}

bool has(uint32_t f, VkFormatFeatureFlags want, bool buffer)
{
    const VkFormatProperties &p = props_of(f);
    // Every bit of `want` must be present, not just one.
    return ((buffer ? p.bufferFeatures : p.optimalTilingFeatures) & want) == want;
}

}  // namespace

// When the device's depth24-stencil8 format is that format itself the key is copied unchanged;
// otherwise each depth or stencil entry using it is replaced by d24.
void vk_variant_key_for_device(const vk_pipeline_key *in, VkFormat d24, vk_pipeline_key *out)
{
    *out = *in;
    if (d24 == VK_FORMAT_D24_UNORM_S8_UINT) return;
    if (out->depth_format == VK_FORMAT_D24_UNORM_S8_UINT) out->depth_format = d24;
    if (out->stencil_format == VK_FORMAT_D24_UNORM_S8_UINT) out->stencil_format = d24;
}

// Colour checks stop at 8 targets, zero formats are skipped, and vertex attributes are checked
// against buffer features rather than optimal-tiling ones.
int vk_variant_formats_usable(const vk_pipeline_key *k)
{
    for (uint32_t i = 0; i < k->target_count && i < 8; i++)
        if (k->color_formats[i] && !has(k->color_formats[i], VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT, false)) return 0;
    for (uint32_t f : {k->depth_format, k->stencil_format})
        if (f && !has(f, VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT, false)) return 0;
    for (uint32_t a = 0; a < 32; a++)
        if (k->attr_mask >> a & 1 && !has(k->attr_formats[a], VK_FORMAT_FEATURE_VERTEX_BUFFER_BIT, true)) return 0;
    return 1;
}
