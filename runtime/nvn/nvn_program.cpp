/* Programs and shader registration. Each registered stage is fingerprinted
 * and, where its code can be bounded, copied (a snapshot) so that the game
 * rewriting that memory later does not change what the translator sees;
 * the whole program is then interned (frozen) so that identical programs
 * share one copy, which is what command lists bind. Snapshots and frozen
 * copies live until the process ends. */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "runtime/core/dispatch/dispatch.h"
#include "runtime/core/kernel/kernel.h"
#include "runtime/nvn/nvn_internal.h"
#include "runtime/nvn/nvn_program.h"

namespace {

using namespace nvn;

constexpr uint64_t k_fnv_basis = 0xcbf29ce484222325ull;
constexpr uint64_t k_fnv_prime = 0x100000001b3ull;
constexpr uint64_t k_max_code = 0x400000;
constexpr uint64_t k_min_snapshot = 128;
constexpr uint64_t k_default_snapshot = 0x10000;
constexpr uint32_t k_table_size = 32768;
constexpr uint32_t k_probe_limit = 16384; /* probes before an empty entry may be filled */
constexpr uint32_t k_control_dump_bytes = 4096;
constexpr uint32_t k_shader_type_word = 48;
constexpr uint64_t k_snapshot_header = 16;
constexpr uint64_t k_snapshot_mark = 0x746f687370616e73ull; /* "snapshot" */

/* Two FNV-1a chains over the same words: a over the first na, b over the
 * first nb. Each chain is a serial multiply, but the two are independent:
 * one pass runs them side by side, reading the code once. */
void fnv_words2(const void *data, uint64_t na, uint64_t *ha, uint64_t nb, uint64_t *hb)
{
    const auto *p = static_cast<const uint8_t *>(data);
    uint64_t a = *ha, b = *hb;
    const uint64_t both = na < nb ? na : nb;
    uint64_t i = 0;
    for (; i < both; i++) {
        uint64_t w;
        memcpy(&w, p + 8 * i, 8);
        a = (a ^ w) * k_fnv_prime;
        b = (b ^ w) * k_fnv_prime;
    }
    for (uint64_t j = i; j < na; j++) {
        uint64_t w;
        memcpy(&w, p + 8 * j, 8);
        a = (a ^ w) * k_fnv_prime;
    }
    for (uint64_t j = i; j < nb; j++) {
        uint64_t w;
        memcpy(&w, p + 8 * j, 8);
        b = (b ^ w) * k_fnv_prime;
    }
    *ha = a;
    *hb = b;
}

/* The 64-bit words the code hash covers. */
uint64_t hash_words(uint32_t code_size, uint32_t const_size)
{
    const uint64_t bytes = (uint64_t)code_size + const_size;
    return bytes >= 48 && bytes <= k_max_code ? bytes / 8 : 256;
}

uint64_t fnv_words(const void *data, uint64_t words, uint64_t h)
{
    const auto *p = static_cast<const uint8_t *>(data);
    for (uint64_t i = 0; i < words; i++) {
        uint64_t w;
        memcpy(&w, p + 8 * i, 8);
        h = (h ^ w) * k_fnv_prime;
    }
    return h;
}

struct blob_entry {
    uint64_t hash;
    uint64_t size;
    void *copy;
};
struct frozen_entry {
    uint64_t hash;
    nvn_program *program;
};

/* Both tables and the blob counters, under one mutex. */
std::mutex g_mu;
blob_entry g_blobs[k_table_size];
frozen_entry g_frozen[k_table_size];
uint64_t g_blob_count, g_blob_bytes;

bool no_snapshot()
{
    static const bool on = env_present("TAVO_NO_CODE_SNAPSHOT");
    return on;
}
bool dump_control()
{
    static const bool on = env_present("TAVO_DUMP_CONTROL");
    return on;
}
bool no_freeze()
{
    static const bool on = env_present("TAVO_NO_PROGRAM_FREEZE");
    return on;
}

/* The slot a stage's code belongs in. */
uint32_t slot_of(uint64_t code)
{
    if (!code || ld32(code) != NVN_PROGRAM_CODE_MAGIC) return (uint32_t)NVN_STAGE_COMPUTE;
    static const uint8_t by_type[6] = {NVN_STAGE_COMPUTE, NVN_STAGE_VERTEX, NVN_STAGE_TESS_CONTROL,
                                       NVN_STAGE_TESS_EVALUATION, NVN_STAGE_GEOMETRY, NVN_STAGE_FRAGMENT};
    const uint32_t type = (ld32(code + k_shader_type_word) >> 10) & 0xf;
    return type < 6 ? by_type[type] : (uint32_t)NVN_STAGE_COMPUTE;
}

/* Memory for snapshot copies, which live until the process ends: carved
 * from populated chunks (large copies get a populated mapping of their
 * own), so that copying a shader costs no page fault per page. Called
 * under g_mu. */
constexpr uint64_t k_arena_chunk = 8ull << 20;
constexpr uint64_t k_arena_large = 1ull << 20;
uint8_t *g_arena;
uint64_t g_arena_left;

void *populated(uint64_t bytes)
{
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}
void *blob_alloc(uint64_t bytes)
{
    bytes = (bytes + 15) & ~15ull;
    if (bytes > k_arena_large) return populated(bytes);
    if (bytes > g_arena_left) {
        auto *chunk = static_cast<uint8_t *>(populated(k_arena_chunk));
        if (!chunk) return nullptr;
        g_arena = chunk;
        g_arena_left = k_arena_chunk;
    }
    void *p = g_arena;
    g_arena += bytes;
    g_arena_left -= bytes;
    return p;
}

/* The bytes a stage's snapshot covers: the first code size (64 KiB for 0),
 * cut at the heap's end for code in the heap; 0 when it gets none. */
uint64_t snapshot_bytes(uint64_t code, uint32_t code_size)
{
    uint64_t size = code_size ? code_size : k_default_snapshot;
    const uint64_t heap_end = KERNEL_HEAP_BASE + kernel_heap_size();
    if (code >= KERNEL_HEAP_BASE && code + size > heap_end) size = code < heap_end ? heap_end - code : 0;
    return size >= k_min_snapshot && size <= k_max_code ? size : 0;
}

/* The private copy of size bytes of code whose snapshot key is `key`,
 * shared by every stage with the same bytes; null when there is none. */
const void *snapshot(uint64_t code, uint64_t size, uint64_t key)
{
    if (!key) key = 1;

    std::lock_guard<std::mutex> lock(g_mu);
    for (uint32_t probe = 0; probe < k_table_size; probe++) {
        blob_entry &e = g_blobs[(key + probe) % k_table_size];
        if (e.hash == key && e.size == size) return e.copy;
        if (e.hash != 0) continue;
        if (probe > k_probe_limit) return nullptr;
        // Each copy carries its size (and a mark) in the 16 bytes before
        // it, for readers that must not read past it.
        auto *block = static_cast<uint8_t *>(blob_alloc(size + k_snapshot_header));
        if (!block) return nullptr;
        const uint64_t header[2] = {size, k_snapshot_mark};
        memcpy(block, header, sizeof header);
        void *copy = block + k_snapshot_header;
        memcpy(copy, reinterpret_cast<const void *>(code), size);
        e = {key, size, copy};
        g_blob_bytes += size;
        g_blob_count++;
        if ((g_blob_count & (g_blob_count - 1)) == 0)
            fprintf(stderr, "[shader] %llu shader blobs copied at registration (%.1f MB)\n",
                    (unsigned long long)g_blob_count, (double)g_blob_bytes / (1024.0 * 1024.0));
        return copy;
    }
    return nullptr;
}

/* The first 4096 bytes of a control section to build/ctrl, once per slot
 * and code address (an existing file is kept). */
void dump(uint32_t slot, uint64_t code, uint64_t control)
{
    if (!control) return;
    mkdir("build", 0755);
    mkdir("build/ctrl", 0755);
    char path[64];
    snprintf(path, sizeof path, "build/ctrl/%u_%llx.bin", slot, (unsigned long long)code);
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const auto *p = reinterpret_cast<const uint8_t *>(control);
    size_t done = 0;
    while (done < k_control_dump_bytes) {
        const ssize_t n = write(fd, p + done, k_control_dump_bytes - done);
        if (n <= 0) break;
        done += (size_t)n;
    }
    close(fd);
}

/* The image a program is frozen as: its stages field by field (padding
 * and the unused word zero, whatever the host object's memory held), the
 * stage mask, and zeros for the link and the frozen-copy pointer. */
void freeze_image(nvn_program *image, const nvn_program *p)
{
    memset(image, 0, sizeof *image);
    for (int s = 0; s < NVN_STAGE_COUNT; s++) {
        const nvn_program_stage &from = p->stages[s];
        nvn_program_stage &to = image->stages[s];
        to.stage = from.stage;
        to.code = from.code;
        to.control = from.control;
        to.code_size = from.code_size;
        to.const_size = from.const_size;
        to.code_hash = from.code_hash;
        to.snapshot = from.snapshot;
    }
    image->stage_mask = p->stage_mask;
}

/* The interned copy of the program's stages, or null. */
nvn_program *freeze(const nvn_program *p)
{
    nvn_program image;
    freeze_image(&image, p);
    const uint64_t h = freeze_hash(&image);

    std::lock_guard<std::mutex> lock(g_mu);
    for (uint32_t probe = 0; probe < k_table_size; probe++) {
        frozen_entry &e = g_frozen[(h + probe) % k_table_size];
        if (e.hash == h && e.program->stage_mask == image.stage_mask &&
            memcmp(e.program->stages, image.stages, sizeof image.stages) == 0)
            return e.program;
        if (e.hash != 0) continue;
        if (probe > k_probe_limit) return nullptr;
        auto *copy = static_cast<nvn_program *>(malloc(sizeof(nvn_program)));
        if (!copy) return nullptr;
        *copy = image;
        copy->frozen = copy;
        nvn_host_add(NVN_HOST_PROGRAM, copy);
        e = {h, copy};
        return copy;
    }
    return nullptr;
}

void register_stages(guest_cpu *c, uint64_t stride)
{
    nvn_program *p = host<nvn_program>(c->x[0]);
    ret(c, 1);
    if (!p) return;
    memset(p->stages, 0, sizeof p->stages);
    p->stage_mask = 0;
    p->link = 0;
    const int32_t count = (int32_t)c->x[1];
    const uint64_t entries = c->x[2];
    for (int32_t i = 0; i < count && entries; i++) {
        const uint64_t code = ld64(entries + stride * (uint32_t)i);
        const uint64_t control = ld64(entries + stride * (uint32_t)i + 8);
        const uint32_t slot = slot_of(code);
        nvn_program_stage &st = p->stages[slot];
        memset(&st, 0, sizeof st);
        st.stage = slot;
        st.code = code;
        st.control = control;
        st.code_size = control ? ld32(control + NVN_CONTROL_CODE_SIZE) : 0;
        st.const_size = control ? ld32(control + NVN_CONTROL_CONST_SIZE) : 0;
        if (code) {
            // The code hash and the snapshot key in one pass over the code.
            const uint64_t snap = no_snapshot() ? 0 : snapshot_bytes(code, st.code_size);
            uint64_t hash = k_fnv_basis, key = k_fnv_basis ^ snap;
            fnv_words2(reinterpret_cast<const void *>(code), hash_words(st.code_size, st.const_size), &hash, snap / 8,
                       &key);
            st.code_hash = hash;
            if (snap) st.snapshot = snapshot(code, snap, key);
        }
        p->stage_mask |= 1u << slot;
        if (dump_control()) dump(slot, code, control);
    }
    if (!no_freeze()) p->frozen = freeze(p);
    vk_program_registered(p);
}

void program_initialize(guest_cpu *c)
{
    auto *p = static_cast<nvn_program *>(calloc(1, sizeof(nvn_program)));
    if (!p) rt_fatal("FATAL: [nvn] cannot allocate program\n");
    st64(c->x[0], reinterpret_cast<uint64_t>(p));
    nvn_host_add(NVN_HOST_PROGRAM, p);
    ret(c, 1);
}
void program_finalize(guest_cpu *c)
{
    nvn_program *p = host<nvn_program>(c->x[0]);
    // A frozen copy (its own frozen copy) is shared and lives on.
    if (p && p->frozen != p) {
        nvn_host_remove(NVN_HOST_PROGRAM, p);
        free(p);
    }
    if (guest_range(c->x[0], 8)) st64(c->x[0], 0);
}
void set_shaders(guest_cpu *c) { register_stages(c, 16); }
void set_shaders_ext(guest_cpu *c) { register_stages(c, 24); }

}  // namespace

uint64_t nvn::freeze_hash(const nvn_program *image)
{
    uint64_t h = k_fnv_basis;
    const auto *bytes = reinterpret_cast<const uint8_t *>(image);
    for (size_t i = 0; i < sizeof *image; i++) h = (h ^ bytes[i]) * k_fnv_prime;
    return h ? h : 1;
}

NVN_HLE_TABLE(g_program_rows) = {
    NVN_ROW(Program, Initialize, program_initialize),
    NVN_ROW(Program, Finalize, program_finalize),
    NVN_ROW(Program, SetDebugLabel, no_effect),
    NVN_ROW(Program, SetSampleShading, no_effect),
    NVN_ROW(Program, SetSubroutineLinkage, return_one),
    NVN_ROW(Program, SetShaders, set_shaders),
    NVN_ROW(Program, SetShadersExt, set_shaders_ext),
};

extern "C" {

uint64_t nvn_program_code_hash(const void *code, uint32_t code_size, uint32_t const_size)
{
    return fnv_words(code, hash_words(code_size, const_size), k_fnv_basis);
}

uint64_t nvn_program_code_hash_bytes(uint32_t code_size, uint32_t const_size)
{
    return hash_words(code_size, const_size) * 8;
}

uint32_t nvn_program_snapshot_size(const void *snapshot)
{
    if (!snapshot) return 0;
    uint64_t header[2];
    memcpy(header, static_cast<const uint8_t *>(snapshot) - k_snapshot_header, sizeof header);
    return header[1] == k_snapshot_mark ? (uint32_t)header[0] : 0;
}

uint64_t nvn_program_bind_target(uint64_t program)
{
    const nvn_program *p = host<nvn_program>(program);
    if (!p) return 0;
    return p->frozen ? reinterpret_cast<uint64_t>(p->frozen) : reinterpret_cast<uint64_t>(p);
}

}
