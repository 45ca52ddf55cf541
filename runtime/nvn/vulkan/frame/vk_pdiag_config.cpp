/* The presentation diagnostics' switches: each variable is read once, in
 * the form its tool takes, and a form that does not parse leaves that tool
 * off rather than guessing. */
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/nvn/vulkan/frame/vk_pdiag_internal.h"

namespace {

// Default recorder size, kept unless TAVO_REC_SIZE parses; a size that fails to parse switches
// recording off rather than falling back to these.
constexpr uint32_t kRecW = 480, kRecH = 270;
// Default threshold and block for a TAVO_REC_SCAN value that names only a folder.
constexpr float kScanThreshold = 40.0f;
constexpr uint32_t kScanBlock = 40;
// Seconds between FPS reports unless TOLVENAR_FPS_INTERVAL gives a positive number.
constexpr double kFpsInterval = 2.0;
const char kRecOut[] = "build/rec";
const char kIni[] = "tavo.ini";

// True only when the whole range [s, end) is one base-10 long: an empty range, trailing characters
// or an out-of-range value all fail.
bool whole_long(const char *s, const char *end, long *out)
{
    if (s == end) return false;
    char *stop = nullptr;
    // Cleared first so that ERANGE below can only come from this strtol.
    errno = 0;
    const long v = std::strtol(s, &stop, 10);
    if (stop != end || errno == ERANGE) return false;
    *out = v;
    return true;
}

// Unset gives 0; there is no validation, so "abc" also gives 0 and "12ms" gives 12.
long number(const char *v) { return v ? std::strtol(v, nullptr, 10) : 0; }

// A drive letter ("C:") opens some folders of the tool's original platform;
// it belongs to the folder, not to the threshold.
size_t folder_end(const char *text)
{
    // Skips a leading letter and colon, so "C:/scans:30" cuts at index 8 and keeps "C:/scans" as
    // the folder.
    const size_t skip = (std::strlen(text) >= 2 && text[1] == ':' &&
                         ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z')))
                            ? 2
                            : 0;
    const char *colon = std::strchr(text + skip, ':');
    return colon ? (size_t)(colon - text) : std::strlen(text);
}

void parse_recorder(vk_env_get get, vk_pdiag_config &c)
{
    // Defaults are set before any variable is read; a failing part below turns recording and scan
    // off but leaves these sizes.
    c.rec_first = c.rec_last = -1;
    c.rec_w = kRecW;
    c.rec_h = kRecH;
    c.rec_out = kRecOut;
    c.scan_threshold = kScanThreshold;
    c.scan_block = kScanBlock;
    long r[2];
    bool ok = true;
    if (const char *v = get("TAVO_REC")) {
        // Needs two whole numbers with first >= 0 and first < last; "20:10" or "-1:5" fail.
        ok = vk_parse_longs(v, r, 2) && r[0] >= 0 && r[0] < r[1];
        if (ok) c.rec_first = r[0], c.rec_last = r[1];
    }
    // The && skips the size parse once an earlier part has already failed.
    if (const char *v = get("TAVO_REC_SIZE")) ok = ok && vk_parse_size(v, &c.rec_w, &c.rec_h);
    if (const char *v = get("TAVO_REC_OUT")) c.rec_out = v;
    if (const char *v = get("TAVO_REC_SCAN")) {
        c.scan = vk_parse_scan(v, &c.scan_dir, &c.scan_threshold, &c.scan_block);
        ok = ok && c.scan;
        // A scan without TAVO_REC records from frame 0 with no practical end.
        if (c.scan && !get("TAVO_REC")) c.rec_first = 0, c.rec_last = LONG_MAX;
    }
    c.scan_all = get("TAVO_REC_SCAN_ALL") != nullptr;
    // Any failure turns off both recording and scanning.
    if (!ok) {
        c.rec_first = c.rec_last = -1;
        c.scan = false;
    }
}

void parse_frame_tools(vk_env_get get, vk_pdiag_config &c)
{
    long r[3];
    // Trace and hitch fields stay 0 (off) when their value fails, because vk_pdiag_parse
    // zero-initialises the struct.
    if (const char *v = get("TAVO_TRACE_PRESENT"); v && vk_parse_longs(v, r, 2)) c.trace_first = r[0], c.trace_last = r[1];
    if (const char *v = get("TAVO_TEST_HITCH"); v && vk_parse_longs(v, r, 3))
        c.hitch_first = r[0], c.hitch_last = r[1], c.hitch_ms = r[2];
    if (const char *v = get("TAVO_WATCH_MEM")) {
        unsigned long long a, e;
        int used = 0;
        // Both numbers are hex, joined by a colon; %n and the v[used] check reject trailing text,
        // so "7f00:1" works and "7f00:1x" leaves the watch off.
        if (std::sscanf(v, "%llx:%llx%n", &a, &e, &used) == 2 && v[used] == 0) c.watch_address = a, c.watch_enable = e;
    }
    c.dup_check = get("TAVO_DUP_CHECK") != nullptr;
    c.dup_values = -1;
    // An empty value counts as unset and keeps -1.
    if (const char *v = get("TAVO_DUP_VALUES"); v && *v) c.dup_values = number(v);
    const char *hitch = get("TAVO_LOG_HITCH");
    // Any value not starting with '0' turns the hitch log on, so "0" and "00" are off and "1" or
    // "yes" are on.
    c.log_hitch = hitch && hitch[0] != '0';
    c.present_stats = get("TAVO_PRESENT_STATS") != nullptr;
    if (const char *v = get("TAVO_NATIVE_INTERVALS")) c.intervals = v;
    const char *ini = get("TAVO_INI");
    c.ini = ini ? ini : kIni;
    c.slow_ms = number(get("TOLVENAR_SLOW_FRAME_MS"));
    c.slow_until = number(get("TOLVENAR_SLOW_FRAME_UNTIL"));
}

void parse_tail(vk_env_get get, vk_pdiag_config &c)
{
    if (const char *v = get("TOLVENAR_SHOT_AT")) c.shot_at = vk_parse_frames(v);
    c.shot_every = number(get("TOLVENAR_SCREENSHOT_EVERY"));
    c.shot_from = number(get("TOLVENAR_SCREENSHOT_FROM"));
    c.exit_after_shot = get("TOLVENAR_EXIT_AFTER_SHOT") != nullptr;
    c.debug_start = number(get("TOLVENAR_DEBUG_FRAME"));
    c.debug_len = number(get("TOLVENAR_DEBUG_FRAMES"));
    // A window always spans at least one frame, even when the variable is unset or 0.
    if (c.debug_len < 1) c.debug_len = 1;
    if (const char *v = get("TOLVENAR_GPUPROF_AT")) c.gpuprof_at = vk_parse_frames(v);
    c.gpuprof_slow = get("TAVO_GPUPROF_SLOW") != nullptr;
    c.fps_interval_s = kFpsInterval;
    if (const char *v = get("TOLVENAR_FPS_INTERVAL")) {
        char *end = nullptr;
        const double s = std::strtod(v, &end);
        // Needs a leading number greater than 0; "0", "-1" or "abc" keep the 2-second default, and
        // trailing text is ignored.
        if (end != v && s > 0) c.fps_interval_s = s;
    }
}

// Adapts getenv to vk_env_get, so tests can hand vk_pdiag_parse their own lookup.
const char *process_env(const char *name) { return std::getenv(name); }

vk_pdiag_config g_cfg;
// False until the first vk_pdiag_cfg; vk_pdiag_cfg_reparse clears it. There is no lock, which fits
// the presenting-thread-only use.
bool g_cfg_read;

}  // namespace

// Each number except the last ends at the next colon and the last takes the rest: with n=3,
// "5:9:16" gives 5, 9, 16. "5:9" fails because no second colon exists, and with n=2 "1:2:3" fails
// because "2:3" is not whole.
bool vk_parse_longs(const char *text, long *out, int n)
{
    const char *at = text;
    for (int i = 0; i < n; i++) {
        const char *end = i + 1 < n ? std::strchr(at, ':') : at + std::strlen(at);
        if (!end || !whole_long(at, end, &out[i])) return false;
        at = end + 1;
    }
    return true;
}

bool vk_parse_size(const char *text, uint32_t *w, uint32_t *h)
{
    unsigned a = 0, b = 0;
    int used = 0;
    // %n with the text[used] check rejects trailing text; "640x360" passes and "640x0" fails.
    if (std::sscanf(text, "%ux%u%n", &a, &b, &used) != 2 || text[used] != 0 || a == 0 || b == 0) return false;
    *w = a;
    *h = b;
    return true;
}

// Stops at the first character that is neither a digit run nor a comma after a number: "100,200,x"
// gives {100, 200} and "100 200" gives {100}.
std::vector<uint64_t> vk_parse_frames(const char *text)
{
    std::vector<uint64_t> out;
    const char *at = text;
    while (*at) {
        char *end = nullptr;
        const unsigned long long v = std::strtoull(at, &end, 10);
        if (end == at) break;
        out.push_back(v);
        at = *end == ',' ? end + 1 : end;
        // A number not followed by a comma or the end leaves at == end, which ends the loop.
        if (end == at) break;
    }
    return out;
}

bool vk_parse_scan(const char *text, std::string *dir, float *threshold, uint32_t *block)
{
    const size_t cut = folder_end(text);
    // An empty folder (text starting with ':') or a folder longer than VK_SCAN_DIR_MAX fails.
    if (cut == 0 || cut > VK_SCAN_DIR_MAX) return false;
    *dir = std::string(text, cut);
    const char *at = text + cut;
    if (*at == 0) return true;
    char *end = nullptr;
    const float t = std::strtof(at + 1, &end);
    // The threshold must be followed by the end or a colon; "out:25x" fails.
    if (end == at + 1 || (*end != 0 && *end != ':')) return false;
    *threshold = t;
    if (*end == 0) return true;
    long b;
    if (!whole_long(end + 1, end + 1 + std::strlen(end + 1), &b) || b > (long)UINT32_MAX) return false;
    *block = b < (long)VK_SCAN_BLOCK_MIN ? VK_SCAN_BLOCK_MIN : (uint32_t)b;
    return true;
}

vk_pdiag_config vk_pdiag_parse(vk_env_get get)
{
    // Zero-initialised, so every unset switch reads as 0, false or empty, apart from the defaults
    // the helpers assign.
    vk_pdiag_config c{};
    parse_frame_tools(get, c);
    parse_recorder(get, c);
    parse_tail(get, c);
    return c;
}

uint64_t vk_config_hash(const uint8_t *bytes, size_t n)
{
    uint64_t h = VK_CONFIG_HASH_BASIS;
    // Each byte is XORed in and then multiplied modulo 2^64; n = 0 returns the basis unchanged.
    for (size_t i = 0; i < n; i++) {
        h ^= bytes[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

const vk_pdiag_config &vk_pdiag_cfg(void)
{
    // Parses on first use; later calls return the same object.
    if (!g_cfg_read) {
        g_cfg = vk_pdiag_parse(process_env);
        g_cfg_read = true;
    }
    return g_cfg;
}

// Only clears the flag: references already held see new contents after the next vk_pdiag_cfg.
void vk_pdiag_cfg_reparse(void) { g_cfg_read = false; }
