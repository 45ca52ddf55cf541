#pragma once
/* Starting and stopping the launcher's children. A child gets an argument
 * vector (never a command line for a shell), a whole environment of its own,
 * the package root as working directory and, when a log path is given, its
 * standard output and error in that file. The preparation children lead a
 * process group of their own, so that stopping one ends everything it
 * started; the game is started in a session of its own and outlives the
 * launcher. */
#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

struct launcher_child {
    pid_t pid = 0;         /* 0: none */
    bool group = false;    /* the child leads a process group (its pid) */
    explicit operator bool() const { return pid > 0; }
};

enum launcher_spawn_kind {
    SPAWN_PREPARE,   /* own process group, lower priority */
    SPAWN_BUILDER,   /* own process group, lower priority, killed when the launcher dies */
    SPAWN_DETACHED,  /* own session, normal priority, outlives the launcher */
    SPAWN_TOOL,      /* own process group, normal priority, no parent-death signal */
    SPAWN_WAITED,    /* own process group, normal priority: the launcher waits for it */
};

struct launcher_spawn_request {
    std::vector<std::string> argv;   /* argv[0] is the program's path */
    std::vector<std::string> env;    /* NAME=VALUE, the whole environment */
    std::string log_path;            /* empty: no redirection */
    std::string cwd;
    launcher_spawn_kind kind = SPAWN_PREPARE;
};

/* Starts the child. On failure the handle is empty and *error holds the
 * errno of the failed step (ENOENT for a missing program). A log file that
 * cannot be created leaves the child's output where the launcher's goes. */
launcher_child launcher_spawn(const launcher_spawn_request &req, int *error);

/* Tests the child without waiting. True when it has ended: *exit_code gets
 * its exit code (1 when it could not be read, 255 after a signal) and the
 * handle is emptied. */
bool launcher_child_poll(launcher_child &child, int *exit_code);

/* Kills the child (its whole group when it leads one), waits at most
 * wait_ms for it to end and empties the handle. True when it ended within
 * the wait. */
bool launcher_child_stop(launcher_child &child, int wait_ms);

/* The process's environment as NAME=VALUE texts. */
std::vector<std::string> launcher_current_env(void);
/* env with NAME set to value (replacing an existing NAME=). */
void launcher_env_set(std::vector<std::string> &env, const std::string &name, const std::string &value);
/* The value of NAME in env, or null. */
const char *launcher_env_get(const std::vector<std::string> &env, const char *name);
