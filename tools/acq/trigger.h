// When a run starts and when it stops: at once, on a channel crossing a
// level (rising or falling, with a hysteresis), on a binary input's edge, or
// after a delay. A condition is fed each row as it is read and says on which
// row it holds.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace acq {

enum class ConditionKind { Now, Rising, Falling, EdgeUp, EdgeDown, Delay };

struct Condition {
    ConditionKind kind = ConditionKind::Now;
    std::string channel;    // "a0", "b2": a channel of the run
    std::size_t column = 0; // its place among the run's channels, once known
    double level = 0;       // Rising, Falling: in the channel's unit
    double hysteresis = 0;  // how far back across the level a value must go first
    double seconds = 0;     // Delay
};

// The text of a condition:
//   now | rise:CH:LEVEL[:HYST] | fall:CH:LEVEL[:HYST] | up:bN | down:bN | after:SECONDS
// On a fault, none and error says why.
std::optional<Condition> ParseCondition(const std::string& text, std::string& error);

// Feeds a condition row by row. A rising crossing arms once a value is at or
// below LEVEL - HYST and holds on the first value above LEVEL after that; a
// falling one mirrors it. An edge arms on the other state. A delay holds on
// the first row at SECONDS or later after the watch began. A failed reading
// (no value) neither arms nor holds.
class ConditionWatch {
public:
    explicit ConditionWatch(const Condition& condition) : condition_(condition) {}
    // seconds: since the watch began; values: the row, in the run's order.
    bool Holds(double seconds, const std::vector<std::optional<double>>& values);

private:
    Condition condition_;
    bool armed_ = false;
};

}  // namespace acq
