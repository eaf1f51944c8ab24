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

// Whether link may be pointed elsewhere: it is absent, or a symlink into
// /dev/pts, as the simulator makes them. A file, a folder or any other
// symlink is refused with a reason in error.
bool MayReplaceLink(const std::string& link, std::string& error);

// Makes link a symlink to target, replacing in one rename what was there (so
// that no client ever finds it missing), when MayReplaceLink allows it.
// Returns false with a reason in error, and then has changed nothing.
bool PointLink(const std::string& link, const std::string& target, std::string& error);

}  // namespace orphysim
