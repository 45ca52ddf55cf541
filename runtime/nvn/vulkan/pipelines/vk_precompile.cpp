/* The precompile mode (`tavo --precompile <dump>`): finds every shader in
 * the game's RomFS files, translates and compiles every program it can
 * pair and makes its library parts, then builds the recorded shader
 * variants, first as programs, then as whole pipelines, and ends the
 * process. It talks to the launcher through its exit code and the files of
 * shared/precompile_files.h; its own lines go to standard output. */
#include <SDL3/SDL_hints.h>
#include <SDL3/SDL_timer.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "runtime/core/plat/plat.h"
#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/pipelines/spirv_internal.h"
#include "runtime/nvn/vulkan/pipelines/vk_precompile_internal.h"
#include "runtime/nvn/vulkan/pipelines/vk_prewarm_internal.h"
#include "runtime/nvn/vulkan/pipelines/vk_shaders.h"
#include "runtime/nvn/vulkan/pipelines/vk_workers.h"
#include "shared/precompile_files.h"

namespace {

constexpr uint32_t AMD_VENDOR = 0x1002;
constexpr int64_t MB_PER_THREAD = 1600;
constexpr int MAX_THREADS = 64, MAX_WORKER_SWITCH = 16;
constexpr uint64_t NS_PER_MS = 1000000, PROGRESS_EVERY = 200 * NS_PER_MS, PRINT_EVERY = 2000 * NS_PER_MS;
constexpr uint32_t SCAN_POLL_MS = 50, POLL_MS = 100, STALL_GRACE_MS = 3000;
constexpr long STALL_DEFAULT_S = 120;

void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::vprintf(fmt, ap);
    va_end(ap);
    std::fflush(stdout);
}

uint64_t now_ns() { return SDL_GetTicksNS(); }
double seconds_since(uint64_t t) { return (double)(now_ns() - t) / 1e9; }

[[noreturn]] void end_now(int code)
{
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(code);
}

struct reporter {
    pc_run *r;
    uint64_t written = 0, printed = 0;
    pc_stall stall{};

    void progress(const char *phase, bool forced)
    {
        const uint64_t now = now_ns();
        const bool pipelines = std::strcmp(phase, PRECOMPILE_PHASE_PIPELINES) == 0;
        if (forced || now - written >= PROGRESS_EVERY) {
            written = now;
            const unsigned long long total = r->recorded.size(), done = r->pipelines_done.load();
            if (pipelines)
                pc_write_progress(phase, done, total, total, done);
            else
                pc_write_progress(phase, r->files_scanned.load(), r->files.size(), programs(), finished());
        }
        if (!forced && !pipelines && now - printed >= PRINT_EVERY) {
            printed = now;
            say("[precompile] %s: files %llu/%llu, shaders %zu, programs %zu, built %llu (failed %llu)%c", phase,
                (unsigned long long)r->files_scanned.load(), (unsigned long long)r->files.size(), shaders(), programs(),
                (unsigned long long)r->built.load(), (unsigned long long)r->failed.load(), '\n');
        }
    }
    size_t shaders()
    {
        std::lock_guard<std::mutex> lk(r->t.lock);
        return r->t.shaders.size();
    }
    size_t programs()
    {
        std::lock_guard<std::mutex> lk(r->t.lock);
        return r->t.programs.size();
    }
    uint64_t finished() { return r->built.load() + r->failed.load(); }

    /* A phase's jobs no longer finishing: the stuck keys stay in the
     * in-flight file for the next run to skip. */
    void stall_check(const char *phase, uint64_t count)
    {
        if (!pc_stalled(&stall, phase, count)) return;
        say("[precompile] %s: no job finished for a long time (%llu done): a driver call is stuck. Stopping the "
            "others; the stuck jobs go to the skip list and the run restarts%c",
            phase, (unsigned long long)count, '\n');
        r->stop.store(true);
        r->t.cv.notify_all();
        SDL_Delay(STALL_GRACE_MS);
        if (r->inflight >= 0) fdatasync(r->inflight);
        end_now(2);
    }
};

long env_long(const char *name, long absent) { return vk_env_num(std::getenv(name), absent); }

bool amd_integrated()
{
    return g_vk.props.vendorID == AMD_VENDOR && g_vk.props.deviceType == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
}

/* How many threads of each kind: at most one per 1600 MB of RAM, two on an
 * AMD integrated GPU, unless the count is given. */
int thread_count()
{
    const char *forced = std::getenv("TAVO_PRECOMPILE_THREADS");
    const long workers = env_long("TAVO_SHADER_WORKERS", 0);
    int n = forced ? (int)vk_env_num(forced, 1)
                   : workers > 0 ? (int)std::min<long>(workers, MAX_WORKER_SWITCH)
                                 : vk_shader_worker_count(nullptr, plat_cpu_count(), vk_ram_mb());
    if (!forced) {
        const int64_t ram = vk_ram_mb();
        if (ram / MB_PER_THREAD < n) {
            n = (int)std::max<int64_t>(1, ram / MB_PER_THREAD);
            say("[precompile] %d threads (memory: %d MB of RAM)%c", n, (int)ram, '\n');
        }
        if (amd_integrated() && n > 2) {
            say("[precompile] AMD integrated GPU: 2 threads%c", '\n');
            n = 2;
        }
    }
    return std::clamp(n, 1, MAX_THREADS);
}

/* The device, hidden, without a pipeline cache object. */
void device_up()
{
    setenv("TAVO_PRECOMPILING", "1", 1);
    setenv("TOLVENAR_HIDDEN", "1", 1);
    const char *x = std::getenv("DISPLAY"), *w = std::getenv("WAYLAND_DISPLAY");
    // SDL keeps its own copy of the environment: the driver goes in as a hint.
    if (!std::getenv("SDL_VIDEO_DRIVER") && !(x && *x) && !(w && *w)) SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "offscreen");
    ui_window_init();
    if (env_long("TAVO_PRECOMPILE_LIBS", 1) == 0) g_vk.pipeline_libraries = 0;
    // Pipelines warm the driver's own cache only.
    if (g_vk.pcache) vkDestroyPipelineCache(g_vk.dev, g_vk.pcache, nullptr);
    g_vk.pcache = VK_NULL_HANDLE;
}

/* The skip list, with the jobs a dead run left in flight. */
void recover(pc_run *r)
{
    const int moved = pc_inflight_recover(&r->skip);
    if (moved)
        say("[precompile] the last run stopped while building %d jobs: they are skipped from now on (%s)\n", moved,
            PRECOMPILE_SKIP);
    if (!r->skip.empty()) say("[precompile] %zu jobs on the skip list (they crashed the driver)\n", r->skip.size());
    r->inflight = pc_inflight_create();
}

template <class F> void run_threads(int n, F body, std::vector<std::thread> *out)
{
    for (int i = 0; i < n; i++) out->emplace_back(body);
}

void join(std::vector<std::thread> *ts)
{
    for (std::thread &t : *ts) t.join();
    ts->clear();
}

/* Polls a phase until `done` reaches `total`, with the stall check and
 * the progress file. */
template <class Done, class Total> void wait_phase(reporter &rep, const char *phase, Done done, Total total)
{
    const bool pipelines = std::strcmp(phase, PRECOMPILE_PHASE_PIPELINES) == 0;
    for (uint64_t count; (count = done()) < total();) {
        if (pipelines && now_ns() - rep.printed >= PRINT_EVERY) {
            rep.printed = now_ns();
            say("[precompile] pipelines: %llu/%zu%c", (unsigned long long)count, (size_t)total(), '\n');
        }
        rep.stall_check(phase, count);
        rep.progress(phase, false);
        SDL_Delay(POLL_MS);
    }
}

bool pipelines_wanted()
{
    const char *v = std::getenv("TAVO_PRECOMPILE_PIPELINES");
    if (!amd_integrated()) return vk_env_num(v, 1) != 0;
    if (vk_env_num(v, 0) == 1) return true;
    say("[precompile] AMD integrated GPU: whole-pipeline precompile skipped (TAVO_PRECOMPILE_PIPELINES=1 to "
        "force)%c",
        '\n');
    return false;
}

void write_list(pc_run *r, const char *path)
{
    FILE *f = std::fopen(path, "w");
    if (!f) return;
    std::lock_guard<std::mutex> lk(r->t.lock);
    for (const auto &s : r->t.shaders) std::fprintf(f, "S %016llx %d%c", (unsigned long long)s->hash, s->stage, '\n');
    for (const pc_program &p : r->t.programs)
        std::fprintf(f, "P %016llx %016llx%c", (unsigned long long)r->t.shaders[p.vs]->hash,
                     (unsigned long long)(p.fs >= 0 ? r->t.shaders[p.fs]->hash : 0), '\n');
    std::fclose(f);
}

/* The done file, through a temporary file and a rename: it is never seen
 * half written. */
void write_done(pc_run *r, size_t shaders, size_t programs, double seconds)
{
    const char *tmp = PRECOMPILE_DONE ".tmp";
    FILE *f = std::fopen(tmp, "w");
    if (!f) return;
    std::fprintf(f, PRECOMPILE_DONE_LINE, programs, (unsigned long long)r->built.load(),
                 (unsigned long long)r->failed.load(), shaders, seconds);
    struct stat st;
    if (stat(PRECOMPILE_RUNTIME, &st) == 0)
        std::fprintf(f, PRECOMPILE_DONE_EXE_LINE, (long long)st.st_size, (long long)st.st_mtime);
    const bool ok = std::fflush(f) == 0 && fsync(fileno(f)) == 0;
    if (std::fclose(f) == 0 && ok && std::rename(tmp, PRECOMPILE_DONE) == 0) return;
    std::remove(tmp);
}

/* Scan threads read the files while build threads build each program as it
 * appears; returns when every program is finished, with the seconds from
 * `start` to the end of the scan. */
double scan_and_build(pc_run *r, reporter &rep, int n, uint64_t start)
{
    std::vector<std::thread> builders, scanners;
    run_threads(n, [r] { pc_build_thread(r); }, &builders);
    run_threads(n, [r] { pc_scan_thread(r); }, &scanners);
    while (r->files_scanned.load() < r->files.size()) {
        rep.progress(PRECOMPILE_PHASE_SCAN, false);
        SDL_Delay(SCAN_POLL_MS);
    }
    join(&scanners);
    const double scan_s = seconds_since(start);
    {
        std::lock_guard<std::mutex> lk(r->t.lock);
        r->scan_done = true;
    }
    r->t.cv.notify_all();
    // A program queues its named builds before it counts as finished, so
    // once every program is, the named builds' total is final too.
    wait_phase(rep, PRECOMPILE_PHASE_BUILD, [&] { return rep.finished() + r->named_done.load(); },
               [&] { return (uint64_t)rep.programs() + pc_named_total(r); });
    join(&builders);
    return scan_s;
}

/* The recorded variants: their programs with the recorded options, then
 * their whole pipelines. */
void variant_phases(pc_run *r, reporter &rep, int n)
{
    const char *seed = std::getenv("TAVO_VARIANTS_SEED");
    pc_read_variants(r, seed && *seed ? seed : VARIANTS_SEED_FILE);
    pc_read_variants(r, VARIANTS_FILE);
    if (r->records_bad)
        say("[precompile] %llu recorded variants skipped: not buildable here%c", (unsigned long long)r->records_bad,
            '\n');
    std::vector<std::thread> workers;
    if (!r->seeds.empty()) {
        const uint64_t t = now_ns();
        run_threads(n, [r] { pc_seed_thread(r); }, &workers);
        wait_phase(rep, PRECOMPILE_PHASE_SEED, [r] { return (uint64_t)r->seeds_done.load(); },
                   [r] { return (uint64_t)r->seeds.size(); });
        join(&workers);
        say("[precompile] seed: %zu variants, %llu built in %.1f s%c", r->seeds.size(),
            (unsigned long long)r->seeds_built.load(), seconds_since(t), '\n');
    }
    if (r->recorded.empty() || !pipelines_wanted()) return;
    const uint64_t t = now_ns();
    run_threads(n, [r] { pc_pipeline_thread(r); }, &workers);
    wait_phase(rep, PRECOMPILE_PHASE_PIPELINES, [r] { return (uint64_t)r->pipelines_done.load(); },
               [r] { return (uint64_t)r->recorded.size(); });
    join(&workers);
    say("[precompile] pipelines: %zu recorded variants, %llu built, %llu not (shaders not found / failed) in %.1f "
        "s%c",
        r->recorded.size(), (unsigned long long)r->pipelines_built.load(), (unsigned long long)r->pipelines_not.load(),
        seconds_since(t), '\n');
}

/* The last progress line, the summary, the list and the done file. */
void finish(pc_run *r, reporter &rep, uint64_t start, double scan_s, int n)
{
    rep.progress(PRECOMPILE_PHASE_DONE, true);
    if (r->inflight >= 0) close(r->inflight);
    std::remove(PRECOMPILE_INFLIGHT);
    if (r->skipped.load()) say("[precompile] %llu jobs skipped (skip list)\n", (unsigned long long)r->skipped.load());
    const size_t shaders = rep.shaders(), programs = rep.programs();
    const double total_s = seconds_since(start);
    say("[precompile] %zu files, %llu control sections, %zu distinct shaders, %zu programs in %.1f s (scan %.1f s): "
        "%llu built (%llu also with integer input 1, %llu more from the container's names), %llu failed; %llu "
        "SPIR-V compiled, %llu from the cache; %d threads%c",
        r->files.size(), (unsigned long long)r->t.control_sections.load(), shaders, programs, total_s, scan_s,
        (unsigned long long)r->built.load(), (unsigned long long)r->with_int1.load(),
        (unsigned long long)r->from_names.load(), (unsigned long long)r->failed.load(),
        (unsigned long long)g_spirv_misses.load(), (unsigned long long)g_spirv_hits.load(), n, '\n');
    if (const char *list = std::getenv("TAVO_PRECOMPILE_LIST")) write_list(r, list);
    write_done(r, shaders, programs, total_s);
}

}  // namespace

extern "C" int vk_precompile_main(const char *dump_dir)
{
    const uint64_t start = now_ns();
    static pc_run run;
    pc_run *r = &run;
    mkdir("cache", 0755);
    mkdir("cache/spirv", 0755);
    std::remove(PRECOMPILE_DONE);
    r->default_vs.depth_remap = 1;
    r->default_vs.glsl = r->default_fs.glsl = 1;
    r->crash_at = env_long("TAVO_TEST_PRECOMPILE_CRASH", 0);
    r->hang_at = env_long("TAVO_TEST_PRECOMPILE_HANG", 0);
    const std::string romfs = std::string(dump_dir) + "/romfs";
    r->files = pc_list_files(romfs);
    if (r->files.empty()) {
        std::fprintf(stderr, "[precompile] no shader files under %s%c", romfs.c_str(), '\n');
        return 1;
    }
    device_up();
    recover(r);
    const int n = thread_count();
    say("[precompile] GPU: %s (vendor 0x%04x), pipeline libraries %s%c", g_vk.props.deviceName,
        g_vk.props.vendorID, g_vk.pipeline_libraries ? "on" : "off", '\n');
    reporter rep{r};
    rep.stall.limit_s = env_long("TAVO_PRECOMPILE_STALL_S", STALL_DEFAULT_S);
    rep.stall.clock = now_ns;
    const double scan_s = scan_and_build(r, rep, n, start);
    variant_phases(r, rep, n);
    finish(r, rep, start, scan_s, n);
    end_now(0);
}
