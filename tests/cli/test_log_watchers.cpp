// What a log run tells its watchers, from the log itself against the
// simulator on a pseudo-terminal: the run's description once, each row as the
// CSV has it, each change of state, and a stop that a watcher asks for. The
// watchers here are rude: one steers the device from inside OnRow, one asks
// to stop in the middle of a run.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "commands.h"
#include "errors.h"
#include "run_record.h"
#include "simulator.h"

namespace acq {
namespace {

// Every call, in order, as one line each.
class Recorder : public RunWatcher {
public:
    // Tests compare this list whole or by its last entries, so the wording and order of the lines
    // matter.
    std::vector<std::string> events;
    RunInfo info;
    std::vector<RunRow> rows;
    std::vector<RunState> states;
    // Called after each row is recorded, with the row's index.
    std::function<void(long long)> afterRow;
    long stopAfterRows = -1;  // StopAsked once this many rows came

    // Keeps a copy, so a test can still check the description after Log has returned.
    void OnStart(const RunInfo& given) override {
        info = given;
        events.push_back("start");
    }
    void OnRow(const RunRow& row) override {
        // A row that comes before the start adds a line of its own, which makes an exact
        // comparison of events fail.
        if (events.empty() || events.front() != "start") events.push_back("row before start");
        rows.push_back(row);
        events.push_back("row " + std::to_string(row.index));
        // Runs last, when the row is already in rows and events, and still inside OnRow: a device
        // fault set here is in place before the call returns to the log.
        if (afterRow) afterRow(row.index);
    }
    void OnState(RunState state, const std::string& why) override {
        states.push_back(state);
        // The reason follows a colon only if there is one: "state running" alone, but "state done:
        // done, 3 rows written to ...".
        events.push_back(std::string("state ") + RunStateWord(state) + (why.empty() ? "" : ": " + why));
    }
    // The default -1 never asks; 0 asks from the first call, before any row has come.
    bool StopAsked() const override { return stopAfterRows >= 0 && static_cast<long>(rows.size()) >= stopAfterRows; }
};

// A file that cannot be opened gives no lines, and a final newline adds none, so a header and
// three rows count as 4.
std::vector<std::string> Lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class LogWatchers : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the folder's real name over the X's, so this must be a writable array.
        char folder[] = "/tmp/acqdrv-watchers-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        folder_ = folder;
        csv_ = folder_ + "/run.csv";
    }
    void TearDown() override {
        // the log leaves its event record beside the CSV
        std::filesystem::remove_all(folder_);
    }

    // A log of channels on a fresh simulator with options, watched by the recorders.
    int Log(const std::vector<std::string>& simOptions, std::vector<Channel> channels, long count,
            std::vector<RunWatcher*> watchers, bool waitDevice = false) {
        // Held by the fixture and not by this call, so that callbacks can send it commands during
        // the run and tests can ask for its port afterwards.
        sim_ = std::make_unique<Simulator>(ORPHYSIM_PATH, simOptions);
        GlobalOptions global;
        global.library = ACQDRV1_PATH;
        global.port = sim_->Port();
        global.portGiven = true;
        Session session(global);
        LogOptions options;
        options.channels = std::move(channels);
        options.interval = 0.05;
        options.count = count;
        options.csv = csv_;
        options.waitDevice = waitDevice;
        // The list holds bare pointers: the recorders belong to the test body and must outlive the
        // run.
        options.watchers = std::move(watchers);
        return RunLog(session, options);
    }

    std::string folder_, csv_;
    std::unique_ptr<Simulator> sim_;
};

// Channel a0 at raw 255 reads as 5.0, the top of its range, and b2 as 1.0, so the expected values
// compare exactly.
const std::vector<std::string> FULL_SCALE = {"--value", "0=255", "--bit", "2=1"};
const std::vector<Channel> A0_B2 = {{ChannelKind::AnalogInput, 0}, {ChannelKind::BinaryInput, 2}};

TEST_F(LogWatchers, EveryWatcherSeesTheRunTheRowsAsTheCsvHasThemAndTheEnd) {
    Recorder first, second;
    ASSERT_EQ(Log(FULL_SCALE, A0_B2, 3, {&first, &second}), 0);

    // The running state is told before row 0, and the end comes after the last row with the row
    // count and the CSV's path.
    std::vector<std::string> expected = {"start", "state running", "row 0", "row 1", "row 2",
                                         "state done: done, 3 rows written to " + csv_};
    EXPECT_EQ(first.events, expected);
    EXPECT_EQ(second.events, expected) << "each watcher is told, not only the first";

    const RunInfo& info = first.info;
    EXPECT_EQ(info.module, "ACQDRV1");
    EXPECT_EQ(info.port, "COM1 (" + sim_->Port() + ")");
    EXPECT_EQ(info.interval, 0.05);
    ASSERT_EQ(info.channels.size(), 2u);
    EXPECT_EQ(info.channels[0].id, "a0");
    EXPECT_EQ(info.channels[0].name, "Voie 0 (V)");
    EXPECT_EQ(info.channels[0].unit, "V");
    EXPECT_EQ(info.channels[0].high, 5);
    EXPECT_FALSE(info.channels[0].binary);
    EXPECT_EQ(info.channels[1].id, "b2");
    // The literal is split after \xa9 because the e that follows is itself a hex digit and would
    // be read as part of the escape.
    EXPECT_EQ(info.channels[1].name, "Entr\xc3\xa9" "e binaire 2") << "the library's label in UTF-8";
    EXPECT_EQ(info.channels[1].unit, "");
    EXPECT_EQ(info.channels[1].high, 1);
    EXPECT_TRUE(info.channels[1].binary);
    ASSERT_EQ(info.startIso.size(), 29u) << info.startIso;
    // The clock is read here after the run has ended and in whole seconds, hence the wide
    // tolerance.
    EXPECT_NEAR(info.startUnix, static_cast<double>(std::time(nullptr)), 30);

    // the rows the watchers got are the CSV's rows, to the byte
    std::vector<std::string> lines = Lines(csv_);
    // The header and three rows; fatal, because the loop below indexes into lines.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], CsvHeader({info.channels[0].name, info.channels[1].name}, CSV_PLAIN));
    for (std::size_t i = 0; i < first.rows.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(first.rows[i].index, static_cast<long long>(i));
        EXPECT_EQ(CsvLine(first.rows[i], CSV_PLAIN), lines[i + 1]);
        EXPECT_EQ(first.rows[i].values, (std::vector<std::optional<double>>{5.0, 1.0}));
    }
    // This compares text: ISO stamps sort by time as long as both have the same layout and offset.
    EXPECT_LE(info.startIso, first.rows[0].timeIso) << "the run starts before its first row";
}

// Only the second of two watchers asks, and the count of 1000 is far off, so the run can end at
// two rows only through that request. It still returns 0.
TEST_F(LogWatchers, AStopAskedByAWatcherEndsTheRunAfterTheRowItSaw) {
    Recorder watcher, stopper;
    stopper.stopAfterRows = 2;
    ASSERT_EQ(Log(FULL_SCALE, A0_B2, 1000, {&watcher, &stopper}), 0);
    EXPECT_EQ(stopper.rows.size(), 2u);
    EXPECT_EQ(watcher.events.back(), "state stopped: stopped on request, 2 rows written to " + csv_);
    EXPECT_EQ(Lines(csv_).size(), 3u) << "the header and the two whole rows";
}

TEST_F(LogWatchers, ADeviceThatGoesSilentIsToldThenTheRunFails) {
    Recorder watcher;
    // the device goes silent right after row 1 is taken, from inside the watcher's call
    watcher.afterRow = [&](long long index) {
        // Rows 0 and 1 are already taken when the fault is set, so row 2 is the first without a
        // reading. The rfind at position 0 tests that the answer begins with OK.
        if (index == 1) {
            EXPECT_EQ(sim_->Command("fault silent").rfind("OK", 0), 0u);
        }
    };
    ASSERT_EQ(Log(FULL_SCALE, {{ChannelKind::AnalogInput, 0}}, 1000, {&watcher}), EXIT_DEVICE_LOST);
    // Two good rows and at least two empty ones; fatal, because rows[2] is read next.
    ASSERT_GE(watcher.rows.size(), 4u);
    // Both state messages quote the time of the first missed row, not the time at which the log
    // gave up.
    const std::string since = watcher.rows[2].timeIso;
    // The last two events must be the two states, so no row comes between them or after the
    // failure.
    std::vector<std::string> tail(watcher.events.end() - 2, watcher.events.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"state not answering: no reply since " + since,
                                              "state failed: the device stopped answering at " + since}));
    for (std::size_t i = 2; i < watcher.rows.size(); ++i) {
        EXPECT_FALSE(watcher.rows[i].values[0]) << "row " << i << " after the device went silent";
    }
}

TEST_F(LogWatchers, AWaitedDeviceThatComesBackIsToldAndTheRunEndsDone) {
    Recorder watcher;
    bool silenced = false, restored = false;
    watcher.afterRow = [&](long long index) {
        // The flags are checked after the run: a command that the simulator refused would
        // otherwise pass for a device that behaved differently.
        if (index == 0) silenced = sim_->Command("fault silent").rfind("OK", 0) == 0;
        // back once the log has said it is gone
        if (!restored && !watcher.states.empty() && watcher.states.back() == RunState::DeviceNotAnswering) {
            // Stays false if the answer is not OK, so the next row tries again.
            restored = sim_->Command("fault none").rfind("OK", 0) == 0;
        }
    };
    ASSERT_EQ(Log(FULL_SCALE, {{ChannelKind::AnalogInput, 0}}, 12, {&watcher}, true), 0);
    ASSERT_TRUE(silenced && restored);
    std::vector<std::string> states;
    for (const std::string& event : watcher.events) {
        // Cuts at the colon to drop times and counts: "state done: done, ..." becomes "state
        // done". Without a colon the whole event is kept.
        if (event.rfind("state ", 0) == 0) states.push_back(event.substr(0, event.find(':')));
    }
    EXPECT_EQ(states, (std::vector<std::string>{"state running", "state not answering", "state running", "state done"}));
    // Rows taken while the device was silent count towards the 12 as well.
    EXPECT_EQ(watcher.rows.size(), 12u);
    EXPECT_TRUE(watcher.rows.back().values[0]) << "readings again after the device came back";
}

// Unlike a silent device, one that answers garbage from the beginning lets the run start: both
// rows are told, and the failure comes only at the end.
TEST_F(LogWatchers, ARunWithoutOneGoodReadingEndsFailed) {
    Recorder watcher;
    std::vector<std::string> options = FULL_SCALE;
    options.insert(options.end(), {"--fault", "garbage"});
    ASSERT_EQ(Log(options, A0_B2, 2, {&watcher}), EXIT_FAILURE_TO_RUN);
    EXPECT_EQ(watcher.events.back(), "state failed: not one reading succeeded");
    EXPECT_EQ(watcher.rows.size(), 2u);
}

// Here the device is silent from its launch, so Log throws before any watcher is called.
TEST_F(LogWatchers, ARunThatNeverStartedTellsNothingAndLeavesNoFile) {
    Recorder watcher;
    std::vector<std::string> options = FULL_SCALE;
    options.insert(options.end(), {"--fault", "silent"});
    EXPECT_THROW(Log(options, A0_B2, 2, {&watcher}), Failure);
    // The streamed message is evaluated only when the expectation fails, so front() is never
    // called on an empty list.
    EXPECT_TRUE(watcher.events.empty()) << watcher.events.front();
    EXPECT_NE(access(csv_.c_str(), F_OK), 0) << "no file of a run that never began";
}

TEST_F(LogWatchers, AStopBeforeTheFirstRowLeavesNoFile) {
    Recorder stopper;
    // Zero rows are enough, so StopAsked is true at once: the run returns 0 and not even its start
    // is told.
    stopper.stopAfterRows = 0;
    EXPECT_EQ(Log(FULL_SCALE, A0_B2, 2, {&stopper}), 0);
    EXPECT_TRUE(stopper.events.empty());
    EXPECT_NE(access(csv_.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace acq
