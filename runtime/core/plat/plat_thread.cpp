/* Thread priorities, names, CPU count and the CPU placement at start-up.
 *
 * Priorities are nice values: a real-time scheduling class would let a
 * spinning thread starve the whole machine, so "time-critical" is only the
 * strongest nice boost. Every change fails softly without privileges. */
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "runtime/core/plat/plat.h"
#include "runtime/core/plat/plat_thread.h"

namespace {

// The full list of logical CPUs, set only while the fast-core split is in force.
uint32_t g_all_cpus[CPU_SETSIZE];
int g_all_cpu_count;

__thread char t_full_name[256];

std::atomic<bool> g_boost_refusal_logged{false};

int set_nice(int value)
{
    pid_t tid = (pid_t)syscall(SYS_gettid);
    if (setpriority(PRIO_PROCESS, (id_t)tid, value) == 0) return 1;
    // An ordinary user may lower priorities but not raise them (RLIMIT_NICE
    // or CAP_SYS_NICE): say so once instead of running slower in silence.
    if (value < 0 && !g_boost_refusal_logged.exchange(true))
        fprintf(stderr, "[plat] thread priority boost not granted (%s): vsync and audio threads run at normal priority\n",
                strerror(errno));
    return 0;
}

bool env_reads_zero(const char *name)
{
    const char *v = getenv(name);
    if (!v) return false;
    char *end = nullptr;
    long n = strtol(v, &end, 10);
    return end != v && n == 0;
}

long env_number(const char *name)
{
    const char *v = getenv(name);
    if (!v) return 0;
    return strtol(v, nullptr, 10);
}

/* Reads a CPU list such as "0-3,8,10-11" into a set; false when unreadable. */
bool read_cpu_list(const char *path, cpu_set_t *set)
{
    FILE *f = fopen(path, "r");
    if (!f) return false;
    char buf[4096];
    bool ok = fgets(buf, sizeof buf, f) != nullptr;
    fclose(f);
    if (!ok) return false;
    CPU_ZERO(set);
    char *p = buf;
    while (*p && *p != '\n') {
        char *end;
        long a = strtol(p, &end, 10);
        if (end == p) return false;
        long b = a;
        p = end;
        if (*p == '-') {
            b = strtol(p + 1, &end, 10);
            p = end;
        }
        for (long i = a; i <= b && i < CPU_SETSIZE; i++) CPU_SET((int)i, set);
        if (*p == ',') p++;
    }
    return true;
}

}  // namespace

extern "C" {

int plat_thread_realtime(void) { return set_nice(-15); }

int plat_thread_audio(void)
{
    if (env_reads_zero("TOLVENAR_AUDIO_PRIO")) return 0;
    return set_nice(-10);
}

int plat_thread_background(void)
{
    if (g_all_cpu_count > 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int i = 0; i < g_all_cpu_count; i++) CPU_SET(g_all_cpus[i], &set);
        sched_setaffinity(0, sizeof set, &set);
    }
    if (env_reads_zero("TOLVENAR_WORKER_PRIO")) return 0;
    return set_nice(5);
}

void plat_thread_name(const char *name)
{
    if (!name) return;
    snprintf(t_full_name, sizeof t_full_name, "%s", name);
    // The kernel keeps 15 bytes; cut on a UTF-8 character boundary.
    char shortname[16];
    size_t n = strlen(name);
    if (n > 15) {
        n = 15;
        while (n > 0 && ((unsigned char)name[n] & 0xC0) == 0x80) n--;
    }
    memcpy(shortname, name, n);
    shortname[n] = 0;
    pthread_setname_np(pthread_self(), shortname);
}

const char *plat_thread_full_name(void) { return t_full_name; }

int plat_cpu_count(void)
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 4;
    int n = CPU_COUNT(&set);
    return n > 0 ? n : 4;
}

int plat_cpu_split_decide(const plat_cpu_entry *cpus, int n, uint32_t *fast_ids, int *nfast, int *fast_class)
{
    *nfast = 0;
    if (n <= 0) return PLAT_CPU_NOT_HYBRID;
    int lo = cpus[0].efficiency_class, hi = cpus[0].efficiency_class;
    for (int i = 1; i < n; i++) {
        if (cpus[i].efficiency_class < lo) lo = cpus[i].efficiency_class;
        if (cpus[i].efficiency_class > hi) hi = cpus[i].efficiency_class;
    }
    *fast_class = hi;
    if (lo >= hi) return PLAT_CPU_NOT_HYBRID;
    for (int i = 0; i < n; i++)
        if (cpus[i].efficiency_class == hi) fast_ids[(*nfast)++] = cpus[i].id;
    return *nfast <= 7 ? PLAT_CPU_HYBRID_TOO_FEW : PLAT_CPU_SPLIT;
}

int plat_cpu_lowspec_mask(uint64_t process_mask, int want, uint64_t *mask_out)
{
    uint64_t mask = 0;
    int taken = 0;
    for (int i = 0; i <= 62 && taken < want; i += 2) {
        if (process_mask & (1ull << i)) {
            mask |= 1ull << i;
            taken++;
        }
    }
    *mask_out = mask;
    return taken;
}

/* The system's logical CPUs with their efficiency class. Intel hybrid parts
 * list their performance cores under cpu_core and efficient ones under
 * cpu_atom; everything else is one class. */
int plat_cpu_read_classes(plat_cpu_entry *out, int max)
{
    cpu_set_t online, core, atom;
    if (!read_cpu_list("/sys/devices/system/cpu/online", &online)) return 0;
    bool have_core = read_cpu_list("/sys/devices/cpu_core/cpus", &core);
    bool have_atom = read_cpu_list("/sys/devices/cpu_atom/cpus", &atom);
    int n = 0;
    for (int i = 0; i < CPU_SETSIZE && n < max; i++) {
        if (!CPU_ISSET(i, &online)) continue;
        int cls = 0;
        if (have_core && have_atom) cls = CPU_ISSET(i, &core) ? 1 : 0;
        out[n++] = {(uint32_t)i, cls};
    }
    return n;
}

void plat_cpu_placement(void)
{
    long lowspec = env_number("TAVO_LOWSPEC_CPUS");
    if (lowspec > 0) {
        cpu_set_t set;
        if (sched_getaffinity(0, sizeof set, &set) == 0) {
            uint64_t pmask = 0;
            for (int i = 0; i < 64; i++)
                if (CPU_ISSET(i, &set)) pmask |= 1ull << i;
            uint64_t mask;
            plat_cpu_lowspec_mask(pmask, (int)lowspec, &mask);
            cpu_set_t want;
            CPU_ZERO(&want);
            for (int i = 0; i < 64; i++)
                if (mask & (1ull << i)) CPU_SET(i, &want);
            if (mask && sched_setaffinity(0, sizeof want, &want) == 0)
                fprintf(stderr, "[lowspec] process on %d cores (mask %#llx)\n", CPU_COUNT(&want), (unsigned long long)mask);
        }
    }
    if (env_reads_zero("TAVO_PCORES") || getenv("TAVO_LOWSPEC_CPUS")) return;

    static plat_cpu_entry cpus[CPU_SETSIZE];
    int n = plat_cpu_read_classes(cpus, CPU_SETSIZE);
    if (n <= 0) return;
    int lo = cpus[0].efficiency_class, hi = lo;
    for (int i = 1; i < n; i++) {
        if (cpus[i].efficiency_class < lo) lo = cpus[i].efficiency_class;
        if (cpus[i].efficiency_class > hi) hi = cpus[i].efficiency_class;
    }
    if (getenv("TAVO_PCORES_LOG"))
        fprintf(stderr, "[cpu] %lu logical CPUs, efficiency classes %d..%d\n", (unsigned long)n, lo, hi);
    static uint32_t fast[CPU_SETSIZE];
    int nfast = 0, fast_class = 0;
    int decision = plat_cpu_split_decide(cpus, n, fast, &nfast, &fast_class);
    if (decision == PLAT_CPU_NOT_HYBRID) return;
    if (decision == PLAT_CPU_HYBRID_TOO_FEW) {
        fprintf(stderr, "[cpu] hybrid CPU: only %lu fastest logical CPUs - game threads stay on every core\n",
                (unsigned long)nfast);
        return;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int i = 0; i < nfast; i++) CPU_SET(fast[i], &set);
    // New threads inherit the creating thread's affinity, so placing the
    // main thread on the fast CPUs makes that the default for game threads.
    if (sched_setaffinity(0, sizeof set, &set) != 0) return;
    for (int i = 0; i < n; i++) g_all_cpus[i] = cpus[i].id;
    g_all_cpu_count = n;
    fprintf(stderr, "[cpu] hybrid CPU: game threads on the %lu fastest logical CPUs (efficiency class %d), shader workers on all %lu\n",
            (unsigned long)nfast, fast_class, (unsigned long)n);
}

}  // extern "C"
