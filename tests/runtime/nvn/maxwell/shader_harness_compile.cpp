/*
 * Checks the output of the shader translator in three steps: it compiles GLSL to SPIR-V with
 * shaderc and validates it with SPIRV-Tools, reflects the module by running the spirv-cross
 * command-line tool, and compares that reflection with the translator's result. compile_glsl calls
 * validate_spirv itself, so a module counts as ok only when it has passed both. reflect_spirv
 * writes the words to a temporary file, runs the tool and reads its JSON output with a small
 * recursive-descent parser. check_bindings builds the expected resources from the result's masks
 * and flags and diffs them, class by class, against the parsed JSON. The compiler and the tool
 * path are function-local statics, created on the first call and reused after that.
 */
#include "tests/runtime/nvn/maxwell/shader_harness_compile.h"

#include <ctype.h>
#include <string.h>
#include <stdlib.h>
#include <unistd.h>

#include <set>
#include <sstream>

#include <shaderc/shaderc.h>
#include <spirv-tools/libspirv.hpp>

#include "tests/support/test_util.h"

namespace shader_harness {

int descriptor_set_of(int stage)
{
    // Fragment maps to set 1 and geometry to set 2; vertex, compute and any other value map to set
    // 0.
    return stage == MAXWELL_STAGE_FRAGMENT ? 1 : stage == MAXWELL_STAGE_GEOMETRY ? 2 : 0;
}

compiled compile_glsl(const std::string &text, int stage)
{
    compiled out;
    // Created once and never released. If initialisation fails, the static stays null, so every
    // later call also fails.
    static shaderc_compiler_t compiler = shaderc_compiler_initialize();
    if (!compiler) {
        out.log = "shaderc_compiler_initialize failed";
        return out;
    }
    shaderc_compile_options_t opts = shaderc_compile_options_initialize();
    shaderc_compile_options_set_target_env(opts, shaderc_target_env_vulkan, shaderc_env_version_vulkan_1_2);
    shaderc_compile_options_set_target_spirv(opts, shaderc_spirv_version_1_5);
    // Any stage that is not vertex, fragment or geometry compiles as compute.
    shaderc_shader_kind kind = stage == MAXWELL_STAGE_VERTEX     ? shaderc_vertex_shader
                               : stage == MAXWELL_STAGE_FRAGMENT ? shaderc_fragment_shader
                               : stage == MAXWELL_STAGE_GEOMETRY ? shaderc_geometry_shader
                                                                 : shaderc_compute_shader;
    shaderc_compilation_result_t r =
        shaderc_compile_into_spv(compiler, text.data(), text.size(), kind, "translated", "main", opts);
    if (shaderc_result_get_compilation_status(r) == shaderc_compilation_status_success) {
        // The byte length is turned into a word count, e.g. 1000 bytes gives 250 words; integer
        // division drops any remainder.
        size_t n = shaderc_result_get_length(r) / 4;
        out.spirv.resize(n);
        memcpy(out.spirv.data(), shaderc_result_get_bytes(r), n * 4);
        // A module that compiles but draws validator messages keeps its words but leaves ok false.
        out.log = validate_spirv(out.spirv);
        out.ok = out.log.empty();
    } else {
        // On a compile failure, spirv stays empty and ok stays false.
        out.log = shaderc_result_get_error_message(r);
    }
    shaderc_result_release(r);
    shaderc_compile_options_release(opts);
    return out;
}

std::string validate_spirv(const std::vector<uint32_t> &spirv)
{
    spvtools::SpirvTools tools(SPV_ENV_VULKAN_1_2);
    std::string msgs;
    // Every message is appended with its position index, whatever its level, so warnings from a
    // passing module also make the result non-empty.
    tools.SetMessageConsumer([&msgs](spv_message_level_t, const char *, const spv_position_t &pos, const char *m) {
        msgs += "spirv-val: " + std::to_string(pos.index) + ": " + m + "\n";
    });
    // Validate can fail without emitting a message. This fallback keeps the return non-empty, so
    // callers that treat empty as valid still see the failure.
    if (!tools.Validate(spirv.data(), spirv.size()) && msgs.empty()) msgs = "spirv-val: invalid module\n";
    return msgs;
}

// ---- JSON ----

const json *json::get(const std::string &key) const
{
    // A linear scan in source order; when keys repeat, the first one wins.
    for (const auto &kv : obj)
        if (kv.first == key) return &kv.second;
    return nullptr;
}

std::string json::s(const std::string &key) const
{
    const json *v = get(key);
    // A value of the wrong kind is treated the same as an absent key.
    return v && v->kind == STRING ? v->str : std::string();
}

long long json::i(const std::string &key, long long def) const
{
    const json *v = get(key);
    // The cast truncates toward zero, e.g. 3.9 becomes 3; an absent or non-number value returns
    // def.
    return v && v->kind == NUMBER ? (long long)v->num : def;
}

namespace {

// Holds a reference to the text, so the text must outlive the parser; p is the read offset and err
// keeps the first failure.
struct parser {
    const std::string &t;
    size_t p = 0;
    std::string err;

    void ws()
    {
        while (p < t.size() && isspace((unsigned char)t[p])) p++;
    }
    bool fail(const char *m)
    {
        // Only the first message, with its offset, is kept; the return value propagates the
        // failure up the recursion.
        if (err.empty()) err = std::string(m) + " at " + std::to_string(p);
        return false;
    }
    bool string(std::string *out)
    {
        if (t[p] != '"') return fail("expected string");
        p++;
        while (p < t.size() && t[p] != '"') {
            if (t[p] == '\\' && p + 1 < t.size()) {
                p++;
                char c = t[p];
                out->push_back(c == 'n' ? '\n' : c == 't' ? '\t' : c);
            } else {
                out->push_back(t[p]);
            }
            p++;
        }
        // The loop ran off the end without finding a closing quote.
        if (p >= t.size()) return fail("unterminated string");
        p++;
        return true;
    }
    bool value(json *v)
    {
        ws();
        if (p >= t.size()) return fail("unexpected end");
        char c = t[p];
        // Object members are stored in source order, and duplicate keys are kept.
        if (c == '{') {
            v->kind = json::OBJECT;
            p++;
            ws();
            if (t[p] == '}') return p++, true;
            for (;;) {
                ws();
                std::string key;
                if (!string(&key)) return false;
                ws();
                if (t[p] != ':') return fail("expected ':'");
                p++;
                json item;
                if (!value(&item)) return false;
                v->obj.emplace_back(std::move(key), std::move(item));
                ws();
                if (t[p] == ',') {
                    p++;
                    continue;
                }
                if (t[p] == '}') return p++, true;
                return fail("expected ',' or '}'");
            }
        }
        if (c == '[') {
            v->kind = json::ARRAY;
            p++;
            ws();
            if (t[p] == ']') return p++, true;
            for (;;) {
                json item;
                if (!value(&item)) return false;
                v->arr.push_back(std::move(item));
                ws();
                if (t[p] == ',') {
                    p++;
                    continue;
                }
                if (t[p] == ']') return p++, true;
                return fail("expected ',' or ']'");
            }
        }
        if (c == '"') {
            v->kind = json::STRING;
            return string(&v->str);
        }
        // Literals match by prefix alone, so the character that follows is left for the caller to
        // check.
        if (t.compare(p, 4, "true") == 0) return v->kind = json::BOOL, v->b = true, p += 4, true;
        if (t.compare(p, 5, "false") == 0) return v->kind = json::BOOL, v->b = false, p += 5, true;
        if (t.compare(p, 4, "null") == 0) return v->kind = json::NUL, p += 4, true;
        char *end = nullptr;
        // strtod reads as much as parses, e.g. "12," yields 12 and stops at the comma; if nothing
        // was consumed, the value is rejected.
        v->num = strtod(t.c_str() + p, &end);
        if (end == t.c_str() + p) return fail("bad value");
        v->kind = json::NUMBER;
        p = (size_t)(end - t.c_str());
        return true;
    }
};

// PATH entries are tried in order and the first executable match wins. An empty entry yields
// "/name". If nothing matches, the /usr/bin path is returned anyway, so the run itself reports the
// failure.
std::string find_program(const char *name)
{
    const char *path = getenv("PATH");
    std::stringstream ss(path ? path : "/usr/bin");
    std::string dir;
    while (std::getline(ss, dir, ':')) {
        std::string f = dir + "/" + name;
        if (access(f.c_str(), X_OK) == 0) return f;
    }
    return std::string("/usr/bin/") + name;
}

}  // namespace

// out is reset first so a reused value keeps no old members; only the first value is read, and any
// text after it is ignored.
bool json::parse(const std::string &text, json *out, std::string *err)
{
    parser ps{text};
    *out = json();
    bool ok = ps.value(out);
    if (!ok && err) *err = ps.err;
    return ok;
}

bool reflect_spirv(const std::vector<uint32_t> &spirv, json *out, std::string *err)
{
    tavo_test::TempDir dir;
    std::string path = dir.file("module.spv");
    // The words are written as raw bytes in host byte order.
    if (!tavo_test::write_file(path, std::string((const char *)spirv.data(), spirv.size() * 4))) {
        *err = "cannot write " + path;
        return false;
    }
    // The tool is looked up once per process.
    static const std::string tool = find_program("spirv-cross");
    tavo_test::RunResult r = tavo_test::run({tool, path, "--reflect"});
    if (r.exit_code != 0) {
        *err = "spirv-cross failed: " + r.err;
        return false;
    }
    return json::parse(r.out, out, err);
}

// ---- binding check ----

namespace {

// An expected resource: a size, readonly flag or set of -1 and an empty string each mean that
// check is skipped.
struct expect {
    std::string name;     // block or variable name; "" skips the check
    std::string type;     // variable type (textures, images, interface)
    long long min_size = -1;
    long long exact_size = -1;
    int readonly = -1;    // ssbos: 1 readonly, 0 written
    std::string format;   // images
    int set = -1;
};

// kind is 0, 1 or 2, as type_code produces.
std::string kind_name(int kind)
{
    static const char *const k[3] = {"vec4", "ivec4", "uvec4"};
    return k[kind];
}

// Any value other than 1 or 2 maps to 0, the float vector type.
int type_code(uint8_t v) { return v == 1 ? 1 : v == 2 ? 2 : 0; }

void compare(const char *what, const json &refl, const char *key, const char *locus,
             const std::map<long long, expect> &want, std::ostringstream &problems)
{
    // Reflected items are keyed by their binding or location. An item without one lands under -1,
    // and a later item with the same key replaces an earlier one.
    std::map<long long, const json *> have;
    if (const json *list = refl.get(key))
        for (const json &item : list->arr) have[item.i(locus)] = &item;
    for (const auto &[at, e] : want) {
        auto it = have.find(at);
        if (it == have.end()) {
            problems << what << " " << at << " missing\n";
            continue;
        }
        const json &item = *it->second;
        if (e.set >= 0 && item.i("set") != e.set)
            problems << what << " " << at << " in set " << item.i("set") << ", expected " << e.set << "\n";
        if (!e.name.empty() && item.s("name") != e.name)
            problems << what << " " << at << " named " << item.s("name") << ", expected " << e.name << "\n";
        if (!e.type.empty() && item.s("type") != e.type)
            problems << what << " " << at << " of type " << item.s("type") << ", expected " << e.type << "\n";
        // An absent block_size reads as -1, which fails any size check set to zero or more.
        long long size = item.i("block_size");
        if (e.min_size >= 0 && size < e.min_size)
            problems << what << " " << at << " block of " << size << " bytes, expected at least " << e.min_size << "\n";
        if (e.exact_size >= 0 && size != e.exact_size)
            problems << what << " " << at << " block of " << size << " bytes, expected " << e.exact_size << "\n";
        if (e.readonly >= 0) {
            const json *ro = item.get("readonly");
            // A readonly entry that is absent or not a boolean counts as written (0).
            int is_ro = ro && ro->kind == json::BOOL && ro->b ? 1 : 0;
            if (is_ro != e.readonly) problems << what << " " << at << " readonly " << is_ro << "\n";
        }
        if (!e.format.empty() && item.s("format") != e.format)
            problems << what << " " << at << " format " << item.s("format") << ", expected " << e.format << "\n";
    }
    // The reverse check reports each reflected resource that was not expected.
    for (const auto &[at, item] : have)
        if (!want.count(at)) problems << what << " " << at << " (" << item->s("name") << ") not in the result\n";
}

}  // namespace

std::string check_bindings(const maxwell_result *res, const maxwell_options *opt, const json &refl)
{
    std::ostringstream problems;
    const int set = descriptor_set_of(res->stage);
    std::map<long long, expect> ubos, ssbos, textures, images, inputs, outputs;

    for (int n = 0; n < MAXWELL_CBUF_COUNT; n++) {
        if (!(res->cbuf_mask >> n & 1u)) continue;
        expect e;
        e.name = "CB" + std::to_string(n);
        e.set = set;
        // The floor is 16 bytes, e.g. a size of 8 expects 16 and 64 expects 64; an indexed buffer
        // expects at least 65536.
        e.min_size = res->cbuf_size[n] > 16 ? res->cbuf_size[n] : 16;
        if (res->cbuf_indexed_mask >> n & 1u) e.min_size = 65536;
        ubos[n] = e;
    }
    if (res->uses_rscale) ubos[MAXWELL_BINDING_RSCALE] = {"RScale", "", -1, MAXWELL_RSCALE_ROWS * 16, -1, "", set};
    // Tint is always expected in set 1 and XfbP in set 0, whatever the stage's own set.
    if (res->uses_tint) ubos[MAXWELL_BINDING_TINT] = {"Tint", "", -1, 32, -1, "", 1};
    if (res->uses_gfast) {
        ubos[MAXWELL_BINDING_GMAP] = {"GMap", "", -1, MAXWELL_GMAP_ROWS * 16, -1, "", set};
        // The storage block must be readonly unless the program writes guest memory.
        ssbos[MAXWELL_BINDING_GFAST] = {"GFast", "", -1, -1, res->writes_gmem ? 0 : 1, "", set};
    }
    // Only a vertex stage with options and a non-zero xfb_count expects the XfbP block.
    bool xfb = res->stage == MAXWELL_STAGE_VERTEX && opt && opt->xfb_count;
    if (xfb) ubos[MAXWELL_BINDING_XFB] = {"XfbP", "", -1, 32, -1, "", 0};
    if (res->uses_gmem) ssbos[MAXWELL_BINDING_GMEM] = {"GMem", "", -1, -1, res->writes_gmem ? 0 : 1, "", set};

    static const char *const kFloat[7] = {"sampler1D",      "sampler2D",        "sampler3D",     "samplerCube",
                                          "sampler2DArray", "samplerCubeArray", "sampler1DArray"};
    static const char *const kShadow[7] = {"sampler1DShadow",   "sampler2DShadow",      "sampler3D",
                                           "samplerCubeShadow", "sampler2DArrayShadow", "samplerCubeArrayShadow",
                                           "sampler1DArrayShadow"};
    static const char *const kUint[7] = {"usampler1D",      "usampler2D",        "usampler3D",     "usamplerCube",
                                         "usampler2DArray", "usamplerCubeArray", "usampler1DArray"};
    for (int n = 0; n < res->tex_count; n++) {
        const maxwell_tex_slot &t = res->tex[n];
        // Types of 7 or above fall back to index 1, the 2D sampler in each table.
        int type = t.type >= 7 ? 1 : t.type;
        // A shadow sampler takes precedence over an integer one; textures bind at the texture base
        // plus the slot number.
        textures[MAXWELL_BINDING_TEXTURE + n] = {"t" + std::to_string(n),
                                                 t.shadow ? kShadow[type] : t.integer ? kUint[type] : kFloat[type],
                                                 -1, -1, -1, "", set};
        // Images use their own base with the same slot number; atomic images must also carry the
        // r32ui format.
        if (t.image)
            images[MAXWELL_BINDING_IMAGE + n] = {"i" + std::to_string(n), "uimage2D", -1, -1, -1,
                                                 t.image_atomic ? "r32ui" : "", set};
    }

    switch (res->stage) {
    case MAXWELL_STAGE_VERTEX:
        for (int n = 0; n < 32; n++)
            if (res->input_mask >> n & 1u)
                inputs[n] = {"a" + std::to_string(n), kind_name(opt ? type_code(opt->attr_types[n]) : 0)};
        for (int n = 0; n < 32; n++)
            if (res->output_mask >> n & 1u) outputs[n] = {"v" + std::to_string(n), "vec4"};
        break;
    case MAXWELL_STAGE_FRAGMENT:
        for (int n = 0; n < 32; n++)
            if (res->input_mask >> n & 1u) inputs[n] = {"v" + std::to_string(n), "vec4"};
        for (int t = 0; t < 8; t++)
            if ((res->output_mask >> (4 * t)) & 0xFu)
                outputs[t] = {"c" + std::to_string(t), kind_name(opt ? type_code(opt->target_types[t]) : 0)};
        break;
    case MAXWELL_STAGE_GEOMETRY:
        for (int n = 0; n < 32; n++)
            if (res->input_mask >> n & 1u) inputs[n] = {"vin" + std::to_string(n), "vec4"};
        for (int n = 0; n < 32; n++)
            if (res->output_mask >> n & 1u) outputs[n] = {"v" + std::to_string(n), "vec4"};
        break;
    default:
        break;
    }

    // Uniform, storage, sampler and image resources are matched by binding; inputs and outputs are
    // matched by location.
    compare("uniform block", refl, "ubos", "binding", ubos, problems);
    compare("storage block", refl, "ssbos", "binding", ssbos, problems);
    compare("sampler", refl, "textures", "binding", textures, problems);
    compare("image", refl, "images", "binding", images, problems);
    compare("input", refl, "inputs", "location", inputs, problems);
    compare("output", refl, "outputs", "location", outputs, problems);
    return problems.str();
}

}  // namespace shader_harness
