#pragma once
/* Executor hooks that other components and the game-code library reach by
 * name (exported), and what the draw reads of them: the save thumbnails the
 * game registered, the watched image, the byte hash both use. The page
 * change query is declared in vk_exec_seam.h. */
#include <stdint.h>

#include <vulkan/vulkan.h>

#ifdef __cplusplus
extern "C" {
#endif

/* An RGB save thumbnail: 320 x 180 x 3 bytes. */
#define VK_THUMB_BYTES 172800ull
#define VK_THUMB_RING 32
/* Thumbnails must lie wholly inside the guest heap window. */
#define VK_THUMB_HEAP_END 0x7310000000ull

/* The game loaded a save thumbnail at `address` (an RGB image of `size`
 * bytes): registered with its hash in a ring of 32 (the 33rd replaces the
 * first). Ignored unless size is 172800 and the whole image lies inside the
 * guest heap window. Any thread. */
void tavo_thumb_loaded(uint64_t address, uint64_t size);
/* Registrations so far, and whether {address, hash} is registered now. */
uint32_t vk_thumb_registrations(void);
int vk_thumb_registered(uint64_t address, uint64_t hash);

/* The byte hash of fingerprints and thumbnails: basis 0x14650fb0739d0383,
 * per byte xor then multiply by 0x100000001b3. */
uint64_t vk_byte_hash(const void *bytes, uint64_t size);

/* The image the image-write watch reports writes to (null: none); the draw
 * sets it for TAVO_WATCH_FS. vk_watch prints "[watch]" lines for it on
 * debug frames. */
void vk_watch_image_set(VkImage image);
VkImage vk_watched_image(void);


#ifdef __cplusplus
}
#endif
