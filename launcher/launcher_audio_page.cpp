/* Audio & language: the game's volume, video sound and text language. */
#include <algorithm>

#include "launcher/launcher_pages.h"
#include "launcher/launcher_pages_internal.h"
#include "launcher/launcher_shell.h"

namespace {

// In the order of the language codes (0 automatic).
const char *const kLanguages[] = {
    "Ingl\xc3\xa9s (por defecto)", "Ingl\xc3\xa9s",        "Espa\xc3\xb1ol",      "Franc\xc3\xa9s",
    "Alem\xc3\xa1n",               "Italiano",             "Japon\xc3\xa9s",      "Coreano",
    "Chino simplificado",          "Chino tradicional",
};
constexpr int kVolumeMax = 200;

} // namespace

void audio_page(void)
{
    using namespace launcher_ui;
    launcher_settings &s = g_launcher.settings;
    section_heading("Audio");
    ImGui::SetNextItemWidth(300.0f * scale());
    // Shown as the game plays it (it holds the volume to 0..200 %); the file
    // keeps its value until the slider is moved.
    int volume = std::clamp(s.volume, 0, kVolumeMax);
    if (ImGui::SliderInt(tr("Volumen"), &volume, 0, kVolumeMax, "%d%%")) s.volume = volume;
    bool movie_audio = s.movie_audio != 0;
    if (ImGui::Checkbox(tr("Sonido de los v\xc3\xad" "deos"), &movie_audio)) s.movie_audio = movie_audio;
    section_heading(tr("Idioma del juego"));
    combo(tr("Idioma"), 260.0f, &s.language, kLanguages, (int)(sizeof kLanguages / sizeof *kLanguages));
    ImGui::TextDisabled("%s", tr("Textos del juego. Solo los idiomas que incluya tu copia; si uno falla, vuelve a "
                                 "Ingl\xc3\xa9s."));
}
