/*
 * Drives PLAY and the preparation children from the footer, once per frame. play_action starts
 * whichever step is still undone: the game-code build, the shader precompile or the launch.
 * supervise_children then polls the running children and starts the next step when one ends. The
 * steps pass their continuation through flags in g_launcher: precompile_then_play and
 * gamebuild_then_play record that PLAY started a run, while build_done_then_play and
 * launch_pending hand a finished step over to a later part of the same supervise_children call.
 * Drawing happens only when an ImGui context exists. stop_children ends whatever is still running
 * once the loop is over.
 */
#include "launcher/launcher_play.h"

#include <sys/stat.h>
#include <unistd.h>

#include <imgui.h>

#include "launcher/launcher_children.h"
#include "launcher/launcher_fsr4prep.h"
#include "launcher/launcher_shell.h"

namespace {

// Polls are throttled, so a child's progress and exit status are read at most once per interval.
// For example, with precompile_polled_at at 1000, a call at 1150 returns early and a call at 1200
// polls.
constexpr uint64_t kPrecompilePollMs = 200;
constexpr uint64_t kBuildPollMs = 250;
// How long a stop waits for the killed child to be reaped; launcher_child_stop reports whether it
// ended within this time.
constexpr int kStopWaitMs = 2000;
// Restarts allowed after a failed run that left the in-flight file. Counting from 0, the run is
// started at most four times, and the status shows attempts 2 to 4.
constexpr int kPrecompileRestarts = 3;

const ImVec4 kErrorRed(1.0f, 0.4f, 0.4f, 1.0f);

bool exists(const char *relative)
{
    struct stat st;
    return stat(root_path(relative).c_str(), &st) == 0;
}

// Without a current ImGui context, the progress bars and buttons are skipped but the polling still
// runs.
bool drawing() { return ImGui::GetCurrentContext() != nullptr; }

// A stopped precompile run leaves the in-flight file naming the jobs it was
// compiling; the next run would skip those shaders for good although they
// did nothing wrong.
void drop_inflight_after_stop(bool ended)
{
    // Only a reaped run loses the file; a run that outlived the wait keeps it.
    if (ended) unlink(root_path(PRECOMPILE_INFLIGHT).c_str());
}

void launch_and_end_loop()
{
    launch_game();
    // running drops to false only once launch_game has set game_launched, which ends the window
    // loop; a failed launch leaves running as it was.
    g_launcher.running = g_launcher.running && !g_launcher.game_launched;
}

void poll_precompile(uint64_t now)
{
    LauncherState &st = g_launcher;
    if (!st.precompile_process || now - st.precompile_polled_at < kPrecompilePollMs) return;
    st.precompile_polled_at = now;
    read_precompile_progress();
    // A run counts as failed on a nonzero exit code, or when the shader cache is still incomplete
    // after a zero exit.
    int code = 1;
    // Returns while the child still runs; once it has ended, the handle is emptied.
    if (!launcher_child_poll(st.precompile_process, &code)) return;
    bool failed = code != 0 || !shader_cache_done();
    launcher_log("precompile ended with %d", code);
    // A failure that left the in-flight file is treated as the driver failing on particular
    // shaders, so the run is restarted and the next run skips them. Without that file, or once the
    // restart budget is used up, the failure is final.
    if (failed && exists(PRECOMPILE_INFLIGHT) && st.precompile_retries < kPrecompileRestarts) {
        st.precompile_retries++;
        // The restart keeps precompile_then_play, so a run started by PLAY still ends in the
        // launch.
        start_precompile(st.precompile_then_play);
        st.status_text = std::string(tr("El controlador gráfico falló en un shader: se salta y se sigue (intento ")) +
                         std::to_string(st.precompile_retries + 1) + ")";
        return;
    }
    // Reset here so the next run starts with the full restart budget.
    st.precompile_retries = 0;
    st.status_text = failed ? tr("La precompilación falló (registro: build/last_precompile.log)")
                            : tr("Shaders precompilados");
    // A PLAY precompile hands over to the launch even after a failure; the launch happens at the
    // end of supervise_children.
    if (st.precompile_then_play) st.launch_pending = true;
}

void poll_gamebuild(uint64_t now)
{
    LauncherState &st = g_launcher;
    if (!st.gamebuild_process || now - st.gamebuild_polled_at < kBuildPollMs) return;
    st.gamebuild_polled_at = now;
    read_gamebuild_progress();
    int code = 1;
    if (!launcher_child_poll(st.gamebuild_process, &code)) return;
    launcher_log("game code build ended with %d", code);
    // Success needs both a zero exit and ready game code. build_done_then_play is picked up later
    // in the same supervise_children call, which then precompiles or launches.
    if (code == 0 && game_code_ready()) {
        st.status_text = pick("Game code ready.", "Código del juego listo.");
        if (st.gamebuild_then_play) st.build_done_then_play = true;
    } else {
        st.status_text = pick("Preparing the game code failed (log: build/last_gamebuild.log)",
                              "Falló la preparación del código del juego (registro: build/last_gamebuild.log)");
    }
}

void automatic_build(uint64_t now, bool in_shot)
{
    LauncherState &st = g_launcher;
    // No automatic build in screenshot mode, with the package incomplete, once one has started, or
    // while any preparation child runs.
    if (in_shot || st.not_ready || st.auto_build_started || st.gamebuild_process || st.precompile_process) return;
    // A start that failed is tried again, but not every frame.
    if (st.auto_build_tried_at && now - st.auto_build_tried_at < LAUNCHER_AUTO_BUILD_RETRY_MS) return;
    if (!gamebuild_tool_present() || game_code_ready()) return;
    // A clock reading of 0 is stored as 1, because 0 here means that no attempt has been made yet.
    st.auto_build_tried_at = now ? now : 1;
    // A failed start leaves auto_build_started false, so the retry interval decides when the next
    // attempt comes.
    st.auto_build_started = start_gamebuild(false);
}

void progress_bar(float fraction, const std::string &detail, float width)
{
    ImGui::ProgressBar(fraction, ImVec2(width, 0), detail.c_str());
}

} // namespace

void check_package_files(void)
{
    LauncherState &st = g_launcher;
    st.game_files_present = exists("targets/exefs/main") || exists("targets/exefs");
    st.runtime_present = exists(LAUNCHER_RUNTIME);
    // PLAY needs both the game files and the runtime; either exefs path counts as the game files.
    st.not_ready = !(st.game_files_present && st.runtime_present);
}

void play_action(void)
{
    // Build, then precompile, then launch. Each step is started with true, so its end continues to
    // the next step.
    if (!game_code_ready()) {
        start_gamebuild(true);
        return;
    }
    if (shader_cache_done()) launch_and_end_loop();
    else start_precompile(true);
}

void precompile_skip_or_stop(void)
{
    LauncherState &st = g_launcher;
    if (!st.precompile_process) return;
    // Kills the child; the in-flight file is removed only if the child was reaped within the wait.
    drop_inflight_after_stop(launcher_child_stop(st.precompile_process, kStopWaitMs));
    st.status_text = tr("Precompilación detenida (se puede seguir otro día: lo ya hecho se conserva)");
    // For a PLAY precompile, Skip launches with the cache unfinished; a manual Stop only stops.
    if (st.precompile_then_play) launch_and_end_loop();
}

void supervise_children(uint64_t now, bool in_shot)
{
    LauncherState &st = g_launcher;
    // Polls come first, so any continuation they set is acted on within this same call.
    poll_precompile(now);
    poll_gamebuild(now);
    fsr4_prep_poll_at(now);
    automatic_build(now, in_shot);
    if (st.gamebuild_process && drawing()) progress_bar(st.gamebuild_progress, st.gamebuild_detail, -1.0f);
    // Cleared before acting, so the continuation runs once.
    if (st.build_done_then_play) {
        st.build_done_then_play = false;
        if (shader_cache_done()) launch_and_end_loop();
        else start_precompile(true);
    }
    if (st.precompile_process && drawing()) {
        float s = st.ui_scale;
        // The bar leaves 150 units, times the UI scale, for the button beside it, which fills the
        // rest of the row.
        progress_bar(st.precompile_progress, st.precompile_detail, ImGui::GetContentRegionAvail().x - 150.0f * s);
        ImGui::SameLine();
        if (ImGui::Button(st.precompile_then_play ? tr("Omitir") : tr("Detener"), ImVec2(-1.0f, 0)))
            precompile_skip_or_stop();
    }
    if (st.launch_pending) {
        st.launch_pending = false;
        launch_and_end_loop();
    }
}

void draw_status_line(void)
{
    LauncherState &st = g_launcher;
    // Missing package files are reported before any status text, so a status cannot hide them.
    if (!st.game_files_present) {
        ImGui::TextColored(kErrorRed, "%s", tr("Faltan los archivos del juego en targets/ (exefs y romfs de tu copia)."));
    } else if (!st.runtime_present) {
        ImGui::TextColored(kErrorRed, "%s", tr("Falta build/tavo (compila el juego primero)."));
    } else if (!st.status_text.empty()) {
        ImGui::TextDisabled("%s", st.status_text.c_str());
    } else {
        ImGui::TextDisabled("%s", shader_cache_done() ? tr("Listo. Guardado: save/   Ajustes: tavo.ini")
                                                      : tr("Listo. La primera vez, JUGAR prepara los shaders antes (unos minutos)"));
    }
}

void draw_play_buttons(void)
{
    LauncherState &st = g_launcher;
    float s = st.ui_scale;
    bool busy = (bool)st.precompile_process || (bool)st.gamebuild_process;
    ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0.7294f, 0.1294f, 0.2314f, 1.0f));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImVec4(0.9f, 0.2f, 0.3f, 1.0f));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, ImVec4(0.96f, 0.3f, 0.38f, 1.0f));
    // PLAY stays disabled while the package is incomplete, while a child runs, and after the game
    // has been launched.
    ImGui::BeginDisabled(st.not_ready || busy || st.game_launched);
    if (ImGui::Button(tr("JUGAR"), ImVec2(200.0f * s, 0))) play_action();
    ImGui::EndDisabled();
    ImGui::PopStyleColor(3);
    ImGui::SameLine();
    // Precompiling needs only the runtime, not the game files.
    ImGui::BeginDisabled(busy || !st.runtime_present);
    if (ImGui::Button(tr("Precompilar shaders"))) start_precompile(false);
    ImGui::EndDisabled();
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
        ImGui::SetTooltip("%s", pick("Prepare every shader ahead of time, so new areas don't stop to compile them. "
                                     "Progress is kept.",
                                     "Prepara todos los shaders por adelantado, para que las zonas nuevas no se "
                                     "paren a compilarlos. El progreso se conserva."));
}

void stop_children(void)
{
    LauncherState &st = g_launcher;
    // Once the game is launched, nothing is stopped, not even the FSR4 preparation.
    if (st.game_launched) return;
    if (st.precompile_process) drop_inflight_after_stop(launcher_child_stop(st.precompile_process, kStopWaitMs));
    // The builder leads its process group: the whole tree goes with it.
    if (st.gamebuild_process) launcher_child_stop(st.gamebuild_process, kStopWaitMs);
    fsr4_prep_stop();
}
