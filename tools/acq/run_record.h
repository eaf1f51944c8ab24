// What a log run tells those who watch it: the run's description, each row as
// it is taken, and the run's state; the log calls every watcher it was given
// (the live view, say) from its own thread, and a watcher never blocks it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "channels.h"

namespace acq {

// One channel of a run as the watchers show it.
struct RunChannel {
    std::string id;    // "a0" .. "a7", "b0" .. "b5"
    std::string name;  // the library's label, in UTF-8
    std::string unit;  // "V" for an analog input in volts, "" for counts and binary states
    double low = 0;    // the input's range, for the plot's axis
    double high = 0;
    bool binary = false;  // drawn as steps
};

struct RunInfo {
    std::string module;     // the library's module name, "ACQDRV1"
    std::string port;       // what the port map names, as acq shows it
    std::string startIso;   // wall-clock time of the run's start, ISO 8601 with offset
    double startUnix = 0;   // the same, in seconds since 1970
    double interval = 0;    // seconds between rows
    std::vector<RunChannel> channels;
};

// A row: its index from 0, the wall-clock time it was taken, the seconds since
// the run's first kept row, and one value per channel in channel order, in the
// channel's unit (no value for a failed reading or a failed conversion); volts
// holds what each channel read before its sensor's conversion.
struct RunRow {
    long long index = 0;
    std::string timeIso;
    double elapsed = 0;
    std::vector<std::optional<double>> values;
    std::vector<std::optional<double>> volts;
};

enum class RunState { Running, DeviceNotAnswering, Done, Failed, Stopped };

// "running", "not answering", "done", "failed", "stopped": the state's word in
// the API and the page.
inline const char* RunStateWord(RunState state) {
    switch (state) {
        case RunState::Running: return "running";
        case RunState::DeviceNotAnswering: return "not answering";
        case RunState::Done: return "done";
        case RunState::Failed: return "failed";
        case RunState::Stopped: return "stopped";
    }
    return "unknown";
}

// How a run's CSV is written: "," and "." for most programs; ";" and a decimal
// comma for a spreadsheet in a French locale, which reads "2.5" as text.
struct CsvDialect {
    char separator = ',';
    char decimal = '.';
};
constexpr CsvDialect CSV_PLAIN{',', '.'};
constexpr CsvDialect CSV_FRENCH{';', ','};

// The header line of a run's CSV, without its line end: the ISO time, the
// seconds since the start, then each channel's name.
//   CsvHeader({"Voie 0 (V)", "Entr\xc3\xa9e 2"}, CSV_PLAIN)  -> "timestamp,elapsed_s,Voie 0 (V),Entr\xc3\xa9e 2"
//   CsvHeader({"Voie 0 (V)"}, CSV_FRENCH)                   -> "timestamp;elapsed_s;Voie 0 (V)"
std::string CsvHeader(const std::vector<std::string>& names, const CsvDialect& dialect);

// One row's line, without its line end: a failed reading is an empty cell.
//   CsvLine({0, "2026-12-26T10:00:00.000+01:00", 0.5, {2.5, std::nullopt}}, CSV_PLAIN)
//     -> "2026-12-26T10:00:00.000+01:00,0.500,2.5,"
//   the same in CSV_FRENCH -> "2026-12-26T10:00:00.000+01:00;0,500;2,5;"
std::string CsvLine(const RunRow& row, const CsvDialect& dialect);

class RunWatcher {
public:
    virtual ~RunWatcher() = default;
    // Once, before the first row.
    virtual void OnStart(const RunInfo& info) = 0;
    // Each row, as soon as it is taken; must return at once.
    virtual void OnRow(const RunRow& row) = 0;
    // Each change of state, with a line that says why ("no reply since 10:42:07").
    virtual void OnState(RunState state, const std::string& why) = 0;
    // True once a watcher asks the run to stop (the live view's stop control).
    virtual bool StopAsked() const { return false; }
};

}  // namespace acq
