/* The guest's vibration to the open gamepad. Offers arrive on a guest
 * thread, the main thread applies them after each event batch: only the
 * latest offer of a batch is sent, and a motor whose offer is older than
 * 100 ms is left silent. */
#include <SDL3/SDL.h>

#include "runtime/core/settings.h"
#include "runtime/services/input_internal.h"

namespace {

int32_t strength(float s)
{
    if (!(s > 0.0f)) s = 0.0f;  // NaN too
    if (s > 1.0f) s = 1.0f;
    return (int32_t)(s * 65535.0f + 0.5f);
}

}  // namespace

extern "C" {

void input_rumble_offer(float low, float high)
{
    const uint64_t now = input_now_ns();
    g_input.rumble_low.store(strength(low));
    g_input.rumble_high.store(strength(high));
    g_input.rumble_low_ns.store(now);
    g_input.rumble_high_ns.store(now);
    g_input.rumble_gen.fetch_add(1);
}

void input_rumble_offer_channel(int32_t channel, float value)
{
    const uint64_t now = input_now_ns();
    (channel == 0 ? g_input.rumble_low : g_input.rumble_high).store(strength(value));
    (channel == 0 ? g_input.rumble_low_ns : g_input.rumble_high_ns).store(now);
    g_input.rumble_gen.fetch_add(1);
}

void input_rumble_apply(void)
{
    const int32_t gen = g_input.rumble_gen.load();
    SDL_Gamepad *pad = g_input.pad.load();
    if (gen == g_input.rumble_applied.load() || !g_settings.rumble || !pad) return;
    g_input.rumble_applied.store(gen);
    const uint64_t now = input_now_ns();
    int32_t low = g_input.rumble_low.load();
    int32_t high = g_input.rumble_high.load();
    if (now - g_input.rumble_low_ns.load() > INPUT_RUMBLE_STALE_NS) low = 0;
    if (now - g_input.rumble_high_ns.load() > INPUT_RUMBLE_STALE_NS) high = 0;
    if (low || high) SDL_RumbleGamepad(pad, (Uint16)low, (Uint16)high, INPUT_RUMBLE_MS);
}

}  // extern "C"
