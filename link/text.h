// Length-prefixed texts: a count byte and up to Capacity 8-bit characters,
// the form the library builds commands and collects replies in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace acqdrv {

// Longest text the count byte can describe.
inline constexpr std::size_t MAX_TEXT_LENGTH = 255;

// A writable view of some ShortText, so conversions need not be templates.
struct TextRef {
    uint8_t* length;
    char* chars;
    uint8_t capacity;
};

template <std::size_t Capacity>
struct ShortText {
    static_assert(Capacity >= 1 && Capacity <= MAX_TEXT_LENGTH);
    static constexpr uint8_t capacity = static_cast<uint8_t>(Capacity);

    uint8_t length = 0;
    char chars[Capacity] = {};

    std::string_view view() const { return {chars, length}; }
    TextRef ref() { return {&length, chars, capacity}; }
    void clear() { length = 0; }

    // Keeps the first Capacity characters of s.
    void assign(std::string_view s) {
        std::size_t n = s.size() < Capacity ? s.size() : Capacity;
        if (n) std::memmove(chars, s.data(), n);
        length = static_cast<uint8_t>(n);
    }

    // Appends what fits; characters beyond Capacity are lost.
    void append(std::string_view s) {
        std::size_t room = Capacity - length;
        std::size_t n = s.size() < room ? s.size() : room;
        if (n) std::memmove(chars + length, s.data(), n);
        length = static_cast<uint8_t>(length + n);
    }

    void append(char c) { append(std::string_view(&c, 1)); }

    bool contains(char c) const { return view().find(c) != std::string_view::npos; }

    // Writes the characters and a terminator into dest, which has room for
    // destCapacity characters plus the terminator; longer texts are cut.
    void copyTo(char* dest, std::size_t destCapacity) const {
        std::size_t n = length < destCapacity ? length : destCapacity;
        std::memcpy(dest, chars, n);
        dest[n] = '\0';
    }
};

}  // namespace acqdrv
