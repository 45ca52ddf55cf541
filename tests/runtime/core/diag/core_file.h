/*
 * Parses an x86-64 ELF core file that is read whole into a string. read keeps each PT_LOAD's
 * address and size, splits every PT_NOTE into name, type and payload in file order, and then
 * decodes the file names held in each NT_FILE note. threads and count only look at the notes that
 * read gathered, so read comes first. A core whose ok is false is not fully parsed.
 */
#pragma once
// Reads an ELF core file the way a debugger does: its notes in order and
// its memory segments. Debian 12's readelf cannot decode NT_FILE's names, so
// the tests read them here.
#include <elf.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <sys/procfs.h>
#include <vector>

#include "tests/support/test_util.h"

namespace core_file {

struct note {
    std::string name;
    uint32_t type;
    std::string desc;
};

struct segment {
    uint64_t vaddr, size;
};

struct core {
    bool ok = false;
    std::vector<note> notes;
    std::vector<segment> loads;
    std::vector<std::string> files;  // the names of NT_FILE
};

inline core read(const std::string &path)
{
    core c;
    const std::string data = tavo_test::read_file(path);
    if (data.size() < sizeof(Elf64_Ehdr)) return c;
    Elf64_Ehdr eh;
    memcpy(&eh, data.data(), sizeof eh);
    // Anything but an x86-64 core is refused with ok left false, as is a file shorter than an ELF
    // header.
    if (memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_type != ET_CORE || eh.e_machine != EM_X86_64) return c;
    for (int i = 0; i < eh.e_phnum; i++) {
        Elf64_Phdr ph;
        // A program header that would run past the data ends the read early, with ok false and
        // whatever was found so far kept.
        if (eh.e_phoff + (uint64_t)(i + 1) * sizeof ph > data.size()) return c;
        memcpy(&ph, data.data() + eh.e_phoff + (uint64_t)i * sizeof ph, sizeof ph);
        if (ph.p_type == PT_LOAD) c.loads.push_back({ph.p_vaddr, ph.p_memsz});
        if (ph.p_type != PT_NOTE) continue;
        for (uint64_t at = ph.p_offset; at + sizeof(Elf64_Nhdr) <= ph.p_offset + ph.p_filesz;) {
            Elf64_Nhdr nh;
            memcpy(&nh, data.data() + at, sizeof nh);
            at += sizeof nh;
            note n;
            // n_namesz counts the trailing NUL, which is dropped. Name and payload are each padded
            // to four bytes, so a namesz of 5 moves on by 8.
            n.name.assign(data.data() + at, nh.n_namesz ? nh.n_namesz - 1 : 0);
            at += (nh.n_namesz + 3) & ~3u;
            n.type = nh.n_type;
            n.desc.assign(data.data() + at, nh.n_descsz);
            at += (nh.n_descsz + 3) & ~3u;
            c.notes.push_back(n);
        }
    }
    for (const note &n : c.notes) {
        if (n.type != NT_FILE || n.desc.size() < 16) continue;
        uint64_t count;
        memcpy(&count, n.desc.data(), 8);
        // The payload starts with two 8-byte words, then three 8-byte words per entry, then the
        // NUL-terminated names: with 2 entries the names begin at 16 + 2*24 = 64.
        size_t at = 16 + count * 24;
        while (at < n.desc.size()) {
            const std::string name(n.desc.c_str() + at);
            c.files.push_back(name);
            at += name.size() + 1;
        }
    }
    c.ok = true;
    return c;
}

inline std::vector<elf_prstatus> threads(const core &c)
{
    std::vector<elf_prstatus> out;
    for (const note &n : c.notes) {
        // Only NT_PRSTATUS notes of exactly the struct's size are taken, in note order, so out[0]
        // is the first thread the core lists.
        if (n.type != NT_PRSTATUS || n.desc.size() != sizeof(elf_prstatus)) continue;
        elf_prstatus st;
        memcpy(&st, n.desc.data(), sizeof st);
        out.push_back(st);
    }
    return out;
}

inline int count(const core &c, uint32_t type)
{
    int n = 0;
    for (const note &x : c.notes) n += x.type == type;
    return n;
}

}  // namespace core_file
