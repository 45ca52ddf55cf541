/*
 * Reads and rewrites the settings file line by line. settings_read_file streams the file through a
 * block buffer and gathers lines of up to SETTINGS_LINE_MAX bytes. It passes each line to
 * settings_split_line, which trims it in place and hands key and value to the callback.
 * settings_file_replace matches lines by settings_line_key: the new block comes first, then each
 * keyed old line whose key the block does not set. All of it goes to a uniquely named temporary
 * file, which is synced and renamed over the target.
 */
#include "shared/settings_file.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Returns 3 when the bytes open with a UTF-8 byte-order mark and 0 otherwise; both parsers add
// this offset before trimming.
size_t skip_bom(const char *p, size_t len)
{
    if (len >= 3 && (unsigned char)p[0] == 0xEF && (unsigned char)p[1] == 0xBB && (unsigned char)p[2] == 0xBF)
        return 3;
    return 0;
}

// Loops because a write may take fewer bytes than asked. An interrupted write is retried, and a
// zero-byte write counts as failure so the loop cannot spin.
bool write_all(int fd, const char *data, size_t len)
{
    while (len > 0) {
        ssize_t n = ::write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return false;
        data += n;
        len -= (size_t)n;
    }
    return true;
}

// 1 read, 0 missing, -1 present but unreadable.
int read_whole(const char *path, std::string *out, mode_t *mode)
{
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? 0 : -1;
    struct stat st;
    // Only a regular file is read: a directory or a device counts as unreadable, so the rewrite
    // refuses to replace it. The file's permission bits are kept for the new file.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    *mode = st.st_mode & 07777;
    out->clear();
    out->reserve((size_t)st.st_size);
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return -1;
        }
        if (n == 0) break;
        out->append(buf, (size_t)n);
    }
    ::close(fd);
    return 1;
}

void sync_parent_dir(const char *path)
{
    std::string dir(path);
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    // The rename is already visible; this only makes it durable sooner.
    (void)fsync(fd);
    ::close(fd);
}

}  // namespace

extern "C" {

bool settings_split_line(char *line, char **key, char **value)
{
    size_t len = std::strlen(line);
    char *p = line + skip_bom(line, len);
    while (is_blank(*p)) p++;
    char *end = p + std::strlen(p);
    while (end > p && (is_blank(end[-1]) || end[-1] == '\r' || end[-1] == '\n')) end--;
    *end = 0;
    if (*p == 0 || *p == '#' || *p == ';' || *p == '[') return false;
    char *eq = std::strchr(p, '=');
    if (!eq) return false;
    // The key ends at the first "=", with blanks before it cut off. So "a = b=c" gives key "a" and
    // value "b=c", and "= x" has an empty key and is refused.
    char *kend = eq;
    while (kend > p && is_blank(kend[-1])) kend--;
    if (kend == p) return false;
    *kend = 0;
    char *v = eq + 1;
    while (is_blank(*v)) v++;
    *key = p;
    *value = v;
    return true;
}

int settings_read_file(const char *path, settings_line_fn fn, void *ctx)
{
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    // Lines are handed out of a block buffer; a line longer than the limit
    // is skipped up to its line feed (reading it in pieces would turn its
    // tail into a line of its own).
    char buf[16384];
    char line[SETTINGS_LINE_MAX + 2];
    size_t len = 0;
    bool overlong = false;
    int result = 1;
    // Ends the current line: it is passed on unless it ran too long, and both the length and the
    // overlong mark are reset. The line feed is never copied; settings_split_line trims a CR.
    auto deliver = [&] {
        if (!overlong) {
            line[len] = 0;
            char *key, *value;
            // A NUL inside the line would cut it silently; such a line is not ours.
            if (std::strlen(line) == len && settings_split_line(line, &key, &value)) fn(ctx, key, value);
        }
        len = 0;
        overlong = false;
    };
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            result = -1;
            break;
        }
        if (n == 0) break;
        const char *p = buf, *end = buf + n;
        while (p < end) {
            const char *nl = static_cast<const char *>(std::memchr(p, '\n', (size_t)(end - p)));
            size_t chunk = (size_t)((nl ? nl : end) - p);
            if (!overlong) {
                // Once the limit is passed, the rest of the line is not copied. A 600-byte line
                // read as two chunks of 300 is marked at the second chunk and dropped at its line
                // feed.
                if (len + chunk > SETTINGS_LINE_MAX) {
                    overlong = true;
                } else {
                    std::memcpy(line + len, p, chunk);
                    len += chunk;
                }
            }
            // Without a line feed, the partial line stays in line and continues with the next
            // read.
            if (!nl) break;
            deliver();
            p = nl + 1;
        }
    }
    if (result > 0 && (len > 0 || overlong)) deliver();
    ::close(fd);
    return result;
}

// Works on a length-bounded slice and changes nothing, so the rewrite can scan the block and the
// old file in place.
bool settings_line_key(const char *line, size_t len, const char **key, size_t *key_len)
{
    size_t i = skip_bom(line, len);
    while (i < len && is_blank(line[i])) i++;
    if (i == len) return false;
    char c = line[i];
    if (c == '#' || c == ';' || c == '[' || c == '\r' || c == '\n') return false;
    const char *start = line + i;
    const char *eq = static_cast<const char *>(std::memchr(start, '=', len - i));
    if (!eq) return false;
    const char *kend = eq;
    while (kend > start && is_blank(kend[-1])) kend--;
    size_t klen = (size_t)(kend - start);
    if (klen == 0 || klen > SETTINGS_KEY_MAX) return false;
    *key = start;
    *key_len = klen;
    return true;
}

settings_write_result settings_file_replace(const char *path, const char *block, size_t block_len,
                                            uint32_t *counter)
{
    // Write through a link to the file it names instead of replacing the link.
    std::string target(path);
    struct stat lst;
    if (lstat(path, &lst) == 0 && S_ISLNK(lst.st_mode)) {
        char *real = realpath(path, nullptr);
        if (real) {
            target = real;
            std::free(real);
        }
    }

    // The counter, shared by callers in one process, together with the pid gives each save its own
    // temporary name.
    uint32_t n = __atomic_add_fetch(counter, 1, __ATOMIC_RELAXED);
    char tmp[SETTINGS_PATH_MAX + 64];
    int len = std::snprintf(tmp, sizeof tmp, "%s.%lu.%u.tmp", target.c_str(), (unsigned long)getpid(), n);
    // The check is against SETTINGS_PATH_MAX rather than the buffer, which is 64 bytes larger, so
    // a refused name is never one that was cut short.
    if (len < 0 || len >= SETTINGS_PATH_MAX) return SETTINGS_WRITE_PATH_TOO_LONG;

    std::string old;
    mode_t mode = 0;
    int have_old = read_whole(target.c_str(), &old, &mode);
    // A missing file means the block alone is written. A file that exists but cannot be read stops
    // the save, so its lines are not lost.
    if (have_old < 0) return SETTINGS_WRITE_READ_FAILED;

    std::string out(block, block_len);
    if (have_old > 0) {
        // The views point into block, which outlives the set. All of the block's own lines are
        // kept, even those without a key.
        std::unordered_set<std::string_view> written;
        for (size_t pos = 0; pos < block_len;) {
            const char *nl = static_cast<const char *>(std::memchr(block + pos, '\n', block_len - pos));
            size_t end = nl ? (size_t)(nl - block) : block_len;
            const char *key;
            size_t key_len;
            if (settings_line_key(block + pos, end - pos, &key, &key_len)) written.emplace(key, key_len);
            pos = end + 1;
        }
        if (!out.empty() && out.back() != '\n') out.push_back('\n');
        const char *data = old.data();
        for (size_t pos = 0; pos < old.size();) {
            const char *nl = static_cast<const char *>(std::memchr(data + pos, '\n', old.size() - pos));
            size_t end = nl ? (size_t)(nl - data) : old.size();
            // An overlong old line stops the save before any file is created.
            if (end - pos > SETTINGS_KEEP_LINE_MAX) return SETTINGS_WRITE_LINE_TOO_LONG;
            const char *key;
            size_t key_len;
            // Only lines with a key are carried over: comments, section headers and blank lines of
            // the old file are dropped. Repeated keys that the block does not set are all kept.
            if (settings_line_key(data + pos, end - pos, &key, &key_len) &&
                !written.count(std::string_view(key, key_len))) {
                size_t from = pos + skip_bom(data + pos, end - pos);
                out.append(data + from, end - from);
                out.push_back('\n');
            }
            pos = end + 1;
        }
    }

    // O_EXCL makes a leftover file with the same name a failure, instead of a file that gets
    // written into.
    int fd = ::open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return SETTINGS_WRITE_CREATE_FAILED;
    if (have_old > 0) (void)fchmod(fd, mode);
    bool ok = write_all(fd, out.data(), out.size());
    // The sync and the close always run and their results are folded in afterwards, so the data is
    // on disk before the rename makes it visible.
    ok = fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        ::unlink(tmp);
        return SETTINGS_WRITE_IO_FAILED;
    }
    if (::rename(tmp, target.c_str()) != 0) {
        ::unlink(tmp);
        return SETTINGS_WRITE_RENAME_FAILED;
    }
    sync_parent_dir(target.c_str());
    return SETTINGS_WRITE_OK;
}

const char *settings_write_result_text(settings_write_result r)
{
    switch (r) {
    case SETTINGS_WRITE_OK: return "written";
    case SETTINGS_WRITE_PATH_TOO_LONG: return "path too long";
    case SETTINGS_WRITE_CREATE_FAILED: return "cannot create the temporary file";
    case SETTINGS_WRITE_IO_FAILED: return "cannot write the temporary file";
    case SETTINGS_WRITE_LINE_TOO_LONG: return "a line of the old file is too long";
    case SETTINGS_WRITE_READ_FAILED: return "cannot read the old file";
    case SETTINGS_WRITE_RENAME_FAILED: return "cannot replace the file";
    }
    return "unknown";
}

}  // extern "C"
