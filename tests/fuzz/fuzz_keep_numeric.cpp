// Fuzz target: KeepNumericChars on any text of up to 255 characters, held in
// a buffer of exactly its length. Checks that the result is the text's
// + - . / and digit characters in their order, every one of them, and that
// nothing is written past the text.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/fuzz_check.h"
#include "link/exchange.h"

namespace {

using acqdrv::fuzz::Require;

bool IsNumericChar(char c) { return c == '+' || c == '-' || c == '.' || c == '/' || acqdrv::fuzz::IsDigit(c); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size > acqdrv::fuzz::MAX_INPUT_TEXT) size = acqdrv::fuzz::MAX_INPUT_TEXT;
    const std::string original(reinterpret_cast<const char*>(data), size);
    std::string expected;
    for (char c : original)
        if (IsNumericChar(c)) expected += c;

    // the text's own capacity is its length: a write past it is caught
    std::unique_ptr<char[]> chars(new char[size == 0 ? 1 : size]);
    if (size > 0) std::memcpy(chars.get(), original.data(), size);
    uint8_t length = static_cast<uint8_t>(size);
    acqdrv::KeepNumericChars({&length, chars.get(), static_cast<uint8_t>(size)});

    Require(length == expected.size(), "every numeric character is kept, and only those");
    Require(std::memcmp(chars.get(), expected.data(), length) == 0, "kept in their order");
    return 0;
}
