#include "runtime/core/loader/lz4.h"

#include <string.h>

/* Fixed-size copies compile to single moves. The "wild" forms may write up
 * to 15 (wild_copy16) or 7 (wild_copy8) bytes past n; callers use them only
 * where that room is known to exist. */
static inline void copy8(uint8_t *d, const uint8_t *s) { memcpy(d, s, 8); }
static inline void copy16(uint8_t *d, const uint8_t *s) { memcpy(d, s, 16); }

static inline void wild_copy16(uint8_t *d, const uint8_t *s, size_t n)
{
    uint8_t *e = d + n;
    do {
        copy16(d, s);
        d += 16;
        s += 16;
    } while (d < e);
}

static inline void wild_copy8(uint8_t *d, const uint8_t *s, size_t n)
{
    uint8_t *e = d + n;
    do {
        copy8(d, s);
        d += 8;
        s += 8;
    } while (d < e);
}

/* Reads the bytes that extend a length of 15: each adds its value, and a
 * byte of 255 means another follows. False when the input ends first. */
static inline bool read_length(const uint8_t **ip, const uint8_t *iend, size_t *len)
{
    const uint8_t *p = *ip;
    size_t n = *len;
    unsigned b;
    do {
        if (p == iend) return false;
        b = *p++;
        n += b;
    } while (b == 255);
    *ip = p;
    *len = n;
    return true;
}

#define likely(x) __builtin_expect(!!(x), 1)

/* Copies a match of len bytes from off bytes back, with room for at least
 * len + 16 bytes at op. A short offset repeats its pattern: the first 8
 * bytes go one by one, after which 8-byte moves copy from a distance that is
 * a multiple of off and at least 8, so they never read what they write. */
static inline void copy_match_wild(uint8_t *op, size_t off, size_t len)
{
    const uint8_t *match = op - off;
    if (off >= 16) {
        wild_copy16(op, match, len);
    } else if (off >= 8) {
        wild_copy8(op, match, len);
    } else {
        static const uint8_t k_dist[8] = {0, 8, 8, 9, 8, 10, 12, 14};
        for (int i = 0; i < 8; i++) op[i] = match[i];
        if (len > 8) wild_copy8(op + 8, op + 8 - k_dist[off], len - 8);
    }
}

/* The same with no byte written past len (near the end of the output). */
static inline void copy_match_exact(uint8_t *op, size_t off, size_t len)
{
    const uint8_t *match = op - off;
    if (off >= len) {
        memcpy(op, match, len);
        return;
    }
    /* Overlapping: the output repeats with period off. Copy from a distance
     * that is a multiple of off and at least as large as each copy. */
    size_t dist = off;
    uint8_t *end = op + len;
    while (op < end) {
        size_t n = (size_t)(end - op);
        if (n > dist) n = dist;
        memcpy(op, op - dist, n);
        op += n;
        dist *= 2;
    }
}

extern "C" size_t lz4_decode_block(const uint8_t *src, size_t src_size, uint8_t *dst, size_t dst_size)
{
    const uint8_t *ip = src;
    const uint8_t *const iend = src + src_size;
    uint8_t *op = dst;
    uint8_t *const oend = dst + dst_size;

    while (ip < iend) {
        const unsigned token = *ip++;

        /* Literals. Short ones far from both ends move as one 16-byte copy. */
        size_t lit = token >> 4;
        if (likely(lit != 15 && iend - ip >= 32 && oend - op >= 32)) {
            copy16(op, ip);
        } else {
            if (lit == 15 && !read_length(&ip, iend, &lit)) break;
            const size_t in_left = (size_t)(iend - ip);
            const size_t out_left = (size_t)(oend - op);
            if (lit > in_left || lit > out_left) break;
            if (in_left - lit >= 16 && out_left - lit >= 16)
                wild_copy16(op, ip, lit ? lit : 1);
            else
                memcpy(op, ip, lit);
        }
        op += lit;
        ip += lit;
        if (ip == iend) break; /* the last sequence has literals only */

        /* Match. */
        if (iend - ip < 2) break;
        const size_t off = (size_t)ip[0] | ((size_t)ip[1] << 8);
        ip += 2;
        size_t len = token & 15;
        if (len == 15 && !read_length(&ip, iend, &len)) break;
        len += 4;
        if (off == 0 || off > (size_t)(op - dst)) break;
        const size_t room = (size_t)(oend - op);
        if (likely(len <= 18 && off >= 8 && room >= 24)) {
            /* The common short match: three fixed 8-byte moves, no loop. */
            const uint8_t *match = op - off;
            copy8(op, match);
            copy8(op + 8, match + 8);
            copy8(op + 16, match + 16);
        } else if (likely(room >= len + 16)) {
            copy_match_wild(op, off, len);
        } else {
            if (len > room) break;
            copy_match_exact(op, off, len);
        }
        op += len;
    }
    return (size_t)(op - dst);
}
