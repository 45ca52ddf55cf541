// The texts the launcher draws, read from the text probe (the launcher with
// ImGui's text call recorded, started like the program in screenshot mode):
// no text of any page is cut at the default width in either language, the
// pages say what they must (and name no other program), and values show as
// the game will use them.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "launcher/launcher_graphics.h"
#include "launcher/launcher_shell.h"
#include "tests/launcher/launcher_package.h"

using tavo_test::write_file;

namespace {

using Env = std::map<std::string, std::string>;

// One text as drawn: its glyphs' horizontal extent, the clip rectangle's,
// and whether it shows cut.
struct Drawn {
    bool cut = false;
    float x0 = 0, x1 = 0, clip0 = 0, clip1 = 0, y = 0;
    std::string text;   // control characters as \n, \t, \xNN
};

std::vector<Drawn> read_texts(const std::string &path)
{
    std::vector<Drawn> out;
    const std::string all = tavo_test::read_file(path);
    for (size_t at = 0; at < all.size();) {
        size_t end = all.find('\n', at), tab = all.find('\t', at);
        if (end == std::string::npos || tab == std::string::npos || tab > end) break;
        Drawn d;
        int cut = 0;
        if (sscanf(all.substr(at, tab - at).c_str(), "%d %f %f %f %f %f", &cut, &d.x0, &d.x1, &d.clip0, &d.clip1,
                   &d.y) == 6) {
            d.cut = cut != 0;
            d.text = all.substr(tab + 1, end - tab - 1);
            out.push_back(d);
        }
        at = end + 1;
    }
    return out;
}

// One picture of the launcher: a "--shot" page number, "en" or "es", and the
// window's height (0: the default 1100 x 820 window; any other height keeps
// the width).
struct View {
    std::string page;
    const char *lang;
    int height = 0;
};

// A package whose launcher is the text probe.
struct ProbePackage : LauncherPackage {
    ProbePackage() { EXPECT_TRUE(use_launcher(tavo_test::test_bin_dir() + "/launcher_text_probe")); }
    void mod(const std::string &name) const
    {
        mkdir(file("mods").c_str(), 0755);
        mkdir(file("mods/" + name).c_str(), 0755);
        mkdir(file("mods/" + name + "/romfs").c_str(), 0755);
    }
};

// The texts of each view, every collapsing header open; the views are drawn
// four at a time.
std::vector<std::vector<Drawn>> draw_all(const ProbePackage &pkg, const std::vector<View> &views, const Env &extra = {})
{
    std::vector<std::vector<Drawn>> texts(views.size());
    std::vector<tavo_test::RunResult> runs(views.size());
    auto draw = [&](size_t i) {
        const std::string record = pkg.file("texts_" + std::to_string(i) + ".txt");
        tavo_test::RunOptions opt;
        opt.set_env = extra;
        opt.set_env.insert({"SDL_VIDEO_DRIVER", "offscreen"});
        opt.set_env.insert({"SDL_RENDER_DRIVER", "software"});
        opt.set_env["LAUNCHER_PROBE_TEXTS"] = record;
        opt.set_env["LAUNCHER_PROBE_OPEN"] = "1";
        if (views[i].height) opt.set_env["LAUNCHER_PROBE_HEIGHT"] = std::to_string(views[i].height);
        opt.cwd = "/";
        runs[i] = tavo_test::run({pkg.launcher(), "--shot", pkg.file("shot_" + std::to_string(i) + ".bmp"),
                                  views[i].page, views[i].lang},
                                 opt);
        texts[i] = read_texts(record);
    };
    const size_t kAtOnce = 4;
    for (size_t first = 0; first < views.size(); first += kAtOnce) {
        std::vector<std::thread> batch;
        for (size_t i = first; i < views.size() && i < first + kAtOnce; i++) batch.emplace_back(draw, i);
        for (std::thread &t : batch) t.join();
    }
    for (size_t i = 0; i < views.size(); i++) {
        EXPECT_EQ(runs[i].exit_code, 0) << "page " << views[i].page << " " << views[i].lang << ": " << runs[i].err;
        EXPECT_FALSE(texts[i].empty()) << "page " << views[i].page << " " << views[i].lang << ": no texts recorded";
    }
    return texts;
}

std::vector<Drawn> draw(const ProbePackage &pkg, const std::string &page, const char *lang, const Env &extra = {})
{
    return draw_all(pkg, {{page, lang}}, extra)[0];
}

bool drawn(const std::vector<Drawn> &texts, const std::string &text)
{
    for (const Drawn &d : texts)
        if (d.text == text) return true;
    return false;
}

// A text read as words: its line breaks (wrapped texts are drawn as lines)
// count as blanks.
std::string words(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text.compare(i, 2, "\\n") == 0) {
            out += ' ';
            i++;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool drawn_containing(const std::vector<Drawn> &texts, const std::string &part)
{
    for (const Drawn &d : texts)
        if (words(d.text).find(part) != std::string::npos) return true;
    return false;
}

std::string cut_list(const std::vector<Drawn> &texts)
{
    std::string out;
    for (const Drawn &d : texts)
        if (d.cut)
            out += "  \"" + d.text + "\" glyphs " + std::to_string((int)d.x0) + ".." + std::to_string((int)d.x1) +
                   " shown " + std::to_string((int)d.clip0) + ".." + std::to_string((int)d.clip1) + "\n";
    return out;
}

// Every page in both languages, in the default window and in one tall
// enough for the whole page, with settings that bring out their longer
// texts: nothing is cut.
TEST(LauncherTexts, NoneIsCutAtTheDefaultWidth)
{
    const struct {
        const char *page;
        const char *ini;
        bool tall;   // longer than the default window
        bool dlss_unsafe = false;   // DLSS's files with a pin file others may write: its longest note
    } cases[] = {
        {"0", "", true},
        {"0", "", true, true},
        {"0", "resolution = dynamic\ndynamic_min_height = 540\ndynamic_max_height = 720\nupscaler = fsr3\n", true},
        {"0", "upscaler = fsr4lite\n", true},
        {"1", "", true},
        {"1", "button_icons = xbox\nbind_layout = 2\nbind_key_a = Mouse X1\nbind_key2_a = Mouse X2\n"
              "bind_key_b = Wheel Down\nbind_key2_b = Keypad Enter\nbind_key_x = Mouse Middle\n", false},
        {"2", "", false},
        {"3", "", false},
        {"4", "resolution = dynamic\ndynamic_max_height = 720\n", false},
        {"5", "", false},
    };
    for (const auto &c : cases) {
        ProbePackage pkg;
        pkg.mod("hd_textures");
        write_file(pkg.file("tavo_env.ini"), "TAVO_RSC_PIXEL=1\n9BAD=x\n");
        write_file(pkg.file("tavo.ini"), c.ini);
        if (c.dlss_unsafe) {
            for (const char *f : {"sl.interposer.so", "sl.common.so", "sl.dlss.so", "nvngx_dlss.so"})
                write_file(pkg.file(std::string("build/") + f), "stand-in\n");
            write_file(pkg.file("build/sl.interposer.pins"), "0000\n");
            chmod(pkg.file("build/sl.interposer.pins").c_str(), 0666);
        }
        std::vector<View> views;
        for (const char *lang : {"en", "es"})
            for (int height : {0, 3000})
                if (height == 0 || c.tall) views.push_back({c.page, lang, height});
        const std::vector<std::vector<Drawn>> texts = draw_all(pkg, views);
        for (size_t i = 0; i < views.size(); i++) {
            EXPECT_EQ(cut_list(texts[i]), "") << "page " << c.page << " " << views[i].lang << " height "
                                              << views[i].height << (c.dlss_unsafe ? " DLSS files" : "") << "\n"
                                              << c.ini;
            // The whole page shows in the tall window: the note is there to be checked.
            if (c.dlss_unsafe && views[i].height) {
                EXPECT_TRUE(drawn_containing(texts[i], "DLSS: build/sl.interposer.so and build/sl.interposer.pins") ||
                            drawn_containing(texts[i], "DLSS: build/sl.interposer.so y build/sl.interposer.pins"))
                    << views[i].lang;
            }
        }
    }
}

// The mods explanation names no program, in either language; the header's
// title is the neutral placeholder.
TEST(LauncherTexts, WordsOfTheModsPageAndTheHeader)
{
    ProbePackage pkg;
    const std::vector<std::vector<Drawn>> texts = draw_all(pkg, {{"3", "en"}, {"3", "es"}});
    const char *const layout[] = {"the same layout other console emulators use",
                                  "la misma que usan otros emuladores de consola"};
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i ? "es" : "en");
        EXPECT_TRUE(drawn_containing(texts[i], layout[i]));
        for (const char *name : {"Ryujinx", "yuzu", "such as", "como "})
            EXPECT_FALSE(drawn_containing(texts[i], name)) << name;
        EXPECT_TRUE(drawn(texts[i], "Demo Game"));
    }
}

// A mod is listed by its whole folder name, "##" (the GUI's id marker) and
// all.
TEST(LauncherTexts, ModNamesShowWhole)
{
    ProbePackage pkg;
    for (const char *name : {"a##b", "end##", "plain"}) pkg.mod(name);
    const std::vector<Drawn> texts = draw(pkg, "3", "en");
    for (const char *name : {"a##b", "end##", "plain"}) EXPECT_TRUE(drawn(texts, name)) << name;
}

// The probe's answer for the environment the launcher will have, worked out
// by the test: the name of the adapter the game takes, or the probe's error.
struct ProbeAnswer {
    std::string adapter, error;
};

ProbeAnswer probe_answer(const Env &env = {})
{
    std::map<std::string, std::string> saved;
    for (const auto &[name, value] : env) {
        if (const char *old = getenv(name.c_str())) saved[name] = old;
        setenv(name.c_str(), value.c_str(), 1);
    }
    launcher_state_reset();
    gpu_probe_clear();
    gpu_probe();
    ProbeAnswer a;
    if (const vk_adapter_info *chosen = effective_adapter(g_gpu_probe, g_launcher.settings)) a.adapter = chosen->name;
    a.error = g_gpu_probe.error;
    gpu_probe_clear();
    for (const auto &kv : env) {
        auto old = saved.find(kv.first);
        if (old == saved.end()) unsetenv(kv.first.c_str());
        else setenv(kv.first.c_str(), old->second.c_str(), 1);
    }
    return a;
}

// Home names the adapter the game takes and tells whether the shader cache
// was prepared for this runtime program.
TEST(LauncherTexts, HomeNamesTheAdapterAndTheShaderCache)
{
    const ProbeAnswer probe = probe_answer();
    ASSERT_FALSE(probe.adapter.empty()) << probe.error;
    const char *prepared = "Prepared for this executable. New areas can still need additional variants.";
    const char *not_yet = "Play prepares the shader cache first. Progress can be resumed.";
    ProbePackage pkg;
    struct stat st;
    ASSERT_EQ(stat(pkg.file("build/tavo").c_str(), &st), 0);
    const struct {
        const char *what;
        std::string done;   // cache/precompile_done.txt, empty: none
        const char *line;
    } cases[] = {
        {"no marker", "", not_yet},
        {"marker of this program", "exe " + std::to_string(st.st_size) + " " + std::to_string(st.st_mtime) + "\n", prepared},
        {"marker of another program", "exe 1 2\n", not_yet},
    };
    mkdir(pkg.file("cache").c_str(), 0755);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(pkg.file("cache/precompile_done.txt").c_str());
        if (!c.done.empty()) write_file(pkg.file("cache/precompile_done.txt"), c.done);
        const std::vector<Drawn> texts = draw(pkg, "4", "en");
        EXPECT_TRUE(drawn(texts, "Selected graphics adapter"));
        EXPECT_TRUE(drawn(texts, probe.adapter)) << probe.adapter;
        EXPECT_TRUE(drawn_containing(texts, c.line));
        EXPECT_FALSE(drawn_containing(texts, c.line == prepared ? not_yet : prepared));
    }
}

// Without a usable Vulkan driver the probe fails as a whole: Home says no
// adapter was found and both Home and the Diagnostics page's adapter
// section give the probe's reason.
TEST(LauncherTexts, NoGpuShowsTheProbesReason)
{
    const Env no_driver = {{"VK_DRIVER_FILES", "/nonexistent/icd.json"}, {"VK_ICD_FILENAMES", "/nonexistent/icd.json"}};
    const ProbeAnswer probe = probe_answer(no_driver);
    ASSERT_FALSE(probe.error.empty());
    ProbePackage pkg;
    const std::vector<std::vector<Drawn>> texts = draw_all(pkg, {{"4", "en"}, {"5", "en"}}, no_driver);
    EXPECT_TRUE(drawn(texts[0], "No compatible adapter detected"));
    EXPECT_TRUE(drawn_containing(texts[0], probe.error)) << probe.error;
    EXPECT_TRUE(drawn(texts[1], "Adapter diagnostics"));
    EXPECT_TRUE(drawn_containing(texts[1], probe.error)) << probe.error;
}

// The Xbox and PlayStation icon sets warn while their pack is missing from
// mods/, naming the pack and its folder; the other sets never warn.
TEST(LauncherTexts, IconPackWarning)
{
    const char *xbox = "The icon pack is missing: download \"Xbox control layout\" and put its romfs folder in "
                       "mods/icons_xbox/";
    const char *playstation = "The icon pack is missing: download \"PS5 DualSense control layout\" and put its romfs "
                              "folder in mods/icons_playstation/";
    const struct {
        const char *icons;
        bool pack_there;
        const char *warning;   // null: none
    } cases[] = {
        {"xbox", false, xbox},          {"xbox", true, nullptr},       {"playstation", false, playstation},
        {"playstation", true, nullptr}, {"keyboard", false, nullptr}, {"switch", false, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.icons) + (c.pack_there ? " with its pack" : ""));
        ProbePackage pkg;
        write_file(pkg.file("tavo.ini"), std::string("button_icons = ") + c.icons + "\n");
        if (c.pack_there) pkg.mod(std::string("icons_") + c.icons);
        const std::vector<Drawn> texts = draw(pkg, "1", "en");
        EXPECT_EQ(drawn_containing(texts, "The icon pack is missing"), c.warning != nullptr);
        if (c.warning) {
            EXPECT_TRUE(drawn_containing(texts, c.warning));
        }
    }
}

// Values the game holds to its ranges show as the game will use them: the
// volume within 0..200 %, a dynamic minimum height above the maximum as the
// maximum.
TEST(LauncherTexts, ValuesShowAsTheGameUsesThem)
{
    const struct {
        const char *page;
        const char *ini;
        std::vector<std::string> shown, not_shown;
    } cases[] = {
        {"2", "volume = 99999\n", {"200%"}, {"99999%"}},
        {"2", "volume = -5\n", {"0%"}, {"-5%"}},
        {"2", "volume = 150\n", {"150%"}, {}},
        {"4", "resolution = dynamic\ndynamic_min_height = 900\ndynamic_max_height = 720\n",
         {"Internal range: 720-720p (capped by output)"}, {"Internal range: 900-720p (capped by output)", "900"}},
        {"4", "resolution = dynamic\ndynamic_min_height = 540\ndynamic_max_height = 0\n", {"540"}, {"Internal range"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("page ") + c.page + "\n" + c.ini);
        ProbePackage pkg;
        write_file(pkg.file("tavo.ini"), c.ini);
        const std::vector<Drawn> texts = draw(pkg, c.page, "en");
        for (const std::string &t : c.shown) EXPECT_TRUE(drawn(texts, t)) << t;
        for (const std::string &t : c.not_shown) EXPECT_FALSE(drawn_containing(texts, t)) << t;
    }
}

} // namespace
