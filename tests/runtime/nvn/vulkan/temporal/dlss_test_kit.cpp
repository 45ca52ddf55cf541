#include "tests/runtime/nvn/vulkan/temporal/dlss_test_kit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "tests/support/test_util.h"

namespace dkit {

namespace {

template <typename T> void list(std::string &s, const std::vector<T> &v)
{
    s += "[";
    char buf[40];
    for (size_t i = 0; i < v.size(); i++) {
        // %.17g keeps enough digits for a double to round-trip; floats are widened first, so 0.1f
        // is written as 0.10000000149011612.
        std::snprintf(buf, sizeof buf, "%s%.17g", i ? "," : "", (double)v[i]);
        s += buf;
    }
    s += "]";
}

std::string json_of(const std::vector<ref_case> &cases)
{
    std::string s = "[";
    for (size_t i = 0; i < cases.size(); i++) {
        const ref_case &c = cases[i];
        s += i ? ",{\"view\":" : "{\"view\":";
        list(s, c.view);
        s += ",\"p\":";
        list(s, c.p);
        // c takes precedence over m: a case with both sends only c_prev and c, and one with
        // neither sends "m":null.
        if (!c.c.empty()) {
            s += ",\"c_prev\":";
            list(s, c.c_prev);
            s += ",\"c\":";
            list(s, c.c);
        } else if (!c.m.empty()) {
            s += ",\"m\":";
            list(s, c.m);
        } else {
            s += ",\"m\":null";
        }
        s += "}";
    }
    return s + "]";
}

}  // namespace

std::vector<ref_result> reference(const std::vector<ref_case> &cases)
{
    tavo_test::RunOptions opt;
    opt.stdin_data = json_of(cases);
    const tavo_test::RunResult r = tavo_test::run(
        {"/usr/bin/python3", tavo_test::source_dir() + "/tests/runtime/nvn/vulkan/temporal/dlss_ref.py"}, opt);
    // These are expectations rather than assertions, so a failing run still returns whatever was
    // parsed.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<ref_result> out;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        ref_result res;
        // A line is either "singular" or space-separated fields such as "a:1,2", which gives
        // field["a"] = {1, 2}.
        res.singular = line == "singular";
        std::istringstream fields(line);
        for (std::string f; !res.singular && fields >> f;) {
            const size_t colon = f.find(':');
            std::vector<double> &v = res.field[f.substr(0, colon)];
            std::istringstream values(f.substr(colon + 1));
            for (std::string x; std::getline(values, x, ',');) v.push_back(std::strtod(x.c_str(), nullptr));
        }
        out.push_back(res);
    }
    EXPECT_EQ(out.size(), cases.size());
    return out;
}

void expect_close(const float *got, const std::vector<double> &want, const std::string &what)
{
    ASSERT_FALSE(want.empty()) << what;
    for (size_t i = 0; i < want.size(); i++)
        EXPECT_NEAR(got[i], want[i], 1e-5 * std::fmax(1.0, std::fabs(want[i]))) << what << "[" << i << "]";
}

const std::string &record_line::operator[](const std::string &key) const
{
    static const std::string none;
    auto it = kv.find(key);
    // A missing key gives a reference to a static empty string, so the result stays valid after
    // the line is gone.
    return it == kv.end() || it->second.empty() ? none : it->second[0];
}

std::vector<uint8_t> record_line::bytes(const std::string &key, size_t index) const
{
    auto it = kv.find(key);
    if (it == kv.end() || index >= it->second.size()) return {};
    const std::string &hex = it->second[index];
    std::vector<uint8_t> out(hex.size() / 2);
    for (size_t i = 0; i < out.size(); i++) out[i] = (uint8_t)std::stoul(hex.substr(2 * i, 2), nullptr, 16);
    // Two digits per byte, so "a3ff" gives {0xa3, 0xff}; "-" holds no full pair and comes back
    // empty.
    return hex == "-" ? std::vector<uint8_t>{} : out;
}

std::vector<record_line> read_record(const std::string &path, bool *exists)
{
    bool ok = false;
    const std::string text = tavo_test::read_file(path, &ok);
    if (exists) *exists = ok;
    std::vector<record_line> out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        record_line r;
        words >> r.call;
        for (std::string w; words >> w;) {
            const size_t eq = w.find('=');
            // Words without '=' are dropped, while "plugins=" keeps an empty value.
            if (eq != std::string::npos) r.kv[w.substr(0, eq)].push_back(w.substr(eq + 1));
        }
        out.push_back(r);
    }
    return out;
}

std::vector<record_line> calls(const std::vector<record_line> &record, const std::string &call)
{
    std::vector<record_line> out;
    for (const record_line &r : record)
        if (r.call == call) out.push_back(r);
    return out;
}

}  // namespace dkit
