/* The hosted game's party functions at the game's addresses, answering
 * from the world game_party_build makes in the guest heap. */
#include "game_party.h"

game_party *g_game_party;
uint64_t g_game_party_control, g_game_party_leader;

static void st16(uint64_t a, uint16_t v) { *(volatile uint16_t *)(uintptr_t)a = v; }
static void st32(uint64_t a, uint32_t v) { *(volatile uint32_t *)(uintptr_t)a = v; }
static void stf(uint64_t a, float v) { *(volatile float *)(uintptr_t)a = v; }

static uint64_t object(uint64_t at, uint64_t vtable)
{
    demo_st64(at, vtable);
    return at;
}

void game_party_build(game_party *g, uint64_t base)
{
    for (uint64_t a = base; a < base + 0x40000; a += 8) demo_st64(a, 0);
    g->base = base;
    g->party = object(base + 0x0000, GP_VT_PARTY);
    g->hud = object(base + 0x1000, GP_VT_HUD);
    g->state = object(base + 0x2000, GP_VT_STATE);
    stf(g->state + 12, 1.0f); /* in the field: no menu, no loading */
    for (int i = 0; i < 3; i++) {
        /* A member component: its entity 56 bytes before it, up 16 before. */
        g->members[i] = object(base + 0x3000 + 0x100 * (uint64_t)i + 64, GP_VT_MEMBER);
        st32(g->members[i] - 56, 0x101 + (uint32_t)i);
        st32(g->members[i] - 16, 1);
    }
    g->palette = object(base + 0x4000, GP_VT_PALETTE);
    g->camera = object(base + 0x5000, GP_VT_CAMERA);
    g->holder = object(base + 0x6000, GP_VT_MAPJUMP);
    g->roster = base + 0x7000;
    for (int i = 0; i < 3; i++) st16(g->roster + 2 * (uint64_t)i, (uint16_t)(i + 1));
    demo_st64(g->roster + 24, 3);
    g->group = base + 0x8000;
    g->list = base + 0x9000;
    g->list_vtable = base + 0xa000;
    demo_st64(g->group + 64, g->list + 8);
    demo_st64(g->list, g->list_vtable);
    demo_st64(g->list_vtable + 32, DEMO_FN_main_game_list_clear);
    demo_st64(g->list_vtable + 40, DEMO_FN_main_game_list_add);
    demo_st64(g->list_vtable + 24, DEMO_FN_main_game_list_count);
    demo_st64(g->list_vtable + 64, DEMO_FN_main_game_list_first);
    for (int i = 0; i < 3; i++) {
        st32(g->list + 0x6a0 + 48 * (uint64_t)i, 0x101 + (uint32_t)i);
        g->chara[i] = object(base + 0x10000 + 0x4000 * (uint64_t)i, GP_VT_CHARA);
        demo_st64(g->chara[i] + GP_CHARA_HOOK, GP_CHARA_HOOK_VALUE);
        st32(g->chara[i] + 0x34, 0x101 + (uint32_t)i);
    }
    demo_st64(g->list + 0x730, 3);
    g_game_party = g;
}

/* x0: the party value (party object + 32); the roster. */
DEMO_FUNCTION(main, game_party_roster)
{
    cpu->x[0] = g_game_party && cpu->x[0] == g_game_party->party + 32 ? g_game_party->roster : 0;
}

/* x0: a stack slot holding the party value; the field group. */
DEMO_FUNCTION(main, game_field_group)
{
    cpu->x[0] = g_game_party && demo_ld64(cpu->x[0]) == g_game_party->party + 32 ? g_game_party->group : 0;
}

/* x1: a member id; its entity handle. */
DEMO_FUNCTION(main, game_member_entity)
{
    cpu->x[0] = cpu->x[1] >= 1 && cpu->x[1] <= 3 ? 0x100 + cpu->x[1] : 0;
}

/* x0: an out slot, x2: an entity handle; the character object. */
DEMO_FUNCTION(main, game_entity_object)
{
    const uint64_t h = cpu->x[2];
    demo_st64(cpu->x[0], g_game_party && h >= 0x101 && h <= 0x103 ? g_game_party->chara[h - 0x101] : 0);
}

/* x1: the new leader's entity / id. */
DEMO_FUNCTION(main, game_player_control) { g_game_party_control = cpu->x[1]; }
DEMO_FUNCTION(main, game_set_leader) { g_game_party_leader = cpu->x[1]; }

DEMO_FUNCTION(main, game_list_clear) { demo_st64(cpu->x[0] + 0x730, 0); }
DEMO_FUNCTION(main, game_list_add)
{
    const uint64_t n = demo_ld64(cpu->x[0] + 0x730);
    if (n < 3) st32(cpu->x[0] + 0x6a0 + 48 * n, (uint32_t)cpu->x[1]);
    demo_st64(cpu->x[0] + 0x730, n + 1);
}
DEMO_FUNCTION(main, game_list_count) { cpu->x[0] = demo_ld64(cpu->x[0] + 0x730); }
DEMO_FUNCTION(main, game_list_first) { cpu->x[0] = *(volatile uint32_t *)(uintptr_t)(cpu->x[0] + 0x6a0); }
