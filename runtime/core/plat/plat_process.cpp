/* Process set-up, the runtime's own log file, the fatal notice, host symbols
 * and backtraces, the crash hooks and the inspection of other threads. */
#include <SDL3/SDL_messagebox.h>

#include <atomic>
#include <cerrno>
#include <cpuid.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <elfutils/libdwfl.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <mutex>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

#include "runtime/core/diag/diag_crash.h"
#include "runtime/core/diag/diag_watch.h"
#include "runtime/core/dispatch/dispatch.h"
#include "runtime/core/plat/plat.h"
#include "runtime/core/plat/plat_internal.h"
#include "runtime/core/plat/plat_process.h"

namespace {

char g_log_path[260];
std::atomic<bool> g_crash_installed{false};
std::once_flag g_crash_once;

__thread char t_symbol[260];
// The thread reporting a stop (kernel thread id), 0 while none does.
std::atomic<long> g_report_owner{0};
// Set while this thread is inside its own crash report.
__thread bool t_in_crash;
__thread void *t_altstack;
__thread size_t t_altstack_size;

bool display_available()
{
    const char *drv = getenv("SDL_VIDEO_DRIVER");
    if (drv && (strcmp(drv, "offscreen") == 0 || strcmp(drv, "dummy") == 0)) return false;
    return (getenv("DISPLAY") && *getenv("DISPLAY")) || (getenv("WAYLAND_DISPLAY") && *getenv("WAYLAND_DISPLAY"));
}

void message_box(const char *title, const char *text)
{
    if (!display_available()) return;
    SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, title, text, nullptr);
}

bool fd_open(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

void redirect_log()
{
    bool no_stderr = !fd_open(2);
    // Keep 0-2 occupied: a later open() must never become "standard error".
    for (int fd = 0; fd <= 2; fd++) {
        if (fd_open(fd)) continue;
        int n = open("/dev/null", O_RDWR);
        if (n >= 0 && n != fd) {
            dup2(n, fd);
            close(n);
        }
    }
    if (!no_stderr) return;
    char dir[260];
    if (!plat_exe_dir(dir, sizeof dir)) return;
    char path[300], prev[300];
    int len = snprintf(path, sizeof path, "%s/kestorn.log", dir);
    snprintf(prev, sizeof prev, "%s/kestorn.prev.log", dir);
    if (len <= 0 || (size_t)len >= sizeof g_log_path) return;
    // Always appending: children write into the same file, and a write at
    // our own offset would overwrite what they added.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_APPEND;
    if (!getenv("KESTORN_LOG_APPEND")) {
        rename(path, prev);
        flags |= O_TRUNC;
    }
    int fd = open(path, flags, 0644);
    if (fd < 0) return;
    dup2(fd, 2);
    dup2(fd, 1);
    close(fd);
    setvbuf(stderr, nullptr, _IONBF, 0);
    memcpy(g_log_path, path, (size_t)len + 1);
    setenv("KESTORN_LOG_APPEND", "1", 1);
}

void cpu_check()
{
    unsigned a, b, c, d;
    bool ok = __get_cpuid(1, &a, &b, &c, &d) && (c & (1u << 20)) && (c & (1u << 23));
    if (ok) return;
    const char *msg = "Pellum needs a CPU with SSE4.2 (Intel Nehalem / 2008 or newer, AMD Bulldozer / 2011 or newer).";
    fprintf(stderr, "%s\n", msg);
    message_box("Pellum", msg);
    exit(1);
}

void abort_handler(int)
{
    signal(SIGABRT, SIG_DFL);
    const char msg[] = "[crash] abort() called\n";
    ssize_t w = write(2, msg, sizeof msg - 1);
    (void)w;
    plat_print_backtrace();
    fflush(stderr);
}

void crash_signal(int signo, siginfo_t *info, void *uc)
{
    plat_crash_filter(signo, info, uc);
    plat_signal_default(signo);
}

// ---- the program's own symbols ----
// The dynamic symbol table that dladdr reads holds only exported names; the
// full symbol tables (static functions too) of the program and of the object
// that holds the runtime's code (the same, or the shared runtime library that
// test programs link) are read through elfutils' libdwfl. libdwfl is not thread-safe: one lock around every use,
// taken with a bounded wait, and never again by a thread that already holds
// it (a fault inside a lookup must not deadlock the report that follows).
struct symbol_engine {
    std::atomic<long> owner{0};
    bool tried;
    Dwfl *dwfl;
    Dwfl_Module *program;
    Dwfl_Module *runtime; /* null when the runtime is the program */
};
symbol_engine g_symbols;

bool symbols_lock()
{
    const long self = (long)syscall(SYS_gettid);
    for (int i = 0; i < 200; i++) {
        long owner = 0;
        if (g_symbols.owner.compare_exchange_strong(owner, self, std::memory_order_acquire)) return true;
        if (owner == self) return false;
        struct timespec d = {0, 1000000};
        nanosleep(&d, nullptr);
    }
    return false;
}

void symbols_unlock() { g_symbols.owner.store(0, std::memory_order_release); }

/* Where the program's file is loaded (its load bias; 0 when not relocatable). */
uint64_t program_bias()
{
    uint64_t bias = 0;
    dl_iterate_phdr(
        [](struct dl_phdr_info *info, size_t, void *data) -> int {
            *static_cast<uint64_t *>(data) = info->dlpi_addr;
            return 1;  // the first object is the program
        },
        &bias);
    return bias;
}

/* Where the program's first segment starts (what dladdr gives as its base). */
const void *program_base()
{
    static const void *base = [] {
        uint64_t lo = UINT64_MAX;
        dl_iterate_phdr(
            [](struct dl_phdr_info *info, size_t, void *data) -> int {
                auto *out = static_cast<uint64_t *>(data);
                for (int i = 0; i < info->dlpi_phnum; i++)
                    if (info->dlpi_phdr[i].p_type == PT_LOAD)
                        *out = std::min<uint64_t>(*out, info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
                return 1;  // the first object is the program
            },
            &lo);
        return (const void *)(lo & ~(uint64_t)4095);
    }();
    return base;
}

/* The loaded object that holds the runtime's own code: the program, or the
 * shared runtime library that test programs link. Its static functions are
 * named from its own symbol table. */
struct own_module {
    uint64_t bias;  /* load bias (0 when not relocatable) */
    uint64_t base;  /* start of its first segment */
    bool found;
    char path[4096]; /* empty for the program itself */
};

const own_module &runtime_module()
{
    static const own_module m = [] {
        own_module out{};
        dl_iterate_phdr(
            [](struct dl_phdr_info *info, size_t, void *data) -> int {
                auto *o = static_cast<own_module *>(data);
                const uint64_t self = (uint64_t)(void *)&plat_symbol;
                uint64_t lo = UINT64_MAX, hi = 0;
                for (int i = 0; i < info->dlpi_phnum; i++) {
                    const ElfW(Phdr) &ph = info->dlpi_phdr[i];
                    if (ph.p_type != PT_LOAD) continue;
                    lo = std::min<uint64_t>(lo, info->dlpi_addr + ph.p_vaddr);
                    hi = std::max<uint64_t>(hi, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
                }
                if (self < lo || self >= hi) return 0;
                o->bias = info->dlpi_addr;
                o->base = lo & ~(uint64_t)4095;
                o->found = true;
                snprintf(o->path, sizeof o->path, "%s", info->dlpi_name ? info->dlpi_name : "");
                return 1;
            },
            &out);
        return out;
    }();
    return m;
}

/* Reads the program's symbol table once; the caller holds the lock. */
void symbols_load_locked()
{
    if (g_symbols.tried) return;
    g_symbols.tried = true;
    static const Dwfl_Callbacks callbacks = {dwfl_linux_proc_find_elf, dwfl_standard_find_debuginfo, nullptr, nullptr};
    char exe[4096];
    if (!plat_exe_path(exe, sizeof exe)) return;
    Dwfl *dwfl = dwfl_begin(&callbacks);
    if (!dwfl) return;
    dwfl_report_begin(dwfl);
    Dwfl_Module *program = dwfl_report_elf(dwfl, "program", exe, -1, program_bias(), true);
    const own_module &own = runtime_module();
    Dwfl_Module *runtime = nullptr;
    if (own.found && own.path[0]) runtime = dwfl_report_elf(dwfl, "runtime", own.path, -1, own.bias, true);
    dwfl_report_end(dwfl, nullptr, nullptr);
    if (!program || dwfl_module_getsymtab(program) <= 0) {
        dwfl_end(dwfl);
        return;
    }
    g_symbols.dwfl = dwfl;
    g_symbols.program = program;
    g_symbols.runtime = runtime && dwfl_module_getsymtab(runtime) > 0 ? runtime : nullptr;
}

/* The program's symbol for addr into out; false when none. */
bool program_symbol(uint64_t addr, char *out, size_t size, uint64_t *offset_out)
{
    if (!symbols_lock()) return false;
    symbols_load_locked();
    bool found = false;
    Dwfl_Module *m = g_symbols.program ? dwfl_addrmodule(g_symbols.dwfl, addr) : nullptr;
    if (m && (m == g_symbols.program || m == g_symbols.runtime)) {
        GElf_Off off = 0;
        GElf_Sym sym;
        const char *name = dwfl_module_addrinfo(m, addr, &off, &sym, nullptr, nullptr, nullptr);
        if (name && *name) {
            snprintf(out, size, "%s", name);
            if (offset_out) *offset_out = off;
            found = true;
        }
    }
    symbols_unlock();
    return found;
}

// ---- the calling thread's frames ----
struct backtrace_frames {
    uint64_t pc[64];
    bool exact[64];  /* the pc of an interrupted frame, not a return address */
    int count = 0;
};

_Unwind_Reason_Code take_frame(struct _Unwind_Context *ctx, void *arg)
{
    backtrace_frames *bt = static_cast<backtrace_frames *>(arg);
    if (bt->count == 64) return _URC_END_OF_STACK;
    int before_insn = 0;
    const uint64_t pc = (uint64_t)_Unwind_GetIPInfo(ctx, &before_insn);
    if (!pc) return _URC_END_OF_STACK;
    bt->pc[bt->count] = pc;
    bt->exact[bt->count] = before_insn != 0;
    bt->count++;
    return _URC_NO_REASON;
}

// ---- inspecting another thread ----
// The target runs a signal handler that records its own context; the caller
// waits for it. States: 0 idle, 1 asked, 2 the handler is writing, 3 done.
std::mutex g_inspect_lock;
std::atomic<int> g_inspect_state{0};
sem_t g_inspect_done;
uint64_t *g_inspect_out;
int g_inspect_max, g_inspect_count;
uint64_t g_inspect_pc;
std::once_flag g_inspect_once;

int inspect_signal() { return SIGRTMIN + 6; }

void inspect_handler(int, siginfo_t *, void *ucv)
{
    int expected = 1;
    if (!g_inspect_state.compare_exchange_strong(expected, 2)) return;
    int saved = errno;
    ucontext_t *uc = (ucontext_t *)ucv;
    uint64_t pc = (uint64_t)uc->uc_mcontext.gregs[REG_RIP];
    g_inspect_pc = pc;
    g_inspect_count = 0;
    if (g_inspect_out && g_inspect_max > 0) {
        void *frames[128];
        int n = backtrace(frames, 128);
        // Skip our own frames up to the interrupted instruction.
        int start = -1;
        for (int i = 0; i < n; i++) {
            uint64_t f = (uint64_t)frames[i];
            if (f == pc || f == pc + 1) {
                start = i;
                break;
            }
        }
        int count = 0;
        g_inspect_out[count++] = pc;
        if (start >= 0) {
            for (int i = start + 1; i < n && count < g_inspect_max; i++) {
                if (frames[i] == nullptr) break;
                g_inspect_out[count++] = (uint64_t)frames[i];
            }
        }
        g_inspect_count = count;
    }
    g_inspect_state.store(3);
    sem_post(&g_inspect_done);
    errno = saved;
}

/* Runs the inspection; false when the thread did not answer in time. */
bool inspect(pthread_t thread, uint64_t *out, int max, uint64_t *pc_out, int *count_out)
{
    std::call_once(g_inspect_once, [] {
        sem_init(&g_inspect_done, 0, 0);
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_sigaction = inspect_handler;
        sa.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
        sigemptyset(&sa.sa_mask);
        sigaction(inspect_signal(), &sa, nullptr);
        void *warm[4];
        backtrace(warm, 4);  // loads the unwinder outside any signal handler
    });
    if (pthread_equal(thread, pthread_self())) return false;
    std::lock_guard<std::mutex> lock(g_inspect_lock);
    g_inspect_out = out;
    g_inspect_max = max;
    g_inspect_state.store(1);
    if (pthread_kill(thread, inspect_signal()) != 0) {
        g_inspect_state.store(0);
        return false;
    }
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_nsec += 250 * 1000000;
    if (until.tv_nsec >= 1000000000) {
        until.tv_sec++;
        until.tv_nsec -= 1000000000;
    }
    while (sem_timedwait(&g_inspect_done, &until) != 0) {
        if (errno == EINTR) continue;
        int expected = 1;
        if (g_inspect_state.compare_exchange_strong(expected, 0)) return false;
        // The handler is running: it finishes quickly.
        while (sem_wait(&g_inspect_done) != 0) {}
        break;
    }
    *pc_out = g_inspect_pc;
    *count_out = g_inspect_count;
    g_inspect_state.store(0);
    return true;
}

}  // namespace

extern "C" {

void plat_init(void)
{
    redirect_log();
    cpu_check();
    // Binary streams, the UTF-8 console and the timer resolution are the
    // default here; only the CPU placement has work to do.
    plat_cpu_placement();
}

const char *plat_log_path(void) { return g_log_path; }

bool plat_exe_path(char *buf, size_t size)
{
    if (!buf || size == 0) return false;
    ssize_t n = readlink("/proc/self/exe", buf, size);
    if (n <= 0 || (size_t)n >= size) {
        buf[0] = 0;
        return false;
    }
    buf[n] = 0;
    return true;
}

bool plat_exe_dir(char *buf, size_t size)
{
    if (!plat_exe_path(buf, size)) return false;
    char *slash = strrchr(buf, '/');
    if (!slash) return false;
    if (slash == buf)
        slash[1] = 0;
    else
        *slash = 0;
    return true;
}

size_t plat_fatal_notice_text(const char *tail, size_t tail_len, const char *log_path, char *out, size_t out_size)
{
    if (!out || out_size == 0) return 0;
    // Find the last "FATAL: " line, else the last "*** " one.
    const char *hit = nullptr;
    for (const char *needle : {"FATAL: ", "*** "}) {
        size_t nl = strlen(needle);
        for (size_t i = tail_len >= nl ? tail_len - nl + 1 : 0; i-- > 0;) {
            if (memcmp(tail + i, needle, nl) == 0) {
                hit = tail + i;
                break;
            }
        }
        if (hit) break;
    }
    char text[1024];
    int n;
    if (hit) {
        size_t len = 0;
        const char *end = tail + tail_len;
        while (hit + len < end && hit[len] != '\n' && hit[len] != '\r' && hit[len] != 0) len++;
        if (len > 600) len = 600;
        char line[601];
        memcpy(line, hit, len);
        line[len] = 0;
        n = snprintf(text, sizeof text, "Tolvenar stopped because of an error:\n\n%.600s", line);
        if (strstr(line, "Vulkan") || strstr(line, "VK_") || strstr(line, "vk"))
            n = snprintf(text + strlen(text), sizeof text - strlen(text),
                         "\n\nTolvenar needs a graphics driver with Vulkan 1.3: install the latest driver for your GPU (NVIDIA, AMD or Intel).");
    } else {
        n = snprintf(text, sizeof text, "Tolvenar stopped because of an error.");
    }
    (void)n;
    size_t used = strlen(text);
    snprintf(text + used, sizeof text - used, "\n\nDetails: %s", log_path ? log_path : "");
    return (size_t)snprintf(out, out_size, "%s", text);
}

void plat_fatal_notice(void)
{
    if (!g_log_path[0]) return;
    fflush(stderr);
    static char tail[16384];
    size_t len = 0;
    if (FILE *f = fopen(g_log_path, "rb")) {
        if (fseek(f, 0, SEEK_END) == 0) {
            long size = ftell(f);
            long from = size > 16383 ? size - 16383 : 0;
            fseek(f, from, SEEK_SET);
            len = fread(tail, 1, 16383, f);
        }
        fclose(f);
    }
    tail[len] = 0;
    char text[1024];
    plat_fatal_notice_text(tail, len, g_log_path, text, sizeof text);
    message_box("Tolvenar", text);
}

const char *plat_symbol(uint64_t addr, uint64_t *offset_out)
{
    Dl_info info;
    if (!addr || !dladdr((void *)addr, &info) || !info.dli_fname) return nullptr;
    if (info.dli_fbase == program_base() || (uint64_t)info.dli_fbase == runtime_module().base) {
        if (program_symbol(addr, t_symbol, sizeof t_symbol, offset_out)) return t_symbol;
        if (!info.dli_sname) return nullptr;
        snprintf(t_symbol, sizeof t_symbol, "%s", info.dli_sname);
        if (offset_out) *offset_out = addr - (uint64_t)info.dli_saddr;
        return t_symbol;
    }
    const char *base = strrchr(info.dli_fname, '/');
    snprintf(t_symbol, sizeof t_symbol, "%s", base ? base + 1 : info.dli_fname);
    if (offset_out) *offset_out = addr - (uint64_t)info.dli_fbase;
    return t_symbol;
}

void plat_print_backtrace(void)
{
    backtrace_frames bt;
    _Unwind_Backtrace(take_frame, &bt);
    for (int i = 0; i < bt.count; i++) {
        const uint64_t a = bt.pc[i];
        // A return address may lie one byte past its caller's end (a call
        // that never returns is the caller's last instruction): it is looked
        // up inside the call. An interrupted frame's pc is its own.
        const uint64_t at = bt.exact[i] ? a : a - 1;
        uint64_t off = 0;
        // Every address inside a loaded library has the library's file name
        // for a symbol; a recompiled function's own name says more.
        const char *name = rt_host_fn_name(at, &off);
        if (!name) name = plat_symbol(at, &off);
        if (name)
            fprintf(stderr, "  #%-2d %016llx %s+%llx\n", i, (unsigned long long)a, name,
                    (unsigned long long)(off + (a - at)));
        else
            fprintf(stderr, "  #%-2d %016llx kestorn+%llx\n", i, (unsigned long long)a,
                    (unsigned long long)(a - (uint64_t)program_base()));
    }
}

void plat_thread_altstack(size_t size)
{
    if (t_altstack && t_altstack_size >= size) return;
    stack_t cur;
    if (sigaltstack(nullptr, &cur) == 0 && !(cur.ss_flags & SS_DISABLE) && cur.ss_size >= size) return;
    size_t total = (size + 4095) & ~(size_t)4095;
    // One guard page below the stack turns an overflow of the handler itself
    // into a clean fault instead of silent corruption.
    void *mem = mmap(nullptr, total + 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mem == MAP_FAILED) return;
    mprotect(mem, 4096, PROT_NONE);
    stack_t ss;
    ss.ss_sp = (char *)mem + 4096;
    ss.ss_size = total;
    ss.ss_flags = 0;
    if (sigaltstack(&ss, nullptr) != 0) {
        munmap(mem, total + 4096);
        return;
    }
    if (t_altstack) munmap((char *)t_altstack - 4096, t_altstack_size + 4096);
    t_altstack = ss.ss_sp;
    t_altstack_size = total;
}

void plat_thread_altstack_release(void)
{
    if (!t_altstack) return;
    stack_t ss;
    memset(&ss, 0, sizeof ss);
    ss.ss_flags = SS_DISABLE;
    sigaltstack(&ss, nullptr);
    munmap((char *)t_altstack - 4096, t_altstack_size + 4096);
    t_altstack = nullptr;
    t_altstack_size = 0;
}

void plat_crash_handler_install(void)
{
    plat_thread_altstack(64 * 1024);
    std::call_once(g_crash_once, [] {
        g_crash_installed.store(true, std::memory_order_release);
        plat_install_fault_handlers();
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_sigaction = crash_signal;
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGILL, &sa, nullptr);
        signal(SIGABRT, abort_handler);
        void *warm[4];
        backtrace(warm, 4);
        // The symbol table is read now, not first inside a crash report.
        if (symbols_lock()) {
            symbols_load_locked();
            symbols_unlock();
        }
    });
}

bool plat_crash_hooks_installed(void) { return g_crash_installed.load(std::memory_order_acquire); }

uint32_t plat_signal_code(const siginfo_t *info)
{
    switch (info->si_signo) {
    case SIGSEGV:
    case SIGBUS:
        return 0xC0000005u;
    case SIGFPE:
        return (info->si_code == FPE_INTDIV || info->si_code == FPE_INTOVF) ? 0xC0000094u : 0xC0000090u;
    case SIGILL:
        return 0xC000001Du;
    default:
        return 0xE0000000u | (uint32_t)info->si_signo;
    }
}

void plat_signal_default(int signo)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(signo, &sa, nullptr);
}

bool plat_report_try_claim(void)
{
    const long self = (long)syscall(SYS_gettid);
    long owner = 0;
    return g_report_owner.compare_exchange_strong(owner, self) || owner == self;
}

bool plat_report_claim(void)
{
    constexpr int kReportWaitSteps = 1400;  // 50 ms each: 70 s
    if (plat_report_try_claim()) return true;
    // Another thread reports and then ends the process: wait for it, so that
    // its report is whole. The reporter may wait a minute for its minidump
    // helper (a loaded machine starts it slowly), so the bound lies past
    // that; it only keeps a reporter that hangs from keeping the process
    // alive for ever.
    for (int i = 0; i < kReportWaitSteps; i++) {
        struct timespec d = {0, 50000000};
        nanosleep(&d, nullptr);
    }
    return false;
}

void plat_crash_filter(int signo, siginfo_t *info, void *ucv)
{
    if (t_in_crash) {
        // A fatal signal inside this thread's own report: let it end the process.
        plat_signal_default(signo);
        return;
    }
    t_in_crash = true;
    if (!plat_report_claim()) {
        plat_signal_default(signo);
        return;
    }
    ucontext_t *uc = (ucontext_t *)ucv;
    plat_crash_info ci;
    memset(&ci, 0, sizeof ci);
    ci.signo = signo;
    ci.code = plat_signal_code(info);
    ci.addr = (signo == SIGSEGV || signo == SIGBUS) ? (uint64_t)info->si_addr : 0;
    ci.pc = uc ? (uint64_t)uc->uc_mcontext.gregs[REG_RIP] : 0;
    ci.sp = uc ? (uint64_t)uc->uc_mcontext.gregs[REG_RSP] : 0;
    ci.info = info;
    ci.ucontext = ucv;
    uint64_t ret = 0;
    if (ci.sp && !plat_read_word_safe(ci.sp, &ret)) ret = 0;
    char desc[32];
    snprintf(desc, sizeof desc, "exception %08lx", (unsigned long)ci.code);
    diag_crash_report(&ci);
    rt_fault_report(desc, ci.addr, ci.pc, ret);
}

uint64_t plat_thread_pc(pthread_t thread)
{
    uint64_t pc = 0;
    int count = 0;
    return inspect(thread, nullptr, 0, &pc, &count) ? pc : 0;
}

int plat_thread_backtrace(pthread_t thread, uint64_t *out, int max)
{
    uint64_t pc = 0;
    int count = 0;
    if (!out || max <= 0) return 0;
    return inspect(thread, out, max, &pc, &count) ? count : 0;
}

}  // extern "C"
