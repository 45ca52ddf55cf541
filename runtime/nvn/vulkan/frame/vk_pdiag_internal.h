#pragma once
/* The presentation diagnostics' switches, parsed once from their variables
 * by pure functions, and the pure pieces of the tools (the settings hash of
 * the interval file, the flicker scan over host pixels), for the frame
 * folder's units, tests and benchmarks. */
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

constexpr size_t VK_SCAN_DIR_MAX = 400;
constexpr uint32_t VK_SCAN_BLOCK_MIN = 8;
constexpr int VK_FLICKER_HISTORY = 17;

struct vk_pdiag_config {
    long trace_first, trace_last; /* both 0: off */
    uint64_t watch_address, watch_enable;
    long hitch_first, hitch_last, hitch_ms;
    bool dup_check;
    long dup_values; /* -1: none */
    long rec_first, rec_last; /* -1: off */
    uint32_t rec_w, rec_h;
    std::string rec_out;
    bool scan;
    std::string scan_dir;
    float scan_threshold;
    uint32_t scan_block;
    bool scan_all;
    bool log_hitch;
    bool present_stats;
    std::string intervals, ini;
    long slow_ms, slow_until;
    std::vector<uint64_t> shot_at;
    long shot_every, shot_from;
    bool exit_after_shot;
    long debug_start, debug_len;
    std::vector<uint64_t> gpuprof_at;
    bool gpuprof_slow;
    double fps_interval_s;
};

/* The variables' values as the parser sees them (null when unset). */
typedef const char *(*vk_env_get)(const char *name);
/* Every switch from its variable; a form that does not parse leaves its
 * tool off. */
vk_pdiag_config vk_pdiag_parse(vk_env_get get);
/* "%ld:%ld"-style forms: n numbers joined by colons; true when all parse. */
bool vk_parse_longs(const char *text, long *out, int n);
/* "%ux%u" with both non-zero. */
bool vk_parse_size(const char *text, uint32_t *w, uint32_t *h);
/* A comma-separated list of frame numbers, in the given order. */
std::vector<uint64_t> vk_parse_frames(const char *text);
/* The scan form: a folder (a leading drive letter "X:" stays in it),
 * optionally ":threshold" and ":block"; false for a folder over 400 bytes
 * or numbers that do not parse. */
bool vk_parse_scan(const char *text, std::string *dir, float *threshold, uint32_t *block);

/* The parsed switches of this process (read on first use). */
const vk_pdiag_config &vk_pdiag_cfg(void);
/* Reads the variables again and resets every tool's state (tests and
 * benchmarks that switch tools on and off in one process). */
void vk_pdiag_reload(void);
/* The next vk_pdiag_cfg reads the variables again. */
void vk_pdiag_cfg_reparse(void);
/* Forgets the last step's state (screenshot cursor, FPS report, streaks). */
void vk_pdiag_tail_reset(void);

/* The interval file's settings hash: every byte XORed in, then times
 * 0x100000001b3, from 0x14650fb0739d0383 (also the hash of a file that
 * cannot be read). */
uint64_t vk_config_hash(const uint8_t *bytes, size_t n);
constexpr uint64_t VK_CONFIG_HASH_BASIS = 0x14650fb0739d0383ull;

/* ---- capture (duplicate check and raw recorder, vk_capture.cpp) ---- */

void vk_capture_frame(struct vk_tex_backend *image, uint64_t frame);
/* Frees the capture images and buffers and forgets their state. */
void vk_capture_reset(void);

/* ---- the flicker scan over recorded frames (vk_flicker.cpp) ---- */

struct vk_flicker {
    std::string dir;
    float threshold;
    uint32_t block, w, h, bx, by;
    bool write_all;
    std::vector<uint8_t> pixels[VK_FLICKER_HISTORY];
    std::vector<float> luma[VK_FLICKER_HISTORY];
    uint64_t frame_of[VK_FLICKER_HISTORY];
    uint64_t count;
    int64_t last_report; /* -1: none */
    int files;
};
/* Host bytes the scan of w x h frames keeps: 17 frames and their block
 * means. */
uint64_t vk_flicker_bytes(uint32_t w, uint32_t h, uint32_t block);
/* What the scan may take of this machine's memory: half of what is
 * available now (MemAvailable, else the free physical memory). */
uint64_t vk_flicker_budget(void);
/* Prepares the scan of w x h RGBA frames (prints its line); false, printing
 * nothing, when its bytes exceed `budget` or the 17 host copies cannot be
 * allocated. */
bool vk_flicker_init(vk_flicker *f, const std::string &dir, float threshold, uint32_t block, bool write_all,
                     uint32_t w, uint32_t h, uint64_t budget);
/* One recorded frame (w x h RGBA, tightly packed). */
void vk_flicker_feed(vk_flicker *f, const uint8_t *rgba, uint64_t frame);
