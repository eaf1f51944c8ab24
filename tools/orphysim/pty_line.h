// The device line on a pseudo-terminal: clients open its slave path, and
// may close and reopen it. Optionally named by a symlink (--link) that a
// replug moves to the new pty.
#pragma once

#include <memory>
#include <string>

#include "line.h"
#include "pseudo_terminal.h"
#include "traffic_log.h"

namespace orphysim {

class PtyLine final : public Line {
  public:
    PtyLine(std::string link, TrafficLog& log) : link_(std::move(link)), log_(log) {}

    bool Open(std::vector<std::string>& ready, std::string& error) override;
    bool Carries() const override { return pty_.master >= 0; }
    std::size_t PollFds(Watch* fds, bool wantWrite) override;
    bool Handle(const Watch* fds, std::size_t count) override;
    LineIo Read(char* buffer, std::size_t size) override;
    LineIo Write(const char* bytes, std::size_t size) override;
    void Drop(const std::string& why) override { Unplug(why); }
    void Unplug(const std::string& why) override;
    bool Replug(std::string& answer, std::string& error) override;
    // A client that died holding the slave in exclusive mode left the flag
    // set: cleared once no one holds the slave's lock or has it open.
    void Housekeeping() override;
    std::string Settings() const override;
    void Close() override;

  private:
    void RemoveLink();

    std::string link_;
    std::string linkTarget_;  // where link_ points now, so that exit removes only our own
    TrafficLog& log_;
    Pty pty_;
};

// The pty line where the system has pseudo-terminals; elsewhere nothing,
// with error saying what to do instead.
std::unique_ptr<Line> MakePtyLine(std::string link, TrafficLog& log, std::string& error);

}  // namespace orphysim
