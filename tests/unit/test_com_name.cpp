// The Windows COM port names a port map entry may give and the device path
// each opens by: the rule itself needs no Windows, so it runs here too.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/win32/com_name.h"

namespace acqdrv::platform::win32 {
namespace {

TEST(ComName, MatchesTheExamplesAndTheEdges) {
    struct Row {
        const char* name;
        const char* path;  // nullptr: no COM port
        const char* why;
    };
    const Row rows[] = {
        {"COM5", "\\\\.\\COM5", "a USB adapter's port"},
        {"com12", "\\\\.\\COM12", "lower case, and from COM10 on only the device form opens"},
        {"\\\\.\\cOm3", "\\\\.\\COM3", "the device form, mixed case"},
        {"COM1", "\\\\.\\COM1", "the first port"},
        {"COM256", "\\\\.\\COM256", "the highest number Windows gives"},
        {"COM0", nullptr, "no port 0"},
        {"COM257", nullptr, "beyond the highest"},
        {"COM99999999999", nullptr, "a number that would overflow"},
        {"COM05", nullptr, "a leading zero names no port"},
        {"COM1:", nullptr, "a settings prefix is no name"},
        {"COM", nullptr, "no number"},
        {"COM 5", nullptr, "a space"},
        {"COM5 ", nullptr, "a trailing space"},
        {"LPT1", nullptr, "a printer port"},
        {"/dev/ttyS0", nullptr, "a Linux path"},
        {"\\\\?\\COM5", nullptr, "another prefix"},
        {"\\\\.\\", nullptr, "the prefix alone"},
        {"", nullptr, "empty"},
        {"C\xD6M1", nullptr, "a letter beyond ASCII is no O"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        char path[COM_PATH_CAPACITY];
        std::memset(path, 0xAB, sizeof path);
        bool known = ComDevicePath(row.name, path);
        EXPECT_EQ(known, row.path != nullptr) << row.name;
        EXPECT_EQ(std::string(path), row.path != nullptr ? row.path : "") << row.name;
    }
    char path[COM_PATH_CAPACITY];
    EXPECT_FALSE(ComDevicePath(nullptr, path));
}

}  // namespace
}  // namespace acqdrv::platform::win32
