#pragma once
/* The localisation rows, one table per unit that brings texts; tr walks them
 * in order. */
#include <stddef.h>

struct launcher_text_row {
    const char *es;
    const char *en;
};

/* The rows of the pages (launcher_page_texts.cpp). */
extern const launcher_text_row launcher_page_texts[];
extern const size_t launcher_page_text_count;
