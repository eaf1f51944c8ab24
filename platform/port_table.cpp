// The OS-neutral steps of the COM-port bookkeeping: the name of a port, the
// settings check, and when a port that is down is tried again.
#include "platform/port_table.h"

namespace acqdrv::platform {

namespace {

constexpr const char* DEVICE_NAMES[PORT_COUNT] = {"COM1", "COM2"};

char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// True when a and b differ at most in the case of ASCII letters.
bool SameIgnoringCase(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        if (AsciiUpper(*a) != AsciiUpper(*b)) return false;
    }
    return *a == *b;
}

}  // namespace

int SlotForName(const char* deviceName) {
    if (deviceName == nullptr) return -1;
    for (int slot = 0; slot < PORT_COUNT; ++slot) {
        if (SameIgnoringCase(deviceName, DEVICE_NAMES[slot])) return slot;
    }
    return -1;
}

int16_t CheckSettings(const DCB& settings) {
    if (settings.ByteSize < 5 || settings.ByteSize > 8) return COMM_ERR_BYTE_SIZE;
    if (settings.Parity > PARITY_SPACE) return COMM_ERR_DEFAULT;
    if (settings.StopBits > STOP_BITS_2) return COMM_ERR_DEFAULT;
    if (settings.BaudRate == 0) return COMM_ERR_BAUD_RATE;
    return 0;
}

bool ReopenDue(PortEntry& port, int64_t nowNs) {
    if (nowNs - port.lastTryNs < REOPEN_INTERVAL_NS) return false;
    port.lastTryNs = nowNs;
    return true;
}

int64_t NsUntilReopen(const PortEntry& port, int64_t nowNs) {
    int64_t left = port.lastTryNs + REOPEN_INTERVAL_NS - nowNs;
    return left > 0 ? left : 0;
}

int16_t MarkDown(PortEntry& port, int16_t code, int64_t nowNs, NextTry next) {
    port.downCode = code;
    port.lastTryNs = next == NextTry::AtOnce ? nowNs - REOPEN_INTERVAL_NS : nowNs;
    return code;
}

}  // namespace acqdrv::platform
