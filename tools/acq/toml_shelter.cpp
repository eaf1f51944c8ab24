// Characters kept away from toml++ 3.3's undefined white-space question.
#include "toml_shelter.h"

namespace acq {

namespace {

// Where the moved characters go: the start of plane 15, whose code points
// are all four bytes long in UTF-8.
constexpr char32_t SHELTER = 0xF0000;
constexpr char32_t PLANE_15_END = 0xFFFFF;

bool Unsafe(char32_t c) { return (c >= 0xA1 && c <= 0x499) || (c >= 0x2D66 && c <= 0x315F && c != 0x3000); }

bool Continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The code point that starts at text[at], with its length in bytes; length 0
// for bytes that are no well-formed UTF-8 sequence.
char32_t Decode(std::string_view text, std::size_t at, std::size_t& length) {
    const auto lead = static_cast<unsigned char>(text[at]);
    length = 0;
    std::size_t n = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xC2 && lead <= 0xDF ? 2 : 0;
    if (n == 0 || at + n > text.size()) return 0;
    char32_t c = lead & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
    for (std::size_t i = 1; i < n; ++i) {
        const auto b = static_cast<unsigned char>(text[at + i]);
        if (!Continuation(b)) return 0;
        c = (c << 6) | (b & 0x3F);
    }
    // overlong forms, surrogates and values past U+10FFFF are no UTF-8
    if ((n == 3 && c < 0x800) || (n == 4 && (c < 0x10000 || c > 0x10FFFF)) || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    length = n;
    return c;
}

void Encode(char32_t c, std::string& out) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

bool ShelterText(std::string_view text, std::string& sheltered, int& line, int& column) {
    sheltered.clear();
    sheltered.reserve(text.size() + text.size() / 2);
    line = 1;
    column = 1;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t length = 0;
        const char32_t c = Decode(text, at, length);
        if (length == 0) {
            // one byte as it stands: toml++ says what is wrong with it
            sheltered += text[at];
            if (text[at] == '\n') {
                ++line;
                column = 0;
            }
            ++at;
            ++column;
            continue;
        }
        if (c >= SHELTER && c <= PLANE_15_END) return false;
        if (Unsafe(c)) {
            Encode(SHELTER + c, sheltered);
        } else {
            sheltered.append(text.substr(at, length));
        }
        at += length;
        ++column;
    }
    return true;
}

std::string HomeText(std::string_view text) {
    std::string home;
    home.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        std::size_t length = 0;
        const char32_t c = Decode(text, at, length);
        if (length == 4 && c >= SHELTER && Unsafe(c - SHELTER)) {
            Encode(c - SHELTER, home);
            at += length;
            continue;
        }
        const std::size_t n = length == 0 ? 1 : length;
        home.append(text.substr(at, n));
        at += n;
    }
    return home;
}

}  // namespace acq
