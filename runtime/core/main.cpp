#include <cstdio>

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: tavo_boot <dump dir with exefs/ and romfs/> [seconds]\n");
        return 2;
    }
    return 0;
}
