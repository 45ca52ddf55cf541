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
    } cases[] = {
        {"0", "", true},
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
        std::vector<View> views;
        for (const char *lang : {"en", "es"})
            for (int height : {0, 3000})
                if (height == 0 || c.tall) views.push_back({c.page, lang, height});
        const std::vector<std::vector<Drawn>> texts = draw_all(pkg, views);
        for (size_t i = 0; i < views.size(); i++)
            EXPECT_EQ(cut_list(texts[i]), "") << "page " << c.page << " " << views[i].lang << " height "
                                              << views[i].height << "\n" << c.ini;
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

} // namespace
