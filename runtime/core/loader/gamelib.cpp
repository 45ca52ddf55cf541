#include "runtime/core/loader/gamelib.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "runtime/core/paths.h"
#include "shared/gamelib_id.h"
#include "tavo_build_config.h"

namespace {

struct candidate {
    std::string path;
    bool from_env; /* TOLVENAR_GAME_LIB: tried without its identity file */
};

std::mutex g_lock; /* the search and the message */
bool g_searched;
/* Read without the lock: the library's own start-up code may ask for it
 * while the search holds the lock. */
std::atomic<const GameLibTables *> g_tables{nullptr};
char g_message[GAMELIB_MESSAGE_MAX + 1];

const char *env_text(const char *name)
{
    const char *v = std::getenv(name);
    return v && *v ? v : nullptr;
}

__attribute__((format(printf, 1, 2))) void set_message(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(g_message, sizeof g_message, fmt, ap);
    va_end(ap);
}

std::vector<candidate> candidates(const char *dump_dir)
{
    std::vector<candidate> out;
    /* A path that would not fit is left out rather than cut short; a folder
     * that is empty would put the candidate at the file system's root. */
    auto add = [&out](std::string path, bool from_env) {
        if (!path.empty() && path.size() <= GAMELIB_PATH_MAX) out.push_back({std::move(path), from_env});
    };
    if (const char *lib = env_text("TOLVENAR_GAME_LIB")) add(lib, true);
    char beside[GAMELIB_PATH_MAX + 1];
    if (rt_resource(RT_GAME_LIBRARY_NAME, nullptr, beside, sizeof beside)) add(beside, false);
    if (dump_dir && *dump_dir) add(std::string(dump_dir) + "/" RT_GAME_LIBRARY_NAME, false);
    if (const char *root = env_text("TOLVENAR_DATA_ROOT")) add(std::string(root) + "/gamebuild/" RT_GAME_LIBRARY_NAME, false);
    add("gamebuild/" RT_GAME_LIBRARY_NAME, false);
    return out;
}

bool opens(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    return true;
}

bool identity_matches(const std::string &path)
{
    return gamelib_id_file_matches((path + ".id").c_str(), TAVO_BUILD_ID);
}

/* One candidate that opens: true when accepted; otherwise the stored
 * message says why not. */
bool try_candidate(const candidate &c)
{
    if (!c.from_env && !identity_matches(c.path)) {
        set_message("%s was built for another version", c.path.c_str());
        return false;
    }
    /* A name without a slash would be looked up in the library search path
     * instead of the working folder. */
    const std::string open_path = c.path.find('/') == std::string::npos ? "./" + c.path : c.path;
    void *lib = dlopen(open_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        /* The loader's reason names the file first; it is named already. */
        const char *why = dlerror();
        if (!why) why = "unknown error";
        const size_t n = open_path.size();
        if (std::strncmp(why, open_path.c_str(), n) == 0 && std::strncmp(why + n, ": ", 2) == 0) why += n + 2;
        set_message("can't load %s (%s)", c.path.c_str(), why);
        return false;
    }
    /* A refused library stays loaded: its code may already have run. */
    auto tables = (gamelib_tables_export)dlsym(lib, GAMELIB_EXPORT);
    if (!tables) {
        set_message("%s: not game code", c.path.c_str());
        return false;
    }
    const GameLibTables *rec = tables();
    switch (gamelib_check_record(rec, TAVO_BUILD_ID)) {
    case GAMELIB_RECORD_OK:
        break;
    case GAMELIB_RECORD_OTHER_VERSION:
        set_message("%s was built for another version", c.path.c_str());
        return false;
    case GAMELIB_RECORD_NOT_GAME_CODE:
        set_message("%s: not game code", c.path.c_str());
        return false;
    }
    std::fprintf(stderr, "[gamelib] %s (%llu + %llu functions)\n", c.path.c_str(), (unsigned long long)*rec->count1,
                 (unsigned long long)*rec->count2);
    g_tables.store(rec, std::memory_order_release);
    g_message[0] = 0;
    return true;
}

void search(const char *dump_dir)
{
    const char *root = env_text("TOLVENAR_DATA_ROOT");
    set_message("the game code hasn't been built in %s/gamebuild/%s: start the launcher once so it prepares it from "
                "your game files",
                root ? root : ".", RT_GAME_LIBRARY_NAME);
    for (const candidate &c : candidates(dump_dir)) {
        if (!opens(c.path)) continue;
        if (try_candidate(c)) return;
    }
}

bool table_ok(const uint64_t *addr, const hle_fn *fn, const uint64_t *count)
{
    if (!count) return false;
    const uint64_t n = *count;
    if (n == 0) return true;
    if (!addr || !fn) return false;
    for (uint64_t i = 1; i < n; i++)
        if (addr[i] <= addr[i - 1]) return false;
    return true;
}

}  // namespace

extern "C" {

gamelib_record_verdict gamelib_check_record(const GameLibTables *rec, const char *build_id)
{
    if (!rec || rec->version != GAMELIB_VERSION || !rec->build_id || !build_id ||
        std::strncmp(rec->build_id, build_id, std::strlen(build_id) + 1) != 0)
        return GAMELIB_RECORD_OTHER_VERSION;
    if (!table_ok(rec->addr1, rec->fn1, rec->count1) || !table_ok(rec->addr2, rec->fn2, rec->count2))
        return GAMELIB_RECORD_NOT_GAME_CODE;
    return GAMELIB_RECORD_OK;
}

bool gamelib_load(const char *dump_dir, char *err, size_t err_size)
{
    std::lock_guard<std::mutex> lock(g_lock);
    if (!g_searched) {
        g_searched = true;
        search(dump_dir);
    }
    const bool ok = g_tables.load(std::memory_order_acquire) != nullptr;
    if (err && err_size) std::snprintf(err, err_size, "%s", ok ? "" : g_message);
    return ok;
}

bool gamelib_present(const char *dump_dir)
{
    if (gamelib_tables()) return true;
    std::lock_guard<std::mutex> lock(g_lock);
    for (const candidate &c : candidates(dump_dir))
        if (opens(c.path) && identity_matches(c.path)) return true;
    return false;
}

const GameLibTables *gamelib_tables(void) { return g_tables.load(std::memory_order_acquire); }

}  // extern "C"
