#pragma once
/* Window loop and exit.
 * Declared ahead of the unit; the body stands in
 * runtime/core/pending_placeholders.cpp until it lands. */

#ifdef __cplusplus
extern "C" {
#endif

/* Registers the exit handler that drains the GPU. */
void ui_exit_handler_register(void);
/* The window loop: main's last step. Until it exists, reaching it ends the
 * run cleanly with a line that says what is missing. */
int ui_run(void);
/* The window's screenshot request: a path, empty when none. */
extern char g_window_shot_request[256];

#ifdef __cplusplus
}
#endif
