// The live view's server: the page's own files, the run's description, its
// rows, a stream of new rows, the run's CSV, and the two controls.
#include "live_view.h"

#include <httplib.h>

#include <algorithm>
#include <cstdio>

#include "errors.h"
#include "format.h"
#include "os_serve.h"
#include "page_files.h"
#include "page_routes.h"

namespace acq {

namespace {

// Server threads: every stream holds one, and short requests need a few more.
constexpr std::size_t SERVER_THREADS = MOST_STREAMS + 16;
// An idle kept-alive connection holds a thread too: let it go soon.
constexpr int KEEP_ALIVE_S = 2;
// A stream with nothing to say sends a comment this often, so that proxies
// and browsers keep it open and a gone viewer is noticed.
constexpr auto STREAM_HEARTBEAT = std::chrono::seconds(5);
// A stream writes at most this often, with every row that came meanwhile:
// each write wakes its thread and crosses the network stack, and at a fast
// row rate one write per row per viewer is most of the view's CPU. Well
// under the time a viewer notices, and no wait at all at a row every 0.1 s.
constexpr auto STREAM_BATCH = std::chrono::milliseconds(25);
// The fan-out looks again this soon at a stream whose socket took a write only
// in part: it may take the rest, or its viewer has stopped reading.
constexpr auto FAN_OUT_TICK = std::chrono::milliseconds(100);
// With every stream written in full, it looks only for the heartbeats.
constexpr auto FAN_OUT_IDLE = std::chrono::seconds(1);
// Events one stream gathers before it writes them: a late viewer catches up
// in bounded pieces.
constexpr long long EVENTS_PER_WRITE = 256;
// Lines of /run.csv read from the file before they are written.
constexpr long long CSV_LINES_PER_WRITE = 512;
// At the end of the run, streams get this long to take their last events.
constexpr auto FINAL_FLUSH = std::chrono::seconds(1);
// How a reconnecting browser waits before it tries again.
constexpr int STREAM_RETRY_MS = 2000;
constexpr std::size_t TOKEN_BYTES = 16;
// What the system may hold for one viewer that does not read: on loopback
// its send buffer would otherwise grow to megabytes, minutes of rows before
// the write time-out could drop it. Still several round trips of the
// largest of the page's files over a slow Wi-Fi.
constexpr int VIEWER_SEND_BUFFER = 256 * 1024;

std::string NewToken() {
    unsigned char bytes[TOKEN_BYTES];
    std::string why;
    if (!os::RandomBytes(bytes, sizeof bytes, why)) throw Failure("the live view cannot draw its token: " + why);
    static const char HEX[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        token += HEX[b >> 4];
        token += HEX[b & 15];
    }
    return token;
}

// Every byte compared, so that the time of a refusal tells nothing of the token.
bool SameToken(const std::string& given, const std::string& token) {
    if (given.size() != token.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < token.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ token[i]);
    return diff == 0;
}

// A whole number of at most 18 digits, or -1.
long long Index(const std::string& text) {
    if (text.empty() || text.size() > 18) return -1;
    long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

bool ValidUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        int extra = c >= 0xC2 && c <= 0xDF ? 1 : c >= 0xE0 && c <= 0xEF ? 2 : c >= 0xF0 && c <= 0xF4 ? 3 : -1;
        if (extra < 0 || i + static_cast<std::size_t>(extra) >= text.size()) return false;
        for (int k = 1; k <= extra; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) >> 6) != 2) return false;
        }
        i += static_cast<std::size_t>(extra) + 1;
    }
    return true;
}

void Refuse(httplib::Response& res, int status, const char* text) {
    res.status = status;
    res.set_content(std::string("{\"error\":") + JsonString(text) + "}", "application/json");
}

}  // namespace

// One viewer's place in the run.
struct LiveView::Stream {
    long long next = 0;                   // the first row it has not had
    unsigned long long stateSeen = 0;     // the state version it was told
    std::size_t notesSeen = 0;
    std::string buffer;
    RunRow scratch;
    std::chrono::steady_clock::time_point quietSince = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point lastWrite{};

    // written by the fan-out thread: its connection's socket, the framed
    // bytes the socket has not taken yet, and since when it takes none
    os::Handle fd = os::NO_HANDLE;
    std::string pending;
    std::size_t sent = 0;
    bool finishing = false;  // the last events are in pending
    std::chrono::steady_clock::time_point stuckSince{};

    // how the fan-out left it, for the thread that holds its connection
    enum class End { Open, Finished, Dropped };
    std::mutex endMu;
    std::condition_variable endCv;
    End end = End::Open;
};

LiveView::LiveView(ServeAddress address, CsvDialect dialect)
    : address_(std::move(address)),
      dialect_(dialect),
      token_(NewToken()),
      server_(std::make_unique<httplib::Server>()),
      handoff_(HANDOFF_ROWS),
      recent_(RECENT_ROWS),
      recentIndex_(RECENT_ROWS, -1) {}

LiveView::~LiveView() { Finish(); }

void LiveView::Start() {
    server_->new_task_queue = [] { return new httplib::ThreadPool(SERVER_THREADS); };
    server_->set_payload_max_length(MOST_REQUEST_BYTES);
    server_->set_keep_alive_timeout(KEEP_ALIVE_S);
    server_->set_write_timeout(STALLED_VIEWER_S, 0);
    server_->set_read_timeout(STALLED_VIEWER_S, 0);
    server_->set_tcp_nodelay(true);
    // the library's own options share the port with any other process that
    // asks (SO_REUSEPORT): a second run on the same port would get half the
    // viewers; the port is kept to this view, and a connection takes its
    // send buffer's size from the listening socket
    server_->set_socket_options([](socket_t sock) { os::PrepareListener(static_cast<os::Handle>(sock), VIEWER_SEND_BUFFER); });
    Routes();
    os::ClearSocketError();
    if (address_.port == 0) {
        port_ = server_->bind_to_any_port(address_.host);
    } else {
        port_ = server_->bind_to_port(address_.host, address_.port) ? address_.port : -1;
    }
    if (port_ <= 0) {
        std::string why = os::SocketError();
        if (why.empty()) why = "the address is not one of this machine's";
        throw Failure("--serve cannot listen on " + ServeUrl(address_.host, address_.port) + ": " + why);
    }
    serverThread_ = std::thread([this] { server_->listen_after_bind(); });
    pumpThread_ = std::thread([this] { Pump(); });
    fanOutThread_ = std::thread([this] { FanOut(); });
}

void LiveView::Finish() {
    if (!pumpThread_.joinable() && !serverThread_.joinable() && !fanOutThread_.joinable()) return;
    // every row handed over reaches the streams before they are told to end
    {
        std::lock_guard<std::mutex> lock(handoffMu_);
        pumpQuit_ = true;
    }
    handoffCv_.notify_one();
    if (pumpThread_.joinable()) pumpThread_.join();
    {
        std::lock_guard<std::mutex> lock(mu_);
        closing_ = true;
    }
    newsCv_.notify_all();
    // a page that has just caught up has its stream still to open: it gets the
    // same time to open it and take the run's end, or it would show the run
    // as going on after acq is gone
    auto deadline = std::chrono::steady_clock::now() + FINAL_FLUSH;
    auto streamMayOpen = [this] {
        auto caughtUp = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(caughtUpAt_.load()));
        return std::chrono::steady_clock::now() - caughtUp < FINAL_FLUSH;
    };
    while ((streams_.load() > 0 || streamMayOpen()) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        fanOutQuit_ = true;
    }
    newsCv_.notify_all();
    if (fanOutThread_.joinable()) fanOutThread_.join();
    server_->stop();
    if (serverThread_.joinable()) serverThread_.join();
}

void LiveView::OnStart(const RunInfo& info) {
    auto store = std::make_unique<RowStore>(info.channels.size());
    std::lock_guard<std::mutex> lock(mu_);
    info_ = info;
    channelNames_.clear();
    for (const RunChannel& channel : info.channels) {
        // a sensor's column says its unit, as the log's CSV does; the library's names already say "(V)"
        const bool unitShown = channel.unit.empty() || channel.name.find("(" + channel.unit + ")") != std::string::npos;
        channelNames_.push_back(unitShown ? channel.name : channel.name + " (" + channel.unit + ")");
    }
    for (RunRow& row : handoff_) {
        row.values.reserve(info.channels.size());
        row.volts.reserve(info.channels.size());
    }
    store_ = std::move(store);
    started_ = true;
    startedAt_ = std::chrono::steady_clock::now();
    ++stateVersion_;
    newsCv_.notify_all();
}

void LiveView::OnRow(const RunRow& row) {
    long long failed = 0;
    for (const std::optional<double>& value : row.values) failed += value ? 0 : 1;
    taken_.fetch_add(1);
    missing_.fetch_add(failed);
    {
        std::lock_guard<std::mutex> lock(handoffMu_);
        if (waiting_ == handoff_.size()) {
            // the server's side is stuck: the log goes on, the view loses the row
            ++dropped_;
            return;
        }
        RunRow& slot = handoff_[(head_ + waiting_) % handoff_.size()];
        slot.index = row.index;
        slot.timeIso.assign(row.timeIso);
        slot.elapsed = row.elapsed;
        slot.values.assign(row.values.begin(), row.values.end());
        slot.volts.assign(row.volts.begin(), row.volts.end());
        ++waiting_;
    }
    handoffCv_.notify_one();
}

void LiveView::OnState(RunState state, const std::string& why) {
    std::lock_guard<std::mutex> lock(mu_);
    state_ = state;
    why_ = why;
    ++stateVersion_;
    newsCv_.notify_all();
}

long long LiveView::StoredRows() const {
    std::lock_guard<std::mutex> lock(mu_);
    return stored_;
}

RunSnapshot LiveView::Snapshot() const {
    RunSnapshot s;
    s.info = info_ ? &*info_ : nullptr;
    s.state = state_;
    s.started = started_;
    s.why = why_;
    s.rows = taken_.load();
    s.missing = missing_.load();
    {
        std::lock_guard<std::mutex> lock(handoffMu_);
        s.lost = dropped_ + lost_;
    }
    s.notes = &notes_;
    return s;
}

void LiveView::Pump() {
    RunRow row;
    std::string json;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(handoffMu_);
            handoffCv_.wait(lock, [this] { return waiting_ > 0 || pumpQuit_; });
            if (waiting_ == 0) return;
            // the row's buffers go back into the slot: nothing is allocated once they have grown
            std::swap(row, handoff_[head_]);
            head_ = (head_ + 1) % handoff_.size();
            --waiting_;
        }
        RowStore* store = nullptr;
        {
            std::lock_guard<std::mutex> lock(mu_);
            store = store_.get();
        }
        bool kept = store != nullptr && store->Put(row);
        json.clear();
        AppendRowJson(json, row);
        std::lock_guard<std::mutex> lock(mu_);
        std::size_t slot = static_cast<std::size_t>(row.index) % RECENT_ROWS;
        std::swap(recent_[slot], json);
        recentIndex_[slot] = row.index;
        if (!kept) {
            std::lock_guard<std::mutex> handoff(handoffMu_);
            ++lost_;
        }
        stored_ = std::max(stored_, row.index + 1);
        newsCv_.notify_all();
    }
}

bool LiveView::RowJson(long long index, std::string& out, RunRow& scratch) const {
    RowStore* store = nullptr;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (index < 0 || index >= stored_) return false;
        std::size_t slot = static_cast<std::size_t>(index) % RECENT_ROWS;
        if (recentIndex_[slot] == index) {
            out += recent_[slot];
            return true;
        }
        store = store_.get();
    }
    // an older row: from the file, without holding the view
    if (store == nullptr || !store->Get(index, scratch) || scratch.timeIso.empty()) return false;
    AppendRowJson(out, scratch);
    return true;
}

void LiveView::WaitForNews(const Stream& stream) {
    auto sinceWrite = std::chrono::steady_clock::now() - stream.lastWrite;
    if (sinceWrite < STREAM_BATCH) std::this_thread::sleep_for(STREAM_BATCH - sinceWrite);
    std::unique_lock<std::mutex> lock(mu_);
    newsCv_.wait_for(lock, STREAM_HEARTBEAT, [&] {
        return stream.next < stored_ || stream.stateSeen != stateVersion_ || stream.notesSeen != notes_.size() || closing_;
    });
}

bool LiveView::GatherEvents(Stream& stream) {
    stream.buffer.clear();
    long long until = 0;
    bool more = true;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (stream.stateSeen != stateVersion_) {
            stream.stateSeen = stateVersion_;
            stream.buffer += "event: state\ndata: ";
            stream.buffer += StateJson(started_ ? state_ : RunState::Running, why_);
            stream.buffer += "\n\n";
        }
        for (; stream.notesSeen < notes_.size(); ++stream.notesSeen) {
            stream.buffer += "event: note\ndata: " + NoteJson(notes_[stream.notesSeen]) + "\n\n";
        }
        until = std::min(stored_, stream.next + EVENTS_PER_WRITE);
        more = !(closing_ && until >= stored_);
    }
    for (; stream.next < until; ++stream.next) {
        std::size_t mark = stream.buffer.size();
        stream.buffer += "id: " + std::to_string(stream.next) + "\nevent: row\ndata: ";
        if (!RowJson(stream.next, stream.buffer, stream.scratch)) {
            stream.buffer.resize(mark);  // a row the view lost: skipped
            continue;
        }
        stream.buffer += "\n\n";
    }
    auto now = std::chrono::steady_clock::now();
    if (!stream.buffer.empty()) {
        stream.quietSince = now;
        stream.lastWrite = now;
    } else if (now - stream.quietSince >= STREAM_HEARTBEAT) {
        stream.buffer = ":\n\n";
        stream.quietSince = now;
    }
    return more;
}

void LiveView::Serve(Stream& stream, std::chrono::steady_clock::time_point now) {
    auto end = [&](Stream::End how) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            fanned_.erase(std::remove_if(fanned_.begin(), fanned_.end(), [&](const auto& s) { return s.get() == &stream; }),
                          fanned_.end());
        }
        std::lock_guard<std::mutex> lock(stream.endMu);
        stream.end = how;
        stream.endCv.notify_one();
    };
    if (stream.sent == stream.pending.size()) {
        if (stream.finishing) return end(Stream::End::Finished);
        stream.pending.clear();
        stream.sent = 0;
        stream.finishing = !GatherEvents(stream);
        if (!stream.buffer.empty()) {
            // one chunk of the response that the connection's own thread began
            char size[24];
            std::snprintf(size, sizeof size, "%zx\r\n", stream.buffer.size());
            stream.pending += size;
            stream.pending += stream.buffer;
            stream.pending += "\r\n";
        }
        if (stream.pending.empty()) {
            if (stream.finishing) end(Stream::End::Finished);
            return;
        }
    }
    long long n = os::SendNow(stream.fd, stream.pending.data() + stream.sent, stream.pending.size() - stream.sent);
    if (n < 0) return end(Stream::End::Dropped);
    stream.sent += static_cast<std::size_t>(n);
    if (stream.sent == stream.pending.size()) {
        stream.stuckSince = {};
    } else if (stream.stuckSince == std::chrono::steady_clock::time_point{}) {
        stream.stuckSince = now;
    } else if (now - stream.stuckSince >= std::chrono::seconds(STALLED_VIEWER_S)) {
        // its buffers are full and it takes nothing: dropped, the others go on
        end(Stream::End::Dropped);
    }
}

void LiveView::FanOut() {
    std::vector<std::shared_ptr<Stream>> round;
    auto lastRound = std::chrono::steady_clock::time_point{};
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mu_);
            bool stuck = false;
            for (const auto& s : fanned_) stuck = stuck || s->sent != s->pending.size();
            auto news = [&] {
                if (fanOutQuit_) return true;
                for (const auto& s : fanned_) {
                    if (s->next < stored_ || s->stateSeen != stateVersion_ || s->notesSeen != notes_.size() || closing_ ||
                        s->sent != s->pending.size()) {
                        return true;
                    }
                }
                return false;
            };
            newsCv_.wait_for(lock, stuck ? FAN_OUT_TICK : FAN_OUT_IDLE, news);
            if (fanOutQuit_) break;
            round = fanned_;
        }
        // rows that come close together go out together
        auto sinceRound = std::chrono::steady_clock::now() - lastRound;
        if (sinceRound < STREAM_BATCH) std::this_thread::sleep_for(STREAM_BATCH - sinceRound);
        auto now = std::chrono::steady_clock::now();
        lastRound = now;
        for (const auto& stream : round) Serve(*stream, now);
        round.clear();
    }
    // the view is ending: whoever is left is let go
    std::vector<std::shared_ptr<Stream>> left;
    {
        std::lock_guard<std::mutex> lock(mu_);
        left.swap(fanned_);
    }
    for (const auto& stream : left) {
        std::lock_guard<std::mutex> lock(stream->endMu);
        stream->end = Stream::End::Dropped;
        stream->endCv.notify_one();
    }
}

void LiveView::Routes() {
    httplib::Server& s = *server_;
    AnswerOnlyUnderLoopback(s, address_.host,
                            std::string("{\"error\":") + JsonString("this view answers only under a loopback address") + "}",
                            "application/json");

    s.Get("/api/run", [this](const httplib::Request&, httplib::Response& res) {
        NoteCatchUp();
        std::string body;
        {
            std::lock_guard<std::mutex> lock(mu_);
            body = RunJson(Snapshot());
        }
        res.set_header("Cache-Control", "no-store");
        res.set_content(body, "application/json");
    });

    s.Get("/api/rows", [this](const httplib::Request& req, httplib::Response& res) {
        NoteCatchUp();
        long long from = req.has_param("from") ? Index(req.get_param_value("from")) : 0;
        if (from < 0) return Refuse(res, 400, "from must be a row index: 0, 1, 2...");
        long long stored = StoredRows();
        long long until = std::min(stored, from + ROWS_PER_REPLY);
        std::string body = "{\"rows\":[";
        RunRow scratch;
        bool first = true;
        for (long long i = from; i < until; ++i) {
            std::size_t mark = body.size();
            if (!first) body += ',';
            if (RowJson(i, body, scratch)) {
                first = false;
            } else {
                body.resize(mark);
            }
        }
        body += "],\"next\":" + std::to_string(std::max(from, until)) + "}";
        res.set_header("Cache-Control", "no-store");
        res.set_content(body, "application/json");
    });

    s.Get("/api/stream", [this](const httplib::Request& req, httplib::Response& res) {
        if (streams_.fetch_add(1) >= MOST_STREAMS) {
            streams_.fetch_sub(1);
            res.set_header("Retry-After", "5");
            return Refuse(res, 503, "too many viewers");
        }
        auto stream = std::make_shared<Stream>();
        long long resume = Index(req.get_header_value("Last-Event-ID"));
        long long from = req.has_param("from") ? Index(req.get_param_value("from")) : -1;
        stream->next = resume >= 0 ? resume + 1 : from >= 0 ? from : StoredRows();
        res.set_header("Cache-Control", "no-store");
        const std::string peer = req.remote_addr;
        const int peerPort = req.remote_port;
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, stream, peer, peerPort, greeted = false](std::size_t, httplib::DataSink& sink) mutable {
                if (!greeted) {
                    greeted = true;
                    std::string hello = "retry: " + std::to_string(STREAM_RETRY_MS) + "\n\n";
                    if (!sink.write(hello.data(), hello.size())) return false;
                    // cpp-httplib hands a handler no socket; found, the stream is
                    // written from one thread for every viewer, which costs a
                    // tenth of a thread of its own woken for each row
                    stream->fd = os::FindConnection(peer, peerPort, port_);
                    if (stream->fd == os::NO_HANDLE) return true;  // this thread writes it, below
                    {
                        std::lock_guard<std::mutex> lock(mu_);
                        fanned_.push_back(stream);
                    }
                    newsCv_.notify_all();
                    // the fan-out writes this stream from now on; this thread only holds its connection
                    std::unique_lock<std::mutex> lock(stream->endMu);
                    stream->endCv.wait(lock, [&] { return stream->end != Stream::End::Open; });
                    if (stream->end == Stream::End::Dropped) return false;
                    sink.done();
                    return true;
                }
                WaitForNews(*stream);
                bool more = GatherEvents(*stream);
                // a viewer that does not take its events within the write time-out is dropped here
                if (!stream->buffer.empty() && !sink.write(stream->buffer.data(), stream->buffer.size())) return false;
                if (!more) sink.done();
                return true;
            },
            [this](bool) { streams_.fetch_sub(1); });
    });

    s.Get("/run.csv", [this](const httplib::Request&, httplib::Response& res) {
        std::string header;
        long long end = 0;
        RowStore* store = nullptr;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (!started_) return Refuse(res, 409, "the run has not started");
            header = CsvHeader(channelNames_, dialect_) + "\n";
            end = stored_;
            store = store_.get();
        }
        struct Place {
            long long next = 0;
            RunRow row;
            std::string text;
        };
        auto place = std::make_shared<Place>();
        res.set_header("Cache-Control", "no-store");
        res.set_chunked_content_provider(
            "text/csv; charset=utf-8",
            [this, store, end, header, place](std::size_t offset, httplib::DataSink& sink) {
                place->text = offset == 0 ? header : std::string();
                long long until = std::min(end, place->next + CSV_LINES_PER_WRITE);
                for (; place->next < until; ++place->next) {
                    if (!store->Get(place->next, place->row) || place->row.timeIso.empty()) continue;
                    place->text += CsvLine(place->row, dialect_);
                    place->text += '\n';
                }
                if (!place->text.empty() && !sink.write(place->text.data(), place->text.size())) return false;
                if (place->next >= end) sink.done();
                return true;
            });
    });

    auto authorised = [this](const httplib::Request& req, httplib::Response& res) {
        std::string given = req.get_header_value("X-Acq-Token");
        std::string bearer = req.get_header_value("Authorization");
        if (given.empty() && bearer.rfind("Bearer ", 0) == 0) given = bearer.substr(7);
        if (given.empty()) {
            res.set_header("WWW-Authenticate", "Bearer");
            Refuse(res, 401, "this control needs the token that acq printed");
            return false;
        }
        if (!SameToken(given, token_)) {
            Refuse(res, 403, "wrong token");
            return false;
        }
        return true;
    };

    s.Post("/api/stop", [this, authorised](const httplib::Request& req, httplib::Response& res) {
        if (!authorised(req, res)) return;
        stopAsked_.store(true);
        res.status = 202;
        res.set_content("{\"stopping\":true}", "application/json");
    });

    s.Post("/api/note", [this, authorised](const httplib::Request& req, httplib::Response& res) {
        if (!authorised(req, res)) return;
        std::string text = req.body;
        if (text.empty() || text.size() > MOST_NOTE_BYTES) return Refuse(res, 400, "a note is 1 to 500 bytes of text");
        if (!ValidUtf8(text)) return Refuse(res, 400, "a note is UTF-8 text");
        for (char& c : text) {
            if (static_cast<unsigned char>(c) < 0x20) c = ' ';  // one line
        }
        std::string body;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (notes_.size() >= MOST_NOTES) return Refuse(res, 429, "this run has all the notes it can take");
            RunNote note;
            note.row = taken_.load();
            note.elapsed = started_ ? std::chrono::duration<double>(std::chrono::steady_clock::now() - startedAt_).count() : 0;
            note.text = std::move(text);
            body = NoteJson(note);
            notes_.push_back(std::move(note));
        }
        newsCv_.notify_all();
        res.status = 201;
        res.set_content(body, "application/json");
    });

    // the page's own files, by exact name; no other path is anything
    ServePageFiles(s, PAGE_FILES, PAGE_FILE_COUNT);
}

}  // namespace acq
