// Validation lines of an end-to-end demo run that are not the ones this
// machine always gives: device structs and extensions newer than the 1.3.239
// layer (the runtime's own list of them, and any extension the layer does
// not know), and its performance hint for copies in the general layout
// (which every image keeps), also where it counts them.
#pragma once

#include <string>
#include <vector>

#include "runtime/nvn/vulkan/device/vk_services.h"
#include "tests/support/test_util.h"

namespace vk_demo {

inline std::vector<std::string> unexpected_validation(const std::string &err)
{
    static const char *const known[][2] = {
        {"NEW VUID-VkDeviceCreateInfo-pNext-pNext: ", "unknown VkStructureType (1000232000)"},
        {"NEW VUID_Undefined: ", "is not supported by this layer"},
        {"NEW UNASSIGNED-CoreValidation-DrawState-InvalidImageLayout: ", "instead of GENERAL"},
        {"UNASSIGNED-CoreValidation-DrawState-InvalidImageLayout seen ", " times"}};
    std::vector<std::string> out;
    for (const std::string &l : tavo_test::lines_with(err, "[validation] ")) {
        bool ok = vk_validation_known_gap(l.c_str()) != 0;
        for (const auto &k : known) ok = ok || (l.find(k[0]) == 13 && l.find(k[1]) != std::string::npos);
        if (!ok) out.push_back(l.substr(0, 300));
    }
    return out;
}

}  // namespace vk_demo
