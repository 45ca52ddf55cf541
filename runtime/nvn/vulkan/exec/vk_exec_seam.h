#pragma once
/* What the layers under the executor call of it, declared in their own
 * folders (each folder's vk_calls_up.h) so that none includes a folder
 * above it; the executor's units that define those calls include this. */
#include "runtime/nvn/vulkan/device/vk_calls_up.h"
#include "runtime/nvn/vulkan/pipelines/vk_calls_up.h"
#include "runtime/nvn/vulkan/textures/vk_calls_up.h"
