// The live view of a log run: a page and a small HTTP API on a loopback
// address (or another one the user names), fed by the log as a RunWatcher.
// The log's thread only hands each row over; the server's threads do the rest:
// one thread writes every stream's new events without ever blocking, and a
// viewer that does not keep up is dropped, never waited for.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "live_json.h"
#include "row_store.h"
#include "serve_address.h"
#include "run_record.h"

namespace httplib {
class Server;
}

namespace acq {

// Rows handed from the log to the server's thread: at the fastest row rate
// (a row every few milliseconds) this is several seconds of a stalled disk.
constexpr std::size_t HANDOFF_ROWS = 4096;
// Rows whose JSON stays in memory for the streams; older rows come from the file.
constexpr std::size_t RECENT_ROWS = 2048;
// Streams served at once: a class of 30 with room; each holds a thread.
constexpr int MOST_STREAMS = 48;
// A viewer whose stream has not taken a write for this long is dropped.
constexpr int STALLED_VIEWER_S = 2;
// A request's body (a note) is small text.
constexpr std::size_t MOST_REQUEST_BYTES = 2048;
constexpr std::size_t MOST_NOTE_BYTES = 500;
constexpr std::size_t MOST_NOTES = 1000;
// Rows in one /api/rows reply, so that a reply's memory is bounded too.
constexpr long long ROWS_PER_REPLY = 5000;

class LiveView final : public RunWatcher {
public:
    LiveView(ServeAddress address, CsvDialect dialect);
    ~LiveView() override;
    LiveView(const LiveView&) = delete;
    LiveView& operator=(const LiveView&) = delete;

    // Binds the address and starts serving. Throws Failure when it cannot.
    void Start();
    // Sends what streams still lack, for a moment at most, then stops serving.
    void Finish();

    int Port() const { return port_; }
    // "http://127.0.0.1:8080/", with [] around an IPv6 host.
    std::string Url() const { return ServeUrl(address_.host, port_); }
    // Needed by the controls; 32 hexadecimal digits from the system's random generator.
    const std::string& Token() const { return token_; }

    void OnStart(const RunInfo& info) override;
    void OnRow(const RunRow& row) override;
    void OnState(RunState state, const std::string& why) override;
    bool StopAsked() const override { return stopAsked_.load(); }

    // The rows the view holds now (for a benchmark that feeds it directly).
    long long StoredRows() const;
    // Viewers whose streams are open now.
    int Viewers() const { return streams_.load(); }

private:
    struct Stream;
    void Routes();
    void Pump();
    void NoteCatchUp() {
        caughtUpAt_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count());
    }
    RunSnapshot Snapshot() const;  // with mu_ held
    // Waits for news for a moment when a stream has none, and lets a stream
    // that has just been written wait for more.
    void WaitForNews(const Stream& stream);
    // What a stream lacks, in its buffer; false once it has all and the run is over.
    bool GatherEvents(Stream& stream);
    // Writes every registered stream's events, never waiting for a viewer.
    void FanOut();
    // One stream's turn: its events framed and sent as far as its socket takes them.
    void Serve(Stream& stream, std::chrono::steady_clock::time_point now);
    // The row at index as JSON, from memory or from the file; false when the
    // view does not hold it.
    bool RowJson(long long index, std::string& out, RunRow& scratch) const;

    ServeAddress address_;
    CsvDialect dialect_;
    std::string token_;
    std::unique_ptr<httplib::Server> server_;
    std::thread serverThread_;
    std::thread pumpThread_;
    std::thread fanOutThread_;
    int port_ = 0;

    // the log's side: rows waiting for the pump
    mutable std::mutex handoffMu_;
    std::condition_variable handoffCv_;
    std::vector<RunRow> handoff_;
    std::size_t head_ = 0;
    std::size_t waiting_ = 0;
    long long dropped_ = 0;  // rows the pump had no room for
    long long lost_ = 0;     // rows the file could not take
    bool pumpQuit_ = false;

    // what the server shows
    mutable std::mutex mu_;
    std::condition_variable newsCv_;  // a row, a state or a note for the streams
    std::optional<RunInfo> info_;
    std::unique_ptr<RowStore> store_;
    std::vector<std::string> channelNames_;
    bool started_ = false;
    RunState state_ = RunState::Running;
    std::string why_;
    unsigned long long stateVersion_ = 0;
    long long stored_ = 0;  // one past the last row the pump handled
    std::vector<RunNote> notes_;
    std::vector<std::string> recent_;           // JSON of row i at i % RECENT_ROWS
    std::vector<long long> recentIndex_;        // which row each slot holds
    bool closing_ = false;
    bool fanOutQuit_ = false;
    std::vector<std::shared_ptr<Stream>> fanned_;  // the streams the fan-out writes

    std::atomic<long long> taken_{0};
    std::atomic<long long> missing_{0};
    std::atomic<bool> stopAsked_{false};
    std::atomic<int> streams_{0};
    // when a page last caught up (/api/run or /api/rows), in steady-clock
    // nanoseconds: its stream may be about to open
    std::atomic<long long> caughtUpAt_{0};
    std::chrono::steady_clock::time_point startedAt_{};
};

}  // namespace acq
