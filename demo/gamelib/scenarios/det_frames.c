/* Frames that repeat exactly only when the whole run does: every frame's
 * picture is made of colour clears whose colours come from the frame's
 * number, the pad as the poll before it read it (buttons and sticks), a
 * running fold of every button word read so far (the game's state: one
 * changed button changes every later frame) and a counter that a worker
 * thread advances between its sleeps. Each frame's inputs are printed so
 * that a test can compute the picture; with TAVO_DETERMINISTIC two runs
 * present the same pictures. TAVO_DEMO_FRAMES sets the number of frames
 * (30). */
#include "det_screen.h"

#define DF_SITE (DEMO_FN_main_nnMain + 0x3C0)
#define DF_WORKER_SLEEP_NS 700000ull
#define DF_STATE_AT 0x3F0000ull

typedef struct df_state {
    uint64_t counter;
    uint32_t stop;
    uint32_t worker;
} df_state;

static uint64_t g_df_heap;
#define DF ((df_state *)(uintptr_t)(g_df_heap + DF_STATE_AT))

/* x0: the state. Advances the counter until told to stop. */
DEMO_FUNCTION(main, demo_frame_counter)
{
    const uint64_t site = DEMO_FN_main_demo_frame_counter + 0x10;
    df_state *s = (df_state *)(uintptr_t)cpu->x[0];
    while (!__atomic_load_n(&s->stop, __ATOMIC_ACQUIRE)) {
        const uint64_t c = __atomic_load_n(&s->counter, __ATOMIC_RELAXED);
        __atomic_store_n(&s->counter, c * 3 + 1, __ATOMIC_RELEASE);
        demo_svc(cpu, 0x0B, site, DF_WORKER_SLEEP_NS, 0, 0, 0);
    }
}

static uint8_t stick_byte(int32_t v) { return (uint8_t)((v + 32768) >> 8); }

/* The picture: a background, a band of the buttons on the left, a band of
 * the sticks on the right and a thin band of the rest in the middle; every
 * band spans the full height. */
static int picture(det_clear *c, uint64_t frame, const det_pad *p, uint64_t fold, uint64_t counter)
{
    const det_clear all = {{(uint8_t)(frame * 37), (uint8_t)counter, (uint8_t)fold}, 0, 0, 0, 0};
    const det_clear left = {{(uint8_t)p->buttons, (uint8_t)(p->buttons >> 8), (uint8_t)(p->buttons >> 16)},
                            0, 0, 320, DET_SCREEN_H};
    const det_clear right = {{stick_byte(p->lx), stick_byte(p->ly), stick_byte(p->rx)}, 960, 0, 320, DET_SCREEN_H};
    const det_clear middle = {{stick_byte(p->ry), (uint8_t)(fold >> 8), (uint8_t)(counter >> 8)},
                              600, 0, 80, DET_SCREEN_H};
    c[0] = all;
    c[1] = left;
    c[2] = right;
    c[3] = middle;
    return 4;
}

static int run_det_frames(kestrum_cpu *cpu)
{
    const uint32_t frames = det_screen_knob("TAVO_DEMO_FRAMES", 30);
    if (!(g_df_heap = det_screen_open(cpu, DF_SITE))) return 1;
    df_state *s = DF;
    s->counter = 0;
    s->stop = 0;
    cpu->x[4] = 44;
    cpu->x[5] = 0;
    if (demo_svc(cpu, 0x08, DF_SITE, 0, DEMO_FN_main_demo_frame_counter, (uint64_t)(uintptr_t)s,
                 g_df_heap + 0x100000) != DEMO_SVC_OK)
        return 1;
    s->worker = (uint32_t)cpu->x[1];
    if (demo_svc(cpu, 0x09, DF_SITE, s->worker, 0, 0, 0) != DEMO_SVC_OK) return 1;

    uint64_t fold = 0;
    for (uint32_t k = 0; k < frames; k++) {
        det_screen_vsync(cpu, DF_SITE);
        const det_pad p = det_screen_poll(cpu, DF_SITE);
        fold = fold * 31 + p.buttons;
        const uint64_t counter = __atomic_load_n(&s->counter, __ATOMIC_ACQUIRE);
        det_clear c[4];
        const uint64_t frame = k + 1;
        demo_log("det-frames: frame %llu buttons %llx sticks %d %d %d %d counter %llu\n", (unsigned long long)frame,
                 (unsigned long long)p.buttons, p.lx, p.ly, p.rx, p.ry, (unsigned long long)counter);
        det_screen_present(cpu, c, picture(c, frame, &p, fold, counter), DF_SITE);
    }

    __atomic_store_n(&s->stop, 1, __ATOMIC_RELEASE);
    uint32_t *slot = &s->worker;
    if (demo_svc(cpu, 0x18, DF_SITE, 0, (uint64_t)(uintptr_t)slot, 1, (uint64_t)-1) != DEMO_SVC_OK) return 1;
    demo_log("det-frames: %u frames presented\n", frames);
    return 0;
}

DEMO_SCENARIO("det-frames", "frames from the pad, the sticks and a worker's counter, repeatable in deterministic mode",
              run_det_frames);
