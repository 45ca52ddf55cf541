// The demo game's "romfs" and "system" scenarios through the program: the
// game reads its RomFS (the virtual image over the romfs folder) and its
// CRC of every file equals zlib's of the host file, or of the mod's file
// when a mod replaces it; the system services answer the start-up
// questions and the game leaves through the applet's exit with code 0.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <zlib.h>

#include <map>

#include "tests/runtime/services/fs_test_util.h"
#include "tests/support/test_util.h"

namespace {

// Runs the built tavo binary from the package folder with the argument "targets". It adds
// TAVO_DEMO_SCENARIO to the caller's variables. env is taken by value, so the caller's map is left
// as it was.
tavo_test::RunResult run_scenario(const std::string &name, std::map<std::string, std::string> env)
{
    tavo_test::RunOptions opt;
    opt.cwd = tavo_test::package_dir();
    env["TAVO_DEMO_SCENARIO"] = name;
    opt.set_env = env;
    // Removes these variables from the child's environment, so values set in the calling shell
    // cannot change which game, data or mode the scenario runs with.
    opt.unset_env = {"TAVO_DETERMINISTIC", "TAVO_STRICT", "TOLVENAR_GAME_LIB", "TOLVENAR_DATA_ROOT", "TAVO_NO_MODS",
                     "TAVO_HANDHELD", "TAVO_LIBNX"};
    return tavo_test::run({tavo_test::package_dir() + "/build/tavo", "targets"}, opt);
}

// "path size crc" of every file under root the game can see.
void host_crcs(const std::string &root, const std::string &rel, std::map<std::string, std::string> *out)
{
    // rel is the path below root and is empty at the top level. Keys therefore come out as
    // "data/extra.bin" with no leading slash, which is the same shape the game prints.
    DIR *d = opendir((root + "/" + rel).c_str());
    ASSERT_NE(d, nullptr) << root << "/" << rel;
    while (dirent *e = readdir(d)) {
        // Skips every name that starts with a dot. That covers "." and "..", which would otherwise
        // recurse forever, and also any hidden files.
        if (e->d_name[0] == '.') continue;
        const std::string r = rel.empty() ? e->d_name : rel + "/" + e->d_name;
        struct stat st;
        // stat follows symbolic links, so a link to a folder is walked as a folder and a link to a
        // file is hashed as that file.
        ASSERT_EQ(stat((root + "/" + r).c_str(), &st), 0);
        if (S_ISDIR(st.st_mode)) {
            host_crcs(root, r, out);
            continue;
        }
        const std::string bytes = tavo_test::read_file(root + "/" + r);
        char line[64];
        // Builds the value " <size> crc <8 hex digits>" with a leading space. This matches exactly
        // what game_crcs cuts from a game line after the path. crc32 starting from 0 is zlib's
        // plain CRC-32 of the whole file.
        std::snprintf(line, sizeof line, " %zu crc %08lx", bytes.size(),
                      crc32(0, (const Bytef *)bytes.data(), (uInt)bytes.size()));
        (*out)[r] = line;
    }
    closedir(d);
}

// Each report line starts with the 14-character prefix "[demo] romfs: ", which substr(14) removes.
// The text up to the first space becomes the key, and the rest, space included, becomes the value.
// So "readme.txt 17 crc ..." maps "readme.txt" to " 17 crc ...". Lines without " crc ", such as
// the "N files, 0 failures" summary, are dropped.
std::map<std::string, std::string> game_crcs(const std::string &err)
{
    std::map<std::string, std::string> got;
    for (const std::string &line : tavo_test::lines_with(err, "[demo] romfs: ")) {
        const std::string rest = line.substr(14);
        const size_t sp = rest.find(' ');
        if (rest.find(" crc ") != std::string::npos) got[rest.substr(0, sp)] = rest.substr(sp);
    }
    return got;
}

TEST(ServicesDemo, RomfsScenarioReadsTheVirtualImageWithMods)
{
    tavo_test::TempDir dir;
    const std::string romfs = tavo_test::package_dir() + "/targets/romfs";
    // The mods folder is a name inside the temporary folder that is never created, so this first
    // run loads no mod. The settings file is also kept inside the temporary folder.
    const std::map<std::string, std::string> no_mods_env = {{"TAVO_MODS_DIR", dir.file("none")},
                                                            {"TAVO_INI", dir.file("tavo.ini")}};
    tavo_test::RunResult r = run_scenario("romfs", no_mods_env);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("[fs] virtual romfs over "), std::string::npos) << r.err;
    std::map<std::string, std::string> want;
    host_crcs(romfs, "", &want);
    // Needs more than three files, so an almost empty romfs folder cannot make the map comparison
    // pass trivially.
    ASSERT_GT(want.size(), 3u);
    EXPECT_EQ(game_crcs(r.err), want) << r.err;
    // The summary's count must equal the host file count, and the summary must report no failures.
    EXPECT_NE(r.err.find("[demo] romfs: " + std::to_string(want.size()) + " files, 0 failures\n"), std::string::npos);

    // A mod replaces one file (its letter case differs) and adds another.
    const std::string mod = dir.file("mods/demo_mod/romfs");
    // Entries are written in order, so each folder exists before the files inside it.
    // fs_test::pattern gives extra.bin 70000 bytes.
    fs_test::write_tree(dir.path, {{"mods", fs_test::k_dir},
                                   {"mods/demo_mod", fs_test::k_dir},
                                   {"mods/demo_mod/romfs", fs_test::k_dir},
                                   {"mods/demo_mod/romfs/README.TXT", "the mod's readme\n"},
                                   {"mods/demo_mod/romfs/data", fs_test::k_dir},
                                   {"mods/demo_mod/romfs/data/extra.bin", fs_test::pattern(70000, 3)}});
    r = run_scenario("romfs", {{"TAVO_MODS_DIR", dir.file("mods")}, {"TAVO_INI", dir.file("tavo.ini")}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::map<std::string, std::string> from_mod;
    host_crcs(mod, "", &from_mod);
    // The game still lists the replaced file under the base image's lower-case name. Its size and
    // CRC, however, must be those of the mod's README.TXT. data/extra.bin is a key the base image
    // lacks.
    want["readme.txt"] = from_mod["README.TXT"];
    want["data/extra.bin"] = from_mod["data/extra.bin"];
    EXPECT_EQ(game_crcs(r.err), want) << r.err;
    EXPECT_NE(r.err.find("[mods] demo_mod: 1 files replaced, 1 added\n"), std::string::npos) << r.err;
}

TEST(ServicesDemo, SystemScenarioAnswersAndExitsThroughTheApplet)
{
    tavo_test::TempDir dir;
    // TZ at +05:30 makes the local calendar line expect an offset of 19800 seconds (5.5 × 3600).
    // The display-width variable is expected back as the 2560 in both resolution lines. The dummy
    // SDL audio driver needs no sound device.
    const tavo_test::RunResult r = run_scenario("system", {{"TZ", "Asia/Kolkata"},
                                                           {"TOLVENAR_DISPLAY_W", "2560"},
                                                           {"TAVO_INI", dir.file("tavo.ini")},
                                                           {"SDL_AUDIO_DRIVER", "dummy"}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Each expected line is searched anywhere in stderr, trailing newline included. Extra text
    // after it on the same line therefore fails the match, but the order of the lines is not
    // checked.
    for (const char *line : {
             "[demo] system: applet message 15 (wait 0), then result 1664\n",
             "[am] GetDefaultDisplayResolution -> 2560x1080\n",
             "[demo] system: display 2560x1080, operation mode 1\n",
             "[demo] system: launch parameter 136 bytes, magic c79497ca, user Tolvenar, again result 1152\n",
             "[demo] system: 1 user, Tolvenar\n",
             "[demo] system: the clock is after 2020, steady clock from Tolvenar\n",
             "[demo] system: calendar UTC 0: 1970-01-01 00:00:00 wday 4 yday 0 dst 0 offset 0\n",
             "[demo] system: calendar UTC 1700000000: 2023-11-14 22:13:20 wday 2 yday 317 dst 0 offset 0\n",
             "[demo] system: calendar LCL 1700000000: 2023-11-15 03:43:20 wday 3 yday 318 dst 0 offset 19800\n",
             "[demo] system: local 2024-01-01 05:30:00 is 1704067200 (1)\n",
             "[lm] demo.c | system | hello from the game\n",
             "[demo] system: 0 failures; exit through the applet\n",
             "[am] application requested exit\n",
         })
        EXPECT_NE(r.err.find(line), std::string::npos) << line << r.err;
    // Even with exit code 0, the run fails if stderr contains "still running" anywhere.
    EXPECT_EQ(r.err.find("still running"), std::string::npos) << r.err;
}

}  // namespace
