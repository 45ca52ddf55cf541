// "acc:u0" and the time services through real IPC requests: the account
// tables, clocks, the clock shared memory as the kernel fills it on map,
// calendars around daylight-saving changes against Python's zoneinfo on the
// system's tzdata files, local-time conversion against mktime, and the SDK
// clock's host version.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>

#include "runtime/core/dispatch/guest_cpu.h"
#include "runtime/core/dispatch/hle.h"
#include "runtime/core/kernel/kernel.h"
#include "runtime/core/plat/plat.h"
#include "runtime/core/kernel/svc.h"
#include "runtime/services/acc.h"
#include "runtime/services/time_service.h"
#include "tests/runtime/services/fs_test_util.h"
#include "tests/support/ipc_kit.h"

using fs_test::guest_alloc;
using ipc_kit::reply;
using ipc_kit::request;

namespace {

// Fixture whose helpers all send requests through the one ipc_kit thread t. Each helper hands back
// only the part of the reply a test needs and uses EXPECT rather than ASSERT, so later checks
// still run after a bad reply.
class Services : public testing::Test {
protected:
    ipc_kit::thread t{9};
    // Opens a session through the service manager, then closes the manager handle so each lookup
    // leaves only the new session open. A zero handle is reported but still returned.
    uint32_t service(const char *name)
    {
        uint32_t sm = ipc_kit::connect_sm();
        uint32_t h = ipc_kit::get_service(t, sm, name);
        ipc_kit::close_handle(t, sm);
        EXPECT_NE(h, 0u) << name;
        return h;
    }
    // Commands that open a sub-interface return it as the first moved handle. When no handle was
    // moved the helper returns 0, and callers then talk to handle 0.
    uint32_t open(uint32_t session, uint32_t cmd)
    {
        reply a = t.call(session, request(cmd));
        EXPECT_EQ(a.result, 0u);
        return a.move_handles.empty() ? 0 : a.move_handles[0];
    }
    reply call(uint32_t session, uint32_t cmd) { return t.call(session, request(cmd)); }
    // Kind 'b' adds the buffer to the B list; any other character adds it to the C list.
    // AccountTable passes 'c' only for its 40-byte buffers, so both descriptor kinds get checked.
    reply with_buffer(uint32_t session, uint32_t cmd, uint64_t buf, uint64_t size, char kind = 'b')
    {
        request r(cmd);
        (kind == 'b' ? r.b : r.c).push_back({buf, size});
        return t.call(session, r);
    }
};

// The user id as a 16-byte vector, so it can be compared with replies that carry it inline.
const std::vector<uint8_t> k_id(g_user_id, g_user_id + 16);

TEST_F(Services, AccountTable)
{
    // Pins the exact id bytes, so a change to the global id fails here before the replies that
    // embed it are compared.
    EXPECT_EQ(std::memcmp(g_user_id, "Tolvenar\x01\0\0\0\0\0\0\x01", 16), 0);
    const uint32_t acc = service("acc:u0");
    // Command 0 replies the user count as a u32: one user.
    EXPECT_EQ(call(acc, 0).get<uint32_t>(0), 1u);
    // Three command-1 requests: the exact id, the id with the low bit of its last byte flipped,
    // and only its first 8 bytes. Only the first must answer true.
    request same(1), other(1), short_id(1);
    same.bytes(g_user_id, 16);
    uint8_t wrong[16];
    std::memcpy(wrong, g_user_id, 16);
    wrong[15] ^= 1;
    other.bytes(wrong, 16);
    short_id.bytes(g_user_id, 8);
    // A u8 answer fills its reply word.
    EXPECT_EQ(t.call(acc, same).data, std::vector<uint8_t>({1, 0, 0, 0}));
    EXPECT_EQ(t.call(acc, other).data, std::vector<uint8_t>(4, 0));
    EXPECT_EQ(t.call(acc, short_id).data, std::vector<uint8_t>(4, 0));

    // User lists: zeroed, with the id when 16 bytes fit.
    for (uint32_t cmd : {2u, 3u, 141u})
        for (uint64_t size : {8ull, 16ull, 40ull}) {
            // The 0xEE fill shows the service writes every byte of the buffer, zeros included.
            // With 8 bytes the id does not fit, so all 8 bytes become zero. With 40 bytes the id
            // comes first, then 24 zero bytes.
            const uint64_t buf = guest_alloc(size);
            std::memset((void *)buf, 0xEE, size);
            EXPECT_EQ(with_buffer(acc, cmd, buf, size, size == 40 ? 'c' : 'b').result, 0u);
            std::vector<uint8_t> want(size, 0);
            if (size >= 16) std::memcpy(want.data(), g_user_id, 16);
            EXPECT_EQ(std::vector<uint8_t>((uint8_t *)buf, (uint8_t *)buf + size), want) << cmd << " " << size;
        }
    // Commands 4 and 51 reply the id inline. Commands 50 and 150 reply a zeroed word, 100 and 140
    // reply no data, and 77 replies 16 zero bytes.
    for (uint32_t cmd : {4u, 51u}) EXPECT_EQ(call(acc, cmd).data, k_id);
    for (uint32_t cmd : {50u, 150u}) EXPECT_EQ(call(acc, cmd).data, std::vector<uint8_t>(4, 0));
    for (uint32_t cmd : {100u, 140u}) EXPECT_TRUE(call(acc, cmd).data.empty());
    EXPECT_EQ(call(acc, 77).data, std::vector<uint8_t>(16, 0));

    // Command 5 opens the profile interface.
    const uint32_t profile = open(acc, 5);
    for (uint32_t cmd : {0u, 1u}) {
        const uint64_t buf = guest_alloc(0x80);
        std::memset((void *)buf, 0xEE, 0x80);
        // Both profile commands reply 56 inline bytes: the id (0..15), a u64 at 16, and a 32-byte
        // name at 24, zero-padded after its text. Only command 0 writes the buffer; its last byte
        // 0x7F turns from 0xEE to 0.
        reply base = with_buffer(profile, cmd, buf, 0x80);
        ASSERT_EQ(base.data.size(), 56u);
        EXPECT_EQ(std::vector<uint8_t>(base.data.begin(), base.data.begin() + 16), k_id);
        EXPECT_EQ(base.get<uint64_t>(16), 1600000000u);
        EXPECT_EQ(std::string((const char *)base.data.data() + 24, 32), std::string("Ruvo") + std::string(28, '\0'));
        EXPECT_EQ(((uint8_t *)buf)[0x7F], cmd == 0 ? 0 : 0xEE);
    }
    for (uint32_t cmd : {10u, 11u}) EXPECT_EQ(call(profile, cmd).get<uint32_t>(0), 0u);
    // Command 101 opens a further interface. There, command 0 replies nothing, 1 replies a fixed
    // u64 and 9 replies 16 zero bytes.
    const uint32_t manager = open(acc, 101);
    EXPECT_TRUE(call(manager, 0).data.empty());
    EXPECT_EQ(call(manager, 1).get<uint64_t>(0), 0x1234567890ABCDEFull);
    EXPECT_EQ(call(manager, 9).data, std::vector<uint8_t>(16, 0));
}

TEST_F(Services, ClocksAndTheirSharedMemory)
{
    // All three service names serve the same table. Commands 0, 1, 4 and 5 each open a clock whose
    // command 0 replies its time in seconds. The reply must fall between two host readings taken
    // around the call.
    for (const char *name : {"time:u", "time:a", "time:s"}) {
        const uint32_t st = service(name);
        for (uint32_t cmd : {0u, 1u, 4u, 5u}) {
            const int64_t before = (int64_t)std::time(nullptr);
            const int64_t now = call(open(st, cmd), 0).get<int64_t>(0);
            EXPECT_GE(now, before);
            EXPECT_LE(now, (int64_t)std::time(nullptr));
        }
        for (uint32_t cmd : {100u, 101u}) EXPECT_EQ(call(st, cmd).data, std::vector<uint8_t>(4, 0));
        EXPECT_EQ(call(st, 55).data, std::vector<uint8_t>(16, 0));
    }
    const uint32_t st = service("time:u");
    // Read before the request, so the point's first field, which must not be below this value,
    // cannot have been computed earlier than it.
    const uint64_t steady = rt_ticks() / 19200000;
    reply point = call(open(st, 2), 0);
    ASSERT_EQ(point.data.size(), 24u);
    EXPECT_GE(point.get<int64_t>(0), (int64_t)steady);
    // Bytes 8..23 of the 24-byte point hold the 16-byte source id.
    EXPECT_EQ(std::memcmp(point.data.data() + 8, "Tolvenar\x01\x02\x03\x04\x05\x06\x07\x08", 16), 0);

    // Clock 0's command 2 replies a 32-byte context whose first two i64 add up to roughly the host
    // time. The two-second tolerance covers the request crossing second boundaries.
    reply ctx = call(open(st, 0), 2);
    ASSERT_EQ(ctx.data.size(), 32u);
    const int64_t sum = ctx.get<int64_t>(0) + ctx.get<int64_t>(8);
    EXPECT_LE(std::llabs(sum - (int64_t)std::time(nullptr)), 2);

    // The shared memory: one object, written when it is mapped.
    reply shm = call(st, 20);
    ASSERT_EQ(shm.copy_handles.size(), 1u);
    EXPECT_EQ(call(service("time:s"), 20).copy_handles.at(0), shm.copy_handles[0]);
    const uint64_t at = 0x7218000000ull;
    // Host memory is committed at the guest address before the map so the service's writes land in
    // readable memory. The 0xEE fill then shows exactly which bytes the map wrote.
    plat_commit(at, 0x1000);
    std::memset((void *)at, 0xEE, 0x1000);
    // The map call takes the handle, address and size in x0..x2 and 1 in x3. x0 comes back as the
    // result, 0 on success.
    guest_cpu cpu{};
    cpu.x[0] = shm.copy_handles[0];
    cpu.x[1] = at;
    cpu.x[2] = 0x1000;
    cpu.x[3] = 1;
    // Stderr is captured to check that the service logs the mapped address in lowercase hex
    // without a prefix, here "7218000000".
    testing::internal::CaptureStderr();
    rt_svc(&cpu, 0x13, 0x7000001000ull);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(cpu.x[0], 0u);
    char line[64];
    std::snprintf(line, sizeof line, "[time] shared memory mapped at %llx\n", (unsigned long long)at);
    EXPECT_NE(log.find(line), std::string::npos) << log;
    const uint8_t *m = (const uint8_t *)at;
    auto i64 = [&](size_t off) {
        int64_t v;
        std::memcpy(&v, m + off, 8);
        return v;
    };
    const char *source = "Tolvenar\x01\x02\x03\x04\x05\x06\x07\x08";
    // The source id is written at 0x10, 0x50 and 0x98. Each clock at 0x40 and 0x88 is an i64 pair
    // whose sum is near the host time.
    for (size_t off : {0x10u, 0x50u, 0x98u}) EXPECT_EQ(std::memcmp(m + off, source, 16), 0) << off;
    for (size_t clock : {0x40u, 0x88u}) EXPECT_LE(std::llabs(i64(clock) + i64(clock + 8) - (int64_t)std::time(nullptr)), 2);
    // Everything else is zero.
    for (size_t i = 0; i < 0x1000; i++) {
        // The written ranges: 0x10..0x1F for the id, 0x40..0x5F for a clock pair plus the id at
        // 0x50, and 0x88..0xA7 for a clock pair plus the id at 0x98. Every other byte of the page
        // must have been turned from 0xEE to zero.
        const bool filled = (i >= 0x10 && i < 0x20) || (i >= 0x40 && i < 0x60) || (i >= 0x88 && i < 0xA8);
        if (!filled) {
            ASSERT_EQ(m[i], 0) << i;
        }
    }
}

// Python's zoneinfo on the system's tzdata: one line per time with every
// field of the calendar reply.
std::string zoneinfo_calendars(const std::string &zone, const std::vector<int64_t> &times)
{
    std::ostringstream list;
    // Each time gets a trailing comma, so the script drops the empty last piece with [:-1]. For
    // example, {1, 2} becomes "1,2,".
    for (int64_t t : times) list << t << ",";
    // The printed fields follow the calendar reply: isoweekday() % 7 makes Sunday 0, tm_yday - 1
    // makes the year day zero-based, dst prints as 0 or 1, and the offset is whole seconds.
    const std::string script =
        "import sys, datetime, zoneinfo\n"
        "z = zoneinfo.ZoneInfo(sys.argv[1])\n"
        "for t in sys.argv[2].split(',')[:-1]:\n"
        "    d = datetime.datetime.fromtimestamp(int(t), z)\n"
        "    tt = d.timetuple()\n"
        "    print(d.year, d.month, d.day, d.hour, d.minute, d.second, d.isoweekday() % 7, tt.tm_yday - 1,\n"
        "          1 if d.dst() else 0, int(d.utcoffset().total_seconds()))\n";
    std::string out, err;
    // A nonzero exit prints Python's stderr. Whatever output exists is still returned, so each
    // comparison against a missing line then fails on its own.
    EXPECT_EQ(fs_test::python({"-c", script, zone, list.str()}, &out, &err), 0) << err;
    return out;
}

// Prints a reply's calendar in the script's field order and spacing, so one string compare checks
// every field. Unary + prints u8 fields as numbers rather than characters.
std::string describe(const uint8_t *c)
{
    time_calendar cal;
    std::memcpy(&cal, c, sizeof cal);
    std::ostringstream s;
    s << cal.year << " " << +cal.month << " " << +cal.day << " " << +cal.hour << " " << +cal.minute << " "
      << +cal.second << " " << cal.weekday << " " << cal.yearday << " " << cal.dst << " " << cal.utc_offset << "\n";
    return s.str();
}

// The service's local conversions follow the host TZ, so this fixture sets TZ per case and
// restores the original afterwards. A TZ that was unset, or set but empty, ends unset.
class Zones : public Services {
protected:
    std::string saved;
    void SetUp() override
    {
        if (const char *tz = std::getenv("TZ")) saved = tz;
    }
    void TearDown() override
    {
        if (saved.empty()) unsetenv("TZ"); else setenv("TZ", saved.c_str(), 1);
        // tzset after changing TZ, so later libc local-time calls use the restored zone.
        tzset();
    }
    void zone(const char *name)
    {
        setenv("TZ", name, 1);
        tzset();
    }
};

TEST_F(Zones, CalendarsAroundDaylightSavingChangesMatchTzdata)
{
    // Instants near the 2024 changes of each zone, and a few far ones.
    const std::pair<const char *, std::vector<int64_t>> zones[] = {
        {"America/New_York", {1710054000, 1730613600, 0, 951782400, 4102444800}},
        {"Asia/Kolkata", {1710054000, -1, 1704047400}},
        {"Australia/Lord_Howe", {1712415600, 1728142200, 1696087800}},
    };
    // Command 3 opens the zone interface. Its command 0 replies 36 bytes, starting with the
    // NUL-terminated name "UTC".
    const uint32_t tz = open(service("time:u"), 3);
    EXPECT_EQ(std::string((const char *)call(tz, 0).data.data()), "UTC");
    EXPECT_EQ(call(tz, 0).data.size(), 36u);
    for (const auto &[name, centres] : zones) {
        zone(name);
        std::vector<int64_t> times;
        // Each centre is spread over offsets from two hours before to a day after, with pairs one
        // second apart at each half-hour step. This catches off-by-one errors at a change. For
        // example, centre 1710054000 gives times from 1710046800 to 1710140400.
        for (int64_t c : centres)
            for (int64_t d : {-7200, -3601, -3600, -1801, -1800, -1, 0, 1, 1799, 1800, 3599, 3600, 86400})
                times.push_back(c + d);
        // The script prints one line per time in the order of times, so each getline below matches
        // the request it follows.
        std::istringstream want(zoneinfo_calendars(name, times));
        for (int64_t time : times) {
            // Command 101 converts with the host's local zone. It replies 32 bytes: the calendar,
            // and the zone name "LCL" from byte 16.
            request r(101);
            r.arg(time);
            reply a = t.call(tz, r);
            ASSERT_EQ(a.result, 0u);
            ASSERT_EQ(a.data.size(), 32u);
            EXPECT_EQ(std::string((const char *)a.data.data() + 16), "LCL");
            std::string line;
            std::getline(want, line);
            EXPECT_EQ(describe(a.data.data()), line + "\n") << name << " " << time;
        }
    }
    // UTC: the same reader with the UTC zone; name "UTC", offset and flag 0.
    std::vector<int64_t> utc_times{0, -1, 951782400, 1710054000, 253402300799};
    std::istringstream want(zoneinfo_calendars("UTC", utc_times));
    // A zone with a half-hour shift is set on purpose: command 100 must still give the same UTC
    // fields.
    zone("Australia/Lord_Howe");  // the host zone does not matter for UTC
    for (int64_t time : utc_times) {
        request r(100);
        r.arg(time);
        reply a = t.call(tz, r);
        ASSERT_EQ(a.result, 0u);
        EXPECT_EQ(std::string((const char *)a.data.data() + 16), "UTC");
        std::string line;
        std::getline(want, line);
        EXPECT_EQ(describe(a.data.data()), line + "\n") << time;
    }
}

TEST_F(Zones, TimesTheHostCannotConvertFail)
{
    zone("America/New_York");
    const uint32_t tz = open(service("time:u"), 3);
    // Year 65536 begins at 2,005,949,145,600 seconds (UTC; a day later it
    // has begun in every zone): the reply's u16 year cannot hold it.
    for (int64_t time : {INT64_MAX, INT64_MIN, (int64_t)2005949145600ll + 86400})
        for (uint32_t cmd : {100u, 101u}) {
            request r(cmd);
            r.arg(time);
            testing::internal::CaptureStderr();
            reply a = t.call(tz, r);
            const std::string log = testing::internal::GetCapturedStderr();
            EXPECT_EQ(a.result, (uint32_t)TIME_RESULT_CONVERSION_FAILED) << time;
            EXPECT_NE(log.find("[time] no "), std::string::npos) << log;
        }
    // The exact boundary under command 100: the last second before year 65536 converts and the
    // next one fails. Stderr is captured only to keep the expected failure log out of the output.
    request last(100), first(100);
    last.arg((int64_t)2005949145599ll);
    first.arg((int64_t)2005949145600ll);
    EXPECT_EQ(t.call(tz, last).result, 0u);
    testing::internal::CaptureStderr();
    EXPECT_EQ(t.call(tz, first).result, (uint32_t)TIME_RESULT_CONVERSION_FAILED);
    testing::internal::GetCapturedStderr();
}

TEST_F(Zones, LocalCalendarTimeToSecondsIsMktime)
{
    const uint32_t tz = open(service("time:u"), 3);
    struct Case {
        const char *zone;
        uint16_t y;
        uint8_t mo, d, h, mi, s;
    } cases[] = {
        {"America/New_York", 2024, 3, 10, 2, 30, 0},   // skipped
        {"America/New_York", 2024, 11, 3, 1, 30, 0},   // repeated
        {"America/New_York", 2024, 7, 1, 12, 0, 0},
        {"Australia/Lord_Howe", 2024, 10, 6, 2, 15, 0},  // skipped half hour
        {"Australia/Lord_Howe", 2024, 4, 7, 1, 45, 0},   // repeated half hour
        {"Asia/Kolkata", 2024, 1, 1, 0, 0, 0},
    };
    for (const Case &c : cases) {
        zone(c.zone);
        struct tm tm {};
        tm.tm_year = c.y - 1900;
        tm.tm_mon = c.mo - 1;
        tm.tm_mday = c.d;
        tm.tm_hour = c.h;
        tm.tm_min = c.mi;
        tm.tm_sec = c.s;
        // tm_isdst = -1 lets mktime decide whether DST applies. Skipped and repeated local times
        // therefore get whatever the host libc picks, and the service must match it exactly.
        tm.tm_isdst = -1;
        const int64_t want = (int64_t)mktime(&tm);
        request r(201);
        r.arg(c.y).arg(c.mo).arg(c.d).arg(c.h).arg(c.mi).arg(c.s);
        // Both buffers are filled with 0xEE. When both are given, the result goes to the C buffer
        // and the B buffer must keep its fill.
        const uint64_t cbuf = guest_alloc(8), bbuf = guest_alloc(8);
        std::memset((void *)cbuf, 0xEE, 8);
        std::memset((void *)bbuf, 0xEE, 8);
        r.c.push_back({cbuf, 8});
        r.b.push_back({bbuf, 8});
        reply a = t.call(tz, r);
        ASSERT_EQ(a.result, 0u);
        // The inline u32 reply is 1 for every case here.
        EXPECT_EQ(a.get<uint32_t>(0), 1u);
        int64_t got;
        std::memcpy(&got, (void *)cbuf, 8);
        EXPECT_EQ(got, want) << c.zone << " " << +c.h << ":" << +c.mi;
        EXPECT_EQ(((uint8_t *)bbuf)[0], 0xEE);  // the C buffer only
    }
    // Only a B buffer: written there. A buffer under 8 bytes: nothing, and a failure.
    zone("Asia/Kolkata");
    request r(201);
    r.arg(uint16_t(2024)).arg(uint8_t(1)).arg(uint8_t(1)).arg(uint8_t(5)).arg(uint8_t(30)).arg(uint8_t(0));
    // Copies of one request that differ only in buffers. small offers a 4-byte C buffer, too short
    // for the 8-byte result.
    request b_only = r, small = r;
    const uint64_t bbuf = guest_alloc(8), sbuf = guest_alloc(8);
    std::memset((void *)sbuf, 0xEE, 8);
    b_only.b.push_back({bbuf, 8});
    small.c.push_back({sbuf, 4});
    EXPECT_EQ(t.call(tz, b_only).result, 0u);
    int64_t got;
    std::memcpy(&got, (void *)bbuf, 8);
    EXPECT_EQ(got, 1704067200);  // 2024-01-01 00:00:00 UTC
    testing::internal::CaptureStderr();
    EXPECT_EQ(t.call(tz, small).result, (uint32_t)TIME_RESULT_CONVERSION_FAILED);
    testing::internal::GetCapturedStderr();
    // A failed conversion leaves even the first 4 bytes of the short buffer untouched.
    for (int i = 0; i < 8; i++) EXPECT_EQ(((uint8_t *)sbuf)[i], 0xEE);
}

TEST_F(Services, SdkUserClockHostVersion)
{
    // Looks up the host version by its mangled name. x0 holds the output pointer on entry and the
    // result on return.
    hle_fn fn = hle_lookup_impl("_ZN2nn4time23StandardUserSystemClock14GetCurrentTimeEPNS0_9PosixTimeE");
    ASSERT_NE(fn, nullptr);
    const uint64_t out = guest_alloc(8);
    guest_cpu cpu{};
    cpu.x[0] = out;
    const int64_t before = (int64_t)std::time(nullptr);
    fn(&cpu);
    EXPECT_EQ(cpu.x[0], 0u);
    int64_t got;
    std::memcpy(&got, (void *)out, 8);
    EXPECT_GE(got, before);
    EXPECT_LE(got, (int64_t)std::time(nullptr));
    // A null output pointer still returns 0.
    cpu.x[0] = 0;
    fn(&cpu);
    EXPECT_EQ(cpu.x[0], 0u);
}

}  // namespace
