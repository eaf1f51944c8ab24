// The sleeping-script baseline: what a plain script that drives the device on
// its own costs. It sleeps each pause with one nanosleep, throws stale input
// away with one flush, and waits for each reply byte with one blocking poll.
#pragma once

#include <string>

namespace bench {

// Opens the tty at path raw at 9600 baud, without waiting. Returns the
// descriptor, or -1 with a reason in error.
int OpenScriptLine(const std::string& path, std::string& error);

// One reading as the script makes it: a 0.1 s pause, the flush, command (a
// line with its carriage return), a second pause of 0.2 s when secondPause
// (as EA has), then the reply line, for one second at most. Returns the
// reply line as received, its carriage return included when one came.
std::string ScriptReading(int fd, const std::string& command, bool secondPause);

}  // namespace bench
