#pragma once
/* The line format of tavo.ini and its safe rewrite, shared by the runtime and
 * the launcher. */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Longest line the readers take (longer lines are ignored whole). */
#define SETTINGS_LINE_MAX 511
/* Longest old line the rewrite can carry over; a longer one fails the save. */
#define SETTINGS_KEEP_LINE_MAX 4095
/* Longest key of a line that the rewrite carries over. */
#define SETTINGS_KEY_MAX 511
/* Settings paths of this length or more are refused. */
#define SETTINGS_PATH_MAX 1200

/* Splits one line (without its line feed; modified in place) into key and
 * value: a byte-order mark and leading blanks and tabs are skipped, trailing
 * blanks, tabs, CR and LF removed; empty lines, lines starting with "#", ";"
 * or "[" and lines without "=" give false. The key is the text before the
 * first "=", the value the text after it, both trimmed of blanks and tabs. */
bool settings_split_line(char *line, char **key, char **value);

/* Calls fn for every line of the file that settings_split_line accepts, in
 * file order. Lines of more than SETTINGS_LINE_MAX characters are skipped
 * whole. Returns 1 when the whole file was read, 0 when it could not be
 * opened, -1 on a read error (the lines before it were delivered). */
typedef void (*settings_line_fn)(void *ctx, char *key, char *value);
int settings_read_file(const char *path, settings_line_fn fn, void *ctx);

/* The key under which the rewrite matches a line: after a byte-order mark and
 * leading blanks and tabs, the text before the first "=" trimmed of trailing
 * blanks and tabs. False for lines the rewrite drops: empty, starting with
 * "#", ";" or "[", without "=", with an empty key or one longer than
 * SETTINGS_KEY_MAX. */
bool settings_line_key(const char *line, size_t len, const char **key, size_t *key_len);

typedef enum settings_write_result {
    SETTINGS_WRITE_OK = 0,
    SETTINGS_WRITE_PATH_TOO_LONG,   /* temporary name of SETTINGS_PATH_MAX or more */
    SETTINGS_WRITE_CREATE_FAILED,   /* the temporary file could not be created */
    SETTINGS_WRITE_IO_FAILED,       /* write, sync or close of the temporary file */
    SETTINGS_WRITE_LINE_TOO_LONG,   /* an old line longer than SETTINGS_KEEP_LINE_MAX */
    SETTINGS_WRITE_READ_FAILED,     /* the old file exists but could not be read */
    SETTINGS_WRITE_RENAME_FAILED,   /* the temporary file could not replace the old one */
} settings_write_result;

/* Replaces the file at path with `block` (complete lines) followed by every
 * line of the old file whose key (settings_line_key) has no line in block,
 * unchanged and in its old order (a line feed added when the last has none).
 * The new content goes to "<path>.<pid>.<counter>.tmp" (counter incremented
 * first), is synced and then renamed over path, so the file is always either
 * the old or the new one; on any failure the temporary file is removed and
 * the old file is left as it was. The new file keeps the old one's mode. */
settings_write_result settings_file_replace(const char *path, const char *block, size_t block_len,
                                            uint32_t *counter);

/* A short English description of a result, for log lines. */
const char *settings_write_result_text(settings_write_result r);

#ifdef __cplusplus
}
#endif
