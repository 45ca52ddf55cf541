// The input a user scripts: an input replay file (TAVO_INPUT_REPLAY, also
// recorded again through TAVO_INPUT_RECORD) and the scripted-input switches
// (TOLVENAR_HOST_INPUT, TOLVENAR_INPUT, TOLVENAR_BIND_TEST), played over 64
// presented frames with the events they push handed to the input layer.
// Input: the replay file, then each switch's value, as separate parts. A
// replay whose times go backwards is left out: it stops the run on
// purpose ("unsorted input replay").
#include <SDL3/SDL.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/core/diag/diag_frame.h"
#include "runtime/core/diag/diag_frame_internal.h"
#include "runtime/services/input.h"
#include "runtime/services/input_internal.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

constexpr uint64_t k_frames = 64;
const char *const k_switches[] = {"TOLVENAR_HOST_INPUT", "TOLVENAR_INPUT", "TOLVENAR_BIND_TEST"};

// The times of the replay's event lines as the reader takes them; false
// when one goes backwards.
bool sorted_times(const std::string &file, std::vector<uint64_t> *times)
{
    size_t at = 0;
    while (at < file.size()) {
        size_t end = file.find('\n', at);
        if (end == std::string::npos) end = file.size();
        const std::string line = file.substr(at, end - at + 1);
        at = end + 1;
        if (line.empty() || line[0] == '#' || line[0] == '\n' || line[0] == '\r') continue;
        unsigned long long t, b;
        long long s[4];
        if (std::sscanf(line.c_str(), "%llu %llx %lld %lld %lld %lld", &t, &b, &s[0], &s[1], &s[2], &s[3]) != 6)
            continue;
        if (!times->empty() && t < times->back()) return false;
        times->push_back(t);
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    for (const char *v : {"TAVO_DETERMINISTIC", "TAVO_INPUT_TIME", "TOLVENAR_NO_USER_INPUT", "TOLVENAR_DUMP_PAD"})
        unsetenv(v);
    SDL_Init(SDL_INIT_EVENTS);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::vector<std::string> p = fuzz_target::parts(data, size, 4);
    std::vector<uint64_t> times;
    // A NUL ends the line for the reader, not for this check: leave such
    // files out rather than read them two ways.
    if (p[0].find('\0') != std::string::npos || !sorted_times(p[0], &times)) return 0;
    const fuzz_target::in_scratch here;
    const std::string &dir = here.path;
    fuzz_target::write_file("replay.txt", p[0]);
    setenv("TAVO_INPUT_REPLAY", (dir + "/replay.txt").c_str(), 1);
    setenv("TAVO_INPUT_RECORD", (dir + "/record.txt").c_str(), 1);
    for (size_t i = 0; i < 3; i++) {
        if (i + 1 < p.size() && p[i + 1].find('\0') == std::string::npos)
            setenv(k_switches[i], p[i + 1].c_str(), 1);
        else
            unsetenv(k_switches[i]);
    }
    diag_frame_reset();
    input_script_test_reset();
    input_reset();

    // The replay at every frame, at each event's time and just around it.
    std::vector<uint64_t> keys;
    for (uint64_t f = 0; f < k_frames; f++) keys.push_back(f);
    for (size_t i = 0; i < times.size() && i < 256; i++)
        for (uint64_t d : {0ull, 1ull, ~0ull}) keys.push_back(times[i] + d);
    for (uint64_t key : keys) {
        uint64_t buttons = key;
        int32_t s[4] = {1, -1, 2, -2};
        diag_input(key, &buttons, &s[0], &s[1], &s[2], &s[3]);
    }
    for (uint64_t f = 1; f <= k_frames; f++) {
        input_frame(f);
        SDL_Event e;
        while (SDL_PollEvent(&e)) input_handle_event(&e);
    }
    for (const char *v : k_switches) unsetenv(v);
    unsetenv("TAVO_INPUT_REPLAY");
    unsetenv("TAVO_INPUT_RECORD");
    diag_frame_reset();
    return 0;
}
