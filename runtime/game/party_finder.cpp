/* The object finder: a background thread that finds the game's party,
 * HUD, state, member, palette, camera and map jump objects in the guest
 * heap by their vtables and publishes their addresses in a snapshot.
 *
 * It walks only the pages the platform lists as committed read-write and
 * copies them with fault-tolerant reads: the game may decommit heap pages
 * at any moment, and a plain read of a decommitted page would commit it
 * again (and cost 3.25 GiB of page table walking through the fault
 * handler). Readers copy the snapshot under the shared lock and never hold
 * it while they call into the game. */
#include <nmmintrin.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "runtime/core/plat/plat.h"
#include "runtime/game/game_guest.h"
#include "runtime/game/party_internal.h"

const uint64_t g_party_vtables[PARTY_LISTS] = {0x7000b35210ull, 0x7000b63248ull, 0x7000b3c740ull, 0x7000b44b08ull,
                                               0x7000b4ac68ull, 0x7000b381f0ull, 0x7000b654a0ull};

namespace {

constexpr uint64_t k_check_ns = 250000000;
constexpr uint64_t k_rescan_found_ns = 1000000000;
constexpr uint64_t k_rescan_missing_ns = 4000000000;

std::shared_mutex g_lock;
party_snapshot g_shared;
std::atomic<bool> g_rescan{false};
std::atomic<bool> g_need_camera{false}, g_need_warp{false};
std::atomic<bool> g_started{false};
std::atomic<bool> g_no_thread{false};

/* The vtables as one range and a match within it. */
struct vtable_match {
    uint64_t lo, span;
    vtable_match()
    {
        lo = UINT64_MAX;
        uint64_t hi = 0;
        for (uint64_t v : g_party_vtables) {
            lo = v < lo ? v : lo;
            hi = v > hi ? v : hi;
        }
        span = hi - lo;
    }
    int list_of(uint64_t w) const
    {
        if (w - lo > span) return -1;
        for (int i = 0; i < PARTY_LISTS; i++)
            if (w == g_party_vtables[i]) return i;
        return -1;
    }
};

struct scan_state {
    party_snapshot *out;
    vtable_match match;
};

/* Whether any of the eight words at w (16-byte aligned) lies in the
 * vtables' range: (word - lo) above span, compared unsigned through the
 * sign bit, two words per SSE4.2 compare. */
bool any_near(const uint64_t *w, __m128i lo, __m128i limit)
{
    const __m128i sign = _mm_set1_epi64x(INT64_MIN);
    __m128i out = _mm_set1_epi64x(-1);
    for (int k = 0; k < 8; k += 2) {
        const __m128i x = _mm_load_si128(reinterpret_cast<const __m128i *>(w + k));
        out = _mm_and_si128(out, _mm_cmpgt_epi64(_mm_xor_si128(_mm_sub_epi64(x, lo), sign), limit));
    }
    return _mm_movemask_epi8(out) != 0xffff;
}

/* Reads the run in place: the platform holds its block so that nothing can
 * decommit it meanwhile (a copy through the fault-tolerant read cost three
 * times the scan). Runs are page-aligned, so every word read is aligned. */
bool scan_range(uint64_t base, uint64_t size, void *ctx)
{
    scan_state &st = *static_cast<scan_state *>(ctx);
    const auto *w = reinterpret_cast<const uint64_t *>(base);
    const __m128i lo = _mm_set1_epi64x((int64_t)st.match.lo);
    const __m128i limit = _mm_set1_epi64x((int64_t)(st.match.span ^ (1ull << 63)));
    // Eight words at a time without a branch per word: almost no word of a
    // heap lies in the vtables' range, so the test per word is the whole
    // cost.
    const uint64_t n = size / 8;
    for (uint64_t i = 0; i < n; i += 8) {
        const uint64_t m = n - i < 8 ? n - i : 8;
        if (m == 8 && !any_near(w + i, lo, limit)) continue;
        for (uint64_t k = i; k < i + m; k++) {
            const int list = st.match.list_of(w[k]);
            if (list < 0 || st.out->count[list] >= PARTY_LIST_MAX) continue;
            st.out->addr[list][st.out->count[list]++] = base + 8 * k;
        }
    }
    return true;
}

bool holds(uint64_t addr, uint64_t vtable)
{
    uint64_t w;
    return plat_guest_read_safe(addr, &w, 8) == 8 && w == vtable;
}

bool battle_without_members(const party_snapshot &s)
{
    uint64_t battle = 0;
    if (s.count[PARTY_LIST_HUD] == 0) return false;
    plat_guest_read_safe(s.addr[PARTY_LIST_HUD][0] + PARTY_HUD_BATTLE, &battle, 8);
    return battle != 0 && s.count[PARTY_LIST_MEMBER] == 0;
}

void sleep_ns(uint64_t ns) { plat_sleep_until_ns(plat_now_ns() + ns); }

void finder_loop()
{
    plat_thread_name("party finder");
    plat_thread_background();
    for (;;) {
        party_snapshot cur;
        party_snapshot_copy(&cur);
        if (party_finder_fresh(cur) && !g_rescan.load() && !battle_without_members(cur)) {
            sleep_ns(k_check_ns);
            continue;
        }
        g_rescan.store(false);
        party_snapshot next;
        party_finder_scan(&next);
        party_snapshot_publish(next);
        sleep_ns(next.count[PARTY_LIST_PARTY] ? k_rescan_found_ns : k_rescan_missing_ns);
    }
}

}  // namespace

void party_finder_scan(party_snapshot *out)
{
    *out = party_snapshot{};
    scan_state st{out, vtable_match()};
    plat_guest_read_committed(GAME_HEAP_LOW, GAME_HEAP_HIGH, true, scan_range, &st);
}

bool party_finder_fresh(const party_snapshot &s)
{
    for (int l = 0; l < PARTY_LISTS; l++)
        for (uint32_t i = 0; i < s.count[l]; i++)
            if (!holds(s.addr[l][i], g_party_vtables[l])) return false;
    if (!s.count[PARTY_LIST_PARTY] || !s.count[PARTY_LIST_HUD] || !s.count[PARTY_LIST_STATE]) return false;
    if (g_need_camera.load() && !s.count[PARTY_LIST_CAMERA]) return false;
    if (g_need_warp.load() && !s.count[PARTY_LIST_MAPJUMP]) return false;
    return !s.count[PARTY_LIST_MEMBER] || s.count[PARTY_LIST_PALETTE];
}

void party_snapshot_copy(party_snapshot *out)
{
    std::shared_lock<std::shared_mutex> lock(g_lock);
    *out = g_shared;
}

void party_snapshot_publish(const party_snapshot &s)
{
    std::unique_lock<std::shared_mutex> lock(g_lock);
    g_shared = s;
}

void party_request_rescan(void) { g_rescan.store(true); }
bool party_rescan_requested(void) { return g_rescan.load(); }

void party_finder_need(bool camera, bool warp)
{
    if (camera) g_need_camera.store(true);
    if (warp) g_need_warp.store(true);
}

void party_finder_start(void)
{
    if (g_no_thread.load() || g_started.exchange(true)) return;
    std::thread(finder_loop).detach();
}

void party_test_no_thread(bool no_thread)
{
    g_no_thread.store(no_thread);
    g_rescan.store(false);
    g_need_camera.store(false);
    g_need_warp.store(false);
    party_snapshot_publish(party_snapshot{});
}
