/* nsotool command line. */
#include <cstdio>
#include <cstring>

#include "tools/nsotool/nsotool.h"

static const char k_usage[] =
    "usage: nsotool game <description> <out dir>\n"
    "       nsotool elf2nso <shared object> <out.nso> [--compress text,rodata,data]\n";

// Prints the message and gives exit status 1; usage errors give 2 instead.
static int fail(const std::string &why)
{
    std::fprintf(stderr, "nsotool: %s\n", why.c_str());
    return 1;
}

static int cmd_game(const char *desc_path, const char *out_dir)
{
    std::vector<uint8_t> text;
    if (!nsotool_read_file(desc_path, &text)) return fail(std::string("cannot read ") + desc_path);
    nsotool_game game;
    std::string err;
    if (!nsotool_parse_game(std::string(text.begin(), text.end()), &game, &err))
        return fail(std::string(desc_path) + ": " + err);
    // Romfs sources resolve against the description's folder: "games/demo.txt" gives "games", and
    // a bare "demo.txt" gives ".".
    std::string base = desc_path;
    size_t slash = base.rfind('/');
    base = slash == std::string::npos ? "." : base.substr(0, slash);
    if (!nsotool_write_game(game, base, out_dir, &err)) return fail(std::string(desc_path) + ": " + err);
    return 0;
}

static int cmd_elf2nso(int argc, char **argv)
{
    unsigned mask = 0;
    // The compress list is taken only as arguments four and five of exactly six; five arguments,
    // or six without --compress, print the usage.
    if (argc == 6 && std::strcmp(argv[4], "--compress") == 0) {
        std::string list = argv[5];
        size_t start = 0;
        // The <= also parses the item after a trailing comma, so "text," fails on an empty name;
        // "text,data" gives mask 5, and "none" adds nothing.
        while (start <= list.size()) {
            size_t comma = list.find(',', start);
            if (comma == std::string::npos) comma = list.size();
            std::string s = list.substr(start, comma - start);
            if (s == "text") mask |= NSOTOOL_SEG_TEXT;
            else if (s == "rodata") mask |= NSOTOOL_SEG_RODATA;
            else if (s == "data") mask |= NSOTOOL_SEG_DATA;
            else if (s != "none") return fail("unknown segment '" + s + "'");
            start = comma + 1;
        }
    } else if (argc != 4) {
        std::fputs(k_usage, stderr);
        return 2;
    }
    std::vector<uint8_t> elf;
    if (!nsotool_read_file(argv[2], &elf)) return fail(std::string("cannot read ") + argv[2]);
    nsotool_image img;
    std::string err;
    if (!nsotool_elf_to_image(elf, &img, &err)) return fail(std::string(argv[2]) + ": " + err);
    // Compresses with the default, nsotool_lz4_compress.
    if (!nsotool_write_file(argv[3], nsotool_nso_build(img, mask))) return fail(std::string("cannot write ") + argv[3]);
    return 0;
}

int main(int argc, char **argv)
{
    // game needs exactly four arguments; elf2nso checks its own count.
    if (argc == 4 && std::strcmp(argv[1], "game") == 0) return cmd_game(argv[2], argv[3]);
    if (argc >= 4 && std::strcmp(argv[1], "elf2nso") == 0) return cmd_elf2nso(argc, argv);
    std::fputs(k_usage, stderr);
    return 2;
}
