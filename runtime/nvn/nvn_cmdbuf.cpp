/* Command buffers: the host object, command memory, the record allocator
 * and the host overflow chunks. A record costs one bounds check, a bump of
 * the write offset and plain stores; memory is asked of the game's callback
 * (at most twice a record), then taken from 4 MiB host chunks.
 *
 * Overflow chunks sit in a 64-slot ring, but a chunk leaves memory only
 * when nothing can reach it any more: the ring slot, the buffer writing
 * into it, the recording in progress and every returned list that reaches
 * it each hold a reference. A list stops holding its chunks when the game
 * hands the memory its first record lies in back as command memory (the
 * game has then declared the list dead); a list starting in a chunk keeps
 * its chunks for the process's life, since the game can submit it again at
 * any time. */
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "runtime/core/dispatch/dispatch.h"
#include "runtime/nvn/nvn_internal.h"

struct nvn_chunk {
    uint8_t *mem;
    uint64_t size;
    uint32_t refs;
};

struct nvn_chunk_set {
    std::vector<nvn_chunk *> chunks;
};

namespace {

using namespace nvn;

constexpr uint64_t k_chunk_size = 0x400000;
constexpr uint32_t k_ring_slots = 64;
constexpr int k_callback_tries = 2;

struct list_pin {
    uint64_t list;
    std::vector<nvn_chunk *> chunks;
};

std::mutex g_ring_mu;
nvn_chunk *g_slots[k_ring_slots];
uint64_t g_chunk_counter;
uint64_t g_message_counter;
uint64_t g_live;
std::vector<list_pin> g_pins;
std::vector<nvn_chunk *> g_all;  // every live chunk, for readers that check addresses

// Under g_ring_mu.
void unref(nvn_chunk *c)
{
    if (!c || --c->refs) return;
    std::free(c->mem);
    for (nvn_chunk *&a : g_all)
        if (a == c) {
            a = g_all.back();
            g_all.pop_back();
            break;
        }
    delete c;
    g_live--;
}

void touch(nvn_command_buffer *cb, nvn_chunk *c)
{
    if (!cb->recording) return;
    if (!cb->touched) cb->touched = new nvn_chunk_set;
    for (nvn_chunk *t : cb->touched->chunks)
        if (t == c) return;
    c->refs++;
    cb->touched->chunks.push_back(c);
}

void drop_touched(nvn_command_buffer *cb)
{
    if (!cb->touched) return;
    for (nvn_chunk *c : cb->touched->chunks) unref(c);
    cb->touched->chunks.clear();
}

void write_link(uint64_t at, uint64_t target)
{
    auto *r = reinterpret_cast<nvn_command_record *>(at);
    std::memset(r, 0, NVN_RECORD_HEADER);
    r->op = NVN_CMD_LINK;
    r->size = NVN_RECORD_HEADER;
    r->x[0] = target;
}

/* Links the list being recorded from the current block to `target`. */
void link_to(nvn_command_buffer *cb, uint64_t target)
{
    if (cb->recording && cb->chunk_base) write_link(cb->chunk_base + cb->write_off, target);
}

bool power_of_two(uint64_t n) { return n && !(n & (n - 1)); }

/* A call whose record cannot be placed is dropped: the game goes on. */
void dropped(const char *why, uint64_t bytes)
{
    static std::atomic<uint8_t> logged{0};
    if (!logged.exchange(1))
        std::fprintf(stderr, "[nvn] %s (%llu bytes): the call is dropped (further drops are not logged)\n", why,
                     (unsigned long long)bytes);
}

bool take_chunk(nvn_command_buffer *cb, uint64_t size, uint64_t need)
{
    uint64_t bytes = k_chunk_size;
    while (bytes < need) bytes *= 2;
    auto *mem = static_cast<uint8_t *>(std::calloc(1, bytes));
    if (!mem) {
        dropped("out of command memory", size);
        return false;
    }
    auto *c = new nvn_chunk{mem, bytes, 1};
    link_to(cb, reinterpret_cast<uint64_t>(c->mem));
    uint64_t n;
    {
        std::lock_guard<std::mutex> lock(g_ring_mu);
        g_live++;
        g_all.push_back(c);
        const uint32_t slot = (uint32_t)(g_chunk_counter++ % k_ring_slots);
        unref(g_slots[slot]);
        g_slots[slot] = c;
        n = ++g_message_counter;
        c->refs++;  // the writer's
        unref(cb->chunk);
        cb->chunk = c;
        touch(cb, c);
    }
    if (power_of_two(n))
        std::fprintf(stderr,
                     "[nvn] command memory ran out (game callback %s): recording into host overflow chunks (%u so far, "
                     "4 MB each)\n",
                     cb->callback ? "gave none" : "missing", (unsigned)n);
    cb->chunk_base = reinterpret_cast<uint64_t>(c->mem);
    cb->chunk_cap = bytes;
    cb->write_off = 0;
    return true;
}

void run_callback(guest_cpu *cpu, nvn_command_buffer *cb, uint64_t need)
{
    uint64_t saved[8];
    std::memcpy(saved, cpu->x, sizeof saved);
    cpu->x[0] = cb->guest_object;
    cpu->x[1] = 0;
    cpu->x[2] = need;
    cpu->x[3] = cb->callback_data;
    guest_call(cpu, cb->callback);
    std::memcpy(cpu->x, saved, sizeof saved);
}

}  // namespace

namespace nvn {

call_args capture(const guest_cpu *c)
{
    call_args a;
    std::memcpy(a.x, c->x, sizeof a.x);
    for (int i = 0; i < 4; i++) a.s[i] = sbits(c, i);
    return a;
}

ring_stats ring_stats_get()
{
    std::lock_guard<std::mutex> lock(g_ring_mu);
    return {g_chunk_counter, g_live};
}

void chunks_release_buffer(nvn_command_buffer *cb)
{
    std::lock_guard<std::mutex> lock(g_ring_mu);
    drop_touched(cb);
    delete cb->touched;
    cb->touched = nullptr;
    unref(cb->chunk);
    cb->chunk = nullptr;
}

void chunks_memory_reused(uint64_t base, uint64_t size)
{
    std::lock_guard<std::mutex> lock(g_ring_mu);
    for (size_t i = 0; i < g_pins.size();) {
        if (g_pins[i].list - base < size) {
            for (nvn_chunk *c : g_pins[i].chunks) unref(c);
            g_pins[i] = std::move(g_pins.back());
            g_pins.pop_back();
        } else {
            i++;
        }
    }
}

bool chunk_bounds(uint64_t addr, uint64_t *lo, uint64_t *hi)
{
    std::lock_guard<std::mutex> lock(g_ring_mu);
    for (nvn_chunk *c : g_all) {
        const uint64_t base = reinterpret_cast<uint64_t>(c->mem);
        if (addr - base < c->size) {
            *lo = base;
            *hi = base + c->size;
            return true;
        }
    }
    return false;
}

void chunks_recording_begin(nvn_command_buffer *cb)
{
    std::lock_guard<std::mutex> lock(g_ring_mu);
    drop_touched(cb);  // an unfinished recording reaches nothing that can be submitted
    if (cb->chunk) touch(cb, cb->chunk);
}

void chunks_recording_end(nvn_command_buffer *cb, uint64_t list)
{
    std::lock_guard<std::mutex> lock(g_ring_mu);
    if (!cb->touched || cb->touched->chunks.empty()) return;
    if (!list) {
        drop_touched(cb);  // no list was returned: nothing can reach them
        return;
    }
    g_pins.push_back({list, std::move(cb->touched->chunks)});
    cb->touched->chunks.clear();
}

}  // namespace nvn

extern "C" nvn_command_record *nvn_cmd_alloc(guest_cpu *cpu, nvn_command_buffer *cb, uint32_t op, uint64_t payload)
{
    if (!cb) return nullptr;
    // 64-bit: a guest-given payload size near 2^32 must not wrap into a
    // small record that the payload copy then overruns.
    const uint64_t size = payload > UINT32_MAX ? UINT64_MAX : (payload + NVN_RECORD_HEADER + 7) & ~7ull;
    if (size > UINT32_MAX) {
        dropped("command payload too large", payload);
        return nullptr;
    }
    const uint64_t need = size + NVN_RECORD_SPARE;
    for (int attempts = 0;; attempts++) {
        if (cb->chunk_base && cb->write_off + need <= cb->chunk_cap) {
            auto *r = reinterpret_cast<nvn_command_record *>(cb->chunk_base + cb->write_off);
            std::memset(reinterpret_cast<uint8_t *>(r) + 8, 0, NVN_RECORD_HEADER - 8);
            r->op = op;
            r->size = (uint32_t)size;
            cb->write_off += size;
            return r;
        }
        if (cb->callback && attempts != k_callback_tries)
            run_callback(cpu, cb, need);
        else if (!take_chunk(cb, size, need))
            return nullptr;
    }
}

/* Entry points of the object and its memory (their rows are in the
 * command-buffer table of nvn_record.cpp). */
namespace nvn::cmd {

nvn_command_buffer *cb_of(const guest_cpu *c) { return host<nvn_command_buffer>(c->x[0]); }

void cb_initialize(guest_cpu *c)
{
    auto *cb = static_cast<nvn_command_buffer *>(std::calloc(1, sizeof(nvn_command_buffer)));
    if (!cb) rt_fatal("FATAL: [nvn] cannot allocate command buffer\n");
    cb->guest_object = c->x[0];
    st64(c->x[0], reinterpret_cast<uint64_t>(cb));
    nvn_host_add(NVN_HOST_COMMAND_BUFFER, cb);
    ret(c, 1);
}

void cb_finalize(guest_cpu *c)
{
    nvn_command_buffer *cb = cb_of(c);
    if (cb) {
        chunks_release_buffer(cb);
        nvn_host_remove(NVN_HOST_COMMAND_BUFFER, cb);
        std::free(cb);
    }
    if (guest_range(c->x[0], 8)) st64(c->x[0], 0);
}

void cb_add_command_memory(guest_cpu *c)
{
    nvn_command_buffer *cb = cb_of(c);
    if (!cb) return;
    const uint64_t block = nvn_pool_storage(c->x[1]) + c->x[2];
    if (!block || !guest_range(block, c->x[3])) {
        // Records written there would land outside the game's memory.
        static std::atomic<uint8_t> logged{0};
        if (!logged.exchange(1))
            std::fprintf(stderr, "[nvn] command memory %llx+%llx lies outside guest memory: not taken\n",
                         (unsigned long long)block, (unsigned long long)c->x[3]);
        return;
    }
    chunks_memory_reused(block, c->x[3]);
    link_to(cb, block);
    {
        std::lock_guard<std::mutex> lock(g_ring_mu);
        unref(cb->chunk);
        cb->chunk = nullptr;
    }
    cb->chunk_base = block;
    cb->chunk_cap = c->x[3];
    cb->write_off = 0;
}

void memory_size(guest_cpu *c)
{
    const nvn_command_buffer *cb = cb_of(c);
    ret(c, cb ? cb->chunk_cap : 0);
}
void memory_used(guest_cpu *c)
{
    const nvn_command_buffer *cb = cb_of(c);
    ret(c, cb ? cb->write_off : 0);
}
void memory_free(guest_cpu *c)
{
    const nvn_command_buffer *cb = cb_of(c);
    ret(c, cb && cb->chunk_cap > cb->write_off + NVN_RECORD_SPARE ? cb->chunk_cap - cb->write_off - NVN_RECORD_SPARE
                                                                   : 0);
}

constexpr uint64_t k_control_memory = 0x10000;
void control_size(guest_cpu *c) { ret(c, k_control_memory); }
void control_used(guest_cpu *c) { ret(c, 0); }

void set_callback(guest_cpu *c)
{
    if (nvn_command_buffer *cb = cb_of(c)) cb->callback = c->x[1];
}
void get_callback(guest_cpu *c)
{
    const nvn_command_buffer *cb = cb_of(c);
    ret(c, cb ? cb->callback : 0);
}
void set_callback_data(guest_cpu *c)
{
    if (nvn_command_buffer *cb = cb_of(c)) cb->callback_data = c->x[1];
}
void get_callback_data(guest_cpu *c)
{
    const nvn_command_buffer *cb = cb_of(c);
    ret(c, cb ? cb->callback_data : 0);
}

void begin_recording(guest_cpu *c)
{
    nvn_command_buffer *cb = cb_of(c);
    if (!cb) return;
    cb->recording = 1;
    chunks_recording_begin(cb);
    nvn_command_record *r = nvn_cmd_alloc(c, cb, NVN_CMD_BARRIER, 0);
    cb->list = reinterpret_cast<uint64_t>(r);
}

void end_recording(guest_cpu *c)
{
    nvn_command_buffer *cb = cb_of(c);
    if (!cb) {
        ret(c, 0);
        return;
    }
    // A list that cannot be closed is none: nothing may walk past its end.
    const bool closed = nvn_cmd_alloc(c, cb, NVN_CMD_END, 0) != nullptr;
    cb->recording = 0;
    if (!closed) cb->list = 0;
    chunks_recording_end(cb, cb->list);
    ret(c, cb->list);
}

void is_recording(guest_cpu *c)
{
    const nvn_command_buffer *cb = cb_of(c);
    ret(c, cb ? cb->recording : 0);
}

}  // namespace nvn::cmd
