// The rule that takes a log's device as gone or back.
#include "device_silence.h"

namespace acq {

DeviceChange DeviceSilence::Row(double started, double ended, bool answered) {
    if (answered) {
        silentRows_ = 0;
        if (!lost_) return DeviceChange::None;
        lost_ = false;
        return DeviceChange::Back;
    }
    // the stretch begins with the first row that brought nothing
    if (silentRows_ == 0) silentSince_ = started;
    ++silentRows_;
    if (lost_ || silentRows_ < SILENT_ROWS_FOR_LOSS || ended - silentSince_ < SILENT_SECONDS_FOR_LOSS) {
        return DeviceChange::None;
    }
    lost_ = true;
    return DeviceChange::Lost;
}

}  // namespace acq
