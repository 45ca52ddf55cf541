#pragma once
/* The files of a shader precompile run, which the runtime's precompile mode
 * writes and the launcher reads: their names under the package root and
 * their line formats, one copy for both programs. Every file the launcher
 * reads is replaced whole by a rename, so a reader sees an old or a new
 * whole file, never a part. */

/* The runtime program as both name it (the done file records its size and
 * modification time; a new program makes the launcher precompile again). */
#define PRECOMPILE_RUNTIME "build/tavo"
/* The launcher writes the run's output here. */
#define PRECOMPILE_LOG "build/last_precompile.log"

/* One line: phase word, then four counters; for every phase but
 * "pipelines": files scanned, files found, programs found, programs
 * finished; for "pipelines": pipelines finished, recorded, recorded,
 * finished. The second counter is never 0. */
#define PRECOMPILE_PROGRESS "cache/precompile_progress.txt"
#define PRECOMPILE_PROGRESS_TMP "cache/precompile_progress.tmp"
#define PRECOMPILE_PROGRESS_LINE "%s %llu %llu %llu %llu\n"
#define PRECOMPILE_PROGRESS_SCAN "%15s %llu %llu %llu %llu"
/* The phases in the order a run passes them. */
#define PRECOMPILE_PHASE_SCAN "scan"
#define PRECOMPILE_PHASE_BUILD "build"
#define PRECOMPILE_PHASE_SEED "seed"
#define PRECOMPILE_PHASE_PIPELINES "pipelines"
#define PRECOMPILE_PHASE_DONE "done"

/* Written at the end of a complete run; the "exe" line is there only when
 * the runtime program was found. */
#define PRECOMPILE_DONE "cache/precompile_done.txt"
#define PRECOMPILE_DONE_LINE "programs %zu built %llu failed %llu shaders %zu seconds %.0f\n"
#define PRECOMPILE_DONE_EXE_LINE "exe %lld %lld\n"
#define PRECOMPILE_DONE_EXE_SCAN "exe %lld %lld"

/* 8-byte slots, one per thread that runs jobs: the key of the job it runs,
 * 0 between jobs. Present while a run is going on, or after a run that
 * died: the next run puts the keys left in it on the skip list. */
#define PRECOMPILE_INFLIGHT "cache/precompile_inflight.bin"
#define PRECOMPILE_INFLIGHT_BYTES 512

/* Keys of jobs that never run again, one a line. */
#define PRECOMPILE_SKIP "cache/precompile_skip.txt"
#define PRECOMPILE_SKIP_LINE "%016llx\n"
