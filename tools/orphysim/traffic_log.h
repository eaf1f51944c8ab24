// The simulator's log: every byte on the line with its time and direction,
// and notes on what the device ignored or did wrong on purpose.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "input_signal.h"

namespace orphysim {

class TrafficLog {
  public:
    explicit TrafficLog(Clock::time_point origin) : origin_(origin) {}
    ~TrafficLog();
    TrafficLog(const TrafficLog&) = delete;
    TrafficLog& operator=(const TrafficLog&) = delete;

    // "-" logs to stderr. Returns false with a reason in error.
    bool Open(const std::string& path, std::string& error);

    // "   1.234567 RX 58 45 41 20 33 0D |XEA 3.|"; nothing without a log.
    void Bytes(std::string_view direction, std::string_view bytes);
    // Notes reach stderr even without a log: an ignored command should not pass unseen.
    void Note(std::string_view text);
    // Events (control commands, plugging) go to the log only.
    void Event(std::string_view text);

  private:
    void Stamp();

    Clock::time_point origin_;
    std::FILE* file_ = nullptr;
    bool owned_ = false;  // file_ was opened here and is closed here
};

}  // namespace orphysim
