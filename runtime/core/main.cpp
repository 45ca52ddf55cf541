/* The runtime program's entry. */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

#include "runtime/core/boot.h"
#include "runtime/core/dispatch/dispatch.h"
#include "runtime/core/loader/gamelib.h"
#include "runtime/core/dispatch/hle.h"
#include "runtime/core/kernel/kernel.h"
#include "runtime/core/loader/loader.h"
#include "runtime/core/diag/diag_crash.h"
#include "runtime/core/diag/diag_thread_dump.h"
#include "runtime/nvn/vulkan/pipelines/vk_shaders.h"
#include "runtime/nvn/vulkan/frame/vk_window.h"
#include "runtime/core/plat/plat.h"

/* The guest window must be ours before anything else runs: a priority below
 * the default puts this ahead of every ordinary static initialiser, whose
 * code may already allocate (and so could land) inside the window. */
__attribute__((constructor(101))) static void boot_pre_main(void) { boot_reserve_guest(); }

static const char k_usage[] = "usage: tavo_boot <dump dir with exefs/ and romfs/> [seconds]\n";

static void *watchdog_main(void *arg)
{
    boot_watchdog_thread((unsigned)(uintptr_t)arg);
    return nullptr;
}

int main(int argc, char **argv)
{
    if (argc >= 6 && std::strcmp(argv[1], "--minidump") == 0) return diag_minidump_helper(argc, argv);
    if (argc >= 3 && std::strcmp(argv[1], "--precompile") == 0) return vk_precompile_main(argv[2]);

    plat_init();
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    // This program can write its own minidump: the crash report may start it.
    diag_crash_prepare();
    if (argc < 2) {
        std::fputs(k_usage, stderr);
        return 2;
    }

    const char *dump = argv[1];
    static boot_paths paths;
    if (!boot_make_paths(dump, &paths))
        rt_fatal_exit(1, "FATAL: the dump folder's path is too long (%zu characters): %s\n", std::strlen(dump), dump);
    g_romfs_dir = strdup(paths.romfs);

    diag_watchdog_start();
    if (const char *wd = std::getenv("TAVO_WATCHDOG")) {
        pthread_t t;
        // Below one second (0, negative or not a number) is off: it would dump without pause.
        const long period = std::strtol(wd, nullptr, 10);
        if (period >= 1 && period <= 0xFFFFFFFFl &&
            pthread_create(&t, nullptr, watchdog_main, (void *)(uintptr_t)period) == 0)
            pthread_detach(t);
    }

    loader_load(paths.exefs);

    char err[256] = "";
    if (!gamelib_load(dump, err, sizeof err)) {
        rt_fatal("FATAL: Cannot start the game: %s\n", err);
    }
    kernel_init();
    dispatch_init();

    int priority;
    uint32_t stack_size;
    boot_read_npdm(paths.npdm, &priority, &stack_size);
    std::fprintf(stderr, "main thread: prio %d, stack 0x%x\n", priority, stack_size);

    const uint64_t start = loader_find_symbol("_ZN2nn4init5StartEmmPFvvES2_");
    if (!start) {
        rt_fatal("FATAL: nn::init::Start not found\n");
    }
    const uint64_t init_sdk = hle_register("<rtld_init_sdk>", rtld_init_sdk);
    const uint64_t init_main = hle_register("<rtld_init_main>", rtld_init_main);

    ui_exit_hook_install();
    guest_thread *thread = kernel_create_main_thread(start, stack_size, priority);
    kernel_run_main(thread, thread->handle, 0, init_sdk, init_main);

    std::fprintf(stderr, "[boot] running with the window\n");
    return ui_run();
}
