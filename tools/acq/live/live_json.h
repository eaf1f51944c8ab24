// The live view's JSON texts: a row, a note, the run's description.
#pragma once

#include <string>
#include <vector>

#include "run_record.h"

namespace acq {

// A marked note that a viewer with the token added to the run.
struct RunNote {
    long long row = 0;  // the rows taken when it was added
    double elapsed = 0;
    std::string text;   // UTF-8
};

// What /api/run tells, taken at one moment.
struct RunSnapshot {
    const RunInfo* info = nullptr;  // null before the run starts
    RunState state = RunState::Running;
    bool started = false;
    std::string why;
    long long rows = 0;
    long long missing = 0;  // failed readings
    long long lost = 0;     // rows the view could not keep (the log's file has them)
    const std::vector<RunNote>* notes = nullptr;
};

// The volts are always there: a row without them (no sensor) has its values' own.
//   AppendRowJson(out, {3, "2026-12-26T10:00:00.000+01:00", 1.5, {2.5, std::nullopt}, {}})
//     appends {"i":3,"time":"2026-12-26T10:00:00.000+01:00","elapsed":1.500,"values":[2.5,null],"volts":[2.5,null]}
//   AppendRowJson(out, {4, "T", 2, {30, std::nullopt}, {2.5, 4.9}})
//     appends {"i":4,"time":"T","elapsed":2.000,"values":[30,null],"volts":[2.5,4.9]}
void AppendRowJson(std::string& out, const RunRow& row);

//   NoteJson({4, 2.25, "pH 7"}) -> {"row":4,"elapsed":2.250,"text":"pH 7"}
std::string NoteJson(const RunNote& note);

//   StateJson(RunState::DeviceNotAnswering, "no reply since 10:42:07")
//     -> {"state":"not answering","why":"no reply since 10:42:07"}
std::string StateJson(RunState state, const std::string& why);

// {"module":..,"port":..,"start":..,"start_unix":..,"interval":..,"state":..,
//  "why":..,"channels":[{"id","name","unit","low","high","binary","decimals"}],
//  "rows":..,"missing":..,"lost":..,"notes":[..]}; the state is "starting"
// before the run has started.
std::string RunJson(const RunSnapshot& snapshot);

}  // namespace acq
