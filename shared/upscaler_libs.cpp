/* The pin check reads the library through one descriptor opened without
 * following links and hashes the bytes it read, so a file swapped in after
 * the check is never what the caller loads: the caller loads the bytes it
 * is handed. */
#include "shared/upscaler_libs.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "shared/sha256.h"

namespace {

// A loader is a few megabytes; anything far larger is not one.
constexpr size_t kLibraryMax = size_t{1} << 30;
constexpr size_t kPinFileMax = size_t{1} << 20;

// The system's library folders, multiarch first, as the dynamic loader
// searches them on this platform.
const char *const kSystemLibraryDirs[] = {"/usr/local/lib/x86_64-linux-gnu", "/usr/local/lib", "/lib/x86_64-linux-gnu",
                                          "/usr/lib/x86_64-linux-gnu", "/lib64", "/usr/lib64", "/lib", "/usr/lib"};

enum class open_result { ok, missing, unsafe };

struct fd_guard {
    int fd = -1;
    ~fd_guard()
    {
        if (fd >= 0) close(fd);
    }
};

// Opens path without following a link; only a regular file that neither
// group nor others may write passes.
open_result open_safe(const std::string &path, fd_guard *out, size_t *size)
{
    out->fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (out->fd < 0) return errno == ENOENT || errno == ENOTDIR ? open_result::missing : open_result::unsafe;
    struct stat st;
    if (fstat(out->fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH))) return open_result::unsafe;
    *size = (size_t)st.st_size;
    return open_result::ok;
}

// The whole file behind fd, which must be exactly size bytes (a file that
// grows or shrinks while it is read is refused).
uint8_t *read_all(int fd, size_t size, size_t max)
{
    if (size > max) return nullptr;
    uint8_t *buf = static_cast<uint8_t *>(malloc(size + 1));
    if (!buf) return nullptr;
    size_t got = 0;
    for (;;) {
        const ssize_t n = read(fd, buf + got, size + 1 - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (n == 0 && got != size) || got + (size_t)n > size) {
            free(buf);
            return nullptr;
        }
        if (n == 0) return buf;
        got += (size_t)n;
    }
}

bool is_digest(const char *s, size_t n)
{
    if (n != SHA256_HEX_CHARS) return false;
    for (size_t i = 0; i < n; i++)
        if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
    return true;
}

// Whether a line of the pin file, once its comment and surrounding blanks
// are gone, is the digest.
bool listed(const char *text, size_t size, const char *digest)
{
    size_t at = 0;
    while (at < size) {
        size_t end = at;
        while (end < size && text[end] != '\n') end++;
        size_t b = at, e = end;
        for (size_t k = at; k < end; k++)
            if (text[k] == '#') {
                e = k;
                break;
            }
        while (b < e && (text[b] == ' ' || text[b] == '\t')) b++;
        while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t' || text[e - 1] == '\r')) e--;
        if (is_digest(text + b, e - b) && memcmp(text + b, digest, SHA256_HEX_CHARS) == 0) return true;
        at = end + 1;
    }
    return false;
}

bool regular_file(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

extern "C" {

pin_verdict pin_check_library(const char *dir, const char *library, const char *pin_file, uint8_t **bytes,
                              size_t *size)
{
    if (bytes) *bytes = nullptr;
    if (size) *size = 0;
    if (!dir || !library || !pin_file) return PIN_NO_LIBRARY;
    const std::string base = std::string(dir) + "/";
    fd_guard lib;
    size_t lib_size = 0;
    switch (open_safe(base + library, &lib, &lib_size)) {
    case open_result::missing: return PIN_NO_LIBRARY;
    case open_result::unsafe: return PIN_LIBRARY_UNSAFE;
    case open_result::ok: break;
    }
    fd_guard pins;
    size_t pins_size = 0;
    switch (open_safe(base + pin_file, &pins, &pins_size)) {
    case open_result::missing: return PIN_NO_PIN_FILE;
    case open_result::unsafe: return PIN_PIN_FILE_UNSAFE;
    case open_result::ok: break;
    }
    uint8_t *text = read_all(pins.fd, pins_size, kPinFileMax);
    if (!text) return PIN_PIN_FILE_UNSAFE;
    uint8_t *code = read_all(lib.fd, lib_size, kLibraryMax);
    if (!code) {
        free(text);
        return PIN_NO_LIBRARY;
    }
    char digest[SHA256_HEX_CHARS + 1];
    sha256_hex(code, lib_size, digest);
    const bool ok = listed(reinterpret_cast<const char *>(text), pins_size, digest);
    free(text);
    if (!ok || !bytes) {
        free(code);
        return ok ? PIN_TRUSTED : PIN_NOT_LISTED;
    }
    *bytes = code;
    if (size) *size = lib_size;
    return PIN_TRUSTED;
}

pin_verdict dlss_loader_trust(const char *dir, uint8_t **bytes, size_t *size)
{
    return pin_check_library(dir, DLSS_LOADER_FILE, DLSS_PIN_FILE, bytes, size);
}

int ffx_library_find(const char *exe_dir, const char *ld_library_path, char *path, size_t size)
{
    std::string found;
    auto look = [&](const std::string &dir) {
        if (found.empty() && !dir.empty() && regular_file(dir + "/" + FFX_VK_LIBRARY_FILE))
            found = dir + "/" + FFX_VK_LIBRARY_FILE;
    };
    if (exe_dir) look(exe_dir);
    for (const char *p = ld_library_path; p && *p;) {
        const char *end = strchr(p, ':');
        look(std::string(p, end ? (size_t)(end - p) : strlen(p)));
        p = end ? end + 1 : nullptr;
    }
    for (const char *dir : kSystemLibraryDirs) look(dir);
    if (found.empty()) return 0;
    if (path && size) snprintf(path, size, "%s", found.c_str());
    return 1;
}

}  // extern "C"
