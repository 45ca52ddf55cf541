/* The two languages of the interface. Texts are written in Spanish in the
 * code; this table gives their English form. Pages add their rows here. */
#include <string_view>
#include <unordered_map>

#include "launcher/launcher_shell.h"
#include "launcher/launcher_text_internal.h"

namespace {

struct text_row {
    const char *es;
    const char *en;
};

const text_row kTexts[] = {
    {"No se pudieron guardar los ajustes", "Could not save the settings"},
    {"Ajustes guardados en tavo.ini", "Settings saved to tavo.ini"},
    {"Buscando shaders en los archivos del juego...", "Looking for shaders in the game files..."},
    {"Preparando shaders antes de la primera partida (solo esta vez)",
     "Preparing shaders before the first game (only this time)"},
    {"Precompilando shaders", "Precompiling shaders"},
    {"No se pudo iniciar la precompilación (error ", "Could not start the precompilation (error "},
    {"Juego iniciado. Registro: build/last_game.log", "Game started. Log: build/last_game.log"},
    {"No se pudo iniciar build/tavo (error ", "Could not start build/tavo (error "},
    {"El paquete está incompleto: falta build/gamebuild/pellum-gamebuild.",
     "The package is incomplete: build/gamebuild/pellum-gamebuild is missing."},
    {"No se pudo preparar el código del juego (error ", "Could not start the game code build (error "},
    {"Leyendo los archivos del juego...", "Reading the game files..."},
    {"Preparando el código del juego desde tus archivos (solo una vez, unos minutos)",
     "Preparing the game code from your game files (only once, a few minutes)"},
    {"El controlador gráfico falló en un shader: se salta y se sigue (intento ",
     "The graphics driver failed on a shader: it is skipped (attempt "},
    {"Shaders precompilados", "Shaders precompiled"},
    {"La precompilación falló (registro: build/last_precompile.log)",
     "Precompilation failed (log: build/last_precompile.log)"},
    {"Precompilación detenida (se puede seguir otro día: lo ya hecho se conserva)",
     "Precompilation stopped (it can go on another day: what's done is kept)"},
    {"Omitir", "Skip"},
    {"Detener", "Stop"},
    {"Faltan los archivos del juego en targets/ (exefs y romfs de tu copia).",
     "The game files are missing in targets/ (exefs and romfs of your copy)."},
    {"Falta build/tavo (compila el juego primero).", "build/tavo is missing (build the game first)."},
    {"Listo. Guardado: save/   Ajustes: tavo.ini", "Ready. Saves: save/   Settings: tavo.ini"},
    {"Listo. La primera vez, JUGAR prepara los shaders antes (unos minutos)",
     "Ready. The first time, PLAY prepares the shaders first (a few minutes)"},
    {"JUGAR", "PLAY"},
    {"Precompilar shaders", "Precompile shaders"},
    {"Salir", "Quit"},
    {"Idioma del launcher", "Launcher language"},
    {"Paso final: pipelines completos %llu de %llu (puedes pulsar Omitir: el juego los compila al jugar)",
     "Final pass: whole pipelines %llu of %llu (you can press Skip: the game compiles them while playing)"},
    {"Variantes conocidas (semilla)\xe2\x80\xa6", "Known variants (seed)\xe2\x80\xa6"},
    {"Archivos %llu de %llu \xc2\xb7 programas de shaders listos %llu de %llu",
     "Files %llu of %llu \xc2\xb7 shader programs ready %llu of %llu"},
};

} // namespace

namespace {

// The pages translate a few hundred texts per frame: an index rather than a
// walk over every row. The first row of a Spanish text wins.
const std::unordered_map<std::string_view, const char *> &text_index()
{
    static const std::unordered_map<std::string_view, const char *> index = [] {
        std::unordered_map<std::string_view, const char *> m;
        for (const text_row &row : kTexts) m.emplace(row.es, row.en);
        for (size_t i = 0; i < launcher_page_text_count; i++)
            m.emplace(launcher_page_texts[i].es, launcher_page_texts[i].en);
        return m;
    }();
    return index;
}

} // namespace

const char *tr(const char *spanish)
{
    if (g_launcher.settings.launcher_lang == 0 || !spanish) return spanish;
    // The pages ask for the same few hundred texts every frame, each from
    // text that never changes: found by its address after its first time, so
    // its bytes are hashed once, not once a frame.
    static std::unordered_map<const char *, const char *> by_address;
    auto seen = by_address.find(spanish);
    if (seen != by_address.end()) return seen->second;
    const auto &index = text_index();
    auto it = index.find(spanish);
    const char *shown = it == index.end() ? spanish : it->second;
    by_address.emplace(spanish, shown);
    return shown;
}

const char *pick(const char *english, const char *spanish)
{
    return g_launcher.settings.launcher_lang == 0 ? spanish : english;
}
