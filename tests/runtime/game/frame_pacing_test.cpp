// Frame pacing on the game's own guest addresses: the frame interval and
// the limiter period at 30, 60 and 120 frames per second with cutscenes,
// the cutscene debounce, threshold conversion, logic steps per frame, the
// limiter's sleep ring and the menu timing, with a clock the tests move.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/core/ipc/vi_vsync.h"
#include "runtime/core/settings.h"
#include "runtime/game/frame_pacing.h"
#include "runtime/game/frame_pacing_internal.h"
#include "runtime/game/party.h"
#include "runtime/game/party_internal.h"
#include "tests/runtime/game/game_test_kit.h"

namespace {

using game_kit::get;
using game_kit::put;

constexpr uint64_t k_interval_word = 0x7000b93000ull;  // where the game's pointer points
constexpr uint64_t k_menu_object = 0x7000ba2000ull;
constexpr float k_period = 0.0333f;
constexpr uint64_t k_ms = 1000000;

uint64_t g_now = 0;
std::vector<uint64_t> g_sleeps;       // wake targets asked for
std::vector<uint64_t> g_sleep_spans;  // how far ahead of the clock each was
uint64_t fake_now() { return g_now; }
void fake_sleep(uint64_t t)
{
    g_sleeps.push_back(t);
    g_sleep_spans.push_back(t - g_now);
    if (t > g_now) g_now = t;
}
int failing_protect(uint64_t, uint64_t, int) { return -1; }

const char *const k_switches[] = {"TAVO_FPS_INTERVAL", "TAVO_FPS_PERIOD_SCALE", "TAVO_FPS_AFTER_S",
                                  "TAVO_FPS_AFTER_FRAMES", "TAVO_FPS_LOG", "TAVO_MENU_TIMING",
                                  "TAVO_LIMITER_SLEEP", "TOLVENAR_FRAMEPACE", "TOLVENAR_FRAME_STEPS_MAX",
                                  "TOLVENAR_FORCE_STEPS", "TOLVENAR_LOG_FRAMEPACE", "TAVO_FRAMES30_OFF",
                                  "TAVO_DETERMINISTIC"};

class Pacing : public testing::Test {
protected:
    void SetUp() override
    {
        for (const char *v : k_switches) env.unset(v);
        saved_settings = g_settings;
        reset_game();
        testing::internal::CaptureStderr();
    }
    // Pacing back to its start and the game's data at rest: its interval (2,
    // 30 fps), its period in a read-only page, no cutscene, no menu timing.
    static void reset_game()
    {
        frame_pacing_test_reset();
        party_test_reset();
        frame_pacing_test_clock(fake_now, fake_sleep);
        frame_pacing_test_protect(nullptr);
        game_test_present(game_kit::present);
        game_kit::g_present = 0;
        g_now = 1000 * k_ms;
        g_sleeps.clear();
        put<uint32_t>(k_interval_word, 2);
        put<uint64_t>(FRAME_INTERVAL_POINTER, k_interval_word);
        EXPECT_EQ(plat_protect(FRAME_LIMITER_PERIOD_PAGE, 4096, 2), 0);
        put<float>(FRAME_LIMITER_PERIOD, k_period);
        EXPECT_EQ(plat_protect(FRAME_LIMITER_PERIOD_PAGE, 4096, 1), 0);
        cutscene(false);
        put<uint64_t>(FRAME_MENU_TIMING_POINTER, 0);
    }
    void TearDown() override
    {
        err = testing::internal::GetCapturedStderr();
        frame_pacing_test_clock(nullptr, nullptr);
        frame_pacing_test_protect(nullptr);
        game_test_present(nullptr);
        frame_pacing_test_reset();
        party_test_reset();
        g_settings = saved_settings;
    }
    static void cutscene(bool on)
    {
        put<uint32_t>(FRAME_CUTSCENE_WORD_A, on ? 1u : 0u);
        put<uint32_t>(FRAME_CUTSCENE_WORD_B, 0);
    }
    // One game frame of the given length ending in the end-of-limiter hook.
    static void frame(uint64_t ns = 16 * k_ms)
    {
        g_now += ns;
        game_kit::g_present++;
        tavo_limiter_done();
    }
    std::string captured()
    {
        err = testing::internal::GetCapturedStderr();
        testing::internal::CaptureStderr();
        return err;
    }
    game_kit::env_scope env;
    settings_block saved_settings;
    std::string err;
};

// The patch over a run of frames with a cutscene from frame 10 to 29: the
// debounce takes the cutscene from the 4th call on (frames 13 to 32).
TEST_F(Pacing, IntervalAndPeriodByRate)
{
    struct Case {
        uint32_t fps;
        int32_t cutscenes;
        uint32_t interval_out, interval_in;
        float period_out, period_in;
        int present_out, present_in;
    } cases[] = {
        {30, 1, 2, 2, k_period, k_period, 30, 30},
        {60, 1, 1, 2, k_period, k_period, 60, 30},
        {120, 1, 1, 2, k_period / 2, k_period, 120, 30},
        {120, 0, 1, 1, k_period / 2, k_period / 2, 120, 120},
    };
    for (const Case &c : cases) {
        reset_game();
        g_settings.fps = c.fps;
        g_settings.cutscenes = c.cutscenes;
        for (int f = 0; f < 45; f++) {
            cutscene(f >= 10 && f < 30);
            frame();
            const bool in = c.cutscenes && f >= 13 && f < 33;
            ASSERT_EQ(get<uint32_t>(k_interval_word), in ? c.interval_in : c.interval_out) << c.fps << " frame " << f;
            ASSERT_EQ(get<float>(FRAME_LIMITER_PERIOD), in ? c.period_in : c.period_out) << c.fps << " frame " << f;
            ASSERT_EQ(tavo_present_fps(), in ? c.present_in : c.present_out) << c.fps << " frame " << f;
            ASSERT_EQ(tavo_cutscene_30(), in) << c.fps << " frame " << f;
            // The game sets its own interval back each frame.
            put<uint32_t>(k_interval_word, 2);
        }
        const std::string out = captured();
        // The detection runs only when the setting asks for it.
        EXPECT_EQ(out.find("[cutscene] start (frame 14)") != std::string::npos, c.cutscenes != 0) << out;
        EXPECT_EQ(out.find("[cutscene] end (frame 34)") != std::string::npos, c.cutscenes != 0) << out;
        if (c.fps == 30) {
            EXPECT_EQ(out.find("[fps]"), std::string::npos) << out;
        } else {
            EXPECT_NE(out.find("[fps] frame interval 2 -> 1\n"), std::string::npos) << out;
        }
        if (c.fps == 120 && c.cutscenes) {
            char line[96];
            std::snprintf(line, sizeof line, "[fps] limiter period %g (interval 1)\n", (double)(k_period / 2));
            EXPECT_NE(out.find(line), std::string::npos) << out;
            std::snprintf(line, sizeof line, "[fps] limiter period %g (interval 2)\n", (double)k_period);
            EXPECT_NE(out.find(line), std::string::npos) << out;
        }
    }
}

TEST_F(Pacing, CutsceneLinesAndFlicker)
{
    g_settings.fps = 60;
    g_settings.cutscenes = 1;
    // A flag that flickers for 3 calls changes nothing.
    for (int f = 0; f < 20; f++) {
        cutscene(f >= 5 && f < 8);
        frame();
        ASSERT_FALSE(tavo_cutscene_30()) << f;
    }
    EXPECT_EQ(captured().find("[cutscene]"), std::string::npos);
    // Word A with bit 0x200 is no cutscene; word B not 0 is none either.
    for (uint32_t a : {0x201u, 0x200u}) {
        for (int f = 0; f < 6; f++) {
            put<uint32_t>(FRAME_CUTSCENE_WORD_A, a);
            frame();
        }
        EXPECT_FALSE(tavo_cutscene_30()) << a;
    }
    put<uint32_t>(FRAME_CUTSCENE_WORD_A, 5);
    put<uint32_t>(FRAME_CUTSCENE_WORD_B, 1);
    for (int f = 0; f < 6; f++) frame();
    EXPECT_FALSE(tavo_cutscene_30());
    // A real one: one start line with the presented frame and the words.
    put<uint32_t>(0x70012d47bcull, 0xabc);
    put<uint32_t>(FRAME_CUTSCENE_WORD_B, 0);
    for (int f = 0; f < 4; f++) frame();
    EXPECT_TRUE(tavo_cutscene_30());
    const std::vector<std::string> l = game_kit::lines(captured(), "[cutscene]");
    ASSERT_EQ(l.size(), 1u);
    char want[200];
    std::snprintf(want, sizeof want,
                  "[cutscene] start (frame %llu) | b70628 0 b70650 0 b706a0 0 b706f0 0 12b9410 5 12d47b4 0 12d47bc abc",
                  (unsigned long long)game_kit::g_present);
    EXPECT_EQ(l[0], want);
    // TAVO_FPS_INTERVAL turns the cutscene mode off.
    reset_game();
    env.set("TAVO_FPS_INTERVAL", "1");
    g_settings.cutscenes = 1;
    cutscene(true);
    for (int f = 0; f < 8; f++) frame();
    EXPECT_FALSE(tavo_cutscene_30());
    EXPECT_EQ(get<uint32_t>(k_interval_word), 1u);
}

TEST_F(Pacing, ThresholdsFollowTheMeasuredRate)
{
    EXPECT_EQ(tavo_frame_threshold_current(30), 30u) << "no average yet";
    for (int f = 0; f < 5; f++) frame(8333333);
    EXPECT_DOUBLE_EQ(frame_pacing_average_ns(), 8333333.0);
    EXPECT_EQ(tavo_frame_threshold_current(30), 124u);
    EXPECT_EQ(tavo_frames_gt(30), 124u);
    // A pause longer than 250 ms forgets the average.
    frame(300 * k_ms);
    EXPECT_EQ(tavo_frame_threshold_current(30), 30u);
    frame(33333333);
    EXPECT_EQ(tavo_frame_threshold_current(30), 30u) << "30 frames per second keeps the count";
    EXPECT_EQ(tavo_frame_threshold_current(0), 0u);
    tavo_frame_reset();
    EXPECT_EQ(frame_pacing_average_ns(), 0.0);
    // The game-code library's name asks for the count unchanged with the switch.
    reset_game();
    env.set("TAVO_FRAMES30_OFF", "");
    for (int f = 0; f < 3; f++) frame(8333333);
    EXPECT_EQ(tavo_frames_gt(30), 30u);
}

TEST_F(Pacing, LogicStepsPerFrame)
{
    struct Case {
        const char *pace, *max, *force;
        uint64_t vsyncs;
        uint32_t interval, steps;
        uint64_t late;
    } cases[] = {
        {"1", nullptr, nullptr, 3, 2, 3, 1},
        {"1", nullptr, nullptr, 9, 2, 4, 1},
        {"1", nullptr, nullptr, 1, 1, 1, 0},
        {"1", nullptr, nullptr, 0, 2, 2, 1},
        {"1", "1", nullptr, 9, 2, 1, 0},
        {"1", "6", nullptr, 9, 1, 6, 1},
        {"0", nullptr, nullptr, 9, 2, 2, 0},
        {nullptr, nullptr, "5", 1, 2, 5, 0},
    };
    for (const Case &c : cases) {
        frame_pacing_test_reset();
        game_kit::env_scope e;
        for (auto [name, value] : {std::pair{"TOLVENAR_FRAMEPACE", c.pace}, std::pair{"TOLVENAR_FRAME_STEPS_MAX", c.max},
                                   std::pair{"TOLVENAR_FORCE_STEPS", c.force}})
            value ? e.set(name, value) : e.unset(name);
        rt_frame_steps(c.interval);  // the first call counts one vsync
        const uint64_t late = g_frame_steps_late;
        __atomic_add_fetch(&g_vsync_count, c.vsyncs, __ATOMIC_RELAXED);
        EXPECT_EQ(rt_frame_steps(c.interval), c.steps) << c.vsyncs << " " << (c.max ? c.max : "-");
        EXPECT_EQ(g_frame_steps_late - late, c.late) << c.vsyncs;
    }
}

// A game loop of the limiter: after the end-of-limiter call the game spins
// until its next frame end, calling the wait hook on every 0.1 ms pass.
struct loop_result {
    int slept_frames = 0;
};

loop_result run_loop(const std::vector<uint64_t> &intervals)
{
    loop_result r;
    for (uint64_t iv : intervals) {
        const uint64_t end = g_now + iv;
        const size_t before = g_sleeps.size();
        while (g_now < end) {
            tavo_limiter_spin();
            if (g_now < end) g_now += 100000;
        }
        g_now = end;
        game_kit::g_present++;
        tavo_limiter_done();
        if (g_sleeps.size() > before) r.slept_frames++;
    }
    return r;
}

TEST_F(Pacing, SleepRing)
{
    const uint64_t regular = 8300000;
    tavo_limiter_done();
    // Eight intervals have to be recorded before any sleep.
    EXPECT_EQ(run_loop(std::vector<uint64_t>(8, regular)).slept_frames, 0);
    EXPECT_EQ(run_loop(std::vector<uint64_t>(1, regular)).slept_frames, 1);
    // Every sleep ends 1.5 ms before the frame end, in slices of at most 2 ms.
    const uint64_t frame_start = g_now;
    g_sleeps.clear();
    g_sleep_spans.clear();
    run_loop({regular});
    ASSERT_GE(g_sleeps.size(), 4u);
    EXPECT_EQ(g_sleeps.back(), frame_start + regular - 1500000);
    for (uint64_t span : g_sleep_spans) EXPECT_LE(span, 2000000u);
    EXPECT_GT(g_limiter_slept_ns, 0u);
    EXPECT_EQ(game_kit::lines(captured(), "[limiter]"),
              std::vector<std::string>{"[limiter] frame interval 8.30 ms: sleeping until 1.5 ms before each frame end"});

    // One interval of 12 ms (the frame itself still sleeps: the ring was
    // regular) spreads the ring by more than 3 ms: no sleep until it has
    // left the ring, 8 intervals later.
    EXPECT_EQ(run_loop({12 * k_ms}).slept_frames, 1);
    EXPECT_EQ(run_loop(std::vector<uint64_t>(8, regular)).slept_frames, 0);
    EXPECT_EQ(run_loop({regular}).slept_frames, 1);

    // A 150 ms pause (loading) empties the ring.
    EXPECT_EQ(run_loop({150 * k_ms}).slept_frames, 1) << "this frame still had a full ring";
    EXPECT_EQ(run_loop(std::vector<uint64_t>(8, regular)).slept_frames, 0);
    EXPECT_EQ(run_loop({regular}).slept_frames, 1);
}

TEST_F(Pacing, FrameEndRightAfterASleepEmptiesTheRing)
{
    tavo_limiter_done();
    run_loop(std::vector<uint64_t>(9, 10 * k_ms));
    // The game leaves its wait at once after a sleep: its frame ran long.
    g_now += 10 * k_ms - 3 * k_ms;
    tavo_limiter_spin();  // sleeps until 1.5 ms before the frame end
    ASSERT_FALSE(g_sleeps.empty());
    tavo_limiter_done();
    g_sleeps.clear();
    // Emptied, the ring needs 8 intervals again; kept, all 7 frames would sleep.
    EXPECT_EQ(run_loop(std::vector<uint64_t>(7, 10 * k_ms)).slept_frames, 0);
    EXPECT_EQ(run_loop({10 * k_ms}).slept_frames, 1);
}

TEST_F(Pacing, SleepSwitch)
{
    struct Case {
        const char *value;
        bool sleeps;
    } cases[] = {{nullptr, true}, {"1", true}, {"0", false}, {"00", false}, {"abc", false}, {"2", true}};
    for (const Case &c : cases) {
        frame_pacing_test_reset();
        game_kit::env_scope e;
        c.value ? e.set("TAVO_LIMITER_SLEEP", c.value) : e.unset("TAVO_LIMITER_SLEEP");
        g_sleeps.clear();
        tavo_limiter_done();
        run_loop(std::vector<uint64_t>(10, 10 * k_ms));
        EXPECT_EQ(!g_sleeps.empty(), c.sleeps) << (c.value ? c.value : "unset");
    }
}

TEST_F(Pacing, MenuTimingPointerRules)
{
    const uint64_t outside = 0x7400000000ull;
    struct Case {
        const char *name;
        uint64_t pointer;
        float rate;
        const char *timing;
        uint64_t frame_ns;
        float want;  // NAN: untouched
    } cases[] = {
        {"measured", k_menu_object, 30.0f, nullptr, 16 * k_ms, 0.016f},
        {"long frame", k_menu_object, 30.0f, nullptr, 300 * k_ms, 0.033333335f},
        {"not the game rate", k_menu_object, 60.0f, nullptr, 16 * k_ms, NAN},
        {"null", 0, 30.0f, nullptr, 16 * k_ms, NAN},
        {"misaligned", k_menu_object + 4, 30.0f, nullptr, 16 * k_ms, NAN},
        {"outside the window", outside, 30.0f, nullptr, 16 * k_ms, NAN},
        {"switched off", k_menu_object, 30.0f, "0", 16 * k_ms, NAN},
        {"not exactly 0", k_menu_object, 30.0f, "00", 16 * k_ms, 0.016f},
    };
    for (const Case &c : cases) {
        frame_pacing_test_reset();
        game_kit::env_scope e;
        c.timing ? e.set("TAVO_MENU_TIMING", c.timing) : e.unset("TAVO_MENU_TIMING");
        const uint64_t obj = c.pointer == outside ? k_menu_object : c.pointer ? c.pointer : k_menu_object;
        put<float>(obj + 108, c.rate);
        put<float>(obj + 112, -1.0f);
        put<uint64_t>(FRAME_MENU_TIMING_POINTER, c.pointer);
        tavo_limiter_done();
        // The first frame has no measured step.
        EXPECT_EQ(get<float>(obj + 112), std::isnan(c.want) ? -1.0f : 0.033333335f) << c.name;
        put<float>(obj + 112, -1.0f);
        g_now += c.frame_ns;
        tavo_limiter_done();
        if (std::isnan(c.want))
            EXPECT_EQ(get<float>(obj + 112), -1.0f) << c.name;
        else
            EXPECT_FLOAT_EQ(get<float>(obj + 112), c.want) << c.name;
    }
}

TEST_F(Pacing, BadIntervalPointerSkipsTheFrame)
{
    g_settings.fps = 120;
    g_settings.cutscenes = 0;
    const uint64_t bad[] = {0, k_interval_word + 2, 0x7400000000ull, 0x10};
    for (uint64_t p : bad) {
        frame_pacing_test_reset();
        put<uint64_t>(FRAME_INTERVAL_POINTER, p);
        for (int f = 0; f < 3; f++) frame();
        EXPECT_EQ(get<uint32_t>(k_interval_word), 2u) << std::hex << p;
        EXPECT_EQ(get<float>(FRAME_LIMITER_PERIOD), k_period) << std::hex << p;
    }
    EXPECT_EQ(captured().find("[fps]"), std::string::npos);
}

TEST_F(Pacing, PeriodPageThatStaysReadOnly)
{
    g_settings.fps = 120;
    g_settings.cutscenes = 0;
    frame_pacing_test_protect(failing_protect);
    for (int f = 0; f < 5; f++) frame();
    EXPECT_EQ(get<uint32_t>(k_interval_word), 1u) << "the interval is still patched";
    EXPECT_EQ(get<float>(FRAME_LIMITER_PERIOD), k_period);
    const std::vector<std::string> l = game_kit::lines(captured(), "[fps] the limiter period");
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0], "[fps] the limiter period's page 70009d3000 cannot be made writable: the period stays");
}

TEST_F(Pacing, StartAfterFramesAndSeconds)
{
    g_settings.fps = 60;
    env.set("TAVO_FPS_AFTER_FRAMES", "3");
    env.set("TAVO_FPS_AFTER_S", "0.05");
    // The third call reaches the count, the fifth (64 ms after the first)
    // the time.
    for (int f = 0; f < 6; f++) {
        frame(16 * k_ms);
        EXPECT_EQ(get<uint32_t>(k_interval_word), f >= 4 ? 1u : 2u) << f;
    }
}

}  // namespace
