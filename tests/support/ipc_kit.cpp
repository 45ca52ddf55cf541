/*
 * Encodes a request into a guest thread's 256-byte message area in the console's IPC layout,
 * passes it to ipc_handle_request, and decodes the reply from that same area. write_request writes
 * the parts in order: header words, the optional special header (pid and handles), X, A and B
 * descriptors, the raw section on a 16-byte boundary (with a domain header first if asked), then C
 * descriptors. read_reply walks the same layout back. thread gives each test thread its own
 * committed slot, and the helpers at the end are short conversations built on thread::call.
 */
#include "tests/support/ipc_kit.h"

#include <gtest/gtest.h>

#include "runtime/core/ipc/ipc_message.h"
#include "runtime/core/plat/plat.h"
#include "runtime/core/kernel/svc.h"

namespace ipc_kit {
namespace {

constexpr uint32_t k_area = IPC_MESSAGE_SIZE;

// Writes that would pass the end of the area are dropped and remembered in overflow, so
// write_request can fail the test once at the end instead of writing past the buffer.
struct writer {
    uint8_t *msg;
    bool overflow = false;
    void w32(uint32_t off, uint32_t v)
    {
        // The bound is inclusive of the last byte: off 252 fits (it ends at 256), 253 is refused.
        if (off + 4 > k_area) {
            overflow = true;
            return;
        }
        std::memcpy(msg + off, &v, 4);
    }
    void bytes(uint32_t off, const void *p, size_t n)
    {
        if (off + n > k_area) {
            overflow = true;
            return;
        }
        std::memcpy(msg + off, p, n);
    }
};

// An out-of-range read gives 0, so a reply header with oversized counts yields zeros rather than
// bytes from outside the area.
uint32_t r32(const uint8_t *msg, uint32_t off)
{
    uint32_t v = 0;
    if (off + 4 <= k_area) std::memcpy(&v, msg + off, 4);
    return v;
}

// align16 rounds up to 16 (13 gives 16, 16 stays 16); words rounds a byte count up to 4-byte words
// (5 bytes give 2).
uint32_t align16(uint32_t v) { return (v + 15) & ~15u; }
uint32_t words(size_t bytes) { return (uint32_t)((bytes + 3) / 4); }

}  // namespace

void write_request(uint8_t *msg, const request &req)
{
    // Clearing first makes padding and unused fields zero, and lets read_reply treat a magic that
    // is still zero as no reply.
    std::memset(msg, 0, k_area);
    writer w{msg};
    const uint32_t nc = (uint32_t)req.c.size();
    // The C flag field is 0 for no C buffers, 2 for one, and the count plus 2 for more (three
    // buffers give 5).
    const uint32_t c_flags = nc == 0 ? 0 : nc == 1 ? 2 : nc + 2;
    const bool special = req.send_pid || !req.copy_handles.empty() || !req.move_handles.empty();
    // Word 0 holds the type in its low bits, the X count at bit 16, the A count at bit 20 and the
    // B count at bit 24.
    w.w32(0, req.type | (uint32_t)req.x.size() << 16 | (uint32_t)req.a.size() << 20 | (uint32_t)req.b.size() << 24);

    uint32_t off = 8;
    if (special) {
        // Bit 0 marks a pid, the copy count starts at bit 1 and the move count at bit 5; the pid
        // follows as a low word, then a high word.
        w.w32(8, (req.send_pid ? 1u : 0u) | (uint32_t)req.copy_handles.size() << 1 |
                     (uint32_t)req.move_handles.size() << 5);
        off = 12;
        if (req.send_pid) {
            w.w32(off, (uint32_t)req.pid);
            w.w32(off + 4, (uint32_t)(req.pid >> 32));
            off += 8;
        }
        for (uint32_t h : req.copy_handles) w.w32(off, h), off += 4;
        for (uint32_t h : req.move_handles) w.w32(off, h), off += 4;
    }
    uint32_t counter = 0;
    // X descriptors number themselves with a 6-bit counter and split the address: bits 36-38 go to
    // bit 6, bits 32-35 go to bit 12, and the low 32 bits fill the second word.
    for (const ipc_buffer &d : req.x) {
        w.w32(off, (counter++ & 0x3F) | (uint32_t)((d.addr >> 36) & 7) << 6 | (uint32_t)((d.addr >> 32) & 0xF) << 12 |
                       (uint32_t)(d.size & 0xFFFF) << 16);
        w.w32(off + 4, (uint32_t)d.addr);
        off += 8;
    }
    // A and B share one 12-byte layout and are written A first. The third word holds address bits
    // 36-38 at bit 2, size bits 32-35 at bit 24 and address bits 32-35 at bit 28.
    for (const auto *list : {&req.a, &req.b}) {
        for (const ipc_buffer &d : *list) {
            w.w32(off, (uint32_t)d.size);
            w.w32(off + 4, (uint32_t)d.addr);
            w.w32(off + 8, (uint32_t)((d.addr >> 36) & 7) << 2 | (uint32_t)((d.size >> 32) & 0xF) << 24 |
                               (uint32_t)((d.addr >> 32) & 0xF) << 28);
            off += 12;
        }
    }
    // b_end is kept because the C descriptors are placed raw_words words after it, counted from
    // b_end and not from the aligned raw start.
    const uint32_t b_end = off;
    uint32_t raw_words = 0;
    // Close messages carry no raw section, so raw_words stays 0.
    if (req.type != IPC_TYPE_CLOSE) {
        uint32_t raw = align16(b_end);
        // The domain header is written only for types 4 and 6, even when req.domain is set.
        const bool domain = req.domain && (req.type == 4 || req.type == 6);
        // With 12 bytes of data, raw_words is 8 + 3 = 11.
        raw_words = 8 + words(req.data.size());
        if (domain) {
            const uint32_t payload = 16 + (uint32_t)req.data.size();
            // The domain word holds the command in its low byte, the input object count at bit 8
            // and the payload size (16-byte SFCI header plus data) at bit 16.
            w.w32(raw, req.domain_cmd | (uint32_t)req.in_objects.size() << 8 | payload << 16);
            w.w32(raw + 4, req.object);
            raw += 16;
            raw_words += 4 + (uint32_t)req.in_objects.size();
        }
        w.w32(raw, req.magic);
        w.w32(raw + 8, req.cmd);
        if (!req.data.empty()) w.bytes(raw + 16, req.data.data(), req.data.size());
        // Input object ids follow the data, rounded up to whole words.
        uint32_t obj_off = raw + 16 + 4 * words(req.data.size());
        for (uint32_t id : req.in_objects) w.w32(obj_off, id), obj_off += 4;
    }
    // Word 1 is written last because raw_words is known only here: it carries the raw word count,
    // the C flags at bit 10 and bit 31 for the special header.
    w.w32(4, raw_words | c_flags << 10 | (special ? 1u << 31 : 0u));
    off = b_end + 4 * raw_words;
    for (const ipc_buffer &d : req.c) {
        w.w32(off, (uint32_t)d.addr);
        w.w32(off + 4, (uint32_t)((d.addr >> 32) & 0xFFFF) | (uint32_t)(d.size & 0xFFFF) << 16);
        off += 8;
    }
    // A non-fatal gtest check: the test is marked failed but goes on with the truncated message.
    EXPECT_FALSE(w.overflow) << "the request does not fit the 256-byte message area";
}

reply read_reply(const uint8_t *msg, bool domain)
{
    reply r;
    const uint32_t w1 = r32(msg, 4);
    r.raw_words = w1 & 0x3FF;
    uint32_t off = 8;
    if (w1 >> 31) {
        const uint32_t w2 = r32(msg, 8);
        off = 12;
        // The pid is skipped; only the handles are kept, each count taking 4 bits.
        if (w2 & 1) off += 8;
        for (uint32_t i = 0; i < ((w2 >> 1) & 0xF); i++, off += 4) r.copy_handles.push_back(r32(msg, off));
        for (uint32_t i = 0; i < ((w2 >> 5) & 0xF); i++, off += 4) r.move_handles.push_back(r32(msg, off));
    }
    off = align16(off);
    uint32_t nobj = 0;
    if (domain) {
        nobj = r32(msg, off);
        off += 16;
    }
    r.magic = r32(msg, off);
    r.result = r32(msg, off + 8);
    // A handler that wrote nothing leaves the zero from write_request, so written stays false.
    r.written = r.magic == 0x4F434653;  // "SFCO"
    off += 16;
    // Data words are raw_words minus the header words, floored at zero: raw_words 10 with no
    // domain leaves 2 words, which is 8 bytes.
    const uint32_t overhead = 8 + (domain ? 4 + nobj : 0);
    const uint32_t data_words = r.raw_words > overhead ? r.raw_words - overhead : 0;
    for (uint32_t i = 0; i < data_words * 4 && off + i < k_area; i++) r.data.push_back(msg[off + i]);
    // Output object ids follow the data and are capped at IPC_MAX_ITEMS.
    for (uint32_t i = 0; i < nobj && i < IPC_MAX_ITEMS; i++) r.objects.push_back(r32(msg, off + 4 * data_words + 4 * i));
    return r;
}

// Each index gets a 512-byte slot below top: index 0 at top-512, index 63 at top-32768. Index 64
// wraps and shares slot 0.
thread::thread(unsigned index)
{
    std::memset(&cpu, 0, sizeof cpu);
    const uint64_t top = 0x7090000000ull + 0x100000ull;
    cpu.tpidrro_el0 = top - 512ull * (index % 64 + 1);
    cpu.tpidr_el0 = 0;
    cpu.exclusive_addr = ~0ull;
    plat_commit(cpu.tpidrro_el0, 512);
}

// The reply is decoded even when rc is nonzero, so callers check rc themselves.
reply thread::call(uint32_t handle, const request &req, bool domain)
{
    write_request(message(), req);
    const uint32_t rc = ipc_handle_request(&cpu, handle);
    reply r = read_reply(message(), domain);
    r.rc = rc;
    return r;
}

uint32_t connect_sm() { return ipc_connect_named_port("sm:"); }

// Names longer than 8 bytes are cut off, and shorter ones are zero-padded. The call succeeds only
// with exactly one move handle.
uint32_t get_service(thread &t, uint32_t sm, const std::string &name)
{
    char padded[8] = {};
    std::memcpy(padded, name.data(), name.size() < 8 ? name.size() : 8);
    request req(1);
    req.bytes(padded, 8);
    reply r = t.call(sm, req);
    if (r.rc != 0 || !r.written || r.move_handles.size() != 1) return 0;
    return r.move_handles[0];
}

uint32_t convert_to_domain(thread &t, uint32_t session)
{
    request req(0);
    req.type = IPC_TYPE_CONTROL;
    reply r = t.call(session, req);
    // The object id is the first word of the reply data.
    return r.rc == 0 && r.written ? r.get<uint32_t>(0) : 0;
}

uint32_t clone(thread &t, uint32_t session)
{
    request req(2);
    req.type = IPC_TYPE_CONTROL;
    reply r = t.call(session, req);
    return r.rc == 0 && r.move_handles.size() == 1 ? r.move_handles[0] : 0;
}

void close_message(thread &t, uint32_t session)
{
    request req;
    req.type = IPC_TYPE_CLOSE;
    t.call(session, req);
}

// x0 carries the handle into svc 0x16 and is put back afterwards.
void close_handle(thread &t, uint32_t handle)
{
    const uint64_t saved = t.cpu.x[0];
    t.cpu.x[0] = handle;
    rt_svc(&t.cpu, 0x16, 0);
    t.cpu.x[0] = saved;
}

// Close-object is domain command 2 with no SFCI command, and its reply is read with the domain
// layout.
reply close_object(thread &t, uint32_t session, uint32_t object)
{
    request req;
    req.domain = true;
    req.domain_cmd = 2;
    req.object = object;
    return t.call(session, req, true);
}

}  // namespace ipc_kit
