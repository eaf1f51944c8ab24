// The serial ports of this computer on Linux, found without opening any of them.
#include "port_list.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>

#include "port_check.h"

namespace acq {

namespace {

// Gives an empty string when the file is missing or cannot be read; the callers take that as "no
// such attribute".
std::string FileLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// Follows every symbolic link; empty when the path does not exist, as with a dangling link.
std::string Resolved(const std::string& path) {
    char buffer[PATH_MAX];
    return realpath(path.c_str(), buffer) != nullptr ? std::string(buffer) : std::string();
}

// What the USB device above a tty says of itself: "FT232R USB UART (0403:6001)".
std::string UsbDescription(const std::string& ttyName) {
    // The link is resolved first because the loop climbs by cutting the text of the path, which
    // must therefore be the real place in the device tree. The folder with idVendor lies above the
    // tty's own: from .../1-2/1-2:1.0/ttyUSB0 two cuts reach .../1-2. The loop looks at four
    // folders at most, and at none when the link did not resolve.
    std::string folder = Resolved("/sys/class/tty/" + ttyName + "/device");
    for (int up = 0; up < 4 && folder.size() > 1; ++up) {
        std::string vendor = FileLine(folder + "/idVendor");
        if (!vendor.empty()) {
            std::string maker = FileLine(folder + "/manufacturer"), product = FileLine(folder + "/product");
            // The space goes in only when both parts are there: "FTDI" and "FT232R USB UART" give
            // "FTDI FT232R USB UART", a product alone stands without a leading space.
            std::string words = maker + (maker.empty() || product.empty() ? "" : " ") + product;
            return (words.empty() ? "" : words + " ") + "(" + vendor + ":" + FileLine(folder + "/idProduct") + ")";
        }
        folder = folder.substr(0, folder.rfind('/'));
    }
    return {};
}

}  // namespace

// The first finding wins, so the order matters: a tty that is locked or open is reported as in use
// even when this user also lacks permission for it. stat follows links, so a by-id alias is judged
// by the device it points to.
std::string PortUse(const std::string& path) {
    struct stat info{};
    if (stat(path.c_str(), &info) != 0) return "missing";
    if (!S_ISCHR(info.st_mode)) return "not a serial device";
    std::string holder = LockHolder(info.st_dev, info.st_ino);
    if (!holder.empty()) return "held by another program" + holder;
    std::vector<std::string> openers = TtyOpeners(path);
    if (!openers.empty()) {
        std::string who;
        // Several openers are joined as "pid 99, screen; pid 120, cat".
        for (const std::string& opener : openers) who += (who.empty() ? "" : "; ") + opener;
        return "open in " + who;
    }
    // access only asks for the permission and judges it by the real user id; the device is not
    // opened.
    if (access(path.c_str(), R_OK | W_OK) != 0) {
        DeviceAccess device;
        return ReadDeviceAccess(path, &device) ? "no access for you (" + PermissionHint(device) + ")"
                                               : "no access for you";
    }
    return "free";
}

std::vector<SerialPort> ListSerialPorts() {
    std::vector<SerialPort> ports;
    // Returns the entry for path, adding an empty one when there is none, so that both scans below
    // fill the same record. The reference is good only until the next call, because push_back may
    // move the vector's elements.
    auto find = [&](const std::string& path) -> SerialPort& {
        for (SerialPort& port : ports) {
            if (port.path == path) return port;
        }
        ports.push_back({path, "", "", {}, ""});
        return ports.back();
    };
    // A folder that cannot be opened is passed over, and the by-id scan still runs.
    if (DIR* classes = opendir("/sys/class/tty")) {
        std::vector<std::string> names;
        while (dirent* entry = readdir(classes)) {
            if (entry->d_name[0] != '.') names.push_back(entry->d_name);
        }
        closedir(classes);
        // readdir gives no useful order. Shorter names come first, which also puts ttyS10 before
        // ttyUSB0; names of equal length go by the alphabet.
        std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
            // ttyS2 before ttyS10
            return a.size() != b.size() ? a.size() < b.size() : a < b;
        });
        for (const std::string& name : names) {
            std::string folder = "/sys/class/tty/" + name;
            // a tty with no device behind it is a console, a pty or a line discipline's
            if (access((folder + "/device").c_str(), F_OK) != 0) continue;
            std::string path = "/dev/" + name;
            struct stat info{};
            // The kernel may know a tty that has no node under /dev, as in a container; such a one
            // could not be opened by path and is left out.
            if (stat(path.c_str(), &info) != 0) continue;
            // rfind with position 0 can match only at the start, so this is a prefix test.
            if (name.rfind("ttyUSB", 0) == 0 || name.rfind("ttyACM", 0) == 0) {
                SerialPort& port = find(path);
                port.kind = "USB adapter";
                port.description = UsbDescription(name);
            } else if (name.rfind("ttyS", 0) == 0) {
                // the kernel makes ttyS0..31 for every machine: only those with a UART behind them are ports
                std::string type = FileLine(folder + "/type");
                // Type 0 is the kernel's "unknown", a slot where no UART was found.
                if (type.empty() || type == "0") continue;
                SerialPort& port = find(path);
                port.kind = "built-in";
                port.description = "UART type " + type;
            } else {
                SerialPort& port = find(path);
                port.kind = "serial port";
                std::string driver = Resolved(folder + "/device/driver");
                // Keeps the last part of the driver's path: ".../drivers/abc" gives "driver abc".
                port.description = driver.empty() ? "" : "driver " + driver.substr(driver.rfind('/') + 1);
            }
        }
    }
    if (DIR* byId = opendir("/dev/serial/by-id")) {
        std::vector<std::string> names;
        while (dirent* entry = readdir(byId)) {
            if (entry->d_name[0] != '.') names.push_back(entry->d_name);
        }
        closedir(byId);
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            std::string alias = "/dev/serial/by-id/" + name;
            std::string target = Resolved(alias);
            // A link whose target is gone is skipped. Otherwise the resolved target, such as
            // /dev/ttyUSB0, equals the path that the first scan stored, so the alias joins that
            // entry.
            if (target.empty()) continue;
            SerialPort& port = find(target);
            // An empty kind marks an entry that find has just added, for a target that the first
            // scan did not list.
            if (port.kind.empty()) port.kind = "serial port";
            port.aliases.push_back(alias);
        }
    }
    // Done last, so that ports added by the by-id scan get their use too, and each port is looked
    // at once however many aliases it has.
    for (SerialPort& port : ports) port.use = PortUse(port.path);
    return ports;
}

const char* NoSerialPortsText() {
    return "No serial ports found: no USB serial adapter is plugged in (it would be /dev/ttyUSB0 or\n"
           "/dev/ttyACM0, with a name under /dev/serial/by-id), and no built-in port has a UART.\n";
}

}  // namespace acq
