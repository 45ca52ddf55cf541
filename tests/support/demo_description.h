#pragma once
// Counts read from the demo game's description (demo/demo_game.txt), so
// that tests of the loader and the game library follow the description as
// scenarios add functions, instead of hard-coding its totals.
#include <sstream>
#include <string>

#include "tests/support/test_util.h"

namespace tavo_test {

struct demo_module_counts {
    int functions = 0;        // every "function" line
    int global_functions = 0; // those without "local"
    int global_objects = 0;   // "object" lines without "local"
    int imports = 0;          // "import" lines
    // The module's dynamic symbols: the null one, the imports and the
    // global definitions.
    int dynamic_symbols() const { return 1 + imports + global_functions + global_objects; }
};

inline demo_module_counts demo_module(const std::string &name)
{
    demo_module_counts c;
    std::istringstream in(read_file(source_dir() + "/demo/demo_game.txt"));
    std::string line, module;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string first;
        words >> first;
        if (first == "module") words >> module;
        if (module != name) continue;
        const bool local = (" " + line + " ").find(" local ") != std::string::npos;
        if (first == "function") {
            c.functions++;
            c.global_functions += !local;
        } else if (first == "object") {
            c.global_objects += !local;
        } else if (first == "import") {
            c.imports++;
        }
    }
    return c;
}

}  // namespace tavo_test
