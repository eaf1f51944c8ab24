// BuildCommDCB: reads the MODE-form settings text into a device control block.
// It touches no port, so every backend builds this same file.
#include <cstddef>
#include <string_view>

#include "platform/comm.h"

namespace acqdrv::platform {

namespace {

// Two baud digits are a MODE rate code: the first two digits of the rate.
struct BaudCode {
    std::string_view digits;
    uint32_t rate;
};
constexpr BaudCode BAUD_CODES[] = {
    {"11", 110},   {"15", 150},   {"30", 300},   {"60", 600},    {"12", 1200},
    {"24", 2400},  {"48", 4800},  {"96", 9600},  {"19", 19200},
};

// A rate written out in full: one the codes stand for, or a usual faster one.
constexpr uint32_t FULL_RATES[] = {110, 150, 300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
// The longest full rate has six digits; a longer number names none.
constexpr std::size_t MAX_BAUD_DIGITS = 6;
// Parity, data bits and stop bits follow the baud rate; nothing comes after.
constexpr std::size_t FIELD_COUNT = 3;

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Steps over an optional "com1:" or "com2:". False when the text starts with
// another device name.
bool SkipDeviceName(std::string_view& text) {
    if (text.size() < 3 || Lower(text[0]) != 'c' || Lower(text[1]) != 'o' || Lower(text[2]) != 'm') return true;
    if (text.size() < 5 || (text[3] != '1' && text[3] != '2') || text[4] != ':') return false;
    text.remove_prefix(5);
    return true;
}

// Takes the baud rate off the front of text; 0 when it names no rate.
uint32_t TakeBaudRate(std::string_view& text) {
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    std::string_view number = text.substr(0, digits);
    text.remove_prefix(digits);
    if (digits == 2) {
        for (const BaudCode& code : BAUD_CODES) {
            if (code.digits == number) return code.rate;
        }
        return 0;
    }
    if (digits < 3 || digits > MAX_BAUD_DIGITS) return 0;
    uint32_t value = 0;
    for (char c : number) value = value * 10 + static_cast<uint32_t>(c - '0');
    for (uint32_t rate : FULL_RATES) {
        if (rate == value) return rate;
    }
    return 0;
}

// Splits ",a,b,c" into its fields; false when text holds anything else or
// more than FIELD_COUNT fields. Missing fields stay empty.
bool SplitFields(std::string_view text, std::string_view (&fields)[FIELD_COUNT]) {
    std::size_t n = 0;
    while (!text.empty()) {
        if (text[0] != ',' || n == FIELD_COUNT) return false;
        text.remove_prefix(1);
        std::size_t comma = text.find(',');
        fields[n++] = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma);
    }
    return true;
}

}  // namespace

int16_t BuildCommDCB(const char* settings, DCB* dcb) {
    if (settings == nullptr || dcb == nullptr) return COMM_ERR_DEFAULT;
    std::string_view text(settings);

    if (!SkipDeviceName(text)) return COMM_ERR_DEFAULT;
    // MODE allowed a blank between the device and its settings
    while (!text.empty() && text[0] == ' ') text.remove_prefix(1);

    uint32_t rate = TakeBaudRate(text);
    if (rate == 0) return COMM_ERR_DEFAULT;

    std::string_view fields[FIELD_COUNT];
    if (!SplitFields(text, fields)) return COMM_ERR_DEFAULT;

    // an empty or missing field takes the setting the device runs with: n, 8, 1
    uint8_t parity = PARITY_NONE;
    if (!fields[0].empty()) {
        if (fields[0].size() != 1) return COMM_ERR_DEFAULT;
        switch (Lower(fields[0][0])) {
            case 'n': parity = PARITY_NONE; break;
            case 'o': parity = PARITY_ODD; break;
            case 'e': parity = PARITY_EVEN; break;
            case 'm': parity = PARITY_MARK; break;
            case 's': parity = PARITY_SPACE; break;
            default: return COMM_ERR_DEFAULT;
        }
    }

    uint8_t byteSize = 8;
    if (!fields[1].empty()) {
        if (fields[1].size() != 1 || fields[1][0] < '5' || fields[1][0] > '8') return COMM_ERR_DEFAULT;
        byteSize = static_cast<uint8_t>(fields[1][0] - '0');
    }

    uint8_t stopBits = STOP_BITS_1;
    if (fields[2] == "2") {
        stopBits = STOP_BITS_2;
    } else if (fields[2] == "1.5") {
        stopBits = STOP_BITS_1_5;
    } else if (!fields[2].empty() && fields[2] != "1") {
        return COMM_ERR_DEFAULT;
    }

    // only a text read to its end changes the block
    dcb->BaudRate = rate;
    dcb->ByteSize = byteSize;
    dcb->Parity = parity;
    dcb->StopBits = stopBits;
    return 0;
}

}  // namespace acqdrv::platform
