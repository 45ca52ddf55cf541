/* Memory pools, buffers and events. Guest addresses are host addresses and
 * the renderer copies from guest memory when it executes, so a pool needs
 * no GPU allocation: its storage address is its GPU address. Only the pool
 * gets a host object; buffers and events live in the game's memory. */
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "runtime/core/dispatch/dispatch.h"
#include "runtime/nvn/nvn_internal.h"
#include "runtime/nvn/vulkan/textures/vk_texture.h"

namespace {

using namespace nvn;

/* Game object layouts (byte offsets). */
namespace pool_builder {
// Byte offsets in the game's memory-pool builder; bytes is the span SetDefaults zeroes, so the
// device at offset 0 is cleared along with the rest.
constexpr uint64_t device = 0, flags = 8, storage = 16, size = 24, bytes = 32;
// SetDefaults stores this into the flags field after zeroing, so GetFlags on a fresh builder
// returns it rather than 0.
constexpr uint32_t default_flags = 9;
}  // namespace pool_builder
namespace buffer_builder {
// SetDefaults on this builder zeroes only bytes 8..31, so the device at offset 0 survives it.
constexpr uint64_t device = 0, pool = 8, offset = 16, size = 24;
}
namespace buffer {
// The buffer object the game owns; address is fixed once at Initialize from the pool's storage
// plus the offset.
constexpr uint64_t address = 0, pool = 8, offset = 16, size = 24, debug_id = 32;
}
namespace event_builder {
constexpr uint64_t pool = 0, offset = 8;
}
namespace event {
// word holds the address of the event's 32-bit value, computed at Initialize like a buffer's
// address.
constexpr uint64_t word = 0, pool = 8, offset = 16;
}

// Shared by every buffer; fetch_add makes concurrent Initialize calls get distinct ids.
std::atomic<uint64_t> g_debug_id{0};


void pool_builder_defaults(guest_cpu *c)
{
    std::memset(reinterpret_cast<void *>(c->x[0]), 0, pool_builder::bytes);
    st32(c->x[0] + pool_builder::flags, pool_builder::default_flags);
}

void pool_initialize(guest_cpu *c)
{
    const uint64_t b = c->x[1];
    // calloc leaves every field not copied below at zero.
    auto *p = static_cast<nvn_memory_pool *>(std::calloc(1, sizeof(nvn_memory_pool)));
    if (!p) rt_fatal("FATAL: [nvn] cannot allocate memory pool\n");
    p->storage = ld64(b + pool_builder::storage);
    p->size = ld64(b + pool_builder::size);
    p->flags = ld32(b + pool_builder::flags);
    // The host pointer goes into the game object's first word; host<nvn_memory_pool> later accepts
    // that word only once the next line lists it.
    st64(c->x[0], reinterpret_cast<uint64_t>(p));
    nvn_host_add(NVN_HOST_MEMORY_POOL, p);
    ret(c, 1);
}
void pool_finalize(guest_cpu *c)
{
    // Frees only when the first word names a listed pool, and takes it off the list before
    // freeing, so a stale word can no longer match.
    if (nvn_memory_pool *p = host<nvn_memory_pool>(c->x[0])) {
        nvn_host_remove(NVN_HOST_MEMORY_POOL, p);
        std::free(p);
    }
    // Clearing the word makes a second Finalize find 0 and free nothing; the range check keeps the
    // store inside guest memory.
    if (guest_range(c->x[0], 8)) st64(c->x[0], 0);
}
/* The pool's fields; an object without a live pool reads as an empty pool. */
nvn_memory_pool pool_of(const guest_cpu *c)
{
    // Returned by value: a missing pool gives storage 0, size 0 and flags 0.
    const nvn_memory_pool *p = host<nvn_memory_pool>(c->x[0]);
    return p ? *p : nvn_memory_pool{};
}
void pool_address(guest_cpu *c) { ret(c, pool_of(c).storage); }
void pool_size(guest_cpu *c) { ret(c, pool_of(c).size); }
void pool_flags(guest_cpu *c) { ret32(c, pool_of(c).flags); }
// x1 is the offset into the pool and x2 the byte count handed to the backend as written.
void pool_flush(guest_cpu *c) { backend_pool_written(pool_of(c).storage + c->x[1], c->x[2]); }

// Keeps the device in bytes 0..7 and clears pool, offset and size.
void buffer_builder_defaults(guest_cpu *c) { std::memset(reinterpret_cast<void *>(c->x[0] + 8), 0, 24); }
void buffer_initialize(guest_cpu *c)
{
    const uint64_t o = c->x[0], b = c->x[1];
    const uint64_t pool = ld64(b + buffer_builder::pool), offset = ld64(b + buffer_builder::offset);
    // Example: a pool with storage 0x10000000 and offset 0x200 gives address 0x10000200;
    // nvn_pool_storage gives 0 for a pool that is not live.
    st64(o + buffer::address, nvn_pool_storage(pool) + offset);
    st64(o + buffer::pool, pool);
    st64(o + buffer::offset, offset);
    st64(o + buffer::size, ld64(b + buffer_builder::size));
    st64(o + buffer::debug_id, nvn_next_debug_id());
    ret(c, 1);
}
void buffer_flush(guest_cpu *c) { backend_pool_written(ld64(c->x[0] + buffer::address) + c->x[1], c->x[2]); }

// Clears both builder fields, pool and offset.
void event_builder_defaults(guest_cpu *c) { std::memset(reinterpret_cast<void *>(c->x[0]), 0, 16); }
void event_initialize(guest_cpu *c)
{
    const uint64_t o = c->x[0], b = c->x[1];
    const uint64_t pool = ld64(b + event_builder::pool), offset = ld64(b + event_builder::offset);
    st64(o + event::word, nvn_pool_storage(pool) + offset);
    st64(o + event::pool, pool);
    st64(o + event::offset, offset);
    ret(c, 1);
}
/* The event's value word, when it lies in guest memory (0 otherwise). */
uint64_t event_word(const guest_cpu *c)
{
    const uint64_t w = ld64(c->x[0] + event::word);
    // A zero word or one whose 4 bytes fall outside guest memory reads as 0, which GetValue and
    // Signal then treat as no event.
    return w && guest_range(w, 4) ? w : 0;
}
void event_value(guest_cpu *c)
{
    const uint64_t w = event_word(c);
    ret32(c, w ? ld32(w) : 0);
}
void event_signal(guest_cpu *c)
{
    // Stores the low 32 bits of x2; nothing is written when there is no word.
    if (const uint64_t w = event_word(c)) st32(w, (uint32_t)c->x[2]);
}

}  // namespace

// Most rows are generated field accessors over the offsets above; Map and GetBufferAddress both
// return the pool's storage address, and several entry points are no-ops or return 1.
NVN_HLE_TABLE(g_memory_rows) = {
    NVN_ACCESSORS(MemoryPoolBuilder, Device, pool_builder::device, uint64_t),
    NVN_ROW(MemoryPoolBuilder, SetDefaults, pool_builder_defaults),
    NVN_ACCESSORS(MemoryPoolBuilder, Flags, pool_builder::flags, uint32_t),
    NVN_ROW(MemoryPoolBuilder, SetStorage, (set_fields<uint64_t, pool_builder::storage, pool_builder::size>)),
    NVN_ROW(MemoryPoolBuilder, GetMemory, get_field<pool_builder::storage, uint64_t>),
    NVN_ROW(MemoryPoolBuilder, GetSize, get_field<pool_builder::size, uint64_t>),
    NVN_ROW(MemoryPool, Initialize, pool_initialize),
    NVN_ROW(MemoryPool, Finalize, pool_finalize),
    NVN_ROW(MemoryPool, SetDebugLabel, no_effect),
    NVN_ROW(MemoryPool, InvalidateMappedRange, no_effect),
    NVN_ROW(MemoryPool, Map, pool_address),
    NVN_ROW(MemoryPool, GetBufferAddress, pool_address),
    NVN_ROW(MemoryPool, GetSize, pool_size),
    NVN_ROW(MemoryPool, GetFlags, pool_flags),
    NVN_ROW(MemoryPool, FlushMappedRange, pool_flush),
    NVN_ROW(MemoryPool, MapVirtual, return_one),
    NVN_ACCESSORS(BufferBuilder, Device, buffer_builder::device, uint64_t),
    NVN_ROW(BufferBuilder, SetDefaults, buffer_builder_defaults),
    NVN_ROW(BufferBuilder, SetStorage, (set_fields<uint64_t, buffer_builder::pool, buffer_builder::offset, buffer_builder::size>)),
    NVN_ROW(BufferBuilder, GetMemoryPool, get_field<buffer_builder::pool, uint64_t>),
    NVN_ROW(BufferBuilder, GetMemoryOffset, get_field<buffer_builder::offset, uint64_t>),
    NVN_ROW(BufferBuilder, GetSize, get_field<buffer_builder::size, uint64_t>),
    NVN_ROW(Buffer, Initialize, buffer_initialize),
    NVN_ROW(Buffer, Finalize, no_effect),
    NVN_ROW(Buffer, SetDebugLabel, no_effect),
    NVN_ROW(Buffer, InvalidateMappedRange, no_effect),
    NVN_ROW(Buffer, Map, get_field<buffer::address, uint64_t>),
    NVN_ROW(Buffer, GetAddress, get_field<buffer::address, uint64_t>),
    NVN_ROW(Buffer, GetMemoryPool, get_field<buffer::pool, uint64_t>),
    NVN_ROW(Buffer, GetMemoryOffset, get_field<buffer::offset, uint64_t>),
    NVN_ROW(Buffer, GetSize, get_field<buffer::size, uint64_t>),
    NVN_ROW(Buffer, GetDebugID, get_field<buffer::debug_id, uint64_t>),
    NVN_ROW(Buffer, FlushMappedRange, buffer_flush),
    NVN_ROW(EventBuilder, SetDefaults, event_builder_defaults),
    NVN_ROW(EventBuilder, SetStorage, (set_fields<uint64_t, event_builder::pool, event_builder::offset>)),
    NVN_ROW(EventBuilder, GetStorage, get_field<event_builder::pool, uint64_t>),
    NVN_ROW(EventBuilder, GetMemoryPool, get_field<event_builder::pool, uint64_t>),
    NVN_ROW(EventBuilder, GetMemoryOffset, get_field<event_builder::offset, uint64_t>),
    NVN_ROW(Event, Initialize, event_initialize),
    NVN_ROW(Event, Finalize, no_effect),
    NVN_ROW(Event, GetValue, event_value),
    NVN_ROW(Event, Signal, event_signal),
    NVN_ROW(Event, GetMemoryPool, get_field<event::pool, uint64_t>),
    NVN_ROW(Event, GetMemoryOffset, get_field<event::offset, uint64_t>),
};

extern "C" {
// fetch_add returns the old value, so the first id handed out is 1, never 0.
uint64_t nvn_next_debug_id(void) { return g_debug_id.fetch_add(1) + 1; }

uint64_t nvn_pool_storage(uint64_t pool)
{
    // 0 when the pool object is null, outside guest memory or names no live pool.
    const nvn_memory_pool *p = host<nvn_memory_pool>(pool);
    return p ? p->storage : 0;
}
}
