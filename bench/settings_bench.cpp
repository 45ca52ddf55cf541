// Settings file: load and save of a full tavo.ini against reading and
// writing the same bytes plainly (open, read; write, sync, rename), so the
// parse and format cost shows against the file cost.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "runtime/core/settings.h"

namespace {

struct bench_file {
    std::string dir, path, text;
    bench_file()
    {
        char tmpl[] = "/tmp/tavo-bench-XXXXXX";
        dir = mkdtemp(tmpl);
        path = dir + "/tavo.ini";
        setenv("TAVO_INI", path.c_str(), 1);
        settings_reset_defaults();
        // A full file: every key this version writes, mods, and the lines of
        // other versions and of the launcher that a save carries over.
        std::string extra;
        for (int i = 0; i < 40; i++) extra += "mod_pack_" + std::to_string(i) + " = " + std::to_string(i & 1) + "\n";
        for (int i = 0; i < 51; i++) extra += "bind_key_slot" + std::to_string(i) + " = Left Shift\n";
        FILE *f = std::fopen(path.c_str(), "w");
        std::fputs(extra.c_str(), f);
        std::fclose(f);
        settings_load();
        settings_save();
        FILE *r = std::fopen(path.c_str(), "rb");
        char buf[65536];
        size_t n = std::fread(buf, 1, sizeof buf, r);
        std::fclose(r);
        text.assign(buf, n);
    }
};

bench_file &file()
{
    static bench_file f;
    return f;
}

void BM_SettingsLoad(benchmark::State &state)
{
    bench_file &f = file();
    for (auto _ : state) settings_load();
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)f.text.size());
}
BENCHMARK(BM_SettingsLoad);

void BM_PlainRead(benchmark::State &state)
{
    bench_file &f = file();
    char buf[65536];
    for (auto _ : state) {
        int fd = open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
        ssize_t n = read(fd, buf, sizeof buf);
        close(fd);
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)f.text.size());
}
BENCHMARK(BM_PlainRead);

void BM_SettingsSave(benchmark::State &state)
{
    bench_file &f = file();
    for (auto _ : state) settings_save();
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)f.text.size());
}
BENCHMARK(BM_SettingsSave);

void BM_PlainReplace(benchmark::State &state)
{
    bench_file &f = file();
    std::string tmp = f.path + ".plain.tmp";
    for (auto _ : state) {
        int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        benchmark::DoNotOptimize(write(fd, f.text.data(), f.text.size()));
        fsync(fd);
        close(fd);
        rename(tmp.c_str(), f.path.c_str());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)f.text.size());
}
BENCHMARK(BM_PlainReplace);

}  // namespace
