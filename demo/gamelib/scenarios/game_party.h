/* The hosted game's party as the game patches find it: the seven objects
 * the finder looks for by vtable, the roster, the field group with its
 * entity list, and one character object per member, built in the guest
 * heap; and the game functions at the game's addresses that the patches
 * call (game_party.c). The party and footsteps scenarios share them. */
#ifndef DEMO_GAME_PARTY_H
#define DEMO_GAME_PARTY_H

#include "demo.h"

/* The vtables of the seven objects: party, battle HUD, game state, party
 * member component, art palette, camera, map jump holder. */
#define GP_VT_PARTY 0x7000b35210ull
#define GP_VT_HUD 0x7000b63248ull
#define GP_VT_STATE 0x7000b3c740ull
#define GP_VT_MEMBER 0x7000b44b08ull
#define GP_VT_PALETTE 0x7000b4ac68ull
#define GP_VT_CAMERA 0x7000b381f0ull
#define GP_VT_MAPJUMP 0x7000b654a0ull
#define GP_VT_CHARA 0x7000b5de38ull
#define GP_CHARA_HOOK 7128ull
#define GP_CHARA_HOOK_VALUE 0x700042d3d0ull

/* The game's addresses pinned in demo_game.txt. */
_Static_assert(DEMO_FN_main_game_party_roster == 0x70000b6790ull, "roster");
_Static_assert(DEMO_FN_main_game_field_group == 0x7000593120ull, "field group");
_Static_assert(DEMO_FN_main_game_member_entity == 0x70004c5490ull, "member entity");
_Static_assert(DEMO_FN_main_game_player_control == 0x70000507e0ull, "player control");
_Static_assert(DEMO_FN_main_game_set_leader == 0x70004c5710ull, "leader");
_Static_assert(DEMO_FN_main_game_entity_object == 0x700049f8c0ull, "entity object");

typedef struct game_party {
    uint64_t base;  /* the heap block everything lies in */
    uint64_t party, hud, state, members[3], palette, camera, holder;
    uint64_t roster, group, list, list_vtable;
    uint64_t chara[3]; /* the character objects of members 1 to 3 */
} game_party;

/* The world in the heap block at base (0x40000 bytes): three members 1,
 * 2, 3 with entity handles 0x101 to 0x103, in the field, no battle. */
DEMO_HIDDEN void game_party_build(game_party *g, uint64_t base);
/* The world the game functions answer from (null: none). */
extern DEMO_HIDDEN game_party *g_game_party;
/* What the functions were asked last: player control's entity, the
 * leader's id. */
extern DEMO_HIDDEN uint64_t g_game_party_control, g_game_party_leader;

static inline uint16_t game_roster_id(const game_party *g, int i)
{
    return *(volatile uint16_t *)(uintptr_t)(g->roster + 2 * (uint64_t)i);
}
/* The entity list's members: 48-byte entries from +0x6a0, count at +0x730. */
static inline uint64_t game_list_count_of(const game_party *g) { return demo_ld64(g->list + 0x730); }
static inline uint32_t game_list_member(const game_party *g, int i)
{
    return *(volatile uint32_t *)(uintptr_t)(g->list + 0x6a0 + 48 * (uint64_t)i);
}

#endif
