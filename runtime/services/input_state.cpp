/* The input layer's clock and the pad family. */
#include <atomic>
#include <cstdlib>
#include <cstring>

#include <SDL3/SDL_events.h>
#include <SDL3/SDL_timer.h>

#include "runtime/services/input_internal.h"

// Read by input_pad_family only when TOLVENAR_PAD_TYPE is unset; a set variable always wins over
// what is stored here.
std::atomic<int32_t> g_input_pad_family{0};

namespace {

// When set, this replaces the SDL clock in both input_now_ms and input_now_ns; null means SDL
// ticks are used.
std::atomic<uint64_t (*)(void)> g_clock{nullptr};

// -1 when TOLVENAR_PAD_TYPE is absent, else its family.
int32_t env_family(void)
{
    // Evaluated once, on the first call, and cached for the process; any other value gives family
    // 0, so TOLVENAR_PAD_TYPE=switch yields 0, not -1.
    static const int32_t family = [] {
        const char *v = std::getenv("TOLVENAR_PAD_TYPE");
        if (!v) return -1;
        if (!std::strcmp(v, "xbox")) return 1;
        if (!std::strcmp(v, "playstation") || !std::strcmp(v, "ps")) return 2;
        return 0;
    }();
    return family;
}

}  // namespace

void input_test_clock(uint64_t (*now_ms)(void)) { g_clock.store(now_ms); }

extern "C" {

uint64_t input_now_ms(void)
{
    uint64_t (*fn)(void) = g_clock.load(std::memory_order_relaxed);
    return fn ? fn() : SDL_GetTicks();
}

uint64_t input_now_ns(void)
{
    uint64_t (*fn)(void) = g_clock.load(std::memory_order_relaxed);
    // A test clock counts milliseconds, so its value is scaled: 5 ms becomes 5000000 ns.
    return fn ? fn() * 1000000ull : SDL_GetTicksNS();
}

int32_t input_pad_family(void)
{
    const int32_t env = env_family();
    return env >= 0 ? env : g_input_pad_family.load();
}

float input_wheel_y(const SDL_MouseWheelEvent *wheel)
{
    // A flipped wheel reports the opposite sign, so y = 3 flipped returns -3.
    return wheel->direction == SDL_MOUSEWHEEL_FLIPPED ? -wheel->y : wheel->y;
}

}  // extern "C"
