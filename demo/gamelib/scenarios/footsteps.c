/* Footstep contacts of a party follower at a high frame rate: the game
 * keeps its party (game_party.c) and, for the leader and a follower, an
 * animated object playing a clip of 2 s with one left and one right
 * contact. It asks the runtime before each contact sounds: the follower's
 * left contact, the same contact again at once (as a fast frame rate hits
 * it twice), the leader's left contact and the follower's right one. The
 * game prints each answer. */
#include <string.h>

#include "demo_kernel.h"
#include "game_party.h"

_Bool tavo_footstep_marker(kestrum_cpu *cpu, uint64_t object, uint64_t contact);

#define FS_CLIP_FRAMES 61u /* 2 s at 1/30 s a frame */
#define FS_LEFT_AT 10u     /* contact times in 1/30 s */
#define FS_RIGHT_AT 40u
#define FS_EVENT_BYTES 40u
#define FS_SITE (DEMO_FN_main_nnMain + 0xA0)

static game_party g_world;

static void st16(uint64_t a, uint16_t v) { memcpy((void *)(uintptr_t)a, &v, 2); }
static void st32(uint64_t a, uint32_t v) { memcpy((void *)(uintptr_t)a, &v, 4); }
static void stf(uint64_t a, float v) { memcpy((void *)(uintptr_t)a, &v, 4); }

/* One contact event at a: size, kind 15, time, flag byte, name. */
static void contact(uint64_t a, uint16_t time, char foot)
{
    st16(a, FS_EVENT_BYTES);
    st16(a + 2, 15);
    st16(a + 8, time);
    memcpy((void *)(uintptr_t)(a + 28), "JLft_", 5);
    *(char *)(uintptr_t)(a + 33) = foot;
    *(char *)(uintptr_t)(a + 34) = 0;
}

/* An animated object at o (0x1000 bytes, its parts after it up to 0x2000)
 * for the character object chara; the address of its left contact, and
 * of its right one in *right. */
static uint64_t animated(uint64_t o, uint64_t chara, uint64_t party_value, uint64_t *right)
{
    const uint64_t link1 = o + 0x1000, link2 = o + 0x1040, events = o + 0x1100, clip_rec = o + 0x1180;
    const uint64_t anims = o + 0x11c0, anim = o + 0x1200, clip_ref = o + 0x1300, clip = o + 0x1340;
    const uint64_t block = o + 0x1400;
    demo_st64(o + 0x08, link1);
    demo_st64(link1 + 0x08, link2);
    demo_st64(link2 + 0x38, party_value);
    demo_st64(o + 0x38, chara);
    /* The clip event table: one 160-byte record whose event block is block. */
    demo_st64(o + 0x58, events);
    demo_st64(events + 0x10, events + 0x40);
    demo_st64(events + 0x18, 1);
    demo_st64(events + 0x40 + 8, block);
    /* Layer 0, slot 0 plays animation entry 0 and clip record 0. */
    demo_st64(o + 0x78, anims);
    demo_st64(o + 0x80, 1);
    demo_st64(anims + 8, anim);
    demo_st64(o + 0x1d8, clip_rec);
    st32(clip_rec + 0x10, 0);
    *(uint8_t *)(uintptr_t)(anim + 0x94) = 2; /* playing */
    stf(anim + 0x88, 1.0f);
    demo_st64(anim + 0x18, clip_ref);
    demo_st64(clip_ref + 0x18, clip);
    stf(clip + 0x28, 1.0f / 30);
    st32(clip + 0x2c, FS_CLIP_FRAMES);
    /* The block: an 8-byte header, the two contacts, the end. */
    st16(block, 8);
    contact(block + 8, FS_LEFT_AT, 'L');
    contact(block + 8 + FS_EVENT_BYTES, FS_RIGHT_AT, 'R');
    st16(block + 8 + 2 * FS_EVENT_BYTES, 8);
    st16(block + 8 + 2 * FS_EVENT_BYTES + 2, 0);
    *right = block + 8 + FS_EVENT_BYTES;
    return block + 8;
}

static void ask(kestrum_cpu *cpu, const char *who, uint64_t object, uint64_t contact_at)
{
    const int sounds = tavo_footstep_marker(cpu, object, contact_at);
    demo_log("footsteps: %s: %s\n", who, sounds ? "sounds" : "silent");
}

static int run_footsteps(kestrum_cpu *cpu)
{
    if (demo_svc(cpu, 0x01, FS_SITE, 0, 0x200000, 0, 0) != DEMO_SVC_OK) return 1;
    const uint64_t heap = cpu->x[1];
    game_party_build(&g_world, heap);
    const uint64_t party_value = g_world.party + 32;
    const uint64_t leader = heap + 0x40000, follower = heap + 0x42000;
    uint64_t leader_right, follower_right;
    const uint64_t leader_left = animated(leader, g_world.chara[0], party_value, &leader_right);
    const uint64_t follower_left = animated(follower, g_world.chara[1], party_value, &follower_right);
    demo_log("footsteps: clip of %u frames, contacts at %u and %u, %llu in the field group\n", FS_CLIP_FRAMES,
             FS_LEFT_AT, FS_RIGHT_AT, (unsigned long long)game_list_count_of(&g_world));

    /* The answers depend on the fps setting: the game only prints them. */
    ask(cpu, "follower left contact", follower, follower_left);
    ask(cpu, "follower left contact again", follower, follower_left);
    ask(cpu, "leader left contact", leader, leader_left);
    ask(cpu, "leader left contact again", leader, leader_left);
    ask(cpu, "follower right contact", follower, follower_right);
    return 0;
}

DEMO_SCENARIO("footsteps", "a follower's repeated footstep contacts at a high frame rate", run_footsteps);
