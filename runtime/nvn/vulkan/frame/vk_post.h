#pragma once
/* Screenshots of any texture (the post chain itself, vk_post_chain, is
 * declared with the present pass in vk_present_internal.h). Presenting
 * thread only; records through the q_ wrappers. */
#include <vulkan/vulkan.h>

#ifdef __cplusplus
extern "C" {
#endif

struct vk_tex_backend;

/* Writes the texture as an RGBA PNG at path (cropped to the last frame's
 * crop when the path contains "frame_"), or, for a path beginning with '#',
 * prints "[passhash] <rest> <FNV-1a 64 of the pixels>". Waits for the GPU.
 * A null texture, one without an image or one that is not a colour image is
 * skipped with a "[vk] screenshot %s skipped: %s" line. No frame may be open. */
void renderer_save_texture_tex(struct vk_tex_backend *texture, const char *path);

#ifdef __cplusplus
}
#endif
