// Reading back a stream of bytes that left the library as whole device
// commands: split at the carriage returns, each piece checked against the
// command forms the library sends, so that an interleaved or cut command
// shows as bytes that form no command.
#pragma once

#include <algorithm>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace acqdrv::reliability {

struct WireReading {
    std::map<std::string, int> commands;  // each whole command (with its CR) and how often it came
    std::size_t wholeBytes = 0;           // bytes inside whole commands
    std::vector<std::string> strays;      // pieces that are no command, as received
};

// True when line (without its CR) is a command the library sends:
// "XEA c", "XEBIT c", "XSBIT c", "XRBIT c" with one character c, or "XSA "
// and a signed decimal integer.
inline bool IsCommand(const std::string& line) {
    for (const char* word : {"XEA ", "XEBIT ", "XSBIT ", "XRBIT "}) {
        std::string w = word;
        if (line.size() == w.size() + 1 && line.compare(0, w.size(), w) == 0) return true;
    }
    if (line.compare(0, 4, "XSA ") != 0) return false;
    std::string value = line.substr(4);
    if (!value.empty() && value[0] == '-') value.erase(0, 1);
    return !value.empty() && value.size() <= 5 &&
           std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
}

inline WireReading ReadWire(const std::string& bytes) {
    WireReading r;
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t cr = bytes.find('\r', start);
        std::string piece = bytes.substr(start, cr == std::string::npos ? std::string::npos : cr - start + 1);
        start = cr == std::string::npos ? bytes.size() : cr + 1;
        if (cr != std::string::npos && IsCommand(piece.substr(0, piece.size() - 1))) {
            ++r.commands[piece];
            r.wholeBytes += piece.size();
        } else {
            r.strays.push_back(piece);
        }
    }
    return r;
}

}  // namespace acqdrv::reliability
