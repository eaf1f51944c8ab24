// The look at a tty: whether the library could take it, and who has it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "port_check.h"

namespace acq {

// Opens path without waiting for a carrier, tries the same lock and
// exclusive mode that the library takes, and lets go of everything before it
// returns. Never blocks on a tty and never sends anything. A path too long to
// open, a console, /dev/tty, /dev/console, /dev/ptmx and the caller's own
// terminal are refused without being opened.
//   CheckTtyPort("/dev/ptmx") -> NotSerial: "\"/dev/ptmx\" is the pseudo-terminal multiplexer, ..."
PortStatus CheckTtyPort(const std::string& path);

// Who may open a device, from its real owner, group and mode, for a user who
// may not: the words after "permission denied". members says whether the
// user is listed in the group; inSession whether this process has it.
//   group dialout rw, not a member -> "the group dialout may open it: sudo usermod -aG dialout $USER, then log in again"
//   group dialout rw, member, not in session -> "you are in the group dialout, but this session is not yet: log in again"
//   owner root, group root, mode 0600 -> "owner root, group root, mode 0600: only root may open it"
struct DeviceAccess {
    std::string owner;  // user name, or the number
    std::string group;  // group name, or the number
    mode_t mode = 0;    // permission bits
    bool ownerIsYou = false;
    bool member = false;
    bool inSession = false;
};
std::string PermissionHint(const DeviceAccess& access);

// The owner, group and mode of the device at path and how they stand to this
// process; false when it cannot be read.
bool ReadDeviceAccess(const std::string& path, DeviceAccess* access);

// The program that holds a flock on the file of this device and inode, from
// the kernel's lock list: " (pid 1234, minicom)", or empty when it cannot be
// told.
std::string LockHolder(dev_t device, ino_t inode);

// The programs other than this one that have the tty at path open, as
// "pid 123, orphysim"; only those that this user may look at.
std::vector<std::string> TtyOpeners(const std::string& path);

// The sentence for a tty in exclusive mode whose lock nobody holds.
std::string ExclusiveWithoutLock(const std::string& path, const std::string& shown);

}  // namespace acq
