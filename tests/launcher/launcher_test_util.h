#pragma once
// A package root of the launcher's own in a temporary folder, with the
// launcher's state reset to it.
#include <string>

#include "launcher/launcher_shell.h"
#include "tests/support/test_util.h"

struct LauncherRoot {
    tavo_test::TempDir dir;
    LauncherRoot()
    {
        launcher_state_reset();
        g_launcher.package_root = dir.path;
    }
    std::string file(const std::string &name) const { return dir.file(name); }
};
