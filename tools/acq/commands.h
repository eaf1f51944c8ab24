// The subcommands of acq, each with the options that the command line gave.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "channels.h"
#include "output_file.h"
#include "run_record.h"
#include "session.h"
#include "svg_plot.h"

namespace acq {

// info: the library's identity and directory, and the port it drives.
void ShowInfo(Session& session);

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
    CsvDialect dialect = CSV_PLAIN;        // --csv-dialect
    PlotLayout layout = PlotLayout::Auto;  // --plot-layout
    bool waitDevice = false;               // --wait-device: a device that stops answering is waited for
    std::vector<std::string> sensors;      // --sensor CH=SENSOR, each
    bool csvVolts = false;                 // --csv-volts: each converted channel's volts in a column of their own
    std::string startOn = "now";           // --start-on CONDITION
    std::string stopOn;                    // --stop-on CONDITION
    long preRows = 0;                      // --pre N: rows kept from before the start
    // Told of the run as it goes (the live view), from the log's own thread.
    std::vector<RunWatcher*> watchers;
};
// Returns the exit code: 0 when every row was taken and written, 1 when one
// could not be written or not one reading succeeded, EXIT_DEVICE_LOST when
// the device stopped answering, 128 + the signal when one stopped the run.
int RunLog(Session& session, const LogOptions& options);
// Throws a UsageError for a sensor or a condition that the run cannot take.
void CheckLogOptions(const LogOptions& options);

struct CalibrateOptions {
    int input = 0;          // the analog input, 0..7
    double values[2] = {0, 0};  // the two known conditions, in unit
    std::string unit;
    std::string name;
    int samples = 10;       // readings averaged at each condition
};
// Asks on stderr for each condition, waits for a line on standard input,
// reads the input, and writes "CH=linear:V1,X1:V2,X2:UNIT[:NAME]" to
// standard output. Returns the exit code.
int RunCalibrate(Session& session, const CalibrateOptions& options);

struct DemoOptions {
    std::string simulator;
    bool tcp = false;  // the simulator on loopback TCP even where there are ptys
    int passes = 6;  // the lit binary output visits every line
};
// Runs alone, in a session of its own: it may first start the simulator
// that the port is mapped to.
int RunDemo(const GlobalOptions& global, const DemoOptions& options);

}  // namespace acq
