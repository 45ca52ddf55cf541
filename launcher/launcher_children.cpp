/*
 * Starts the runtime's shader precompile, the game itself and the game-code builder as child
 * processes, and reads the progress files that the first and third write. All state goes through
 * g_launcher: a precompile and a build each keep their child handle, which blocks a second start
 * while it is set. start_gamebuild also refuses while a precompile runs. The readiness checks
 * decide whether anything needs starting; game_code_ready follows the runtime's own id comparison.
 * The game runs detached and is never watched.
 */
#include "launcher/launcher_children.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "launcher/launcher_shell.h"
#include "shared/gamelib_id.h"

namespace {

bool path_exists(const std::string &path)
{
    // lstat does not follow links, so a dangling symlink still counts as present.
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The translated text ends with "(error ", and the number and closing parenthesis are appended
// after translation.
std::string with_error(const char *spanish, int error) { return std::string(tr(spanish)) + std::to_string(error) + ")"; }

std::string runtime_path() { return root_path(LAUNCHER_RUNTIME); }

} // namespace

// Starts from the start-up environment, then applies valid settings rows in order, so a later row
// with the same name wins. PATH is then rebuilt, which replaces any PATH row. For example,
// "/usr/bin" becomes the build directory, a colon and "/usr/bin"; with no PATH the value ends in a
// colon.
std::vector<std::string> runtime_child_env(void)
{
    LauncherState &st = g_launcher;
    std::vector<std::string> env = st.start_env;
    const launcher_settings &s = st.settings;
    for (int i = 0; i < s.env_count && i < LAUNCHER_ENV_MAX; i++) {
        const env_entry &e = s.env_entries[i];
        if (env_name_valid(e.name)) launcher_env_set(env, e.name, e.value);
    }
    // PATH comes from the start-up environment, so it never grows per start.
    const char *path = launcher_env_get(st.start_env, "PATH");
    launcher_env_set(env, "PATH", root_path("build") + ":" + (path ? path : ""));
    return env;
}

const char *runtime_env_get(const char *name)
{
    const launcher_settings &s = g_launcher.settings;
    // Later rows replace earlier ones in the runtime's environment.
    for (int i = std::min(s.env_count, LAUNCHER_ENV_MAX) - 1; i >= 0; i--) {
        const env_entry &e = s.env_entries[i];
        if (!strcmp(e.name, name) && env_name_valid(e.name)) return e.value;
    }
    return launcher_env_get(g_launcher.start_env, name);
}

std::string gamebuild_dir(void)
{
    const char *dir = launcher_env_get(g_launcher.start_env, "TAVO_GAMEBUILD_DIR");
    // An empty value counts as unset and falls back to build/gamebuild.
    return dir && *dir ? std::string(dir) : root_path("build/gamebuild");
}

bool gamebuild_tool_present(void) { return path_exists(gamebuild_dir() + "/link.json"); }

// Reads at most 127 characters and strips trailing newline, carriage return and space characters.
// A missing or empty file gives "".
std::string read_first_line(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "r");
    if (!f) return "";
    char buf[128] = {};
    if (!fgets(buf, sizeof buf, f)) buf[0] = 0;
    fclose(f);
    std::string line(buf);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

bool game_code_ready(void)
{
    // Without the builder there is nothing to build, so the code is taken as ready; an empty
    // expected id counts as not ready.
    if (!gamebuild_tool_present()) return true;
    std::string want = read_first_line(gamebuild_dir() + "/gamelib-id.txt");
    if (want.empty()) return false;
    // The runtime's own rule, so that the launcher never calls ready a
    // library the runtime would refuse.
    return gamelib_id_file_matches(root_path(LAUNCHER_GAMELIB_ID).c_str(), want.c_str());
}

// The last line that matches the scan format wins. With no such line, size stays -1 and never
// matches, so the answer is false. If the runtime cannot be stat'ed, the cache counts as done.
bool shader_cache_done(void)
{
    FILE *f = fopen(root_path(PRECOMPILE_DONE).c_str(), "r");
    if (!f) return false;
    long long size = -1, time = -1;
    char line[256];
    while (fgets(line, sizeof line, f)) {
        long long a, b;
        if (sscanf(line, PRECOMPILE_DONE_EXE_SCAN, &a, &b) == 2) {
            size = a;
            time = b;
        }
    }
    fclose(f);
    struct stat st;
    if (stat(runtime_path().c_str(), &st) != 0) return true;
    return size == (long long)st.st_size && time == (long long)st.st_mtime;
}

void read_precompile_progress(void)
{
    FILE *f = fopen(root_path(PRECOMPILE_PROGRESS).c_str(), "r");
    if (!f) return;
    char phase[16] = {};
    unsigned long long c1, c2, c3, c4;
    int n = fscanf(f, PRECOMPILE_PROGRESS_SCAN, phase, &c1, &c2, &c3, &c4);
    fclose(f);
    // A partial or zero-total file leaves the previous progress and detail untouched.
    if (n != 5 || c2 == 0) return;
    float fr = (float)c1 / (float)c2;
    float g = c3 ? (float)c4 / (float)c3 : 0.0f;
    char detail[160];
    LauncherState &st = g_launcher;
    if (!strcmp(phase, PRECOMPILE_PHASE_PIPELINES)) {
        st.precompile_progress = fr;
        snprintf(detail, sizeof detail,
                 tr("Paso final: pipelines completos %llu de %llu (puedes pulsar Omitir: el juego los compila al jugar)"),
                 c1, c2);
    } else if (!strcmp(phase, PRECOMPILE_PHASE_SEED)) {
        // The file count weighs 15 % and the shader fraction, scaled by it, the other 85 %. For
        // example, fr 0.5 and g 0.4 give 0.075 + 0.17 = 0.245.
        st.precompile_progress = 0.15f * fr + 0.85f * fr * g;
        snprintf(detail, sizeof detail, "%s", tr("Variantes conocidas (semilla)\xe2\x80\xa6"));
    } else {
        st.precompile_progress = 0.15f * fr + 0.85f * fr * g;
        snprintf(detail, sizeof detail,
                 tr("Archivos %llu de %llu \xc2\xb7 programas de shaders listos %llu de %llu"), c1, c2, c4, c3);
    }
    st.precompile_detail = detail;
}

void read_gamebuild_progress(void)
{
    FILE *f = fopen(root_path("gamebuild/progress.txt").c_str(), "r");
    if (!f) return;
    char phase[24] = {};
    unsigned long long n, t;
    int got = fscanf(f, "%23s %llu %llu", phase, &n, &t);
    fclose(f);
    if (got != 3 || t == 0) return;
    // Each phase fills one third; any phase name other than generate or compile counts as the link
    // phase.
    int p = !strcmp(phase, "generate") ? 0 : !strcmp(phase, "compile") ? 1 : 2;
    LauncherState &st = g_launcher;
    // For example, compile with 30 of 120 gives (0.25 + 1) / 3, about 0.42.
    st.gamebuild_progress = ((float)n / (float)t + (float)p) / 3.0f;
    char detail[160];
    if (p == 0) snprintf(detail, sizeof detail, pick("Reading the game code: %llu of %llu", "Leyendo el c\xc3\xb3" "digo del juego: %llu de %llu"), n, t);
    else if (p == 1) snprintf(detail, sizeof detail, pick("Compiling the game code: %llu of %llu files", "Compilando el c\xc3\xb3" "digo del juego: %llu de %llu archivos"), n, t);
    else snprintf(detail, sizeof detail, "%s", pick("Linking the game code...", "Enlazando el c\xc3\xb3" "digo del juego..."));
    st.gamebuild_detail = detail;
}

void start_precompile(bool then_play)
{
    LauncherState &st = g_launcher;
    if (st.precompile_process) return;
    mkdir(root_path("cache").c_str(), 0755);
    // Removing the old progress file keeps a previous run's numbers from being shown before the
    // child writes new ones.
    unlink(root_path(PRECOMPILE_PROGRESS).c_str());
    launcher_spawn_request req;
    req.argv = {runtime_path(), "--precompile", "targets"};
    req.env = runtime_child_env();
    req.log_path = root_path(PRECOMPILE_LOG);
    req.cwd = st.package_root;
    req.kind = SPAWN_PREPARE;
    int error = 0;
    launcher_child child = launcher_spawn(req, &error);
    // On failure only the status text changes, so no child handle is kept and a later start is
    // still allowed.
    if (!child) {
        st.status_text = with_error("No se pudo iniciar la precompilaci\xc3\xb3n (error ", error);
        launcher_log("ERROR: %s: %s", "precompile start failed", strerror(error));
        return;
    }
    st.precompile_process = child;
    st.precompile_then_play = then_play;
    st.precompile_progress = 0.0f;
    st.precompile_detail = tr("Buscando shaders en los archivos del juego...");
    st.status_text = then_play ? tr("Preparando shaders antes de la primera partida (solo esta vez)")
                               : tr("Precompilando shaders");
    launcher_log("precompile started (pid %d)", (int)child.pid);
}

void launch_game(void)
{
    LauncherState &st = g_launcher;
    // Nothing is started when the settings cannot be saved.
    if (!save_settings()) {
        st.status_text = tr("No se pudieron guardar los ajustes");
        return;
    }
    // Keeps one previous log; the rename may fail, for example on a first run, which is ignored.
    rename(root_path("build/last_game.log").c_str(), root_path("build/last_game.prev.log").c_str());
    launcher_spawn_request req;
    req.argv = {runtime_path(), "targets"};
    req.env = runtime_child_env();
    req.log_path = root_path("build/last_game.log");
    req.cwd = st.package_root;
    req.kind = SPAWN_DETACHED;
    int error = 0;
    launcher_child child = launcher_spawn(req, &error);
    if (!child) {
        st.status_text = with_error("No se pudo iniciar build/tavo (error ", error);
        launcher_log("ERROR: %s: %s", "game start failed", strerror(error));
        return;
    }
    // The game is not watched: it runs on after the launcher ends.
    st.status_text = tr("Juego iniciado. Registro: build/last_game.log");
    st.game_launched = true;
    launcher_log("game started (pid %d)", (int)child.pid);
}

bool start_gamebuild(bool then_play)
{
    LauncherState &st = g_launcher;
    // Returns false without a message when something is running, the builder is absent or the code
    // is already ready. Only a missing program sets a status text.
    if (st.precompile_process || st.gamebuild_process || !gamebuild_tool_present() || game_code_ready()) return false;
    std::string tooldir = gamebuild_dir();
    std::string program = tooldir + "/" LAUNCHER_BUILDER;
    if (!path_exists(program)) {
        st.status_text = tr("El paquete est\xc3\xa1 incompleto: falta build/gamebuild/pellum-gamebuild.");
        return false;
    }
    mkdir(root_path("gamebuild").c_str(), 0755);
    mkdir(root_path("build").c_str(), 0755);
    unlink(root_path("gamebuild/progress.txt").c_str());
    launcher_spawn_request req;
    req.argv = {program, "--root", root_path("targets"), "--out", root_path("gamebuild"), "--resources", tooldir};
    // The builder gets the plain start-up environment, without the settings rows or the PATH
    // prefix of runtime_child_env.
    req.env = st.start_env;
    req.log_path = root_path("build/last_gamebuild.log");
    req.cwd = st.package_root;
    req.kind = SPAWN_BUILDER;
    int error = 0;
    launcher_child child = launcher_spawn(req, &error);
    if (!child) {
        st.status_text = with_error("No se pudo preparar el c\xc3\xb3" "digo del juego (error ", error);
        launcher_log("ERROR: %s: %s", "game code build start failed", strerror(error));
        return false;
    }
    st.gamebuild_process = child;
    st.gamebuild_then_play = then_play;
    st.gamebuild_progress = 0.0f;
    st.gamebuild_detail = tr("Leyendo los archivos del juego...");
    st.status_text = tr("Preparando el c\xc3\xb3" "digo del juego desde tus archivos (solo una vez, unos minutos)");
    launcher_log("game code build started (pid %d)", (int)child.pid);
    return true;
}
