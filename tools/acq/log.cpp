// log: chosen channels every interval to CSV, with a progress line, the
// run's watchers told of each row, and an optional SVG plot. It says when the
// device stops answering and ends there unless told to wait; Ctrl-C ends it
// cleanly with every finished row kept, and a write that fails is said, with
// what the file keeps.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cmath>
#include <deque>
#include <filesystem>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string_view>
#include <thread>

#include "commands.h"
#include "cp1252.h"
#include "device_silence.h"
#include "errors.h"
#include "events.h"
#include "format.h"
#include "os.h"
#include "resume.h"
#include "sensor.h"
#include "svg_plot.h"
#include "trigger.h"

namespace acq {

namespace {

using Clock = std::chrono::steady_clock;

// Waits are cut in slices so that Ctrl-C and a watcher's stop are seen soon.
constexpr auto WAIT_SLICE = std::chrono::milliseconds(50);
// Rows that overrun the interval by more than this are worth a word: each
// reading's own pause already varies by a clock tick.
constexpr double LATE_FACTOR = 1.25;
// A progress line in a file comes no more often than this: an hour's log at
// ten rows a second would otherwise fill it with 36000 lines.
constexpr auto PLAIN_PROGRESS_EVERY = std::chrono::seconds(10);

bool StopAskedBy(const std::vector<RunWatcher*>& watchers) {
    for (const RunWatcher* watcher : watchers) {
        if (watcher->StopAsked()) return true;
    }
    return false;
}

// Sleeps until when, or until a stop is asked.
void SleepUntil(Clock::time_point when, const std::vector<RunWatcher*>& watchers) {
    while (!StopRequested() && !StopAskedBy(watchers)) {
        auto now = Clock::now();
        if (now >= when) return;
        std::this_thread::sleep_for(std::min<Clock::duration>(when - now, WAIT_SLICE));
    }
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// How the progress shows: redrawn in place on a terminal, as a plain line now
// and then in a file, not at all where the rows themselves go to the same terminal.
enum class Progress { Redrawn, Lines, None };

Progress ProgressFor(const OutputFile& csv) {
    if (isatty(STDERR_FILENO) == 0) return Progress::Lines;
    if (csv.IsStandardOutput() && isatty(STDOUT_FILENO) != 0) {
        struct stat out{}, err{};
        if (fstat(STDOUT_FILENO, &out) == 0 && fstat(STDERR_FILENO, &err) == 0 && out.st_rdev == err.st_rdev) {
            return Progress::None;
        }
    }
    return Progress::Redrawn;
}

// Lines on stderr that end a progress line redrawn in place first.
class Say {
public:
    void Line(const std::string& text) {
        std::cerr << (open_ ? "\n" : "") << text << "\n" << std::flush;
        open_ = false;
    }
    void Redraw(const std::string& text) {
        std::cerr << "\r" << text << "\033[K" << std::flush;
        open_ = true;
    }
    void End() {
        if (open_) std::cerr << "\n";
        open_ = false;
    }

private:
    bool open_ = false;
};

// The run's channels with the library's names and each input's range.
// A channel with a sensor shows the sensor's name, unit and the range its
// volts convert to.
std::vector<RunChannel> RunChannels(const Deliverable& library, const std::vector<Channel>& channels,
                                    const std::vector<std::optional<Sensor>>& sensors) {
    std::vector<RunChannel> out;
    for (std::size_t i = 0; i < channels.size(); ++i) {
        const Channel& channel = channels[i];
        RunChannel c;
        c.id = channel.Id();
        c.name = ChannelName(library, channel);
        c.binary = channel.kind == ChannelKind::BinaryInput;
        c.unit = c.binary ? "" : "V";
        c.high = c.binary ? MOST_STATE : INPUT_RANGE_VOLTS[channel.number];
        if (sensors[i]) {
            c.name = sensors[i]->name;
            c.unit = sensors[i]->unit;
            ConvertedRange(*sensors[i], 0, INPUT_RANGE_VOLTS[channel.number], c.low, c.high);
        }
        out.push_back(std::move(c));
    }
    return out;
}

// Each channel's sensor from the --sensor options: one per analog input of
// the run at most.
std::vector<std::optional<Sensor>> RunSensors(const LogOptions& options) {
    std::vector<std::optional<Sensor>> sensors(options.channels.size());
    for (const std::string& option : options.sensors) {
        std::string word, text, error;
        if (!SplitSensorOption(option, word, text)) {
            throw UsageError("--sensor " + option + ": give CHANNEL=SENSOR, as 0=temperature");
        }
        std::vector<Channel> named;
        try {
            named = ParseChannels({word}, {});
        } catch (const std::exception&) {
            throw UsageError("--sensor " + option + ": '" + word + "' is not a channel");
        }
        if (named.size() != 1 || named[0].kind != ChannelKind::AnalogInput) {
            throw UsageError("--sensor " + option + ": a sensor goes on one analog input, 0..7");
        }
        auto sensor = ParseSensor(text, error);
        if (!sensor) throw UsageError("--sensor " + option + ": " + error);
        bool placed = false;
        for (std::size_t i = 0; i < options.channels.size(); ++i) {
            if (options.channels[i].Id() != named[0].Id()) continue;
            if (sensors[i]) throw UsageError("--sensor " + option + ": " + named[0].Id() + " has a sensor already");
            sensors[i] = *sensor;
            placed = true;
        }
        if (!placed) throw UsageError("--sensor " + option + ": " + named[0].Id() + " is not a channel of this log");
    }
    return sensors;
}

// A condition of the run, its channel found among the run's.
std::optional<Condition> RunCondition(const LogOptions& options, const std::string& text, const char* option) {
    if (text.empty()) return std::nullopt;
    std::string error;
    auto condition = ParseCondition(text, error);
    if (!condition) throw UsageError(std::string(option) + " " + text + ": " + error);
    if (condition->channel.empty()) return condition;
    for (std::size_t i = 0; i < options.channels.size(); ++i) {
        if (options.channels[i].Id() == condition->channel) {
            condition->column = i;
            return condition;
        }
    }
    throw UsageError(std::string(option) + " " + text + ": " + condition->channel + " is not a channel of this log");
}

// "2026-12-26 10:00:05 +01:00" from "2026-12-26T10:00:05.123+01:00".
std::string StartShown(const std::string& iso) {
    if (iso.size() < 23) return iso;
    return iso.substr(0, 10) + " " + iso.substr(11, 8) + " " + iso.substr(23);
}

void TellState(const std::vector<RunWatcher*>& watchers, RunState state, const std::string& why) {
    for (RunWatcher* watcher : watchers) watcher->OnState(state, why);
}

// What the run took, for its last words and its plot.
struct Taken {
    long held = 0;  // rows of the run that its file held before a resume
    long rows = 0;
    long written = 0;
    long missing = 0;      // failed readings
    long unconverted = 0;  // readings that their sensor gave no value for
    long good = 0;     // readings that gave a value
    std::string writeError;
    std::vector<double> times;
    std::vector<std::vector<std::optional<double>>> columns;
};

// "log: 12/40 rows, 5.5 s, Voie 0 (V) 2.5098, 3 readings missing"
std::string ProgressText(const LogOptions& options, const Taken& taken, double elapsed, const std::string& firstName,
                         const Reading& firstReading, const std::optional<Sensor>& firstSensor,
                         const std::optional<double>& firstValue) {
    const long rows = taken.held + taken.rows;
    std::string text = "log: " + std::to_string(rows) + (options.count ? "/" + std::to_string(*options.count) : "") +
                       (rows == 1 && !options.count ? " row, " : " rows, ") + FixedReal(elapsed, 1) + " s";
    if (options.duration) text += " of " + ShortestReal(*options.duration) + " s";
    const Channel& first = options.channels[0];
    if (firstSensor) {
        text += ", " + SensorTitle(*firstSensor) + " " + (firstValue ? FixedReal(*firstValue, 2) : std::string("-"));
    } else {
        text += ", " + firstName + " " +
                ShowReading(firstReading, first.kind == ChannelKind::AnalogInput ? INPUT_DECIMALS[first.number] : 0);
    }
    if (taken.missing > 0) text += ", " + Counted(taken.missing, "reading", "readings") + " missing";
    if (taken.unconverted > 0) text += ", " + Counted(taken.unconverted, "reading", "readings") + " not converted";
    if (taken.written < taken.rows) text += ", " + Counted(taken.rows - taken.written, "row", "rows") + " not written";
    return text;
}

// The run's last line: how it ended, what the file keeps, what is missing.
std::string LastLine(const LogOptions& options, const Taken& taken, const OutputFile& csv, const char* ending,
                     const DeviceSilence& silence) {
    const long rows = taken.rows, written = taken.written;
    const std::string where = csv.Name();
    std::ostringstream last;
    if (taken.writeError.empty()) {
        last << "log: " << ending << ", " << Counted(written, "row", "rows") << " written to " << where;
    } else if (written == rows && rows > 0) {
        last << "log: " << where << " could not be closed (" << taken.writeError
             << "): the system may not have kept all " << Counted(rows, "row", "rows");
    } else if (!options.keepGoing) {
        last << "log: stopped: cannot write " << where << " (" << taken.writeError << "); it keeps "
             << (csv.HeldData() ? "what it held and " : "the header and ") << Counted(written, "whole row", "whole rows")
             << " of this run";
    } else {
        last << "log: " << ending << ", " << Counted(rows, "row", "rows") << " taken: " << written << " written to "
             << where << ", " << (rows - written) << " could not be (" << taken.writeError << ")";
    }
    if (silence.Lost()) last << ", the last " << Counted(silence.SilentRows(), "row", "rows") << " without a reply";
    if (taken.missing > 0) last << " (" << Counted(taken.missing, "reading", "readings") << " missing: empty cells)";
    if (taken.unconverted > 0) {
        last << " (" << Counted(taken.unconverted, "reading", "readings")
             << " outside what the sensor converts: empty cells)";
    }
    return last.str();
}

void WriteRunPlot(const Deliverable& library, const RunInfo& info, const LogOptions& options,
                  const Taken& taken, OutputFile& plot, bool& plotWritten, bool& plotFailed) {
    std::vector<PlotSeries> series;
    for (std::size_t i = 0; i < info.channels.size(); ++i) {
        const RunChannel& channel = info.channels[i];
        PlotSeries s;
        s.name = channel.name;
        s.binary = channel.binary;
        // the library's names already say "(V)"
        s.unit = channel.name.find("(" + channel.unit + ")") != std::string::npos ? "" : channel.unit;
        s.low = channel.low;
        s.high = channel.high;
        s.values = taken.columns[i];
        series.push_back(std::move(s));
    }
    std::ostringstream svg;
    // "Orphy GTS, Com1: run of 2026-12-26 10:12:03 +01:00, 60 rows over 86.0 s"
    std::string title = Cp1252ToUtf8(library.Title());
    title += !title.empty() && title.back() == ':' ? " " : ": ";
    title += "run of " + StartShown(info.startIso) + ", " + Counted(taken.held + taken.rows, "row", "rows") + " over " +
             FixedReal(taken.times.empty() ? 0.0 : taken.times.back(), 1) + " s";
    WritePlot(svg, title, taken.times, series, options.layout);
    if (plot.WriteRecord(svg.str()) && plot.Close()) {
        plotWritten = true;
        std::cerr << "log: plot written to " << plot.Name() << "\n";
    } else {
        plot.RemoveIfCreated();
        std::cerr << "log: cannot write the plot " << plot.Name() << " (" << plot.Error() << "); nothing of it is kept\n";
        plotFailed = true;
    }
}

// Where a resumed run goes on: its original start, the grid point of its
// next row, what its file keeps.
struct Resumption {
    bool rows = false;           // the file holds rows of the run; without them it starts anew
    long heldRows = 0;
    std::uint64_t keep = 0;      // bytes of whole lines kept
    std::uint64_t torn = 0;      // bytes of a torn last line, cut
    bool headerKept = false;
    double elapsedNow = 0;       // seconds since the original start, at the restart
    double next = 0;             // the elapsed seconds of the next row's grid point
    double lastElapsed = 0;
    double clockBack = 0;        // seconds the wall clock reads earlier than the last row, when it does
    std::string lastTime;        // the last row's time
    std::chrono::system_clock::time_point startWall;
    // the rows held, for a plot of the whole run: their times, each channel's
    // values, and a time without values where a gap broke the run
    std::vector<double> times;
    std::vector<std::vector<std::optional<double>>> columns;
};

// The run's rows as its file holds them, for its plot: the values of each
// channel, its volts column (withVolts) passed over; an empty cell is no value.
void CollectRows(RunFileScan& scan, Resumption& plan, const std::vector<bool>& withVolts, const CsvDialect& dialect) {
    plan.columns.resize(withVolts.size());
    scan.OnRow([&plan, &withVolts, dialect](std::string_view line, bool gap) {
        std::vector<std::string_view> cells;
        for (std::size_t at = 0;;) {
            auto end = line.find(dialect.separator, at);
            cells.push_back(line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
            if (end == std::string_view::npos) break;
            at = end + 1;
        }
        plan.times.push_back(ElapsedCell(cells[1], dialect).value_or(0));
        std::size_t cell = 2;
        for (std::size_t i = 0; i < withVolts.size(); ++i) {
            std::optional<double> value;
            if (!gap && cell < cells.size() && !cells[cell].empty()) value = ElapsedCell(cells[cell], dialect);
            plan.columns[i].push_back(value);
            cell += withVolts[i] ? 2 : 1;
        }
    });
}

// withVolts: for each channel, whether a column of its volts follows its own.
Resumption PlanResume(OutputFile& csv, const std::string& header, const LogOptions& options,
                      const std::vector<bool>& withVolts, std::chrono::system_clock::time_point restartWall) {
    Resumption plan;
    RunFileScan scan(options.dialect);
    if (!options.plot.empty()) CollectRows(scan, plan, withVolts, options.dialect);
    if (!ScanRunFile(csv, scan)) throw Failure("cannot read " + csv.Name() + " to resume it: " + csv.Error());
    const bool whole = scan.WholeLinesEnd() > 0;
    if (scan.Size() > 0 && scan.Header() != header && !(!whole && header.rfind(scan.Header(), 0) == 0)) {
        throw Failure("--resume: " + csv.Name() + " holds another run (its first line is \"" + scan.Header() +
                      "\", this run's is \"" + header + "\"): give the same channels, sensors, --csv-volts and "
                      "--csv-dialect as the run it holds; the file was not changed");
    }
    if (!scan.Problem().empty()) {
        throw Failure("--resume: " + csv.Name() + " holds a line that is not a row of acq's, at " + scan.Problem() +
                      "; the file was not changed");
    }
    plan.keep = scan.WholeLinesEnd();
    plan.torn = scan.Size() - scan.WholeLinesEnd();
    plan.headerKept = whole;
    plan.heldRows = scan.Rows();
    if (scan.Rows() == 0) return plan;
    auto first = ParseIsoTimestamp(scan.FirstTime());
    if (!first) {
        throw Failure("--resume: the first row of " + csv.Name() + " has no time acq can read (\"" + scan.FirstTime() +
                      "\"); the file was not changed");
    }
    plan.rows = true;
    plan.startWall = *first - std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                  std::chrono::duration<double>(scan.FirstElapsed()));
    plan.elapsedNow = std::chrono::duration<double>(restartWall - plan.startWall).count();
    plan.lastElapsed = scan.LastElapsed();
    if (plan.elapsedNow < plan.lastElapsed) {
        // the wall clock was set back past the last row: the gap cannot be
        // known, and the run goes on right after its last row rather than
        // waiting for the clock to come back there
        plan.clockBack = plan.lastElapsed - plan.elapsedNow;
        plan.elapsedNow = plan.lastElapsed;
    }
    plan.lastTime = scan.LastTime();
    plan.next = NextGridPoint(options.interval, plan.elapsedNow, plan.lastElapsed);
    if (options.count && plan.heldRows >= *options.count) {
        throw Failure("--resume: " + csv.Name() + " holds " + Counted(plan.heldRows, "row", "rows") +
                      " already, all that --count asks: nothing to resume; the file was not changed");
    }
    if (options.duration && plan.next >= *options.duration) {
        throw Failure("--resume: the run's " + ShortestReal(*options.duration) + " s ended while it was stopped (it is " +
                      FixedReal(plan.elapsedNow, 1) + " s since its start): nothing to resume; the file was not changed");
    }
    return plan;
}

// "gap from ... to ...: 7 grid points missed, a torn last line of 14 bytes cut"
std::string ResumeDetail(const Resumption& plan, const std::string& restartIso, const LogOptions& options) {
    std::string text;
    if (!plan.rows) {
        text = "the file held no row: the run starts anew";
    } else {
        text = "gap from " + plan.lastTime + " to " + restartIso;
        if (options.interval > 0) {
            const long missed = std::lround((plan.next - plan.lastElapsed) / options.interval) - 1;
            text += ", " + Counted(std::max(0L, missed), "grid point", "grid points") + " missed";
        }
        if (plan.clockBack > 0) {
            text += "; the wall clock reads " + FixedReal(plan.clockBack, 3) +
                    " s earlier than the last row: the gap is not known, the rows go on after it";
        }
    }
    if (plan.torn > 0) text += ", a torn last line of " + Counted(static_cast<long>(plan.torn), "byte", "bytes") + " cut";
    return text;
}

// Rows to the CSV until the count, the duration, a stop, a write failure or a
// device that stopped answering; then the plot. Returns the exit code.
// started turns true once the run's first reading got an answer.
int LogRows(Session& session, const LogOptions& options, OutputFile& csv, EventRecord& events,
            std::unique_ptr<OutputFile>& plotFile, bool& plotWritten, bool& started) {
    const Deliverable* loaded = nullptr;
    try {
        loaded = &session.Library(true);
    } catch (...) {
        // nothing was measured: a file made for this run goes again
        csv.RemoveIfCreated();
        throw;
    }
    const Deliverable& library = *loaded;

    RunInfo info;
    info.module = session.Target().module;
    info.port = session.PortLabel();
    info.interval = options.interval;
    const std::vector<std::optional<Sensor>> sensors = RunSensors(options);
    info.channels = RunChannels(library, options.channels, sensors);
    const std::optional<Condition> startOn = RunCondition(options, options.startOn, "--start-on");
    const std::optional<Condition> stopOn = RunCondition(options, options.stopOn, "--stop-on");
    std::optional<ConditionWatch> startWatch, stopWatch;
    if (startOn && startOn->kind != ConditionKind::Now) startWatch.emplace(*startOn);
    if (stopOn) stopWatch.emplace(*stopOn);
    std::vector<std::string> names;  // the CSV's columns, with each converted channel's volts when asked
    for (std::size_t i = 0; i < info.channels.size(); ++i) {
        names.push_back(sensors[i] ? SensorTitle(*sensors[i]) : info.channels[i].name);
        if (sensors[i] && options.csvVolts) names.push_back(ChannelName(library, options.channels[i]));
    }
    const std::string header = CsvHeader(names, options.dialect);
    const auto launch = Clock::now();
    const auto startWall = std::chrono::system_clock::now();
    std::optional<Resumption> resumed;
    if (options.resume) {
        std::vector<bool> withVolts;
        for (const auto& sensor : sensors) withVolts.push_back(sensor.has_value() && options.csvVolts);
        resumed = PlanResume(csv, header, options, withVolts, startWall);
        // drawn anew, once the run is known to go on: a refused resume keeps the plot it had
        if (!options.plot.empty()) {
            plotFile = std::make_unique<OutputFile>(options.plot, Existing::Replace, "--plot", false);
        }
    }
    OutputFile* const plot = plotFile.get();
    if (!resumed && csv.HeldData() && csv.FirstLine() != header) {
        throw Failure("--csv " + csv.Name() + " holds other columns (its first line is \"" + csv.FirstLine() +
                      "\"): acq appends only rows of the same channels and --csv-dialect");
    }

    events.CheckHeld();

    Taken taken;
    taken.columns.resize(options.channels.size());
    DeviceSilence silence;
    std::string silentSince;  // the time of the first row of a silent stretch
    bool lost = false;        // stopped because the device stopped answering
    bool stoppedByWatcher = false;
    bool stoppedByCondition = false;
    bool warnedLate = false;
    // rows read before the start condition held, the last preRows of them kept
    struct Early {
        RunRow row;
        Clock::time_point at;
        std::chrono::system_clock::time_point wall;
    };
    std::deque<Early> early;
    bool triggered = !startWatch.has_value();
    long afterStart = 0;  // rows from the start on, for --count
    RunRow csvRow;
    Say say;
    const Progress progress = ProgressFor(csv);
    const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.interval));
    auto start = launch;      // the first kept row's time once the run has started
    auto triggerAt = launch;  // the start's own row, from which --duration and a stop's delay count
    auto due = launch;
    long heldRows = 0;        // rows of the run in the file before this resume
    auto runStartWall = startWall;
    if (resumed && resumed->rows) {
        // the run goes on on its own clock: its start as its first row gives it
        // (the wall clock is all that lasts across a stop), the missed points skipped
        auto seconds = [](double s) {
            return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
        };
        start = triggerAt = launch - seconds(resumed->elapsedNow);
        due = start + seconds(resumed->next);
        runStartWall = resumed->startWall;
        triggered = true;
        heldRows = resumed->heldRows;
        afterStart = heldRows;
        taken.held = heldRows;
        // the plot is of the whole run: the rows held, a break at the gap, then the new ones
        taken.times = std::move(resumed->times);
        for (std::size_t i = 0; i < taken.columns.size() && i < resumed->columns.size(); ++i) {
            taken.columns[i] = std::move(resumed->columns[i]);
        }
        if (!options.plot.empty()) {
            taken.times.push_back(resumed->elapsedNow);
            for (auto& column : taken.columns) column.push_back(std::nullopt);
        }
    }
    info.startIso = IsoTimestamp(runStartWall);
    info.startUnix = std::chrono::duration<double>(runStartWall.time_since_epoch()).count();
    // the files reach the disk at this rate: at most this much of the run is lost in a power cut
    const auto syncEvery = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.syncEvery));
    auto lastSync = launch;
    // an event that could not be recorded is said once; the rows go on
    bool eventsFailed = false;
    auto record = [&](RunEvent event, std::chrono::system_clock::time_point wall, Clock::time_point at,
                      const std::string& detail) {
        if (!started || eventsFailed) return;
        if (!events.Write(event, wall, Seconds(at - start), at, detail)) {
            eventsFailed = true;
            say.Line("log: cannot write the event record " + events.Name() + " (" + events.Error() +
                     "); the rows go on without it");
        }
    };
    auto nextPlainLine = launch;
    RunRow row;
    std::vector<Reading> readings;

    for (;;) {
        if (triggered && options.count && afterStart >= *options.count) break;
        if (triggered && options.duration && due - triggerAt >= std::chrono::duration<double>(*options.duration)) break;
        SleepUntil(due, options.watchers);
        if (StopRequested()) break;
        if (StopAskedBy(options.watchers)) {
            stoppedByWatcher = true;
            break;
        }

        auto takenAt = Clock::now();
        auto wallClock = std::chrono::system_clock::now();
        readings.clear();
        for (const Channel& channel : options.channels) {
            if (StopRequested()) break;
            // while the device is away a row asks once: the others would each wait their second too
            if (silence.Lost() && !readings.empty() && Silent(readings.front())) {
                Reading skipped;
                skipped.status = ReadingStatus::NoReply;
                readings.push_back(skipped);
                continue;
            }
            readings.push_back(ReadChannel(library, channel));
            session.CheckFirstReading(readings.back());
        }
        // a row cut short by Ctrl-C is dropped, never half written
        if (readings.size() < options.channels.size()) break;
        auto readAt = Clock::now();

        row.timeIso = IsoTimestamp(wallClock);
        row.values.clear();
        row.volts.clear();
        bool answered = false, timedOut = false;
        for (std::size_t i = 0; i < readings.size(); ++i) {
            const Reading& reading = readings[i];
            std::optional<double> read = reading.Ok() ? std::optional<double>(reading.value) : std::nullopt;
            row.volts.push_back(read);
            row.values.push_back(read && sensors[i] ? Convert(*sensors[i], *read) : read);
            answered = answered || !Silent(reading);
            timedOut = timedOut || reading.status == ReadingStatus::NoReply;
        }
        // the device's silence is judged on every row, kept or not
        const DeviceChange change = silence.Row(Seconds(takenAt - launch), Seconds(readAt - launch), answered);

        // before its start, a row is only kept for the pre-trigger rows
        std::deque<Early> kept;
        if (!triggered) {
            if (!startWatch->Holds(Seconds(takenAt - launch), row.values)) {
                if (options.preRows > 0) {
                    if (static_cast<long>(early.size()) == options.preRows) early.pop_front();
                    early.push_back({row, takenAt, wallClock});
                }
                if (silence.SilentRows() == 1) silentSince = row.timeIso;
                if (change == DeviceChange::Lost && !options.waitDevice) {
                    say.Line("log: the device stopped answering at " + silentSince + ", before the run's start");
                    lost = true;
                    break;
                }
                due += interval;
                auto now = Clock::now();
                if (due < now) due = now;
                continue;
            }
            triggered = true;
            triggerAt = takenAt;
            start = early.empty() ? takenAt : early.front().at;
            say.Line("log: started at " + row.timeIso + " on " + options.startOn + ", with " +
                     Counted(static_cast<long>(early.size()), "row", "rows") + " from before");
            kept.swap(early);
        }
        kept.push_back({row, takenAt, wallClock});

        if (!started) {
            // the first reading was answered: the run has begun, and its file with it
            if (resumed) {
                // the torn line goes first, then the gap says when the run stopped and restarted
                if (resumed->torn > 0 && !csv.CutTo(resumed->keep)) {
                    throw Failure("--resume: cannot cut the torn last line of " + csv.Name() + ": " + csv.Error());
                }
                if (!resumed->headerKept && !csv.WriteRecord(header + "\n")) {
                    throw Failure("cannot write the header to " + csv.Name() + ": " + csv.Error());
                }
                if (resumed->rows && !csv.WriteRecord(GapLine(resumed->lastTime, IsoTimestamp(startWall),
                                                              resumed->elapsedNow, names.size(), options.dialect) +
                                                      "\n")) {
                    throw Failure("--resume: cannot write the gap row to " + csv.Name() + ": " + csv.Error());
                }
            } else if (!csv.HeldData() && !csv.WriteRecord(header + "\n")) {
                throw Failure("cannot write the header to " + csv.Name() + ": " + csv.Error());
            }
            started = true;
            if (resumed && resumed->rows) {
                record(RunEvent::Resume, startWall, launch, ResumeDetail(*resumed, IsoTimestamp(startWall), options));
            } else {
                if (resumed) record(RunEvent::Resume, startWall, launch, ResumeDetail(*resumed, "", options));
                const Early& first = kept.front();
                record(RunEvent::Start, first.wall, first.at,
                       startWatch ? "with " + Counted(static_cast<long>(kept.size()) - 1, "row", "rows") + " from before"
                                  : "at once");
                if (startWatch) record(RunEvent::Trigger, wallClock, takenAt, "start condition met: " + options.startOn);
            }
            for (RunWatcher* watcher : options.watchers) watcher->OnStart(info);
            TellState(options.watchers, RunState::Running, "");
        }
        bool writeStopped = false;
        for (Early& one : kept) {
            RunRow& out = one.row;
            out.index = heldRows + taken.rows;
            out.elapsed = Seconds(one.at - start);
            csvRow.index = out.index;
            csvRow.timeIso = out.timeIso;
            csvRow.elapsed = out.elapsed;
            csvRow.values.clear();
            for (std::size_t i = 0; i < out.values.size(); ++i) {
                csvRow.values.push_back(out.values[i]);
                if (sensors[i] && options.csvVolts) csvRow.values.push_back(out.volts[i]);
            }
            bool stored = csv.WriteRecord(CsvLine(csvRow, options.dialect) + "\n");
            for (RunWatcher* watcher : options.watchers) watcher->OnRow(out);

            taken.times.push_back(out.elapsed);
            for (std::size_t i = 0; i < out.values.size(); ++i) {
                taken.columns[i].push_back(out.values[i]);
                if (!out.volts[i]) {
                    ++taken.missing;
                } else {
                    ++taken.good;
                    if (!out.values[i]) ++taken.unconverted;
                }
            }
            ++taken.rows;
            if (stored) {
                ++taken.written;
            } else {
                taken.writeError = csv.Error();
                if (!options.keepGoing) {
                    writeStopped = true;
                    break;
                }
            }
        }
        if (!writeStopped && taken.writeError.empty() && Clock::now() - lastSync >= syncEvery) {
            // a sync that fails is a write that may not have reached the disk
            if (!csv.Sync()) {
                taken.writeError = "cannot sync: " + csv.Error();
                writeStopped = !options.keepGoing;
            }
            lastSync = Clock::now();
        }
        if (writeStopped) break;
        ++afterStart;
        row.elapsed = Seconds(takenAt - start);
        if (stopWatch && stopWatch->Holds(Seconds(takenAt - triggerAt), row.values)) {
            stoppedByCondition = true;
            record(RunEvent::Trigger, wallClock, takenAt, "stop condition met: " + options.stopOn);
        }

        if (silence.SilentRows() == 1) silentSince = row.timeIso;
        if (change == DeviceChange::Lost) {
            std::string text = "log: the device stopped answering at " + silentSince + ": no reply for " +
                               FixedReal(Seconds(readAt - launch) - silence.SilentSince(), 1) + " s, over " +
                               Counted(silence.SilentRows(), "row", "rows");
            if (options.waitDevice) text += "; waiting for it to answer again (--wait-device)";
            say.Line(text);
            record(RunEvent::DeviceLost, std::chrono::system_clock::now(), Clock::now(), "no reply since " + silentSince);
            TellState(options.watchers, RunState::DeviceNotAnswering, "no reply since " + silentSince);
            if (!options.waitDevice) {
                lost = true;
                break;
            }
        } else if (change == DeviceChange::Back) {
            const std::string away = FixedReal(Seconds(takenAt - launch) - silence.SilentSince(), 1);
            say.Line("log: the device answers again at " + row.timeIso + ", after " + away + " s without a reply");
            record(RunEvent::DeviceBack, wallClock, takenAt, "answering again after " + away + " s");
            TellState(options.watchers, RunState::Running, "answering again since " + row.timeIso);
        }

        if (stoppedByCondition) break;
        auto now = Clock::now();
        if (progress == Progress::Redrawn || (progress == Progress::Lines && now >= nextPlainLine)) {
            std::string text = ProgressText(options, taken, row.elapsed, info.channels[0].name, readings[0], sensors[0],
                                            row.values[0]);
            if (progress == Progress::Redrawn) {
                say.Redraw(text);
            } else {
                say.Line(text);
                nextPlainLine = now + PLAIN_PROGRESS_EVERY;
            }
        }

        due += interval;
        if (due < now) {
            // a row that overruns starts the next one at once; a clear overrun is said
            // once, unless readings waiting for their second explain it
            double took = Seconds(now - takenAt);
            if (!warnedLate && !timedOut && options.interval > 0 && took > options.interval * LATE_FACTOR) {
                say.Line("log: a row takes " + FixedReal(took, 2) +
                         " s, longer than the interval; rows follow each other as fast as they can");
                warnedLate = true;
            }
            due = now;
        }
    }
    say.End();
    // what the last rows wrote reaches the disk before the run says it is done
    if (started && taken.writeError.empty() && !csv.Sync()) taken.writeError = "cannot sync: " + csv.Error();
    if (!csv.Close() && taken.writeError.empty()) taken.writeError = csv.Error();

    const int stopSignal = StopSignal();
    if (!started) {
        // stopped before its first row: like a run that never began, it leaves nothing behind
        csv.RemoveIfCreated();
        events.RemoveIfCreated();
        if (plot != nullptr) plot->RemoveIfCreated();
        std::cerr << "log: " << (stopSignal != 0 ? "interrupted" : lost ? "the device was lost" : "stopped on request")
                  << " before the first row; nothing was kept\n";
        return stopSignal != 0 ? 128 + stopSignal : lost ? EXIT_DEVICE_LOST : 0;
    }
    const char* ending = stopSignal != 0         ? "interrupted"
                         : lost                 ? "stopped"
                         : stoppedByWatcher     ? "stopped on request"
                         : stoppedByCondition   ? "done on its stop condition"
                                                : "done";
    const std::string last = LastLine(options, taken, csv, ending, silence);
    std::cerr << last << "\n";
    record(RunEvent::Stop, std::chrono::system_clock::now(), Clock::now(),
           (stopSignal != 0 ? os::SignalName(stopSignal) + ": " : std::string()) +
               last.substr(std::string_view("log: ").size()));
    if (!events.Close() && !eventsFailed) {
        std::cerr << "log: the event record " << events.Name() << " could not be closed (" << events.Error() << ")\n";
    }
    // a wait that never ended is said once more, at the end
    if (silence.Lost() && !lost) std::cerr << "log: the device has not answered since " << silentSince << "\n";
    const bool nothingRead = taken.good == 0;
    if (nothingRead) std::cerr << "log: not one reading succeeded: every cell of the run is empty\n";

    bool plotFailed = false;
    if (plot != nullptr) WriteRunPlot(library, info, options, taken, *plot, plotWritten, plotFailed);

    int code = 0;
    if (silence.Lost()) {
        code = EXIT_DEVICE_LOST;
    } else if (!taken.writeError.empty() || plotFailed || nothingRead) {
        code = EXIT_FAILURE_TO_RUN;
    }
    if (stopSignal != 0) code = 128 + stopSignal;
    RunState state = stopSignal != 0 || stoppedByWatcher ? RunState::Stopped
                     : code == 0                          ? RunState::Done
                                                          : RunState::Failed;
    std::string why = last.substr(std::string_view("log: ").size());
    if (silence.Lost()) why = "the device stopped answering at " + silentSince;
    if (nothingRead) why = "not one reading succeeded";
    TellState(options.watchers, state, why);
    return code;
}

}  // namespace

void CheckLogOptions(const LogOptions& options) {
    if (options.resume) {
        if (options.csv == "-" || options.csv == "/dev/stdout") {
            throw UsageError("--resume continues the run in a file: give it with --csv FILE");
        }
        std::error_code error;
        const std::filesystem::file_status held = std::filesystem::symlink_status(options.csv, error);
        if (error || !std::filesystem::exists(held)) {
            const std::string reason = error ? error.message() : std::generic_category().message(ENOENT);
            throw UsageError("--resume: " + options.csv + " is not there (" + reason +
                             "): --resume continues a run already in a file; without it acq starts a new one");
        }
        if (!std::filesystem::is_regular_file(held)) {
            throw UsageError("--resume: " + options.csv + " is not a regular file: acq resumes only a run's own file");
        }
    }
    RunSensors(options);
    RunCondition(options, options.startOn, "--start-on");
    RunCondition(options, options.stopOn, "--stop-on");
}

int RunLog(Session& session, const LogOptions& options) {
    // the files first: a path that cannot be written stops the run before the port is taken
    // a resume adds to the run's file and record, and draws its plot anew
    OutputFile csv(options.csv, options.resume ? Existing::Append : options.existing, "--csv", true);
    std::unique_ptr<EventRecord> events;
    std::unique_ptr<OutputFile> plot;
    try {
        events = std::make_unique<EventRecord>(options.csv, options.resume ? Existing::Append : options.existing,
                                               options.dialect);
        if (!options.plot.empty() && !options.resume) {
            plot = std::make_unique<OutputFile>(options.plot, options.existing, "--plot", false);
        }
    } catch (...) {
        csv.RemoveIfCreated();
        if (events) events->RemoveIfCreated();
        throw;
    }
    bool plotWritten = false;
    bool started = false;
    try {
        return LogRows(session, options, csv, *events, plot, plotWritten, started);
    } catch (...) {
        // a run that never began leaves nothing behind: the retry needs no --force
        if (!started) {
            csv.RemoveIfCreated();
            events->RemoveIfCreated();
        }
        if (plot && !plotWritten) plot->RemoveIfCreated();
        throw;
    }
}

}  // namespace acq
