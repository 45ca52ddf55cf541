#pragma once
/* The mods list against the package's mods folder. A mod is a folder of
 * mods/ holding a romfs folder; the list keeps, after the mods found, the
 * switches of mods whose folder went away, so that their mod_ keys survive a
 * save. Works on g_launcher.mods. */
#include "launcher/launcher_settings.h"

/* Rebuilds g_launcher.mods from <root>/mods: the mods found in byte order of
 * their names (each with the last stored switch of that name, else on),
 * then the stored entries of names not found, in their old order and marked
 * absent. Folder names starting with "." and names tavo.ini cannot hold as a
 * key (or longer than 95 bytes) are left out, with a log line: the runtime
 * skips them too. A folder that cannot be listed gives no mods. */
void scan_mods(void);

/* One of the three button-icon packs (switched by button_icons, never shown
 * on the Mods page). */
bool is_icon_pack_mod(const mod_entry &mod);
