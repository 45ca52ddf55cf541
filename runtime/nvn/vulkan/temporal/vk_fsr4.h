#pragma once
/* FSR 4 Lite caller side: whether the library can run and one recorded
 * upscale per frame, described by the library's DispatchDesc.
 * Declared ahead of the unit; the bodies stand in
 * runtime/nvn/vulkan/temporal/vk_temporal_pending.cpp until it lands. */
#include <stdbool.h>

#include "fsr4_upscaler/pellum_fsr4.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Whether FSR 4 can run now (loads and checks the library once). */
bool fsr4_available(void);
/* Records one upscale into desc->command_buffer; 1 on success. Called after
 * vkq_drain. */
bool fsr4_record(const DispatchDesc *desc);

#ifdef __cplusplus
}
#endif
