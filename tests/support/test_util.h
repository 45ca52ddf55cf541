#pragma once
// Small helpers shared by the test binaries: temporary folders, files, and
// running a program with its own argument vector and environment.
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tavo_test {

// A fresh folder under $TMPDIR (or /tmp), removed with its contents on scope exit.
struct TempDir {
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string path;
    std::string file(const std::string &name) const { return path + "/" + name; }
};

std::string read_file(const std::string &path, bool *ok = nullptr);
bool write_file(const std::string &path, const std::string &data);
bool file_exists(const std::string &path);
bool remove_tree(const std::string &path);

// Environment variables of the source, binary and test-binary folders.
std::string source_dir();
std::string binary_dir();
std::string test_bin_dir();
std::string package_dir();

struct RunResult {
    int exit_code = -1;   // exit status, or 128 + signal when killed
    int signal = 0;       // signal that ended it, 0 when it exited
    std::string out;      // standard output
    std::string err;      // standard error
};

struct RunOptions {
    std::map<std::string, std::string> set_env;   // added or replaced
    std::vector<std::string> unset_env;           // removed
    std::string cwd;                              // "" keeps ours
    bool close_stderr = false;                    // start with fd 2 closed
    bool close_stdout = false;                    // start with fd 1 closed
    bool close_stdin = false;                     // start with fd 0 closed
    std::string stdin_data;
    int timeout_s = 120;                          // killed after this
};

// Runs argv[0] (a path) with argv; never through a shell.
RunResult run(const std::vector<std::string> &argv, const RunOptions &opt = {});
// Starts argv[0] with argv (the environment and folder of opt; its timeout
// and input are the caller's business) with standard output and error into
// the file log, and returns at once: the child's pid, for waitpid and kill.
pid_t start(const std::vector<std::string> &argv, const RunOptions &opt, const std::string &log);

// The lines of text that begin with prefix, in order.
std::vector<std::string> lines_with(const std::string &text, const std::string &prefix);
// CRC-32 as zip and PNG define it (the demo prints it over what it read back).
uint32_t crc32(const std::vector<uint8_t> &bytes);

// Copies a file, keeping its mode bits.
bool copy_file(const std::string &from, const std::string &to);

}  // namespace tavo_test
