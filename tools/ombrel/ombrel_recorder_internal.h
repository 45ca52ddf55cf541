#pragma once
// The recorder's tables, for its own units and tests.
#include <cstdint>

#include "tools/ombrel/ombrel_calls.h"
#include "tools/ombrel/ombrel_recorder.h"
#include "tools/ombrel/ombrel_trace.h"

constexpr int OMBREL_MAX_RESOURCES = 4096;
constexpr int OMBREL_MAX_PIPELINES = 1024;
constexpr int OMBREL_MAX_ROOTS = 256;
constexpr int OMBREL_MAX_HEAPS = 64;
constexpr int OMBREL_MAX_LISTS = 16;
constexpr int OMBREL_MAX_PARAMS = 32;
constexpr int OMBREL_MAX_CONSTANTS = 64;
constexpr int OMBREL_TABLE_SHOWN = 24;   // entries printed per descriptor table
constexpr uint64_t OMBREL_ROOT_CBV_DUMP = 4096;

struct ombrel_resource_entry {
    ID3D12Resource *res;
    uint32_t id;
    D3D12_RESOURCE_DESC desc;
    int heap_type;   // 0 when GetHeapProperties fails
    uint64_t va;     // buffers only
};

struct ombrel_pipeline_entry {
    void *pso;
    uint64_t cs_hash;
    void *root;
};

struct ombrel_root_entry {
    void *root;
    uint64_t hash;
};

enum ombrel_descriptor_kind : uint32_t { OMBREL_DESC_EMPTY, OMBREL_DESC_CBV, OMBREL_DESC_SRV, OMBREL_DESC_UAV, OMBREL_DESC_SAMPLER };

struct ombrel_descriptor_entry {
    uint32_t kind;      // ombrel_descriptor_kind; zero = empty
    int32_t res;        // resource entry index, -1 for none
    uint64_t offset;    // CBV: offset of the view in the resource
    uint32_t size;      // CBV: bytes
    int32_t format;     // SRV, UAV: -1 without a view description
    char text[176];     // at most 160 characters are used
};
static_assert(sizeof(ombrel_descriptor_entry) == 200);

struct ombrel_heap_entry {
    uint64_t cpu;
    uint64_t gpu;       // 0 when not shader-visible
    uint32_t count;
    uint32_t inc;
    ombrel_descriptor_entry *entries;
};

enum ombrel_param_kind : uint32_t { OMBREL_PARAM_UNSET, OMBREL_PARAM_TABLE_KIND, OMBREL_PARAM_CBV, OMBREL_PARAM_SRV, OMBREL_PARAM_UAV, OMBREL_PARAM_CONSTANTS };

struct ombrel_root_param {
    uint32_t kind;
    uint64_t value;     // GPU handle of a table or address of a root view
    uint32_t constants[OMBREL_MAX_CONSTANTS];
    uint32_t count;     // one past the highest constant written
};

struct ombrel_list_state {
    void *list;
    void *root;
    void *pso;
    ombrel_root_param params[OMBREL_MAX_PARAMS];
};

struct ombrel_recorder {
    ombrel_resource_entry resources[OMBREL_MAX_RESOURCES];
    int resource_count;
    ombrel_pipeline_entry pipelines[OMBREL_MAX_PIPELINES];
    int pipeline_count;
    ombrel_root_entry roots[OMBREL_MAX_ROOTS];
    int root_count;
    ombrel_heap_entry heaps[OMBREL_MAX_HEAPS];
    int heap_count;
    ombrel_list_state lists[OMBREL_MAX_LISTS];
    int dispatch_number;
    ombrel_trace trace;
    ID3D12Resource *probe;
    void *saved[OMBREL_CALL_COUNT];   // the replaced methods
    void **patched[OMBREL_CALL_COUNT];   // the slots written, null when not patched
};
extern ombrel_recorder g_ombrel;

// Replaces table[slot] with hook, keeping the old entry in *saved; the page's
// protection is made writable for the write and then restored to what
// /proc/self/maps says it was. False when the page cannot be made writable.
bool ombrel_patch_slot(void **table, int slot, void *hook, void **saved);
// The protection (PROT_ bits) of the mapping holding addr, -1 when none.
int ombrel_page_protection(const void *addr);
// Registers res (see ombrel_recorder.h); null when res is null or the table is full.
ombrel_resource_entry *ombrel_register(ID3D12Resource *res);
// Patches one interface's table with every row of that interface.
void ombrel_patch_interface(void **table, const char *iface);
