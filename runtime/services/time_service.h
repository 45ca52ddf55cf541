#pragma once
/* The time services "time:u", "time:a" and "time:s": system and steady
 * clocks, time zones in UTC and host local time, the clock shared memory,
 * and the host version of the SDK's user system clock. Wall-clock time is
 * the host's, except in deterministic mode, where it follows the run clock
 * from 2020-01-01 00:00:00 UTC so that runs repeat exactly. */
#include <stdint.h>

#include "runtime/core/dispatch/guest_cpu.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A failed time conversion (a time the host cannot convert, a year above
 * 65535, a calendar time without a local time, an output buffer under 8
 * bytes). */
#define TIME_RESULT_CONVERSION_FAILED 0x2274u  /* module 116, description 17 */

/* The calendar reply of the time-zone service (32 bytes). */
typedef struct time_calendar {
    uint16_t year;
    uint8_t month, day, hour, minute, second, zero;
    uint32_t weekday;    /* 0 = Sunday */
    uint32_t yearday;    /* 0-based */
    char zone[8];        /* "UTC" or "LCL" */
    uint32_t dst;
    int32_t utc_offset;  /* seconds */
} time_calendar;

/* Seconds since 1970-01-01 UTC: the host's, or the run clock's. */
int64_t time_current(void);
/* The calendar of t in UTC (local 0) or in the host's local time zone; false
 * when the host cannot convert it or its year is above 65535. */
bool time_calendar_of(int64_t t, int local, time_calendar *out);
/* The seconds of a local calendar time, daylight saving decided by the
 * host; false when the host cannot convert it. */
bool time_from_local(uint16_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute, uint8_t second,
                     int64_t *out);

/* Forgets the clock shared memory (a reset row). */
void time_reset(void);

/* nn::time::StandardUserSystemClock::GetCurrentTime(nn::time::PosixTime*). */
void hle__ZN2nn4time23StandardUserSystemClock14GetCurrentTimeEPNS0_9PosixTimeE(guest_cpu *cpu);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(time_calendar) == 32, "the calendar reply is 32 bytes");
#endif
