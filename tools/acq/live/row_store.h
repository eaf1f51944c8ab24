// Every row of a run, kept in fixed-size records in a temporary file that
// only acq sees (unlinked at once, or deleted on close), so that the live
// view can serve the whole run (its CSV, any range of rows) while its own
// memory stays flat however long the run.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "os_serve.h"
#include "run_record.h"

namespace acq {

// The most channels a run has: the eight analog and six binary inputs.
constexpr std::size_t MOST_STORED_CHANNELS = 14;

class RowStore {
public:
    // Throws Failure when no temporary file can be made.
    explicit RowStore(std::size_t channels);
    ~RowStore();
    RowStore(const RowStore&) = delete;
    RowStore& operator=(const RowStore&) = delete;

    // Keeps row at position row.index; false when the file cannot take it.
    // Called from one thread only.
    bool Put(const RunRow& row);
    // Reads the row at index into row (reusing its buffers); false when the
    // file does not hold it. Safe from any thread.
    bool Get(long long index, RunRow& row) const;

private:
    os::Handle file_ = os::NO_HANDLE;
    std::size_t channels_;
    std::size_t recordSize_;
    std::vector<unsigned char> scratch_;  // for Put; Get reads into a buffer of its own
};

}  // namespace acq
