/*
 * Declares a front end for command recording in which each q_ wrapper takes exactly the arguments
 * of the Vulkan command it is named after, so a call site only gains the prefix. The wrappers
 * write into one logical stream whose order is the order of the calls. vkq_enabled, vkq_drain and
 * vkq_stats sit outside that stream: they report the mode, bring the real command buffers up to
 * date, and describe the queue as text. Three further wrappers carry calls to command functions
 * that the caller resolved itself, passing the function pointer along with its arguments.
 */
#pragma once
/* The deferred recording queue. Every command the renderer records goes
 * through a q_ wrapper named after the Vulkan command. While the queue is off
 * (the default) the wrapper calls the command at once; while it is on
 * (TOLVENAR_VKQ beginning with "1") the wrapper copies the call into a ring
 * and the "vk-record" thread makes the real calls in the same order.
 *
 * One thread at a time may record through the wrappers or drain. Code that
 * records into a command buffer by other means, and every submission,
 * present and reset, calls vkq_drain first. */
#include <stddef.h>
#include <stdint.h>
#include <vulkan/vulkan.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Nonzero when the wrappers copy calls into the ring; zero when they call Vulkan at once. */
int vkq_enabled(void);
/* After it returns, every wrapper call made before it has reached its command buffer, so whatever
   comes next sees them in their original order. */
void vkq_drain(void);
/* Writes a text description of the queue's state into buf, using at most size bytes. */
int vkq_stats(char *buf, size_t size);

/* Beginning and ending a command buffer go through the stream as well, so they stay in order with
   the commands recorded between them. */
VkResult q_vkBeginCommandBuffer(VkCommandBuffer cb, const VkCommandBufferBeginInfo *info);
VkResult q_vkEndCommandBuffer(VkCommandBuffer cb);
/* With the queue on, the call is copied, so the arguments are captured as they stand at the moment
   of the call, not as they stand at replay. */
void q_vkCmdDraw(VkCommandBuffer cb, uint32_t vertexCount, uint32_t instanceCount, uint32_t firstVertex,
                 uint32_t firstInstance);
void q_vkCmdDrawIndexed(VkCommandBuffer cb, uint32_t indexCount, uint32_t instanceCount, uint32_t firstIndex,
                        int32_t vertexOffset, uint32_t firstInstance);
void q_vkCmdDispatch(VkCommandBuffer cb, uint32_t x, uint32_t y, uint32_t z);
void q_vkCmdBindPipeline(VkCommandBuffer cb, VkPipelineBindPoint bindPoint, VkPipeline pipeline);
/* Both arrays are read through pointers: setCount sets followed by dynamicOffsetCount offsets. */
void q_vkCmdBindDescriptorSets(VkCommandBuffer cb, VkPipelineBindPoint bindPoint, VkPipelineLayout layout,
                               uint32_t firstSet, uint32_t setCount, const VkDescriptorSet *sets,
                               uint32_t dynamicOffsetCount, const uint32_t *dynamicOffsets);
void q_vkCmdPushConstants(VkCommandBuffer cb, VkPipelineLayout layout, VkShaderStageFlags stages, uint32_t offset,
                          uint32_t size, const void *values);
void q_vkCmdBindVertexBuffers(VkCommandBuffer cb, uint32_t firstBinding, uint32_t count, const VkBuffer *buffers,
                              const VkDeviceSize *offsets);
void q_vkCmdBindIndexBuffer(VkCommandBuffer cb, VkBuffer buffer, VkDeviceSize offset, VkIndexType type);
void q_vkCmdSetViewport(VkCommandBuffer cb, uint32_t first, uint32_t count, const VkViewport *viewports);
void q_vkCmdSetScissor(VkCommandBuffer cb, uint32_t first, uint32_t count, const VkRect2D *rects);
void q_vkCmdSetBlendConstants(VkCommandBuffer cb, const float constants[4]);
void q_vkCmdSetDepthBias(VkCommandBuffer cb, float constantFactor, float clamp, float slopeFactor);
void q_vkCmdSetDepthBiasEnable(VkCommandBuffer cb, VkBool32 enable);
void q_vkCmdSetDepthTestEnable(VkCommandBuffer cb, VkBool32 enable);
void q_vkCmdSetDepthWriteEnable(VkCommandBuffer cb, VkBool32 enable);
void q_vkCmdSetDepthCompareOp(VkCommandBuffer cb, VkCompareOp op);
void q_vkCmdSetStencilTestEnable(VkCommandBuffer cb, VkBool32 enable);
void q_vkCmdSetStencilOp(VkCommandBuffer cb, VkStencilFaceFlags faces, VkStencilOp failOp, VkStencilOp passOp,
                         VkStencilOp depthFailOp, VkCompareOp compareOp);
void q_vkCmdSetStencilCompareMask(VkCommandBuffer cb, VkStencilFaceFlags faces, uint32_t mask);
void q_vkCmdSetStencilWriteMask(VkCommandBuffer cb, VkStencilFaceFlags faces, uint32_t mask);
void q_vkCmdSetStencilReference(VkCommandBuffer cb, VkStencilFaceFlags faces, uint32_t reference);
void q_vkCmdSetCullMode(VkCommandBuffer cb, VkCullModeFlags mode);
void q_vkCmdSetFrontFace(VkCommandBuffer cb, VkFrontFace face);
void q_vkCmdSetPrimitiveTopology(VkCommandBuffer cb, VkPrimitiveTopology topology);
void q_vkCmdSetPrimitiveRestartEnable(VkCommandBuffer cb, VkBool32 enable);
/* The rendering info points to further arrays, such as the colour attachments, in addition to its
   own fields. */
void q_vkCmdBeginRendering(VkCommandBuffer cb, const VkRenderingInfo *info);
void q_vkCmdEndRendering(VkCommandBuffer cb);
/* Barriers are ordered against the draws and copies around them only by their position in the
   stream. */
void q_vkCmdPipelineBarrier2(VkCommandBuffer cb, const VkDependencyInfo *info);
void q_vkCmdCopyBuffer(VkCommandBuffer cb, VkBuffer src, VkBuffer dst, uint32_t count, const VkBufferCopy *regions);
void q_vkCmdCopyImage(VkCommandBuffer cb, VkImage src, VkImageLayout srcLayout, VkImage dst, VkImageLayout dstLayout,
                      uint32_t count, const VkImageCopy *regions);
void q_vkCmdCopyBufferToImage(VkCommandBuffer cb, VkBuffer src, VkImage dst, VkImageLayout dstLayout, uint32_t count,
                              const VkBufferImageCopy *regions);
void q_vkCmdCopyImageToBuffer(VkCommandBuffer cb, VkImage src, VkImageLayout srcLayout, VkBuffer dst, uint32_t count,
                              const VkBufferImageCopy *regions);
void q_vkCmdBlitImage(VkCommandBuffer cb, VkImage src, VkImageLayout srcLayout, VkImage dst, VkImageLayout dstLayout,
                      uint32_t count, const VkImageBlit *regions, VkFilter filter);
void q_vkCmdResolveImage(VkCommandBuffer cb, VkImage src, VkImageLayout srcLayout, VkImage dst,
                         VkImageLayout dstLayout, uint32_t count, const VkImageResolve *regions);
void q_vkCmdClearColorImage(VkCommandBuffer cb, VkImage image, VkImageLayout layout, const VkClearColorValue *color,
                            uint32_t count, const VkImageSubresourceRange *ranges);
void q_vkCmdClearDepthStencilImage(VkCommandBuffer cb, VkImage image, VkImageLayout layout,
                                   const VkClearDepthStencilValue *value, uint32_t count,
                                   const VkImageSubresourceRange *ranges);
void q_vkCmdClearAttachments(VkCommandBuffer cb, uint32_t attachmentCount, const VkClearAttachment *attachments,
                             uint32_t rectCount, const VkClearRect *rects);
void q_vkCmdResetQueryPool(VkCommandBuffer cb, VkQueryPool pool, uint32_t first, uint32_t count);
void q_vkCmdWriteTimestamp2(VkCommandBuffer cb, VkPipelineStageFlags2 stage, VkQueryPool pool, uint32_t query);
/* The sizes and strides arrays are optional in Vulkan; the other arrays hold count entries. */
void q_vkCmdBindVertexBuffers2(VkCommandBuffer cb, uint32_t firstBinding, uint32_t count, const VkBuffer *buffers,
                               const VkDeviceSize *offsets, const VkDeviceSize *sizes, const VkDeviceSize *strides);
void q_vkCmdBeginQuery(VkCommandBuffer cb, VkQueryPool pool, uint32_t query, VkQueryControlFlags flags);
void q_vkCmdEndQuery(VkCommandBuffer cb, VkQueryPool pool, uint32_t query);
void q_vkCmdFillBuffer(VkCommandBuffer cb, VkBuffer buffer, VkDeviceSize offset, VkDeviceSize size, uint32_t data);

/* Calls of command functions that the caller looked up itself, with the
 * command buffer as their first argument. */
typedef void (*vkq_fbl_fn)(VkCommandBuffer cb, uint32_t value);
/* The wrappers below pass the command buffer as the first argument to fn, the same as the Vulkan
   commands above. */
typedef void (*vkq_mark_fn)(VkCommandBuffer cb, uint32_t stage, VkBuffer buffer, VkDeviceSize offset, uint32_t marker);
typedef void (*vkq_checkpoint_fn)(VkCommandBuffer cb, const void *marker);
/* fn is called with (cb, value) in the command's place in the stream, so it has to remain callable
   until the stream has been drained. */
void q_set_fbl(vkq_fbl_fn fn, VkCommandBuffer cb, uint32_t value);
/* The five arguments after fn are handed to it in order. */
void q_mark(vkq_mark_fn fn, VkCommandBuffer cb, uint32_t stage, VkBuffer buffer, VkDeviceSize offset, uint32_t marker);
void q_checkpoint(vkq_checkpoint_fn fn, VkCommandBuffer cb, const void *marker);

#ifdef __cplusplus
}
#endif
