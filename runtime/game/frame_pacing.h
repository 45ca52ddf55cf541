#pragma once
/* Frame pacing: what presentation asks of it. Declared ahead of the unit;
 * the body stands in runtime/game/game_pending.cpp until it lands. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The frame rate to present at (0 = unlimited). */
int32_t tavo_present_fps(void);
/* 1 while a cutscene plays at 30 fps. */
bool tavo_cutscene_30(void);

#ifdef __cplusplus
}
#endif
