/* The precompile scan: the game's shader containers ("HCPS") in its RomFS
 * files and in the zlib chunks ("xbc1") inside them, read only as far as
 * finding each shader's code, its two code sizes and the names that tell
 * integer inputs and stencil samplers. Every offset and count comes from
 * the file, so each is checked against the bytes that exist (64-bit sums)
 * before it is followed; a container that lies stops being read, the rest
 * of the file goes on. */
#include <dirent.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "runtime/nvn/nvn_program.h"
#include "runtime/nvn/vulkan/pipelines/vk_precompile_internal.h"

namespace {

constexpr uint64_t G = 0x9e3779b97f4a7c15ull;
constexpr uint64_t NO_FRAGMENT_KEY = 21845;
constexpr size_t CONTAINER_HEAD = 48, SLCT_HEAD = 48, RECORD_MIN = 88, ENTRY_BYTES = 20;
constexpr size_t SAMPLER_BYTES = 12, ATTRIBUTE_BYTES = 8, TABLE_ENTRY_BYTES = 8;
constexpr uint32_t MAX_SAMPLERS = 32, MAX_ATTRIBUTES = 32, MAX_LOCATION = 31, MAX_UNIT = 31;
constexpr size_t NAME_POSITIONS = 4095, SAMPLER_NAME_MAX = 64;
constexpr uint32_t CONTROL_MAGIC = 0x98761234u;
constexpr size_t CONTROL_MIN = 1808, CONTROL_STEP = 1792, CONTROL_WINDOW = 1812;
constexpr size_t AT_CODE_SIZE = 1792, AT_CONST_SIZE = 1788, AT_LENGTH = 1796;
constexpr uint64_t CODE_MAX = 4194304, CODE_ALIGN = 256, STAGE_WORD = 48;
constexpr uint32_t CODE_SIZE_ZERO = 0x10000;
constexpr uint32_t TYPE_VERTEX = 1, TYPE_FRAGMENT = 5;
constexpr size_t CHUNK_HEAD = 48;
constexpr uint64_t CHUNK_MAX = 1ull << 30;

uint32_t u32(const uint8_t *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
uint16_t u16(const uint8_t *p)
{
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

/* [at, at + len) inside [0, size). */
bool fits(uint64_t at, uint64_t len, uint64_t size) { return at <= size && len <= size - at; }

/* A byte range being read: bounds checks relative to its start. */
struct span {
    const uint8_t *p;
    uint64_t n;
    bool has(uint64_t at, uint64_t len) const { return fits(at, len, n); }
    uint32_t at32(uint64_t at) const { return u32(p + at); }
};

/* Control-data positions and the names' bits for them. */
struct name_bits {
    std::vector<std::pair<uint32_t, uint32_t>> at;
    /* Whether names were remembered for the position; their bits or-ed
     * into *bits. */
    bool find(uint32_t pos, uint32_t *bits) const
    {
        bool found = false;
        for (const auto &e : at)
            if (e.first == pos) {
                *bits |= e.second;
                found = true;
            }
        return found;
    }
    void add(uint32_t pos, uint32_t bits)
    {
        if (at.size() < NAME_POSITIONS) at.emplace_back(pos, bits);
    }
};

/* The zero-terminated name at `off` of the record, read up to its end
 * (or `max` characters); false when the name starts outside it. */
bool name_in(span rec, uint64_t off, size_t max, std::string *out)
{
    if (off >= rec.n) return false;
    const uint8_t *s = rec.p + off;
    const size_t room = (size_t)std::min<uint64_t>(rec.n - off, max);
    size_t len = 0;
    while (len < room && s[len]) len++;
    out->assign(reinterpret_cast<const char *>(s), len);
    return true;
}

bool ends_with(const std::string &s, const char *tail)
{
    const size_t t = std::strlen(tail);
    return s.size() >= t && s.compare(s.size() - t, t, tail) == 0;
}

/* Vertex bits of a program record: locations of attributes whose names
 * start with "n" and a capital letter (the game's integer inputs). */
bool attribute_bits(span rec, uint32_t *bits)
{
    const uint32_t count = rec.at32(80), table = rec.at32(84);
    if (count > MAX_ATTRIBUTES || !rec.has(table, (uint64_t)count * ATTRIBUTE_BYTES)) return false;
    for (uint32_t i = 0; i < count; i++) {
        const uint64_t e = table + (uint64_t)i * ATTRIBUTE_BYTES;
        std::string name;
        if (!name_in(rec, rec.at32(e), 2, &name)) return false;
        const uint32_t location = rec.at32(e + 4);
        if (location > MAX_LOCATION) continue;
        if (name.size() == 2 && name[0] == 'n' && name[1] >= 'A' && name[1] <= 'Z') *bits |= 1u << location;
    }
    return true;
}

/* Fragment bits: units of samplers whose name ends in "Stencil" (not
 * "ExpStencil"). */
bool sampler_bits(span rec, uint32_t *bits)
{
    const uint32_t count = u16(rec.p + 56), table = rec.at32(60);
    if (count > MAX_SAMPLERS || !rec.has(table, (uint64_t)count * SAMPLER_BYTES)) return false;
    for (uint32_t i = 0; i < count; i++) {
        const uint64_t e = table + (uint64_t)i * SAMPLER_BYTES;
        const uint8_t unit = rec.p[e + 8], is_sampler = rec.p[e + 9];
        std::string name;
        if (!name_in(rec, rec.at32(e), SAMPLER_NAME_MAX, &name)) return false;
        if (!is_sampler || unit > MAX_UNIT || name.size() < 7) continue;
        if (ends_with(name, "Stencil") && !ends_with(name, "ExpStencil")) *bits |= 1u << unit;
    }
    return true;
}

/* One SLCT descriptor's program records; false at the first bounds failure. */
bool descriptor_names(span c, uint64_t at, name_bits *out)
{
    if (!c.has(at, SLCT_HEAD) || std::memcmp(c.p + at, "SLCT", 4) != 0) return false;
    const span d{c.p + at, c.n - at};
    const uint32_t subs = d.at32(16), table = d.at32(20);
    uint64_t running = d.at32(40);
    if (!d.has(table, (uint64_t)subs * TABLE_ENTRY_BYTES)) return false;
    for (uint32_t j = 0; j < subs; j++) {
        const uint64_t e = table + (uint64_t)j * TABLE_ENTRY_BYTES;
        const uint32_t off = d.at32(e), h = d.at32(e + 4);
        if (h < RECORD_MIN || !d.has(off, h)) return false;
        const span rec{d.p + off, h};
        const uint32_t t = rec.at32(24), o = rec.at32(28);
        if (o == 0 || !rec.has(t, (uint64_t)o * ENTRY_BYTES)) return false;
        const uint64_t last = t + (uint64_t)(o - 1) * ENTRY_BYTES;
        const uint32_t vsize = rec.at32(last + 12), fsize = rec.at32(last + 16);
        uint32_t vbits = 0, fbits = 0;
        if (!attribute_bits(rec, &vbits) || !sampler_bits(rec, &fbits)) return false;
        out->add((uint32_t)running, vbits);
        if (fsize) out->add((uint32_t)(running + vsize), fbits);
        running += (uint64_t)vsize + fsize;
    }
    return true;
}

/* The names pass of a container: its program table's descriptors, until
 * the first bounds failure. */
name_bits container_names(span c)
{
    name_bits out;
    const uint32_t table = c.at32(8), count = c.at32(12), base = c.at32(24);
    for (uint32_t i = 0; i < count; i++) {
        const uint64_t e = table + (uint64_t)i * TABLE_ENTRY_BYTES;
        if (!c.has(e, 4) || !descriptor_names(c, (uint64_t)base + c.at32(e), &out)) break;
    }
    return out;
}

/* Adds the shader when new, or its names' bits when known; its index. */
int32_t add_shader(pc_tables *t, span code, uint64_t hash, int stage, uint32_t size1, uint32_t size2, uint64_t copy,
                   bool named, uint32_t bits)
{
    std::lock_guard<std::mutex> lk(t->lock);
    auto it = t->shader_of.find(hash);
    int32_t index;
    if (it == t->shader_of.end()) {
        auto s = std::make_unique<pc_shader>();
        s->hash = hash;
        s->stage = stage;
        s->code_size = size1;
        s->const_size = size2;
        s->code.assign(code.p, code.p + copy);
        s->int_bits = 0;
        s->has_names = false;
        index = (int32_t)t->shaders.size();
        t->shaders.push_back(std::move(s));
        t->shader_of.emplace(hash, index);
    } else {
        index = it->second;
    }
    if (named) {
        t->shaders[index]->int_bits |= bits;
        t->shaders[index]->has_names = true;
    }
    return index;
}

void add_program(pc_tables *t, int32_t vs, int32_t fs)
{
    {
        std::lock_guard<std::mutex> lk(t->lock);
        const uint64_t key = pc_program_key(t->shaders[vs]->hash, fs >= 0 ? t->shaders[fs]->hash : 0, fs >= 0);
        if (!t->program_keys.insert(key).second) return;
        t->programs.push_back({vs, fs});
    }
    t->cv.notify_one();
}

/* The shader whose code starts at `at` of the code data, or -1: graphics
 * code of a vertex or fragment stage (*stage 0 or 1) whose hashed and
 * copied bytes lie in the code data. */
int32_t shader_at(pc_tables *t, span code, uint64_t at, uint32_t length, span control, uint64_t pos,
                  const name_bits &names, int *stage)
{
    if (length < STAGE_WORD + 4 || !code.has(at, length) || code.at32(at) != NVN_PROGRAM_CODE_MAGIC) return -1;
    const uint32_t type = code.at32(at + STAGE_WORD) >> 10 & 15;
    if (type != TYPE_VERTEX && type != TYPE_FRAGMENT) return -1;
    const uint32_t size1 = control.at32(pos + AT_CODE_SIZE), size2 = control.at32(pos + AT_CONST_SIZE);
    const uint64_t hashed = nvn_program_code_hash_bytes(size1, size2);
    const uint64_t copy = std::max<uint64_t>(size1 ? size1 : CODE_SIZE_ZERO, length);
    if (!code.has(at, hashed) || !code.has(at, copy)) return -1;
    uint32_t bits = 0;
    const bool named = names.find((uint32_t)pos, &bits);
    const uint64_t hash = nvn_program_code_hash(code.p + at, size1, size2);
    *stage = type == TYPE_VERTEX ? 0 : 1;
    return add_shader(t, {code.p + at, copy}, hash, *stage, size1, size2, copy, named, bits);
}

/* The control sections of a container, paired into programs in walk order. */
void container_shaders(pc_tables *t, span c, const name_bits &names)
{
    const uint32_t code_off = c.at32(32), code_size = c.at32(36), ctrl_off = c.at32(40), ctrl_size = c.at32(44);
    if (!c.has(code_off, code_size) || !c.has(ctrl_off, ctrl_size) || ctrl_size < CONTROL_MIN) return;
    const span code{c.p + code_off, code_size}, control{c.p + ctrl_off, ctrl_size};
    uint64_t code_at = 0;
    int32_t waiting = -1;
    for (uint64_t pos = 0; pos + CONTROL_WINDOW <= control.n;) {
        if (control.at32(pos) != CONTROL_MAGIC) {
            pos += 4;
            continue;
        }
        t->control_sections.fetch_add(1, std::memory_order_relaxed);
        const uint32_t length = control.at32(pos + AT_LENGTH);
        if (length == 0 || length > CODE_MAX) break;
        int stage = -1;
        const int32_t s = shader_at(t, code, code_at, length, control, pos, names, &stage);
        if (s >= 0 && stage == 0) {
            if (waiting >= 0) add_program(t, waiting, -1);
            waiting = s;
        } else if (s >= 0 && waiting >= 0) {
            add_program(t, waiting, s);
            waiting = -1;
        }
        code_at = (code_at + length + CODE_ALIGN - 1) / CODE_ALIGN * CODE_ALIGN;
        pos += CONTROL_STEP;
    }
    if (waiting >= 0) add_program(t, waiting, -1);
}

/* A chunk inflated into a buffer of its stated size (not filled first: a
 * lying size costs no pages it does not write); empty when the buffer
 * cannot be had or the stream does not inflate into it. */
struct inflated {
    std::unique_ptr<uint8_t[]> bytes;
    uLongf size = 0;
};

inflated inflate_chunk(const uint8_t *zdata, uint64_t zsize, uint64_t size)
{
    inflated out;
    out.bytes.reset(new (std::nothrow) uint8_t[size]);
    if (!out.bytes) return out;
    out.size = (uLongf)size;
    if (uncompress(out.bytes.get(), &out.size, zdata, (uLong)zsize) != Z_OK) out.size = 0;
    return out;
}

}  // namespace

uint64_t pc_program_key(uint64_t vs_hash, uint64_t fs_hash, bool has_fs)
{
    return (has_fs ? fs_hash : NO_FRAGMENT_KEY) ^ (vs_hash * G);
}

void pc_parse_area(pc_tables *t, const uint8_t *data, size_t n)
{
    for (uint64_t at = 0; at + CONTAINER_HEAD <= n; at += 4) {
        if (std::memcmp(data + at, "HCPS", 4) != 0) continue;
        // The shader accesses are read-only here and t->shaders is read
        // under the lock only by the pairing below.
        const span c{data + at, n - at};
        const name_bits names = container_names(c);
        container_shaders(t, c, names);
    }
}

void pc_scan_bytes(pc_tables *t, const uint8_t *data, size_t n, bool holding_big)
{
    pc_parse_area(t, data, n);
    for (uint64_t at = 0; at + CHUNK_HEAD <= n;) {
        if (std::memcmp(data + at, "xbc1", 4) != 0) {
            at += 4;
            continue;
        }
        const uint64_t size = u32(data + at + 8), zsize = u32(data + at + 12);
        if (size == 0 || size > CHUNK_MAX || !fits(at + CHUNK_HEAD, zsize, n)) {
            at += 4;
            continue;
        }
        {
            std::unique_lock<std::mutex> big(t->big, std::defer_lock);
            if (size > PC_BIG_BYTES && !holding_big) big.lock();
            const inflated inner = inflate_chunk(data + at + CHUNK_HEAD, zsize, size);
            if (inner.size) pc_parse_area(t, inner.bytes.get(), inner.size);
        }
        at = (at + CHUNK_HEAD + zsize + 3) & ~3ull;
    }
}

namespace {

bool hidden(const char *name) { return name[0] == '.'; }

bool shader_file(const std::string &name)
{
    static const char *const kinds[] = {".wishp", ".wimdo", ".wismt", ".wismda", ".wiefb"};
    for (const char *k : kinds)
        if (ends_with(name, k)) return true;
    return false;
}

/* Links are never followed: a link to a folder above would make the walk
 * endless. */
void walk(const std::string &dir, std::vector<std::string> *out)
{
    DIR *d = opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> folders;
    while (const dirent *e = readdir(d)) {
        if (hidden(e->d_name)) continue;
        const std::string path = dir + "/" + e->d_name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode))
            folders.push_back(path);
        else if (S_ISREG(st.st_mode) && shader_file(e->d_name))
            out->push_back(path);
    }
    closedir(d);
    for (const std::string &f : folders) walk(f, out);
}

int group_of(const std::string &path)
{
    return path.find("/grauvel/") != std::string::npos ? 0 : ends_with(path, ".wishp") ? 1 : 2;
}

/* The whole file, or empty. */
std::vector<uint8_t> read_whole(const std::string &path)
{
    std::vector<uint8_t> data;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) return data;
    struct stat st;
    if (fstat(fileno(f), &st) == 0 && st.st_size > 0) {
        try {
            data.resize((size_t)st.st_size);
        } catch (const std::bad_alloc &) {
            data.clear();
        }
        if (!data.empty() && std::fread(data.data(), 1, data.size(), f) != data.size()) data.clear();
    }
    std::fclose(f);
    return data;
}

}  // namespace

std::vector<std::string> pc_list_files(const std::string &romfs)
{
    std::vector<std::string> files;
    walk(romfs, &files);
    std::sort(files.begin(), files.end(), [](const std::string &a, const std::string &b) {
        const int ga = group_of(a), gb = group_of(b);
        return ga != gb ? ga < gb : a < b;
    });
    return files;
}

bool pc_scan_file(pc_tables *t, const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || st.st_size <= 0) return false;
    const bool big = (uint64_t)st.st_size > PC_BIG_BYTES;
    std::unique_lock<std::mutex> lk(t->big, std::defer_lock);
    if (big) lk.lock();
    const std::vector<uint8_t> data = read_whole(path);
    if (data.empty()) return false;
    pc_scan_bytes(t, data.data(), data.size(), big);
    return true;
}
