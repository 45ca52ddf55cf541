// CPU placement decisions, thread names and priorities, inspecting threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <dlfcn.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "runtime/core/plat/plat.h"
#include "runtime/core/plat/plat_thread.h"
#include "tests/support/test_util.h"

TEST(PlatCpu, SplitDecision)
{
    // The second field is the class, 1 for fast and 0 for slow. Fast ids come first, so the
    // expected fast-id list is 0 to nfast-1.
    auto make = [](int fast, int slow) {
        std::vector<plat_cpu_entry> v;
        for (int i = 0; i < fast; i++) v.push_back({(uint32_t)i, 1});
        for (int i = 0; i < slow; i++) v.push_back({(uint32_t)(fast + i), 0});
        return v;
    };
    struct Case {
        int fast, slow, decision, nfast;
    } cases[] = {
        {16, 0, PLAT_CPU_NOT_HYBRID, 0},  // one class only
        {7, 8, PLAT_CPU_HYBRID_TOO_FEW, 7},
        {8, 16, PLAT_CPU_SPLIT, 8},
        {12, 4, PLAT_CPU_SPLIT, 12},
    };
    for (const Case &c : cases) {
        auto v = make(c.fast, c.slow);
        uint32_t ids[64];
        // The outputs are preset to -1 so that outputs the call never wrote cannot match.
        int nfast = -1, cls = -1;
        EXPECT_EQ(plat_cpu_split_decide(v.data(), (int)v.size(), ids, &nfast, &cls), c.decision) << c.fast << "+" << c.slow;
        // For a non-hybrid answer the outputs are not checked.
        if (c.decision != PLAT_CPU_NOT_HYBRID) {
            EXPECT_EQ(nfast, c.nfast);
            EXPECT_EQ(cls, 1);
            for (int i = 0; i < nfast; i++) EXPECT_EQ(ids[i], (uint32_t)i);
        }
    }
    int nfast, cls;
    uint32_t ids[1];
    // An empty, null list is not hybrid.
    EXPECT_EQ(plat_cpu_split_decide(nullptr, 0, ids, &nfast, &cls), PLAT_CPU_NOT_HYBRID);
}

TEST(PlatCpu, LowSpecMask)
{
    struct Case {
        uint64_t process;
        int want;
        uint64_t mask;
        int taken;
    } cases[] = {
        {0xFF, 2, 0x5, 2},
        {0xFF, 8, 0x55, 4},        // only even indexes are taken
        {0xF0, 1, 0x10, 1},
        {0xAA, 3, 0x0, 0},         // no even CPU in the process mask
        {~0ull, 40, 0x5555555555555555ull, 32},  // indexes 0..62
    };
    for (const Case &c : cases) {
        // The mask is preset to 1 so the 0xAA case shows that it is cleared to 0 when nothing is
        // taken.
        uint64_t m = 1;
        EXPECT_EQ(plat_cpu_lowspec_mask(c.process, c.want, &m), c.taken);
        EXPECT_EQ(m, c.mask) << std::hex << c.process;
    }
    EXPECT_GE(plat_cpu_count(), 1);
}

TEST(PlatThread, NameKeepsTheFullTextAndSetsTheKernelName)
{
    std::thread t([] {
        plat_thread_name("guest t81 p44 f_7000123456");
        EXPECT_STREQ(plat_thread_full_name(), "guest t81 p44 f_7000123456");
        char path[64];
        // The gettid syscall gives this thread's id, so the file read is this thread's own kernel
        // name.
        snprintf(path, sizeof path, "/proc/self/task/%ld/comm", (long)syscall(SYS_gettid));
        std::string comm = tavo_test::read_file(path);
        // The kernel name holds 15 bytes: "guest t81 p44 f" is exactly 15, followed by the newline
        // that comm adds.
        EXPECT_EQ(comm, "guest t81 p44 f\n");
        // A multi-byte character is never cut in half.
        plat_thread_name("abcdefghijklmn\xc3\xa9xyz");
        comm = tavo_test::read_file(path);
        // "abcdefghijklmn" is 14 bytes. The two-byte é would end at byte 16, past the 15-byte
        // limit, so the cut falls before it.
        EXPECT_EQ(comm, "abcdefghijklmn\n");
    });
    t.join();
}

TEST(PlatThread, WorkerPriorityZeroLeavesPriorityAlone)
{
    std::thread t([] {
        // With a thread id, getpriority reads this thread's nice value alone on Linux.
        int before = getpriority(PRIO_PROCESS, (id_t)syscall(SYS_gettid));
        setenv("TOLVENAR_WORKER_PRIO", "0", 1);
        // When the variable is "0", the call reports 0 and changes nothing.
        EXPECT_EQ(plat_thread_background(), 0);
        EXPECT_EQ(getpriority(PRIO_PROCESS, (id_t)syscall(SYS_gettid)), before);
        unsetenv("TOLVENAR_WORKER_PRIO");
        EXPECT_EQ(plat_thread_background(), 1);
        // Below normal is nice +5 whatever the test run's own nice value is.
        EXPECT_EQ(getpriority(PRIO_PROCESS, (id_t)syscall(SYS_gettid)), 5) << "below normal";
    });
    t.join();
}

namespace {

// Takes away what lets this thread raise priorities: CAP_SYS_NICE from its
// effective set (capabilities are per thread) and the nice ceiling of
// RLIMIT_NICE, as an ordinary user has it.
bool drop_priority_rights()
{
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &hdr, data) != 0) return false;
    // Version 3 uses two 32-bit data words, so the capability number divided by 32 picks the word
    // and the remainder picks the bit.
    data[CAP_SYS_NICE / 32].effective &= ~(1u << (CAP_SYS_NICE % 32));
    if (syscall(SYS_capset, &hdr, data) != 0) return false;
    struct rlimit lim = {0, 0};
    return setrlimit(RLIMIT_NICE, &lim) == 0;
}

// In a child: three boosts refused; exits with the number of lines that say so.
void count_refusal_lines()
{
    FILE *log = tmpfile();
    // Exit code 100 marks a set-up failure, which the test's expected code 1 cannot match.
    if (!log || dup2(fileno(log), 2) < 0 || !drop_priority_rights()) _exit(100);
    // All three requests must be refused, so their sum is 0. Any grant exits with 101.
    int granted = plat_thread_realtime() + plat_thread_audio() + plat_thread_realtime();
    fflush(stderr);
    rewind(log);
    char line[512];
    int lines = 0;
    while (fgets(line, sizeof line, log))
        if (strstr(line, "[plat] thread priority boost not granted")) lines++;
    // The test expects code 1: three refusals, but exactly one logged line.
    _exit(granted ? 101 : lines);
}

}  // namespace

TEST(PlatThreadDeathTest, RefusedBoostIsLoggedOnce)
{
    // The threadsafe style re-runs the test binary for this case, so the child starts from a fresh
    // process rather than a fork of this one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(count_refusal_lines(), testing::ExitedWithCode(1), "");
}

// extern "C" and "used" keep an unmangled symbol that dladdr can match by name.
extern "C" __attribute__((noinline, used)) void tavo_test_spin_here(std::atomic<bool> *stop)
{
    while (!stop->load(std::memory_order_relaxed)) __asm__ volatile("pause");
}

extern "C" __attribute__((noinline, used)) void tavo_test_spin_outer(std::atomic<bool> *stop)
{
    tavo_test_spin_here(stop);
    // The asm after the call keeps a real call, so the outer frame is present in the walk.
    __asm__ volatile("");
}

TEST(PlatThread, InspectAnotherThread)
{
#ifdef TAVO_SANITIZE_TSAN
    GTEST_SKIP() << "ThreadSanitizer defers signal handlers to its own safe points";
#endif
    std::atomic<bool> stop{false};
    std::thread t([&] { tavo_test_spin_outer(&stop); });
    // The destructor stops and joins the spinner even when an ASSERT returns early. Destroying a
    // joinable std::thread would terminate the run.
    struct Joiner {
        std::atomic<bool> &stop;
        std::thread &t;
        ~Joiner()
        {
            stop = true;
            t.join();
        }
    } joiner{stop, t};
    // The 20 ms wait gives the thread time to reach the spin loop before it is sampled.
    usleep(20000);
    uint64_t pc = plat_thread_pc(t.native_handle());
    Dl_info info;
    ASSERT_NE(pc, 0u);
    ASSERT_TRUE(dladdr((void *)pc, &info));
    ASSERT_NE(info.dli_sname, nullptr);
    EXPECT_STREQ(info.dli_sname, "tavo_test_spin_here");

    uint64_t frames[16];
    int n = plat_thread_backtrace(t.native_handle(), frames, 16);
    ASSERT_GE(n, 2);
    ASSERT_TRUE(dladdr((void *)frames[0], &info));
    EXPECT_STREQ(info.dli_sname, "tavo_test_spin_here");
    bool outer = false;
    for (int i = 1; i < n; i++)
        if (dladdr((void *)frames[i], &info) && info.dli_sname && !strcmp(info.dli_sname, "tavo_test_spin_outer")) outer = true;
    EXPECT_TRUE(outer) << "the caller of the spinning function is in the walk";
    // A zero-capacity buffer yields zero frames.
    EXPECT_EQ(plat_thread_backtrace(t.native_handle(), frames, 0), 0);
    EXPECT_EQ(plat_thread_pc(pthread_self()), 0u) << "a thread never inspects itself";
}
