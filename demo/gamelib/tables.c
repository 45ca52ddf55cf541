/* The library's one export: the record of its two game tables. Table 1
 * holds the functions of the main module, table 2 those of the sdk, each in
 * ascending address order as demo_symbols.h lists them; a function of the
 * description without a DEMO_FUNCTION fails the link. */
#include "demo.h"

#ifndef DEMO_BUILD_ID
#error "DEMO_BUILD_ID: the project's build id"
#endif

#define DECLARE(module, name) DEMO_HIDDEN void demo_fn_##module##_##name(kestrum_cpu *cpu);
#define ADDRESS(module, name) DEMO_FN_##module##_##name,
#define FUNCTION(module, name) demo_fn_##module##_##name,
#define ONE(module, name) +1

DEMO_TABLE1(DECLARE)
DEMO_TABLE2(DECLARE)

static const uint64_t k_addr1[] = {DEMO_TABLE1(ADDRESS)};
static const uint64_t k_addr2[] = {DEMO_TABLE2(ADDRESS)};
static const kestrum_fn k_fn1[] = {DEMO_TABLE1(FUNCTION)};
static const kestrum_fn k_fn2[] = {DEMO_TABLE2(FUNCTION)};
static const uint64_t k_count1 = 0 DEMO_TABLE1(ONE);
static const uint64_t k_count2 = 0 DEMO_TABLE2(ONE);

static const kestrum_tables_record k_record = {
    .version = 1,
    .build_id = DEMO_BUILD_ID,
    .addr1 = k_addr1,
    .addr2 = k_addr2,
    .fn1 = k_fn1,
    .fn2 = k_fn2,
    .count1 = &k_count1,
    .count2 = &k_count2,
};

__attribute__((visibility("default"))) const kestrum_tables_record *kestrum_tables(void) { return &k_record; }
