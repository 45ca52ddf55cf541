// Mods over the virtual RomFS and its content patches: the merged image
// against the Python tool's image of the tree the merge must give, the mod
// switches of the settings file, and the shader settings rewrite against
// golden bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>

#include "runtime/core/settings.h"
#include "runtime/services/rvfs.h"
#include "runtime/services/rvfs_internal.h"
#include "tests/runtime/services/fs_test_util.h"
#include "tests/support/test_util.h"

using fs_test::Tree;
using tavo_test::TempDir;

namespace {

// Reads the whole virtual image in one rvfs_read from offset 0 into a buffer prefilled with 0x55,
// expecting the full length back.
std::string whole_image()
{
    std::string out(rvfs_size(), '\x55');
    EXPECT_EQ((uint64_t)rvfs_read(&out[0], out.size(), 0), out.size());
    return out;
}

// Each test gets its own temporary game folder, mods folder and tavo.ini, all found through
// environment variables.
class Mods : public testing::Test {
protected:
    TempDir dir;
    std::string game, mods, ini;
    void SetUp() override
    {
        game = dir.file("romfs");
        mods = dir.file("mods");
        ini = dir.file("tavo.ini");
        mkdir(game.c_str(), 0755);
        mkdir(mods.c_str(), 0755);
        setenv("TAVO_MODS_DIR", mods.c_str(), 1);
        setenv("TAVO_INI", ini.c_str(), 1);
        // Cleared so a setting in the host environment cannot switch mods off or add shader edits.
        unsetenv("TAVO_NO_MODS");
        unsetenv("TAVO_LIBNX");
        settings_reset_defaults();
    }
    void TearDown() override
    {
        // rvfs_forget drops the built image so the next test's rvfs_init builds it anew.
        rvfs_forget();
        unsetenv("TAVO_MODS_DIR");
        unsetenv("TAVO_INI");
        unsetenv("TAVO_NO_MODS");
        unsetenv("TAVO_LIBNX");
        settings_reset_defaults();
    }
    // A mod is a folder under the mods folder whose files sit in its romfs subfolder.
    void mod(const std::string &name, const Tree &romfs)
    {
        const std::string root = mods + "/" + name;
        mkdir(root.c_str(), 0755);
        mkdir((root + "/romfs").c_str(), 0755);
        fs_test::write_tree(root + "/romfs", romfs);
    }
    // The virtual image over the game folder, compared with the tool's
    // image of the expected tree; the build log in *log.
    void expect_image_of(const Tree &want, std::string *log = nullptr)
    {
        const std::string expect_dir = dir.file("expected");
        // The expected tree is written into an emptied folder so nothing from an earlier call
        // stays in it.
        tavo_test::remove_tree(expect_dir);
        mkdir(expect_dir.c_str(), 0755);
        fs_test::write_tree(expect_dir, want);
        ASSERT_TRUE(fs_test::romfs_build(expect_dir, dir.file("expected.bin")));
        const std::string expect = tavo_test::read_file(dir.file("expected.bin"));
        char err[256] = "";
        testing::internal::CaptureStderr();
        // stderr is captured around rvfs_init, where the mod and rewrite messages are printed.
        const bool ok = rvfs_init(game.c_str(), err, sizeof err);
        const std::string text = testing::internal::GetCapturedStderr();
        if (log) *log = text;
        ASSERT_TRUE(ok) << err;
        const std::string got = whole_image();
        // Sizes are compared first; EXPECT_TRUE on the whole strings then keeps gtest from
        // printing both images on a mismatch.
        ASSERT_EQ(got.size(), expect.size()) << text;
        EXPECT_TRUE(got == expect) << text;
    }
};

// The game tree the mods are laid over; "Clash" is a file, so a mod folder named "clash" collides
// with it.
const Tree k_game{{"data", fs_test::k_dir},
                  {"data/x.txt", "game x"},
                  {"data/y.txt", "game y"},
                  {"data/sub", fs_test::k_dir},
                  {"data/sub/z.bin", "game z"},
                  {"Clash", "a game file"},
                  {"top.txt", "game top"}};

TEST_F(Mods, MergedTreeFollowsNameOrderCaseAndSwitches)
{
    fs_test::write_tree(game, k_game);
    mod("a_first", {{"data", fs_test::k_dir}, {"data/x.txt", "from a"}, {"data/new_a.txt", "added by a"}});
    // b_second sorts after a_first, so its DATA/X.TXT wins over a's data/x.txt; names match
    // without regard to case and the merged tree keeps the game's spelling.
    mod("b_second", {{"DATA", fs_test::k_dir},
                     {"DATA/X.TXT", "from b, which wins"},
                     {"DATA/Sub", fs_test::k_dir},
                     {"DATA/Sub/extra", fs_test::k_dir},
                     {"DATA/Sub/extra/e.bin", "new folder"},
                     {"clash", fs_test::k_dir},
                     {"clash/in.txt", "a folder over a file"},
                     {".hidden_mod_file", "never"}});
    mod("c_off", {{"top.txt", "switched off"}});
    // With no entry in tavo.ini icons_style stays off, while icons_listed is switched on by its
    // entry.
    mod("icons_style", {{"top.txt", "icons are off unless listed"}});
    mod("icons_listed", {{"data", fs_test::k_dir}, {"data/y.txt", "listed icons mod"}});
    // A name beginning with a blank cannot be written as a tavo.ini key; it is skipped and logged.
    mod(" blank", {{"top.txt", "a name tavo.ini cannot hold"}});
    mod(".dotmod", {{"top.txt", "dot mod"}});
    // A mod folder without a romfs subfolder is passed over without a log line.
    mkdir((mods + "/no_romfs").c_str(), 0755);
    ASSERT_TRUE(tavo_test::write_file(ini, "mod_c_off = 0\nmod_icons_listed = 1\n"));
    // Settings are loaded before rvfs_init, which reads the mod switches from them.
    settings_load();

    std::string log;
    expect_image_of({{"data", fs_test::k_dir},
                     {"data/x.txt", "from b, which wins"},
                     {"data/y.txt", "listed icons mod"},
                     {"data/new_a.txt", "added by a"},
                     {"data/sub", fs_test::k_dir},
                     {"data/sub/z.bin", "game z"},
                     {"data/sub/extra", fs_test::k_dir},
                     {"data/sub/extra/e.bin", "new folder"},
                     {"Clash", "a game file"},
                     {"top.txt", "game top"}},
                    &log);
    // a_first replaces data/x.txt and adds new_a.txt; b_second replaces x.txt and adds only e.bin,
    // since its hidden file and its clash folder are left out.
    EXPECT_NE(log.find("[mods] a_first: 1 files replaced, 1 added\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[mods] b_second: 1 files replaced, 1 added\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[mods] c_off: off (tavo.ini)\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[mods] icons_style: off (tavo.ini)\n"), std::string::npos) << log;
    // Each replacing file is logged by its full path.
    EXPECT_NE(log.find("[mods]   " + mods + "/b_second/romfs/DATA/X.TXT\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[mods]  blank: skipped"), std::string::npos) << log;
    EXPECT_NE(log.find("clash: the game has a file of that name: skipped"), std::string::npos) << log;
    // Neither the folder without romfs nor the dot-named mod appears in the log.
    EXPECT_EQ(log.find("no_romfs"), std::string::npos) << log;
    EXPECT_EQ(log.find("dotmod"), std::string::npos) << log;
}

TEST_F(Mods, NoModsSwitchServesTheGameTree)
{
    fs_test::write_tree(game, k_game);
    mod("a", {{"top.txt", "modded"}});
    // Even set to an empty string, TAVO_NO_MODS switches mods off: the image is the game tree and
    // no mod line is printed.
    setenv("TAVO_NO_MODS", "", 1);
    std::string log;
    expect_image_of(k_game, &log);
    EXPECT_EQ(log.find("[mods]"), std::string::npos) << log;
}

TEST_F(Mods, ModFileOverAGameFolderIsSkipped)
{
    fs_test::write_tree(game, {{"dir", fs_test::k_dir}, {"dir/f", "game"}});
    // DIR matches the game's folder dir regardless of case; that file is skipped but "more" from
    // the same mod is still added.
    mod("m", {{"DIR", "a file over a folder"}, {"more", "added"}});
    std::string log;
    expect_image_of({{"dir", fs_test::k_dir}, {"dir/f", "game"}, {"more", "added"}}, &log);
    EXPECT_NE(log.find("DIR: the game has a folder of that name: skipped"), std::string::npos) << log;
}

// A mod's links that fan out (two to one folder on each of 20 levels) take
// each real folder once, at once.
TEST_F(Mods, LinksThatFanOutTakeEachRealFolderOnce)
{
    fs_test::write_tree(game, k_game);
    Tree shown;
    mkdir((mods + "/fan").c_str(), 0755);
    // fan_out builds a 20-level store, returns its root to link in as the mod's romfs and fills
    // shown with the tree the mod must show; followed link by link, two links per level would give
    // 2^20 = 1048576 paths.
    ASSERT_EQ(symlink(fs_test::fan_out(dir.file("store"), 20, &shown).c_str(), (mods + "/fan/romfs").c_str()), 0);
    Tree want = k_game;
    want.insert(shown.begin(), shown.end());
    std::string log;
    expect_image_of(want, &log);
    EXPECT_EQ(tavo_test::lines_with(log, "[mods] ").size(), 2u + 21u + 20u) << log;  // head, files, links left out
}

// More than 256 mods: the first 256 in name order, whatever the folder's
// listing order.
TEST_F(Mods, OfMoreThan256TheFirst256ByName)
{
    fs_test::write_tree(game, k_game);
    Tree want = k_game;
    // Made in reverse so the mods folder's creation order runs against name order.
    for (int i = 299; i >= 0; i--) {  // made in reverse
        char name[8];
        std::snprintf(name, sizeof name, "m%03d", i);
        mod(name, {{std::string(name) + ".txt", name}});
        // Only m000 through m255 are expected in the image.
        if (i < 256) want[std::string(name) + ".txt"] = name;
    }
    expect_image_of(want);
}

// Sample shader settings: a blank before "=", a "\r\n" ending, a comment line and a last line
// without a newline.
const char k_ini[] =
    "AntiAliasing =on\n"
    "AntiAliasingX=1\n"
    "tmaa=on\r\n"
    "bloom=on\n"
    "# comment=1\n"
    "shadowHalf=on";

TEST_F(Mods, ShaderSettingsAreRewrittenToGoldenBytes)
{
    fs_test::write_tree(game, {{"grauvel", fs_test::k_dir},
                               {"grauvel/shader", fs_test::k_dir},
                               {"grauvel/shader/lib_nx.ini", k_ini},
                               {"other.ini", k_ini}});
    // effects_off = 4 sets the bit that gives bloom=off; game_blur and taa at 0 with FSR3 give the
    // AntiAliasing, blur2, furBlur and tmaa edits.
    ASSERT_TRUE(tavo_test::write_file(ini, "game_blur = 0\ntaa = 0\nupscaler = fsr3\neffects_off = 4\n"));
    setenv("TAVO_LIBNX", "shadowHalf=cheap", 1);
    // Edited lines end in "\r\n" while unedited ones keep their endings; "AntiAliasing =on"
    // matches despite the blank, and the TAVO_LIBNX item, listed last, sets shadowHalf.
    const std::string golden =
        "AntiAliasing=off\r\n"
        "AntiAliasingX=1\n"
        "tmaa=off\r\n"
        "bloom=off\r\n"
        "# comment=1\n"
        "shadowHalf=cheap\r\n";
    std::string log;
    // Only lib_nx.ini under grauvel/shader is rewritten; other.ini with the same text is served
    // unchanged.
    expect_image_of({{"grauvel", fs_test::k_dir},
                     {"grauvel/shader", fs_test::k_dir},
                     {"grauvel/shader/lib_nx.ini", golden},
                     {"other.ini", k_ini}},
                    &log);
    // Six items are listed but four lines edited, since blur2 and furBlur have no line in the
    // file.
    EXPECT_NE(log.find("[romfs] " + game + "/grauvel/shader/lib_nx.ini: 4 settings edited "
                       "(AntiAliasing=off,blur2=off,furBlur=off,tmaa=off,bloom=off,shadowHalf=cheap)\n"),
              std::string::npos)
        << log;
}

TEST_F(Mods, UntouchedShaderSettingsPrintNothing)
{
    fs_test::write_tree(game, {{"grauvel", fs_test::k_dir},
                               {"grauvel/shader", fs_test::k_dir},
                               {"grauvel/shader/lib_nx.ini", k_ini}});
    // These settings give an empty edit list, so the file is served unchanged and no edit line is
    // printed.
    ASSERT_TRUE(tavo_test::write_file(ini, "game_blur = 1\ntaa = 1\nupscaler = fsr\n"));
    std::string log;
    expect_image_of({{"grauvel", fs_test::k_dir},
                     {"grauvel/shader", fs_test::k_dir},
                     {"grauvel/shader/lib_nx.ini", k_ini}},
                    &log);
    EXPECT_EQ(log.find("settings edited"), std::string::npos) << log;
}

TEST(ModsEditList, FollowsTheSettings)
{
    struct Case {
        uint8_t game_blur, taa_off;
        uint32_t upscaler, shadow_mask, effects;
        const char *libnx;
        const char *want;
    } cases[] = {
        {1, 0, SETTINGS_UPSCALER_FSR1, 0, 0, nullptr, ""},
        {0, 1, SETTINGS_UPSCALER_FSR3, 0, 0, nullptr, "AntiAliasing=off,blur2=off,furBlur=off,tmaa=off"},
        {1, 1, SETTINGS_UPSCALER_DLSS, 0, 0, nullptr, "AntiAliasing=off,tmaa=off"},
        {1, 1, SETTINGS_UPSCALER_FSR1, 0, 0, nullptr, "tmaa=off"},
        {1, 0, SETTINGS_UPSCALER_FSR4_LITE, 0, 0, nullptr, "tmaa=off"},  // the upscaler jitters
        {1, 0, SETTINGS_UPSCALER_BILINEAR, 1, 31, "x=1",
         "shadowHalf=off,tssao=off,ssr=off,bloom=off,godray=off,shadowCloud=off,x=1"},
        {1, 0, SETTINGS_UPSCALER_FSR1, 0, 0, "", ""},
    };
    // Each case starts from defaults and sets only the fields that drive the list; TAVO_LIBNX
    // items come last, and an empty value adds nothing.
    for (const Case &c : cases) {
        settings_reset_defaults();
        g_settings.game_blur = c.game_blur;
        g_settings.taa = c.taa_off;
        g_settings.upscaler = c.upscaler;
        g_settings.graphics[SETTINGS_GFX_SHADOW_MASK] = c.shadow_mask;
        g_settings.effects_off = c.effects;
        if (c.libnx)
            setenv("TAVO_LIBNX", c.libnx, 1);
        else
            unsetenv("TAVO_LIBNX");
        // In the bilinear case, shadow mask 1 and effects 31 together give six items, shadowHalf
        // through shadowCloud, before x=1 from TAVO_LIBNX.
        EXPECT_EQ(rvfs_ini_edit_list(), c.want) << c.want;
    }
    // The list is cut at 1023 characters.
    setenv("TAVO_LIBNX", std::string(2000, 'k').c_str(), 1);
    EXPECT_EQ(rvfs_ini_edit_list().size(), 1023u);
    unsetenv("TAVO_LIBNX");
    settings_reset_defaults();
}

TEST(ModsIniRewrite, LineRules)
{
    struct Case {
        std::string text, edits, want;
        int replaced;
    } cases[] = {
        {"a=1\nb=2\n", "a=9", "a=9\r\nb=2\n", 1},
        {"a=1\nb=2", "b=3,b=4", "a=1\nb=4\r\n", 1},   // last item wins; last line without "\n"
        {"ab=1\n", "a=0", "ab=1\n", 0},               // a key that merely begins with a
        {"a\n", "a=1", "a\n", 0},                     // no "=" or blank after the key
        {"=x\n", "=y", "=x\n", 0},                    // empty key
        {"a x\n", "a=5", "a=5\r\n", 1},
        {"", "a=1", "", 0},
        {std::string(64, 'k') + "=1\n", std::string(64, 'k') + "=2", std::string(64, 'k') + "=1\n", 0},  // keys end within 63 characters
    };
    for (const Case &c : cases) {
        // n starts at -1 so a call that never sets it fails the count check.
        int n = -1;
        // Returns the rewritten text and in *n the number of lines replaced; a line matches an
        // edit key only when the key is followed by "=" or a blank, so "a x" becomes "a=5" ending
        // in "\r\n".
        EXPECT_EQ(rvfs_ini_rewrite(c.text, c.edits, &n), c.want) << c.text;
        EXPECT_EQ(n, c.replaced) << c.text;
    }
}

}  // namespace
