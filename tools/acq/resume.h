// Continuing an interrupted log into its own file: what the file holds (its
// header, its first and last rows, where its last whole line ends), the gap
// marker row that says when the run stopped and restarted, and the grid
// point the rows go on at.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "output_file.h"
#include "run_record.h"

namespace acq {

// A gap marker row starts with this: readers that skip comment lines
// (pandas' comment="#", numpy's genfromtxt) skip it, and the others see a
// row of the run's columns whose value cells are empty.
constexpr std::string_view GAP_MARK = "# gap from ";

// What a run's CSV holds, read front to back in chunks of any size.
//   "timestamp,elapsed_s,V\nT0,0.000,1\nT1,1.000,2\nT2,2.0"
//     -> header "timestamp,elapsed_s,V", rows 2, first T0 at 0, last T1 at 1,
//        whole lines end at byte 44: the torn "T2,2.0" is cut
//   a gap marker row counts as no row; its elapsed is the last elapsed
class RunFileScan {
public:
    explicit RunFileScan(CsvDialect dialect) : dialect_(dialect) {}
    void Feed(std::string_view bytes);
    // Called with each whole line after the header that is a row or a gap
    // marker, its line end left out, and whether it is a gap marker.
    void OnRow(std::function<void(std::string_view line, bool gap)> sink) { sink_ = std::move(sink); }

    bool HasHeader() const { return headerDone_; }
    // The first line; while it has no line end yet, what there is of it.
    const std::string& Header() const { return headerDone_ ? header_ : partial_; }
    // Bytes up to the end of the last whole line: what a resume keeps.
    std::uint64_t WholeLinesEnd() const { return wholeEnd_; }
    std::uint64_t Size() const { return size_; }
    long Rows() const { return rows_; }  // whole rows, gap marker rows not counted
    // The first row's time and elapsed seconds, and the last whole line's
    // elapsed (a gap marker's included); the last row's time, not a marker's.
    const std::string& FirstTime() const { return firstTime_; }
    double FirstElapsed() const { return firstElapsed_; }
    const std::string& LastTime() const { return lastTime_; }
    double LastElapsed() const { return lastElapsed_; }
    // A whole line that is neither a row nor a gap marker, as "line 7: ...": empty when none.
    const std::string& Problem() const { return problem_; }

private:
    void Line(std::string_view line);

    CsvDialect dialect_;
    std::function<void(std::string_view, bool)> sink_;
    std::string partial_;  // the line in progress
    std::uint64_t size_ = 0;
    std::uint64_t wholeEnd_ = 0;
    long lines_ = 0;
    bool headerDone_ = false;
    std::string header_;
    long rows_ = 0;
    std::string firstTime_, lastTime_;
    double firstElapsed_ = 0, lastElapsed_ = 0;
    std::string problem_;
};

// Feeds every byte of file to scan; false with the file's Error() on a failed read.
bool ScanRunFile(OutputFile& file, RunFileScan& scan);

// The elapsed seconds of a row's second field in the dialect ("12,500" in
// the french one); nothing for what is not a number.
std::optional<double> ElapsedCell(std::string_view text, const CsvDialect& dialect);

// The grid point, in seconds on the run's clock, at which a resumed run takes
// its next row: the first multiple of the interval not before now, and after
// the last row the file holds, so that a clock set back never writes a row
// twice on one point. With an interval of 0 there is no grid: now, or the
// last row's time if that is later.
//   NextGridPoint(1.0, 67.02, 59.003) -> 68   (the points 60..67 were missed)
//   NextGridPoint(0.5, 10.0, 9.5)     -> 10   (exactly on a point: that one)
//   NextGridPoint(1.0, 30.0, 59.0)    -> 60   (the clock went back: after the last row)
//   NextGridPoint(0.0, 10.25, 9.0)    -> 10.25
double NextGridPoint(double interval, double now, double lastElapsed);

// The gap marker row of a resume, without its line end: the last row's time,
// the restart's time, then the restart's elapsed seconds and an empty cell per
// column after them.
//   GapLine("2026-12-26T13:09:58.100+01:00", "2026-12-26T13:10:05.120+01:00", 67.02, 2, CSV_PLAIN)
//     -> "# gap from 2026-12-26T13:09:58.100+01:00 to 2026-12-26T13:10:05.120+01:00,67.020,,"
//   the same in CSV_FRENCH -> "# gap from ... to ...;67,020;;"
std::string GapLine(const std::string& lastRowTime, const std::string& restartTime, double elapsed, std::size_t columns,
                    const CsvDialect& dialect);

}  // namespace acq
