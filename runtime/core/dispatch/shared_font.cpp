#include "runtime/core/dispatch/shared_font.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <strings.h>
#include <vector>

#include "runtime/core/dispatch/dispatch.h"
#include "runtime/core/dispatch/hle.h"

namespace {

// An addr of 0 marks the slot as empty; size is the font's byte count, not the size of the
// allocation.
struct font_slot {
    uint64_t addr;
    uint64_t size;
};

// g_lock serialises the lazy search in slot_for, and g_searched keeps it to a single run until
// shared_font_reset.
std::mutex g_lock;
font_slot g_slots[2];
bool g_searched;

// Larger files are no fonts of ours and would only exhaust the HLE heap.
constexpr size_t k_max_font_file = 64u << 20;

// These are tried in order and the first that loads wins; relative paths resolve against the
// working directory.
const char *const k_standard_candidates[] = {
    "fonts/nintendo_udsg-r_std_003.bfttf",
    "fonts/nintendo_udsg-r_std_003.ttf",
    "fonts/nintendo_udsgr_std_003.ttf",
    "fonts/nintendo_udsgr_std_003.bfttf",
    "/System/Library/Fonts/\xE3\x83\x92\xE3\x83\xA9\xE3\x82\xAE\xE3\x83\x8E\xE8\xA7\x92\xE3\x82\xB4\xE3\x82\xB7\xE3"
    "\x83\x83\xE3\x82\xAF W4.ttc",
    "C:/Windows/Fonts/YuGothR.ttc",
    "C:/Windows/Fonts/YuGothM.ttc",
    "/System/Library/Fonts/Supplemental/Arial.ttf",
    "C:/Windows/Fonts/arial.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/TTF/DejaVuSans.ttf",
    "/usr/share/fonts/dejavu-sans-fonts/DejaVuSans.ttf",
};

const char *const k_extension_candidates[] = {
    "fonts/nintendo_ext_003.bfttf",
    "fonts/nintendo_ext_003.ttf",
};

// These read bytes independently of host order: .bfttf words are little-endian, while sfnt tables
// are big-endian.
uint32_t le32(const uint8_t *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }
uint32_t be32(const uint8_t *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3]; }
uint16_t be16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }
void put_be32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

// Fails on an open, seek or read error and for any file over k_max_font_file.
bool read_whole(const char *path, std::vector<uint8_t> *out)
{
    FILE *f = std::fopen(path, "rbe");
    if (!f) return false;
    bool ok = std::fseek(f, 0, SEEK_END) == 0;
    long size = ok ? std::ftell(f) : -1;
    ok = ok && size >= 0 && (size_t)size <= k_max_font_file && std::fseek(f, 0, SEEK_SET) == 0;
    if (ok) {
        out->resize((size_t)size);
        ok = std::fread(out->data(), 1, out->size(), f) == out->size();
    }
    std::fclose(f);
    return ok;
}

/* An sfnt font begins with its version tag: TrueType 00 01 00 00, "OTTO"
 * for CFF outlines, or Apple's "true"; the offset table is 12 bytes. */
bool looks_like_font(const uint8_t *p, size_t size)
{
    if (size < 12) return false;
    return std::memcmp(p, "\0\1\0\0", 4) == 0 || std::memcmp(p, "OTTO", 4) == 0 || std::memcmp(p, "true", 4) == 0;
}

bool ends_with_bfttf(const char *path)
{
    size_t n = std::strlen(path);
    return n >= 6 && strcasecmp(path + n - 6, ".bfttf") == 0;
}

// The caller holds g_lock. The standard search is skipped when the slot is already filled, and a
// missing extension font is not an error.
void search_locked()
{
    if (!g_slots[SHARED_FONT_STANDARD].addr) {
        bool found = false;
        const char *env = std::getenv("TOLVENAR_FONT");
        if (env && *env) found = shared_font_load_file(env, SHARED_FONT_STANDARD);
        for (const char *path : k_standard_candidates) {
            if (found) break;
            found = shared_font_load_file(path, SHARED_FONT_STANDARD);
        }
        if (!found) {
            rt_fatal("FATAL: no usable system font substitute\n");
        }
    }
    for (const char *path : k_extension_candidates)
        if (shared_font_load_file(path, SHARED_FONT_EXT)) break;
    g_searched = true;
}

const font_slot &slot_for(uint32_t type)
{
    std::lock_guard<std::mutex> guard(g_lock);
    if (!g_searched) search_locked();
    // Without an extension font, that type is given the standard font; every other type gets the
    // standard font.
    if (type == SHARED_FONT_TYPE_EXTENSION && g_slots[SHARED_FONT_EXT].addr) return g_slots[SHARED_FONT_EXT];
    return g_slots[SHARED_FONT_STANDARD];
}

}  // namespace

extern "C" {

// The key is tried as is and then byte-swapped, and it is accepted only when the payload length is
// non-zero, fits after the 8-byte header and the first word decodes to a font tag. The payload is
// copied from file+8 and XORed word by word, so out needs size-8 bytes and a tail of 1 to 3 bytes
// stays undecoded. Returns 0 when neither key fits.
size_t shared_font_bfttf_decode(const uint8_t *file, size_t size, uint8_t *out)
{
    // The two header words at offsets 4 and 8 need 12 bytes.
    if (size <= 11) return 0;
    const uint32_t keys[2] = {SHARED_FONT_KEY, __builtin_bswap32(SHARED_FONT_KEY)};
    for (uint32_t key : keys) {
        uint32_t payload = le32(file + 4) ^ key;
        uint32_t first = le32(file + 8) ^ key;
        // TrueType 00 01 00 00 or "OTTO", as little-endian words.
        if (payload == 0 || payload > size - 8 || (first != 0x00000100u && first != 0x4F54544Fu)) continue;
        std::memcpy(out, file + 8, payload);
        for (size_t i = 0; i + 4 <= payload; i += 4) {
            uint32_t w = le32(out + i) ^ key;
            std::memcpy(out + i, &w, 4);   // little-endian host
        }
        return payload;
    }
    return 0;
}

// The result is the first face's offset table and records, followed by each table's data padded to
// 4 bytes, with every record's offset rewritten. For example, tables of 5 and 8 bytes give total =
// 12 + 32 + 8 + 8 = 60, placed at 44 and 52. The caller frees the buffer with free.
uint8_t *shared_font_collection_first(const uint8_t *file, size_t size, size_t *out_size)
{
    if (size < 16) return nullptr;
    // Byte 12 of the collection header holds the offset of the first face's offset table.
    uint64_t base = be32(file + 12);
    if (base + 12 > size) return nullptr;
    uint64_t count = be16(file + base + 4);
    // The whole record table must lie in the file, not only its header.
    uint64_t records = base + 12;
    if (records + count * 16 > size) return nullptr;
    uint64_t total = 12 + count * 16;
    for (uint64_t i = 0; i < count; i++) {
        const uint8_t *rec = file + records + i * 16;
        uint64_t off = be32(rec + 8), len = be32(rec + 12);
        if (off + len > size) return nullptr;
        total += (len + 3) & ~3ull;
    }
    // Record offsets are 32-bit, so anything larger could not be addressed.
    if (total > UINT32_MAX) return nullptr;
    auto *out = static_cast<uint8_t *>(std::calloc(1, (size_t)total));
    if (!out) return nullptr;
    std::memcpy(out, file + base, 12);
    uint64_t at = 12 + count * 16;
    for (uint64_t i = 0; i < count; i++) {
        const uint8_t *rec = file + records + i * 16;
        uint8_t *dst = out + 12 + i * 16;
        uint64_t off = be32(rec + 8), len = be32(rec + 12);
        // The tag and checksum are copied unchanged and the length follows at dst + 12; only the
        // offset is new.
        std::memcpy(dst, rec, 8);
        put_be32(dst + 8, (uint32_t)at);
        std::memcpy(dst + 12, rec + 12, 4);
        std::memcpy(out + at, file + off, (size_t)len);
        at += (len + 3) & ~3ull;
    }
    *out_size = (size_t)total;
    return out;
}

bool shared_font_load_file(const char *path, int slot)
{
    if (!path || slot < 0 || slot > 1) return false;
    std::vector<uint8_t> file;
    if (!read_whole(path, &file)) return false;
    std::vector<uint8_t> decoded;
    const uint8_t *font = file.data();
    size_t size = file.size();
    uint8_t *standalone = nullptr;
    if (ends_with_bfttf(path)) {
        // payload is at most size-8, so this buffer always holds the decoded font.
        if (size > 11) decoded.resize(size - 8);
        size = size > 11 ? shared_font_bfttf_decode(file.data(), file.size(), decoded.data()) : 0;
        if (!size) {
            std::fprintf(stderr, "[pl] %s: not a valid .bfttf\n", path);
            return false;
        }
        font = decoded.data();
    } else if (size >= 4 && std::memcmp(file.data(), "ttcf", 4) == 0) {
        standalone = shared_font_collection_first(file.data(), file.size(), &size);
        if (!standalone) {
            std::fprintf(stderr, "[pl] %s: bad font collection\n", path);
            return false;
        }
        font = standalone;
    }
    if (!looks_like_font(font, size)) {
        std::fprintf(stderr, "[pl] %s: not a font\n", path);
        std::free(standalone);
        return false;
    }
    // The guest reads the font at this address; the host buffers are released once it is copied.
    uint64_t addr = hle_alloc(size + 16);
    std::memcpy(reinterpret_cast<void *>(addr), font, size);
    std::free(standalone);
    // A later load into the same slot replaces the earlier font.
    g_slots[slot] = {addr, size};
    std::fprintf(stderr, "[pl] system font %s (%zu bytes)\n", path, size);
    return true;
}

uint64_t shared_font_address(uint32_t type) { return slot_for(type).addr; }

uint64_t shared_font_size(uint32_t type) { return slot_for(type).size; }

void shared_font_reset(void)
{
    g_slots[0] = {};
    g_slots[1] = {};
    g_searched = false;
}

}  // extern "C"

namespace {

// x0 to x30 sit at the start of the guest context.
inline uint64_t *regs(guest_cpu *cpu) { return reinterpret_cast<uint64_t *>(cpu); }

// Always answers 1, because the font is loaded lazily by the address and size queries.
void hle_load_state(guest_cpu *cpu) { regs(cpu)[0] = 1; }
// The font type comes in x0 and the result goes back in x0.
void hle_address(guest_cpu *cpu) { regs(cpu)[0] = shared_font_address((uint32_t)regs(cpu)[0]); }
void hle_size(guest_cpu *cpu) { regs(cpu)[0] = shared_font_size((uint32_t)regs(cpu)[0]); }

}  // namespace

TAVO_HLE_ROW("_ZN2nn2pl22GetSharedFontLoadStateENS0_14SharedFontTypeE", hle_load_state);
TAVO_HLE_ROW("_ZN2nn2pl20GetSharedFontAddressENS0_14SharedFontTypeE", hle_address);
TAVO_HLE_ROW("_ZN2nn2pl17GetSharedFontSizeENS0_14SharedFontTypeE", hle_size);
TAVO_RST_ROW(shared_font_reset);
