/*
 * Drives the NVN runtime with fuzz input by turning each 80-byte step into calls of NVN entry
 * points. The calls go through registered stubs, with the arguments loaded into a guest_cpu's
 * registers as translated code would pass them. Objects, pools, blobs, programs and arrays sit at
 * fixed offsets below k_base, so an input's values name the same memory in every process.
 * initialize runs once first: it commits that memory and, outside the textures mode, brings up the
 * NVN device, the queue and the fixed texture and sampler pools. run then clears the per-input
 * objects, feeds the steps to a game, applies record mutations in the records mode, and lets
 * finish end recordings and finalise what remains.
 */
#include "tests/fuzz/nvn_fuzz_kit.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

extern "C" {
#include "demo/gamelib/demo_shaders.h"
}
#include "runtime/core/dispatch/dispatch.h"
#include "runtime/core/dispatch/guest_cpu.h"
#include "runtime/core/dispatch/hle.h"
#include "runtime/core/plat/plat.h"
#include "runtime/nvn/nvn.h"
#include "runtime/nvn/nvn_texture.h"
#include "runtime/nvn/texdata/astc_decode.h"
#include "runtime/nvn/texdata/nvn_formats.h"
#include "runtime/nvn/texdata/tegra_layout.h"
#include "runtime/nvn/texdata/tegra_swizzle.h"
#include "runtime/nvn/vulkan/device/vk_context.h"
#include "tests/fuzz/fuzz_target.h"
#include "tests/runtime/nvn/vulkan/vk_test_support.h"

namespace nvn_fuzz {
namespace {

// Guest memory: below k_base (inside the part of the window the renderer
// takes for the game's heap) three pools of 8 MiB, then program code,
// blobs, arrays, the objects of an input and the objects of the process;
// pool 3 ends at the window's end, so that ranges from it run over the edge.
constexpr uint64_t k_mib = 1ull << 20;
// Each area below is a fixed offset under k_base; initialize commits the 56 MiB below it, so
// everything from k_fixed_pool_storage up to pool 0 is backed before any input runs.
constexpr uint64_t k_base = 0x7300000000ull;
constexpr uint64_t k_pool_size = 8 * k_mib;
// Pools 0 to 2 sit just below k_base (pool 0 at k_base - 8 MiB, pool 2 at k_base - 24 MiB); pool 3
// lies at the window's top, as pool_storage places it.
constexpr int k_pools = 4;
constexpr uint64_t k_code = k_base - 40 * k_mib;  // 64 KiB per program
// Each program slot holds two stages 32 KiB apart; each stage's code is capped at 24 KiB, with its
// control block right after it (see op_program).
constexpr uint64_t k_code_slot = 64 * 1024;
constexpr uint64_t k_blobs = k_base - 44 * k_mib;  // 16 of 64 KiB
constexpr uint64_t k_blob_size = 64 * 1024;
constexpr int k_blob_count = 16;
// Bump arena for the arrays game::array writes; it wraps to its start when full.
constexpr uint64_t k_arrays = k_base - 46 * k_mib;
constexpr uint64_t k_arrays_size = k_mib;
// Per-input objects: one 0x200-byte slot per kind and index, cleared by run before each input so
// that a zero first word means not made yet.
constexpr uint64_t k_objects = k_base - 48 * k_mib;
constexpr uint64_t k_object_size = 0x200;
constexpr int k_slots = 16;
// Device, queue, fixed memory pool and the texture and sampler pool objects; kept for the process,
// outside the area run clears.
constexpr uint64_t k_fixed = k_base - 50 * k_mib;
constexpr uint64_t k_fixed_pool_storage = k_base - 56 * k_mib;  // the texture and sampler pools' memory

// Object kinds, as arguments and record mutations name them.
enum kind : int {
    // The order matters: HOW_OBJECT and mutations pick a kind as a number modulo K_KINDS, and
    // object lays the slots out by this index.
    K_TEXTURE, K_VIEW, K_SAMPLER, K_TEXPOOL, K_SAMPLERPOOL, K_PROGRAM, K_STATE, K_SYNC, K_EVENT, K_CB, K_POOL,
    K_KINDS,
    K_BUILDER = K_KINDS,  // scratch builders (not an argument kind)
    K_OBJECT_AREAS
};
// 12 areas of 16 slots of 0x200 bytes is 96 KiB, well inside the 2 MiB between k_objects and
// k_arrays.
constexpr uint64_t k_objects_bytes = (uint64_t)K_OBJECT_AREAS * k_slots * k_object_size;

// Maps a kind and slot to a guest address. The two pool kinds live among the fixed objects with
// two slots each, picked by slot & 1: sampler pool slot 3 is k_fixed + 0x1000 + 0x400 + 0x200 =
// k_fixed + 0x1600. Other kinds take slot % 16 in their own area: view slot 3 is k_objects + (16 +
// 3) * 0x200 = k_objects + 0x2600.
uint64_t object(int k, uint64_t slot)
{
    if (k == K_TEXPOOL || k == K_SAMPLERPOOL) return k_fixed + 0x1000 + (uint64_t)(k - K_TEXPOOL) * 0x400 + (slot & 1) * 0x200;
    return k_objects + ((uint64_t)k * k_slots + (slot % k_slots)) * k_object_size;
}
// Start of memory pool i % 4: pools 0 to 2 stack downward from k_base, so pool 1 starts at k_base
// - 16 MiB; pool 3 takes the last 8 MiB below PLAT_GUEST_HIGH.
uint64_t pool_storage(uint64_t i)
{
    i %= k_pools;
    return i == k_pools - 1 ? PLAT_GUEST_HIGH - k_pool_size : k_base - k_pool_size * (i + 1);
}
// Any input value gives a start inside some blob: blob(17, 0x10005) is blob 1 at offset 5.
uint64_t blob(uint64_t i, uint64_t offset) { return k_blobs + (i % k_blob_count) * k_blob_size + (offset % k_blob_size); }
// The device and queue take the first two fixed slots and the fixed memory pool the third; the
// texture and sampler pool objects follow from k_fixed + 0x1000.
const uint64_t k_device = k_fixed, k_queue = k_fixed + 0x200, k_fixed_pool = k_fixed + 0x400;

// Guest addresses are host addresses here, so peek and poke read and write them directly; memcpy
// lets them work at any alignment.
template <class T> T peek(uint64_t a)
{
    T v;
    std::memcpy(&v, reinterpret_cast<const void *>(a), sizeof v);
    return v;
}
template <class T> void poke(uint64_t a, T v) { std::memcpy(reinterpret_cast<void *>(a), &v, sizeof v); }
// The first eight bytes of a game object hold the runtime's host object; zero, as run leaves every
// cleared slot, means the slot holds nothing, and the op_ methods test it to decide whether to
// finalise first.
uint64_t host_of(uint64_t game_object) { return peek<uint64_t>(game_object); }

// ---- calling entry points as translated code does ----

guest_cpu g_cpu;
// Entry-point name to the guest address of its registered stub, filled on first use by call.
std::map<std::string, uint64_t> g_stubs;

// Calls an entry point as translated code would. Up to eight integer arguments go to x0..x7, with
// the rest zeroed. When s is given, s[0..3] go into the low four bytes of v0..v3, with the other
// bytes cleared. The pc is set to the stub and rt_dispatch runs it; the result is x0. An unknown
// name aborts, so a misspelt name shows at once.
uint64_t call(const char *name, std::initializer_list<uint64_t> args, const float *s = nullptr)
{
    auto it = g_stubs.find(name);
    if (it == g_stubs.end()) {
        hle_fn fn = hle_lookup_impl(name);
        if (!fn) {
            std::fprintf(stderr, "fuzz: no entry point %s\n", name);
            std::abort();
        }
        // Registered once per name; later calls reuse the stub address.
        it = g_stubs.emplace(name, hle_register(name, fn)).first;
    }
    int i = 0;
    for (uint64_t a : args) g_cpu.x[i++] = a;
    for (; i < 8; i++) g_cpu.x[i] = 0;
    for (int k = 0; k < 4; k++) {
        std::memset(g_cpu.v[k], 0, 16);
        if (s) std::memcpy(g_cpu.v[k], &s[k], 4);
    }
    g_cpu.pc = it->second;
    rt_dispatch(&g_cpu);
    return g_cpu.x[0];
}

// The setters of a family of entry points (for state objects and sampler
// builders): every row named prefix + "Set..." but those listed.
std::vector<std::string> setters(const std::string &prefix, std::initializer_list<const char *> skip)
{
    // Walks every HLE row; a name may appear in more than one row, so it is added only once.
    std::vector<std::string> out;
    for (const hle_row *r = hle_rows_begin(); r != hle_rows_end(); r++) {
        if (!r->name || std::strncmp(r->name, prefix.c_str(), prefix.size()) != 0) continue;
        const std::string rest = r->name + prefix.size();
        if (rest.compare(0, 3, "Set") != 0) continue;
        if (std::any_of(skip.begin(), skip.end(), [&](const char *s) { return rest == s; })) continue;
        if (std::find(out.begin(), out.end(), r->name) == out.end()) out.push_back(r->name);
    }
    // Sorted so that a setter's index, which steps give as a number (op_state's c, op_sampler's
    // bit i), picks the same entry point in every process.
    std::sort(out.begin(), out.end());
    return out;
}

// Index fam names the same family in this array and in g_state_setters.
const char *const k_state_families[] = {"BlendState",       "ChannelMaskState", "ColorState",        "DepthStencilState",
                                        "MultisampleState", "PolygonState",     "VertexAttribState", "VertexStreamState"};
// Filled by initialize: per family, the setters op_state chooses among by c.
std::vector<std::vector<std::string>> g_state_setters;
// Filled by initialize: the sampler builder's setters, which op_sampler calls by bit.
std::vector<std::string> g_sampler_setters;

// The registers of the draw and dispatch calls that count work, and their
// bounds (exclusive).
struct work_count {
    // reg counts the command buffer as register 0, so reg 3 is the third argument after it.
    const char *name;
    int reg;
    uint64_t most;
};
// Exclusive bounds: op_call takes the register modulo most, so a vertex count of 100000 becomes
// 100000 % 65536 = 34464.
constexpr uint64_t k_most_vertices = 1u << 16, k_most_instances = 1u << 4, k_most_groups = 1u << 4, k_most_calls = 4,
                   k_most_submitted = 64;
// A name appears once per register it bounds (DispatchCompute three times) and every matching row
// applies. Lists nested eight deep with counts below 4 multiply work by at most 3^8 = 6561.
const work_count k_work_counts[] = {
    {"DrawArrays", 3, k_most_vertices},          {"DrawArraysInstanced", 3, k_most_vertices},
    {"DrawArraysInstanced", 5, k_most_instances}, {"DrawElements", 3, k_most_vertices},
    {"DrawElementsBaseVertex", 3, k_most_vertices}, {"DrawElementsInstanced", 3, k_most_vertices},
    {"DrawElementsInstanced", 7, k_most_instances}, {"DispatchCompute", 1, k_most_groups},
    {"DispatchCompute", 2, k_most_groups},         {"DispatchCompute", 3, k_most_groups},
    // Lists that call lists: each level of the eight the walk follows
    // multiplies the work by the count.
    {"CallCommands", 1, k_most_calls},             {"CopyCommands", 1, k_most_calls},
};

// Demo shaders set once by initialize; op_program picks them modulo the count.
const demo_shader *g_shaders;
size_t g_shader_count;

// ---- the game of one input ----

struct game {
    // Decides which ops run (see one) and whether textures are checked.
    mode m;
    // Handles EndRecording returned, by list slot; zero means no list. Nibbles of step values and
    // mutations pick slots here.
    uint64_t lists[k_slots] = {};
    // Next free byte of the array arena; it starts anew with every game, so each input lays out
    // its arrays from k_arrays.
    uint64_t array_at = k_arrays;

    // Writes v as 64-bit words and returns its address. When it would pass the arena's end it
    // restarts at k_arrays, so arrays from long inputs overwrite early ones: with 16 bytes left, a
    // three-entry array goes to k_arrays and array_at becomes k_arrays + 24.
    uint64_t array(const std::vector<uint64_t> &v)
    {
        if (array_at + 8 * v.size() > k_arrays + k_arrays_size) array_at = k_arrays;
        const uint64_t at = array_at;
        for (size_t i = 0; i < v.size(); i++) poke<uint64_t>(at + 8 * i, v[i]);
        array_at += 8 * v.size();
        return at;
    }
    // Eight entries from the nibbles of x: objects of kind k, 15 none.
    uint64_t object_array(int k, uint64_t x)
    {
        // x = 0xF3 gives entry 0 the object in slot 3 and entry 1 none (nibble 15); entries 2 to 7
        // come from zero nibbles, so slot 0.
        std::vector<uint64_t> v(8);
        for (int i = 0; i < 8; i++) {
            const uint64_t n = (x >> (4 * i)) & 15;
            v[i] = n == 15 ? 0 : object(k, n);
        }
        return array(v);
    }
    // Sixteen list handles from the sixteen nibbles of x; every nibble is a slot, 15 included, and
    // an empty slot yields 0.
    uint64_t list_array(uint64_t x)
    {
        std::vector<uint64_t> v(16);
        for (int i = 0; i < 16; i++) v[i] = lists[(x >> (4 * i)) & 15];
        return array(v);
    }
    // An object argument: slot x, none from 16 on.
    static uint64_t object_arg(int k, uint64_t x) { return x < k_slots ? object(k, x) : 0; }

    // Turns a raw 64-bit value into the register that cb_table's kinds letter calls for; letters
    // not handled, such as n, pass x unchanged.
    uint64_t typed(char kind, uint64_t x)
    {
        switch (kind) {
        case 'T': return object_arg(K_TEXTURE, x);
        case 'V': return object_arg(K_VIEW, x);
        case 'Y': return object_arg(K_SYNC, x);
        case 'E': return object_arg(K_EVENT, x);
        case 'G': return object_arg(K_PROGRAM, x);
        case 'S': return object_arg(K_STATE, x);
        // The pool kinds have two slots each, so once x is below 16 only its low bit matters.
        case 'X': return x < k_slots ? object(K_TEXPOOL, x) : 0;
        case 'Z': return x < k_slots ? object(K_SAMPLERPOOL, x) : 0;
        // Same packing as blob_arg: x = 0x1235 is blob 5 at offset 0x123.
        case 'a': return blob(x & 15, (x >> 4) & 0xffff);
        // Same packing as gpu_arg: x = 0x41 is pool 1 at offset 0x10.
        case 'g': return pool_storage(x & 3) + (x >> 2);
        case 'L': return object_array(K_TEXTURE, x);
        case 'W': return object_array(K_VIEW, x);
        case 'l': return list_array(x);
        default: return x;
        }
    }
    // how is this register's nibble of the step's d; HOW_TYPED and nibbles 4 to 15 use the table's
    // letter.
    uint64_t argument(char kind, uint32_t how, uint64_t x)
    {
        switch (how) {
        case HOW_RAW: return x;
        // Kind from bits 8 up modulo K_KINDS and slot from the low nibble: x = 0x20A is kind 2
        // (sampler), slot 10.
        case HOW_OBJECT: return object((int)((x >> 8) % K_KINDS), x & 15);
        case HOW_BLOB: return blob(x & 15, (x >> 4) & 0xffff);
        default: return typed(kind, x);
        }
    }

    // Builds memory pool a & 3 with the shared scratch builder 0; a pool already made is finalised
    // first, so a slot is never initialised twice.
    void op_pool(const step &s)
    {
        const uint64_t p = object(K_POOL, s.a & 3), b = object(K_BUILDER, 0);
        if (host_of(p)) call("nvnMemoryPoolFinalize", {p});
        call("nvnMemoryPoolBuilderSetDefaults", {b});
        call("nvnMemoryPoolBuilderSetDevice", {b, k_device});
        call("nvnMemoryPoolBuilderSetFlags", {b, s.x[1]});
        // A pool may claim more than the 8 MiB behind it (the storage of
        // pool 3 then runs past the window's end), but not so much that
        // the images of its textures would take the host's memory.
        call("nvnMemoryPoolBuilderSetStorage", {b, pool_storage(s.a), s.x[0] % (2 * k_pool_size + 1)});
        // The size above is reduced modulo 16 MiB + 1: an x0 of 20 MiB becomes 4 MiB - 1 byte.
        call("nvnMemoryPoolInitialize", {p, b});
    }

    void op_texture(const step &s)
    {
        // Texture a (slot a % 16) from builder 1, finalised first if made; the 32-bit halves of x
        // feed the setters as the header's field list packs them.
        const uint64_t t = object(K_TEXTURE, s.a), b = object(K_BUILDER, 1);
        if (host_of(t)) call("nvnTextureFinalize", {t});
        call("nvnTextureBuilderSetDefaults", {b});
        call("nvnTextureBuilderSetDevice", {b, k_device});
        call("nvnTextureBuilderSetFlags", {b, s.x[2] >> 32});
        call("nvnTextureBuilderSetTarget", {b, (uint32_t)s.x[2]});
        call("nvnTextureBuilderSetSize3D", {b, (uint32_t)s.x[0], s.x[0] >> 32, (uint32_t)s.x[1]});
        call("nvnTextureBuilderSetLevels", {b, s.x[1] >> 32});
        call("nvnTextureBuilderSetFormat", {b, s.d});
        call("nvnTextureBuilderSetSamples", {b, (uint32_t)s.x[3]});
        uint8_t swz[4];
        // The four bytes of s[0], read as bytes, are the four swizzle values.
        std::memcpy(swz, &s.s[0], 4);
        call("nvnTextureBuilderSetSwizzle", {b, swz[0], swz[1], swz[2], swz[3]});
        call("nvnTextureBuilderSetDepthStencilMode", {b, s.x[3] >> 32});
        call("nvnTextureBuilderSetStride", {b, s.x[4]});
        // A nonzero x5 is written to the array arena and passed by address; zero passes null.
        call("nvnTextureBuilderSetPackagedTextureLayout", {b, s.x[5] ? array({s.x[5]}) : 0});
        call("nvnTextureBuilderSetStorage", {b, object(K_POOL, s.b & 3), s.x[6]});
        call("nvnTextureBuilderGetStorageSize", {b});
        call("nvnTextureBuilderGetStorageAlignment", {b});
        call("nvnTextureInitialize", {t, b});
        // With c bit 0, the region written to blob 15 is origin 0, 0, 0 with the texture's width
        // and height and depth 1; the texels come from blob 0, with no view.
        if (s.c & 1) {
            const int32_t region[6] = {0, 0, 0, (int32_t)call("nvnTextureGetWidth", {t}),
                                       (int32_t)call("nvnTextureGetHeight", {t}), 1};
            std::memcpy(reinterpret_cast<void *>(blob(15, 0)), region, sizeof region);
            call("nvnTextureWriteTexels", {t, 0, blob(15, 0), blob(0, 0)});
        }
        if (m == mode::textures) check_texture(t);
    }

    // What the texture upload does with a texture's storage: every level
    // read back out of its block-linear layout (levels of at most 4 MiB),
    // ASTC levels decoded; each level lies inside the storage the texture
    // says it takes.
    static void check_texture(uint64_t object)
    {
        // The runtime's nvn_texture, or null for a slot never made.
        const auto *t = reinterpret_cast<const nvn_texture *>(host_of(object));
        // A texture without a pool has no storage (and its size may be past
        // what 64 bits count); linear and buffer textures have rows, not a
        // block-linear layout.
        if (!t || !t->address || (t->flags & 0x10) || t->target == NVN_TARGET_BUFFER) return;
        const uint64_t total = call("nvnTextureGetStorageSize", {object});
        const nvn_format_entry *f = nvn_format_info(t->format);
        // As the upload: no level past the one where every dimension is one
        // texel.
        const uint32_t largest = std::max({t->layout.width, t->layout.height, t->layout.depth, 1u});
        // One level per bit of the largest dimension: largest 100 has clz 25, so at most 32 - 25 =
        // 7 levels (100, 50, 25, 12, 6, 3, 1); the max with 1 keeps clz from seeing zero.
        const uint32_t levels = std::min<uint32_t>(t->layout.levels, 32 - (uint32_t)__builtin_clz(largest));
        for (uint32_t i = 0; i < levels; i++) {
            tegra_level_desc d;
            tegra_level(&d, &t->layout, i);
            // The level's block-linear byte size; it and the level's offset must both lie inside
            // the storage size the texture reports.
            const uint64_t size = tegra_block_linear_size(d.width_blocks, d.height_blocks, d.depth, f->bytes_per_block,
                                                          d.block_height_log2, d.block_depth_log2);
            // Checked as offset first and then size against what remains, so no sum can wrap; the
            // abort makes the fuzzer keep the input.
            if (d.offset > total || size > total - d.offset) {
                std::fprintf(stderr, "fuzz: texture level %u at %llu+%llu outside its %llu bytes of storage\n", i,
                             (unsigned long long)d.offset, (unsigned long long)size, (unsigned long long)total);
                std::abort();
            }
            // The deswizzled size: 64 by 64 blocks of 16 bytes at depth 1 is 64 KiB.
            const uint64_t linear = (uint64_t)d.width_blocks * d.height_blocks * d.depth * f->bytes_per_block;
            // A pool may say it is larger than the memory the game has: an
            // upload reads only what lies in guest memory.
            const bool in_window = t->address >= PLAT_GUEST_LOW && t->address <= PLAT_GUEST_HIGH &&
                                   total <= PLAT_GUEST_HIGH - t->address;
            // Levels outside the window, empty, or over 4 MiB linear are not read; the bounds
            // check above still ran for them.
            if (!in_window || !size || linear > 4 * k_mib) continue;
            // Kept from input to input: fresh pages for every level would
            // cost more than the level's conversion.
            static std::vector<uint8_t> out, rgba;
            if (out.size() < linear) out.resize(linear);
            tegra_deswizzle(reinterpret_cast<const void *>(t->address + d.offset), out.data(), d.width_blocks,
                            d.height_blocks, d.depth, f->bytes_per_block, d.block_height_log2, d.block_depth_log2);
            // ASTC is decoded only for single-slice levels; formats from
            // NVN_FORMAT_ASTC_SRGB_FIRST on are passed to the decoder as sRGB.
            if (t->format >= NVN_FORMAT_ASTC_FIRST && t->format <= NVN_FORMAT_ASTC_LAST && d.depth == 1) {
                // Four RGBA bytes per texel; the 16 MiB cap admits up to 2048 by 2048 texels.
                const uint64_t texels = (uint64_t)d.width * d.height * 4;
                if (texels > 16 * k_mib) continue;
                if (rgba.size() < texels) rgba.resize(texels);
                astc_decode_ldr(out.data(), d.width, d.height, f->block_width, f->block_height,
                                t->format >= NVN_FORMAT_ASTC_SRGB_FIRST, rgba.data());
            }
        }
    }

    // View a starts from SetDefaults, then only the setters whose bit in d is set run: d = 5 sets
    // the levels from x0 and the format from x2.
    void op_view(const step &s)
    {
        const uint64_t v = object(K_VIEW, s.a);
        call("nvnTextureViewSetDefaults", {v});
        if (s.d & 1) call("nvnTextureViewSetLevels", {v, s.x[0] & 0xffff, (s.x[0] >> 16) & 0xffff});
        if (s.d & 2) call("nvnTextureViewSetLayers", {v, s.x[1] & 0xffff, (s.x[1] >> 16) & 0xffff});
        if (s.d & 4) call("nvnTextureViewSetFormat", {v, s.x[2]});
        if (s.d & 8) call("nvnTextureViewSetSwizzle", {v, s.x[3] & 255, (s.x[3] >> 8) & 255, (s.x[3] >> 16) & 255, (s.x[3] >> 24) & 255});
        if (s.d & 16) call("nvnTextureViewSetDepthStencilMode", {v, s.x[4]});
        if (s.d & 32) call("nvnTextureViewSetTarget", {v, s.x[5]});
    }

    void op_register(const step &s)
    {
        // A d of 16 or more registers without a view.
        const uint64_t view = s.d < k_slots ? object(K_VIEW, s.d) : 0;
        // a % 3 picks texture, image or sampler registration, in pool slot b & 1 (through object),
        // with x0 as the raw id.
        switch (s.a % 3) {
        case 0: call("nvnTexturePoolRegisterTexture", {object(K_TEXPOOL, s.b), s.x[0], object(K_TEXTURE, s.c), view}); break;
        case 1: call("nvnTexturePoolRegisterImage", {object(K_TEXPOOL, s.b), s.x[0], object(K_TEXTURE, s.c), view}); break;
        default: call("nvnSamplerPoolRegisterSampler", {object(K_SAMPLERPOOL, s.b), s.x[0], object(K_SAMPLER, s.c)}); break;
        }
    }

    void op_sampler(const step &s)
    {
        // Sampler a from builder 2, finalised first if made; bit i of d calls the i-th sorted
        // setter with b, x0..x3 and the float registers.
        const uint64_t smp = object(K_SAMPLER, s.a), b = object(K_BUILDER, 2);
        if (host_of(smp)) call("nvnSamplerFinalize", {smp});
        call("nvnSamplerBuilderSetDefaults", {b});
        call("nvnSamplerBuilderSetDevice", {b, k_device});
        for (size_t i = 0; i < g_sampler_setters.size(); i++) {
            if (!((s.d >> i) & 1)) continue;
            const std::string &n = g_sampler_setters[i];
            // The border colour is the four values at x1.
            const uint64_t x1 = n.find("BorderColor") != std::string::npos ? blob(s.b, s.x[0] & 0xffff) : s.x[0];
            call(n.c_str(), {b, x1, s.x[1], s.x[2], s.x[3]}, s.s);
        }
        call("nvnSamplerInitialize", {smp, b});
    }

    void op_program(const step &s)
    {
        // Program a of demo shaders copied into its code slot: two stages, or compute shader b
        // alone when c is 0xff.
        const uint64_t p = object(K_PROGRAM, s.a);
        if (host_of(p)) call("nvnProgramFinalize", {p});
        const bool compute = s.c == 0xff;
        const demo_shader *sh[2] = {&g_shaders[s.b % g_shader_count], &g_shaders[s.c % g_shader_count]};
        const int n = compute ? 1 : 2;
        std::vector<uint64_t> entries;
        for (int i = 0; i < n; i++) {
            // Stages lie 32 KiB apart in the program's 64 KiB slot: program 2's stage 1 is at
            // k_code + 2 * 64 KiB + 32 KiB.
            const uint64_t code = k_code + (s.a % k_slots) * k_code_slot + (uint64_t)i * (k_code_slot / 2);
            const uint64_t control = code + 24 * 1024;
            // Capped at 24 KiB so the copy stops at the control block; the capped size is what the
            // control block records.
            const uint32_t size = std::min<uint32_t>(sh[i]->size, 24 * 1024);
            std::memcpy(reinterpret_cast<void *>(code), sh[i]->code, size);
            std::memset(reinterpret_cast<void *>(control), 0, 2048);
            // The 2 KiB control block is zeroed except for this size word. Only stage 0 then gets
            // d & 7 flips: x[k] gives the offset (x[k] & 0xffff) % size and the XOR mask in bits
            // 16 to 23, so x = 0x0A0123 with a size of 0x800 flips byte 0x123 by 0x0A.
            poke<uint32_t>(control + 1792, size);
            // Damaged code: bytes flipped where the input says.
            for (uint32_t k = 0; i == 0 && k < (s.d & 7); k++)
                poke<uint8_t>(code + (s.x[k] & 0xffff) % size, peek<uint8_t>(code + (s.x[k] & 0xffff) % size) ^ (uint8_t)(s.x[k] >> 16));
            // Each stage adds its code and control addresses, so SetShaders gets n pairs in one
            // array.
            entries.push_back(code);
            entries.push_back(control);
        }
        call("nvnProgramInitialize", {p, k_device});
        call("nvnProgramSetShaders", {p, (uint64_t)n, array(entries)});
    }

    void op_state(const step &s)
    {
        // Family b % 8. The state slot's memory is the same whichever family writes it, so one
        // slot can be set up as different families in turn.
        const size_t fam = s.b % g_state_setters.size();
        const uint64_t o = object(K_STATE, s.a);
        call((std::string("nvn") + k_state_families[fam] + "SetDefaults").c_str(), {o});
        const auto &set = g_state_setters[fam];
        // Setter c modulo the family's setter count, with x0..x4 and the float registers.
        if (!set.empty()) call(set[s.c % set.size()].c_str(), {o, s.x[0], s.x[1], s.x[2], s.x[3], s.x[4]}, s.s);
    }

    void op_begin(const step &s)
    {
        // Command buffers use slots 0 to 7 only; a buffer is initialised once and then kept across
        // its recordings.
        const uint64_t cb = object(K_CB, s.a & 7);
        if (!host_of(cb)) call("nvnCommandBufferInitialize", {cb, k_device});
        // With d bit 0, command memory from pool b & 3 at offset x0 of size x1 is added before
        // recording starts.
        if (s.d & 1) call("nvnCommandBufferAddCommandMemory", {cb, object(K_POOL, s.b & 3), s.x[0], s.x[1]});
        call("nvnCommandBufferBeginRecording", {cb});
    }

    void op_call(const step &s)
    {
        // Entry b modulo the table's size: with 75 entries, b = 80 picks entry 5.
        const cb_entry &e = cb_table()[s.b % cb_table().size()];
        uint64_t x[8] = {object(K_CB, s.a & 7)};
        const size_t n = std::strlen(e.kinds);
        // Register i + 1 takes its letter from the entry's kinds (n past their end) and its how
        // from nibble i of d: d = 0x30 makes x2 a blob address whatever the letter.
        for (size_t i = 0; i < 7; i++) x[i + 1] = argument(i < n ? e.kinds[i] : 'n', (s.d >> (4 * i)) & 15, s.x[i]);
        // Work that is only long is no fault: vertex, instance and group
        // counts stay below what lavapipe runs in a moment.
        for (const auto &[name, reg, most] : k_work_counts)
            if (std::strcmp(e.name, name) == 0) x[reg] %= most;
        // Counts are bounded after the arguments are built, so a HOW_OBJECT or blob value in a
        // count register is cut down too.
        call((std::string("nvnCommandBuffer") + e.name).c_str(), {x[0], x[1], x[2], x[3], x[4], x[5], x[6], x[7]}, s.s);
    }

    void op_end(const step &s)
    {
        const uint64_t cb = object(K_CB, s.a & 7);
        // Only a buffer that is recording ends; its list handle replaces whatever slot b & 15
        // held.
        if (host_of(cb) && call("nvnCommandBufferIsRecording", {cb})) lists[s.b & 15] = call("nvnCommandBufferEndRecording", {cb});
    }

    // OP_SUBMIT passes a & 15, or x1 % 64, as count, with the 16-entry array from list_array.
    void submit(uint64_t count, uint64_t handles) { call("nvnQueueSubmitCommands", {k_queue, count, handles}); }

    void op_finish(const step &s)
    {
        if (s.a & 1) {
            // Fence on sync b (slot b % 16) with zero for the other two arguments, then a wait
            // with x0 as its timeout, all before the queue finish.
            call("nvnQueueFenceSync", {k_queue, object(K_SYNC, s.b), 0, 0});
            call("nvnSyncWait", {object(K_SYNC, s.b), s.x[0]});
        }
        call("nvnQueueFinish", {k_queue});
    }

    void op_sync(const step &s)
    {
        // b = 0 makes sync a, finalised first if made; any other b makes event a instead, from
        // builder 3 with storage in pool c & 3 at offset x0.
        if (!s.b) {
            const uint64_t y = object(K_SYNC, s.a);
            if (host_of(y)) call("nvnSyncFinalize", {y});
            call("nvnSyncInitialize", {y, k_device});
            return;
        }
        const uint64_t b = object(K_BUILDER, 3);
        call("nvnEventBuilderSetDefaults", {b});
        call("nvnEventBuilderSetStorage", {b, object(K_POOL, s.c & 3), s.x[0]});
        call("nvnEventInitialize", {object(K_EVENT, s.a), b});
    }

    void op_finalize(const step &s)
    {
        static const char *const names[] = {"nvnTextureFinalize", "nvnCommandBufferFinalize", "nvnSamplerFinalize",
                                            "nvnProgramFinalize"};
        static const int kinds[] = {K_TEXTURE, K_CB, K_SAMPLER, K_PROGRAM};
        // names and kinds go in pairs: a % 4 = 1 finalises command buffer b (slot b % 16), and
        // only if it was made.
        const uint64_t o = object(kinds[s.a % 4], s.b);
        if (host_of(o)) call(names[s.a % 4], {o});
    }

    void one(const step &s)
    {
        // Without a device (textures mode) only blobs, pools, textures, views, texel writes and
        // the finalising of textures run; every other op is skipped.
        const bool device = m != mode::textures;
        // Any op byte maps to an op: 17 % 16 is OP_POOL.
        switch (s.op % OP_COUNT) {
        // 72 bytes: the seven words of x and the four floats of s, as they lie in the step.
        case OP_BLOB: std::memcpy(reinterpret_cast<void *>(blob(s.a, s.d & 0xffff)), s.x, 72); break;
        case OP_POOL: op_pool(s); break;
        case OP_TEXTURE: op_texture(s); break;
        case OP_VIEW: op_view(s); break;
        case OP_WRITE_TEXELS:
            call("nvnTextureWriteTexels", {object(K_TEXTURE, s.a), object(K_VIEW, s.b), typed('a', s.x[0]), typed('a', s.x[1])});
            if (m == mode::textures) check_texture(object(K_TEXTURE, s.a));
            break;
        case OP_FINALIZE:
            // a % 4 = 0 is the texture kind of op_finalize.
            if (device || s.a % 4 == 0) op_finalize(s);
            break;
        default:
            if (!device) break;
            switch (s.op % OP_COUNT) {
            case OP_REGISTER: op_register(s); break;
            case OP_SAMPLER: op_sampler(s); break;
            case OP_PROGRAM: op_program(s); break;
            case OP_STATE: op_state(s); break;
            case OP_BEGIN: op_begin(s); break;
            case OP_CALL: op_call(s); break;
            case OP_END: op_end(s); break;
            case OP_SUBMIT:
                // Submits and finishes run only in the calls mode; in the records mode, run
                // submits the lists after their mutation.
                if (m == mode::calls) submit(s.d & 1 ? s.x[1] % k_most_submitted : (s.a & 15), list_array(s.x[0]));
                break;
            case OP_FINISH:
                if (m == mode::calls) op_finish(s);
                break;
            case OP_SYNC: op_sync(s); break;
            }
        }
    }

    // Changes the bytes of one recorded list in guest memory; the checks below keep each write
    // below PLAT_GUEST_HIGH.
    void mutate(const mutation &mu)
    {
        const uint64_t list = lists[mu.list & 15];
        if (list < PLAT_GUEST_LOW || list >= PLAT_GUEST_HIGH) return;  // a host overflow chunk
        const uint64_t at = list + mu.off;
        // The length is len * 8 (up to 2040 bytes) only when how is exactly 4; every other value,
        // including those that reduce to the copy, is checked and moved as 8 bytes.
        const uint64_t n = mu.how == 4 ? 8ull * (mu.len & 255) : 8;
        if (at + n > PLAT_GUEST_HIGH) return;
        switch (mu.how % 5) {
        // The low len & 7 bytes of value, 0 meaning all 8: len = 3 writes its low three bytes.
        case 0: std::memcpy(reinterpret_cast<void *>(at), &mu.value, std::min<size_t>(mu.len & 7 ? mu.len & 7 : 8, 8)); break;
        // The host object of a kind and slot as HOW_OBJECT picks them; zero if that slot was never
        // made.
        case 1: poke<uint64_t>(at, host_of(object((int)((mu.value >> 8) % K_KINDS), mu.value & 15))); break;
        case 2: poke<uint64_t>(at, object((int)((mu.value >> 8) % K_KINDS), mu.value & 15)); break;
        case 3: poke<uint64_t>(at, typed('g', mu.value)); break;
        default: {
            // Copies within the same list from offset value & 0xffff; memmove lets the two ranges
            // overlap.
            const uint64_t from = list + (mu.value & 0xffff);
            if (from + n <= PLAT_GUEST_HIGH) std::memmove(reinterpret_cast<void *>(at), reinterpret_cast<const void *>(from), n);
        }
        }
    }

    // Everything the input made goes, as a game at its end would let it go.
    void finish()
    {
        // Every recording command buffer is ended first, so the finalisers below never meet one
        // mid-recording.
        for (int i = 0; i < 8; i++) {
            const uint64_t cb = object(K_CB, i);
            if (host_of(cb) && call("nvnCommandBufferIsRecording", {cb})) call("nvnCommandBufferEndRecording", {cb});
        }
        // Lets submitted work complete before the objects it uses are finalised.
        if (m != mode::textures) call("nvnQueueFinish", {k_queue});
        static const std::pair<int, const char *> finalizers[] = {
            {K_TEXTURE, "nvnTextureFinalize"}, {K_SAMPLER, "nvnSamplerFinalize"}, {K_PROGRAM, "nvnProgramFinalize"},
            {K_SYNC, "nvnSyncFinalize"},       {K_CB, "nvnCommandBufferFinalize"}, {K_POOL, "nvnMemoryPoolFinalize"}};
        // Memory pools go last, after the textures and command buffers that can take their memory.
        for (const auto &[k, name] : finalizers)
            for (int i = 0; i < k_slots; i++)
                if (host_of(object(k, i))) call(name, {object(k, i)});
        if (m != mode::textures) call("nvnQueueFinish", {k_queue});
    }
};

}  // namespace

// The entries OP_CALL reaches by number; the order is fixed, so cb_index values in seeds keep
// naming the same entry. Empty kinds leave every register raw.
const std::vector<cb_entry> &cb_table()
{
    static const std::vector<cb_entry> t = {
        {"CallCommands", "nl"},
        {"CopyCommands", "nl"},
        {"BindProgram", "Gn"},
        {"BindBlendState", "S"},
        {"BindChannelMaskState", "S"},
        {"BindColorState", "S"},
        {"BindDepthStencilState", "S"},
        {"BindMultisampleState", "S"},
        {"BindPolygonState", "S"},
        {"BindVertexAttribState", "na"},
        {"BindVertexStreamState", "na"},
        {"BindVertexBuffers", "nna"},
        {"BindVertexBuffer", "ngn"},
        {"BindUniformBuffers", "nnna"},
        {"BindUniformBuffer", "nngn"},
        {"BindStorageBuffers", "nnna"},
        {"BindStorageBuffer", "nngn"},
        {"BindTextures", "nnna"},
        {"BindTexture", "nnn"},
        {"BindImages", "nnna"},
        {"BindImage", "nnn"},
        {"SetTexturePool", "X"},
        {"SetSamplerPool", "Z"},
        {"SetRenderTargets", "nLWTV"},
        {"SetViewports", "nna"},
        {"SetViewport", "nnnn"},
        {"SetScissors", "nna"},
        {"SetScissor", "nnnn"},
        {"SetDepthRanges", "nna"},
        {"SetDepthRange", ""},
        {"SetBlendColor", "a"},
        {"SetStencilRef", "nn"},
        {"SetStencilMask", "nn"},
        {"SetStencilValueMask", "nn"},
        {"SetPrimitiveRestart", "nn"},
        {"SetAlphaRef", ""},
        {"SetPolygonOffsetClamp", ""},
        {"SetSampleMask", "n"},
        {"SetRenderEnable", "n"},
        {"SetRasterizerDiscard", "n"},
        {"ClearColor", "nan"},
        {"ClearColori", "nan"},
        {"ClearColorui", "nan"},
        {"DiscardColor", "n"},
        {"ClearDepthStencil", "nnn"},
        {"ClearTexture", "TVaan"},
        {"ClearTexturei", "TVaan"},
        {"ClearTextureui", "TVaan"},
        {"ClearBuffer", "gnn"},
        {"DrawArrays", "nnn"},
        {"DrawArraysInstanced", "nnnnn"},
        {"DrawElements", "nnng"},
        {"DrawElementsBaseVertex", "nnngn"},
        {"DrawElementsInstanced", "nnngnnn"},
        {"DispatchCompute", "nnn"},
        {"CopyBufferToBuffer", "ggnn"},
        {"CopyBufferToTexture", "gTVan"},
        {"CopyTextureToBuffer", "TVagn"},
        {"CopyTextureToTexture", "TVaTVan"},
        {"Downsample", "TT"},
        {"DownsampleTextureView", "TVTV"},
        {"UpdateUniformBuffer", "gnnna"},
        {"FenceSync", "Ynn"},
        {"WaitSync", "Y"},
        {"Barrier", "n"},
        {"SignalEvent", "Enn"},
        {"WaitEvent", "Enn"},
        {"ReportCounter", "ng"},
        {"ResetCounter", "n"},
        {"SetCopyRowStride", "n"},
        {"SetCopyImageStride", "n"},
        {"BindTransformFeedbackBuffers", "nna"},
        {"BindTransformFeedbackBuffer", "ngn"},
        {"BeginTransformFeedback", "g"},
        {"EndTransformFeedback", "g"},
    };
    return t;
}

// Linear search; an unknown name aborts, so a seed that names one fails at once. The index fits a
// step's b byte.
uint8_t cb_index(const char *name)
{
    const auto &t = cb_table();
    for (size_t i = 0; i < t.size(); i++)
        if (std::strcmp(t[i].name, name) == 0) return (uint8_t)i;
    std::fprintf(stderr, "fuzz: no command-buffer entry %s\n", name);
    std::abort();
}

// The index into demo_shaders' list, as op_program's b and c take it modulo the count.
uint8_t shader_index(const char *name)
{
    size_t n = 0;
    const demo_shader *all = demo_shaders(&n);
    for (size_t i = 0; i < n; i++)
        if (std::strcmp(all[i].name, name) == 0) return (uint8_t)i;
    std::fprintf(stderr, "fuzz: no demo shader %s\n", name);
    std::abort();
}

void initialize(mode m)
{
    fuzz_target::reserve_window();
    // From k_fixed_pool_storage up to k_base: fixed pool memory, fixed and per-input objects,
    // arrays, blobs, code and pools 0 to 2.
    plat_commit(k_base - 56 * k_mib, 56 * k_mib);
    // The 8 MiB under the window's top, for pool 3.
    plat_commit(PLAT_GUEST_HIGH - k_pool_size, k_pool_size);
    g_shaders = demo_shaders(&g_shader_count);
    // The setter lists are built in every mode, before the mode check.
    for (const char *f : k_state_families)
        g_state_setters.push_back(setters(std::string("nvn") + f, {"Defaults", "DebugLabel"}));
    g_sampler_setters = setters("nvnSamplerBuilder", {"Defaults", "Device"});
    if (m == mode::textures) return;
    // Synchronous execution: a finding replays alone, on the thread that
    // made the call.
    setenv("TAVO_ASYNC_RENDER", "0", 1);
    vkt::device_up();
    ui_window_ready_set();
    // Builder slot 0 serves as scratch for the device, queue and fixed pool builders in turn; each
    // is set to defaults before use.
    call("nvnDeviceBuilderSetDefaults", {object(K_BUILDER, 0)});
    call("nvnDeviceInitialize", {k_device, object(K_BUILDER, 0)});
    const uint64_t qb = object(K_BUILDER, 0);
    call("nvnQueueBuilderSetDefaults", {qb});
    call("nvnQueueBuilderSetDevice", {qb, k_device});
    call("nvnQueueInitialize", {k_queue, qb});
    // The texture and sampler pools, 256 entries each, in a memory pool of
    // their own.
    const uint64_t b = object(K_BUILDER, 0);
    call("nvnMemoryPoolBuilderSetDefaults", {b});
    call("nvnMemoryPoolBuilderSetStorage", {b, k_fixed_pool_storage, 4 * k_mib});
    // 4 MiB: texture pools at offsets 0 and 1 MiB, sampler pools at 2 and 3 MiB.
    call("nvnMemoryPoolInitialize", {k_fixed_pool, b});
    for (uint64_t i = 0; i < 2; i++) {
        call("nvnTexturePoolInitialize", {object(K_TEXPOOL, i), k_fixed_pool, i * k_mib, 256});
        call("nvnSamplerPoolInitialize", {object(K_SAMPLERPOOL, i), k_fixed_pool, (2 + i) * k_mib, 256});
    }
}

// One input: fresh objects and blobs, then the steps, then in the records mode the mutations and
// submits, then finish.
void run(mode m, const uint8_t *data, size_t size)
{
    const fuzz_target::in_scratch here;
    // Cleared so host_of finds nothing left from the last input and blobs start at zero; arrays
    // and program code are written before each use.
    std::memset(reinterpret_cast<void *>(k_objects), 0, k_objects_bytes);
    std::memset(reinterpret_cast<void *>(k_blobs), 0, k_blob_size * k_blob_count);
    game g{m};
    // In the records mode the input splits into steps and mutations at fuzz_target's separator.
    const std::vector<std::string> p = fuzz_target::parts(data, size, m == mode::records ? 2 : 1);
    const std::string &steps = p[0];
    for (size_t at = 0; at < steps.size(); at += sizeof(step)) {
        step s{};
        // A trailing partial step is zero-padded: 90 bytes make one full step and a second built
        // from 10 bytes.
        std::memcpy(&s, steps.data() + at, std::min(sizeof s, steps.size() - at));
        g.one(s);
    }
    if (m == mode::records) {
        // Every buffer i still recording ends into list slot 8 + i (a is the buffer, b the slot),
        // so lists the steps left open are mutated and run too.
        for (int i = 0; i < 8; i++) g.op_end(step{OP_END, (uint8_t)i, (uint8_t)(8 + i)});
        const std::string muts = p.size() > 1 ? p[1] : "";
        // Only whole 16-byte mutations count; a trailing partial one is dropped.
        for (size_t at = 0; at + sizeof(mutation) <= muts.size(); at += sizeof(mutation)) {
            mutation mu;
            std::memcpy(&mu, muts.data() + at, sizeof mu);
            g.mutate(mu);
        }
        // Each list is submitted alone, with a one-entry array.
        for (uint64_t list : g.lists)
            if (list) g.submit(1, g.array({list}));
    }
    g.finish();
}

// Seed bytes in the host layout of step, the same layout run copies back.
std::string bytes(const std::vector<step> &steps)
{
    return std::string(reinterpret_cast<const char *>(steps.data()), steps.size() * sizeof(step));
}

std::string bytes(const std::vector<mutation> &mutations)
{
    return std::string(reinterpret_cast<const char *>(mutations.data()), mutations.size() * sizeof(mutation));
}

}  // namespace nvn_fuzz
