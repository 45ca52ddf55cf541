#pragma once
// Helpers shared by the translator tests: translating encoded programs,
// switching the translator's environment switches, and text searches.
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/nvn/maxwell/maxwell.h"
#include "runtime/nvn/maxwell/maxwell_internal.h"
#include "tests/runtime/nvn/maxwell/shader_harness_encode.h"

namespace shader_harness {

struct result_free {
    void operator()(maxwell_result *r) const { maxwell_free(r); }
};
using result_ptr = std::unique_ptr<maxwell_result, result_free>;

inline maxwell_options glsl_options()
{
    maxwell_options o{};
    o.glsl = 1;
    return o;
}

// Fragment options whose render targets are all unsigned integers, so that
// the epilogue hands registers over bit for bit.
inline maxwell_options uint_fragment_options()
{
    maxwell_options o = glsl_options();
    for (auto &t : o.target_types) t = 2;
    return o;
}

inline result_ptr translate_compute(const program &p, const maxwell_options *opt)
{
    std::vector<uint8_t> code = p.compute_code();
    return result_ptr(maxwell_translate(code.data(), (uint32_t)code.size(), MAXWELL_STAGE_COMPUTE, opt));
}

inline result_ptr translate_graphics(const program &p, int stage, const header &h, const maxwell_options *opt)
{
    std::vector<uint8_t> code = p.graphics_code(h.bytes);
    return result_ptr(maxwell_translate(code.data(), (uint32_t)code.size(), stage, opt));
}

// The bits of a float, for registers and texels of known values.
inline uint32_t float_bits(float f)
{
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

inline std::string text_of(const result_ptr &r) { return r && r->text ? r->text : ""; }

inline bool contains(const std::string &hay, const std::string &needle) { return hay.find(needle) != std::string::npos; }

inline size_t count_of(const std::string &hay, const std::string &needle)
{
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + needle.size())) n++;
    return n;
}

// Sets (or with value null, removes) an environment variable for the scope
// and makes the translator read its switches again.
class scoped_env {
public:
    scoped_env(const char *name, const char *value) : name_(name)
    {
        const char *old = getenv(name);
        had_ = old != nullptr;
        if (had_) old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
        maxwell_switches_reload();
    }
    ~scoped_env()
    {
        if (had_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
        maxwell_switches_reload();
    }
    scoped_env(const scoped_env &) = delete;
    scoped_env &operator=(const scoped_env &) = delete;

private:
    std::string name_, old_;
    bool had_ = false;
};

}  // namespace shader_harness
