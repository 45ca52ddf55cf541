#pragma once
/* The window loop on the process main thread, and the exit handler that
 * makes every exit after window creation orderly for the GPU. */

#ifdef __cplusplus
extern "C" {
#endif

/* Registers the exit handler (once; at window creation). From then on every
 * exit drains the GPU, saves the pipeline cache, flushes every stdio stream
 * and ends the process at once with the status exit was given. */
void ui_exit_handler_register(void);
/* Makes the process exit (ExitProcess, a window close) go through that exit
 * work already, before the window exists: called before the first guest
 * thread starts, so a game that exits at once never runs the C library's
 * exit beside a main thread still loading the window's libraries. */
void ui_exit_hook_install(void);
/* Work of other components for that exit, run once the GPU is drained (and
 * while nothing else may submit), before the streams are flushed: at most
 * eight functions, the latest added first, as the C library runs its exit
 * functions. */
void ui_exit_work_add(void (*work)(void));
/* The window loop: main's last step. Creates the window and the device,
 * then pumps events until the window closes ("window closed", exit 0).
 * Returns only when a reboot is requested, with that value. */
int ui_run(void);
/* The window's screenshot request: a path, empty when none. */
extern char g_window_shot_request[256];

#ifdef __cplusplus
}
#endif
