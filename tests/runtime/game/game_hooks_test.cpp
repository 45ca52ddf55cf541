// The game hook exports: a library that binds every one of them by name
// loads against the runtime, and each answers with its neutral result.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include "runtime/game/fs_hooks.h"
#include "runtime/game/game_hooks.h"
#include "runtime/game/input_hooks.h"
#include "runtime/game/pot_hooks.h"
#include "runtime/game/present_hooks.h"
#include "runtime/game/reboot_hook.h"
#include "tests/support/test_util.h"

namespace {

TEST(GameHooks, ALibraryBindingEveryHookLoadsNow)
{
    const std::string lib = tavo_test::test_bin_dir() + "/libgame_hooks_importer.so";
    // RTLD_NOW resolves every import at load time, so any hook name the importer binds but the
    // runtime lacks makes dlopen fail, and dlerror tells which.
    void *h = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    const int *count = (const int *)dlsym(h, "hooks_bound_count");
    void *const *bound = (void *const *)dlsym(h, "hooks_bound");
    ASSERT_TRUE(count && bound);
    // The importer records how many hooks it bound and their addresses; all 41 must be non-null.
    EXPECT_EQ(*count, 41);
    for (int i = 0; i < *count; i++) EXPECT_NE(bound[i], nullptr) << i;
    // The first bound address must be this process's own rando_init, so the library resolved to
    // the same definition.
    EXPECT_EQ(bound[0], (void *)&rando_init);
    dlclose(h);
}

TEST(GameHooks, NeutralResults)
{
    struct row {
        const char *name;
        long long got, want;
    };
    // Pointer and string results are reduced to numbers (non-null test, strlen) so that one row
    // type can check them all.
    const row rows[] = {
        {"rando_seed_dir", rando_seed_dir() != nullptr, 0},
        {"rando_word", rando_word(), 0},
        {"rando_romfs_override", rando_romfs_override(), 0},
        {"rt_reboot_requested", rt_reboot_requested(), 0},
        {"widescreen_allowed", widescreen_allowed(), 0},
        {"mirror_draw", mirror_draw(), 0},
        {"pets_hide_item_cursor", pets_hide_item_cursor(), 0},
        {"pot_glow_active", pot_glow_active(), 0},
        {"pot_level_active", pot_level_active(), 0},
        {"pot_tint", pot_tint(), 0},
        {"pot_instance_gold", pot_instance_gold(nullptr), 0},
        {"menu_input_captured", menu_input_captured(), 0},
        {"mirror_input", mirror_input(), 0},
        {"pets_menu_input", (long long)pets_menu_input(0x8000000000000123ull), (long long)0x8000000000000123ull},
        {"game_level_name", (long long)std::strlen(game_level_name()), 0},
    };
    for (const row &r : rows) EXPECT_EQ(r.got, r.want) << r.name;
    EXPECT_EQ(widescreen_effect_stretch(), 1.0f);
    // With no widescreen active, set_factor returns each factor it is given.
    for (float f : {1.0f, 1.3333334f, 2.3703704f, 0.5f}) EXPECT_EQ(widescreen_set_factor(f), f);
    float crop[4] = {9, 9, 9, 9};
    // Returns the caller's buffer, overwriting the 9s with the whole-screen rectangle 0,0,1,1.
    EXPECT_EQ(widescreen_present_crop(7, 0, crop), crop);
    const float whole[4] = {0, 0, 1, 1};
    for (int i = 0; i < 4; i++) EXPECT_EQ(crop[i], whole[i]) << i;
    // Save data passes the read and write hooks as it is.
    char data[8] = "save!!!";
    save_editor_file_read("save/x", data, 0, 8);
    flags_ext_save_read("save/x", data, 0, 8);
    flags_ext_save_written("save/x", data, 0, 8);
    // After both read hooks and the write hook, the eight bytes are still the original text.
    EXPECT_STREQ(data, "save!!!");
}

}  // namespace
