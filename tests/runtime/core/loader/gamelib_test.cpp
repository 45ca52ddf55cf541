// The game-code library loader, each case in a fresh process (the search
// runs once per process): the order of the candidates, the identity file,
// the table record and every refusal text; then the program itself on the
// demo game and on refused libraries.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdlib>
#include <map>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "runtime/core/loader/gamelib.h"
#include "shared/gamelib_id.h"
#include "tests/support/demo_description.h"
#include "tests/support/test_util.h"

namespace {

using tavo_test::RunOptions;
using tavo_test::RunResult;

std::string build_id()
{
    const char *v = std::getenv("TAVO_BUILD_ID");
    return v ? v : "";
}

std::string fixture(const std::string &variant)
{
    const char *dir = std::getenv("GAMELIB_FIXTURE_DIR");
    return std::string(dir ? dir : "") + "/fake_" + variant + ".so";
}

const char k_not_built[] = "the game code hasn't been built in %s/gamebuild/kestrum.so: start the launcher once so it "
                           "prepares it from your game files";

std::string not_built(const std::string &root)
{
    char buf[512];
    std::snprintf(buf, sizeof buf, k_not_built, root.c_str());
    return buf;
}

class GameLib : public testing::Test {
protected:
    tavo_test::TempDir tmp;
    std::string work = tmp.file("work");  // the working folder
    std::string dump = tmp.file("dump");  // the dump folder
    std::string root = tmp.file("root");  // TOLVENAR_DATA_ROOT when a case sets it

    void SetUp() override
    {
        ASSERT_TRUE(build_id().size() == 16) << "TAVO_BUILD_ID is not set";
        for (const std::string &d : {work, dump, root, root + "/gamebuild", work + "/gamebuild"})
            ASSERT_EQ(mkdir(d.c_str(), 0755), 0) << d;
    }

    // Puts a fixture variant as <dir>/kestrum.so with an identity file
    // holding `id` (none when with_id is false).
    static std::string place(const std::string &dir, const std::string &variant, const std::string &id,
                             bool with_id = true)
    {
        const std::string lib = dir + "/kestrum.so";
        EXPECT_TRUE(tavo_test::copy_file(fixture(variant), lib)) << variant;
        if (with_id) {
            EXPECT_TRUE(tavo_test::write_file(lib + ".id", id));
        }
        return lib;
    }

    RunResult probe(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                    const std::string &program = tavo_test::test_bin_dir() + "/gamelib_probe")
    {
        RunOptions opt;
        opt.cwd = work;
        opt.unset_env = {"TOLVENAR_GAME_LIB", "TOLVENAR_DATA_ROOT"};
        opt.set_env = std::move(env);
        args.insert(args.begin(), program);
        return tavo_test::run(args, opt);
    }

    std::string good_id() const { return build_id() + "\n"; }
};

// ---- the identity file and the record ----

TEST_F(GameLib, IdentityFileAndRecordCases)
{
    const std::string id = build_id();
    const std::string lib = dump + "/kestrum.so";
    const std::string other = "was built for another version";
    const struct {
        const char *variant;
        std::string id_file; // "-" for none
        std::string want;    // probe output
    } cases[] = {
        {"ok", id + "\n", "load 1\ntables 3 1\n"},
        {"ok", id + "\r\n", "load 1\ntables 3 1\n"},
        {"ok", id, "load 1\ntables 3 1\n"},
        {"ok", id + "\n\r\n\r", "load 1\ntables 3 1\n"},
        {"ok", id + " \n", "load 0 " + lib + " " + other + "\n"},
        {"ok", " " + id, "load 0 " + lib + " " + other + "\n"},
        {"ok", id.substr(0, 15) + "\n", "load 0 " + lib + " " + other + "\n"},
        {"ok", id + std::string(1, '\0') + "\n", "load 0 " + lib + " " + other + "\n"},
        {"ok", "0123456789abcdef\n", "load 0 " + lib + " " + other + "\n"},
        {"ok", "", "load 0 " + lib + " " + other + "\n"},
        {"ok", "-", "load 0 " + lib + " " + other + "\n"},
        // At most 127 bytes are read: line ends beyond them do not matter.
        {"ok", id + std::string(200, '\n'), "load 1\ntables 3 1\n"},
        {"ok", id + std::string(111, '\n') + "x", "load 1\ntables 3 1\n"},
        {"ok", id + std::string(110, '\n') + "x", "load 0 " + lib + " " + other + "\n"},
        {"no_tables", id + "\n", "load 0 " + lib + ": not game code\n"},
        {"null_record", id + "\n", "load 0 " + lib + " " + other + "\n"},
        {"version2", id + "\n", "load 0 " + lib + " " + other + "\n"},
        {"wrong_id", id + "\n", "load 0 " + lib + " " + other + "\n"},
        {"unsorted", id + "\n", "load 0 " + lib + ": not game code\n"},
        {"null_table", id + "\n", "load 0 " + lib + ": not game code\n"},
        {"empty", id + "\n", "load 1\ntables 0 0\n"},
        {"missing_export", id + "\n", "load 0 can't load " + lib + " (undefined symbol: rt_no_such_export)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.variant) + " with identity file \"" + c.id_file + "\"");
        unlink((lib + ".id").c_str());
        place(dump, c.variant, c.id_file, c.id_file != "-");
        RunResult r = probe({dump});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, c.want) << r.err;
        const bool accepted = c.want.rfind("load 1", 0) == 0;
        const std::string counts = c.want.find("tables 0 0") != std::string::npos ? "(0 + 0" : "(3 + 1";
        EXPECT_EQ(r.err, accepted ? "[gamelib] " + lib + " " + counts + " functions)\n" : "");
    }
}

TEST(GameLibRecord, WhatTheRuntimeAccepts)
{
    void (*f)(guest_cpu *) = [](guest_cpu *) {};
    const uint64_t sorted[] = {0x7000000010ull, 0x7000000020ull, 0x7000000030ull};
    const uint64_t same[] = {0x7000000010ull, 0x7000000010ull, 0x7000000030ull};
    const uint64_t down[] = {0x7000000010ull, 0x7000000030ull, 0x7000000020ull};
    const hle_fn fns[] = {f, f, f};
    const uint64_t three = 3, zero = 0;
    const GameLibTables good{GAMELIB_VERSION, 0, "5a1e0c0ffee0d0c5", sorted, sorted, fns, fns, &three, &three};
    auto with = [&](auto change) {
        GameLibTables r = good;
        change(r);
        return gamelib_check_record(&r, "5a1e0c0ffee0d0c5");
    };
    EXPECT_EQ(gamelib_check_record(&good, "5a1e0c0ffee0d0c5"), GAMELIB_RECORD_OK);
    EXPECT_EQ(gamelib_check_record(nullptr, "5a1e0c0ffee0d0c5"), GAMELIB_RECORD_OTHER_VERSION);
    EXPECT_EQ(with([](GameLibTables &r) { r.version = 2; }), GAMELIB_RECORD_OTHER_VERSION);
    EXPECT_EQ(with([](GameLibTables &r) { r.build_id = nullptr; }), GAMELIB_RECORD_OTHER_VERSION);
    EXPECT_EQ(with([](GameLibTables &r) { r.build_id = "5a1e0c0ffee0d0c"; }), GAMELIB_RECORD_OTHER_VERSION);
    EXPECT_EQ(with([](GameLibTables &r) { r.build_id = "5a1e0c0ffee0d0c5 "; }), GAMELIB_RECORD_OTHER_VERSION);
    // Tables: null pointers only with a count of 0, a count pointer always,
    // addresses strictly ascending.
    EXPECT_EQ(with([&](GameLibTables &r) { r.addr2 = nullptr, r.fn2 = nullptr, r.count2 = &zero; }),
              GAMELIB_RECORD_OK);
    EXPECT_EQ(with([&](GameLibTables &r) { r.addr1 = nullptr; }), GAMELIB_RECORD_NOT_GAME_CODE);
    EXPECT_EQ(with([&](GameLibTables &r) { r.fn2 = nullptr; }), GAMELIB_RECORD_NOT_GAME_CODE);
    EXPECT_EQ(with([&](GameLibTables &r) { r.count1 = nullptr; }), GAMELIB_RECORD_NOT_GAME_CODE);
    EXPECT_EQ(with([&](GameLibTables &r) { r.addr1 = same; }), GAMELIB_RECORD_NOT_GAME_CODE);
    EXPECT_EQ(with([&](GameLibTables &r) { r.addr2 = down; }), GAMELIB_RECORD_NOT_GAME_CODE);
}

TEST(GameLibRecord, IdentityText)
{
    // The one judgement the runtime and the launcher share.
    const char *id = "5a1e0c0ffee0d0c5";
    const struct {
        std::string text;
        bool match;
    } cases[] = {
        {"5a1e0c0ffee0d0c5", true},      {"5a1e0c0ffee0d0c5\n", true},   {"5a1e0c0ffee0d0c5\r\n", true},
        {"5a1e0c0ffee0d0c5\n\n", true}, {"5a1e0c0ffee0d0c5 ", false},    {"5a1e0c0ffee0d0c5\t", false},
        {"\n5a1e0c0ffee0d0c5", false},   {"5A1E0C0FFEE0D0C5", false},    {"", false},
        {std::string("5a1e0c0ffee0d0c5\0", 17), false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(gamelib_id_text_matches(c.text.data(), c.text.size(), id), c.match) << c.text;
    EXPECT_FALSE(gamelib_id_text_matches(nullptr, 0, id));
    EXPECT_FALSE(gamelib_id_file_matches("/nonexistent/kestrum.so.id", id));
}

// ---- where the library is looked for ----

TEST_F(GameLib, NothingToFind)
{
    RunResult r = probe({dump, "--present"});
    EXPECT_EQ(r.out, "present 0\nload 0 " + not_built(".") + "\npresent 0\n");
    EXPECT_EQ(r.err, "");
    // The data root names the folder; an empty one counts as unset, and so
    // does an empty TOLVENAR_GAME_LIB.
    r = probe({dump}, {{"TOLVENAR_DATA_ROOT", root}, {"TOLVENAR_GAME_LIB", ""}});
    EXPECT_EQ(r.out, "load 0 " + not_built(root) + "\n");
    r = probe({"-"}, {{"TOLVENAR_DATA_ROOT", ""}});
    EXPECT_EQ(r.out, "load 0 " + not_built(".") + "\n");
    // A candidate that does not open is passed over without a word.
    r = probe({dump}, {{"TOLVENAR_GAME_LIB", tmp.file("missing.so")}});
    EXPECT_EQ(r.out, "load 0 " + not_built(".") + "\n");
}

TEST_F(GameLib, EachCandidateInItsPlace)
{
    const std::string id = good_id();
    // The environment's library needs no identity file.
    const std::string env_lib = tmp.file("env.so");
    ASSERT_TRUE(tavo_test::copy_file(fixture("ok"), env_lib));
    RunResult r = probe({dump}, {{"TOLVENAR_GAME_LIB", env_lib}});
    EXPECT_EQ(r.out, "load 1\ntables 3 1\n");
    EXPECT_EQ(r.err, "[gamelib] " + env_lib + " (3 + 1 functions)\n");

    // A name without a folder is the working folder's file, not one from
    // the library search path.
    place(work, "ok", "", false);
    r = probe({dump}, {{"TOLVENAR_GAME_LIB", "kestrum.so"}});
    EXPECT_EQ(r.err, "[gamelib] kestrum.so (3 + 1 functions)\n");
    unlink((work + "/kestrum.so").c_str());

    // "<data root>/gamebuild", then "gamebuild" in the working folder.
    place(work + "/gamebuild", "empty", id);
    r = probe({"-"});
    EXPECT_EQ(r.err, "[gamelib] gamebuild/kestrum.so (0 + 0 functions)\n");
    const std::string in_root = place(root + "/gamebuild", "ok", id);
    r = probe({"-"}, {{"TOLVENAR_DATA_ROOT", root}});
    EXPECT_EQ(r.err, "[gamelib] " + in_root + " (3 + 1 functions)\n");
    // The dump folder comes before both.
    const std::string in_dump = place(dump, "empty", id);
    r = probe({dump}, {{"TOLVENAR_DATA_ROOT", root}});
    EXPECT_EQ(r.err, "[gamelib] " + in_dump + " (0 + 0 functions)\n");
}

TEST_F(GameLib, BesideTheProgram)
{
    // A copy of the probe in a folder of its own, the library beside it:
    // found without any set-up of the runtime's paths.
    const std::string bin = tmp.file("bin");
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    ASSERT_TRUE(tavo_test::copy_file(tavo_test::test_bin_dir() + "/gamelib_probe", bin + "/gamelib_probe"));
    const std::string lib = place(bin, "ok", good_id());
    place(dump, "empty", good_id());
    RunResult r = probe({dump}, {}, bin + "/gamelib_probe");
    EXPECT_EQ(r.out, "load 1\ntables 3 1\n") << r.err;
    EXPECT_EQ(r.err, "[gamelib] " + lib + " (3 + 1 functions)\n");
    // "../Resources" beside the program's folder is the next place.
    ASSERT_EQ(mkdir(tmp.file("Resources").c_str(), 0755), 0);
    ASSERT_EQ(rename(lib.c_str(), tmp.file("Resources/kestrum.so").c_str()), 0);
    ASSERT_EQ(rename((lib + ".id").c_str(), tmp.file("Resources/kestrum.so.id").c_str()), 0);
    r = probe({dump}, {}, bin + "/gamelib_probe");
    EXPECT_EQ(r.err, "[gamelib] " + bin + "/../Resources/kestrum.so (3 + 1 functions)\n");
}

TEST_F(GameLib, ALaterCandidateAfterARefusedOne)
{
    place(dump, "ok", "0123456789abcdef\n");
    const std::string lib = place(root + "/gamebuild", "ok", good_id());
    RunResult r = probe({dump}, {{"TOLVENAR_DATA_ROOT", root}, {"TOLVENAR_GAME_LIB", fixture("version2")}});
    // No message remains from the refused ones.
    EXPECT_EQ(r.out, "load 1\ntables 3 1\n");
    EXPECT_EQ(r.err, "[gamelib] " + lib + " (3 + 1 functions)\n");

    // Refused everywhere: the last reason stays.
    r = probe({dump}, {{"TOLVENAR_GAME_LIB", fixture("version2")}});
    EXPECT_EQ(r.out, "load 0 " + dump + "/kestrum.so was built for another version\n");
    r = probe({"-"}, {{"TOLVENAR_GAME_LIB", fixture("null_table")}});
    EXPECT_EQ(r.out, "load 0 " + fixture("null_table") + ": not game code\n");
}

TEST_F(GameLib, OneSearchPerProcess)
{
    // After a failure a second call answers the same without looking again,
    // even where a good library has appeared meanwhile.
    RunResult r = probe({dump, "--again-with", fixture("ok")});
    EXPECT_EQ(r.out, "load 0 " + not_built(".") + "\nload 0 " + not_built(".") + "\n");
    EXPECT_EQ(r.err, "");
    // After a success the second call succeeds without loading again.
    place(dump, "ok", good_id());
    r = probe({dump, "--again-with", fixture("version2")});
    EXPECT_EQ(r.out, "load 1\nload 1\ntables 3 1\n");
    EXPECT_EQ(r.err, "[gamelib] " + dump + "/kestrum.so (3 + 1 functions)\n");
}

TEST_F(GameLib, PresentLooksWithoutLoading)
{
    // A matching identity file is enough, even where loading would fail.
    place(dump, "missing_export", good_id());
    RunResult r = probe({dump, "--present"});
    EXPECT_EQ(r.out, "present 1\nload 0 can't load " + dump +
                         "/kestrum.so (undefined symbol: rt_no_such_export)\npresent 1\n");
    // Without one nothing is present, also for the environment's library,
    // until that library has been accepted.
    unlink((dump + "/kestrum.so.id").c_str());
    r = probe({dump, "--present"}, {{"TOLVENAR_GAME_LIB", fixture("ok")}});
    EXPECT_EQ(r.out, "present 0\nload 1\ntables 3 1\npresent 1\n");
}

// ---- the program ----

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

// The hexadecimal number that follows `after` in text ("" when none).
std::string hex_text(const std::string &text, const std::string &after)
{
    size_t at = text.find(after);
    if (at == std::string::npos) return "";
    at += after.size();
    size_t end = at;
    while (end < text.size() && std::isxdigit((unsigned char)text[end])) end++;
    return text.substr(at, end - at);
}

RunResult run_tavo(const std::string &cwd, std::map<std::string, std::string> env = {})
{
    RunOptions opt;
    opt.cwd = cwd;
    opt.unset_env = {"TOLVENAR_GAME_LIB", "TOLVENAR_DATA_ROOT", "TAVO_RELAUNCH", "TOLVENAR_HLE_SKIP",
                     "TAVO_LIST_IMPORTS", "TAVO_STRICT"};
    opt.set_env = std::move(env);
    return tavo_test::run({tavo_test::package_dir() + "/build/tavo", tavo_test::package_dir() + "/targets"}, opt);
}

TEST(GameLibProgram, TheDemoGameRunsThroughItsLibrary)
{
    // Started in the package folder, as the launcher starts it: the
    // library, the kernel, the main thread, then the game's start-up code
    // through the library's tables, the two initialiser stubs and main.
    RunResult r = run_tavo(tavo_test::package_dir());
    const std::string counts = std::to_string(tavo_test::demo_module("main").functions) + " \\+ " +
                               std::to_string(tavo_test::demo_module("sdk").functions);
    EXPECT_TRUE(std::regex_search(r.err, std::regex("\nrelocated sdk   \\(0 imports bound to host stubs\\)\n"
                                                    "\\[gamelib\\] gamebuild/kestrum\\.so \\(" + counts + " functions\\)\n"
                                                    "main thread: prio 44, stack 0x100000\n")))
        << r.err;
    // The main guest thread's lines, in order (other threads' lines may
    // come between them).
    std::string demo;
    for (const std::string &line : lines(r.err))
        if (line.rfind("[demo] ", 0) == 0 || line.rfind("init ", 0) == 0) demo += line + "\n";
    EXPECT_EQ(demo, "[demo] nn::init::Start (thread handle " + hex_text(r.err, "thread handle ") + ")\n"
                    "init sdk (DT_INIT 7004000190, 0 init_array entries)\n"
                    "[demo] sdk initialiser (demo-sdk 1.0)\n"
                    "init main (DT_INIT 0, 1 init_array entries)\n"
                    "[demo] main static initialiser\n"
                    "[demo] scenario boot: three frames through the hook table\n"
                    "[demo] frame 1: tavo demo\n[demo] frame 2: tavo demo\n[demo] frame 3: tavo demo\n"
                    "[demo] boot: 3 frames\n"
                    "[demo] main returned 0\n");
    EXPECT_EQ(r.err.find("FATAL"), std::string::npos) << r.err;
    EXPECT_EQ(r.exit_code, 0);
}

TEST(GameLibProgram, TheDemoGameStopsOnAFault)
{
    const struct {
        const char *scenario;
        std::map<std::string, std::string> env;
        std::vector<std::string> want; // regular expressions, in order
    } cases[] = {
        {"brk",
         {{"TAVO_CRASH_DUMP_REG", "30"}},
         {"\\[demo\\] scenario brk: a brk instruction\n", "FATAL: brk #1000 at 7000000070\n",
          "host backtrace \\(guest functions are f_<addr>\\):\n",
          // the library's frames: main, then nn::init::Start
          "  #[0-9 ]{2} [0-9a-f]{16} f_7000000010\\+[0-9a-f]+\n", "  #[0-9 ]{2} [0-9a-f]{16} f_7004000010\\+[0-9a-f]+\n",
          "guest: sp=[0-9a-f]+ lr=7004000044\n", "  x0  000000000000b7b7  x1  ",
          "  x28 0000000000000000  x29 [0-9a-f]{16}  x30 0000007004000044  x31 [0-9a-f]{16}\n",
          "dump at x30=7004000044:\n  00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000\n"}},
        {"udf", {}, {"FATAL: undefined instruction / trap at 7000000074\n", "guest: sp="}},
        {"bad-branch", {}, {"FATAL: no function at 7000000098 \\(lr=700000007c nnMain\\+6c\\)\n", "guest: sp="}},
        {"imports",
         {{"TAVO_STRICT", "1"}},
         {"\\[hle\\] UNIMPLEMENTED _ZN2nn2fs8MountRomEPKcPvm \\(x0=[0-9a-f]+ x1=1000 lr=7000000068\\) -> returning 0\n"
          "STRICT MODE: guest called the unimplemented import _ZN2nn2fs8MountRomEPKcPvm\n"
          "host backtrace"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.scenario);
        auto env = c.env;
        env["TAVO_DEMO_SCENARIO"] = c.scenario;
        RunResult r = run_tavo(tavo_test::package_dir(), env);
        EXPECT_EQ(r.signal, SIGABRT) << r.err;
        size_t at = 0;
        for (const std::string &w : c.want) {
            std::smatch m;
            const std::string rest = r.err.substr(at);
            ASSERT_TRUE(std::regex_search(rest, m, std::regex(w))) << w << "\nin:\n" << r.err;
            at += (size_t)m.position(0) + (size_t)m.length(0);
        }
    }
}

TEST(GameLibProgram, ARefusedLibraryStopsTheStart)
{
    tavo_test::TempDir cwd;
    const struct {
        std::map<std::string, std::string> env;
        std::string reason;
    } cases[] = {
        {{}, not_built(".")},
        {{{"TOLVENAR_GAME_LIB", fixture("version2")}}, fixture("version2") + " was built for another version"},
        {{{"TOLVENAR_GAME_LIB", fixture("unsorted")}}, fixture("unsorted") + ": not game code"},
        {{{"TOLVENAR_GAME_LIB", fixture("missing_export")}},
         "can't load " + fixture("missing_export") + " (undefined symbol: rt_no_such_export)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reason);
        RunResult r = run_tavo(cwd.path, c.env);
        EXPECT_NE(r.err.find("\nFATAL: Cannot start the game: " + c.reason +
                             "\nhost backtrace (guest functions are f_<addr>):\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.signal, SIGABRT);
    }
}

} // namespace
