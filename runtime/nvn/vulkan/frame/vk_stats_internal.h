#pragma once
/* What the statistics units share (frame folder, its tests and benchmarks). */
#include <stdint.h>

/* The "[mem]" line of statistics report number `report` (1 = the first):
 * process and guest memory, the vertex cache, the transient ring and the
 * allocator's heap budgets; with TAVO_MEM_MAP the memory map on the first
 * report and every 30th after it. */
void vk_mem_line(int report);
/* Closes the metrics file; the next row decides again from TAVO_METRICS
 * (benchmarks that switch the reports on and off). */
void vk_metrics_reset(void);
/* The " heap%u(%s) ..." texts of the first four heaps into buf. */
void vk_heap_texts(char *buf, size_t size);
