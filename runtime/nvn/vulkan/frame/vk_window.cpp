/* The window loop and the exit handler. */
#include "runtime/nvn/vulkan/frame/vk_window.h"

#include <SDL3/SDL.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "runtime/core/diag/diag_coverage.h"
#include "runtime/core/diag/diag_frame.h"
#include "runtime/core/kernel/svc.h"
#include "runtime/game/options_menu.h"
#include "runtime/game/reboot_hook.h"
#include "runtime/core/plat/plat.h"
#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/pipelines/vk_pipeline_cache.h"
#include "runtime/nvn/vulkan/frame/vk_swapchain.h"
#include "runtime/nvn/vulkan/device/vkq.h"
#include "runtime/services/input.h"

namespace {

std::atomic<int> g_registered{0};
std::atomic<int> g_exiting{0};

constexpr int kExitWorkMax = 8;
void (*g_exit_work[kExitWorkMax])(void);
std::atomic<int> g_exit_work_count{0};

bool exit_trace()
{
    static int on = -1;
    if (on < 0) on = std::getenv("TOLVENAR_VK_TRACE") != nullptr;
    return on != 0;
}

// The window's exit work, on whichever thread ends the process, with its
// status. Ends the process itself.
[[noreturn]] void exit_now(int status)
{
    // A second exit (another thread, or an exit from this work) must not
    // run it again nor end the process before the first has finished.
    if (g_exiting.exchange(1))
        for (;;) plat_sleep_until_ns(plat_now_ns() + 1000000000ull);
    // Taken and never given back: nothing may submit or present while the
    // device is drained, and the process ends here.
    vk_queue_lock();
    if (exit_trace()) std::fputs("[vk] exit: waiting for the GPU\n", stderr);
    // A device still being brought up on the main thread has done no work
    // to drain and has nothing worth saving.
    if (ui_device_up()) {
        vkq_drain();
        if (g_vk_sc.device_wait_idle) g_vk_sc.device_wait_idle(g_vk.dev);
        if (exit_trace()) std::fputs("[vk] exit: saving the pipeline cache\n", stderr);
        for (int i = 0; i < 500 && vk_pipeline_cache_saving(); i++) plat_sleep_until_ns(plat_now_ns() + 10000000ull);
        vk_pipeline_cache_save();
    }
    for (int i = g_exit_work_count.load(); i-- > 0;) g_exit_work[i]();
    if (exit_trace()) std::fputs("[vk] exit: terminating\n", stderr);
    // The exit work registered before the window (which never runs) includes
    // the coverage files.
    diag_coverage_flush();
    diag_usage_flush();
    diag_frame_flush();
    // Every stream: files such as the frame hashes stay open to the end.
    std::fflush(nullptr);
    // At once, so no static destructor or library finaliser runs under
    // threads that still work, and with the status exit was given: a failure
    // must not read as success. (ThreadSanitizer's own _exit still turns its
    // reports into a failing status.)
    _exit(status);
}

// For exits that do not come through rt_exit_process (the C library's exit
// from anywhere in the process).
void exit_handler(int status, void *) { exit_now(status); }

}  // namespace

extern "C" {

void ui_exit_hook_install(void) { rt_exit_hook_set(exit_now); }

void ui_exit_work_add(void (*work)(void))
{
    const int i = g_exit_work_count.load();
    if (!work || i >= kExitWorkMax) return;
    g_exit_work[i] = work;
    g_exit_work_count.store(i + 1);
}

void ui_exit_handler_register(void)
{
    if (g_registered.exchange(1)) return;
    ui_exit_hook_install();
    on_exit(exit_handler, nullptr);
}

int ui_run(void)
{
    ui_window_init();
    ui_window_ready_set();
    SDL_Window *window = ui_window();
    while (!rt_reboot_requested()) {
        SDL_Event e;
        if (SDL_WaitEventTimeout(&e, 16)) {
            if (e.type == SDL_EVENT_QUIT) {
                std::fputs("window closed\n", stderr);
                rt_exit_process(0);
            }
            if (input_user_blocked(&e)) continue;
            if (!menu_handle_event(&e)) input_handle_event(&e);
            continue;
        }
        input_rumble_apply();
        menu_apply_window_requests(window);
    }
    return rt_reboot_requested();
}

}  // extern "C"
