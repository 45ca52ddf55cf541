#pragma once
/* What the record handlers share (the interpreter, passes, clears, copies,
 * compute here; the draw and its input and binding units in draw/): record
 * access bounded by the record's size, the once-only switches, and the
 * handlers of clears and copies that the interpreter calls. Executor thread
 * only. */
#include <stdint.h>

#include "runtime/nvn/nvn.h"
#include "runtime/nvn/vulkan/exec/vk_exec.h"
#include "runtime/nvn/vulkan/exec/vk_exec_state.h"

namespace vkx {

/* Payload bytes a record carries (its size less the header). */
inline uint64_t room(const nvn_command_record *r) { return r->size - NVN_RECORD_HEADER; }
inline const uint8_t *payload(const nvn_command_record *r) { return reinterpret_cast<const uint8_t *>(r) + NVN_RECORD_HEADER; }

/* A number switch read once by the caller: absent or empty gives `absent`,
 * otherwise its decimal value (not a number reads as 0). */
long env_number(const char *name, long absent);

/* Prints the text once per distinct text ("[audit]"-style once-only lines
 * of the executor), at most 1024 texts remembered. */
void once(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace vkx

extern "C" {
/* The record handlers of clears (vk_clear.cpp) and copies (vk_copy.cpp);
 * the interpreter has already checked the record's size and set the write
 * label where one belongs. */
void vk_exec_clear_color(const nvn_command_record *r);
void vk_exec_clear_depth_stencil(const nvn_command_record *r);
void vk_exec_clear_texture(const nvn_command_record *r);
void vk_exec_copy_buffer(const nvn_command_record *r);
void vk_exec_copy_buffer_to_texture(const nvn_command_record *r);
void vk_exec_copy_texture_to_buffer(const nvn_command_record *r);
void vk_exec_copy_texture_records(const nvn_command_record *r, uint64_t flags);
}
