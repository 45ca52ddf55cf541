// Runs the game-code library loader once in a fresh process, as the runtime
// does, and reports the outcome on standard output:
//   gamelib_probe <dump dir or -> [--present] [--again-with <library>]
// prints "load 1" or "load 0 <message>", "tables <n1> <n2>" when loaded,
// "present 0|1" before and after with --present, and with --again-with a
// second "load ..." line after TOLVENAR_GAME_LIB was pointed at <library>.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/loader/gamelib.h"

static void report(const char *dump)
{
    char err[256] = "unchanged";
    const bool ok = gamelib_load(dump, err, sizeof err);
    std::printf("load %d%s%s\n", ok ? 1 : 0, ok ? "" : " ", ok ? "" : err);
    if (ok && err[0]) std::printf("message left: %s\n", err);
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: gamelib_probe <dump dir or -> [--present] [--again-with <library>]\n");
        return 2;
    }
    const char *dump = std::strcmp(argv[1], "-") == 0 ? nullptr : argv[1];
    bool present = false;
    const char *again = nullptr;
    for (int i = 2; i < argc; i++) {
        if (std::strcmp(argv[i], "--present") == 0) present = true;
        if (std::strcmp(argv[i], "--again-with") == 0 && i + 1 < argc) again = argv[++i];
    }
    if (present) std::printf("present %d\n", gamelib_present(dump) ? 1 : 0);
    report(dump);
    if (again) {
        setenv("TOLVENAR_GAME_LIB", again, 1);
        report(dump);
    }
    if (const GameLibTables *t = gamelib_tables())
        std::printf("tables %llu %llu\n", (unsigned long long)*t->count1, (unsigned long long)*t->count2);
    if (present) std::printf("present %d\n", gamelib_present(dump) ? 1 : 0);
    return 0;
}
