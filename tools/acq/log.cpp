// log: chosen channels every interval to CSV, with a progress line and an
// optional SVG plot; Ctrl-C ends it cleanly with every finished row kept.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <thread>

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

// Sleeps until when, or until a stop is asked.
void SleepUntil(Clock::time_point when) {
    while (!StopRequested()) {
        auto now = Clock::now();
        if (now >= when) return;
        std::this_thread::sleep_for(std::min<Clock::duration>(when - now, WAIT_SLICE));
    }
}

std::string ValueText(const Reading& reading) { return reading.Ok() ? ShortestReal(reading.value) : ""; }

}  // namespace

int RunLog(Session& session, const LogOptions& options) {
    const Deliverable& library = session.Library(true);

    std::ofstream file;
    std::ostream* out = &std::cout;
    if (options.csv != "-") {
        file.open(options.csv, std::ios::out | std::ios::trunc);
        if (!file) throw Failure("cannot write " + options.csv);
        out = &file;
    }

    std::vector<std::string> names;
    for (const Channel& channel : options.channels) names.push_back(ChannelName(library, channel));
    *out << "timestamp";
    for (const std::string& name : names) *out << "," << CsvField(name);
    *out << "\n";
    out->flush();

    CatchStopSignals();
    std::vector<double> times;
    std::vector<std::vector<std::optional<double>>> columns(options.channels.size());
    long rows = 0;
    long missing = 0;
    bool warnedLate = false;
    const bool toTerminal = isatty(STDERR_FILENO) != 0;
    const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.interval));
    const auto start = Clock::now();
    auto due = start;
    std::string status = "done";

    for (;;) {
        if (options.count && rows >= *options.count) break;
        if (options.duration && due - start >= std::chrono::duration<double>(*options.duration)) break;
        SleepUntil(due);
        if (StopRequested()) break;

        auto takenAt = Clock::now();
        auto wallClock = std::chrono::system_clock::now();
        std::vector<Reading> readings;
        for (const Channel& channel : options.channels) {
            if (StopRequested()) break;
            readings.push_back(ReadChannel(library, channel));
            session.CheckFirstReading(readings.back());
        }
        // a row cut short by Ctrl-C is dropped, never half written
        if (readings.size() < options.channels.size()) break;

        *out << IsoTimestamp(wallClock);
        for (const Reading& reading : readings) *out << "," << ValueText(reading);
        *out << "\n";
        out->flush();

        double elapsed = std::chrono::duration<double>(takenAt - start).count();
        times.push_back(elapsed);
        for (std::size_t i = 0; i < readings.size(); ++i) {
            columns[i].push_back(readings[i].Ok() ? std::optional<double>(readings[i].value) : std::nullopt);
            if (!readings[i].Ok()) ++missing;
        }
        ++rows;

        std::string progress = "log: " + std::to_string(rows) + (options.count ? "/" + std::to_string(*options.count) : "") +
                               " rows, " + FixedReal(elapsed, 1) + " s";
        if (options.duration) progress += " of " + ShortestReal(*options.duration) + " s";
        const Channel& first = options.channels[0];
        progress += ", " + names[0] + " " +
                    ShowReading(readings[0], first.kind == ChannelKind::AnalogInput ? INPUT_DECIMALS[first.number] : 0);
        if (missing > 0) progress += ", " + std::to_string(missing) + " missing";
        std::cerr << "\r" << progress << (toTerminal ? "\033[K" : "") << std::flush;

        due += interval;
        auto now = Clock::now();
        if (due < now) {
            // a row that overruns starts the next one at once; a clear overrun is said once
            double took = std::chrono::duration<double>(now - takenAt).count();
            if (!warnedLate && options.interval > 0 && took > options.interval * LATE_FACTOR) {
                std::cerr << "\nlog: a row takes " << FixedReal(took, 2)
                          << " s, longer than the interval; rows follow each other as fast as they can\n";
                warnedLate = true;
            }
            due = now;
        }
    }
    if (StopRequested()) status = "interrupted";
    std::cerr << (rows > 0 ? "\n" : "") << "log: " << status << ", " << rows << " rows written to "
              << (options.csv == "-" ? "standard output" : options.csv);
    if (missing > 0) std::cerr << " (" << missing << " readings missing: empty cells)";
    std::cerr << "\n";

    if (!options.plot.empty()) {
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
        std::ofstream svg(options.plot, std::ios::out | std::ios::trunc);
        if (!svg) throw Failure("cannot write " + options.plot);
        std::string title = Cp1252ToUtf8(library.Title()) + " " + std::to_string(rows) + " rows over " +
                            FixedReal(times.empty() ? 0.0 : times.back(), 1) + " s";
        WritePlot(svg, title, times, series);
        svg.close();
        if (!svg) throw Failure("cannot write " + options.plot);
        std::cerr << "log: plot written to " << options.plot << "\n";
    }
    return 0;
}

}  // namespace acq
