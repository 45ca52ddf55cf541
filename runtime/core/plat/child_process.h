#pragma once
/* Child processes tied to the runtime's life, and replacing the runtime by
 * another program. A child gets an argument vector (never a command line for
 * a shell), its standard output and error in a file, standard input from
 * /dev/null, only the standard descriptors, and dies with the runtime: every
 * child belongs to one process group that the runtime kills when it exits,
 * and gets SIGKILL when the runtime's process dies however it dies. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct plat_process plat_process;

/* Starts argv[0] (a path, or a name looked up in PATH when it holds no "/")
 * with argv and the runtime's environment. Output and errors go to
 * output_path (created when missing; appended to when append, else emptied),
 * or to /dev/null when output_path is null. Null when the output file cannot
 * be opened (silently) or the program cannot be started (with a log line). */
plat_process *plat_spawn(const char *const *argv, const char *output_path, bool append);
/* As plat_spawn with envp as the child's whole environment (null: ours). */
plat_process *plat_spawn_env(const char *const *argv, const char *const *envp, const char *output_path,
                             bool append);
/* The child's process id. */
int plat_process_id(const plat_process *proc);
/* The process group of the children not reaped yet; 0 when there are none
 * (the group is forgotten once its last child is reaped). */
int plat_child_group(void);

/* -1 while the child runs (only without block); otherwise the exit code
 * (255 when it was killed by a signal or the wait failed), and the handle is
 * released. */
int plat_proc_wait(plat_process *proc, bool block);
/* Kills the child, waits for it and releases the handle. */
void plat_proc_kill(plat_process *proc);

/* Starts argv (null: this program again with its own arguments) as a process
 * that outlives the runtime, then ends the runtime with exit code 0. Returns
 * 0 only when the program could not be started. */
int plat_exec(const char *const *argv);

/* Ends the runtime's process at once with exit code 0: no clean-up, no
 * flushing. */
[[noreturn]] void plat_terminate(void);

#ifdef __cplusplus
}
#endif
