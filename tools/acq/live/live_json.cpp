// The JSON of the live view, built with the host's own JSON strings and
// shortest numbers so that a value reads back as the double the log took.
#include "live_json.h"

#include <cstdio>

#include "channels.h"
#include "format.h"

namespace acq {

namespace {

// milliseconds are what a row's clock means
std::string Seconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", seconds);
    return text;
}

// Decimals that show one count of the input's range: those of the command line.
int Decimals(const RunChannel& channel) {
    // A binary channel or one without a unit is shown as a whole number, even when it is an analog
    // input.
    if (channel.binary || channel.unit.empty()) return 0;
    // The digit must be below ANALOG_INPUTS before it may index INPUT_DECIMALS. Ids of another
    // form, such as "b3", fall through to 4 decimals.
    if (channel.id.size() == 2 && channel.id[0] == 'a' && channel.id[1] >= '0' && channel.id[1] < '0' + ANALOG_INPUTS) {
        return INPUT_DECIMALS[channel.id[1] - '0'];
    }
    return 4;
}

}  // namespace

// Appends to out without clearing it, so a caller can gather several rows in one string; the
// commas between rows are the caller's to add.
void AppendRowJson(std::string& out, const RunRow& row) {
    out += "{\"i\":";
    out += std::to_string(row.index);
    out += ",\"time\":";
    out += JsonString(row.timeIso);
    out += ",\"elapsed\":";
    out += Seconds(row.elapsed);
    out += ",\"values\":[";
    for (std::size_t i = 0; i < row.values.size(); ++i) {
        if (i > 0) out += ',';
        // A missing value is written as null rather than skipped, so the values after it keep
        // their positions.
        out += row.values[i] ? ShortestReal(*row.values[i]) : "null";
    }
    // what each channel read, before its sensor's conversion
    out += "],\"volts\":[";
    for (std::size_t i = 0; i < row.values.size(); ++i) {
        if (i > 0) out += ',';
        // The fallback goes by position, not by content: values {30, 7} with volts {2.5} give
        // [2.5,7], while a volts entry that is present but empty stays null.
        const auto& volts = i < row.volts.size() ? row.volts[i] : row.values[i];
        out += volts ? ShortestReal(*volts) : "null";
    }
    out += "]}";
}

std::string NoteJson(const RunNote& note) {
    return "{\"row\":" + std::to_string(note.row) + ",\"elapsed\":" + Seconds(note.elapsed) +
           ",\"text\":" + JsonString(note.text) + "}";
}

std::string StateJson(RunState state, const std::string& why) {
    return std::string("{\"state\":") + JsonString(RunStateWord(state)) + ",\"why\":" + JsonString(why) + "}";
}

std::string RunJson(const RunSnapshot& s) {
    std::string out = "{";
    // Before the run has its info, these fields are left out altogether. The block ends with its
    // own comma, so the object is well formed with or without it. The snapshot only points to info
    // and notes, so both must stay alive and unchanged during the call.
    if (s.info != nullptr) {
        const RunInfo& info = *s.info;
        out += "\"module\":" + JsonString(info.module) + ",\"port\":" + JsonString(info.port) +
               ",\"start\":" + JsonString(info.startIso) + ",\"start_unix\":" + Seconds(info.startUnix) +
               ",\"interval\":" + ShortestReal(info.interval) + ",";
    }
    // started is tested first because a fresh snapshot's state is already Running, which would be
    // reported for a run that has not begun.
    out += "\"state\":" + JsonString(s.started ? RunStateWord(s.state) : "starting") + ",\"why\":" + JsonString(s.why);
    out += ",\"channels\":[";
    if (s.info != nullptr) {
        bool first = true;
        for (const RunChannel& c : s.info->channels) {
            if (!first) out += ',';
            first = false;
            out += "{\"id\":" + JsonString(c.id) + ",\"name\":" + JsonString(c.name) + ",\"unit\":" + JsonString(c.unit) +
                   ",\"low\":" + ShortestReal(c.low) + ",\"high\":" + ShortestReal(c.high) +
                   ",\"binary\":" + (c.binary ? "true" : "false") + ",\"decimals\":" + std::to_string(Decimals(c)) + "}";
        }
    }
    // The counts are written even without info, and channels is then an empty array, so a reader
    // finds these keys in every reply.
    out += "],\"rows\":" + std::to_string(s.rows) + ",\"missing\":" + std::to_string(s.missing) +
           ",\"lost\":" + std::to_string(s.lost) + ",\"notes\":[";
    // Null notes give the same empty array as an empty list.
    if (s.notes != nullptr) {
        for (std::size_t i = 0; i < s.notes->size(); ++i) {
            if (i > 0) out += ',';
            out += NoteJson((*s.notes)[i]);
        }
    }
    return out + "]}";
}

}  // namespace acq
