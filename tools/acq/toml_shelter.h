// Texts handed to toml++ with the characters that its version 3.3 cannot
// look at safely moved out of its way, and moved home again after.
//
// toml++ 3.3 asks whether a character is Unicode white space through a
// generated table whose answer is undefined (an "unreachable" branch) for
// U+00A1..U+0499, where every accented letter of French is, and for
// U+2D66..U+315F but U+3000. It asks after a value, between tokens, and on
// the line after a multi-line string's line-ending backslash, which valid
// files have. Each such character is handed over as U+F0000 plus itself, in
// Unicode's private-use plane 15, which the table answers at once; toml++
// counts columns in characters, so its places stay the file's. A file that
// holds plane-15 characters of its own is refused, so that nothing is
// moved home that was not moved out.
#pragma once

#include <string>
#include <string_view>

namespace acq {

// The text with each character of those ranges moved to plane 15. Returns
// false, with the line and column (from 1) of the first one, when the text
// holds a plane-15 character itself. Bytes that are no UTF-8 are kept as
// they are, for toml++ to refuse.
//   ShelterText("é") -> "\xF3\xB0\x83\xA9" (U+F00E9)
//   ShelterText("\xE2\x86\x92") -> unchanged (U+2192 is outside the ranges)
bool ShelterText(std::string_view text, std::string& sheltered, int& line, int& column);

// A text that toml++ gives back (a string, a key, a message), its moved
// characters at home again.
//   HomeText("\xF3\xB0\x83\xA9") -> "é"
std::string HomeText(std::string_view text);

}  // namespace acq
