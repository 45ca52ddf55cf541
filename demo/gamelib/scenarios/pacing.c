/* The game's frame loop and its limiter as the frame-pacing hooks see
 * them: the game keeps its frame interval (display refreshes per frame,
 * 2 = 30 frames per second) behind a pointer, its limiter period in a
 * read-only page, and a menu timing object whose time step it reads. Each
 * frame its limiter waits out interval x period, calling the runtime on
 * every pass of the wait and once at its end. A cutscene plays from frame
 * 40 to 70 (the game's two scene words). The game prints the interval, the
 * period and the frame time whenever they change, and its menu time step. */
#include <time.h>

#include "demo.h"

void tavo_limiter_done(void);
void tavo_limiter_spin(void);
extern uint64_t g_limiter_slept_ns;

_Static_assert(DEMO_OBJ_main_g_game_frame_interval == 0x7000b92ea0ull, "interval pointer");
_Static_assert(DEMO_OBJ_main_g_game_limiter_period == 0x70009d3dccull, "limiter period");
_Static_assert(DEMO_OBJ_main_g_game_menu_timing == 0x7000ba1240ull, "menu timing pointer");
_Static_assert(DEMO_OBJ_main_g_game_scene_a == 0x70012b9410ull, "scene word A");
_Static_assert(DEMO_OBJ_main_g_game_scene_b == 0x70012d47b4ull, "scene word B");

#define PC_INTERVAL (DEMO_OBJ_main_g_demo_heap + 0x34000)
#define PC_MENU (DEMO_OBJ_main_g_demo_heap + 0x34100)
#define PC_SCENE_FROM 40
#define PC_SCENE_TO 70
#define PC_FRAMES_MIN 120
#define PC_FRAMES_MAX 600

static uint64_t now_ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)t.tv_sec * 1000000000ull + (uint64_t)t.tv_nsec;
}

static uint32_t ld32(uint64_t a) { return *(volatile uint32_t *)(uintptr_t)a; }
static void st32(uint64_t a, uint32_t v) { *(volatile uint32_t *)(uintptr_t)a = v; }
static float ldf(uint64_t a) { return *(volatile float *)(uintptr_t)a; }
static void stf(uint64_t a, float v) { *(volatile float *)(uintptr_t)a = v; }

static void scene(int frame)
{
    if (frame == PC_SCENE_FROM) demo_log("pacing: frame %d: a cutscene starts\n", frame);
    if (frame == PC_SCENE_TO) demo_log("pacing: frame %d: the cutscene ends\n", frame);
    const int plays = frame >= PC_SCENE_FROM && frame < PC_SCENE_TO;
    st32(DEMO_OBJ_main_g_game_scene_a, plays ? 1u : 0u);
    st32(DEMO_OBJ_main_g_game_scene_b, 0);
}

static int run_pacing(kestrum_cpu *cpu)
{
    (void)cpu;
    st32(PC_INTERVAL, 2);
    demo_st64(DEMO_OBJ_main_g_game_frame_interval, PC_INTERVAL);
    stf(PC_MENU + 108, 30.0f);
    stf(PC_MENU + 112, 1.0f / 30);
    demo_st64(DEMO_OBJ_main_g_game_menu_timing, PC_MENU);

    uint32_t shown_interval = 0;
    float shown_period = 0;
    uint64_t last_end = now_ns();
    int frame = 0;
    for (; frame < PC_FRAMES_MAX; frame++) {
        if (frame >= PC_FRAMES_MIN && __atomic_load_n(&g_limiter_slept_ns, __ATOMIC_RELAXED) > 0) break;
        scene(frame);
        const uint32_t interval = ld32(PC_INTERVAL);
        const float period = ldf(DEMO_OBJ_main_g_game_limiter_period);
        const uint64_t wait = (uint64_t)((double)interval * period * 1e9 + 0.5);
        while (now_ns() < last_end + wait) tavo_limiter_spin();
        const uint64_t end = now_ns();
        if (interval != shown_interval || period != shown_period)
            demo_log("pacing: frame %d: interval %u, period %.3f ms, frame time %.1f ms\n", frame, interval,
                     period * 1e3, (end - last_end) / 1e6);
        shown_interval = interval;
        shown_period = period;
        last_end = end;
        tavo_limiter_done();
    }
    demo_log("pacing: %d frames; menu time step %.4f s; the limiter %s\n", frame, ldf(PC_MENU + 112),
             __atomic_load_n(&g_limiter_slept_ns, __ATOMIC_RELAXED) ? "slept" : "never slept");
    return 0;
}

DEMO_SCENARIO("pacing", "the game's frame loop and limiter at the fps setting, with a cutscene", run_pacing);
