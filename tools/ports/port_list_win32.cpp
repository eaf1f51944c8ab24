// The COM ports that Windows lists, found without opening any of them.
#include "port_list.h"

#include <windows.h>
#include <setupapi.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>

#include "platform/win32/com_name.h"

namespace acq {

namespace {

namespace win32 = acqdrv::platform::win32;

// "COM12" -> 12, 0 for any other text.
int ComNumber(const std::string& name) {
    char path[win32::COM_PATH_CAPACITY];
    // The number is read from the path that ComDevicePath writes, not from name. The offset skips
    // the four characters of the device prefix and the three of "COM".
    if (!win32::ComDevicePath(name.c_str(), path)) return 0;
    return std::atoi(path + 7);  // after "\\.\COM"
}

// The COM ports under HKLM\HARDWARE\DEVICEMAP\SERIALCOMM: the port's name
// and the device that serves it ("\Device\Serial0").
std::map<int, std::string> RegisteredPorts() {
    // Keyed by number, so that a walk through the map gives COM2 before COM10, which sorting by
    // name would not.
    std::map<int, std::string> ports;
    HKEY key = nullptr;
    // Without the key the map stays empty, and the listing takes it as no ports.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return ports;
    }
    for (DWORD k = 0;; ++k) {
        char device[256];
        BYTE data[64];
        // The call overwrites both sizes with the lengths it wrote, so they must be set afresh on
        // each turn. One byte of data is held back: dataSize is at most 63 afterwards, which
        // leaves room for the terminator below.
        DWORD deviceSize = sizeof device, dataSize = sizeof data - 1, type = 0;
        LONG result = RegEnumValueA(key, k, device, &deviceSize, nullptr, &type, data, &dataSize);
        if (result == ERROR_NO_MORE_ITEMS) break;
        if (result != ERROR_SUCCESS || type != REG_SZ) continue;
        // Registry strings need not be stored with a terminating null, so one is added before the
        // bytes are read as text.
        data[dataSize] = 0;
        std::string name(reinterpret_cast<const char*>(data));
        while (!name.empty() && name.back() == '\0') name.pop_back();
        int number = ComNumber(name);
        // On success deviceSize is the length without the terminator. A second value with the same
        // COM number replaces the first.
        if (number > 0) ports[number] = std::string(device, deviceSize);
    }
    RegCloseKey(key);
    return ports;
}

// The friendly names that SetupAPI gives the ports' devices, by COM number:
// "USB Serial Port (COM5)", "Communications Port (COM1)".
std::map<int, std::string> FriendlyNames() {
    std::map<int, std::string> names;
    // the Ports (COM & LPT) class
    static const GUID PORTS_CLASS = {0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
    // DIGCF_PRESENT leaves out devices that were installed once but are not there now.
    HDEVINFO devices = SetupDiGetClassDevsA(&PORTS_CLASS, nullptr, nullptr, DIGCF_PRESENT);
    if (devices == INVALID_HANDLE_VALUE) return names;
    SP_DEVINFO_DATA device{};
    // SetupAPI requires the structure's size to be set before the first call, or the enumeration
    // fails at once.
    device.cbSize = sizeof device;
    for (DWORD k = 0; SetupDiEnumDeviceInfo(devices, k, &device); ++k) {
        char port[64] = {};
        HKEY key = SetupDiOpenDevRegKey(devices, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
        // This call reports failure as INVALID_HANDLE_VALUE, not as a null handle.
        if (key == INVALID_HANDLE_VALUE) continue;
        // The buffer starts zeroed and its last byte is never offered, so the name ends in a null
        // even if the registry's text has none.
        DWORD size = sizeof port - 1, type = 0;
        LONG result = RegQueryValueExA(key, "PortName", nullptr, &type, reinterpret_cast<BYTE*>(port), &size);
        RegCloseKey(key);
        // The class also holds printer ports: "LPT1" gives 0 here and is skipped.
        int number = result == ERROR_SUCCESS && type == REG_SZ ? ComNumber(port) : 0;
        if (number == 0) continue;
        char friendly[256] = {};
        if (SetupDiGetDeviceRegistryPropertyA(devices, &device, SPDRP_FRIENDLYNAME, nullptr,
                                              reinterpret_cast<BYTE*>(friendly), sizeof friendly - 1, nullptr)) {
            names[number] = friendly;
        }
    }
    SetupDiDestroyDeviceInfoList(devices);
    return names;
}

// Only text is put in capitals, so word must be given in capitals. It is taken by value because
// the loop changes it.
bool Contains(std::string text, const char* word) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text.find(word) != std::string::npos;
}

}  // namespace

std::string PortUse(const std::string& path) {
    if (ComNumber(path) == 0) return "not a COM port name";
    int number = ComNumber(path);
    // Reads the registry anew on every call, so the answer is current, at the price of one more
    // enumeration for each port listed.
    if (RegisteredPorts().count(number) == 0) return "not among the COM ports Windows lists";
    return "not opened (acq info opens it and tells whether it is free)";
}

// The registry decides which ports are listed; the SetupAPI names only add words. A port without a
// friendly name still appears, and a friendly name without a registered port is dropped.
std::vector<SerialPort> ListSerialPorts() {
    std::vector<SerialPort> ports;
    std::map<int, std::string> friendly = FriendlyNames();
    for (const auto& [number, device] : RegisteredPorts()) {
        SerialPort port;
        port.path = "COM" + std::to_string(number);
        auto named = friendly.find(number);
        std::string description = named != friendly.end() ? named->second : std::string();
        // The device name is searched as well, because the friendly name may be missing: with only
        // "\Device\VCP0" known, the port is still a "USB adapter", described by that device name
        // alone.
        bool usb = Contains(description, "USB") || Contains(device, "USB") || Contains(device, "VCP");
        port.kind = usb ? "USB adapter" : "serial port";
        port.description = description.empty() ? device : description + ", " + device;
        // from COM10 on only the device form opens the port
        if (number >= 10) port.aliases.push_back("\\\\.\\COM" + std::to_string(number));
        port.use = PortUse(port.path);
        ports.push_back(std::move(port));
    }
    return ports;
}

const char* NoSerialPortsText() {
    return "No serial ports found: Windows lists none under HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM (a USB serial\n"
           "adapter shows there once plugged in and its driver installed, from COM3 on).\n";
}

}  // namespace acq
