/* The program description (main.npdm) and writing a whole game folder. */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/nsotool/nsotool.h"

namespace {

// Creates path and each parent, one '/'-separated prefix at a time: for "out/exefs" it tries
// "out", then "out/exefs". EEXIST is ignored at each step, so the final stat checks that the path
// is really a directory and not, say, a file of that name. Starting at 1 skips the empty prefix of
// an absolute path.
bool make_dirs(const std::string &path)
{
    for (size_t i = 1; i <= path.size(); i++) {
        if (i != path.size() && path[i] != '/') continue;
        std::string part = path.substr(0, i);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

/* A RomFS path stays inside romfs/: relative, without empty, "." or ".." parts. */
bool safe_relative(const std::string &p)
{
    // A leading slash would make the path absolute.
    if (p.empty() || p[0] == '/') return false;
    size_t start = 0;
    // The test uses <= so the last part is checked too; "a/" and "a//b" fail on their empty part.
    while (start <= p.size()) {
        size_t slash = p.find('/', start);
        if (slash == std::string::npos) slash = p.size();
        std::string part = p.substr(start, slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = slash + 1;
    }
    return true;
}

}  // namespace

// Reads the whole file in 64 KiB chunks. out is cleared only once the file opens, and false means
// the open or a read failed.
bool nsotool_read_file(const std::string &path, std::vector<uint8_t> *out)
{
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    out->clear();
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->insert(out->end(), buf, buf + n);
    bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

/* Written beside the target and renamed over it, so that an interrupted
 * build never leaves half a file behind. */
bool nsotool_write_file(const std::string &path, const std::vector<uint8_t> &data)
{
    std::string tmp = path + ".tmp";
    FILE *f = std::fopen(tmp.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    // fclose is checked as well, since buffered data may only be written, and fail, on close.
    ok = std::fclose(f) == 0 && ok;
    if (ok && std::rename(tmp.c_str(), path.c_str()) == 0) return true;
    // On any failure the temporary file is removed and the target is left as it was.
    std::remove(tmp.c_str());
    return false;
}

std::vector<uint8_t> nsotool_npdm_build(const nsotool_npdm_desc &d)
{
    /* Only the META header: the runtime reads the main thread's priority
     * (0x0E) and stack size (0x1C); the access-control parts are left out. */
    std::vector<uint8_t> b(0x80, 0);
    std::memcpy(&b[0], "META", 4);
    b[0x0E] = d.priority;
    b[0x0F] = d.core;
    // The stack size is copied in host byte order.
    std::memcpy(&b[0x1C], &d.stack, 4);
    // At most 15 bytes are copied, so byte 0x2F stays zero and ends the name.
    std::memcpy(&b[0x20], d.name.data(), d.name.size() < 16 ? d.name.size() : 15);
    return b;
}

// Builds each module image and writes it as exefs/<module name>, then writes exefs/main.npdm, then
// each RomFS entry under romfs. The first failure stops with err set; files already written stay
// in place.
bool nsotool_write_game(const nsotool_game &game, const std::string &base_dir, const std::string &out_dir,
                        std::string *err)
{
    const std::string exefs = out_dir + "/exefs", romfs = out_dir + "/romfs";
    if (!make_dirs(exefs) || !make_dirs(romfs)) {
        *err = "cannot create " + exefs + " and " + romfs + ": " + std::strerror(errno);
        return false;
    }
    for (const auto &m : game.modules) {
        nsotool_image img;
        if (!nsotool_module_image(m, &img, nullptr, err)) {
            *err = "line " + std::to_string(m.line) + ": " + *err;
            return false;
        }
        if (!nsotool_write_file(exefs + "/" + m.name, nsotool_nso_build(img, m.compress))) {
            *err = "cannot write " + exefs + "/" + m.name + ": " + std::strerror(errno);
            return false;
        }
    }
    if (!nsotool_write_file(exefs + "/main.npdm", nsotool_npdm_build(game.npdm))) {
        *err = "cannot write " + exefs + "/main.npdm: " + std::strerror(errno);
        return false;
    }
    for (const auto &e : game.romfs) {
        if (!safe_relative(e.path)) {
            *err = "romfs path '" + e.path + "' leaves the romfs folder";
            return false;
        }
        std::vector<uint8_t> data(e.text.begin(), e.text.end());
        if (!e.source.empty()) {
            // Relative sources are read from base_dir; absolute ones are used as given.
            std::string src = e.source[0] == '/' ? e.source : base_dir + "/" + e.source;
            if (!nsotool_read_file(src, &data)) {
                *err = "cannot read " + src + ": " + std::strerror(errno);
                return false;
            }
        }
        std::string dst = romfs + "/" + e.path;
        // dst always contains a '/', so its folder is created first for nested paths such as
        // "data/a.txt".
        size_t slash = dst.rfind('/');
        if (!make_dirs(dst.substr(0, slash)) || !nsotool_write_file(dst, data)) {
            *err = "cannot write " + dst + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}
