/* A stand-in for a game-code library that binds every game hook by name:
 * loading it with RTLD_NOW fails when the runtime lacks one of them. */
#define HOOKS(X)                                                                                                 \
    X(rando_init) X(rando_seed_dir) X(rando_word) X(rando_romfs_override) X(rando_boot) X(rando_select)        \
    X(romfs_file_read_hook) X(save_editor_file_read) X(flags_ext_save_read) X(flags_ext_save_written)          \
    X(rt_reboot_requested) X(reboot_test_frame) X(warp_frame) X(save_editor_frame) X(game_level_name)          \
    X(widescreen_allowed) X(widescreen_backdrop_seen) X(widescreen_effect_stretch) X(widescreen_frame_end)     \
    X(widescreen_present_crop) X(widescreen_scene_ubo) X(widescreen_set_factor) X(mirror_draw)                 \
    X(pets_hide_item_cursor) X(pot_glow_active) X(pot_level_active) X(pot_tint) X(pot_instance_gold)           \
    X(pot_gold_tint) X(escape_bottle_tint) X(menu_input_captured) X(warp_game_tick) X(give_item_tick)          \
    X(chamber_game_tick) X(digs_game_tick) X(qol_tick) X(pets_game_tick) X(mirror_input) X(pets_menu_input)    \
    X(input_note_rstick) X(tavo_scene_aspect)

/* Declaring every hook as void(void) is enough here, because this file only takes their addresses
   and never calls them. */
#define DECLARE(name) extern void name(void);
HOOKS(DECLARE)

#define ENTRY(name) (void *)&name,
void *const hooks_bound[] = {HOOKS(ENTRY)};
/* The array holds one address for each name in HOOKS, 41 in all, so the library carries a
   reference to every hook. The count is derived from the array's size, so it follows any name that
   is added to or removed from the list. */
const int hooks_bound_count = sizeof hooks_bound / sizeof hooks_bound[0];
