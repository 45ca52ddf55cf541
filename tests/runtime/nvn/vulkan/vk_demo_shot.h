// A demo scenario run end to end through the program, in a working folder
// of its own (tavo.ini without overlay, bilinear scaling, no antialiasing,
// plus the caller's lines), with validation on and the window shot of one
// presented frame read back.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tests/support/stb_image_static.h"
#include "tests/support/test_util.h"

namespace vk_demo {

struct shot {
    tavo_test::RunResult run;
    int w = 0, h = 0;
    std::vector<uint8_t> rgba;
};

// The environment variables the caller names in `extra` replace the run's
// own and those in `unset` are removed; the shader-mode and render-worker
// switches are unset unless named.
inline shot run_scenario(const std::string &name, int frame, const std::map<std::string, std::string> &extra,
                         const std::string &ini = "", const std::vector<std::string> &unset = {})
{
    tavo_test::TempDir dir;
    tavo_test::write_file(dir.file("tavo.ini"),
                          "fps_overlay = 0\nshow_fps = 0\nupscaler = bilinear\nantialias = off\n" + ini);
    tavo_test::RunOptions opt;
    opt.cwd = dir.path;
    opt.set_env = {{"TAVO_DEMO_SCENARIO", name},
                   {"TOLVENAR_DATA_ROOT", tavo_test::package_dir()},
                   {"TOLVENAR_WINDOW", "1280x720"},
                   {"TOLVENAR_WINDOW_SHOT", std::to_string(frame)},
                   {"TOLVENAR_EXIT_AFTER_SHOT", "1"},
                   {"TOLVENAR_VK_VALIDATION", "1"}};
    for (const auto &e : extra) opt.set_env[e.first] = e.second;
    for (const std::string &v : unset) {
        opt.set_env.erase(v);
        opt.unset_env.push_back(v);
    }
    opt.unset_env = {"TOLVENAR_GAME_LIB", "TAVO_RELAUNCH", "TAVO_DETERMINISTIC", "TAVO_STRICT", "TOLVENAR_HIDDEN",
                     "TOLVENAR_VK_TRACE"};
    for (const char *v : {"TOLVENAR_SYNC_SHADERS", "TAVO_ASYNC_RENDER"})
        if (!extra.count(v)) opt.unset_env.push_back(v);
    opt.timeout_s = 300;
    shot s;
    s.run = tavo_test::run({tavo_test::package_dir() + "/build/tavo", tavo_test::package_dir() + "/targets"}, opt);
    int n = 0;
    unsigned char *px = stbi_load(dir.file("build/window.png").c_str(), &s.w, &s.h, &n, 4);
    if (px) s.rgba.assign(px, px + (size_t)s.w * s.h * 4);
    stbi_image_free(px);
    return s;
}

}  // namespace vk_demo
