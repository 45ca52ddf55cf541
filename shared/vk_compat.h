#pragma once
/* Vulkan names that the system headers (1.3.239) do not have yet, with the
 * values of the public Vulkan registry. Each block steps aside once the
 * headers define the name themselves. */
#include <vulkan/vulkan.h>

#ifndef VK_API_VERSION_1_4
#define VK_API_VERSION_1_4 VK_MAKE_API_VERSION(0, 1, 4, 0)
#endif

/* VK_KHR_dynamic_rendering_local_read */
#ifndef VK_KHR_dynamic_rendering_local_read
#define VK_KHR_DYNAMIC_RENDERING_LOCAL_READ_EXTENSION_NAME "VK_KHR_dynamic_rendering_local_read"
#define VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DYNAMIC_RENDERING_LOCAL_READ_FEATURES_KHR ((VkStructureType)1000232000)
typedef struct VkPhysicalDeviceDynamicRenderingLocalReadFeaturesKHR {
    VkStructureType sType;
    void *pNext;
    VkBool32 dynamicRenderingLocalRead;
} VkPhysicalDeviceDynamicRenderingLocalReadFeaturesKHR;
#endif

/* VK_VALVE_shader_mixed_float_dot_product */
#ifndef VK_VALVE_shader_mixed_float_dot_product
#define VK_VALVE_SHADER_MIXED_FLOAT_DOT_PRODUCT_EXTENSION_NAME "VK_VALVE_shader_mixed_float_dot_product"
#define VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_MIXED_FLOAT_DOT_PRODUCT_FEATURES_VALVE ((VkStructureType)1000673000)
typedef struct VkPhysicalDeviceShaderMixedFloatDotProductFeaturesVALVE {
    VkStructureType sType;
    void *pNext;
    VkBool32 shaderMixedFloatDotProductFloat16AccFloat32;
    VkBool32 shaderMixedFloatDotProductFloat16AccFloat16;
    VkBool32 shaderMixedFloatDotProductBFloat16Acc;
    VkBool32 shaderMixedFloatDotProductFloat8AccFloat32;
} VkPhysicalDeviceShaderMixedFloatDotProductFeaturesVALVE;
#endif

/* VK_KHR_cooperative_matrix: only its name is needed (a pass that uses
 * cooperative matrices is built only where the device offers them). */
#ifndef VK_KHR_cooperative_matrix
#define VK_KHR_COOPERATIVE_MATRIX_EXTENSION_NAME "VK_KHR_cooperative_matrix"
#endif

/* What the validation layer of this platform (1.3.239) is too old to know:
 * the structure types and extensions above, and what local read permits. A
 * message that only reports one of these is not an API misuse. This is the
 * one list of them. */
#define VK_COMPAT_NEWER_THAN_LAYER                                                           \
    {                                                                                        \
        "(1000232000)" /* dynamic rendering local read features */,                          \
        "(1000673000)" /* VALVE mixed float dot product features */,                         \
        "Extension VK_KHR_dynamic_rendering_local_read is not supported by this layer",      \
        "Extension VK_VALVE_shader_mixed_float_dot_product is not supported by this layer",  \
        /* a by-region barrier inside dynamic rendering, which local read allows */           \
        "VUID-vkCmdPipelineBarrier2-None-06191",                                             \
    }
