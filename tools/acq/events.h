// A run's event record, beside its CSV: when it started, stopped and why,
// when a condition was met, when the device went and came back, when it was
// resumed. Each event carries three clocks: the wall clock (as the rows do),
// the seconds on the run's own clock (as the rows' elapsed_s), and the
// system's monotonic clock, which no change of the wall clock moves.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "output_file.h"
#include "run_record.h"

namespace acq {

enum class RunEvent { Start, Stop, Trigger, DeviceLost, DeviceBack, Resume };

// "start", "stop", "trigger", "device lost", "device back", "resume".
const char* RunEventWord(RunEvent event);

// Where the record of a run's CSV goes: its name without ".csv", then ".events.csv".
//   EventsPath("night/run.csv") -> "night/run.events.csv"
//   EventsPath("run")           -> "run.events.csv"
std::string EventsPath(const std::string& csvPath);

// The record's header, without its line end.
//   EventsHeader(CSV_PLAIN)  -> "timestamp,elapsed_s,monotonic_s,event,detail"
//   EventsHeader(CSV_FRENCH) -> "timestamp;elapsed_s;monotonic_s;event;detail"
std::string EventsHeader(const CsvDialect& dialect);

// One event's line, without its line end; the monotonic seconds to the microsecond.
//   EventLine("2026-12-26T13:00:00.000+01:00", 12.5, 8123.25, RunEvent::Stop, "done", CSV_PLAIN)
//     -> "2026-12-26T13:00:00.000+01:00,12.500,8123.250000,stop,done"
//   the same in CSV_FRENCH -> "2026-12-26T13:00:00.000+01:00;12,500;8123,250000;stop;done"
std::string EventLine(const std::string& timeIso, double elapsed, double monotonic, RunEvent event,
                      const std::string& detail, const CsvDialect& dialect);

// The seconds of the monotonic clock that the record's monotonic_s column counts.
inline double MonotonicSeconds(std::chrono::steady_clock::time_point at) {
    return std::chrono::duration<double>(at.time_since_epoch()).count();
}

// The record of one run: opened with the CSV (the same choice of an
// existing file), written only once the run has begun, each event synced as
// it is written: events are few, and the record is what tells a power cut.
// A record held from before that ends in a torn line is cut back to its last
// whole event before the first new one.
class EventRecord {
public:
    // No record for a CSV on standard output, a device or a FIFO.
    EventRecord(const std::string& csvPath, Existing existing, const CsvDialect& dialect);

    // Throws Failure when the record that the file held is of other columns.
    void CheckHeld() const;
    bool Active() const { return file_ != nullptr; }
    std::string Name() const { return file_ ? file_->Name() : std::string(); }
    // Writes one event (the header first, when the file holds none); false
    // with Error() set when it could not be written.
    bool Write(RunEvent event, std::chrono::system_clock::time_point wall, double elapsed,
               std::chrono::steady_clock::time_point monotonic, const std::string& detail);
    const std::string& Error() const;
    bool Close();
    void RemoveIfCreated();

private:
    std::unique_ptr<OutputFile> file_;
    CsvDialect dialect_;
    bool headed_ = false;
    std::optional<std::uint64_t> cutTo_;  // where a torn last line of a record held begins, cut at the first event
    std::string error_;
};

}  // namespace acq
