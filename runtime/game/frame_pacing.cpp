/* Frame pacing and the frame-rate limiter. The game counts its frame time
 * in display refreshes (its frame interval, 2 for 30 frames per second) and
 * waits in a limiter loop for a period it keeps in a read-only page; both
 * are rewritten here once per game frame, from the end-of-limiter hook.
 * Values the presenting and polling threads read are atomics; everything
 * else belongs to the thread of the game's frame loop. */
#include "runtime/game/frame_pacing.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/dispatch/hle.h"
#include "runtime/core/diag/diag_runmode.h"
#include "runtime/core/ipc/vi_vsync.h"
#include "runtime/core/kernel/kernel.h"
#include "runtime/core/kernel/kernel_det.h"
#include "runtime/core/plat/plat.h"
#include "runtime/core/settings.h"
#include "runtime/game/frame_pacing_internal.h"
#include "runtime/game/game_env.h"
#include "runtime/game/game_guest.h"
#include "runtime/game/var_tools.h"

extern "C" {
// Both counters are bumped with relaxed atomic adds so other threads can read them; only
// frame_pacing_test_reset sets them back to zero.
uint64_t g_frame_steps_late;
uint64_t g_limiter_slept_ns;
}

namespace {

// A gap above 250 ms between end-of-limiter calls drops the average to 0 instead of being folded
// in, so tavo_frame_threshold_current returns counts unchanged until it rebuilds.
constexpr uint64_t k_average_gap_max_ns = 250000000;
// One frame at 30 frames per second (1e9 / 30 ns), the rate frame thresholds are authored for.
constexpr double k_frame_30_ns = 33333333.333333332;
// The raw cutscene test must disagree with the current state on this many calls in a row before
// the state flips.
constexpr int k_cutscene_debounce = 4;
constexpr uint32_t k_cutscene_bit = 0x200;
constexpr uint32_t k_cutscene_interval = 2;
constexpr int k_fps_log_every = 120;
constexpr int k_steps_log_every = 120;
// Cap on logic steps per frame; TOLVENAR_FRAME_STEPS_MAX clamps its value to 1..1000.
constexpr uint32_t k_steps_max_default = 4;
// menu_timing writes the step at byte 112 of the timing record only while the float at byte 108
// equals 30; steps of 0 or above 0.25 s fall back to the default.
constexpr float k_menu_rate = 30.0f;
constexpr float k_menu_step_default = 0.033333335f;
constexpr double k_menu_step_max_s = 0.25;
constexpr uint64_t k_menu_rate_at = 108, k_menu_step_at = 112;
// Intervals outside 4..100 ms empty the ring instead of entering it.
constexpr uint64_t k_sleep_interval_min_ns = 4000000, k_sleep_interval_max_ns = 100000000;
constexpr uint64_t k_sleep_spread_max_ns = 3000000;
// The sleep aims 1.5 ms before the expected frame end and never sleeps more than 2 ms at once, so
// the game's wait loop regains control between slices.
constexpr uint64_t k_sleep_margin_ns = 1500000;
constexpr uint64_t k_sleep_slice_ns = 2000000;
constexpr int k_ring = 8;
/* Words the cutscene log prints beside the two it tests. */
constexpr uint64_t k_cutscene_log_words[] = {0x7000b70628, 0x7000b70650, 0x7000b706a0, 0x7000b706f0};
constexpr uint64_t k_cutscene_word_c = 0x70012d47bc;

uint64_t host_now() { return plat_now_ns(); }
void host_sleep(uint64_t t) { plat_sleep_until_ns(t); }

// These three are swapped by frame_pacing_test_clock and frame_pacing_test_protect; null restores
// the platform calls.
uint64_t (*g_now)() = host_now;
void (*g_sleep)(uint64_t) = host_sleep;
int (*g_protect)(uint64_t, uint64_t, int) = plat_protect;

/* The exponential average of the time between end-of-limiter calls. */
struct frame_average {
    bool started;
    uint64_t last;
    double average;
} g_avg;

/* The cutscene detector; its caller may be the frame loop or the pad poll. */
struct cutscene_state {
    std::atomic<int> state{0};
    std::atomic<int> disagree{0};
    std::atomic<int> last_returned{-1};
} g_cut;

// Published by limiter_patch once per game frame and read by tavo_cutscene_30 on the presenting
// thread.
std::atomic<uint8_t> g_cut30{0};

/* The limiter patch, configured on the first end-of-limiter call. */
struct limiter_patch {
    bool configured;
    // -1 leaves the game's interval alone; a period_scale of 0 or less leaves the period alone.
    int32_t interval_target;
    float period_scale;
    uint64_t start_time;
    uint64_t start_count;
    bool interval_env;
    uint64_t calls;
    float saved_period;
    bool period_saved;
    bool period_given_up;
    bool interval_logged;
    bool fps_log;
    int log_calls, log_differed;
} g_patch;

struct menu_timing {
    bool configured, on, have_previous;
    uint64_t previous;
} g_menu;

/* The limiter's sleep: the ring of the last frame intervals and what the
 * wait hook knows about the current frame. */
struct limiter_sleep {
    bool configured, on;
    uint64_t frame_end;      // 0: none yet
    // Holds the last k_ring intervals at count % k_ring; count is the number of entries since the
    // ring was last emptied.
    uint64_t ring[k_ring];
    uint64_t count;
    int wait_state;          // -1 no sleep since the frame end, 0 slept, n > 0 passes since
    bool logged;
    // Decided once per frame end, so that a pass that does not sleep
    // compares a few numbers only.
    uint64_t smallest;
    bool regular;
    bool wake_passed;        // the wake time of this frame end has passed
} g_sleep_state = {false, false, 0, {}, 0, -1, false, 0, false, false};

struct frame_steps {
    bool configured, pace, log;
    uint32_t max_steps;
    int64_t forced;
    bool have_vsync;
    uint64_t last_vsync;
    uint64_t calls;
} g_steps;

// A bad address reads as 0, which the cutscene test counts as no cutscene, since it requires word
// A to be nonzero.
uint32_t ld32_at(uint64_t addr) { return game_ptr_ok(addr, 4, 4) ? game_ld32(addr) : 0; }

void configure_patch(uint64_t now)
{
    const uint32_t fps = g_settings.fps;
    int64_t v;
    double f;
    g_patch.interval_env = game_env_int("TAVO_FPS_INTERVAL", &v);
    // Without TAVO_FPS_INTERVAL: -1 (untouched) at 30 fps, else 1 refresh per frame.
    g_patch.interval_target = g_patch.interval_env ? (int32_t)v : fps == 30 ? -1 : 1;
    if (game_env_float("TAVO_FPS_PERIOD_SCALE", &f))
        g_patch.period_scale = (float)f;
    else
        g_patch.period_scale = fps == 0 ? 0.02f : fps < 61 ? 0.0f : 60.0f / (float)fps;
    double after_s = 0;
    game_env_float("TAVO_FPS_AFTER_S", &after_s);
    // An absent, zero or negative TAVO_FPS_AFTER_S gives no delay.
    g_patch.start_time = now + (uint64_t)(after_s > 0 ? after_s * 1e9 : 0);
    g_patch.start_count = game_env_int("TAVO_FPS_AFTER_FRAMES", &v) && v > 0 ? (uint64_t)v : 0;
    g_patch.fps_log = game_env_present("TAVO_FPS_LOG");
    g_patch.configured = true;
}

void update_average(uint64_t now)
{
    // The first call only records the time, so the average needs two calls to exist.
    if (!g_avg.started) {
        g_avg.started = true;
        g_avg.last = now;
        return;
    }
    const uint64_t delta = now > g_avg.last ? now - g_avg.last : 0;
    g_avg.last = now;
    if (delta == 0 || delta > k_average_gap_max_ns)
        g_avg.average = 0;
    else
        g_avg.average = g_avg.average == 0 ? (double)delta : 0.2 * (double)delta + 0.8 * g_avg.average;
}

/* The game's interval pointer, or 0 when it is null, misaligned or stray. */
uint64_t interval_word()
{
    const uint64_t p = game_ld64(FRAME_INTERVAL_POINTER);
    return game_ptr_ok(p, 4, 4) ? p : 0;
}

void log_interval(uint32_t current)
{
    // The one-time message and the counted lines compare the game's value with interval_target,
    // not with the value last written, so frames after a cutscene write of 2 count as differing.
    if (current != (uint32_t)g_patch.interval_target && !g_patch.interval_logged) {
        g_patch.interval_logged = true;
        std::fprintf(stderr, "[fps] frame interval %u -> %d\n", current, g_patch.interval_target);
    }
    if (!g_patch.fps_log) return;
    if (current != (uint32_t)g_patch.interval_target) g_patch.log_differed++;
    if (++g_patch.log_calls < k_fps_log_every) return;
    std::fprintf(stderr, "[fps] frame %llu: interval set back %d of 120 frames\n", (unsigned long long)g_patch.calls,
                 g_patch.log_differed);
    g_patch.log_calls = 0;
    g_patch.log_differed = 0;
}

/* The period page is read-only in the game: it is made writable once, and
 * a page that cannot be made writable leaves the period alone for good. */
bool period_writable()
{
    if (g_patch.period_given_up) return false;
    if (g_patch.period_saved) return true;
    // The original period is read before the page changes, so every later scale applies to the
    // game's own value and not to one already scaled.
    g_patch.saved_period = game_ldf(FRAME_LIMITER_PERIOD);
    if (g_protect(FRAME_LIMITER_PERIOD_PAGE, PLAT_PAGE_SIZE, 2) != 0) {
        g_patch.period_given_up = true;
        std::fprintf(stderr, "[fps] the limiter period's page %llx cannot be made writable: the period stays\n",
                     (unsigned long long)FRAME_LIMITER_PERIOD_PAGE);
        return false;
    }
    g_patch.period_saved = true;
    return true;
}

void patch_period(bool cut30, int32_t written)
{
    if (g_patch.period_scale <= 0 || !period_writable()) return;
    // In cutscene mode the saved period itself comes back; the store and its log happen only when
    // the page holds a different value.
    const float want = g_patch.saved_period * (cut30 ? 1.0f : g_patch.period_scale);
    if (game_ldf(FRAME_LIMITER_PERIOD) == want) return;
    game_st(FRAME_LIMITER_PERIOD, want);
    std::fprintf(stderr, "[fps] limiter period %g (interval %d)\n", (double)want, written);
}

void limiter_patch(uint64_t now)
{
    if (!g_patch.configured) configure_patch(now);
    g_patch.calls++;
    // tavo_in_cutscene runs on every call, even before the start delay, so its debounce keeps
    // advancing; TAVO_FPS_INTERVAL turns cutscene mode off.
    const bool cut30 = g_settings.cutscenes != 0 && !g_patch.interval_env && tavo_in_cutscene();
    g_cut30.store(cut30, std::memory_order_relaxed);
    // calls is counted first, so TAVO_FPS_AFTER_FRAMES = N makes call N the first to write.
    if (g_patch.interval_target < 0 || now < g_patch.start_time || g_patch.calls < g_patch.start_count) return;
    const uint64_t interval = interval_word();
    if (!interval) return;
    log_interval(game_ld32(interval));
    const int32_t written = cut30 ? (int32_t)k_cutscene_interval : g_patch.interval_target;
    game_st(interval, (uint32_t)written);
    patch_period(cut30, written);
}

void menu_timing(uint64_t now)
{
    if (!g_menu.configured) {
        const char *v = std::getenv("TAVO_MENU_TIMING");
        // On unless the switch is exactly "0".
        g_menu.on = !(v && std::strcmp(v, "0") == 0);
        g_menu.configured = true;
    }
    if (!g_menu.on) return;
    // dt in seconds since the previous call; the first call or a clock that went back gives 0,
    // which writes the default step.
    const double dt = g_menu.have_previous && now >= g_menu.previous ? (double)(now - g_menu.previous) / 1e9 : 0.0;
    g_menu.previous = now;
    g_menu.have_previous = true;
    const uint64_t timing = game_ld64(FRAME_MENU_TIMING_POINTER);
    // The record must be 8-byte aligned with room up to byte 116, and its rate field must read 30.
    if (!game_ptr_ok(timing, k_menu_step_at + 4, 8) || game_ldf(timing + k_menu_rate_at) != k_menu_rate) return;
    game_st(timing + k_menu_step_at, dt > 0 && dt <= k_menu_step_max_s ? (float)dt : k_menu_step_default);
}

void configure_sleep()
{
    // Deterministic mode turns the sleep off whatever the switch says.
    g_sleep_state.on = game_env_atoi("TAVO_LIMITER_SLEEP", 1) != 0 && !diag_deterministic();
    g_sleep_state.configured = true;
}

/* The ring's verdict for the frame that starts now. */
void judge_ring()
{
    limiter_sleep &s = g_sleep_state;
    s.wake_passed = false;
    s.regular = false;
    // A full ring of 8 intervals is needed before any sleep; until then regular stays false.
    if (s.count < (uint64_t)k_ring) return;
    uint64_t lo = s.ring[0], hi = s.ring[0];
    for (int i = 1; i < k_ring; i++) {
        lo = s.ring[i] < lo ? s.ring[i] : lo;
        hi = s.ring[i] > hi ? s.ring[i] : hi;
    }
    s.smallest = lo;
    // Using the smallest interval makes the wake err early: intervals of 16.6..17.1 ms spread 0.5
    // ms, so the hook sleeps until 16.6 - 1.5 = 15.1 ms after the frame end.
    s.regular = hi - lo <= k_sleep_spread_max_ns;
}

void sleep_frame_end()
{
    limiter_sleep &s = g_sleep_state;
    if (!s.configured) configure_sleep();
    if (!s.on) return;
    const uint64_t now = g_now();
    // The game left its wait right after a sleep: the frame ran long, so the
    // intervals so far no longer say when it will end.
    if (s.wait_state == 0) s.count = 0;
    s.wait_state = -1;
    if (s.frame_end) {
        const uint64_t interval = now - s.frame_end;
        // A clock that went back wraps the unsigned difference above the maximum, which also
        // empties the ring.
        if (interval < k_sleep_interval_min_ns || interval > k_sleep_interval_max_ns) {
            s.count = 0;
        } else {
            s.ring[s.count % k_ring] = interval;
            s.count++;
        }
    }
    s.frame_end = now;
    judge_ring();
}

void steps_configure()
{
    int64_t v;
    g_steps.pace = game_env_int("TOLVENAR_FRAMEPACE", &v) && v != 0;
    g_steps.max_steps = k_steps_max_default;
    // Values below 2 give 1 and values above 1000 give 1000.
    if (game_env_int("TOLVENAR_FRAME_STEPS_MAX", &v)) g_steps.max_steps = v < 2 ? 1 : (uint32_t)(v > 1000 ? 1000 : v);
    g_steps.forced = game_env_int("TOLVENAR_FORCE_STEPS", &v) ? v : 0;
    g_steps.log = game_env_present("TOLVENAR_LOG_FRAMEPACE");
    g_steps.configured = true;
}

}  // namespace

extern "C" {

// The virtual clock keeps deterministic runs independent of host timing.
uint64_t tavo_frame_now_ns(void) { return kernel_det() ? kernel_vnow(0) : g_now(); }

uint32_t tavo_frame_threshold_current(uint32_t frames)
{
    const double average = g_avg.average;
    if (average <= 0) return frames;
    // (frames + 1) frames at 30 fps, divided by the measured frame time, minus one: 30 frames at
    // an average of 8.33 ms give 31 * 4 = 124, then 123; at 33.3 ms they stay 30. The tiny epsilon
    // keeps an exact quotient from rounding up.
    const double x = std::ceil(((double)frames + 1) * k_frame_30_ns / average - 0.000001);
    if (x >= 4294967295.0) return 4294967294u;
    // Quotients of 1 or less give 0.
    return x > 1 ? (uint32_t)x - 1 : 0;
}

uint32_t rt_frame_steps(uint32_t interval)
{
    if (!g_steps.configured) steps_configure();
    const uint64_t vsync = __atomic_load_n(&g_vsync_count, __ATOMIC_RELAXED);
    if (g_steps.log && ++g_steps.calls % k_steps_log_every == 0)
        std::fprintf(stderr, "[framepace] call %d interval %u vsync %llu\n", (int)g_steps.calls, interval,
                     (unsigned long long)vsync);
    // A forced count returns before the vsync baseline moves.
    if (g_steps.forced > 0) return (uint32_t)g_steps.forced;
    // Refreshes since the previous call; the first call counts 1. The baseline moves even when
    // pacing is off.
    uint64_t elapsed = g_steps.have_vsync ? vsync - g_steps.last_vsync : 1;
    g_steps.last_vsync = vsync;
    g_steps.have_vsync = true;
    if (!g_steps.pace) return interval;
    if (elapsed < interval) elapsed = interval;
    if (elapsed < 1) elapsed = 1;
    // E.g. interval 1, 3 refreshes elapsed, cap 4: 3 steps, and the late counter grows by one.
    if (elapsed > g_steps.max_steps) elapsed = g_steps.max_steps;
    if (elapsed > 1) __atomic_add_fetch(&g_frame_steps_late, 1, __ATOMIC_RELAXED);
    return (uint32_t)elapsed;
}

bool tavo_in_cutscene(void)
{
    const uint32_t a = ld32_at(FRAME_CUTSCENE_WORD_A), b = ld32_at(FRAME_CUTSCENE_WORD_B);
    // The raw test: word A nonzero with bit 0x200 clear, and word B zero.
    const int raw = (a & k_cutscene_bit) == 0 && a != 0 && b == 0;
    int state = g_cut.state.load(std::memory_order_relaxed);
    // Any agreeing read clears the disagreement run; the fourth straight disagreeing read adopts
    // the raw value.
    if (raw == state) {
        g_cut.disagree.store(0, std::memory_order_relaxed);
    } else if (g_cut.disagree.fetch_add(1, std::memory_order_relaxed) + 1 >= k_cutscene_debounce) {
        state = raw;
        g_cut.state.store(state, std::memory_order_relaxed);
        g_cut.disagree.store(0, std::memory_order_relaxed);
    }
    const int last = g_cut.last_returned.exchange(state, std::memory_order_relaxed);
    // Logs only transitions; the first call sees -1 and stays silent.
    if (last >= 0 && last != state) {
        std::fprintf(stderr,
                     "[cutscene] %s (frame %llu) | b70628 %x b70650 %x b706a0 %x b706f0 %x 12b9410 %x 12d47b4 %x "
                     "12d47bc %x\n",
                     state ? "start" : "end", (unsigned long long)game_present_count(),
                     ld32_at(k_cutscene_log_words[0]), ld32_at(k_cutscene_log_words[1]),
                     ld32_at(k_cutscene_log_words[2]), ld32_at(k_cutscene_log_words[3]), a, b,
                     ld32_at(k_cutscene_word_c));
    }
    return state != 0;
}

bool tavo_cutscene_30(void) { return g_cut30.load(std::memory_order_relaxed) != 0; }

// 0 from the setting means unlimited.
int32_t tavo_present_fps(void) { return tavo_cutscene_30() ? 30 : (int32_t)g_settings.fps; }

void tavo_limiter_done(void)
{
    // The average, the patch and the menu step all use the frame clock; sleep_frame_end runs last
    // and stamps its own host-clock frame end.
    const uint64_t now = tavo_frame_now_ns();
    update_average(now);
    var_tools_frame(game_present_count());
    limiter_patch(now);
    menu_timing(now);
    sleep_frame_end();
}

void tavo_limiter_spin(void)
{
    limiter_sleep &s = g_sleep_state;
    // Nothing happens until sleep_frame_end has configured the sleep and judged the ring regular.
    if (!s.on || !s.regular) return;
    // After a sleep each further pass counts up; if the frame ends with the count still 0,
    // sleep_frame_end empties the ring.
    if (s.wait_state >= 0) s.wait_state++;
    // Once the wake time has passed, the rest of the frame's passes read no clock.
    if (s.wake_passed) return;
    const uint64_t now = g_now();
    // smallest is at least 4 ms, so subtracting 1.5 ms cannot wrap.
    const uint64_t wake = s.frame_end + s.smallest - k_sleep_margin_ns;
    if (now >= wake) {
        s.wake_passed = true;
        return;
    }
    if (!s.logged) {
        s.logged = true;
        std::fprintf(stderr, "[limiter] frame interval %.2f ms: sleeping until 1.5 ms before each frame end\n",
                     (double)s.smallest / 1e6);
    }
    // E.g. 5 ms before wake: sleeps to now + 2 ms, next pass again 2 ms, then the last 1 ms up to
    // the wake time itself.
    g_sleep(wake - now <= k_sleep_slice_ns ? wake : now + k_sleep_slice_ns);
    __atomic_add_fetch(&g_limiter_slept_ns, g_now() - now, __ATOMIC_RELAXED);
    s.wait_state = 0;
}

void tavo_frame_reset(void) { g_avg = {}; }

}  // extern "C"

TAVO_RST_ROW(tavo_frame_reset);

void frame_pacing_test_reset(void)
{
    g_avg = {};
    g_cut.state.store(0);
    g_cut.disagree.store(0);
    g_cut.last_returned.store(-1);
    g_cut30.store(0);
    g_patch = {};
    g_menu = {};
    g_sleep_state = {};
    // Zero-initializing would leave wait_state at 0, which means a sleep just happened; -1 matches
    // process start.
    g_sleep_state.wait_state = -1;
    g_steps = {};
    g_frame_steps_late = 0;
    g_limiter_slept_ns = 0;
    var_tools_test_reset();
}

void frame_pacing_test_clock(uint64_t (*now)(void), void (*sleep_until)(uint64_t))
{
    g_now = now ? now : host_now;
    g_sleep = sleep_until ? sleep_until : host_sleep;
}

void frame_pacing_test_protect(int (*protect)(uint64_t, uint64_t, int)) { g_protect = protect ? protect : plat_protect; }

double frame_pacing_average_ns(void) { return g_avg.average; }
