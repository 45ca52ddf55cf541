/* Frame presentation: backend_present turns one presented game texture into
 * one window frame (or several for V-Sync), in a fixed order of steps that
 * other components hook into. The counters every subsystem keys on advance
 * here, also when no frame could be shown, so game time keeps its cadence. */
#include "runtime/nvn/vulkan/device/vk_frames.h"
#include "runtime/nvn/vulkan/draw/vk_draw_stats.h"
#include "runtime/nvn/vulkan/frame/vk_present.h"

#include <SDL3/SDL.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "runtime/core/diag/diag_fnprof.h"
#include "runtime/core/diag/diag_frame.h"
#include "runtime/core/diag/diag_runmode.h"
#include "runtime/core/plat/plat.h"
#include "runtime/core/settings.h"
#include "runtime/game/frame_pacing.h"
#include "runtime/game/options_menu.h"
#include "runtime/game/present_hooks.h"
#include "runtime/nvn/nvn.h"
#include "runtime/nvn/nvn_texture.h"
#include "runtime/nvn/vulkan/frame/vk_tex_release.h"
#include "runtime/nvn/vulkan/temporal/output_scale.h"
#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/exec/vk_exec.h"
#include "runtime/nvn/vulkan/exec/vk_gmem.h"
#include "runtime/nvn/vulkan/pipelines/vk_pipeline.h"
#include "runtime/nvn/vulkan/frame/vk_present_internal.h"
#include "runtime/nvn/vulkan/frame/vk_pdiag.h"
#include "runtime/nvn/vulkan/frame/vk_stats.h"
#include "runtime/nvn/vulkan/exec/vk_timing.h"
#include "runtime/nvn/vulkan/frame/vk_window.h"
#include "runtime/nvn/vulkan/device/vk_services.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/frame/vk_swapchain.h"
#include "runtime/nvn/vulkan/temporal/vk_fsr3.h"
#include "runtime/nvn/vulkan/temporal/vk_temporal.h"
#include "runtime/nvn/vulkan/textures/vk_texture.h"
#include "runtime/nvn/vulkan/device/vkq.h"
#include "runtime/services/input.h"
#include "runtime/services/movie.h"

namespace {

// Nanoseconds per millisecond; all the times below are in nanoseconds from plat_now_ns.
constexpr uint64_t kMs = 1000000ull;
// A reference older than this is restarted at the start of the present, so a long stall does not
// count against V-Sync repeats.
constexpr uint64_t kStaleReferenceNs = 250 * kMs;
// An acquire that takes longer than this is logged, up to kLogLimit times.
constexpr uint64_t kBlockedAcquireNs = 30 * kMs;
// How long the widened scene survives after the camera hook last asked for it.
constexpr uint64_t kHookMemoryNs = 1500 * kMs;
constexpr uint64_t kHzRereadNs = 2000 * kMs;
constexpr int kLogLimit = 20;
constexpr int kHookLogLimit = 60;
// The 16:9 aspect: vk_scene_aspect accepts cameras within 0.01 of it, and it is the placement
// aspect while no scene aspect is set.
constexpr double kWide = 16.0 / 9.0;
const char kWindowShotPath[] = "build/window.png";

bool env_on(const char *name) { return std::getenv(name) != nullptr; }

// Unset gives 0, and so does text strtol cannot read, so a zero value turns the frame-numbered
// switches off.
long env_number(const char *name)
{
    const char *v = std::getenv(name);
    return v ? std::strtol(v, nullptr, 10) : 0;
}

// Switches read once.
struct present_switches {
    bool suppressed;    // hidden deterministic run without TAVO_PRESENT_ALWAYS
    bool no_scale;      // TOLVENAR_NO_SCALE
    long menu_at;       // TOLVENAR_MENU_AT
    long menu_close_at; // TOLVENAR_MENU_CLOSE_AT
    bool repeat_off;    // TAVO_REPEAT_PRESENT=0
    long window_shot;   // TOLVENAR_WINDOW_SHOT
    bool exit_after_shot;
};
const present_switches &switches()
{
    // Read once on the first call; later changes to the environment are not seen.
    static const present_switches s = [] {
        present_switches r{};
        r.suppressed = env_on("TOLVENAR_HIDDEN") && diag_deterministic() && !env_on("TAVO_PRESENT_ALWAYS");
        r.no_scale = env_on("TOLVENAR_NO_SCALE");
        r.menu_at = env_number("TOLVENAR_MENU_AT");
        r.menu_close_at = env_number("TOLVENAR_MENU_CLOSE_AT");
        // Off only when the variable is set and reads as 0; a value strtol cannot read also reads
        // as 0.
        r.repeat_off = env_on("TAVO_REPEAT_PRESENT") && env_number("TAVO_REPEAT_PRESENT") == 0;
        r.window_shot = env_number("TOLVENAR_WINDOW_SHOT");
        r.exit_after_shot = env_on("TOLVENAR_EXIT_AFTER_SHOT");
        return r;
    }();
    return s;
}

// Presenting thread only, except the atomics the camera hook shares.
struct present_state {
    // The texture that backend_represent shows again.
    nvn_texture *last_texture;
    uint64_t reference_ns;
    uint64_t draws_at_present;
    uint64_t hook_last_ns;
    // Starts at -1, which no state code can equal, so the first place_frame always logs its state.
    int aspect_code = -1;
    int blocked_lines;
    int fit_lines;
    int vsync_logged_fps;
    double hz;
    uint64_t hz_read_ns;
};
present_state g_p;

// Shared with the camera hook on guest threads.
std::atomic<uint8_t> g_widening{0};
// Set by vk_scene_aspect when it widens a camera and read and cleared once per frame by
// place_frame.
std::atomic<uint8_t> g_hook_used{0};
// The scene aspect as float bits, so it can be shared atomically; 0 means the original aspect.
std::atomic<uint32_t> g_scene_aspect_bits{0};

float scene_aspect_now()
{
    const uint32_t bits = g_scene_aspect_bits.load();
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

void scene_aspect_set(float f)
{
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    g_scene_aspect_bits.exchange(bits);
}

const float kBlack[4] = {0, 0, 0, 1};

// The display rate, read again at most every 2 s.
double display_hz(uint64_t now)
{
    // A zero read time forces the first read; after that the rate is re-read once kHzRereadNs has
    // passed.
    if (g_p.hz_read_ns == 0 || now - g_p.hz_read_ns >= kHzRereadNs) {
        g_p.hz = vk_display_hz();
        g_p.hz_read_ns = now;
    }
    return g_p.hz;
}

// Steps 6 and 7's frame begin: 1 begun, 0 failed, -1 not tried.
int begin_frame(uint64_t next_frame, bool window_shot)
{
    const present_switches &sw = switches();
    // A suppressed hidden run skips frame begin unless some diagnostic needs pixels; -1 lets the
    // caller keep the counters moving.
    if (sw.suppressed && !diag_shot_path(next_frame) && !window_shot && !diag_hash_wanted() &&
        !diag_flicker_wanted())
        return -1;
    const uint64_t t0 = plat_now_ns();
    const int begun = vk_frame_begin(kBlack);
    const uint64_t took = plat_now_ns() - t0;
    if (took > kBlockedAcquireNs && g_p.blocked_lines < kLogLimit) {
        g_p.blocked_lines++;
        std::fprintf(stderr, "[vk] acquire blocked %llums\n", (unsigned long long)(took / kMs));
    }
    return begun;
}

struct placement_result {
    vk_rect place;
    float crop[4];
    bool aspect_changed;
};

// Step 8: where the frame goes, and the scene aspect for the next frames.
placement_result place_frame(uint64_t count, uint64_t now)
{
    placement_result r{};
    const double ww = g_vk.sc_width, wh = g_vk.sc_height;
    const bool original = g_settings.aspect == 1;
    const int probe = vk_aspect_probe(original, ww, wh, switches().no_scale);

    // exchange reads and clears the flag in one step, so a hook that sets it after this point is
    // counted in the next frame.
    const bool used = g_hook_used.exchange(0) != 0;
    if (used) g_p.hook_last_ns = now;
    const bool movie = tavo_movie_playing();
    // During a movie, or with neither probe nor widening, the memory of the last hook is dropped,
    // which ends the grace period at once.
    if (movie || (!probe && !g_widening.load())) g_p.hook_last_ns = 0;
    bool scene = probe || g_widening.load();
    // Without a camera asking this frame, the widened scene lasts a moment
    // (a loading screen between two camera frames keeps it).
    if (!used) scene = scene && g_p.hook_last_ns != 0 && now - g_p.hook_last_ns < kHookMemoryNs;

    // Packs the state for change detection: 2 for scene, 4 for movie, 8 for unlocked, plus the
    // probe. For example, scene on, unlocked and probe 1 gives 11; the line prints only when the
    // code changes.
    const int code = (scene ? 2 : 0) + (movie ? 4 : 0) + (original ? 0 : 8) + probe;
    if (code != g_p.aspect_code) {
        g_p.aspect_code = code;
        std::fprintf(stderr,
                     "[aspect-state] setting=%s probe=%d scene=%d movie=%d window=%.0fx%.0f (probe needs "
                     "setting=unlocked and 4:3..32:9)\n",
                     original ? "original" : "unlocked", probe, scene ? 1 : 0, movie ? 1 : 0, ww, wh);
    }

    output_scale_result os{};
    // Time is passed in seconds; the widened path is taken only when the scene is on and the probe
    // holds.
    output_scale(ww, wh, scene && probe, (double)now / 1e9, vk_native_gpu_ms(), &os);
    r.place = vk_rect{(float)os.offset_x, (float)os.offset_y, (float)os.target_w, (float)os.target_h};
    widescreen_present_crop(count, 0, r.crop);
    const double factor = widescreen_set_factor((float)os.aspect_factor);

    const float next = vk_scene_aspect_next(factor, probe, scene);
    const float current = scene_aspect_now();
    // On a change this frame is still placed at the aspect in use so far (16:9 when that is 0),
    // and the new aspect takes over from the next frame on.
    if (next != current) {
        r.place = vk_place_at_aspect(ww, wh, current > 0 ? current : kWide);
        std::fprintf(stderr, "[aspect] next scene aspect %.4f (0 = original)\n", (double)next);
        renderer_set_scale((float)os.scale_x, (float)os.scale_y);
        scene_aspect_set(next);
        // Makes backend_present reset the temporal history and stops draw_frame from logging a
        // fit.
        r.aspect_changed = true;
    } else {
        renderer_set_scale((float)os.scale_x, (float)os.scale_y);
    }
    // The hook widens only while the probe holds.
    g_widening.store(probe ? 1 : 0);
    // The crop is copied for screenshots; vk_post_save applies it to "frame_" paths.
    std::memcpy(vk_shot_crop(), r.crop, sizeof r.crop);
    return r;
}

// Step 9: the record and the fit, then the present chain.
void draw_frame(vk_tex_backend *image, const nvn_texture *texture, const placement_result &pr)
{
    // A window slot without a texture shows the frame's black.
    if (!texture || !image) return;
    vk_present_push push{};
    // A lower-left origin makes the present draw flip the image vertically.
    push.a[0] = renderer_origin_lower_left() ? 1.0f : 0.0f;
    std::memcpy(push.crop, pr.crop, sizeof push.crop);
    vk_rect place = pr.place;
    vk_rect fitted;
    // When the texture's size does not match the placement, vk_placement_fit gives a fitted
    // rectangle with bars and the draw uses that instead.
    if (vk_placement_fit(place, texture->width, texture->height, &fitted)) {
        if (!pr.aspect_changed && g_p.fit_lines < kLogLimit) {
            g_p.fit_lines++;
            std::fprintf(stderr,
                         "[aspect-fit] presented image %ux%u does not match the placement %.0fx%.0f: fitted with "
                         "bars\n",
                         texture->width, texture->height, (double)place.w, (double)place.h);
        }
        place = fitted;
    }
    vk_present_draw(vk_cmd(), image, place.x, place.y, place.w, place.h, &push);
}

// The V-Sync repeat: the same image again so that a game at a fraction of
// the display rate keeps a steady cadence.
void vsync_repeat(uint64_t now)
{
    // No repeats when they are switched off, without V-Sync, while temporal frame generation is
    // active, or without a window.
    if (switches().repeat_off || !vk_vsync_flag() || tmp_fg_active() || !ui_window()) return;
    int fps = tavo_present_fps();
    double hz = display_hz(now);
    // n is how many times each frame is shown in total; 0 means no repeat.
    const int n = vk_vsync_repeat_count(hz, fps);
    if (n == 0) return;
    if (fps != g_p.vsync_logged_fps) {
        g_p.vsync_logged_fps = fps;
        std::fprintf(stderr, "[vk] V-Sync at %d fps on a %.2f Hz display: each frame presented %d times\n", fps, hz,
                     n);
    }
    // Starts at 1 because the frame has already been shown once. Each repeat re-reads the rate and
    // checks the time since the reference; if the next one no longer fits, it stops early.
    for (int i = 1; i < n; i++) {
        fps = tavo_present_fps();
        hz = display_hz(plat_now_ns());
        if (fps <= 0 || hz <= 0) return;
        if (!vk_vsync_repeat_fits(plat_now_ns() - g_p.reference_ns, hz, fps)) return;
        if (!vk_frame_begin(kBlack)) return;
        vk_present_redraw(vk_cmd());
        vkq_drain();
        menu_render(vk_cmd(), g_vk.sc_width, g_vk.sc_height);
        // Repeats are never saved as shots.
        vk_frame_end(nullptr);
    }
}

[[noreturn]] void end_after_window_shot()
{
    diag_frame_flush();
    std::fflush(nullptr);
    // _exit skips atexit handlers and static destructors, so the diagnostics and stdio are flushed
    // by hand first.
    _exit(0);
}

// The window shot's folder may not exist in a fresh working folder.
void ensure_shot_folder()
{
    // An existing folder (EEXIST) is fine; any other failure is logged and the shot is still
    // attempted.
    if (mkdir("build", 0777) != 0 && errno != EEXIST)
        std::fprintf(stderr, "[vk] cannot create build/ for the window shot: %s\n", std::strerror(errno));
}

// Steps 10 and 11: the menu, the end of the frame and the repeats.
void finish_frame(uint64_t next_frame, const char *window_shot, uint64_t now)
{
    const present_switches &sw = switches();
    // Test switches that open or close the menu on one exact frame number; 0 disables them.
    if (sw.menu_at > 0 && (uint64_t)sw.menu_at == next_frame) menu_test_open();
    if (sw.menu_close_at > 0 && (uint64_t)sw.menu_close_at == next_frame) menu_test_close();
    menu_fps_tick(now);
    vkq_drain();
    menu_render(vk_cmd(), g_vk.sc_width, g_vk.sc_height);
    if (window_shot) ensure_shot_folder();
    // An explicit window shot takes precedence over the diagnostic shot path for this frame.
    vk_frame_end(window_shot ? window_shot : diag_shot_path(next_frame));
    vk_pdiag_stats();
    // Repeats come after the frame is ended, so the first showing is already queued.
    vsync_repeat(now);
}

}  // namespace

extern "C" {

// Written by the input script with a path; an empty string means no request. Exported so that it
// can be found by name.
__attribute__((visibility("default"))) char g_window_shot_request[256];

void backend_present(uint64_t texture_address)
{
    nvn_texture *texture = reinterpret_cast<nvn_texture *>(texture_address);
    const uint64_t start = plat_now_ns();
    // A zero or stale reference restarts at this present's start.
    if (g_p.reference_ns == 0 || start - g_p.reference_ns > kStaleReferenceNs) g_p.reference_ns = start;
    const uint64_t count = renderer_present_count();
    // Shots, menu switches and diagnostics number frames from 1, one ahead of the present count.
    const uint64_t next_frame = count + 1;
    const uint64_t draws = vk_draws_total();
    vk_pdiag_enter(texture, count, draws - g_p.draws_at_present);

    // The draws recorded since the last present decide the prewarm hold, and the baseline is then
    // reset for the next present.
    vk_prewarm_hold(vk_draws_total() - g_p.draws_at_present);
    g_p.draws_at_present = vk_draws_total();

    g_p.last_texture = texture;
    vk_tex_backend *image = vk_tex(texture, 1);
    renderer_texture_mark_presented(texture);
    // Ends any open pass before the present chain records.
    vk_end_pass();

    vk_pdiag_image(image, count);
    vk_pdiag_hitch(count);

    const bool switch_shot = switches().window_shot > 0 && (uint64_t)switches().window_shot == next_frame;
    // The input script asks for its shots by name, between presents on this
    // thread; one request is taken by the next frame shown.
    char script_shot[sizeof g_window_shot_request] = "";
    if (g_window_shot_request[0]) {
        // Copies at most 255 bytes, so the zero-initialised last byte always terminates the path;
        // clearing the request means only one frame takes it.
        std::memcpy(script_shot, g_window_shot_request, sizeof script_shot - 1);
        g_window_shot_request[0] = '\0';
    }
    // The environment shot takes precedence over a script request.
    const char *shot_path = switch_shot ? kWindowShotPath : script_shot[0] ? script_shot : nullptr;
    const bool window_shot = shot_path != nullptr;
    const int begun = begin_frame(next_frame, window_shot);
    bool aspect_changed = false;
    // If the frame could not begin, the recorded work is still submitted. When begin was not tried
    // (-1), placement still runs so the aspect state advances, then the work is submitted without
    // drawing.
    if (begun == 0) {
        renderer_submit();
    } else {
        widescreen_frame_end(count);
        const placement_result pr = place_frame(count, plat_now_ns());
        aspect_changed = pr.aspect_changed;
        if (begun < 0) {
            renderer_submit();
        } else {
            draw_frame(image, texture, pr);
            finish_frame(next_frame, shot_path, plat_now_ns());
            vk_gmem_check(next_frame);
            if (switch_shot && switches().exit_after_shot) {
                vk_pdiag_interval(next_frame, 1);
                end_after_window_shot();
            }
        }
    }

    // A changed aspect resets the temporal history.
    if (aspect_changed) tmp_reset_history();
    const uint64_t spent = plat_now_ns() - start;
    vk_prof_frame(next_frame, spent);
    vk_pdiag_interval(next_frame, window_shot || diag_shot_path(next_frame) != nullptr);
    vk_metrics_frame(next_frame, SDL_GetTicksNS(), spent);

    // The reference is the end of this present, which vsync_repeat and the next present measure
    // from.
    g_p.reference_ns = plat_now_ns();
    const uint64_t now_count = vk_frames_presented();
    diag_frame_tick(now_count);
    vk_pace_frame();
    input_frame(now_count);

    vk_pdiag_slow(now_count);
    fnprof_frame(now_count);
    warp_frame(now_count);
    reboot_test_frame(now_count);
    save_editor_frame();
    vk_level_change_check();

    vk_pdiag_tail(texture, now_count);
}

void backend_represent(void)
{
    // Before any texture has been presented it only waits 16 ms; otherwise the last texture goes
    // through the whole present again.
    if (!g_p.last_texture) {
        SDL_Delay(16);
        return;
    }
    backend_present(reinterpret_cast<uint64_t>(g_p.last_texture));
}

void backend_reset(void)
{
    // Nothing is done without a device. The queue is drained and the device waited on before
    // textures and the executor are reset, and last_texture is cleared so represent cannot show a
    // reset texture.
    if (!ui_device_up()) return;
    vkq_drain();
    vk_device_wait();
    vk_textures_reset();
    vk_exec_reset();
    g_p.last_texture = nullptr;
}

void backend_guest_memory_reset(void) {}

// Called from the camera hook on guest threads; it returns the aspect the camera should use.
float vk_scene_aspect(float aspect, uint32_t slot)
{
    static std::mutex log_mu;
    static int widen_lines, keep_lines;
    static uint64_t widen_key = ~0ull, keep_key = ~0ull;
    // Only aspects within 0.01 of 16:9 count: 1.7778 does, 1.3333 does not.
    const bool wide = std::fabs((double)aspect - kWide) <= 0.01;
    // The key is the slot in the high 32 bits and the aspect times 1000, rounded, in the low bits.
    // For example, slot 1 at 1.7778 gives (1 << 32) | 1778; a line prints only for a new key, up
    // to kHookLogLimit lines.
    const uint64_t key = (uint64_t)slot << 32 | (uint32_t)std::lround((double)aspect * 1000.0);
    auto log_once = [&](int &lines, uint64_t &last, const char *fmt) {
        std::lock_guard<std::mutex> lock(log_mu);
        if (key == last || lines >= kHookLogLimit) return;
        last = key;
        lines++;
        std::fprintf(stderr, fmt, slot, (double)aspect);
    };
    if (!wide && g_widening.load())
        log_once(keep_lines, keep_key, "[aspect-hook] camera slot %u with aspect %.4f is not widened (16:9 cameras only)\n");
    // The aspect is returned unchanged unless it is 16:9, widening is on and no movie is playing.
    if (!wide || g_widening.load() != 1 || tavo_movie_playing()) return aspect;
    if (slot != 0) log_once(widen_lines, widen_key, "[aspect-hook] widening camera slot %u (aspect %.4f, was slot-0-only)\n");
    g_hook_used.exchange(1);
    const float current = scene_aspect_now();
    // While no scene aspect is set (0), the camera keeps its own aspect.
    return current > 0 ? current : aspect;
}

}  // extern "C"
