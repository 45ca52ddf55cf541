// The PLAY chain and the child supervision, stepped frame by frame with a
// clock the test controls, against stand-in programs the test writes: a
// builder that writes its progress and the library's id, a runtime whose
// precompile mode succeeds, fails or hangs, and a game that reports what it
// was given.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "launcher/launcher_children.h"
#include "launcher/launcher_open.h"
#include "launcher/launcher_play.h"
#include "tests/launcher/launcher_test_util.h"

using tavo_test::read_file;
using tavo_test::write_file;

namespace {

void script(const std::string &path, const std::string &body)
{
    // Writes the body under a shell header and makes it executable, so the launcher can start it
    // by path like a real program.
    write_file(path, "#!/bin/sh\n" + body);
    chmod(path.c_str(), 0755);
}

// Blocks until the running child ended (without reaping it: the launcher's
// own poll does that).
void wait_end(const launcher_child &c)
{
    // An empty child handle means nothing runs, so there is nothing to wait for.
    if (!c) return;
    siginfo_t info;
    // WNOWAIT leaves the ended child unreaped, so the launcher's own poll still collects it and
    // sees its exit code; the loop only repeats when a signal interrupts the wait.
    while (waitid(P_PID, (id_t)c.pid, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {}
}

// Reads one line a stand-in writes into a FIFO (blocks until it does).
std::string fifo_line(const std::string &path)
{
    // Opening a FIFO for reading blocks until the script opens it for writing. If the open fails,
    // the result is empty, atoi then gives 0, and the callers' ASSERT_GT checks catch that.
    int fd = open(path.c_str(), O_RDONLY);
    std::string out;
    char c;
    while (fd >= 0 && read(fd, &c, 1) == 1 && c != '\n') out += c;
    if (fd >= 0) close(fd);
    return out;
}

// True once the process is gone or a zombie; waits at most 10 s for it.
bool process_dead(pid_t pid)
{
    // 2000 rounds of 5 ms each make the 10 s limit.
    for (int i = 0; i < 2000; i++) {
        std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        // The command name in /proc/<pid>/stat is in parentheses and may itself hold ')', so the
        // last ')' is searched; the state letter follows it after one blank, at p + 2.
        size_t p = stat.rfind(')');
        // An unreadable stat file means the process no longer exists. A zombie also counts as
        // dead, because only its parent can reap it.
        if (stat.empty() || (p != std::string::npos && stat.compare(p + 2, 1, "Z") == 0)) return true;
        struct timespec ts = {0, 5 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    return false;
}

bool process_alive(pid_t pid)
{
    // A single check with no waiting: a missing process or a zombie both count as not alive.
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t p = stat.rfind(')');
    return !stat.empty() && p != std::string::npos && stat.compare(p + 2, 1, "Z") != 0;
}

// The library id the tool folder's gamelib-id.txt and the built library's id file must both carry
// for the game code to count as ready.
const char *kId = "5a1e0c0ffee0d0c5";

// A package with the stand-ins. The builder copies the id when `good`.
struct Package : LauncherRoot {
    // The builder folder inside the package, where the builder script, link.json and
    // gamelib-id.txt are written.
    std::string tooldir;
    explicit Package(const std::string &root_name = "")
    {
        // With a name, the package lives in a subfolder of that name, so tests can put quotes and
        // blanks into every path the children get.
        if (!root_name.empty()) {
            g_launcher.package_root = dir.path + "/" + root_name;
            mkdir(g_launcher.package_root.c_str(), 0755);
        }
        // The folders the package check and the scripts need; targets/exefs/main marks the game
        // files as present (removing it makes the package not ready).
        for (const char *d : {"build", "build/gamebuild", "gamebuild", "targets", "targets/exefs"}) mkdir(root_path(d).c_str(), 0755);
        write_file(root_path("targets/exefs/main"), "x");
        tooldir = root_path("build/gamebuild");
        write_file(tooldir + "/link.json", "{}");
        write_file(tooldir + "/gamelib-id.txt", std::string(kId) + "\n");
        // The default builder writes "compile 5 10" (read as progress 0.5), writes the id with a
        // CRLF ending (the readiness check trims it), and appends one line to build/builds.txt per
        // run so runs can be counted. Its relative paths work because children start in the
        // package root.
        builder("printf 'compile 5 10\\n' > gamebuild/progress.txt\nprintf '%s\\r\\n' " + std::string(kId) +
                " > gamebuild/kestrum.so.id\necho run >> build/builds.txt\n");
        // By default the precompile succeeds and writes its done marker.
        runtime_program(0);
        // launcher_state_reset also clears package_root, so it is saved and put back. The reset
        // drops whatever state an earlier Package in the same test left.
        std::string root = g_launcher.package_root;
        launcher_state_reset();
        g_launcher.package_root = root;
        // Runs after all files exist, so not_ready reflects this package.
        check_package_files();
    }

    void builder(const std::string &body) { script(tooldir + "/pellum-gamebuild", body); }
    // The runtime stand-in: its precompile mode exits with `precompile_exit`
    // (0: writes the done marker for itself; else leaves the in-flight file);
    // the game writes what it was given.
    void runtime_program(int precompile_exit, const std::string &extra = "")
    {
        // The --precompile branch appends a run line, runs `extra` (which can exit early or hang),
        // then either writes the marker "exe <size> <mtime>" of build/tavo (the form
        // shader_cache_done compares) or writes the in-flight file and exits with the given code.
        // Any other call is the game, which writes its arguments, PATH, the test entry and its
        // working folder to build/played.txt.
        script(root_path("build/tavo"),
               "if [ \"$1\" = --precompile ]; then\n"
               "  echo run >> build/precompiles.txt\n" +
                   extra +
                   (precompile_exit == 0
                        ? "  echo \"exe $(stat -c '%s %Y' build/tavo)\" > cache/precompile_done.txt\n  exit 0\n"
                        : "  echo jobs > cache/precompile_inflight.bin\n  exit " + std::to_string(precompile_exit) +
                              "\n") +
                   "fi\n"
                   "{ echo \"args $*\"; echo \"path $PATH\"; echo \"entry ${TAVO_TEST_ENTRY-unset}\"; pwd; } > build/played.txt\n");
    }
    int count(const char *file) const
    {
        std::string t = read_file(root_path(file));
        // Each run appends one line, so the newline count is the run count; a file that was never
        // written reads as empty and gives 0.
        return (int)std::count(t.begin(), t.end(), '\n');
    }
};

// Steps frames until the launcher launched the game or nothing runs and
// nothing is pending; returns the status texts seen, in order.
std::vector<std::string> step_frames(uint64_t *now, int max_frames = 200)
{
    std::vector<std::string> seen;
    LauncherState &st = g_launcher;
    for (int i = 0; i < max_frames && !st.game_launched; i++) {
        // Waiting until any running child has ended makes each frame's outcome independent of
        // timing: the supervision poll then always finds the end.
        wait_end(st.precompile_process);
        wait_end(st.gamebuild_process);
        *now += 300;
        // Each frame advances the clock by 300 ms. Only status texts that differ from the previous
        // one are recorded.
        supervise_children(*now, false);
        if (seen.empty() || seen.back() != st.status_text) seen.push_back(st.status_text);
        // Stops early once no child runs and neither a launch nor a build followed by play is
        // pending, so a failure ends the loop without using up all frames.
        if (!st.precompile_process && !st.gamebuild_process && !st.launch_pending && !st.build_done_then_play) break;
    }
    return seen;
}

bool contains(const std::vector<std::string> &v, const std::string &s)
{
    return std::find(v.begin(), v.end(), s) != v.end();
}

TEST(LauncherPlay, NothingPreparedBuildsPrecompilesAndLaunchesWithoutClicks)
{
    Package pkg;
    uint64_t now = 1000;
    // Set so the test can check that launching the game clears it.
    g_launcher.running = true;
    // A fresh package has no built library id yet, so the code is not ready.
    EXPECT_FALSE(game_code_ready());
    play_action();
    ASSERT_TRUE(g_launcher.gamebuild_process);
    EXPECT_EQ(g_launcher.status_text, "Preparing the game code from your game files (only once, a few minutes)");
    std::vector<std::string> seen = step_frames(&now);
    // The build's end text gives way to the precompile's start text in the same frame.
    EXPECT_TRUE(contains(seen, "Preparing shaders before the first game (only this time)"))
        << ::testing::PrintToString(seen);
    EXPECT_TRUE(g_launcher.game_launched);
    EXPECT_FALSE(g_launcher.running);
    EXPECT_EQ(pkg.count("build/builds.txt"), 1);
    EXPECT_EQ(pkg.count("build/precompiles.txt"), 1);
    // From the builder's "compile 5 10" line: 5 of 10 gives 0.5.
    EXPECT_FLOAT_EQ(g_launcher.gamebuild_progress, 0.5f);
    EXPECT_EQ(g_launcher.gamebuild_detail, "Compiling the game code: 5 of 10 files");
    EXPECT_TRUE(game_code_ready());
    EXPECT_TRUE(shader_cache_done());
}

TEST(LauncherPlay, ReadyPackageLaunchesAtOnceWithEntriesAndPath)
{
    // Quotes and blanks in the root name check that paths reach the children as whole arguments.
    Package pkg("pkg with 'quotes\" and blanks");
    uint64_t now = 1000;
    // Prepared: library id in place, precompile marker current.
    write_file(root_path(LAUNCHER_GAMELIB_ID), std::string(kId) + "\n");
    struct stat st;
    ASSERT_EQ(stat(root_path("build/tavo").c_str(), &st), 0);
    mkdir(root_path("cache").c_str(), 0755);
    // Two "exe" lines: only the last one, which matches the current size and mtime of build/tavo,
    // makes the shader cache count as done.
    write_file(root_path("cache/precompile_done.txt"),
               "exe 1 2\nexe " + std::to_string(st.st_size) + " " + std::to_string(st.st_mtime) + "\n");
    // The first entry has blanks around '='; the second has a name starting with a digit.
    write_file(root_path("tavo_env.ini"), "TAVO_TEST_ENTRY = from file\n1BAD=x\n");
    g_launcher.start_env = launcher_current_env();
    // A fixed PATH makes the PATH the game sees predictable.
    launcher_env_set(g_launcher.start_env, "PATH", "/usr/bin:/bin");
    load_env_file();
    // An older log, which launching is expected to move to last_game.prev.log.
    write_file(root_path("build/last_game.log"), "older\n");
    play_action();
    ASSERT_TRUE(g_launcher.game_launched);
    EXPECT_EQ(g_launcher.status_text, "Game started. Log: build/last_game.log");
    EXPECT_EQ(read_file(root_path("build/last_game.prev.log")), "older\n");
    (void)now;
    // The launcher's own environment is not touched.
    EXPECT_EQ(getenv("TAVO_TEST_ENTRY"), nullptr);
    // The game's report: wait for it through the log file the game holds open
    // until it ends is not possible here, so read it once it is complete.
    std::string played;
    // The game's last line is its working folder, which starts with '/'. The loop polls every 5
    // ms, for at most 10 s, until that line appears.
    for (int i = 0; i < 2000 && played.find("\n/") == std::string::npos; i++) {
        played = read_file(root_path("build/played.txt"));
        struct timespec ts = {0, 5 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    EXPECT_NE(played.find("args targets\n"), std::string::npos) << played;
    // The package's build folder is put in front of the launcher's PATH.
    EXPECT_NE(played.find("path " + root_path("build") + ":/usr/bin:/bin\n"), std::string::npos) << played;
    EXPECT_NE(played.find("entry from file\n"), std::string::npos) << played;
    EXPECT_NE(played.find("\n" + g_launcher.package_root + "\n"), std::string::npos) << played;
    // A second start does not grow PATH.
    g_launcher.game_launched = false;
    // The child environment is built again from start_env, so a second start still prepends the
    // build folder only once.
    std::vector<std::string> env = runtime_child_env();
    EXPECT_STREQ(launcher_env_get(env, "PATH"), (root_path("build") + ":/usr/bin:/bin").c_str());
}

TEST(LauncherPlay, BuilderGetsOneArgumentPerPathAndNoEntries)
{
    Package pkg("root \"q' x");
    write_file(root_path("tavo_env.ini"), "TAVO_TEST_ENTRY=1\n");
    load_env_file();
    // The builder prints each argument it gets in brackets, one per line, plus whether the test
    // entry reached it.
    pkg.builder("for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > build/builder_args.txt\n"
                "echo \"entry ${TAVO_TEST_ENTRY-unset}\" >> build/builder_args.txt\n");
    ASSERT_TRUE(start_gamebuild(false));
    wait_end(g_launcher.gamebuild_process);
    std::string r = g_launcher.package_root;
    // Each path is one argument, blanks and quotes included, and the env file's entry is not
    // passed to the builder.
    EXPECT_EQ(read_file(root_path("build/builder_args.txt")),
              "[--root]\n[" + r + "/targets]\n[--out]\n[" + r + "/gamebuild]\n[--resources]\n[" + pkg.tooldir +
                  "]\nentry unset\n");
    uint64_t now = 1000;
    // This builder writes no library id, so the build counts as failed.
    step_frames(&now);
    EXPECT_EQ(g_launcher.status_text, "Preparing the game code failed (log: build/last_gamebuild.log)");
}

TEST(LauncherPlay, BuildWithAWrongIdFailsAndGoesNoFurther)
{
    Package pkg;
    // The id the builder writes does not match kId.
    pkg.builder("echo other-id > gamebuild/kestrum.so.id\n");
    uint64_t now = 1000;
    play_action();
    std::vector<std::string> seen = step_frames(&now);
    EXPECT_EQ(g_launcher.status_text, "Preparing the game code failed (log: build/last_gamebuild.log)");
    EXPECT_FALSE(g_launcher.game_launched);
    EXPECT_EQ(pkg.count("build/precompiles.txt"), 0);
}

TEST(LauncherPlay, CrashingPrecompileIsRestartedThreeTimesThenTheGameStarts)
{
    Package pkg;
    // An id without a trailing newline is accepted.
    write_file(root_path(LAUNCHER_GAMELIB_ID), kId);
    // Each precompile run exits 3 and leaves the in-flight file behind, which is what allows a
    // restart.
    pkg.runtime_program(3);
    uint64_t now = 1000;
    play_action();
    ASSERT_TRUE(g_launcher.precompile_process);
    std::vector<std::string> seen = step_frames(&now);
    const char *attempt = "The graphics driver failed on a shader: it is skipped (attempt ";
    // One first run plus three restarts gives four runs; the restarts show attempts 2 to 4, and
    // after the last one the game starts anyway.
    for (int n : {2, 3, 4}) EXPECT_TRUE(contains(seen, attempt + std::to_string(n) + ")")) << n;
    EXPECT_FALSE(contains(seen, attempt + std::string("5)")));
    EXPECT_EQ(pkg.count("build/precompiles.txt"), 4);
    EXPECT_TRUE(g_launcher.game_launched);
    EXPECT_EQ(g_launcher.precompile_retries, 0);
    // Without the in-flight file a failure is not restarted; nothing follows a manual run.
    Package plain;
    write_file(root_path(LAUNCHER_GAMELIB_ID), kId);
    // The early exit 1 comes before the in-flight file is written, so this failure is not
    // restarted.
    plain.runtime_program(0, "  exit 1\n");
    // A manual start (not through PLAY), so no game launch follows it.
    start_precompile(false);
    seen = step_frames(&now);
    EXPECT_EQ(plain.count("build/precompiles.txt"), 1);
    EXPECT_EQ(g_launcher.status_text, "Precompilation failed (log: build/last_precompile.log)");
    EXPECT_FALSE(g_launcher.game_launched);
}

TEST(LauncherPlay, SkipStopsThePrecompileAndPlaysStopOnlyStops)
{
    for (bool then_play : {true, false}) {
        SCOPED_TRACE(then_play);
        Package pkg;
        write_file(root_path(LAUNCHER_GAMELIB_ID), kId);
        // The script writes its background process's pid into this FIFO.
        mkfifo(root_path("ready").c_str(), 0600);
        // The precompile starts a long sleep in the background and waits for it, so it runs until
        // it is stopped, with a grandchild in its group.
        pkg.runtime_program(0, "  echo jobs > cache/precompile_inflight.bin\n  sleep 1000 &\n"
                               "  echo $! > ready\n  wait\n");
        if (then_play) play_action();
        else start_precompile(false);
        ASSERT_TRUE(g_launcher.precompile_process);
        // Blocks until the script has written the pid, so the stop comes after the grandchild
        // exists.
        pid_t grandchild = (pid_t)atoi(fifo_line(root_path("ready")).c_str());
        ASSERT_GT(grandchild, 0);
        precompile_skip_or_stop();
        EXPECT_FALSE(g_launcher.precompile_process);
        // The grandchild dying shows the whole process group was killed, not just the direct
        // child.
        EXPECT_TRUE(process_dead(grandchild));
        // Stopping removes the in-flight file, so a stopped run is not taken for a crash later.
        EXPECT_FALSE(tavo_test::file_exists(root_path("cache/precompile_inflight.bin")));
        if (then_play) {
            EXPECT_TRUE(g_launcher.game_launched);
            EXPECT_EQ(g_launcher.status_text, "Game started. Log: build/last_game.log");
        } else {
            EXPECT_FALSE(g_launcher.game_launched);
            EXPECT_EQ(g_launcher.status_text, "Precompilation stopped (it can go on another day: what's done is kept)");
        }
    }
}

TEST(LauncherPlay, QuittingKillsTheBuildersGroupButNeverTheGame)
{
    Package pkg;
    mkfifo(root_path("ready").c_str(), 0600);
    // The builder keeps a grandchild sleeping, as the precompile script above does.
    pkg.builder("sleep 1000 &\necho $! > ready\nwait\n");
    ASSERT_TRUE(start_gamebuild(false));
    pid_t builder = g_launcher.gamebuild_process.pid;
    pid_t grandchild = (pid_t)atoi(fifo_line(root_path("ready")).c_str());
    ASSERT_GT(grandchild, 0);
    // Kills the builder's whole group: both the builder and its grandchild must die.
    stop_children();
    EXPECT_FALSE(g_launcher.gamebuild_process);
    EXPECT_TRUE(process_dead(builder));
    EXPECT_TRUE(process_dead(grandchild));

    // After a launch nothing is stopped, and the game is in no group of ours.
    Package played;
    write_file(root_path(LAUNCHER_GAMELIB_ID), kId);
    mkfifo(root_path("ready").c_str(), 0600);
    // exec keeps the pid the script wrote, so it is the game's own pid.
    script(root_path("build/tavo"), "echo $$ > ready\nexec sleep 1000\n");
    launch_game();
    ASSERT_TRUE(g_launcher.game_launched);
    pid_t game = (pid_t)atoi(fifo_line(root_path("ready")).c_str());
    ASSERT_GT(game, 0);
    stop_children();
    EXPECT_TRUE(process_alive(game));
    // The game leads its own session, so it is in none of the launcher's process groups and
    // stopping the children cannot reach it.
    EXPECT_EQ(getsid(game), game);
    // Killed and reaped here, since the launcher no longer tracks a launched game.
    kill(game, SIGKILL);
    waitpid(game, nullptr, 0);
}

TEST(LauncherPlay, AutomaticBuildStartsOnceAndRetriesSlowly)
{
    Package pkg;
    uint64_t now = 10000;
    // The second argument true is screenshot mode, in which no automatic build starts.
    supervise_children(now, true);  // screenshot mode: never
    EXPECT_FALSE(g_launcher.gamebuild_process);
    // A builder program that is missing: the text, and a retry only after a pause.
    unlink((pkg.tooldir + "/pellum-gamebuild").c_str());
    supervise_children(now, false);
    EXPECT_EQ(g_launcher.status_text, "The package is incomplete: build/gamebuild/pellum-gamebuild is missing.");
    // Within the retry pause the missing builder is not tried again, so the cleared text stays
    // empty.
    g_launcher.status_text.clear();
    supervise_children(now + 100, false);
    EXPECT_EQ(g_launcher.status_text, "");
    pkg.builder("exit 0\n");
    // After LAUNCHER_AUTO_BUILD_RETRY_MS the start is tried again and succeeds with the new
    // builder.
    supervise_children(now + LAUNCHER_AUTO_BUILD_RETRY_MS, false);
    EXPECT_TRUE(g_launcher.gamebuild_process);
    EXPECT_TRUE(g_launcher.auto_build_started);
    stop_children();
    // Not ready: no automatic build.
    Package bare;
    // Without the game files the package is not ready, and no automatic build starts.
    unlink(root_path("targets/exefs/main").c_str());
    rmdir(root_path("targets/exefs").c_str());
    check_package_files();
    EXPECT_TRUE(g_launcher.not_ready);
    supervise_children(now, false);
    EXPECT_FALSE(g_launcher.gamebuild_process);
}

// build/launcher.log stays the launcher's: no child, of any kind, holds a
// descriptor of it, nor does the folder opener.
TEST(LauncherChildren, ChildrenHoldNoDescriptorOfTheLog)
{
    Package pkg;
    // The log must be open so that a descriptor of it exists that a child could inherit.
    ASSERT_TRUE(launcher_log_open());
    launcher_log("open");
    // Each child lists where its descriptors lead, then says it is done.
    const std::string lister = "for f in /proc/$$/fd/*; do /usr/bin/readlink \"$f\"; done > \"$1\"; echo done >> \"$1\"\n";
    script(root_path("build/list_fds"), lister);
    const std::string bin = root_path("bin");
    mkdir(bin.c_str(), 0755);
    // A script named xdg-open in bin runs the lister when the folder opener starts it.
    script(bin + "/xdg-open", "exec " + root_path("build/list_fds") + " " + root_path("build/fds_opener.txt") + "\n");
    // PATH holds only bin, which is why the lister calls readlink by its full path.
    launcher_env_set(g_launcher.start_env, "PATH", bin);
    ASSERT_TRUE(launcher_open_folder(root_path("mods")));
    std::vector<std::string> lists = {root_path("build/fds_opener.txt")};
    for (launcher_spawn_kind kind : {SPAWN_PREPARE, SPAWN_BUILDER, SPAWN_DETACHED, SPAWN_TOOL, SPAWN_WAITED}) {
        // One output file per spawn kind, named by the kind's number.
        lists.push_back(root_path(("build/fds_" + std::to_string((int)kind) + ".txt").c_str()));
        launcher_spawn_request req;
        req.argv = {root_path("build/list_fds"), lists.back()};
        req.env = g_launcher.start_env;
        req.log_path = root_path("build/child.log");
        req.cwd = g_launcher.package_root;
        req.kind = kind;
        int error = 0;
        launcher_child child = launcher_spawn(req, &error);
        ASSERT_TRUE(child) << error;
        wait_end(child);
        int code = 1;
        // The wait above guarantees the poll finds the child ended and reaps it.
        EXPECT_TRUE(launcher_child_poll(child, &code));
    }
    for (const std::string &list : lists) {
        std::string fds;
        // Detached children and the opener may finish after the loop above, so each list is polled
        // every 5 ms, for at most 10 s, until "done" appears.
        for (int i = 0; i < 2000 && fds.find("done\n") == std::string::npos; i++) {
            fds = read_file(list);
            struct timespec ts = {0, 5 * 1000 * 1000};
            nanosleep(&ts, nullptr);
        }
        EXPECT_NE(fds.find("done\n"), std::string::npos) << list;
        // At least one path must be listed, so an empty listing cannot pass the check below.
        EXPECT_NE(fds.find('/'), std::string::npos) << list << ": nothing listed";
        EXPECT_EQ(fds.find("launcher.log"), std::string::npos) << list << "\n" << fds;
    }
    launcher_log_close();
}

TEST(LauncherChildren, StartFailuresNameTheError)
{
    Package pkg;
    // Without the runtime, both starts fail, and their texts carry the error number of the failed
    // start.
    unlink(root_path("build/tavo").c_str());
    launch_game();
    EXPECT_FALSE(g_launcher.game_launched);
    EXPECT_EQ(g_launcher.status_text, "Could not start build/tavo (error 2)");
    start_precompile(false);
    EXPECT_FALSE(g_launcher.precompile_process);
    EXPECT_EQ(g_launcher.status_text, "Could not start the precompilation (error 2)");
    // Settings that cannot be saved start nothing.
    Package full;
    // A 5000-character value makes saving the settings fail, and launch_game then starts nothing.
    write_file(root_path("tavo.ini"), "x = " + std::string(5000, 'y') + "\n");
    launch_game();
    EXPECT_FALSE(g_launcher.game_launched);
    EXPECT_EQ(g_launcher.status_text, "Could not save the settings");
    // A precompile start while one runs starts nothing and changes no text.
    Package busy;
    write_file(root_path(LAUNCHER_GAMELIB_ID), kId);
    mkfifo(root_path("ready").c_str(), 0600);
    // This precompile writes its pid and then hangs, so it is still running at the second start.
    busy.runtime_program(0, "  echo $$ > ready\n  exec sleep 1000\n");
    start_precompile(false);
    pid_t first = g_launcher.precompile_process.pid;
    // Waits until the first precompile is really running.
    fifo_line(root_path("ready"));
    g_launcher.status_text = "unchanged";
    start_precompile(true);
    EXPECT_EQ(g_launcher.precompile_process.pid, first);
    EXPECT_EQ(g_launcher.status_text, "unchanged");
    // No build starts while the precompile runs.
    EXPECT_FALSE(start_gamebuild(false));
    stop_children();
}

TEST(LauncherChildren, ReadinessAndProgressFiles)
{
    Package pkg;
    struct IdCase {
        // A null lib_id means the library id file is not written at all.
        const char *lib_id;     // null: no file
        const char *tool_id;
        bool ready;
    } ids[] = {
        {"5a1e0c0ffee0d0c5\r\n", "5a1e0c0ffee0d0c5\n", true},
        {"5a1e0c0ffee0d0c5", "5a1e0c0ffee0d0c5  \n", true},
        {"5a1e0c0ffee0d0c5\t", "5a1e0c0ffee0d0c5", false},
        {"5a1e0c0ffee0d0c5 extra", "5a1e0c0ffee0d0c5", false},
        {nullptr, "5a1e0c0ffee0d0c5", false},
        {"", "", false},
        {"5a1e0c0ffee0d0c5", "", false},
    };
    for (const IdCase &c : ids) {
        SCOPED_TRACE(c.tool_id);
        // Removed every round, so the null case finds no file left over from the case before.
        unlink(root_path(LAUNCHER_GAMELIB_ID).c_str());
        mkdir(root_path("gamebuild").c_str(), 0755);
        if (c.lib_id) write_file(root_path(LAUNCHER_GAMELIB_ID), c.lib_id);
        write_file(pkg.tooldir + "/gamelib-id.txt", c.tool_id);
        EXPECT_EQ(game_code_ready(), c.ready);
    }
    // No link.json: ready, and no build.
    unlink((pkg.tooldir + "/link.json").c_str());
    EXPECT_TRUE(game_code_ready());
    g_launcher.status_text = "same";
    EXPECT_FALSE(start_gamebuild(true));
    EXPECT_EQ(g_launcher.status_text, "same");

    // The builder folder from the environment, unless it is empty.
    launcher_env_set(g_launcher.start_env, "TAVO_GAMEBUILD_DIR", "");
    EXPECT_EQ(gamebuild_dir(), root_path("build/gamebuild"));
    launcher_env_set(g_launcher.start_env, "TAVO_GAMEBUILD_DIR", "/opt/builder");
    EXPECT_EQ(gamebuild_dir(), "/opt/builder");

    // The last "exe" line of the marker counts; a missing runtime counts as current.
    mkdir(root_path("cache").c_str(), 0755);
    // A runtime of 4 bytes whose mtime is set to 4 s (its access time is left as it is), so "exe 4
    // 4" is the current marker line.
    write_file(root_path("build/tavo"), "1234");
    struct timespec times[2] = {{0, UTIME_OMIT}, {4, 0}};
    utimensat(AT_FDCWD, root_path("build/tavo").c_str(), times, 0);
    // The first line matches but the last "exe" line does not, so the cache is not done; below, a
    // line without "exe" is skipped.
    write_file(root_path("cache/precompile_done.txt"), "exe 4 4\nexe 1 2\n");
    EXPECT_FALSE(shader_cache_done());
    write_file(root_path("cache/precompile_done.txt"), "exe 1 2\nnote\nexe 4 4\n");
    EXPECT_TRUE(shader_cache_done());
    unlink(root_path("build/tavo").c_str());
    EXPECT_TRUE(shader_cache_done());
    unlink(root_path("cache/precompile_done.txt").c_str());
    EXPECT_FALSE(shader_cache_done());

    struct ProgressCase {
        const char *text;
        float progress;       // -1: unchanged
        const char *detail;
    } pre[] = {
        {"pipelines 5 10 10 5\n", 0.5f, "Final pass: whole pipelines 5 of 10 (you can press Skip: the game compiles them while playing)"},
        {"build 5 10 4 1\n", 0.5f * (0.15f + 0.85f * 0.25f), "Files 5 of 10 \xc2\xb7 shader programs ready 1 of 4"},
        {"seed 1 2 0 0\n", 0.075f, "Known variants (seed)\xe2\x80\xa6"},
        {"scan 1 0 3 3\n", -1, nullptr},
        {"scan 1 2 3", -1, nullptr},
    };
    for (const ProgressCase &c : pre) {
        SCOPED_TRACE(c.text);
        g_launcher.precompile_progress = -1;
        g_launcher.precompile_detail = "old";
        write_file(root_path("cache/precompile_progress.txt"), c.text);
        read_precompile_progress();
        EXPECT_FLOAT_EQ(g_launcher.precompile_progress, c.progress);
        EXPECT_EQ(g_launcher.precompile_detail, c.detail ? c.detail : "old");
    }
    ProgressCase build[] = {
        {"compile 50 100\n", 0.5f, "Compiling the game code: 50 of 100 files"},
        {"generate 1 4\n", 0.25f / 3.0f, "Reading the game code: 1 of 4"},
        {"link 1 1\n", 1.0f, "Linking the game code..."},
        {"compile 5\n", -1, nullptr},
        {"compile 5 0\n", -1, nullptr},
    };
    mkdir(root_path("gamebuild").c_str(), 0755);
    for (const ProgressCase &c : build) {
        SCOPED_TRACE(c.text);
        g_launcher.gamebuild_progress = -1;
        g_launcher.gamebuild_detail = "old";
        write_file(root_path("gamebuild/progress.txt"), c.text);
        read_gamebuild_progress();
        EXPECT_FLOAT_EQ(g_launcher.gamebuild_progress, c.progress);
        EXPECT_EQ(g_launcher.gamebuild_detail, c.detail ? c.detail : "old");
    }
}

} // namespace
