/*
 * Start-up support that runs before and around main. When the guest address window cannot be
 * reserved, boot_reserve_guest starts a fresh copy of the program, counting tries through
 * TAVO_RELAUNCH, and exits with the copy's code. It gives up fatally after BOOT_MAX_RELAUNCH
 * tries. The remaining functions build the dump folder's paths, read the main thread's parameters
 * from main.npdm, and run a guest module's initialisers through guest_call.
 */
#include "runtime/core/boot.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "runtime/core/loader/loader.h"
#include "runtime/core/dispatch/dispatch.h"
#include "runtime/core/plat/plat.h"

extern "C" {
char *g_romfs_dir;
}

namespace {

/* The program's own argument vector, read back from the kernel: the
 * reservation runs before main and has no arguments of its own. */
bool own_arguments(std::vector<char> &buf, std::vector<char *> &argv)
{
    int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char chunk[4096];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) != 0) {
        if (n < 0) {
            if (errno == EINTR) continue;
            close(fd);
            return false;
        }
        buf.insert(buf.end(), chunk, chunk + n);
    }
    close(fd);
    // The trailing NUL guarantees that strlen below stops inside buf.
    if (buf.empty() || buf.back() != 0) buf.push_back(0);
    // The kernel separates arguments with NULs: "a\0b\0" gives argv {"a", "b", null}.
    for (size_t i = 0; i < buf.size(); i += std::strlen(&buf[i]) + 1) argv.push_back(&buf[i]);
    argv.push_back(nullptr);
    return true;
}

/* Starts the program again with the same arguments, tied to this process by
 * the parent-death signal, waits for it and exits with its code. Returns only
 * when the copy could not be started. */
void relaunch(int next_try)
{
    char value[16];
    std::snprintf(value, sizeof value, "%d", next_try);
    // The copy inherits the environment through execv, so its boot_relaunch_count reads this try
    // number.
    setenv("TAVO_RELAUNCH", value, 1);

    std::vector<char> buf;
    std::vector<char *> argv;
    if (!own_arguments(buf, argv)) return;

    /* The child reports a failed exec through this pipe; a successful exec
     * closes it empty. */
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return;
    // Flushed so that output buffered so far appears before the copy's.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t parent = getpid();
    pid_t child = fork();
    if (child < 0) {
        close(report[0]);
        close(report[1]);
        return;
    }
    if (child == 0) {
        close(report[0]);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Closes the race where the parent dies before prctl runs, since the death signal would
        // then never come.
        if (getppid() != parent) _exit(1); /* the parent is already gone */
        execv("/proc/self/exe", argv.data());
        int err = errno;
        ssize_t w = write(report[1], &err, sizeof err);
        (void)w;
        _exit(127);
    }
    // With both write ends closed, the read sees end of file once the child's exec closes its
    // copy.
    close(report[1]);
    int err = 0;
    ssize_t got;
    do {
        // A read of 0 bytes means the exec succeeded; a positive read carries the child's errno.
        got = read(report[0], &err, sizeof err);
    } while (got < 0 && errno == EINTR);
    close(report[0]);

    int status = 0;
    pid_t w;
    do {
        w = waitpid(child, &status, 0);
    } while (w < 0 && errno == EINTR);
    // After a failed exec, the child has already been reaped above; the caller then ends fatally.
    if (got > 0) {
        std::fprintf(stderr, "[boot] cannot start the program again: %s\n", std::strerror(err));
        return;
    }
    int code = 1;
    if (w == child && WIFEXITED(status))
        code = WEXITSTATUS(status);
    else if (w == child && WIFSIGNALED(status))
        code = 255; /* killed: the 8-bit stand-in for a failure code */
    std::fflush(stdout);
    std::fflush(stderr);
    // This process exits with the copy's code without running its own exit handlers.
    _exit(code);
}

uint64_t rd64(uint64_t addr)
{
    uint64_t v;
    // Treats addr as a host pointer; memcpy allows an unaligned read.
    std::memcpy(&v, (const void *)addr, 8);
    return v;
}

void init_module(guest_cpu *cpu, int index)
{
    if (index >= g_nmodules) return;
    const guest_module &m = g_modules[index];
    // Example: an init_arraysz of 24 gives 3 entries.
    const uint64_t entries = m.init_arraysz / 8;
    std::fprintf(stderr, "init %s (DT_INIT %llx, %llu init_array entries)\n", m.name, (unsigned long long)m.init,
                 (unsigned long long)entries);
    // When DT_INIT is present it alone runs, and the init_array is skipped.
    if (m.init) {
        guest_call(cpu, m.init);
        return;
    }
    for (uint64_t i = 0; i < entries; i++) {
        uint64_t fn = rd64(m.init_array + 8 * i);
        if (fn) guest_call(cpu, fn);
    }
}

}  // namespace

extern "C" {

int boot_relaunch_count(const char *value)
{
    if (!value) return 0;
    char buf[16];
    // Only the first 15 characters are parsed, and trailing junk is ignored: "12abc" counts as 12.
    std::strncpy(buf, value, 15);
    buf[15] = 0;
    char *end = nullptr;
    long n = std::strtol(buf, &end, 10);
    if (end == buf || n < 0) return 0;
    // The clamp keeps n + 1 in the caller from overflowing int.
    if (n > 1000000) n = 1000000;
    return (int)n;
}

void boot_reserve_guest(void)
{
    if (plat_reserve_guest(PLAT_GUEST_LOW, PLAT_GUEST_HIGH)) return;
    const int n = boot_relaunch_count(std::getenv("TAVO_RELAUNCH"));
    std::fprintf(stderr, "[boot] guest address range %llx-%llx is not free (try %d)%s\n",
                 (unsigned long long)PLAT_GUEST_LOW, (unsigned long long)PLAT_GUEST_HIGH, n + 1,
                 n < BOOT_MAX_RELAUNCH ? ": starting again" : "");
    // Example: with TAVO_RELAUNCH=8 no copy is started and the fatal exit follows. relaunch
    // returns only when the copy could not start.
    if (n < BOOT_MAX_RELAUNCH) relaunch(n + 1);
    rt_fatal_exit(1, "FATAL: guest address range %llx-%llx is not free\n", (unsigned long long)PLAT_GUEST_LOW,
                  (unsigned long long)PLAT_GUEST_HIGH);
}

bool boot_make_paths(const char *dump_dir, boot_paths *out)
{
    // snprintf returns the length it needed, so a value of at least the size means truncation. The
    // checks short-circuit, and npdm is built from the exefs path.
    return (size_t)std::snprintf(out->exefs, sizeof out->exefs, "%s/exefs", dump_dir) < sizeof out->exefs &&
           (size_t)std::snprintf(out->romfs, sizeof out->romfs, "%s/romfs", dump_dir) < sizeof out->romfs &&
           (size_t)std::snprintf(out->npdm, sizeof out->npdm, "%s/main.npdm", out->exefs) < sizeof out->npdm;
}

bool boot_read_npdm(const char *path, int *priority, uint32_t *stack_size)
{
    *priority = BOOT_DEFAULT_PRIORITY;
    *stack_size = BOOT_DEFAULT_STACK;
    FILE *f = std::fopen(path, "rb");
    if (!f) return false;
    uint8_t h[128];
    size_t got = std::fread(h, 1, sizeof h, f);
    std::fclose(f);
    // The defaults set above stay in place on every false return.
    if (got != sizeof h || std::memcmp(h, "META", 4) != 0) return false;
    *priority = h[0x0E];
    // The raw 4 bytes are copied in host byte order.
    std::memcpy(stack_size, h + 0x1C, 4);
    return true;
}

// The sdk module is index 1 and the main module is index 0.
void rtld_init_sdk(guest_cpu *cpu) { init_module(cpu, 1); }
void rtld_init_main(guest_cpu *cpu) { init_module(cpu, 0); }

}  // extern "C"
