// Windows-1252 to UTF-8.
#include "cp1252.h"

namespace acq {

namespace {

// 0x80 to 0x9F; the free bytes keep their own value.
constexpr char32_t HIGH_CONTROLS_ROW[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80-87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88-8F
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90-97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98-9F
};

// Looks at the mapped code point, not at the byte, so 0x80 (U+20AC) passes while 0x81, which maps
// to itself, is escaped; of 0x80 to 0x9F just the free bytes end up here.
bool NeedsEscape(char32_t codePoint) {
    return codePoint < 0x20 || codePoint == 0x7F || (codePoint >= 0x80 && codePoint < 0xA0);
}

}  // namespace

char32_t Cp1252CodePoint(unsigned char byte) {
    if (byte >= 0x80 && byte < 0xA0) return HIGH_CONTROLS_ROW[byte - 0x80];
    return byte;
}

void AppendUtf8(std::string& out, char32_t codePoint) {
    if (codePoint < 0x80) {
        out += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        out += static_cast<char>(0xC0 | (codePoint >> 6));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        // U+20AC gives 0xE0 | 2, 0x80 | 2 and 0x80 | 0x2C, which is E2 82 AC.
        out += static_cast<char>(0xE0 | (codePoint >> 12));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}

std::string Cp1252ToUtf8(std::string_view bytes) {
    std::string out;
    // A lower bound, exact for plain ASCII: one byte can become up to three, and the string then
    // grows by itself.
    out.reserve(bytes.size());
    for (char c : bytes) AppendUtf8(out, Cp1252CodePoint(static_cast<unsigned char>(c)));
    return out;
}

std::string Cp1252ToDisplay(std::string_view bytes) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (char c : bytes) {
        // Unsigned before the shifts below: where char is signed, 0x81 would be negative and HEX
        // would be indexed before its start.
        auto byte = static_cast<unsigned char>(c);
        char32_t codePoint = Cp1252CodePoint(byte);
        if (!NeedsEscape(codePoint)) {
            AppendUtf8(out, codePoint);
        } else if (byte == '\r') {
            out += "\\r";
        } else if (byte == '\n') {
            out += "\\n";
        } else if (byte == '\t') {
            out += "\\t";
        } else {
            // Two digits in every case, so 0x01 becomes \x01 and the text after it stays apart.
            out += "\\x";
            out += HEX[byte >> 4];
            out += HEX[byte & 15];
        }
    }
    return out;
}

}  // namespace acq
