#pragma once
/* FSR 4 Lite preparation: finding the outside tool that makes the model
 * files, telling whether they are ready, running the tool and following its
 * progress file. The tool leads its own process group so that stopping it
 * ends whatever it started; it gets the launcher's start-up environment
 * unchanged. Everything runs on the UI thread and never waits for the tool. */
#include <stdint.h>

#include <string>

#define LAUNCHER_FSR4PREP "pellum-fsr4prep"
/* The preparation polls its progress file at most this often. */
#define FSR4_PREP_POLL_MS 250

/* TAVO_FSR4PREP_DIR when set and not empty (used unchanged), else
 * <root>/build/fsr4prep. */
std::string fsr4_prep_dir(void);
bool fsr4_prep_tool_present(void);
/* The model files are ready in one of the three folders the runtime may be
 * given: PELLUM_FSR4_ASSET_DIR as the runtime receives it (a row of
 * tavo_env.ini over the launcher's environment), <root>/fsr4,
 * <root>/build/fsr4. "Ready" is
 * the runtime's own rule (all four weight files of their exact size), so a
 * half-written folder is never taken for ready. */
bool fsr4_assets_ready(void);
/* Starts the tool; status_text says how it went. */
void start_fsr4_prep(void);
/* The per-frame step (SDL's tick count as the clock). */
void fsr4_prep_poll(void);
/* The same with the clock given (milliseconds): at most every 250 ms reads
 * the progress file, then reports the tool's end when it has ended. */
void fsr4_prep_poll_at(uint64_t now_ms);
/* The progress file's text into fsr4_prep_progress and fsr4_detail; false
 * (nothing changed) when it is not three whole fields with a total above 0. */
bool fsr4_prep_apply_progress(const char *text);
/* Kills the tool's whole group (when the launcher quits without a game). */
void fsr4_prep_stop(void);
/* The upscaler section's FSR 4 Lite block (inside a launcher frame). */
void fsr4_prep_block(void);
