// A csv: signal's source on Windows: a regular file, within the size bound
// (a pipe has no name a user would give here).
#include "series_source.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace orphysim {

bool ReadSource(const std::string& path, std::string& text, std::string& error) {
    // Binary mode keeps the bytes as they are; text mode would turn "\r\n" into "\n" and take a
    // Ctrl-Z for the end.
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    struct _stat64 info{};
    if (_fstat64(_fileno(file), &info) != 0 || (info.st_mode & _S_IFMT) != _S_IFREG) {
        error = path + " is not a file (an endless device cannot be a recording)";
        std::fclose(file);
        return false;
    }
    if (static_cast<unsigned long long>(info.st_size) > MOST_SERIES_BYTES) {
        error = path + " is larger than " + std::to_string(MOST_SERIES_BYTES >> 20) + " MiB";
        std::fclose(file);
        return false;
    }
    char buffer[65536];
    bool ok = true;
    for (std::size_t count; (count = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
        text.append(buffer, count);
        // Checked again while reading, as the file may have grown since its size was taken. The
        // bound is on all of text, which can pass it by less than one buffer before the loop
        // stops.
        if (text.size() > MOST_SERIES_BYTES) {
            error = path + " holds more than " + std::to_string(MOST_SERIES_BYTES >> 20) + " MiB";
            ok = false;
            break;
        }
    }
    // fread returns 0 at the end and on an error alike; ferror tells them apart. An earlier size
    // error keeps its own reason.
    if (ok && std::ferror(file)) {
        error = "reading " + path + ": " + std::strerror(errno);
        ok = false;
    }
    std::fclose(file);
    return ok;
}

}  // namespace orphysim
