// Support of the reliability tests over a real pseudo-terminal: clocks of
// wall and CPU time, a scratch directory, a program that holds a port, and
// what a reading of analog input 6 gives (its range is 0 to 1 V, so the
// volts are the reading divided by 255).
#pragma once

#include <cstdint>
#include <string>

#include "e2e/e2e_support.h"
#include "link/extended.h"

namespace acqdrv::reliability {

using EadFn = double(int16_t);
using IntFn = int16_t(int16_t);
using Int2Fn = int16_t(int16_t, int16_t);
using TextFn = const char*(int16_t);
using WepFn = int16_t(int16_t);

// A reading that runs out its reply time: the 0.1 s pause, the drain, the
// one-second reply read, and room for a loaded machine (tests run in
// parallel, under sanitizers too).
inline constexpr double READING_BOUND_S = 1.6;
// A reading answered at once: the pause and a few milliseconds.
inline constexpr double QUICK_READING_BOUND_S = 0.6;

// The channel whose volts are its reading / 255.
inline constexpr int16_t UNSCALED_CHANNEL = 6;
double UnscaledVolts(acqdrv::Extended reading);

// Seconds on a steady clock, and CPU seconds (user and system) this process used.
double WallSeconds();
double CpuSeconds();

// The environment variable that tells the backend where deliverable n's port is.
const char* PortVariable(int deliverable);

// The symlink the simulator was started on with --link.
std::string LinkPath(e2e::Simulator& sim);

// A fresh directory under /tmp, removed with what it holds.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
};

// Another program holding a tty: a child process that opens it and takes its
// lock, until Release. A forked host process may release it too: the pipe is
// inherited.
class PortHolder {
public:
    explicit PortHolder(const std::string& path);
    ~PortHolder();
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;
    bool held() const { return held_; }
    // Lets the port go and waits until it has (from the process that made the holder).
    void Release();
    // Lets the port go from any process that has the pipes, and waits until it has.
    void ReleaseFromAnyProcess() const;

private:
    int pid_ = -1;
    int release_[2] = {-1, -1};
    int done_[2] = {-1, -1};
    bool held_ = false;
};

}  // namespace acqdrv::reliability
