#pragma once
/* The launcher's pages, drawn inside the page area once per frame while
 * current; each edits g_launcher.settings directly. */
#include "launcher/launcher_settings.h"

void home_page(void);
void controls_page(void);
void audio_page(void);
void mods_page(void);
void diagnostics_page(void);

/* The page of a page number (launcher_shell.h), from one table. */
void launcher_draw_page(int page);

/* The environment rows of the Diagnostics page. */
/* "Add variable": the first row with an empty name when there is one, else a
 * new zeroed row at the end; the row's index, or -1 when the table is full. */
int env_add_row(launcher_settings &s);
/* Removes row i; the later rows move up by one. */
void env_remove_row(launcher_settings &s, int i);
/* A row has a name that is not empty and not valid (it is kept, not written). */
bool env_has_invalid_name(const launcher_settings &s);
