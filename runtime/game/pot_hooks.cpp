/*
 * Neutral draw-path hooks: each returns 0 or leaves its argument untouched.
 */
#include "runtime/game/pot_hooks.h"

extern "C" {

int pot_glow_active(void) { return 0; }
int pot_level_active(void) { return 0; }
int pot_tint(void) { return 0; }
int pot_instance_gold(const void *instance)
{
    (void)instance;
    return 0;
}
void pot_gold_tint(void *record) { (void)record; }

}  // extern "C"
