// What the dashboard knows of every bench under a topic prefix, from the
// messages that the benches' acq publish: each bench's run, state and latest
// rows. Anything that is not one of those messages is counted and dropped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace acq {

using BoardClock = std::chrono::steady_clock;

// Benches the board follows at most; a class of 30 with room.
constexpr std::size_t MOST_BENCHES = 256;
// A message larger than this is no bench's (a row of 14 channels is ~300 bytes,
// a run's description ~2 KiB).
constexpr std::size_t MOST_MESSAGE_BYTES = 64 * 1024;
// Rows of every bench kept for the page, newest first out: 30 benches at 10
// rows a second for a minute.
constexpr std::size_t BOARD_ROWS = 18000;
// Rows in one reply, so that a reply's size is bounded.
constexpr std::size_t ROWS_PER_REPLY = 6000;
// A running bench with no row for this many intervals (and at least
// SILENT_LEAST_S) shows as not answering.
constexpr double SILENT_INTERVALS = 5;
constexpr double SILENT_LEAST_S = 5;

class BenchBoard {
public:
    explicit BenchBoard(std::string prefix);

    // A message as the broker gave it; false, and counted, when it is
    // malformed: not PREFIX/BENCH/{run,rows,state}, not a JSON object, or
    // without what its kind must have. An empty retained run or state (a
    // topic cleared) forgets the bench.
    bool Take(std::string_view topic, std::string_view payload, BoardClock::time_point now);

    // {"benches":[{"name","state","why","silent_s","rows","run_version","run","last"}],
    //  "malformed":N,"next":SEQ,"rows":[{"bench":NAME,"row":{..}}]}: every
    // bench, and the rows from sequence number FROM on (the oldest kept when
    // FROM is older).
    // Without RUNS each bench's "run" is left out, its "run_version" telling
    // when it changed: a page asks for the runs only then.
    std::string Json(long long from, BoardClock::time_point now, bool runs = true) const;

    // Waits until a row from FROM on has come and its batch has ended, for
    // WAIT at most; true when one has.
    bool WaitForRow(long long from, std::chrono::milliseconds wait) const;
    // The rows taken since the last call are a batch: long polls waiting for
    // them wake now, once for all of them.
    void EndBatch();

    long long Malformed() const;
    std::size_t Benches() const;

private:
    struct Bench {
        std::string name;
        std::string nameJson;  // as a JSON string, quotes included
        std::string run;       // the run's JSON as published, "" before it came
        std::string state;     // its word: "running", "gone", ...
        std::string why;       // its JSON string, quotes included
        std::string last;      // the last row's JSON
        double interval = 1;
        long long runVersion = 0;  // run messages taken
        long long rows = 0;
        bool hadRow = false;
        BoardClock::time_point lastRow{};
        BoardClock::time_point lastNews{};
    };
    struct Slot {
        long long seq = -1;
        std::string bench;  // its name as a JSON string
        std::string json;
    };
    Bench* Find(std::string_view name, bool create);  // with mu_ held

    std::string prefix_;
    mutable std::mutex mu_;
    mutable std::condition_variable rowCv_;
    std::vector<Bench> benches_;
    std::vector<Slot> slots_;  // row seq at seq % BOARD_ROWS
    std::vector<std::pair<std::string_view, std::string_view>> members_;  // reused for each message
    long long next_ = 0;
    long long released_ = 0;   // rows before it are in an ended batch
    long long malformed_ = 0;
};

}  // namespace acq
