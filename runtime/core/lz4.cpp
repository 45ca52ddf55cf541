#include "runtime/core/lz4.h"

#include <string.h>

/* Fixed-size copies compile to single vector moves. The "wild" forms may
 * write up to 15 bytes past n; callers use them only when the room is known. */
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

extern "C" size_t lz4_decode_block(const uint8_t *src, size_t src_size, uint8_t *dst, size_t dst_size)
{
    const uint8_t *ip = src;
    const uint8_t *const iend = src + src_size;
    uint8_t *op = dst;
    uint8_t *const oend = dst + dst_size;

    while (ip < iend) {
        const unsigned token = *ip++;

        /* Literals. */
        size_t lit = token >> 4;
        if (lit == 15 && !read_length(&ip, iend, &lit)) break;
        const size_t in_left = (size_t)(iend - ip);
        const size_t out_left = (size_t)(oend - op);
        if (lit > in_left || lit > out_left) break;
        if (lit <= 16 && in_left >= 16 && out_left >= 16)
            copy16(op, ip);
        else if (in_left - lit >= 16 && out_left - lit >= 16)
            wild_copy16(op, ip, lit);
        else
            memcpy(op, ip, lit);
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
        if (len > room) break;
        const uint8_t *match = op - off;
        if (off >= 16 && room - len >= 16) {
            /* Each 16-byte step reads only bytes that are already final. */
            wild_copy16(op, match, len);
        } else if (off >= len) {
            memcpy(op, match, len);
        } else if (off == 1) {
            memset(op, *match, len);
        } else {
            /* Overlapping: the output repeats with period off. Copy from a
             * distance that is a multiple of off and at least as large as
             * each copy, doubling it as the repeated run grows. */
            size_t dist = off;
            uint8_t *end = op + len;
            while (op < end) {
                size_t n = (size_t)(end - op);
                if (n > dist) n = dist;
                memcpy(op, op - dist, n);
                op += n;
                dist *= 2;
            }
            continue;
        }
        op += len;
    }
    return (size_t)(op - dst);
}
