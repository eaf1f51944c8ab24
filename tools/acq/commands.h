// The subcommands of acq, each with the options that the command line gave.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "channels.h"
#include "output_file.h"
#include "session.h"

namespace acq {

class RunWatcher;

void RunInfo(Session& session);

// Lists the serial ports of this system and the COM ports' mapping.
void RunPorts(Session& session);

enum class ReadFormat { Table, Csv, Json };
struct ReadOptions {
    std::vector<std::string> words;
    std::vector<Channel> channels;  // from words, once checked
    ReadFormat format = ReadFormat::Table;
    bool counts = false;  // analog inputs as counts through EA
};
// Returns the exit code: 1 when a reading failed.
int RunRead(Session& session, const ReadOptions& options);

struct SetOptions {
    std::optional<double> volts;
    std::optional<int> raw;
    std::optional<int> bit;
    std::optional<int> state;
};
void RunSet(Session& session, const SetOptions& options);

void RunOutputs(Session& session);

struct LogOptions {
    std::vector<std::string> words;
    std::vector<Channel> channels;
    double interval = 1.0;
    std::optional<long> count;
    std::optional<double> duration;
    std::string csv = "-";
    std::string plot;
    Existing existing = Existing::Refuse;  // --force, --append
    bool keepGoing = false;                // --on-write-error continue
    std::vector<RunWatcher*> watchers;     // told of the run as it goes (the live view)
};
int RunLog(Session& session, const LogOptions& options);

struct DemoOptions {
    std::string simulator;
    int passes = 6;  // the lit binary output visits every line
};
// Runs alone, in a session of its own: it may first start the simulator
// that the port is mapped to.
int RunDemo(const GlobalOptions& global, const DemoOptions& options);

}  // namespace acq
