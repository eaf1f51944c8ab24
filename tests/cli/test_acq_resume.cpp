// What acq reads back from an interrupted run's file to resume it: the torn
// last line, the rows around gap markers, the grid point it goes on at; and
// the event record's lines. Each header's examples are checked here.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "events.h"
#include "output_file.h"
#include "format.h"
#include "resume.h"
#include "run_record.h"

namespace acq {
namespace {

// The header and rows of a one-channel plain file, each with its line end, so that the tests can
// join them and cut them at any byte. The gap marker closes with one empty cell for the one
// channel.
constexpr char HEAD[] = "timestamp,elapsed_s,Voie 0 (V)\n";
constexpr char ROW0[] = "2026-12-26T13:00:00.000+01:00,0.000,2.5\n";
constexpr char ROW1[] = "2026-12-26T13:00:01.000+01:00,1.000,2.5\n";
constexpr char GAP[] = "# gap from 2026-12-26T13:00:01.000+01:00 to 2026-12-26T13:00:09.500+01:00,9.500,\n";
constexpr char ROW10[] = "2026-12-26T13:00:10.000+01:00,10.000,\n";

TEST(AcqResume, HeaderExamples) {
    RunFileScan scan(CSV_PLAIN);
    // The header takes 22 bytes with its line end and each whole row 11, so the whole lines end at
    // 22 + 11 + 11 = 44. The tail "T2,2.0" has no line end: it is not counted as a row and leaves
    // the last time at T1.
    scan.Feed("timestamp,elapsed_s,V\nT0,0.000,1\nT1,1.000,2\nT2,2.0");
    EXPECT_EQ(scan.Header(), "timestamp,elapsed_s,V");
    EXPECT_EQ(scan.Rows(), 2);
    EXPECT_EQ(scan.FirstTime(), "T0");
    EXPECT_EQ(scan.FirstElapsed(), 0.0);
    EXPECT_EQ(scan.LastTime(), "T1");
    EXPECT_EQ(scan.LastElapsed(), 1.0);
    EXPECT_EQ(scan.WholeLinesEnd(), 44u);

    // Grid points are multiples of the interval counted from the run's start. The answer is the
    // first one that is not before now and lies after the last row: 67.02 gives 68, and 10.0 is
    // itself a point past 9.5. With now at 30.0 and the last row at 59.0, the last row decides and
    // gives 60. An interval of 0 has no grid and gives now back.
    EXPECT_EQ(NextGridPoint(1.0, 67.02, 59.003), 68);
    EXPECT_EQ(NextGridPoint(0.5, 10.0, 9.5), 10);
    EXPECT_EQ(NextGridPoint(1.0, 30.0, 59.0), 60);
    EXPECT_EQ(NextGridPoint(0.0, 10.25, 9.0), 10.25);

    // The marker fills the time and elapsed cells, then adds one empty cell for each channel, so
    // two channels leave two separators at the end. The french form changes the separator and the
    // decimal mark but not the timestamps.
    EXPECT_EQ(GapLine("2026-12-26T13:09:58.100+01:00", "2026-12-26T13:10:05.120+01:00", 67.02, 2, CSV_PLAIN),
              "# gap from 2026-12-26T13:09:58.100+01:00 to 2026-12-26T13:10:05.120+01:00,67.020,,");
    EXPECT_EQ(GapLine("2026-12-26T13:09:58.100+01:00", "2026-12-26T13:10:05.120+01:00", 67.02, 2, CSV_FRENCH),
              "# gap from 2026-12-26T13:09:58.100+01:00 to 2026-12-26T13:10:05.120+01:00;67,020;;");

    // A final .csv gives way to .events.csv, and a name without it gets the whole ending added. In
    // "night/.csv" nothing stands before the ending, so it is kept as the name.
    EXPECT_EQ(EventsPath("night/run.csv"), "night/run.events.csv");
    EXPECT_EQ(EventsPath("run"), "run.events.csv");
    EXPECT_EQ(EventsPath("night/.csv"), "night/.csv.events.csv");
    EXPECT_EQ(EventsHeader(CSV_PLAIN), "timestamp,elapsed_s,monotonic_s,event,detail");
    EXPECT_EQ(EventsHeader(CSV_FRENCH), "timestamp;elapsed_s;monotonic_s;event;detail");
    // Elapsed time is written with three decimals and the monotonic time with six, in both
    // dialects.
    EXPECT_EQ(EventLine("2026-12-26T13:00:00.000+01:00", 12.5, 8123.25, RunEvent::Stop, "done", CSV_PLAIN),
              "2026-12-26T13:00:00.000+01:00,12.500,8123.250000,stop,done");
    EXPECT_EQ(EventLine("2026-12-26T13:00:00.000+01:00", 12.5, 8123.25, RunEvent::Stop, "done", CSV_FRENCH),
              "2026-12-26T13:00:00.000+01:00;12,500;8123,250000;stop;done");

    using namespace std::chrono;
    auto parsed = ParseIsoTimestamp("2026-12-22T15:28:06.123+01:00");
    ASSERT_TRUE(parsed.has_value());
    // 2026-12-22 14:28:06 UTC
    EXPECT_EQ(duration_cast<milliseconds>(parsed->time_since_epoch()).count(), 1797949686123LL);
    EXPECT_FALSE(ParseIsoTimestamp("2026-12-22 15:28").has_value());
}

// The cells that the rows, the gap rows and the event record share.
TEST(AcqRunCsvCells, HeaderExamples) {
    EXPECT_EQ(CsvText("Voie 0 (V)", CSV_PLAIN), "Voie 0 (V)");
    // Quoting depends on the dialect: a semicolon splits cells in french only, so the same text
    // stays bare in plain. A quote inside a quoted cell is doubled.
    EXPECT_EQ(CsvText("a;b", CSV_FRENCH), "\"a;b\"");
    EXPECT_EQ(CsvText("a;b", CSV_PLAIN), "a;b");
    EXPECT_EQ(CsvText("done, \"3\" rows", CSV_PLAIN), "\"done, \"\"3\"\" rows\"");
    EXPECT_EQ(CsvFixed(12.5, 3, CSV_PLAIN), "12.500");
    EXPECT_EQ(CsvFixed(12.5, 3, CSV_FRENCH), "12,500");
    EXPECT_EQ(CsvFixed(8123.25, 6, CSV_FRENCH), "8123,250000");
}

// A file as a power cut or a kill leaves it, and what a resume keeps of it.
TEST(AcqResume, TornLinesAreCutBackToTheLastWholeRow) {
    const std::string head = HEAD, r0 = ROW0, r1 = ROW1, gap = GAP, r10 = ROW10;
    struct Row {
        std::string file;
        // Length in bytes of the whole lines, the point a resume cuts the file back to.
        std::uint64_t keep;
        long rows;
        // This can come from a gap marker while lastTime still comes from a row: after the marker
        // it is 9.5, though the last row's time stays at 13:00:01.
        double lastElapsed;
        std::string lastTime, why;
    };
    const Row rows[] = {
        {head + r0 + r1, (head + r0 + r1).size(), 2, 1.0, "2026-12-26T13:00:01.000+01:00", "whole: nothing to cut"},
        {head + r0 + r1.substr(0, 17), (head + r0).size(), 1, 0.0, "2026-12-26T13:00:00.000+01:00",
         "torn inside the time"},
        {head + r0 + r1.substr(0, r1.size() - 1), (head + r0).size(), 1, 0.0, "2026-12-26T13:00:00.000+01:00",
         "torn just before the line end: a whole-looking row without it is still cut"},
        {head + r0 + r1 + gap + r10.substr(0, 3), (head + r0 + r1 + gap).size(), 2, 9.5,
         "2026-12-26T13:00:01.000+01:00", "torn after a gap marker: the marker's elapsed is the last"},
        {head + r0 + r1 + gap + r10, (head + r0 + r1 + gap + r10).size(), 3, 10.0, "2026-12-26T13:00:10.000+01:00",
         "a row after the gap, its reading failed: still a row"},
        {head, head.size(), 0, 0.0, "", "the header alone: no row"},
        {head.substr(0, 9), 0, 0, 0.0, "", "a torn header: nothing whole"},
        {head + r0 + std::string(5000, 'x'), (head + r0).size(), 1, 0.0, "2026-12-26T13:00:00.000+01:00",
         "a long torn tail over several pieces"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        // fed in pieces of every size up to 7, as reads of any size would bring them
        for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{7}, row.file.size() + 1}) {
            RunFileScan scan(CSV_PLAIN);
            // Pieces of 1, 3 and 7 bytes split lines, numbers and line ends at different places,
            // and the last size, one more than the file, hands it over in a single call. The
            // results must not depend on the split. substr shortens the last piece at the end of
            // the file.
            for (std::size_t at = 0; at < row.file.size(); at += piece) scan.Feed(row.file.substr(at, piece));
            EXPECT_EQ(scan.WholeLinesEnd(), row.keep) << "piece " << piece;
            // Size counts the torn tail too, so the distance from WholeLinesEnd to Size is what a
            // resume would cut off.
            EXPECT_EQ(scan.Size(), row.file.size());
            EXPECT_EQ(scan.Rows(), row.rows);
            EXPECT_EQ(scan.LastElapsed(), row.lastElapsed);
            EXPECT_EQ(scan.LastTime(), row.lastTime);
            EXPECT_EQ(scan.Problem(), "");
            // a torn header is what there is of it, to be told from another file's first line
            EXPECT_EQ(scan.Header(), row.file.size() < head.size() ? row.file : head.substr(0, head.size() - 1));
        }
    }
}

TEST(AcqResume, FrenchRowsAndLinesThatAreNoRows) {
    RunFileScan french(CSV_FRENCH);
    french.Feed("timestamp;elapsed_s;Voie 0 (V)\n2026-12-26T13:00:00.000+01:00;0,000;2,5\n"
                "2026-12-26T13:00:00.500+01:00;0,500;2,5\n");
    EXPECT_EQ(french.Rows(), 2);
    // The decimal comma of "0,500" must be read as 0.5, or the grid would go on from the wrong
    // place.
    EXPECT_EQ(french.LastElapsed(), 0.5);
    EXPECT_EQ(french.Problem(), "");

    // a plain file read as french has no elapsed cell it can read
    RunFileScan wrong(CSV_FRENCH);
    // The header passes, since the scan takes the first line as it stands. The row holds no
    // semicolon, hence no second cell, so it is not counted and is reported with its line number
    // and its text.
    wrong.Feed(std::string(HEAD) + ROW0);
    EXPECT_EQ(wrong.Rows(), 0);
    EXPECT_EQ(wrong.Problem(), "line 2: \"2026-12-26T13:00:00.000+01:00,0.000,2.5\"");

    RunFileScan stray(CSV_PLAIN);
    stray.Feed(std::string(HEAD) + ROW0 + "\n" + ROW1);
    EXPECT_EQ(stray.Problem(), "line 3: \"\"");
}

// The grid point after a stop: the points missed are skipped, never one taken twice.
TEST(AcqResume, GridGoesOnFromTheRunsStart) {
    struct Row {
        double interval, now, last, next;
        const char* why;
    };
    const Row rows[] = {
        {1.0, 67.02, 59.003, 68, "eight points missed"},
        {1.0, 59.2, 59.003, 60, "restarted within the interval: the next point"},
        {0.25, 3.0002, 2.75, 3.0, "within half a millisecond after a point: that point"},
        {0.25, 3.001, 2.75, 3.25, "a millisecond after a point: the next one"},
        {2.0, 10.0, 10.004, 12, "restarted on the last row's own point: after it"},
        {1.0, -40.0, 5.0, 6, "the wall clock set back before the run's start: after the last row"},
        {0.1, 100.05, 99.9, 100.1, "a fine grid, far from its start"},
        {60.0, 3599.0, 3000.0, 3600, "once a minute, for an hour"},
        {0.0, 8.0, 7.5, 8.0, "no grid: now"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        // Compared with a tolerance because 0.1 has no exact binary form, so 1001 steps of it need
        // not equal 100.1 to the last bit.
        EXPECT_NEAR(NextGridPoint(row.interval, row.now, row.last), row.next, 1e-9);
    }
}

// A time read back is the instant that was written, whatever the offset; the
// instants of the table are those that Python's datetime.fromisoformat gives.
TEST(AcqResume, TimesReadBackAsWritten) {
    using namespace std::chrono;
    // The text carries only milliseconds, so the clock is cut to them first; otherwise the finer
    // digits would be lost on the way and the equality below would fail.
    const auto now = time_point_cast<milliseconds>(system_clock::now());
    // 200 days back lands in another season, where the local offset may differ, and 3000 days
    // ahead in another year.
    for (auto shift : {hours(0), hours(-24 * 200), hours(24 * 3000)}) {
        auto when = now + shift;
        auto back = ParseIsoTimestamp(IsoTimestamp(when));
        ASSERT_TRUE(back.has_value()) << IsoTimestamp(when);
        EXPECT_EQ(*back, when) << IsoTimestamp(when);
    }
    struct Row {
        const char* text;
        long long utcMillis;
        const char* why;
    };
    // The first three rows are one instant seen from three offsets, the second 250 ms later: 00:30
    // at +01:00 and 18:30 at -05:00 are both 23:30 UTC on the 25th. In the last, 12:00 less 5:45
    // is 06:15 UTC.
    const Row rows[] = {
        {"2026-12-26T00:30:00.000+01:00", 1798241400000LL, "an offset east that crosses midnight back"},
        {"2026-12-25T18:30:00.250-05:00", 1798241400250LL, "an offset west"},
        {"2026-12-25T23:30:00.000+00:00", 1798241400000LL, "UTC"},
        {"2026-06-21T12:00:00.000+05:45", 1782022500000LL, "a quarter-hour offset"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        auto parsed = ParseIsoTimestamp(row.text);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(duration_cast<milliseconds>(parsed->time_since_epoch()).count(), row.utcMillis);
    }
    // Refused here are a month 13, a time without milliseconds, a gap marker's text and a Z in
    // place of a numeric offset.
    for (const char* bad : {"2026-13-01T00:00:00.000+01:00", "2026-12-26T13:00:00+01:00", "# gap from x",
                            "2026-12-26T13:00:00.000Z", ""}) {
        EXPECT_FALSE(ParseIsoTimestamp(bad).has_value()) << bad;
    }
}

// A record held from before, as a power cut leaves it, and what it holds
// once the resume's own event is written.
TEST(AcqEventRecord, ATornRecordIsCutBackBeforeTheNextEvent) {
    // mkdtemp writes the folder's real name over the X's, so this must be a writable array and not
    // a pointer to a literal.
    char folder[] = "/tmp/acq-events-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string csv = std::string(folder) + "/run.csv";
    const std::string head = EventsHeader(CSV_PLAIN) + "\n";
    const std::string start = "2026-12-26T13:00:00.000+01:00,0.000,100.000000,start,at once\n";
    struct Row {
        std::string held, kept, why;
    };
    const Row rows[] = {
        {head + start, head + start, "whole: added to"},
        {head + start + "2026-12-26T13:00:0", head + start, "a torn event"},
        {head + start.substr(0, start.size() - 1), head, "torn just before its line end"},
        {head.substr(0, 20), "", "a torn header: written again"},
        {"", "", "an empty record"},
    };
    const auto wall = std::chrono::system_clock::now();
    // Built from the same wall time and the same 105 s of monotonic time as the Write below, so
    // that the two lines can be compared byte for byte.
    const std::string resume = EventLine(IsoTimestamp(wall), 5.0, 105.0, RunEvent::Resume, "gap", CSV_PLAIN) + "\n";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        const std::string path = EventsPath(csv);
        // The temporary stream closes at the end of this statement, so the held bytes are in the
        // file before the record opens it.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << row.held;
        // The record is given the run's CSV path and works out its own from it. CheckHeld comes
        // before the first Write, so that the new event starts on a line of its own and is not
        // glued to a torn one.
        EventRecord record(csv, Existing::Append, CSV_PLAIN);
        record.CheckHeld();
        ASSERT_TRUE(record.Write(RunEvent::Resume, wall, 5.0,
                                 std::chrono::steady_clock::time_point(std::chrono::seconds(105)), "gap"));
        // Closed before the file is read back, so that nothing is still waiting in a buffer.
        ASSERT_TRUE(record.Close());
        std::ostringstream now;
        now << std::ifstream(path, std::ios::binary).rdbuf();
        // When no whole line is kept, the header must be there again ahead of the new event.
        EXPECT_EQ(now.str(), (row.kept.empty() ? head : row.kept) + resume);
        // rmdir removes only an empty folder, so each round deletes its file.
        unlink(path.c_str());
    }
    rmdir(folder);
}

}  // namespace
}  // namespace acq
