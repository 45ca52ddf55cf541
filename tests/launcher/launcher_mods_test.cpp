// The mods list against folder trees: byte order, stored switches, absent
// mods kept after the found ones, folders that are no mods, and the round
// trip through tavo.ini.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "launcher/launcher_mods.h"
#include "tests/launcher/launcher_test_util.h"

using tavo_test::read_file;
using tavo_test::write_file;

namespace {

// Builds mod folders and tavo.ini inside the temporary root that LauncherRoot gives through
// file().
struct ModsRoot : LauncherRoot {
    // A mod folder (with romfs unless told) under mods/.
    void folder(const std::string &name, bool romfs = true)
    {
        // mods/ is made on every call; when it already exists mkdir fails and the result is
        // ignored, so folders can be added in any order.
        mkdir(file("mods").c_str(), 0755);
        mkdir(file("mods/" + name).c_str(), 0755);
        if (romfs) mkdir(file("mods/" + name + "/romfs").c_str(), 0755);
    }
    void settings(const std::string &text)
    {
        write_file(file("tavo.ini"), text);
        // The settings are loaded right after writing, so a later scan_mods sees the stored mod_
        // switches.
        load_settings_file();
    }
};

// build/ is made first because the log is read back from build/launcher.log.
bool launcher_log_open_at_root(ModsRoot &r)
{
    mkdir(r.file("build").c_str(), 0755);
    return launcher_log_open();
}

// A plain copy of a mod entry's name and switches, so that whole lists compare with EXPECT_EQ; the
// operator<< below lets a mismatch print.
struct Seen {
    std::string name;
    bool enabled, present;
    bool operator==(const Seen &) const = default;
};

std::vector<Seen> listed()
{
    std::vector<Seen> out;
    for (const mod_entry &m : g_launcher.mods) out.push_back({m.name, m.enabled, m.present});
    return out;
}

std::ostream &operator<<(std::ostream &o, const Seen &s)
{
    return o << "{" << s.name << " " << s.enabled << " " << s.present << "}";
}

TEST(LauncherMods, FoundModsInByteOrderThenStoredAbsentOnes)
{
    ModsRoot r;
    // ".hidden" gets a romfs folder yet is not listed.
    for (const char *name : {"b", "A", "a", "icons_xbox", ".hidden", "Z1"}) r.folder(name);
    r.folder("no_romfs", false);
    mkdir(r.file("mods/romfs_file").c_str(), 0755);
    write_file(r.file("mods/romfs_file/romfs"), "x");  // a file named romfs is no mod
    write_file(r.file("mods/plain_file"), "x");
    r.settings("mod_gone = 1\nmod_a = 0\nmod_no_romfs = 0\nmod_b = 1\n");

    scan_mods();
    // Found mods sort by byte value: A (65) and Z1 (90) come before a (97), b (98) and icons_xbox
    // (105); found mods without a stored switch are on, and the absent ones with a stored switch
    // follow.
    const std::vector<Seen> want = {
        {"A", true, true},      {"Z1", true, true},     {"a", false, true},  {"b", true, true},
        {"icons_xbox", true, true}, {"gone", true, false}, {"no_romfs", false, false},
    };
    EXPECT_EQ(listed(), want);

    // A second scan after a folder vanished keeps its switch, absent, in the
    // old list's order.
    tavo_test::remove_tree(r.file("mods/a"));
    scan_mods();
    std::vector<Seen> after = listed();
    const std::vector<Seen> want_after = {
        {"A", true, true},       {"Z1", true, true},        {"b", true, true},  {"icons_xbox", true, true},
        {"a", false, false},     {"gone", true, false},     {"no_romfs", false, false},
    };
    EXPECT_EQ(after, want_after);
}

TEST(LauncherMods, AbsentSwitchesAreWrittenBackAndIconPacksFollowTheIconSetting)
{
    ModsRoot r;
    r.folder("icons_playstation");
    r.folder("mine");
    // Though mod_icons_playstation is stored as 0, button_icons = playstation makes the save write
    // it as 1, and mod_icons_xbox = 0 is written with no folder behind it.
    r.settings("mod_gone = 1\nmod_icons_playstation = 0\nbutton_icons = playstation\n");
    scan_mods();
    ASSERT_TRUE(save_settings());
    const std::string ini = read_file(r.file("tavo.ini"));
    for (const char *line : {"mod_gone = 1\n", "mod_mine = 1\n", "mod_icons_playstation = 1\n", "mod_icons_xbox = 0\n"})
        EXPECT_NE(ini.find(line), std::string::npos) << line << ini;
    // The pack's own entry never gives a second key.
    EXPECT_EQ(ini.find("mod_icons_playstation"), ini.rfind("mod_icons_playstation")) << ini;
}

TEST(LauncherMods, NamesTavoIniCannotHoldAreSkipped)
{
    ModsRoot r;
    // 95 bytes is the longest name kept; 96 is skipped.
    const std::string longest(95, 'n'), too_long(96, 'n');
    for (const std::string &name : {std::string("ok"), std::string(" lead"), std::string("trail "),
                                     std::string("a=b"), std::string("line\nbreak"), std::string("#hash"), longest,
                                     too_long})
        r.folder(name);
    ASSERT_TRUE(launcher_log_open_at_root(r));
    scan_mods();
    // Of the eight names only these two are kept, in byte order: n (110) before o (111).
    EXPECT_EQ(listed(), (std::vector<Seen>{{longest, true, true}, {"ok", true, true}}));
    launcher_log_close();
    const std::string log = read_file(r.file("build/launcher.log"));
    EXPECT_NE(log.find("[mods] a=b: skipped: its name cannot be a key of tavo.ini\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[mods] " + too_long + ": skipped"), std::string::npos) << log;
    // The line break of a name is written as an escape: each line is one event.
    EXPECT_NE(log.find("[mods] line\\nbreak: skipped: its name cannot be a key of tavo.ini\n"), std::string::npos) << log;
    // Walks line starts: each must begin with "[mods] ", so a raw line break inside a name would
    // start a line without the prefix and fail here; an empty log checks nothing.
    for (size_t at = 0; at < log.size(); at = log.find('\n', at) + 1) EXPECT_EQ(log.compare(at, 7, "[mods] "), 0) << log;
}

TEST(LauncherMods, AFolderThatCannotBeListedGivesNoMods)
{
    ModsRoot r;
    // mods is a file here, so nothing can be listed; the stored switch still shows as absent and
    // off.
    write_file(r.file("mods"), "not a folder");
    r.settings("mod_kept = 0\n");
    scan_mods();
    EXPECT_EQ(listed(), (std::vector<Seen>{{"kept", false, false}}));
    // No mods folder at all: the same.
    unlink(r.file("mods").c_str());
    scan_mods();
    EXPECT_EQ(listed(), (std::vector<Seen>{{"kept", false, false}}));
}

TEST(LauncherMods, IconPackNamesAreExact)
{
    const struct {
        const char *name;
        bool pack;
    } cases[] = {
        {"icons_xbox", true},       {"icons_playstation", true}, {"icons_keyboard", true}, {"Icons_xbox", false},
        {"icons_xbox ", false},     {"icons_xbox2", false},      {"icons_", false},        {"", false},
    };
    // Every entry is on and present, so only the name decides.
    for (const auto &c : cases) EXPECT_EQ(is_icon_pack_mod(mod_entry{c.name, true, true}), c.pack) << c.name;
}

} // namespace
