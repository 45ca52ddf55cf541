/*
 * Decides whether the identity file's text equals a build id, reading the file into a fixed buffer
 * of GAMELIB_ID_READ_MAX bytes.
 */
#include "shared/gamelib_id.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

extern "C" {

bool gamelib_id_text_matches(const char *text, size_t size, const char *build_id)
{
    if (!text || !build_id) return false;
    while (size > 0 && (text[size - 1] == '\r' || text[size - 1] == '\n')) size--;
    // Only trailing CR and LF are dropped before this: "abc\r\n" of size 5 is cut to 3 and matches
    // "abc", while "abc " does not.
    return size == std::strlen(build_id) && std::memcmp(text, build_id, size) == 0;
}

bool gamelib_id_file_matches(const char *id_path, const char *build_id)
{
    if (!id_path) return false;
    int fd = open(id_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[GAMELIB_ID_READ_MAX];
    size_t got = 0;
    // Reading stops once the buffer is full, so bytes past the limit are never compared.
    while (got < sizeof buf) {
        ssize_t n = read(fd, buf + got, sizeof buf - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return false;
        }
        if (n == 0) break;
        got += (size_t)n;
    }
    close(fd);
    return gamelib_id_text_matches(buf, got, build_id);
}

}  // extern "C"
