#pragma once
/* Data root, resource files next to the program, and the guarded removal of
 * the game files the package extracts into "<data root>/extracted". */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The game-code library's file name on this platform. */
#define RT_GAME_LIBRARY_NAME "kestrum.so"

#define RT_APP_NAME_COUNT 12
/* The names the package itself creates in the extracted folder, in order. */
extern const char *const g_rt_app_names[RT_APP_NAME_COUNT];

/* Chooses, creates and checks the data root and makes it the working folder;
 * ends the process with exit code 1 (and a message box) when it cannot. */
void rt_paths_init(void);
/* The data root ("" until rt_paths_init succeeded) and whether it is the
 * working folder because that holds an "extracted" folder. */
const char *rt_data_root(void);
uint8_t rt_dev_mode(void);

/* The first existing candidate for a resource: "<program folder>/<file>",
 * "<program folder>/../Resources/<file>" when file is given, then
 * "<working folder>/<second>", "<program folder>/../<second>" when second is
 * given. The program's folder comes from the platform layer until
 * rt_paths_init has run; the working folder is known only after it.
 * Candidates whose folder is not known are skipped. True when one exists and
 * fits into out. */
bool rt_resource(const char *file, const char *second, char *out, size_t out_size);

/* Removes one app-created name from folder, which must be the data root's
 * "extracted" folder itself (not a link to it). */
bool rt_remove_game_file(const char *folder, const char *name);
/* Removes every app-created name from that folder, then the folder if it is
 * empty; true when every name was removed. */
bool rt_remove_game_files(const char *folder);
/* Bytes held by the app-created names in folder (links count 0). */
uint64_t rt_game_files_size(const char *folder);

struct SDL_Window;
/* Loads "icon.png" through rt_resource and makes it the window's icon. True
 * when the icon was set; nothing happens when the file is missing. */
bool rt_window_icon(struct SDL_Window *window);

/* Forgets what rt_paths_init remembered (tests). */
void rt_paths_reset(void);

#ifdef __cplusplus
}
#endif
