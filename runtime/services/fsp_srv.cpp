/* "fsp-srv" and "IFileSystem": mounts over host folders, every file and
 * folder command of a mount, and the hooks of the save journal. */
#include "runtime/services/fsp_srv.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unistd.h>

#include "runtime/core/diag/diag_runmode.h"
#include "runtime/core/plat/plat.h"
#include "runtime/services/fs_mount.h"
#include "runtime/services/romfs_storage.h"
#include "runtime/services/save_journal.h"

namespace {

// At most this many failed opens are logged, unless asset tracing is on; the counter keeps rising
// after the limit, so later failures stay silent.
constexpr int k_open_failures_logged = 64;
std::atomic<int> g_open_failures{0};

// The environment is read once, and the static keeps the answer for the rest of the process.
bool asset_trace()
{
    static const bool on = std::getenv("TAVO_ASSET_TRACE") != nullptr;
    return on;
}

// Both write the value at byte 0 of the reply data.
void reply_u32(ipc_response *resp, uint32_t v) { ipc_response_put(resp, 0, &v, 4); }
void reply_u64(ipc_response *resp, uint64_t v) { ipc_response_put(resp, 0, &v, 8); }

// A guest path: the n-th X buffer, else the n-th A buffer, else empty.
struct guest_path {
    const char *text = "";
    size_t len = 0;
    // False when the guest buffer could not be prepared; text then stays "" with length 0.
    bool readable = true;
};

// Index n is checked against each list on its own. For example, with one X buffer and two A
// buffers, n = 1 takes A[1]. A missing or zero-sized buffer gives the empty path, which resolves
// to the mount root itself.
guest_path path_arg(const ipc_request *req, uint32_t n)
{
    guest_path p;
    const ipc_buffer *b = n < req->x_count ? &req->x[n] : n < req->a_count ? &req->a[n] : nullptr;
    if (!b || !b->size) return p;
    // The guest memory is prepared before its bytes are read as text.
    if (!plat_guest_io_prepare(b->addr, b->size, 0)) {
        p.readable = false;
        return p;
    }
    p.text = (const char *)b->addr;
    // The path ends at the first NUL inside the buffer, or at the buffer's end.
    p.len = fs_guest_path_len(p.text, b->size);
    return p;
}

// A command's n-th path: its host path text (for logs and hooks) and where
// it resolves beneath the mount root.
struct resolved_path {
    // Sized for the longest joined path plus its NUL, so fs_host_path can fill it.
    char text[FS_HOST_PATH_MAX + 1];
    // Starts with no descriptor and not owned, so releasing an unused target closes nothing.
    fs_target at{-1, 0, {0}};
    resolved_path() { text[0] = 0; }
    // Releases an owned folder descriptor when the handler returns, whichever way it returns.
    ~resolved_path() { fs_target_release(&at); }
    // A copy would let two objects close the same descriptor.
    resolved_path(const resolved_path &) = delete;
    resolved_path &operator=(const resolved_path &) = delete;
};

// Resolves a command's n-th path; 514 (logged) when it is refused.
uint32_t resolve_path(const fs_mount *m, const ipc_request *req, uint32_t n, resolved_path *out)
{
    guest_path p = path_arg(req, n);
    // The joined text is built first, for logs and hooks, and it refuses joined paths longer than
    // FS_HOST_PATH_MAX. An unreadable buffer answers the host error and is never resolved.
    uint32_t r = p.readable ? fs_host_path(m->root, p.text, p.len, out->text, sizeof out->text) : FS_RESULT_HOST_ERROR;
    if (!r) r = fs_resolve(m->root_fd, p.text, p.len, &out->at);
    if (r) {
        // At most 200 bytes of the path are logged, and "..." marks the cut.
        int shown = p.len > 200 ? 200 : (int)p.len;
        std::fprintf(stderr, "[fs] guest path \"%.*s\"%s refused on %s\n", shown, p.text, p.len > 200 ? "..." : "",
                     m->root);
    }
    return r;
}

void close_mount(service *svc)
{
    // Each close function frees the object's data and clears svc->data.
    auto *m = static_cast<fs_mount *>(svc->data);
    fs_mount_close(m);
    delete m;
    svc->data = nullptr;
}

void close_file(service *svc)
{
    auto *f = static_cast<fs_file *>(svc->data);
    // An fd below 0 means there is no descriptor to close.
    if (f && f->fd >= 0) close(f->fd);
    delete f;
    svc->data = nullptr;
}

void close_folder(service *svc)
{
    auto *d = static_cast<fs_folder *>(svc->data);
    if (d) fs_dir_close(d->dir);
    delete d;
    svc->data = nullptr;
}

void close_storage(service *svc)
{
    auto *st = static_cast<romfs_storage *>(svc->data);
    romfs_storage_close(st);
    delete st;
    svc->data = nullptr;
}

void return_object(ipc_response *resp, const char *name, service_handler handler, void *data,
                   service_close_fn close_fn)
{
    service *svc = service_new(name, handler, data);
    svc->close = close_fn;
    // If handing out the object fails, close_fn frees the data at once and the reply becomes the
    // host error. Callers do no cleanup of their own afterwards.
    if (ipc_return_object(resp, svc) < 0) {
        close_fn(svc);
        resp->result = FS_RESULT_HOST_ERROR;
    }
}

void open_mount(const char *name, ipc_response *resp)
{
    fs_mount *m = new (std::nothrow) fs_mount;
    if (!m) {
        resp->result = FS_RESULT_HOST_ERROR;
        return;
    }
    // fs_mount_close runs even after a failed open, before the delete, so whatever the failed open
    // set up is released.
    if (uint32_t r = fs_mount_open(name, m)) {
        fs_mount_close(m);
        delete m;
        resp->result = r;
        return;
    }
    return_object(resp, "IFileSystem", fs_filesystem_handler, m, close_mount);
}

void open_file(const fs_mount *m, const resolved_path &rp, uint32_t mode, ipc_response *resp)
{
    const char *path = rp.text;
    int fd, err;
    // Bit value 2 of mode asks for write access: mode 3 opens read-write, and mode 1 opens
    // read-only.
    uint32_t r = fs_open_file(rp.at.dir, rp.at.name, (mode & 2) != 0, &fd, &err);
    if (r) {
        resp->result = r;
        if (g_open_failures.fetch_add(1, std::memory_order_relaxed) < k_open_failures_logged || asset_trace())
            std::fprintf(stderr, "[asset] open failed: %s mode=%u errno=%d\n", path, mode, err);
        return;
    }
    // Successful opens are traced only on mounts that are not saves.
    if (!m->save && asset_trace()) std::fprintf(stderr, "[asset] open: %s mode=%u\n", path, mode);
    fs_file *f = new (std::nothrow) fs_file;
    if (!f) {
        close(fd);
        resp->result = FS_RESULT_HOST_ERROR;
        return;
    }
    f->fd = fd;
    f->save = m->save;
    f->journal_slot = m->journal_slot;
    // Both buffers have the same size, so the copied path is never cut.
    std::snprintf(f->path, sizeof f->path, "%s", path);
    return_object(resp, "IFile", fs_file_handler, f, close_file);
}

void open_folder(const resolved_path &rp, uint32_t filter, ipc_response *resp)
{
    const char *path = rp.text;
    fs_dir *dir = nullptr;
    // On failure dir stays null, so there is nothing to close.
    if (uint32_t r = fs_dir_open(rp.at.dir, rp.at.name, filter, &dir)) {
        resp->result = r;
        return;
    }
    fs_folder *d = new (std::nothrow) fs_folder;
    if (!d) {
        fs_dir_close(dir);
        resp->result = FS_RESULT_HOST_ERROR;
        return;
    }
    d->dir = dir;
    std::snprintf(d->path, sizeof d->path, "%s", path);
    return_object(resp, "IDirectory", fs_directory_handler, d, close_folder);
}

}  // namespace

extern "C" {

// Copies only the bytes the request holds, and the rest stay zero. For example, with data_size 12
// and offset 8, four bytes are copied and the upper four are 0.
uint64_t fs_req_u64(const ipc_request *req, uint64_t offset)
{
    uint64_t v = 0;
    if (req->data && offset < req->data_size) {
        uint64_t n = req->data_size - offset < 8 ? req->data_size - offset : 8;
        std::memcpy(&v, req->data + offset, n);
    }
    return v;
}

uint32_t fs_req_u32(const ipc_request *req, uint64_t offset) { return (uint32_t)fs_req_u64(req, offset); }

uint8_t fs_req_u8(const ipc_request *req, uint64_t offset) { return (uint8_t)fs_req_u64(req, offset); }

// A buffer with a size wins over an empty one. For example, an empty B[0] with a 64-byte C[0]
// picks C[0], while two empty buffers pick B[0].
static const ipc_buffer *pick(const ipc_buffer *first, uint32_t first_count, const ipc_buffer *second,
                              uint32_t second_count)
{
    if (first_count && first[0].size) return &first[0];
    if (second_count && second[0].size) return &second[0];
    if (first_count) return &first[0];
    if (second_count) return &second[0];
    return nullptr;
}

const ipc_buffer *fs_out_buffer(const ipc_request *req) { return pick(req->b, req->b_count, req->c, req->c_count); }

const ipc_buffer *fs_in_buffer(const ipc_request *req) { return pick(req->a, req->a_count, req->x, req->x_count); }

void fsp_srv_handler(service *svc, ipc_request *req, ipc_response *resp)
{
    (void)svc;
    // These commands succeed with no reply data.
    switch (req->cmd) {
    case 1:
    case 22:
    case 1003:
    case 1004:
    case 1006:
        break;
    case 18:
        open_mount("sdcard", resp);
        break;
    case 51:
    case 53: {
        char name[16];
        // Byte 32 of the request names the save folder, so 3 gives "save_3". Sixteen bytes hold
        // "save_" and the three digits of any byte value.
        std::snprintf(name, sizeof name, "save_%u", (unsigned)fs_req_u8(req, 32));
        open_mount(name, resp);
        break;
    }
    case 200: {
        romfs_storage *st = new (std::nothrow) romfs_storage;
        if (!st) {
            resp->result = FS_RESULT_HOST_ERROR;
            break;
        }
        *st = romfs_storage_open();
        return_object(resp, "IStorage(romfs)", romfs_storage_handler, st, close_storage);
        break;
    }
    case 202:
        // The requested id is logged, and the command answers that the data is unavailable.
        std::fprintf(stderr, "[fs] OpenDataStorageByDataId %llx (not available)\n",
                     (unsigned long long)fs_req_u64(req, 8));
        resp->result = FS_RESULT_DATA_UNAVAILABLE;
        break;
    case 1005:
        reply_u32(resp, 0);
        break;
    case 1011: {
        // Sixteen zero bytes.
        uint8_t zero[16] = {};
        ipc_response_put(resp, 0, zero, sizeof zero);
        break;
    }
    default:
        diag_unimplemented("ipc", "[fs] fsp-srv cmd %u", req->cmd);
        break;
    }
}

void fs_filesystem_handler(service *svc, ipc_request *req, ipc_response *resp)
{
    const fs_mount *m = static_cast<const fs_mount *>(svc->data);
    const uint32_t cmd = req->cmd;
    resolved_path path;
    // The first path is resolved for every command, even one that takes none, so the save log can
    // show it.
    uint32_t refused = resolve_path(m, req, 0, &path);
    if (m->save && cmd != 7 && cmd != 8 && cmd != 9) std::fprintf(stderr, "[save] fs cmd %u %s\n", cmd, path.text);
    if (cmd > 14) {
        diag_unimplemented("ipc", "[fs] IFileSystem cmd %u", cmd);
        return;
    }
    // Commands 10, 11, 12 and 14 use no path, so a refused or absent one does not fail them.
    if (refused && cmd != 10 && cmd != 11 && cmd != 12 && cmd != 14) {
        resp->result = refused;
        return;
    }
    resolved_path to;
    // Only the rename commands 5 and 6 take a second path, the target.
    if (cmd == 5 || cmd == 6) {
        if (uint32_t r = resolve_path(m, req, 1, &to)) {
            resp->result = r;
            return;
        }
    }
    // No file grows past the free space the service reports: a size of
    // gigabytes would only fill the disk at the next copy of the save.
    if (cmd == 0 && fs_req_u64(req, 8) > FS_SPACE_BYTES) {
        resp->result = FS_RESULT_NO_SPACE;
        return;
    }
    // The journal keeps the save's committed state before anything changes.
    if (cmd <= 6 || cmd == 13) save_journal_begin(m->journal_slot);
    const fs_target &at = path.at;
    switch (cmd) {
    case 0:
        resp->result = fs_create_file(at.dir, at.name, (int64_t)fs_req_u64(req, 8));
        break;
    case 1:
        resp->result = fs_delete_file(at.dir, at.name);
        break;
    case 2:
        resp->result = fs_create_dir(at.dir, at.name);
        break;
    case 3:
        resp->result = fs_delete_dir(at.dir, at.name);
        break;
    case 4:
        resp->result = fs_delete_dir_recursive(at.dir, at.name);
        break;
    case 5:
    case 6:
        resp->result = fs_rename(at.dir, at.name, to.at.dir, to.at.name);
        break;
    case 7: {
        // The type is replied only when fs_entry_type succeeds.
        uint32_t type = 1;
        resp->result = fs_entry_type(at.dir, at.name, &type);
        if (!resp->result) reply_u32(resp, type);
        break;
    }
    case 8:
        open_file(m, path, fs_req_u32(req, 0), resp);
        break;
    case 9:
        open_folder(path, fs_req_u32(req, 0), resp);
        break;
    case 10:
        // Command 10 commits the mount's journal slot.
        save_commit(m->journal_slot);
        break;
    case 11:
    case 12:
        // Free and total space both report FS_SPACE_BYTES.
        reply_u64(resp, FS_SPACE_BYTES);
        break;
    case 13:
        resp->result = fs_clean_dir(at.dir, at.name);
        break;
    case 14: {
        // Thirty-two zero bytes.
        uint8_t zero[32] = {};
        ipc_response_put(resp, 0, zero, sizeof zero);
        break;
    }
    }
}

void romfs_storage_handler(service *svc, ipc_request *req, ipc_response *resp)
{
    const romfs_storage *st = static_cast<const romfs_storage *>(svc->data);
    switch (req->cmd) {
    case 0: {
        // B[0] is used unless it is missing or empty and C[0] has a size. NO_BUFFER answers only
        // when there is no B buffer and no sized C buffer.
        const ipc_buffer *b = req->b_count ? &req->b[0] : nullptr;
        if ((!b || !b->size) && req->c_count && req->c[0].size) b = &req->c[0];
        if (!b) {
            resp->result = FS_RESULT_NO_BUFFER;
            break;
        }
        uint64_t size = fs_req_u64(req, 8);
        // The offset is at byte 0 and the size at byte 8, and the size is clamped to the buffer.
        // For example, a 0x10000-byte request into a 0x4000-byte buffer reads 0x4000 bytes. The
        // reply result is left as it was.
        romfs_storage_read(st, fs_req_u64(req, 0), b->addr, size < b->size ? size : b->size);
        break;
    }
    case 4:
        reply_u64(resp, (uint64_t)st->size);
        break;
    default:
        diag_unimplemented("ipc", "[fs] IStorage cmd %u", req->cmd);
        break;
    }
}

}  // extern "C"

TAVO_SVC_ROW("fsp-srv", fsp_srv_handler);
