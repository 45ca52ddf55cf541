/* Per-frame diagnostics. The frame switches are parsed once, on first use,
 * by whichever thread gets there first (the presenting thread and a guest
 * thread hashing memory for the NVN queue can arrive together); the input
 * switches are parsed once by the first controller poll. */
#include "runtime/core/diag/diag_frame.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "runtime/core/diag/diag_coverage.h"
#include "runtime/core/diag/diag_frame_internal.h"
#include "runtime/core/diag/diag_internal.h"
#include "runtime/core/diag/diag_runmode.h"
#include "runtime/core/diag/diag_sampler.h"
#include "runtime/core/diag/diag_watch.h"
#include "runtime/core/dispatch/dispatch.h"
#include "runtime/core/kernel/kernel.h"
#include "runtime/core/kernel/kernel_det.h"
#include "runtime/core/kernel/svc.h"
#include "runtime/core/plat/child_process.h"
#include "runtime/core/plat/plat.h"

namespace {

// The FNV-1a 64-bit offset basis and prime, shared by fnv_bytes and diag_frame_hash.
constexpr uint64_t kFnvOffset = 0xCBF29CE484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001B3ull;
constexpr int kMaxPokes = 8;
constexpr int kMaxShots = 32;
constexpr int kMaxHashRanges = 4;
constexpr long long kStickMax = 32767;
constexpr size_t kMaxShotPath = 159;
constexpr size_t kMaxShotsText = 2047;
// Periodic shots are taken at since = 0, 1, ... 400 steps, at most 401 files: from 100 every 30
// frames, the last is at frame 12100.
constexpr uint64_t kShotEveryMax = 400;
constexpr int kFindMaxHits = 64;
constexpr size_t kFindMaxBytes = 256;
// The frame-hash file is flushed on frames 0, 64, 128 and so on, and on diag_frame_flush.
constexpr uint64_t kHashFlushEvery = 64;
// Coverage and usage data are flushed on frames 0, 300, 600 and so on.
constexpr uint64_t kCoverageEvery = 300;

struct range {
    uint64_t addr = 0, len = 0;
};

struct poke {
    uint64_t frame = 0, addr = 0;
    std::string hex;
};

struct shot {
    uint64_t frame = 0;
    std::string path;
};

// Every switch read from the environment; a frame number of 0 usually means the switch is unset.
struct frame_switches {
    uint64_t dump_frame = 0;
    range dump;
    std::string dump_file;
    uint64_t each_first = 0, each_last = 0;
    range each;
    std::string each_prefix;
    uint64_t find_frame = 0;
    std::string find_patterns;
    uint64_t heap_frame = 0;
    std::string heap_file;
    std::vector<poke> pokes;
    uint64_t watch_frame = 0, watch_lo = 0, watch_hi = 0;
    std::vector<range> hash_ranges;
    uint64_t hash_from = 0;
    std::vector<shot> shots;
    // The largest frame named in TAVO_SHOTS, 0 when none; periodic shots never raise it.
    uint64_t last_shot = 0;
    uint64_t shot_every = 0, shot_from = 0;
    std::string shot_folder = "build/play";
    bool exit_after_shots = false;
    bool det_digest = false;
    uint64_t test_hang_at = 0, test_crash_at = 0;
};

// Guards only the first parse; after g_loaded is seen true, g_sw is read without the lock.
std::mutex g_load_lock;
std::atomic<bool> g_loaded{false};
frame_switches g_sw;

/* The frame-hash file: opened by the first diag_hash_wanted. */
std::mutex g_hash_lock;
// Read with acquire before taking g_hash_lock, so once decided, callers skip the lock.
std::atomic<int> g_hash_state{-1};  // -1 not asked yet, 0 off, 1 on
FILE *g_hash_file;

bool env_mode(const char *name) { return diag_mode_value(std::getenv(name)); }

/* A decimal number; 0 when absent or not a number. */
uint64_t env_number(const char *name)
{
    const char *v = std::getenv(name);
    if (!v || !*v) return 0;
    char *end = nullptr;
    unsigned long long n = std::strtoull(v, &end, 10);
    // A leading minus sign is refused, since strtoull would negate it; trailing text is ignored,
    // so "12abc" gives 12.
    return end != v && *v != '-' ? n : 0;
}

/* Every range an address switch names must lie inside the guest window, or
 * the switch would read or write host memory. */
bool guest_range(const char *what, uint64_t addr, uint64_t len)
{
    // A length of 0 is refused as well.
    if (len && plat_guest_contains(addr, len)) return true;
    std::fprintf(stderr, "[diag] %s: %llx+%llx is not guest memory: ignored\n", what, (unsigned long long)addr,
                 (unsigned long long)len);
    return false;
}

/* Makes the range readable (or writable) for host code and system calls. */
bool guest_access(const char *what, uint64_t addr, uint64_t len, int write)
{
    if (plat_guest_io_prepare(addr, len, write)) return true;
    std::fprintf(stderr, "[diag] %s: %llx+%llx is not accessible: skipped\n", what, (unsigned long long)addr,
                 (unsigned long long)len);
    return false;
}

/* Hex digit pairs to bytes; a trailing odd digit is dropped. False on a
 * character that is not a hex digit. */
bool hex_bytes(const std::string &hex, std::vector<uint8_t> *out)
{
    out->clear();
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // "abc" gives the single byte 0xab and returns true; "abz" gives 0xab and returns false.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out->push_back((uint8_t)(hi << 4 | lo));
    }
    return hex.size() % 2 == 0 || nibble(hex.back()) >= 0;
}

/* Splits text at sep; empty items are kept out. */
std::vector<std::string> split(const std::string &text, char sep)
{
    std::vector<std::string> items;
    size_t at = 0;
    // Running to at == size lets the text after the last separator count: "a,,b," gives "a" and
    // "b", and empty text gives nothing.
    while (at <= text.size()) {
        size_t end = text.find(sep, at);
        if (end == std::string::npos) end = text.size();
        if (end > at) items.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return items;
}

// Items "frame:addr:hex" separated by semicolons: frame in decimal, address in hex, at most 128
// hex digits; ill-formed items are skipped without counting toward the limit of 8.
void parse_pokes(const char *v, frame_switches &sw)
{
    if (!v) return;
    for (const std::string &item : split(v, ';')) {
        unsigned long long frame, addr;
        char hex[129];
        if (std::sscanf(item.c_str(), "%llu:%llx:%128[0-9a-fA-F]", &frame, &addr, hex) != 3) continue;
        if ((int)sw.pokes.size() == kMaxPokes) {
            std::fprintf(stderr, "[diag] TAVO_POKE: more than %d items, the rest ignored\n", kMaxPokes);
            break;
        }
        // The range checked is the whole bytes of the hex digits, as apply_poke writes them.
        if (!guest_range("TAVO_POKE", addr, std::strlen(hex) / 2)) continue;
        sw.pokes.push_back({frame, addr, hex});
    }
}

// Items "addr:len" in hex separated by commas, at most 4 that parse.
void parse_hash_ranges(const char *v, frame_switches &sw)
{
    if (!v) return;
    for (const std::string &item : split(v, ',')) {
        unsigned long long addr, len;
        if (std::sscanf(item.c_str(), "%llx:%llx", &addr, &len) != 2) continue;
        if ((int)sw.hash_ranges.size() == kMaxHashRanges) {
            std::fprintf(stderr, "[diag] TAVO_HASH_MEM: more than %d ranges, the rest ignored\n", kMaxHashRanges);
            break;
        }
        if (guest_range("TAVO_HASH_MEM", addr, len)) sw.hash_ranges.push_back({addr, len});
    }
}

// Items "frame:path" separated by commas; the frame must be digits up to the first colon and the
// path not empty.
void parse_shots(const char *v, frame_switches &sw)
{
    if (!v) return;
    std::string text = v;
    if (text.size() > kMaxShotsText) {
        std::fprintf(stderr, "[diag] TAVO_SHOTS: longer than %zu characters, the rest ignored\n", kMaxShotsText);
        text.resize(kMaxShotsText);
    }
    for (const std::string &item : split(text, ',')) {
        const size_t colon = item.find(':');
        if (colon == std::string::npos || colon == 0 || colon + 1 == item.size()) continue;
        char *end = nullptr;
        const unsigned long long frame = std::strtoull(item.c_str(), &end, 10);
        if (end != item.c_str() + colon || item[0] == '-') continue;
        const std::string path = item.substr(colon + 1);
        if (path.size() > kMaxShotPath) {
            std::fprintf(stderr, "[diag] TAVO_SHOTS: path longer than %zu characters: %s ignored\n", kMaxShotPath,
                         item.c_str());
            continue;
        }
        if ((int)sw.shots.size() == kMaxShots) {
            std::fprintf(stderr, "[diag] TAVO_SHOTS: more than %d shots, the rest ignored\n", kMaxShots);
            break;
        }
        sw.shots.push_back({frame, path});
        // "120:a.png,60:b.png" leaves last_shot at 120.
        if (frame > sw.last_shot) sw.last_shot = frame;
    }
}

/* Creates the folder and its missing parents; failures show when a shot
 * is saved. */
void make_folders(const std::string &path)
{
    // The search starts at index 1 so that a leading slash does not give an empty part: "/tmp/x"
    // makes "/tmp" and then "/tmp/x"; mkdir errors, such as a folder that exists, are ignored.
    for (size_t at = path.find('/', 1); ; at = path.find('/', at + 1)) {
        const std::string part = path.substr(0, at);
        if (!part.empty()) mkdir(part.c_str(), 0755);
        if (at == std::string::npos) return;
    }
}

void parse_frame_switches(frame_switches &sw)
{
    char file[260];
    unsigned long long a, b, c, d;
    // "frame:addr:len:file", frame in decimal, address and length in hex; frame 0 or a range
    // outside the guest window leaves the dump off.
    if (const char *v = std::getenv("TAVO_DUMP_MEM");
        v && std::sscanf(v, "%llu:%llx:%llx:%199s", &a, &b, &c, file) == 4 && a &&
        guest_range("TAVO_DUMP_MEM", b, c)) {
        sw.dump_frame = a;
        sw.dump = {b, c};
        sw.dump_file = file;
    }
    // "first:last:addr:len:prefix": every frame from first to last inclusive writes
    // prefix_<frame>.bin.
    if (const char *v = std::getenv("TAVO_DUMP_MEM_EACH");
        v && std::sscanf(v, "%llu:%llu:%llx:%llx:%199s", &a, &b, &c, &d, file) == 5 && d &&
        guest_range("TAVO_DUMP_MEM_EACH", c, d)) {
        sw.each_first = a;
        sw.each_last = b;
        sw.each = {c, d};
        sw.each_prefix = file;
    }
    char patterns[1024];
    if (const char *v = std::getenv("TAVO_FIND"); v && std::sscanf(v, "%llu:%1023s", &a, patterns) == 2) {
        sw.find_frame = a;
        sw.find_patterns = patterns;
    }
    if (const char *v = std::getenv("TAVO_DUMP_HEAP"); v && std::sscanf(v, "%llu:%259s", &a, file) == 2) {
        sw.heap_frame = a;
        sw.heap_file = file;
    }
    parse_pokes(std::getenv("TAVO_POKE"), sw);
    // "frame:lo:hi" in hex, hi above lo, and the whole range inside the guest window.
    if (const char *v = std::getenv("TAVO_WATCH");
        v && std::sscanf(v, "%llu:%llx:%llx", &a, &b, &c) == 3 && c > b && guest_range("TAVO_WATCH", b, c - b)) {
        sw.watch_frame = a;
        sw.watch_lo = b;
        sw.watch_hi = c;
    }
    parse_hash_ranges(std::getenv("TAVO_HASH_MEM"), sw);
    sw.hash_from = env_number("TAVO_HASH_MEM_FROM");
    parse_shots(std::getenv("TAVO_SHOTS"), sw);
    if (const char *v = std::getenv("TAVO_SHOT_EVERY")) {
        char *end = nullptr;
        const unsigned long long n = std::strtoull(v, &end, 10);
        // "n" or "n:folder", n at least 1; an empty folder after the colon keeps the default.
        if (end != v && *v != '-' && n > 0 && (*end == 0 || *end == ':')) {
            sw.shot_every = n;
            if (*end == ':' && end[1]) sw.shot_folder = end + 1;
            // Every periodic shot would fail in a folder that is not there
            // (the default one included).
            make_folders(sw.shot_folder);
        }
    }
    sw.shot_from = env_number("TAVO_SHOT_FROM");
    sw.exit_after_shots = env_mode("TAVO_EXIT_AFTER_SHOTS");
    // Only whether the variable is set counts, not its value.
    sw.det_digest = std::getenv("TAVO_DET_DIGEST") != nullptr;
    sw.test_hang_at = env_number("TAVO_TEST_HANG_AT");
    sw.test_crash_at = env_number("TAVO_TEST_CRASH_AT");
}

// Double-checked loading: the release store of g_loaded comes after the parse, so a thread whose
// acquire load sees true also sees every field.
const frame_switches &switches()
{
    if (!g_loaded.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(g_load_lock);
        if (!g_loaded.load(std::memory_order_relaxed)) {
            parse_frame_switches(g_sw);
            g_loaded.store(true, std::memory_order_release);
        }
    }
    return g_sw;
}

uint64_t fnv_bytes(const uint8_t *p, uint64_t n)
{
    uint64_t h = kFnvOffset;
    for (uint64_t i = 0; i < n; i++) h = (h ^ p[i]) * kFnvPrime;
    return h;
}

// The range is written straight from guest memory after it is made readable; false after any
// failure, with a message.
bool write_range(const char *what, const range &r, const char *path)
{
    if (!guest_access(what, r.addr, r.len, 0)) return false;
    FILE *f = std::fopen(path, "wb");
    if (!f) {
        std::fprintf(stderr, "[diag] %s: cannot open %s\n", what, path);
        return false;
    }
    const size_t n = std::fwrite(reinterpret_cast<const void *>(r.addr), 1, r.len, f);
    if (std::fclose(f) == 0 && n == r.len) return true;
    std::fprintf(stderr, "[diag] %s: writing %s failed\n", what, path);
    return false;
}

void find_patterns(const std::string &list)
{
    std::vector<uint8_t> bytes;
    for (const std::string &pattern : split(list, ',')) {
        // Patterns with an odd digit count, more than 256 bytes or a non-hex character are skipped
        // one by one; the others are still searched.
        if (pattern.size() % 2 || pattern.size() / 2 > kFindMaxBytes || !hex_bytes(pattern, &bytes)) {
            std::fprintf(stderr, "[find] %s: not an even number of hex digits up to %zu bytes: skipped\n",
                         pattern.c_str(), kFindMaxBytes);
            continue;
        }
        uint64_t hits[kFindMaxHits];
        // At most 64 hit addresses are asked for and printed on a single line.
        const int n = plat_guest_find(bytes.data(), bytes.size(), hits, kFindMaxHits);
        std::string line;
        char buf[64];
        std::snprintf(buf, sizeof buf, "[find] %zu-byte pattern: %d hit(s)%s", bytes.size(), n, n ? ":" : "");
        line = buf;
        for (int i = 0; i < n; i++) {
            std::snprintf(buf, sizeof buf, " %llx", (unsigned long long)hits[i]);
            line += buf;
        }
        line += '\n';
        std::fputs(line.c_str(), stderr);
    }
}

void apply_poke(uint64_t frame, const poke &p)
{
    std::vector<uint8_t> bytes;
    // The result is not checked: a pattern from parse_pokes holds only hex digits, and a trailing
    // odd digit is left out.
    hex_bytes(p.hex, &bytes);  // only whole pairs
    if (!guest_access("TAVO_POKE", p.addr, bytes.size(), 1)) return;
    std::memcpy(reinterpret_cast<void *>(p.addr), bytes.data(), bytes.size());
    std::fprintf(stderr, "[poke] f%llu %llx <- %s%c", (unsigned long long)frame, (unsigned long long)p.addr,
                 p.hex.c_str(), '\n');
}

// Never returns: the thread in diag_frame_tick sleeps a second at a time forever.
[[noreturn]] void test_hang(uint64_t frame)
{
    std::fprintf(stderr, "[diag] test hang at frame %ld\n", (long)frame);
    for (;;) plat_sleep_until_ns(plat_now_ns() + 1000000000ull);
}

/* ---- input record and replay ---- */

struct input_event {
    // Frame number in the v1 format, milliseconds since start in the v2-ms format.
    uint64_t time;
    uint64_t buttons;
    int32_t sticks[4];
};

struct input_state {
    bool ms = false;
    uint64_t start_ns = 0;
    input_event *events = nullptr;
    size_t count = 0, capacity = 0;
    FILE *record = nullptr;
    uint64_t last_buttons = 0;
    int32_t last_sticks[4] = {};
};

std::mutex g_input_lock;
std::atomic<bool> g_input_loaded{false};
input_state g_in;

// In deterministic mode the kernel's virtual clock, so millisecond keys repeat from run to run.
uint64_t input_clock_ns() { return kernel_det() ? kernel_vnow(0) : plat_now_ns(); }

// Events must come in non-decreasing time order, as diag_input's binary search needs; otherwise
// the run stops with a fatal error. Storage doubles from 256 events.
void replay_push(const input_event &e, const char *path)
{
    if (g_in.count && e.time < g_in.events[g_in.count - 1].time)
        rt_fatal("FATAL: [diag] unsorted input replay: %s\n", path);
    if (g_in.count == g_in.capacity) {
        const size_t cap = g_in.capacity ? g_in.capacity * 2 : 256;
        void *grown = std::realloc(g_in.events, cap * sizeof(input_event));
        if (!grown) rt_fatal("FATAL: [diag] cannot allocate input replay\n");
        g_in.events = static_cast<input_event *>(grown);
        g_in.capacity = cap;
    }
    g_in.events[g_in.count++] = e;
}

// The pad's own range: a replayed stick never reaches it beyond.
int32_t stick(long long v) { return (int32_t)(v < -kStickMax ? -kStickMax : v > kStickMax ? kStickMax : v); }

// The replay file, opened without waiting (a FIFO nobody writes would block
// the open) and only when it is a regular file (/dev/zero never ends).
FILE *open_replay(const char *path)
{
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "[diag] cannot open input replay %s\n", path);
        return nullptr;
    }
    struct stat st;
    FILE *f = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? fdopen(fd, "r") : nullptr;
    if (!f) {
        close(fd);
        std::fprintf(stderr, "[diag] cannot open input replay %s: not a regular file\n", path);
    }
    return f;
}

void replay_load(const char *path)
{
    FILE *f = open_replay(path);
    if (!f) return;
    // Whole lines of any length: a long comment's tail is no event.
    char *line = nullptr;
    size_t cap = 0;
    while (getline(&line, &cap, f) >= 0) {
        // The v2-ms marker on any line switches to milliseconds even when TAVO_INPUT_TIME is off.
        if (std::strstr(line, "# tavo input v2-ms")) g_in.ms = true;
        if (line[0] == '#' || line[0] == '\n' || line[0] == '\r') continue;
        unsigned long long t, buttons;
        long long s[4];
        // Lines without all six fields are skipped without a message.
        if (std::sscanf(line, "%llu %llx %lld %lld %lld %lld", &t, &buttons, &s[0], &s[1], &s[2], &s[3]) != 6)
            continue;
        replay_push({t, buttons, {stick(s[0]), stick(s[1]), stick(s[2]), stick(s[3])}}, path);
    }
    std::free(line);
    std::fclose(f);
    std::fprintf(stderr, "[diag] input replay: %zu events from %s\n", g_in.count, path);
}

// The clock start is taken before loading, so millisecond keys count from the first controller
// poll.
void input_load()
{
    g_in.ms = env_mode("TAVO_INPUT_TIME");
    g_in.start_ns = input_clock_ns();
    const char *replay = std::getenv("TAVO_INPUT_REPLAY");
    if (replay && *replay) replay_load(replay);
    const char *record = std::getenv("TAVO_INPUT_RECORD");
    if (record && *record) {
        g_in.record = std::fopen(record, "w");
        if (!g_in.record) {
            std::fprintf(stderr, "[diag] cannot create input record %s\n", record);
        } else {
            std::fputs(g_in.ms ? "# tavo input v2-ms: <milliseconds> <buttons hex> <lx> <ly> <rx> <ry>\n"
                               : "# tavo input v1: <frame> <buttons hex> <lx> <ly> <rx> <ry>\n",
                       g_in.record);
            std::fflush(g_in.record);
        }
    }
}

/* ---- flicker ---- */

constexpr int kThumbW = 320, kThumbH = 180, kThumbSlots = 3;
// A pixel is near-black when R+G+B is below 45; at most 60 flagged frames save thumbnails.
constexpr int kNearBlack = 45, kFlickerMargin = 150, kFlickerShots = 60;

// A ring of three thumbnails, indexed by call count modulo 3, with each one's near-black count and
// frame number.
struct flicker_state {
    std::vector<uint8_t> thumbs[kThumbSlots];
    int dark[kThumbSlots] = {};
    uint64_t frames[kThumbSlots] = {};
    uint64_t calls = 0;
    int reports = 0;
};
flicker_state g_flk;
std::atomic<int> g_flicker_on{-1};  // a second first reader only reads again

}  // namespace

extern "C" {

// Hashes each TAVO_HASH_MEM range under the label, only from TAVO_HASH_MEM_FROM on; a range that
// cannot be made readable is skipped for this call only.
void diag_hash_mem(const char *label)
{
    const frame_switches &sw = switches();
    if (sw.hash_ranges.empty()) return;
    const uint64_t frame = diag_frame();
    if (frame < sw.hash_from) return;
    for (const range &r : sw.hash_ranges) {
        if (!guest_access("TAVO_HASH_MEM", r.addr, r.len, 0)) continue;
        std::fprintf(stderr, "[hashmem] f%llu %s %llx %016llx\n", (unsigned long long)frame, label,
                     (unsigned long long)r.addr,
                     (unsigned long long)fnv_bytes(reinterpret_cast<const uint8_t *>(r.addr), r.len));
    }
}

// An explicit TAVO_SHOTS entry comes first; its string lives in g_sw until diag_frame_reset. A
// periodic path lives in a per-thread buffer that the same thread's next call overwrites.
const char *diag_shot_path(uint64_t frame)
{
    const frame_switches &sw = switches();
    for (const shot &s : sw.shots)
        if (s.frame == frame) return s.path.c_str();
    if (sw.shot_every && frame >= sw.shot_from) {
        const uint64_t since = frame - sw.shot_from;
        // Periodic shots from frame 100 every 30 frames fall on 100, 130, 160 and so on, up to 400
        // steps.
        if (since % sw.shot_every == 0 && since / sw.shot_every <= kShotEveryMax) {
            thread_local char path[512];
            std::snprintf(path, sizeof path, "%s/shot_%06llu.png", sw.shot_folder.c_str(), (unsigned long long)frame);
            return path;
        }
    }
    return nullptr;
}

// 0 when TAVO_SHOTS names no frame.
uint64_t g_last_shot_frame_pub(void) { return switches().last_shot; }

// Decided once: an unset or empty TAVO_FRAME_HASH, or a file that cannot be created, gives 0 for
// the rest of the run.
int diag_hash_wanted(void)
{
    int state = g_hash_state.load(std::memory_order_acquire);
    if (state >= 0) return state == 1;
    std::lock_guard<std::mutex> lock(g_hash_lock);
    state = g_hash_state.load(std::memory_order_relaxed);
    if (state < 0) {
        const char *path = std::getenv("TAVO_FRAME_HASH");
        state = 0;
        if (path && *path) {
            g_hash_file = std::fopen(path, "w");
            if (g_hash_file) {
                std::fputs("# tavo frame hashes v1: <frame> <fnv1a-64 of the RGBA window image>\n", g_hash_file);
                std::fprintf(stderr, "[diag] frame hashes -> %s\n", path);
                state = 1;
            } else {
                std::fprintf(stderr, "[diag] cannot create the frame-hash file %s\n", path);
            }
        }
        g_hash_state.store(state, std::memory_order_release);
    }
    return state == 1;
}

void diag_frame_hash(uint64_t frame, const uint8_t *pixels, uint32_t width, uint32_t height)
{
    if (!diag_hash_wanted()) return;
    // The image must hold 4 bytes per pixel; each pixel is hashed as one 32-bit word in host byte
    // order, not byte by byte as fnv_bytes does.
    const uint64_t words = (uint64_t)width * height;
    uint64_t h = kFnvOffset;
    for (uint64_t i = 0; i < words; i++) {
        uint32_t w;
        std::memcpy(&w, pixels + i * 4, 4);
        h = (h ^ w) * kFnvPrime;
    }
    std::lock_guard<std::mutex> lock(g_hash_lock);
    std::fprintf(g_hash_file, "%llu %016llx\n", (unsigned long long)frame, (unsigned long long)h);
    if (frame % kHashFlushEvery == 0) std::fflush(g_hash_file);
}

void diag_frame_flush(void)
{
    std::lock_guard<std::mutex> lock(g_hash_lock);
    if (g_hash_file) std::fflush(g_hash_file);
}

// Runs once per frame; the frame number is stored first so that diag_hash_mem and the other hooks
// see this frame.
void diag_frame_tick(uint64_t frame)
{
    diag_frame_store(frame);
    const frame_switches &sw = switches();
    if (sw.dump_frame && frame == sw.dump_frame) {
        if (write_range("TAVO_DUMP_MEM", sw.dump, sw.dump_file.c_str()))
            std::fprintf(stderr, "[diag] dumped %llx+%llx to %s\n", (unsigned long long)sw.dump.addr,
                         (unsigned long long)sw.dump.len, sw.dump_file.c_str());
    }
    if (sw.each.len && frame >= sw.each_first && frame <= sw.each_last) {
        char path[320];
        std::snprintf(path, sizeof path, "%s_%llu.bin", sw.each_prefix.c_str(), (unsigned long long)frame);
        write_range("TAVO_DUMP_MEM_EACH", sw.each, path);
    }
    if (!sw.find_patterns.empty() && frame == sw.find_frame) find_patterns(sw.find_patterns);
    if (!sw.heap_file.empty() && frame == sw.heap_frame) {
        const uint64_t bytes = plat_guest_dump(sw.heap_file.c_str());
        std::fprintf(stderr, "[diag] heap dump: %.1f MB to %s%c", (double)bytes / 1048576.0, sw.heap_file.c_str(),
                     '\n');
    }
    for (const poke &p : sw.pokes)
        if (p.frame == frame) apply_poke(frame, p);
    if (sw.watch_lo && frame == sw.watch_frame && diag_watch_hook) {
        diag_watch_hook(sw.watch_lo, sw.watch_hi);
        std::fprintf(stderr, "[diag] watching %llx..%llx from frame %llu\n", (unsigned long long)sw.watch_lo,
                     (unsigned long long)sw.watch_hi, (unsigned long long)frame);
    }
    // Only explicit shots count: with last_shot 120, the run ends in the tick of frame 121, after
    // frame 120's shot was taken; the hash file and all streams are flushed first.
    if (sw.exit_after_shots) {
        diag_shot_path(frame);
        if (sw.last_shot && sw.last_shot < frame) {
            std::fprintf(stderr, "[diag] last capture (frame %llu) written: exiting\n",
                         (unsigned long long)sw.last_shot);
            diag_frame_flush();
            std::fflush(nullptr);
            plat_terminate();
        }
    }
    diag_hash_mem("frame");
    diag_sampler_frame(frame);
    if (sw.det_digest)
        std::fprintf(stderr, "[digest] f%llu %016llx vnow %llu\n", (unsigned long long)frame,
                     (unsigned long long)kernel_det_digest(), (unsigned long long)kernel_vnow(0));
    // Also runs at frame 0.
    if (frame % kCoverageEvery == 0) {
        diag_coverage_flush();
        if (diag_usage_on()) diag_usage_flush();
    }
    if (sw.test_crash_at && frame == sw.test_crash_at) {
        // A write to the null page, opaque to the compiler: the crash report
        // must see a real fault.
        uintptr_t null_page = 0x10;
        asm volatile("" : "+r"(null_page));
        *reinterpret_cast<volatile uint32_t *>(null_page) = 1;
    }
    // Runs after every other switch of the frame, since it never returns.
    if (sw.test_hang_at && frame == sw.test_hang_at) test_hang(frame);
}

// Loads the replay and record files on the first poll; without either, the caller's values are
// left as they are.
void diag_input(uint64_t key, uint64_t *buttons, int32_t *lx, int32_t *ly, int32_t *rx, int32_t *ry)
{
    std::lock_guard<std::mutex> lock(g_input_lock);
    if (!g_input_loaded.load(std::memory_order_relaxed)) {
        input_load();
        g_input_loaded.store(true, std::memory_order_relaxed);
    }
    if (!g_in.count && !g_in.record) return;
    if (g_in.ms) {
        const uint64_t now = input_clock_ns();
        // In millisecond mode the caller's key is replaced by the milliseconds since input_load.
        key = now > g_in.start_ns ? (now - g_in.start_ns) / 1000000 : 0;
    }
    int32_t *sticks[4] = {lx, ly, rx, ry};
    // While replaying, the live controller values are overwritten, so recording at the same time
    // records the replay.
    if (g_in.count) {
        // The last event at or before the key; before the first, nothing pressed.
        size_t lo = 0, hi = g_in.count;
        // Upper-bound search: with events at 10, 20 and 30, key 20 ends at lo 2, the event at 20;
        // key 5 ends at 0, all released.
        while (lo < hi) {
            const size_t mid = (lo + hi) / 2;
            if (g_in.events[mid].time <= key)
                lo = mid + 1;
            else
                hi = mid;
        }
        const input_event *e = lo ? &g_in.events[lo - 1] : nullptr;
        *buttons = e ? e->buttons : 0;
        for (int i = 0; i < 4; i++) *sticks[i] = e ? e->sticks[i] : 0;
    }
    if (g_in.record) {
        // Only changes are recorded; a first poll with nothing pressed matches the zeroed last
        // state and writes no line.
        bool changed = *buttons != g_in.last_buttons;
        for (int i = 0; i < 4; i++) changed = changed || *sticks[i] != g_in.last_sticks[i];
        if (changed) {
            g_in.last_buttons = *buttons;
            for (int i = 0; i < 4; i++) g_in.last_sticks[i] = *sticks[i];
            std::fprintf(g_in.record, "%llu %llx %d %d %d %d\n", (unsigned long long)key,
                         (unsigned long long)*buttons, *lx, *ly, *rx, *ry);
            std::fflush(g_in.record);
        }
    }
}

// Decided on the first call by whether TAVO_FLICKER_CHECK is set, even when empty.
int diag_flicker_wanted(void)
{
    int on = g_flicker_on.load(std::memory_order_relaxed);
    if (on < 0) {
        on = std::getenv("TAVO_FLICKER_CHECK") != nullptr;
        g_flicker_on.store(on, std::memory_order_relaxed);
    }
    return on == 1;
}

// Samples the RGBA frame into a 320x180 thumbnail, nearest pixel, and counts its near-black
// pixels; once three frames are held, checks whether the middle one is much darker than both of
// its neighbours.
void diag_flicker_check(uint64_t frame, const uint8_t *pixels, uint32_t width, uint32_t height,
                        diag_png_writer writer)
{
    flicker_state &s = g_flk;
    const int slot = (int)(s.calls % kThumbSlots);
    std::vector<uint8_t> &thumb = s.thumbs[slot];
    thumb.resize((size_t)kThumbW * kThumbH * 4);
    int dark = 0;
    for (int i = 0; i < kThumbH; i++) {
        // Nearest-row sampling: from a 1920x1080 image, thumbnail row i reads source row 6i, and
        // column j source column 6j.
        const uint8_t *row = pixels + (uint64_t)height * i / kThumbH * width * 4;
        for (int j = 0; j < kThumbW; j++) {
            const uint8_t *p = row + (uint64_t)width * j / kThumbW * 4;
            uint8_t *q = &thumb[((size_t)i * kThumbW + j) * 4];
            q[0] = p[0];
            q[1] = p[1];
            q[2] = p[2];
            q[3] = 255;
            dark += p[0] + p[1] + p[2] < kNearBlack;
        }
    }
    s.dark[slot] = dark;
    s.frames[slot] = frame;
    if (++s.calls < kThumbSlots) return;

    // c is the frame just stored, a the oldest and b the one between them, the frame being judged.
    const int a = (slot + 1) % kThumbSlots, b = (slot + 2) % kThumbSlots, c = slot;
    const int m = s.dark[a] > s.dark[c] ? s.dark[a] : s.dark[c];
    // b is flagged when it has over 150 more near-black pixels than the darker neighbour and that
    // neighbour has under two thirds of b's: with a 100, c 200 and b 400, m is 200, 400 > 350 and
    // 600 < 800, so it is flagged.
    if (!(s.dark[b] > m + kFlickerMargin && m * 3 < s.dark[b] * 2)) return;
    std::fprintf(stderr, "[flicker] frame %llu: %d near-black px vs %d / %d around (320x180)\n",
                 (unsigned long long)s.frames[b], s.dark[b], s.dark[a], s.dark[c]);
    const char *folder = std::getenv("TAVO_FLICKER_CHECK");
    // Every flagged frame counts toward the 60, but thumbnails are written only when the variable
    // names a folder and a writer was given.
    if (s.reports++ >= kFlickerShots || !folder || !*folder || !writer) return;
    const struct {
        int slot;
        char tag;
    } shots[] = {{a, 'a'}, {b, 'b'}, {c, 'c'}};
    for (const auto &t : shots) {
        char path[512];
        std::snprintf(path, sizeof path, "%s/flk_%06llu_%c.png", folder, (unsigned long long)s.frames[b], t.tag);
        writer(path, s.thumbs[t.slot].data(), kThumbW, kThumbH);
    }
}

// Puts each part back to its state before first use, each under its own lock where it has one, so
// the next call reads the environment again; the hash and record files are closed and the replay
// freed.
void diag_frame_reset(void)
{
    {
        std::lock_guard<std::mutex> lock(g_load_lock);
        g_sw = frame_switches();
        g_loaded.store(false, std::memory_order_release);
    }
    {
        std::lock_guard<std::mutex> lock(g_hash_lock);
        if (g_hash_file) std::fclose(g_hash_file);
        g_hash_file = nullptr;
        g_hash_state.store(-1, std::memory_order_release);
    }
    {
        std::lock_guard<std::mutex> lock(g_input_lock);
        if (g_in.record) std::fclose(g_in.record);
        std::free(g_in.events);
        g_in = input_state();
        g_input_loaded.store(false, std::memory_order_relaxed);
    }
    g_flk = flicker_state();
    g_flicker_on.store(-1, std::memory_order_relaxed);
}

}  // extern "C"
