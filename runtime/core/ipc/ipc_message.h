#pragma once
/* The message format on a 256-byte message buffer: parsing a request and
 * writing a reply over it. Pure functions: no sessions, no locks. */
#include <stdbool.h>
#include <stdint.h>

#include "runtime/core/ipc/ipc.h"

#ifdef __cplusplus
extern "C" {
#endif

#define IPC_MAGIC_SFCI 0x49434653u /* "SFCI" */
#define IPC_MAGIC_SFCO 0x4F434653u /* "SFCO" */

/* Message types. */
#define IPC_TYPE_CLOSE 2
#define IPC_TYPE_REQUEST 4
#define IPC_TYPE_CONTROL 5
#define IPC_TYPE_REQUEST_CTX 6
#define IPC_TYPE_CONTROL_CTX 7

/* Domain header commands. */
#define IPC_DOMAIN_SEND 1
#define IPC_DOMAIN_CLOSE 2

/* What a request holds beyond the ipc_request the handler sees. */
typedef struct ipc_message {
    ipc_request req;
    uint32_t raw_offset;      /* byte offset of the raw data (16-byte aligned) */
    uint32_t raw_words;       /* raw data size in words as the header gives it */
    uint32_t header_offset;   /* byte offset of the "SFCI" header */
    uint32_t magic;           /* the word found there (0 past the buffer) */
    uint32_t control_cmd;     /* control messages: the u32 at raw data + 8 */
    bool has_domain_header;
    uint8_t domain_cmd;
    uint8_t domain_in_objects;
    uint16_t domain_payload;
    uint32_t domain_object;
    /* Items the message holds beyond what a request keeps, and descriptors
     * that lie past the message area; they are skipped. */
    uint32_t dropped;
} ipc_message;

/* Parses the request in msg. domain: the session is a domain, so requests
 * (types 4 and 6) start their raw data with the 16-byte domain header.
 * Reads nothing past msg[255]. */
void ipc_message_parse(const uint8_t msg[IPC_MESSAGE_SIZE], bool domain, ipc_message *out);

/* Writes the reply over msg: bytes 8 to 255 zeroed first, then the header,
 * the handles, on a domain reply the domain header, "SFCO" with the result,
 * the data and on a domain reply the output object ids. Data that would run
 * past the message area is cut; returns the data bytes written. */
uint32_t ipc_message_reply(uint8_t msg[IPC_MESSAGE_SIZE], const ipc_response *resp, bool domain,
                           const uint32_t *object_ids, uint32_t object_count);

/* The most data bytes a reply with these counts can carry. */
uint32_t ipc_reply_capacity(uint32_t copy_count, uint32_t move_count, bool domain, uint32_t object_count);

#ifdef __cplusplus
}
#endif
