#include "launcher/pending_placeholders.h"

const char *const pending_bind_action_words[PENDING_BIND_ACTIONS] = {
    "a",     "b",      "x",       "y",        "lstick", "rstick", "l",     "r",     "zl",
    "zr",    "plus",   "minus",   "left",     "up",     "right",  "down",  "ls_up", "ls_down",
    "ls_left", "ls_right", "rs_up", "rs_down", "rs_left", "rs_right", "art1", "art2", "art3",
    "art4",  "art5",   "art6",    "art7",     "art8",   "talent", "party_up", "party_down",
};

const char *const pending_bind_pad_words[PENDING_BIND_PAD_WORDS] = {
    "south",    "east",     "west",     "north",    "back",      "guide",     "start",
    "lstick",   "rstick",   "lshoulder", "rshoulder", "dpad_up", "dpad_down", "dpad_left",
    "dpad_right", "misc1",  "rpaddle1", "lpaddle1", "rpaddle2",  "lpaddle2",  "touchpad",
    "misc2",    "misc3",    "misc4",    "misc5",    "misc6",     "ltrigger",  "rtrigger",
};

const int16_t pending_bind_default_pad[PENDING_BIND_PAD_SLOTS] = {1, 0, 3, 2, 7, 8, 9, 10, 26, 27, 6, 4, 13, 11, 14, 12};

const uint16_t pending_bind_default_key[PENDING_BIND_ACTIONS] = {
    9,  44, 12, 16, 225, 1026, 20, 8,  6,  25, 41, 13, 80, 82, 79, 81, 26, 22,
    4,  7,  96, 93, 92,  94,   30, 31, 32, 33, 34, 35, 36, 37, 23, 29, 27,
};

const uint16_t pending_bind_default_key2[PENDING_BIND_ACTIONS] = {
    40, 42, 0, 0, 0, 98, 0, 43, 0, 0, 0, 0, 0, 21, 0, 10, 0, 0,
    0,  0,  0, 0, 0, 0,  0, 0,  0, 0, 0, 0, 0, 0,  0, 0,  0,
};

void fsr4_prep_poll(void) {}
void mods_scan(void) {}

#include <imgui.h>

#include "launcher/launcher_shell.h"

void launcher_draw_page(int page)
{
    if (page < 0 || page >= PAGE_COUNT) return;
    ImGui::TextColored(ImVec4(0.3725f, 0.8314f, 0.8706f, 1.0f), "%s", launcher_page_name(page));
}
