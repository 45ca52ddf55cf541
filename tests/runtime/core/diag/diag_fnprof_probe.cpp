// Started by the profiler tests: says whether the profiler was already on
// when main began (it is, for a window that starts at frame 0).
#include <cstdio>

#include "runtime/core/diag/diag_fnprof.h"
#include "runtime/core/diag/diag_fnprof_internal.h"

int main()
{
    std::printf("g_fnprof %u table %d\n", g_fnprof, fnprof_table_live() ? 1 : 0);
    return 0;
}
