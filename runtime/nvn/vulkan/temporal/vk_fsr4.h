#pragma once
/* The runtime's side of the FSR 4 library pellum_fsr4 (upscaler id 5, FSR 4
 * Lite): finding and loading the library at run time, checking its table
 * and the model files, one upscaler context per output size and model,
 * replaced contexts destroyed only once the GPU is done with them, and at
 * most eight dispatches of a context in flight. The description crossing
 * into the library is pellum_fsr4.h's DispatchDesc.
 *
 * Every call comes from the presenting thread, after vkq_drain, so that the
 * library records behind everything queued before. Every failure prints one
 * "[fsr4] " line and answers false; the present chain then scales
 * spatially. Only the output-size test and a null context from the
 * library's create are retried; any other failure is final for the run. */
#include <stdbool.h>

#include "fsr4_upscaler/pellum_fsr4.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Whether FSR 4 can run now. False while the swapchain is larger than
 * 3840x2160 (one line per such extent; nothing else is touched); the first
 * call within that limit loads and checks the library and the four weight
 * files, and its verdict stands for the run. */
bool fsr4_available(void);

/* Records one upscale into desc->command_buffer (recording, no render pass
 * open). Rebuilds the context when the output size or model changed (and
 * then discards the history in this frame's dispatch). False without
 * recording anything when FSR 4 is unavailable, the output is outside
 * 1..3840 x 1..2160, the render size is zero or larger than the output (this
 * frame only), or eight dispatches of the context are already in the
 * recording being built. */
bool fsr4_record(const DispatchDesc *desc);

#ifdef __cplusplus
}
#endif
