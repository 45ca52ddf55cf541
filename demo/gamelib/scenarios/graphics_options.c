/* The graphics section's settings as the game meets them: it asks for its
 * grass distances at a frame's begin, takes storage for a foliage map,
 * asks for the shadow map size, builds one graphics settings object (the
 * options are applied when it is finished and its own values come back
 * while it is rebuilt), and loads a model resource with a tree and a wall
 * twice. The game prints the distances, the object's fields and the
 * resource's level-of-detail distances it sees. */
#include <string.h>

#include "demo.h"

void tavo_foliage_begin(void);
_Bool tavo_foliage_refreshing(void);
float tavo_foliage_distance(float near_distance, float far_distance);
float tavo_foliage_shading_distance(float near_distance, float far_distance);
uint64_t tavo_foliage_pool_layout(uint32_t part);
uint64_t tavo_foliage_pool_alloc(uint64_t owner);
void tavo_foliage_pool_free(uint64_t base);
void tavo_graphics_finish(uint64_t object);
void tavo_graphics_begin(uint64_t object);
void tavo_graphics_forget(uint64_t object);
uint32_t tavo_shadow_map_size(void);
void tavo_prop_lod(uint64_t resource, uint64_t size);

#define GO_OBJECT (DEMO_OBJ_main_g_demo_heap + 0x20000) /* 4640 bytes */
#define GO_MODEL (DEMO_OBJ_main_g_demo_heap + 0x22000)

static const uint16_t k_bytes[] = {941, 380, 412, 1170, 60, 236, 1312, 516, 1341};
static const uint16_t k_words[] = {872, 1148, 688, 692};

static uint8_t *at(uint64_t a) { return (uint8_t *)(uintptr_t)a; }
static void st32(uint64_t a, uint32_t v) { memcpy(at(a), &v, 4); }
static uint32_t ld32(uint64_t a)
{
    uint32_t v;
    memcpy(&v, at(a), 4);
    return v;
}
static float ldf(uint64_t a)
{
    float v;
    memcpy(&v, at(a), 4);
    return v;
}

static void grass(void)
{
    tavo_foliage_begin();
    const int refreshing = tavo_foliage_refreshing();
    demo_log("graphics-options: grass%s: draw 10-100 -> %g, 0-400 -> %g, 0-600 -> %g; shading 10-100 -> %g\n",
             refreshing ? " (refreshing)" : "", tavo_foliage_distance(10, 100), tavo_foliage_distance(0, 400),
             tavo_foliage_distance(0, 600), tavo_foliage_shading_distance(10, 100));
    const uint64_t slot = tavo_foliage_pool_alloc(0x5eed);
    at(slot)[0] = 1; /* the storage is the game's */
    demo_log("graphics-options: foliage storage at %llx, %s for the same map; part 0 of %#llx bytes\n",
             (unsigned long long)slot, tavo_foliage_pool_alloc(0x5eed) == slot ? "again" : "ANOTHER",
             (unsigned long long)tavo_foliage_pool_layout(0));
    tavo_foliage_pool_free(slot);
}

static void show_object(const char *when)
{
    char line[200];
    int n = 0;
    for (size_t i = 0; i < sizeof k_bytes / sizeof *k_bytes; i++)
        n += snprintf(line + n, sizeof line - (size_t)n, " %u", at(GO_OBJECT)[k_bytes[i]]);
    n += snprintf(line + n, sizeof line - (size_t)n, " |");
    for (size_t i = 0; i < sizeof k_words / sizeof *k_words; i++)
        n += snprintf(line + n, sizeof line - (size_t)n, " %u", ld32(GO_OBJECT + k_words[i]));
    demo_log("graphics-options: object %s:%s\n", when, line);
}

static void graphics_object(void)
{
    memset(at(GO_OBJECT), 0, 4640);
    for (size_t i = 0; i < sizeof k_bytes / sizeof *k_bytes; i++) at(GO_OBJECT)[k_bytes[i]] = 1;
    for (size_t i = 0; i < sizeof k_words / sizeof *k_words; i++) st32(GO_OBJECT + k_words[i], 5);
    show_object("built");
    tavo_graphics_finish(GO_OBJECT);
    show_object("finished");
    at(GO_OBJECT)[60] = 2; /* the game changes one field itself */
    tavo_graphics_begin(GO_OBJECT);
    show_object("rebuilding");
    tavo_graphics_finish(GO_OBJECT);
    show_object("finished again");
    tavo_graphics_forget(GO_OBJECT);
}

/* A model resource: a tree group of 3 levels (20, 40, 80) and a wall group
 * of 2 (30, 60), one mesh per level, one part per mesh. */
enum {
    M_A = 112, M_MESHES = 4, M_MESH_TABLE = 64, M_PARTS = M_MESH_TABLE + 68 * M_MESHES,
    M_B = M_A + M_PARTS + 48 * M_MESHES, M_MATERIAL_TABLE = 16, M_NAMES = M_MATERIAL_TABLE + 2 * 116,
    M_L = M_B + M_NAMES + 32, M_GROUPS = 112, M_LEVELS = M_GROUPS + 2 * 8, M_SIZE = M_L + M_LEVELS + 5 * 12 + 4,
};

static void build_model(uint64_t m)
{
    static const float dist[5] = {20, 40, 80, 30, 60};
    static const uint32_t mesh_of[5] = {0, 1, 2, 3, 3};
    memset(at(m), 0, M_SIZE);
    st32(m, 0x50000);
    st32(m + 12, M_A);
    st32(m + 16, M_B);
    st32(m + 24, M_L);
    st32(m + M_A + 28, M_MESH_TABLE);
    st32(m + M_A + 32, M_MESHES);
    for (uint32_t i = 0; i < M_MESHES; i++) {
        st32(m + M_A + M_MESH_TABLE + 68 * i, M_PARTS + 48 * i);
        st32(m + M_A + M_MESH_TABLE + 68 * i + 4, 1);
        at(m + M_A + M_PARTS + 48 * i + 14)[0] = i == 3; /* material 1 for the wall */
    }
    st32(m + M_B, M_MATERIAL_TABLE);
    st32(m + M_B + 4, 2);
    st32(m + M_B + M_MATERIAL_TABLE, M_NAMES);
    st32(m + M_B + M_MATERIAL_TABLE + 116, M_NAMES + 16);
    strcpy((char *)at(m + M_B + M_NAMES), "Tree_Oak01");
    strcpy((char *)at(m + M_B + M_NAMES + 16), "wall_stone");
    st32(m + M_L + 4, 2);
    st32(m + M_L + 8, M_GROUPS);
    st32(m + M_L + 12, 5);
    st32(m + M_L + 16, M_LEVELS);
    st32(m + M_L + M_GROUPS, 0);
    st32(m + M_L + M_GROUPS + 4, 3);
    st32(m + M_L + M_GROUPS + 8, 3);
    st32(m + M_L + M_GROUPS + 12, 2);
    for (uint32_t j = 0; j < 5; j++) {
        memcpy(at(m + M_L + M_LEVELS + 12 * j + 4), &dist[j], 4);
        st32(m + M_L + M_LEVELS + 12 * j + 8, mesh_of[j]);
    }
}

static void show_model(const char *when)
{
    char line[128];
    int n = 0;
    for (uint32_t j = 0; j < 5; j++)
        n += snprintf(line + n, sizeof line - (size_t)n, " %g", ldf(GO_MODEL + M_L + M_LEVELS + 12 * j + 4));
    demo_log("graphics-options: model %s: tree%s (wall after the third)\n", when, line);
}

static int run_graphics_options(kestrum_cpu *cpu)
{
    (void)cpu;
    grass();
    demo_log("graphics-options: shadow map %u, then %u\n", tavo_shadow_map_size(), tavo_shadow_map_size());
    graphics_object();
    build_model(GO_MODEL);
    show_model("loaded");
    tavo_prop_lod(GO_MODEL, M_SIZE);
    show_model("after the hook");
    tavo_prop_lod(GO_MODEL, M_SIZE);
    show_model("loaded again");
    return 0;
}

DEMO_SCENARIO("graphics-options", "grass distances, foliage storage, a graphics object and a model's distances",
              run_graphics_options);
