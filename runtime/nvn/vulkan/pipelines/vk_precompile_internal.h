#pragma once
/* The precompile mode's own pieces, shared by its units, tests and
 * benchmarks: the tables the scan fills (shaders, programs), the scan of
 * the game's files (containers, compressed chunks, the folder walk), the
 * job keys, and the run's state files (progress, in-flight, skip list, the
 * stall check). */
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "runtime/nvn/maxwell/maxwell.h"

/* ---- the scan (vk_precompile_scan.cpp) ---- */

/* Files and chunks above this are read one at a time. */
constexpr uint64_t PC_BIG_BYTES = 64ull << 20;

struct pc_shader {
    uint64_t hash;
    int stage;                /* 0 vertex, 1 fragment */
    uint32_t code_size;       /* the first code size (given to the translator; 0 means 0x10000) */
    uint32_t const_size;      /* the second */
    std::vector<uint8_t> code; /* never shorter than what the translator may read */
    uint32_t int_bits;        /* vertex: attributes named n + capital; fragment: stencil sampler units */
    bool has_names;
};

struct pc_program {
    int32_t vs, fs; /* shader indices; fs -1 without a fragment shader */
};

/* What the scan found. Shaders and programs are only appended; build
 * threads take programs in order and wait on `cv`. */
struct pc_tables {
    std::mutex lock;
    std::condition_variable cv;
    std::vector<std::unique_ptr<pc_shader>> shaders;
    std::unordered_map<uint64_t, int32_t> shader_of; /* code hash -> index */
    std::vector<pc_program> programs;
    std::unordered_set<uint64_t> program_keys;
    std::atomic<uint64_t> control_sections{0};
    /* One big file or chunk in memory at a time. */
    std::mutex big;
};

/* The set key of a (vertex, fragment) pair. */
uint64_t pc_program_key(uint64_t vs_hash, uint64_t fs_hash, bool has_fs);
/* Every container at a 4-byte-aligned position of the bytes. */
void pc_parse_area(pc_tables *t, const uint8_t *data, size_t n);
/* The containers of the bytes, then those of every compressed chunk in
 * them. `holding_big`: the caller holds t->big already. */
void pc_scan_bytes(pc_tables *t, const uint8_t *data, size_t n, bool holding_big);
/* One file: read whole and scanned; false when it cannot be read or is
 * empty. */
bool pc_scan_file(pc_tables *t, const std::string &path);
/* The shader files under the folder (names starting with "." skipped, no
 * link followed), engine files ("/grauvel/") first, then ".wishp", then
 * the rest, each group by name. */
std::vector<std::string> pc_list_files(const std::string &romfs);

/* ---- job keys and the run's files (vk_precompile_state.cpp) ---- */

/* A seed entry: the two shaders and the option records of a recorded
 * variant (a job's key covers its 192 bytes). */
struct pc_seed {
    int32_t vs, fs;
    maxwell_options vs_opt, fs_opt;
};
constexpr size_t PC_SEED_BYTES = 192;
static_assert(sizeof(pc_seed) == PC_SEED_BYTES, "seed entries are hashed whole");

/* Job keys (never 0). */
uint64_t pc_job_key_program(uint64_t vs_hash, uint64_t fs_hash);
uint64_t pc_job_key_seed(const void *entry);
uint64_t pc_job_key_pipeline(const void *record, size_t size);

/* Moves the keys a dead run left in the in-flight file to the skip list
 * file and reads the whole list into the set; the keys moved. */
int pc_inflight_recover(std::unordered_set<uint64_t> *skip);
/* Creates the in-flight file anew (512 zero bytes); its descriptor or -1. */
int pc_inflight_create(void);
/* Writes a key (0 after the job) into a thread's slot. */
void pc_inflight_write(int fd, int slot, uint64_t key);

/* A clock in nanoseconds (the stall check's, replaceable by tests). */
typedef uint64_t (*pc_clock_fn)(void);
/* The stall check: the limit in seconds (0 or less: never), the phase and
 * count of the last change and when it happened. */
struct pc_stall {
    long limit_s;
    pc_clock_fn clock;
    std::string phase;
    uint64_t count = 0;
    uint64_t since = 0;
    bool started = false;
};
/* True when the phase and the count have not changed for the limit. */
bool pc_stalled(pc_stall *s, const char *phase, uint64_t finished);

/* The progress line's file, replaced whole by a rename. */
bool pc_write_progress(const char *phase, unsigned long long a, unsigned long long b, unsigned long long c,
                       unsigned long long d);

/* ---- one run (vk_precompile.cpp, vk_precompile_jobs.cpp) ---- */

/* A recorded pipeline: its shaders and the record as read. */
struct pc_recorded {
    int32_t vs, fs;
    std::vector<uint8_t> record;
};

/* One build of a program with its option records, the input mask of its
 * vertex stage out (vk_precompile_program; tests count builds instead). */
typedef int (*pc_build_fn)(const struct nvn_program *program, const maxwell_options *vs, const maxwell_options *fs,
                           uint32_t *input_mask);

/* A program built before the scan ended: the builds its shaders' names ask
 * for wait until no file can add names any more. */
struct pc_named_later {
    int32_t vs, fs;
    uint32_t inputs; /* of its default build */
};

struct pc_run {
    pc_tables t;
    std::vector<std::string> files;
    std::atomic<size_t> next_file{0}, files_scanned{0};
    bool scan_done = false; /* under t.lock */
    size_t next_program = 0; /* under t.lock */
    std::vector<pc_named_later> named_later; /* under t.lock */
    size_t next_named = 0;                   /* under t.lock */
    std::atomic<uint64_t> named_done{0};
    pc_build_fn build = nullptr; /* null: vk_precompile_program */
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> built{0}, failed{0}, with_int1{0}, from_names{0};
    maxwell_options default_vs{}, default_fs{};
    /* Seed entries and recorded pipelines (filled before their phases). */
    std::vector<pc_seed> seeds;
    std::unordered_set<uint64_t> seed_set;
    std::vector<pc_recorded> recorded;
    std::unordered_set<uint64_t> recorded_set;
    size_t record_size = 0;
    uint64_t records_bad = 0;
    std::atomic<size_t> next_seed{0}, seeds_done{0}, seeds_built{0};
    std::atomic<size_t> next_pipeline{0}, pipelines_done{0};
    std::atomic<uint64_t> pipelines_built{0}, pipelines_not{0};
    /* The in-flight file and the skip list. */
    int inflight = -1;
    std::mutex inflight_lock;
    int next_slot = 0; /* under inflight_lock */
    std::unordered_set<uint64_t> skip;
    std::atomic<uint64_t> skipped{0}, allowed{0};
    long crash_at = 0, hang_at = 0; /* test seams: the n-th allowed job ends the run, or never returns */
};

/* Whether a job may run: false (and counted skipped) for a key on the skip
 * list; otherwise the key goes into this thread's in-flight slot. */
bool pc_job_start(pc_run *r, uint64_t key);
/* The key of a job allowed before, in this thread's in-flight slot again
 * (a later part of the same job: not counted, never refused). */
void pc_job_resume(pc_run *r, uint64_t key);
/* Named builds that wait for the scan's end, and how many of them are done. */
uint64_t pc_named_total(pc_run *r);
void pc_job_end(pc_run *r);
/* The thread bodies. */
void pc_scan_thread(pc_run *r);
void pc_build_thread(pc_run *r);
void pc_seed_thread(pc_run *r);
void pc_pipeline_thread(pc_run *r);
/* Reads a variants file (any record size of at least 216) into the seed
 * entries and recorded pipelines: records whose shaders the scan found,
 * no geometry, options this runtime takes. */
void pc_read_variants(pc_run *r, const char *path);
