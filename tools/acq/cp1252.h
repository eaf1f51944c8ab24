// Texts from the library (Windows-1252 bytes) turned into UTF-8 for the
// terminal, files and SVG, and into an escaped form for raw reply texts.
#pragma once

#include <string>
#include <string_view>

namespace acq {

// Every byte maps to one code point: 0x00-0x7F and 0xA0-0xFF to the same
// value, 0x80-0x9F to the Windows-1252 characters; the five bytes that the
// code page leaves free (81 8D 8F 90 9D) map to the C1 controls of the same
// value, as Windows itself decodes them, so nothing is lost.
//   Cp1252ToUtf8("d\xE9" "cembre") -> "décembre"
//   Cp1252ToUtf8("\x80")           -> "€"        (E2 82 AC)
//   Cp1252ToUtf8("\x9F")           -> "Ÿ"        (C5 B8)
//   Cp1252ToUtf8("\x81")           -> "\u0081"   (C2 81)
std::string Cp1252ToUtf8(std::string_view bytes);

// The same, for showing texts that may hold controls (a reply keeps its
// carriage return): controls, DEL and the five free bytes are written as
// escapes instead.
//   Cp1252ToDisplay("128\r")          -> "128\\r"
//   Cp1252ToDisplay("\xE9" "1\xFF")   -> "é1ÿ"
//   Cp1252ToDisplay("a\x01" "b\x81")  -> "a\\x01b\\x81"
std::string Cp1252ToDisplay(std::string_view bytes);

// The code point of one Windows-1252 byte.
char32_t Cp1252CodePoint(unsigned char byte);

// Appends the UTF-8 form of a code point below U+10000.
void AppendUtf8(std::string& out, char32_t codePoint);

}  // namespace acq
