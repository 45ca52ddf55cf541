// The shader worker pool: the worker-count formula, thread names and
// priority, synchronous mode, main jobs before background jobs, jobs taken
// back by a waiting draw, and the counters under many jobs. The worker
// count and the synchronous switch are decided once per process, so each
// setting runs in a child of this binary.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/nvn/vulkan/exec/vk_exec.h"
#include "runtime/nvn/vulkan/pipelines/vk_workers.h"
#include "tests/support/test_util.h"

namespace {

TEST(ShaderWorkers, CountFollowsCpusAndMemory)
{
    struct tcase {
        const char *env;
        int cpus;
        int64_t ram_mb;
        int want;
    } cases[] = {
        {nullptr, 4, 16384, 2},  {nullptr, 24, 65536, 16}, {nullptr, 8, 16384, 4},  {nullptr, 6, 32768, 4},
        {nullptr, 8, 3000, 1},   {nullptr, 1, 4096, 1},    {nullptr, 2, 0, 1},      {nullptr, 12, -5, 2}, {nullptr, 3, 0, 1}, {nullptr, 4, -1, 2},
        {nullptr, 64, 1 << 20, 16}, {"0", 4, 16384, 2},    {"abc", 4, 16384, 2},    {"5x", 4, 16384, 2},
        {"", 4, 16384, 2},       {"40", 4, 16384, 16},     {"3", 64, 1 << 20, 3},   {"1", 4, 16384, 1},
        {"-2", 24, 65536, 16},
    };
    for (const tcase &c : cases)
        EXPECT_EQ(vk_shader_worker_count(c.env, c.cpus, c.ram_mb), c.want)
            << (c.env ? c.env : "(unset)") << " cpus " << c.cpus << " ram " << c.ram_mb;
}

std::string child_env() { return std::getenv("SHW_CHILD") ? std::getenv("SHW_CHILD") : ""; }

tavo_test::RunResult run_child(const std::string &test, const std::map<std::string, std::string> &env)
{
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    self[n > 0 ? n : 0] = '\0';
    tavo_test::RunOptions opt;
    opt.set_env = env;
    opt.set_env["SHW_CHILD"] = test;
    return tavo_test::run({self, "--gtest_filter=ShaderWorkerChild." + test}, opt);
}

void expect_child_passes(const std::string &test, const std::map<std::string, std::string> &env)
{
    tavo_test::RunResult r = run_child(test, env);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

TEST(ShaderWorkers, PoolWithThreeWorkers) { expect_child_passes("ThreeWorkers", {{"TAVO_SHADER_WORKERS", "3"}}); }
TEST(ShaderWorkers, PoolWithOneWorker) { expect_child_passes("OneWorker", {{"TAVO_SHADER_WORKERS", "1"}}); }
// The pool's threads carry their name and background priority as soon as
// the pool has started, before any of them has taken a job (on a loaded
// machine a new thread may not run for a while).
TEST(ShaderWorkers, WorkersAreNamedOnceStarted) { expect_child_passes("NamedAtStart", {{"TAVO_SHADER_WORKERS", "8"}}); }
TEST(ShaderWorkers, SynchronousMode)
{
    expect_child_passes("Synchronous", {{"TOLVENAR_SYNC_SHADERS", "1"}, {"TAVO_SHADER_WORKERS", "3"}});
}

// Threads of this process by name.
std::vector<pid_t> threads_named(const std::string &name)
{
    std::vector<pid_t> out;
    DIR *d = opendir("/proc/self/task");
    while (dirent *e = d ? readdir(d) : nullptr) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string c;
        std::getline(comm, c);
        if (c == name) out.push_back(std::atoi(e->d_name));
    }
    if (d) closedir(d);
    return out;
}

// A gate jobs wait at until the test opens it.
struct gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> waiting{0};
    void pass()
    {
        std::unique_lock<std::mutex> lk(m);
        waiting++;
        cv.wait(lk, [this] { return open; });
    }
    void release()
    {
        std::lock_guard<std::mutex> lk(m);
        open = true;
        cv.notify_all();
    }
};

struct build_object {
    uint32_t state = 0;
    std::atomic<pid_t> ran_on{0};
};

void finish_build(void *p)
{
    auto *b = static_cast<build_object *>(p);
    b->ran_on = (pid_t)syscall(SYS_gettid);
    __atomic_exchange_n(&b->state, 1u, __ATOMIC_ACQ_REL);
}

#define CHILD_ONLY(name)                                          \
    if (child_env() != name) GTEST_SKIP() << "runs as a child";

TEST(ShaderWorkerChild, ThreeWorkers)
{
    CHILD_ONLY("ThreeWorkers");
    EXPECT_TRUE(threads_named("shader worker").empty());
    std::atomic<int> done{0};
    constexpr int JOBS = 10000;
    testing::internal::CaptureStderr();
    for (int i = 0; i < JOBS; i++)
        vk_shader_job_post([](void *p) { static_cast<std::atomic<int> *>(p)->fetch_add(1); }, &done);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[vk] 3 shader workers ("), std::string::npos) << err;
    while (done.load() < JOBS || g_shader_jobs_running.load() != 0) {
        EXPECT_GE(g_shader_jobs_queued.load(), 0);
        EXPECT_GE(g_shader_jobs_running.load(), 0);
        sched_yield();
    }
    EXPECT_EQ(done.load(), JOBS);
    EXPECT_EQ(g_shader_jobs_queued.load(), 0);
    int32_t queued = -1, busy = -1, xlat = -1;
    vk_build_queue_counts(&queued, &busy, &xlat);
    EXPECT_EQ(queued, 0);
    EXPECT_EQ(busy, 0);
    EXPECT_EQ(xlat, 0);
    const std::vector<pid_t> workers = threads_named("shader worker");
    EXPECT_EQ(workers.size(), 3u);
    EXPECT_EQ(vk_shader_workers_started(), 3);
    // Workers run at background priority (nice 5, or the run's own when
    // that is lower already).
    const int mine = getpriority(PRIO_PROCESS, (id_t)syscall(SYS_gettid));
    for (pid_t t : workers) EXPECT_GE(getpriority(PRIO_PROCESS, (id_t)t), std::max(5, mine)) << t;
}

TEST(ShaderWorkerChild, OneWorker)
{
    CHILD_ONLY("OneWorker");
    // Hold the only worker, then queue: background first, then main jobs.
    gate g;
    vk_shader_job_post([](void *p) { static_cast<gate *>(p)->pass(); }, &g);
    while (g.waiting.load() == 0) sched_yield();
    static std::vector<char> order;
    static std::mutex order_lock;
    auto note = [](char c) {
        std::lock_guard<std::mutex> lk(order_lock);
        order.push_back(c);
    };
    static void (*note_fn)(char) = nullptr;
    note_fn = +note;
    vk_background_job_post([](void *) { note_fn('B'); }, nullptr);
    vk_shader_job_post([](void *) { note_fn('1'); }, nullptr);
    vk_shader_job_post([](void *) { note_fn('2'); }, nullptr);

    // A waiting draw takes its object's queued build and runs it itself.
    build_object wanted, other;
    vk_shader_job_post(finish_build, &other);
    vk_shader_job_post(finish_build, &wanted);
    EXPECT_EQ(g_shader_jobs_queued.load(), 4);
    EXPECT_EQ(vk_build_wait(&wanted.state, &wanted), 1);
    EXPECT_EQ(wanted.ran_on.load(), (pid_t)syscall(SYS_gettid));
    EXPECT_EQ(g_shader_jobs_queued.load(), 3);
    EXPECT_EQ(other.ran_on.load(), 0) << "only the awaited job is taken";
    uint64_t waits = 0, ns = 0;
    vk_build_wait_totals(&waits, &ns);
    EXPECT_EQ(waits, 1u);

    // The same from the translation queue (its worker is busy behind a gate).
    gate tg;
    vk_translation_job_post([](void *p) { static_cast<gate *>(p)->pass(); }, &tg);
    while (tg.waiting.load() == 0) sched_yield();
    build_object xlat;
    vk_translation_job_post(finish_build, &xlat);
    EXPECT_EQ(g_translation_pending.load(), 2);
    EXPECT_EQ(vk_build_wait(&xlat.state, &xlat), 1);
    EXPECT_EQ(xlat.ran_on.load(), (pid_t)syscall(SYS_gettid));
    EXPECT_EQ(g_translation_pending.load(), 1);
    EXPECT_EQ(threads_named("translator").size(), 1u);
    tg.release();
    // The translator still unlocks the gate's mutex after it passes: the gate
    // lives on this frame, so wait until the job has returned.
    while (g_translation_pending.load() != 0) sched_yield();

    // A ready object does not wait.
    EXPECT_EQ(vk_build_wait(&wanted.state, &wanted), 1);
    EXPECT_EQ(vk_build_wait_last_ns(), 0u);

    g.release();
    auto noted = [] {
        std::lock_guard<std::mutex> lk(order_lock);
        return order.size();
    };
    while (other.ran_on.load() == 0 || g_shader_jobs_running.load() != 0 || noted() < 3) sched_yield();
    // The background job came last although it was queued first.
    std::lock_guard<std::mutex> lk(order_lock);
    EXPECT_EQ(std::string(order.begin(), order.end()), "12B");
}

TEST(ShaderWorkerChild, NamedAtStart)
{
    CHILD_ONLY("NamedAtStart");
    testing::internal::CaptureStderr();
    vk_shader_job_post([](void *) {}, nullptr);
    testing::internal::GetCapturedStderr();
    const std::vector<pid_t> workers = threads_named("shader worker");
    EXPECT_EQ(workers.size(), 8u);
    const int mine = getpriority(PRIO_PROCESS, (id_t)syscall(SYS_gettid));
    for (pid_t t : workers) EXPECT_GE(getpriority(PRIO_PROCESS, (id_t)t), std::max(5, mine)) << t;
}

TEST(ShaderWorkerChild, Synchronous)
{
    CHILD_ONLY("Synchronous");
    EXPECT_TRUE(vk_sync_shaders());
    build_object b;
    testing::internal::CaptureStderr();
    vk_shader_job_post(finish_build, &b);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(b.ran_on.load(), (pid_t)syscall(SYS_gettid));
    EXPECT_EQ(b.state, 1u);
    EXPECT_EQ(err.find("shader workers"), std::string::npos);
    EXPECT_TRUE(threads_named("shader worker").empty());
    EXPECT_EQ(vk_shader_workers_started(), 0);
    EXPECT_EQ(g_shader_jobs_queued.load(), 0);
}

}  // namespace
