#pragma once
/* The account service "acc:u0" with its one fixed user. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The user's id as the guest sees it: "Tolvenar" and 01 00 00 00 00 00 00 01.
 * The launch parameter carries the same id. */
extern const uint8_t g_user_id[16];

#ifdef __cplusplus
}
#endif
