// log: chosen channels every interval to CSV, with a progress line and an
// optional SVG plot; Ctrl-C ends it cleanly with every finished row kept, and
// a write that fails is said, with what the file keeps.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

// before commands.h, whose info subcommand is also named RunInfo
#include "run_record.h"

#include "commands.h"
#include "cp1252.h"
#include "errors.h"
#include "format.h"
#include "svg_plot.h"

namespace acq {

namespace {

using Clock = std::chrono::steady_clock;

// Waits are cut in slices so that Ctrl-C is seen soon.
constexpr auto WAIT_SLICE = std::chrono::milliseconds(50);
// Rows that overrun the interval by more than this are worth a word: each
// reading's own pause already varies by a clock tick.
constexpr double LATE_FACTOR = 1.25;
// A progress line in a file comes no more often than this: an hour's log at
// ten rows a second would otherwise fill it with 36000 lines.
constexpr auto PLAIN_PROGRESS_EVERY = std::chrono::seconds(10);

// True once Ctrl-C came or a watcher (the live view's stop control) asks.
bool StopNow(const LogOptions& options) {
    if (StopRequested()) return true;
    for (const RunWatcher* watcher : options.watchers) {
        if (watcher->StopAsked()) return true;
    }
    return false;
}

// Sleeps until when, or until a stop is asked.
void SleepUntil(Clock::time_point when, const LogOptions& options) {
    while (!StopNow(options)) {
        auto now = Clock::now();
        if (now >= when) return;
        std::this_thread::sleep_for(std::min<Clock::duration>(when - now, WAIT_SLICE));
    }
}

// A channel as the watchers show it: its id, the library's name, its range.
RunChannel WatchedChannel(const Channel& channel, const std::string& name) {
    RunChannel watched;
    watched.id = channel.Id();
    watched.name = name;
    watched.binary = channel.kind == ChannelKind::BinaryInput;
    watched.unit = watched.binary ? "" : "V";
    watched.high = watched.binary ? MOST_STATE : INPUT_RANGE_VOLTS[channel.number];
    return watched;
}

std::string ValueText(const Reading& reading) { return reading.Ok() ? ShortestReal(reading.value) : ""; }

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

// Rows to the CSV until the count, the duration, a stop or a write failure;
// then the plot. Returns the exit code.
int LogRows(Session& session, const LogOptions& options, OutputFile& csv, OutputFile* plot, bool& plotWritten) {
    const Deliverable* loaded = nullptr;
    try {
        loaded = &session.Library(true);
    } catch (...) {
        // nothing was measured: a file made for this run goes again
        csv.RemoveIfCreated();
        throw;
    }
    const Deliverable& library = *loaded;

    std::vector<std::string> names;
    for (const Channel& channel : options.channels) names.push_back(ChannelName(library, channel));
    std::string header = "timestamp";
    for (const std::string& name : names) header += "," + CsvField(name);
    if (csv.HeldData()) {
        if (csv.FirstLine() != header) {
            throw Failure("--csv " + csv.Name() + " holds other columns (its first line is \"" + csv.FirstLine() +
                          "\"): acq appends only rows of the same channels");
        }
    } else if (!csv.WriteRecord(header + "\n")) {
        throw Failure("cannot write the header to " + csv.Name() + ": " + csv.Error());
    }

    std::vector<double> times;
    std::vector<std::vector<std::optional<double>>> columns(options.channels.size());
    long rows = 0;
    long written = 0;
    long missing = 0;
    std::string writeError;
    bool warnedLate = false;
    const Progress progress = ProgressFor(csv);
    const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.interval));
    const auto start = Clock::now();
    const auto startWall = std::chrono::system_clock::now();
    auto due = start;
    auto nextPlainLine = start;
    bool lineOpen = false;  // a redrawn progress line waits for its line end

    struct RunInfo info;  // the struct, not the info subcommand
    info.module = session.Target().module;
    info.port = session.PortLabel();
    info.startIso = IsoTimestamp(startWall);
    info.startUnix = std::chrono::duration<double>(startWall.time_since_epoch()).count();
    info.interval = options.interval;
    for (std::size_t i = 0; i < options.channels.size(); ++i) info.channels.push_back(WatchedChannel(options.channels[i], names[i]));
    for (RunWatcher* watcher : options.watchers) watcher->OnStart(info);
    RunRow watched;
    bool answering = true;

    for (;;) {
        if (options.count && rows >= *options.count) break;
        if (options.duration && due - start >= std::chrono::duration<double>(*options.duration)) break;
        SleepUntil(due, options);
        if (StopNow(options)) break;

        auto takenAt = Clock::now();
        auto wallClock = std::chrono::system_clock::now();
        std::vector<Reading> readings;
        for (const Channel& channel : options.channels) {
            if (StopNow(options)) break;
            readings.push_back(ReadChannel(library, channel));
            session.CheckFirstReading(readings.back());
        }
        // a row cut short by Ctrl-C is dropped, never half written
        if (readings.size() < options.channels.size()) break;

        std::string row = IsoTimestamp(wallClock);
        for (const Reading& reading : readings) row += "," + ValueText(reading);
        row += "\n";
        bool stored = csv.WriteRecord(row);

        double elapsed = std::chrono::duration<double>(takenAt - start).count();
        times.push_back(elapsed);
        for (std::size_t i = 0; i < readings.size(); ++i) {
            columns[i].push_back(readings[i].Ok() ? std::optional<double>(readings[i].value) : std::nullopt);
            if (!readings[i].Ok()) ++missing;
        }
        watched.index = rows;
        watched.timeIso = IsoTimestamp(wallClock);
        watched.elapsed = elapsed;
        watched.values.clear();
        bool anyReading = false;
        for (const Reading& reading : readings) {
            watched.values.push_back(reading.Ok() ? std::optional<double>(reading.value) : std::nullopt);
            anyReading = anyReading || reading.Ok();
        }
        for (RunWatcher* watcher : options.watchers) watcher->OnRow(watched);
        // a row with no reading at all: the device has stopped answering, until one comes back
        if (anyReading != answering && !options.watchers.empty()) {
            answering = anyReading;
            std::string why = answering ? "" : "no reply since " + watched.timeIso;
            for (RunWatcher* watcher : options.watchers) watcher->OnState(answering ? RunState::Running : RunState::DeviceNotAnswering, why);
        }
        ++rows;
        if (stored) {
            ++written;
        } else {
            writeError = csv.Error();
            if (!options.keepGoing) break;
        }

        auto now = Clock::now();
        if (progress == Progress::Redrawn || (progress == Progress::Lines && now >= nextPlainLine)) {
            std::string text = "log: " + std::to_string(rows) + (options.count ? "/" + std::to_string(*options.count) : "") +
                               (rows == 1 && !options.count ? " row, " : " rows, ") + FixedReal(elapsed, 1) + " s";
            if (options.duration) text += " of " + ShortestReal(*options.duration) + " s";
            const Channel& first = options.channels[0];
            text += ", " + names[0] + " " +
                    ShowReading(readings[0], first.kind == ChannelKind::AnalogInput ? INPUT_DECIMALS[first.number] : 0);
            if (missing > 0) text += ", " + Counted(missing, "reading", "readings") + " missing";
            if (written < rows) text += ", " + Counted(rows - written, "row", "rows") + " not written";
            if (progress == Progress::Redrawn) {
                std::cerr << "\r" << text << "\033[K" << std::flush;
                lineOpen = true;
            } else {
                std::cerr << text << "\n" << std::flush;
                nextPlainLine = now + PLAIN_PROGRESS_EVERY;
            }
        }

        due += interval;
        if (due < now) {
            // a row that overruns starts the next one at once; a clear overrun is said once
            double took = std::chrono::duration<double>(now - takenAt).count();
            if (!warnedLate && options.interval > 0 && took > options.interval * LATE_FACTOR) {
                std::cerr << (lineOpen ? "\n" : "") << "log: a row takes " << FixedReal(took, 2)
                          << " s, longer than the interval; rows follow each other as fast as they can\n";
                lineOpen = false;
                warnedLate = true;
            }
            due = now;
        }
    }
    if (lineOpen) std::cerr << "\n";
    if (!csv.Close() && writeError.empty()) writeError = csv.Error();

    const int stopSignal = StopSignal();
    const bool stoppedByWatcher = stopSignal == 0 && StopNow(options);
    std::string where = csv.Name();
    if (!options.watchers.empty()) {
        RunState end = !writeError.empty() && !options.keepGoing ? RunState::Failed
                       : stopSignal != 0 || stoppedByWatcher ? RunState::Stopped
                                                              : RunState::Done;
        std::string why = end == RunState::Failed ? "cannot write " + where + ": " + writeError
                          : stoppedByWatcher      ? "stopped from the live view"
                          : stopSignal != 0       ? "interrupted"
                                                  : "";
        for (RunWatcher* watcher : options.watchers) watcher->OnState(end, why);
    }
    if (writeError.empty()) {
        std::cerr << "log: " << (stopSignal != 0 ? "interrupted" : stoppedByWatcher ? "stopped from the live view" : "done")
                  << ", " << Counted(written, "row", "rows")
                  << " written to " << where;
    } else if (written == rows && rows > 0) {
        std::cerr << "log: " << where << " could not be closed (" << writeError << "): the system may not have kept all "
                  << Counted(rows, "row", "rows");
    } else if (!options.keepGoing) {
        std::cerr << "log: stopped: cannot write " << where << " (" << writeError << "); it keeps "
                  << (csv.HeldData() ? "what it held and " : "the header and ") << Counted(written, "whole row", "whole rows")
                  << " of this run";
    } else {
        std::cerr << "log: " << (stopSignal != 0 ? "interrupted" : "done") << ", " << Counted(rows, "row", "rows")
                  << " taken: " << written << " written to " << where << ", " << (rows - written)
                  << " could not be (" << writeError << ")";
    }
    if (missing > 0) std::cerr << " (" << Counted(missing, "reading", "readings") << " missing: empty cells)";
    std::cerr << "\n";

    bool plotFailed = false;
    if (plot != nullptr) {
        std::vector<PlotSeries> series;
        for (std::size_t i = 0; i < options.channels.size(); ++i) {
            PlotSeries s;
            s.name = names[i];
            s.binary = options.channels[i].kind == ChannelKind::BinaryInput;
            // the library's names already say "(V)"
            s.unit = s.binary || s.name.find("(V)") != std::string::npos ? "" : "V";
            s.values = columns[i];
            series.push_back(std::move(s));
        }
        std::ostringstream svg;
        std::string title = Cp1252ToUtf8(library.Title()) + " " + Counted(rows, "row", "rows") + " over " +
                            FixedReal(times.empty() ? 0.0 : times.back(), 1) + " s";
        WritePlot(svg, title, times, series);
        if (plot->WriteRecord(svg.str()) && plot->Close()) {
            plotWritten = true;
            std::cerr << "log: plot written to " << plot->Name() << "\n";
        } else {
            plot->RemoveIfCreated();
            std::cerr << "log: cannot write the plot " << plot->Name() << " (" << plot->Error() << "); nothing of it is kept\n";
            plotFailed = true;
        }
    }
    if (stopSignal != 0) return 128 + stopSignal;
    return writeError.empty() && !plotFailed ? 0 : EXIT_FAILURE_TO_RUN;
}

}  // namespace


int RunLog(Session& session, const LogOptions& options) {
    // the files first: a path that cannot be written stops the run before the port is taken
    OutputFile csv(options.csv, options.existing, "--csv", true);
    std::unique_ptr<OutputFile> plot;
    try {
        if (!options.plot.empty()) plot = std::make_unique<OutputFile>(options.plot, options.existing, "--plot", false);
    } catch (...) {
        csv.RemoveIfCreated();
        throw;
    }
    bool plotWritten = false;
    try {
        int code = LogRows(session, options, csv, plot.get(), plotWritten);
        return code;
    } catch (...) {
        if (plot && !plotWritten) plot->RemoveIfCreated();
        throw;
    }
}

}  // namespace acq
