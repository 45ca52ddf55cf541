#pragma once
/* Desktop programs the launcher starts for the user, found on the PATH of
 * its start-up environment: the folder opener (xdg-open) and the archiver
 * (bsdtar). */
#include <string>

/* The path of a program on the start-up PATH ("" when no executable file of
 * that name is found). Empty PATH entries mean the working folder. */
std::string launcher_find_program(const char *name);

/* Opens a folder in the desktop's file manager: xdg-open <folder>, detached
 * and never waited for. False (with a log line) when it cannot be started. */
bool launcher_open_folder(const std::string &folder);
