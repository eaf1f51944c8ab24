// The simulator's end of the device line: a pseudo-terminal, or a TCP port
// that serves one client at a time. Chosen once at the start; the poll loop
// calls through this and never asks which kind it has.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orphysim {

// One descriptor the poll loop waits on (a pty's master, a socket) and what
// it waits for; revents says what came. The bits are poll(2)'s on every
// system, so that the POSIX wait hands them over as they are.
struct Watch {
    std::intptr_t fd;
    short events;
    short revents;
};
inline constexpr short WATCH_IN = 0x001;   // data, or a connection to accept
inline constexpr short WATCH_OUT = 0x004;  // room to write again
inline constexpr short WATCH_ERR = 0x008;
inline constexpr short WATCH_HUP = 0x010;  // the other end is gone

// The most descriptors a line gives the poll loop: a TCP line's listener,
// its client and the refused clients it is seeing out.
inline constexpr std::size_t LINE_POLL_SLOTS = 10;

// What a read or a write did.
struct LineIo {
    std::size_t count = 0;  // data bytes read, or taken to send
    bool ended = false;     // the client side went away (why says how)
    std::string why;
};

class Line {
  public:
    virtual ~Line() = default;

    // Opens the line; on success appends to ready the lines that announce it
    // ("PTY /dev/pts/3", "LINK out/orphy", "LISTEN socket://127.0.0.1:40123").
    virtual bool Open(std::vector<std::string>& ready, std::string& error) = 0;
    // Whether device bytes reach anyone now: a pty plugged in, a client connected.
    virtual bool Carries() const = 0;
    // Fills fds with what to poll (at most LINE_POLL_SLOTS); wantWrite asks
    // to hear when the line takes bytes again.
    virtual std::size_t PollFds(Watch* fds, bool wantWrite) = 0;
    // Handles the events poll gave on those fds (clients coming, going or
    // refused). Returns whether the line takes bytes again.
    virtual bool Handle(const Watch* fds, std::size_t count) = 0;
    // Data bytes the client sent, up to size; count 0 when nothing waits.
    virtual LineIo Read(char* buffer, std::size_t size) = 0;
    // Takes up to size device bytes to send; count 0 when the line is full.
    virtual LineIo Write(const char* bytes, std::size_t size) = 0;
    // The client side went away (an ended read or write): a pty is then
    // unplugged, a TCP line lets the client go and waits for the next.
    virtual void Drop(const std::string& why) = 0;
    // The cable comes out: nothing reaches the device until Replug.
    virtual void Unplug(const std::string& why) = 0;
    // Plugs in again, as a fresh line; returns the control answer ("PTY
    // /dev/pts/4", "LISTEN socket://127.0.0.1:40123") or false with error.
    virtual bool Replug(std::string& answer, std::string& error) = 0;
    // Now and then (every HOUSEKEEPING_EVERY): what the line looks after.
    virtual void Housekeeping() {}
    // The control answer to "line": the settings a client gave the line.
    virtual std::string Settings() const = 0;
    // Closes everything at exit.
    virtual void Close() = 0;
};

}  // namespace orphysim
