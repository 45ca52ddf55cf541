/* Requests and replies in the message format. Every read and write stays
 * inside the 256-byte message area: the header's counts (4-bit fields, up to
 * 15 of each kind) and its raw data size (10 bits, up to 4092 bytes) can
 * describe far more than the area holds. */
#include "runtime/core/ipc/ipc_message.h"

#include <cstring>

namespace {

constexpr uint32_t k_size = IPC_MESSAGE_SIZE;

struct reader {
    const uint8_t *msg;
    // Tests off first, so k_size - off cannot underflow and off + n never has to be computed or
    // wrap.
    bool fits(uint32_t off, uint32_t n) const { return off <= k_size && n <= k_size - off; }
    uint32_t u32(uint32_t off) const
    {
        // Any read that does not fit yields 0, so fields of a truncated or absent part parse as
        // zero.
        uint32_t v = 0;
        if (fits(off, 4)) std::memcpy(&v, msg + off, 4);
        return v;
    }
    uint64_t u64(uint32_t off) const
    {
        uint64_t v = 0;
        if (fits(off, 8)) std::memcpy(&v, msg + off, 8);
        return v;
    }
};

// Rounds up to a multiple of 16: 12 becomes 16, 16 stays 16.
uint32_t align16(uint32_t v) { return (v + 15) & ~15u; }

// Unchecked: callers keep off + 4 within the 256 bytes.
void put32(uint8_t *msg, uint32_t off, uint32_t v) { std::memcpy(msg + off, &v, 4); }

/* Handles of one kind: keeps the first 8 that lie inside the area. */
uint32_t read_handles(const reader &r, uint32_t &off, uint32_t n, uint32_t *out, uint32_t &dropped)
{
    uint32_t kept = 0;
    // off advances for dropped handles too, so the next kind is read where the header places it.
    for (uint32_t i = 0; i < n; i++, off += 4) {
        if (kept < IPC_MAX_ITEMS && r.fits(off, 4))
            out[kept++] = r.u32(off);
        else
            dropped++;
    }
    return kept;
}

/* Buffer descriptors of one kind, each `words` 32-bit words: keeps the first
 * 8 that lie inside the area. */
struct descriptor_kind {
    uint32_t words;
    ipc_buffer (*decode)(const uint32_t *w);
};

// Address bits 0-31 come from word 1, bits 32-35 from bits 12-15 of word 0, and bits 36-38 from
// bits 6-8 of word 0; the size is word 0's top 16 bits.
const descriptor_kind k_x_kind = {2, [](const uint32_t *w) {
    return ipc_buffer{(uint64_t)w[1] | (uint64_t)((w[0] >> 12) & 0xF) << 32 | (uint64_t)((w[0] >> 6) & 0x7) << 36,
                      w[0] >> 16};
}};
// Address bits 0-31 come from word 1, bits 32-35 from bits 28-31 of word 2, and bits 36-38 from
// bits 2-4 of word 2; the size is word 0 plus bits 24-27 of word 2 as its bits 32-35.
const descriptor_kind k_ab_kind = {3, [](const uint32_t *w) {
    return ipc_buffer{(uint64_t)w[1] | (uint64_t)((w[2] >> 28) & 0xF) << 32 | (uint64_t)((w[2] >> 2) & 0x7) << 36,
                      (uint64_t)w[0] | (uint64_t)((w[2] >> 24) & 0xF) << 32};
}};
// A 48-bit address from word 0 and the low half of word 1; the size is word 1's top half.
const descriptor_kind k_c_kind = {2, [](const uint32_t *w) {
    return ipc_buffer{(uint64_t)w[0] | (uint64_t)(w[1] & 0xFFFF) << 32, w[1] >> 16};
}};

uint32_t read_buffers(const reader &r, const descriptor_kind &kind, uint32_t &off, uint32_t n, ipc_buffer *out,
                      uint32_t &dropped)
{
    uint32_t kept = 0;
    const uint32_t bytes = 4 * kind.words;
    for (uint32_t i = 0; i < n; i++, off += bytes) {
        if (kept >= IPC_MAX_ITEMS || !r.fits(off, bytes)) {
            dropped++;
            continue;
        }
        // Sized for the widest kind (3 words), zeroed so unread words are defined.
        uint32_t w[3] = {};
        for (uint32_t k = 0; k < kind.words; k++) w[k] = r.u32(off + 4 * k);
        out[kept++] = kind.decode(w);
    }
    return kept;
}

uint32_t min_u32(uint32_t a, uint32_t b) { return a < b ? a : b; }

/* Byte offset of the "SFCO" header and the room after it. */
uint32_t reply_header_end(uint32_t copy, uint32_t move, bool domain)
{
    // Example: one move handle with a domain gives 12 + 4 = 16, aligned 16, then + 16 for the
    // domain header and + 16 for SFCO, so data starts at 48.
    uint32_t off = 8;
    if (copy + move) off = 12 + 4 * (copy + move);
    off = align16(off);
    if (domain) off += 16;
    return off + 16;
}

}  // namespace

extern "C" {

void ipc_message_parse(const uint8_t msg[IPC_MESSAGE_SIZE], bool domain, ipc_message *out)
{
    // Zeroing first leaves every count, offset and flag at 0 when a part is absent.
    std::memset(out, 0, sizeof *out);
    ipc_request &q = out->req;
    const reader r{msg};
    const uint32_t w0 = r.u32(0), w1 = r.u32(4);
    // Word 0 holds the type in bits 0-15 and the X, A, B counts in 4-bit fields at bits 16, 20,
    // 24. Word 1 holds the raw size in words (bits 0-9), the C flags (bits 10-13) and, in bit 31,
    // the presence of a handle descriptor.
    q.type = w0 & 0xFFFF;
    const uint32_t nx = (w0 >> 16) & 0xF, na = (w0 >> 20) & 0xF, nb = (w0 >> 24) & 0xF;
    out->raw_words = w1 & 0x3FF;
    const uint32_t c_flags = (w1 >> 10) & 0xF;
    uint32_t off = 8;
    if (w1 >> 31) {
        const uint32_t w2 = r.u32(8);
        off = 12;
        // Handle descriptor: bit 0 announces a 64-bit pid, and copy and move counts sit in 4-bit
        // fields at bits 1 and 5.
        if (w2 & 1) {
            q.pid = r.u64(off);
            off += 8;
        }
        const uint32_t ncopy = (w2 >> 1) & 0xF, nmove = (w2 >> 5) & 0xF;
        q.copy_count = read_handles(r, off, ncopy, q.copy_handles, out->dropped);
        q.move_count = read_handles(r, off, nmove, q.move_handles, out->dropped);
    }
    q.x_count = read_buffers(r, k_x_kind, off, nx, q.x, out->dropped);
    q.a_count = read_buffers(r, k_ab_kind, off, na, q.a, out->dropped);
    q.b_count = read_buffers(r, k_ab_kind, off, nb, q.b, out->dropped);
    const uint32_t b_end = off;
    // Flags 0 and 1 mean no C descriptors, 2 means one, and n above 2 means n - 2 (flags 5 give
    // 3).
    if (c_flags >= 2) {
        const uint32_t nc = c_flags == 2 ? 1 : c_flags - 2;
        // The raw data's word count is measured from the end of the B
        // descriptors, not from its aligned start.
        uint32_t c_off = b_end + out->raw_words * 4;
        q.c_count = read_buffers(r, k_c_kind, c_off, nc, q.c, out->dropped);
    }

    // Clamped to the area, so the reads below return 0 when the descriptors fill it.
    out->raw_offset = min_u32(align16(b_end), k_size);
    // Control and close messages on a domain session carry no domain header and are read as plain
    // ones.
    out->has_domain_header = domain && (q.type == IPC_TYPE_REQUEST || q.type == IPC_TYPE_REQUEST_CTX);
    uint32_t header = out->raw_offset;
    if (out->has_domain_header) {
        // Domain header: command in bits 0-7, input object count in bits 8-15, payload size in
        // bits 16-31, then the object id word; it takes 16 bytes.
        const uint32_t d0 = r.u32(header);
        out->domain_cmd = d0 & 0xFF;
        out->domain_in_objects = (d0 >> 8) & 0xFF;
        out->domain_payload = d0 >> 16;
        out->domain_object = r.u32(header + 4);
        header += 16;
    }
    out->header_offset = min_u32(header, k_size);
    out->magic = r.u32(header);
    // Control messages never have a domain header, so for them raw_offset equals header.
    out->control_cmd = r.u32(out->raw_offset + 8);
    q.cmd = r.u32(header + 8);

    const uint32_t data_off = min_u32(header + 16, k_size);
    q.data = msg + data_off;
    uint64_t size = 0;
    // The raw size counts 16 bytes of alignment room and the 16-byte header
    // (and the domain header on a domain request) besides the arguments.
    const uint32_t overhead = 32 + (out->has_domain_header ? 16 : 0);
    // Example: raw_words 10 on a plain request gives 40 - 32 = 8 argument bytes; 8 words or fewer
    // give 0.
    if (out->raw_words * 4 > overhead) size = out->raw_words * 4 - overhead;
    if (size > k_size - data_off) size = k_size - data_off;
    q.data_size = size;
}

// With no handles and no domain the data can take 256 - 32 = 224 bytes.
uint32_t ipc_reply_capacity(uint32_t copy_count, uint32_t move_count, bool domain, uint32_t object_count)
{
    copy_count = min_u32(copy_count, IPC_MAX_ITEMS);
    move_count = min_u32(move_count, IPC_MAX_ITEMS);
    object_count = domain ? min_u32(object_count, IPC_MAX_ITEMS) : 0;
    return k_size - reply_header_end(copy_count, move_count, domain) - 4 * object_count;
}

uint32_t ipc_message_reply(uint8_t msg[IPC_MESSAGE_SIZE], const ipc_response *resp, bool domain,
                           const uint32_t *object_ids, uint32_t object_count)
{
    const uint32_t copy = min_u32(resp->copy_count, IPC_MAX_ITEMS);
    const uint32_t move = min_u32(resp->move_count, IPC_MAX_ITEMS);
    const uint32_t nobj = domain ? min_u32(object_count, IPC_MAX_ITEMS) : 0;
    // Words 0 and 1 are written last; clearing the rest keeps request bytes out of the reply.
    std::memset(msg + 8, 0, k_size - 8);

    uint32_t off = 8;
    if (copy + move) {
        put32(msg, 8, copy << 1 | move << 5);
        off = 12;
        for (uint32_t i = 0; i < copy; i++, off += 4) put32(msg, off, resp->copy_handles[i]);
        for (uint32_t i = 0; i < move; i++, off += 4) put32(msg, off, resp->move_handles[i]);
    }
    off = align16(off);
    if (domain) {
        put32(msg, off, nobj);
        off += 16;
    }
    put32(msg, off, IPC_MAGIC_SFCO);
    put32(msg, off + 8, resp->result);
    off += 16;

    uint32_t size = min_u32(resp->data_size, IPC_RESPONSE_DATA);
    const uint32_t room = k_size - off - 4 * nobj;  // a multiple of 4
    // The data rounded up to whole words must fit; 226 bytes with room 224 are cut to 224.
    if (((size + 3) & ~3u) > room) size = room;
    std::memcpy(msg + off, resp->data, size);
    // Object ids follow the data at its word-rounded end, in the room reserved above.
    if (domain)
        for (uint32_t i = 0; i < nobj; i++) put32(msg, off + ((size + 3) & ~3u) + 4 * i, object_ids[i]);

    // Counts data words plus 8 for alignment room and the SFCO header, then 4 for the domain
    // header and one per object id; 8 data bytes with no domain give 2 + 8 = 10.
    uint32_t w1 = (size + 3) / 4 + 8;
    if (domain) w1 += 4 + nobj;
    if (copy + move) w1 |= 1u << 31;
    // A zero word 0 gives the reply type 0 and no X, A or B descriptors.
    put32(msg, 0, 0);
    put32(msg, 4, w1);
    // The bytes actually copied; reply() compares them with data_size to log a cut.
    return size;
}

}  // extern "C"
