#pragma once
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The fatal notice's text from the end of the log (pure, for tests). */
size_t plat_fatal_notice_text(const char *tail, size_t tail_len, const char *log_path, char *out, size_t out_size);

#ifdef __cplusplus
}
#endif
