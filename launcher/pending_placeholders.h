#pragma once
/* Stand-ins for functions of components that are not written yet. Each entry
 * goes away when its owner lands; nothing else may be added here. */

/* ---- Pages not written yet ---- */
/* The mods folder scan: merges the folders found into the mods list; no
 * folders are looked at yet, so the list keeps what tavo.ini named. */
void mods_scan(void);
/* The pages themselves: for now each but Graphics shows its heading only. */
void launcher_draw_page(int page);
