/*
 * Implements the helpers the fuzz tests share: a seeded generator, guest paths built to escape a
 * mount, snapshots and comparisons of host trees, marker-filled host memory, and the reporters for
 * faults and exits. A run reads its config from the environment, mixes the test name into the seed
 * with seed_for and draws everything from one rng, so the same seed and name repeat the same
 * steps. step writes the current step into g_step, which fault_report and exit_during_fuzzing
 * print when the process dies. install_fault_report must run before either reporter has a
 * descriptor and saved handlers to use.
 */
#include "tests/runtime/fuzz/fuzz_kit.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/plat/plat.h"

namespace fuzz {
namespace {

constexpr uint64_t k_default_seed = 0x7A0F1E2D3C4B5A69ull;

// The step the fault reporter prints: written before each step, read only
// by the signal handler.
char g_step[512];
// A duplicate of the original standard error taken at install; while it is -1 no fault line is
// written.
int g_report_fd = -1;

// Reads the variable with base 0, so "0x10" gives 16 and "010" gives 8; an unset or empty
// variable, or one with trailing characters such as "12abc", gives the fallback.
uint64_t env_u64(const char *name, uint64_t fallback)
{
    const char *s = std::getenv(name);
    if (!s || !*s) return fallback;
    char *end = nullptr;
    const unsigned long long v = std::strtoull(s, &end, 0);
    return end && !*end ? (uint64_t)v : fallback;
}

// The handlers that were in place before install, indexed by signal number; fault_report puts them
// back.
struct sigaction g_prev[NSIG];
volatile sig_atomic_t g_reported;

void fault_report(int signo, siginfo_t *info, void *)
{
    // SA_NODEFER lets this handler be entered again for the same signal while the faulting
    // instruction is still pending.
    if (g_reported) {
        // Back here through the window's handler, which passes on to us:
        // die of the fault when the instruction runs again.
        signal(signo, SIG_DFL);
        return;
    }
    g_reported = 1;
    char line[640];
    const int n = std::snprintf(line, sizeof line, "fuzz: host fault (signal %d at %p) during %s\n", signo,
                                info ? info->si_addr : nullptr, g_step);
    // snprintf returns the length it wanted, so a truncated line is clamped to the buffer.
    if (n > 0 && g_report_fd >= 0) (void)!write(g_report_fd, line, (size_t)n < sizeof line ? (size_t)n : sizeof line);
    // The handler that was there before ours (a sanitizer's report, or the
    // default) takes the fault when the instruction runs again.
    sigaction(signo, &g_prev[signo], nullptr);
}

int64_t ns_of(const timespec &t) { return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec; }

// Uses lstat, so a link is recorded as the link itself and its target as content, never followed.
// An entry that vanishes before lstat is left out. When deep is false only "." is descended, so
// snap_top records root and its direct children but not below them.
void snap_into(const std::string &root, const std::string &rel, snapshot *out, bool deep = true)
{
    const std::string path = rel == "." ? root : root + "/" + rel;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    entry e;
    e.mode = st.st_mode;
    e.size = (uint64_t)st.st_size;
    e.ino = st.st_ino;
    e.nlink = st.st_nlink;
    e.mtime_ns = ns_of(st.st_mtim);
    e.ctime_ns = ns_of(st.st_ctim);
    if (S_ISLNK(st.st_mode)) {
        char buf[4096];
        const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
        // readlink does not NUL-terminate, so exactly n bytes are kept.
        if (n > 0) e.content.assign(buf, (size_t)n);
    } else if (S_ISREG(st.st_mode)) {
        FILE *f = std::fopen(path.c_str(), "rb");
        if (f) {
            char buf[65536];
            size_t k;
            while ((k = std::fread(buf, 1, sizeof buf, f)) > 0) e.content.append(buf, k);
            std::fclose(f);
        }
    }
    (*out)[rel] = e;
    if (!S_ISDIR(st.st_mode) || (!deep && rel != ".")) return;
    DIR *d = opendir(path.c_str());
    if (!d) return;
    // Names are gathered and the stream closed before recursing, so only one directory stream is
    // open at a time.
    std::vector<std::string> names;
    while (dirent *de = readdir(d))
        if (std::strcmp(de->d_name, ".") && std::strcmp(de->d_name, "..")) names.push_back(de->d_name);
    closedir(d);
    for (const std::string &n : names) snap_into(root, rel == "." ? n : rel + "/" + n, out, deep);
}

}  // namespace

config config_from_env(uint64_t default_iterations)
{
    config c;
    c.seed = env_u64("TAVO_FUZZ_SEED", k_default_seed);
    c.iterations = env_u64("TAVO_FUZZ_ITERATIONS", default_iterations);
    c.verbose = std::getenv("TAVO_FUZZ_VERBOSE") != nullptr;
    return c;
}

std::string reproduce(const config &c)
{
    char buf[160];
    std::snprintf(buf, sizeof buf, "seed 0x%016" PRIx64 " (TAVO_FUZZ_SEED=0x%016" PRIx64 " TAVO_FUZZ_ITERATIONS=%" PRIu64 ")",
                  c.seed, c.seed, c.iterations);
    return buf;
}

// Each call advances state by a fixed odd increment, then mixes it with two xor-shift-multiply
// rounds and a final xor-shift.
uint64_t rng::next()
{
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Picks one of four shapes with equal odds; in the third, 2^k plus -1, 0 or 1 for k up to 20, e.g.
// k = 10 gives 1023, 1024 or 1025, and k = 0 can give 0. The result is clamped to max.
uint64_t rng::size(uint64_t max)
{
    uint64_t v;
    switch (below(4)) {
    case 0: v = below(17); break;
    case 1: v = below(1025); break;
    case 2: v = (1ull << below(21)) + below(3) - 1; break;
    default: v = below(max + 1); break;
    }
    return v > max ? max : v;
}

// Eight bytes per draw; the last draw is cut short, so n = 13 takes one full draw and five bytes
// of a second.
void rng::fill(void *p, size_t n)
{
    auto *b = static_cast<uint8_t *>(p);
    for (size_t i = 0; i < n; i += 8) {
        const uint64_t v = next();
        std::memcpy(b + i, &v, n - i < 8 ? n - i : 8);
    }
}

uint64_t seed_for(uint64_t seed, const char *name)
{
    // The name is hashed byte by byte (xor, then multiply) and xored into the seed, so every test
    // draws a different but repeatable sequence from one seed.
    uint64_t h = 0xCBF29CE484222325ull;
    for (const char *p = name; *p; p++) h = (h ^ (uint8_t)*p) * 0x100000001B3ull;
    return seed ^ h;
}

std::string hostile_path(rng &r, const std::vector<std::string> &names)
{
    static const std::vector<std::string> parts = {
        "", ".", "..", "...", "..\\..", "\\..", "..\\", "new", "f.bin", "dir", "a b", "x/", "\xC3\xA9t\xC3\xA9",
        "save_0", "saves", "outside", "..%2f", "~", "-", "*", "?",
    };
    static const std::vector<std::string> seps = {"/", "/", "/", "\\", "//", "/./"};
    // A third are plain paths, so that files and folders exist to be
    // opened, listed, renamed and deleted by the hostile ones.
    if (r.chance(33)) return "/" + r.pick(names) + (r.chance(10) ? "/" : "");
    std::string p;
    if (r.chance(80)) p = "/";
    // Usually 1 to 5 components, one time in ten up to 40.
    const uint64_t n = 1 + r.below(r.chance(10) ? 40 : 5);
    for (uint64_t i = 0; i < n; i++) {
        if (i) p += r.pick(seps);
        switch (r.below(8)) {
        case 0:
        case 1:
        case 2: p += r.pick(names); break;
        case 3: p += r.pick(parts); break;
        case 4: p += std::string(250 + r.below(12), 'n'); break;  // around the 255-byte name limit
        case 5: p += std::string(1, '\0') + r.pick(names); break;
        case 6: {
            std::string junk(1 + r.below(12), ' ');
            // Bytes 1 to 255, so a NUL only ever comes from the component that starts with one.
            for (char &c : junk) c = (char)(1 + r.below(255));
            p += junk;
            break;
        }
        default: p += "..";
        }
    }
    if (r.chance(20)) p += "/";
    if (r.chance(3)) p += std::string(2100, 'L');  // past the host path limit
    return p;
}

snapshot snap(const std::string &root)
{
    snapshot s;
    snap_into(root, ".", &s);
    return s;
}

snapshot snap_top(const std::string &root)
{
    snapshot s;
    snap_into(root, ".", &s, false);
    return s;
}

// Lists every gone, changed and new path, not just the first; entries compare on every field, so a
// change of time alone counts.
testing::AssertionResult unchanged(const snapshot &before, const snapshot &after)
{
    std::string diff;
    for (const auto &[path, e] : before) {
        auto it = after.find(path);
        if (it == after.end())
            diff += "  gone: " + path + "\n";
        else if (!(it->second == e))
            diff += "  changed: " + path + "\n";
    }
    for (const auto &[path, e] : after)
        if (!before.count(path)) diff += "  new: " + path + "\n";
    if (diff.empty()) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "the tree changed:\n" << diff;
}

bool tree_holds(const std::string &root, const std::string &bytes, std::string *where)
{
    const snapshot s = snap(root);
    for (const auto &[path, e] : s) {
        // Matches relative path names, and the contents of regular files only; a link's target is
        // not searched. The first hit is in the map's path order.
        const bool hit = path.find(bytes) != std::string::npos ||
                         (S_ISREG(e.mode) && e.content.find(bytes) != std::string::npos);
        if (!hit) continue;
        if (where) *where = path;
        return true;
    }
    return false;
}

std::string canaries::marker() { return std::string("host-canary-\x7F\x01-do-not-copy", 28); }

canaries::canaries()
{
    const std::string m = marker();
    auto fill = [&](uint64_t addr, uint64_t size) {
        for (uint64_t i = 0; i < size; i++) ((char *)addr)[i] = m[i % m.size()];
    };
    // Beside the window, so that a range running over either end lands in
    // memory of ours instead of faulting.
    const uint64_t fixed[] = {PLAT_GUEST_LOW - 0x10000, PLAT_GUEST_HIGH, 0x100000000ull};
    for (uint64_t at : fixed) {
        // MAP_FIXED_NOREPLACE fails instead of replacing a mapping already there; an area that
        // cannot be placed is skipped, so only the heap buffer is certain to be in areas.
        void *p = mmap((void *)at, 0x10000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE,
                       -1, 0);
        if (p == MAP_FAILED) continue;
        // A kernel that treats the address as a hint may map elsewhere; such a mapping is dropped.
        if ((uint64_t)p != at) {
            munmap(p, 0x10000);
            continue;
        }
        fill(at, 0x10000);
        areas.push_back({at, 0x10000, true});
    }
    void *heap = std::malloc(0x10000);
    fill((uint64_t)(uintptr_t)heap, 0x10000);
    areas.push_back({(uint64_t)(uintptr_t)heap, 0x10000, false});
}

canaries::~canaries()
{
    for (const area &a : areas) {
        if (a.mapped)
            munmap((void *)a.addr, a.size);
        else
            std::free((void *)a.addr);
    }
}

std::string canaries::changed() const
{
    const std::string m = marker();
    // Compares each byte to the repeating marker and names the first that differs, with its area.
    for (const area &a : areas)
        for (uint64_t i = 0; i < a.size; i++)
            if (((const char *)a.addr)[i] != m[i % m.size()]) {
                char buf[96];
                std::snprintf(buf, sizeof buf, "host bytes at %#" PRIx64 " (area %#" PRIx64 "+%#" PRIx64 ")",
                              a.addr + i, a.addr, a.size);
                return buf;
            }
    return "";
}

void install_fault_report()
{
    static bool done = false;
    if (done) return;
    done = true;
    // Reports go to a duplicate of descriptor 2, so they still reach the original standard error
    // while a test redirects fd 2.
    g_report_fd = dup(2);
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = fault_report;
    // SA_ONSTACK runs the handler on an alternate stack when one is set.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) sigaction(s, &sa, &g_prev[s]);
    // The window's handler goes back on top and passes on what it does not
    // resolve to the reporter.
    plat_fault_handler_check();
    std::snprintf(g_step, sizeof g_step, "set-up");
}

void step(const config &c, const char *test, uint64_t index, const std::string &what)
{
    // The description is cut at 300 characters so the step number and seed still fit in g_step.
    std::snprintf(g_step, sizeof g_step, "%s step %" PRIu64 " (%s): %.300s", test, index, reproduce(c).c_str(),
                  what.c_str());
    if (c.verbose) std::fprintf(stderr, "fuzz: %s\n", g_step);
}

std::string current_step() { return g_step; }

namespace {
std::atomic<bool> g_fail_on_exit{false};

// Registered with atexit; while the flag is off it returns and exit goes on with its own code.
void exit_during_fuzzing()
{
    if (!g_fail_on_exit.load()) return;
    char line[sizeof g_step + 96];
    const int n = std::snprintf(line, sizeof line, "fuzz: exit() during fuzzing, at %s\n", g_step);
    if (n > 0) (void)!write(2, line, std::min<size_t>((size_t)n, sizeof line - 1));
    // _exit skips the remaining atexit handlers and static destructors and replaces the exit code
    // with 1.
    _exit(1);
}
}  // namespace

void fail_on_exit(bool on)
{
    // The handler is registered once, on the first call; later calls only flip the flag.
    static const bool registered = std::atexit(exit_during_fuzzing) == 0;
    (void)registered;
    g_fail_on_exit.store(on);
}

}  // namespace fuzz
