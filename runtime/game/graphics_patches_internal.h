#pragma once
/* The graphics patches' seams for their own tests and benchmarks. */

/* Records in use in the tracked object table. */
int graphics_tracked_count(void);
/* The option word, the tracked objects and the shadow map size back to
 * their state at process start. */
void graphics_test_reset(void);
/* The grass scales and the pool's owners back to their state at process
 * start (committed slots are not released). */
void foliage_test_reset(void);
