#pragma once
/* The emulated kernel: kernel objects and the handles that name them, guest
 * threads (one host thread each), the guest memory region list, virtual
 * timers and the one kernel lock. The game-code library binds to the
 * exported names of this family. */
#include <pthread.h>
#include <setjmp.h>
#include <stddef.h>
#include <stdint.h>

#include "runtime/core/dispatch/guest_cpu.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- the guest address map ---- */
#define KERNEL_TLS_BASE 0x7090000000ull
#define KERNEL_TLS_SIZE 0x100000ull
#define KERNEL_TLS_SLOT 512ull
#define KERNEL_HEAP_BASE 0x7240000000ull
#define KERNEL_HEAP_MAX 0xD0000000ull
#define KERNEL_ADDRESS_END 0x8000000000ull

/* ---- handles ---- */
#define KERNEL_HANDLE_FIRST 257u
#define KERNEL_HANDLE_LAST 4351u
#define KERNEL_HANDLE_SLOTS (KERNEL_HANDLE_LAST - KERNEL_HANDLE_FIRST + 1u)
#define KERNEL_PSEUDO_THREAD 0xFFFF8000u

/* ---- result codes ---- */
#define KERNEL_OK 0u
#define KERNEL_ERR_INVALID_ADDRESS 0xCC01u
#define KERNEL_ERR_INVALID_SIZE 0xD001u
#define KERNEL_ERR_INVALID_HANDLE 0xE401u
#define KERNEL_ERR_TIMED_OUT 0xEA01u
#define KERNEL_ERR_CANCELLED 0xEC01u
#define KERNEL_ERR_OUT_OF_RANGE 0xEE01u
#define KERNEL_ERR_INVALID_ENUM 0xF001u
#define KERNEL_ERR_NOT_FOUND 0xF201u
#define KERNEL_ERR_INVALID_STATE 0xFA01u

/* ---- objects ---- */
enum {
    KOBJ_THREAD = 1,
    KOBJ_EVENT = 2,
    KOBJ_SESSION = 3,
    KOBJ_SHARED_MEMORY = 4,
    KOBJ_TRANSFER_MEMORY = 5,
};

/* First in every kernel object. Changed only under g_klock. */
typedef struct kernel_object {
    uint32_t type;
    int32_t refcount;
    uint8_t signalled;
} kernel_object;

typedef struct kernel_event {
    kernel_object hdr;
} kernel_event;

struct service;
struct ipc_domain;
typedef struct kernel_session {
    kernel_object hdr;
    struct service *service;
    struct ipc_domain *domain; /* null until the session becomes a domain */
} kernel_session;

typedef struct kernel_shared_memory kernel_shared_memory;
/* Writes the shared memory's content when the guest maps it. */
typedef void (*kernel_shmem_fill_fn)(kernel_shared_memory *shm);
struct kernel_shared_memory {
    kernel_object hdr;
    uint64_t size;
    uint64_t addr; /* 0 until mapped */
    kernel_shmem_fill_fn fill;
};

typedef struct kernel_transfer_memory {
    kernel_object hdr;
    uint64_t addr;
    uint64_t size;
} kernel_transfer_memory;

/* Wait kinds of a thread on the arbitration wait list. */
enum { KWAIT_NONE = 0, KWAIT_MUTEX = 1, KWAIT_CONDVAR = 2, KWAIT_ARBITER = 3 };
/* Deterministic states. */
enum { KDET_NONE = 0, KDET_READY = 1, KDET_RUNNING = 2, KDET_BLOCKED = 3 };

/* One guest thread. The wait fields, the list links and the flags are
 * guarded by g_klock; the context belongs to the thread's host thread. */
typedef struct guest_thread {
    kernel_object hdr;
    guest_cpu cpu __attribute__((aligned(64)));
    pthread_t host;
    uint64_t entry;
    uint64_t tls;          /* guest thread-local slot */
    uint64_t id;           /* from 80 */
    uint32_t handle;       /* its own handle */
    int32_t priority;
    int32_t ideal_core;
    uint8_t cancel_pending;
    uint8_t in_sync_wait;
    uint32_t wait_kind;
    uint64_t wait_addr;
    uint64_t wait_mutex;   /* the mutex of a condition-variable wait */
    uint32_t wait_tag;
    uint32_t wait_result;
    struct guest_thread *arb_next;
    struct guest_thread *sync_next;
    pthread_cond_t cond;   /* on the monotonic clock */
    jmp_buf unwind;
    uint8_t started;
    uint8_t finished;
    struct guest_thread *next;
    uint32_t det_state;
    uint64_t ready_seq;
    uint8_t granted;
    uint8_t woken_by_deadline;
    int64_t deadline;      /* -1 none */
    /* The last supervisor call, read by diagnostics on other threads with
     * relaxed atomic loads. */
    uint32_t last_svc;
    uint64_t last_svc_lr;
    uint64_t last_svc_ns;
    uint32_t svc_since_yield;
    /* The host thread exists; `host` names it until the thread finishes
     * (host threads are detached: the system frees each one as it ends). */
    uint8_t host_created;
} guest_thread;

/* ---- kernel state ---- */

/* The one kernel lock. */
extern pthread_mutex_t g_klock;
/* Threads blocked on a mutex, condition variable or address, newest first. */
extern guest_thread *g_waitlist;
/* Set while the guest threads are being stopped for a reboot. */
extern int32_t g_rt_unwind;
/* Nanoseconds this host thread spent blocked in kernel waits and sleeps;
 * other components add their own threads' waiting time. */
extern __thread uint64_t g_blocked_ns;

/* The deterministic flag (set by kernel_init). */
uint8_t kernel_det(void);

/* ---- handles and objects ---- */

/* The object behind a handle: 0xFFFF8000 gives the calling thread; handles
 * outside 257..4351 and free slots give null. Takes no lock. */
kernel_object *handle_get(uint32_t handle);
/* The lowest free handle for the object (its reference count + 1); takes
 * g_klock. A full table is fatal. */
uint32_t kernel_new_handle(kernel_object *obj);
/* Sets the signalled flag and wakes every thread waiting for handles. The
 * caller holds g_klock. */
void kernel_signal(kernel_object *obj);

guest_thread *kernel_current_thread(void);
guest_cpu *kernel_current_cpu(void);
uint32_t kernel_current_thread_handle(void);

kernel_event *kernel_create_event_pair(uint32_t *writable, uint32_t *readable);
kernel_shared_memory *kernel_create_shared_memory(uint64_t size, kernel_shmem_fill_fn fill, uint32_t *handle);

/* ---- virtual timers (caller holds g_klock) ---- */
#define KERNEL_MAX_TIMERS 32
typedef void (*kernel_timer_fn)(void *object);
int kernel_timer_at(uint64_t deadline, kernel_timer_fn fn, void *object);
int kernel_timer_cancel(void *object);

/* ---- time ---- */

/* The console's 19.2 MHz system tick. */
uint64_t rt_ticks(void);

/* ---- memory regions ---- */
enum {
    KMEM_CODE = 3,
    KMEM_CODE_DATA = 4,
    KMEM_NORMAL = 5,
    KMEM_SHARED = 6,
    KMEM_ALIAS = 7,
    KMEM_STACK = 11,
    KMEM_THREAD_LOCAL = 12,
};
enum { KPERM_R = 1, KPERM_RW = 3, KPERM_RX = 5 };
#define KERNEL_MAX_REGIONS 16384

void kernel_region_add(uint64_t addr, uint64_t size, uint32_t state, uint32_t perm);
void kernel_region_remove(uint64_t addr);
uint64_t kernel_heap_size(void);
/* The writable regions that are neither stacks nor thread-local, in address
 * order, at most capacity of them. */
int kernel_data_regions(uint64_t *addrs, uint64_t *sizes, int capacity);

/* ---- threads ---- */

void kernel_init(void);
guest_thread *kernel_create_main_thread(uint64_t entry, uint64_t stack_size, int priority);
void kernel_run_main(guest_thread *thread, uint64_t x0, uint64_t x1, uint64_t x2, uint64_t x3);
/* Guest threads that were started and have not ended. */
int kernel_live_threads(void);
/* The newest guest thread since the last reset; older ones follow through
 * `next`. The list changes under g_klock. */
guest_thread *kernel_threads(void);
/* A pending reboot sends a guest thread back to its unwind point. */
void rt_unwind_point(void);

/* The reboot pair: stop every guest thread (callback called on each pass
 * while waiting), then forget all threads, handles and regions. */
void kernel_stop_threads(void (*callback)(void));
void kernel_reset(void);

#ifdef __cplusplus
}
#endif
