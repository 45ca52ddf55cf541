/* The virtual timer table. The deterministic scheduler fires due timers;
 * every table change happens under g_klock. */
#include <cstdio>

#include "runtime/core/kernel/kernel.h"
#include "runtime/core/kernel/kernel_internal.h"
#include "runtime/core/dispatch/dispatch.h"

extern "C" {

kernel_timer g_ktimers[KERNEL_MAX_TIMERS];
int g_ktimer_count;

int kernel_timer_at(uint64_t deadline, kernel_timer_fn fn, void *object)
{
    if (g_ktimer_count >= KERNEL_MAX_TIMERS) {
        pthread_mutex_unlock(&g_klock);
        rt_fatal("FATAL: too many virtual timers\n");
    }
    g_ktimers[g_ktimer_count++] = {deadline, g_kseq++, fn, object};
    return g_ktimer_count;
}

int kernel_timer_cancel(void *object)
{
    for (int i = 0; i < g_ktimer_count;) {
        if (g_ktimers[i].object == object)
            g_ktimers[i] = g_ktimers[--g_ktimer_count];
        else
            i++;
    }
    return g_ktimer_count;
}

}  // extern "C"
