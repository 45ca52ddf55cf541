#pragma once
// Compiling translated GLSL with shaderc, validating the SPIR-V, and
// checking its resources (reflected by spirv-cross) against the
// translator's result record.
#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "runtime/nvn/maxwell/maxwell.h"

namespace shader_harness {

struct compiled {
    bool ok = false;
    std::string log;              // compiler or validator messages
    std::vector<uint32_t> spirv;
};

// GLSL 4.60 text of a translator stage (0 vertex, 1 fragment, 2 geometry,
// 5 compute) to SPIR-V for Vulkan 1.2, then validated; ok only when both
// steps pass.
compiled compile_glsl(const std::string &text, int stage);
// Empty when the module is valid for Vulkan 1.2.
std::string validate_spirv(const std::vector<uint32_t> &spirv);

// A small JSON value, enough for spirv-cross's reflection output.
struct json {
    enum kind_t { NUL, BOOL, NUMBER, STRING, ARRAY, OBJECT } kind = NUL;
    bool b = false;
    double num = 0;
    std::string str;
    std::vector<json> arr;
    std::vector<std::pair<std::string, json>> obj;

    const json *get(const std::string &key) const;
    std::string s(const std::string &key) const;    // "" when absent
    long long i(const std::string &key, long long def = -1) const;
    static bool parse(const std::string &text, json *out, std::string *err);
};

// spirv-cross --reflect of the module; false (with err) when it fails.
bool reflect_spirv(const std::vector<uint32_t> &spirv, json *out, std::string *err);

// Empty when the reflected bindings, block types, interface locations and
// their types agree with the result's masks, sizes, flags and slots.
std::string check_bindings(const maxwell_result *res, const maxwell_options *opt, const json &reflection);

int descriptor_set_of(int stage);

}  // namespace shader_harness
