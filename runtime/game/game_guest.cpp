/*
 * Checks guest pointers against the platform's guest window, picks the presented-frame count from
 * a test source or the renderer, and runs nested guest calls. A game_call starts its records at
 * the caller's stack pointer rounded down to 16 bytes, each record moves low_ down, and run points
 * sp 1024 bytes under the lowest record, copies the whole guest_cpu before the call and restores
 * it afterwards, keeping only x0.
 */
#include "runtime/game/game_guest.h"

#include <atomic>

#include "runtime/core/dispatch/dispatch.h"
#include "runtime/core/plat/plat.h"
#include "runtime/nvn/vulkan/frame/vk_present.h"

namespace {

std::atomic<uint64_t (*)(void)> g_present_source{nullptr};

constexpr uint64_t k_record_align = 16;

}  // namespace

bool game_ptr_ok(uint64_t addr, uint64_t size, uint64_t align)
{
    // A size of 0 is checked as 1 byte; align must be a power of two for the mask test.
    return addr != 0 && (addr & (align - 1)) == 0 && plat_guest_contains(addr, size ? size : 1);
}

bool game_heap_ok(uint64_t addr, uint64_t size, uint64_t align)
{
    return game_ptr_ok(addr, size, align) && addr >= GAME_HEAP_LOW && addr < GAME_HEAP_HIGH &&
           size <= GAME_HEAP_HIGH - addr;
}

uint64_t game_present_count(void)
{
    uint64_t (*source)(void) = g_present_source.load(std::memory_order_relaxed);
    return source ? source() : renderer_present_count();
}

void game_test_present(uint64_t (*present)(void)) { g_present_source.store(present); }

game_call::game_call(guest_cpu *cpu) : cpu_(cpu), low_(cpu ? cpu->sp & ~(k_record_align - 1) : 0), ok_(false)
{
    // The 1024 bytes under the stack pointer must lie in the guest window, or record and run
    // refuse.
    ok_ = cpu && low_ > GAME_CALL_STACK && game_ptr_ok(low_ - GAME_CALL_STACK, GAME_CALL_STACK, k_record_align);
}

uint64_t game_call::record(const void *data, uint64_t size)
{
    if (!ok_ || size > low_) return 0;
    // E.g. low_ 0x1000 and 24 bytes: 0xfe8 rounds down to 0xfe0, and the new record plus 1024
    // bytes below it must stay in the window.
    const uint64_t at = (low_ - size) & ~(k_record_align - 1);
    if (at < GAME_CALL_STACK || !game_ptr_ok(at - GAME_CALL_STACK, low_ - at + GAME_CALL_STACK, k_record_align))
        return 0;
    if (data)
        memcpy((void *)(uintptr_t)at, data, size);
    else
        memset((void *)(uintptr_t)at, 0, size);
    low_ = at;
    return at;
}

bool game_call::run(uint64_t fn, uint64_t x0, uint64_t x1, uint64_t x2, uint64_t *result)
{
    if (!ok_ || fn == 0) return false;
    guest_cpu saved;
    memcpy(&saved, cpu_, sizeof saved);
    cpu_->x[0] = x0;
    cpu_->x[1] = x1;
    cpu_->x[2] = x2;
    cpu_->sp = low_ - GAME_CALL_STACK;
    guest_call(cpu_, fn);
    const uint64_t x0_out = cpu_->x[0];
    memcpy(cpu_, &saved, sizeof saved);
    if (result) *result = x0_out;
    return true;
}
