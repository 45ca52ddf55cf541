// The SPIR-V pack shared by several processes: eight compile tools at once,
// tools killed in the middle of their appends, and the index lock that holds
// appends but not lookups. The files are judged by a separate Python reader
// of the format.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "tests/runtime/nvn/vulkan/pipelines/shaders_kit.h"

namespace {

// Number of distinct shader texts. The size checks on each tool's results and the checker's
// expected "keys 64 files 64" output both depend on this value.
constexpr int TEXTS = 64;
// Number of tool processes started together in each run. Each one gets its own shuffle seed, so
// the processes reach the same keys at different moments.
constexpr int PROCS = 8;

std::string tool() { return tavo_test::test_bin_dir() + "/shaders_compile_tool"; }
std::string checker() { return tavo_test::source_dir() + "/tests/runtime/nvn/vulkan/shaders_pack_check.py"; }

// 64 distinct texts over the four stages.
std::vector<std::string> write_texts(const std::string &dir)
{
    std::vector<std::string> files;
    // Each text embeds i, so no two texts are equal, even within one stage. i % 4 picks the stage,
    // giving 16 texts per stage.
    for (int i = 0; i < TEXTS; i++) {
        std::ostringstream t;
        std::string ext;
        switch (i % 4) {
        case 0:
            ext = ".vert";
            t << "#version 450\nlayout(location=0) in vec4 p;\nvoid main() { gl_Position = p * " << i << ".0 + 0.5; }\n";
            break;
        case 1:
            ext = ".frag";
            t << "#version 450\nlayout(location=0) out vec4 o;\nvoid main() { o = vec4(" << i << ".0 / 64.0); }\n";
            break;
        case 2:
            ext = ".geom";
            t << "#version 450\nlayout(points) in;\nlayout(points, max_vertices = 1) out;\n"
                 "void main() { gl_Position = gl_in[0].gl_Position + vec4("
              << i << ".0); EmitVertex(); }\n";
            break;
        default:
            ext = ".comp";
            // Compute texts have i % 4 == 3, so i % 16 is 3, 7, 11 or 15, and local_size_x is 4,
            // 8, 12 or 16.
            t << "#version 450\nlayout(local_size_x = " << (i % 16) + 1
              << ") in;\nlayout(binding=0) buffer B { uint v[]; } b;\nvoid main() { b.v[gl_GlobalInvocationID.x] = "
              << i << "u; }\n";
        }
        // files[i] is the text built for i. For example, files[TEXTS - 1] is t63.comp, because 63
        // % 4 == 3.
        files.push_back(dir + "/t" + std::to_string(i) + ext);
        tavo_test::write_file(files.back(), t.str());
    }
    return files;
}

// Forks a child that execs args[0] by path (execv does no PATH search) inside cwd. The child's
// stdout is truncated into out_path, and env is added on top of the inherited environment. Returns
// the child's pid to the parent.
pid_t spawn(const std::vector<std::string> &args, const std::string &cwd, const std::string &out_path,
            const std::map<std::string, std::string> &env = {})
{
    const pid_t pid = fork();
    if (pid == 0) {
        // _exit keeps the child from running the parent's exit handlers. Status 127 marks a child
        // that never reached the program.
        if (chdir(cwd.c_str()) != 0) _exit(127);
        const int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // If out_path cannot be opened, the child keeps the test's own stdout.
        if (fd >= 0) dup2(fd, 1);
        for (const auto &e : env) setenv(e.first.c_str(), e.second.c_str(), 1);
        std::vector<char *> argv;
        // execv takes non-const char pointers. The strings stay alive in args until exec replaces
        // the process image.
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// Retries waitpid when a signal interrupts it. A child killed by a signal is reported as 128 plus
// the signal number, so SIGKILL gives 137.
int wait_exit(pid_t pid)
{
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// "word file hash" lines of a tool's output, by file.
std::map<std::string, std::pair<std::string, std::string>> results(const std::string &out)
{
    std::map<std::string, std::pair<std::string, std::string>> r;
    std::istringstream in(out);
    // Reads whitespace-separated triples. A later line for the same file overwrites the earlier
    // one, and an incomplete trailing triple is dropped.
    for (std::string word, file, hash; in >> word >> file >> hash;) r[file] = {word, hash};
    return r;
}

tavo_test::RunResult check(const std::string &cache, const std::vector<std::string> &files, bool subset)
{
    // The checker receives the cache directory, the API version and then every text path.
    // "--subset" is added for the runs that were killed part-way, where only some texts may be
    // stored.
    std::vector<std::string> argv{"/usr/bin/python3", checker(), cache, std::to_string(shk::API_1_3)};
    if (subset) argv.push_back("--subset");
    argv.insert(argv.end(), files.begin(), files.end());
    return tavo_test::run(argv);
}

// Each test gets a fresh temporary tree: texts/ holds the sources, work/ is the shared working
// directory where the cache is made, and ref/ holds the cache-less reference run.
struct SpirvProcs : testing::Test {
    tavo_test::TempDir dir;
    std::vector<std::string> files;
    std::map<std::string, std::string> reference; // file -> hash without caches
    void SetUp() override
    {
        mkdir((dir.path + "/texts").c_str(), 0755);
        mkdir((dir.path + "/work").c_str(), 0755);
        mkdir((dir.path + "/ref").c_str(), 0755);
        files = write_texts(dir.path + "/texts");
        // The variable turns the cache off. Because the run's working directory is ref/, any cache
        // it still wrote would show up as ref/cache, which is checked below.
        const pid_t p = spawn(args(files), dir.path + "/ref", dir.path + "/ref.out", {{"TOLVENAR_VK_NO_SPIRV_CACHE", "1"}});
        ASSERT_EQ(wait_exit(p), 0);
        for (const auto &r : results(tavo_test::read_file(dir.path + "/ref.out"))) {
            // With the cache off, every result must be a miss.
            EXPECT_EQ(r.second.first, "miss");
            reference[r.first] = r.second.second;
        }
        // Exactly 64 distinct file keys are required, so a missing or duplicated result line fails
        // here.
        ASSERT_EQ(reference.size(), (size_t)TEXTS);
        EXPECT_FALSE(tavo_test::file_exists(dir.path + "/ref/cache")) << "caches off still wrote files";
    }
    // order is taken by value, so prepending the tool path leaves the caller's vector unchanged.
    std::vector<std::string> args(std::vector<std::string> order)
    {
        order.insert(order.begin(), tool());
        return order;
    }
    // Runs one tool over every text and expects the reference words.
    void expect_all_from_cache_as_reference(bool all_hits)
    {
        // This run's working directory is work/, so it reads whatever cache the test built there.
        // Callers pass false when leftover bytes may force some misses.
        const pid_t p = spawn(args(files), dir.path + "/work", dir.path + "/again.out");
        ASSERT_EQ(wait_exit(p), 0);
        auto got = results(tavo_test::read_file(dir.path + "/again.out"));
        ASSERT_EQ(got.size(), (size_t)TEXTS);
        for (const auto &g : got) {
            EXPECT_EQ(g.second.second, reference[g.first]) << g.first;
            if (all_hits) {
                EXPECT_EQ(g.second.first, "hit") << g.first;
            }
        }
    }
};

TEST_F(SpirvProcs, EightProcessesStoreEachKeyOnce)
{
    std::vector<pid_t> pids;
    for (int i = 0; i < PROCS; i++) {
        std::vector<std::string> order = files;
        // Seeding with i gives each process a different order that repeats from run to run.
        std::shuffle(order.begin(), order.end(), std::mt19937(i));
        pids.push_back(spawn(args(order), dir.path + "/work", dir.path + "/p" + std::to_string(i) + ".out"));
    }
    for (pid_t p : pids) EXPECT_EQ(wait_exit(p), 0);
    for (int i = 0; i < PROCS; i++) {
        auto got = results(tavo_test::read_file(dir.path + "/p" + std::to_string(i) + ".out"));
        ASSERT_EQ(got.size(), (size_t)TEXTS);
        // Whether a process hit or missed, each one must report the reference hash for every text.
        for (const auto &g : got) EXPECT_EQ(g.second.second, reference[g.first]) << g.first;
    }
    tavo_test::RunResult c = check(dir.path + "/work/cache", files, false);
    EXPECT_EQ(c.exit_code, 0) << c.out << c.err;
    // With eight concurrent writers the checker must still count 64 keys and 64 files, meaning
    // each text was stored exactly once.
    EXPECT_NE(c.out.find("valid 64 keys 64 files 64"), std::string::npos) << c.out;
    // A ninth run after all the writers finish must find every text.
    expect_all_from_cache_as_reference(true);
}

TEST_F(SpirvProcs, ProcessesKilledWhileAppendingLeaveFilesTheNextRunAccepts)
{
    const std::string idx = dir.path + "/work/cache/spirv.idx";
    for (int round = 0; round < 3; round++) {
        std::vector<pid_t> pids;
        for (int i = 0; i < PROCS; i++) {
            std::vector<std::string> order = files;
            // The seed 100 * round + i keeps the orders distinct across rounds: round 0 uses 0..7
            // and round 1 uses 100..107.
            std::shuffle(order.begin(), order.end(), std::mt19937(100 * round + i));
            pids.push_back(spawn(args(order), dir.path + "/work", dir.path + "/k" + std::to_string(i) + ".out"));
        }
        // Kill them once the index has grown by a few entries this round.
        const off_t target = (off_t)(round * 16 + 6) * 24;
        // The loop is bounded, so a run that never reaches the target still goes on to the kill. A
        // stat failure before the index exists just keeps spinning.
        for (int spin = 0; spin < 200000000; spin++) {
            struct stat st;
            if (stat(idx.c_str(), &st) == 0 && st.st_size >= target) break;
            sched_yield();
        }
        // SIGKILL gives the tools no chance to clean up, so a record can be left half-written.
        for (pid_t p : pids) kill(p, SIGKILL);
        // Every process is reaped before the check, so nothing is still writing while the checker
        // reads.
        for (pid_t p : pids) wait_exit(p);
        // After each round the files must be valid even though only part of the texts has been
        // stored.
        tavo_test::RunResult c = check(dir.path + "/work/cache", files, true);
        EXPECT_EQ(c.exit_code, 0) << c.out << c.err;
    }
    // Leftovers of a killed writer: a partial record, a 10-byte index tail.
    {
        // Appends a truncated record to the pack, as the comment above describes.
        std::ofstream(dir.path + "/work/cache/spirv.pack", std::ios::app | std::ios::binary) << "TSPV\x40\x00\x00";
        // Ten bytes is not a whole number of 24-byte index entries.
        std::ofstream(idx, std::ios::app | std::ios::binary) << "0123456789";
    }
    // The first run after the damage may miss some texts, but its hashes must still match the
    // reference.
    expect_all_from_cache_as_reference(false);
    tavo_test::RunResult c = check(dir.path + "/work/cache", files, false);
    EXPECT_EQ(c.exit_code, 0) << c.out << c.err;
    // That run must leave a cache holding all 64 texts, and the run after it must hit every one.
    EXPECT_NE(c.out.find("keys 64 files 64"), std::string::npos) << c.out;
    expect_all_from_cache_as_reference(true);
}

// Whether some process waits for a flock on the file (a "->" line of
// /proc/locks names its inode).
bool lock_waiter_on(const std::string &path)
{
    // Returns false when the file cannot be stat'ed.
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return false;
    char tail[64];
    // The trailing space in the pattern keeps inode 12 from matching an entry for inode 123.
    std::snprintf(tail, sizeof tail, ":%lu ", (unsigned long)st.st_ino);
    std::ifstream locks("/proc/locks");
    // Only blocked requests carry "->". Held locks do not, so the test's own lock never matches.
    for (std::string line; std::getline(locks, line);)
        if (line.find("->") != std::string::npos && line.find("FLOCK") != std::string::npos &&
            line.find(tail) != std::string::npos)
            return true;
    return false;
}

TEST_F(SpirvProcs, IndexLockHoldsAppendsButNotLookups)
{
    // The first 32 texts are stored by a run that finishes before the lock is taken.
    std::vector<std::string> half(files.begin(), files.begin() + TEXTS / 2);
    const pid_t first = spawn(args(half), dir.path + "/work", dir.path + "/first.out");
    ASSERT_EQ(wait_exit(first), 0);
    const std::string idx = dir.path + "/work/cache/spirv.idx";
    const int fd = open(idx.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // This flock is on a separate open file description, so a tool's own exclusive flock on the
    // index blocks until LOCK_UN.
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    // Lookups of stored texts finish while the lock is held.
    const pid_t reader = spawn(args(half), dir.path + "/work", dir.path + "/reader.out");
    EXPECT_EQ(wait_exit(reader), 0);
    for (const auto &r : results(tavo_test::read_file(dir.path + "/reader.out"))) EXPECT_EQ(r.second.first, "hit");
    // An append waits for it.
    const pid_t writer = spawn(args({files[TEXTS - 1]}), dir.path + "/work", dir.path + "/writer.out");
    bool waited = false;
    for (int spin = 0; spin < 200000000 && !waited; spin++) {
        waited = lock_waiter_on(idx);
        if (!waited) sched_yield();
    }
    EXPECT_TRUE(waited) << "the append did not wait for the index lock";
    // While it is blocked, the writer has not yet written its result line.
    EXPECT_EQ(tavo_test::read_file(dir.path + "/writer.out"), "");
    // Releasing the lock lets the blocked append go ahead.
    flock(fd, LOCK_UN);
    close(fd);
    EXPECT_EQ(wait_exit(writer), 0);
    auto w = results(tavo_test::read_file(dir.path + "/writer.out"));
    // The text was not stored before, so it is a miss, yet its hash must equal the cache-less
    // reference.
    EXPECT_EQ(w[files[TEXTS - 1]].first, "miss");
    EXPECT_EQ(w[files[TEXTS - 1]].second, reference[files[TEXTS - 1]]);
}

}  // namespace
