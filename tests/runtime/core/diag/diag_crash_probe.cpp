// A program that crashes on purpose, for the crash report's tests. Its
// allocator is the C library's behind one lock that nothing else takes, as
// an allocator's own lock is: a fault while it is held shows any allocation
// on the fault path as a deadlock. Modes (first argument):
//   malloc   the fault happens inside malloc, with its lock held
//   stderr   another thread holds standard error's lock for ever, then an
//            ordinary fault: the report cannot end, the deadline must
//            (second argument: the deadline in seconds)
// "--minidump ..." is the helper's mode, as in the runtime program.
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "runtime/core/diag/diag_crash.h"
#include "runtime/core/plat/plat.h"
#include "runtime/core/plat/plat_internal.h"

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);
}

namespace {

pthread_mutex_t g_alloc_lock = PTHREAD_MUTEX_INITIALIZER;  // not recursive, as an allocator's lock
volatile bool g_fault_inside_malloc = false;

struct alloc_guard {
    alloc_guard() { pthread_mutex_lock(&g_alloc_lock); }
    ~alloc_guard() { pthread_mutex_unlock(&g_alloc_lock); }
};

// The null page's addresses, kept where the compiler cannot see them.
volatile int *volatile g_null_page = nullptr;

__attribute__((noinline)) void probe_fault_with_the_lock_held() { g_null_page[4] = 1; }

__attribute__((noinline)) void probe_plain_fault() { g_null_page[6] = 1; }

}  // namespace

extern "C" {

void *malloc(size_t n)
{
    alloc_guard g;
    if (g_fault_inside_malloc) {
        g_fault_inside_malloc = false;
        probe_fault_with_the_lock_held();
    }
    return __libc_malloc(n);
}

void free(void *p)
{
    alloc_guard g;
    __libc_free(p);
}

void *calloc(size_t n, size_t size)
{
    alloc_guard g;
    return __libc_calloc(n, size);
}

void *realloc(void *p, size_t n)
{
    alloc_guard g;
    return __libc_realloc(p, n);
}

void *memalign(size_t align, size_t n)
{
    alloc_guard g;
    return __libc_memalign(align, n);
}

void *aligned_alloc(size_t align, size_t n)
{
    alloc_guard g;
    return __libc_memalign(align, n);
}

int posix_memalign(void **out, size_t align, size_t n)
{
    alloc_guard g;
    void *p = __libc_memalign(align, n);
    if (!p) return 12;  // ENOMEM
    *out = p;
    return 0;
}

}  // extern "C"

int main(int argc, char **argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "--minidump") == 0) return diag_minidump_helper(argc, argv);
    if (argc < 2) return 2;
    plat_init();  // the own log file when started without standard error
    diag_crash_prepare();
    plat_crash_handler_install();
    if (std::strcmp(argv[1], "malloc") == 0) {
        g_fault_inside_malloc = true;
        void *p = std::malloc(64);
        std::free(p);
    } else if (std::strcmp(argv[1], "stderr") == 0 && argc >= 3) {
        plat_crash_deadline_set((unsigned)std::atoi(argv[2]));
        static std::atomic<bool> held{false};
        std::thread holder([] {
            flockfile(stderr);
            held = true;
            for (;;) pause();
        });
        holder.detach();
        while (!held) sched_yield();
        probe_plain_fault();
    }
    return 3;  // only a crash that went wrong gets here
}
