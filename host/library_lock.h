// The one lock that keeps calls into the library from overlapping, with a
// gate in front of it that an unload closes, so that a host thread calling in
// a loop cannot keep the unload out, and what a forked child does with it.
#pragma once

#include <mutex>
#include <new>

namespace acqdrv {

// True while this thread holds the library lock: it is inside a call.
inline thread_local bool InsideCall = false;

class CallLock {
public:
    // Passes the gate, waiting while an unload holds it, then takes the lock.
    void lock() {
        gate_.lock();
        gate_.unlock();
        mutex_.lock();
        InsideCall = true;
    }
    // Takes the lock when it is free; never waits.
    bool try_lock() {
        if (!mutex_.try_lock()) return false;
        InsideCall = true;
        return true;
    }
    void unlock() {
        InsideCall = false;
        mutex_.unlock();
    }

    // True when the calling thread holds the lock.
    bool HeldHere() const { return InsideCall; }

    // Holds back every call that has not yet begun; a running one goes on.
    void CloseGate() { gate_.lock(); }
    void OpenGate() { gate_.unlock(); }

    // In a forked child, where the forking thread alone lives on: a lock that
    // another thread of the parent held is free, as that thread never comes
    // back to give it up; one that the forking thread holds stays its own.
    void ResetAfterFork() {
        new (&gate_) std::mutex;
        new (&mutex_) std::mutex;
        if (InsideCall) mutex_.lock();
    }

private:
    std::mutex gate_;
    std::mutex mutex_;
};

extern CallLock LibraryLock;

}  // namespace acqdrv
