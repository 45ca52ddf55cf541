// The sampling profiler on threads of this process: a spinning thread and
// its function top the profile, a thread that never runs is absent, the
// rate's floor, the window rules, and the hitch hand-over.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <pthread.h>
#include <regex>
#include <string>
#include <thread>

#include "runtime/core/diag/diag_sampler.h"
#include "runtime/core/diag/diag_sampler_internal.h"
#include "runtime/core/plat/plat.h"
#include "tests/support/test_util.h"

namespace {

std::atomic<int> g_stop{0};

extern "C" __attribute__((noinline)) void sampler_test_spin(void)
{
    volatile uint64_t x = 1;
    while (!g_stop.load(std::memory_order_relaxed)) x = x * 6364136223846793005ull + 1;
}

const char *const k_vars[] = {"TAVO_SAMPLE", "TAVO_HITCH_SAMPLE", "TAVO_SAMPLE_HZ", "TAVO_SAMPLE_CALLERS",
                              "TAVO_SAMPLE_OUT"};

// A spinning thread and a thread that waits the whole time.
class Sampler : public testing::Test {
protected:
    void SetUp() override
    {
        for (const char *v : k_vars) unsetenv(v);
        diag_sampler_reset();
        g_stop = 0;
        std::atomic<int> named{0};
        spinner = std::thread([&named] {
            pthread_setname_np(pthread_self(), "spinner");
            named++;
            sampler_test_spin();
        });
        idler = std::thread([this, &named] {
            pthread_setname_np(pthread_self(), "idler");
            std::unique_lock<std::mutex> lock(mu);
            named++;
            cv.wait(lock, [] { return g_stop.load() != 0; });
        });
        // The sampler reads the names when it starts.
        ASSERT_TRUE(eventually([&named] { return named.load() == 2; }));
    }
    void TearDown() override
    {
        {
            std::lock_guard<std::mutex> lock(mu);
            g_stop = 1;
        }
        cv.notify_all();
        spinner.join();
        idler.join();
        diag_sampler_reset();
        for (const char *v : k_vars) unsetenv(v);
    }
    // Polls without spinning: this thread must stay far less busy than the
    // spinner.
    template <typename F>
    static bool eventually(F pred)
    {
        const uint64_t end = plat_now_ns() + 30000000000ull;
        while (!pred()) {
            if (plat_now_ns() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    // A profile of frames 2..4 that lasts `ticks` ticks; the report file.
    std::string profile(uint64_t ticks, std::string *err)
    {
        setenv("TAVO_SAMPLE", "2:4", 1);
        setenv("TAVO_SAMPLE_OUT", dir.file("samples.txt").c_str(), 1);
        testing::internal::CaptureStderr();
        diag_sampler_frame(1);
        const uint64_t cpu0 = spinner_cpu_ns(), wall0 = plat_now_ns();
        diag_sampler_frame(2);
        EXPECT_TRUE(eventually([&] { return diag_sampler_ticks() >= ticks; }));
        diag_sampler_frame(3);
        diag_sampler_frame(4);
        spinner_cores = (double)(spinner_cpu_ns() - cpu0) / (double)(plat_now_ns() - wall0);
        EXPECT_TRUE(eventually([] { return diag_sampler_done(); }));
        *err = testing::internal::GetCapturedStderr();
        return tavo_test::read_file(dir.file("samples.txt"));
    }
    uint64_t spinner_cpu_ns()
    {
        clockid_t clock;
        struct timespec ts {};
        if (pthread_getcpuclockid(spinner.native_handle(), &clock) == 0) clock_gettime(clock, &ts);
        return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
    }
    tavo_test::TempDir dir;
    double spinner_cores = 0;  // what the spinner really used of the window
    std::thread spinner, idler;
    std::mutex mu;
    std::condition_variable cv;
};

// The lines of a report section, up to the next blank line.
std::vector<std::string> section(const std::string &text, const std::string &title)
{
    std::vector<std::string> out;
    size_t at = text.find(title + "\n");
    if (at == std::string::npos) return out;
    at += title.size() + 1;
    while (at < text.size() && text[at] != '\n') {
        const size_t eol = text.find('\n', at);
        out.push_back(text.substr(at, eol - at));
        at = eol + 1;
    }
    return out;
}

TEST_F(Sampler, TheSpinningThreadAndItsFunctionTopTheProfile)
{
    // A library's worker that blocks every signal and works a little every
    // millisecond: each tick asks it and waits in vain for its answer.
    std::atomic<bool> done{false};
    std::thread masked([&done] {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        while (!done) {
            const uint64_t until = plat_now_ns() + 100000;
            while (plat_now_ns() < until) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::string err;
    const std::string report = profile(100, &err);
    done = true;
    masked.join();
    EXPECT_NE(err.find("[sample] sampling from frame 2\n"), std::string::npos) << err;
    EXPECT_TRUE(std::regex_search(err, std::regex(R"(\[sample\] profile of frames 2\.\.4 -> .*samples\.txt \(\d+ ticks, \d+\.\d\d cores busy\)\n)")))
        << err;
    EXPECT_TRUE(std::regex_search(report, std::regex(R"(^# TAVO sampling profile, frames 2\.\.4, \d+\.\d s, \d+ ticks \(\d+ Hz\), \d+\.\d\d cores busy on average\n)")))
        << report;
    const auto threads = section(report, "## per thread (share of all CPU cycles; cores = average busy cores)");
    ASSERT_FALSE(threads.empty()) << report;
    EXPECT_NE(threads[0].find(" spinner "), std::string::npos) << report;
    EXPECT_EQ(report.find("idler"), std::string::npos) << report;
    // The spinner is charged the time it ran, including the time it went on
    // running while the sampler waited for the other threads' answers.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(threads[0], m, std::regex(R"(([0-9.]+) cores +spinner )"))) << threads[0];
    EXPECT_GT(std::stod(m[1]), 0.7 * spinner_cores) << "it ran " << spinner_cores << " cores\n" << report;
    const auto functions = section(report, "## top functions (all threads)");
    ASSERT_FALSE(functions.empty()) << report;
    EXPECT_NE(functions[0].find("sampler_test_spin"), std::string::npos) << report;
    const auto per = section(report, "## top functions per busy thread");
    ASSERT_GE(per.size(), 2u) << report;
    EXPECT_EQ(per[0].rfind("### spinner (tid ", 0), 0u) << report;
    EXPECT_NE(per[1].find("sampler_test_spin"), std::string::npos) << report;
    const auto modules = section(report, "## per module");
    ASSERT_FALSE(modules.empty()) << report;
    EXPECT_NE(modules[0].find("[runtime]"), std::string::npos) << report;
    const auto hot = section(report, "## hottest instructions");
    ASSERT_FALSE(hot.empty()) << report;
    EXPECT_TRUE(std::regex_search(hot[0], std::regex(R"(^ *\d+\.\d\d %  exe\+[0-9a-f]+  sampler_test_spin  \(thread spinner\)$)")))
        << hot[0];
    EXPECT_EQ(report.find("## time spent in DLLs"), std::string::npos);
}

TEST_F(Sampler, ALowRateIsRaisedToTenTicksASecond)
{
    setenv("TAVO_SAMPLE_HZ", "5", 1);
    std::string err;
    const std::string report = profile(8, &err);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(report, m, std::regex(R"(, ([0-9.]+) s, (\d+) ticks \((\d+) Hz\))"))) << report;
    const double secs = std::stod(m[1]);
    const double hz = std::stod(m[3]);
    // Never faster than 10 a second; at 5 a second 8 ticks take 1.6 s at
    // least (a loaded machine only makes them later, so no lower bound).
    EXPECT_GE(std::stoi(m[2]), 8) << report;
    EXPECT_LE(hz, 11.0) << report;
    EXPECT_LT(secs, 1.6) << report;
}

TEST(SamplerRate, Values)
{
    const struct {
        const char *value;
        uint32_t hz;
    } cases[] = {{nullptr, 1000}, {"5", 10}, {"x", 10}, {"10", 10}, {"11", 11}, {"2000", 2000}, {"-4", 10}};
    for (const auto &c : cases) EXPECT_EQ(diag_sample_rate(c.value), c.hz) << (c.value ? c.value : "unset");
}

TEST(SamplerWindow, TheSameFirstAndLastFrameStartsNothing)
{
    for (const char *v : k_vars) unsetenv(v);
    diag_sampler_reset();
    setenv("TAVO_SAMPLE", "3:3", 1);
    testing::internal::CaptureStderr();
    for (uint64_t f = 1; f <= 5; f++) diag_sampler_frame(f);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(diag_sampler_done());
    EXPECT_EQ(diag_sampler_ticks(), 0u);
    unsetenv("TAVO_SAMPLE");
    diag_sampler_reset();
}

TEST(SamplerHitch, APendingHitchAndTheSixtyFirstAreDropped)
{
    diag_hitch_words w{};
    EXPECT_TRUE(diag_hitch_admit(&w, 1000000000ull, 40.0));
    EXPECT_EQ(w.start, 960000000ull);
    EXPECT_EQ(w.end, 1000000000ull);
    EXPECT_FALSE(diag_hitch_admit(&w, 1100000000ull, 50.0));  // the first is still pending
    EXPECT_EQ(w.end, 1000000000ull);
    for (int i = 1; i < 60; i++) {
        w.end = 0;  // the sampler reported it
        EXPECT_TRUE(diag_hitch_admit(&w, 2000000000ull + (uint64_t)i, 30.0)) << i;
    }
    w.end = 0;
    EXPECT_FALSE(diag_hitch_admit(&w, 3000000000ull, 30.0));
    EXPECT_EQ(w.count, 60);
    EXPECT_EQ(w.end, 0u);
}

TEST_F(Sampler, AHitchReportNamesTheBusiestThread)
{
    setenv("TAVO_HITCH_SAMPLE", "1", 1);
    testing::internal::CaptureStderr();
    diag_sampler_frame(1);
    diag_hitch_sample(50.0);  // before frame 300: not sampling yet
    EXPECT_EQ(diag_sampler_hitches(), 0);
    const uint64_t from = plat_now_ns();
    diag_sampler_frame(300);
    EXPECT_TRUE(eventually([] { return diag_sampler_ticks() >= 200; }));
    // A slow frame as long as the sampling so far.
    const double ms = (double)((plat_now_ns() - from) / 1000000 + 1);
    diag_hitch_sample(ms);
    EXPECT_EQ(diag_sampler_hitches(), 1);
    EXPECT_TRUE(eventually([] { return !diag_sampler_hitch_pending(); }));
    diag_sampler_stop();
    const std::string err = testing::internal::GetCapturedStderr();
    char head[128];
    std::snprintf(head, sizeof head, "[sample] sampling from frame 300\n[hitch-cpu] slow frame of %.1f ms, the busiest threads in it:\n", ms);
    EXPECT_NE(err.find(head), std::string::npos) << err;
    // The busiest thread first, its function first.
    EXPECT_TRUE(std::regex_search(err, std::regex(R"(busiest threads in it:\n\[hitch-cpu\]   spinner +\d+\.\d ms: sampler_test_spin \d+\.\d;)")))
        << err;
    EXPECT_EQ(err.find("idler"), std::string::npos) << err;
}

}  // namespace
