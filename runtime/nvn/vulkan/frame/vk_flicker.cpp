/* The flicker scan over recorded frames: a frame eight back in a history of
 * 17 is compared, block by block, with the frames 1 to 8 before and after
 * it; a block that differs from both sides while the two sides agree is a
 * flicker candidate. Hits that look like a single frame gone wrong (the
 * rest of the picture calm, the block back to its old value after) are
 * written out as a PPM of before, centre and after side by side. */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include <unistd.h>

#include "runtime/nvn/vulkan/frame/vk_pdiag_internal.h"

namespace {

// The scan centre trails the newest frame by this many feeds, so the widest window in kWindows
// still has frames on both sides: with n the newest index, centre + 8 is n itself.
constexpr int kCentreBack = 8;
// Window widths in frames on each side of the centre; strongest tries every one, and none may
// exceed kCentreBack.
constexpr int kWindows[] = {1, 2, 3, 4, 6, 8};
// A hit whose centre frame number lies within this many frames after the last reported one is
// dropped, so one flicker is not reported on each of its neighbours.
constexpr uint64_t kReportGap = 8;
// Mean absolute difference of the block means between the before and after frames, in 0 to 255
// luma (block_means divides luma256 by 256), below which the picture counts as calm.
constexpr double kCalm = 6.0;
// The block counts as back when before and after differ by less than this share of the smaller of
// the centre's two differences.
constexpr double kBackShare = 0.35;
// In luma256 units per pixel, so 20 luma levels per pixel, summed over every pixel of the block.
constexpr double kDarkPerPixel = 5120.0;
// Limits how many PPM files one scanner writes; f->files counts them.
constexpr int kMaxFiles = 3000;

// Luma in 1/256 steps: 77 R + 150 G + 29 B.
inline uint32_t luma256(const uint8_t *p) { return 77u * p[0] + 150u * p[1] + 29u * p[2]; }

// Frames are numbered by feed count, so centre - w and centre + w map onto the ring of
// VK_FLICKER_HISTORY slots.
int slot_of(const vk_flicker *f, uint64_t n) { return (int)(n % VK_FLICKER_HISTORY); }

void block_means(const vk_flicker *f, const uint8_t *px, float *out)
{
    for (uint32_t by = 0; by < f->by; by++)
        for (uint32_t bx = 0; bx < f->bx; bx++) {
            uint64_t sum = 0, n = 0;
            // Samples every second pixel on both axes, a quarter of the block; a 16-pixel block
            // gives 64 samples. Pixels past the last whole block on the right and bottom are never
            // read.
            for (uint32_t y = by * f->block; y < (by + 1) * f->block; y += 2)
                for (uint32_t x = bx * f->block; x < (bx + 1) * f->block; x += 2, n++)
                    sum += luma256(px + 4 * ((size_t)y * f->w + x)) / 256;
            // n is zero only for an empty block.
            out[by * f->bx + bx] = n ? (float)sum / (float)n : 0.0f;
        }
}

struct hit {
    // Starts far below any real score, so the first block tried always replaces it.
    double strength = -1e30;
    int window = 0;
    uint32_t block = 0;
};

hit strongest(const vk_flicker *f, uint64_t centre)
{
    hit h;
    const float *c = f->luma[slot_of(f, centre)].data();
    for (int w : kWindows) {
        const float *b = f->luma[slot_of(f, centre - w)].data();
        const float *a = f->luma[slot_of(f, centre + w)].data();
        for (uint32_t i = 0; i < f->bx * f->by; i++) {
            // The smaller of the centre's jumps to each side, minus twice the disagreement of the
            // sides: c 100, b 40, a 44 gives min(60, 56) - 2 * 4 = 48.
            const double s = std::fmin(std::fabs(c[i] - b[i]), std::fabs(c[i] - a[i])) - 2.0 * std::fabs(b[i] - a[i]);
            // Strict comparison: on a tie the narrower window and the lower block index are kept.
            if (s > h.strength) h = hit{s, w, i};
        }
    }
    return h;
}

struct marks {
    bool calm, back, dark;
};

marks measure(const vk_flicker *f, uint64_t centre, const hit &h)
{
    const uint8_t *c = f->pixels[slot_of(f, centre)].data();
    const uint8_t *b = f->pixels[slot_of(f, centre - h.window)].data();
    const uint8_t *a = f->pixels[slot_of(f, centre + h.window)].data();
    // Turns the block index back into its top-left pixel: column index % bx, row index / bx.
    const uint32_t x0 = (h.block % f->bx) * f->block, y0 = (h.block / f->bx) * f->block;
    // ca is centre against after, ba before against after, cb centre against before; lc sums
    // centre luma, ln the mean of the two sides.
    double ca = 0, ba = 0, cb = 0, lc = 0, ln = 0;
    for (uint32_t y = y0; y < y0 + f->block; y++)
        for (uint32_t x = x0; x < x0 + f->block; x++) {
            const size_t o = 4 * ((size_t)y * f->w + x);
            const double vc = luma256(c + o), vb = luma256(b + o), va = luma256(a + o);
            ca += std::fabs(vc - va);
            ba += std::fabs(vb - va);
            cb += std::fabs(vc - vb);
            lc += vc;
            ln += (vb + va) / 2.0;
        }
    const float *lb = f->luma[slot_of(f, centre - h.window)].data();
    const float *la = f->luma[slot_of(f, centre + h.window)].data();
    double calm = 0;
    // Averages over every block, not only the hit one; bx * by is never zero here because
    // vk_flicker_feed returns first.
    for (uint32_t i = 0; i < f->bx * f->by; i++) calm += std::fabs(lb[i] - la[i]);
    calm /= (double)(f->bx * f->by);
    marks m;
    m.calm = calm < kCalm;
    m.back = ba < kBackShare * std::fmin(ca, cb);
    m.dark = lc < ln - kDarkPerPixel * f->block * f->block;
    return m;
}

void write_ppm(vk_flicker *f, uint64_t centre, int window)
{
    char path[512];
    // Named after the centre's recorded frame number, not its feed index.
    std::snprintf(path, sizeof path, "%s/flicker_%08llu.ppm", f->dir.c_str(), (unsigned long long)f->frame_of[slot_of(f, centre)]);
    FILE *out = std::fopen(path, "wb");
    if (!out) return;
    // Three frames side by side, so the width is three times the frame's.
    std::fprintf(out, "P6\n%u %u\n255\n", 3 * f->w, f->h);
    const uint8_t *frames[3] = {f->pixels[slot_of(f, centre - window)].data(), f->pixels[slot_of(f, centre)].data(),
                                f->pixels[slot_of(f, centre + window)].data()};
    // One output row, three bytes per pixel; the source alpha byte is dropped.
    std::vector<uint8_t> row((size_t)3 * f->w * 3);
    for (uint32_t y = 0; y < f->h; y++) {
        for (int k = 0; k < 3; k++)
            for (uint32_t x = 0; x < f->w; x++)
                for (int ch = 0; ch < 3; ch++) row[((size_t)k * f->w + x) * 3 + ch] = frames[k][4 * ((size_t)y * f->w + x) + ch];
        std::fwrite(row.data(), 1, row.size(), out);
    }
    std::fclose(out);
    f->files++;
}

}  // namespace

uint64_t vk_flicker_bytes(uint32_t w, uint32_t h, uint32_t block)
{
    if (block < VK_SCAN_BLOCK_MIN) block = VK_SCAN_BLOCK_MIN;
    // Each history slot holds RGBA pixels plus one float per whole block.
    const uint64_t frame = (uint64_t)w * h * 4 + (uint64_t)(w / block) * (h / block) * sizeof(float);
    return frame * VK_FLICKER_HISTORY;
}

uint64_t vk_flicker_budget(void)
{
    uint64_t available = 0;
    // Takes MemAvailable from /proc/meminfo, falling back to sysconf only when that yields
    // nothing.
    if (FILE *m = std::fopen("/proc/meminfo", "re")) {
        char line[128];
        unsigned long long kb;
        while (std::fgets(line, sizeof line, m))
            if (std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1) available = (uint64_t)kb * 1024;
        std::fclose(m);
    }
    if (!available) {
        const long pages = sysconf(_SC_AVPHYS_PAGES), size = sysconf(_SC_PAGESIZE);
        if (pages > 0 && size > 0) available = (uint64_t)pages * (uint64_t)size;
    }
    // Zero-filling more than the machine has pushes everything else out
    // (the game included) long before an allocation fails.
    return available / 2;
}

bool vk_flicker_init(vk_flicker *f, const std::string &dir, float threshold, uint32_t block, bool write_all,
                     uint32_t w, uint32_t h, uint64_t budget)
{
    *f = vk_flicker{};
    // Checked before any allocation; on refusal f stays zeroed, and vk_flicker_feed then returns
    // at once because w is 0.
    if (vk_flicker_bytes(w, h, block) > budget) return false;
    f->dir = dir;
    f->threshold = threshold;
    f->block = block < VK_SCAN_BLOCK_MIN ? VK_SCAN_BLOCK_MIN : block;
    f->write_all = write_all;
    f->w = w;
    f->h = h;
    f->bx = w / f->block;
    f->by = h / f->block;
    // -1 means nothing reported yet.
    f->last_report = -1;
    try {
        for (int i = 0; i < VK_FLICKER_HISTORY; i++) {
            f->pixels[i].assign((size_t)w * h * 4, 0);
            f->luma[i].assign((size_t)f->bx * f->by, 0.0f);
        }
    } catch (const std::bad_alloc &) {
        *f = vk_flicker{};
        return false;
    }
    std::fprintf(stderr, "[flicker] scanning %ux%u frames, %ux%u px blocks, threshold %.0f, hits in %s\n", w, h,
                 f->block, f->block, (double)threshold, dir.c_str());
    return true;
}

void vk_flicker_feed(vk_flicker *f, const uint8_t *rgba, uint64_t frame)
{
    if (f->w == 0) return;
    // count is the number of frames fed so far; the new frame takes slot count % history.
    const int s = slot_of(f, f->count);
    std::copy(rgba, rgba + f->pixels[s].size(), f->pixels[s].begin());
    block_means(f, rgba, f->luma[s].data());
    f->frame_of[s] = frame;
    const uint64_t n = f->count++;
    // Nothing is scanned until the ring is full.
    if (f->count <= VK_FLICKER_HISTORY - 1 || f->bx == 0 || f->by == 0) return;
    const uint64_t centre = n - kCentreBack;
    const hit h = strongest(f, centre);
    const uint64_t centre_frame = f->frame_of[slot_of(f, centre)];
    if (h.strength <= f->threshold) return;
    // Frame numbers rise, so the unsigned difference is the distance since the last report.
    if (f->last_report >= 0 && centre_frame - (uint64_t)f->last_report <= kReportGap) return;
    f->last_report = (int64_t)centre_frame;
    const marks m = measure(f, centre, h);
    const uint32_t bx = h.block % f->bx, by = h.block / f->bx;
    std::fprintf(stderr, "[flicker] frame %llu: block %u,%u (px %u,%u), %d-frame window, strength %.0f%s%s%s\n",
                 (unsigned long long)centre_frame, bx, by, bx * f->block, by * f->block, h.window, h.strength,
                 m.calm ? " calm" : "", m.back ? " back" : "", m.dark ? " dark" : "");
    // A file is written for every hit under write_all, otherwise only for calm hits whose block
    // came back.
    if ((f->write_all || (m.calm && m.back)) && f->files < kMaxFiles) write_ppm(f, centre, h.window);
}
