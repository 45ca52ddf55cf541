/* The English forms of the pages' Spanish texts (Controls, Audio & language,
 * Mods, Diagnostics and the report archive). */
#include "launcher/launcher_text_internal.h"

// Each row pairs a Spanish text, as the pages pass it to tr() (the mods page's kExplanation and
// its button labels appear here word for word), with its English form. Rows that hold printf
// conversions keep the same ones in the same order in both columns: %s, %s, %d in the key-prompt
// row and %s, %s in the icon-pack row. Embedded \n breaks are mirrored in both columns.
const launcher_text_row launcher_page_texts[] = {
    // Controls: the actions.
    {"A (acci\xc3\xb3n, usar arte, aceptar)", "A (action, use art, confirm)"},
    {"B (saltar, atr\xc3\xa1s)", "B (jump, back)"},
    {"X (men\xc3\xba principal)", "X (main menu)"},
    {"Y (mapa)", "Y (map)"},
    {"Pulsar stick izq.", "Left stick press"},
    {"Pulsar stick der.", "Right stick press"},
    {"L (objetivo anterior)", "L (previous target)"},
    {"R (objetivo siguiente)", "R (next target)"},
    {"ZL (c\xc3\xa1mara)", "ZL (camera)"},
    {"ZR (comandos de combate)", "ZR (battle commands)"},
    {"+ (men\xc3\xba del sistema)", "+ (system menu)"},
    {"Cruceta izquierda (arte)", "D-pad left (art)"},
    {"Cruceta arriba", "D-pad up"},
    {"Cruceta derecha (arte)", "D-pad right (art)"},
    {"Cruceta abajo", "D-pad down"},
    {"Avanzar", "Forward"},
    {"Retroceder", "Back"},
    {"Izquierda", "Left"},
    {"Derecha", "Right"},
    {"C\xc3\xa1mara arriba", "Camera up"},
    {"C\xc3\xa1mara abajo", "Camera down"},
    {"C\xc3\xa1mara izquierda", "Camera left"},
    {"C\xc3\xa1mara derecha", "Camera right"},
    {"Arte 1 (izquierda)", "Art 1 (left)"},
    {"Arte 2", "Art 2"},
    {"Arte 3", "Art 3"},
    {"Arte 4 (junto al centro)", "Art 4 (next to centre)"},
    {"Arte 5 (junto al centro)", "Art 5 (next to centre)"},
    {"Arte 6", "Art 6"},
    {"Arte 7", "Art 7"},
    {"Arte 8 (derecha)", "Art 8 (right)"},
    {"Arte de talento (centro)", "Talent art (centre)"},
    {"Personaje de arriba", "Character above"},
    {"Personaje de abajo", "Character below"},
    {"(stick del mando)", "(controller stick)"},
    {"(cruceta + A)", "(d-pad + A)"},
    // Controls: pad and mouse codes.
    {"Abajo (Xbox A / PS Cruz / Switch B)", "Bottom (Xbox A / PS Cross / Switch B)"},
    {"Derecha (Xbox B / PS C\xc3\xadrculo / Switch A)", "Right (Xbox B / PS Circle / Switch A)"},
    {"Izquierda (Xbox X / PS Cuadrado / Switch Y)", "Left (Xbox X / PS Square / Switch Y)"},
    {"Arriba (Xbox Y / PS Tri\xc3\xa1ngulo / Switch X)", "Top (Xbox Y / PS Triangle / Switch X)"},
    {"Cruceta izquierda", "D-pad left"},
    {"Cruceta derecha", "D-pad right"},
    {"Paleta der. 1", "Right paddle 1"},
    {"Paleta izq. 1", "Left paddle 1"},
    {"Paleta der. 2", "Right paddle 2"},
    {"Paleta izq. 2", "Left paddle 2"},
    {"Rat\xc3\xb3n izq.", "Mouse left"},
    {"Rat\xc3\xb3n central", "Mouse middle"},
    {"Rat\xc3\xb3n der.", "Mouse right"},
    {"Rat\xc3\xb3n lateral 1", "Mouse side 1"},
    {"Rat\xc3\xb3n lateral 2", "Mouse side 2"},
    {"Rueda arriba", "Wheel up"},
    {"Rueda abajo", "Wheel down"},
    {"(ninguna)", "(none)"},
    // Controls: the page.
    {"Haz clic en una asignaci\xc3\xb3n y pulsa la tecla, bot\xc3\xb3n del rat\xc3\xb3n o del mando nuevo. Si ya "
     "estaba en uso, se intercambian.",
     "Click a binding and press the new key, mouse button or controller button. If it was in use, they swap."},
    {"Pulsa %s para \"%s\"... (%d s, Supr = ninguna)", "Press %s for \"%s\"... (%d s, Del = none)"},
    {"una tecla o un bot\xc3\xb3n del rat\xc3\xb3n", "a key or a mouse button"},
    {"un bot\xc3\xb3n del mando", "a controller button"},
    {"Restaurar teclado", "Reset keyboard"},
    {"Restaurar mando", "Reset controller"},
    {"   Mando conectado: %s", "   Controller connected: %s"},
    {"   (ning\xc3\xban mando detectado)", "   (no controller detected)"},
    {"Cambiar de personaje: L2 + L1/R1 en el mando, F2 en el teclado (como en la entrega anterior)",
     "Party switch: L2 + L1/R1 on the controller, F2 on the keyboard (as in the previous game)"},
    {"Pasa el control al siguiente miembro del grupo, en el campo y en combate. Cada uno se queda\ndonde est\xc3\xa1 "
     "y conserva sus recargas de artes; el anterior pasa a la IA. No funciona en men\xc3\xbas ni\nescenas, y en "
     "combate salta a los miembros ca\xc3\xad" "dos.",
     "Hands control to the next party member, in the field and in battle. Each stays where it is\nand keeps its "
     "art cooldowns; the previous one goes to the AI. Not in menus or scenes,\nand in battle it skips downed "
     "members."},
    {"Vibraci\xc3\xb3n del mando", "Gamepad vibration"},
    {"Activa el motor del mando cuando el juego manda vibraci\xc3\xb3n (por ejemplo en combate).\nTambi\xc3\xa9n se "
     "puede cambiar dentro del juego, en el men\xc3\xba, pesta\xc3\xb1" "a Controles.",
     "Turns on the controller's motor when the game sends vibration (for example in battle).\nIt can also be "
     "changed in the game, in the menu's Controls tab."},
    {"Iconos de botones", "Button icons"},
    {"Autom\xc3\xa1tico (el mando conectado; sin mando, teclado)",
     "Automatic (the connected controller; without one, keyboard)"},
    {"Teclado (las teclas asignadas)", "Keyboard (the bound keys)"},
    {"Los iconos de Xbox y PlayStation vienen de paquetes de iconos descargables. Con el teclado, el juego dibuja\n"
     "en cada icono la tecla (o el bot\xc3\xb3n del rat\xc3\xb3n) asignada. Se aplica al iniciar el juego.",
     "The Xbox and PlayStation icons come from downloadable icon packs. With the keyboard set the game draws\n"
     "the bound key (or mouse button) on each icon. It takes effect when the game starts."},
    {"Falta el paquete de iconos: descarga \"%s\" y pon su carpeta romfs en mods/%s/",
     "The icon pack is missing: download \"%s\" and put its romfs folder in mods/%s/"},
    {"C\xc3\xa1mara con el rat\xc3\xb3n", "Mouse camera"},
    {"Manteniendo el bot\xc3\xb3n derecho", "Holding the right button"},
    {"Siempre", "Always"},
    {"Siempre: el rat\xc3\xb3n mueve la c\xc3\xa1mara directamente y el cursor queda oculto dentro del juego.\nF1 "
     "(men\xc3\xba) o Alt+Tab lo liberan; al mover el rat\xc3\xb3n sobre el juego vuelve a capturarse.",
     "Always: the mouse moves the camera directly and the cursor is hidden in the game.\nF1 (menu) or Alt+Tab "
     "release it; moving the mouse over the game captures it again."},
    {"Sensibilidad", "Sensitivity"},
    {"Invertir eje Y", "Invert Y axis"},
    {"Zona muerta de los sticks (%)", "Stick dead zone (%)"},
    {"Para un mando con drift (el personaje o la c\xc3\xa1mara se mueven solos): esa parte del recorrido\ndel stick "
     "cuenta como centrada. 0 = sin cambios (el juego ya tiene la suya).",
     "For a controller with drift (the character or camera move by themselves): that part of the\nstick's travel "
     "counts as centred. 0 = unchanged (the game has its own)."},
    {"Artes 1-8 y talento: en combate seleccionan el arte de ese hueco de la paleta y lo usan.",
     "Arts 1-8 and talent: in battle they select the art in that palette slot and use it."},
    {"Acci\xc3\xb3n (bot\xc3\xb3n de Switch)", "Action (Switch button)"},
    {"Tecla", "Key"},
    {"Tecla 2", "Key 2"},
    {"Mando", "Controller"},
    // Audio & language.
    {"Volumen", "Volume"},
    {"Sonido de los v\xc3\xad" "deos", "Video sound"},
    {"Idioma del juego", "Game language"},
    {"Idioma", "Language"},
    {"Ingl\xc3\xa9s (por defecto)", "English (default)"},
    {"Ingl\xc3\xa9s", "English"},
    {"Espa\xc3\xb1ol", "Spanish"},
    {"Franc\xc3\xa9s", "French"},
    {"Alem\xc3\xa1n", "German"},
    {"Italiano", "Italian"},
    {"Japon\xc3\xa9s", "Japanese"},
    {"Coreano", "Korean"},
    {"Chino simplificado", "Chinese (Simplified)"},
    {"Chino tradicional", "Chinese (Traditional)"},
    {"Textos del juego. Solo los idiomas que incluya tu copia; si uno falla, vuelve a Ingl\xc3\xa9s.",
     "The game's text. Only the languages your copy includes; if one fails, it goes back to English."},
    // Mods.
    {"Cada mod va en su propia carpeta dentro de mods, con una carpeta romfs que sigue la estructura de archivos "
     "del juego (la misma que usan otros emuladores de consola). Sus archivos sustituyen o "
     "a\xc3\xb1" "aden archivos del juego. Los mods se aplican en orden alfab\xc3\xa9tico; si dos cambian el mismo "
     "archivo, gana el \xc3\xbaltimo. Los mods de c\xc3\xb3" "digo (exefs, .pchtxt y parches IPS) no funcionan en "
     "esta versi\xc3\xb3n recompilada.",
     "Each mod goes into a folder of its own inside mods, holding a romfs folder with the game's file layout (the "
     "same layout other console emulators use). Its files replace or add game files. "
     "Mods apply in alphabetical order; when two change the same file, the last one wins. Code mods (exefs, "
     ".pchtxt and IPS patches) do not work in this recompiled version."},
    {"Abrir carpeta de mods", "Open mods folder"},
    {"Actualizar lista", "Refresh list"},
    {"No hay mods instalados.", "No mods installed."},
    // Diagnostics and the report.
    {"Crear reporte", "Create report"},
    {"Incluye configuraci\xc3\xb3n y registros; excluye partidas y archivos del juego.",
     "Includes configuration and logs; excludes saves and game files."},
    {"No hay nada que reportar todav\xc3\xad" "a (ni logs ni tavo.ini)", "Nothing to report yet (no logs or tavo.ini)"},
    {"No se pudo crear el reporte (falta bsdtar)", "Could not create the report (bsdtar is missing)"},
    {"No se pudo crear el reporte", "Could not create the report"},
    {"Reporte creado: ", "Report created: "},
    {" (adj\xc3\xbantalo al reportar el problema)", " (attach it to the bug report)"},
    {"Variables de entorno", "Environment variables"},
    {"Se pasan al juego al iniciar. Ejemplo: TAVO_RSC_PIXEL=1 (se aplica la pr\xc3\xb3xima vez que pulses JUGAR).",
     "Passed to the game when it starts. Example: TAVO_RSC_PIXEL=1 (applied the next time you press PLAY)."},
    {"Se guardan en tavo_env.ini (tambi\xc3\xa9n puedes editarlas ah\xc3\xad).",
     "Saved in tavo_env.ini (you can also edit them there)."},
    {"A\xc3\xb1" "adir variable", "Add variable"},
    {"Nombre", "Name"},
    {"Valor", "Value"},
    {"Quitar", "Remove"},
    {"No hay variables de entorno.", "No environment variables."},
    {"Nombre no v\xc3\xa1lido: usa letras, n\xc3\xbameros y _ (sin empezar por un n\xc3\xbamero).",
     "Invalid name: use letters, digits and _ (not starting with a digit)."},
};

// The row count is taken from sizeof here, where the array's full type is visible, so adding or
// removing rows updates it without any end marker. Code that sees only a declaration of an array
// without a bound cannot take its sizeof.
const size_t launcher_page_text_count = sizeof launcher_page_texts / sizeof *launcher_page_texts;
