/* Level-of-detail distances of the game's props. A model resource lists
 * groups of levels, each level a distance and a mesh; a group of trees or
 * rocks (told by its meshes' material names) gets its intermediate
 * distances multiplied by the prop_lod factor, kept below the group's last
 * distance, where the model vanishes as the game authored it. Levels that
 * another group shares keep their distance. Every offset and count of the
 * resource is checked before it is followed: an unexpected layout leaves
 * the resource as it is. */
#include "runtime/game/prop_lod.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "runtime/game/game_guest.h"
#include "runtime/game/graphics_patches.h"
#include "runtime/core/settings.h"

namespace {

constexpr uint32_t k_version = 0x50000;
constexpr uint64_t k_mesh_record = 68, k_material_record = 116, k_group_record = 8, k_level_record = 12;
constexpr uint64_t k_part_record = 48, k_further_record = 112;
constexpr uint64_t k_count_max = 65536, k_group_max = 8192, k_parts_max = 1024;
constexpr uint64_t k_hash_head = 24;
constexpr uint64_t k_fnv_start = 0x14650fb0739d0383ull, k_fnv_prime = 0x100000001b3ull;
constexpr size_t k_name_max = 128;
constexpr float k_factors[] = {1.0f, 0.5f, 1.5f, 2.0f};

/* The names of the game's peoples, as its material names spell them: data
 * of the game build. The placeholder row has upper-case letters, which a
 * lower-cased material name never holds, so it marks nothing until the
 * game's word takes its place. */
const char *const k_people[] = {"PEOPLE-NAME"};

const char *const k_skip_words[] = {"bridge", "ground", "cliff", "wall", "terrain", "building",
                                    "iseki",  "doukutu", "lamp", "glass", "camp_"};
const char *const k_mark_words[] = {"tree", "ivy", "tuta", "leaf", "rock", "iwa"};

const char *const *g_people = k_people;
size_t g_people_count = sizeof k_people / sizeof k_people[0];

struct registry_entry {
    uint64_t key, hash;
    uint32_t size, reserved;
};
static_assert(sizeof(registry_entry) == 24, "a registry entry is 24 bytes");

std::mutex g_lock;
std::vector<registry_entry> g_registry;
int g_level = -1;  // the prop_lod setting, taken at the first call

uint32_t rd32(const uint8_t *res, uint64_t at)
{
    uint32_t v;
    std::memcpy(&v, res + at, 4);
    return v;
}

/* [at, at + n * record) lies inside [lo, hi). */
bool table_in(uint64_t at, uint64_t n, uint64_t record, uint64_t lo, uint64_t hi)
{
    return at >= lo && at <= hi && n <= (hi - at) / record;
}

enum name_class { NAME_SKIP, NAME_MARK, NAME_NEUTRAL };

bool contains_any(const char *name, const char *const *words, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (std::strstr(name, words[i])) return true;
    return false;
}

name_class classify(const char *name)
{
    if (contains_any(name, k_skip_words, sizeof k_skip_words / sizeof *k_skip_words) ||
        contains_any(name, g_people, g_people_count))
        return NAME_SKIP;
    if (contains_any(name, k_mark_words, sizeof k_mark_words / sizeof *k_mark_words)) return NAME_MARK;
    if (std::strncmp(name, "mlo_p", 5) == 0 || std::strstr(name, "branch") || std::strstr(name, "brunch"))
        return NAME_NEUTRAL;
    return NAME_SKIP;
}

/* A material's name, lower-cased; false when it is not a name to judge. */
bool material_name(const uint8_t *res, const prop_lod_layout &l, uint32_t index, char *out)
{
    if (index >= l.material_count) return false;
    const uint64_t at = l.material + rd32(res, l.material_table + index * k_material_record);
    size_t n = 0;
    for (;; n++) {
        if (at + n >= l.lod || n >= k_name_max) return false;
        const uint8_t c = res[at + n];
        if (c == 0) break;
        if (c < 32 || c > 126) return false;
        out[n] = (char)(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    out[n] = 0;
    return n > 0;
}

/* The classes of a level's mesh: false to skip the group; *marked when a
 * part names a tree or a rock. */
bool judge_mesh(const uint8_t *res, const prop_lod_layout &l, uint32_t mesh, bool *marked)
{
    if (mesh >= l.mesh_count) return false;
    const uint64_t rec = l.mesh_table + mesh * k_mesh_record;
    const uint64_t parts = l.mesh + rd32(res, rec), nparts = rd32(res, rec + 4);
    if (nparts < 1 || nparts > k_parts_max || !table_in(parts, nparts, k_part_record, l.mesh, l.material)) return false;
    for (uint64_t p = 0; p < nparts; p++) {
        uint16_t material;
        std::memcpy(&material, res + parts + p * k_part_record + 14, 2);
        char name[k_name_max];
        if (!material_name(res, l, material, name)) return false;
        const name_class c = classify(name);
        if (c == NAME_SKIP) return false;
        *marked |= c == NAME_MARK;
    }
    return true;
}

float level_distance(const uint8_t *res, const prop_lod_layout &l, uint64_t level)
{
    float d;
    std::memcpy(&d, res + l.level_table + level * k_level_record + 4, 4);
    return d;
}

/* New distances for one group into want (0 = unchanged); false when the
 * group is left alone. */
bool spread_group(const uint8_t *res, const prop_lod_layout &l, uint32_t first, uint32_t count,
                  const std::vector<uint16_t> &refs, float factor, std::vector<float> &want)
{
    const float u = level_distance(res, l, first + count - 1);
    if (!(u > 0) || !std::isfinite(u)) return false;
    bool marked = false;
    float previous = 0;
    for (uint32_t i = first; i < first + count; i++) {
        const float d = level_distance(res, l, i);
        if (!(d > 0) || !std::isfinite(d) || d < previous) return false;
        previous = d;
        if (!judge_mesh(res, l, rd32(res, l.level_table + i * k_level_record + 8), &marked)) return false;
    }
    if (!marked) return false;
    const float below_u = std::nextafter(u, 0.0f);
    for (uint32_t i = first; i + 1 < first + count; i++)
        if (refs[i] == 1) want[i] = std::fmin(level_distance(res, l, i) * factor, below_u);
    return true;
}

}  // namespace

bool prop_lod_parse(const uint8_t *res, uint64_t size, prop_lod_layout *out)
{
    if (!res || size < PROP_LOD_SIZE_MIN || rd32(res, 0) != k_version) return false;
    prop_lod_layout l{};
    l.mesh = rd32(res, 12);
    l.material = rd32(res, 16);
    l.lod = rd32(res, 24);
    if (l.mesh < PROP_LOD_SIZE_MIN || !(l.mesh < l.material && l.material < l.lod)) return false;
    if (size < l.mesh + 68 || size < l.material + 8 || size < l.lod + 32) return false;
    l.mesh_table = l.mesh + rd32(res, l.mesh + 28);
    l.mesh_count = rd32(res, l.mesh + 32);
    l.material_table = l.material + rd32(res, l.material);
    l.material_count = rd32(res, l.material + 4);
    l.group_count = rd32(res, l.lod + 4);
    const uint64_t group_rel = rd32(res, l.lod + 8);
    l.group_table = l.lod + group_rel;
    l.level_count = rd32(res, l.lod + 12);
    l.level_table = l.lod + rd32(res, l.lod + 16);
    const uint64_t further_count = rd32(res, l.lod + 20), further = l.lod + rd32(res, l.lod + 24);
    if (l.mesh_count < 1 || l.mesh_count > k_count_max || l.material_count < 1 || l.material_count > k_count_max ||
        l.group_count < 1 || l.group_count > k_group_max || l.level_count < 1 || l.level_count > k_count_max ||
        group_rel < PROP_LOD_SIZE_MIN)
        return false;
    if (!table_in(l.mesh_table, l.mesh_count, k_mesh_record, l.mesh, l.material) ||
        !table_in(l.material_table, l.material_count, k_material_record, l.material, l.lod) ||
        !table_in(l.level_table, l.level_count, k_level_record, l.lod, size) ||
        !table_in(l.group_table, l.group_count, k_group_record, l.lod, l.level_table))
        return false;
    if (further_count &&
        !table_in(further, further_count, k_further_record, l.level_table + l.level_count * k_level_record, size))
        return false;
    *out = l;
    return true;
}

uint64_t prop_lod_hash(const uint8_t *res, const prop_lod_layout &l)
{
    uint64_t h = k_fnv_start;
    auto mix = [&h, res](uint64_t at, uint64_t n) {
        for (uint64_t i = 0; i < n; i++) h = (h ^ res[at + i]) * k_fnv_prime;
    };
    mix(l.lod, k_hash_head);
    mix(l.group_table, l.group_count * k_group_record);
    mix(l.level_table, l.level_count * k_level_record);
    return h ? h : 1;
}

int prop_lod_spread(uint8_t *res, const prop_lod_layout &l, float factor)
{
    std::vector<uint16_t> refs(l.level_count, 0);
    for (uint64_t g = 0; g < l.group_count; g++) {
        const uint64_t first = rd32(res, l.group_table + g * k_group_record);
        const uint64_t count = rd32(res, l.group_table + g * k_group_record + 4);
        if (first > l.level_count || count > l.level_count - first) return 0;
        for (uint64_t i = first; i < first + count; i++)
            if (refs[i] < UINT16_MAX) refs[i]++;
    }
    std::vector<float> want(l.level_count, 0.0f);
    for (uint64_t g = 0; g < l.group_count; g++) {
        const uint32_t first = rd32(res, l.group_table + g * k_group_record);
        const uint32_t count = rd32(res, l.group_table + g * k_group_record + 4);
        if (count >= 2) spread_group(res, l, first, count, refs, factor, want);
    }
    int changed = 0;
    for (uint64_t i = 0; i < l.level_count; i++) {
        if (!(want[i] > 0) || want[i] == level_distance(res, l, i)) continue;
        std::memcpy(res + l.level_table + i * k_level_record + 4, &want[i], 4);
        changed++;
    }
    return changed;
}

int prop_lod_apply(uint64_t key, uint8_t *res, uint64_t size, uint32_t level)
{
    prop_lod_layout l;
    if (level == 0 || level >= sizeof k_factors / sizeof *k_factors || size > PROP_LOD_SIZE_MAX ||
        !prop_lod_parse(res, size, &l))
        return -1;
    const uint64_t hash = prop_lod_hash(res, l);
    registry_entry *entry = nullptr;
    for (registry_entry &e : g_registry)
        if (e.key == key) entry = &e;
    if (entry && entry->size == (uint32_t)size && entry->hash == hash) return 0;
    if (!entry) {
        try {
            g_registry.push_back({});
        } catch (const std::bad_alloc &) {
            return -1;
        }
        entry = &g_registry.back();
    }
    *entry = {key, hash, (uint32_t)size, 0};
    const int changed = prop_lod_spread(res, l, k_factors[level]);
    if (changed > 0) {
        // The changed resource is the one to recognise when it comes again.
        entry->hash = prop_lod_hash(res, l);
        std::fprintf(stderr, "[prop-lod] %u intermediate thresholds adjusted; final distances preserved\n",
                     (unsigned)changed);
    }
    return changed;
}

extern "C" void tavo_prop_lod(uint64_t resource, uint64_t size)
{
    std::lock_guard<std::mutex> lock(g_lock);
    if (g_level < 0) g_level = (int)((tavo_graphics_options() >> 39) & 7);
    if (g_level == 0 || size < PROP_LOD_SIZE_MIN || size > PROP_LOD_SIZE_MAX || !game_ptr_ok(resource, size, 1)) return;
    prop_lod_apply(resource, (uint8_t *)(uintptr_t)resource, size, (uint32_t)g_level);
}

void prop_lod_test_reset(void)
{
    std::lock_guard<std::mutex> lock(g_lock);
    g_registry.clear();
    g_level = -1;
}

void prop_lod_test_people(const char *const *names, size_t count)
{
    g_people = names ? names : k_people;
    g_people_count = names ? count : sizeof k_people / sizeof k_people[0];
}
