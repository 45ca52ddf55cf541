/* The precompile run's bookkeeping: job keys, the progress file, the stall
 * check, and the in-flight file with the skip list, which let a run that a
 * driver crash or hang killed go past the job that killed it next time. */
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/nvn/vulkan/pipelines/vk_precompile_internal.h"
#include "shared/precompile_files.h"

namespace {

constexpr uint64_t FNV_PRIME = 0x100000001b3ull;
constexpr uint64_t KEY_PROGRAM = 0xcbf29ce484222324ull, KEY_PIPELINE = 0xcbf29ce484222326ull,
                   KEY_SEED = 0xcbf29ce484222327ull;
constexpr uint64_t NS_PER_S = 1000000000ull;

uint64_t fnv(uint64_t h, const void *data, size_t n)
{
    const unsigned char *p = static_cast<const unsigned char *>(data);
    for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * FNV_PRIME;
    return h;
}

uint64_t nonzero(uint64_t k) { return k ? k : 1; }

}  // namespace

uint64_t pc_job_key_program(uint64_t vs_hash, uint64_t fs_hash)
{
    const uint64_t both[2] = {vs_hash, fs_hash};
    return nonzero(fnv(KEY_PROGRAM, both, sizeof both));
}

uint64_t pc_job_key_seed(const void *entry) { return nonzero(fnv(KEY_SEED, entry, PC_SEED_BYTES)); }

uint64_t pc_job_key_pipeline(const void *record, size_t size) { return nonzero(fnv(KEY_PIPELINE, record, size)); }

bool pc_stalled(pc_stall *s, const char *phase, uint64_t finished)
{
    if (s->limit_s <= 0) return false;
    const uint64_t now = s->clock();
    if (!s->started || s->phase != phase || s->count != finished) {
        s->started = true;
        s->phase = phase;
        s->count = finished;
        s->since = now;
        return false;
    }
    return now - s->since >= (uint64_t)s->limit_s * NS_PER_S;
}

bool pc_write_progress(const char *phase, unsigned long long a, unsigned long long b, unsigned long long c,
                       unsigned long long d)
{
    FILE *f = std::fopen(PRECOMPILE_PROGRESS_TMP, "w");
    if (!f) return false;
    const bool wrote = std::fprintf(f, PRECOMPILE_PROGRESS_LINE, phase, a, b, c, d) > 0;
    if (std::fclose(f) != 0 || !wrote) return false;
    // A rename replaces the old line whole: a reader never finds the file
    // missing or half written.
    return std::rename(PRECOMPILE_PROGRESS_TMP, PRECOMPILE_PROGRESS) == 0;
}

int pc_inflight_recover(std::unordered_set<uint64_t> *skip)
{
    int moved = 0;
    const int fd = open(PRECOMPILE_INFLIGHT, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        FILE *out = std::fopen(PRECOMPILE_SKIP, "a");
        uint64_t key;
        while (read(fd, &key, sizeof key) == (ssize_t)sizeof key) {
            if (!key) continue;
            if (out) std::fprintf(out, PRECOMPILE_SKIP_LINE, (unsigned long long)key);
            moved++;
        }
        if (out) std::fclose(out);
        close(fd);
    }
    if (FILE *in = std::fopen(PRECOMPILE_SKIP, "r")) {
        char line[64];
        while (std::fgets(line, sizeof line, in)) {
            char *end = nullptr;
            const unsigned long long k = std::strtoull(line, &end, 16);
            if (end != line && k) skip->insert(k);
        }
        std::fclose(in);
    }
    return moved;
}

int pc_inflight_create(void)
{
    const int fd = open(PRECOMPILE_INFLIGHT, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    static const uint8_t zeros[PRECOMPILE_INFLIGHT_BYTES] = {};
    if (write(fd, zeros, sizeof zeros) != (ssize_t)sizeof zeros) {
        close(fd);
        return -1;
    }
    return fd;
}

void pc_inflight_write(int fd, int slot, uint64_t key)
{
    // A positioned write reaches the file at once: a process killed right
    // after it still leaves the key behind.
    if (fd >= 0) (void)!pwrite(fd, &key, sizeof key, (off_t)slot * (off_t)sizeof key);
}
