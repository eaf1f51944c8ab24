// Number, time and text forms for the terminal, CSV and JSON outputs.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace acq {

// The shortest text that reads back as the same double:
//   ShortestReal(2.5098039215686274) -> "2.5098039215686274"
//   ShortestReal(5.0)                -> "5"
std::string ShortestReal(double value);

// Fixed decimals: FixedReal(2.50980392, 4) -> "2.5098".
std::string FixedReal(double value, int decimals);

// Local time with milliseconds and the offset from UTC:
//   "2026-12-22T15:28:06.123+01:00"
std::string IsoTimestamp(std::chrono::system_clock::time_point when);

// The instant of such a time, its offset applied; nothing for another form.
//   ParseIsoTimestamp("2026-12-22T15:28:06.123+01:00") -> 2026-12-22 14:28:06.123 UTC
//   ParseIsoTimestamp("2026-12-22 15:28")              -> nothing
std::optional<std::chrono::system_clock::time_point> ParseIsoTimestamp(std::string_view text);

// A UTF-8 text as a JSON string, quotes included:
//   JsonString("Entrée \"1\"\r") -> "\"Entrée \\\"1\\\"\\r\""
std::string JsonString(std::string_view utf8);

// A CSV field, quoted only when it holds a comma, a quote or a line break:
//   CsvField("Voie 0 (V)") -> "Voie 0 (V)";  CsvField("a,b") -> "\"a,b\""
std::string CsvField(std::string_view utf8);

// Text padded with blanks to a width in characters (UTF-8 aware).
std::string PadRight(std::string_view utf8, std::size_t width);
std::string PadLeft(std::string_view utf8, std::size_t width);

// A count with its noun in the right number:
//   Counted(1, "row", "rows") -> "1 row";  Counted(0, "row", "rows") -> "0 rows"
std::string Counted(long count, std::string_view one, std::string_view many);

// Characters in a UTF-8 text.
std::size_t Utf8Length(std::string_view utf8);

}  // namespace acq
