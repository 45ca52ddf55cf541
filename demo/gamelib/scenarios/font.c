/* The shared font as the game reads it: its load state, then the bytes at
 * the address the runtime hands out, summed up as a CRC-32. */
#include "demo.h"

/* Reflected CRC-32 computed bit by bit: it starts from all ones and inverts at the end, so a size
   of 0 gives 0. */
static uint32_t crc32_of(uint64_t addr, uint64_t size)
{
    uint32_t crc = 0xFFFFFFFFu;
    const volatile uint8_t *p = (const volatile uint8_t *)(uintptr_t)addr;
    for (uint64_t i = 0; i < size; i++) {
        crc ^= p[i];
        /* 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the
           polynomial is XORed in only then, without a branch. */
        for (int b = 0; b < 8; b++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

static int run_font(kestrum_cpu *cpu)
{
    /* The three calls use return addresses 4 bytes apart, starting from site. */
    const uint64_t site = DEMO_FN_main_nnMain + 0x380;
    int result = 0;
    static const uint32_t types[] = {0, 5};
    for (unsigned i = 0; i < 2; i++) {
        /* x0 carries the font type in and the answer out, so it is reloaded before each call. */
        cpu->x[0] = types[i];
        demo_call_slot(cpu, DEMO_PLT_main__ZN2nn2pl22GetSharedFontLoadStateENS0_14SharedFontTypeE, site);
        const uint64_t state = cpu->x[0];
        cpu->x[0] = types[i];
        demo_call_slot(cpu, DEMO_PLT_main__ZN2nn2pl20GetSharedFontAddressENS0_14SharedFontTypeE, site + 4);
        const uint64_t addr = cpu->x[0];
        cpu->x[0] = types[i];
        demo_call_slot(cpu, DEMO_PLT_main__ZN2nn2pl17GetSharedFontSizeENS0_14SharedFontTypeE, site + 8);
        const uint64_t size = cpu->x[0];
        /* A zero address or size for either type fails the scenario, but both types are still
           logged. With no address, the crc shows as 0. */
        if (!addr || !size) result = 1;
        demo_log("font: type %u: state %llu, %llu bytes, crc %08x\n", types[i], (unsigned long long)state,
                 (unsigned long long)size, addr ? crc32_of(addr, size) : 0u);
    }
    return result;
}

DEMO_SCENARIO("font", "the shared font's load state, address, size and bytes", run_font);
