// The report archive with the real bsdtar: which files go in, the archive
// read back by Python's zipfile, the folder opener, and the archivers that
// are missing, fail or hang (stand-ins the test writes).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "launcher/launcher_report.h"
#include "tests/launcher/launcher_test_util.h"

using tavo_test::read_file;
using tavo_test::write_file;

namespace {

// Interpreter that zip_entries runs to read archives back; the archive checks need it at this
// absolute path.
const char kPython[] = "/usr/bin/python3";

struct ReportRoot : LauncherRoot {
    tavo_test::TempDir bin;  // the launcher's start-up PATH
    std::string record = bin.file("opened.txt");

    ReportRoot()
    {
        launcher_env_set(g_launcher.start_env, "PATH", bin.path);
        launcher_env_set(g_launcher.start_env, "OPEN_RECORD", record);
        script("xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$OPEN_RECORD\"\n");
        // Both folders exist from the start, so the cases only write files into them; a case that
        // needs save makes it itself.
        mkdir(file("build").c_str(), 0755);
        mkdir(file("crash").c_str(), 0755);
    }
    void script(const std::string &name, const std::string &text)
    {
        write_file(bin.file(name), text);
        chmod(bin.file(name).c_str(), 0755);
    }
    void link_program(const char *name, const char *target) { symlink(target, bin.file(name).c_str()); }
    // Writes files (relative path -> bytes) under the root.
    void files(const std::map<std::string, std::string> &f)
    {
        for (const auto &[path, bytes] : f) write_file(file(path), bytes);
    }
    std::vector<std::string> archives() const
    {
        std::vector<std::string> out;
        // Each line of ls -1 output is one name in the reports folder; when that folder is missing
        // or empty, ls prints nothing to standard output and the list stays empty.
        std::string listing = tavo_test::run({"/bin/ls", "-1", file("reports")}).out;
        for (size_t at = 0; at < listing.size();) {
            size_t end = listing.find('\n', at);
            out.push_back(listing.substr(at, end - at));
            at = end + 1;
        }
        return out;
    }
    // The folder opener's calls, waited for a while (it is never waited for by the launcher).
    std::string opened(bool expect_call) const
    {
        // Polls every 10 ms, at most 1000 times (about 10 seconds), until the record appears; with
        // expect_call false it reads at once, so an empty result means no call had been recorded
        // by then.
        for (int i = 0; expect_call && i < 1000 && !tavo_test::file_exists(record); i++) {
            struct timespec ts = {0, 10 * 1000 * 1000};
            nanosleep(&ts, nullptr);
        }
        return read_file(record);
    }
};

// Entry name -> bytes, as Python's zipfile reads the archive.
std::map<std::string, std::string> zip_entries(const std::string &archive)
{
    // testzip checks each member's stored CRC; names and bytes are printed in hex, so names with
    // blanks or quotes and data with NUL or 0xff bytes fit on one space-separated line.
    const char *code = "import sys, zipfile\n"
                       "z = zipfile.ZipFile(sys.argv[1])\n"
                       "assert z.testzip() is None\n"
                       "for i in z.infolist():\n"
                       "    print(i.filename.encode().hex(), z.read(i).hex())\n";
    tavo_test::RunResult r = tavo_test::run({kPython, "-c", code, archive});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::map<std::string, std::string> out;
    auto unhex = [](const std::string &h) {
        std::string s;
        for (size_t i = 0; i + 1 < h.size(); i += 2) s.push_back((char)std::stoi(h.substr(i, 2), nullptr, 16));
        return s;
    };
    // Each output line is name-hex, a space, then data-hex; the first space splits the two halves,
    // which hold no blanks, and unhex turns each pair of digits back into one byte.
    for (size_t at = 0; at < r.out.size();) {
        size_t end = r.out.find('\n', at), blank = r.out.find(' ', at);
        out[unhex(r.out.substr(at, blank - at))] = unhex(r.out.substr(blank + 1, end - blank - 1));
        at = end + 1;
    }
    return out;
}

TEST(LauncherReport, FilesInTheirOrder)
{
    const struct {
        const char *what;
        std::vector<std::string> present;
        std::vector<std::string> listed;
    } cases[] = {
        {"nothing", {}, {}},
        {"only tavo.ini", {"tavo.ini"}, {"tavo.ini"}},
        {"fixed candidates first, then other logs once",
         {"build/zz.log", "build/last_game.log", "tavo_env.ini", "build/kestorn.log", "build/a b.log",
          "build/notes.txt", "save/slot.sav"},
         {"build/last_game.log", "build/kestorn.log", "tavo_env.ini", "build/a b.log", "build/zz.log"}},
        {"the newest crash report with its dump",
         {"crash/crash_20250101_000000.txt", "crash/crash_20250101_000000.dmp", "crash/crash_20241231_235959.txt",
          "crash/crash_20241231_235959.dmp", "crash/other.txt"},
         {"crash/crash_20250101_000000.txt", "crash/crash_20250101_000000.dmp"}},
        {"a crash report without a dump goes alone",
         {"crash/crash_20250101_000000.txt", "crash/crash_20241231_235959.dmp", "crash/crash_20241231_235959.txt"},
         {"crash/crash_20250101_000000.txt"}},
    };
    for (const auto &c : cases) {
        ReportRoot r;
        // save is made so that save/slot.sav can be written; that file must stay out of the list.
        mkdir(r.file("save").c_str(), 0755);
        for (const std::string &p : c.present) write_file(r.file(p), p);
        EXPECT_EQ(report_files(), c.listed) << c.what;
    }
}

TEST(LauncherReport, ArchiveNameFromLocalTime)
{
    // 1718000000 is 2024-06-10 06:13:20 UTC; Madrid is UTC+2 in June, hence 08:13:20 in the name.
    setenv("TZ", "Europe/Madrid", 1);
    tzset();
    EXPECT_EQ(report_archive_name(1718000000), "reports/tavo_report_20240610_081320.zip");
    // TZ is cleared and tzset called again so later tests use the default zone.
    unsetenv("TZ");
    tzset();
}

TEST(LauncherReport, BsdtarPacksExactlyTheFilesAndTheFolderOpensOnce)
{
    ReportRoot r;
    r.link_program("bsdtar", "/usr/bin/bsdtar");
    // Bytes with an embedded NUL (the length 9 keeps it), a 70000-byte dump and a name with quotes
    // and blanks must come back unchanged; the older crash report and save.dat must stay out.
    const std::map<std::string, std::string> files = {
        {"tavo.ini", "volume = 50\n"},
        {"build/last_game.log", "[mods] a: off (tavo.ini)\n"},
        {"build/kestorn.log", std::string("binary\0\xff\x01", 9)},
        {"build/with \"quotes\" and blanks.log", "odd name\n"},
        {"crash/crash_20250101_000000.txt", "crash text\n"},
        {"crash/crash_20250101_000000.dmp", std::string(70000, '\x7f')},
        {"crash/crash_20240101_000000.txt", "older\n"},
    };
    r.files(files);
    write_file(r.file("save.dat"), "never packed");
    create_report();
    std::vector<std::string> made = r.archives();
    ASSERT_EQ(made.size(), 1u) << g_launcher.status_text;
    EXPECT_EQ(g_launcher.status_text, "Report created: reports/" + made[0] + " (attach it to the bug report)");
    std::map<std::string, std::string> want = files;
    want.erase("crash/crash_20240101_000000.txt");
    EXPECT_EQ(zip_entries(r.file("reports/" + made[0])), want);
    EXPECT_EQ(r.opened(true), r.file("reports") + "\n");
}

TEST(LauncherReport, NoArchiveWithoutBsdtarOrWithNothingToPack)
{
    {
        ReportRoot r;
        // With no bsdtar and nothing to pack, the nothing-to-report message is the one shown, so
        // the empty check comes before the archiver check.
        create_report();
        EXPECT_EQ(g_launcher.status_text, "Nothing to report yet (no logs or tavo.ini)");
    }
    ReportRoot r;
    r.link_program("tar", "/usr/bin/tar");  // GNU tar would write a tar under the .zip name
    r.files({{"tavo.ini", "x\n"}});
    create_report();
    EXPECT_EQ(g_launcher.status_text, "Could not create the report (bsdtar is missing)");
    g_launcher.settings.launcher_lang = 0;
    create_report();
    EXPECT_EQ(g_launcher.status_text, "No se pudo crear el reporte (falta bsdtar)");
    EXPECT_TRUE(r.archives().empty());
    EXPECT_EQ(r.opened(false), "");
}

// Archivers that fail or outlive the wait leave no file that looks like a report.
TEST(LauncherReport, FailedOrStoppedArchiverLeavesNothing)
{
    // In the third case exec keeps the pid the script wrote for the sleeping process, and its 300
    // ms wait ends long before the 60 s sleep.
    const struct {
        const char *what;
        const char *script;  // $4 is the archive name
        int wait_ms;
    } cases[] = {
        {"exit 1 after a partial write", "#!/bin/sh\nprintf 'PK\\003\\004half' > \"$4\"\nexit 1\n", REPORT_WAIT_MS},
        {"exit 0 without a ZIP", "#!/bin/sh\nprintf 'ustar' > \"$4\"\nexit 0\n", REPORT_WAIT_MS},
        {"still writing after the wait",
         "#!/bin/sh\necho $$ > \"$OPEN_RECORD.pid\"\nprintf 'PK\\003\\004' > \"$4\"\nexec sleep 60\n", 300},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ReportRoot r;
        r.script("bsdtar", c.script);
        r.files({{"tavo.ini", "x\n"}});
        create_report_at(time(nullptr), c.wait_ms);
        EXPECT_EQ(g_launcher.status_text, "Could not create the report");
        EXPECT_TRUE(r.archives().empty());
        EXPECT_EQ(r.opened(false), "");
        // Only the third case writes the pid file; kill with signal 0 only probes, so a nonzero
        // result means that process can no longer be signalled.
        std::string pid = read_file(r.record + ".pid");
        if (!pid.empty()) {
            EXPECT_NE(kill(std::stoi(pid), 0), 0) << "the archiver was stopped";
        }
    }
}

// The second of two reports in one second fails: the first report's archive,
// already announced, stays whole.
TEST(LauncherReport, AFailedReportKeepsTheEarlierOneOfTheSameSecond)
{
    // Both runs use the same second and so the same archive name; the failing second run must
    // leave the first archive's bytes and entries as they were.
    ReportRoot r;
    r.link_program("bsdtar", "/usr/bin/bsdtar");
    r.files({{"tavo.ini", "volume = 50\n"}});
    const time_t second = time(nullptr);
    create_report_at(second, REPORT_WAIT_MS);
    const std::vector<std::string> first = r.archives();
    ASSERT_EQ(first.size(), 1u) << g_launcher.status_text;
    const std::string bytes = read_file(r.file("reports/" + first[0]));

    unlink(r.bin.file("bsdtar").c_str());
    r.script("bsdtar", "#!/bin/sh\nprintf 'PK\\003\\004half' > \"$4\"\nexit 1\n");
    create_report_at(second, REPORT_WAIT_MS);
    EXPECT_EQ(g_launcher.status_text, "Could not create the report");
    EXPECT_EQ(r.archives(), first);
    EXPECT_EQ(read_file(r.file("reports/" + first[0])), bytes);
    EXPECT_EQ(zip_entries(r.file("reports/" + first[0])), (std::map<std::string, std::string>{{"tavo.ini", "volume = 50\n"}}));
}

} // namespace
