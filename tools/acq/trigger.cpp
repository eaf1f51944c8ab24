// Start and stop conditions: their text and the watch that decides the row.
#include "trigger.h"

#include "option_text.h"

namespace acq {

namespace {

// "0" and "a0" -> "a0"; "b2" -> "b2"; "" for anything else.
std::string ChannelWord(const std::string& word, bool binary) {
    if (!binary && word.size() == 1 && word[0] >= '0' && word[0] <= '7') return "a" + word;
    if (word.size() == 2 && word[0] == (binary ? 'b' : 'a') && word[1] >= '0' && word[1] <= (binary ? '5' : '7')) return word;
    return "";
}

}  // namespace

// Each branch tests the field count along with the word, so "now:1" or "rise:a0" falls through to
// the general message at the end. The column stays 0 here; it has to be set to the channel's place
// in the row before a ConditionWatch can look at the right value.
std::optional<Condition> ParseCondition(const std::string& text, std::string& error) {
    auto f = OptionFields(text, ':');
    Condition c;
    const std::string& kind = f[0];
    if (kind == "now" && f.size() == 1) return c;
    if (kind == "after" && f.size() == 2) {
        auto seconds = OptionNumber(f[1]);
        if (!seconds || *seconds < 0) {
            error = "after: '" + f[1] + "' is not a number of seconds, 0 or more";
            return std::nullopt;
        }
        c.kind = ConditionKind::Delay;
        c.seconds = *seconds;
        return c;
    }
    if ((kind == "up" || kind == "down") && f.size() == 2) {
        // A binary input needs its letter: "up:2" is refused, while "rise:2:1.5" is taken and its
        // channel becomes "a2".
        c.channel = ChannelWord(f[1], true);
        if (c.channel.empty()) {
            error = kind + ": '" + f[1] + "' is not a binary input, b0..b5";
            return std::nullopt;
        }
        c.kind = kind == "up" ? ConditionKind::EdgeUp : ConditionKind::EdgeDown;
        return c;
    }
    if ((kind == "rise" || kind == "fall") && (f.size() == 3 || f.size() == 4)) {
        c.channel = ChannelWord(f[1], false);
        if (c.channel.empty()) {
            error = kind + ": '" + f[1] + "' is not an analog input, 0..7 or a0..a7";
            return std::nullopt;
        }
        auto level = OptionNumber(f[2]);
        if (!level) {
            error = kind + ": '" + f[2] + "' is not a level";
            return std::nullopt;
        }
        c.level = *level;
        if (f.size() == 4) {
            auto hysteresis = OptionNumber(f[3]);
            // A negative hysteresis would put the arming point beyond the level: with level 2 and
            // -1, a steady 2.5 would arm and then hold without any crossing.
            if (!hysteresis || *hysteresis < 0) {
                error = kind + ": '" + f[3] + "' is not a hysteresis, 0 or more";
                return std::nullopt;
            }
            c.hysteresis = *hysteresis;
        }
        c.kind = kind == "rise" ? ConditionKind::Rising : ConditionKind::Falling;
        return c;
    }
    error = "'" + text + "' is no condition: now, rise:CH:LEVEL[:HYST], fall:CH:LEVEL[:HYST], up:bN, down:bN or after:SECONDS";
    return std::nullopt;
}

// The watch carries one bit between rows, armed_. Nothing here clears it, so once armed, each
// later row beyond the level returns true again; a new crossing needs a new watch.
bool ConditionWatch::Holds(double seconds, const std::vector<std::optional<double>>& values) {
    const Condition& c = condition_;
    if (c.kind == ConditionKind::Now) return true;
    if (c.kind == ConditionKind::Delay) return seconds >= c.seconds;
    // A failed reading leaves armed_ as it was, so a gap between arming and crossing loses
    // nothing.
    if (c.column >= values.size() || !values[c.column]) return false;
    const double v = *values[c.column];
    switch (c.kind) {
        case ConditionKind::Rising:
            // With level 2 and hysteresis 0.5, the rows 2.3, 1.8, 1.4, 2.0, 2.1 give: not armed,
            // not armed, armed, not above the level, holds. A run that begins above the level must
            // first come down to 1.5.
            if (armed_ && v > c.level) return true;
            if (v <= c.level - c.hysteresis) armed_ = true;
            return false;
        case ConditionKind::Falling:
            if (armed_ && v < c.level) return true;
            if (v >= c.level + c.hysteresis) armed_ = true;
            return false;
        case ConditionKind::EdgeUp:
            // An input that is already on when the watch begins has to be seen at 0 first.
            if (armed_ && v != 0) return true;
            if (v == 0) armed_ = true;
            return false;
        case ConditionKind::EdgeDown:
            if (armed_ && v == 0) return true;
            if (v != 0) armed_ = true;
            return false;
        default:
            return false;
    }
}

}  // namespace acq
