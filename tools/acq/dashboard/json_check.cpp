// A recursive descent over the JSON grammar that builds nothing.
#include "json_check.h"

#include <cctype>

namespace acq {

namespace {

// Bounds the mutual recursion of Value and Object, so that a long run of opening brackets is
// refused instead of using up the stack. The outermost object counts as 1.
constexpr int MOST_DEPTH = 32;

// One forward pass with one character of lookahead. Each method starts at the current position and
// moves past what it accepts; after a false the position may stand inside a token, so callers give
// up the whole text and never try another reading.
struct Scanner {
    std::string_view text;
    std::size_t at = 0;

    void Space() {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
    }
    // Near the end substr gives a shorter view, so "tru" simply compares unequal. Nothing checks
    // what follows the word: in "truex" the position stops at x, which the caller refuses because
    // it wants a comma or a closing bracket.
    bool Literal(std::string_view word) {
        if (text.substr(at, word.size()) != word) return false;
        at += word.size();
        return true;
    }
    bool String() {
        if (at >= text.size() || text[at] != '"') return false;
        ++at;
        while (at < text.size()) {
            // Unsigned, because with a signed char the bytes of UTF-8 text would be negative and
            // fail the control character test below.
            unsigned char c = static_cast<unsigned char>(text[at]);
            if (c == '"') {
                ++at;
                return true;
            }
            if (c < 0x20) return false;
            if (c == '\\') {
                ++at;
                if (at >= text.size()) return false;
                char e = text[at];
                if (e == 'u') {
                    for (int k = 1; k <= 4; ++k) {
                        if (at + k >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[at + k]))) return false;
                    }
                    // Moves to the last hex digit only; the shared step at the end of the loop
                    // goes past it, as it does for a one-letter escape.
                    at += 4;
                } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
                    return false;
                }
            }
            ++at;
        }
        return false;
    }
    bool Digits() {
        std::size_t from = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
        return at > from;
    }
    bool Number() {
        if (at < text.size() && text[at] == '-') ++at;
        // A leading zero stands alone: "01" stops after the 0, and the caller then refuses the 1.
        if (at < text.size() && text[at] == '0') {
            ++at;
        } else if (!Digits()) {
            return false;
        }
        if (at < text.size() && text[at] == '.') {
            ++at;
            if (!Digits()) return false;
        }
        if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
            ++at;
            if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
            if (!Digits()) return false;
        }
        return true;
    }
    bool Value(int depth) {
        if (depth > MOST_DEPTH || at >= text.size()) return false;
        char c = text[at];
        // A nested object is checked but not collected, so the member list holds top-level names
        // only.
        if (c == '{') return Object(depth + 1, nullptr);
        if (c == '[') {
            ++at;
            Space();
            if (at < text.size() && text[at] == ']') {
                ++at;
                return true;
            }
            while (true) {
                Space();
                // A comma must be followed by a value: in "[1,]" this call meets the bracket,
                // falls through to Number and fails.
                if (!Value(depth + 1)) return false;
                Space();
                if (at >= text.size()) return false;
                if (text[at] == ']') {
                    ++at;
                    return true;
                }
                if (text[at] != ',') return false;
                ++at;
            }
        }
        if (c == '"') return String();
        if (c == 't') return Literal("true");
        if (c == 'f') return Literal("false");
        if (c == 'n') return Literal("null");
        return Number();
    }
    bool Object(int depth, std::vector<std::pair<std::string_view, std::string_view>>* members) {
        if (depth > MOST_DEPTH || at >= text.size() || text[at] != '{') return false;
        ++at;
        Space();
        if (at < text.size() && text[at] == '}') {
            ++at;
            return true;
        }
        while (true) {
            Space();
            std::size_t nameAt = at;
            if (!String()) return false;
            // String has passed both quotes, hence the 2. In {"i":3} nameAt is 1 and the position
            // is now 4, so the name is the 4 - 1 - 2 = 1 character from index 2.
            std::string_view name = text.substr(nameAt + 1, at - nameAt - 2);
            Space();
            if (at >= text.size() || text[at] != ':') return false;
            ++at;
            Space();
            std::size_t valueAt = at;
            if (!Value(depth)) return false;
            // Both views point into the caller's text, which must outlive them. A repeated name is
            // added again.
            if (members != nullptr) members->emplace_back(name, text.substr(valueAt, at - valueAt));
            Space();
            if (at >= text.size()) return false;
            if (text[at] == '}') {
                ++at;
                return true;
            }
            if (text[at] != ',') return false;
            ++at;
        }
    }
};

}  // namespace

bool JsonObjectMembers(std::string_view text, std::vector<std::pair<std::string_view, std::string_view>>& members) {
    members.clear();
    Scanner scanner{text};
    scanner.Space();
    // On failure the list may still hold the members read before the error, so the result must be
    // looked at first.
    if (!scanner.Object(1, &members)) return false;
    scanner.Space();
    return scanner.at == text.size();
}

std::string_view JsonMember(const std::vector<std::pair<std::string_view, std::string_view>>& members,
                            std::string_view name) {
    // The first of repeated names wins. An empty result can only mean absence after a successful
    // scan, since even an empty JSON string keeps its two quotes.
    for (const auto& [key, value] : members) {
        if (key == name) return value;
    }
    return {};
}

}  // namespace acq
