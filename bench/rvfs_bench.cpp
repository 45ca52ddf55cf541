// The virtual RomFS: 1 MiB reads against pread of the same host file, 4 KiB
// random reads over 600 files against pread of already open files, and the
// build over 50,000 files in 5,000 folders against a bare readdir and stat
// walk of the same tree.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "runtime/services/rvfs.h"
#include "runtime/services/rvfs_internal.h"

namespace {

// Shifting 1 by 20 gives 1,048,576 bytes; k_big spans 64 of these, and both 1 MiB read loops wrap
// their offset at that size.
constexpr uint64_t k_mib = 1 << 20;
constexpr uint64_t k_big = 64 * k_mib;
// The 600 files are spread over the 20 folders d0 to d19 by i % 20, so each folder holds 30 of
// them.
constexpr int k_small_files = 600;
constexpr uint64_t k_small_size = 64 * 1024;
// The wide tree has 5,000 leaf folders grouped 100 to a parent, which gives 50 parents; each leaf
// holds 50,000 / 5,000 = 10 empty files.
constexpr int k_walk_folders = 5000, k_walk_files = 50000;

// mkdtemp replaces the XXXXXX in place with a unique suffix and creates the folder; the result is
// copied into the returned string before tmpl goes out of scope.
std::string make_dir()
{
    char tmpl[] = "/tmp/tavo-rvfs-bench-XXXXXX";
    return mkdtemp(tmpl);
}

// Writes whole 1 MiB blocks of 'r' until at least size bytes are out, so a size that is not a
// multiple of 1 MiB is rounded up to the next whole block; if fopen fails, nothing is written.
void write_file(const std::string &path, uint64_t size)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    std::vector<char> buf(k_mib, 'r');
    for (uint64_t done = 0; f && done < size; done += buf.size()) std::fwrite(buf.data(), 1, buf.size(), f);
    if (f) std::fclose(f);
}

// One tree per kind, made once; the image is rebuilt when another tree was
// the last one built.
struct trees {
    std::string big, small, wide;
    // The folder the rvfs image was last built from; use compares against it to skip a rebuild.
    std::string current;
    trees()
    {
        big = make_dir();
        write_file(big + "/big.bin", k_big);
        small = make_dir();
        for (int i = 0; i < k_small_files; i++) {
            const std::string folder = small + "/d" + std::to_string(i % 20);
            mkdir(folder.c_str(), 0755);
            write_file(folder + "/f" + std::to_string(i), k_small_size);
        }
        wide = make_dir();
        for (int d = 0; d < k_walk_folders; d++) {
            const std::string folder = wide + "/" + std::to_string(d / 100) + "/" + std::to_string(d);
            // The parent d / 100 is made for every leaf; after the first leaf of each hundred,
            // mkdir fails on the existing folder, and that failure is ignored.
            mkdir((wide + "/" + std::to_string(d / 100)).c_str(), 0755);
            mkdir(folder.c_str(), 0755);
            for (int f = 0; f < k_walk_files / k_walk_folders; f++)
                close(open((folder + "/file" + std::to_string(f)).c_str(), O_CREAT | O_WRONLY, 0644));
        }
    }
    // The trees are removed once the run is over (outside any timing): a
    // run leaves nothing behind in /tmp.
    ~trees()
    {
        // The image is dropped before its folders are removed.
        rvfs_forget();
        std::error_code ec;
        for (const std::string *dir : {&big, &small, &wide}) std::filesystem::remove_all(*dir, ec);
    }
    void use(const std::string &dir)
    {
        if (current == dir) return;
        char err[256];
        // A failed build is only reported: current still records dir, so later calls for the same
        // folder do not retry.
        if (!rvfs_init(dir.c_str(), err, sizeof err)) std::fprintf(stderr, "rvfs bench: %s\n", err);
        current = dir;
    }
};

trees &tree()
{
    // The trees are built on the first call only, so their costly creation happens before the loop
    // of whichever benchmark first asks; the static's destructor removes them at exit.
    static trees t;
    return t;
}

void BM_RvfsRead1MiB(benchmark::State &state)
{
    tree().use(tree().big);
    std::vector<char> buf(k_mib);
    uint64_t at = 0;
    for (auto _ : state) {
        // Image offsets start at 512 here and in the random-read benchmark; at steps 0, 1 MiB,
        // ..., 63 MiB and then wraps to 0.
        benchmark::DoNotOptimize(rvfs_read(buf.data(), k_mib, 512 + at));
        at = (at + k_mib) % k_big;
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)k_mib);
}
BENCHMARK(BM_RvfsRead1MiB);

void BM_PreadSameFile1MiB(benchmark::State &state)
{
    // Called only to make sure the trees exist before big.bin is opened.
    tree();
    const int fd = open((tree().big + "/big.bin").c_str(), O_RDONLY);
    std::vector<char> buf(k_mib);
    uint64_t at = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(pread(fd, buf.data(), k_mib, (off_t)at));
        at = (at + k_mib) % k_big;
    }
    close(fd);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)k_mib);
}
BENCHMARK(BM_PreadSameFile1MiB);

// Random 4 KiB reads inside the 600 files (the image's data area holds
// them back to back: each file's size is a multiple of 16).
void BM_RvfsRandom4KiB(benchmark::State &state)
{
    tree().use(tree().small);
    std::mt19937_64 rng(1);
    char buf[4096];
    for (auto _ : state) {
        // off ranges over 0 to 61,439, so a 4 KiB read that starts there ends within 64 KiB; for
        // example, file 3 with off 100 reads at image offset 512 + 196,608 + 100 = 197,220.
        const uint64_t file = rng() % k_small_files, off = rng() % (k_small_size - sizeof buf);
        benchmark::DoNotOptimize(rvfs_read(buf, sizeof buf, 512 + file * k_small_size + off));
    }
}
BENCHMARK(BM_RvfsRandom4KiB);

void BM_PreadOpenFilesRandom4KiB(benchmark::State &state)
{
    std::vector<int> fds;
    // All 600 files are opened before timing, so the loop measures only pread.
    for (int i = 0; i < k_small_files; i++)
        fds.push_back(open((tree().small + "/d" + std::to_string(i % 20) + "/f" + std::to_string(i)).c_str(), O_RDONLY));
    // This is the same seed as the rvfs random benchmark, so both draw the same sequence of file
    // and offset pairs; here the offset is relative to each file's own start.
    std::mt19937_64 rng(1);
    char buf[4096];
    for (auto _ : state) {
        const uint64_t file = rng() % k_small_files, off = rng() % (k_small_size - sizeof buf);
        benchmark::DoNotOptimize(pread(fds[file], buf, sizeof buf, (off_t)off));
    }
    for (int fd : fds) close(fd);
}
BENCHMARK(BM_PreadOpenFilesRandom4KiB);

void BM_RvfsInit50000Files(benchmark::State &state)
{
    tree();
    // The variable is set with overwrite for the builds only and removed afterwards.
    setenv("TAVO_NO_MODS", "1", 1);
    for (auto _ : state) {
        char err[256];
        benchmark::DoNotOptimize(rvfs_init(tree().wide.c_str(), err, sizeof err));
    }
    // The last build in the loop was of the wide tree, so later use calls rebuild when they ask
    // for big or small.
    tree().current = tree().wide;
    unsetenv("TAVO_NO_MODS");
}
BENCHMARK(BM_RvfsInit50000Files)->Unit(benchmark::kMillisecond);

uint64_t walk(int dirfd)
{
    // fdopendir takes over dirfd and closedir closes it; a failed openat passes -1, which
    // fdopendir rejects, so that branch counts 0.
    DIR *d = fdopendir(dirfd);
    if (!d) return 0;
    uint64_t n = 0;
    while (dirent *e = readdir(d)) {
        // Skips . and .., and also any other name that begins with a dot.
        if (e->d_name[0] == '.') continue;
        struct stat st;
        if (fstatat(dirfd, e->d_name, &st, 0) != 0) continue;
        // Counts files and folders alike: for the wide tree, 50 + 5,000 + 50,000 = 55,050.
        n++;
        if (S_ISDIR(st.st_mode)) n += walk(openat(dirfd, e->d_name, O_RDONLY | O_DIRECTORY));
    }
    closedir(d);
    return n;
}

void BM_ReaddirStatWalk50000Files(benchmark::State &state)
{
    tree();
    // Each iteration opens the root afresh, because walk closes the descriptor it is given.
    for (auto _ : state) benchmark::DoNotOptimize(walk(open(tree().wide.c_str(), O_RDONLY | O_DIRECTORY)));
}
BENCHMARK(BM_ReaddirStatWalk50000Files)->Unit(benchmark::kMillisecond);

}  // namespace
