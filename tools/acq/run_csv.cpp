// The CSV of a run, as the log writes it and the live view serves it.
#include <cstdio>

#include "format.h"
#include "run_record.h"

namespace acq {

namespace {

std::string Number(double value, const CsvDialect& dialect) {
    std::string text = ShortestReal(value);
    if (dialect.decimal != '.') {
        for (char& c : text) {
            if (c == '.') c = dialect.decimal;
        }
    }
    return text;
}

}  // namespace

// Only this dialect's separator, a quote or a line break forces quotes: V, raw stays bare in
// CSV_FRENCH and becomes "V, raw" in CSV_PLAIN. Quotes inside are doubled, so a"b becomes "a""b".
std::string CsvText(std::string_view utf8, const CsvDialect& dialect) {
    if (utf8.find_first_of(std::string{dialect.separator} + "\"\r\n") == std::string_view::npos) return std::string(utf8);
    std::string out = "\"";
    for (char c : utf8) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// Rounds to the given decimals: 12.3456 with 3 gives "12.346", or "12,346" with a decimal comma.
std::string CsvFixed(double value, int decimals, const CsvDialect& dialect) {
    char text[48];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    std::string out = text;
    if (dialect.decimal != '.') {
        for (char& c : out) {
            if (c == '.') c = dialect.decimal;
        }
    }
    return out;
}

std::string CsvHeader(const std::vector<std::string>& names, const CsvDialect& dialect) {
    std::string line = "timestamp";
    line += dialect.separator;
    line += "elapsed_s";
    for (const std::string& name : names) {
        line += dialect.separator;
        line += CsvText(name, dialect);
    }
    return line;
}

std::string CsvLine(const RunRow& row, const CsvDialect& dialect) {
    // The time goes in unquoted, so it must hold no separator; GapLine uses this field to carry
    // its marker text.
    std::string line = row.timeIso;
    line += dialect.separator;
    // milliseconds are what the clock of a row means
    line += CsvFixed(row.elapsed, 3, dialect);
    for (const std::optional<double>& value : row.values) {
        // The separator is written even when the value is missing, so that later cells stay under
        // their own headers.
        line += dialect.separator;
        if (value) line += Number(*value, dialect);
    }
    return line;
}

}  // namespace acq
