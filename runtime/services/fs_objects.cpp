/* "IFile" and "IDirectory": the open files and folders of a mount. */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/diag/diag_runmode.h"
#include "runtime/core/plat/plat.h"
#include "runtime/game/fs_hooks.h"
#include "runtime/services/fsp_srv.h"
#include "runtime/services/save_journal.h"

namespace {

bool asset_trace()
{
    // The environment is read once, on the first call, and the answer is kept for the process.
    static const bool on = std::getenv("TAVO_ASSET_TRACE") != nullptr;
    return on;
}

// The 8-byte value goes at offset 0 of the reply data.
void reply_u64(ipc_response *resp, uint64_t v) { ipc_response_put(resp, 0, &v, 8); }

// Never past the free space the service reports (a sparse file of gigabytes
// costs nothing now but fills the disk at its next copy); true when refused,
// with the line and the result set.
bool past_free_space(const fs_file *f, uint64_t end, bool wrapped, ipc_response *resp)
{
    // wrapped means offset plus size overflowed 64 bits, and that is refused whatever end holds.
    if (!wrapped && end <= FS_SPACE_BYTES) return false;
    std::fprintf(stderr, "[fs] %s: size %llu%s refused (more than the %llu bytes free)\n", f->path,
                 (unsigned long long)end, wrapped ? " and more" : "", (unsigned long long)FS_SPACE_BYTES);
    resp->result = FS_RESULT_NO_SPACE;
    return true;
}

void file_read(fs_file *f, const ipc_request *req, ipc_response *resp)
{
    // The offset is at byte 8 and the length at byte 16 of the request data.
    int64_t offset = (int64_t)fs_req_u64(req, 8);
    uint64_t want = fs_req_u64(req, 16);
    const ipc_buffer *b = fs_out_buffer(req);
    // At most the smaller of the requested length and the buffer size is read: 4096 asked into a
    // 1024-byte buffer reads up to 1024. Without a buffer nothing is read.
    uint64_t n = b ? (want < b->size ? want : b->size) : 0;
    uint64_t addr = b ? b->addr : 0;
    if (f->save)
        std::fprintf(stderr, "[save] read %s off %lld size %lld -> guest %llx\n", f->path, (long long)offset,
                     (long long)n, (unsigned long long)addr);
    uint64_t done = 0;
    int err = 0;
    // A zero length skips the host call and replies 0 with success.
    uint32_t r = n ? fs_file_read(f->fd, offset, addr, n, &done, &err) : 0;
    if (r) {
        resp->result = r;
        std::fprintf(stderr, "[asset] read failed: %s offset=%lld bytes=%lld errno=%d\n", f->path, (long long)offset,
                     (long long)n, err);
        // The reported count is 0 after any failure.
        done = 0;
    } else if (f->save) {
        // The save editor and flag hooks get only the bytes actually read, which may be fewer than
        // asked.
        save_editor_file_read(f->path, (void *)addr, offset, (int64_t)done);
        flags_ext_save_read(f->path, (void *)addr, offset, (int64_t)done);
    } else if (asset_trace()) {
        std::fprintf(stderr, "[asset] read: %s offset=%lld requested=%lld read=%lld\n", f->path, (long long)offset,
                     (long long)want, (long long)done);
    }
    reply_u64(resp, done);
}

void file_write(fs_file *f, const ipc_request *req, ipc_response *resp)
{
    int64_t offset = (int64_t)fs_req_u64(req, 8);
    uint64_t n = fs_req_u64(req, 16);
    const ipc_buffer *b = fs_in_buffer(req);
    uint64_t addr = b ? b->addr : 0;
    // The journal is begun before any check, so even a refused or empty write begins it for this
    // slot.
    save_journal_begin(f->journal_slot);
    if (f->save)
        std::fprintf(stderr, "[save] write %s off %lld size %lld <- guest %llx\n", f->path, (long long)offset,
                     (long long)n, (unsigned long long)addr);
    // A zero-length write succeeds without touching the file.
    if (!n) return;
    // The bytes come from the buffer the guest sent, never from past it.
    if (!b || n > b->size) {
        std::fprintf(stderr, "[fs] write of %llu bytes to %s from a %llu-byte buffer refused\n",
                     (unsigned long long)n, f->path, (unsigned long long)(b ? b->size : 0));
        resp->result = FS_RESULT_HOST_ERROR;
        return;
    }
    // end < n catches wraparound: an offset 16 short of 2^64 plus a length of 32 wraps to 16,
    // which is below 32.
    const uint64_t end = (uint64_t)offset + n;
    if (past_free_space(f, end, end < n, resp)) return;
    resp->result = fs_file_write(f->fd, offset, addr, n);
    // Flag hooks see only writes that fully succeeded.
    if (!resp->result && f->save) flags_ext_save_written(f->path, (const void *)addr, offset, (int64_t)n);
}

}  // namespace

extern "C" {

void fs_file_handler(service *svc, ipc_request *req, ipc_response *resp)
{
    fs_file *f = static_cast<fs_file *>(svc->data);
    switch (req->cmd) {
    case 0:
        file_read(f, req, resp);
        break;
    case 1:
        file_write(f, req, resp);
        break;
    case 2:
        if (f->save) std::fprintf(stderr, "[save] flush %s\n", f->path);
        resp->result = fs_file_flush(f->fd);
        break;
    case 3: {
        // The new size is at byte 0. It is checked against free space before the journal begins,
        // so a refused size leaves the journal alone.
        const uint64_t size = fs_req_u64(req, 0);
        if (past_free_space(f, size, false, resp)) break;
        save_journal_begin(f->journal_slot);
        resp->result = fs_file_set_size(f->fd, (int64_t)size);
        break;
    }
    case 4: {
        int64_t size = 0;
        // The size is replied even on failure, and is then 0 because fs_file_size clears it first.
        resp->result = fs_file_size(f->fd, &size);
        reply_u64(resp, (uint64_t)size);
        break;
    }
    default:
        diag_unimplemented("ipc", "[fs] IFile cmd %u", req->cmd);
        break;
    }
}

void fs_directory_handler(service *svc, ipc_request *req, ipc_response *resp)
{
    fs_folder *d = static_cast<fs_folder *>(svc->data);
    switch (req->cmd) {
    case 0: {
        const ipc_buffer *b = fs_out_buffer(req);
        uint64_t n = 0;
        // A buffer too small for one entry replies 0 entries with success. Guest memory that
        // cannot be prepared gives an error and 0.
        if (b && b->size >= FS_DIR_ENTRY_SIZE) {
            if (plat_guest_io_prepare(b->addr, b->size, 1))
                n = fs_dir_read(d->dir, (uint8_t *)b->addr, b->size);
            else
                resp->result = FS_RESULT_HOST_ERROR;
        }
        reply_u64(resp, n);
        break;
    }
    case 1:
        reply_u64(resp, fs_dir_count(d->dir));
        break;
    // Unknown directory commands succeed silently; unknown IFile commands go to
    // diag_unimplemented.
    default:
        break;
    }
}

}  // extern "C"
