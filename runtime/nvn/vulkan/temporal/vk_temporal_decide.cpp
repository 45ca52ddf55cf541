/* Whether the temporal path runs, the jitter sequence, the LOD bias and the
 * history-reset request. The decision is cached per upscaler id in one
 * atomic word, because sampler creation (through the LOD bias) and the file
 * system's settings patch ask from other threads than the presenting one;
 * the slow path decides under a mutex so that its one-time lines print
 * once. */
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "runtime/core/diag/diag_runmode.h"
#include "runtime/core/settings.h"
#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/temporal/vk_dlss.h"
#include "runtime/nvn/vulkan/temporal/vk_fsr3.h"
#include "runtime/nvn/vulkan/temporal/vk_fsr4.h"
#include "runtime/nvn/vulkan/temporal/vk_temporal_internal.h"
#include "runtime/nvn/vulkan/temporal/vk_temporal_plan.h"

namespace {

enum kind : uint32_t { kOff = 0, kFsr3 = 1, kDlss = 2, kFsr4 = 3, kUnknown = 0xff };
enum jitter_switch : uint8_t { kJitterUnknown, kJitterOff, kJitterOn };

constexpr float kLodUnread = 1e9f;
constexpr float kLodAutomatic = 1e8f;
constexpr double kLodFar = 1e6;

/* The decision cache: upscaler id << 8 | kind. */
std::atomic<uint32_t> g_decision{kUnknown};
std::mutex g_decide_lock;
std::atomic<float> g_lod_bias{kLodUnread};

/* Presenting thread only. */
struct jitter_state {
    jitter_switch on = kJitterUnknown;
    uint32_t phases = 8;
    uint32_t index = 0;
} g_jitter;
std::atomic<bool> g_reset_request{false};

const tmp_bridges kRealBridges = {fsr4_available, tmp_ffx_load, dlss_available};
std::atomic<const tmp_bridges *> g_bridges{&kRealBridges};

tmp_switches g_switches;
std::once_flag g_switches_once;

bool nonzero(const char *name)
{
    const char *v = std::getenv(name);
    return v && std::atoi(v) != 0;
}

/* On unless the value begins with "0". */
bool unless_zero(const char *name)
{
    const char *v = std::getenv(name);
    return !(v && v[0] == '0');
}

void read_switches()
{
    tmp_switches s{};
    s.log = nonzero("TAVO_TMP_LOG");
    s.old_reset = nonzero("TAVO_TMP_OLD_RESET");
    const char *sign = std::getenv("TAVO_TMP_JIT_SIGN");
    s.jit_sign = (uint8_t)((sign ? std::atoi(sign) : 0) & 3);
    s.no_reactive = nonzero("TAVO_TMP_NO_REACTIVE");
    const char *fit = std::getenv("TAVO_TMP_VEL_FIT");
    s.vel_fit_set = fit != nullptr;
    s.vel_fit = fit ? (uint64_t)std::atol(fit) : 0;
    s.no_hud_mask = nonzero("TAVO_TMP_NO_HUD_MASK");
    s.game_vel = unless_zero("TAVO_TMP_GAME_VEL");
    s.vel_keep = unless_zero("TAVO_TMP_VEL_KEEP");
    s.vel_precise = unless_zero("TAVO_TMP_VEL_PRECISE");
    g_switches = s;
}

/* The first decision for an upscaler id. */
kind decide(uint32_t id)
{
    if (nonzero("TAVO_TMP_OFF")) return kOff;
    if (diag_deterministic() && !nonzero("TAVO_TMP_DETERMINISTIC")) return kOff;
    const tmp_bridges *b = tmp_bridges_get();
    switch (id) {
    case SETTINGS_UPSCALER_FSR3: return b->ffx_load() ? kFsr3 : kOff;
    case SETTINGS_UPSCALER_DLSS:
        if (b->dlss_available()) return kDlss;
        if (!b->ffx_load()) return kOff;
        std::fputs("[tmp] DLSS unavailable: FSR 3 instead\n", stderr);
        return kFsr3;
    case SETTINGS_UPSCALER_FSR4_LITE: return kFsr4;
    default: return kOff;
    }
}

bool answer(uint32_t k) { return k == kFsr4 ? tmp_bridges_get()->fsr4_available() != 0 : k != kOff; }

bool jitter_wanted(uint32_t id)
{
    if (nonzero("TAVO_TMP_JIT_FORCE")) return true;
    if (id < SETTINGS_UPSCALER_FSR3 || id > SETTINGS_UPSCALER_FSR4_LITE) return false;
    return !nonzero("TAVO_TMP_NOJITTER");
}

}  // namespace

extern "C" {

void tmp_bridges_set(const tmp_bridges *bridges) { g_bridges.store(bridges ? bridges : &kRealBridges); }

const tmp_bridges *tmp_bridges_get(void) { return g_bridges.load(std::memory_order_acquire); }

const tmp_switches *tmp_switches_get(void)
{
    std::call_once(g_switches_once, read_switches);
    return &g_switches;
}

void tmp_switches_reload(void)
{
    tmp_switches_get();
    read_switches();
}

int tmp_enabled(void)
{
    if (g_vk.api < VK_API_VERSION_1_3) return 0;
    const uint32_t id = g_settings.upscaler;
    const uint32_t cached = g_decision.load(std::memory_order_acquire);
    if ((cached & 0xff) != kUnknown && cached >> 8 == id) return answer(cached & 0xff);
    std::lock_guard<std::mutex> lock(g_decide_lock);
    const uint32_t again = g_decision.load(std::memory_order_acquire);
    if ((again & 0xff) != kUnknown && again >> 8 == id) return answer(again & 0xff);
    // Remembered as off before deciding, as a loader that fails part-way
    // must not be asked again for this id.
    g_decision.store(id << 8 | kOff, std::memory_order_release);
    const kind k = decide(id);
    g_decision.store(id << 8 | k, std::memory_order_release);
    return answer(k);
}

void tmp_reset_history(void)
{
    g_reset_request.store(true, std::memory_order_relaxed);
    g_jitter.index = 0;
}

int tmp_jitter_active(void) { return jitter_wanted(g_settings.upscaler); }

void tmp_jitter(float out[2])
{
    if (g_jitter.on == kJitterUnknown) g_jitter.on = jitter_wanted(g_settings.upscaler) ? kJitterOn : kJitterOff;
    if (g_jitter.on != kJitterOn) {
        out[0] = out[1] = 0.0f;
        return;
    }
    g_jitter.index = g_jitter.index % g_jitter.phases + 1;
    tmp_jitter_at(g_jitter.index, out);
}

float tmp_lod_bias(void)
{
    float v = g_lod_bias.load(std::memory_order_acquire);
    if (v == kLodUnread) {
        const char *s = std::getenv("TAVO_TMP_LOD_BIAS");
        const double d = s && *s ? std::atof(s) : 0.0;
        v = kLodAutomatic;
        if (!std::isfinite(d))
            std::fprintf(stderr, "[tmp] TAVO_TMP_LOD_BIAS %s is not a finite number: automatic bias\n", s);
        else if (s && *s)
            // Far past any device's limit, never the automatic marker, and
            // always a float.
            v = (float)std::fmax(-kLodFar, std::fmin(d, kLodFar));
        g_lod_bias.store(v, std::memory_order_release);
    }
    if (v == kLodAutomatic) return tmp_auto_lod_bias(tmp_enabled(), g_settings.upscale_quality);
    // Samplers take no bias beyond the device's limit.
    const float limit = g_vk.props.limits.maxSamplerLodBias;
    return limit > 0.0f ? std::fmax(-limit, std::fmin(v, limit)) : v;
}

void tmp_set_phase_count(uint32_t phases) { g_jitter.phases = phases ? phases : 8; }

uint32_t tmp_phase_count_now(void) { return g_jitter.phases; }

int tmp_take_reset_request(void) { return g_reset_request.exchange(false, std::memory_order_relaxed); }

void tmp_decisions_reset(void)
{
    g_decision.store(kUnknown);
    g_lod_bias.store(kLodUnread);
    g_jitter = jitter_state{};
    g_reset_request.store(false);
}

}  // extern "C"
