// The Windows COM port names and their device paths.
#include "platform/win32/com_name.h"

#include <cstdio>

namespace acqdrv::platform::win32 {

namespace {

constexpr char DEVICE_PREFIX[] = "\\\\.\\";

bool IsLetter(char c, char upper) { return c == upper || c == upper - 'A' + 'a'; }

}  // namespace

bool ComDevicePath(const char* name, char* path) {
    path[0] = '\0';
    if (name == nullptr) return false;
    // the device form names the same ports
    const char* p = name;
    if (p[0] == DEVICE_PREFIX[0] && p[1] == DEVICE_PREFIX[1] && p[2] == DEVICE_PREFIX[2] && p[3] == DEVICE_PREFIX[3]) p += 4;
    if (!IsLetter(p[0], 'C') || !IsLetter(p[1], 'O') || !IsLetter(p[2], 'M')) return false;
    p += 3;
    // a number without leading zeros, up to MAX_COM_NUMBER
    if (*p < '1' || *p > '9') return false;
    int number = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        number = number * 10 + (*p - '0');
        if (number > MAX_COM_NUMBER) return false;
    }
    if (*p != '\0') return false;
    std::snprintf(path, COM_PATH_CAPACITY, "%sCOM%d", DEVICE_PREFIX, number);
    return true;
}

}  // namespace acqdrv::platform::win32
