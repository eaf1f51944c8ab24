// The Windows COM port names a map entry may give, and the device path each
// is opened by. No system call: the rule is the same wherever it is read.
#pragma once

#include <cstddef>

namespace acqdrv::platform::win32 {

// The highest COM port number Windows gives.
inline constexpr int MAX_COM_NUMBER = 256;
// "\\.\COM256" and its terminator.
inline constexpr std::size_t COM_PATH_CAPACITY = 11;

// Writes into path (COM_PATH_CAPACITY bytes) the device path of name: a
// COM port COM1 to COM256, its letters in any case, or the same in the
// device form. Every one is opened in the device form, the one form that
// works from COM10 on. Returns false, path left empty, for any other name.
//   "COM5" -> "\\.\COM5";   "com12" -> "\\.\COM12";   "\\.\cOm3" -> "\\.\COM3"
//   "COM256" -> "\\.\COM256";  "COM0" -> false;  "COM257" -> false
//   "COM05" -> false;  "COM1:" -> false;  "LPT1" -> false;  "/dev/ttyS0" -> false
bool ComDevicePath(const char* name, char* path);

}  // namespace acqdrv::platform::win32
