#pragma once
// What the fuzz targets share: splitting an input into the files it stands
// for, a private working folder (the runtime writes cache/, crash/ and its
// settings relative to it), and the guest window for the targets that need
// it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);

namespace fuzz_target {

// The line that separates the files of a multi-file input.
constexpr const char *k_separator = "\n==\n";

// The input cut at each separator line into at most max parts (the last
// part keeps any further separators).
std::vector<std::string> parts(const uint8_t *data, size_t size, size_t max);
// The parts joined again: what a seed generator writes.
std::string join(const std::vector<std::string> &parts);

// A folder of its own for this process, made under $TMPDIR on first use
// (removed when the process exits). The runtime writes relative paths
// (cache/, crash/): an input runs inside it, so that each starts empty.
const std::string &scratch_path();
// For the span of one input: empties the folder and makes it the working
// folder, then goes back to the one before (a fuzzing engine writes its
// corpus and findings relative to that).
struct in_scratch {
    in_scratch();
    ~in_scratch();
    in_scratch(const in_scratch &) = delete;
    in_scratch &operator=(const in_scratch &) = delete;
    const std::string &path;
    int previous;  // the working folder before, open
};
// The same for another folder, not emptied.
struct in_folder {
    explicit in_folder(const std::string &dir);
    ~in_folder();
    in_folder(const in_folder &) = delete;
    in_folder &operator=(const in_folder &) = delete;
    int previous;
};
// Writes bytes to path (relative to the working folder), making its folders.
bool write_file(const std::string &path, const std::string &bytes);

// For targets that need guest memory: reserves the guest window (a failure
// ends the process) under a last-resort fault handler, so that a host fault
// the window does not resolve aborts the process, which the fuzzing engine
// records as a crash of the input. Call from LLVMFuzzerInitialize.
void reserve_window();

}  // namespace fuzz_target
