#pragma once
/* What the party units share: the game's objects and functions they use,
 * the object snapshot the finder thread publishes, and the steps of the
 * tick that the developer automation uses too. Also their tests' seams. */
#include <stddef.h>
#include <stdint.h>

#include "runtime/core/dispatch/guest_cpu.h"

/* The lists of the object snapshot, by the object's vtable. */
enum party_list {
    PARTY_LIST_PARTY,    /* party object; the party calls take its address + 32 */
    PARTY_LIST_HUD,      /* battle HUD */
    PARTY_LIST_STATE,    /* game state object (the field test) */
    PARTY_LIST_MEMBER,   /* party member component */
    PARTY_LIST_PALETTE,  /* battle art palette */
    PARTY_LIST_CAMERA,   /* game camera */
    PARTY_LIST_MAPJUMP,  /* map jump holder */
    PARTY_LISTS
};
#define PARTY_LIST_MAX 32

extern const uint64_t g_party_vtables[PARTY_LISTS];

/* 7 lists of 32 addresses, then 7 counts: 1824 bytes. */
struct party_snapshot {
    uint64_t addr[PARTY_LISTS][PARTY_LIST_MAX];
    uint32_t count[PARTY_LISTS];
    uint32_t pad;
};
static_assert(sizeof(party_snapshot) == 1824, "the snapshot is 1824 bytes");

/* Object fields. */
#define PARTY_CALL_OFFSET 32ull      /* party object: the party calls' argument */
#define PARTY_HUD_BATTLE 704ull      /* 64-bit battle-active word */
#define PARTY_HUD_LEADER 720ull      /* 32-bit leader entity */
#define PARTY_HUD_FLAGS 816ull
#define PARTY_MEMBER_ENTITY 56ull    /* before the component: 32-bit entity handle */
#define PARTY_MEMBER_UP 16ull        /* before the component: 0 when the member is down */
#define PARTY_PALETTE_SLOT 456ull
#define PARTY_CAMERA_YAW 496ull      /* and +500 */
#define PARTY_CAMERA_PITCH 504ull    /* and +508 */
#define PARTY_MAPJUMP_MANAGER 88ull
#define PARTY_ROSTER_COUNT 24ull
#define PARTY_GROUP_LIST 64ull       /* field group: entity list object + 8 */

/* Game functions. */
#define PARTY_FN_ROSTER 0x70000b6790ull
#define PARTY_FN_FIELD_GROUP 0x7000593120ull
#define PARTY_FN_ENTITY 0x70004c5490ull
#define PARTY_FN_CONTROL 0x70000507e0ull
#define PARTY_FN_LEADER 0x70004c5710ull
#define PARTY_FN_ENTITY_OBJECT 0x700049f8c0ull
#define PARTY_FN_STORY 0x7000592b80ull
#define PARTY_FN_MAP_JUMP 0x70000e19f0ull
#define PARTY_FN_THEATER 0x700032ae90ull
#define PARTY_FN_EVENT_STATE 0x7000503210ull
#define PARTY_FN_EVENT_START 0x70004f39e0ull
/* Entity list vtable slots. */
#define PARTY_LIST_CLEAR 32ull
#define PARTY_LIST_ADD 40ull
#define PARTY_LIST_COUNT 24ull
#define PARTY_LIST_FIRST 64ull

/* Other game data. */
#define PARTY_EVENT_MANAGER_POINTER 0x7000b90f40ull
#define PARTY_CHARA_VTABLE 0x7000b5de38ull
#define PARTY_CHARA_POSITION_SLOT 0x7000b5de70ull
#define PARTY_CHARA_POSITION 272ull  /* in the getter's result: x, y, z */
#define PARTY_CHARA_HOOK 7128ull
#define PARTY_CHARA_HOOK_VALUE 0x700042d3d0ull
#define PARTY_EVENT_VTABLE_AT 0x7000b8c9a0ull
#define PARTY_EVENT_WORD_AT 0x70009cfd18ull
#define PARTY_STORY_WORD 5280ull

/* Guest pad buttons the tick presses. */
#define PARTY_BUTTON_A 0x1ull
#define PARTY_BUTTON_R 0x80ull
#define PARTY_BUTTON_LEFT 0x1000ull
#define PARTY_BUTTON_RIGHT 0x4000ull

/* ---- the finder thread (party_finder.cpp) ---- */

/* One walk of the guest heap's committed read-write pages for the vtables. */
void party_finder_scan(party_snapshot *out);
/* Whether a snapshot still serves: every address holds its vtable and the
 * lists the users need are there. */
bool party_finder_fresh(const party_snapshot &s);
/* The published snapshot, copied under the shared lock. */
void party_snapshot_copy(party_snapshot *out);
void party_snapshot_publish(const party_snapshot &s);
/* A reader did not find what it needed. */
void party_request_rescan(void);
bool party_rescan_requested(void);
/* Starts the finder thread once. */
void party_finder_start(void);
/* What the users need of the snapshot. */
void party_finder_need(bool camera, bool warp);

/* ---- steps of the tick (party.cpp) ---- */

/* The object of a list, or 0; an address that no longer holds its
 * vtable raises the rescan flag. */
uint64_t party_object(const party_snapshot &s, int list, uint32_t i = 0);
/* The game state object says the field is playable. */
bool party_field_test(const party_snapshot &s);
/* An event, a cutscene or a movie plays. */
bool party_scene_plays(uint64_t present);
/* The event manager, or 0. */
uint64_t party_event_manager(void);
/* A nested guest call with x0 to x2; 0 when it could not run. */
uint64_t party_call(guest_cpu *cpu, uint64_t fn, uint64_t x0, uint64_t x1 = 0, uint64_t x2 = 0);
/* The member's entity handle, 0 when none. */
uint32_t party_entity_of(guest_cpu *cpu, uint64_t party, uint32_t member);
/* The object of an entity handle (through the game's out slot), or 0. */
uint64_t party_entity_object(guest_cpu *cpu, uint64_t owner, uint32_t handle);
/* The field group's entity list object, or 0: of the party object, or
 * of the value the party calls take (its address + 32). */
uint64_t party_field_group_list(guest_cpu *cpu, uint64_t party);
uint64_t party_group_list_of(guest_cpu *cpu, uint64_t party_value);
/* A character object's position through the game's getter. */
bool party_position(guest_cpu *cpu, uint64_t object, float *xyz);
/* The pending switch, set directly (the automation's switch list). */
void party_switch_pending(int32_t direction);
/* Whether a line printed for a kept request may print now: at most once
 * per 240 presented frames per kind. */
bool party_line_due(int kind, uint64_t present);
enum { PARTY_LINE_NOT_READY, PARTY_LINE_SCENE, PARTY_LINE_NO_GROUP, PARTY_LINES };

/* ---- developer automation (party_automation.cpp, party_tour.cpp) ---- */

/* Runs the automation due at this presented frame. */
void party_automation_tick(guest_cpu *cpu, uint64_t present);
/* Whether the automation needs the objects, the camera, the map jump. */
bool party_automation_active(void);
bool party_automation_needs_camera(void);
bool party_automation_needs_warp(void);
/* The automation's pad buttons for this poll. */
uint64_t party_automation_buttons(void);
/* A member id the automation treats as down (TAVO_PARTY_TEST_DOWN), or -1. */
int64_t party_test_down(void);
/* Whether the art walk logs its steps (TAVO_ART_AT present). */
bool party_art_log(void);
/* A map jump to (map, sub-map) at a position, angle in degrees. */
bool party_map_jump(guest_cpu *cpu, const party_snapshot &s, uint64_t present, uint32_t map, uint32_t sub,
                    const float *xyz, float angle_deg);
/* Starts a game event by name when the event manager is idle. */
void party_start_event(guest_cpu *cpu, const char *name, uint64_t present);
/* The tour (party_tour.cpp). */
void party_tour_tick(guest_cpu *cpu, uint64_t present);
bool party_tour_active(void);
uint64_t party_tour_buttons(void);
void party_tour_test_reset(void);

/* ---- tests ---- */

void party_test_reset(void);
/* Keeps the finder thread from starting (tests publish snapshots). */
void party_test_no_thread(bool no_thread);
void party_automation_test_reset(void);
