/* Packing the report. The archiver is bsdtar, which writes a real ZIP for a
 * .zip name (GNU tar would write a tar under that name), so no other tar is
 * taken in its place. */
#include "launcher/launcher_report.h"

#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "launcher/launcher_open.h"
#include "launcher/launcher_process.h"
#include "launcher/launcher_shell.h"

namespace {

const char *const kFixedFiles[] = {
    "build/last_game.log", "build/last_game.prev.log", "build/last_precompile.log", "build/launcher.log",
    "build/kestorn.log",   "build/kestorn.prev.log",   "tavo.ini",                  "tavo_env.ini",
};
// The frame is blocked while bsdtar runs: look often, it costs nothing.
constexpr int kPollMs = 2;

bool is_file(const std::string &relative)
{
    struct stat st;
    return stat(root_path(relative.c_str()).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool ends_with(const std::string &s, const char *tail)
{
    size_t n = strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// Names of regular files in a folder of the root that start with prefix and
// end with suffix.
std::vector<std::string> files_like(const char *folder, const char *prefix, const char *suffix)
{
    std::vector<std::string> names;
    DIR *dir = opendir(root_path(folder).c_str());
    if (!dir) return names;
    const size_t plen = strlen(prefix);
    while (const dirent *e = readdir(dir)) {
        std::string name = e->d_name;
        if (name.size() < plen + strlen(suffix) || name.compare(0, plen, prefix) != 0 || !ends_with(name, suffix))
            continue;
        if (is_file(std::string(folder) + "/" + name)) names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

bool listed(const std::vector<std::string> &list, const std::string &path)
{
    for (const std::string &p : list)
        if (p == path) return true;
    return false;
}

bool zip_file(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return false;
    unsigned char sig[4] = {};
    size_t n = fread(sig, 1, sizeof sig, f);
    fclose(f);
    return n == sizeof sig && sig[0] == 'P' && sig[1] == 'K' && sig[2] == 3 && sig[3] == 4;
}

void sleep_ms(int ms)
{
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// Waits for the archiver; false when it outlived the wait or did not end
// with 0 (it is stopped then, with its whole group).
bool archiver_succeeded(launcher_child &tar, int wait_ms)
{
    int code = 1;
    for (int waited = 0;; waited += kPollMs) {
        if (launcher_child_poll(tar, &code)) return code == 0;
        if (waited >= wait_ms) break;
        sleep_ms(kPollMs);
    }
    launcher_log("report: bsdtar still running after %d ms: stopped", wait_ms);
    launcher_child_stop(tar, 1000);
    return false;
}

enum pack_result { PACK_OK, PACK_NOT_STARTED, PACK_FAILED };

// The name bsdtar writes to: beside the archive, unique to this process and
// attempt, and still ending in ".zip" (bsdtar takes the format from it).
std::string packing_name(const std::string &name)
{
    static unsigned attempt = 0;
    return name.substr(0, name.size() - 4) + "." + std::to_string((unsigned long)getpid()) + "." +
           std::to_string(++attempt) + ".tmp.zip";
}

// Runs bsdtar; PACK_OK when it left a ZIP archive at name. It packs under
// another name, moved to name only on success: a report that fails in the
// same second as an earlier one leaves that one (already announced) whole.
pack_result pack(const std::string &tar_path, const std::string &name, const std::vector<std::string> &files, int wait_ms)
{
    const std::string packing = packing_name(name);
    launcher_spawn_request req;
    req.argv = {tar_path, "-a", "-c", "-f", packing};
    req.argv.insert(req.argv.end(), files.begin(), files.end());
    req.env = g_launcher.start_env;
    req.cwd = g_launcher.package_root;
    req.kind = SPAWN_WAITED;
    int error = 0;
    launcher_child tar = launcher_spawn(req, &error);
    if (!tar) {
        launcher_log("ERROR: %s: %s", "starting bsdtar failed", strerror(error));
        return PACK_NOT_STARTED;
    }
    const std::string partial = root_path(packing.c_str()), archive = root_path(name.c_str());
    if (archiver_succeeded(tar, wait_ms) && zip_file(partial) && rename(partial.c_str(), archive.c_str()) == 0)
        return PACK_OK;
    // A failed or stopped archiver leaves a partial file.
    unlink(partial.c_str());
    return PACK_FAILED;
}

} // namespace

std::vector<std::string> report_files(void)
{
    std::vector<std::string> list;
    for (const char *f : kFixedFiles)
        if (is_file(f)) list.push_back(f);
    for (const std::string &name : files_like("build", "", ".log")) {
        std::string path = "build/" + name;
        if (!listed(list, path)) list.push_back(path);
    }
    std::vector<std::string> crashes = files_like("crash", "crash_", ".txt");
    if (!crashes.empty()) {
        const std::string &newest = crashes.back();
        list.push_back("crash/" + newest);
        std::string dump = "crash/" + newest.substr(0, newest.size() - 4) + ".dmp";
        if (is_file(dump)) list.push_back(dump);
    }
    return list;
}

std::string report_archive_name(time_t when)
{
    struct tm local;
    localtime_r(&when, &local);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
    return std::string("reports/tavo_report_") + stamp + ".zip";
}

void create_report(void) { create_report_at(time(nullptr), REPORT_WAIT_MS); }

void create_report_at(time_t when, int wait_ms)
{
    LauncherState &st = g_launcher;
    std::vector<std::string> files = report_files();
    if (files.empty()) {
        st.status_text = tr("No hay nada que reportar todav\xc3\xad" "a (ni logs ni tavo.ini)");
        return;
    }
    const std::string tar_path = launcher_find_program("bsdtar");
    mkdir(root_path("reports").c_str(), 0755);
    const std::string name = report_archive_name(when);
    pack_result r = tar_path.empty() ? PACK_NOT_STARTED : pack(tar_path, name, files, wait_ms);
    if (r != PACK_OK) {
        st.status_text = tr(r == PACK_NOT_STARTED ? "No se pudo crear el reporte (falta bsdtar)"
                                                  : "No se pudo crear el reporte");
        return;
    }
    st.status_text = std::string(tr("Reporte creado: ")) + name + tr(" (adj\xc3\xbantalo al reportar el problema)");
    launcher_log("report: %s (%zu files)", name.c_str(), files.size());
    launcher_open_folder(root_path("reports"));
}
