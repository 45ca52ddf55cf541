/* The device's records: the context every layer reads, the adapter list,
 * the fault and FSR 4 switches and the swapchain function table the
 * bring-up fills; the two exported words that ask hybrid-graphics drivers
 * for the discrete adapter. */
#include <stdint.h>

#include "runtime/nvn/vulkan/device/vk_context.h"

extern "C" {
__attribute__((visibility("default"))) vk_context g_vk;
__attribute__((visibility("default"))) uint8_t fsr4_device_ok;
__attribute__((visibility("default"))) vk_adapter_info *g_vk_adapters;
__attribute__((visibility("default"))) uint32_t g_vk_adapter_count;
__attribute__((visibility("default"))) uint32_t NvOptimusEnablement = 1;
__attribute__((visibility("default"))) uint32_t AmdPowerXpressRequestHighPerformance = 1;
uint8_t device_fault_on;
vk_swapchain_fns g_vk_sc;
}
