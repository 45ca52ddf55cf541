#pragma once
/* The launcher's children: the runtime to play, the runtime's precompile
 * mode and the outside game-code builder; the readiness tests that decide
 * which of them is needed, and the readers of their progress files. All run
 * on the UI thread and never wait for a child. Texts go to
 * g_launcher.status_text and the detail fields. */
#include <string>
#include <vector>

#include "shared/precompile_files.h"

/* Program names on this platform, relative to the package root or the
 * builder folder. */
#define LAUNCHER_RUNTIME PRECOMPILE_RUNTIME
#define LAUNCHER_BUILDER "pellum-gamebuild"
#define LAUNCHER_GAMELIB_ID "gamebuild/kestrum.so.id"

void start_precompile(bool then_play);
void launch_game(void);
bool start_gamebuild(bool then_play);

bool shader_cache_done(void);
bool game_code_ready(void);
bool gamebuild_tool_present(void);
/* TAVO_GAMEBUILD_DIR when set and not empty, else <root>/build/gamebuild. */
std::string gamebuild_dir(void);
/* First line of a text file (at most 127 bytes), trailing CR, LF and blanks
 * removed; empty when the file cannot be opened. */
std::string read_first_line(const std::string &path);

void read_precompile_progress(void);
void read_gamebuild_progress(void);

/* The environment of a runtime start: the launcher's start-up environment,
 * the valid entries of tavo_env.ini, and <root>/build first in PATH. */
std::vector<std::string> runtime_child_env(void);
/* One variable of that environment other than PATH, without making the
 * whole of it: the last valid tavo_env.ini row of that name, else the
 * start-up environment's value; null when neither has it. */
const char *runtime_env_get(const char *name);
