// One upscaled frame: first-use clears and the weight upload, the history
// reset, the frame slot's constants, then every pass bound by name through
// push descriptors, each followed by one global barrier. Nothing is created
// or allocated per frame.
#include <stdio.h>
#include <string.h>

#include "fsr4_upscaler/fsr4_internal.h"

namespace fsr4 {

namespace {

// Covers mip level 0 and array layer 0 only. Every clear and layout barrier on the internal images
// uses it.
const VkImageSubresourceRange kColorRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};

// One memory barrier covering all resources. Passes read and write shared images and buffers, so
// this is used instead of per-resource barriers.
void global_barrier(Context *c, VkCommandBuffer cmd, VkPipelineStageFlags src, VkPipelineStageFlags dst,
                    VkAccessFlags src_access, VkAccessFlags dst_access)
{
    VkMemoryBarrier mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    mb.srcAccessMask = src_access;
    mb.dstAccessMask = dst_access;
    c->vk.vkCmdPipelineBarrier(cmd, src, dst, 0, 1, &mb, 0, nullptr, 0, nullptr);
}

void clear_image(Context *c, VkCommandBuffer cmd, uint32_t index, float value)
{
    VkClearColorValue v{};
    v.float32[0] = v.float32[1] = v.float32[2] = v.float32[3] = value;
    c->vk.vkCmdClearColorImage(cmd, c->images[index].image, VK_IMAGE_LAYOUT_GENERAL, &v, 1, &kColorRange);
}

// Recorded whenever uploaded is false, that is, on the first dispatch after each release. All
// internal images go from UNDEFINED to GENERAL, which discards their contents, and are then
// cleared. The scratch buffer is zeroed and the weights are copied. The closing barrier makes all
// these transfer writes visible to the compute passes.
void record_first_use(Context *c, VkCommandBuffer cmd)
{
    VkImageMemoryBarrier ib[kImageCount];
    for (uint32_t i = 0; i < kImageCount; i++) {
        ib[i] = VkImageMemoryBarrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
        ib[i].dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        ib[i].oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        ib[i].newLayout = VK_IMAGE_LAYOUT_GENERAL;
        ib[i].srcQueueFamilyIndex = ib[i].dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        ib[i].image = c->images[i].image;
        ib[i].subresourceRange = kColorRange;
    }
    // TOP_OF_PIPE with no source access: nothing earlier has to finish, because the old contents
    // are discarded.
    c->vk.vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr,
                               0, nullptr, kImageCount, ib);
    // Images 0–4, 6 and 7 start at zero. Image 5 starts at 1.0, the constant exposure that
    // describe binds when auto exposure is off.
    for (uint32_t i : {0u, 1u, 2u, 3u, 4u, 6u, 7u}) clear_image(c, cmd, i, 0.0f);
    clear_image(c, cmd, 5, 1.0f);
    c->vk.vkCmdFillBuffer(cmd, c->buffers[kScratch].buffer, 0, VK_WHOLE_SIZE, 0);
    // Copies the variant's initializer_bytes from offset 0 of the staging buffer to offset 0 of
    // the weights buffer.
    VkBufferCopy copy{0, 0, c->variant->initializer_bytes};
    c->vk.vkCmdCopyBuffer(cmd, c->buffers[kStaging].buffer, c->buffers[kWeights].buffer, 1, &copy);
    global_barrier(c, cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                   VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT);
    c->uploaded = true;
}

// First waits for earlier compute writes so the clear does not race them. Then it clears images
// 0–2 and makes the clear visible to shader reads. A previous pre-exposure of 0 goes into the next
// MLSR block at byte 88.
void record_reset(Context *c, VkCommandBuffer cmd)
{
    global_barrier(c, cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                   VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_TRANSFER_WRITE_BIT);
    for (uint32_t i : {0u, 1u, 2u}) clear_image(c, cmd, i, 0.0f);
    global_barrier(c, cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                   VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT);
    c->prev_pre_exposure = 0;
}

VkDeviceSize block_offset(const Context *c, uint32_t slot, uint32_t block)
{
    // Each slot holds kBlocksPerSlot = 4 blocks of ubo_stride bytes. With stride 256, slot 2,
    // block 1 starts at (2·4 + 1)·256 = 2304. Only blocks 0–2 are written.
    return (slot * kBlocksPerSlot + block) * c->ubo_stride;
}

// Writes through the mapped constants buffer into this slot's own blocks. Up to kFrameSlots
// consecutive frames therefore use distinct blocks. The MLSR block gets the previous frame's
// pre-exposure before this frame's value is saved.
void write_constants(Context *c, const FrameInputs &f, uint32_t slot)
{
    uint8_t *base = (uint8_t *)c->buffers[kConstants].mapping;
    mlsr_constants(f, c->prev_pre_exposure, base + block_offset(c, slot, 0));
    auto_exposure_constants(f, base + block_offset(c, slot, 1));
    rcas_constants(f, base + block_offset(c, slot, 2));
    c->prev_pre_exposure = f.pre_exposure;
}

// Fills write i for one resource; false for a name the frame cannot bind.
bool describe(Context *c, const FrameInputs &f, uint32_t slot, const BoundResource &r, uint32_t i)
{
    // Entry i of each preallocated array is used, so the pointers in w stay valid until the push.
    VkDescriptorImageInfo &img = c->image_infos[i];
    VkDescriptorBufferInfo &buf = c->buffer_infos[i];
    VkWriteDescriptorSet &w = c->writes[i];
    w = VkWriteDescriptorSet{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    w.dstBinding = r.binding;
    w.descriptorCount = 1;
    w.descriptorType = r.type;
    // Reset on each call so that image writes start with no sampler and the GENERAL layout.
    img = VkDescriptorImageInfo{VK_NULL_HANDLE, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_GENERAL};
    auto use_buffer = [&](uint32_t index, VkDeviceSize offset, VkDeviceSize range) {
        buf = {c->buffers[index].buffer, offset, range};
        w.pBufferInfo = &buf;
    };
    switch (r.source) {
    case Source::color: img.imageView = f.color; break;
    case Source::depth: img.imageView = f.depth; break;
    case Source::motion: img.imageView = f.motion; break;
    case Source::output: img.imageView = f.output; break;
    // With sharpening on, the MLSR result goes to internal image 3 instead of the caller's output.
    case Source::mlsr_output: img.imageView = f.sharpen ? c->images[3].view : f.output; break;
    case Source::image: img.imageView = c->images[r.image].view; break;
    // With auto exposure off the shaders read the constant 1.0 of image 5.
    case Source::exposure: img.imageView = c->images[f.auto_exposure ? 4 : 5].view; break;
    case Source::scratch: use_buffer(kScratch, 0, VK_WHOLE_SIZE); break;
    case Source::weights: use_buffer(kWeights, 0, VK_WHOLE_SIZE); break;
    case Source::mlsr_block: use_buffer(kConstants, block_offset(c, slot, 0), kMlsrBytes); break;
    case Source::ae_block: use_buffer(kConstants, block_offset(c, slot, 1), kAutoExposureBytes); break;
    case Source::rcas_block: use_buffer(kConstants, block_offset(c, slot, 2), kRcasBytes); break;
    // Binds only kTensorBoundBytes, 17 × 16 = 272 bytes, of the 512-byte tensor table.
    case Source::tensors: use_buffer(kTensors, 0, kTensorBoundBytes); break;
    // record_pass skips samplers before calling here, so reaching this case fails the same way an
    // unknown name does.
    case Source::sampler:
    case Source::unknown: return false;
    }
    // Only use_buffer sets pBufferInfo, so every image source gets pImageInfo.
    if (!w.pBufferInfo) w.pImageInfo = &img;
    return true;
}

// n counts the non-sampler resources. Their writes, entries 0 to n−1, are pushed as set 0. The
// group count comes from pass_groups with the module's local x size.
bool record_pass(Context *c, const FrameInputs &f, uint32_t slot, uint32_t pass)
{
    const PassPipeline &pp = c->pipelines[pass];
    uint32_t n = 0;
    for (const BoundResource &r : pp.resources) {
        if (r.source == Source::sampler) continue;   // immutable in the layout
        if (!describe(c, f, slot, r, n)) {
            c->error = std::string(c->variant->passes[pass].name) + ": unknown resource " + r.name;
            return false;
        }
        n++;
    }
    c->vk.vkCmdBindPipeline(f.cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pp.pipeline);
    // A pass whose only resources are samplers has nothing to push.
    if (n) c->push_descriptor(f.cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pp.layout, 0, n, c->writes.data());
    Groups g = pass_groups(*c->variant, c->variant->passes[pass], pp.local[0], f.render_w, f.render_h, f.out_w, f.out_h);
    c->vk.vkCmdDispatch(f.cmd, g.x, g.y, 1);
    return true;
}

}  // namespace

// Reads the timestamps this slot recorded kFrameSlots frames earlier. n passes give n + 1 stamps,
// so pass i takes ts[i+1] − ts[i] ticks, and ticks × timestamp_period × 1e-6 gives milliseconds.
// The read does not wait; any result other than VK_SUCCESS drops the timings.
void profile_read_slot(Context *c, uint32_t slot)
{
    uint32_t n = c->slot_timed[slot];
    if (n == 0) return;
    // Zeroed before the read, so a failed read is not tried again for this slot.
    c->slot_timed[slot] = 0;
    uint64_t ts[kQueriesPerSlot];
    if (c->vk.vkGetQueryPoolResults(c->dev, c->query_pool, slot * kQueriesPerSlot, n + 1, sizeof ts, ts,
                                    sizeof(uint64_t), VK_QUERY_RESULT_64_BIT) != VK_SUCCESS)
        return;   // not yet available: these timings are dropped
    for (uint32_t i = 0; i < n; i++)
        c->pass_ms[c->slot_passes[slot][i]] += (double)(ts[i + 1] - ts[i]) * c->timestamp_period * 1e-6;
    // Counts only slots whose read succeeded. Every 300 of them, it prints averages and resets the
    // sums: 450 ms summed prints 1.500 ms/frame.
    if (++c->profiled_frames % 300 != 0) return;
    double total = 0;
    for (double ms : c->pass_ms) total += ms;
    printf("FSR 4.1.1 profile: %.3f ms/frame\n", total / 300);
    for (uint32_t p = 0; p < kMaxPasses; p++)
        if (c->pass_ms[p] > 0) printf("  %6.3f ms/frame  %s\n", c->pass_ms[p] / 300, c->variant->passes[p].name);
    for (double &ms : c->pass_ms) ms = 0;
    fflush(stdout);
}

// The order matters: check sizes, prepare when needed, do the first-use upload, apply the optional
// history reset, handle the slot's profiling and constants, then record the passes.
bool context_dispatch(Context *c, const DispatchDesc &desc)
{
    c->error.clear();
    FrameInputs f = frame_inputs(desc);
    // Render sizes must be non-zero and no larger than the output, and the output at most
    // 3840x2160. For example, 1280x720 → 3840x2160 is accepted, but 1920x1080 → 1280x720 is
    // rejected.
    if (!f.render_w || !f.render_h || !f.out_w || !f.out_h || f.render_w > f.out_w || f.render_h > f.out_h ||
        f.out_w > kMaxOutputWidth || f.out_h > kMaxOutputHeight) {
        c->error = "unsupported size " + std::to_string(f.render_w) + "x" + std::to_string(f.render_h) + " -> " +
                   std::to_string(f.out_w) + "x" + std::to_string(f.out_h);
        return false;
    }
    if (!context_prepared_for(c, f.out_w, f.out_h, f.model) && !prepare_size(c, f.out_w, f.out_h, f.model)) {
        // A failed prepare releases everything, so no half-built size stays prepared.
        context_release(c);
        return false;
    }
    if (!c->uploaded) record_first_use(c, f.cmd);
    if (f.reset) record_reset(c, f.cmd);

    // The slot is chosen before the counter advances: frame 0 uses slot 0, frame 9 uses slot 1.
    uint32_t slot = (uint32_t)(c->frame_counter % kFrameSlots);
    c->frame_counter++;
    if (c->query_pool) {
        // The slot's results from its previous frame are read before its queries are reset. Query
        // 0 then marks the start of this frame.
        profile_read_slot(c, slot);
        c->vk.vkCmdResetQueryPool(f.cmd, c->query_pool, slot * kQueriesPerSlot, kQueriesPerSlot);
        c->vk.vkCmdWriteTimestamp(f.cmd, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, c->query_pool, slot * kQueriesPerSlot);
    }
    write_constants(c, f, slot);

    uint32_t timed = 0;
    for (uint32_t p = 0; p < c->variant->pass_count; p++) {
        uint8_t kind = c->variant->passes[p].kind;
        // RCAS passes are skipped when sharpness ≤ 0, and SPD passes when auto exposure is off.
        // Skipped passes take no timestamp, so slot_passes maps each stamp index to its pass.
        if ((kind == kRcas && !f.sharpen) || (kind == kSpd && !f.auto_exposure)) continue;
        if (!record_pass(c, f, slot, p)) return false;
        if (c->query_pool) {
            c->vk.vkCmdWriteTimestamp(f.cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, c->query_pool,
                                      slot * kQueriesPerSlot + 1 + timed);
            c->slot_passes[slot][timed++] = (uint8_t)p;
        }
        // Placed after every pass, so each pass sees all earlier writes, including writes to the
        // resource it is about to overwrite.
        global_barrier(c, f.cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                       VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT);
    }
    c->slot_timed[slot] = timed;
    return true;
}

}  // namespace fsr4
