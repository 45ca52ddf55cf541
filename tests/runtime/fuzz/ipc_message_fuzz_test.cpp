// Random and mutated messages through the IPC layer's parser and reply
// writer, in a heap buffer of exactly the 256 bytes of a message area (so
// AddressSanitizer sees any byte read or written past it): what the parser
// hands a handler stays inside the area and within the item limits, and a
// reply of any shape is cut to the area. TAVO_FUZZ_SEED and
// TAVO_FUZZ_ITERATIONS choose the run.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "runtime/core/ipc/ipc_message.h"
#include "tests/runtime/fuzz/fuzz_kit.h"

namespace {

// A message that is mostly well formed: a plausible header, counts and
// descriptors, then a few bytes changed.
void plausible(fuzz::rng &r, uint8_t *msg)
{
    r.fill(msg, IPC_MESSAGE_SIZE);
    static const uint32_t types[] = {2, 4, 5, 6, 7, 0, 15};
    uint32_t w0 = types[r.below(std::size(types))] | (uint32_t)r.below(16) << 16 | (uint32_t)r.below(16) << 20 |
                  (uint32_t)r.below(16) << 24 | (uint32_t)r.below(16) << 28;
    uint32_t w1 = (uint32_t)r.below(r.chance(80) ? 64 : 1024) | (uint32_t)r.below(16) << 10 |
                  (r.chance(50) ? 1u << 31 : 0u);
    std::memcpy(msg, &w0, 4);
    std::memcpy(msg + 4, &w1, 4);
    const uint32_t magic = r.chance(80) ? IPC_MAGIC_SFCI : (uint32_t)r.next();
    for (uint32_t off = 16; off + 4 <= IPC_MESSAGE_SIZE; off += 16)
        if (r.chance(30)) std::memcpy(msg + off, &magic, 4);
}

TEST(IpcMessageFuzz, ParseAndReplyStayInsideTheArea)
{
    // Fifty messages a step: they are cheap.
    constexpr uint64_t k_per_step = 50;
    const fuzz::config cfg = fuzz::config_from_env(4000);
    fuzz::rng r(fuzz::seed_for(cfg.seed, "ParseAndReplyStayInsideTheArea"));
    std::fprintf(stderr, "fuzz: ParseAndReplyStayInsideTheArea, %s\n", fuzz::reproduce(cfg).c_str());
    fuzz::install_fault_report();
    std::unique_ptr<uint8_t[]> msg(new uint8_t[IPC_MESSAGE_SIZE]);
    for (uint64_t i = 0; i < cfg.iterations * k_per_step; i++) {
        const bool domain = r.chance(40);
        if (r.chance(70))
            plausible(r, msg.get());
        else
            r.fill(msg.get(), IPC_MESSAGE_SIZE);
        fuzz::step(cfg, "ParseAndReplyStayInsideTheArea", i / k_per_step,
                   std::string(domain ? "domain" : "plain") + " message " + std::to_string(i % k_per_step));

        ipc_message m;
        ipc_message_parse(msg.get(), domain, &m);
        const ipc_request &q = m.req;
        for (uint32_t n : {q.copy_count, q.move_count, q.x_count, q.a_count, q.b_count, q.c_count})
            ASSERT_LE(n, (uint32_t)IPC_MAX_ITEMS) << fuzz::current_step();
        if (q.data) {
            ASSERT_GE(q.data, msg.get()) << fuzz::current_step();
            ASSERT_LE(q.data + q.data_size, msg.get() + IPC_MESSAGE_SIZE) << fuzz::current_step();
        } else {
            ASSERT_EQ(q.data_size, 0u) << fuzz::current_step();
        }

        ipc_response resp{};
        resp.result = (uint32_t)r.next();
        resp.data_size = (uint32_t)r.below(IPC_RESPONSE_DATA + 1);
        r.fill(resp.data, sizeof resp.data);
        resp.copy_count = (uint32_t)r.below(IPC_MAX_ITEMS + 1);
        resp.move_count = (uint32_t)r.below(IPC_MAX_ITEMS + 1);
        for (uint32_t k = 0; k < IPC_MAX_ITEMS; k++) {
            resp.copy_handles[k] = (uint32_t)r.next();
            resp.move_handles[k] = (uint32_t)r.next();
        }
        uint32_t ids[IPC_MAX_ITEMS];
        for (uint32_t &id : ids) id = (uint32_t)r.below(IPC_DOMAIN_SLOTS);
        const uint32_t nids = domain ? (uint32_t)r.below(IPC_MAX_ITEMS + 1) : 0;
        const uint32_t written = ipc_message_reply(msg.get(), &resp, domain, ids, nids);
        ASSERT_LE(written, resp.data_size) << fuzz::current_step();
        ASSERT_LE(written, ipc_reply_capacity(resp.copy_count, resp.move_count, domain, nids)) << fuzz::current_step();
    }
}

}  // namespace
