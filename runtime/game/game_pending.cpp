/* Stand-ins for the game enhancements and the options menu until each lands:
 * party switching, pacing and graphics patches. Each later unit deletes its
 * entry here when it lands. */
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "runtime/core/settings.h"
#include "runtime/game/frame_pacing.h"
#include "runtime/game/graphics_patches.h"
#include "runtime/game/options_menu.h"
#include "runtime/game/party.h"
#include "runtime/game/texpatch.h"

namespace {

// The grass scales of the grass_lod levels, low to ultra.
constexpr float kPendingGrassScales[] = {0.5f, 1.0f, 1.7f, 2.2f, 3.0f};
std::atomic<float> g_pending_grass_scale{0.0f};

float pending_grass_scale(uint32_t level) { return kPendingGrassScales[level < 4 ? level : 4]; }

}  // namespace

extern "C" {

/* Party switching and the quick menu: nothing to switch to or open yet. */
void party_switch_request(int32_t direction) { (void)direction; }
void party_art_request(int32_t slot) { (void)slot; }
void party_game_tick(struct guest_cpu *cpu, uint64_t present)
{
    (void)cpu;
    (void)present;
}
uint64_t party_macro_buttons(void) { return 0; }
bool party_camera_direct(uint64_t present)
{
    (void)present;
    return false;
}

/* Frame pacing: until the cutscene mode exists, the presentation rate is
 * the frame-rate setting. */
int32_t tavo_present_fps(void) { return (int32_t)g_settings.fps; }
/* No cutscene is ever told apart before the cutscene mode exists. */
bool tavo_cutscene_30(void) { return false; }

/* Graphics patches: nothing to configure before they exist. */
void tavo_foliage_configure(uint32_t grass_lod) { (void)grass_lod; }
void tavo_graphics_publish(const uint32_t *values) { (void)values; }

/* The requested grass scale the options menu shows and sets, with no grass
 * behind it yet: the free scale of TAVO_GRASS_DISTANCE (when the whole text
 * is a number; clamped to 0.5 to 3), else the level's table scale, until a
 * level is chosen. */
float tavo_foliage_requested_scale(void)
{
    const float chosen = g_pending_grass_scale.load();
    if (chosen > 0) return chosen;
    const char *v = std::getenv("TAVO_GRASS_DISTANCE");
    char *end = nullptr;
    const float free_scale = v ? std::strtof(v, &end) : 0.0f;
    if (v && *v && end && *end == '\0' && std::isfinite(free_scale))
        return std::fmin(3.0f, std::fmax(0.5f, free_scale));
    return pending_grass_scale(g_settings.grass_lod);
}
uint32_t tavo_foliage_set_preset(uint32_t grass_lod)
{
    const float scale = pending_grass_scale(grass_lod);
    g_pending_grass_scale.store(scale);
    uint32_t bits;
    std::memcpy(&bits, &scale, sizeof bits);
    return bits;
}

}  // extern "C"
