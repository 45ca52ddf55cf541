// The fuzz targets' main() where no fuzzing engine links them: feeds every
// file named on the command line, and every regular file of every folder
// named (in name order), to LLVMFuzzerTestOneInput once. Each input's name
// is printed before it runs, so that a crash names the input. No input at
// all is a failure: a target must have its seeds.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

namespace {

bool is_dir(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void add_inputs(const std::string &path, std::vector<std::string> *out)
{
    if (!is_dir(path)) {
        out->push_back(path);
        return;
    }
    std::vector<std::string> names;
    if (DIR *d = opendir(path.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    for (const std::string &n : names)
        if (!is_dir(path + "/" + n)) out->push_back(path + "/" + n);
}

// The input running now; an exit() while one runs (the target ended the
// process) fails the replay instead of passing with the code it was given.
const char *g_running;

void exit_during_input()
{
    if (!g_running) return;
    std::fprintf(stderr, "replay: the process ended during %s\n", g_running);
    std::fflush(stderr);
    _exit(1);
}

bool read_all(const std::string &path, std::vector<uint8_t> *out)
{
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    uint8_t buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out->insert(out->end(), buf, buf + n);
    std::fclose(f);
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> inputs;
    for (int i = 1; i < argc; i++) add_inputs(argv[i], &inputs);
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
    std::atexit(exit_during_input);
    for (const std::string &path : inputs) {
        std::vector<uint8_t> data;
        if (!read_all(path, &data)) {
            std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
            return 1;
        }
        std::fprintf(stderr, "replay: %s (%zu bytes)\n", path.c_str(), data.size());
        std::fflush(stderr);
        g_running = path.c_str();
        LLVMFuzzerTestOneInput(data.data(), data.size());
        g_running = nullptr;
    }
    std::fprintf(stderr, "replay: %zu inputs\n", inputs.size());
    return inputs.empty() ? 1 : 0;
}
