// The run's rows on disk: a record is the elapsed seconds, the ISO time in a
// fixed field and one double per channel, NaN for a failed reading (a
// reading is never NaN).
#include "row_store.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "errors.h"
#include "os_serve.h"

namespace acq {

namespace {

// "2026-12-26T10:00:00.000+01:00" is 29 characters; room for a longer offset.
constexpr std::size_t TIME_FIELD = 40;

}  // namespace

RowStore::RowStore(std::size_t channels)
    : channels_(channels), recordSize_(sizeof(double) + TIME_FIELD + 2 * channels * sizeof(double)), scratch_(recordSize_) {
    if (channels > MOST_STORED_CHANNELS) throw Failure("the live view shows at most 14 channels");
    std::string folder, why;
    file_ = os::OpenScratchFile("acq-live", folder, why);
    if (file_ == os::NO_HANDLE) throw Failure("the live view cannot make its file of rows in " + folder + ": " + why);
}

RowStore::~RowStore() { os::CloseScratchFile(file_); }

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
    return os::WriteAt(file_, scratch_.data(), recordSize_, row.index * static_cast<long long>(recordSize_));
}

bool RowStore::Get(long long index, RunRow& row) const {
    unsigned char buffer[sizeof(double) + TIME_FIELD + 2 * MOST_STORED_CHANNELS * sizeof(double)];
    if (index < 0) return false;
    if (!os::ReadAt(file_, buffer, recordSize_, index * static_cast<long long>(recordSize_))) return false;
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
