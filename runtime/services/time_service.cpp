/* The time services. Clocks are computed on every request; the shared
 * memory is written once, when the guest maps it. Local time is the host
 * C library's (TZ and the system's time-zone files). */
#include "runtime/services/time_service.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "runtime/core/diag/diag_runmode.h"
#include "runtime/core/dispatch/hle.h"
#include "runtime/core/ipc/ipc.h"
#include "runtime/core/kernel/kernel.h"
#include "runtime/core/plat/plat.h"
#include "runtime/services/service_reply.h"

namespace {

constexpr int64_t k_run_clock_epoch = 1577836800;  // 2020-01-01 00:00:00 UTC
// rt_ticks counts at this rate: 38,400,000 ticks are 2 steady seconds, the remainder dropped.
constexpr uint64_t k_ticks_per_second = 19200000;
constexpr uint64_t k_shared_size = 4096;
constexpr uint8_t k_clock_source[16] = {'T', 'o', 'l', 'v', 'e', 'n', 'a', 'r', 1, 2, 3, 4, 5, 6, 7, 8};
constexpr int k_hle_lines = 3;

// Guards g_shm_handle between shared_handle and time_reset.
constinit std::mutex g_shm_lock;
uint32_t g_shm_handle;  // 0 until the first request

int64_t steady_seconds() { return (int64_t)(rt_ticks() / k_ticks_per_second); }

// Offset, steady seconds and clock source of a system clock: its context.
void clock_context(uint8_t *out)
{
    const int64_t steady = steady_seconds();
    // Chosen so offset plus steady equals the current time: at 1,600,000,100 with 100 steady
    // seconds the offset is 1,600,000,000.
    const int64_t offset = time_current() - steady;
    std::memcpy(out, &offset, 8);
    std::memcpy(out + 8, &steady, 8);
    std::memcpy(out + 16, k_clock_source, 16);
}

void fill_shared(kernel_shared_memory *shm)
{
    std::fprintf(stderr, "[time] shared memory mapped at %llx\n", (unsigned long long)shm->addr);
    // Only 0xD0 bytes are written: the clock source at 0x10 and two 32-byte contexts, 0x40 to 0x5F
    // and 0x88 to 0xA7; the rest of the page is left as it is.
    uint8_t page[0xD0] = {};
    std::memcpy(page + 0x10, k_clock_source, 16);
    clock_context(page + 0x40);  // user clock
    clock_context(page + 0x88);  // network clock
    std::memcpy((void *)shm->addr, page, sizeof page);
}

uint32_t shared_handle()
{
    std::lock_guard<std::mutex> guard(g_shm_lock);
    // Created on the first command 20 and reused afterwards, with fill_shared handed to the kernel
    // as the filler; after time_reset the next request creates it anew.
    if (!g_shm_handle) kernel_create_shared_memory(k_shared_size, fill_shared, &g_shm_handle);
    return g_shm_handle;
}

void system_clock(service *, ipc_request *req, ipc_response *resp)
{
    switch (req->cmd) {
    case 0: srv_reply<int64_t>(resp, time_current()); break;
    case 2: {
        uint8_t context[32];
        clock_context(context);
        ipc_response_put(resp, 0, context, sizeof context);
        break;
    }
    default: diag_unimplemented("ipc", "[time] ISystemClock cmd %u", req->cmd);
    }
}

void steady_clock(service *, ipc_request *req, ipc_response *resp)
{
    if (req->cmd == 0) {
        // 24 bytes: the steady seconds at 0, the clock source at 8.
        uint8_t point[24];
        const int64_t steady = steady_seconds();
        std::memcpy(point, &steady, 8);
        std::memcpy(point + 8, k_clock_source, 16);
        ipc_response_put(resp, 0, point, sizeof point);
        return;
    }
    diag_unimplemented("ipc", "[time] ISteadyClock cmd %u", req->cmd);
    srv_reply<uint64_t>(resp, 0);
}

void calendar(const ipc_request *req, int local, ipc_response *resp)
{
    // The time to convert is the request's first 8 bytes; a shorter request converts 0.
    const int64_t t = srv_arg<int64_t>(req, 0);
    time_calendar cal;
    if (!time_calendar_of(t, local, &cal)) {
        std::fprintf(stderr, "[time] no %s calendar for the time %lld\n", local ? "local" : "UTC", (long long)t);
        resp->result = TIME_RESULT_CONVERSION_FAILED;
        return;
    }
    ipc_response_put(resp, 0, &cal, sizeof cal);
}

// Command 201: a local calendar time to seconds, into the C buffer, else
// the B buffer.
void local_to_posix(const ipc_request *req, ipc_response *resp)
{
    // Unlike srv_out_buffer, any C buffer wins over B here, even one of size 0, which then fails
    // the size check below.
    const ipc_buffer *out = req->c_count ? &req->c[0] : req->b_count ? &req->b[0] : nullptr;
    int64_t t = 0;
    // The arguments are packed: the year as 16 bits at byte 0, then month, day, hour, minute and
    // second one byte each at 2 to 6.
    const bool ok = time_from_local(srv_arg<uint16_t>(req, 0), srv_arg<uint8_t>(req, 2), srv_arg<uint8_t>(req, 3),
                                    srv_arg<uint8_t>(req, 4), srv_arg<uint8_t>(req, 5), srv_arg<uint8_t>(req, 6), &t);
    if (!ok) {
        std::fprintf(stderr, "[time] no local time for %u-%02u-%02u %02u:%02u:%02u\n", srv_arg<uint16_t>(req, 0),
                     srv_arg<uint8_t>(req, 2), srv_arg<uint8_t>(req, 3), srv_arg<uint8_t>(req, 4),
                     srv_arg<uint8_t>(req, 5), srv_arg<uint8_t>(req, 6));
        resp->result = TIME_RESULT_CONVERSION_FAILED;
        return;
    }
    // A buffer under 8 bytes cannot hold the answer: nothing is written.
    const ipc_buffer range{out ? out->addr : 0, 8};
    uint8_t *guest = out && out->size >= 8 ? srv_guest(&range, 1) : nullptr;
    if (!guest) {
        std::fprintf(stderr, "[time] no room for the converted time (an 8-byte buffer is needed)\n");
        resp->result = TIME_RESULT_CONVERSION_FAILED;
        return;
    }
    std::memcpy(guest, &t, 8);
    srv_reply<uint32_t>(resp, 1);
}

void time_zone(service *, ipc_request *req, ipc_response *resp)
{
    switch (req->cmd) {
    case 0: {
        // A 36-byte location name: "UTC" followed by zeros.
        char location[36] = "UTC";
        ipc_response_put(resp, 0, location, sizeof location);
        break;
    }
    case 100: calendar(req, 0, resp); break;
    case 101: calendar(req, 1, resp); break;
    case 201: local_to_posix(req, resp); break;
    default:
        diag_unimplemented("ipc", "[time] ITimeZoneService cmd %u", req->cmd);
        srv_reply_zeros(resp, 16);
    }
}

void static_service(service *, ipc_request *req, ipc_response *resp)
{
    switch (req->cmd) {
    case 0:
    case 1:
    case 4:
    // Commands 0, 1, 4 and 5 all hand out the same system clock interface, so each of them reads
    // time_current.
    case 5: srv_return(resp, "ISystemClock", system_clock); break;
    case 2: srv_return(resp, "ISteadyClock", steady_clock); break;
    case 3: srv_return(resp, "ITimeZoneService", time_zone); break;
    case 20: srv_copy_handle(resp, shared_handle()); break;
    case 100:
    case 101: srv_reply<uint8_t>(resp, 0); break;
    default:
        diag_unimplemented("ipc", "[time] IStaticService cmd %u", req->cmd);
        srv_reply_zeros(resp, 16);
    }
}

}  // namespace

// Three service names share one handler and answer every command alike.
TAVO_SVC_ROW("time:u", static_service);
TAVO_SVC_ROW("time:a", static_service);
TAVO_SVC_ROW("time:s", static_service);
TAVO_RST_ROW(time_reset);
TAVO_HLE_ROW("_ZN2nn4time23StandardUserSystemClock14GetCurrentTimeEPNS0_9PosixTimeE",
             hle__ZN2nn4time23StandardUserSystemClock14GetCurrentTimeEPNS0_9PosixTimeE);

extern "C" {

int64_t time_current(void)
{
    // Whole seconds of the run clock counted from the epoch: 90.5 s of run time gives
    // k_run_clock_epoch + 90.
    if (diag_deterministic()) return (int64_t)(diag_now_ns() / 1000000000ull) + k_run_clock_epoch;
    return (int64_t)std::time(nullptr);
}

bool time_calendar_of(int64_t t, int local, time_calendar *out)
{
    // Cleared first so the unused byte and the rest of zone are zero, also when the function
    // returns early.
    std::memset(out, 0, sizeof *out);
    const time_t tt = (time_t)t;
    struct tm tm;
    // The cast back catches a time_t too narrow for t; localtime_r and gmtime_r return null when
    // they cannot convert.
    if ((int64_t)tt != t || !(local ? localtime_r(&tt, &tm) : gmtime_r(&tt, &tm))) return false;
    const int64_t year = (int64_t)tm.tm_year + 1900;
    // The year must fit the 16-bit field.
    if (year < 0 || year > 65535) return false;
    out->year = (uint16_t)year;
    out->month = (uint8_t)(tm.tm_mon + 1);
    out->day = (uint8_t)tm.tm_mday;
    out->hour = (uint8_t)tm.tm_hour;
    out->minute = (uint8_t)tm.tm_min;
    out->second = (uint8_t)tm.tm_sec;
    out->weekday = (uint32_t)tm.tm_wday;
    out->yearday = (uint32_t)tm.tm_yday;
    std::memcpy(out->zone, local ? "LCL" : "UTC", 3);
    out->dst = local && tm.tm_isdst > 0 ? 1 : 0;
    // tm_gmtoff is seconds east of UTC.
    out->utc_offset = local ? (int32_t)tm.tm_gmtoff : 0;
    return true;
}

bool time_from_local(uint16_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute, uint8_t second,
                     int64_t *out)
{
    struct tm tm {};
    tm.tm_year = (int)year - 1900;
    tm.tm_mon = (int)month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // -1 lets mktime decide daylight saving from the host's zone rules; mktime also normalises
    // fields out of range, so month 13 of a year becomes January of the next.
    tm.tm_isdst = -1;
    errno = 0;
    const time_t t = mktime(&tm);
    // -1 is also one second before 1970: only errno tells a failure apart.
    if (t == (time_t)-1 && errno != 0) return false;
    *out = (int64_t)t;
    return true;
}

void time_reset(void)
{
    std::lock_guard<std::mutex> guard(g_shm_lock);
    // Only the handle is forgotten; the next command 20 creates and fills new shared memory.
    g_shm_handle = 0;
}

void hle__ZN2nn4time23StandardUserSystemClock14GetCurrentTimeEPNS0_9PosixTimeE(guest_cpu *cpu)
{
    static std::atomic<int> calls{0};
    // Every call is counted, but only the first three are logged.
    if (calls.fetch_add(1, std::memory_order_relaxed) < k_hle_lines)
        std::fprintf(stderr, "[time] StandardUserSystemClock::GetCurrentTime (host clock)\n");
    // x0 holds the guest's PosixTime pointer on entry; 8 bytes are written only when it is
    // non-null and preparable for writing, and x0 returns the result 0.
    const uint64_t at = cpu->x[0];
    if (at && plat_guest_io_prepare(at, 8, 1)) {
        const int64_t t = time_current();
        std::memcpy((void *)at, &t, 8);
    }
    cpu->x[0] = 0;
}

}  // extern "C"
