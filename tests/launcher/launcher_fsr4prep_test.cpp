// FSR 4 Lite preparation against the stand-in tool: where the tool and the
// model files are looked for, the progress file stepped with a clock the
// test controls, the tool's argument vector, folder and environment, its end
// texts, and quitting with the tool running.
#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "launcher/launcher_fsr4prep.h"
#include "launcher/launcher_play.h"
#include "shared/fsr4_models.h"
#include "tests/launcher/launcher_test_util.h"

using tavo_test::read_file;
using tavo_test::write_file;

namespace {

// Creates each ancestor of path in turn, then path itself. The search starts at index 1 so a
// leading '/' never yields an empty prefix; for "/a/b/c" it makes "/a", "/a/b", then "/a/b/c".
// Failures such as an existing folder are ignored.
void mkdirs(const std::string &path)
{
    for (size_t p = path.find('/', 1); p != std::string::npos; p = path.find('/', p + 1))
        mkdir(path.substr(0, p).c_str(), 0755);
    mkdir(path.c_str(), 0755);
}

// Splits milliseconds into the timespec's seconds and nanoseconds, e.g. 1500 gives {1, 500000000};
// with no remainder pointer, a signal can cut the sleep short.
void sleep_ms(int ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000 * 1000};
    nanosleep(&ts, nullptr);
}

// Model files of the given size in <dir>/lite/<tier>/initializer.bin.
void write_models(const std::string &dir, size_t bytes, int tiers = FSR4_LITE_TIER_COUNT)
{
    // With fewer tiers than FSR4_LITE_TIER_COUNT, only the first tiers get a file, which is how
    // the tests build an incomplete set.
    for (int i = 0; i < tiers; i++) {
        std::string d = dir + "/lite/" + fsr4_lite_tiers[i];
        mkdirs(d);
        write_file(d + "/initializer.bin", std::string(bytes, 'w'));
    }
}

// Waits up to 2000 rounds of 5 ms for pid to end. An empty stat read counts as gone, and so does a
// zombie, since the test never reaps these processes.
bool process_gone(pid_t pid)
{
    for (int i = 0; i < 2000; i++) {
        std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        // The state letter sits two characters after the last ')', which closes the command name;
        // rfind is used because the name itself may contain ')'.
        size_t p = stat.rfind(')');
        if (stat.empty() || (p != std::string::npos && stat.compare(p + 2, 1, "Z") == 0)) return true;
        sleep_ms(5);
    }
    return false;
}

// st aliases the global g_launcher, so whatever one test leaves in it is seen by the next unless
// it is reset or cleaned up.
struct Fsr4PrepTest : ::testing::Test {
    LauncherRoot root;
    // Test-controlled clock handed to fsr4_prep_poll_at; poll() advances it by FSR4_PREP_POLL_MS
    // so each call is due for a read.
    uint64_t now = 1000;
    LauncherState &st = g_launcher;

    // Sets the variable in the launcher's start environment, not in the test process's own
    // environment.
    void env(const char *name, const std::string &value) { launcher_env_set(st.start_env, name, value); }
    // The stand-in as the tool in dir (the default folder when empty).
    std::string install_tool(const std::string &dir = "")
    {
        std::string d = dir.empty() ? root.file("build/fsr4prep") : dir;
        mkdirs(d);
        EXPECT_TRUE(tavo_test::copy_file(tavo_test::test_bin_dir() + "/fsr4prep_standin", d + "/" LAUNCHER_FSR4PREP));
        return d;
    }
    void poll() { fsr4_prep_poll_at(now += FSR4_PREP_POLL_MS); }
    // Polls until the tool has ended and been reported (30 s at most).
    void run_to_end()
    {
        for (int i = 0; i < 3000 && st.fsr4_prep_process; i++) {
            siginfo_t info;
            // waitid with WNOWAIT waits for the tool to exit but leaves it unreaped, so the
            // following poll can still reap it and report the end; EINTR is retried.
            while (waitid(P_PID, (id_t)st.fsr4_prep_process.pid, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {}
            poll();
        }
        ASSERT_FALSE(st.fsr4_prep_process);
    }
    // The hanging stand-in's pid and its child's.
    bool hang_pids(pid_t *tool, pid_t *child)
    {
        for (int i = 0; i < 2000; i++) {
            int a = 0, b = 0;
            // sscanf must read both numbers, so a pids file caught half written is simply read
            // again on the next round.
            if (sscanf(read_file(root.file("standin.pids")).c_str(), "%d %d", &a, &b) == 2) {
                *tool = a;
                *child = b;
                return true;
            }
            sleep_ms(5);
        }
        return false;
    }
    void TearDown() override
    {
        // Stops a tool that is still running, so a later test never inherits a live process in the
        // shared state.
        if (st.fsr4_prep_process) launcher_child_stop(st.fsr4_prep_process, 2000);
    }
};

TEST_F(Fsr4PrepTest, ToolFolder)
{
    EXPECT_EQ(fsr4_prep_dir(), root.file("build/fsr4prep"));
    // An empty TAVO_FSR4PREP_DIR counts as unset and falls back to the default folder.
    env("TAVO_FSR4PREP_DIR", "");
    EXPECT_EQ(fsr4_prep_dir(), root.file("build/fsr4prep"));
    EXPECT_FALSE(fsr4_prep_tool_present());
    install_tool();
    EXPECT_TRUE(fsr4_prep_tool_present());
    // The value is used exactly as given, blanks included; no tool exists there, so the tool
    // counts as absent.
    env("TAVO_FSR4PREP_DIR", "/elsewhere/ with blank");
    EXPECT_EQ(fsr4_prep_dir(), "/elsewhere/ with blank");
    EXPECT_FALSE(fsr4_prep_tool_present());
}

TEST_F(Fsr4PrepTest, ModelFilesReadyOnlyWhenWhole)
{
    struct row {
        const char *folder;   // under the root, where the files go
        size_t bytes;
        int tiers;
        bool ready;
    } rows[] = {
        {"fsr4", FSR4_LITE_WEIGHT_BYTES, 4, true},
        {"build/fsr4", FSR4_LITE_WEIGHT_BYTES, 4, true},
        {"assets", FSR4_LITE_WEIGHT_BYTES, 4, true},       // PELLUM_FSR4_ASSET_DIR
        {"fsr4", FSR4_LITE_WEIGHT_BYTES, 1, false},        // one file of four
        {"fsr4", 100, 4, false},                           // a half-written set
        {"elsewhere", FSR4_LITE_WEIGHT_BYTES, 4, false},
    };
    // Each row runs in its own fresh root, and the asset variable points at that root's "assets",
    // so nothing is ready before the row writes its files. "elsewhere" is never searched.
    for (const row &r : rows) {
        LauncherRoot fresh;
        launcher_env_set(g_launcher.start_env, "PELLUM_FSR4_ASSET_DIR", fresh.file("assets"));
        EXPECT_FALSE(fsr4_assets_ready());
        write_models(fresh.file(r.folder), r.bytes, r.tiers);
        EXPECT_EQ(fsr4_assets_ready(), r.ready) << r.folder << " " << r.bytes << " " << r.tiers;
    }
    // The asset variable naming a folder without the files does not hide the package's.
    launcher_state_reset();
    // The reset is followed by pointing package_root back at the fixture's root, so the package's
    // "fsr4" folder is searched again.
    g_launcher.package_root = root.dir.path;
    mkdirs(root.file("assets"));
    env("PELLUM_FSR4_ASSET_DIR", root.file("assets"));
    write_models(root.file("fsr4"), FSR4_LITE_WEIGHT_BYTES);
    EXPECT_TRUE(fsr4_assets_ready());
}

// The asset folder is the one the runtime is given: a row of tavo_env.ini
// wins over the launcher's own environment.
TEST_F(Fsr4PrepTest, AssetFolderAsTheRuntimeGetsIt)
{
    struct row {
        const char *start;   // PELLUM_FSR4_ASSET_DIR of the launcher's environment (null: unset)
        const char *file;    // its row in tavo_env.ini (null: none)
        bool ready;
    } rows[] = {
        {nullptr, "models", true},
        {"empty", "models", true},
        {"models", "empty", false},
        {"models", nullptr, true},
    };
    // Rows 2 and 3 show that the tavo_env.ini row wins even when it names the empty folder. Row 4
    // shows that without a file row, the start environment is used.
    for (const row &r : rows) {
        LauncherRoot fresh;
        mkdirs(fresh.file("empty"));
        write_models(fresh.file("models"), FSR4_LITE_WEIGHT_BYTES);
        // Drops any asset variable left over from the previous row; rfind at position 0 acts as a
        // prefix test.
        std::erase_if(g_launcher.start_env, [](const std::string &e) { return e.rfind("PELLUM_FSR4_ASSET_DIR=", 0) == 0; });
        if (r.start) launcher_env_set(g_launcher.start_env, "PELLUM_FSR4_ASSET_DIR", fresh.file(r.start));
        if (r.file) tavo_test::write_file(fresh.file("tavo_env.ini"), "PELLUM_FSR4_ASSET_DIR = " + fresh.file(r.file) + "\n");
        load_env_file();
        EXPECT_EQ(fsr4_assets_ready(), r.ready) << (r.start ? r.start : "-") << " " << (r.file ? r.file : "-");
    }
}

// The expected values fit a download phase spanning 0 to 0.05 and a record phase spanning 0.05 to
// 0.9. For example, 50/100 × 0.05 = 0.025, and 0.05 + 10/40 × 0.85 = 0.2625. The translate phase
// is fixed at 0.95, and an unknown phase word such as "downloadd" lands there too.
TEST_F(Fsr4PrepTest, ProgressSamples)
{
    struct row {
        const char *text;
        bool taken;
        float progress;
        const char *detail;
    } rows[] = {
        {"download 50 100\n", true, 0.025f, "Downloading AMD's upscaler DLL..."},
        {"record 10 40", true, 0.2625f, "Recording FSR 4's passes: 10 of 40"},
        {"translate 3 7", true, 0.95f, "Translating the shaders..."},
        {"record 10 0", false, 0, nullptr},
        {"record 10", false, 0, nullptr},
        {"", false, 0, nullptr},
        {"downloadd 1 2", true, 0.95f, "Translating the shaders..."},
    };
    for (const row &r : rows) {
        // These sentinels show that a rejected line (zero total, missing number, empty text)
        // leaves both the bar and the detail untouched.
        st.fsr4_prep_progress = -1.0f;
        st.fsr4_detail = "before";
        EXPECT_EQ(fsr4_prep_apply_progress(r.text), r.taken) << r.text;
        EXPECT_FLOAT_EQ(st.fsr4_prep_progress, r.taken ? r.progress : -1.0f) << r.text;
        EXPECT_EQ(st.fsr4_detail, r.taken ? r.detail : "before") << r.text;
    }
    // Language index 0 gives the Spanish text.
    st.settings.launcher_lang = 0;
    fsr4_prep_apply_progress("record 1 2");
    EXPECT_EQ(st.fsr4_detail, "Grabando las pasadas de FSR 4: 1 de 2");
    // A detail never grows past the launcher's 159 bytes.
    fsr4_prep_apply_progress("record 18446744073709551615 18446744073709551615");
    EXPECT_LE(st.fsr4_detail.size(), 159u);
}

TEST_F(Fsr4PrepTest, PollReadsTheFileAtMostEvery250ms)
{
    install_tool();
    env("FSR4PREP_STANDIN", "hang");
    start_fsr4_prep();
    ASSERT_TRUE(st.fsr4_prep_process);
    pid_t tool, child;
    ASSERT_TRUE(hang_pids(&tool, &child));
    write_file(root.file("fsr4-progress.txt"), "record 10 40\n");
    // The first poll after the start reads the file at once. A poll one millisecond before the
    // interval does not read it again.
    fsr4_prep_poll_at(now);
    EXPECT_FLOAT_EQ(st.fsr4_prep_progress, 0.2625f);
    write_file(root.file("fsr4-progress.txt"), "download 50 100\n");
    fsr4_prep_poll_at(now + FSR4_PREP_POLL_MS - 1);
    EXPECT_FLOAT_EQ(st.fsr4_prep_progress, 0.2625f);
    fsr4_prep_poll_at(now + FSR4_PREP_POLL_MS);
    EXPECT_FLOAT_EQ(st.fsr4_prep_progress, 0.025f);
    // Half written: the bar keeps its value.
    write_file(root.file("fsr4-progress.txt"), "record 3");
    fsr4_prep_poll_at(now + 2 * FSR4_PREP_POLL_MS);
    EXPECT_FLOAT_EQ(st.fsr4_prep_progress, 0.025f);
    EXPECT_TRUE(st.fsr4_prep_process);
}

TEST_F(Fsr4PrepTest, RunsTheToolAsOneArgumentVectorInTheRoot)
{
    // Quotes and a double blank in the folder check that the path reaches the tool as a single
    // argument and is never split.
    const std::string dir = root.file("tools with \"quotes\" and  blanks");
    install_tool(dir);
    env("TAVO_FSR4PREP_DIR", dir);
    env("FSR4PREP_MARK", "start-up");
    // tavo_env.ini's entries are for the runtime only.
    snprintf(st.settings.env_entries[0].name, sizeof st.settings.env_entries[0].name, "FSR4PREP_MARK");
    snprintf(st.settings.env_entries[0].value, sizeof st.settings.env_entries[0].value, "from-env-file");
    st.settings.env_count = 1;
    // A stale progress file written before the start. start_fsr4_prep deletes it, so the bar
    // begins at 0 with the download detail.
    write_file(root.file("fsr4-progress.txt"), "translate 1 1\n");
    start_fsr4_prep();
    ASSERT_TRUE(st.fsr4_prep_process);
    EXPECT_EQ(st.status_text, "Preparing FSR 4 Lite on this PC (a few minutes, once)");
    EXPECT_EQ(st.fsr4_detail, "Downloading AMD's upscaler DLL...");
    EXPECT_EQ(st.fsr4_prep_progress, 0.0f);
    run_to_end();
    EXPECT_EQ(st.status_text, "FSR 4 Lite is ready.");
    EXPECT_TRUE(fsr4_assets_ready());
    // Passing nullptr and 0 asks only for the status, without a message.
    EXPECT_EQ(fsr4_lite_models(root.file("fsr4").c_str(), nullptr, 0), FSR4_MODELS_READY);
    const std::string log = read_file(root.file("build/last_fsr4prep.log"));
    // The expected argv is the tool path, "--out" with root/fsr4, and "--tools" with the tool
    // folder; the working directory is the package root.
    const std::string want = "arg 0: " + dir + "/pellum-fsr4prep\narg 1: --out\narg 2: " + root.file("fsr4") +
                             "\narg 3: --tools\narg 4: " + dir + "\ncwd: " + root.dir.path + "\nmark: start-up\n";
    EXPECT_EQ(log, want);
    // The tool's own last phase, not the stale file deleted at the start.
    EXPECT_FLOAT_EQ(st.fsr4_prep_progress, 0.95f);
}

TEST_F(Fsr4PrepTest, EndTexts)
{
    struct row {
        const char *mode;
        bool models_before;
        const char *text;
    } rows[] = {
        {"proton", true, "FSR 4 Lite needs Proton (Steam's Proton or GE-Proton) to prepare its model files on Linux."},
        {"fail", false, "Preparing FSR 4 Lite failed (log: build/last_fsr4prep.log)"},
        {"empty", false, "Preparing FSR 4 Lite failed (log: build/last_fsr4prep.log)"},
        {"killed", false, "Preparing FSR 4 Lite failed (log: build/last_fsr4prep.log)"},
    };
    // Only the "proton" row starts with model files, and it still has them after the end; no
    // failing row leaves any behind.
    for (const row &r : rows) {
        LauncherRoot fresh;
        install_tool(fresh.file("build/fsr4prep"));
        env("FSR4PREP_STANDIN", r.mode);
        if (r.models_before) write_models(fresh.file("fsr4"), FSR4_LITE_WEIGHT_BYTES);
        start_fsr4_prep();
        ASSERT_TRUE(st.fsr4_prep_process) << r.mode;
        run_to_end();
        EXPECT_EQ(st.status_text, r.text) << r.mode;
        EXPECT_EQ(fsr4_assets_ready(), r.models_before) << r.mode;
    }
}

TEST_F(Fsr4PrepTest, ToolEndedBySignalFailed)
{
    install_tool();
    env("FSR4PREP_STANDIN", "hang");
    write_models(root.file("fsr4"), FSR4_LITE_WEIGHT_BYTES);
    start_fsr4_prep();
    pid_t tool, child;
    ASSERT_TRUE(hang_pids(&tool, &child));
    // Killing the tool with a signal counts as failure, even though model files already exist.
    kill(tool, SIGKILL);
    run_to_end();
    EXPECT_EQ(st.status_text, "Preparing FSR 4 Lite failed (log: build/last_fsr4prep.log)");
    // The tool's child was not killed along with the tool, so the test removes it here.
    kill(child, SIGKILL);
}

TEST_F(Fsr4PrepTest, StartFailureKeepsIdle)
{
    // No tool is installed, so spawning fails with ENOENT and no process is recorded.
    start_fsr4_prep();
    EXPECT_FALSE(st.fsr4_prep_process);
    EXPECT_EQ(st.status_text, "Could not start the FSR 4 Lite preparation (error " + std::to_string(ENOENT) + ")");
}

TEST_F(Fsr4PrepTest, QuitStopsTheToolsWholeGroup)
{
    install_tool();
    env("FSR4PREP_STANDIN", "hang");
    start_fsr4_prep();
    pid_t tool, child;
    ASSERT_TRUE(hang_pids(&tool, &child));
    // stop_children ends the tool's whole process group, so its child goes too.
    stop_children();
    EXPECT_FALSE(st.fsr4_prep_process);
    EXPECT_TRUE(process_gone(tool));
    EXPECT_TRUE(process_gone(child));
}

TEST_F(Fsr4PrepTest, AfterALaunchTheToolOutlivesTheLauncher)
{
    install_tool();
    env("FSR4PREP_STANDIN", "hang");
    start_fsr4_prep();
    pid_t tool, child;
    ASSERT_TRUE(hang_pids(&tool, &child));
    // Once a game has been launched, stop_children leaves the tool running; kill with signal 0
    // only checks that each process still exists.
    st.game_launched = true;
    stop_children();
    EXPECT_EQ(kill(tool, 0), 0);
    EXPECT_EQ(kill(child, 0), 0);
    // The test stops the tool itself so the hanging processes do not outlive it.
    launcher_child_stop(st.fsr4_prep_process, 2000);
    EXPECT_TRUE(process_gone(child));
}

} // namespace
