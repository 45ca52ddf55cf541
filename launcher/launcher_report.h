#pragma once
/* The report archive of the Diagnostics page: the logs, both configuration
 * files and the newest crash report with its dump, packed by bsdtar into
 * reports/tavo_report_<date>_<time>.zip under the package root. Saves and
 * game files never go in. */
#include <time.h>

#include <string>
#include <vector>

/* The longest create_report waits for the archiver (it blocks the frame). */
#define REPORT_WAIT_MS 30000

/* The files of a report, relative to the package root, in archive order:
 * the fixed candidates that exist, the other .log files of build/, then the
 * newest crash/crash_*.txt and its .dmp when present. */
std::vector<std::string> report_files(void);

/* "reports/tavo_report_%Y%m%d_%H%M%S.zip" for a local time. */
std::string report_archive_name(time_t when);

/* Packs the report and opens the reports folder; the outcome goes to
 * g_launcher.status_text. bsdtar writes under a name of its own that becomes
 * the archive's only when it ended with 0 and left a ZIP file, so a failed
 * report removes only its own partial file (never an earlier report of the
 * same second); an archiver that outlives the wait is stopped. */
void create_report(void);
/* The same at another time and with another wait (tests). */
void create_report_at(time_t when, int wait_ms);
