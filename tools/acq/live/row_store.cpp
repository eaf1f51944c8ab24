// The run's rows on disk: a record is the elapsed seconds, the ISO time in a
// fixed field and one double per channel, NaN for a failed reading (a
// reading is never NaN).
#include "row_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "errors.h"

namespace acq {

namespace {

// "2026-12-26T10:00:00.000+01:00" is 29 characters; room for a longer offset.
constexpr std::size_t TIME_FIELD = 40;

// The whole of size bytes at offset at through pread or pwrite, which may move
// fewer bytes than asked or be interrupted; false when the file ends or fails.
template <typename Byte, typename Transfer>
bool WholeRecord(Transfer transfer, int fd, Byte* data, std::size_t size, off_t at) {
    while (size > 0) {
        ssize_t n = transfer(fd, data, size, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
        at += n;
    }
    return true;
}

}  // namespace

RowStore::RowStore(std::size_t channels)
    : channels_(channels), recordSize_(sizeof(double) + TIME_FIELD + 2 * channels * sizeof(double)), scratch_(recordSize_) {
    if (channels > MOST_STORED_CHANNELS) throw Failure("the live view shows at most 14 channels");
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    std::string name = folder + "/acq-live-XXXXXX";
    fd_ = mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0) throw Failure("the live view cannot make its file of rows in " + folder + ": " + std::strerror(errno));
    // nobody else needs its name; it goes with the last descriptor
    unlink(name.c_str());
}

RowStore::~RowStore() {
    if (fd_ >= 0) close(fd_);
}

bool RowStore::Put(const RunRow& row) {
    unsigned char* at = scratch_.data();
    std::memcpy(at, &row.elapsed, sizeof(double));
    at += sizeof(double);
    std::memset(at, 0, TIME_FIELD);
    std::memcpy(at, row.timeIso.data(), std::min(row.timeIso.size(), TIME_FIELD - 1));
    at += TIME_FIELD;
    for (std::size_t i = 0; i < channels_; ++i) {
        double value = i < row.values.size() && row.values[i] ? *row.values[i] : std::numeric_limits<double>::quiet_NaN();
        std::memcpy(at, &value, sizeof(double));
        at += sizeof(double);
        // the volts before a sensor's conversion; a row without them has the values' own
        const auto& volts = i < row.volts.size() ? row.volts[i] : (i < row.values.size() ? row.values[i] : std::nullopt);
        double raw = volts ? *volts : std::numeric_limits<double>::quiet_NaN();
        std::memcpy(at, &raw, sizeof(double));
        at += sizeof(double);
    }
    return WholeRecord(pwrite, fd_, scratch_.data(), recordSize_, static_cast<off_t>(row.index) * static_cast<off_t>(recordSize_));
}

bool RowStore::Get(long long index, RunRow& row) const {
    unsigned char buffer[sizeof(double) + TIME_FIELD + 2 * MOST_STORED_CHANNELS * sizeof(double)];
    if (index < 0) return false;
    if (!WholeRecord(pread, fd_, buffer, recordSize_, static_cast<off_t>(index) * static_cast<off_t>(recordSize_))) return false;
    const unsigned char* at = buffer;
    row.index = index;
    std::memcpy(&row.elapsed, at, sizeof(double));
    at += sizeof(double);
    row.timeIso.assign(reinterpret_cast<const char*>(at), strnlen(reinterpret_cast<const char*>(at), TIME_FIELD));
    at += TIME_FIELD;
    row.values.resize(channels_);
    row.volts.resize(channels_);
    for (std::size_t i = 0; i < channels_; ++i) {
        double value, raw;
        std::memcpy(&value, at, sizeof(double));
        at += sizeof(double);
        std::memcpy(&raw, at, sizeof(double));
        at += sizeof(double);
        row.values[i] = std::isnan(value) ? std::nullopt : std::optional<double>(value);
        row.volts[i] = std::isnan(raw) ? std::nullopt : std::optional<double>(raw);
    }
    return true;
}

}  // namespace acq
