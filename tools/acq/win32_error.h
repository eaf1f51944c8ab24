// The system's sentence for a Windows error code (GetLastError), without its
// line end or full stop: "Access is denied". For acq's Windows sources only;
// defined in os_win32.cpp.
#pragma once

#include <string>

namespace acq::os {

std::string WindowsReason(unsigned long error);

}  // namespace acq::os
