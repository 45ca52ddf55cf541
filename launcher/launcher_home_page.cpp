/* Home: the adapter the game will use, the quality panel of the Graphics
 * page and whether the shader cache is ready. The probe blocks once per
 * process, on the first frame that needs it. */
#include <SDL3/SDL.h>

#include "launcher/launcher_children.h"
#include "launcher/launcher_graphics.h"
#include "launcher/launcher_pages.h"
#include "launcher/launcher_pages_internal.h"
#include "launcher/launcher_shell.h"

namespace {

// The cache answer reads files: not every frame.
constexpr uint64_t kCacheRefreshMs = 500;

// Answers from the copy kept in g_launcher and calls shader_cache_done() again only when no answer
// is stored yet or more than kCacheRefreshMs has passed since the last call. For example, with a
// check at 1000 ms, a call at 1400 returns the stored answer and a call at 1501 reads again. The
// subtraction is unsigned, so a now earlier than the stored time wraps to a huge value and also
// forces a new read.
bool shader_cache_ready(uint64_t now)
{
    LauncherState &st = g_launcher;
    // The separate checked flag is what forces the first read: a start time of zero could not tell
    // "never checked" from "checked at 0" within the first 500 ms.
    if (!st.shader_cache_checked || now - st.shader_cache_checked_at > kCacheRefreshMs) {
        st.shader_cache_answer = shader_cache_done();
        st.shader_cache_checked = true;
        st.shader_cache_checked_at = now;
    }
    return st.shader_cache_answer;
}

// Shows the adapter effective_adapter picks from the probe result and the settings, or a fallback
// line when it returns null. It reads g_gpu_probe, so home_page runs gpu_probe() before calling
// it.
void adapter_block()
{
    const vk_adapter_info *a = effective_adapter(g_gpu_probe, g_launcher.settings);
    ImGui::TextDisabled("%s", pick("Selected graphics adapter", "Adaptador gr\xc3\xa1" "fico seleccionado"));
    launcher_ui::wrapped(a ? a->name : pick("No compatible adapter detected", "Sin adaptador compatible detectado"));
    // A non-empty error text from the probe is shown even when an adapter was found.
    if (g_gpu_probe.error[0]) launcher_ui::wrapped(g_gpu_probe.error);
}

} // namespace

// Order matters on each frame: the probe runs before the adapter block reads it. The graphics view
// is loaded from the settings, edited by the preset widgets, then stored back, so a change made
// this frame reaches the settings at once.
void home_page(void)
{
    using namespace launcher_ui;
    gpu_probe();
    launcher_settings &s = g_launcher.settings;
    section_heading(pick("Ready to play", "Preparar partida"));
    adapter_block();
    graphics_view view = graphics_view_load(s);
    quality_preset_widgets(view, s.launcher_lang != 0);
    graphics_view_store_into(view, s);
    launcher_ui::wrapped(pick("For modest hardware, start with Potato and a 30 FPS target. Quality and frame rate "
                              "are independent.",
                              "En equipos modestos, empieza con Patata y un objetivo de 30 FPS. La calidad y los "
                              "FPS se eligen por separado."));
    section_heading(pick("Shader preparation", "Preparaci\xc3\xb3n de shaders"));
    // The ticks value lets shader_cache_ready throttle its file reads to one every 500 ms.
    if (shader_cache_ready(SDL_GetTicks()))
        launcher_ui::wrapped(pick("Prepared for this executable. New areas can still need additional variants.",
                                  "Preparados para este ejecutable. Algunas zonas a\xc3\xban pueden necesitar "
                                  "variantes adicionales."));
    else
        launcher_ui::wrapped(pick("Play prepares the shader cache first. Progress can be resumed.",
                                  "Jugar prepara primero la cache de shaders. El progreso se puede retomar."));
}
