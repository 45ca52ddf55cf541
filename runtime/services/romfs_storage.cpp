/*
 * Serves the game's RomFS storage from one of two sources, chosen once at the first open. One is a
 * virtual image built over the romfs folder; the other is the image file named after that folder
 * with ".bin" appended. romfs_storage_open makes the choice under g_open_lock, opens the image and
 * its index on first use, and gives each storage its own duplicate descriptor. romfs_storage_read
 * then reads through rvfs or into guest memory, names the file the read starts in, and counts
 * reads. romfs_image_reset closes the shared image and drops the index but keeps the chosen
 * source.
 */
#include "runtime/services/romfs_storage.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/core/boot.h"
#include "runtime/core/dispatch/dispatch.h"
#include "runtime/core/plat/plat.h"
#include "runtime/game/fs_hooks.h"
#include "runtime/services/romfs_index.h"
#include "runtime/services/rvfs.h"

namespace {

enum { SOURCE_UNKNOWN, SOURCE_VIRTUAL, SOURCE_IMAGE };

// Serialises the source choice and the image's first open: two first opens
// at once would otherwise build two indexes and close each other's image.
std::mutex g_open_lock;
// Set by choose_source and never set back to unknown, not even by romfs_image_reset.
std::atomic<int> g_source{SOURCE_UNKNOWN};
std::atomic<int> g_image_fd{-1};
std::atomic<int64_t> g_image_size{0};

std::atomic<uint64_t> g_reads{0}, g_bytes{0};
// Compared by address, not by text.
std::atomic<const char *> g_last_name{nullptr};

bool log_files()
{
    // The environment is read once, at the first call.
    static const bool on = std::getenv("TOLVENAR_LOG_FILES") != nullptr;
    return on;
}

const char *romfs_dir() { return g_romfs_dir ? g_romfs_dir : "romfs"; }

void choose_source()
{
    const char *dir = romfs_dir();
    struct stat st;
    // A virtual image needs the folder to exist and rvfs_init to succeed; otherwise the image file
    // is used.
    if (stat(dir, &st) == 0 && S_ISDIR(st.st_mode)) {
        char err[256] = "";
        if (rvfs_init(dir, err, sizeof err)) {
            std::fprintf(stderr, "[fs] virtual romfs over %s: image %llu bytes\n", dir,
                         (unsigned long long)rvfs_size());
            g_source.store(SOURCE_VIRTUAL);
            return;
        }
        std::fprintf(stderr, "[fs] virtual romfs over %s failed: %s\n", dir, err);
    }
    std::fprintf(stderr, "[fs] no romfs folder at %s\n", dir);
    g_source.store(SOURCE_IMAGE);
}

// Names the file a read enters: remembered, logged and handed to the hook
// only when it differs from the previous one.
void name_read(const char *name)
{
    if (!name) return;
    const char *last = g_last_name.load(std::memory_order_relaxed);
    // A failed exchange means another thread stored a different name after the load; this read is
    // then not named.
    if (name == last || !g_last_name.compare_exchange_strong(last, name, std::memory_order_relaxed)) return;
    if (log_files()) std::fprintf(stderr, "[fs] read %s\n", name);
    romfs_file_read_hook(name);
}

}  // namespace

extern "C" {

bool romfs_image_open(const char *path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return false;
    }
    romfs_index *index = new romfs_index;
    // A damaged index only loses the file names; the image still opens and serves reads.
    if (romfs_index_build(index, fd, (uint64_t)st.st_size)) {
        std::fprintf(stderr, "[fs] romfs index: %d files\n", (int)index->count);
        romfs_index_install(index);
    } else {
        std::fprintf(stderr, "[fs] %s: damaged RomFS header or tables, reads are served without file names\n", path);
        delete index;
        romfs_index_drop();
    }
    g_image_size.store((int64_t)st.st_size);
    // The new descriptor replaces any previous one, which is closed here.
    int old = g_image_fd.exchange(fd);
    if (old >= 0) close(old);
    return true;
}

romfs_storage romfs_storage_open(void)
{
    std::unique_lock<std::mutex> guard(g_open_lock);
    if (g_source.load() == SOURCE_UNKNOWN) choose_source();
    // A virtual storage has no descriptor and takes the size of the built image.
    if (g_source.load() == SOURCE_VIRTUAL) return romfs_storage{-1, (int64_t)rvfs_size(), 1};
    if (g_image_fd.load() < 0) {
        char path[BOOT_PATH_MAX + 8];
        std::snprintf(path, sizeof path, "%s.bin", romfs_dir());
        if (!romfs_image_open(path)) {
            // The lock is released before each fatal call, so it is not held on that path.
            guard.unlock();
            rt_fatal("FATAL: cannot open %s (set up the game files on the start screen)\n", path);
        }
    }
    // The storage's own descriptor: the shared one may be closed by a reset
    // while this session lives, and its number handed to another file.
    int fd = fcntl(g_image_fd.load(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        int err = errno;
        guard.unlock();
        rt_fatal("FATAL: no descriptor for a RomFS storage (%s)\n", std::strerror(err));
    }
    return romfs_storage{fd, g_image_size.load(), 0};
}

void romfs_storage_close(romfs_storage *storage)
{
    if (storage && storage->fd >= 0) close(storage->fd);
    if (storage) storage->fd = -1;
}

uint64_t romfs_storage_read(const romfs_storage *storage, uint64_t offset, uint64_t addr, uint64_t n)
{
    uint64_t got = 0;
    if (storage->virt) {
        int64_t r = rvfs_read((void *)addr, n, offset);
        got = r > 0 ? (uint64_t)r : 0;
        name_read(rvfs_file_at(offset));
    } else {
        ssize_t r = -1;
        // pread takes a signed offset, so offsets above INT64_MAX fail with EINVAL. A zero-length
        // read skips the call.
        if (offset > (uint64_t)INT64_MAX)
            errno = EINVAL;
        else
            r = n ? plat_guest_pread(storage->fd, addr, (size_t)n, (int64_t)offset) : 0;
        if (r < 0)
            std::fprintf(stderr, "[fs] storage read failed at %llx: %s\n", (unsigned long long)offset,
                         std::strerror(errno));
        else
            got = (uint64_t)r;
        // Named by the read's start offset only, whether or not any bytes came back.
        name_read(romfs_file_at(offset));
    }
    uint64_t count = g_reads.fetch_add(1, std::memory_order_relaxed) + 1;
    // The byte total counts requested bytes, not bytes actually read.
    uint64_t bytes = g_bytes.fetch_add(n, std::memory_order_relaxed) + n;
    // Logs only when the read count is a power of two: 1, 2, 4, 8 and so on.
    if ((count & (count - 1)) == 0)
        std::fprintf(stderr, "[fs] romfs reads: %llu (%llu KB)\n", (unsigned long long)count,
                     (unsigned long long)(bytes / 1024));
    return got;
}

void romfs_image_reset(void)
{
    // Held so that a reset cannot interleave with a first open.
    std::lock_guard<std::mutex> guard(g_open_lock);
    romfs_index_drop();
    g_last_name.store(nullptr);
    int fd = g_image_fd.exchange(-1);
    if (fd >= 0) close(fd);
    g_image_size.store(0);
}

void romfs_read_counters(uint64_t *reads, uint64_t *bytes)
{
    if (reads) *reads = g_reads.load(std::memory_order_relaxed);
    if (bytes) *bytes = g_bytes.load(std::memory_order_relaxed);
}

}  // extern "C"
