// The event record of a run.
#include "events.h"

#include <sys/stat.h>

#include "errors.h"
#include "format.h"
#include "os.h"

namespace acq {

// The switch has no default, so a compiler that warns of unhandled enumerators can point here when
// RunEvent gains one.
const char* RunEventWord(RunEvent event) {
    switch (event) {
        case RunEvent::Start: return "start";
        case RunEvent::Stop: return "stop";
        case RunEvent::Trigger: return "trigger";
        case RunEvent::DeviceLost: return "device lost";
        case RunEvent::DeviceBack: return "device back";
        case RunEvent::Resume: return "resume";
    }
    return "event";
}

std::string EventsPath(const std::string& csvPath) {
    constexpr std::string_view CSV = ".csv";
    // The size test comes first because compare() starts at size minus 4, which would wrap round
    // for a shorter name. A name without the ending is kept whole: "run.txt" gives
    // "run.txt.events.csv".
    std::string base = csvPath;
    // "night/.csv" is a file of that name, not a run named "" (BaseName splits as the system does)
    if (base.size() > CSV.size() && base.compare(base.size() - CSV.size(), CSV.size(), CSV) == 0 &&
        os::BaseName(base) != CSV) {
        base.resize(base.size() - CSV.size());
    }
    return base + ".events.csv";
}

std::string EventsHeader(const CsvDialect& dialect) {
    std::string line;
    for (const char* name : {"timestamp", "elapsed_s", "monotonic_s", "event", "detail"}) {
        if (!line.empty()) line += dialect.separator;
        line += name;
    }
    return line;
}

// Only detail is free text, so it alone goes through CsvText. The event words hold neither a comma
// nor a semicolon.
std::string EventLine(const std::string& timeIso, double elapsed, double monotonic, RunEvent event,
                      const std::string& detail, const CsvDialect& dialect) {
    std::string line = timeIso;
    line += dialect.separator;
    line += CsvFixed(elapsed, 3, dialect);
    line += dialect.separator;
    line += CsvFixed(monotonic, 6, dialect);
    line += dialect.separator;
    line += RunEventWord(event);
    line += dialect.separator;
    line += CsvText(detail, dialect);
    return line;
}

// An early return leaves file_ null. Active() is then false, while Write and Close report success,
// so a caller need not treat a run without a record apart.
EventRecord::EventRecord(const std::string& csvPath, Existing existing, const CsvDialect& dialect) : dialect_(dialect) {
    if (csvPath == "-" || csvPath == "/dev/stdout") return;
    // A path that stat cannot find goes on: the CSV may not exist yet.
    struct stat data{};
    // a device or a FIFO keeps no record beside it
    if (stat(csvPath.c_str(), &data) == 0 && !S_ISREG(data.st_mode)) return;
    file_ = std::make_unique<OutputFile>(EventsPath(csvPath), existing, "the event record", true);
    headed_ = file_->HeldData();
    std::uint64_t size = 0;
    std::string tail;
    if (headed_ && file_->Size(size)) {
        // events are short: the last whole one ends within this much of the end
        constexpr std::uint64_t LOOK_BACK = 4096;
        const std::uint64_t from = size > LOOK_BACK ? size - LOOK_BACK : 0;
        if (file_->ReadAt(from, static_cast<std::size_t>(size - from), tail) && !tail.empty() && tail.back() != '\n') {
            // A torn end is only noted here, and Write does the cutting, so a run that never
            // begins leaves the held record as it was. With 10000 bytes held, from is 5904; a last
            // line end at 4000 in the tail gives cutTo_ = 9905, the byte after it.
            const auto end = tail.rfind('\n');
            if (end != std::string::npos) {
                cutTo_ = from + end + 1;
            } else if (from == 0 && EventsHeader(dialect).rfind(tail, 0) == 0) {
                // the header itself was torn: written again
                cutTo_ = 0;
                headed_ = false;
            }
        }
    }
}

// A record that is new, or whose header was torn, has headed_ false and passes, since Write will
// give it this dialect's header.
void EventRecord::CheckHeld() const {
    if (!file_ || !headed_ || file_->FirstLine() == EventsHeader(dialect_)) return;
    throw Failure("the event record " + file_->Name() + " holds other columns (its first line is \"" +
                  file_->FirstLine() + "\"): acq adds only to a record of the same --csv-dialect");
}

bool EventRecord::Write(RunEvent event, std::chrono::system_clock::time_point wall, double elapsed,
                        std::chrono::steady_clock::time_point monotonic, const std::string& detail) {
    if (!file_) return true;
    // The cut precedes the first new line, which would otherwise run on from the torn one. cutTo_
    // is cleared only on success, so a failed cut is tried again at the next event.
    if (cutTo_) {
        if (!file_->CutTo(*cutTo_)) {
            error_ = file_->Error();
            return false;
        }
        cutTo_.reset();
    }
    std::string lines;
    if (!headed_) lines = EventsHeader(dialect_) + "\n";
    lines += EventLine(IsoTimestamp(wall), elapsed, MonotonicSeconds(monotonic), event, detail, dialect_) + "\n";
    if (!file_->WriteRecord(lines) || !file_->Sync()) {
        error_ = file_->Error();
        return false;
    }
    headed_ = true;
    return true;
}

const std::string& EventRecord::Error() const { return error_; }

bool EventRecord::Close() {
    if (!file_) return true;
    if (!file_->Close()) {
        // An error kept from an earlier Write is not overwritten, as it came first.
        if (error_.empty()) error_ = file_->Error();
        return false;
    }
    return true;
}

void EventRecord::RemoveIfCreated() {
    if (file_) file_->RemoveIfCreated();
}

}  // namespace acq
