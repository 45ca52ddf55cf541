#pragma once
// Shared parts of the fuzz tests: a seeded generator whose seed and length
// come from the environment, hostile guest paths, snapshots of host trees
// (contents, links, sizes, inode numbers, link counts and change times) that
// must stay as they were, and a fault reporter that names the seed and the
// step a run died at.
//
//   TAVO_FUZZ_SEED        the run's seed (decimal or 0x...), fixed by default
//   TAVO_FUZZ_ITERATIONS  steps of each fuzz test (defaults keep CI quick)
//   TAVO_FUZZ_VERBOSE     any value: every step is described on stderr
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace fuzz {

struct config {
    uint64_t seed;
    uint64_t iterations;
    bool verbose;
};

// The run's configuration; default_iterations unless TAVO_FUZZ_ITERATIONS.
config config_from_env(uint64_t default_iterations);
// How to reproduce: "seed 0x... (TAVO_FUZZ_SEED=0x... TAVO_FUZZ_ITERATIONS=n)".
std::string reproduce(const config &c);

// splitmix64: the same sequence everywhere for a seed.
struct rng {
    uint64_t state;
    explicit rng(uint64_t seed) : state(seed) {}
    uint64_t next();
    uint64_t below(uint64_t n) { return n ? next() % n : 0; }
    bool chance(unsigned percent) { return below(100) < percent; }
    template <class T>
    const T &pick(const std::vector<T> &v)
    {
        return v[below(v.size())];
    }
    // A size that is mostly small, sometimes a power of two or one past it.
    uint64_t size(uint64_t max);
    void fill(void *p, size_t n);
};

// Mixes a test's name into the seed, so tests draw different sequences.
uint64_t seed_for(uint64_t seed, const char *name);

// A guest path aimed at escaping its mount: "..", names of links planted
// inside the mount, "\" separators, empty and "." components, a trailing
// "/", names past 255 bytes, NUL bytes, random bytes and paths past 2048
// characters.
std::string hostile_path(rng &r, const std::vector<std::string> &names);

// One entry of a host tree, read without following links.
struct entry {
    uint32_t mode = 0;
    uint64_t size = 0, ino = 0, nlink = 0;
    int64_t mtime_ns = 0, ctime_ns = 0;
    std::string content;  // file bytes or link target
    bool operator==(const entry &) const = default;
};
// root itself is "."; every entry below it by relative path.
using snapshot = std::map<std::string, entry>;
snapshot snap(const std::string &root);
// The entries directly inside root (by name), and root itself as ".".
snapshot snap_top(const std::string &root);
testing::AssertionResult unchanged(const snapshot &before, const snapshot &after);

// True when the file tree under root holds the bytes anywhere (file
// contents and names); *where names the first hit.
bool tree_holds(const std::string &root, const std::string &bytes, std::string *where);

// Host memory that nothing may write: pages mapped at fixed addresses (just
// below and above the guest window, and at 4 GiB so that X, A and B
// descriptors can name them) and a heap buffer a C descriptor can name.
struct canaries {
    canaries();
    ~canaries();
    canaries(const canaries &) = delete;
    canaries &operator=(const canaries &) = delete;
    struct area {
        uint64_t addr, size;
        bool mapped;  // an mmap of ours (else the heap buffer)
    };
    std::vector<area> areas;
    // The marker that fills them: found in a save file or guest memory, it
    // means host memory was read.
    static std::string marker();
    // Names the first area whose bytes changed, "" when none did.
    std::string changed() const;
};

// The fault reporter: a SIGSEGV, SIGBUS, SIGILL or SIGFPE that the guest
// window's handler does not resolve writes "fuzz: host fault ..." with the
// current step's words to the original standard error, then the handler
// that was there before (a sanitizer's, or the default) takes it. Call
// install once the window is reserved.
void install_fault_report();
// What the run is doing now (printed by the fault reporter; also to stderr
// when verbose).
void step(const config &c, const char *test, uint64_t index, const std::string &what);
// The current step's words, for failure messages.
std::string current_step();
// While on, exit() (how the runtime ends the process for the game's own exit
// requests) ends the process with code 1 and "fuzz: exit() during
// fuzzing" with the current step instead of the code it was given, so that
// a fuzz run that ended early never passes.
void fail_on_exit(bool on);

}  // namespace fuzz
