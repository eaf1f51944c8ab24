// The simulator's end of a pseudo-terminal: a master it talks through, the
// slave held open so that clients may come and go, and an optional symlink.
#pragma once

#include <string>

namespace orphysim {

struct Pty {
    int master = -1;  // non-blocking; -1 while unplugged
    int slave = -1;   // held so that a client's close is no hang-up for the master
    std::string path; // slave device path, "/dev/pts/N"
};

// Opens a new pty and sets its slave raw, 9600 baud, 8N1, no flow control.
// Returns false with a reason in error and nothing left open on failure.
bool OpenPty(Pty& pty, std::string& error);

// Closes both ends: a client reading the slave then gets EIO and POLLHUP.
// Safe on a closed pty; never retries close().
void ClosePty(Pty& pty);

// Makes link a symlink to target, replacing what was there in one rename so
// that no client ever finds it missing. Returns false with a reason in error.
bool PointLink(const std::string& link, const std::string& target, std::string& error);

}  // namespace orphysim
