/* The pipeline-cache file. */
#include "runtime/nvn/vulkan/pipelines/vk_pipeline_cache.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/device/vk_fatal.h"

namespace {

// 1 while a detached save thread runs. It is set by the compare-exchange in
// vk_pipeline_cache_save_async and cleared by save_thread, or by save_async itself when thread
// creation fails.
std::atomic<uint32_t> g_saving{0};
// Combined with the process id, gives each temporary file a distinct name, so overlapping saves
// never share one.
std::atomic<uint32_t> g_save_counter{0};
// 0 means the autosave timer has not started yet.
uint64_t g_auto_start_ns;
// The build count seen at the last two-minute check.
uint64_t g_auto_marker;

// Reads 4 bytes through memcpy, so the pointer need not be aligned; the byte order is the host's.
uint32_t rd32(const uint8_t *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

void ignored(const char *why) { std::fprintf(stderr, "[vk] pipeline cache ignored: %s\n", why); }

// The file's bytes, or null with the line that says why not (a missing file
// says nothing).
uint8_t *read_file(size_t *size_out)
{
    FILE *f = std::fopen(VK_PIPELINE_CACHE_FILE, "rb");
    if (!f) return nullptr;
    if (std::fseek(f, 0, SEEK_END) != 0) {
        std::fclose(f);
        ignored("cannot seek");
        return nullptr;
    }
    const long size = std::ftell(f);
    // ftell returns -1 on error, so `size <= 0` also catches that case. Empty, oversized or
    // unrewindable files are rejected, and the size is printed as ftell gave it.
    if (size <= 0 || (unsigned long long)size > VK_PIPELINE_CACHE_MAX || std::fseek(f, 0, SEEK_SET) != 0) {
        std::fclose(f);
        std::fprintf(stderr, "[vk] pipeline cache ignored: invalid size (%ld bytes)\n", size);
        return nullptr;
    }
    uint8_t *data = static_cast<uint8_t *>(std::malloc((size_t)size));
    // A short read counts as failure. free accepts the null pointer that a failed malloc leaves.
    if (!data || std::fread(data, 1, (size_t)size, f) != (size_t)size) {
        std::free(data);
        std::fclose(f);
        ignored("allocation/read failed");
        return nullptr;
    }
    std::fclose(f);
    *size_out = (size_t)size;
    return data;
}

bool write_all(int fd, const uint8_t *p, size_t n)
{
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        // A zero-byte write counts as failure rather than looping forever; only EINTR is retried.
        if (w <= 0) return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

void sync_folder(const char *folder)
{
    // Syncing the folder makes the earlier rename durable. Failure is ignored because the file
    // itself is already synced.
    const int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

void *save_thread(void *)
{
    vk_pipeline_cache_save();
    // Cleared only after the save returns, so vk_pipeline_cache_saving reports 1 for the whole
    // write.
    g_saving.store(0);
    return nullptr;
}

}  // namespace

extern "C" {

int vk_pipeline_cache_header_ok(const uint8_t *data, size_t size, uint32_t vendor, uint32_t device,
                                const uint8_t uuid[16])
{
    // Header layout: length at 0, version at 4, vendor at 8, device at 12, UUID at 16..31. For
    // example, size 40 with length 32 passes, while length 48 is rejected.
    if (!data || size < 32) return 0;
    const uint32_t header = rd32(data);
    if (header < 32 || header > size) return 0;
    if (rd32(data + 4) != VK_PIPELINE_CACHE_HEADER_VERSION_ONE) return 0;
    if (rd32(data + 8) != vendor || rd32(data + 12) != device) return 0;
    return std::memcmp(data + 16, uuid, 16) == 0 ? 1 : 0;
}

void vk_pipeline_cache_load(void)
{
    size_t size = 0;
    uint8_t *data = read_file(&size);
    if (data && !vk_pipeline_cache_header_ok(data, size, g_vk.props.vendorID, g_vk.props.deviceID,
                                             g_vk.props.pipelineCacheUUID)) {
        std::fputs("[vk] pipeline cache ignored: stale driver/GPU UUID or malformed header\n", stderr);
        std::free(data);
        data = nullptr;
    }
    VkPipelineCacheCreateInfo pc{VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO};
    pc.initialDataSize = data ? size : 0;
    pc.pInitialData = data;
    // If the driver rejects the initial data, the cache is created again empty.
    if (vkCreatePipelineCache(g_vk.dev, &pc, NULL, &g_vk.pcache) != VK_SUCCESS) {
        pc.initialDataSize = 0;
        pc.pInitialData = nullptr;
        VK_CHECK(vkCreatePipelineCache(g_vk.dev, &pc, NULL, &g_vk.pcache));
    }
    std::free(data);
}

void vk_pipeline_cache_save(void)
{
    // Hidden runs save nothing unless TAVO_SAVE_CACHE is set.
    if (std::getenv("TOLVENAR_HIDDEN") && !std::getenv("TAVO_SAVE_CACHE")) return;
    if (!g_vk.dev || !g_vk.pcache) return;
    size_t size = 0;
    // This first call asks only for the size.
    if (vkGetPipelineCacheData(g_vk.dev, g_vk.pcache, &size, nullptr) != VK_SUCCESS || size == 0) return;
    if (size > VK_PIPELINE_CACHE_MAX) {
        std::fprintf(stderr, "[vk] pipeline cache not saved: %zu bytes exceeds 128 MiB safety limit\n", size);
        return;
    }
    uint8_t *data = static_cast<uint8_t *>(std::malloc(size));
    if (!data) {
        std::fprintf(stderr, "[vk] pipeline cache not saved: out of memory for %zu bytes\n", size);
        return;
    }
    // The cache may have grown since the size was asked: then only part of
    // it comes back (VK_INCOMPLETE), which is still a valid cache.
    const VkResult r = vkGetPipelineCacheData(g_vk.dev, g_vk.pcache, &size, data);
    if ((r != VK_SUCCESS && r != VK_INCOMPLETE) || size == 0) {
        std::free(data);
        return;
    }
    // A `cache` folder that already exists is fine.
    if (mkdir("cache", 0777) != 0 && errno != EEXIST) {
        std::free(data);
        return;
    }
    // A name of its own per save: an exit save may start while an
    // asynchronous one still writes.
    char tmp[96];
    // For example, pid 4242 with counter 3 gives "cache/vk_pipelines.bin.4242.3.tmp".
    std::snprintf(tmp, sizeof tmp, VK_PIPELINE_CACHE_FILE ".%d.%u.tmp", (int)getpid(), g_save_counter.fetch_add(1));
    const int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::free(data);
        return;
    }
    bool ok = write_all(fd, data, size) && fsync(fd) == 0;
    // close runs even after a failed write, and its result also decides ok.
    ok = close(fd) == 0 && ok;
    std::free(data);
    // rename replaces the old file in one step, so a reader finds either the old file or the new
    // one whole.
    if (!ok || std::rename(tmp, VK_PIPELINE_CACHE_FILE) != 0) {
        unlink(tmp);
        return;
    }
    sync_folder("cache");
}

int vk_pipeline_cache_save_async(void)
{
    uint32_t idle = 0;
    // On failure, compare_exchange stores the current value 1 in idle, so 1 is returned.
    if (!g_saving.compare_exchange_strong(idle, 1)) return (int)idle;
    pthread_t t;
    const int err = pthread_create(&t, nullptr, save_thread, nullptr);
    if (err != 0) {
        g_saving.store(0);
        return err;
    }
    pthread_detach(t);
    return 0;
}

int vk_pipeline_cache_saving(void) { return g_saving.load() ? 1 : 0; }

void vk_pipeline_cache_autosave(uint64_t now_ns, uint64_t builds)
{
    if (g_auto_start_ns == 0) {
        // 1 stands in for a first time of 0, so 0 keeps meaning "not started".
        g_auto_start_ns = now_ns ? now_ns : 1;
        return;
    }
    // 120 s is 120e9 ns. For example, with start 5e9 and now 100e9, only 95 s have passed; at now
    // 130e9 the check runs.
    if (now_ns - g_auto_start_ns < 120ull * 1000000000ull) return;
    // The timer restarts even when no save follows, so the next check comes 120 s later.
    g_auto_start_ns = now_ns;
    // With an unchanged count, no pipeline was built since the last check, so nothing new is
    // saved.
    if (builds == g_auto_marker) return;
    g_auto_marker = builds;
    vk_pipeline_cache_save_async();
}

}  // extern "C"
