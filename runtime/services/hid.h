#pragma once
/* "hid" and "hid:sys": the input service's IPC side. The controller state
 * itself reaches the game through the pad poll's host functions; this side
 * creates the shared memory they stand on and passes the guest's vibration
 * to the host input. */
#include <stdint.h>

#include "runtime/core/ipc/ipc.h"
#include "runtime/core/kernel/kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HID_SHMEM_SIZE 0x40000u

/* The HID shared memory, made on the first IAppletResource command 0; null
 * until then and again after hid_reset. */
extern kernel_shared_memory *g_hid_shmem;

void hid_handler(service *svc, ipc_request *req, ipc_response *resp);
void hid_sys_handler(service *svc, ipc_request *req, ipc_response *resp);
/* Forgets the shared memory and its handle (a reset row). */
void hid_reset(void);

#ifdef __cplusplus
}
#endif
