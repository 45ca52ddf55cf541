// What the program offers a game-code library: every exported family is in
// its dynamic symbol table (listed with nm -D), the C library's pread and
// pwrite are not replaced, and what the demo and test libraries import is
// all there.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_util.h"

namespace {

// The runtime's exported families: name prefixes (and a few whole names).
const char *const k_families[] = {
    "loader_", "hle_", "guest_", "dispatch_", "rt_", "kernel_", "handle_", "service_", "ipc_", "romfs_", "rvfs_",
    "plat_", "diag_", "fnprof_", "settings_", "bind_", "input_", "gamelib_", "nvn", "maxwell_", "tegra_", "astc_",
    "output_scale", "smaa_", "vk_", "backend_", "renderer_", "tmp_", "q_vk", "vkq_", "fsr4_", "dlss_", "ui_",
    "watch_arm", "crash_handler_install", "vi_vsync_handle", "vc_flush", "menu_", "vk_imgui_", "kbicons_",
    "texpatch_", "party_", "tavo_", "widescreen_", "rando_", "pot_", "pets_", "warp_", "save_editor_", "mirror_",
    "flags_ext_save_", "give_item_tick", "chamber_game_tick", "digs_game_tick", "qol_tick", "escape_bottle_tint",
    "game_level_name", "reboot_test_frame", "g_", "prof_", "stat_", "vma", "GImGui",
};

// Every name a game-code library may import (a missing one makes the
// dynamic loader refuse a real library), and the rest of the loader,
// dispatch and game-library families.
const char *const k_required[] = {
    // supervisor calls, dispatch and traps
    "rt_svc", "rt_dispatch", "rt_udf", "rt_brk", "hle_override", "dispatch_lookup",
    // the function profiler's hook and its switch
    "fnprof_hit", "g_fnprof",
    // fibers
    "hle__ZN2nn2os15InitializeFiberEPNS0_9FiberTypeEPFS2_PvES3_S3_mi", "hle__ZN2nn2os13SwitchToFiberEPNS0_9FiberTypeE",
    "hle__ZN2nn2os13FinalizeFiberEPNS0_9FiberTypeE", "hle__ZN2nn2os15GetCurrentFiberEv",
    // kernel accessors and data
    "handle_get", "kernel_new_handle", "kernel_current_thread", "kernel_current_cpu", "kernel_current_thread_handle",
    "kernel_signal", "kernel_timer_at", "kernel_timer_cancel", "rt_ticks", "kernel_heap_size", "kernel_data_regions",
    "rt_unwind_point", "kernel_create_event_pair", "kernel_create_shared_memory", "kernel_stop_threads",
    "kernel_reset", "g_klock", "g_waitlist", "g_rt_unwind", "g_blocked_ns",
    // the rest of dispatch, the loader and the game library
    "guest_call", "rt_fatal_trace", "rt_host_fn_name", "rt_host_sym", "hle_register", "hle_lookup_impl",
    "hle_unimplemented", "hle_alloc", "hle_heap_reset", "guest_sym", "dispatch_init", "gamelib_load",
    "gamelib_present", "gamelib_tables", "loader_load", "loader_find_symbol", "loader_symbol_at", "g_modules",
    "g_nmodules", "g_settings",
    // the options menu and the GUI library's context
    "menu_handle_event", "menu_apply_window_requests", "menu_is_open", "menu_open_request", "menu_test_open",
    "menu_test_close",
    "menu_fps_tick", "menu_render", "vk_imgui_backend_init", "vk_imgui_backend_shutdown", "vk_imgui_texture_rgba",
    "GImGui",
};

struct symbol {
    char type;
    std::string name;
};

std::vector<symbol> nm(std::vector<std::string> args)
{
    const char *tool = std::getenv("NM");
    args.insert(args.begin(), tool ? tool : "nm");
    tavo_test::RunResult r = tavo_test::run(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<symbol> out;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        // "<value> <type> <name>" or, for undefined symbols, "<type> <name>".
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string w; fields >> w;) f.push_back(w);
        if (f.size() >= 2) out.push_back({f[f.size() - 2][0], f.back()});
    }
    return out;
}

std::string program() { return tavo_test::package_dir() + "/build/tavo"; }

bool in_family(const std::string &name)
{
    for (const char *f : k_families)
        if (name.rfind(f, 0) == 0) return true;
    return false;
}

std::set<std::string> names(const std::vector<symbol> &syms)
{
    std::set<std::string> out;
    for (const auto &s : syms) out.insert(s.name.substr(0, s.name.find('@')));
    return out;
}

TEST(Contract, EveryFamilyIsInTheDynamicSymbolTable)
{
    const std::set<std::string> dynamic = names(nm({"-D", "--defined-only", program()}));
    ASSERT_GT(dynamic.size(), 100u);
    // Every global definition of a family in the program's own symbol table
    // is also exported.
    size_t checked = 0;
    for (const symbol &s : nm({"--defined-only", "--extern-only", program()})) {
        if (!in_family(s.name)) continue;
        checked++;
        EXPECT_TRUE(dynamic.count(s.name)) << s.name << " is not exported";
    }
    EXPECT_GT(checked, 200u);
    for (const char *name : k_required) EXPECT_TRUE(dynamic.count(name)) << name;
}

TEST(Contract, TheCLibrarysPreadAndPwriteServe)
{
    for (const symbol &s : nm({"-D", "--defined-only", program()})) {
        EXPECT_NE(s.name, "pread");
        EXPECT_NE(s.name, "pwrite");
        EXPECT_NE(s.name, "pread64");
        EXPECT_NE(s.name, "pwrite64");
    }
    for (const symbol &s : nm({"--defined-only", program()})) {
        EXPECT_NE(s.name, "pread") << s.type;
        EXPECT_NE(s.name, "pwrite") << s.type;
    }
}

TEST(Contract, TheDemoLibrarysImportsAreAllExported)
{
    const std::set<std::string> dynamic = names(nm({"-D", "--defined-only", program()}));
    size_t runtime_imports = 0;
    for (const symbol &s : nm({"-D", "--undefined-only", tavo_test::package_dir() + "/gamebuild/kestrum.so"})) {
        // Versioned names come from the system's libraries, weak ones may stay unbound.
        if (s.name.find('@') != std::string::npos || s.type == 'w') continue;
        runtime_imports++;
        EXPECT_TRUE(dynamic.count(s.name)) << s.name;
    }
    EXPECT_GE(runtime_imports, 3u); // rt_dispatch, rt_udf, rt_brk at least
}

} // namespace
