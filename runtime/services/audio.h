#pragma once
/* The game's sound: "audren:u" (audio renderers that mix voices on a host
 * thread into an SDL audio stream), "audout:u" (plain 16-bit PCM outputs
 * fed to SDL by a host thread) and "hwopus" (Opus decoders on libopus).
 * Without an audio device, or in deterministic mode, renderers and outputs
 * keep time on the clock (virtual timers in deterministic mode) so the game
 * is paced exactly as with sound. */
#include "runtime/core/ipc/ipc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The three `.svc` rows' handlers. */
void audren_handler(service *svc, ipc_request *req, ipc_response *resp);
void audout_handler(service *svc, ipc_request *req, ipc_response *resp);
void hwopus_handler(service *svc, ipc_request *req, ipc_response *resp);

/* The reset row: stops and frees every registered renderer and output,
 * printing how many were closed. */
void audio_reset(void);

#ifdef __cplusplus
}
#endif
