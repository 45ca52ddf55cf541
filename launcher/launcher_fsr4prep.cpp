/*
 * Prepares FSR 4 Lite's model files by running an outside tool as a child process, and shows how
 * far it has got without ever waiting for it. fsr4_prep_block is drawn each frame: it polls the
 * child, then shows a ready line once a searched folder holds the models, a progress bar while the
 * tool runs, or an explanation with a start button. start_fsr4_prep removes the old progress file
 * and spawns the tool, which writes into <root>/fsr4 and logs to build/last_fsr4prep.log. It keeps
 * the handle in g_launcher.fsr4_prep_process, which both the start function and the button check,
 * so one run goes at a time. fsr4_prep_poll_at reads fsr4-progress.txt at most once per
 * FSR4_PREP_POLL_MS and turns the tool's exit code into status_text.
 */
#include "launcher/launcher_fsr4prep.h"

#include <SDL3/SDL.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <imgui.h>

#include "launcher/launcher_children.h"
#include "launcher/launcher_pages_internal.h"
#include "launcher/launcher_process.h"
#include "launcher/launcher_shell.h"
#include "shared/fsr4_models.h"

namespace {

// Milliseconds fsr4_prep_stop allows launcher_child_stop to end the tool.
constexpr int kStopWaitMs = 2000;
// A longer progress file is cut at this size. Only its first three fields are parsed, so the cut
// matters only if those fields are pushed past it.
constexpr size_t kProgressMax = 255;

const char *downloading() { return pick("Downloading AMD's upscaler DLL...", "Descargando la DLL de AMD..."); }

// Uses lstat, so a symlink counts as present even when its target is missing.
bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Only a FSR4_MODELS_READY verdict counts. No buffer is passed, so no further detail is asked for.
bool models_ready(const std::string &dir) { return fsr4_lite_models(dir.c_str(), nullptr, 0) == FSR4_MODELS_READY; }

// The whole file, at most kProgressMax bytes; empty when it does not open.
std::string read_small(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "r");
    if (!f) return "";
    char buf[kProgressMax + 1];
    size_t n = fread(buf, 1, kProgressMax, f);
    fclose(f);
    return std::string(buf, n);
}

// Turns the exit code into status_text. Exit 0 counts as success only if the model files are
// actually found: exit 0 with no models in any searched folder still reports failure and points to
// the log.
void report_end(int code)
{
    LauncherState &st = g_launcher;
    launcher_log("fsr4 preparation ended with %d", code);
    // The tool's own verdict on Proton wins over files left by an earlier run.
    if (code == 3)
        st.status_text = pick("FSR 4 Lite needs Proton (Steam's Proton or GE-Proton) to prepare its model files on Linux.",
                              "FSR 4 Lite necesita Proton (el de Steam o GE-Proton) para preparar sus modelos en Linux.");
    else if (code == 0 && fsr4_assets_ready())
        st.status_text = pick("FSR 4 Lite is ready.", "FSR 4 Lite está listo.");
    else
        st.status_text = pick("Preparing FSR 4 Lite failed (log: build/last_fsr4prep.log)",
                              "Falló la preparación de FSR 4 Lite (registro: build/last_fsr4prep.log)");
}

} // namespace

// Read from the launcher's start-up environment; tavo_env.ini rows do not change it.
std::string fsr4_prep_dir(void)
{
    const char *dir = launcher_env_get(g_launcher.start_env, "TAVO_FSR4PREP_DIR");
    return dir && *dir ? std::string(dir) : root_path("build/fsr4prep");
}

bool fsr4_prep_tool_present(void) { return exists(fsr4_prep_dir() + "/" LAUNCHER_FSR4PREP); }

// Search order: PELLUM_FSR4_ASSET_DIR from the runtime environment (a tavo_env.ini row wins over
// the start-up value), then <root>/fsr4, where start_fsr4_prep has the tool write, then
// <root>/build/fsr4.
bool fsr4_assets_ready(void)
{
    const char *env = runtime_env_get("PELLUM_FSR4_ASSET_DIR");
    if (env && *env && models_ready(env)) return true;
    return models_ready(root_path("fsr4")) || models_ready(root_path("build/fsr4"));
}

void start_fsr4_prep(void)
{
    LauncherState &st = g_launcher;
    if (st.fsr4_prep_process) return;
    const std::string dir = fsr4_prep_dir();
    // The old progress file is removed so the first polls do not show a finished run's numbers.
    // build/ must exist for the log, and an already existing folder is fine.
    unlink(root_path("fsr4-progress.txt").c_str());
    mkdir(root_path("build").c_str(), 0755);
    launcher_spawn_request req;
    // The tool gets the start-up environment, not runtime_child_env, so tavo_env.ini rows do not
    // reach it.
    req.argv = {dir + "/" LAUNCHER_FSR4PREP, "--out", root_path("fsr4"), "--tools", dir};
    req.env = st.start_env;
    req.log_path = root_path("build/last_fsr4prep.log");
    req.cwd = st.package_root;
    req.kind = SPAWN_TOOL;
    int error = 0;
    launcher_child child = launcher_spawn(req, &error);
    // On failure no handle is stored, so the button stays available for another try.
    if (!child) {
        st.status_text = std::string(pick("Could not start the FSR 4 Lite preparation (error ",
                                          "No se pudo preparar FSR 4 Lite (error ")) +
                         std::to_string(error) + ")";
        launcher_log("ERROR: %s: %s", "fsr4 preparation start failed", strerror(error));
        return;
    }
    st.fsr4_prep_process = child;
    st.fsr4_prep_progress = 0.0f;
    st.fsr4_detail = downloading();
    st.status_text = pick("Preparing FSR 4 Lite on this PC (a few minutes, once)",
                          "Preparando FSR 4 Lite en este PC (unos minutos, una vez)");
    launcher_log("fsr4 preparation started (pid %d)", (int)child.pid);
}

// Parses "<phase> <done> <total>" with a phase of at most 23 chars. It returns false and changes
// nothing unless three fields parse and total is non-zero. The bar is split: download fills
// 0..0.05, record fills 0.05..0.90, and any other phase sits at 0.95. For example, "record 17 34"
// gives 17*0.85/34+0.05 = 0.475.
bool fsr4_prep_apply_progress(const char *text)
{
    char phase[24] = {};
    unsigned long long n = 0, t = 0;
    if (sscanf(text, "%23s %llu %llu", phase, &n, &t) != 3 || t == 0) return false;
    LauncherState &st = g_launcher;
    char detail[160];
    if (!strcmp(phase, "download")) {
        st.fsr4_prep_progress = (float)n * 0.05f / (float)t;
        snprintf(detail, sizeof detail, "%s", downloading());
    } else if (!strcmp(phase, "record")) {
        st.fsr4_prep_progress = (float)n * 0.85f / (float)t + 0.05f;
        snprintf(detail, sizeof detail,
                 pick("Recording FSR 4's passes: %llu of %llu", "Grabando las pasadas de FSR 4: %llu de %llu"), n, t);
    } else {
        st.fsr4_prep_progress = 0.95f;
        snprintf(detail, sizeof detail, "%s", pick("Translating the shaders...", "Traduciendo los shaders..."));
    }
    st.fsr4_detail = detail;
    return true;
}

void fsr4_prep_poll_at(uint64_t now)
{
    LauncherState &st = g_launcher;
    // Nothing happens without a running tool, or within FSR4_PREP_POLL_MS of the last poll.
    if (!st.fsr4_prep_process || now - st.fsr4_prep_last_poll < FSR4_PREP_POLL_MS) return;
    st.fsr4_prep_last_poll = now;
    const std::string text = read_small(root_path("fsr4-progress.txt"));
    if (!text.empty()) fsr4_prep_apply_progress(text.c_str());
    // Starts at 1, so an end whose code the poll does not set is reported as a failure.
    int code = 1;
    // Progress is applied before the exit check, so the last numbers the tool wrote are shown.
    if (launcher_child_poll(st.fsr4_prep_process, &code)) report_end(code);
}

void fsr4_prep_poll(void) { fsr4_prep_poll_at(SDL_GetTicks()); }

void fsr4_prep_stop(void)
{
    // The tool leads its group: whatever it started goes with it.
    if (g_launcher.fsr4_prep_process) launcher_child_stop(g_launcher.fsr4_prep_process, kStopWaitMs);
}

// Polls first so an end this frame is seen at once. Ready models win over a running tool, so the
// bar is replaced as soon as the files appear.
void fsr4_prep_block(void)
{
    LauncherState &st = g_launcher;
    fsr4_prep_poll();
    if (fsr4_assets_ready()) {
        ImGui::TextDisabled("%s", pick("FSR 4 Lite: model files ready.", "FSR 4 Lite: modelos listos."));
        return;
    }
    if (st.fsr4_prep_process) {
        ImGui::ProgressBar(st.fsr4_prep_progress, ImVec2(-1.0f, 0), st.fsr4_detail.c_str());
        return;
    }
    launcher_ui::wrapped(
        pick("FSR 4 Lite needs its model files, made once on this PC from AMD's own upscaler DLL: it is "
              "downloaded from AMD's GitHub (58 MB) and its passes are recorded on your GPU (a few minutes). On "
              "Linux this needs Proton installed (Steam's Proton or GE-Proton). Until then FSR 1 is used.",
              "FSR 4 Lite necesita sus modelos, hechos una vez en este PC a partir de la DLL de AMD: se descarga "
              "del GitHub de AMD (58 MB) y sus pasadas se graban en tu GPU (unos minutos). En Linux hace falta "
              "Proton instalado (el de Steam o GE-Proton). Mientras tanto se usa FSR 1."));
    const bool tool = fsr4_prep_tool_present();
    ImGui::BeginDisabled(!tool);
    const bool pressed = ImGui::Button(pick("Prepare FSR 4 Lite", "Preparar FSR 4 Lite"));
    ImGui::EndDisabled();
    // The disabled button still shows its tooltip on hover, explaining why it cannot be pressed.
    if (!tool && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
        ImGui::SetTooltip("%s", pick("This build has no FSR 4 preparation tools (release packages bring them).",
                                     "Este build no trae las herramientas de FSR 4 (los paquetes de release sí)."));
    // Checks the handle again, so a click while a run is active starts nothing.
    if (pressed && tool && !st.fsr4_prep_process) start_fsr4_prep();
}
