// The simulator's traffic log.
#include "traffic_log.h"

#include <cerrno>
#include <cstring>

namespace orphysim {

TrafficLog::~TrafficLog() {
    // owned_ becomes true only after a successful fopen in Open, so neither stderr (path "-") nor
    // a null file_ reaches fclose.
    if (owned_) std::fclose(file_);
}

bool TrafficLog::Open(const std::string& path, std::string& error) {
    if (path == "-") {
        file_ = stderr;
        return true;
    }
    file_ = std::fopen(path.c_str(), "a");
    if (file_ == nullptr) {
        error = "cannot open log " + path + ": " + std::strerror(errno);
        return false;
    }
    owned_ = true;
    return true;
}

void TrafficLog::Stamp() {
    // Counts from origin_, given at construction, so the times are relative to that point. Stamp
    // does not test file_ itself: Bytes and Event return on a null file_ before they call it.
    const double seconds = std::chrono::duration<double>(Clock::now() - origin_).count();
    std::fprintf(file_, "%11.6f ", seconds);
}

void TrafficLog::Bytes(std::string_view direction, std::string_view bytes) {
    if (file_ == nullptr || bytes.empty()) return;
    Stamp();
    std::fprintf(file_, "%.*s", static_cast<int>(direction.size()), direction.data());
    // The cast keeps a byte above 0x7F from widening to a negative int where char is signed: 0xFF
    // would print as FFFFFFFF instead of FF.
    for (const char c : bytes) std::fprintf(file_, " %02X", static_cast<unsigned char>(c));
    std::fputs(" |", file_);
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        std::fputc(u >= 0x20 && u < 0x7F ? u : '.', file_);
    }
    std::fputs("|\n", file_);
    // Flushed after each line, so that the lines already written survive if the process dies.
    std::fflush(file_);
}

void TrafficLog::Note(std::string_view text) {
    if (file_ == nullptr) {
        std::fprintf(stderr, "orphysim: %.*s\n", static_cast<int>(text.size()), text.data());
        return;
    }
    Event(text);
}

void TrafficLog::Event(std::string_view text) {
    if (file_ == nullptr) return;
    Stamp();
    std::fprintf(file_, "-- %.*s\n", static_cast<int>(text.size()), text.data());
    std::fflush(file_);
}

}  // namespace orphysim
