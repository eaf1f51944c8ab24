// The board's messages checked one by one, and its JSON for the page.
#include "bench_board.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "format.h"
#include "json_check.h"
#include "mqtt_url.h"

namespace acq {

namespace {

using Members = std::vector<std::pair<std::string_view, std::string_view>>;

// Digits alone, so a sign, a fraction or an exponent is refused. Eighteen of them at most keep the
// value below 10^18, which a long long holds with room for the + 1 that Take adds.
bool IsInteger(std::string_view raw) {
    if (raw.empty() || raw.size() > 18) return false;
    return std::all_of(raw.begin(), raw.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The states a bench's acq publishes, and "gone" from its last will.
bool KnownState(std::string_view word) {
    for (const char* known : {"running", "not answering", "done", "failed", "stopped", "gone"}) {
        if (word == known) return true;
    }
    return false;
}

}  // namespace

// The row slots are all made here and then reused, each with seq -1 until its first row. The
// reserve matches the limit in Find, so adding a bench never moves the others.
BenchBoard::BenchBoard(std::string prefix) : prefix_(std::move(prefix)), slots_(BOARD_ROWS) {
    benches_.reserve(MOST_BENCHES);
}

// Returns nullptr for an unknown name when create is false or the board is full. The pointer holds
// until a bench is erased, so use it under the same lock.
BenchBoard::Bench* BenchBoard::Find(std::string_view name, bool create) {
    for (Bench& bench : benches_) {
        if (bench.name == name) return &bench;
    }
    if (!create || benches_.size() >= MOST_BENCHES) return nullptr;
    benches_.push_back(Bench{});
    benches_.back().name = std::string(name);
    benches_.back().nameJson = JsonString(name);
    return &benches_.back();
}

// Holds the lock from start to end, as the board and the scratch members_ are shared. Each kind of
// message is checked in full before Find may create its bench, so a malformed one leaves nothing
// behind but the count.
bool BenchBoard::Take(std::string_view topic, std::string_view payload, BoardClock::time_point now) {
    std::unique_lock<std::mutex> lock(mu_);
    // Every refusal goes through here, also that of a well-formed message from a new bench when
    // the board is full.
    auto bad = [this] {
        ++malformed_;
        return false;
    };
    // The length test comes first, so that the character after the prefix exists. With prefix
    // "lab", "lab/b1/rows" leaves "b1/rows", while "lab2/b1/rows" fails on the '2' where the slash
    // must be.
    if (topic.size() <= prefix_.size() + 1 || topic.substr(0, prefix_.size()) != prefix_ || topic[prefix_.size()] != '/') {
        return bad();
    }
    std::string_view rest = topic.substr(prefix_.size() + 1);
    std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return bad();
    std::string_view name = rest.substr(0, slash);
    // Takes everything after the first slash, so "b1/x/rows" gives the leaf "x/rows" and is
    // refused.
    std::string_view leaf = rest.substr(slash + 1);
    if (!IsTopicLevel(name) || (leaf != "run" && leaf != "rows" && leaf != "state")) return bad();
    if (payload.empty() && leaf != "rows") {
        // a retained message cleared: the bench is gone for good
        benches_.erase(std::remove_if(benches_.begin(), benches_.end(), [&](const Bench& b) { return b.name == name; }),
                       benches_.end());
        return true;
    }
    if (payload.size() > MOST_MESSAGE_BYTES) return bad();
    Members& members = members_;
    if (!JsonObjectMembers(payload, members)) return bad();

    if (leaf == "state") {
        std::string_view state = JsonMember(members, "state");
        std::string_view why = JsonMember(members, "why");
        // The member is raw JSON with its quotes: "gone" is six characters long and substr(1, 4)
        // gives the bare word. Json writes that word out unescaped, so nothing outside the known
        // list may be stored.
        if (state.size() < 2 || state.front() != '"' || !KnownState(state.substr(1, state.size() - 2))) return bad();
        if (!why.empty() && why.front() != '"') return bad();
        Bench* bench = Find(name, true);
        if (bench == nullptr) return bad();
        bench->state.assign(state.substr(1, state.size() - 2));
        bench->why.assign(why.empty() ? std::string_view("\"\"") : why);
        bench->lastNews = now;
        return true;
    }
    if (leaf == "run") {
        std::string_view channels = JsonMember(members, "channels");
        std::string_view interval = JsonMember(members, "interval");
        if (channels.empty() || channels.front() != '[' || interval.empty()) return bad();
        double seconds = 0;
        auto [end, error] = std::from_chars(interval.data(), interval.data() + interval.size(), seconds);
        // The number must fill the whole member, and the negated comparison also refuses NaN. Zero
        // passes; the silence limit in Json then rests on SILENT_LEAST_S alone.
        if (error != std::errc() || end != interval.data() + interval.size() || !(seconds >= 0)) return bad();
        Bench* bench = Find(name, true);
        if (bench == nullptr) return bad();
        bench->run.assign(payload);
        // Counts messages, not changes: the same run published again also gets a new version.
        ++bench->runVersion;
        bench->interval = seconds;
        bench->lastNews = now;
        return true;
    }
    std::string_view index = JsonMember(members, "i");
    std::string_view values = JsonMember(members, "values");
    if (!IsInteger(index) || values.empty() || values.front() != '[') return bad();
    Bench* bench = Find(name, true);
    if (bench == nullptr) return bad();
    bench->last.assign(payload);
    long long i = 0;
    std::from_chars(index.data(), index.data() + index.size(), i);
    // The highest index seen plus one, not the number of messages: index 41 makes it 42, and a
    // late or repeated row 7 leaves it there.
    bench->rows = std::max(bench->rows, i + 1);
    bench->hadRow = true;
    bench->lastRow = now;
    bench->lastNews = now;
    // a row after "not answering" or "gone" means the bench is back
    if (bench->state.empty() || bench->state == "not answering" || bench->state == "gone") bench->state = "running";
    // A ring: row 18005 lands in slot 5 and overwrites row 5. The slot has its own copy of the
    // bench's name, so its rows can still be sent after the bench is forgotten.
    Slot& slot = slots_[static_cast<std::size_t>(next_ % static_cast<long long>(BOARD_ROWS))];
    slot.seq = next_++;
    slot.bench.assign(bench->nameJson);
    slot.json.assign(payload.data(), payload.size());
    return true;
}

std::string BenchBoard::Json(long long from, BoardClock::time_point now, bool runs) const {
    std::lock_guard<std::mutex> lock(mu_);
    long long oldest = std::max<long long>(0, next_ - static_cast<long long>(BOARD_ROWS));
    // With next_ at 20000 the oldest row kept is 2000, so a caller asking from 0 gets 2000 to
    // 7999. A number beyond next_ is pulled back to it and gets no rows.
    long long start = std::clamp(from, oldest, next_);
    long long end = std::min(next_, start + static_cast<long long>(ROWS_PER_REPLY));
    // one string of the reply's size, written in place: a page asks many times a second
    std::size_t size = 64;
    for (const Bench& bench : benches_) size += 160 + bench.nameJson.size() + bench.last.size() + (runs ? bench.run.size() : 0);
    for (long long seq = start; seq < end; ++seq) {
        const Slot& slot = slots_[static_cast<std::size_t>(seq % static_cast<long long>(BOARD_ROWS))];
        size += 20 + slot.bench.size() + slot.json.size();
    }
    std::string out;
    out.reserve(size);
    out += "{\"benches\":[";
    char number[32];
    for (std::size_t b = 0; b < benches_.size(); ++b) {
        const Bench& bench = benches_[b];
        if (b > 0) out += ',';
        // Once a bench has sent a row, only rows end its silence; a run or state message does not.
        // Before that, its latest message counts.
        double silent = std::chrono::duration<double>(now - (bench.hadRow ? bench.lastRow : bench.lastNews)).count();
        std::string_view state = bench.state.empty() ? std::string_view("running") : std::string_view(bench.state);
        // At an interval of 0.1 s the limit is 5 s, at 2 s it is 10 s. The changed word goes into
        // this reply alone; the stored state stays, so the next row shows the bench as running
        // again.
        if (state == "running" && bench.hadRow && silent > std::max(SILENT_LEAST_S, SILENT_INTERVALS * bench.interval)) {
            state = "not answering";
        }
        out += "{\"name\":";
        out += bench.nameJson;
        out += ",\"state\":\"";
        out += state;  // one of the known words: nothing to escape
        out += "\",\"why\":";
        out += bench.why.empty() ? std::string_view("\"\"") : std::string_view(bench.why);
        std::snprintf(number, sizeof number, "%.1f", silent);
        out += ",\"silent_s\":";
        out += number;
        out += ",\"rows\":";
        out += std::to_string(bench.rows);
        out += ",\"run_version\":";
        out += std::to_string(bench.runVersion);
        // The run, like why and last, goes in as the JSON text it arrived as; Take stored it only
        // after its message had parsed as an object.
        if (runs) {
            out += ",\"run\":";
            out += bench.run.empty() ? std::string_view("null") : std::string_view(bench.run);
        }
        out += ",\"last\":";
        out += bench.last.empty() ? std::string_view("null") : std::string_view(bench.last);
        out += '}';
    }
    out += "],\"malformed\":";
    out += std::to_string(malformed_);
    out += ",\"next\":";
    // The end of this reply, not next_: a caller that is behind asks again from here and gets the
    // rows that the reply's limit cut off.
    out += std::to_string(end);
    out += ",\"rows\":[";
    bool first = true;
    for (long long seq = start; seq < end; ++seq) {
        const Slot& slot = slots_[static_cast<std::size_t>(seq % static_cast<long long>(BOARD_ROWS))];
        // Row numbers 18000 apart share a slot, so the slot's own number tells whose row it holds.
        if (slot.seq != seq) continue;
        if (!first) out += ',';
        first = false;
        out += "{\"bench\":";
        out += slot.bench;
        out += ",\"row\":";
        out += slot.json;
        out += '}';
    }
    out += "]}";
    return out;
}

// Tests released_, not next_, so rows of an open batch do not end the wait. With released_ at 100,
// from 99 returns at once and from 100 waits. The lock is given up while waiting, so Take can go
// on.
bool BenchBoard::WaitForRow(long long from, std::chrono::milliseconds wait) const {
    std::unique_lock<std::mutex> lock(mu_);
    return rowCv_.wait_for(lock, wait, [&] { return released_ > from; });
}

void BenchBoard::EndBatch() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        // A batch without rows, such as one of state messages alone, wakes nobody.
        if (released_ == next_) return;
        released_ = next_;
    }
    // Notified after the lock is gone, so that the woken threads need not wait for it here.
    rowCv_.notify_all();
}

long long BenchBoard::Malformed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return malformed_;
}

std::size_t BenchBoard::Benches() const {
    std::lock_guard<std::mutex> lock(mu_);
    return benches_.size();
}

}  // namespace acq
