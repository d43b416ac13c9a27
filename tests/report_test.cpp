// Messages stay one line whatever a file name holds: every byte that is not printable ASCII
// is shown as \xNN, and nothing else is changed.
#include "input.h"
#include "report.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

std::vector<int> unprintable_bytes() {
    std::vector<int> bytes;
    for (int b = 0x01; b <= 0xFF; ++b)
        if (b < 0x20 || b >= 0x7F) bytes.push_back(b);
    return bytes;
}

class unprintable_in_a_name : public testing::TestWithParam<int> {};

TEST_P(unprintable_in_a_name, is_shown_as_a_hex_escape) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02x", GetParam());
    std::string name = std::string("no such ") + static_cast<char>(GetParam()) + " file~.img";
    try {
        pm_openr(name.c_str());
        ADD_FAILURE() << "opened a file that does not exist";
    } catch (const pm_exit& stop) {
        // The reason after it is the system's: Windows refuses control characters outright.
        std::string quoted = std::string("can't open 'no such ") + hex + " file~.img': ";
        EXPECT_EQ(stop.message.substr(0, quoted.size()), quoted);
    }
}

INSTANTIATE_TEST_SUITE_P(bytes, unprintable_in_a_name, testing::ValuesIn(unprintable_bytes()),
                         [](const testing::TestParamInfo<int>& param_info) {
                             char name[8];
                             std::snprintf(name, sizeof name, "x%02x", param_info.param);
                             return std::string(name);
                         });

} // namespace
