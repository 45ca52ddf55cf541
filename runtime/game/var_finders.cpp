/* The searching tools: a float of known values (TAVO_FVALFIND), a float
 * that changes as a pattern over several frames says (TAVO_FLOATFIND), and
 * a small byte counter that moves by known steps (TAVO_DELTAFIND). Each
 * narrows a candidate list kept in address order and rereads only the
 * candidates at each later frame. */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "runtime/core/plat/plat.h"
#include "runtime/game/var_tools.h"

namespace {

// Bytes read at once by sweep and chunk_reader (1 MiB).
constexpr uint64_t k_chunk = 1ull << 20;
constexpr int k_fval_values = 8;
constexpr double k_fval_tolerance = 0.002;
// run_fval stops reporting after this many matches.
constexpr int k_fval_hits = 400;
constexpr int k_float_frames_min = 2, k_float_frames_max = 12;
// float_first stops collecting at this many candidates.
constexpr size_t k_float_candidates_max = 67108864;
constexpr size_t k_float_print = 64, k_float_print_all = 50000;
// A candidate's b/a change ratio may miss the wanted ratio by up to 30 percent of that ratio.
constexpr double k_ratio_slack = 0.3;
constexpr int k_delta_frames_min = 2, k_delta_frames_max = 8;
// Without a letter pattern, the delta search keeps only bytes from 0 to 15.
constexpr uint8_t k_delta_value_max = 15;
constexpr size_t k_delta_print = 64;
constexpr int k_delta_detail = 4;
// delta_detail looks up to 4096 bytes back in 8-byte steps and reports at most 8 vtable-like
// words.
constexpr uint64_t k_delta_vtable_back = 4096;
constexpr int k_delta_vtables = 8;
// print_pointers_to reports words that point at most this far before the address, with at most 16
// reports per range.
constexpr uint64_t k_delta_pointer_back = 2047;
constexpr int k_delta_pointers = 16;

/* Calls fn(addr, bytes, len) over the readable parts of [lo, hi), a chunk
 * at a time. */
template <typename F>
void sweep(uint64_t lo, uint64_t hi, F fn)
{
    // A short read skips to the page after the readable part, so an unreadable page never stalls
    // the loop. With 0x1000 pages, reading 0x1800 of a wanted 0x100000 moves on by 0x2000, and
    // reading 0 moves on by one page.
    std::vector<uint8_t> buf(k_chunk);
    for (const var_region &r : var_regions(lo, hi, false, SIZE_MAX))
        for (uint64_t at = r.base; at < r.base + r.size;) {
            const uint64_t want = std::min<uint64_t>(k_chunk, r.base + r.size - at);
            const uint64_t got = plat_guest_read_safe(at, buf.data(), want);
            if (got) fn(at, buf.data(), got);
            at += got < want ? (got & ~(PLAT_PAGE_SIZE - 1)) + PLAT_PAGE_SIZE : got;
        }
}

/* Rereads candidates in ascending address order, a chunk at a time. */
class chunk_reader {
public:
    // The buffer is refilled from the page holding the first address that misses it. With
    // candidates in ascending order, each stretch of memory is mostly read once. get returns false
    // when the bytes are not readable.
    chunk_reader() : buf_(k_chunk) {}
    bool get(uint64_t addr, void *out, size_t n)
    {
        // This is also true on the first call, while len_ is 0.
        if (addr < base_ || addr + n > base_ + len_) {
            base_ = addr & ~(PLAT_PAGE_SIZE - 1);
            len_ = plat_guest_read_safe(base_, buf_.data(), k_chunk);
            if (addr + n > base_ + len_) return false;
        }
        std::memcpy(out, &buf_[addr - base_], n);
        return true;
    }

private:
    std::vector<uint8_t> buf_;
    uint64_t base_ = 0, len_ = 0;
};

/* The range the searches look at: TAVO_DELTAFIND_RANGE, or the main image
 * where a default is allowed. */
bool search_range(bool need, uint64_t *lo, uint64_t *hi)
{
    // With need true, only TAVO_DELTAFIND_RANGE is accepted; with need false, the range falls back
    // to the main image. The float search reads this variable too.
    if (var_parse_range(std::getenv("TAVO_DELTAFIND_RANGE"), lo, hi)) return true;
    if (need) return false;
    *lo = VAR_IMAGE_LOW;
    *hi = VAR_IMAGE_HIGH;
    return true;
}

/* Frame numbers (with an optional ":delta" each) separated by commas. */
bool parse_frames(const char *text, int min, int max, uint64_t *frames, int *deltas, int *n)
{
    *n = 0;
    for (const char *p = text; p && *p;) {
        if (*n == max) return false;
        char *end = nullptr;
        frames[*n] = std::strtoull(p, &end, 10);
        if (end == p) return false;
        int delta = 0;
        if (*end == ':') {
            if (!deltas) return false;
            p = end + 1;
            delta = (int)std::strtol(p, &end, 10);
            if (end == p) return false;
        }
        if (deltas) deltas[*n] = delta;
        ++*n;
        if (*end == '\0') break;
        if (*end != ',') return false;
        p = end + 1;
    }
    return *n >= min;
}

/* ---- TAVO_FVALFIND ---- */

struct fval_search {
    bool on, done;
    uint64_t frame;
    float values[k_fval_values];
    int n;
    double tolerance;
};

bool parse_fval(const char *text, fval_search *s)
{
    if (!text || !*text) return false;
    char *end = nullptr;
    s->frame = std::strtoull(text, &end, 10);
    if (end == text) return false;
    s->tolerance = k_fval_tolerance;
    for (const char *p = end; *p;) {
        const char c = *p++;
        if (c == '/' || (c == ':' && s->n == 0)) {
            if (s->n == k_fval_values) return false;
            s->values[s->n++] = std::strtof(p, &end);
        } else if (c == ':') {
            s->tolerance = std::strtod(p, &end);
            if (*end) return false;
        } else {
            return false;
        }
        if (end == p) return false;
        p = end;
    }
    return s->n > 0 && s->tolerance >= 0;
}

// Runs once, over aligned 4-byte words. The tolerance is relative: 100 with 0.002 matches 99.8 to
// 100.2, and 0 matches only zero.
void run_fval(fval_search &s, uint64_t present)
{
    s.done = true;
    uint64_t lo, hi;
    search_range(false, &lo, &hi);
    int found = 0;
    sweep(lo, hi, [&](uint64_t at, const uint8_t *bytes, uint64_t len) {
        // The first offset lands on a 4-byte address: at & 3 = 1 gives off = 3.
        for (uint64_t off = (4 - (at & 3)) & 3; off + 4 <= len && found < k_fval_hits; off += 4) {
            float f;
            std::memcpy(&f, bytes + off, 4);
            for (int i = 0; i < s.n; i++)
                if (std::fabs((double)f - s.values[i]) <= s.tolerance * std::fabs((double)s.values[i])) {
                    std::fprintf(stderr, "[fvalfind] %llx = %.6f\n", (unsigned long long)(at + off), f);
                    found++;
                    break;
                }
        }
    });
    (void)present;
    std::fprintf(stderr, "[fvalfind] %d found\n", found);
}

/* ---- TAVO_FLOATFIND ---- */

struct float_search {
    bool on;
    uint64_t lo, hi;
    uint64_t frames[k_float_frames_max];
    // step counts the frames already taken; pattern letter step - 1 judges the change into frame
    // step.
    int nframes, step;
    std::string pattern;
    std::vector<uint64_t> addr;
    std::vector<int8_t> ref;                // the direction of an "a" change, 0 unknown
    std::vector<float> a_change, b_change;  // the first of each
    std::vector<std::vector<float>> values; // per step
};

int sign_of(float d) { return d > 0 ? 1 : d < 0 ? -1 : 0; }

/* Whether a candidate's change from prev to cur passes the step's letter. */
bool letter_passes(char letter, float prev, float cur, int8_t *ref, float *a_change, float *b_change)
{
    const float d = cur - prev;
    if (letter == 'u') return d == 0;
    if (d == 0) return false;
    if (letter == 'a') {
        if (*ref && sign_of(d) != *ref) return false;
        if (!*ref) *ref = (int8_t)sign_of(d);
        if (*a_change == 0) *a_change = d;
    } else if (letter == 'b') {
        if (*ref && sign_of(d) != -*ref) return false;
        if (!*ref) *ref = (int8_t)-sign_of(d);
        if (*b_change == 0) *b_change = d;
    }
    return true;
}

// Takes every plausible float at an aligned address as a candidate, with its value stored as step
// 0.
void float_first(float_search &s)
{
    sweep(s.lo, s.hi, [&](uint64_t at, const uint8_t *bytes, uint64_t len) {
        for (uint64_t off = (4 - (at & 3)) & 3; off + 4 <= len && s.addr.size() < k_float_candidates_max; off += 4) {
            float f;
            std::memcpy(&f, bytes + off, 4);
            if (!var_float_plausible(f)) continue;
            s.addr.push_back(at + off);
            s.values[0].push_back(f);
        }
    });
    s.ref.assign(s.addr.size(), 0);
    s.a_change.assign(s.addr.size(), 0.0f);
    s.b_change.assign(s.addr.size(), 0.0f);
}

// Compacts the candidates in place: kept never exceeds i, so writing at kept only touches entries
// already looked at. Candidates whose values are unreadable or implausible drop out.
void float_narrow(float_search &s)
{
    const char letter = s.pattern[(size_t)s.step - 1];
    chunk_reader reader;
    size_t kept = 0;
    s.values[(size_t)s.step].resize(s.addr.size());
    for (size_t i = 0; i < s.addr.size(); i++) {
        float cur;
        if (!reader.get(s.addr[i], &cur, 4) || !var_float_plausible(cur)) continue;
        if (!letter_passes(letter, s.values[(size_t)s.step - 1][i], cur, &s.ref[i], &s.a_change[i], &s.b_change[i]))
            continue;
        s.addr[kept] = s.addr[i];
        s.ref[kept] = s.ref[i];
        s.a_change[kept] = s.a_change[i];
        s.b_change[kept] = s.b_change[i];
        for (int k = 0; k < s.step; k++) s.values[(size_t)k][kept] = s.values[(size_t)k][i];
        s.values[(size_t)s.step][kept] = cur;
        kept++;
    }
    s.addr.resize(kept);
    for (int k = 0; k <= s.step; k++) s.values[(size_t)k].resize(kept);
}

void float_finish(float_search &s)
{
    std::vector<size_t> order;
    for (size_t i = 0; i < s.addr.size(); i++) order.push_back(i);
    double ratio;
    // A ratio of 0, or text that does not parse, skips the filter. A ratio of 2 keeps b/a between
    // 1.4 and 2.6, and a candidate with no a change is dropped.
    if (const char *r = std::getenv("TAVO_FLOATFIND_RATIO"); r && (ratio = std::strtod(r, nullptr)) != 0) {
        std::vector<size_t> kept;
        for (size_t i : order)
            if (s.a_change[i] != 0 && std::fabs(s.b_change[i] / s.a_change[i] - ratio) <= k_ratio_slack * std::fabs(ratio))
                kept.push_back(i);
        std::fprintf(stderr, "[floatfind] ratio %.2f: %zu of %zu\n", ratio, kept.size(), order.size());
        order.swap(kept);
    }
    // Prints 64 lines, or 50000 when TAVO_FLOATFIND_ALL is set to anything.
    const size_t limit = std::getenv("TAVO_FLOATFIND_ALL") ? k_float_print_all : k_float_print;
    for (size_t n = 0; n < order.size() && n < limit; n++) {
        std::string line;
        char part[48];
        std::snprintf(part, sizeof part, "%llx:", (unsigned long long)s.addr[order[n]]);
        line = part;
        for (int k = 0; k < s.nframes; k++) {
            std::snprintf(part, sizeof part, " %g", (double)s.values[(size_t)k][order[n]]);
            line += part;
        }
        std::fprintf(stderr, "[floatfind]   %s\n", line.c_str());
    }
    // The reset leaves on false, so the search never runs again.
    s = float_search{};
}

/* Runs the step of a search due at this frame: false when none was due,
 * or when its snapshot could not be allocated (the search stops quietly). */
template <typename S>
bool search_step(S &s, uint64_t present, void (*first)(S &), void (*narrow)(S &))
{
    // Only one step runs per call: if several frames are already past, they run on successive
    // calls.
    if (!s.on || s.step >= s.nframes || present < s.frames[s.step]) return false;
    try {
        if (s.step == 0)
            first(s);
        else
            narrow(s);
    } catch (const std::bad_alloc &) {
        // Running out of memory clears the search, which turns it off.
        s = S{};
        return false;
    }
    return true;
}

void float_frame(float_search &s, uint64_t present)
{
    if (!search_step(s, present, float_first, float_narrow)) return;
    std::fprintf(stderr, "[floatfind] frame %llu step %d: %zu candidates\n", (unsigned long long)present, s.step,
                 s.addr.size());
    if (++s.step == s.nframes) float_finish(s);
}

/* ---- TAVO_DELTAFIND ---- */

struct delta_search {
    bool on;
    uint64_t lo, hi;
    uint64_t frames[k_delta_frames_max];
    int deltas[k_delta_frames_max];
    int nframes, step;
    std::string pattern;                      // one letter per frame, or empty
    std::vector<uint64_t> addr;
    std::vector<std::vector<uint8_t>> values; // per step
};

// Without a pattern, both bytes must be 0..15 and differ by exactly the step's delta, so 130:2
// keeps a 3 followed by a 5. With a pattern, equal letters must mean equal values at every earlier
// step, so aba needs steps 0 and 2 equal and step 1 different.
bool delta_keeps(const delta_search &s, size_t i, uint8_t cur)
{
    if (s.pattern.empty()) {
        const uint8_t prev = s.values[(size_t)s.step - 1][i];
        return prev <= k_delta_value_max && cur <= k_delta_value_max && (int)cur - (int)prev == s.deltas[s.step];
    }
    for (int k = 0; k < s.step; k++)
        if ((s.pattern[(size_t)k] == s.pattern[(size_t)s.step]) != (s.values[(size_t)k][i] == cur)) return false;
    return true;
}

// Every byte is a candidate, or only bytes from 0 to 15 when there is no pattern. The first
// frame's delta is never checked.
void delta_first(delta_search &s)
{
    sweep(s.lo, s.hi, [&](uint64_t at, const uint8_t *bytes, uint64_t len) {
        for (uint64_t off = 0; off < len; off++) {
            if (s.pattern.empty() && bytes[off] > k_delta_value_max) continue;
            s.addr.push_back(at + off);
            s.values[0].push_back(bytes[off]);
        }
    });
}

void delta_narrow(delta_search &s)
{
    chunk_reader reader;
    size_t kept = 0;
    s.values[(size_t)s.step].resize(s.addr.size());
    for (size_t i = 0; i < s.addr.size(); i++) {
        uint8_t cur;
        if (!reader.get(s.addr[i], &cur, 1) || !delta_keeps(s, i, cur)) continue;
        s.addr[kept] = s.addr[i];
        for (int k = 0; k < s.step; k++) s.values[(size_t)k][kept] = s.values[(size_t)k][i];
        s.values[(size_t)s.step][kept] = cur;
        kept++;
    }
    s.addr.resize(kept);
    for (int k = 0; k <= s.step; k++) s.values[(size_t)k].resize(kept);
}

/* Words of [lo, hi) that point at most 2047 bytes before addr. */
void print_pointers_to(uint64_t addr, uint64_t lo, uint64_t hi)
{
    int printed = 0;
    sweep(lo, hi, [&](uint64_t at, const uint8_t *bytes, uint64_t len) {
        // Matches aligned 8-byte words w with addr - 2047 <= w <= addr, printed with their offset
        // to addr.
        for (uint64_t off = (8 - (at & 7)) & 7; off + 8 <= len && printed < k_delta_pointers; off += 8) {
            uint64_t w;
            std::memcpy(&w, bytes + off, 8);
            if (w > addr || addr - w > k_delta_pointer_back) continue;
            std::fprintf(stderr, "[deltafind]     %llx <- [%llx] + %llx\n", (unsigned long long)addr,
                         (unsigned long long)(at + off), (unsigned long long)(addr - w));
            printed++;
        }
    });
}

void delta_detail(uint64_t addr, uint64_t lo, uint64_t hi)
{
    int vtables = 0;
    // Looks back from the 8-aligned address, one word at a time, for up to 8 vtable-like words.
    for (uint64_t back = 8; back <= k_delta_vtable_back && vtables < k_delta_vtables; back += 8) {
        const uint64_t at = (addr & ~7ull) - back;
        uint64_t w;
        if (var_read(at, 8, &w) != 8 || !var_vtable_like(w)) continue;
        std::fprintf(stderr, "[deltafind]     %llx: vtable %llx at -%llx\n", (unsigned long long)addr,
                     (unsigned long long)w, (unsigned long long)(addr - at));
        vtables++;
    }
    print_pointers_to(addr, lo, hi);
    print_pointers_to(addr, VAR_DATA_LOW, VAR_DATA_HIGH);
}

void delta_finish(delta_search &s)
{
    // Prints up to 64 candidates with their last value and their first seven step values; the
    // first 4 also get the vtable and pointer search.
    for (size_t i = 0; i < s.addr.size() && i < k_delta_print; i++) {
        unsigned v[7] = {};
        for (int k = 0; k < s.nframes && k < 7; k++) v[k] = s.values[(size_t)k][i];
        std::fprintf(stderr, "[deltafind]   %llx = %u (%u %u %u %u %u %u %u)\n", (unsigned long long)s.addr[i],
                     s.values[(size_t)s.nframes - 1][i], v[0], v[1], v[2], v[3], v[4], v[5], v[6]);
    }
    for (size_t i = 0; i < s.addr.size() && i < (size_t)k_delta_detail; i++) delta_detail(s.addr[i], s.lo, s.hi);
    s = delta_search{};
}

void delta_frame(delta_search &s, uint64_t present)
{
    if (!search_step(s, present, delta_first, delta_narrow)) return;
    std::fprintf(stderr, "[deltafind] frame %llu step %d (delta %d): %zu candidates\n", (unsigned long long)present,
                 s.step, s.deltas[s.step], s.addr.size());
    if (++s.step == s.nframes) delta_finish(s);
}

// A zero-initialised global; configure reads the environment on the first frame.
struct finders {
    bool configured;
    fval_search fval;
    float_search floats;
    delta_search delta;
} g_finders;

void configure(finders &f)
{
    f.configured = true;
    f.fval.on = parse_fval(std::getenv("TAVO_FVALFIND"), &f.fval);
    float_search &fs = f.floats;
    const char *pat = std::getenv("TAVO_FLOATFIND_PAT");
    // The float search needs a pattern with one letter for each narrowing step, nframes - 1 in
    // all. nframes is at least 2 once parsing has passed, so the subtraction is positive.
    fs.on = parse_frames(std::getenv("TAVO_FLOATFIND"), k_float_frames_min, k_float_frames_max, fs.frames, nullptr,
                         &fs.nframes) &&
            search_range(true, &fs.lo, &fs.hi) && pat && std::strlen(pat) >= (size_t)fs.nframes - 1;
    if (fs.on) {
        fs.pattern = pat;
        fs.values.resize((size_t)fs.nframes);
    }
    delta_search &ds = f.delta;
    ds.on = parse_frames(std::getenv("TAVO_DELTAFIND"), k_delta_frames_min, k_delta_frames_max, ds.frames, ds.deltas,
                         &ds.nframes) &&
            search_range(true, &ds.lo, &ds.hi);
    const char *dpat = std::getenv("TAVO_DELTAFIND_PAT");
    if (ds.on && dpat) {
        ds.pattern = dpat;
        // A delta pattern, when given, needs one letter per frame, including the first.
        ds.on = ds.pattern.size() >= (size_t)ds.nframes;
    }
    if (ds.on) ds.values.resize((size_t)ds.nframes);
}

}  // namespace

// Called with the presented frame count. The value search fires once, when its frame is reached;
// the float and delta searches advance independently.
void var_finders_frame(uint64_t present)
{
    finders &f = g_finders;
    if (!f.configured) configure(f);
    if (f.fval.on && !f.fval.done && present >= f.fval.frame) run_fval(f.fval, present);
    float_frame(f.floats, present);
    delta_frame(f.delta, present);
}

void var_finders_test_reset(void) { g_finders = finders{}; }
