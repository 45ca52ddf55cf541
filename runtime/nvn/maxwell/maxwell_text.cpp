// Growable text buffer of the translator.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "runtime/nvn/maxwell/maxwell_internal.h"

// Grows to twice the need, terminator included: len 10, extra 5, cap 12 gives need 16 and cap 32.
// After one failed realloc the buffer stays failed and every later append does nothing.
static bool text_reserve(maxwell_text *t, size_t extra)
{
    if (t->failed) return false;
    size_t need = t->len + extra + 1;
    if (need <= t->cap) return true;
    size_t cap = need * 2;
    char *nb = (char *)realloc(t->buf, cap);
    if (!nb) {
        t->failed = true;
        return false;
    }
    t->buf = nb;
    t->cap = cap;
    return true;
}

// Formats first into a stack buffer through a copy of ap, as a va_list can be walked only once;
// output of 256 characters or more is formatted again straight into the grown buffer with the
// untouched ap.
void text_append_v(maxwell_text *t, const char *fmt, va_list ap)
{
    va_list ap2;
    va_copy(ap2, ap);
    char small[256];
    int n = vsnprintf(small, sizeof small, fmt, ap2);
    va_end(ap2);
    if (n < 0) return;
    if (!text_reserve(t, (size_t)n)) return;
    if ((size_t)n < sizeof small) {
        memcpy(t->buf + t->len, small, (size_t)n + 1);
    } else {
        vsnprintf(t->buf + t->len, (size_t)n + 1, fmt, ap);
    }
    t->len += (size_t)n;
}

void text_append(maxwell_text *t, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    text_append_v(t, fmt, ap);
    va_end(ap);
}

void text_append_raw(maxwell_text *t, const char *s, size_t n)
{
    if (!text_reserve(t, n)) return;
    memcpy(t->buf + t->len, s, n);
    t->len += n;
    t->buf[t->len] = 0;
}

void text_append_str(maxwell_text *t, const char *s) { text_append_raw(t, s, strlen(s)); }

// Hands the buffer to the caller and empties t; an empty buffer is allocated first so the result
// is an empty string, while a failed buffer is freed and gives null.
char *text_release(maxwell_text *t)
{
    if (t->failed) {
        text_free(t);
        return nullptr;
    }
    if (!t->buf && !text_reserve(t, 0)) return nullptr;
    t->buf[t->len] = 0;
    char *b = t->buf;
    t->buf = nullptr;
    t->len = t->cap = 0;
    return b;
}

void text_free(maxwell_text *t)
{
    free(t->buf);
    t->buf = nullptr;
    t->len = t->cap = 0;
}

// Same two-pass scheme as text_append_v with a 512-byte first pass; the second pass writes its
// terminator into the string's own terminator slot.
std::string mx_fmt(const char *fmt, ...)
{
    char small[512];
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    va_copy(ap2, ap);
    int n = vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    std::string s;
    if (n < 0) {
        va_end(ap2);
        return s;
    }
    if ((size_t)n < sizeof small) {
        s.assign(small, (size_t)n);
    } else {
        s.resize((size_t)n);
        vsnprintf(s.data(), (size_t)n + 1, fmt, ap2);
    }
    va_end(ap2);
    return s;
}
