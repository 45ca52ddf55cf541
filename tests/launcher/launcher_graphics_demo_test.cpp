// The Graphics page's choices reach the game: a window size and SMAA stored
// by the page and written by Apply, then the demo game started as PLAY
// starts it (its "post" scenario), which names both in its "[post]" line.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "launcher/launcher_children.h"
#include "launcher/launcher_graphics.h"
#include "launcher/launcher_shell.h"
#include "tests/launcher/launcher_package.h"

namespace {

void set_env_entry(launcher_settings &s, const char *name, const std::string &value)
{
    env_entry &e = s.env_entries[s.env_count++];
    snprintf(e.name, sizeof e.name, "%s", name);
    snprintf(e.value, sizeof e.value, "%s", value.c_str());
}

TEST(LauncherGraphicsDemo, WindowSizeAndSmaaReachThePostLine)
{
    LauncherPackage pkg(true);
    const std::string demo = tavo_test::package_dir();
    unlink(pkg.file("targets/exefs/main").c_str());
    rmdir(pkg.file("targets/exefs").c_str());
    rmdir(pkg.file("targets").c_str());
    ASSERT_EQ(symlink((demo + "/targets").c_str(), pkg.file("targets").c_str()), 0);
    mkdir(pkg.file("gamebuild").c_str(), 0755);
    tavo_test::copy_file(demo + "/gamebuild/kestrum.so", pkg.file("gamebuild/kestrum.so"));
    tavo_test::copy_file(demo + "/gamebuild/kestrum.so.id", pkg.file("gamebuild/kestrum.so.id"));

    launcher_state_reset();
    g_launcher.package_root = pkg.dir.path;
    launcher_settings &s = g_launcher.settings;
    // As the page leaves them: a preset, then SMAA and a window size by their own controls.
    graphics_view v = graphics_view_load(s);
    graphics_apply_preset(v, 0);
    v.antialias = 1;
    v.upscaler_auto = false;
    v.resolution = 1;
    graphics_view_store(v);
    s.window = 1;   // "1600x900"
    set_env_entry(s, "TAVO_DEMO_SCENARIO", "post");
    set_env_entry(s, "TOLVENAR_NO_AUDIO", "1");
    set_env_entry(s, "TOLVENAR_WINDOW_SHOT", "5");
    set_env_entry(s, "TOLVENAR_EXIT_AFTER_SHOT", "1");
    ASSERT_TRUE(apply_settings());
    const std::string ini = tavo_test::read_file(pkg.file("tavo.ini"));
    EXPECT_NE(ini.find("window = 1600x900\n"), std::string::npos) << ini;
    EXPECT_NE(ini.find("antialias = smaa\n"), std::string::npos) << ini;

    ASSERT_TRUE(launcher_log_open());
    launch_game();
    launcher_log_close();
    ASSERT_TRUE(g_launcher.game_launched) << g_launcher.status_text;
    int pid = 0;
    const std::string started = tavo_test::read_file(pkg.file("build/launcher.log"));
    ASSERT_EQ(sscanf(started.c_str() + started.find("game started"), "game started (pid %d)", &pid), 1) << started;
    std::string log;
    for (int i = 0; i < 1200 && log.find("[post] ") == std::string::npos; i++) {
        struct timespec ts = {0, 100 * 1000 * 1000};
        nanosleep(&ts, nullptr);
        log = tavo_test::read_file(pkg.file("build/last_game.log"));
    }
    const std::vector<std::string> post = tavo_test::lines_with(log, "[post] ");
    ASSERT_FALSE(post.empty()) << log;
    EXPECT_NE(post[0].find("smaa 1600x900"), std::string::npos) << post[0];
    // The game ends itself after its window shot (it is this process's child).
    int status = 0;
    for (int i = 0; i < 600 && waitpid(pid, &status, WNOHANG) == 0; i++) {
        struct timespec ts = {0, 100 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    if (kill(pid, 0) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
}

} // namespace
