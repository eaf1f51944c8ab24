// When a log takes its device as gone, and when as back: a rule on the rows'
// readings and their times alone, so that any clock can drive it.
#pragma once

#include "channels.h"

namespace acq {

// A device is gone when this many whole rows in a row brought not one
// character, over at least this many seconds: a single row can fall into a
// plug's wobble, and at a fast interval a few rows are a fraction of a second.
constexpr long SILENT_ROWS_FOR_LOSS = 2;
constexpr double SILENT_SECONDS_FOR_LOSS = 5.0;

// A reading to which the device sent nothing at all within its second.
// A bad reply, or a partial one, comes from a device that is there.
inline bool Silent(const Reading& reading) { return reading.status == ReadingStatus::NoReply && reading.received == 0; }

enum class DeviceChange { None, Lost, Back };

// Fed each whole row, in order: the time its first reading started and the
// time its last one ended (seconds, on one steady clock), and whether any of
// its readings brought a character.
//   rows (0, 1.1, silent) (1.1, 2.2, silent) (2.2, 3.3, silent) (3.3, 4.4, silent) (4.4, 5.5, silent)
//     -> None None None None Lost   (the fifth row ends 5.5 s after the first began)
//   rows (0, 60, silent) (60, 120, silent) -> None Lost
//   rows (0, 8.8, silent) -> None   (eight readings' seconds, but one row)
//   rows (0, 1, silent) (1, 2, answered) -> None None   (the stretch starts again)
//   after Lost, a row that answered -> Back
class DeviceSilence {
public:
    DeviceChange Row(double started, double ended, bool answered);

    bool Lost() const { return lost_; }
    // Whole rows in the present silent stretch, 0 when the last row answered.
    long SilentRows() const { return silentRows_; }
    // When the present silent stretch began: the start of its first row.
    double SilentSince() const { return silentSince_; }

private:
    long silentRows_ = 0;
    double silentSince_ = 0;
    bool lost_ = false;
};

}  // namespace acq
