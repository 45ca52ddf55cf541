/* The NSO container and the conversion of ELF shared objects into images. */
#include <cstring>

#include "tools/nsotool/nsotool.h"

namespace {

// Writes v in host byte order with no bounds check; each call below lands inside the 0x100-byte
// header, whose highest field written ends at 0x68.
void put32(std::vector<uint8_t> &b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }

// Reads a T at byte at, failing instead of reading past the end; at is compared first so that
// b.size() - at cannot wrap. With 64 bytes, a uint64_t at 60 fails since 4 < 8.
template <typename T> bool get(const std::vector<uint8_t> &b, uint64_t at, T *v)
{
    if (at > b.size() || b.size() - at < sizeof(T)) return false;
    std::memcpy(v, &b[at], sizeof(T));
    return true;
}

}  // namespace

// Lays the three segments one after another behind a zeroed 0x100-byte header. For segment i the
// header gets its file offset, image offset and size at 0x10 + 16i, and its stored size at 0x60 +
// 4i; bit i of the flags at 0x0C marks it compressed. An empty segment is stored raw even when its
// mask bit is set. Example: an uncompressed 0x3000-byte text lands at file offset 0x100, so the
// read-only segment starts at 0x3100.
std::vector<uint8_t> nsotool_nso_build(const nsotool_image &img, unsigned compress_mask, nsotool_compressor compress)
{
    std::vector<uint8_t> file(0x100, 0);
    std::memcpy(&file[0], "NSO0", 4);
    uint32_t flags = 0;
    for (int i = 0; i < 3; i++) {
        const uint8_t *seg = img.mem.data() + img.seg_off[i];
        const uint32_t size = img.seg_size[i];
        const uint32_t file_off = (uint32_t)file.size();
        uint32_t stored = size;
        // Bit i of compress_mask is segment i, matching NSOTOOL_SEG_TEXT, _RODATA and _DATA.
        if ((compress_mask >> i) & 1 && size > 0) {
            std::vector<uint8_t> packed = compress(seg, size);
            stored = (uint32_t)packed.size();
            file.insert(file.end(), packed.begin(), packed.end());
            flags |= 1u << i;
        } else {
            file.insert(file.end(), seg, seg + size);
        }
        put32(file, 0x10 + 16 * i, file_off);
        put32(file, 0x14 + 16 * i, img.seg_off[i]);
        put32(file, 0x18 + 16 * i, size);
        put32(file, 0x60 + 4 * i, stored);
    }
    put32(file, 0x0C, flags);
    put32(file, 0x3C, img.bss_size);
    return file;
}

bool nsotool_elf_to_image(const std::vector<uint8_t> &elf, nsotool_image *out, std::string *err)
{
    auto fail = [&](const char *why) {
        *err = why;
        return false;
    };
    uint16_t type = 0, machine = 0, phentsize = 0, phnum = 0;
    uint64_t phoff = 0;
    // 64 bytes is the whole ELF64 file header, so the reads of fields at 16 to 57 below cannot
    // fail and their results go unchecked.
    if (elf.size() < 64 || std::memcmp(elf.data(), "\x7f" "ELF", 4) != 0) return fail("not an ELF file");
    if (elf[4] != 2 || elf[5] != 1) return fail("not a 64-bit little-endian ELF file");
    get(elf, 16, &type);
    get(elf, 18, &machine);
    get(elf, 32, &phoff);
    get(elf, 54, &phentsize);
    get(elf, 56, &phnum);
    // 3 is ET_DYN and 183 is EM_AARCH64; the 56 checked next is the ELF64 program header size, the
    // stride the loop relies on.
    if (type != 3 || machine != 183) return fail("not an AArch64 shared object");
    if (phentsize != 56) return fail("unexpected program header size");

    struct load {
        uint64_t offset, vaddr, filesz, memsz;
        bool found;
    } segs[3] = {};
    for (uint16_t i = 0; i < phnum; i++) {
        const uint64_t ph = phoff + 56ull * i;
        uint32_t p_type, p_flags;
        load l{};
        if (!get(elf, ph, &p_type) || !get(elf, ph + 4, &p_flags) || !get(elf, ph + 8, &l.offset) ||
            !get(elf, ph + 16, &l.vaddr) || !get(elf, ph + 32, &l.filesz) || !get(elf, ph + 40, &l.memsz))
            return fail("program headers run past the end of the file");
        if (p_type != 1) continue; /* PT_LOAD */
        // An executable segment goes to text even if it is also writable; otherwise a writable one
        // goes to data and any other to read-only.
        const int slot = (p_flags & 1) ? 0 : (p_flags & 2) ? 2 : 1;
        if (segs[slot].found) return fail("more than one loadable segment of the same kind");
        // Written as a subtraction after the offset check so that offset plus filesz cannot
        // overflow.
        if (l.filesz > l.memsz || l.offset > elf.size() || elf.size() - l.offset < l.filesz)
            return fail("a loadable segment lies outside the file");
        l.found = true;
        segs[slot] = l;
    }
    if (!segs[0].found || !segs[2].found) return fail("needs an executable and a writable loadable segment");
    if (segs[0].vaddr != 0) return fail("the executable segment must start at address 0");
    // A missing read-only segment becomes an empty one at the data address, which passes the order
    // and page checks.
    if (!segs[1].found) segs[1] = {0, segs[2].vaddr, 0, 0, true};
    uint64_t end = 0;
    for (int i = 0; i < 3; i++) {
        if (segs[i].vaddr % 0x1000 != 0) return fail("loadable segments must start on 4 KiB pages");
        if (segs[i].vaddr < end) return fail("segments must come in the order text, read-only, data");
        if (i < 2 && segs[i].memsz != segs[i].filesz)
            return fail("only the writable segment may have memory beyond its file contents");
        // The data segment ends at its file size because the bss is not kept in mem. Example: text
        // 0-0x2000, read-only 0x2000-0x3000, data at 0x3000 with filesz 0x800 and memsz 0x1000
        // give end 0x3800 and bss 0x800.
        end = segs[i].vaddr + (i < 2 ? segs[i].memsz : segs[i].filesz);
        if (end > 0xFFFFFFFFull) return fail("the image is larger than 4 GiB");
    }
    if (segs[2].memsz - segs[2].filesz > 0xFFFFFFFFull) return fail("the bss is larger than 4 GiB");
    if (segs[0].memsz < 8) return fail("the text segment is too small for the MOD0 offset");

    // Zero-filled, so the gaps between segments read as zeros.
    out->mem.assign(end, 0);
    for (int i = 0; i < 3; i++) {
        std::memcpy(out->mem.data() + segs[i].vaddr, elf.data() + segs[i].offset, segs[i].filesz);
        out->seg_off[i] = (uint32_t)segs[i].vaddr;
        out->seg_size[i] = (uint32_t)segs[i].filesz;
    }
    out->bss_size = (uint32_t)(segs[2].memsz - segs[2].filesz);
    uint32_t mod0;
    std::memcpy(&mod0, out->mem.data() + 4, 4);
    // The offset must leave 8 bytes inside the image before the magic is compared; out is already
    // filled when this fails.
    if ((uint64_t)mod0 + 8 > end || std::memcmp(out->mem.data() + mod0, "MOD0", 4) != 0)
        return fail("no MOD0 header at the offset in text byte 4");
    return true;
}
