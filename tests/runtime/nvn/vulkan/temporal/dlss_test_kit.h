#pragma once
// Shared pieces of the DLSS bridge's tests: the camera constants as the
// Python reference (dlss_ref.py) computes them, and the record the
// stand-in Streamline (dlss_sl_fixture.cpp) writes of its calls.
#include <stdint.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace dkit {

// One camera: the view rows (12), the projection P (16, row-major), and the
// reprojection: m (16), or c_prev and c (16 each) for M = C_prev x C^-1, or
// neither for a frame without history (M zero).
struct ref_case {
    std::vector<float> view, p;
    std::vector<double> m;
    std::vector<float> c_prev, c;
};

struct ref_result {
    bool singular = false;   // P cannot be inverted
    std::map<std::string, std::vector<double>> field;
};

std::vector<ref_result> reference(const std::vector<ref_case> &cases);

// Expects got[0..want.size()) close to want (relative 1e-5).
void expect_close(const float *got, const std::vector<double> &want, const std::string &what);

// A line of the stand-in's record: the call, then its key=value fields (a
// key may come more than once: one value per time, in order).
struct record_line {
    std::string call;
    std::map<std::string, std::vector<std::string>> kv;
    const std::string &operator[](const std::string &key) const;
    // A hex field's bytes.
    std::vector<uint8_t> bytes(const std::string &key, size_t index = 0) const;
};

// The record's lines; empty when the file does not exist (the stand-in was
// never loaded).
std::vector<record_line> read_record(const std::string &path, bool *exists = nullptr);
// The lines of one call, in order.
std::vector<record_line> calls(const std::vector<record_line> &record, const std::string &call);

template <typename T> T at(const std::vector<uint8_t> &b, size_t offset)
{
    T v{};
    if (offset + sizeof v <= b.size()) std::memcpy(&v, b.data() + offset, sizeof v);
    return v;
}

}  // namespace dkit
