// File system: 1 MiB sequential reads through the file commands' read and
// through the RomFS storage (with its file naming and counters) into guest
// memory, as plain functions, as handlers and as whole IPC requests, against
// plain pread of the same bytes; and the journal's copy of a
// 10 MiB, 200-file save (flushed to the disk) against `cp -r` of the same tree.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bench/bench_guest.h"
#include "runtime/core/dispatch/guest_cpu.h"
#include "runtime/core/plat/hostfile.h"
#include "runtime/core/ipc/ipc.h"
#include "runtime/services/fs_ops.h"
#include "runtime/services/fsp_srv.h"
#include "runtime/services/romfs_index.h"
#include "runtime/services/romfs_storage.h"
#include "runtime/services/save_journal.h"

extern char **environ;

namespace {

constexpr uint64_t k_chunk = 1 << 20;
// Sixty-four files of 1 MiB make a 64 MiB data area, so the reads cycle through it and do not keep
// rereading the same 1 MiB.
constexpr int k_files = 64;  // 64 files of 1 MiB: every read enters a new file
constexpr uint64_t k_data_start = 0x200;
constexpr uint64_t k_guest_buf = 0x7260000000ull;

void put32(std::vector<uint8_t> &b, uint32_t v) { b.insert(b.end(), (uint8_t *)&v, (uint8_t *)&v + 4); }
void put64(std::vector<uint8_t> &b, uint64_t v) { b.insert(b.end(), (uint8_t *)&v, (uint8_t *)&v + 8); }

struct bench_files {
    std::string dir, image;
    // Lays out the image as a header at 0, the file data from k_data_start, then the two hash
    // tables and the two entry tables after the data. It exits the process if any write fails or
    // romfs_image_open rejects the result.
    bench_files()
    {
        char tmpl[] = "/tmp/tavo-bench-XXXXXX";
        dir = mkdtemp(tmpl);
        image = dir + "/romfs.bin";
        // A RomFS image: the root folder and k_files files of 1 MiB each.
        std::vector<uint8_t> dirs, files;
        // The root folder's entry: six 32-bit words with no child folders or files linked from it.
        for (uint32_t v : {0u, 0xFFFFFFFFu, 0xFFFFFFFFu, 0u, 0xFFFFFFFFu, 0u}) put32(dirs, v);
        for (int i = 0; i < k_files; i++) {
            char name[16];
            int len = std::snprintf(name, sizeof name, "f%03d.bin", i);
            // Each file entry is 32 fixed bytes plus its name padded to 4, so "f000.bin" (8 bytes)
            // puts the next entry 40 bytes on. The last entry gets 0xFFFFFFFF instead of an
            // offset.
            uint32_t next = i + 1 < k_files ? (uint32_t)(files.size() + 32 + ((len + 3) & ~3)) : 0xFFFFFFFFu;
            put32(files, 0);
            put32(files, next);
            // File i's data starts at i MiB from the data area, and every file's size is 1 MiB.
            put64(files, (uint64_t)i * k_chunk);
            put64(files, k_chunk);
            put32(files, 0xFFFFFFFFu);
            put32(files, (uint32_t)len);
            files.insert(files.end(), name, name + len);
            // Pads the name with zeros up to the next multiple of 4 so the next entry starts
            // aligned.
            files.resize((files.size() + 3) & ~3ull);
        }
        // The tables follow the data: 0x200 + 64 MiB.
        uint64_t tables = k_data_start + k_files * k_chunk;
        // Each hash table is the single word 0xFFFFFFFF, matching the size 4 that the header
        // records for both.
        std::vector<uint8_t> hash{0xFF, 0xFF, 0xFF, 0xFF};
        std::vector<uint8_t> head;
        uint64_t dh = tables, dt = dh + 4, fh = dt + dirs.size(), ft = fh + 4;
        // Ten 64-bit fields, 80 bytes in all: the header size, then offset and size pairs for the
        // folder hash, folder table, file hash and file table, then the data offset.
        for (uint64_t v : {(uint64_t)80, dh, (uint64_t)4, dt, (uint64_t)dirs.size(), fh, (uint64_t)4, ft,
                           (uint64_t)files.size(), k_data_start})
            put64(head, v);
        int fd = open(image.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
        std::vector<uint8_t> data(k_chunk);
        // A byte pattern that varies with position, so no read is served from all-zero data.
        for (uint64_t i = 0; i < data.size(); i++) data[i] = (uint8_t)(i * 131 + 7);
        bool ok = pwrite(fd, head.data(), head.size(), 0) == (ssize_t)head.size();
        for (int i = 0; i < k_files; i++)
            ok &= pwrite(fd, data.data(), data.size(), (off_t)(k_data_start + i * k_chunk)) == (ssize_t)data.size();
        ok &= pwrite(fd, hash.data(), 4, (off_t)dh) == 4 && pwrite(fd, dirs.data(), dirs.size(), (off_t)dt) > 0 &&
              pwrite(fd, hash.data(), 4, (off_t)fh) == 4 && pwrite(fd, files.data(), files.size(), (off_t)ft) > 0;
        close(fd);
        if (!ok || !romfs_image_open(image.c_str())) {
            std::fprintf(stderr, "bench: cannot write %s\n", image.c_str());
            std::exit(1);
        }
        // Every benchmark reads into k_guest_buf, so the guest space is reserved and that 1 MiB
        // range is prepared here, once, before any read.
        bench_reserve_guest();
        plat_guest_io_prepare(k_guest_buf, k_chunk, 1);
    }
    ~bench_files() { plat_remove_tree(dir.c_str()); }
};

bench_files &files()
{
    // Built on first use, so only benchmarks that are actually run pay for writing the 64 MiB
    // image. The destructor removes the directory at exit.
    static bench_files f;
    return f;
}

int image_fd()
{
    // Calls files() first so the image exists. The descriptor is opened once and shared by every
    // read benchmark.
    static int fd = open(files().image.c_str(), O_RDONLY);
    return fd;
}

// Post-increments i and wraps after k_files: i=0 gives 0x200, i=1 gives 0x200 + 1 MiB, and i=64
// gives 0x200 again.
uint64_t next_offset(uint64_t &i) { return k_data_start + (i++ % k_files) * k_chunk; }

void BM_PlainPread1MiB(benchmark::State &state)
{
    int fd = image_fd();
    uint64_t i = 0;
    // The baseline reads straight into the host address k_guest_buf, the same bytes the
    // guest-memory paths below fill.
    for (auto _ : state) benchmark::DoNotOptimize(pread(fd, (void *)k_guest_buf, k_chunk, (off_t)next_offset(i)));
    state.SetBytesProcessed((int64_t)(state.iterations() * k_chunk));
}
BENCHMARK(BM_PlainPread1MiB);

void BM_FileCommandRead1MiB(benchmark::State &state)
{
    int fd = image_fd();
    uint64_t i = 0, done;
    int err;
    // done and err are outputs that this loop overwrites and never checks.
    for (auto _ : state) fs_file_read(fd, (int64_t)next_offset(i), k_guest_buf, k_chunk, &done, &err);
    state.SetBytesProcessed((int64_t)(state.iterations() * k_chunk));
}
BENCHMARK(BM_FileCommandRead1MiB);

void BM_RomfsStorageRead1MiB(benchmark::State &state)
{
    image_fd();
    // Sized to the end of the file data, so every offset from next_offset plus 1 MiB lies inside
    // the storage.
    romfs_storage st{image_fd(), (int64_t)(k_data_start + k_files * k_chunk), 0};
    uint64_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(romfs_storage_read(&st, next_offset(i), k_guest_buf, k_chunk));
    state.SetBytesProcessed((int64_t)(state.iterations() * k_chunk));
}
BENCHMARK(BM_RomfsStorageRead1MiB);

// The same reads as the commands' handlers see them: an IFile read and an
// IStorage read with a B buffer in guest memory.
void handler_reads(benchmark::State &state, service_handler handler, void *data, uint32_t offset_at)
{
    service svc{};
    svc.handler = handler;
    svc.data = data;
    uint8_t args[32] = {};
    ipc_request req{};
    req.type = 4;
    req.cmd = 0;
    req.data = args;
    req.data_size = sizeof args;
    req.b[0] = {k_guest_buf, k_chunk};
    req.b_count = 1;
    uint64_t i = 0, size = k_chunk;
    // The size sits 8 bytes after the offset and is set once. Only the offset changes per
    // iteration.
    std::memcpy(args + offset_at + 8, &size, 8);
    for (auto _ : state) {
        uint64_t off = next_offset(i);
        std::memcpy(args + offset_at, &off, 8);
        // A fresh response each iteration, so no result carries over from the previous call.
        ipc_response resp{};
        handler(&svc, &req, &resp);
        benchmark::DoNotOptimize(resp.result);
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * k_chunk));
}

void BM_IFileRead1MiB(benchmark::State &state)
{
    fs_file f{};
    f.fd = image_fd();
    f.journal_slot = -1;
    std::snprintf(f.path, sizeof f.path, "%s", files().image.c_str());
    // IFile reads take their offset at byte 8 of the arguments; IStorage reads take it at byte 0.
    handler_reads(state, fs_file_handler, &f, 8);
}
BENCHMARK(BM_IFileRead1MiB);

void BM_IStorageRead1MiB(benchmark::State &state)
{
    romfs_storage st{image_fd(), (int64_t)(k_data_start + k_files * k_chunk), 0};
    handler_reads(state, romfs_storage_handler, &st, 0);
}
BENCHMARK(BM_IStorageRead1MiB);

// The same reads as whole IPC requests on a session: the request written
// into the thread's message buffer, parsed, handled and answered.
void ipc_reads(benchmark::State &state, service_handler handler, void *data, uint32_t offset_at)
{
    bench_reserve_guest();
    service *svc = service_new("bench:fs", handler, data);
    const uint32_t session = ipc_session_open(svc);
    guest_cpu cpu{};
    // The message buffer is reached through this address as a host pointer. It lies in the guest
    // range reserved just above.
    cpu.tpidrro_el0 = 0x70900FFC00ull;  // a thread-local slot
    auto *msg = reinterpret_cast<uint8_t *>(cpu.tpidrro_el0);
    uint64_t i = 0;
    // The whole request is rebuilt each iteration, because the reply is written into the same
    // buffer (its result is read back from byte 24).
    for (auto _ : state) {
        // One B descriptor; the raw data (16 bytes of alignment slack, the
        // "SFCI" header, 24 bytes of arguments) at the next 16-byte boundary.
        uint32_t w[20] = {};
        w[0] = 4u | 1u << 24;
        w[1] = 14;
        w[2] = (uint32_t)k_chunk;
        w[3] = (uint32_t)k_guest_buf;
        // Splits the address's high bits: bits 32-35 go to bits 28-31 and bits 36-38 go to bits
        // 2-4. For 0x7260000000 that is 2 and 7, giving 0x2000001C.
        w[4] = (uint32_t)((k_guest_buf >> 36) & 7) << 2 | (uint32_t)((k_guest_buf >> 32) & 0xF) << 28;
        w[8] = 0x49434653;
        w[10] = 0;  // command 0: read
        uint64_t args[3] = {};
        // The same argument layout as handler_reads: the offset at offset_at and the size 8 bytes
        // after it.
        args[offset_at / 8] = next_offset(i);
        args[offset_at / 8 + 1] = k_chunk;
        std::memcpy(&w[12], args, sizeof args);
        std::memcpy(msg, w, sizeof w);
        benchmark::DoNotOptimize(ipc_handle_request(&cpu, session));
    }
    uint32_t result;
    // Only the last iteration's result is checked.
    std::memcpy(&result, msg + 24, 4);
    if (result != 0) state.SkipWithError("the read failed");
    state.SetBytesProcessed((int64_t)(state.iterations() * k_chunk));
}

void BM_IpcIFileRead1MiB(benchmark::State &state)
{
    // Static because the service made by ipc_reads keeps this pointer and is not closed
    // afterwards.
    static fs_file f{};
    f.fd = image_fd();
    f.journal_slot = -1;
    std::snprintf(f.path, sizeof f.path, "%s", files().image.c_str());
    ipc_reads(state, fs_file_handler, &f, 8);
}
BENCHMARK(BM_IpcIFileRead1MiB);

void BM_IpcIStorageRead1MiB(benchmark::State &state)
{
    static romfs_storage st;
    st = romfs_storage{image_fd(), (int64_t)(k_data_start + k_files * k_chunk), 0};
    ipc_reads(state, romfs_storage_handler, &st, 0);
}
BENCHMARK(BM_IpcIStorageRead1MiB);

// A save of 200 files, 10 MiB in all, in a few folders.
struct bench_save {
    std::string dir, save;
    bench_save()
    {
        char tmpl[] = "/tmp/tavo-bench-XXXXXX";
        dir = mkdtemp(tmpl);
        save = dir + "/save_0";
        mkdir(save.c_str(), 0755);
        // 10 MiB / 200 = 52428 bytes per file, integer division.
        std::vector<char> data(10 * 1024 * 1024 / 200);
        for (size_t i = 0; i < data.size(); i++) data[i] = (char)(i * 7);
        // Five folders d0 to d4. File i goes in folder i % 5, so f7 lands in d2.
        for (int d = 0; d < 5; d++) mkdir((save + "/d" + std::to_string(d)).c_str(), 0755);
        for (int i = 0; i < 200; i++) {
            std::string p = save + "/d" + std::to_string(i % 5) + "/f" + std::to_string(i);
            int fd = open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
            if (fd < 0 || write(fd, data.data(), data.size()) != (ssize_t)data.size()) std::exit(1);
            close(fd);
        }
    }
    ~bench_save() { plat_remove_tree(dir.c_str()); }
};

void BM_JournalBegin10MiB200Files(benchmark::State &state)
{
    bench_save s;
    // Set to 0 only for this run, then removed after the loop.
    setenv("TAVO_SAVE_BACKUPS", "0", 1);
    save_journal_forget_all();
    int slot = save_register(s.save.c_str());
    for (auto _ : state) {
        // Only the journal's begin is timed. The commit runs with the clock paused, so each
        // iteration starts from a committed save.
        save_journal_begin(slot);
        state.PauseTiming();
        save_commit(slot);
        state.ResumeTiming();
    }
    unsetenv("TAVO_SAVE_BACKUPS");
    save_journal_forget_all();
    state.SetBytesProcessed((int64_t)state.iterations() * 10 * 1024 * 1024);
}
BENCHMARK(BM_JournalBegin10MiB200Files)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CpR10MiB200Files(benchmark::State &state)
{
    bench_save s;
    std::string dst = s.dir + "/copy";
    for (auto _ : state) {
        // dst does not exist before each copy, so cp creates it as the copy. Removing it untimed
        // afterwards keeps the next copy from nesting inside it.
        const char *argv[] = {"/bin/cp", "-r", s.save.c_str(), dst.c_str(), nullptr};
        pid_t pid;
        int status = 0;
        if (posix_spawn(&pid, argv[0], nullptr, nullptr, (char **)argv, environ) != 0 ||
            waitpid(pid, &status, 0) != pid || status != 0) {
            state.SkipWithError("cp -r failed");
            break;
        }
        state.PauseTiming();
        plat_remove_tree(dst.c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * 10 * 1024 * 1024);
}
BENCHMARK(BM_CpR10MiB200Files)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
