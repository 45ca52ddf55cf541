#pragma once
/* Shared by the binding units and their tests. */
#include <stdint.h>

#include "runtime/services/bind.h"

/* One binding table with its defaults. */
struct bind_table_view {
    uint16_t *entries;
    const uint16_t *defaults;
    int count;
};
/* Table 0 pad, 2 secondary keys, any other value primary keys. */
bind_table_view bind_table(int table);

/* The family of an SDL gamepad type: 1 Xbox 360 and One, 2 PS3 to PS5, else 0. */
int bind_family_of_type(int sdl_type);

/* Stores a result (code, table, slot, other) and then bumps its sequence. */
void bind_record_result(int code, int table, int slot, int other);

/* Assigns code to slot of table under the exchange rule: every other entry
 * holding it (and, for a key table, every entry of the other key table)
 * receives the slot's old code. Logs and records result 1 or 2. */
void bind_assign(int table, int slot, int code);
