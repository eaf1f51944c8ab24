// What an interrupted run's file holds, and where its resumed rows go on.
#include "resume.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace acq {

namespace {

// Two fields of a row: the time and the elapsed seconds; neither is ever quoted.
bool FirstTwo(std::string_view line, char separator, std::string_view& time, std::string_view& elapsed) {
    auto first = line.find(separator);
    if (first == std::string_view::npos) return false;
    auto second = line.find(separator, first + 1);
    time = line.substr(0, first);
    elapsed = line.substr(first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1);
    return true;
}

// Elapsed seconds are written to the millisecond: a grid point is met
// within half of one.
constexpr double GRID_TOLERANCE_S = 0.0005;

}  // namespace

std::optional<double> ElapsedCell(std::string_view text, const CsvDialect& dialect) {
    if (text.empty() || text.size() > 40) return std::nullopt;
    std::string plain(text);
    for (char& c : plain) {
        if (c == dialect.decimal) c = '.';
    }
    char* end = nullptr;
    double value = std::strtod(plain.c_str(), &end);
    if (end != plain.c_str() + plain.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

void RunFileScan::Feed(std::string_view bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        auto end = bytes.find('\n', at);
        if (end == std::string_view::npos) {
            partial_.append(bytes.substr(at));
            break;
        }
        std::string_view piece = bytes.substr(at, end - at);
        if (partial_.empty()) {
            Line(piece);
        } else {
            partial_.append(piece);
            Line(partial_);
            partial_.clear();
        }
        wholeEnd_ = size_ + end + 1;
        at = end + 1;
    }
    size_ += bytes.size();
}

void RunFileScan::Line(std::string_view line) {
    ++lines_;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!headerDone_) {
        header_ = std::string(line);
        headerDone_ = true;
        return;
    }
    std::string_view time, elapsedText;
    std::optional<double> elapsed;
    if (FirstTwo(line, dialect_.separator, time, elapsedText)) elapsed = ElapsedCell(elapsedText, dialect_);
    if (!elapsed) {
        if (problem_.empty()) problem_ = "line " + std::to_string(lines_) + ": \"" + std::string(line.substr(0, 80)) + "\"";
        return;
    }
    lastElapsed_ = *elapsed;
    const bool gap = line.substr(0, GAP_MARK.size()) == GAP_MARK;
    if (sink_) sink_(line, gap);
    // a gap marker holds no reading: the rows around it are the run's
    if (gap) return;
    if (rows_ == 0) {
        firstTime_ = std::string(time);
        firstElapsed_ = *elapsed;
    }
    lastTime_ = std::string(time);
    ++rows_;
}

bool ScanRunFile(OutputFile& file, RunFileScan& scan) {
    // read in pieces: a night's run at ten rows a second is tens of MB
    constexpr std::size_t PIECE = 1 << 16;
    std::uint64_t size = 0;
    if (!file.Size(size)) return false;
    std::string piece;
    for (std::uint64_t at = 0; at < size; at += PIECE) {
        if (!file.ReadAt(at, PIECE, piece)) return false;
        if (piece.empty()) break;
        scan.Feed(piece);
    }
    return true;
}

double NextGridPoint(double interval, double now, double lastElapsed) {
    if (interval <= 0) return std::max(now, lastElapsed);
    double point = std::ceil(now / interval - GRID_TOLERANCE_S / interval);
    double afterLast = std::round(lastElapsed / interval) + 1;
    return std::max(point, afterLast) * interval;
}

std::string GapLine(const std::string& lastRowTime, const std::string& restartTime, double elapsed, std::size_t columns,
                    const CsvDialect& dialect) {
    RunRow gap;
    gap.timeIso = std::string(GAP_MARK) + lastRowTime + " to " + restartTime;
    gap.elapsed = elapsed;
    gap.values.assign(columns, std::nullopt);
    return CsvLine(gap, dialect);
}

}  // namespace acq
