#pragma once
/* CPU placement decisions as pure functions over a CPU list. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct plat_cpu_entry {
    uint32_t id;
    int efficiency_class; /* higher is faster */
} plat_cpu_entry;

enum { PLAT_CPU_NOT_HYBRID = 0, PLAT_CPU_HYBRID_TOO_FEW = 1, PLAT_CPU_SPLIT = 2 };

/* Whether to split game threads onto the fastest class; fills their ids. */
int plat_cpu_split_decide(const plat_cpu_entry *cpus, int n, uint32_t *fast_ids, int *nfast, int *fast_class);
/* Every second CPU of the process mask (0, 2, 4, ... 62) until want are taken. */
int plat_cpu_lowspec_mask(uint64_t process_mask, int want, uint64_t *mask_out);
int plat_cpu_read_classes(plat_cpu_entry *out, int max);

#ifdef __cplusplus
}
#endif
