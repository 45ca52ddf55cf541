// Writes demo_symbols.h: the guest addresses of the demo game's functions,
// objects and import slots, computed by nsotool from the same description
// the demo's NSO files are made from, so that the demo game-code library's
// tables stand behind the modules' real addresses.
//
//   demo_gamelib_symbols <demo_game.txt> <out.h>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/nsotool/nsotool.h"

namespace {

struct module_place {
    const char *name;
    uint64_t base;
    int table;
};

// Where the runtime's loader puts each module, and the game table that
// holds its functions.
const module_place k_places[] = {
    {"main", 0x7000000000ull, 1},
    {"sdk", 0x7004000000ull, 2},
};

bool c_identifier(const std::string &s)
{
    if (s.empty() || std::isdigit((unsigned char)s[0])) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return std::isalnum((unsigned char)c) || c == '_'; });
}

std::string hex(uint64_t v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%llxull", (unsigned long long)v);
    return buf;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: demo_gamelib_symbols <description> <out.h>\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (!in) {
        std::fprintf(stderr, "demo_gamelib_symbols: cannot read %s\n", argv[1]);
        return 1;
    }
    nsotool_game game;
    std::string err;
    if (!nsotool_parse_game(text.str(), &game, &err)) {
        std::fprintf(stderr, "demo_gamelib_symbols: %s: %s\n", argv[1], err.c_str());
        return 1;
    }

    std::ostringstream out;
    out << "/* Generated from demo_game.txt by demo_gamelib_symbols: do not edit. */\n"
           "#ifndef DEMO_SYMBOLS_H\n#define DEMO_SYMBOLS_H\n\n";
    for (const nsotool_module_desc &m : game.modules) {
        const module_place *place = nullptr;
        for (const module_place &p : k_places)
            if (m.name == p.name) place = &p;
        if (!place) {
            std::fprintf(stderr, "demo_gamelib_symbols: module %s has no place in the guest window\n", m.name.c_str());
            return 1;
        }
        nsotool_image image;
        nsotool_layout layout;
        if (!nsotool_module_image(m, &image, &layout, &err)) {
            std::fprintf(stderr, "demo_gamelib_symbols: %s\n", err.c_str());
            return 1;
        }
        const std::string &mod = m.name;
        out << "/* Module " << mod << " (game table " << place->table << ") */\n";
        out << "#define DEMO_BASE_" << mod << " " << hex(place->base) << "\n";
        std::vector<std::pair<uint64_t, std::string>> functions;
        for (const nsotool_symbol &s : m.symbols) {
            if (!c_identifier(s.name)) {
                std::fprintf(stderr, "demo_gamelib_symbols: %s is no C identifier\n", s.name.c_str());
                return 1;
            }
            if (s.kind == nsotool_symbol::FUNCTION) {
                const uint64_t a = place->base + layout.address[s.name];
                functions.push_back({a, s.name});
                out << "#define DEMO_FN_" << mod << "_" << s.name << " " << hex(a) << "\n";
            } else if (s.kind == nsotool_symbol::OBJECT) {
                out << "#define DEMO_OBJ_" << mod << "_" << s.name << " " << hex(place->base + layout.address[s.name])
                    << "\n";
            } else {
                if (s.call)
                    out << "#define DEMO_PLT_" << mod << "_" << s.name << " "
                        << hex(place->base + layout.gotplt + 8ull * (3 + layout.gotplt_slot[s.name])) << "\n";
                if (s.data)
                    out << "#define DEMO_GOT_" << mod << "_" << s.name << " "
                        << hex(place->base + layout.got + 8ull * layout.got_slot[s.name]) << "\n";
            }
        }
        // The table lists functions in ascending address order.
        std::sort(functions.begin(), functions.end());
        out << "#define DEMO_FUNCTIONS_" << mod << "(X)";
        for (const auto &f : functions) out << " \\\n    X(" << mod << ", " << f.second << ")";
        out << "\n#define DEMO_TABLE" << place->table << "(X) DEMO_FUNCTIONS_" << mod << "(X)\n\n";
    }
    out << "#endif\n";

    // Rewritten only when it changes, so the library is not rebuilt for nothing.
    const std::string data = out.str();
    std::ifstream old(argv[2], std::ios::binary);
    std::stringstream old_text;
    old_text << old.rdbuf();
    if (old && old_text.str() == data) return 0;
    std::ofstream f(argv[2], std::ios::binary | std::ios::trunc);
    f << data;
    f.close();
    if (!f) {
        std::fprintf(stderr, "demo_gamelib_symbols: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
