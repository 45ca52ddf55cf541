#pragma once
/* The file-system service "fsp-srv" and the objects it hands out:
 * "IFileSystem" over a mount, "IFile", "IDirectory" and "IStorage(romfs)".
 * Every command answers Horizon results of module 2 (fs_ops.h). */
#include <stdint.h>

#include "runtime/core/ipc/ipc.h"
#include "runtime/services/fs_ops.h"
#include "runtime/services/fs_path.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Free and total space that every mount reports. */
#define FS_SPACE_BYTES 0x40000000ull

/* Behind each "IFile" session. */
typedef struct fs_file {
    int fd;
    uint8_t save;
    int32_t journal_slot;
    char path[FS_HOST_PATH_MAX + 1];
} fs_file;

/* Behind each "IDirectory" session. */
typedef struct fs_folder {
    fs_dir *dir;
    char path[FS_HOST_PATH_MAX + 1];
} fs_folder;

void fsp_srv_handler(service *svc, ipc_request *req, ipc_response *resp);
void fs_filesystem_handler(service *svc, ipc_request *req, ipc_response *resp);
void fs_file_handler(service *svc, ipc_request *req, ipc_response *resp);
void fs_directory_handler(service *svc, ipc_request *req, ipc_response *resp);
void romfs_storage_handler(service *svc, ipc_request *req, ipc_response *resp);

/* The request's little-endian words at a byte offset; 0 for bytes the
 * request does not carry. */
uint64_t fs_req_u64(const ipc_request *req, uint64_t offset);
uint32_t fs_req_u32(const ipc_request *req, uint64_t offset);
uint8_t fs_req_u8(const ipc_request *req, uint64_t offset);

/* The output buffer of reads: the first B buffer with a size, else the first
 * C buffer with a size, else whichever of the two exists; null when none. */
const ipc_buffer *fs_out_buffer(const ipc_request *req);
/* The input buffer of writes: the first A buffer likewise before the X one. */
const ipc_buffer *fs_in_buffer(const ipc_request *req);

#ifdef __cplusplus
}
#endif
