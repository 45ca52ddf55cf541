#pragma once
/* nsotool: writes the console's executable files (NSO modules and the
 * main.npdm program description) and the RomFS folder of a game from one
 * text description, and converts AArch64 ELF shared objects into NSOs.
 * The demo game and the loader's test fixtures are made with it. */
#include <stdint.h>

#include <map>
#include <string>
#include <vector>

/* A module image as the loader places it: three segments at their offsets
 * in one zero-filled buffer, then the bss. */
struct nsotool_image {
    std::vector<uint8_t> mem;   /* offset 0 up to the end of the data segment */
    uint32_t seg_off[3] = {};   /* text, read-only, data */
    uint32_t seg_size[3] = {};
    uint32_t bss_size = 0;
};

enum {
    NSOTOOL_SEG_TEXT = 1,
    NSOTOOL_SEG_RODATA = 2,
    NSOTOOL_SEG_DATA = 4,
};

/* An LZ4 block compressor; the result must decode to the input. */
typedef std::vector<uint8_t> (*nsotool_compressor)(const uint8_t *src, size_t size);

/* Our own LZ4 block compressor (greedy, one hash probe per position). */
std::vector<uint8_t> nsotool_lz4_compress(const uint8_t *src, size_t size);

/* The NSO file of an image: the 0x100-byte header, then the segments in
 * order; the segments named in compress_mask are LZ4 blocks. */
std::vector<uint8_t> nsotool_nso_build(const nsotool_image &img, unsigned compress_mask,
                                       nsotool_compressor compress = nsotool_lz4_compress);

/* The loadable segments of an AArch64 ELF shared object as an image: the
 * executable segment is the text, the writable one the data (its memory
 * beyond the file is the bss), the other the read-only segment. The link
 * must place the text at address 0 with the MOD0 offset at byte 4. */
bool nsotool_elf_to_image(const std::vector<uint8_t> &elf, nsotool_image *out, std::string *err);

/* ---- the game description ---- */

struct nsotool_value {
    enum kind_t { U64, U32, TEXT, PTR } kind = U64;
    uint64_t number = 0;
    std::string text;     /* TEXT: the bytes; PTR: the symbol */
    int64_t addend = 0;   /* PTR */
};

struct nsotool_symbol {
    std::string name;
    enum kind_t { FUNCTION, OBJECT, IMPORT } kind = FUNCTION;
    int section = 0;      /* FUNCTION 0 text; OBJECT 1 rodata, 2 data, 3 bss */
    uint64_t size = 0;
    bool local = false;   /* not in the dynamic symbol table */
    bool weak = false;    /* IMPORT */
    bool call = false;    /* IMPORT through a JUMP_SLOT */
    bool data = false;    /* IMPORT through a GLOB_DAT */
    std::vector<nsotool_value> values; /* OBJECT contents from its start */
    bool fixed = false;   /* placed at `offset` from the module's start */
    uint64_t offset = 0;
};

struct nsotool_module_desc {
    std::string name;                 /* also the file name in exefs/ */
    unsigned compress = 0;            /* NSOTOOL_SEG_* */
    std::vector<nsotool_symbol> symbols;
    std::string init, fini;           /* DT_INIT / DT_FINI functions */
    std::vector<std::string> init_array, fini_array;
    int line = 0;
};

struct nsotool_npdm_desc {
    std::string name = "Application";
    uint8_t priority = 44;
    uint8_t core = 0;
    uint32_t stack = 0x100000;
};

struct nsotool_romfs_entry {
    std::string path;      /* inside romfs/ */
    std::string source;    /* file to copy, relative to the description, or "" */
    std::string text;      /* contents when there is no source */
};

struct nsotool_game {
    nsotool_npdm_desc npdm;
    std::vector<nsotool_module_desc> modules;
    std::vector<nsotool_romfs_entry> romfs;
};

/* Where the synthesised tables of a module lie (image offsets), for tests
 * that look at or damage them. */
struct nsotool_layout {
    uint32_t mod0 = 0, dynamic = 0, dynsym = 0, dynstr = 0, hash = 0;
    uint32_t rela = 0, rela_size = 0, jmprel = 0, jmprel_size = 0;
    uint32_t got = 0, gotplt = 0, init_array = 0, fini_array = 0;
    uint32_t nsyms = 0;
    std::map<std::string, uint32_t> dynsym_index;  /* dynamic symbols */
    std::map<std::string, uint64_t> address;       /* defined symbols (image offsets) */
    std::map<std::string, uint32_t> got_slot;      /* GLOB_DAT slot of a data import */
    std::map<std::string, uint32_t> gotplt_slot;   /* JUMP_SLOT slot of a call import */
};

/* Parses a game description; err gets "line N: reason" on failure. */
bool nsotool_parse_game(const std::string &text, nsotool_game *out, std::string *err);

/* Builds the image of one described module: code, data, the MOD0 header and
 * the dynamic section with its symbol, string, hash and relocation tables. */
bool nsotool_module_image(const nsotool_module_desc &desc, nsotool_image *out, nsotool_layout *layout,
                          std::string *err);

/* The main.npdm file: the 0x80-byte "META" header. */
std::vector<uint8_t> nsotool_npdm_build(const nsotool_npdm_desc &desc);

/* Writes exefs/<module> for each module, exefs/main.npdm and romfs/ under
 * out_dir; romfs sources are relative to base_dir. */
bool nsotool_write_game(const nsotool_game &game, const std::string &base_dir, const std::string &out_dir,
                        std::string *err);

/* Small file helpers shared by the tool and its tests. */
bool nsotool_read_file(const std::string &path, std::vector<uint8_t> *out);
bool nsotool_write_file(const std::string &path, const std::vector<uint8_t> &data);
