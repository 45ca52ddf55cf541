// A game's RomFS folder with mods over it, as a user's folders may be:
// files, folders and links (also links that loop, that point at folders
// taken already or between mods) in any letter case, and the settings
// file's mod switches. The virtual RomFS built over them is a RomFS image
// that indexes cleanly, and every file the index names reads whole.
// Input: lines "f <path> <content>", "d <path>", "l <path> <target>",
// "i <settings line>"; paths lie under "romfs/" or "mods/" and links point
// inside the working folder (a link out of it would walk the host's disk).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/core/settings.h"
#include "runtime/services/romfs_index.h"
#include "runtime/services/rvfs.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

constexpr size_t k_most_lines = 200;
constexpr uint64_t k_most_image = 64ull << 20;

[[noreturn]] void fail(const char *what, const std::string &detail)
{
    std::fprintf(stderr, "fuzz: mods: %s (%s)\n", what, detail.c_str());
    std::abort();
}

// Walks a relative path from the components in *at (the working folder's
// own: none); false when it is absolute or climbs out of the working folder.
bool walk(const std::string &path, std::vector<std::string> *at)
{
    if (path.empty() || path[0] == '/') return false;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t end = path.find('/', pos);
        if (end == std::string::npos) end = path.size();
        const std::string c = path.substr(pos, end - pos);
        if (c == "..") {
            if (at->empty()) return false;
            at->pop_back();
        } else if (!c.empty() && c != ".") {
            at->push_back(c);
        }
        pos = end + 1;
    }
    return true;
}

// The path's components, or false for one that leaves the working folder
// or lies elsewhere than under romfs/ or mods/.
bool components(const std::string &path, std::vector<std::string> *out)
{
    return walk(path, out) && !out->empty() && (out->front() == "romfs" || out->front() == "mods");
}

// A link's target stays inside the working folder, seen from the link's folder.
bool target_inside(const std::vector<std::string> &link, const std::string &target)
{
    std::vector<std::string> at(link.begin(), link.end() - 1);
    return walk(target, &at);
}

// Makes the folders above the path; false when one of them is a link or
// no folder (what is made through a link would land where the link leads,
// which the lexical check above cannot see).
bool make_parents(const std::vector<std::string> &c)
{
    std::string p;
    for (size_t i = 0; i + 1 < c.size(); i++) {
        p += (i ? "/" : "") + c[i];
        mkdir(p.c_str(), 0755);
        struct stat st;
        if (lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    }
    return true;
}

std::string joined(const std::vector<std::string> &c)
{
    std::string p;
    for (size_t i = 0; i < c.size(); i++) p += (i ? "/" : "") + c[i];
    return p;
}

void build_tree(const uint8_t *data, size_t size, std::string *ini)
{
    const std::string all((const char *)data, size);
    size_t at = 0;
    for (size_t n = 0; at < all.size() && n < k_most_lines; n++) {
        size_t end = all.find('\n', at);
        if (end == std::string::npos) end = all.size();
        const std::string line = all.substr(at, end - at);
        at = end + 1;
        if (line.size() < 3 || line[1] != ' ') continue;
        if (line[0] == 'i') {
            *ini += line.substr(2) + "\n";
            continue;
        }
        const size_t gap = line.find(' ', 2);
        const std::string path = line.substr(2, gap == std::string::npos ? std::string::npos : gap - 2);
        const std::string rest = gap == std::string::npos ? "" : line.substr(gap + 1);
        std::vector<std::string> c;
        if (path.find('\0') != std::string::npos || rest.find('\0') != std::string::npos || !components(path, &c))
            continue;
        if (!make_parents(c)) continue;
        const std::string p = joined(c);
        if (line[0] == 'f') {
            fuzz_target::write_file(p, rest);
        } else if (line[0] == 'd') {
            mkdir(p.c_str(), 0755);
        } else if (line[0] == 'l' && target_inside(c, rest)) {
            (void)!symlink(rest.c_str(), p.c_str());
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const std::string &dir = fuzz_target::scratch_path();
    setenv("TAVO_INI", (dir + "/tavo.ini").c_str(), 1);
    setenv("TAVO_MODS_DIR", (dir + "/mods").c_str(), 1);
    for (const char *v : {"TAVO_NO_MODS", "TOLVENAR_HIDDEN", "TAVO_DETERMINISTIC", "TAVO_INPUT_REPLAY", "TAVO_LIBNX",
                          "TAVO_TRACE_FILE"})
        unsetenv(v);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const fuzz_target::in_scratch here;
    const std::string &dir = here.path;
    std::string ini;
    build_tree(data, size, &ini);
    fuzz_target::write_file("tavo.ini", ini);
    settings_reset_defaults();
    settings_load();
    char err[256] = "";
    if (!rvfs_init((dir + "/romfs").c_str(), err, sizeof err)) return 0;
    const uint64_t image_size = rvfs_size();
    if (image_size > k_most_image) return 0;
    std::string image(image_size, '\0');
    if ((uint64_t)rvfs_read(&image[0], image_size, 0) != image_size) fail("the image does not read whole", err);
    fuzz_target::write_file("image.bin", image);
    const int fd = open("image.bin", O_RDONLY);
    romfs_index index{};
    if (!romfs_index_build(&index, fd, image_size)) fail("the image is no RomFS", std::to_string(image_size));
    for (uint64_t i = 0; i < index.count; i++) {
        const romfs_index_row &row = index.rows[i];
        if (row.size && !rvfs_file_at(row.offset)) fail("a file of the index has no host file", row.path);
        std::string bytes(row.size, '\0');
        if ((uint64_t)rvfs_read(&bytes[0], row.size, row.offset) != row.size) fail("a file does not read whole", row.path);
    }
    romfs_index_free(&index);
    close(fd);
    return 0;
}
