/* "frame-timing": frames whose own work before each present is known:
 * 300 frames of 20 ms of work, then one stall of 80 ms, then
 * TAVO_DEMO_FAST_FRAMES frames (260) of 2 ms, every frame the same picture
 * (a dark blue screen with a yellow rectangle, colour clears only). The
 * work spins on the system tick, so it is busy time, never blocked time:
 * the frame pacer sees frames that do not fit 60 fps, then frames with
 * headroom. */
#include "det_screen.h"
#include "nvn_calls.h"

#define FT_SITE (DEMO_FN_main_nnMain + 0x440)
#define FT_SLOW_FRAMES 300u
#define FT_SLOW_MS 20u
#define FT_STALL_MS 80u
#define FT_FAST_MS 2u
#define FT_FAST_FRAMES 260u
#define FT_TICKS_PER_MS 19200ull /* the system tick runs at 19.2 MHz */
#define FT_SVC_GET_SYSTEM_TICK 0x1Eu

static uint64_t system_tick(kestrum_cpu *cpu)
{
    return demo_svc(cpu, FT_SVC_GET_SYSTEM_TICK, FT_SITE, 0, 0, 0, 0);
}

/* The game's own work: ms milliseconds of spinning. */
static void work(kestrum_cpu *cpu, uint32_t ms)
{
    const uint64_t end = system_tick(cpu) + ms * FT_TICKS_PER_MS;
    while (system_tick(cpu) < end) {
    }
}

static uint32_t work_of(uint32_t frame)
{
    if (frame <= FT_SLOW_FRAMES) return FT_SLOW_MS;
    return frame == FT_SLOW_FRAMES + 1 ? FT_STALL_MS : FT_FAST_MS;
}

static int run_frame_timing(kestrum_cpu *cpu)
{
    const uint64_t heap = det_screen_open(cpu, FT_SITE);
    if (!heap || !nvn_calls_open(cpu, heap + 0x1000, FT_SITE)) return 1;
    static const det_clear picture[2] = {{{24, 40, 72}, 0, 0, 0, 0}, {{230, 200, 40}, 400, 200, 480, 320}};
    const uint32_t frames = FT_SLOW_FRAMES + 1 + det_screen_knob("TAVO_DEMO_FAST_FRAMES", FT_FAST_FRAMES);
    for (uint32_t f = 1; f <= frames; f++) {
        work(cpu, work_of(f));
        det_screen_present(cpu, picture, 2, FT_SITE);
    }
    /* With the render worker on, the presents may still be queued. */
    NVNC(cpu, "nvnQueueFinish", det_screen_objects_of().queue);
    demo_log("frame-timing: %u frames presented (%u of %u ms, one of %u ms, then %u ms)\n", frames, FT_SLOW_FRAMES,
             FT_SLOW_MS, FT_STALL_MS, FT_FAST_MS);
    return 0;
}

DEMO_SCENARIO("frame-timing",
              "300 frames of 20 ms of the game's own work, an 80 ms stall, then frames of 2 ms, one picture",
              run_frame_timing);
