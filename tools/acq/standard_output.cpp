// acq's standard output: every write checked, its reason kept.
#include "output_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <iostream>
#include <streambuf>

namespace acq {

namespace {

std::string Reason(int error) { return std::strerror(error); }

// std::cout's buffer: written to descriptor 1 with every error kept, so that
// a full disk is said with its reason however late it shows. On a terminal
// each line goes out as it ends.
class CheckedStandardOutput : public std::streambuf {
public:
    CheckedStandardOutput() : lineByLine_(isatty(STDOUT_FILENO) != 0) { setp(buffer_, buffer_ + sizeof buffer_); }
    // what a run that returned early printed (its help) still goes out
    ~CheckedStandardOutput() override {
        Drain();
        if (std::cout.rdbuf() == this) std::cout.rdbuf(original_);
    }
    void Take() { original_ = std::cout.rdbuf(this); }

    const std::string& Error() const { return error_; }
    int Flush() { return Drain() ? 0 : -1; }

protected:
    int_type overflow(int_type c) override {
        if (!Drain()) return traits_type::eof();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
            if (lineByLine_ && c == '\n' && !Drain()) return traits_type::eof();
        }
        return traits_type::not_eof(c);
    }

    std::streamsize xsputn(const char* text, std::streamsize count) override {
        std::streamsize done = 0;
        while (done < count) {
            if (pptr() == epptr() && !Drain()) return done;
            std::streamsize room = std::min<std::streamsize>(epptr() - pptr(), count - done);
            std::memcpy(pptr(), text + done, static_cast<std::size_t>(room));
            pbump(static_cast<int>(room));
            done += room;
        }
        if (lineByLine_ && std::memchr(text, '\n', static_cast<std::size_t>(count)) != nullptr && !Drain()) return done;
        return done;
    }

    int sync() override { return Flush(); }

private:
    bool Drain() {
        const char* at = pbase();
        while (at < pptr()) {
            // a buffer's worth at most, within the unsigned count Windows' write takes
            ssize_t n = write(STDOUT_FILENO, at, static_cast<unsigned>(pptr() - at));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // the first reason is the one to tell; what could not go is dropped
                if (error_.empty()) error_ = n < 0 ? Reason(errno) : "the system took no byte";
                break;
            }
            at += n;
        }
        setp(buffer_, buffer_ + sizeof buffer_);
        return error_.empty();
    }

    char buffer_[65536];
    bool lineByLine_;
    std::streambuf* original_ = nullptr;
    std::string error_;
};

CheckedStandardOutput* checkedOutput = nullptr;

}  // namespace

void CheckStandardOutput() {
    static CheckedStandardOutput buffer;
    checkedOutput = &buffer;
    buffer.Take();
}

std::string FinishStandardOutput() {
    std::cout.flush();
    if (checkedOutput != nullptr) {
        checkedOutput->Flush();
        if (!checkedOutput->Error().empty()) return checkedOutput->Error();
    }
    if (std::cout.fail()) return "a write failed";
    // a file system may report a lost write only when the file is closed
    if (close(STDOUT_FILENO) != 0 && errno != EINTR) return Reason(errno);
    return {};
}

}  // namespace acq
