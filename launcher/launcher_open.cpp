/* Starting desktop programs. The opener is detached so that the file manager
 * it may become outlives the launcher; ended openers are reaped at the next
 * open, never waited for. */
#include "launcher/launcher_open.h"

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "launcher/launcher_process.h"
#include "launcher/launcher_shell.h"

namespace {

// Detached openers started by launcher_open_folder that have not yet been seen to end. Each open
// reaps the ended ones, so the list holds only openers that were still running at the last open,
// plus the newest.
std::vector<launcher_child> g_openers;

bool executable_file(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Keeps only the children whose poll reports them still running and swaps that list in. The exit
// code is read but not used.
void reap_openers()
{
    std::vector<launcher_child> running;
    for (launcher_child &c : g_openers) {
        int code = 0;
        if (!launcher_child_poll(c, &code)) running.push_back(c);
    }
    g_openers.swap(running);
}

} // namespace

// Gives "" when PATH is unset, the name is null or empty, or the name holds a '/'. Otherwise it
// walks the ':'-separated entries in order and returns the first regular, executable match. With
// PATH "/usr/bin::/bin" it tries /usr/bin/xdg-open, then ./xdg-open, then /bin/xdg-open.
std::string launcher_find_program(const char *name)
{
    const char *path = launcher_env_get(g_launcher.start_env, "PATH");
    if (!path || !name || !*name || strchr(name, '/')) return "";
    for (const char *p = path;; p++) {
        const char *end = strchr(p, ':');
        std::string dir(p, end ? (size_t)(end - p) : strlen(p));
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (executable_file(candidate)) return candidate;
        if (!end) return "";
        // Moving p to the colon lets the loop's p++ step past it to the start of the next entry.
        p = end;
    }
}

// Ended openers are reaped before the new one is started. The opener is looked up on the start-up
// PATH, run in the start-up environment with the package root as its working folder, and kept in
// g_openers only when the spawn succeeds.
bool launcher_open_folder(const std::string &folder)
{
    reap_openers();
    launcher_spawn_request req;
    std::string opener = launcher_find_program("xdg-open");
    if (opener.empty()) {
        launcher_log("ERROR: %s: %s", "opening a folder failed", "xdg-open is not on PATH");
        return false;
    }
    req.argv = {opener, folder};
    req.env = g_launcher.start_env;
    req.cwd = g_launcher.package_root;
    req.kind = SPAWN_DETACHED;
    int error = 0;
    launcher_child child = launcher_spawn(req, &error);
    if (!child) {
        launcher_log("ERROR: %s: %s", "opening a folder failed", strerror(error));
        return false;
    }
    g_openers.push_back(child);
    return true;
}
