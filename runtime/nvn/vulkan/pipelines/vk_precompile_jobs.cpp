/* The precompile run's worker threads: scan threads read files, build
 * threads build each (vertex, fragment) program the scan pairs as soon as
 * it appears, and later phases build the recorded variants, first as
 * programs with their recorded options, then as whole pipelines. Work is
 * handed out by atomic counters; every job's key sits in the thread's
 * in-flight slot while it runs. */
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "runtime/nvn/nvn_program.h"
#include "runtime/nvn/vulkan/pipelines/vk_precompile_internal.h"
#include "runtime/nvn/vulkan/pipelines/vk_prewarm_internal.h"
#include "runtime/nvn/vulkan/pipelines/vk_variants.h"

namespace {

constexpr size_t RECORD_MIN = 216;
constexpr size_t RECORD_MAX = 1u << 20; /* a larger record size is no variants file */
constexpr uint64_t FNV_BASIS = 0xcbf29ce484222325ull, FNV_PRIME = 0x100000001b3ull;
constexpr uint32_t INT1 = 1u << 1;

thread_local int t_slot = -1;

uint64_t fnv(const void *data, size_t n)
{
    const unsigned char *p = static_cast<const unsigned char *>(data);
    uint64_t h = FNV_BASIS;
    for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * FNV_PRIME;
    return h ? h : 1;
}

void stage_of(nvn_program_stage *s, int slot, const pc_shader *sh)
{
    s->stage = (uint32_t)slot;
    s->code = (uint64_t)(uintptr_t)sh->code.data();
    s->code_size = sh->code_size;
    s->const_size = sh->const_size;
    s->code_hash = sh->hash;
}

/* The program image of two scanned shaders (fs may be null). */
nvn_program image_of(const pc_shader *vs, const pc_shader *fs)
{
    nvn_program p{};
    stage_of(&p.stages[0], 0, vs);
    p.stage_mask = 1;
    if (fs) {
        stage_of(&p.stages[1], 1, fs);
        p.stage_mask = 3;
    }
    return p;
}

/* One piece of work of a build thread: a program's default builds (and
 * its named ones once the scan has ended), or the named builds of a program
 * built before that. */
struct taken {
    int32_t vs_index, fs_index;
    const pc_shader *vs, *fs;
    bool names_final; /* no file can add names any more */
    bool named_only;
    uint32_t inputs;  /* named_only: of the default build */
    bool vs_named, fs_named;
    uint32_t vs_bits, fs_bits;
};

/* Callers hold the tables' lock. */
void take_shaders(pc_run *r, int32_t vs, int32_t fs, taken *out)
{
    out->vs_index = vs;
    out->fs_index = fs;
    out->vs = r->t.shaders[vs].get();
    out->fs = fs >= 0 ? r->t.shaders[fs].get() : nullptr;
    out->vs_named = out->vs->has_names;
    out->vs_bits = out->vs->int_bits;
    out->fs_named = out->fs && out->fs->has_names;
    out->fs_bits = out->fs ? out->fs->int_bits : 0;
}

bool take_program(pc_run *r, taken *out)
{
    pc_tables &t = r->t;
    std::unique_lock<std::mutex> lk(t.lock);
    t.cv.wait(lk, [&] { return r->stop.load() || r->next_program < t.programs.size() || r->scan_done; });
    if (r->stop.load()) return false;
    if (r->next_program < t.programs.size()) {
        const pc_program p = t.programs[r->next_program++];
        take_shaders(r, p.vs, p.fs, out);
        out->names_final = r->scan_done;
        out->named_only = false;
        return true;
    }
    if (r->next_named >= r->named_later.size()) return false;
    const pc_named_later n = r->named_later[r->next_named++];
    take_shaders(r, n.vs, n.fs, out);
    out->names_final = out->named_only = true;
    out->inputs = n.inputs;
    return true;
}

int build(pc_run *r, const nvn_program *img, const maxwell_options *vs, const maxwell_options *fs, uint32_t *inputs)
{
    return (r->build ? r->build : vk_precompile_program)(img, vs, fs, inputs);
}

/* The variants the container's names ask for, with the names as they stand
 * after the whole scan. */
void build_named(pc_run *r, const nvn_program &img, const taken &p, uint32_t inputs)
{
    maxwell_options int1 = r->default_vs;
    int1.attr_types[1] = 2;
    if (p.vs_named && (p.vs_bits & ~INT1)) {
        maxwell_options named = r->default_vs;
        for (int i = 0; i < 32; i++)
            if (p.vs_bits >> i & 1) named.attr_types[i] = 2;
        build(r, &img, &named, &r->default_fs, nullptr);
        r->from_names++;
    }
    if (p.fs_named && p.fs_bits) {
        maxwell_options fs = r->default_fs;
        fs.uint_textures = p.fs_bits;
        build(r, &img, &r->default_vs, &fs, nullptr);
        if (inputs & INT1) build(r, &img, &int1, &fs, nullptr);
        r->from_names++;
    }
}

/* The default build, then the integer-input variant; the named ones now
 * when the names are final, else queued for the scan's end (before the
 * program counts as built, so that a finished count means every named
 * build is queued). */
bool build_program(pc_run *r, const taken &p)
{
    const nvn_program img = image_of(p.vs, p.fs);
    uint32_t inputs = 0;
    if (!build(r, &img, &r->default_vs, &r->default_fs, &inputs)) return false;
    maxwell_options int1 = r->default_vs;
    int1.attr_types[1] = 2;
    if (inputs & INT1) {
        build(r, &img, &int1, &r->default_fs, nullptr);
        r->with_int1++;
    }
    if (p.names_final) {
        build_named(r, img, p, inputs);
        return true;
    }
    {
        std::lock_guard<std::mutex> lk(r->t.lock);
        r->named_later.push_back(pc_named_later{p.vs_index, p.fs_index, inputs});
    }
    r->t.cv.notify_all();
    return true;
}

const pc_shader *shader(pc_run *r, int32_t i)
{
    if (i < 0) return nullptr;
    std::lock_guard<std::mutex> lk(r->t.lock);
    return r->t.shaders[i].get();
}

int32_t shader_index(pc_run *r, uint64_t hash)
{
    auto it = r->t.shader_of.find(hash);
    return it == r->t.shader_of.end() ? -1 : it->second;
}

/* One record of a variants file into the two lists. */
void take_record(pc_run *r, const std::vector<uint8_t> &rec)
{
    variant_record head;
    std::memset(&head, 0, sizeof head);
    std::memcpy(&head, rec.data(), RECORD_MIN);
    if (head.geometry) return;
    const int32_t vs = shader_index(r, head.vs_hash), fs = head.fs_hash ? shader_index(r, head.fs_hash) : -1;
    if (vs < 0 || (head.fs_hash && fs < 0)) return;
    if (!vk_variant_options_ok(&head.vs_opt, &head.fs_opt)) {
        r->records_bad++;
        return;
    }
    pc_seed e{vs, fs, head.vs_opt, head.fs_opt};
    if (r->seed_set.insert(fnv(&e, sizeof e)).second) r->seeds.push_back(e);
    if (r->recorded_set.insert(fnv(rec.data(), rec.size())).second && (r->recorded.empty() || rec.size() == r->record_size)) {
        if (r->recorded.empty()) r->record_size = rec.size();
        r->recorded.push_back({vs, fs, rec});
    }
}

}  // namespace

bool pc_job_start(pc_run *r, uint64_t key)
{
    if (r->skip.count(key)) {
        r->skipped++;
        return false;
    }
    {
        std::lock_guard<std::mutex> lk(r->inflight_lock);
        if (t_slot < 0) t_slot = r->next_slot++;
        pc_inflight_write(r->inflight, t_slot, key);
    }
    const uint64_t n = ++r->allowed;
    if (r->crash_at > 0 && n == (uint64_t)r->crash_at) {
        std::fflush(stdout);
        _exit(3);
    }
    while (r->hang_at > 0 && n == (uint64_t)r->hang_at) sleep(1);  // a driver call that never returns
    return true;
}

void pc_job_resume(pc_run *r, uint64_t key)
{
    std::lock_guard<std::mutex> lk(r->inflight_lock);
    if (t_slot < 0) t_slot = r->next_slot++;
    pc_inflight_write(r->inflight, t_slot, key);
}

void pc_job_end(pc_run *r)
{
    std::lock_guard<std::mutex> lk(r->inflight_lock);
    if (t_slot >= 0) pc_inflight_write(r->inflight, t_slot, 0);
}

void pc_scan_thread(pc_run *r)
{
    for (;;) {
        const size_t i = r->next_file.fetch_add(1);
        if (i >= r->files.size()) return;
        pc_scan_file(&r->t, r->files[i]);
        r->files_scanned++;
    }
}

void pc_build_thread(pc_run *r)
{
    taken p;
    while (take_program(r, &p)) {
        const uint64_t key = pc_job_key_program(p.vs->hash, p.fs ? p.fs->hash : 0);
        if (p.named_only) {
            pc_job_resume(r, key);
            build_named(r, image_of(p.vs, p.fs), p, p.inputs);
            pc_job_end(r);
            r->named_done++;
            continue;
        }
        if (!pc_job_start(r, key)) {
            r->failed++;
            continue;
        }
        if (build_program(r, p))
            r->built++;
        else
            r->failed++;
        pc_job_end(r);
    }
}

uint64_t pc_named_total(pc_run *r)
{
    std::lock_guard<std::mutex> lk(r->t.lock);
    return r->named_later.size();
}

void pc_seed_thread(pc_run *r)
{
    for (size_t i; !r->stop.load() && (i = r->next_seed.fetch_add(1)) < r->seeds.size();) {
        const pc_seed &e = r->seeds[i];
        if (pc_job_start(r, pc_job_key_seed(&e))) {
            const nvn_program img = image_of(shader(r, e.vs), shader(r, e.fs));
            if (build(r, &img, &e.vs_opt, &e.fs_opt, nullptr)) r->seeds_built++;
            pc_job_end(r);
        }
        r->seeds_done++;
    }
}

void pc_pipeline_thread(pc_run *r)
{
    for (size_t i; !r->stop.load() && (i = r->next_pipeline.fetch_add(1)) < r->recorded.size();) {
        const pc_recorded &p = r->recorded[i];
        bool built = false;
        if (pc_job_start(r, pc_job_key_pipeline(p.record.data(), p.record.size()))) {
            const nvn_program img = image_of(shader(r, p.vs), shader(r, p.fs));
            built = vk_precompile_variant(&img, reinterpret_cast<const variant_record *>(p.record.data()),
                                          p.record.size());
            pc_job_end(r);
        }
        (built ? r->pipelines_built : r->pipelines_not)++;
        r->pipelines_done++;
    }
}

void pc_read_variants(pc_run *r, const char *path)
{
    FILE *f = std::fopen(path, "rb");
    if (!f) return;
    uint32_t header[2];
    if (std::fread(header, sizeof header, 1, f) == 1 && header[0] == VARIANTS_MAGIC && header[1] >= RECORD_MIN &&
        header[1] <= RECORD_MAX) {
        std::vector<uint8_t> rec(header[1]);
        while (std::fread(rec.data(), rec.size(), 1, f) == 1) take_record(r, rec);
    }
    std::fclose(f);
}
