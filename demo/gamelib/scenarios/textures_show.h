/* The "textures" scenario's presenting loop, shared with "keyboard-icons":
 * an NVN device and a window of the case's size, one texture of the case's
 * format that the caller's writer fills, drawn 1:1 every frame. */
#ifndef TEXTURES_SHOW_H
#define TEXTURES_SHOW_H

#include "demo.h"
#include "scenarios/textures_pictures.h"

typedef struct textures_show_args textures_show_args;
struct textures_show_args {
    const char *scenario; /* the log lines' prefix */
    const textures_case *c;
    /* Writes generation gen of the texture at address (room bytes). */
    void (*write)(const textures_show_args *a, uint32_t gen, uint64_t address, uint64_t room);
    int frames;
    int rewrite_after; /* 0: never rewritten */
};

/* 0, or the step that failed. */
DEMO_HIDDEN int textures_show(kestrum_cpu *cpu, const textures_show_args *a);

#endif
