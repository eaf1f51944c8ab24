// Where a csv: signal's recording comes from: the whole of a file (or, on
// POSIX systems, a pipe), read with bounds on its size and on the time it
// takes, as the simulator serves nothing while it reads. One implementation
// a system (series_source_posix.cpp, series_source_win32.cpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace orphysim {

// A day of readings at ten a second is a few MiB; a source larger than this
// is no recording (/dev/zero, a runaway file).
inline constexpr std::size_t MOST_SERIES_BYTES = 16u << 20;
// A pipe or FIFO must reach its end within this.
inline constexpr auto SERIES_READ_LIMIT = std::chrono::seconds(5);

// The whole of the source into text; false with a reason in error. On POSIX
// any signal that arrives meanwhile ends the read (the caller looks at why).
bool ReadSource(const std::string& path, std::string& text, std::string& error);

}  // namespace orphysim
