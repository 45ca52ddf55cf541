/* Party switching as the game sees it: the game keeps its party in the
 * guest heap (the seven objects the runtime finds by vtable, a roster of
 * members 1, 2, 3, the field group) and polls the pad once per vsync; the
 * runtime's tick inside the pad poll carries out a requested leader switch
 * through the game's own functions. The game prints its roster, its field
 * group and what its functions were asked after every poll that changed
 * them. TAVO_PARTY_SWITCH_AT asks for the switch. */
#include <string.h>

#include "demo_kernel.h"
#include "game_party.h"

#define PT_SCRATCH (DEMO_OBJ_main_g_demo_heap + 0x30000)
#define PT_ID (PT_SCRATCH + 0x00)
#define PT_VSYNC_EVENT (PT_SCRATCH + 0x40)
#define PT_HANDLES (PT_SCRATCH + 0xC0)
#define PT_STATE (PT_SCRATCH + 0x100)
#define PT_DISPLAY (PT_SCRATCH + 0x1C0)
#define PT_SITE (DEMO_FN_main_nnMain + 0x90)
#define PT_POLLS_MAX 600
#define PT_POLLS_AFTER 3

static game_party g_party;

static uint32_t vsync_event(kestrum_cpu *cpu)
{
    cpu->x[0] = PT_DISPLAY;
    demo_call_slot(cpu, DEMO_PLT_main__ZN2nn2vi18OpenDefaultDisplayEPPNS0_7DisplayE, PT_SITE);
    cpu->x[0] = PT_VSYNC_EVENT;
    cpu->x[1] = demo_ld64(PT_DISPLAY);
    demo_call_slot(cpu, DEMO_PLT_main__ZN2nn2vi20GetDisplayVsyncEventEPNS_2os15SystemEventTypeEPNS0_7DisplayE,
                   PT_SITE + 4);
    return demo_ld32(PT_VSYNC_EVENT);
}

static void poll_once(kestrum_cpu *cpu, uint32_t vsync)
{
    demo_st32(PT_HANDLES, vsync);
    demo_svc(cpu, 0x18, PT_SITE + 8, 0, PT_HANDLES, 1, 1000000000);
    demo_svc(cpu, 0x17, PT_SITE + 12, vsync, 0, 0, 0);
    demo_st32(PT_ID, 0);
    cpu->x[0] = PT_STATE;
    cpu->x[1] = PT_ID;
    demo_call_slot(cpu, DEMO_PLT_main__ZN2nn3hid12GetNpadStateEPNS0_16NpadFullKeyStateERKj, PT_SITE + 16);
}

/* What the game sees, as one comparable line. */
static void seen(char *out, size_t n)
{
    const game_party *g = &g_party;
    snprintf(out, n,
             "roster %u %u %u, field group %llu member(s) %#x %#x %#x, player control %#llx, leader %llu, "
             "character hook %s",
             game_roster_id(g, 0), game_roster_id(g, 1), game_roster_id(g, 2),
             (unsigned long long)game_list_count_of(g), game_list_member(g, 0), game_list_member(g, 1),
             game_list_member(g, 2), (unsigned long long)g_game_party_control,
             (unsigned long long)g_game_party_leader,
             demo_ld64(g->chara[1] + GP_CHARA_HOOK) ? "set" : "cleared");
}

static int run_party(kestrum_cpu *cpu)
{
    if (demo_svc(cpu, 0x01, PT_SITE + 20, 0, 0x200000, 0, 0) != DEMO_SVC_OK) return 1;
    game_party_build(&g_party, cpu->x[1]);
    char last[256], now[256];
    seen(last, sizeof last);
    demo_log("party: %s\n", last);

    const uint32_t vsync = vsync_event(cpu);
    int polls = 0, changed_at = -1;
    while (polls < PT_POLLS_MAX && (changed_at < 0 || polls - changed_at < PT_POLLS_AFTER)) {
        poll_once(cpu, vsync);
        polls++;
        seen(now, sizeof now);
        if (strcmp(now, last) == 0) continue;
        demo_log("party: poll %d: %s\n", polls, now);
        memcpy(last, now, sizeof last);
        changed_at = polls;
    }
    demo_log("party: %d polls, leader %u\n", polls, game_roster_id(&g_party, 0));
    return changed_at < 0;
}

DEMO_SCENARIO("party", "the party in the guest heap, a leader switch through the pad poll", run_party);
