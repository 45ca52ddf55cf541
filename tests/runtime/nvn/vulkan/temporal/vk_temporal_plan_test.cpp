// The temporal path's decisions without a GPU: the jitter sequence after a
// reset, the phase count, the LOD bias, the decision per upscaler id (with
// the bridges' answers put in by the test), the reprojection against
// numpy's inverse, the history step (key changes, camera cuts, a singular
// camera), the frame checks, the motion-vector picture and the list of
// presents of TAVO_TMP_MV_SHOT.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/core/settings.h"
#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/temporal/vk_temporal_internal.h"
#include "runtime/nvn/vulkan/temporal/vk_temporal_plan.h"
#include "tests/support/test_util.h"

namespace {

// Answers of the bridges the decision asks, and how often each was asked
// (atomics: the concurrency case asks from several threads).
struct fake_bridges {
    // The answers the fake bridges give, where nonzero means the library is there, and how often
    // each was asked; set() writes all of them together.
    static std::atomic<int> fsr4, ffx, dlss;
    static std::atomic<int> fsr4_calls, ffx_calls, dlss_calls;
    // Each ask counts its call before it answers (the comma keeps both in one return), so tests
    // can check how often the decision asked a bridge.
    static bool ask_fsr4() { return fsr4_calls++, fsr4.load() != 0; }
    static bool ask_ffx() { return ffx_calls++, ffx.load() != 0; }
    static bool ask_dlss() { return dlss_calls++, dlss.load(); }
    static void set(int f4, int f3, int dl)
    {
        fsr4 = f4, ffx = f3, dlss = dl;
        // The counts go back to zero, so each test or row sees only its own calls.
        fsr4_calls = ffx_calls = dlss_calls = 0;
    }
};
std::atomic<int> fake_bridges::fsr4, fake_bridges::ffx, fake_bridges::dlss;
std::atomic<int> fake_bridges::fsr4_calls, fake_bridges::ffx_calls, fake_bridges::dlss_calls;
// The table handed to tmp_bridges_set, in the order fsr4, ffx, dlss.
const tmp_bridges kFake = {fake_bridges::ask_fsr4, fake_bridges::ask_ffx, fake_bridges::ask_dlss};

class Temporal : public testing::Test {
protected:
    // Saves what the tests overwrite and pins a 1.3 device, since the decision keeps temporal off
    // on 1.2. It installs the fakes with every library absent and clears the temporal state, so no
    // cached decision or jitter index carries over from an earlier test.
    void SetUp() override
    {
        saved_ = g_settings;
        saved_api_ = g_vk.api;
        g_vk.api = VK_API_VERSION_1_3;
        tmp_bridges_set(&kFake);
        fake_bridges::set(0, 0, 0);
        tmp_state_reset();
    }
    void TearDown() override
    {
        // Every switch a test may have set is removed and the switches are read again with
        // tmp_switches_reload, so none of them reaches the next test. The fakes are taken out
        // before the state is cleared.
        for (const char *v : kEnv) unsetenv(v);
        tmp_switches_reload();
        tmp_bridges_set(nullptr);
        tmp_state_reset();
        g_settings = saved_;
        g_vk.api = saved_api_;
    }
    // The switches TearDown removes; TAVO_TMP_DETERMINISTIC is unset by its own test.
    static constexpr const char *kEnv[] = {"TAVO_TMP_OFF", "TAVO_TMP_LOD_BIAS", "TAVO_TMP_NOJITTER",
                                           "TAVO_TMP_JIT_FORCE", "TAVO_TMP_OLD_RESET", "TAVO_TMP_LOG"};

private:
    settings_block saved_{};
    uint32_t saved_api_ = 0;
};

TEST_F(Temporal, JitterRunsTheHaltonSequenceFromIndexOneAfterAReset)
{
    g_settings.upscaler = SETTINGS_UPSCALER_FSR4_LITE;
    float j[2];
    tmp_jitter(j);
    tmp_jitter(j);
    // After the reset the Halton index starts again at 1: base 2 gives 1/2 and base 3 gives 1/3,
    // each minus 0.5, so the pair is 0 and -0.1667.
    tmp_reset_history();
    tmp_jitter(j);
    EXPECT_FLOAT_EQ(j[0], 0.0f);
    EXPECT_NEAR(j[1], -0.1667f, 1e-4);
    // Index 2 and 3: (1/4, 2/3) and (3/4, 1/9), each minus 0.5.
    tmp_jitter(j);
    EXPECT_FLOAT_EQ(j[0], -0.25f);
    EXPECT_NEAR(j[1], 2.0f / 3.0f - 0.5f, 1e-6);
    tmp_jitter(j);
    EXPECT_FLOAT_EQ(j[0], 0.25f);
    EXPECT_NEAR(j[1], 1.0f / 9.0f - 0.5f, 1e-6);
    // After the phase count the sequence starts again at index 1.
    tmp_set_phase_count(3);
    tmp_jitter(j);
    EXPECT_FLOAT_EQ(j[0], 0.0f);
    EXPECT_NEAR(j[1], -0.1667f, 1e-4);
}

TEST_F(Temporal, JitterIsZeroForASpatialUpscalerOrWhenSwitchedOff)
{
    struct row {
        uint32_t upscaler;
        const char *nojitter, *force;
        bool on;
    } rows[] = {
        {SETTINGS_UPSCALER_FSR1, nullptr, nullptr, false},
        {SETTINGS_UPSCALER_FSR3, "1", nullptr, false},
        {SETTINGS_UPSCALER_FSR3, "0", nullptr, true},  // a number: 0 is off
        {SETTINGS_UPSCALER_BILINEAR, nullptr, "1", true},
    };
    // Each row starts from a cleared state, so neither the jitter index nor the decision of the
    // row before plays a part.
    for (const row &r : rows) {
        SCOPED_TRACE(r.upscaler);
        tmp_state_reset();
        g_settings.upscaler = r.upscaler;
        // An unset variable is removed rather than left over from the row before.
        if (r.nojitter) setenv("TAVO_TMP_NOJITTER", r.nojitter, 1);
        else unsetenv("TAVO_TMP_NOJITTER");
        if (r.force) setenv("TAVO_TMP_JIT_FORCE", r.force, 1);
        else unsetenv("TAVO_TMP_JIT_FORCE");
        // Starting from 9 shows that the call writes zeros when jitter is off, rather than leaving
        // the array as it was.
        float j[2] = {9, 9};
        tmp_jitter(j);
        EXPECT_EQ(tmp_jitter_active() != 0, r.on);
        EXPECT_EQ(j[0] != 0.0f || j[1] != 0.0f, r.on);
    }
}

TEST_F(Temporal, PhaseCountFollowsTheUpscaleFactor)
{
    struct row {
        uint32_t rw, rh, ow, oh, phases;
    } rows[] = {
        {1280, 720, 1920, 1080, 18},
        {1920, 1080, 1920, 1080, 8},
        {640, 360, 1280, 720, 32},
        {1281, 721, 1280, 720, 8},
        {1, 1, 16384, 16384, 2147483648u},  // 2^31: past signed 32 bits
        {0, 720, 1920, 1080, 8},
    };
    // The rows fit eight times the ratio of output pixels to render pixels. 1920x1080 over
    // 1280x720 is 2.25, times 8 is 18. 640x360 into 1280x720 is 4, so 32. One pixel into
    // 16384x16384 is 8 x 2^28 = 2^31. A render size at or above the output, or a zero one, gives
    // 8.
    for (const row &r : rows)
        EXPECT_EQ(tmp_phase_count(r.rw, r.rh, r.ow, r.oh), r.phases) << r.rw << "x" << r.rh;
}

TEST_F(Temporal, LodBiasByQualityAndItsSwitch)
{
    // The values are log2 of 1/1.5, 1/1.7, 1/2 and 1/3. Quality 0 has no bias, and with a first
    // argument of 0 every quality gets 0.
    const float automatic[5] = {0.0f, -0.585f, -0.766f, -1.0f, -1.585f};
    for (uint32_t q = 0; q < 5; q++) {
        EXPECT_FLOAT_EQ(tmp_auto_lod_bias(1, q), automatic[q]);
        EXPECT_FLOAT_EQ(tmp_auto_lod_bias(0, q), 0.0f);
    }
    g_settings.upscaler = SETTINGS_UPSCALER_FSR3;
    g_settings.upscale_quality = 3;
    // Only the FFX bridge answers, so FSR3 is on, and quality 3 gives the automatic -1.
    fake_bridges::set(0, 1, 0);
    EXPECT_FLOAT_EQ(tmp_lod_bias(), -1.0f);
    // Each new value of the switch is read only after a state reset.
    tmp_state_reset();
    setenv("TAVO_TMP_LOD_BIAS", "0", 1);
    EXPECT_FLOAT_EQ(tmp_lod_bias(), 0.0f);
    tmp_state_reset();
    setenv("TAVO_TMP_LOD_BIAS", "-0.25", 1);
    EXPECT_FLOAT_EQ(tmp_lod_bias(), -0.25f);
    tmp_state_reset();
    setenv("TAVO_TMP_LOD_BIAS", "", 1);  // empty: automatic
    EXPECT_FLOAT_EQ(tmp_lod_bias(), -1.0f);
}

// What the sampler gets is finite and within the device's limit on the bias:
// a value past it is held at it, one that is no finite number leaves the
// automatic bias with one line.
TEST_F(Temporal, LodBiasSwitchIsFiniteAndWithinTheDevicesLimit)
{
    // The device limit is pinned at 15 so the clamp rows have fixed answers, and it is put back at
    // the end.
    const float saved_limit = g_vk.props.limits.maxSamplerLodBias;
    g_vk.props.limits.maxSamplerLodBias = 15.0f;
    g_settings.upscaler = SETTINGS_UPSCALER_FSR3;
    g_settings.upscale_quality = 3;
    fake_bridges::set(0, 1, 0);
    const struct {
        const char *value;
        float bias;
        bool line;
    } cases[] = {
        {"-0.5", -0.5f, false}, {"-99", -15.0f, false}, {"1e40", 15.0f, false}, {"-1e300", -15.0f, false},
        {"100000000", 15.0f, false}, {"nan", -1.0f, true}, {"inf", -1.0f, true}, {"-infinity", -1.0f, true},
    };
    // Numbers out of range are held at plus or minus 15 with no line, even 1e40 and -1e300, which
    // lie past float range. Only nan and the infinities fall back to the automatic -1, and they
    // print one line that names the value.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        tmp_state_reset();
        setenv("TAVO_TMP_LOD_BIAS", c.value, 1);
        testing::internal::CaptureStderr();
        const float bias = tmp_lod_bias();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(std::isfinite(bias));
        EXPECT_FLOAT_EQ(bias, c.bias);
        EXPECT_EQ(err, c.line ? "[tmp] TAVO_TMP_LOD_BIAS " + std::string(c.value) +
                                    " is not a finite number: automatic bias\n"
                              : std::string());
    }
    g_vk.props.limits.maxSamplerLodBias = saved_limit;
}

TEST_F(Temporal, DecisionPerUpscalerId)
{
    struct row {
        uint32_t id;
        int fsr4, ffx, dlss;
        bool on;
    } rows[] = {
        {SETTINGS_UPSCALER_BILINEAR, 1, 1, 1, false}, {SETTINGS_UPSCALER_FSR1, 1, 1, 1, false},
        {SETTINGS_UPSCALER_FSR3, 0, 1, 0, true},      {SETTINGS_UPSCALER_FSR3, 0, 0, 0, false},
        {SETTINGS_UPSCALER_DLSS, 0, 0, 1, true},      {SETTINGS_UPSCALER_DLSS, 0, 1, 0, true},
        {SETTINGS_UPSCALER_DLSS, 0, 0, 0, false},     {SETTINGS_UPSCALER_FSR4_LITE, 1, 0, 0, true},
        {SETTINGS_UPSCALER_FSR4_LITE, 0, 1, 1, false},
    };
    // DLSS falls back to the FFX library when DLSS is absent, FSR4 Lite needs only the fsr4
    // bridge, and the spatial ids stay off whatever the bridges say.
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << "id " << r.id << " fsr4 " << r.fsr4 << " ffx " << r.ffx);
        tmp_state_reset();
        fake_bridges::set(r.fsr4, r.ffx, r.dlss);
        g_settings.upscaler = r.id;
        EXPECT_EQ(tmp_enabled() != 0, r.on);
        // The API version takes effect without a state reset, so it is checked on every call.
        // TAVO_TMP_OFF is only seen after the reset.
        g_vk.api = VK_API_VERSION_1_2;
        EXPECT_EQ(tmp_enabled(), 0) << "a 1.2 device runs no temporal upscaler";
        g_vk.api = VK_API_VERSION_1_3;
        setenv("TAVO_TMP_OFF", "1", 1);
        tmp_state_reset();
        EXPECT_EQ(tmp_enabled(), 0) << "TAVO_TMP_OFF";
        unsetenv("TAVO_TMP_OFF");
    }
}

TEST_F(Temporal, DecisionIsCachedPerIdAndFsr4IsAskedEachTime)
{
    // Both FSR libraries are present. The FSR3 answer is taken once and kept, while FSR4's is
    // asked on every call, so its loss shows at once.
    fake_bridges::set(1, 1, 0);
    g_settings.upscaler = SETTINGS_UPSCALER_FSR3;
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; i++) EXPECT_TRUE(tmp_enabled());
    EXPECT_EQ(fake_bridges::ffx_calls.load(), 1);
    fake_bridges::ffx = 0;  // the library going away is not asked again
    EXPECT_TRUE(tmp_enabled());

    g_settings.upscaler = SETTINGS_UPSCALER_FSR4_LITE;
    for (int i = 0; i < 3; i++) EXPECT_TRUE(tmp_enabled());
    EXPECT_EQ(fake_bridges::fsr4_calls.load(), 3);
    fake_bridges::fsr4 = 0;
    EXPECT_FALSE(tmp_enabled());

    // DLSS missing, FSR 3.1 present: one line, then FSR 3.1 (the decision
    // for id 4 made again after the menu switched ids).
    fake_bridges::set(0, 1, 0);
    g_settings.upscaler = SETTINGS_UPSCALER_DLSS;
    EXPECT_TRUE(tmp_enabled());
    EXPECT_TRUE(tmp_enabled());
    const std::string err = testing::internal::GetCapturedStderr();
    // The fallback line appears once, although tmp_enabled ran twice.
    EXPECT_EQ(tavo_test::lines_with(err, "[tmp] DLSS unavailable").size(), 1u) << err;
}

// Sampler creation (the LOD bias) and the file system's settings patch (the
// jitter question) ask from their own threads while the presenting thread
// decides: one decision, the same answers, no data race.
TEST_F(Temporal, ConcurrentCallersShareOneDecision)
{
    // DLSS is chosen but only FFX is present, so every caller must see the fallback: enabled, the
    // quality-2 bias of -0.766, and jitter active.
    fake_bridges::set(0, 1, 0);
    g_settings.upscaler = SETTINGS_UPSCALER_DLSS;
    g_settings.upscale_quality = 2;
    testing::internal::CaptureStderr();
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    // Even threads ask for the decision and odd ones for the bias; all of them ask for the jitter,
    // and any wrong answer is counted.
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&wrong, t] {
            for (int i = 0; i < 200; i++) {
                if (t % 2 == 0 && !tmp_enabled()) wrong++;
                if (t % 2 == 1 && tmp_lod_bias() != -0.766f) wrong++;
                if (!tmp_jitter_active()) wrong++;
            }
        });
    for (std::thread &th : threads) th.join();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(wrong.load(), 0);
    // One FFX ask and one fallback line across all four threads show that they shared a single
    // decision.
    EXPECT_EQ(fake_bridges::ffx_calls.load(), 1) << "decided once";
    EXPECT_EQ(tavo_test::lines_with(err, "[tmp] DLSS unavailable").size(), 1u);
}

TEST_F(Temporal, DeterministicModeNeedsItsSwitch)
{
    // The parent reruns this one test in a child process that starts with TAVO_DETERMINISTIC set.
    // The PASSED check makes sure the filter matched and the child really ran the test.
    if (!std::getenv("TEMPORAL_DET_CHILD")) {
        tavo_test::RunOptions o;
        o.set_env["TAVO_DETERMINISTIC"] = "1";
        o.set_env["TEMPORAL_DET_CHILD"] = "1";
        const tavo_test::RunResult r =
            tavo_test::run({"/proc/self/exe", "--gtest_filter=Temporal.DeterministicModeNeedsItsSwitch"}, o);
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
        return;
    }
    // In the child, with every bridge present, deterministic mode keeps temporal off until
    // TAVO_TMP_DETERMINISTIC is set and the state is reset.
    fake_bridges::set(1, 1, 1);
    g_settings.upscaler = SETTINGS_UPSCALER_FSR4_LITE;
    EXPECT_FALSE(tmp_enabled());
    setenv("TAVO_TMP_DETERMINISTIC", "1", 1);
    tmp_state_reset();
    EXPECT_TRUE(tmp_enabled());
    unsetenv("TAVO_TMP_DETERMINISTIC");
}

// ---- the reprojection ----

std::vector<std::string> python(const char *mode, const std::string &input)
{
    // Runs the numpy reference script in the given mode with the input on stdin, and returns its
    // output line by line; a non-zero exit fails the test.
    tavo_test::RunOptions opt;
    opt.stdin_data = input;
    const std::string script = tavo_test::source_dir() + "/tests/runtime/nvn/vulkan/temporal/temporal_ref.py";
    const tavo_test::RunResult r = tavo_test::run({"/usr/bin/python3", script, mode}, opt);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> lines;
    std::istringstream out(r.out);
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    return lines;
}

TEST_F(Temporal, ReprojectionMatchesNumpyOnRandomMatrices)
{
    // The fixed seed gives the same hundred matrix pairs on every run.
    std::mt19937 rng(41);
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    std::vector<std::vector<float>> pairs(100, std::vector<float>(32));
    std::ostringstream in;
    // Nine significant digits print each float exactly, so the script reads the same values the C
    // code is given.
    in.precision(9);
    for (auto &p : pairs) {
        for (float &v : p) v = u(rng);
        for (float v : p) in << v << ' ';
        in << '\n';
    }
    const std::vector<std::string> ref = python("reprojection", in.str());
    ASSERT_EQ(ref.size(), pairs.size());
    for (size_t i = 0; i < pairs.size(); i++) {
        double m[16];
        // The first 16 floats are the previous matrix and the next 16 the current one, the same
        // order as on each input line.
        const int valid = tmp_reprojection(pairs[i].data(), pairs[i].data() + 16, m);
        if (ref[i] == "singular") {
            EXPECT_FALSE(valid);
            continue;
        }
        ASSERT_TRUE(valid) << i;
        std::istringstream line(ref[i]);
        for (int k = 0; k < 16; k++) {
            double want;
            line >> want;
            // The tolerance is 1e-9 relative, with a floor of 1e-9 absolute for elements near
            // zero.
            EXPECT_NEAR(m[k], want, 1e-9 * std::fmax(1.0, std::fabs(want))) << "pair " << i << " element " << k;
        }
    }
}

TEST_F(Temporal, SingularOrNonFiniteMatricesGiveNoReprojection)
{
    // Both matrices start as identities, so zeroing c[10] leaves row 2 of the current matrix
    // empty.
    float prev[16] = {}, c[16] = {};
    for (int i = 0; i < 4; i++) prev[i * 5] = c[i * 5] = 1.0f;
    c[10] = 0.0f;  // row 2 empty
    double m[16];
    // M is filled with 7 first, to show that a failed call writes zeros over it.
    std::fill(m, m + 16, 7.0);
    EXPECT_FALSE(tmp_reprojection(prev, c, m));
    for (double v : m) EXPECT_EQ(v, 0.0);
    c[10] = 1e-13f;  // below the pivot threshold
    EXPECT_FALSE(tmp_reprojection(prev, c, m));
    c[10] = NAN;
    EXPECT_FALSE(tmp_reprojection(prev, c, m));
    c[10] = 1.0f;
    // 3e38 divided by 1e-10 is about 3e48, which is beyond float range; the result is refused and
    // M is zeroed.
    prev[0] = 3e38f;
    c[0] = 1e-10f;  // invertible, but M overflows
    EXPECT_FALSE(tmp_reprojection(prev, c, m));
    for (double v : m) EXPECT_EQ(v, 0.0);
}

TEST_F(Temporal, BottomUpPicturesTakeMThroughTheRowFlip)
{
    double m[16], out[16];
    // M holds 1 to 16 row by row, and with flip 0 it comes back unchanged.
    for (int i = 0; i < 16; i++) m[i] = i + 1;
    tmp_rows_matrix(m, 0, out);
    for (int i = 0; i < 16; i++) EXPECT_EQ(out[i], m[i]);
    tmp_rows_matrix(m, 1, out);
    // F M F: row 1 and column 1 change sign, their crossing keeps it.
    const double want[16] = {1, -2, 3, 4, -5, 6, -7, -8, 9, -10, 11, 12, 13, -14, 15, 16};
    for (int i = 0; i < 16; i++) EXPECT_EQ(out[i], want[i]) << i;
}

// ---- the history step ----

// A camera looking down -z from (x, 0, z), turned by `yaw` about y, with a
// plain perspective projection (singular when asked).
tmp_camera camera(double x, double z, double yaw, bool singular = false)
{
    // The view matrix is [R | -R pos] in row-major order; its row 3 stays zero from c{}.
    tmp_camera c{};
    const double cy = std::cos(yaw), sy = std::sin(yaw);
    const double R[3][3] = {{cy, 0, -sy}, {0, 1, 0}, {sy, 0, cy}};
    const double pos[3] = {x, 0, z};
    for (int r = 0; r < 3; r++) {
        double t = 0;
        for (int k = 0; k < 3; k++) {
            c.view[r * 4 + k] = (float)R[r][k];
            t -= R[r][k] * pos[k];
        }
        c.view[r * 4 + 3] = (float)t;
    }
    // With singular set, P's depth row is zeroed, so neither P nor viewproj can be inverted.
    const float P[16] = {1.2f, 0, 0, 0, 0, 2.0f, 0, 0, 0, 0, singular ? 0.0f : -1.001f, singular ? 0.0f : -0.2f,
                         0, 0, -1, 0};
    std::memcpy(c.proj, P, sizeof P);
    // viewproj is P times view, computed in double. View's last row is taken as (0, 0, 0, 1),
    // which is why P's fourth column is added on its own.
    for (int r = 0; r < 4; r++)
        for (int col = 0; col < 4; col++) {
            double s = 0;
            for (int k = 0; k < 3; k++) s += (double)P[r * 4 + k] * c.view[k * 4 + col];
            if (col == 3) s += P[r * 4 + 3];
            c.viewproj[r * 4 + col] = (float)s;
        }
    c.valid = 1;
    return c;
}

struct history_run {
    tmp_frame f{};
    std::string log;
};

history_run step(const tmp_camera &c, tmp_history_key key = {640, 360, 1280, 720, 5, 1})
{
    // Stderr is captured around the decision so tests can check its log line.
    history_run r;
    testing::internal::CaptureStderr();
    tmp_history_decide(&c, &key, &r.f);
    r.log = testing::internal::GetCapturedStderr();
    return r;
}

// What the history step of the frame after `first` decides.
history_run after(const tmp_camera &first, const tmp_camera &second)
{
    // Clears the state, lets the first camera take its step and be remembered as the previous one,
    // then decides for the second camera.
    tmp_state_reset();
    step(first);
    tmp_history_remember(&first);
    return step(second);
}

TEST_F(Temporal, HistoryResetsOnKeyChangesRequestsAndCameraCuts)
{
    // Logging must be switched on and reloaded for the reset line to appear.
    setenv("TAVO_TMP_LOG", "1", 1);
    tmp_switches_reload();
    struct row {
        const char *name;
        tmp_camera second;
        bool reset, m_valid;
        bool log;
    } rows[] = {
        {"still", camera(0, 5, 0), false, true, false},
        {"slid 2 units", camera(2, 5, 0), false, true, false},
        {"moved 8", camera(8, 5, 0), false, true, false},
        {"moved 8.5", camera(8.5, 5, 0), true, true, true},
        {"turned a little", camera(0, 5, 0.3), false, true, false},
        {"turned past 1.5", camera(0, 5, 0.9), true, true, true},
        {"singular", camera(0, 5, 0, true), false, false, false},
    };
    // The rows bracket the cut thresholds: a move of 8 keeps history and 8.5 resets it, a yaw of
    // 0.3 keeps it and 0.9 resets it. A singular second camera keeps history but gives no M.
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const history_run h = after(camera(0, 5, 0), r.second);
        EXPECT_EQ(h.f.reset != 0, r.reset);
        EXPECT_EQ(h.f.m_valid != 0, r.m_valid);
        if (!r.m_valid)
            for (double v : h.f.m) EXPECT_EQ(v, 0.0);
        EXPECT_EQ(h.log.find("[tmp] history reset: rotation ") != std::string::npos, r.log) << h.log;
    }
    // The same camera: M is the identity.
    const history_run same = after(camera(1, 5, 0.2), camera(1, 5, 0.2));
    // i % 5 == 0 picks the diagonal of the row-major 4x4.
    for (int i = 0; i < 16; i++) EXPECT_NEAR(same.f.m[i], i % 5 == 0 ? 1.0 : 0.0, 1e-5) << i;
    // A slide of 9 with no turn logs rotation 0.00 and the distance to one decimal.
    EXPECT_EQ(after(camera(0, 5, 0), camera(9, 5, 0)).log, "[tmp] history reset: rotation 0.00, camera moved 9.0\n");

    // A changed key or a requested reset resets even a still camera.
    const tmp_camera still = camera(0, 5, 0);
    // A changed key resets once, the same key on the next frame does not, and a requested reset
    // resets even when key and camera are unchanged.
    tmp_state_reset();
    step(still);
    tmp_history_remember(&still);
    EXPECT_TRUE(step(camera(0, 5, 0), {640, 360, 1920, 1080, 5, 1}).f.reset);
    tmp_history_remember(&still);
    EXPECT_FALSE(step(camera(0, 5, 0), {640, 360, 1920, 1080, 5, 1}).f.reset);
    tmp_history_remember(&still);
    tmp_reset_history();
    EXPECT_TRUE(step(camera(0, 5, 0), {640, 360, 1920, 1080, 5, 1}).f.reset);
}

TEST_F(Temporal, OlderResetRuleSumsTheViewMatrix)
{
    // With no turn, a slide along x changes only view[3], by the slide. The old sum of view
    // differences is therefore 1 for one unit and 2 for two, and the threshold lies between them.
    setenv("TAVO_TMP_OLD_RESET", "1", 1);
    tmp_switches_reload();
    // A slide of 1 unit changes one translation float by 1: kept. 2 units: reset.
    EXPECT_FALSE(after(camera(0, 5, 0), camera(1, 5, 0)).f.reset);
    EXPECT_TRUE(after(camera(0, 5, 0), camera(2, 5, 0)).f.reset);
}

TEST_F(Temporal, NonFiniteCameraCutsWithoutNan)
{
    tmp_camera bad = camera(0, 5, 0);
    // NaN in the translation reaches both view and viewproj; the step must reset and leave M free
    // of NaN.
    bad.view[3] = NAN;
    bad.viewproj[3] = NAN;
    const history_run h = after(camera(0, 5, 0), bad);
    EXPECT_TRUE(h.f.reset);
    EXPECT_FALSE(h.f.m_valid);
    for (double v : h.f.m) EXPECT_FALSE(std::isnan(v));
}

// ---- checks, picture, list ----

TEST_F(Temporal, FrameChecks)
{
    struct row {
        const char *name;
        tmp_frame_in in;
        bool ok;
    } rows[] = {
        {"good", {1, 1, 1, 640, 360, 1280, 720}, true},
        {"no camera", {0, 1, 1, 640, 360, 1280, 720}, false},
        {"no depth", {1, 0, 1, 640, 360, 1280, 720}, false},
        {"no colour", {1, 1, 0, 640, 360, 1280, 720}, false},
        {"zero render", {1, 1, 1, 0, 360, 1280, 720}, false},
        {"zero output", {1, 1, 1, 640, 360, 1280, 0}, false},
        {"render one above", {1, 1, 1, 1281, 721, 1280, 720}, true},
        {"render two above", {1, 1, 1, 1282, 720, 1280, 720}, false},
        {"output 16384", {1, 1, 1, 8192, 8192, 16384, 16384}, true},
        {"output 16385", {1, 1, 1, 8192, 8192, 16385, 16384}, false},
    };
    // A render size may exceed the output by one pixel on each axis but not by two, and the output
    // may be at most 16384 wide.
    for (const row &r : rows) EXPECT_EQ(tmp_frame_ok(&r.in) != 0, r.ok) << r.name;
}

TEST_F(Temporal, MotionPictureAndShotList)
{
    uint8_t px[4];
    tmp_mv_pixel(0.01f, -0.002f, px);
    EXPECT_EQ(px[0], 153);  // 0.01 x 60 x 255
    EXPECT_EQ(px[1], 31);  // 30.6
    EXPECT_EQ(px[2], 160);
    EXPECT_EQ(px[3], 255);
    // A motion of -1 clamps the first channel to 255, and a NaN component reads 0.
    tmp_mv_pixel(-1.0f, NAN, px);
    EXPECT_EQ(px[0], 255);
    EXPECT_EQ(px[1], 0);
    EXPECT_EQ(px[2], 80);

    // Numbers in the list are split by any non-digit and match only whole: 5 is not in 15, and a
    // number too long for its type matches nothing.
    EXPECT_TRUE(tmp_list_has("5", 5));
    EXPECT_TRUE(tmp_list_has("3,x5;77", 77));
    EXPECT_FALSE(tmp_list_has("15", 5));
    EXPECT_FALSE(tmp_list_has("abc", 0));
    EXPECT_FALSE(tmp_list_has("99999999999999999999999", 5));
    std::string many;
    // The list holds ten thousand multiples of 3; the last is 29997, so 29998 is absent.
    for (int i = 0; i < 10000; i++) many += std::to_string(i * 3) + " ";
    EXPECT_TRUE(tmp_list_has(many.c_str(), 29997));
    EXPECT_FALSE(tmp_list_has(many.c_str(), 29998));
}

}  // namespace
